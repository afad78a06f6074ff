// Manifest, versions, Check and Stage against an in-process server on loopback. The server
// speaks plain HTTP (the same code runs under Wine, whose TLS has no 1.3), so the tests'
// transport sends the "https://" requests of the update code to it as "http://"; the
// real TLS path is covered by the end-to-end test.
#ifdef _WIN32
#include <winsock2.h>
using sock_t = SOCKET;
#else
#include <sys/socket.h>
using sock_t = int;
#endif

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "test_server.h"
#include "update/update.h"
#include "zip_writer.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::MakeZip;
using testing::ZipEntry;

// A signing key for the tests, and the manifest of a package signed with it.
struct Signer {
  crypto::Ed25519Private key = *crypto::Ed25519Generate();
  std::string pub = Base64Encode(crypto::Ed25519PublicOf(key));

  Manifest sign(Manifest m) const {
    m.Signature = Base64Encode(*crypto::Ed25519Sign(key, AsBytes(m.Message())));
    return m;
  }
  Manifest manifest(const std::string& package, const std::string& url = "/downloads/Corvane-0.3.0.zip") const {
    return sign({.Version = "0.3.0", .URL = url, .SHA256 = HexEncode(crypto::SHA256(AsBytes(package))),
                 .Size = static_cast<int64_t>(package.size()), .Signature = {}});
  }
};

std::string manifestJSON(const Manifest& m) {
  return "{\"version\":\"" + m.Version + "\",\"url\":\"" + m.URL + "\",\"sha256\":\"" + m.SHA256 +
         "\",\"size\":" + std::to_string(m.Size) + ",\"signature\":\"" + m.Signature + "\"}";
}

// Sends the update code's https requests to the plain-HTTP test server, and records the
// client settings it asked for.
struct Transport {
  std::mutex mu;
  std::vector<control::HTTPOptions> made;

  class Client final : public control::HTTPClient {
   public:
    explicit Client(std::unique_ptr<control::HTTPClient> real) : real_(std::move(real)) {}
    Result<control::HTTPResponse> Do(const Context& ctx, const control::HTTPRequest& req) override {
      control::HTTPRequest plain = req;
      if (plain.url.starts_with("https://")) plain.url.replace(0, 8, "http://");
      return real_->Do(ctx, plain);
    }

   private:
    std::unique_ptr<control::HTTPClient> real_;
  };

  Options options(const std::string& key) {
    return {.key = key, .transport = [this](const control::HTTPOptions& o) -> std::unique_ptr<control::HTTPClient> {
              std::lock_guard lk(mu);
              made.push_back(o);
              return std::make_unique<Client>(control::NewHTTPClient(o));
            }};
  }
};

// A temporary folder of the test's own, so that a staging folder left behind is seen.
class TempDir {
 public:
  TempDir() : dir_(fs::temp_directory_path() / ("corvane-update-test-" + HexEncode(random()))) {
    fs::create_directories(dir_);
    tmp_.emplace("TMPDIR", text().c_str());
    tmp2_.emplace("TMP", text().c_str());
    tmp3_.emplace("TEMP", text().c_str());
  }
  ~TempDir() {
    tmp_.reset(), tmp2_.reset(), tmp3_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }
  std::string text() const { return dir_.string(); }
  size_t count() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

