// Small helpers shared by the State sources: refusals, request members, random values.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "protocol/id.h"

namespace corvane::server {

inline std::unexpected<Error> Refuse(int status, std::string message) {
  return std::unexpected(Error::API(status, std::move(message)));
}

inline constexpr const char* kBadRequest = "Некорректный запрос";

// A wait as the refusals name it: whole minutes, rounded up.
inline std::string Minutes(std::chrono::seconds s) { return std::to_string((s.count() + 59) / 60) + " мин."; }

// A text member: absent or null gives "", another type is a bad request.
inline Result<std::string> TextMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Refuse(400, kBadRequest);
  return it->get<std::string>();
}

// An integer member: absent or null gives 0.
inline Result<int64_t> IntMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return Refuse(400, kBadRequest);
  return it->get<int64_t>();
}

// A fresh random (version 4) UUID.
inline Result<protocol::ID> NewID() {
  protocol::ID id;
  if (auto st = crypto::RandomBytes(id.bytes); !st) return std::unexpected(st.error());
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

// n random bytes as unpadded URL-safe Base64.
inline Result<std::string> RandomText(size_t n) {
  Bytes b(n);
  if (auto st = crypto::RandomBytes(b); !st) return std::unexpected(st.error());
  return Base64Encode(b, Base64Alphabet::URL);
}

// Secrets handed out (tokens, invitation codes) are stored only as this.
inline crypto::Digest SecretHash(std::string_view secret) { return crypto::SHA256(AsBytes(secret)); }

// Exactly n bytes of unpadded standard Base64.
inline bool IsKey(std::string_view text, size_t n) {
  auto b = Base64Decode(text);
  return b && b->size() == n;
}

}  // namespace corvane::server
