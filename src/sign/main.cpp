// corvane-sign: the maintainer's tool for publishing updates. Makes the Ed25519 update key
// pair, and signs a package into the manifest that corvane-server serves from its
// --downloads folder. The private key lives in a file of the maintainer's, outside any
// working copy; only the public key goes into a build (CORVANE_UPDATE_KEY).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "update/update.h"
#include "update/zip.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr const char* kUsage =
    "Использование:\n"
    "  corvane-sign keygen ФАЙЛ_КЛЮЧА\n"
    "      создать ключ обновлений; открытый ключ печатается для -DCORVANE_UPDATE_KEY=...\n"
    "  corvane-sign public ФАЙЛ_КЛЮЧА\n"
    "      напечатать открытый ключ\n"
    "  corvane-sign publish --key ФАЙЛ_КЛЮЧА --version ВЕРСИЯ --downloads КАТАЛОГ ПАКЕТ.zip\n"
    "      скопировать пакет в КАТАЛОГ и записать туда подписанный latest.json\n";

int fail(const std::string& text) {
  std::cerr << "corvane-sign: " << text << "\n";
  return 1;
}

// Inside a git working copy: a key there is one `git add` away from being published.
bool inWorkingCopy(const fs::path& file) {
  std::error_code ec;
  for (fs::path dir = fs::absolute(file, ec).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return true;
    if (dir == dir.root_path()) break;
  }
  return false;
}

Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail("не удалось открыть " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes beside the destination, then renames over it, so a server never serves half a file.
Status writeAtomically(const fs::path& p, std::string_view data) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return Fail("не удалось записать " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) return Fail("не удалось переименовать " + tmp.string() + ": " + ec.message());
  return Ok();
}

Result<crypto::Ed25519Private> loadKey(const fs::path& p) {
  auto text = readFile(p);
  if (!text) return std::unexpected(text.error());
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  auto raw = Base64Decode(*text);
  if (!raw || raw->size() != 64) return Fail(p.string() + " не содержит ключ обновлений");
  crypto::Ed25519Private key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

std::string publicText(const crypto::Ed25519Private& key) { return Base64Encode(crypto::Ed25519PublicOf(key)); }

int keygen(const fs::path& file) {
  if (inWorkingCopy(file)) return fail("ключ нельзя хранить в рабочей копии репозитория: " + file.string());
  auto key = crypto::Ed25519Generate();
  if (!key) return fail(key.error().Text());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("не удалось создать " + file.string() + " (файл уже существует?)");
  std::string text = Base64Encode(*key) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return fail("не удалось записать " + file.string());
  std::cout << publicText(*key) << "\n";
  return 0;
}

int publish(const fs::path& keyFile, const std::string& version, const fs::path& downloads, const fs::path& package) {
  if (!update::ParseVersion(version)) return fail("версия должна состоять из трёх чисел через точку: " + version);
  auto key = loadKey(keyFile);
  if (!key) return fail(key.error().Text());
  auto data = readFile(package);
  if (!data) return fail(data.error().Text());
  if (data->empty() || data->size() > update::kMaxPackageSize) return fail("размер пакета должен быть от 1 байта до 64 МиБ");
  // The same top-level entries that a client insists on.
  auto archive = update::zip::Reader::Open(AsBytes(*data));
  if (!archive) return fail(archive.error().Text());
  int found = 0;
  for (const auto& e : archive->Entries()) found += e.name == "Corvane.exe" || e.name == "wintun.dll";
  if (found != 2) return fail("в пакете должны быть ровно по одному Corvane.exe и wintun.dll в корне");

  std::string name = "Corvane-" + version + ".zip";
  update::Manifest m{.Version = version,
                     .URL = "/downloads/" + name,
                     .SHA256 = HexEncode(crypto::SHA256(AsBytes(*data))),
                     .Size = static_cast<int64_t>(data->size()),
                     .Signature = {}};
  auto sig = crypto::Ed25519Sign(*key, AsBytes(m.Message()));
  if (!sig) return fail(sig.error().Text());
  m.Signature = Base64Encode(*sig);
  if (auto v = m.Verify(publicText(*key)); !v) return fail(v.error().Text());

  nlohmann::json j = {{"version", m.Version}, {"url", m.URL}, {"sha256", m.SHA256}, {"size", m.Size},
                      {"signature", m.Signature}};
  std::error_code ec;
  if (!fs::is_directory(downloads, ec)) return fail("каталог " + downloads.string() + " не найден");
  if (auto w = writeAtomically(downloads / name, *data); !w) return fail(w.error().Text());
  if (auto w = writeAtomically(downloads / "latest.json", j.dump() + "\n"); !w) return fail(w.error().Text());
  std::cout << j.dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
  if (args.size() == 2 && args[0] == "public") {
    auto key = loadKey(args[1]);
    if (!key) return fail(key.error().Text());
    std::cout << publicText(*key) << "\n";
    return 0;
  }
  if (!args.empty() && args[0] == "publish") {
    std::string key, version, downloads, package;
    for (size_t i = 1; i < args.size(); i++) {
      std::string* to = args[i] == "--key" ? &key : args[i] == "--version" ? &version
                      : args[i] == "--downloads"                        ? &downloads
                                                                        : nullptr;
      if (to && i + 1 < args.size()) *to = args[++i];
      else if (!to && package.empty() && !args[i].starts_with("-")) package = args[i];
      else return fail("неверный аргумент: " + args[i] + "\n" + kUsage);
    }
    if (key.empty() || version.empty() || downloads.empty() || package.empty()) return fail(std::string("не хватает аргументов\n") + kUsage);
    return publish(key, version, downloads, package);
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  std::cerr << kUsage;
  return 2;
}