 private:
  static std::array<uint8_t, 6> random() {
    std::array<uint8_t, 6> r;
    (void)crypto::RandomBytes(r);
    return r;
  }
  fs::path dir_;
  std::optional<testing::ScopedEnv> tmp_, tmp2_, tmp3_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kExe = "MZ the new program";
const std::string kDll = "MZ the new wintun";

std::string goodPackage() {
  return MakeZip({{.name = "Corvane.exe", .data = kExe, .deflate = true},
                  {.name = "README.txt", .data = "read me"},
                  {.name = "wintun.dll", .data = kDll}});
}

// ---- versions ---------------------------------------------------------------------------

TEST(Version, NewerComparesNumbersAndRefusesWhatIsNoVersion) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.2.1", "0.2.0", true},   {"1.0.0", "0.99.99", true},  {"0.2.0", "0.2.0", false},
      {"0.10.0", "0.9.9", true},  {"0.9.9", "0.10.0", false},  {"0.2.0", "0.2.1", false},
      {"v1.0.0", "0.2.0", false}, {"1.0", "0.2.0", false},     {"1.0.0.0", "0.2.0", false},
      {"100001.0.0", "0.2.0", false}, {"100000.0.0", "0.2.0", true}, {"+1.0.0", "0.2.0", true},
      {"-0.3.0", "0.2.0", true},  {"-1.0.0", "0.2.0", false},  {"001.0.0", "0.2.0", true},
      {"1.0.0-rc1", "0.2.0", false}, {"1..0", "0.2.0", false}, {"1.0.", "0.2.0", false},
      {"1.0.x", "0.2.0", false},  {"", "0.2.0", false},        {"1.0.0", "bad", false},
      {"1. 0.0", "0.2.0", false}, {"+.0.0", "0.2.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  EXPECT_EQ(ParseVersion("1.2").error().Text(), kInvalidVersionText);
  EXPECT_EQ(*ParseVersion("0.10.3"), (Version{0, 10, 3}));
}

// ---- manifest -----------------------------------------------------------------------------

TEST(Manifest, MessageIsTheSignedText) {
  Manifest m{.Version = "0.3.0", .URL = "/downloads/a.zip", .SHA256 = "AB", .Size = 120, .Signature = "x"};
  EXPECT_EQ(m.Message(), "Corvane update|0.3.0|/downloads/a.zip|AB|120");
}

TEST(Manifest, VerifyChecksKeySignatureDigestAndSize) {
  Signer s;
  Manifest good = s.manifest("package");
  EXPECT_TRUE(good.Verify(s.pub));

  Manifest upper = good;
  for (auto& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(s.sign(upper).Verify(s.pub)) << "the digest text is signed as written";

  struct Case {
    const char* what;
    Manifest m;
    std::string key;
    const char* error;
  } cases[] = {
      {"empty key", good, "", kNoKeyText},
      {"short key", good, s.pub.substr(0, 42), kNoKeyText},
      {"padded key", good, s.pub + "=", kNoKeyText},
      {"other key", good, Signer().pub, kBadSignatureText},
      {"size 0", s.sign({good.Version, good.URL, good.SHA256, 0, {}}), s.pub, kBadSignatureText},
      {"size 64 MiB + 1", s.sign({good.Version, good.URL, good.SHA256, (64 << 20) + 1, {}}), s.pub, kBadSignatureText},
      {"negative size", s.sign({good.Version, good.URL, good.SHA256, -5, {}}), s.pub, kBadSignatureText},
      {"short digest", s.sign({good.Version, good.URL, good.SHA256.substr(2), good.Size, {}}), s.pub,
       kBadSignatureText},
      {"digest not hex", s.sign({good.Version, good.URL, std::string(64, 'g'), good.Size, {}}), s.pub,
       kBadSignatureText},
      {"signature padded", [&] { Manifest m = good; m.Signature += "=="; return m; }(), s.pub, kBadSignatureText},
      {"version changed", [&] { Manifest m = good; m.Version = "9.9.9"; return m; }(), s.pub, kBadSignatureText},
  };
  for (const auto& c : cases) {
    auto r = c.m.Verify(c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.error) << c.what;
  }
  Manifest max = s.sign({good.Version, good.URL, good.SHA256, 64 << 20, {}});
  EXPECT_TRUE(max.Verify(s.pub)) << "64 MiB exactly is allowed";
}

TEST(Manifest, DecodeIgnoresUnknownMembersAndWhatFollowsTheValue) {
  auto m = DecodeManifest(R"({"version":"1.2.3","extra":[1,2],"url":"/downloads/x","sha256":"ab","size":7,
                             "signature":"sig"} and then some)");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.2.3");
  EXPECT_EQ(m->URL, "/downloads/x");
  EXPECT_EQ(m->SHA256, "ab");
  EXPECT_EQ(m->Size, 7);
  EXPECT_EQ(m->Signature, "sig");
  for (const char* bad : {"", "[1]", "{\"size\":\"7\"}", "{\"version\":3}", "{\"size\":1.5}", "{\"url\":"})
    EXPECT_FALSE(DecodeManifest(bad)) << bad;
}

