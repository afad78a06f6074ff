// The Wintun adapter against the stand-ins that the build puts beside this executable:
// tools/ wintun.dll (packet ring in memory, UDP bridge on loopback, a log of its calls) and
// powershell.exe (records its arguments; fails or hangs on request).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/plan.h"
#include "adapter/powershell.h"
#include "base/encoding.h"
#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This name matches the first group of testNetwork's ID. The expected call lines and scripts below
// repeat it literally.
constexpr const char* kName = "Corvane-0123abcd";

// The subnet is a /16, but the expected scripts put the address at PrefixLength 24. The overlap
// check in those scripts still uses the /16 exactly as given.
model::Network testNetwork() {
  model::Network n;
  n.ID = "0123abcd-1111-2222-3333-444455556666";
  n.Subnet = "10.1.2.0/16";
  n.IP = "10.1.2.3";
  return n;
}

// Gives the exact configuration script expected for an interface index. It stops on the first
// error and throws the overlap text if another interface has a route for the subnet. It then
// replaces the IPv4 addresses, sets MTU 1280 and metric 5, turns off DNS registration, and
// recreates an inbound ICMPv4 type 8 rule limited to the subnet.
std::string configureScript(int index) {
  return "$ErrorActionPreference='Stop'; $idx=" + std::to_string(index) +
         "; $sub='10.1.2.0/16'; $other=Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $sub -ErrorAction "
         "SilentlyContinue | Where-Object {$_.InterfaceIndex -ne $idx}; if($other){throw 'Virtual subnet overlaps "
         "an existing route'}; Get-NetIPAddress -InterfaceIndex $idx -AddressFamily IPv4 -ErrorAction "
         "SilentlyContinue | Remove-NetIPAddress -Confirm:$false -ErrorAction SilentlyContinue; New-NetIPAddress "
         "-InterfaceIndex $idx -IPAddress '10.1.2.3' -PrefixLength 24 | Out-Null; Set-NetIPInterface -InterfaceIndex "
         "$idx -AddressFamily IPv4 -NlMtuBytes 1280 -InterfaceMetric 5; Set-DnsClient -InterfaceIndex $idx "
         "-RegisterThisConnectionsAddress $false; Remove-NetFirewallRule -DisplayName 'Corvane-0123abcd ICMP' "
         "-ErrorAction SilentlyContinue; New-NetFirewallRule -DisplayName 'Corvane-0123abcd ICMP' -Direction Inbound "
         "-Action Allow -InterfaceAlias 'Corvane-0123abcd' -Protocol ICMPv4 -IcmpType 8 -RemoteAddress $sub | "
         "Out-Null";
}

// Gives the expected clean-up script: it drops the firewall rule and the interface's IPv4
// addresses, and each step ignores items that are already gone.
std::string cleanupScript(int index) {
  return "Remove-NetFirewallRule -DisplayName 'Corvane-0123abcd ICMP' -ErrorAction SilentlyContinue; "
         "Get-NetIPAddress -InterfaceIndex " +
         std::to_string(index) +
         " -AddressFamily IPv4 -ErrorAction SilentlyContinue | Remove-NetIPAddress -Confirm:$false -ErrorAction "
         "SilentlyContinue";
}

std::vector<std::string> psArgs(const std::string& script) { return {"-NoProfile", "-NonInteractive", "-Command", script}; }

// Widen produces UTF-16 for the wide Win32 call. Passing nullptr deletes the variable rather than
// setting it to empty.
void setEnv(const char* name, const std::string& value) { SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str()); }
void unsetEnv(const char* name) { SetEnvironmentVariableW(Widen(name).c_str(), nullptr); }

// A file that does not exist yields an empty vector, which is how tests see that nothing ran yet.
std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

fs::path exeDir() { return sys::ExecutablePath()->parent_path(); }

class WintunAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kControls) unsetEnv(v);
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = fs::path(tmp) / ("corvane-adapter-" + std::to_string(GetCurrentProcessId()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setEnv("CORVANE_WINTUN_DIR", sys::PathText(dir_));
    setEnv("CORVANE_PWSH_LOG", sys::PathText(dir_ / "pwsh.log"));
    wchar_t path[32768];
    DWORD n = GetEnvironmentVariableW(L"PATH", path, 32768);
    oldPath_.assign(path, n);
    SetEnvironmentVariableW(L"PATH", (exeDir().wstring() + L";" + oldPath_).c_str());
  }
  // The error_code overload of remove_all keeps a file that is still locked from throwing out of
  // TearDown.
  void TearDown() override {
    for (const char* v : kControls) unsetEnv(v);
    SetEnvironmentVariableW(L"PATH", oldPath_.c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> calls() const { return lines(dir_ / "calls.log"); }
  int count(const std::string& call) const {
    int n = 0;
    for (auto& l : calls()) n += l == call;
    return n;
  }
  // Every run of the PowerShell stand-in, as the arguments it read back.
  std::vector<std::vector<std::string>> runs() const {
    // A "---" line starts a new run; any lines before the first separator are ignored.
    std::vector<std::vector<std::string>> out;
    for (auto& l : lines(dir_ / "pwsh.log")) {
      if (l == "---") out.emplace_back();
      else if (!out.empty()) out.back().push_back(l);
    }
    return out;
  }
  // The interface index that the stand-in's LUID stands for.
  int index() const {
    // The prefix "luid of index " is 14 characters long, so the rest of the line is the number.
    // The first such line wins, and -1 means no lookup was logged.
    for (auto& l : calls())
      if (l.starts_with("luid of index ")) return std::stoi(l.substr(14));
    return -1;
  }
  // GetModuleHandleW finds the DLL only while it is still mapped in this process, so false shows
  // the adapter unloaded Wintun.
  static bool dllLoaded() { return GetModuleHandleW((exeDir() / L"wintun.dll").c_str()) != nullptr; }

  static constexpr const char* kControls[] = {"CORVANE_WINTUN_BRIDGE", "CORVANE_WINTUN_LACK", "CORVANE_WINTUN_REFUSE",
                                              "CORVANE_WINTUN_BAD_LUID", "CORVANE_PWSH_MATCH", "CORVANE_PWSH_HANG",
                                              "CORVANE_PWSH_FAIL", "CORVANE_PWSH_FAIL_ERR"};
  fs::path dir_;
  std::wstring oldPath_;
};

TEST_F(WintunAdapter, ChecksComeBeforeWintunIsLoaded) {
  struct Case {
    const char* id;
    const char* subnet;
    const char* ip;
    const char* error;
  } cases[] = {
      {"not-an-id", "10.1.2.0/24", "10.1.2.3", "invalid UUID"},
      {"0123abcd-1111-2222-3333-444455556666", "10.1.2.0/24", "10.1.3.3", kBadAddressText},
      {"0123abcd-1111-2222-3333-444455556666", "10.1.2.0/24", "fd00::3", kBadAddressText},
      {"0123abcd-1111-2222-3333-444455556666", "10.1.2.0/24", "", kBadAddressText},
  };
  for (const Case& c : cases) {
    model::Network n;
    n.ID = c.id;
    n.Subnet = c.subnet;
    n.IP = c.ip;
    auto made = NewAdapter(n);
    ASSERT_FALSE(made) << c.ip;
    EXPECT_EQ(made.error().Text(), c.error) << c.id << " " << c.ip;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(runs().empty());
}

// The DLL is renamed back before any assertion, so a failing check cannot leave later tests
// without it. The message must carry the loader's own text as both Cause and suffix.
TEST_F(WintunAdapter, MissingDllNamesTheExecutableAndGivesTheLoadersMessage) {
  fs::path dll = exeDir() / "wintun.dll", away = exeDir() / "wintun.dll.away";
  fs::rename(dll, away);
  auto made = NewAdapter(testNetwork());
  fs::rename(away, dll);
  ASSERT_FALSE(made);
  ASSERT_NE(made.error().Cause(), nullptr);
  EXPECT_EQ(made.error().Cause()->Text(), sys::SystemError(ERROR_MOD_NOT_FOUND).Text());
  EXPECT_EQ(made.error().Text(), "Нет wintun.dll рядом с Corvane.exe: " + made.error().Cause()->Text());
}

TEST_F(WintunAdapter, CreatesConfiguresAndCleansUpOnce) {
  auto made = NewAdapter(testNetwork());
  ASSERT_TRUE(made) << made.error().Text();
  int idx = index();
  ASSERT_GT(idx, 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"load", std::string("open ") + kName + " missing",
                                               std::string("create ") + kName + " Corvane no-guid",
                                               "luid of index " + std::to_string(idx),
                                               std::string("start ") + kName + " 4194304"}));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0], psArgs(configureScript(idx)));

  // The second Close must do nothing. There is still exactly one clean-up run, one "end" and one
  // close, and Wintun is unloaded.
  EXPECT_TRUE((*made)->Close());
  EXPECT_TRUE((*made)->Close());
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1], psArgs(cleanupScript(idx)));
  EXPECT_EQ(count("end"), 1);
  EXPECT_EQ(count(std::string("close ") + kName), 1);
  EXPECT_FALSE(dllLoaded());
  uint8_t buf[64];
  // After Close, both Read and Write report kClosedText instead of reaching the unloaded DLL.
  EXPECT_EQ((*made)->Read(buf).error().Text(), kClosedText);
  EXPECT_EQ((*made)->Write(ByteView(buf, 20)).error().Text(), kClosedText);
}

