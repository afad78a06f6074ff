// The Linux adapter: a TUN interface from /dev/net/tun, configured over rtnetlink.
//
// The interface is not persistent, so closing its descriptor removes it, and with it every
// address and route; a failed setup therefore only has to close the descriptor. Read waits
// in poll() on the descriptor and an eventfd that Close signals; Close closes the
// descriptor only once no Read or Write still uses it.
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/plan.h"

namespace corvane::adapter {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

Error setupError(const std::string& what) { return Error(std::string(kSetupText) + what); }

// One rtnetlink socket for the setup steps; requests are answered one at a time.
class netlink {
 public:
  netlink() = default;
  netlink(const netlink&) = delete;
  netlink& operator=(const netlink&) = delete;
  ~netlink() {
    if (nl_) mnl_socket_close(nl_);
  }

  Status open() {
    nl_ = mnl_socket_open(NETLINK_ROUTE);
    if (!nl_ || mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(setupError("rtnetlink: " + errnoText(errno)));
    portid_ = mnl_socket_get_portid(nl_);
    return Ok();
  }

  // A fresh message of this type in the send buffer.
  nlmsghdr* message(uint16_t type, uint16_t flags) {
    nlmsghdr* h = mnl_nlmsg_put_header(out_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | flags;
    h->nlmsg_seq = ++seq_;
    return h;
  }

  // Sends the message and reads the answers up to the acknowledgement or the end of a
  // dump, handing each answer to `each`. The kernel's refusal comes back as "what: reason".
  Status exchange(const nlmsghdr* h, const std::string& what, const std::function<void(const nlmsghdr*)>& each = {}) {
    if (mnl_socket_sendto(nl_, h, h->nlmsg_len) < 0) return Fail(setupError(what + ": " + errnoText(errno)));
    auto cb = [](const nlmsghdr* m, void* data) -> int {
      auto* f = static_cast<const std::function<void(const nlmsghdr*)>*>(data);
      if (*f) (*f)(m);
      return MNL_CB_OK;
    };
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, in_.data(), in_.size());
      if (n < 0) return Fail(setupError(what + ": " + errnoText(errno)));
      int r = mnl_cb_run(in_.data(), n, seq_, portid_, cb, const_cast<std::function<void(const nlmsghdr*)>*>(&each));
      if (r < 0) return Fail(setupError(what + ": " + errnoText(errno)));
      if (r == MNL_CB_STOP) return Ok();
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  unsigned portid_ = 0;
  unsigned seq_ = 0;
  std::vector<char> out_ = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  std::vector<char> in_ = std::vector<char>(32768);
};

// Calls f(type, attribute) for each attribute after the fixed header of `offset` bytes.
template <class F>
void eachAttribute(const nlmsghdr* m, size_t offset, F f) {
  auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, offset));
  auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  for (; mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
    f(mnl_attr_get_type(a), a);
}

uint32_t inAddr(const IPv4& ip) {
  uint32_t v;
  std::memcpy(&v, ip.data(), 4);
  return v;
}

// A route to exactly the subnet through another interface (or through none, as a
// blackhole has) would take the network's traffic: refuse it.
Status checkOverlap(netlink& nl, const Plan& plan, unsigned index) {
  auto* h = nl.message(RTM_GETROUTE, NLM_F_DUMP);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = AF_INET;
  bool overlap = false;
  auto st = nl.exchange(h, "routes", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (r->rtm_family != AF_INET || r->rtm_dst_len != plan.subnetBits) return;
    if (r->rtm_type == RTN_LOCAL || r->rtm_type == RTN_BROADCAST || r->rtm_type == RTN_ANYCAST ||
        r->rtm_type == RTN_MULTICAST)
      return;
    uint32_t dst = 0, oif = 0;
    eachAttribute(m, sizeof(rtmsg), [&](uint16_t type, const nlattr* a) {
      if (type == RTA_DST) dst = mnl_attr_get_u32(a);
      if (type == RTA_OIF) oif = mnl_attr_get_u32(a);
    });
    if (dst == inAddr(plan.subnet) && oif != index) overlap = true;
  });
  if (!st) return st;
  if (overlap) return Fail(setupError(kOverlapText));
  return Ok();
}

// An interface left from an earlier run may still carry addresses.
Status clearAddresses(netlink& nl, unsigned index) {
  auto* h = nl.message(RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  std::vector<std::pair<ifaddrmsg, uint32_t>> old;
  auto st = nl.exchange(h, "addresses", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    if (a->ifa_family != AF_INET || a->ifa_index != index) return;
    eachAttribute(m, sizeof(ifaddrmsg), [&](uint16_t type, const nlattr* at) {
      if (type == IFA_LOCAL) old.emplace_back(*a, mnl_attr_get_u32(at));
    });
  });
  if (!st) return st;
  for (auto& [msg, local] : old) {
    auto* d = nl.message(RTM_DELADDR, NLM_F_ACK);
    *static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(d, sizeof(ifaddrmsg))) = msg;
    mnl_attr_put_u32(d, IFA_LOCAL, local);
    if (auto r = nl.exchange(d, "remove address"); !r) return r;
  }
  return Ok();
}

