#include <gtest/gtest.h>

#include "adapter/adapter.h"

namespace corvane::adapter {
namespace {

// Until Wintun is part of the build, a valid network gets a plain refusal that says so.
TEST(WindowsAdapter, SaysWintunIsNotInThisBuild) {
  model::Network n;
  n.ID = "0123abcd-1111-2222-3333-444455556666";
  n.Subnet = "10.1.2.0/24";
  n.IP = "10.1.2.3";
  auto made = NewAdapter(n);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Text().find("Wintun"), std::string::npos) << made.error().Text();
}

}  // namespace
}  // namespace corvane::adapter