// After the first adapter is closed, the second NewAdapter finds the leftover by open, so create
// appears only once. The runs are configure, clean-up and configure. Because index() returns the
// first lookup, the last check also shows the reused adapter keeps its index.
TEST_F(WintunAdapter, ReusesAnAdapterLeftUnderTheSameName) {
  auto first = NewAdapter(testNetwork());
  ASSERT_TRUE(first) << first.error().Text();
  (*first)->Close();
  auto second = NewAdapter(testNetwork());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(count(std::string("create ") + kName + " Corvane no-guid"), 1);
  EXPECT_EQ(count(std::string("open ") + kName + " found"), 1);
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_EQ(runs()[2], psArgs(configureScript(index())));
}

TEST_F(WintunAdapter, FailingScriptReturnsItsOutputAndCleansUp) {
  setEnv("CORVANE_PWSH_MATCH", "New-NetIPAddress");
  setEnv("CORVANE_PWSH_FAIL", "Ошибка \x01 \r\n");
  setEnv("CORVANE_PWSH_FAIL_ERR", std::string(kOverlapText) + "\r\n");
  auto made = NewAdapter(testNetwork());
  ASSERT_FALSE(made);
  // The error is kSetupText followed by stdout and then stderr verbatim, with the control
  // character and CRLFs kept. The clean-up script still runs and Wintun is unloaded.
  EXPECT_EQ(made.error().Text(), std::string(kSetupText) + "Ошибка \x01 \r\n" + kOverlapText + "\r\n");
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1], psArgs(cleanupScript(index())));
  EXPECT_EQ(count("end"), 1);
  EXPECT_EQ(count(std::string("close ") + kName), 1);
  EXPECT_FALSE(dllLoaded());
}

// Failures before the configuration: the record is closed, Wintun unloaded, no PowerShell run.
TEST_F(WintunAdapter, EarlyFailuresCloseWithoutPowerShell) {
  // opened marks the case where the adapter record existed before the failure, so exactly one
  // close is expected. Closes are measured as differences because the log keeps growing across
  // cases.
  struct Case {
    const char* control;
    const char* value;
    std::string error;
    bool opened;
  } cases[] = {
      {"CORVANE_WINTUN_REFUSE", "1",
       "Не удалось создать Wintun: запустите клиент от администратора (" + sys::SystemError(ERROR_ACCESS_DENIED).Text() +
           ")",
       false},
      {"CORVANE_WINTUN_BAD_LUID", "1", "Не удалось определить индекс адаптера", true},
      {"CORVANE_WINTUN_LACK", "WintunSendPacket", sys::SystemError(ERROR_PROC_NOT_FOUND).Text(), false},
      {"CORVANE_WINTUN_LACK", "WintunCloseAdapter", sys::SystemError(ERROR_PROC_NOT_FOUND).Text(), false},
  };
  for (const Case& c : cases) {
    int closes = count(std::string("close ") + kName);
    setEnv(c.control, c.value);
    auto made = NewAdapter(testNetwork());
    unsetEnv(c.control);
    ASSERT_FALSE(made) << c.control;
    EXPECT_EQ(made.error().Text(), c.error) << c.control;
    EXPECT_FALSE(dllLoaded()) << c.control;
    EXPECT_EQ(count(std::string("close ") + kName) - closes, c.opened ? 1 : 0) << c.control;
  }
  // No case reached the step that logs "end", and PowerShell never ran.
  EXPECT_EQ(count("end"), 0);
  EXPECT_TRUE(runs().empty());
}

TEST_F(WintunAdapter, HangingScriptIsKilledAtTheLimit) {
  setEnv("CORVANE_PWSH_HANG", "1");
  auto began = std::chrono::steady_clock::now();
  auto r = powerShell("Get-Date", 1s);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kSetupText);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 15s);
  DWORD pid = 0;
  std::ifstream(dir_ / "pwsh.log.pid") >> pid;
  ASSERT_NE(pid, 0u);
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p) {
    EXPECT_EQ(WaitForSingleObject(p, 0), WAIT_OBJECT_0);
    CloseHandle(p);
  }
}

