#include "store/protector.h"
#include "store/store.h"
#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::store {

SaveHook FileSaver(const std::filesystem::path& file) {
  return [file](const Config& c) -> Status {
    auto sealed = Protect(AsBytes(EncodeConfig(c)));
    if (!sealed) return std::unexpected(sealed.error());
    auto tmp = file;
    tmp += ".tmp";
    if (auto s = sys::WritePrivateFile(tmp, *sealed); !s) return s;
    // A failed move leaves the temporary file behind; the next save truncates it.
    return sys::RenameOver(tmp, file);
  };
}

Result<std::shared_ptr<Store>> LoadStoreFrom(const std::filesystem::path& file) {
  Config c = DefaultConfig();
  auto data = sys::ReadFileIfExists(file);
  if (!data) return std::unexpected(data.error());
  if (*data) {
    auto plain = Unprotect(**data);
    if (!plain) return Fail(Error::Wrap("Не удалось расшифровать профиль DPAPI: ", plain.error()));
    auto decoded = DecodeConfig(AsString(*plain), std::move(c));
    if (!decoded) return std::unexpected(decoded.error());
    c = std::move(*decoded);
  }
  return std::make_shared<Store>(std::move(c), FileSaver(file));
}

Result<std::shared_ptr<Store>> LoadStore() {
  auto dir = sys::AppDir();
  if (!dir) return std::unexpected(dir.error());
  return LoadStoreFrom(*dir / std::string(ProfileFileName()));
}

}  // namespace corvane::store
