#include <windows.h>

#include <vector>

#include "base/encoding.h"
#include "sys/elevation.h"
#include "sys/file.h"
#include "sys/paths.h"
#include "sys/process.h"
#include "update/update.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

// The staged program's self-test ends at once; a program that hangs there is no better
// than one that fails it.
constexpr DWORD kSelfTestLimitMs = 60000;

// powershell.exe from the PATH only: neither the program's folder nor the current one.
Result<std::wstring> findPowerShell() {
  auto found = sys::FindOnPath(L"powershell.exe");
  if (!found) return Fail("Не удалось найти powershell.exe");
  return found->wstring();
}

// Starts a program with a hidden window; the process handle is the caller's to close.
Result<HANDLE> startHidden(const std::wstring& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{Narrow(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmd = Widen(sys::JoinArgs(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi))
    return std::unexpected(sys::SystemError(GetLastError()));
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

bool passesSelfTest(const fs::path& exe) {
  auto proc = startHidden(exe.wstring(), {"--self-test"});
  if (!proc) return false;
  DWORD code = 1;
  if (WaitForSingleObject(*proc, kSelfTestLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(*proc, 1);
  } else if (!GetExitCodeProcess(*proc, &code)) {
    code = 1;
  }
  CloseHandle(*proc);
  return code == 0;
}

}  // namespace

Status Install(const fs::path& stage) {
  auto exe = sys::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  if (!passesSelfTest(stage / "Corvane.exe")) return Fail(kSelfTestFailedText);

  // Windows PowerShell reads a script without a byte-order mark in the ANSI code page, which
  // would garble any folder name outside it.
  std::string script = "\xEF\xBB\xBF" + InstallerScript(exe->parent_path(), stage, GetCurrentProcessId());
  fs::path file = stage / "install.ps1";
  if (auto w = sys::WritePrivateFile(file, AsBytes(script)); !w) return std::unexpected(w.error());

  auto ps = findPowerShell();
  if (!ps) return std::unexpected(ps.error());
  auto proc = startHidden(*ps, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                sys::PathText(file)});
  if (!proc) return std::unexpected(proc.error());
  CloseHandle(*proc);
  return Ok();
}

}  // namespace corvane::update
