// The Windows socket. It is non-blocking with an event for FD_READ; Receive waits on that
// event and on a close event, and every use of the handle happens under a shared lock that
// Close takes exclusively before closesocket, so no call ever reaches a handle value the
// system may have given to another socket.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "engine/internal.h"
#include "engine/udp_socket.h"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace corvane::engine {
namespace {

constexpr int kReceiveBuffer = 4 * 1024 * 1024;

std::string errorText(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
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
  WinUDPSocket(SOCKET s, uint16_t port, WSAEVENT readable, WSAEVENT closed)
      : s_(s), port_(port), readable_(readable), closedEvent_(closed) {}
  ~WinUDPSocket() override {
    Close();
    WSACloseEvent(readable_);
    WSACloseEvent(closedEvent_);
  }

  uint16_t LocalPort() const override { return port_; }

  Result<size_t> Receive(std::span<uint8_t> buf, UDPAddress& from) override {
    while (true) {
      int n, err = 0;
      sockaddr_in sa{};
      {
        std::shared_lock lk(mu_);
        if (closed_) break;
        // Reset before reading: a datagram arriving after a WSAEWOULDBLOCK sets it again.
        WSAResetEvent(readable_);
        int len = sizeof sa;
        n = recvfrom(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                     reinterpret_cast<sockaddr*>(&sa), &len);
        if (n == SOCKET_ERROR) err = WSAGetLastError();
      }
      if (n != SOCKET_ERROR) {
        from = fromSockaddr(sa);
        return static_cast<size_t>(n);
      }
      switch (err) {
        case WSAEWOULDBLOCK: {
          WSAEVENT events[2] = {readable_, closedEvent_};
          WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
          continue;
        }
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
    WSASetEvent(closedEvent_);
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    closesocket(s_);
  }

 private:
  std::shared_mutex mu_;  // guards closed_ and every use of s_
  bool closed_ = false;
  const SOCKET s_;
  const uint16_t port_;
  const WSAEVENT readable_, closedEvent_;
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
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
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
  WSAEVENT readable = WSACreateEvent(), closed = WSACreateEvent();
  // WSAEventSelect also makes the socket non-blocking.
  if (readable == WSA_INVALID_EVENT || closed == WSA_INVALID_EVENT || WSAEventSelect(s, readable, FD_READ) != 0) {
    auto f = fail("WSAEventSelect");
    if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
    if (closed != WSA_INVALID_EVENT) WSACloseEvent(closed);
    return f;
  }
  return std::make_unique<WinUDPSocket>(s, ntohs(sa.sin_port), readable, closed);
}

}  // namespace corvane::engine
