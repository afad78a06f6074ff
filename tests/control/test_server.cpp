#include "test_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using sock_t = SOCKET;
static void closeSock(sock_t s) { closesocket(s); }
static constexpr int kSendFlags = 0;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using sock_t = int;
static void closeSock(sock_t s) { close(s); }
static constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

namespace corvane::testing {
namespace {

void netInit() {
#ifdef _WIN32
  static bool once = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)once;
#endif
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

sock_t listenLoopback(uint16_t& port) {
  netInit();
  sock_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) std::abort();
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

sock_t connectLoopback(uint16_t port) {
  sock_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closeSock(s);
    return static_cast<sock_t>(-1);
  }
  return s;
}

// Waits up to 50 ms for s to become readable.
bool readable(sock_t s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{0, 50000};
  return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

bool sendAll(sock_t s, std::string_view data) {
  while (!data.empty()) {
    int n = send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 16)), kSendFlags);
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Reads until the end of the request head; `buf` keeps whatever came after it.
bool readHead(sock_t s, const std::atomic<bool>& stop, std::string& head, std::string& buf) {
  char tmp[8192];
  while (true) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      return true;
    }
    if (stop) return false;
    if (!readable(s)) continue;
    int n = recv(s, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

bool Recorded::Has(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

Acceptor::Acceptor(Serve serve) : serve_(std::move(serve)) {
  sock_t l = listenLoopback(port_);
  listener_ = static_cast<intptr_t>(l);
  thread_ = std::thread([this, l] {
    while (!stop_) {
      if (!readable(l)) continue;
      sock_t c = accept(l, nullptr, nullptr);
      if (c == static_cast<sock_t>(-1)) continue;
      std::lock_guard lk(mu);
      workers_.emplace_back([this, c] { serve_(static_cast<intptr_t>(c), stop_); });
    }
  });
}

Acceptor::~Acceptor() {
  stop_ = true;
  thread_.join();
  closeSock(static_cast<sock_t>(listener_));
  for (auto& t : workers_) t.join();
}

TestServer::TestServer(Handler handler)
    : handler_(std::move(handler)), acceptor_([this](intptr_t s, const std::atomic<bool>& stop) { serve(s, stop); }) {}

std::string TestServer::Address() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::vector<Recorded> TestServer::Requests() const {
  std::lock_guard lk(mu);
  return requests_;
}

void TestServer::Clear() {
  std::lock_guard lk(mu);
  requests_.clear();
}

void TestServer::serve(intptr_t raw, const std::atomic<bool>& stop) {
  auto s = static_cast<sock_t>(raw);
  std::string head, buf;
  if (!readHead(s, stop, head, buf)) {
    closeSock(s);
    return;
  }
  Recorded r;
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  for (size_t pos = lineEnd + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = h.substr(0, colon), value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (equalFold(name, "Content-Length")) contentLength = std::strtoul(value.c_str(), nullptr, 10);
    r.headers.emplace_back(name, value);
  }
  char tmp[8192];
  while (buf.size() < contentLength && !stop) {
    if (!readable(s)) continue;
    int n = recv(s, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, n);
  }
  r.body = buf.substr(0, contentLength);
  {
    std::lock_guard lk(mu);
    requests_.push_back(r);
  }
  Reply reply = handler_(r);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (sendAll(s, out) && reply.status != 204) sendAll(s, reply.body);
#ifdef _WIN32
  shutdown(s, SD_SEND);
#else
  shutdown(s, SHUT_WR);
#endif
  // Let the client read to the end before the socket goes away.
  for (int i = 0; i < 40 && !stop; i++) {
    if (!readable(s)) continue;
    if (recv(s, tmp, sizeof tmp, 0) <= 0) break;
  }
  closeSock(s);
}

TestProxy::TestProxy() : acceptor_([this](intptr_t s, const std::atomic<bool>& stop) { serve(s, stop); }) {}

std::vector<std::string> TestProxy::Seen() const {
  std::lock_guard lk(mu);
  return seen_;
}

void TestProxy::serve(intptr_t raw, const std::atomic<bool>& stop) {
  auto client = static_cast<sock_t>(raw);
  std::string head, buf;
  if (!readHead(client, stop, head, buf)) {
    closeSock(client);
    return;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lk(mu);
    seen_.push_back(method + " " + target);
  }
  // The authority: "host:port" for CONNECT, "http://host:port/..." otherwise.
  std::string authority = target, rest;
  if (method != "CONNECT") {
    if (target.rfind("http://", 0) != 0) {
      closeSock(client);
      return;
    }
    size_t slash = target.find('/', 7);
    authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    rest = slash == std::string::npos ? "/" : target.substr(slash);
  }
  size_t colon = authority.rfind(':');
  uint16_t port = colon == std::string::npos ? 80 : static_cast<uint16_t>(std::atoi(authority.c_str() + colon + 1));
  sock_t upstream = connectLoopback(port);
  if (upstream == static_cast<sock_t>(-1)) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    closeSock(client);
    return;
  }
  if (method == "CONNECT") {
    sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    std::string firstLine = method + " " + rest + line.substr(sp2);
    sendAll(upstream, firstLine + head.substr(head.find("\r\n")) + "\r\n");
  }
  if (!buf.empty()) sendAll(upstream, buf);

  char tmp[16384];
  bool open = true;
  while (open && !stop) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(client, &set);
    FD_SET(upstream, &set);
    timeval tv{0, 50000};
    int maxfd = static_cast<int>(std::max(client, upstream)) + 1;
    if (select(maxfd, &set, nullptr, nullptr, &tv) <= 0) continue;
    for (auto [from, to] : {std::pair{client, upstream}, std::pair{upstream, client}}) {
      if (!FD_ISSET(from, &set)) continue;
      int n = recv(from, tmp, sizeof tmp, 0);
      if (n <= 0 || !sendAll(to, std::string_view(tmp, n))) open = false;
    }
  }
  closeSock(upstream);
  closeSock(client);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (old) old_ = old;
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value && *value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

ScopedEnv::~ScopedEnv() {
#ifdef _WIN32
  _putenv_s(name_.c_str(), had_ ? old_.c_str() : "");
#else
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
#endif
}

}  // namespace corvane::testing
