#include "server/http_server.h"

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "server/api.h"
#include "server/limits.h"
#include "server/realtime.h"
#include "server/state.h"

namespace corvane::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxQueued = 64;
// How long a closing realtime connection waits for the peer's close frame.
constexpr auto kCloseWait = std::chrono::seconds(1);

void logRequest(std::string_view method, std::string_view target, int status, const std::string& remote,
                std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::Info("request", {{"method", method},
                        {"path", LogPath(target)},
                        {"status", std::to_string(status)},
                        {"remote", remote},
                        {"ms", std::to_string(ms)}});
}

template <class Body>
void commonHeaders(http::response<Body>& res, bool keepAlive) {
  res.set(http::field::server, "corvane-server");
  res.keep_alive(keepAlive);
}

// The answer to a request; to HEAD, the same headers without the body, so a keep-alive
// client reads exactly what it expects.
template <class Stream>
net::awaitable<error_code> reply(Stream& stream, const APIResponse& a, unsigned version, bool keepAlive, bool head) {
  error_code ec;
  if (head) {
    http::response<http::empty_body> res{static_cast<http::status>(a.Status), version};
    commonHeaders(res, keepAlive);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.content_length(a.Body.size());
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    co_return ec;
  }
  http::response<http::string_body> res{static_cast<http::status>(a.Status), version};
  commonHeaders(res, keepAlive);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = a.Body;
  res.prepare_payload();
  co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  co_return ec;
}

struct Download {
  beast::file file;
  std::string name;  // the last path segment
};

// A regular file under root named by the rest of a "/downloads/…" path. Each segment is
// opened beneath the one before without following links, so nothing swapped in between a
// check and the open can lead outside root; a FIFO or device is refused without blocking
// on it.
std::optional<Download> openDownload(const std::string& root, std::string_view rest) {
  if (root.empty()) return std::nullopt;
  std::vector<std::string> segments;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    auto seg = PercentDecode(rest.substr(pos, slash - pos));
    if (!seg || seg->empty() || *seg == "." || *seg == ".." || seg->find('\0') != std::string::npos ||
        seg->find('/') != std::string::npos || seg->find('\\') != std::string::npos)
      return std::nullopt;
    segments.push_back(std::move(*seg));
    pos = slash + 1;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < segments.size(); i++) {
    bool last = i + 1 == segments.size();
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
    int next = ::openat(fd, segments[i].c_str(), flags);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return std::nullopt;
  Download d;
  d.file.native_handle(fd);  // owned from here on
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return std::nullopt;
  d.name = segments.back();
  return d;
}

std::string contentType(std::string_view name) {
  auto ext = [&](std::string_view e) { return name.ends_with(e); };
  if (ext(".json")) return "application/json";
  if (ext(".zip")) return "application/zip";
  if (ext(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void closeStream(beast::tcp_stream& s) {
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void closeStream(beast::ssl_stream<beast::tcp_stream>& s) {
  // A full TLS close would wait for the peer; the connection is over either way.
  error_code ec;
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
}

// After refusing a request whose body is still arriving, read the rest away for a moment:
// closing a socket with unread data resets it, and the client would lose the answer.
template <class Stream>
net::awaitable<void> drain(Stream& stream) {
  auto& s = beast::get_lowest_layer(stream);
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  s.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> chunk;
  for (size_t total = 0; total < (size_t{1} << 20);) {
    size_t n = co_await s.async_read_some(net::buffer(chunk), net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

}  // namespace

struct HTTPServer::Impl {
  Impl(net::io_context& i, API& a, State& s, Hub& h, WorkPool& w)
      : io(i), acceptor(i), api(a), state(s), hub(h), work(w) {}

  net::io_context& io;
  tcp::acceptor acceptor;
  std::unique_ptr<net::ssl::context> tls;
  std::string downloads;
  API& api;
  State& state;
  Hub& hub;
  WorkPool& work;

  net::awaitable<void> accept();
  template <class Stream>
  net::awaitable<void> serve(Stream stream, std::string remote);
  net::awaitable<void> serveTLS(tcp::socket socket, std::string remote);
  template <class Stream>
  // The status sent, or 0 if the connection failed.
  net::awaitable<int> serveDownload(Stream& stream, const http::request<http::string_body>& req,
                                    std::string_view rest);
  net::awaitable<APIResponse> handle(const APIRequest& r);
  template <class Stream>
  net::awaitable<void> upgrade(Stream stream, http::request<http::string_body> req, std::string remote,
                               std::chrono::steady_clock::time_point start);
};

// One realtime connection. Every member function runs on the connection's strand.
template <class Stream>
class WebSocketConnection : public RealtimeConnection,
                            public std::enable_shared_from_this<WebSocketConnection<Stream>> {
 public:
  explicit WebSocketConnection(Stream s) : ws_(std::move(s)), closeTimer_(ws_.get_executor()) {}
  Stream& Next() { return ws_.next_layer(); }

  void Post(std::string text) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), t = std::move(text)]() mutable {
      // A device that does not read gets no more than a backlog of prompts.
      if (self->closing_ || self->queue_.size() >= kMaxQueued) return;
      self->queue_.push_back(std::move(t));
      if (self->accepted_ && !self->writing_) self->write();
    });
  }

  void Close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      if (!self->accepted_) {
        // Still in the handshake: ending the socket makes it fail, and Run removes us.
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      // A peer that does not answer the close frame in time is cut off.
      self->closeTimer_.expires_after(kCloseWait);
      self->closeTimer_.async_wait([self](error_code ec) {
        if (ec) return;
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
      self->ws_.async_close(websocket::close_code::going_away, [self](error_code) { self->closeTimer_.cancel(); });
    });
  }

  net::awaitable<void> Run(HTTPServer::Impl* impl, const http::request<http::string_body>& req,
                           const std::string& device) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "corvane-server"); }));
    ws_.read_message_max(8192);
    // The hub already counts this connection (see upgrade), so a client that saw 101 holds its slot.
    error_code ec;
    co_await ws_.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    ws_.text(true);
    accepted_ = !ec && !closing_;
    if (accepted_ && !queue_.empty()) write();
    beast::flat_buffer buffer;
    while (accepted_) {
      co_await ws_.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      buffer.consume(buffer.size());  // clients have nothing to say here
    }
    impl->hub.Remove(device, this);
  }

 private:
  void write() {
    writing_ = true;
    ws_.async_write(net::buffer(queue_.front()), [self = this->shared_from_this()](error_code ec, size_t) {
      self->queue_.pop_front();
      if (ec || self->closing_ || self->queue_.empty()) {
        self->writing_ = false;
        if (ec || self->closing_) self->queue_.clear();
        return;
      }
      self->write();
    });
  }

  websocket::stream<Stream> ws_;
  net::steady_timer closeTimer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool accepted_ = false;
};

