/*
 * Handles the update manifest. DecodeManifest reads its JSON members, and Verify checks that the
 * values are plausible and that the Ed25519 signature over Message() is valid. ParseVersion and
 * Newer compare dotted versions. Check builds the manifest address from the server's host, fetches
 * it, decodes it and then verifies it.
 */
#include <nlohmann/json.hpp>

#include <sstream>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "update/fetch.h"
#include "update/update.h"

namespace corvane::update {

std::string Manifest::Message() const {
  // The fields are joined with "|" and Size is written in decimal, so for example "Corvane
  // update|1.2.3|/downloads/p.zip|<hex>|1024".
  return "Corvane update|" + Version + "|" + URL + "|" + SHA256 + "|" + std::to_string(Size);
}

Status Manifest::Verify(std::string_view key) const {
  auto pub = Base64Decode(key);
  // A key that does not decode to exactly 32 bytes, including an empty one, fails with the no-key
  // text before the signature is looked at.
  if (!pub || pub->size() != 32) return Fail(kNoKeyText);
  auto sig = Base64Decode(Signature);
  auto digest = HexDecode(SHA256);
  // The digest must decode to 32 bytes and Size must lie between 1 and kMaxPackageSize (64 MiB).
  // Any of these failing is reported as a bad signature, and the verify call is then never
  // reached.
  bool plausible = sig && digest && digest->size() == 32 && Size >= 1 && static_cast<uint64_t>(Size) <= kMaxPackageSize;
  if (!plausible || !crypto::Ed25519Verify(*pub, AsBytes(Message()), *sig)) return Fail(kBadSignatureText);
  return Ok();
}

Result<Manifest> DecodeManifest(std::string_view text) {
  using nlohmann::json;
  Manifest m;
  try {
    // One value; whatever follows it is not read.
    std::istringstream in{std::string(text)};
    json j;
    in >> j;
    if (!j.is_object()) return Fail("манифест обновлений не является объектом JSON");
    const auto member = [&](const char* name, std::string& out) -> Status {
      auto it = j.find(name);
      // A member that is missing or null leaves its field empty instead of failing.
      if (it == j.end() || it->is_null()) return Ok();
      if (!it->is_string()) return Fail(std::string("манифест обновлений: поле ") + name + " должно быть строкой");
      out = it->get<std::string>();
      return Ok();
    };
    for (auto [name, field] : {std::pair{"version", &m.Version}, std::pair{"url", &m.URL},
                               std::pair{"sha256", &m.SHA256}, std::pair{"signature", &m.Signature}})
      if (auto s = member(name, *field); !s) return std::unexpected(s.error());
    if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Fail("манифест обновлений: поле size должно быть целым числом");
      // Values above INT64_MAX are rejected here, before they would be read as int64_t.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return Fail("манифест обновлений: поле size слишком велико");
      // A negative size is accepted here; Verify rejects it later because Size must be at least 1.
      m.Size = it->get<int64_t>();
    }
  } catch (const json::exception& e) {
    // Parse and type errors from the JSON library are returned with the library's own text.
    return Fail(e.what());
  }
  return m;
}

Result<Version> ParseVersion(std::string_view text) {
  Version v;
  uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; i++) {
    size_t dot = text.find('.', pos);
    if ((i < 2) != (dot != std::string_view::npos)) return Fail(kInvalidVersionText);
    std::string_view part = text.substr(pos, i < 2 ? dot - pos : std::string_view::npos);
    // On the last part dot is npos, so pos wraps to 0, but it is not read again.
    pos = dot + 1;
    bool negative = false;
    // A sign is allowed: "+7" reads as 7 and "-0" as 0, while any other negative number is
    // rejected below.
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
      negative = part[0] == '-';
      part.remove_prefix(1);
    }
    if (part.empty()) return Fail(kInvalidVersionText);
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return Fail(kInvalidVersionText);
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Stopping at each digit past 100000 keeps value far from overflow, however long the digit
      // string is.
      if (value > 100000) return Fail(kInvalidVersionText);
    }
    if (negative && value != 0) return Fail(kInvalidVersionText);
    *parts[i] = static_cast<uint32_t>(value);
  }
  return v;
}

bool Newer(std::string_view candidate, std::string_view current) {
  auto a = ParseVersion(candidate), b = ParseVersion(current);
  // A version that fails to parse never counts as newer, on either side.
  return a && b && *a > *b;
}

Checked Check(const Context& ctx, const std::string& server, const Options& options) {
  Checked out;
  auto u = control::ParseURL(server);
  // The server address must be https and must have a host; anything else fails before any request.
  if (!u || u->scheme != "https" || u->host.empty()) {
    out.status = Fail(kHTTPSOnlyText);
    return out;
  }
  std::string url = "https://" + u->HostPort() + "/downloads/latest.json";
  // The answer body is limited to kMaxManifestSize, 8192 bytes.
  auto client = options.transport(httpOptions(kMaxManifestSize));
  auto resp = fetch(ctx, *client, url, followAny);
  if (!resp) {
    out.status = std::unexpected(resp.error());
    return out;
  }
  // The status is checked before the read error, so any non-200 answer is reported as "not
  // published".
  if (resp->status != 200) {
    out.status = Fail(kNotPublishedText);
    return out;
  }
  if (resp->readError) {
    out.status = std::unexpected(*resp->readError);
    return out;
  }
  auto m = DecodeManifest(resp->body);
  if (!m) {
    out.status = std::unexpected(m.error());
    return out;
  }
  out.manifest = std::move(*m);
  // The decoded manifest stays in out even when verification fails.
  out.status = out.manifest.Verify(options.key);
  return out;
}

}  // namespace corvane::update