TEST_F(WintunAdapter, ScriptArrivesAsOneArgumentUnchanged) {
  // The inputs include embedded quotes, backslashes before quotes, a trailing backslash, an empty
  // script and braces. Each must reach the child as one argument, byte for byte.
  const std::string scripts[] = {"a \"b\" c", R"(\\server\share\ "x\" \\)", "tail\\", "", "$x='{1}'; Write-Output $x"};
  for (const std::string& s : scripts) {
    ASSERT_TRUE(powerShell(s)) << s;
    EXPECT_EQ(runs().back(), psArgs(s)) << s;
  }
}

// A UDP socket on 127.0.0.1 standing for the interface's far side.
class bridgeEnd {
 public:
  // sock_ takes an ephemeral loopback port with a five-second receive timeout. ports() reports the
  // two ports as "listen:port" for the bridge switch.
  bridgeEnd() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    sock_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    DWORD ms = 5000;
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    // A port for the stand-in to listen on: free a moment ago.
    SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    a.sin_port = 0;
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    listen_ = ntohs(a.sin_port);
    closesocket(probe);
  }
  ~bridgeEnd() { closesocket(sock_); }
  std::string ports() const { return std::to_string(listen_) + ":" + std::to_string(port_); }
  void send(const Bytes& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(listen_);
    sendto(sock_, reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // A timeout or error yields an empty result, so a lost packet fails the comparison instead of
  // hanging.
  Bytes receive() {
    Bytes buf(65536);
    int n = recv(sock_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    buf.resize(n > 0 ? n : 0);
    return buf;
  }

 private:
  SOCKET sock_;
  uint16_t port_ = 0, listen_ = 0;
};

Bytes packetOf(size_t size, uint8_t fill) {
  Bytes p(size, fill);
  // 0x45 marks an IPv4 packet with a 20-byte header; the rest of the packet is just the fill byte.
  p[0] = 0x45;
  return p;
}

TEST_F(WintunAdapter, CarriesPacketsAndSkipsOversizedOnes) {
  bridgeEnd peer;
  setEnv("CORVANE_WINTUN_BRIDGE", peer.ports());
  auto made = NewAdapter(testNetwork());
  ASSERT_TRUE(made) << made.error().Text();
  Adapter& a = **made;

  Bytes out = packetOf(84, 7);
  ASSERT_TRUE(a.Write(out));
  EXPECT_EQ(peer.receive(), out);

  // The 1281-byte packet is larger than the 1280-byte read buffer, so it is dropped whole and the
  // 1280-byte one that follows is read.
  peer.send(packetOf(1281, 1));
  Bytes fits = packetOf(1280, 2);
  peer.send(fits);
  uint8_t buf[1280];
  auto n = a.Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(Bytes(buf, buf + *n), fits);

  // ReadWaiting never waits: nothing queued gives 0, a queued packet comes out whole.
  auto none = a.ReadWaiting(buf);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0u);
  Bytes next = packetOf(100, 3);
  peer.send(next);
  Result<size_t> more = 0;
  // The loop polls for at most 100 × 20 ms = 2 s, and stops early on an error or a non-zero
  // length.
  for (int i = 0; i < 100 && more && *more == 0; i++) {
    std::this_thread::sleep_for(20ms);
    more = a.ReadWaiting(buf);
  }
  ASSERT_TRUE(more) << more.error().Text();
  EXPECT_EQ(Bytes(buf, buf + *more), next);
  a.Close();
  EXPECT_EQ(a.ReadWaiting(buf).error().Text(), kClosedText);
}

// The reader blocks with no traffic at all; Close from the main thread 300 ms later must wake it
// with kClosedText.
TEST_F(WintunAdapter, CloseFromAnotherThreadEndsAWaitingRead) {
  auto made = NewAdapter(testNetwork());
  ASSERT_TRUE(made) << made.error().Text();
  Adapter& a = **made;
  Result<size_t> got = 0;
  std::chrono::steady_clock::time_point closed, returnedAt;
  std::thread reader([&] {
    uint8_t buf[1280];
    got = a.Read(buf);
    returnedAt = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(300ms);
  a.Close();
  closed = std::chrono::steady_clock::now();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kClosedText);
  // Close holds the lock while its clean-up script runs; the reader, back from its bounded
  // wait, sees the end as soon as Close lets go.
  EXPECT_LT(returnedAt - closed, 1s);
}

}  // namespace
}  // namespace corvane::adapter