net::awaitable<void> HTTPServer::Impl::accept() {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(net::make_strand(io), net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or similar: breathe instead of spinning.
      net::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    error_code rec;
    auto peer = socket.remote_endpoint(rec);
    std::string remote = rec ? "" : peer.address().to_string();
    auto ex = socket.get_executor();
    if (tls)
      net::co_spawn(ex, serveTLS(std::move(socket), std::move(remote)), net::detached);
    else
      net::co_spawn(ex, serve(beast::tcp_stream(std::move(socket)), std::move(remote)), net::detached);
  }
}

net::awaitable<void> HTTPServer::Impl::serveTLS(tcp::socket socket, std::string remote) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(kReadTimeout);
  error_code ec;
  co_await stream.async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  co_await serve(std::move(stream), std::move(remote));
}

net::awaitable<APIResponse> HTTPServer::Impl::handle(const APIRequest& r) {
  if (!API::Slow(r)) co_return api.Handle(r);
  // Password hashing takes a fraction of a second and tens of MiB: it runs on the work pool
  // while this connection waits, and the I/O threads serve everyone else meanwhile.
  if (!work.Reserve()) {
    log::Warn("work_queue_full", {{"path", LogPath(r.Target)}, {"remote", std::string(r.Remote)}});
    co_return ErrorResponse(503, "Сервер занят, повторите попытку позже");
  }
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(APIResponse)>(
      [this, &r](auto handler) {
        // The pool thread only moves the handler and posts to the io_context; the handler
        // is copied and invoked on an I/O thread, through its own executor.
        work.Submit([this, &r, h = std::move(handler), loop = io.get_executor()]() mutable {
          APIResponse a = api.Handle(r);
          net::post(loop, [h = std::move(h), a = std::move(a)]() mutable {
            auto ex = h.get_executor();
            net::dispatch(ex, [h = std::move(h), a = std::move(a)]() mutable { std::move(h)(std::move(a)); });
          });
        });
      },
      net::use_awaitable);
}

template <class Stream>
net::awaitable<int> HTTPServer::Impl::serveDownload(Stream& stream, const http::request<http::string_body>& req,
                                                    std::string_view rest) {
  error_code ec;
  bool head = req.method() == http::verb::head;
  auto d = openDownload(downloads, rest);
  http::file_body::value_type body;
  if (d) body.reset(std::move(d->file), ec);
  if (!d || ec) {
    ec = co_await reply(stream, ErrorResponse(404, "Не найдено"), req.version(), req.keep_alive(), head);
    co_return ec ? 0 : 404;
  }
  auto size = body.size();
  std::string type = contentType(d->name);
  if (head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    commonHeaders(res, req.keep_alive());
    res.set(http::field::content_type, type);
    res.content_length(size);
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  } else {
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                        std::make_tuple(http::status::ok, req.version())};
    commonHeaders(res, req.keep_alive());
    res.set(http::field::content_type, type);
    res.content_length(size);
    beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(10));
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  }
  co_return ec ? 0 : 200;
}

