#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "base/encoding.h"
#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::sys {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

Error fileError(const char* what, const std::filesystem::path& p, DWORD err) {
  return Error::Wrap(std::string(what) + " " + PathText(p) + ": ", SystemError(err));
}

}  // namespace

std::string SystemText(unsigned long code, void* module) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n && buf) text.assign(buf, n);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return Narrow(text);
}

Error SystemError(unsigned long code) {
  if (auto text = SystemText(code); !text.empty()) return Error(text);
  char hex[32];
  std::snprintf(hex, sizeof hex, "Win32 error 0x%08lx", code);
  return Error(hex);
}

Result<std::optional<Bytes>> ReadFileIfExists(const std::filesystem::path& file) {
  Handle h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!h.ok()) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<Bytes>();
    return Fail(fileError("Не удалось прочитать файл", file, err));
  }
  Bytes data;
  uint8_t buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(fileError("Не удалось прочитать файл", file, GetLastError()));
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return std::optional<Bytes>(std::move(data));
}

Status WritePrivateFile(const std::filesystem::path& file, ByteView data) {
  // The folder's inherited access rules (the user's own profile) are what keeps it private.
  Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return Fail(fileError("Не удалось записать файл", file, GetLastError()));
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20)), n = 0;
    if (!::WriteFile(h.get(), data.data() + done, chunk, &n, nullptr))
      return Fail(fileError("Не удалось записать файл", file, GetLastError()));
    done += n;
  }
  if (!FlushFileBuffers(h.get())) return Fail(fileError("Не удалось записать файл", file, GetLastError()));
  HANDLE raw = h.release();
  if (!CloseHandle(raw)) return Fail(fileError("Не удалось записать файл", file, GetLastError()));
  return Ok();
}

Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(fileError("Не удалось заменить файл", to, GetLastError()));
  return Ok();
}

Result<std::FILE*> OpenAppend(const std::filesystem::path& file) {
  Handle h(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return Fail(fileError("Не удалось открыть файл", file, GetLastError()));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) return Fail(fileError("Не удалось открыть файл", file, ERROR_TOO_MANY_OPEN_FILES));
  h.release();
  std::FILE* f = _fdopen(fd, "ab");
  if (!f) {
    _close(fd);
    return Fail(fileError("Не удалось открыть файл", file, ERROR_TOO_MANY_OPEN_FILES));
  }
  return f;
}

}  // namespace corvane::sys
