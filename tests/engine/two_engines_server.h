// Where the two-engine test finds its corvane-server.
#pragma once

#include <memory>
#include <string>

namespace corvane::engine {

struct TestServer {
  std::string url;  // empty when there is none
  std::shared_ptr<void> keep;  // a server in this process, stopped with the last copy
};

// The server named by CORVANE_TEST_SERVER (with_server.sh sets it). Without it, Linux starts
// one in this process; elsewhere there is none.
TestServer OpenTestServer();

}  // namespace corvane::engine
