/*
 * Builds the text of the PowerShell installer script. PowerShellLiteral turns a path into a
 * single-quoted literal, and InstallerScript writes the two path literals and the process ID into
 * kScript's placeholders, in that order. The resulting script waits for the given process, then
 * backs up and replaces Corvane.exe and wintun.dll. It starts the new program with --updated and,
 * if that program has exited ten seconds later, restores the backups and starts the old program
 * again. In every case it then removes the staging folder.
 */
#include <string>

#include "sys/paths.h"
#include "update/update.h"

namespace corvane::update {
namespace {

// Holds three placeholders in order: %s for the target folder, %s for the staging folder and %d
// for the waiting process ID.
constexpr std::string_view kScript =
    "$ErrorActionPreference='Stop'; $target=%s; $stage=%s; Wait-Process -Id %d -Timeout 60 -ErrorAction "
    "SilentlyContinue; try { foreach($file in @('Corvane.exe','wintun.dll')) { Copy-Item (Join-Path $target $file) "
    "(Join-Path $target ($file+'.bak')) -Force; Copy-Item (Join-Path $stage $file) (Join-Path $target $file) -Force "
    "}; $app=Start-Process (Join-Path $target 'Corvane.exe') -ArgumentList '--updated' -PassThru; Start-Sleep "
    "-Seconds 10; if($app.HasExited){throw 'New version exited'} } catch { foreach($file in "
    "@('Corvane.exe','wintun.dll')) { $backup=Join-Path $target ($file+'.bak'); if(Test-Path $backup){Copy-Item "
    "$backup (Join-Path $target $file) -Force} }; Start-Process (Join-Path $target 'Corvane.exe') }; Remove-Item "
    "$stage -Recurse -Force -ErrorAction SilentlyContinue";

}  // namespace

std::string PowerShellLiteral(std::string_view path) {
  // PowerShell ends a single-quoted string at the typographic single quotes too, so each of
  // them is doubled like "'" itself.
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (size_t i = 0; i < path.size();) {
    bool quote = false;
    for (auto q : kQuotes) {
      if (path.substr(i).starts_with(q)) {
        // For example, "a'b" becomes 'a''b', because a doubled quote stands for one quote inside
        // the literal.
        out.append(q).append(q);
        i += q.size();
        quote = true;
        break;
      }
    }
    // Every other byte is copied as is, including the bytes of other multi-byte characters.
    if (!quote) out += path[i++];
  }
  return out + "'";
}

std::string InstallerScript(const std::filesystem::path& target, const std::filesystem::path& stage,
                            unsigned long pid) {
  const std::string values[] = {PowerShellLiteral(sys::PathText(target)), PowerShellLiteral(sys::PathText(stage)),
                                std::to_string(pid)};
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < kScript.size(); i++) {
    // Both %s and %d take the next entry of values, whatever the letter. This only lines up
    // because kScript holds exactly three placeholders in the same order as values.
    if (kScript[i] == '%' && i + 1 < kScript.size() && (kScript[i + 1] == 's' || kScript[i + 1] == 'd')) {
      out += values[next++];
      // Skips the placeholder letter so it is not copied.
      i++;
    } else {
      out += kScript[i];
    }
  }
  return out;
}

}  // namespace corvane::update