// ---- Check --------------------------------------------------------------------------------

class CheckTest : public ::testing::Test {
 protected:
  Signer signer;
  Transport transport;
  std::string manifestBody = manifestJSON(signer.manifest(goodPackage()));
  int status = 200;
  testing::TestServer server{[this](const testing::Recorded&) { return testing::Reply{status, manifestBody, {}}; }};
  std::string address = "https://127.0.0.1:" + std::to_string(server.Port());

  Checked check(const std::string& key) { return Check(Context::Background(), address, transport.options(key)); }
};

TEST_F(CheckTest, FetchesAndVerifiesTheManifestBesideTheAPI) {
  auto c = Check(Context::Background(), address + "/api?x=1", transport.options(signer.pub));
  ASSERT_TRUE(c.status) << c.status.error().Text();
  EXPECT_EQ(c.manifest.Version, "0.3.0");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/downloads/latest.json");
  EXPECT_FALSE(seen[0].Has("Authorization"));
  ASSERT_EQ(transport.made.size(), 1u);
  EXPECT_EQ(transport.made[0].maxBody, kMaxManifestSize);
  EXPECT_EQ(transport.made[0].timeout.count(), 0) << "only the caller's Context bounds it";
  EXPECT_FALSE(transport.made[0].proxy);
}

TEST_F(CheckTest, RefusesPlainHTTPAndAddressesWithoutHost) {
  for (std::string server : {"http://127.0.0.1:" + std::to_string(server.Port()), std::string("HTTPS://example.org"),
                             std::string("https://"), std::string("example.org"), std::string("")}) {
    auto c = Check(Context::Background(), server, transport.options(signer.pub));
    ASSERT_FALSE(c.status) << server;
    EXPECT_EQ(c.status.error().Text(), kHTTPSOnlyText) << server;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CheckTest, FailureTable) {
  Manifest upper = signer.manifest(goodPackage());
  for (auto& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string key;
    std::string error;  // "" when the check passes; "*" for the decoder's own text
  } cases[] = {
      {"published", 200, manifestBody, signer.pub, ""},
      {"upper-case digest", 200, manifestJSON(signer.sign(upper)), signer.pub, ""},
      {"not published", 404, "not found", signer.pub, kNotPublishedText},
      {"server error", 500, manifestBody, signer.pub, kNotPublishedText},
      {"no key in this build", 200, manifestBody, "", kNoKeyText},
      {"malformed key", 200, manifestBody, "not a key", kNoKeyText},
      {"signed by another key", 200, manifestBody, Signer().pub, kBadSignatureText},
      {"size 0", 200, manifestJSON(signer.sign({"0.3.0", "/downloads/x.zip", std::string(64, 'a'), 0, {}})),
       signer.pub, kBadSignatureText},
      {"size 64 MiB + 1",
       200, manifestJSON(signer.sign({"0.3.0", "/downloads/x.zip", std::string(64, 'a'), (64 << 20) + 1, {}})),
       signer.pub, kBadSignatureText},
      {"not JSON", 200, "<html>", signer.pub, "*"},
      {"cut at 8192 bytes", 200, manifestBody.substr(0, manifestBody.size() - 1) + ",\"pad\":\"" +
                                     std::string(8200, 'x') + "\"}", signer.pub, "*"},
      {"trailing text ignored", 200, manifestBody + std::string(9000, 'x'), signer.pub, ""},
  };
  for (const auto& c : cases) {
    status = c.status;
    manifestBody = c.body;
    auto r = check(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << c.what << ": " << r.status.error().Text();
      continue;
    }
    ASSERT_FALSE(r.status) << c.what;
    if (c.error == "*") {
      EXPECT_FALSE(r.status.error().Text().empty()) << c.what;
      for (const char* ours : {kNotPublishedText, kNoKeyText, kBadSignatureText}) EXPECT_NE(r.status.error().Text(), ours);
    } else {
      EXPECT_EQ(r.status.error().Text(), c.error) << c.what;
    }
  }
}

TEST_F(CheckTest, ManifestIsReturnedWithItsError) {
  auto c = check("");
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.manifest.Version, "0.3.0");
}

