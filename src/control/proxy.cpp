#include "control/proxy.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "control/text.h"
#include "control/url.h"

namespace corvane::control {
namespace {

std::string firstSet(const Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t c = s.find(',');
    std::string item = ToLower(TrimSpace(s.substr(0, c)));
    if (!item.empty()) out.push_back(item);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// Both addresses as 16 bytes (IPv4 mapped) so one comparison serves both families.
bool ipBytes(std::string_view s, std::array<uint8_t, 16>& out) {
  if (auto v4 = ParseIPv4(s)) {
    out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]};
    return true;
  }
  if (auto v6 = ParseIPv6(s)) {
    out = *v6;
    return true;
  }
  return false;
}

bool inCIDR(std::string_view cidr, const std::array<uint8_t, 16>& ip) {
  size_t slash = cidr.find('/');
  std::array<uint8_t, 16> net;
  if (!ipBytes(cidr.substr(0, slash), net)) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return false;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (ParseIPv4(cidr.substr(0, slash))) bits += 96;
  if (bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((net[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

bool bypass(const std::string& noProxy, const std::string& host, const std::string& port) {
  std::array<uint8_t, 16> ip;
  bool isIP = ipBytes(host, ip);
  for (std::string entry : splitList(noProxy)) {
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (isIP && inCIDR(entry, ip)) return true;
      continue;
    }
    // Split an optional port off the entry ("[::1]:80", "host:80", "::1").
    std::string entryPort;
    if (entry.starts_with("[")) {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t c = entry.find(':');
      entryPort = entry.substr(c + 1);
      entry.resize(c);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    std::array<uint8_t, 16> entryIP;
    if (ipBytes(entry, entryIP)) {
      if (isIP && entryIP == ip) return true;
      continue;
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      if (host.size() > entry.size() && host.ends_with(entry)) return true;
      continue;
    }
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

std::string ProxyFor(std::string_view url, const Getenv& getenv) {
  auto u = ParseURL(url);
  if (!u) return {};
  std::string scheme = ToLower(u->scheme);
  std::string proxy = scheme == "https" ? firstSet(getenv, "HTTPS_PROXY", "https_proxy")
                                        : scheme == "http" ? firstSet(getenv, "HTTP_PROXY", "http_proxy") : "";
  proxy = TrimSpace(proxy);
  if (proxy.empty()) return {};
  std::string host = ToLower(u->host);
  while (host.ends_with(".")) host.pop_back();
  if (IsLoopbackHost(host)) return {};
  std::string port = u->port.empty() ? (scheme == "https" ? "443" : "80") : u->port;
  if (bypass(firstSet(getenv, "NO_PROXY", "no_proxy"), host, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string ProxyFor(std::string_view url) {
  return ProxyFor(url, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
}

}  // namespace corvane::control
