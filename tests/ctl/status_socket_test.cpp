/*
 * Exercises the per-network status socket: a server that answers each connection by calling its
 * row provider and sending the encoded rows, the client query that decodes them, the lookup of a
 * socket by network id, and the encoding on its own. Start creates the socket's folder and file
 * with owner-only permissions, refuses a path another server is serving, and replaces a leftover
 * file there. Stop removes the socket, so later queries fail. Rows are compared only on peer,
 * route, latency and last error.
 */
#include "app/status_socket.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

#include "sys/test_files.h"

namespace corvane::app {
namespace {

std::vector<engine::PeerStatus> sampleRows() {
  engine::PeerStatus self;
  self.Peer.ID = "11111111-2222-3333-4444-555555555555";
  self.Peer.Name = "Ноутбук";
  self.Peer.IP = "10.77.0.1";
  self.Route = engine::kRouteSelf;
  engine::PeerStatus other;
  other.Peer.ID = "66666666-2222-3333-4444-555555555555";
  other.Peer.Name = "Сервер";
  other.Peer.IP = "10.77.0.2";
  other.Peer.Online = true;
  other.Route = engine::kRouteDirect;
  other.Latency = 12;
  other.LastError = "invalid or unauthenticated packet";
  return {self, other};
}

// Compares only Peer, Route, Latency and LastError; other fields are left out of the check.
bool sameRows(const std::vector<engine::PeerStatus>& a, const std::vector<engine::PeerStatus>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].Peer != b[i].Peer || a[i].Route != b[i].Route || a[i].Latency != b[i].Latency ||
        a[i].LastError != b[i].LastError)
      return false;
  return true;
}

TEST(StatusSocket, AnswersEachConnectionWithTheCurrentRows) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "run";  // made by the server
  const std::string id = "0123abcd-1111-2222-3333-444455556666";
  auto path = StatusSocketPath(id, dir);
  EXPECT_EQ(path, dir / (id + ".sock"));

  std::atomic<int> calls{0};
  auto rows = sampleRows();
  // The provider counts its calls, showing that rows are fetched anew for each query.
  auto server = StatusServer::Start(path, [&] {
    calls++;
    return rows;
  });
  ASSERT_TRUE(server) << server.error().Text();

  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The folder is owner-only (0700), and so is the socket file (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 0; i < 2; i++) {
    auto got = QueryStatus(path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(sameRows(*got, rows));
  }
  EXPECT_EQ(calls.load(), 2);

  // Found by its ID in any letter case, or as the only one.
  auto upper = id;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(*FindStatusSocket(upper, dir), path);
  // An empty id picks the socket when it is the only one.
  EXPECT_EQ(*FindStatusSocket("", dir), path);

  // A second server on the same socket is refused while the first answers.
  EXPECT_FALSE(StatusServer::Start(path, [] { return std::vector<engine::PeerStatus>{}; }));

  (*server)->Stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(QueryStatus(path));
}

TEST(StatusSocket, ReplacesAStaleSocketFile) {
  testing::TempDir tmp;
  auto path = tmp.path() / "stale.sock";
  {
    auto first = StatusServer::Start(path, [] { return sampleRows(); });
    ASSERT_TRUE(first);
    (*first)->Stop();
  }
  // A regular file now sits at the socket path, and Start must replace it.
  std::ofstream(path) << "left over";
  auto again = StatusServer::Start(path, [] { return sampleRows(); });
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(QueryStatus(path));
}

TEST(StatusSocket, FindsOnlyOneRunningNetwork) {
  testing::TempDir tmp;
  auto none = FindStatusSocket("", tmp.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "На этом компьютере не запущена ни одна сеть");
  auto missingDir = FindStatusSocket("", tmp.path() / "absent");
  // A folder that does not exist is an error too.
  EXPECT_FALSE(missingDir);

  auto a = StatusServer::Start(tmp.path() / "a.sock", [] { return sampleRows(); });
  auto b = StatusServer::Start(tmp.path() / "b.sock", [] { return sampleRows(); });
  ASSERT_TRUE(a && b);
  auto two = FindStatusSocket("", tmp.path());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "Запущено несколько сетей: укажите сеть");
  // An id with no matching socket is an error even though sockets exist.
  EXPECT_FALSE(FindStatusSocket("not an id", tmp.path()));
}

TEST(StatusSocket, DecodeRefusesMalformedAnswers) {
  auto rows = sampleRows();
  auto back = DecodeStatus(EncodeStatus(rows));
  ASSERT_TRUE(back);
  EXPECT_TRUE(sameRows(*back, rows));
  // Empty input, an object, a non-object element, a row with a string latency and no peer, and a
  // row with an empty peer and no last_error are all refused.
  for (const char* bad : {"", "{}", "[1]", R"([{"route":"P2P","latency":"1","last_error":""}])",
                          R"([{"peer":{},"route":"P2P","latency":1}])"})
    EXPECT_FALSE(DecodeStatus(bad)) << bad;
}

}  // namespace
}  // namespace corvane::app
