// The Linux socket. Close shuts the socket down, which wakes a blocked recvfrom (it then
// returns 0); the descriptor itself stays open until the object goes away, so a concurrent
// SendTo or Receive never touches a number the system may have handed out again.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/internal.h"
#include "engine/udp_socket.h"

namespace corvane::engine {
namespace {

constexpr int kReceiveBuffer = 4 * 1024 * 1024;

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

sockaddr_in toSockaddr(const UDPAddress& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.IP.data(), 4);
  sa.sin_port = htons(a.Port);
  return sa;
}

UDPAddress fromSockaddr(const sockaddr_in& sa) {
  UDPAddress a;
  std::memcpy(a.IP.data(), &sa.sin_addr, 4);
  a.Port = ntohs(sa.sin_port);
  return a;
}

// The connected, unsent socket's local address for the first answer of one family.
Result<std::string> localToward(const std::string& host, const std::string& port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail("lookup " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errnoText("socket", errno));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  bool ok = connect(fd, res->ai_addr, res->ai_addrlen) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  int err = errno;
  close(fd);
  if (!ok) return Fail(errnoText("connect", err));
  char text[INET6_ADDRSTRLEN] = {0};
  const void* ip = local.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
  if (!inet_ntop(local.ss_family, ip, text, sizeof text)) return Fail(errnoText("inet_ntop", errno));
  return std::string(text);
}

class PosixUDPSocket final : public UDPSocket {
 public:
  PosixUDPSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
  ~PosixUDPSocket() override { close(fd_); }

  uint16_t LocalPort() const override { return port_; }

  Result<size_t> Receive(std::span<uint8_t> buf, UDPAddress& from) override {
    for (;;) {
      size_t size = 0;
      std::span<uint8_t> one[1] = {buf};
      auto n = ReceiveBatch(one, {&size, 1}, {&from, 1});
      if (!n) return std::unexpected(n.error());
      if (size) return size;
    }
  }

  Result<size_t> ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              std::span<UDPAddress> from) override {
    constexpr size_t kMax = 32;
    const size_t slots = std::min({bufs.size(), sizes.size(), from.size(), kMax});
    std::array<mmsghdr, kMax> msgs;
    std::array<iovec, kMax> iov;
    std::array<sockaddr_in, kMax> sa;
    while (!closed_.load(std::memory_order_acquire)) {
      for (size_t i = 0; i < slots; i++) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &sa[i];
        msgs[i].msg_hdr.msg_namelen = sizeof sa[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_TRUNC: each datagram's real length, so that a longer one can be told apart.
      int n = recvmmsg(fd_, msgs.data(), static_cast<unsigned>(slots), MSG_WAITFORONE | MSG_TRUNC, nullptr);
      if (n < 0) {
        int err = errno;
        // Errors that earlier sends provoked (ICMP) or signals: the socket is still good.
        if (err == EINTR || err == EAGAIN || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
            err == EHOSTDOWN || err == ENETDOWN || err == ECONNRESET || err == EPROTO)
          continue;
        if (closed_.load(std::memory_order_acquire)) break;
        return Fail(errnoText("recvmmsg", err));
      }
      bool any = false;
      for (size_t i = 0; i < static_cast<size_t>(n); i++) {
        const msghdr& h = msgs[i].msg_hdr;
        // A shut-down socket gives empty reads without a sender.
        bool valid = h.msg_namelen >= sizeof sa[i] && sa[i].sin_family == AF_INET && !(h.msg_flags & MSG_TRUNC) &&
                     msgs[i].msg_len > 0 && msgs[i].msg_len <= bufs[i].size();
        sizes[i] = valid ? msgs[i].msg_len : 0;
        if (valid) from[i] = fromSockaddr(sa[i]);
        any = any || valid;
      }
      if (any) return static_cast<size_t>(n);
    }
    return Fail("socket closed");
  }

  void SendTo(ByteView datagram, const UDPAddress& to) override {
    if (closed_.load(std::memory_order_acquire)) return;
    sockaddr_in sa = toSockaddr(to);
    sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  void Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Returns ENOTCONN on an unconnected socket but still wakes the reader.
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  const uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<UDPAddress> ResolveUDP4(std::string_view hostPort) {
  auto hp = SplitAddress(hostPort);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); rc != 0)
    return Fail("lookup " + hp->first + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  return fromSockaddr(*reinterpret_cast<const sockaddr_in*>(res->ai_addr));
}

Result<std::string> LocalAddressToward(const std::string& host, uint16_t port) {
  // IPv4 first: that is what the engine's socket speaks; IPv6 only for a host without one.
  auto v4 = localToward(host, std::to_string(port), AF_INET);
  if (v4) return v4;
  auto v6 = localToward(host, std::to_string(port), AF_INET6);
  return v6 ? v6 : v4;
}

Result<std::unique_ptr<UDPSocket>> UDPSocket::Open() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Fail(errnoText("socket", errno));
  int size = kReceiveBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // the system may cap it
  // IP_RECVERR stays off: without it Linux keeps ICMP errors away from an unconnected socket.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    close(fd);
    return Fail(errnoText("bind", err));
  }
  return std::make_unique<PosixUDPSocket>(fd, ntohs(sa.sin_port));
}

}  // namespace corvane::engine
