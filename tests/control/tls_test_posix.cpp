// The Linux transport against real TLS servers and a proxy on loopback: the TLS 1.3 minimum,
// the system's certificate verification and the proxy variables. Servers are `openssl
// s_server` processes started here; the test CA is trusted only inside a mount namespace of
// the test's own (root only), so the system store is never changed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/http_client.h"
#include "test_server.h"
#include "tls_certs_posix.h"

extern char** environ;

namespace corvane::control {
namespace {

namespace fs = std::filesystem;

using testing::tls::Certificates;
using testing::tls::TrustedCA;

// `openssl s_server -www` on 127.0.0.1 with a port of the system's choice.
class TLSServer {
 public:
  TLSServer(const Certificates& certs, const char* version) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string cert = certs.path("srv.crt"), key = certs.path("srv.key");
    const char* argv[] = {"openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
                          "-key", key.c_str(), version, nullptr};
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // The first line naming the port tells that it listens; the rest is drained until it exits.
    FILE* f = fdopen(out[0], "r");
    char line[512];
    while (pid_ > 0 && fgets(line, sizeof line, f)) {
      unsigned p;
      if (std::sscanf(line, "ACCEPT 127.0.0.1:%u", &p) == 1) {
        port_ = static_cast<uint16_t>(p);
        break;
      }
    }
    drain_ = std::thread([f] {
      char buf[4096];
      while (fread(buf, 1, sizeof buf, f) > 0) {
      }
      fclose(f);
    });
  }
  ~TLSServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    drain_.join();
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::thread drain_;
};

// No proxy unless a test sets one.
struct NoProxy {
  testing::ScopedEnv e1{"HTTPS_PROXY", nullptr}, e2{"https_proxy", nullptr}, e3{"NO_PROXY", nullptr},
      e4{"no_proxy", nullptr};
};

Result<HTTPResponse> get(const std::string& url, HTTPOptions options = {}) {
  return NewHTTPClient(options)->Do(Context::Background(), {.method = "GET", .url = url});
}

TEST(TLS, CertificatesAreVerifiedAgainstTheSystemStore) {
  NoProxy np;
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  TLSServer server(certs, "-tls1_3");
  ASSERT_NE(server.port(), 0);
  auto r = get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(r) << "a certificate from an unknown CA was accepted";
}

// The CA is trusted once for the whole suite.
class TrustedTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    certs_ = new Certificates();
    if (certs_->ok()) trust_ = new TrustedCA(certs_->path("ca.crt"), certs_->path("bundle.crt"));
  }
  static void TearDownTestSuite() {
    delete trust_;
    delete certs_;
    trust_ = nullptr;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "trusting a test CA needs root";
    ASSERT_TRUE(certs_->ok()) << "openssl could not make the test certificates";
    ASSERT_TRUE(trust_ && trust_->ok()) << "could not mount a bundle with the test CA";
  }
  const Certificates& certs() { return *certs_; }
  NoProxy np;

 private:
  static Certificates* certs_;
  static TrustedCA* trust_;
};
Certificates* TrustedTLS::certs_ = nullptr;
TrustedCA* TrustedTLS::trust_ = nullptr;

TEST_F(TrustedTLS, TLS13IsAcceptedAndTLS12Refused) {
  {
    TLSServer server(certs(), "-tls1_3");
    ASSERT_NE(server.port(), 0);
    auto r = get("https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  {
    TLSServer server(certs(), "-tls1_2");
    ASSERT_NE(server.port(), 0);
    auto r = get("https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(r) << "a TLS 1.2 server was accepted";
  }
}

TEST_F(TrustedTLS, HTTPSProxyIsUsedAndNoProxyBypassesIt) {
  TLSServer server(certs(), "-tls1_3");
  ASSERT_NE(server.port(), 0);
  testing::TestProxy proxy;
  std::string proxyURL = "127.0.0.1:" + std::to_string(proxy.Port());  // without a scheme: http is meant
  testing::ScopedEnv p("HTTPS_PROXY", proxyURL.c_str());
  std::string hostPort = "corvane.test:" + std::to_string(server.port());

  // Through the proxy: the name is resolved by the proxy (which always goes to loopback).
  auto r = get("https://" + hostPort + "/");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"CONNECT " + hostPort});

  // Bypassed: the client connects by itself, here to the name pinned to loopback.
  testing::ScopedEnv n("no_proxy", "example.org,.test");
  r = get("https://" + hostPort + "/", {.resolve = {{hostPort, "127.0.0.1"}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(proxy.Seen().size(), 1u);
}

}  // namespace
}  // namespace corvane::control