// ---- Stage --------------------------------------------------------------------------------

// Serves one package under /downloads/ and whatever redirects a test sets up.
class StageTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Signer signer;
  Transport transport;
  std::mutex mu;  // guards the fields below, read by the server's threads
  std::string package = goodPackage();
  std::map<std::string, testing::Reply> routes;
  testing::TestServer server{[this](const testing::Recorded& r) {
    std::lock_guard lk(mu);
    auto it = routes.find(r.target);
    if (it != routes.end()) return it->second;
    if (r.target == "/downloads/Corvane-0.3.0.zip") return testing::Reply{200, package, {}};
    return testing::Reply{404, "no", {}};
  }};
  std::string host = "127.0.0.1:" + std::to_string(server.Port());
  std::string address = "https://" + host;

  Result<fs::path> stage(const Manifest& m, const std::string& from = "") {
    return Stage(Context::Background(), from.empty() ? address : from, m, transport.options(signer.pub));
  }
  void redirect(const std::string& from, const std::string& to) {
    std::lock_guard lk(mu);
    routes[from] = {302, "", {{"Location", to}}};
  }
  void expectError(const Result<fs::path>& r, const std::string& text, const std::string& what = "") {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().Text(), text) << what;
    EXPECT_EQ(tmp.count(), 0u) << what << ": the staging folder is removed";
  }
};

TEST_F(StageTest, StagesTheTwoFilesAndNothingElse) {
  auto dir = stage(signer.manifest(package));
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(dir->parent_path(), tmp.path());
  EXPECT_TRUE(dir->filename().string().starts_with("corvane-update-"));
  EXPECT_EQ(readFile(*dir / "Corvane.exe"), kExe);
  EXPECT_EQ(readFile(*dir / "wintun.dll"), kDll);
  EXPECT_EQ(readFile(*dir / "update.zip"), package);
  EXPECT_FALSE(fs::exists(*dir / "README.txt"));
  size_t files = std::distance(fs::directory_iterator(*dir), fs::directory_iterator());
  EXPECT_EQ(files, 3u);
  ASSERT_EQ(transport.made.size(), 1u);
  EXPECT_EQ(transport.made[0].maxBody, package.size() + 1);
  EXPECT_FALSE(transport.made[0].proxy);
  EXPECT_EQ(transport.made[0].timeout.count(), 0);
}

TEST_F(StageTest, PackageStructureTable) {
  const std::string big(40 << 20, '\0');
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* error;
  } cases[] = {
      {"extra entry ignored", {{"notes/readme", "x"}, {"Corvane.exe", kExe}, {"wintun.dll", kDll}}, nullptr},
      {"duplicate name", {{"Corvane.exe", kExe}, {"wintun.dll", kDll}, {"Corvane.exe", kExe}}, kBadStructureText},
      {"folder under the name", {{"Corvane.exe", "", false, {}, {}, 040755}, {"wintun.dll", kDll}}, kBadStructureText},
      {"link under the name", {{"Corvane.exe", kExe}, {"wintun.dll", "x", false, {}, {}, 0120777}}, kBadStructureText},
      {"name with a folder part", {{"bin/Corvane.exe", kExe}, {"wintun.dll", kDll}}, kMissingFilesText},
      {"different letter case", {{"corvane.exe", kExe}, {"wintun.dll", kDll}}, kMissingFilesText},
      {"Wintun missing", {{"Corvane.exe", kExe}}, kMissingFilesText},
      {"declared size too small", {{"Corvane.exe", kExe, false, 5}, {"wintun.dll", kDll}}, kCorruptZipText},
      {"declared size too large", {{"Corvane.exe", kExe, true, 500}, {"wintun.dll", kDll}}, kCorruptZipText},
      {"bad CRC", {{"Corvane.exe", kExe}, {"wintun.dll", kDll, true, {}, 0x12345678}}, kCorruptZipText},
      {"entry above 48 MiB", {{"Corvane.exe", kExe, false, (48 << 20) + 1}, {"wintun.dll", kDll}}, kBadStructureText},
      {"two entries of 40 MiB", {{"Corvane.exe", big, true}, {"wintun.dll", big, true}}, kTooLargeText},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      package = MakeZip(c.entries);
    }
    auto r = stage(signer.manifest(package));
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(readFile(*r / "Corvane.exe"), kExe);
      EXPECT_FALSE(fs::exists(*r / "readme"));
      fs::remove_all(*r);
      continue;
    }
    expectError(r, c.error, c.what);
  }
  {
    std::lock_guard lk(mu);
    package = "not a zip at all";
  }
  auto r = stage(signer.manifest("not a zip at all"));
  ASSERT_FALSE(r);
  EXPECT_EQ(tmp.count(), 0u);
}

