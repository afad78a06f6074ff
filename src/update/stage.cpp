/*
 * Turns a verified manifest into a staging folder holding the two package files. Stage first
 * re-verifies the manifest, checks its package path and resolves that path against the https
 * server. It then creates a private folder with a random name and downloads the package with
 * same-host redirects. It writes update.zip, checks the size and SHA-256, and extracts the files.
 * Cleanup deletes the folder on every early return and keeps it only once extraction succeeds,
 * after which the folder belongs to the caller.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "sys/paths.h"
#include "update/fetch.h"
#include "update/update.h"
#include "update/zip.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

// The only entry names that extract writes; every other entry in the archive is skipped.
const char* const kPackageFiles[] = {"Corvane.exe", "wintun.dll"};

Error fileError(const std::string& what, const fs::path& p) {
  // Reads errno when called, so it must be called right after the stream operation that failed.
  return Error(what + " " + sys::PathText(p) + ": " + std::strerror(errno));
}

// The manifest's url: a "/downloads/" path with no scheme, host or query.
Status checkPackagePath(std::string_view ref) {
  // The length 11 is that of "/downloads/". A query is refused, and the path is later resolved
  // against the server, which keeps the host.
  bool ok = ref.size() >= 11 && ref.starts_with("/downloads/") && !ref.starts_with("//") &&
            ref.find('?') == std::string_view::npos;
  for (size_t i = 0; ok && i < ref.size(); i++) {
    auto c = static_cast<unsigned char>(ref[i]);
    // Control characters and DEL are rejected anywhere in the path.
    if (c < 0x20 || c == 0x7f) ok = false;
    // Each "%" needs two hex digits after it, so a path ending in "%4" or "%" is rejected.
    if (c == '%' && (i + 2 >= ref.size() || !HexDecode(ref.substr(i + 1, 2)))) ok = false;
  }
  if (!ok) return Fail(kBadURLText);
  return Ok();
}

Result<fs::path> makeStagingFolder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Fail("Не удалось найти временную папку: " + ec.message());
  // Eight random bytes give a 16-hex-digit suffix, so folder names are not predictable.
  std::array<uint8_t, 8> suffix;
  if (auto r = crypto::RandomBytes(suffix); !r) return std::unexpected(r.error());
  fs::path dir = tmp / ("corvane-update-" + HexEncode(suffix));
  // create_directory returns false when the folder already exists, which is reported as "already
  // exists" instead of reusing it.
  if (!fs::create_directory(dir, ec) || ec)
    return Fail("Не удалось создать папку " + sys::PathText(dir) + ": " + (ec ? ec.message() : "уже существует"));
  // Leaves access to the owner only; a failure here is ignored and the folder is still used.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

// Removes the staging folder unless released.
struct Cleanup {
  // The staging folder that the destructor removes.
  fs::path dir;
  // Set only after a fully successful Stage, which hands the folder to the caller.
  bool keep = false;
  ~Cleanup() {
    std::error_code ec;
    // Removal errors are ignored because this runs while an error is already being returned.
    if (!keep) fs::remove_all(dir, ec);
  }
};

Status writeFile(const fs::path& p, std::string_view data) {
  // trunc empties an existing file before writing.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fileError("Не удалось создать файл", p));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // Checking after close also catches errors that happen when buffered data is flushed.
  if (!out) return std::unexpected(fileError("Не удалось записать файл", p));
  return Ok();
}

Status extract(const zip::Reader& archive, const fs::path& dir) {
  std::set<std::string> extracted;
  uint64_t total = 0;
  for (const auto& e : archive.Entries()) {
    if (e.name != kPackageFiles[0] && e.name != kPackageFiles[1]) continue;
    // A duplicate name, an entry that is not a regular file, or a declared size above 48 MiB
    // rejects the whole package.
    if (extracted.contains(e.name) || !e.regular || e.size > kMaxEntrySize) return Fail(kBadStructureText);
    total += e.size;
    // The sum of declared sizes of the extracted files may not exceed 64 MiB.
    if (total > kMaxPackageSize) return Fail(kTooLargeText);

    fs::path file = dir / e.name;
    std::error_code ec;
    // A file that already exists is never overwritten; only update.zip is in the new folder before
    // this point.
    if (fs::exists(file, ec)) return Fail("Файл " + sys::PathText(file) + " уже существует");
    std::ofstream out(file, std::ios::binary);
    if (!out) return std::unexpected(fileError("Не удалось создать файл", file));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    // The limit is one byte above the declared size, so data longer than declared yields size+1
    // bytes and fails the comparison below. Read skips the CRC check in that case.
    auto count = archive.Read(e, e.size + 1, [&](ByteView piece) -> Status {
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      if (!out) return Fail("запись не удалась");
      return Ok();
    });
    out.close();
    if (!count || !out || *count != e.size) return Fail(kCorruptZipText);
    extracted.insert(e.name);
  }
  // Both package files must be present.
  if (extracted.size() != 2) return Fail(kMissingFilesText);
  return Ok();
}

}  // namespace

Result<fs::path> Stage(const Context& ctx, const std::string& server, const Manifest& manifest,
                       const Options& options) {
  // Verifies again, so that a manifest that did not come through Check cannot be staged.
  if (auto v = manifest.Verify(options.key); !v) return std::unexpected(v.error());
  auto base = control::ParseURL(server);
  if (!base || base->scheme != "https") return Fail(kHTTPSRequiredText);
  if (auto p = checkPackagePath(manifest.URL); !p) return std::unexpected(p.error());
  // Turns the "/downloads/..." path into a full URL on the server's host.
  auto url = resolveReference(*base, manifest.URL);
  if (!url) return Fail(kBadURLText);

  auto dir = makeStagingFolder();
  if (!dir) return std::unexpected(dir.error());
  Cleanup cleanup{*dir};

  const auto size = static_cast<uint64_t>(manifest.Size);
  // The limit is the declared size plus one, so a larger body shows up as a size mismatch instead
  // of being accepted.
  auto client = options.transport(httpOptions(size + 1));
  // followSameHost allows only https redirects to the same host and port, at most three.
  auto resp = fetch(ctx, *client, *url, followSameHost);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return Fail(kDownloadFailedText);
  // A download that the caller's cancellation broke off ends with that, not a size mismatch.
  if (resp->readError && ctx.Done()) return std::unexpected(*resp->readError);

  std::string body = std::move(resp->body);
  auto written = writeFile(*dir / "update.zip", body);
  if (!written) return std::unexpected(written.error());
  // A broken read, a wrong length or a wrong digest all fail with the checksum text, and the
  // folder is then removed.
  if (resp->readError || body.size() != size || HexEncode(crypto::SHA256(AsBytes(body))) != manifest.SHA256)
    return Fail(kChecksumText);

  // The reader views body, which stays alive until extraction finishes in this function.
  auto archive = zip::Reader::Open(AsBytes(body));
  if (!archive) return std::unexpected(archive.error());
  if (auto s = extract(*archive, *dir); !s) return std::unexpected(s.error());
  cleanup.keep = true;
  return *dir;
}

}  // namespace corvane::update
