#include "adapter/plan.h"

#include <gtest/gtest.h>

#include "adapter/adapter.h"

namespace corvane::adapter {
namespace {

constexpr const char* kID = "0123abcd-1111-2222-3333-444455556666";

model::Network network(std::string id, std::string subnet, std::string ip) {
  model::Network n;
  n.ID = std::move(id);
  n.Subnet = std::move(subnet);
  n.IP = std::move(ip);
  return n;
}

struct Refused {
  const char* id;
  const char* subnet;
  const char* ip;
  const char* text;
};

// Every refusal happens before anything of the system is touched, so NewAdapter gives the
// same texts without privileges on every platform.
TEST(AdapterPlan, RefusesBadNetworks) {
  const Refused cases[] = {
      {"not-an-id", "10.1.2.0/24", "10.1.2.3", "invalid UUID"},
      {"0123abcd-1111-2222-3333-44445555666", "10.1.2.0/24", "10.1.2.3", "invalid UUID"},
      {kID, "10.1.2.0/24", "10.1.3.3", kBadAddressText},    // outside the subnet
      {kID, "10.1.2.0/24", "", kBadAddressText},            // missing
      {kID, "10.1.2.0/24", "fd00::3", kBadAddressText},     // IPv6
      {kID, "fd00::/64", "fd00::3", kBadAddressText},       // IPv6 network
      {kID, "10.1.2.0", "10.1.2.3", kBadAddressText},       // no prefix length
      {kID, "10.1.2.0/33", "10.1.2.3", kBadAddressText},
      {kID, "10.1.2.0/", "10.1.2.3", kBadAddressText},
      {kID, "10.1.2.0/2x", "10.1.2.3", kBadAddressText},
      {kID, "10.1.2.0/24", "10.01.2.3", kBadAddressText},   // leading zero
      {kID, "10.1.2.0/24", "10.1.2.256", kBadAddressText},
      {kID, "10.1.2.0/24", "10.1.2", kBadAddressText},
      {kID, "10.1.2.0/24", "10.1.2.3 ", kBadAddressText},
      {kID, "10.1.2.0/24", "::ffff:10.1.3.3", kBadAddressText},
      {kID, "10.1.2.0/24", "1::2::ffff:10.1.2.3", kBadAddressText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.subnet + " " + c.ip);
    auto plan = PlanAdapter(network(c.id, c.subnet, c.ip));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Text(), c.text);
    auto made = NewAdapter(network(c.id, c.subnet, c.ip));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), c.text);
  }
}

struct Accepted {
  const char* subnet;
  const char* ip;
  IPv4 address;
  IPv4 base;
  int bits;
};

TEST(AdapterPlan, AcceptsIPv4InsideItsSubnet) {
  const Accepted cases[] = {
      {"10.1.2.0/24", "10.1.2.3", {10, 1, 2, 3}, {10, 1, 2, 0}, 24},
      {"10.1.0.0/16", "10.1.200.7", {10, 1, 200, 7}, {10, 1, 0, 0}, 16},
      {"10.1.2.77/24", "10.1.2.3", {10, 1, 2, 3}, {10, 1, 2, 0}, 24},  // host bits ignored
      {"10.1.2.0/24", "::ffff:10.1.2.3", {10, 1, 2, 3}, {10, 1, 2, 0}, 24},
      {"10.1.2.0/24", "0:0:0:0:0:FFFF:0a01:0203", {10, 1, 2, 3}, {10, 1, 2, 0}, 24},
      {"::ffff:10.1.0.0/112", "10.1.9.9", {10, 1, 9, 9}, {10, 1, 0, 0}, 16},
      {"0.0.0.0/0", "192.168.5.1", {192, 168, 5, 1}, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subnet) + " " + c.ip);
    auto plan = PlanAdapter(network("0123ABCD-1111-2222-3333-444455556666", c.subnet, c.ip));
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->ip, c.address);
    EXPECT_EQ(plan->subnet, c.base);
    EXPECT_EQ(plan->subnetBits, c.bits);
    EXPECT_EQ(plan->namePart, "0123ABCD");  // as the server wrote it
    EXPECT_EQ(plan->id.String(), kID);
  }
}

TEST(AdapterPlan, FormatsIPv4) { EXPECT_EQ(FormatIPv4({10, 0, 255, 1}), "10.0.255.1"); }

}  // namespace
}  // namespace corvane::adapter