template <class Stream>
net::awaitable<void> HTTPServer::Impl::serve(Stream stream, std::string remote) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    beast::get_lowest_layer(stream).expires_after(kReadTimeout);
    error_code ec;
    co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    auto start = std::chrono::steady_clock::now();
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      // The request is refused whole; what is left of it is read away before closing.
      bool body = ec == http::error::body_limit;
      const auto& h = parser.get();
      APIResponse a = body ? ErrorResponse(413, "Слишком большой запрос")
                           : ErrorResponse(431, "Слишком большие заголовки запроса");
      unsigned version = body ? h.version() : 11;
      (void)co_await reply(stream, a, version, false, false);
      logRequest(body ? sv(h.method_string()) : "", body ? sv(h.target()) : "", a.Status, remote, start);
      co_await drain(stream);
      co_return;
    }
    if (ec) break;  // closed, timed out or malformed

    http::request<http::string_body> req = parser.release();
    std::string target(req.target());
    std::string method(req.method_string());
    std::string_view path = std::string_view(target).substr(0, target.find('?'));
    bool head = req.method() == http::verb::head;

    if (path == "/api/ws" && websocket::is_upgrade(req)) {
      co_await upgrade(std::move(stream), std::move(req), std::move(remote), start);
      co_return;
    }

    int status = 0;
    bool ok = false;
    if (path.starts_with("/downloads/") && (req.method() == http::verb::get || head)) {
      status = co_await serveDownload(stream, req, path.substr(11));
      ok = status != 0;
    } else {
      // HEAD is answered as GET would be, without the body.
      std::string apiMethod = head ? "GET" : method;
      APIResponse a =
          co_await handle(APIRequest{apiMethod, target, sv(req[http::field::authorization]), req.body(), remote});
      status = a.Status;
      ok = !co_await reply(stream, a, req.version(), req.keep_alive(), head);
    }
    logRequest(method, target, status, remote, start);
    if (!ok || !req.keep_alive()) break;
  }
  closeStream(stream);
}

template <class Stream>
net::awaitable<void> HTTPServer::Impl::upgrade(Stream stream, http::request<http::string_body> req, std::string remote,
                                               std::chrono::steady_clock::time_point start) {
  std::string method(req.method_string()), target(req.target());
  auto refuseOn = [&](Stream& s, int status, const std::string& message) -> net::awaitable<void> {
    (void)co_await reply(s, ErrorResponse(status, message), req.version(), false, false);
    logRequest(method, target, status, remote, start);
    closeStream(s);
  };
  auto caller = state.Authenticate(sv(req[http::field::authorization]));
  if (!caller) {
    co_await refuseOn(stream, caller.error().IsAPI() ? caller.error().Status() : 500, caller.error().Text());
    co_return;
  }
  std::string device = caller->Device.String();
  auto conn = std::make_shared<WebSocketConnection<Stream>>(std::move(stream));
  switch (hub.Add(device, conn)) {
    case Hub::Admission::Ok:
      break;
    case Hub::Admission::DeviceFull:
      log::Warn("quota_exceeded", {{"quota", "realtime_per_device"}, {"device", device}});
      co_await refuseOn(conn->Next(), 429, "Слишком много подключений реального времени с этого устройства");
      co_return;
    case Hub::Admission::Full:
    case Hub::Admission::Stopped:
      co_await refuseOn(conn->Next(), 503, "Сервер занят, повторите попытку позже");
      co_return;
  }
  logRequest(method, target, 101, remote, start);
  beast::get_lowest_layer(conn->Next()).expires_never();
  co_await conn->Run(this, req, device);
}

HTTPServer::HTTPServer(net::io_context& io, API& api, State& state, Hub& hub, WorkPool& work)
    : impl_(std::make_unique<Impl>(io, api, state, hub, work)) {}

HTTPServer::~HTTPServer() = default;

Status HTTPServer::Listen(const Config& c) {
  error_code ec;
  auto address = net::ip::make_address(c.Host, ec);
  if (ec) return Fail("--listen: нужен IP-адрес, а не \"" + c.Host + "\"");
  if (!c.TLSCert.empty() || !c.TLSKey.empty()) {
    if (c.TLSCert.empty() || c.TLSKey.empty()) return Fail("Для HTTPS нужны оба параметра: --tls-cert и --tls-key");
    auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    // TLS 1.3 only, as the clients require.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::single_dh_use);
    ctx->use_certificate_chain_file(c.TLSCert, ec);
    if (ec) return Fail("Не удалось прочитать сертификат " + c.TLSCert + ": " + ec.message());
    ctx->use_private_key_file(c.TLSKey, net::ssl::context::pem, ec);
    if (ec) return Fail("Не удалось прочитать ключ " + c.TLSKey + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
      return Fail("Ключ " + c.TLSKey + " не подходит к сертификату " + c.TLSCert);
    impl_->tls = std::move(ctx);
  }
  impl_->downloads = c.Downloads;
  tcp::endpoint at(address, c.Port);
  auto& a = impl_->acceptor;
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail("Не удалось открыть " + c.Host + ":" + std::to_string(c.Port) + ": " + ec.message());
  return Ok();
}

uint16_t HTTPServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HTTPServer::Start() { net::co_spawn(impl_->io, impl_->accept(), net::detached); }

void HTTPServer::Stop() {
  net::post(impl_->io, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace corvane::server
