// Parse and IPv4 run on every datagram: they must not allocate on the way through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/channel.h"
#include "protocol/packet.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
  allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::protocol {
namespace {

TEST(Allocation, ParseAndIPv4AllocateNothing) {
  auto a = *crypto::X25519Generate();
  auto b = *crypto::X25519Generate();
  ID net, x, y;
  x.bytes[0] = 1;
  y.bytes[0] = 2;
  auto c = *NewChannel(a.privateKey, b.publicKey, net, x, y);
  Bytes packet(1280, 0);
  packet[0] = 0x45;
  WriteBE16(packet.data() + 2, 1280);
  Bytes d = *c->Seal(KindData, packet);

  const long before = allocations.load();
  for (int i = 0; i < 100; i++) {
    auto h = Parse(d);
    auto ip = IPv4(packet);
    ASSERT_TRUE(h && ip);
  }
  EXPECT_EQ(allocations.load() - before, 0);

  // Seal allocates the datagram and nothing else.
  const long beforeSeal = allocations.load();
  auto sealed = c->Seal(KindData, packet);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(allocations.load() - beforeSeal, 1);
}

}  // namespace
}  // namespace corvane::protocol
