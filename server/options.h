// The command line of corvane-server.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::server {

struct Options {
  std::string Listen = "127.0.0.1:8080";
  std::string TLSCert, TLSKey;
  std::string Relay = "127.0.0.1:3479";
  std::string STUN = "127.0.0.1:3478";
  std::string PublicHost;  // empty: the relay's own host
  std::string DB;          // empty: in memory
  std::string Downloads;   // empty: nothing is served under /downloads/
  std::string Subnets = "10.77.0.0/16";
  bool Help = false;
};

// "--flag value" or "--flag=value" (one or two dashes). Errors name the problem.
Result<Options> ParseOptions(const std::vector<std::string>& args);
std::string Usage();

}  // namespace corvane::server
