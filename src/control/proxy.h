// Which proxy a request uses, from HTTPS_PROXY, HTTP_PROXY and NO_PROXY (or their lower-case
// forms; the upper-case one wins when both are set). Shared by both transports so they
// decide alike. Pure apart from reading the environment; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::control {

using Getenv = std::function<std::string(const char* name)>;

// The proxy URL ("http://host:port", scheme added when missing) for a request to `url`, or
// empty for a direct connection. https requests use HTTPS_PROXY only, http requests
// HTTP_PROXY only. Loopback hosts are never proxied. NO_PROXY is a comma-separated list of
// "*", IP addresses, CIDR ranges and domains (optionally with a leading "." or "*." and a
// ":port"); a domain also matches its subdomains.
std::string ProxyFor(std::string_view url, const Getenv& getenv);
std::string ProxyFor(std::string_view url);  // the process environment

}  // namespace corvane::control
