#include "server/api.h"

#include <vector>

#include "base/log.h"
#include "server/state_util.h"

namespace corvane::server {
namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string queryValue(std::string_view query, std::string_view name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return PercentDecode(pair.substr(eq + 1)).value_or("");
    pos = amp + 1;
  }
  return "";
}

// The decoded segments after "/api/" (a trailing "/" dropped); nullopt for a malformed
// escape or a path elsewhere.
std::optional<std::vector<std::string>> routeOf(std::string_view path) {
  if (!path.starts_with("/api/")) return std::nullopt;
  std::vector<std::string> seg;
  for (auto s : splitPath(path.substr(5))) {
    auto d = PercentDecode(s);
    if (!d) return std::nullopt;
    seg.push_back(std::move(*d));
  }
  if (!seg.empty() && seg.back().empty()) seg.pop_back();
  return seg;
}

APIResponse fromResult(const Result<json>& r) {
  if (r) return {200, r->dump(-1, ' ', false, json::error_handler_t::replace)};
  if (r.error().IsAPI()) return ErrorResponse(r.error().Status(), r.error().Text());
  log::Warn("server_error", {{"error", r.error().Text()}});
  return ErrorResponse(500, "Внутренняя ошибка сервера");
}

}  // namespace

APIResponse ErrorResponse(int status, std::string_view message) {
  return {status, json{{"error", std::string(message)}}.dump()};
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string LogPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // The route is what the API decodes; a malformed escape leaves nothing safe to show.
  auto decoded = PercentDecode(path);
  if (!decoded) return path.starts_with("/api/") ? "/api/…" : "/…";
  if (decoded->starts_with("/api/invite/")) return "/api/invite/…";
  return std::string(path);
}

bool API::Slow(const APIRequest& r) {
  if (r.Method != "POST") return false;
  auto seg = routeOf(r.Target.substr(0, r.Target.find('?')));
  if (!seg) return false;
  return (seg->size() == 1 && (*seg)[0] == "networks") ||
         (seg->size() == 3 && (*seg)[0] == "networks" && !(*seg)[1].empty() && (*seg)[2] == "join");
}

APIResponse API::Handle(const APIRequest& r) {
  std::string_view target = r.Target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q), query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (!path.starts_with("/api/")) return ErrorResponse(404, "Не найдено");
  auto route = routeOf(path);
  if (!route) return ErrorResponse(400, kBadRequest);
  const std::vector<std::string>& seg = *route;
  const std::string_view m = r.Method;
  const size_t n = seg.size();
  auto is = [&](std::initializer_list<std::string_view> pattern) {
    if (pattern.size() != n) return false;
    size_t i = 0;
    for (auto p : pattern) {
      if (p != "*" && p != seg[i]) return false;
      if (p == "*" && seg[i].empty()) return false;
      i++;
    }
    return true;
  };

  json body = json::object();
  auto parseBody = [&]() -> bool {
    if (r.Body.empty()) return true;
    body = json::parse(r.Body.begin(), r.Body.end(), nullptr, false);
    return !body.is_discarded() && body.is_object();
  };
  auto withBody = [&](auto op) -> APIResponse {
    if (!parseBody()) return ErrorResponse(400, "Некорректный JSON в запросе");
    return fromResult(op());
  };
  // Methods allowed on each known path; anything else on it is 405.
  auto wrongMethod = [] { return ErrorResponse(405, "Метод не поддерживается"); };

  if (is({"auth", "device", "challenge"}))
    return m == "POST" ? withBody([&] { return state_.DeviceChallenge(body); }) : wrongMethod();
  if (is({"auth", "device"}))
    return m == "POST" ? withBody([&] { return state_.DeviceAccess(body, r.Remote); }) : wrongMethod();
  if (is({"auth", "refresh"})) return m == "POST" ? withBody([&] { return state_.Refresh(body); }) : wrongMethod();

  bool known = is({"devices", "*", "challenge"}) || is({"devices", "*", "session"}) ||
               is({"devices", "*", "heartbeat"}) || is({"networks", "state"}) || is({"networks"}) ||
               is({"networks", "*"}) || is({"networks", "*", "members"}) || is({"networks", "*", "join"}) ||
               is({"networks", "*", "leave"}) || is({"networks", "*", "members", "*"}) ||
               is({"networks", "*", "members", "*", "block"}) || is({"networks", "*", "members", "*", "approve"}) ||
               is({"invite", "*"}) || is({"invite"});
  if (!known) return ErrorResponse(404, "Не найдено");

  auto caller = state_.Authenticate(r.Authorization);
  if (!caller) return fromResult(std::unexpected(caller.error()));
  const Caller& c = *caller;

  if (is({"devices", "*", "challenge"}))
    return m == "POST" ? withBody([&] { return state_.SessionChallenge(c, seg[1]); }) : wrongMethod();
  if (is({"devices", "*", "session"})) {
    if (m == "POST") return withBody([&] { return state_.StartSession(c, seg[1], body); });
    if (m == "DELETE") return withBody([&] { return state_.EndSession(c, seg[1], body); });
    return wrongMethod();
  }
  if (is({"devices", "*", "heartbeat"}))
    return m == "POST" ? withBody([&] { return state_.Heartbeat(c, seg[1], body); }) : wrongMethod();
  if (is({"networks", "state"}) && m == "GET") return fromResult(state_.NetworkState(c, queryValue(query, "device_id")));
  if (is({"networks"})) return m == "POST" ? withBody([&] { return state_.CreateNetwork(c, body); }) : wrongMethod();
  if (is({"networks", "*"}))
    return m == "DELETE" ? fromResult(state_.DeleteNetwork(c, seg[1])) : wrongMethod();
  if (is({"networks", "*", "members"}))
    return m == "GET" ? fromResult(state_.Members(c, seg[1])) : wrongMethod();
  if (is({"networks", "*", "join"}))
    return m == "POST" ? withBody([&] { return state_.Join(c, seg[1], body); }) : wrongMethod();
  if (is({"networks", "*", "leave"}))
    return m == "POST" ? withBody([&] { return state_.Leave(c, seg[1], body); }) : wrongMethod();
  if (is({"networks", "*", "members", "*"}))
    return m == "DELETE" ? fromResult(state_.ActOnMember(c, seg[1], seg[3], State::MemberAction::Remove))
                         : wrongMethod();
  if (is({"networks", "*", "members", "*", "block"}))
    return m == "POST" ? fromResult(state_.ActOnMember(c, seg[1], seg[3], State::MemberAction::Block)) : wrongMethod();
  if (is({"networks", "*", "members", "*", "approve"}))
    return m == "POST" ? fromResult(state_.ActOnMember(c, seg[1], seg[3], State::MemberAction::Approve))
                       : wrongMethod();
  if (is({"invite", "*"})) return m == "GET" ? fromResult(state_.InviteLookup(c, seg[1])) : wrongMethod();
  if (is({"invite"})) return m == "POST" ? withBody([&] { return state_.Invite(c, body); }) : wrongMethod();
  return wrongMethod();
}

}  // namespace corvane::server
