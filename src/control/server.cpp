#include "control/server.h"

#include "control/text.h"
#include "control/url.h"

#ifndef CORVANE_DEFAULT_SERVER
#error "CORVANE_DEFAULT_SERVER must be set by the build"
#endif

namespace corvane::control {

std::string_view DefaultServerDomain() { return CORVANE_DEFAULT_SERVER; }

Result<std::string> NormalizeServer(std::string_view input) {
  std::string text = TrimSpace(input);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return Fail("Укажите домен сервера, например " + std::string(DefaultServerDomain()));
  if (text.find("://") == std::string::npos) text = "https://" + text;

  auto u = ParseURL(text);
  if (!u || u->host.empty() || u->hasUser || !u->query.empty() || !u->fragment.empty() ||
      !(u->path.empty() || u->path == "/api"))
    return Fail("Укажите только домен сервера и, при необходимости, порт");

  std::string scheme = ToLower(u->scheme);
  u->host = ToLower(u->host);
  if (scheme != "http" && scheme != "https") return Fail("Сервер должен использовать HTTPS");
  if (scheme == "https" && u->port == "443") u->port.clear();
  // An IPv6 literal is always written in brackets; ParseURL only accepts it that way.
  return scheme + "://" + u->HostPort();
}

}  // namespace corvane::control
