#include "server/passwords.h"

#include <gcrypt.h>

#include <charconv>
#include <vector>

#include "crypto/crypto.h"

namespace corvane::server {
namespace {

// 2^15 * 128 * 8 bytes = 32 MiB and some tens of milliseconds per hash.
constexpr unsigned long kCostN = 1ul << 15;
constexpr unsigned long kCostP = 1;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    parts.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return parts;
    start = i + 1;
  }
}

bool number(std::string_view s, unsigned long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<Bytes> Scrypt(std::string_view password, ByteView salt, unsigned long n, unsigned long p, size_t length) {
  if (auto st = crypto::Init(); !st) return std::unexpected(st.error());
  Bytes out(length);
  gpg_error_t err = gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_SCRYPT, static_cast<int>(n),
                                    salt.data(), salt.size(), p, out.size(), out.data());
  if (err) return Fail(std::string("scrypt: ") + gcry_strerror(err));
  return out;
}

Result<std::string> HashPassword(std::string_view password) {
  Bytes salt(kSaltSize);
  if (auto st = crypto::RandomBytes(salt); !st) return std::unexpected(st.error());
  auto hash = Scrypt(password, salt, kCostN, kCostP, kHashSize);
  if (!hash) return std::unexpected(hash.error());
  return "scrypt$" + std::to_string(kCostN) + "$" + std::to_string(kCostP) + "$" + Base64Encode(salt) + "$" +
         Base64Encode(*hash);
}

bool CheckPassword(std::string_view password, std::string_view stored) {
  auto parts = split(stored, '$');
  unsigned long n = 0, p = 0;
  if (parts.size() != 5 || parts[0] != "scrypt" || !number(parts[1], n) || !number(parts[2], p)) return false;
  // Refuse costs we would never write, so a damaged row cannot stall the server.
  if (n < 2 || n > (1ul << 20) || (n & (n - 1)) != 0 || p < 1 || p > 16) return false;
  auto salt = Base64Decode(parts[3]);
  auto want = Base64Decode(parts[4]);
  if (!salt || !want || want->empty()) return false;
  auto got = Scrypt(password, *salt, n, p, want->size());
  return got && ConstantTimeEqual(*got, *want);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace corvane::server
