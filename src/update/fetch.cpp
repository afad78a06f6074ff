#include "update/fetch.h"

#include "update/update.h"

namespace corvane::update {
namespace {

bool hasScheme(std::string_view ref) {
  size_t colon = ref.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; i++) {
    char c = ref[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) in.remove_prefix(3);
    else if (in.starts_with("./")) in.remove_prefix(2);
    else if (in.starts_with("/./")) in.remove_prefix(2);
    else if (in == "/.") in = "/";
    else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") in = {};
    else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

std::string urlText(const control::URL& u) {
  return u.scheme + "://" + u.HostPort() + (u.path.empty() ? "/" : u.path) + (u.query.empty() ? "" : "?" + u.query);
}

Result<std::string> resolveReference(const control::URL& base, std::string_view ref) {
  for (char c : ref)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("некорректный адрес перенаправления");
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (hasScheme(ref) || ref.starts_with("//")) {
    auto u = control::ParseURL(hasScheme(ref) ? std::string(ref) : base.scheme + ":" + std::string(ref));
    if (!u) return std::unexpected(u.error());
    u->path = removeDotSegments(u->path);
    u->hasUser = false;
    return urlText(*u);
  }
  control::URL u = base;
  u.hasUser = false;
  std::string_view path = ref, query;
  bool hasQuery = false;
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    path = ref.substr(0, q);
    query = ref.substr(q + 1);
    hasQuery = true;
  }
  if (path.empty()) {
    if (hasQuery) u.query = std::string(query);
  } else {
    std::string merged;
    if (path.starts_with('/')) {
      merged = std::string(path);
    } else {
      std::string_view dir = base.path.empty() ? std::string_view("/") : std::string_view(base.path);
      merged = std::string(dir.substr(0, dir.rfind('/') + 1)) + std::string(path);
    }
    u.path = removeDotSegments(merged);
    u.query = std::string(query);
  }
  return urlText(u);
}

control::HTTPOptions httpOptions(size_t maxBody) {
  control::HTTPOptions o;
  o.timeout = std::chrono::milliseconds(0);
  o.maxBody = maxBody;
  o.proxy = false;
  return o;
}

Status followAny(const control::URL&, const control::URL& target, int made) {
  if (target.scheme != "http" && target.scheme != "https") return Fail("перенаправление на неподдерживаемую схему");
  if (made > 10) return Fail("слишком много перенаправлений");
  return Ok();
}

Status followSameHost(const control::URL& from, const control::URL& target, int made) {
  if (target.scheme != "https" || target.HostPort() != from.HostPort() || made >= kMaxRequests)
    return Fail(std::string("обновление: ") + kRedirectRejectedText);
  return Ok();
}

Result<control::HTTPResponse> fetch(const Context& ctx, control::HTTPClient& client, const std::string& url,
                                    const RedirectPolicy& policy) {
  std::string current = url;
  for (int made = 1;; made++) {
    auto from = control::ParseURL(current);
    if (!from) return std::unexpected(from.error());
    control::HTTPRequest req;
    req.method = "GET";
    req.url = current;
    auto resp = client.Do(ctx, req);
    if (!resp || !isRedirect(resp->status) || resp->location.empty()) return resp;
    auto next = resolveReference(*from, resp->location);
    if (!next) return std::unexpected(next.error());
    auto target = control::ParseURL(*next);
    if (!target) return std::unexpected(target.error());
    if (auto ok = policy(*from, *target, made); !ok) return std::unexpected(ok.error());
    current = std::move(*next);
  }
}

}  // namespace corvane::update
