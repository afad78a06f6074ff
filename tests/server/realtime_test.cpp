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

#include <sqlite3.h>

#include <thread>

#include "harness.h"
#include "server/realtime.h"

extern char** environ;

namespace corvane::server::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

const std::string kPassword = "long enough password";

// Gives 0 on success, otherwise the error's HTTP status, for example 500 for the failed leave
// below.
template <class R>
int status(const R& r) {
  return r ? 0 : r.error().Status();
}

// A WebSocket client whose reads wait at most a given time.
class WSClient {
 public:
  // Connect and handshake are synchronous on io_. The decorator adds the bearer token to the
  // handshake request, and any failure gives false.
  bool Open(uint16_t port, const std::string& token) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + token); }));
    ws_.handshake("127.0.0.1", "/api/ws", ec);
    return !ec;
  }

  // A single async_read can span several calls: after a timeout, reading_ stays true and the next
  // Read resumes the same pending read instead of starting a second one. restart is needed because
  // a finished run_for leaves io_ stopped. For example, Read(300ms) times out, then Read(5000ms)
  // receives the message that read was waiting for.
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
    // The read is still pending here and stays armed for the next call.
    if (!done_) return std::nullopt;
    reading_ = false;
    if (error_) return std::nullopt;
    std::string text = beast::buffers_to_string(buffer_.data());
    // Consuming the buffer keeps this message out of the start of the next one.
    buffer_.consume(buffer_.size());
    return text;
  }
  // How the last read ended, and the close frame received, if any.
  beast::error_code Error() const { return error_; }
  websocket::close_reason Reason() const { return ws_.reason(); }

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

  // A missing or invalid token gets 401, and a valid one gets 101 Switching Protocols.
  EXPECT_EQ(upgradeStatus(srv->HTTPPort(), ""), 401);
  EXPECT_EQ(upgradeStatus(srv->HTTPPort(), "Bearer not-a-token"), 401);
  EXPECT_EQ(upgradeStatus(srv->HTTPPort(), "Bearer " + *owner.api->Token(ctx)), 101);
  WSClient ownerWS, outsiderWS;
  ASSERT_TRUE(ownerWS.Open(srv->HTTPPort(), *owner.api->Token(ctx)));
  ASSERT_TRUE(outsiderWS.Open(srv->HTTPPort(), *outsider.api->Token(ctx)));

  ASSERT_TRUE(control::JoinNetwork(ctx, *joiner.api, "Realtime", kPassword, ""));
  // The join must reach the owner's socket as a short JSON object naming the network.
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

  // The outsider is checked last, after three changes, so any notice wrongly sent to it would
  // already have arrived.
  EXPECT_FALSE(outsiderWS.Read(300ms)) << "a device outside the network was told";
}

TEST(ServerRealtime, ConnectionsPerDeviceAreLimited) {
  LiveServer srv;
  auto ctx = TestContext();
  Device greedy = Connect(srv.URL(), "greedy");
  Device other = Connect(srv.URL(), "other");
  std::string token = *greedy.api->Token(ctx);
  std::vector<std::unique_ptr<WSClient>> open;
  // The device opens exactly kMaxPerDevice connections. One more gets 429, while another device's
  // upgrade still succeeds.
  for (size_t i = 0; i < Hub::kMaxPerDevice; i++) {
    open.push_back(std::make_unique<WSClient>());
    ASSERT_TRUE(open.back()->Open(srv->HTTPPort(), token)) << i;
  }
  EXPECT_EQ(upgradeStatus(srv->HTTPPort(), "Bearer " + token), 429);
  EXPECT_EQ(upgradeStatus(srv->HTTPPort(), "Bearer " + *other.api->Token(ctx)), 101) << "others are not held back";
  // The server notices the close asynchronously, so the retry loop below allows up to 100 × 20 ms
  // = 2 s for the slot to free.
  open.pop_back();  // a closed connection makes room
  int got = 0;
  for (int i = 0; i < 100 && got != 101; i++) {
    std::this_thread::sleep_for(20ms);
    got = upgradeStatus(srv->HTTPPort(), "Bearer " + token);
  }
  EXPECT_EQ(got, 101);
}

