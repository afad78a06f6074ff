// The yardstick for bench/tunnel: a TUN interface joined to one UDP peer with no crypto and
// no framing, one read and one sendto per packet each way. Whatever the tunnel costs beyond
// this is the price of its own work.
//
//   tun_forwarder IFNAME LOCAL-IP:PORT PEER-IP:PORT
//
// Creates IFNAME (the caller gives it an address, MTU and "up"), prints "ready" and forwards
// until SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool parse(const std::string& text, sockaddr_in& sa) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr) == 1;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in local{}, peer{};
  if (argc != 4 || !parse(argv[2], local) || !parse(argv[3], peer)) {
    std::fprintf(stderr, "usage: tun_forwarder IFNAME LOCAL-IP:PORT PEER-IP:PORT\n");
    return 2;
  }
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) die("/dev/net/tun");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun, TUNSETIFF, &ifr) < 0) die("TUNSETIFF");

  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0) die("socket");
  int size = 4 * 1024 * 1024;  // as the tunnel asks for
  setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) die("bind");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the threads, which inherit it
  std::thread([&] {
    unsigned char buf[2048];
    for (;;) {
      ssize_t n = recv(udp, buf, sizeof buf, 0);
      if (n > 0) (void)!write(tun, buf, static_cast<size_t>(n));
    }
  }).detach();

  std::thread([&] {
    unsigned char buf[2048];
    for (;;) {
      ssize_t n = read(tun, buf, sizeof buf);
      if (n > 0) sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
  }).detach();
  std::puts("ready");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
