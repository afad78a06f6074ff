// The Windows socket. Receive posts one overlapped receive and waits for it to complete
// (readiness through WSAEventSelect lost wake-ups under Wine); Close cancels it. Every use of
// the handle happens under a shared lock that Close takes exclusively before closesocket, so
// no call ever reaches a handle value the system may have given to another socket, and no
// receive is posted after Close.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "engine/internal.h"
#include "engine/udp_socket.h"
#include "sys/file.h"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace corvane::engine {
namespace {

constexpr int kReceiveBuffer = 4 * 1024 * 1024;

std::string errorText(int code) {
  std::string text = sys::SystemText(static_cast<unsigned long>(code));
  return text.empty() ? "error " + std::to_string(code) : text;
}

Status startup() {
  static const int rc = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (rc != 0) return Fail("WSAStartup: " + errorText(rc));
  return Ok();
}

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
    return Fail("lookup " + host + ": " + errorText(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  SOCKET s = socket(res->ai_family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Fail("socket: " + errorText(WSAGetLastError()));
  sockaddr_storage local{};
  int len = sizeof local;
  bool ok = connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  int err = WSAGetLastError();
  closesocket(s);
  if (!ok) return Fail("connect: " + errorText(err));
  char text[INET6_ADDRSTRLEN] = {0};
  const void* ip = local.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
  if (!inet_ntop(local.ss_family, ip, text, sizeof text)) return Fail("inet_ntop: " + errorText(WSAGetLastError()));
  return std::string(text);
}

class WinUDPSocket final : public UDPSocket {
 public:
  WinUDPSocket(SOCKET s, uint16_t port, WSAEVENT received) : s_(s), port_(port), received_(received) {}
  ~WinUDPSocket() override {
    Close();
    WSACloseEvent(received_);
  }

  uint16_t LocalPort() const override { return port_; }

  Result<size_t> Receive(std::span<uint8_t> buf, UDPAddress& from) override {
    while (true) {
      sockaddr_in sa{};
      int len = sizeof sa;
      WSABUF wb{static_cast<ULONG>(buf.size()), reinterpret_cast<char*>(buf.data())};
      DWORD got = 0, flags = 0;
      WSAOVERLAPPED ov{};
      ov.hEvent = received_;
      int err = 0;
      {
        std::shared_lock lk(mu_);
        if (closed_) break;
        WSAResetEvent(received_);
        if (WSARecvFrom(s_, &wb, 1, &got, &flags, reinterpret_cast<sockaddr*>(&sa), &len, &ov, nullptr) != 0)
          err = WSAGetLastError();
      }
      if (err == WSA_IO_PENDING) {
        // ov, sa and buf belong to the receive until it completes, cancelled or not.
        WaitForSingleObject(received_, INFINITE);
        std::shared_lock lk(mu_);
        if (closed_) break;
        err = WSAGetOverlappedResult(s_, &ov, &got, FALSE, &flags) ? 0 : WSAGetLastError();
      }
      switch (err) {
        case 0:
          from = fromSockaddr(sa);
          return static_cast<size_t>(got);
        case WSAEMSGSIZE:     // longer than buf: the datagram is gone, the socket is fine
        case WSAECONNRESET:   // ICMP errors, should the ioctls not have switched them off
        case WSAENETRESET:
        case WSAEINTR:
          continue;
        default: {
          std::shared_lock lk(mu_);
          if (closed_) break;
          return Fail("recvfrom: " + errorText(err));
        }
      }
      break;
    }
    return Fail("socket closed");
  }

  void SendTo(ByteView datagram, const UDPAddress& to) override {
    sockaddr_in sa = toSockaddr(to);
    std::shared_lock lk(mu_);
    if (closed_) return;
    sendto(s_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
           reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  void Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    CancelIoEx(reinterpret_cast<HANDLE>(s_), nullptr);
    closesocket(s_);
  }

 private:
  std::shared_mutex mu_;  // guards closed_ and every use of s_
  bool closed_ = false;
  const SOCKET s_;
  const uint16_t port_;
  const WSAEVENT received_;
};

}  // namespace

Result<UDPAddress> ResolveUDP4(std::string_view hostPort) {
  if (auto s = startup(); !s) return std::unexpected(s.error());
  auto hp = SplitAddress(hostPort);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); rc != 0)
    return Fail("lookup " + hp->first + ": " + errorText(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  return fromSockaddr(*reinterpret_cast<const sockaddr_in*>(res->ai_addr));
}

Result<std::string> LocalAddressToward(const std::string& host, uint16_t port) {
  if (auto s = startup(); !s) return std::unexpected(s.error());
  // IPv4 first: that is what the engine's socket speaks; IPv6 only for a host without one.
  auto v4 = localToward(host, std::to_string(port), AF_INET);
  if (v4) return v4;
  auto v6 = localToward(host, std::to_string(port), AF_INET6);
  return v6 ? v6 : v4;
}

Result<std::unique_ptr<UDPSocket>> UDPSocket::Open() {
  if (auto s = startup(); !s) return std::unexpected(s.error());
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail("socket: " + errorText(WSAGetLastError()));
  const auto fail = [s](const char* what) {
    int err = WSAGetLastError();
    closesocket(s);
    return Fail(std::string(what) + ": " + errorText(err));
  };
  int size = kReceiveBuffer;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  // Without these, an ICMP error that a send provoked fails the next recvfrom.
  for (DWORD code : {static_cast<DWORD>(SIO_UDP_CONNRESET), static_cast<DWORD>(SIO_UDP_NETRESET)}) {
    BOOL off = FALSE;
    DWORD bytes = 0;
    WSAIoctl(s, code, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  int len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail("bind");
  WSAEVENT received = WSACreateEvent();
  if (received == WSA_INVALID_EVENT) return fail("WSACreateEvent");
  return std::make_unique<WinUDPSocket>(s, ntohs(sa.sin_port), received);
}

}  // namespace corvane::engine