TEST(ServerRealtime, NoNoticeForAChangeThatRolledBack) {
  TempDir dir;
  Options o = LoopbackOptions();
  // A database file lets a second SQLite connection below reach the server's data.
  o.DB = (dir.path() / "corvane.db").string();
  LiveServer srv(o);
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  Device member = Connect(srv.URL(), "member");
  auto net = control::CreateNetwork(ctx, *owner.api, "Rollback", kPassword, "password");
  ASSERT_TRUE(net);
  ASSERT_TRUE(control::JoinNetwork(ctx, *member.api, "Rollback", kPassword, ""));
  WSClient ownerWS;
  ASSERT_TRUE(ownerWS.Open(srv->HTTPPort(), *owner.api->Token(ctx)));

  // Another connection to the same file makes leaving fail inside the server's transaction.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(o.DB.c_str(), &db), SQLITE_OK);
  auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
  // The trigger aborts every delete on members, so the leave fails inside the server's transaction
  // with 500, and no notice may go out for it.
  ASSERT_EQ(exec("CREATE TRIGGER refuse_leaving BEFORE DELETE ON members BEGIN SELECT RAISE(ABORT, 'no'); END"),
            SQLITE_OK);
  auto failed = control::LeaveNetwork(ctx, *member.api, net->ID);
  EXPECT_EQ(status(failed), 500);
  EXPECT_FALSE(ownerWS.Read(500ms)) << "told of a leave that never happened";

  // The trigger is dropped and the connection closed before the leave that must succeed and be
  // announced.
  ASSERT_EQ(exec("DROP TRIGGER refuse_leaving"), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(control::LeaveNetwork(ctx, *member.api, net->ID));
  EXPECT_TRUE(ownerWS.Read(5000ms)) << "no message after a committed leave";
}

TEST(ServerRealtime, StoppingSendsACloseFrame) {
  LiveServer srv;
  auto ctx = TestContext();
  Device d = Connect(srv.URL(), "pc");
  WSClient ws, silent;
  ASSERT_TRUE(ws.Open(srv->HTTPPort(), *d.api->Token(ctx)));
  ASSERT_TRUE(silent.Open(srv->HTTPPort(), *d.api->Token(ctx)));  // never reads: never answers the close
  std::optional<std::string> got;
  // Stop blocks, so the read runs on another thread. The 50 ms pause lets that read start before
  // Stop is called.
  std::thread reader([&] { got = ws.Read(10000ms); });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  srv->Stop();
  auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_FALSE(got);
  // The closed error means a close frame arrived, and its code must be going_away.
  EXPECT_EQ(ws.Error(), websocket::error::closed) << ws.Error().message();
  EXPECT_EQ(ws.Reason().code, websocket::close_code::going_away);
  // Bounded: a client that does not answer holds the stop back by a moment, not forever.
  EXPECT_LT(took, 10s);
  // It finds the close frame too (its own answer to it then has nowhere to go).
  EXPECT_FALSE(silent.Read(2000ms));
  EXPECT_EQ(silent.Reason().code, websocket::close_code::going_away) << silent.Error().message();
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
// Pinning both the minimum and maximum to one version means the handshake succeeds only if the
// server offers that version. The self-signed certificate serves as its own trust anchor.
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
  // "localhost" matches a name in the certificate's subjectAltName.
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
  // This makes a self-signed P-256 certificate valid for one day, covering localhost and
  // 127.0.0.1. -nodes leaves the key unencrypted so the server can load it.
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
  // Over TLS the 404 must carry the same exact JSON error body as plain HTTP.
  EXPECT_EQ(modern.body, R"({"error":"Не найдено"})");
  EXPECT_FALSE(tryTLS(srv->HTTPPort(), cert, TLS1_2_VERSION).handshake);

  // Passing the certificate as the key must make Start fail.
  o.TLSKey = cert;  // not a key
  EXPECT_FALSE(Server::Start(o));
}

}  // namespace
}  // namespace corvane::server::testing
