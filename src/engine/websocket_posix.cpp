// The Linux WebSocket: Boost.Beast over Asio, with OpenSSL for wss. Each connection has an
// io_context of its own that runs only on the thread inside Dial or Read, so the stream is
// never touched by two threads; Close reaches a Read in flight by posting to that context.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <mutex>
#include <optional>

#include "control/http_client.h"
#include "control/url.h"
#include "engine/websocket.h"

namespace corvane::engine {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr const char* kClosedText = "websocket closed";

// Where the opening handshake stopped, and why.
struct Step {
  const char* name = nullptr;
  beast::error_code ec;
};

// Constructed before the stream, destroyed after it.
struct Base {
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
};

template <class WS>
class BeastWebSocket final : public WebSocket, private Base {
 public:
  static constexpr bool kSecure = std::is_same_v<WS, Secure>;

  BeastWebSocket() : ws_(makeStream()) {}
  ~BeastWebSocket() override { closeSocket(); }

  Status Dial(const Context& ctx, const control::URL& u, const std::string& token) {
    if constexpr (kSecure) {
      if (auto s = setupTLS(u.host); !s) return s;
    }
    ws_.set_option(websocket::stream_base::timeout{kWebSocketHandshake, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + token);
      req.set(http::field::user_agent, "Corvane");
    }));
    // Read enforces the message limit itself; this only bounds what one frame may claim.
    ws_.read_message_max(64 * 1024);

    tcp::resolver resolver(ioc);
    net::steady_timer timer(ioc);
    bool dialing = true;
    const char* stopped = nullptr;  // why the attempt was abandoned
    const auto stop = [&](const char* why) {
      if (!dialing || stopped) return;
      stopped = why;
      resolver.cancel();
      closeSocket();
    };

    std::optional<Step> result;
    websocket::response_type res;
    std::string port = u.port.empty() ? (kSecure ? "443" : "80") : u.port;
    std::string target = (u.path.empty() ? "/" : u.path) + (u.query.empty() ? "" : "?" + u.query);
    net::co_spawn(ioc, handshake(resolver, u.host, port, u.HostPort(), target, res),
                  [&](std::exception_ptr e, Step step) {
                    if (e) step = {"handshake", net::error::operation_aborted};
                    result = step;
                    timer.cancel();
                  });
    timer.expires_after(kWebSocketHandshake);
    timer.async_wait([&](beast::error_code ec) {
      if (!ec) stop(control::kTimeoutText);
    });
    {
      CancelGuard guard(ctx, [this, &stop] { net::post(ioc, [&stop] { stop(control::kCancelledText); }); });
      // Until the handshake ends, not until ioc runs dry: Beast's own timer may still wait.
      while (!result && ioc.run_one()) {
      }
    }
    // Runs what the cancel hook may have posted meanwhile, while its captures are alive.
    dialing = false;
    ioc.restart();
    ioc.poll();
    ioc.restart();

    if (stopped) return Fail(stopped);
    if (!result) return Fail("websocket: handshake did not finish");
    if (result->ec == websocket::error::upgrade_declined && res.result_int() != 101)
      return Fail("websocket: server answered HTTP " + std::to_string(res.result_int()));
    if (result->ec) return Fail(std::string("websocket: ") + result->name + ": " + result->ec.message());
    if (ctx.Done()) return Fail(control::kCancelledText);
    return Ok();
  }

  Result<std::string> Read() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(kClosedText);
      reading_ = true;
    }
    // Frame by frame with our own limit: Beast's whole-message read trips over its own size
    // hint when a control frame comes between fragments.
    beast::flat_buffer buf;
    std::optional<beast::error_code> result;
    bool tooBig = false;
    for (;;) {
      std::optional<beast::error_code> part;
      ws_.async_read_some(buf, kMaxWebSocketMessage + 1 - buf.size(),
                          [&](beast::error_code ec, size_t) { part = ec; });
      while (!part && ioc.run_one()) {
      }
      ioc.restart();
      if (!part) part = net::error::operation_aborted;
      if (*part) {
        result = *part;
        break;
      }
      if (buf.size() > kMaxWebSocketMessage) {
        tooBig = true;
        break;
      }
      if (ws_.is_message_done()) {
        result = beast::error_code{};
        break;
      }
    }
    bool closed;
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      closed = closed_;
    }
    if (closed) {
      // A Close that came as the read finished left its job queued: do it here.
      closeSocket();
      if (tooBig || *result) return Fail(kClosedText);
    }
    if (tooBig) {
      closeSocket();
      return Fail("websocket: message over " + std::to_string(kMaxWebSocketMessage) + " bytes");
    }
    if (*result) return Fail("websocket: " + result->message());
    return beast::buffers_to_string(buf.data());
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (reading_)
      net::post(ioc, [this] { closeSocket(); });
    else
      closeSocket();
  }

 private:
  WS makeStream() {
    if constexpr (kSecure)
      return WS(ioc, tls);
    else
      return WS(ioc);
  }

  // TLS 1.3 at least, the system's trust store, SNI and the server's name (or IP) checked.
  Status setupTLS(const std::string& host) {
    beast::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) return Fail("TLS: " + ec.message());
    // The stream's SSL exists already: settings go on it, the trust store stays shared.
    SSL* s = ws_.next_layer().native_handle();
    if (SSL_set_min_proto_version(s, TLS1_3_VERSION) != 1) return Fail("TLS: TLS 1.3 unavailable");
    if (control::ParseIPv4(host) || control::ParseIPv6(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1) return Fail("TLS: bad address " + host);
    } else if (SSL_set_tlsext_host_name(s, host.c_str()) != 1 || SSL_set1_host(s, host.c_str()) != 1) {
      return Fail("TLS: bad host name " + host);
    }
    SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
    return Ok();
  }

  net::awaitable<Step> handshake(tcp::resolver& resolver, std::string host, std::string port, std::string hostHeader,
                                 std::string target, websocket::response_type& res) {
    beast::error_code ec;
    auto tok = net::redirect_error(net::use_awaitable, ec);
    auto endpoints = co_await resolver.async_resolve(host, port, tok);
    if (ec) co_return Step{"resolve", ec};
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, tok);
    if (ec) co_return Step{"connect", ec};
    if constexpr (kSecure) {
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, tok);
      if (ec) co_return Step{"TLS", ec};
    }
    co_await ws_.async_handshake(res, hostHeader, target, tok);
    if (ec) co_return Step{"upgrade", ec};
    co_return Step{};
  }

  void closeSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  WS ws_;
  std::mutex mu_;  // guards the two flags below
  bool closed_ = false;
  bool reading_ = false;  // a Read is running ioc
};

template <class WS>
Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, const control::URL& u, const std::string& token) {
  auto ws = std::make_unique<BeastWebSocket<WS>>();
  if (auto s = ws->Dial(ctx, u, token); !s) return std::unexpected(s.error());
  return ws;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, const std::string& url,
                                                   const std::string& token) {
  if (ctx.Done()) return Fail(control::kCancelledText);
  auto u = control::ParseURL(url);
  if (!u) return Fail("websocket: bad address " + url + ": " + u.error().Text());
  if (u->scheme == "ws") return dial<Plain>(ctx, *u, token);
  if (u->scheme == "wss") return dial<Secure>(ctx, *u, token);
  return Fail("websocket: unsupported address " + url);
}

}  // namespace corvane::engine
