// End to end on loopback: a package published with corvane-sign, served over HTTPS by
// corvane-server, checked and staged by the real client with its real TLS transport. The
// test CA is trusted only in the test's own mount namespace (root only).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "loopback_posix.h"
#include "test_server.h"
#include "tls_certs_posix.h"
#include "update/update.h"
#include "zip_writer.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Standard output of a command, and whether it ended with 0.
std::pair<std::string, bool> output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", false};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {out, ::pclose(p) == 0};
}

// corvane-server, stopped by the destructor.
class Server {
 public:
  explicit Server(std::vector<std::string> args) : pid_(corvane::testing::loopback::spawn(std::move(args))) {}
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

bool accepting(uint16_t port) {
  for (int i = 0; i < 500; i++) {
    if (testing::loopback::accepting(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Publish, SignedPackageIsCheckedAndStagedFromTheServerOverHTTPS) {
  if (geteuid() != 0) GTEST_SKIP() << "trusting a test CA needs root";
  testing::tls::Certificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  testing::tls::TrustedCA trust(certs.path("ca.crt"), certs.path("bundle.crt"));
  ASSERT_TRUE(trust.ok()) << "could not mount a bundle with the test CA";

  fs::path dir = certs.path("publish"), downloads = dir / "downloads", tmp = dir / "tmp";
  fs::create_directories(downloads);
  fs::create_directories(tmp);
  testing::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  testing::ScopedEnv noProxy("HTTPS_PROXY", nullptr), noProxy2("https_proxy", nullptr);

  const std::string exe = "MZ version 0.3.0", dll = "MZ wintun";
  fs::path package = dir / "package.zip";
  std::ofstream(package, std::ios::binary) << testing::MakeZip(
      {{.name = "Corvane.exe", .data = exe, .deflate = true}, {.name = "wintun.dll", .data = dll}});

  std::string sign = CORVANE_SIGN_BINARY, key = (dir / "update.key").string();
  auto [pub, made] = output(sign + " keygen " + key);
  ASSERT_TRUE(made);
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  EXPECT_EQ(pub.size(), 43u);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(output(sign + " keygen " + key).second) << "an existing key is never overwritten";
  auto [manifest, published] = output(sign + " publish --key " + key + " --version 0.3.0 --downloads " +
                                      downloads.string() + " " + package.string());
  ASSERT_TRUE(published) << manifest;
  EXPECT_TRUE(fs::exists(downloads / "latest.json"));
  EXPECT_TRUE(fs::exists(downloads / "Corvane-0.3.0.zip"));
  EXPECT_FALSE(output(sign + " publish --key " + key + " --version v1 --downloads " + downloads.string() + " " +
                      package.string()).second);

  using testing::loopback::freePort;
  uint16_t port = freePort(SOCK_STREAM);
  Server server({CORVANE_SERVER_BINARY, "--listen", "127.0.0.1:" + std::to_string(port), "--tls-cert",
                 certs.path("srv.crt").string(), "--tls-key", certs.path("srv.key").string(), "--relay",
                 "127.0.0.1:" + std::to_string(freePort(SOCK_DGRAM)), "--stun",
                 "127.0.0.1:" + std::to_string(freePort(SOCK_DGRAM)), "--downloads", downloads.string()});
  ASSERT_TRUE(accepting(port));
  std::string address = "https://localhost:" + std::to_string(port);

  Options options;
  options.key = pub;
  auto checked = Check(Context::Background(), address, options);
  ASSERT_TRUE(checked.status) << checked.status.error().Text();
  EXPECT_EQ(checked.manifest.Version, "0.3.0");
  EXPECT_EQ(checked.manifest.URL, "/downloads/Corvane-0.3.0.zip");
  EXPECT_TRUE(Newer(checked.manifest.Version, "0.2.0"));

  auto staged = Stage(Context::Background(), address, checked.manifest, options);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(staged->parent_path(), tmp);
  EXPECT_EQ(testing::tls::readFile(*staged / "Corvane.exe"), exe);
  EXPECT_EQ(testing::tls::readFile(*staged / "wintun.dll"), dll);

  if (BuildKey().empty()) {
    auto unkeyed = Check(Context::Background(), address);
    ASSERT_FALSE(unkeyed.status);
    EXPECT_EQ(unkeyed.status.error().Text(), kNoKeyText);
    EXPECT_EQ(unkeyed.manifest.Version, "0.3.0") << "the manifest is fetched, then refused";
  }
  EXPECT_TRUE(server.running());
}

TEST(Install, OnLinuxSaysItIsUnsupported) {
  auto r = Install("/nonexistent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Установка обновлений поддерживается только в Windows; на Linux обновите пакет вручную");
}

}  // namespace
}  // namespace corvane::update
