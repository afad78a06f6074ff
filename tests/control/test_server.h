// Loopback-only helpers for the client tests: a small HTTP/1.1 server that records what it
// receives and answers through a handler, and a forwarding proxy (CONNECT and absolute-form
// requests) that records where it was asked to go. Plain sockets, so the same code runs
// natively and under Wine. Every connection is answered once and closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

struct Recorded {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any letter case), or "" if absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Listens on 127.0.0.1 with a port of the system's choice and serves each connection on a
// thread of its own; the destructor stops accepting and waits for those threads.
class Acceptor {
 public:
  using Serve = std::function<void(intptr_t sock, const std::atomic<bool>& stop)>;
  explicit Acceptor(Serve serve);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  uint16_t Port() const { return port_; }

 private:
  Serve serve_;
  intptr_t listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu;  // guards workers_
  std::vector<std::thread> workers_;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;
  explicit TestServer(Handler handler);
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return acceptor_.Port(); }
  std::string Address() const;  // "http://127.0.0.1:<port>"
  std::vector<Recorded> Requests() const;
  void Clear();

 private:
  void serve(intptr_t sock, const std::atomic<bool>& stop);
  Handler handler_;
  mutable std::mutex mu;  // guards requests_
  std::vector<Recorded> requests_;
  Acceptor acceptor_;  // last: its threads stop before the rest goes away
};

// Forwards every tunnel or request to 127.0.0.1 at the port asked for, whatever the host.
class TestProxy {
 public:
  TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t Port() const { return acceptor_.Port(); }
  // "CONNECT host:port" or "GET http://host:port/path", one line per connection.
  std::vector<std::string> Seen() const;

 private:
  void serve(intptr_t sock, const std::atomic<bool>& stop);
  mutable std::mutex mu;  // guards seen_
  std::vector<std::string> seen_;
  Acceptor acceptor_;  // last: its threads stop before the rest goes away
};

// Sets (or with an empty value removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace corvane::testing
