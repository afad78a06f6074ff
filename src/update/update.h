// Self-update: the signed manifest the server publishes under /downloads/, version
// comparison, the download and checks of the package, its staging folder, and the hand-over
// to the installer script. Check and Stage are portable; Install runs the staged program
// and PowerShell, so it works on Windows only.
//
// Check, Stage and Install block; they run on a background task under the caller's
// Context, which is the only bound on their time. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/http_client.h"

namespace corvane::update {

inline constexpr uint64_t kMaxPackageSize = 64ull << 20;
inline constexpr uint64_t kMaxEntrySize = 48ull << 20;
inline constexpr size_t kMaxManifestSize = 8192;
inline constexpr int kMaxRequests = 4;  // the first request and at most three redirects

inline constexpr const char* kHTTPSOnlyText = "Обновления загружаются только через HTTPS";
inline constexpr const char* kNotPublishedText = "Манифест обновлений пока не опубликован";
inline constexpr const char* kNoKeyText = "Подпись обновлений не настроена в этой сборке";
inline constexpr const char* kBadSignatureText = "Подпись пакета обновления недействительна";
inline constexpr const char* kInvalidVersionText = "invalid version";
inline constexpr const char* kHTTPSRequiredText = "HTTPS required";
inline constexpr const char* kBadURLText = "Некорректный адрес обновления";
inline constexpr const char* kRedirectRejectedText = "redirect rejected";
inline constexpr const char* kDownloadFailedText = "Ошибка загрузки обновления";
inline constexpr const char* kChecksumText = "Размер или контрольная сумма обновления не совпадают";
inline constexpr const char* kBadStructureText = "Некорректная структура пакета";
inline constexpr const char* kTooLargeText = "Пакет слишком большой";
inline constexpr const char* kCorruptZipText = "Повреждённый ZIP";
inline constexpr const char* kMissingFilesText = "В пакете нет клиента или Wintun";
inline constexpr const char* kSelfTestFailedText = "Новая версия не прошла самопроверку";

// The update public key this build was made with (unpadded standard Base64; may be empty).
std::string BuildKey();

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Signature;

  // The signed text: "Corvane update|version|url|sha256|size".
  std::string Message() const;
  // Plausibility and the Ed25519 signature against `key` (unpadded standard Base64).
  Status Verify(std::string_view key) const;
};

// Decodes one JSON value into a manifest; unknown members and anything after it are ignored.
Result<Manifest> DecodeManifest(std::string_view json);

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
// Three "."-separated numbers, each an optional sign and decimal digits, 0 to 100000.
Result<Version> ParseVersion(std::string_view text);
// True only when both parse and candidate is strictly greater.
bool Newer(std::string_view candidate, std::string_view current);

// What Check and Stage use besides their arguments. The defaults are the shipped ones: the
// build's key and the system's HTTPS client. Tests pass their own key, and a transport that
// serves a loopback test server.
struct Options {
  std::string key = BuildKey();
  std::function<std::unique_ptr<control::HTTPClient>(const control::HTTPOptions&)> transport = control::NewHTTPClient;
};

// Fetches "/downloads/latest.json" of `server` and verifies it. The manifest is returned
// with the error too, as far as it was decoded.
struct Checked {
  Manifest manifest;
  Status status;
};
Checked Check(const Context& ctx, const std::string& server, const Options& options = {});

// Downloads, checks and extracts the package into a new staging folder and returns its
// path. Every failure removes the folder.
Result<std::filesystem::path> Stage(const Context& ctx, const std::string& server, const Manifest& manifest,
                                    const Options& options = {});

// A folder path as a PowerShell single-quoted literal.
std::string PowerShellLiteral(std::string_view path);
// The installer script for the target and staging folders and the waiting process.
std::string InstallerScript(const std::filesystem::path& target, const std::filesystem::path& stage,
                            unsigned long pid);

// Self-tests the staged Corvane.exe, writes install.ps1 into the staging folder and starts
// it with PowerShell, hidden and not waited for.
Status Install(const std::filesystem::path& stage);

}  // namespace corvane::update
