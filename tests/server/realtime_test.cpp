// The realtime WebSocket and HTTPS of a live server.
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "harness.h"

extern char** environ;

namespace corvane::server::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

const std::string kPassword = "long enough password";

// A WebSocket client whose reads wait at most a given time.
class WSClient {
 public:
  bool Open(uint16_t port, const std::string& token) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + token); }));
    ws_.handshake("127.0.0.1", "/api/ws", ec);
    return !ec;
  }

  std::optional<std::string> Read(std::chrono::milliseconds timeout) {
    if (!reading_) {
      reading_ = true;
      done_ = false;
      ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
        done_ = true;
        error_ = ec;
      });
    }
    io_.restart();
    io_.run_for(timeout);
    if (!done_) return std::nullopt;
    reading_ = false;
    if (error_) return std::nullopt;
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
  }

 private:
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
  bool reading_ = false, done_ = false;
  beast::error_code error_;
};

// The status of a WebSocket opening request with the given Authorization header.
int upgradeStatus(uint16_t port, const std::string& authorization) {
  net::io_context io;
  beast::tcp_stream s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  http::request<http::empty_body> req{http::verb::get, "/api/ws", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  return ec ? 0 : res.result_int();
}

TEST(ServerRealtime, MembershipAndSessionChangesReachTheNetworksDevices) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  Device joiner = Connect(srv.URL(), "joiner");
  Device outsider = Connect(srv.URL(), "outsider");
  auto net = control::CreateNetwork(ctx, *owner.api, "Realtime", kPassword, "password");
  ASSERT_TRUE(net);

  EXPECT_EQ(upgradeStatus(srv->HTTPPort(), ""), 401);
  EXPECT_EQ(upgradeStatus(srv->HTTPPort(), "Bearer not-a-token"), 401);
  EXPECT_EQ(upgradeStatus(srv->HTTPPort(), "Bearer " + *owner.api->Token(ctx)), 101);
  WSClient ownerWS, outsiderWS;
  ASSERT_TRUE(ownerWS.Open(srv->HTTPPort(), *owner.api->Token(ctx)));
  ASSERT_TRUE(outsiderWS.Open(srv->HTTPPort(), *outsider.api->Token(ctx)));

  ASSERT_TRUE(control::JoinNetwork(ctx, *joiner.api, "Realtime", kPassword, ""));
  auto msg = ownerWS.Read(5000ms);
  ASSERT_TRUE(msg) << "no message after a join";
  EXPECT_LT(msg->size(), 200u);
  auto j = nlohmann::json::parse(*msg, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.value("network_id", ""), net->ID);

  ASSERT_TRUE(StartSession(joiner, net->ID));
  EXPECT_TRUE(ownerWS.Read(5000ms)) << "no message after a session start";
  ASSERT_TRUE(control::BlockMember(ctx, *owner.api, net->ID, joiner.id));
  EXPECT_TRUE(ownerWS.Read(5000ms)) << "no message after a block";

  EXPECT_FALSE(outsiderWS.Read(300ms)) << "a device outside the network was told";
}

// Runs a program with an argument vector; its exit code.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The result of a TLS handshake limited to one protocol version, and the answer to a GET.
struct TLSOutcome {
  bool handshake = false;
  int status = 0;
  std::string body;
};
TLSOutcome tryTLS(uint16_t port, const std::string& cert, int version) {
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(net::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  TLSOutcome out;
  beast::error_code ec;
  beast::get_lowest_layer(stream).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  stream.handshake(net::ssl::stream_base::client, ec);
  if (ec) return out;
  out.handshake = true;
  http::request<http::empty_body> req{http::verb::get, "/api/nothing", 11};
  req.set(http::field::host, "localhost");
  http::write(stream, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  if (!ec) {
    out.status = res.result_int();
    out.body = res.body();
  }
  return out;
}

TEST(ServerTLS, OffersTLS13Only) {
  TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1"}),
            0);
  Options o = LoopbackOptions();
  o.TLSCert = cert;
  o.TLSKey = key;
  LiveServer srv(o);
  auto modern = tryTLS(srv->HTTPPort(), cert, TLS1_3_VERSION);
  ASSERT_TRUE(modern.handshake);
  EXPECT_EQ(modern.status, 404);
  EXPECT_EQ(modern.body, R"({"error":"Не найдено"})");
  EXPECT_FALSE(tryTLS(srv->HTTPPort(), cert, TLS1_2_VERSION).handshake);

  o.TLSKey = cert;  // not a key
  EXPECT_FALSE(Server::Start(o));
}

}  // namespace
}  // namespace corvane::server::testing
