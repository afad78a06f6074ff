/*
 * Uses CORVANE_TEST_SERVER when it is set and non-empty; otherwise starts an in-process LiveServer
 * that keep holds alive.
 */
#include <cstdlib>

#include "harness.h"
#include "two_engines_server.h"

namespace corvane::engine {

TestServer OpenTestServer() {
  if (const char* url = std::getenv("CORVANE_TEST_SERVER"); url && *url) return {url, nullptr};
  auto server = std::make_shared<server::testing::LiveServer>();
  return {server->URL(), server};
}

}  // namespace corvane::engine