TEST_F(StageTest, DownloadMustMatchSizeAndDigest) {
  Manifest m = signer.manifest(package);
  Manifest upper = m;
  for (auto& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expectError(stage(signer.sign(upper)), kChecksumText, "upper-case digest");

  std::string real = package;
  for (std::string served : {real + "x", real.substr(0, real.size() - 1)}) {
    {
      std::lock_guard lk(mu);
      package = served;
    }
    expectError(stage(m), kChecksumText, "served " + std::to_string(served.size()) + " bytes");
  }
  {
    std::lock_guard lk(mu);
    package = real;
  }
  expectError(stage(signer.manifest(real, "/downloads/missing.zip")), kDownloadFailedText, "404");
  expectError(stage(m, "http://" + host), kHTTPSRequiredText, "plain http server");
  Manifest unsigned_ = m;
  unsigned_.Signature = Signer().manifest(package).Signature;
  expectError(stage(unsigned_), kBadSignatureText, "bad signature");
}

TEST_F(StageTest, PackagePathMustBeADownloadsPathWithoutQuery) {
  for (std::string url : {std::string("/downloads/x.zip?v=2"), "https://" + host + "/downloads/Corvane-0.3.0.zip",
                          "//" + host + "/downloads/Corvane-0.3.0.zip", std::string("/api/x.zip"),
                          std::string("downloads/Corvane-0.3.0.zip"), std::string("/downloads"),
                          std::string("/Downloads/Corvane-0.3.0.zip"), std::string("/downloads/a%zz"),
                          std::string("/downloads/a\nb")})
    expectError(stage(signer.manifest(package, url)), kBadURLText, url);
  EXPECT_TRUE(server.Requests().empty()) << "nothing is downloaded";
  // Dot segments are resolved away before the request.
  {
    std::lock_guard lk(mu);
    routes["/downloads/Corvane-0.3.0.zip"] = {200, package, {}};
  }
  auto r = stage(signer.manifest(package, "/downloads/old/../Corvane-0.3.0.zip"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(server.Requests().back().target, "/downloads/Corvane-0.3.0.zip");
}

TEST_F(StageTest, RedirectsOnlyToTheSameHostOverHTTPSAndAtMostThree) {
  redirect("/downloads/a", address + "/downloads/b");
  redirect("/downloads/b", "/downloads/c");  // relative
  redirect("/downloads/c", "Corvane-0.3.0.zip");
  auto r = stage(signer.manifest(package, "/downloads/a"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(server.Requests().size(), 4u);
  fs::remove_all(*r);

  redirect("/downloads/z", address + "/downloads/a");  // a fourth redirect
  r = stage(signer.manifest(package, "/downloads/z"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with(kRedirectRejectedText)) << r.error().Text();
  EXPECT_EQ(tmp.count(), 0u);

  struct Case {
    const char* what;
    std::string to;
  } cases[] = {
      {"another host", "https://localhost:" + std::to_string(server.Port()) + "/downloads/Corvane-0.3.0.zip"},
      {"another port", "https://127.0.0.1:1/downloads/Corvane-0.3.0.zip"},
      {"plain http", "http://" + host + "/downloads/Corvane-0.3.0.zip"},
  };
  for (const auto& c : cases) {
    server.Clear();
    redirect("/downloads/away", c.to);
    r = stage(signer.manifest(package, "/downloads/away"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Text().ends_with(kRedirectRejectedText)) << c.what << ": " << r.error().Text();
    EXPECT_EQ(server.Requests().size(), 1u) << c.what << ": the redirect is not followed";
    EXPECT_EQ(tmp.count(), 0u) << c.what;
  }
}

// Answers with the headers and half of the body, then holds the connection open.
class StallingServer {
 public:
  explicit StallingServer(size_t length)
      : acceptor_([this, length](intptr_t sock, const std::atomic<bool>& stop) {
          char buf[4096];
          std::string req;
          while (req.find("\r\n\r\n") == std::string::npos) {
            int n = static_cast<int>(::recv(static_cast<sock_t>(sock), buf, sizeof buf, 0));
            if (n <= 0) return;
            req.append(buf, n);
          }
          std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                             std::string(length / 2, 'z');
          ::send(static_cast<sock_t>(sock), head.data(), static_cast<int>(head.size()), 0);
          sent_ = true;
          while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }) {}
  uint16_t Port() const { return acceptor_.Port(); }
  bool Sent() const { return sent_; }

 private:
  std::atomic<bool> sent_{false};
  testing::Acceptor acceptor_;
};

TEST_F(StageTest, CancellationDuringTheDownloadRemovesTheStagingFolder) {
  const std::string body(100000, 'z');
  StallingServer stalling(body.size());
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    while (!stalling.Sent()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto r = Stage(ctx, "https://127.0.0.1:" + std::to_string(stalling.Port()), signer.manifest(body),
                 transport.options(signer.pub));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), control::kCancelledText);
  EXPECT_EQ(tmp.count(), 0u);
}

// ---- installer script ------------------------------------------------------------------------

TEST(InstallerScript, PathsAreSingleQuotedLiteralsWithEveryQuoteDoubled) {
  struct Case {
    std::string path, literal;
  } cases[] = {
      {"C:\\Program Files\\Corvane", "'C:\\Program Files\\Corvane'"},
      {"C:\\Users\\D'Arcy\\x", "'C:\\Users\\D''Arcy\\x'"},
      {"C:\\Users\\D\u2019Arcy\\x", "'C:\\Users\\D\u2019\u2019Arcy\\x'"},
      {"\u2018a\u201A\u201B'", "'\u2018\u2018a\u201A\u201A\u201B\u201B'''"},
      {"C:\\Пользователи\\$env:x `n", "'C:\\Пользователи\\$env:x `n'"},
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellLiteral(c.path), c.literal) << c.path;
}

TEST(InstallerScript, TextIsTheTemplateWithTheFoldersAndTheProcess) {
  fs::path target = fs::path(u8"C:\\Users\\D'Arcy\\Corvane");
  fs::path stage = fs::path(u8"C:\\Users\\D\u2019Arcy\\AppData\\Local\\Temp\\corvane-update-1f");
  EXPECT_EQ(
      InstallerScript(target, stage, 4242),
      "$ErrorActionPreference='Stop'; $target='C:\\Users\\D''Arcy\\Corvane'; "
      "$stage='C:\\Users\\D\u2019\u2019Arcy\\AppData\\Local\\Temp\\corvane-update-1f'; Wait-Process -Id 4242 "
      "-Timeout 60 -ErrorAction SilentlyContinue; try { foreach($file in @('Corvane.exe','wintun.dll')) { Copy-Item "
      "(Join-Path $target $file) (Join-Path $target ($file+'.bak')) -Force; Copy-Item (Join-Path $stage $file) "
      "(Join-Path $target $file) -Force }; $app=Start-Process (Join-Path $target 'Corvane.exe') -ArgumentList "
      "'--updated' -PassThru; Start-Sleep -Seconds 10; if($app.HasExited){throw 'New version exited'} } catch { "
      "foreach($file in @('Corvane.exe','wintun.dll')) { $backup=Join-Path $target ($file+'.bak'); if(Test-Path "
      "$backup){Copy-Item $backup (Join-Path $target $file) -Force} }; Start-Process (Join-Path $target "
      "'Corvane.exe') }; Remove-Item $stage -Recurse -Force -ErrorAction SilentlyContinue");
}

}  // namespace
}  // namespace corvane::update
