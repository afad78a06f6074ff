#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::sys {
namespace {

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() reports late write errors on some file systems, so its result counts.
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Error fileError(const char* what, const std::filesystem::path& p, int err) {
  return Error::Wrap(std::string(what) + " " + p.string() + ": ", SystemError(static_cast<unsigned long>(err)));
}

}  // namespace

Error SystemError(unsigned long code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
  return Error(text);
}

Result<std::optional<Bytes>> ReadFileIfExists(const std::filesystem::path& file) {
  FD fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return Fail(fileError("Не удалось прочитать файл", file, errno));
  }
  Bytes data;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fileError("Не удалось прочитать файл", file, errno));
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return std::optional<Bytes>(std::move(data));
}

Status WritePrivateFile(const std::filesystem::path& file, ByteView data) {
  FD fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Fail(fileError("Не удалось записать файл", file, errno));
  // A file left over from earlier keeps its old mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0) return Fail(fileError("Не удалось записать файл", file, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fileError("Не удалось записать файл", file, errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || fd.Close() != 0) return Fail(fileError("Не удалось записать файл", file, errno));
  return Ok();
}

Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(fileError("Не удалось заменить файл", to, errno));
  // The rename is durable only once the folder's entry is on disk.
  auto dir = to.parent_path();
  if (dir.empty()) dir = ".";
  FD d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return Fail(fileError("Не удалось заменить файл", to, errno));
  return Ok();
}

Result<std::FILE*> OpenAppend(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fileError("Не удалось открыть файл", file, errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int err = errno;
    ::close(fd);
    return Fail(fileError("Не удалось открыть файл", file, err));
  }
  return f;
}

}  // namespace corvane::sys
