#include "store/store.h"

#include <nlohmann/json.hpp>

namespace corvane::store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The decoder's own wording, without the library's "[json.exception.…] " tag.
std::string decoderText(const std::exception& e) {
  std::string s = e.what();
  if (!s.empty() && s[0] == '[') {
    auto end = s.find("] ");
    if (end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

Error mismatch(const json& v, std::string_view where, std::string_view want) {
  return Error("json: cannot decode " + std::string(typeName(v)) + " into " + std::string(where) + " of type " +
               std::string(want));
}

// A null member leaves the target as it is, like a missing one.
Status readString(const json& obj, const char* name, std::string_view where, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(mismatch(*it, where, "string"));
  out = it->get<std::string>();
  return Ok();
}

Status readBool(const json& obj, const char* name, std::string_view where, bool& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(mismatch(*it, where, "bool"));
  out = it->get<bool>();
  return Ok();
}

Status readProfile(const json& v, Profile& p) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(mismatch(v, "Config.Profiles", "Profile"));
  if (auto s = readString(v, "device_id", "Profile.device_id", p.DeviceID); !s) return s;
  if (auto s = readString(v, "private_key", "Profile.private_key", p.PrivateKey); !s) return s;
  if (auto s = readString(v, "refresh_token", "Profile.refresh_token", p.Refresh); !s) return s;
  auto it = v.find("peer_keys");
  if (it == v.end()) return Ok();
  if (it->is_null()) {
    p.PeerKeys.reset();
    return Ok();
  }
  if (!it->is_object()) return Fail(mismatch(*it, "Profile.peer_keys", "map[string]string"));
  if (!p.PeerKeys) p.PeerKeys.emplace();
  for (const auto& [k, key] : it->items()) {
    if (key.is_null()) {
      (*p.PeerKeys)[k] = "";
      continue;
    }
    if (!key.is_string()) return Fail(mismatch(key, "Profile.peer_keys", "string"));
    (*p.PeerKeys)[k] = key.get<std::string>();
  }
  return Ok();
}

}  // namespace

Store::Store(Config data, SaveHook save) : data_(std::move(data)), save_(std::move(save)) {}

Config Store::Snapshot() const {
  std::lock_guard lk(mu);
  return data_;  // value members all the way down: the copy shares nothing
}

Status Store::Update(const std::function<void(Config&)>& edit) {
  std::lock_guard lk(mu);
  Config next = data_;
  edit(next);
  if (save_) {
    if (auto s = save_(next); !s) return s;
  }
  data_ = std::move(next);
  return Ok();
}

Config DefaultConfig() {
  Config c;
  c.DeviceName = DefaultDeviceName();
  c.Theme = "dark";
  c.AutoConnect = true;
  c.Profiles.emplace();
  return c;
}

std::string EncodeConfig(const Config& c) {
  ordered_json j = ordered_json::object();
  j["Server"] = c.Server;
  j["Email"] = c.Email;
  j["DeviceName"] = c.DeviceName;
  j["Theme"] = c.Theme;
  j["AutoConnect"] = c.AutoConnect;
  j["NetworkID"] = c.NetworkID;
  if (!c.Profiles) {
    j["Profiles"] = nullptr;
  } else {
    ordered_json profiles = ordered_json::object();
    // std::map orders std::string keys by unsigned byte value.
    for (const auto& [key, p] : *c.Profiles) {
      ordered_json pj = ordered_json::object();
      pj["device_id"] = p.DeviceID;
      pj["private_key"] = p.PrivateKey;
      pj["refresh_token"] = p.Refresh;
      if (!p.PeerKeys) {
        pj["peer_keys"] = nullptr;
      } else {
        ordered_json keys = ordered_json::object();
        for (const auto& [id, k] : *p.PeerKeys) keys[id] = k;
        pj["peer_keys"] = std::move(keys);
      }
      profiles[key] = std::move(pj);
    }
    j["Profiles"] = std::move(profiles);
  }
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<Config> DecodeConfig(std::string_view text, Config base) {
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    return Fail(decoderText(e));
  }
  if (j.is_null()) return base;
  if (!j.is_object()) return Fail(mismatch(j, "Config", "Config"));
  Config& c = base;
  for (auto [name, field] : {std::pair<const char*, std::string*>{"Server", &c.Server},
                             {"Email", &c.Email},
                             {"DeviceName", &c.DeviceName},
                             {"Theme", &c.Theme},
                             {"NetworkID", &c.NetworkID}}) {
    if (auto s = readString(j, name, std::string("Config.") + name, *field); !s) return std::unexpected(s.error());
  }
  if (auto s = readBool(j, "AutoConnect", "Config.AutoConnect", c.AutoConnect); !s) return std::unexpected(s.error());
  auto it = j.find("Profiles");
  if (it != j.end()) {
    if (it->is_null()) {
      c.Profiles.reset();
    } else if (!it->is_object()) {
      return Fail(mismatch(*it, "Config.Profiles", "map[string]Profile"));
    } else {
      if (!c.Profiles) c.Profiles.emplace();
      for (const auto& [key, pv] : it->items()) {
        Profile p;  // each entry decodes from scratch
        if (auto s = readProfile(pv, p); !s) return std::unexpected(s.error());
        (*c.Profiles)[key] = std::move(p);
      }
    }
  }
  return base;
}

}  // namespace corvane::store
