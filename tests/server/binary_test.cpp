// The corvane-server program itself: flags, a database file that keeps no secret in clear,
// one log line per request and per relay registration with no secret in it, persistence
// across a restart, and a clean stop on SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "control/http_client.h"
#include "harness.h"
#include "loopback_posix.h"

namespace corvane::server::testing {
namespace {

// The network password; it is collected into the secret list first, and neither the database files
// nor the log may contain it.
const std::string kPassword = "a password nobody should see";

using corvane::testing::loopback::accepting;
using corvane::testing::loopback::freePort;

// Reads a whole file as bytes; a file that does not exist gives an empty string, which lets absent
// database side files be appended harmlessly.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Owns one child started by loopback::spawn with its output sent to the given log; if the child is
// still known when the object dies, it is killed and reaped, so a failed ASSERT leaves no server
// running.
class Process {
 public:
  Process(std::vector<std::string> args, const std::filesystem::path& log)
      : pid_(corvane::testing::loopback::spawn(std::move(args), log.c_str())) {}
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code after sig, or -1 if it did not end within 10 s.
  int Stop(int sig) {
    ::kill(pid_, sig);
    // 1000 polls of 10 ms each give the 10 s limit; WNOHANG keeps each poll from blocking.
    for (int i = 0; i < 1000; i++) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported as 128 plus the signal number, so a server killed by
        // SIGTERM (15) yields 143 rather than the 0 the tests expect.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // The exit code of a process expected to end by itself.
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Clearing pid_ stops the destructor from signalling a pid that has already been reaped.
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Ports {
  // Each Ports object picks its ports once, at construction; the restart below reuses the same
  // object, so the second server binds the same three ports.
  uint16_t http = freePort(SOCK_STREAM), relay = freePort(SOCK_DGRAM), stun = freePort(SOCK_DGRAM);
};

std::vector<std::string> serverArgs(const Ports& p, const std::filesystem::path& db, const std::filesystem::path& dl) {
  // --relay uses the joined "=value" form while the other flags use separate values, so both
  // spellings are exercised.
  return {CORVANE_SERVER_BINARY,
          "--listen", "127.0.0.1:" + std::to_string(p.http),
          "--relay=127.0.0.1:" + std::to_string(p.relay),
          "--stun", "127.0.0.1:" + std::to_string(p.stun),
          "--db", db.string(),
          "--downloads", dl.string(),
          "--subnets", "10.99.0.0/20"};
}

// 500 tries of 20 ms each allow up to 10 s for the listener to appear.
bool waitAccepting(uint16_t port) {
  for (int i = 0; i < 500; i++) {
    if (accepting(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ServerBinary, KeepsNoSecretInClearAndStopsCleanly) {
  TempDir dir;
  auto db = dir.path() / "corvane.db", log = dir.path() / "server.log", dl = dir.path() / "downloads";
  std::filesystem::create_directories(dl);
  Ports ports;
  std::string url = "http://127.0.0.1:" + std::to_string(ports.http);
  // Order matters: index 3 must end up holding the rotated refresh token, whose digest is looked
  // for below.
  std::vector<std::string> secrets = {kPassword};
  std::string deviceID, networkID;
  // The owner's store outlives the first block, so the same credentials can reconnect after the
  // restart.
  std::shared_ptr<store::Store> ownerStore;
  {
    Process server(serverArgs(ports, db, dl), log);
    ASSERT_TRUE(waitAccepting(ports.http));
    auto ctx = TestContext();
    Device owner = Connect(url, "owner");
    Device guest = Connect(url, "guest");
    ownerStore = owner.store;
    deviceID = owner.id;
    auto net = control::CreateNetwork(ctx, *owner.api, "Secret LAN", kPassword, "password");
    ASSERT_TRUE(net) << net.error().Text();
    networkID = net->ID;
    // The network gets a /24 taken from the /20 pool given by --subnets.
    EXPECT_EQ(net->Subnet, "10.99.0.0/24");
    auto code = control::CreateInvite(ctx, *owner.api, net->ID);
    ASSERT_TRUE(code);
    secrets.push_back(*code);
    ASSERT_TRUE(control::JoinNetwork(ctx, *guest.api, net->ID, "", *code));
    auto rotated = control::RefreshTokens(ctx, *guest.api, guest.api->Profile().Refresh);
    ASSERT_TRUE(rotated);
    secrets.push_back(rotated->Access);
    secrets.push_back(rotated->Refresh);
    auto session = StartSession(owner, net->ID);
    ASSERT_TRUE(session) << session.error().Text();
    secrets.push_back(session->session.RelayKey);
    UDPPeer peer;
    ASSERT_TRUE(peer.Register(ports.relay, MustID(owner.id), session->relayKey, RandomNonce()));
    // Taken after every other call, so these are the tokens each device holds last.
    for (Device* d : {&owner, &guest}) {
      secrets.push_back(*d->api->Token(ctx));
      secrets.push_back(d->api->Profile().Refresh);
    }
    // The server must exit with code 0 within 10 s of SIGTERM.
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }

  std::string logText = slurp(log);
  std::string dbBytes = slurp(db);
  // Side files with these suffixes may hold data not yet written into the main file, so a secret
  // kept only there is still caught.
  for (const char* extra : {"-wal", "-shm", "-journal"}) dbBytes += slurp(db.string() + extra);
  ASSERT_FALSE(dbBytes.empty());
  for (const auto& s : secrets) {
    // An empty needle would always be found at offset 0, so every secret must be non-empty for the
    // checks below to mean anything.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(dbBytes.find(s), std::string::npos) << "database holds a secret in clear";
    EXPECT_EQ(logText.find(s), std::string::npos) << "log holds a secret";
  }
  // Tokens are kept as their SHA-256.
  auto digest = crypto::SHA256(AsBytes(secrets[3]));  // the rotated refresh token
  // The digest is searched for as raw bytes, proving tokens are kept in hashed form rather than
  // simply left out.
  EXPECT_NE(dbBytes.find(AsString(digest)), std::string::npos);

  // One JSON line per request and per relay registration.
  std::istringstream lines(logText);
  std::string line;
  int requests = 0, registrations = 0, stopped = 0;
  while (std::getline(lines, line)) {
    // Parsing without exceptions yields a discarded value for a non-JSON line, which fails the
    // is_object check and prints the line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    std::string msg = j.value("msg", "");
    // Each comparison adds 0 or 1.
    requests += msg == "request";
    registrations += msg == "relay_registered";
    stopped += msg == "server_stopped";
  }
  EXPECT_GE(requests, 10);
  // Exactly one registration, from the single UDPPeer above.
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(stopped, 1);

  // Restarted on the same file: the device, its network and its membership are still there.
  {
    Process server(serverArgs(ports, db, dl), log);
    ASSERT_TRUE(waitAccepting(ports.http));
    auto api = control::NewDeviceAPI(ownerStore, url);
    ASSERT_TRUE(api);
    ASSERT_TRUE((*api)->ConnectDevice(TestContext(), "owner"));
    EXPECT_EQ((*api)->Profile().DeviceID, deviceID);
    auto views = control::NetworkState(TestContext(), **api);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 1u);
    EXPECT_EQ((*views)[0].Network.ID, networkID);
    // Two peers: the owner and the guest that joined by invite.
    EXPECT_EQ((*views)[0].Peers.size(), 2u);
    // SIGINT must end the server as cleanly as SIGTERM did.
    EXPECT_EQ(server.Stop(SIGINT), 0);
  }
}

TEST(ServerBinary, ServesDownloadsAndRefusesBadFlags) {
  TempDir dir;
  auto log = dir.path() / "server.log", dl = dir.path() / "downloads";
  std::filesystem::create_directories(dl / "pkg");
  std::ofstream(dl / "latest.json") << R"({"version":"0.2.1"})";
  std::ofstream(dl / "pkg" / "Corvane.zip") << "zip bytes";
  std::ofstream(dir.path() / "outside.txt") << "private";
  // Links are never followed, wherever they point: a link can be swapped between any check
  // and the open. A FIFO is refused without waiting for a writer.
  std::filesystem::create_symlink(dl / "latest.json", dl / "link.json");
  std::filesystem::create_symlink(dl / "pkg", dl / "pkglink");
  std::filesystem::create_symlink(dir.path() / "outside.txt", dl / "out.txt");
  std::filesystem::create_directory_symlink(dir.path(), dl / "up");
  // The FIFO has no writer, so a server that opened it for reading would block; the case expects a
  // prompt 404 instead.
  ASSERT_EQ(::mkfifo((dl / "pipe.json").c_str(), 0600), 0);
  Ports ports;
  // The database path does not exist yet, so this server starts with a fresh database.
  Process server(serverArgs(ports, dir.path() / "db", dl), log);
  ASSERT_TRUE(waitAccepting(ports.http));

  auto http = control::NewHTTPClient();
  std::string base = "http://127.0.0.1:" + std::to_string(ports.http);
  // Traversal, encoded traversal, a directory, symlinks to files, directories and outside paths,
  // and the FIFO must all answer 404, exactly like a missing file.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/downloads/latest.json", 200, R"({"version":"0.2.1"})"},
      {"/downloads/pkg/Corvane.zip", 200, "zip bytes"},
      {"/downloads/../outside.txt", 404, ""},
      {"/downloads/%2e%2e/outside.txt", 404, ""},
      {"/downloads/pkg", 404, ""},
      {"/downloads/missing.json", 404, ""},
      {"/downloads/link.json", 404, ""},
      {"/downloads/pkglink/Corvane.zip", 404, ""},
      {"/downloads/out.txt", 404, ""},
      {"/downloads/up/outside.txt", 404, ""},
      {"/downloads/pipe.json", 404, ""},
      {"/elsewhere", 404, ""},
  };
  for (const auto& tc : cases) {
    auto r = http->Do(TestContext(), {"GET", base + tc.path, {}, std::nullopt});
    ASSERT_TRUE(r) << tc.path;
    EXPECT_EQ(r->status, tc.status) << tc.path;
    // Bodies are compared only for successful responses.
    if (tc.status == 200) {
      EXPECT_EQ(r->body, tc.body) << tc.path;
    }
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  // Bad command lines end at once with a message.
  struct Bad {
    std::vector<std::string> args;
    int code;
  } bad[] = {
      {{CORVANE_SERVER_BINARY, "--nonsense"}, 2},
      {{CORVANE_SERVER_BINARY, "--listen"}, 2},
      {{CORVANE_SERVER_BINARY, "--subnets", "10.77.0.0/25", "--listen", "127.0.0.1:0"}, 1},
      {{CORVANE_SERVER_BINARY, "--relay", "0.0.0.0:0", "--listen", "127.0.0.1:0"}, 1},
      {{CORVANE_SERVER_BINARY, "--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent"}, 1},
      {{CORVANE_SERVER_BINARY, "--help"}, 0},
  };
  for (auto& b : bad) {
    Process p(b.args, dir.path() / "bad.log");
    // The first argument after the binary names the case that failed.
    EXPECT_EQ(p.Wait(), b.code) << b.args[1];
  }
}

}  // namespace
}  // namespace corvane::server::testing