// The address with its /24 on-link route at the metric, then MTU and up in one step.
Status configure(netlink& nl, const Plan& plan, unsigned index) {
  auto* h = nl.message(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = kPrefixLength;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = index;
  mnl_attr_put_u32(h, IFA_LOCAL, inAddr(plan.ip));
  mnl_attr_put_u32(h, IFA_ADDRESS, inAddr(plan.ip));
  mnl_attr_put_u32(h, IFA_RT_PRIORITY, kMetric);
  if (auto r = nl.exchange(h, "add address"); !r) return r;

  auto* l = nl.message(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(l, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  mnl_attr_put_u32(l, IFLA_MTU, kMTU);
  return nl.exchange(l, "set MTU and up");
}

class tunAdapter : public Adapter {
 public:
  tunAdapter(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~tunAdapter() override { (void)Close(); }

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // A reader inside poll() or readv(), or a writer, still uses the descriptor; each
    // leaves at once, and the last one out wakes us.
    for (int n = users_.load(); n != 0; n = users_.load()) users_.wait(n);
    ::close(fd_);
    ::close(wake_);
    return Ok();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override { return use([&] { return receive(buf); }); }

  Result<size_t> ReadWaiting(std::span<uint8_t> buf) override {
    return use([&]() -> Result<size_t> {
      auto n = readOne(buf);
      if (!n) return std::unexpected(n.error());
      drained_ = !*n;
      return n->value_or(0);
    });
  }

  Status Write(ByteView packet) override {
    if (!enter()) return Fail(kClosedText);
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    int err = errno;
    leave();
    if (n < 0) return Fail("TUN send: " + errnoText(err));
    return Ok();
  }

 private:
  // The largest packet a TUN interface hands out; the part beyond the caller's buffer
  // lands here, so an oversized packet is recognised and dropped whole.
  static constexpr size_t kLargest = 65536;

  // Reads and writes run on the data path of every packet, from different threads: they
  // count themselves in and out with atomics instead of sharing a lock.
  bool enter() {
    users_.fetch_add(1);
    if (!closed_.load()) return true;
    leave();
    return false;
  }
  void leave() {
    if (users_.fetch_sub(1) == 1 && closed_.load()) users_.notify_all();
  }

  template <class F>
  Result<size_t> use(F f) {
    if (!enter()) return Fail(kClosedText);
    Result<size_t> r = f();
    leave();
    if (closed_.load()) return Fail(kClosedText);
    return r;
  }

  // One waiting packet that fits, or nullopt when none is waiting; oversized ones are
  // dropped on the way.
  Result<std::optional<size_t>> readOne(std::span<uint8_t> buf) {
    for (;;) {
      iovec iov[2] = {{buf.data(), buf.size()}, {tail_.get(), kLargest}};
      ssize_t n = readv(fd_, iov, 2);
      if (n > 0 && static_cast<size_t>(n) <= buf.size()) return static_cast<size_t>(n);
      if (n >= 0 || errno == EINTR) continue;
      if (errno == EAGAIN) return std::nullopt;
      return Fail("TUN receive: " + errnoText(errno));
    }
  }

  Result<size_t> receive(std::span<uint8_t> buf) {
    for (;;) {
      // Under load the next packet is usually waiting: read first, sleep in poll() only
      // when the queue is empty (or ReadWaiting just found it so).
      if (!std::exchange(drained_, false)) {
        auto n = readOne(buf);
        if (!n) return std::unexpected(n.error());
        if (*n) return **n;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail("TUN receive: " + errnoText(errno));
      if (fds[1].revents) return Fail(kClosedText);
    }
  }

  const int fd_, wake_;
  const std::unique_ptr<uint8_t[]> tail_ = std::make_unique_for_overwrite<uint8_t[]>(kLargest);  // the one reader's
  bool drained_ = false;  // the one reader's: its last read found the queue empty
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};  // Read and Write calls in progress
};

}  // namespace

Result<std::unique_ptr<Adapter>> NewAdapter(const model::Network& network) {
  auto plan = PlanAdapter(network);
  if (!plan) return std::unexpected(plan.error());
  std::string name = "cv-" + plan->namePart;

  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail("Не удалось создать TUN-интерфейс: запустите клиент от имени root (" + errnoText(err) + ")");
  }
  // An interface of the same name left persistent by someone else is taken over; it must
  // still vanish with our descriptor.
  (void)ioctl(fd, TUNSETPERSIST, 0);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail("eventfd: " + errnoText(err));
  }
  auto adapter = std::make_unique<tunAdapter>(fd, wake);  // from here on, closing undoes it all

  unsigned index = if_nametoindex(ifr.ifr_name);
  if (index == 0) return Fail(setupError("interface index: " + errnoText(errno)));
  netlink nl;
  if (auto r = nl.open(); !r) return std::unexpected(r.error());
  if (auto r = checkOverlap(nl, *plan, index); !r) return std::unexpected(r.error());
  if (auto r = clearAddresses(nl, index); !r) return std::unexpected(r.error());
  if (auto r = configure(nl, *plan, index); !r) return std::unexpected(r.error());
  return adapter;
}

}  // namespace corvane::adapter
