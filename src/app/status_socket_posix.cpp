#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/status_socket.h"
#include "protocol/id.h"

namespace corvane::app {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

Result<sockaddr_un> unixAddress(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof a.sun_path) return Fail("status socket path too long: " + p);
  std::memcpy(a.sun_path, p.data(), p.size());
  return a;
}

// A connected client socket, or the connect error.
Result<int> dial(const std::filesystem::path& path) {
  auto a = unixAddress(path);
  if (!a) return std::unexpected(a.error());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + errnoText(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) < 0) {
    int err = errno;
    ::close(fd);
    if (err == EACCES || err == EPERM) return Fail("Нет доступа к состоянию сети: запустите команду от root");
    return Fail("Сеть не запущена на этом компьютере (" + path.string() + ": " + errnoText(err) + ")");
  }
  return fd;
}

void sendAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away or stalled past the timeout
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::filesystem::path StatusSocketPath(std::string_view networkID, const std::filesystem::path& dir) {
  return dir / (std::string(networkID) + ".sock");
}

std::string EncodeStatus(const std::vector<engine::PeerStatus>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows)
    out.push_back({{"peer", model::ToJSON(r.Peer)},
                   {"route", r.Route},
                   {"latency", r.Latency},
                   {"last_error", r.LastError}});
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<engine::PeerStatus>> DecodeStatus(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_array()) return Fail("invalid status answer");
  std::vector<engine::PeerStatus> rows;
  for (const auto& item : j) {
    if (!item.is_object()) return Fail("invalid status answer");
    auto peer = model::FromJSON<model::Peer>(item.value("peer", nlohmann::json::object()));
    const auto& route = item.value("route", nlohmann::json());
    const auto& latency = item.value("latency", nlohmann::json());
    const auto& error = item.value("last_error", nlohmann::json());
    if (!peer || !route.is_string() || !latency.is_number_integer() || !error.is_string())
      return Fail("invalid status answer");
    rows.push_back({std::move(*peer), route.get<std::string>(), latency.get<int64_t>(), error.get<std::string>()});
  }
  return rows;
}

StatusServer::StatusServer(std::filesystem::path path, StatusSource source, int listener, int wake)
    : path_(std::move(path)), source_(std::move(source)), listener_(listener), wake_(wake) {
  thread_ = std::thread([this] { serve(); });
}

StatusServer::~StatusServer() { Stop(); }

Result<std::unique_ptr<StatusServer>> StatusServer::Start(std::filesystem::path path, StatusSource source) {
  auto addr = unixAddress(path);
  if (!addr) return std::unexpected(addr.error());
  const auto dir = path.parent_path();
  if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return Fail(dir.string() + ": " + errnoText(errno));
  if (auto live = dial(path)) {
    ::close(*live);
    return Fail("Сеть уже запущена: " + path.string() + " отвечает");
  }
  ::unlink(path.c_str());  // left by a process that did not stop cleanly

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + errnoText(errno));
  // The folder keeps everyone but root out already; the file mode says the same.
  mode_t old = ::umask(0177);
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int err = errno;
  ::umask(old);
  if (bound < 0 || listen(fd, 8) < 0) {
    if (bound >= 0) err = errno;
    ::close(fd);
    return Fail(path.string() + ": " + errnoText(err));
  }
  ::chmod(path.c_str(), 0600);
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail("eventfd: " + errnoText(err));
  }
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(path), std::move(source), fd, wake));
}

void StatusServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  ::close(wake_);
  ::unlink(path_.c_str());
}

void StatusServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A client that stops reading must not hold the server up for long.
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sendAll(c, EncodeStatus(source_()));
    ::close(c);
  }
}

Result<std::vector<engine::PeerStatus>> QueryStatus(const std::filesystem::path& path) {
  auto fd = dial(path);
  if (!fd) return std::unexpected(fd.error());
  timeval tv{5, 0};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(*fd);
      return Fail("status: " + errnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return DecodeStatus(text);
}

Result<std::filesystem::path> FindStatusSocket(std::string_view network, const std::filesystem::path& dir) {
  if (!network.empty()) {
    auto id = protocol::ParseID(network);
    if (!id) return std::unexpected(id.error());
    return StatusSocketPath(id->String(), dir);
  }
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".sock") found.push_back(it->path());
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (ec == std::errc::permission_denied) return Fail("Нет доступа к состоянию сети: запустите команду от root");
    return Fail(dir.string() + ": " + ec.message());
  }
  if (found.empty()) return Fail("На этом компьютере не запущена ни одна сеть");
  if (found.size() > 1) return Fail("Запущено несколько сетей: укажите сеть");
  return found.front();
}

}  // namespace corvane::app
