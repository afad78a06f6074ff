#include "model/records.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace corvane::model {

using nlohmann::json;

// ---- Time ----------------------------------------------------------------------------

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  t.seconds_ = seconds + nanos / 1000000000;
  t.nanos_ = nanos % 1000000000;
  if (t.nanos_ < 0) {
    t.nanos_ += 1000000000;
    t.seconds_ -= 1;
  }
  return t;
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto s = std::chrono::floor<std::chrono::seconds>(ns);
  return FromUnix(s.count(), static_cast<int32_t>((ns - s).count()));
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<Time> Time::Parse(std::string_view s) {
  const auto bad = [&] { return Fail("invalid RFC 3339 time \"" + std::string(s) + "\""); };
  int year, month, day, hour, minute, second;
  // 2006-01-02T15:04:05
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  if (hour > 23 || minute > 59 || second > 59) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return bad();

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }

  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos);
}

std::string Time::Format() const {
  int64_t days = seconds_ / 86400, rest = seconds_ % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out = buf;
  if (nanos_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos_));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

// ---- reading ------------------------------------------------------------------------

namespace {

Status read(const json& v, std::string& out) {
  if (!v.is_string()) return Fail("expected a string");
  out = v.get_ref<const std::string&>();
  return Ok();
}

Status read(const json& v, bool& out) {
  if (!v.is_boolean()) return Fail("expected true or false");
  out = v.get<bool>();
  return Ok();
}

Status read(const json& v, int64_t& out) {
  // Only integer literals in the range of int64 ("1.0" and "1e3" are refused too).
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail("integer out of range");
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  if (!v.is_number_integer()) return Fail("expected an integer");
  out = v.get<int64_t>();
  return Ok();
}

Status read(const json& v, Time& out) {
  if (!v.is_string()) return Fail("expected an RFC 3339 time");
  auto t = Time::Parse(v.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status read(const json& v, User& out);
Status read(const json& v, Device& out);
Status read(const json& v, Network& out);
Status read(const json& v, Peer& out);
Status read(const json& v, NetworkView& out);

template <class T>
Status read(const json& v, std::vector<T>& out) {
  if (!v.is_array()) return Fail("expected a list");
  out.clear();
  out.reserve(v.size());
  for (const json& item : v) {
    T rec{};
    if (!item.is_null()) {
      if (auto s = read(item, rec); !s) return s;
    }
    out.push_back(std::move(rec));
  }
  return Ok();
}

// Reads the members of one object, stopping at the first bad one.
class Members {
 public:
  explicit Members(const json& obj) : obj_(obj) {
    if (!obj.is_object()) status_ = Fail("expected an object");
  }
  template <class T>
  Members& operator()(const char* name, T& out) {
    if (!status_) return *this;
    auto it = obj_.find(name);
    if (it == obj_.end() || it->is_null()) return *this;
    if (auto s = read(*it, out); !s) status_ = Fail(Error::Wrap(std::string("member \"") + name + "\": ", s.error()));
    return *this;
  }
  Status Done() { return status_; }

 private:
  const json& obj_;
  Status status_;
};

Status read(const json& v, User& u) {
  return Members(v)("id", u.ID)("email", u.Email)("name", u.Name)("admin", u.Admin)("blocked", u.Blocked).Done();
}

Status read(const json& v, Tokens& t) {
  return Members(v)("access_token", t.Access)("refresh_token", t.Refresh)("user", t.User).Done();
}

Status read(const json& v, Device& d) {
  return Members(v)("id", d.ID)("user_id", d.UserID)("name", d.Name)("public_key", d.PublicKey)("blocked", d.Blocked)
      .Done();
}

Status read(const json& v, DeviceAccess& a) {
  return Members(v)("access_token", a.Access)("refresh_token", a.Refresh)("user", a.User)("device", a.Device).Done();
}

Status read(const json& v, Network& n) {
  return Members(v)("id", n.ID)("name", n.Name)("description", n.Description)("owner_id", n.OwnerID)(
             "subnet", n.Subnet)("mode", n.Mode)("max_members", n.MaxMembers)("blocked", n.Blocked)(
             "status", n.Status)("virtual_ip", n.IP)("members", n.Members)
      .Done();
}

Status read(const json& v, Peer& p) {
  return Members(v)("id", p.ID)("user_id", p.UserID)("name", p.Name)("user_name", p.UserName)("virtual_ip", p.IP)(
             "public_key", p.PublicKey)("ephemeral_key", p.EphemeralKey)("session_signature", p.SessionSignature)(
             "session_challenge", p.SessionChallenge)("endpoint", p.Endpoint)("local_endpoint", p.LocalEndpoint)(
             "online", p.Online)("status", p.Status)("last_seen", p.LastSeen)("version", p.Version)
      .Done();
}

Status read(const json& v, NetworkView& n) { return Members(v)("network", n.Network)("peers", n.Peers).Done(); }

Status read(const json& v, TunnelSession& t) {
  return Members(v)("relay_address", t.RelayAddress)("stun_address", t.STUNAddress)("relay_key", t.RelayKey)(
             "generation", t.Generation)("network", t.Network)("peers", t.Peers)
      .Done();
}

// ---- writing ------------------------------------------------------------------------

json write(const Time& v) { return v.Format(); }
json write(const Peer& p);
json write(const NetworkView& n);

json write(const User& u) {
  return {{"id", u.ID}, {"email", u.Email}, {"name", u.Name}, {"admin", u.Admin}, {"blocked", u.Blocked}};
}

json write(const Tokens& t) {
  return {{"access_token", t.Access}, {"refresh_token", t.Refresh}, {"user", write(t.User)}};
}

json write(const Device& d) {
  return {{"id", d.ID}, {"user_id", d.UserID}, {"name", d.Name}, {"public_key", d.PublicKey}, {"blocked", d.Blocked}};
}

json write(const DeviceAccess& a) {
  return {{"access_token", a.Access}, {"refresh_token", a.Refresh}, {"user", write(a.User)}, {"device", write(a.Device)}};
}

json write(const Network& n) {
  return {{"id", n.ID},         {"name", n.Name},     {"description", n.Description},
          {"owner_id", n.OwnerID}, {"subnet", n.Subnet}, {"mode", n.Mode},
          {"max_members", n.MaxMembers}, {"blocked", n.Blocked}, {"status", n.Status},
          {"virtual_ip", n.IP}, {"members", n.Members}};
}

json write(const Peer& p) {
  return {{"id", p.ID},
          {"user_id", p.UserID},
          {"name", p.Name},
          {"user_name", p.UserName},
          {"virtual_ip", p.IP},
          {"public_key", p.PublicKey},
          {"ephemeral_key", p.EphemeralKey},
          {"session_signature", p.SessionSignature},
          {"session_challenge", p.SessionChallenge},
          {"endpoint", p.Endpoint},
          {"local_endpoint", p.LocalEndpoint},
          {"online", p.Online},
          {"status", p.Status},
          {"last_seen", write(p.LastSeen)},
          {"version", p.Version}};
}

template <class T>
json write(const std::vector<T>& list) {
  json out = json::array();
  for (const T& item : list) out.push_back(write(item));
  return out;
}

json write(const NetworkView& n) { return {{"network", write(n.Network)}, {"peers", write(n.Peers)}}; }

json write(const TunnelSession& t) {
  return {{"relay_address", t.RelayAddress}, {"stun_address", t.STUNAddress}, {"relay_key", t.RelayKey},
          {"generation", t.Generation},       {"network", write(t.Network)},  {"peers", write(t.Peers)}};
}

}  // namespace

template <class T>
Result<T> FromJSON(const json& j) {
  T out{};
  if (j.is_null()) return out;
  if (auto s = read(j, out); !s) return std::unexpected(s.error());
  return out;
}

template <class T>
json ToJSON(const T& value) {
  return write(value);
}

#define CORVANE_MODEL_RECORD(T)                  \
  template Result<T> FromJSON<T>(const json&); \
  template json ToJSON<T>(const T&);
CORVANE_MODEL_RECORD(User)
CORVANE_MODEL_RECORD(Tokens)
CORVANE_MODEL_RECORD(Device)
CORVANE_MODEL_RECORD(DeviceAccess)
CORVANE_MODEL_RECORD(Network)
CORVANE_MODEL_RECORD(Peer)
CORVANE_MODEL_RECORD(NetworkView)
CORVANE_MODEL_RECORD(TunnelSession)
CORVANE_MODEL_RECORD(std::vector<Peer>)
CORVANE_MODEL_RECORD(std::vector<NetworkView>)
CORVANE_MODEL_RECORD(std::vector<Network>)
#undef CORVANE_MODEL_RECORD

}  // namespace corvane::model
