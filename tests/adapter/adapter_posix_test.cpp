// The real TUN interface, as root only, each test inside a network namespace of its own that
// lives on one thread: the host's interfaces are never touched.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/plan.h"

namespace corvane::adapter {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "cv-0123abcd";

model::Network testNetwork(std::string subnet = "10.77.0.0/24") {
  model::Network n;
  n.ID = "0123abcd-1111-2222-3333-444455556666";
  n.Subnet = std::move(subnet);
  n.IP = "10.77.0.5";
  return n;
}

// Output of a command run in the calling thread's namespace.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

nlohmann::json runJSON(const std::string& cmd) {
  return nlohmann::json::parse(run(cmd), nullptr, false);
}

// Runs body on a fresh thread moved into a new network namespace with loopback up. Threads
// the body starts share that namespace.
template <class F>
void inNamespace(F body) {
  std::thread t([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    run("ip link set lo up");
    body();
  });
  t.join();
}

class TunAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for TUN and network namespaces";
  }
};

// Closes the adapter if the test has not finished in time, so a lost packet fails the test
// instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(Adapter& a)
      : t_([this, &a] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, 20s, [&] { return done_; })) (void)a.Close();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

int udpSocket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "10.77.0.5", &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendTo(int fd, const std::string& ip, uint16_t port, const std::string& payload) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(payload.size()))
      << strerror(errno);
}

// The next IPv4 packet the interface hands out; IPv6 chatter of a fresh interface is passed over.
Bytes nextIPv4(Adapter& a, size_t bufSize = 1280) {
  Bytes buf(bufSize);
  for (;;) {
    auto n = a.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return {};
    }
    if (*n >= 20 && buf[0] >> 4 == 4) return Bytes(buf.begin(), buf.begin() + *n);
  }
}

IPv4 at(const Bytes& p, size_t offset) { return {p[offset], p[offset + 1], p[offset + 2], p[offset + 3]}; }

