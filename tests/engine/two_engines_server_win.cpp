/*
 * Reads the server address only from CORVANE_TEST_SERVER; if it is unset, url is empty.
 */
#include <cstdlib>

#include "two_engines_server.h"

namespace corvane::engine {

TestServer OpenTestServer() {
  const char* url = std::getenv("CORVANE_TEST_SERVER");
  return {url ? url : "", nullptr};
}

}  // namespace corvane::engine
