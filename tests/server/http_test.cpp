// The HTTP layer of a live server seen from the wire: HEAD on a keep-alive connection,
// oversized headers, and what the request log shows of invitation codes.
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "harness.h"

namespace corvane::server::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// One keep-alive connection to the server.
struct Wire {
  // Each Wire has its own io_context, and every operation on it is synchronous.
  net::io_context io;
  beast::tcp_stream s{io};
  beast::flat_buffer buf;

  explicit Wire(uint16_t port) {
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    s.expires_after(5s);
  }
  void Send(http::verb method, const std::string& target, const std::string& extraName = "",
            const std::string& extraValue = "") {
    // Version 11 is HTTP/1.1, where the connection stays open by default, so later requests reuse
    // it.
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // The extra header is set only when a name is given.
    if (!extraName.empty()) req.set(extraName, extraValue);
    http::write(s, req);
  }
  // One answer; for a HEAD request the parser expects no body, as a client would.
  http::response<http::string_body> Read(bool head, beast::error_code& ec) {
    http::response_parser<http::string_body> p;
    // With skip(true) the parser reads no body, whatever Content-Length says.
    p.skip(head);
    // buf lives as long as the Wire, so bytes read ahead for the next response are kept for the
    // next Read.
    http::read(s, buf, p, ec);
    return p.release();
  }
};

// HEAD and GET are both sent before either answer is read. If the server wrote a body after HEAD,
// the GET read would parse those bytes as its own start, and the status check would fail.
TEST(ServerHTTP, HeadAnswersHeadersOnlySoKeepAliveStaysInStep) {
  LiveServer srv;
  Device d = Connect(srv.URL(), "pc");
  std::string token = *d.api->Token(TestContext());
  Wire w(srv->HTTPPort());
  // Each target expects the same status for HEAD and GET; the 200 case queries the device's own
  // state with its token.
  struct {
    std::string target;
    int status;
  } cases[] = {{"/api/nothing", 404},
               {"/api/networks/state?device_id=" + d.id, 200},
               {"/api/networks", 405},
               {"/downloads/none", 404}};
  for (const auto& c : cases) {
    w.Send(http::verb::head, c.target, "Authorization", "Bearer " + token);
    w.Send(http::verb::get, c.target, "Authorization", "Bearer " + token);
    beast::error_code ec;
    auto head = w.Read(true, ec);
    ASSERT_FALSE(ec) << c.target << ": " << ec.message();
    EXPECT_EQ(head.result_int(), c.status) << c.target;
    auto get = w.Read(false, ec);
    ASSERT_FALSE(ec) << c.target << ": " << ec.message();
    EXPECT_EQ(get.result_int(), c.status) << c.target << ": the GET after HEAD read the HEAD's body";
    // HEAD must announce the same Content-Length that the GET body actually has.
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size())) << c.target;
    // A 200 answer here is a JSON array; error answers are JSON objects.
    EXPECT_TRUE(get.body().starts_with(c.status == 200 ? "[" : "{")) << get.body();
  }
}

TEST(ServerHTTP, OversizedHeadersGet431) {
  LiveServer srv;
  Wire w(srv->HTTPPort());
  // The 17 KiB header value must exceed the server's header limit, which should give 431 with a
  // JSON error body rather than a dropped connection.
  w.Send(http::verb::get, "/api/nothing", "X-Filler", std::string(17 * 1024, 'x'));
  beast::error_code ec;
  auto res = w.Read(false, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 431);
  auto j = nlohmann::json::parse(res.body(), nullptr, false);
  ASSERT_TRUE(j.is_object()) << res.body();
  EXPECT_FALSE(j.value("error", "").empty());
}

TEST(ServerHTTP, LogHidesInvitationCodesHoweverThePathIsSpelled) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  auto net = control::CreateNetwork(ctx, *owner.api, "Logged", "", "invite");
  ASSERT_TRUE(net);
  auto code = control::CreateInvite(ctx, *owner.api, net->ID);
  ASSERT_TRUE(code);
  std::string token = *owner.api->Token(ctx);

  TempDir dir;
  auto path = dir.path() / "server.log";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The previous logger is saved so it can be restored once the requests are done.
  auto previous = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(f));
  std::string escaped;
  // Each byte becomes an uppercase %XX escape, so 'a' becomes "%61". The 4-byte buffer holds three
  // characters and the terminator.
  for (char ch : *code) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
    escaped += hex;
  }
  // One connection: its requests are logged in turn, so once the last answer is in, the
  // lines before it are written.
  Wire w(srv->HTTPPort());
  // %69 decodes to 'i', so the first two targets spell the invite path with one letter escaped;
  // the third escapes the whole code. /api/nothing comes last as the 404 marker.
  for (std::string target : {"/api/%69nvite/" + *code, "/api/inv%69te/" + *code + "?x=1", "/api/invite/" + escaped,
                             std::string("/api/nothing")}) {
    w.Send(http::verb::get, target, "Authorization", "Bearer " + token);
    beast::error_code ec;
    auto res = w.Read(false, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(res.result_int(), target == "/api/nothing" ? 404 : 200) << target;
  }
  // The logger is restored before fclose so nothing is written to a closed FILE.
  log::SetDefault(previous);
  std::fclose(f);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // This shows request lines reached the file, so the two absence checks below cannot pass on an
  // empty log.
  EXPECT_NE(text.str().find("\"request\""), std::string::npos);
  EXPECT_EQ(text.str().find(*code), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find(escaped), std::string::npos) << text.str();
}

}  // namespace
}  // namespace corvane::server::testing