// An IPv4 UDP packet from `from`:sport to 10.77.0.5:dport, UDP checksum left out.
Bytes udpPacket(const IPv4& from, uint16_t sport, uint16_t dport, const std::string& payload) {
  size_t total = 28 + payload.size();
  Bytes p(total);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(from.begin(), from.end(), p.begin() + 12);
  const IPv4 to{10, 77, 0, 5};
  std::copy(to.begin(), to.end(), p.begin() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// A subnet of any length still gives the address a /24, with its route at metric 5.
TEST_F(TunAdapter, ComesUpConfigured) {
  inNamespace([] {
    auto a = NewAdapter(testNetwork("10.77.0.0/16"));
    ASSERT_TRUE(a) << a.error().Text();

    auto link = runJSON(std::string("ip -j link show dev ") + kName);
    ASSERT_TRUE(link.is_array() && link.size() == 1) << link;
    EXPECT_EQ(link[0]["mtu"], 1280);
    auto flags = link[0]["flags"];
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << flags;

    auto addr = runJSON(std::string("ip -j -4 addr show dev ") + kName);
    ASSERT_TRUE(addr.is_array() && addr.size() == 1) << addr;
    auto info = addr[0]["addr_info"];
    ASSERT_EQ(info.size(), 1u) << info;
    EXPECT_EQ(info[0]["local"], "10.77.0.5");
    EXPECT_EQ(info[0]["prefixlen"], 24);

    auto routes = runJSON(std::string("ip -j -4 route show dev ") + kName);
    ASSERT_TRUE(routes.is_array() && routes.size() == 1) << routes;
    EXPECT_EQ(routes[0]["dst"], "10.77.0.0/24");
    EXPECT_EQ(routes[0]["metric"], 5);

    EXPECT_TRUE((*a)->Close());
    EXPECT_EQ(if_nametoindex(kName), 0u) << "the interface outlived Close";
  });
}

TEST_F(TunAdapter, CarriesPacketsBothWays) {
  inNamespace([] {
    auto made = NewAdapter(testNetwork());
    ASSERT_TRUE(made) << made.error().Text();
    Adapter& a = **made;
    Watchdog guard(a);
    int fd = udpSocket(4000);

    sendTo(fd, "10.77.0.9", 5000, "to the tunnel");
    Bytes out = nextIPv4(a);
    ASSERT_GE(out.size(), 28u);
    EXPECT_EQ(out[9], 17);  // UDP
    EXPECT_EQ(FormatIPv4(at(out, 12)), "10.77.0.5");
    EXPECT_EQ(FormatIPv4(at(out, 16)), "10.77.0.9");
    EXPECT_EQ(AsString(ByteView(out).subspan(28)), "to the tunnel");

    ASSERT_TRUE(a.Write(udpPacket({10, 77, 0, 9}, 5000, 4000, "from the tunnel")));
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << strerror(errno);
    EXPECT_EQ(std::string(buf, n), "from the tunnel");
    close(fd);
  });
}

// A packet too long for the reader's buffer is dropped whole; the next one that fits comes.
TEST_F(TunAdapter, SkipsOversizedPackets) {
  inNamespace([] {
    auto made = NewAdapter(testNetwork());
    ASSERT_TRUE(made) << made.error().Text();
    Adapter& a = **made;
    Watchdog guard(a);
    int fd = udpSocket(4000);
    sendTo(fd, "10.77.0.9", 5000, std::string(600, 'x'));
    sendTo(fd, "10.77.0.9", 5000, "tiny");
    Bytes got = nextIPv4(a, 40);
    EXPECT_EQ(got.size(), 32u);
    EXPECT_EQ(AsString(ByteView(got).subspan(28)), "tiny");
    close(fd);
  });
}

TEST_F(TunAdapter, CloseEndsABlockedReadAndRemovesTheInterface) {
  inNamespace([] {
    auto made = NewAdapter(testNetwork());
    ASSERT_TRUE(made) << made.error().Text();
    Adapter& a = **made;
    Result<size_t> last = 0;
    std::thread reader([&] {
      Bytes buf(1280);
      do last = a.Read(buf);
      while (last);
    });
    std::this_thread::sleep_for(200ms);  // let the reader block
    EXPECT_TRUE(a.Close());
    reader.join();
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Text(), kClosedText);
    EXPECT_EQ(if_nametoindex(kName), 0u);

    Bytes buf(1280);
    auto r = a.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kClosedText);
    auto w = a.Write(udpPacket({10, 77, 0, 9}, 1, 2, "x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), kClosedText);
    EXPECT_TRUE(a.Close());
  });
}

TEST_F(TunAdapter, RefusesASubnetAnotherInterfaceRoutes) {
  inNamespace([] {
    ASSERT_EQ(run("ip route add 10.77.0.0/24 dev lo"), "");
    auto made = NewAdapter(testNetwork());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "Настройка сетевого адаптера: Virtual subnet overlaps an existing route");
    EXPECT_EQ(if_nametoindex(kName), 0u) << "a refused setup left the interface behind";

    // Only the exact prefix counts.
    ASSERT_EQ(run("ip route del 10.77.0.0/24 dev lo"), "");
    ASSERT_EQ(run("ip route add 10.77.0.0/16 dev lo"), "");
    auto wider = NewAdapter(testNetwork());
    EXPECT_TRUE(wider) << wider.error().Text();
  });
}

// An interface left persistent under the same name is taken over with its old addresses
// removed, and still goes away with Close.
TEST_F(TunAdapter, TakesOverALeftoverInterface) {
  inNamespace([] {
    ASSERT_EQ(run(std::string("ip tuntap add mode tun name ") + kName), "");
    ASSERT_EQ(run(std::string("ip addr add 10.77.0.99/24 dev ") + kName), "");
    auto made = NewAdapter(testNetwork());
    ASSERT_TRUE(made) << made.error().Text();
    auto addr = runJSON(std::string("ip -j -4 addr show dev ") + kName);
    ASSERT_TRUE(addr.is_array() && addr.size() == 1) << addr;
    ASSERT_EQ(addr[0]["addr_info"].size(), 1u) << addr;
    EXPECT_EQ(addr[0]["addr_info"][0]["local"], "10.77.0.5");
    EXPECT_TRUE((*made)->Close());
    EXPECT_EQ(if_nametoindex(kName), 0u);
  });
}

}  // namespace
}  // namespace corvane::adapter
