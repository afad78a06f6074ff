#include "crypto/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace corvane::crypto {
namespace {

void quietLog(void*, int, const char*, va_list) {}

Error gcryError(const char* what, gcry_error_t err) { return Error(std::string(what) + ": " + gcry_strerror(err)); }

struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

// Copies the data of token `name` in `s`, left-padded with zeros to `size` bytes.
bool extract(gcry_sexp_t s, const char* name, uint8_t* out, size_t size) {
  Sexp t(gcry_sexp_find_token(s, name, 0));
  if (!t) return false;
  size_t n = 0;
  const char* d = gcry_sexp_nth_data(t.get(), 1, &n);
  if (!d) return false;
  // Public points may carry the 0x40 "native" prefix.
  if (n == size + 1 && static_cast<uint8_t>(d[0]) == 0x40) {
    d++;
    n--;
  }
  if (n > size) return false;
  std::memset(out, 0, size - n);
  std::memcpy(out + size - n, d, n);
  return true;
}

}  // namespace

Status Init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    gcry_set_log_handler(quietLog, nullptr);
    if (!gcry_check_version(GCRYPT_VERSION)) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ok = true;
  });
  if (!ok) return Fail("libgcrypt version mismatch");
  return Ok();
}

Status RandomBytes(std::span<uint8_t> out) {
  if (auto s = Init(); !s) return s;
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return Ok();
}

Digest SHA256(ByteView data) {
  (void)Init();
  Digest d;
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), data.data(), data.size());
  return d;
}

struct HMACSHA256Key::Handle {
  gcry_mac_hd_t h = nullptr;
  std::mutex mu;  // one message at a time through h
  ~Handle() {
    if (h) gcry_mac_close(h);
  }
};

HMACSHA256Key::HMACSHA256Key(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
HMACSHA256Key::HMACSHA256Key(HMACSHA256Key&&) noexcept = default;
HMACSHA256Key& HMACSHA256Key::operator=(HMACSHA256Key&&) noexcept = default;
HMACSHA256Key::~HMACSHA256Key() = default;

Result<HMACSHA256Key> HMACSHA256Key::New(ByteView key) {
  if (auto s = Init(); !s) return Fail(s.error());
  auto h = std::make_unique<Handle>();
  if (auto e = gcry_mac_open(&h->h, GCRY_MAC_HMAC_SHA256, 0, nullptr)) return Fail(gcryError("hmac-sha256", e));
  // An empty key is legal for HMAC; libgcrypt wants a non-null pointer.
  static const uint8_t none = 0;
  if (auto e = gcry_mac_setkey(h->h, key.empty() ? &none : key.data(), key.size())) return Fail(gcryError("hmac-sha256", e));
  return HMACSHA256Key(std::move(h));
}

Result<Digest> HMACSHA256Key::Sum(ByteView head, ByteView tail) const {
  if (!h_) return Fail("hmac-sha256: no key");
  std::lock_guard lk(h_->mu);
  gcry_mac_hd_t h = h_->h;
  Digest d;
  size_t len = d.size();
  gcry_error_t e = gcry_mac_reset(h);
  if (!e && !head.empty()) e = gcry_mac_write(h, head.data(), head.size());
  if (!e && !tail.empty()) e = gcry_mac_write(h, tail.data(), tail.size());
  if (!e) e = gcry_mac_read(h, d.data(), &len);
  if (e) return Fail(gcryError("hmac-sha256", e));
  if (len != d.size()) return Fail("hmac-sha256: short digest");
  return d;
}

Result<Digest> HMACSHA256(ByteView key, ByteView data) {
  auto k = HMACSHA256Key::New(key);
  if (!k) return Fail(k.error());
  return k->Sum(data);
}

// libgcrypt 1.10 has no HKDF of its own; this is RFC 5869 extract-and-expand over its HMAC.
Result<Bytes> HKDFSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  if (length > 255 * 32) return Fail("hkdf: output too long");
  static const uint8_t zeros[32] = {};
  auto prk = HMACSHA256(salt.empty() ? ByteView(zeros, 32) : salt, ikm);
  if (!prk) return Fail(prk.error());
  auto expand = HMACSHA256Key::New(*prk);
  if (!expand) return Fail(expand.error());
  Bytes out;
  out.reserve(length);
  Bytes block;
  for (uint8_t counter = 1; out.size() < length; counter++) {
    Bytes input(block);
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    auto t = expand->Sum(input);
    if (!t) return Fail(t.error());
    block.assign(t->begin(), t->end());
    out.insert(out.end(), t->begin(), t->begin() + std::min<size_t>(32, length - out.size()));
  }
  return out;
}

struct AESGCM::Handle {
  gcry_cipher_hd_t h = nullptr;
  ~Handle() {
    if (h) gcry_cipher_close(h);
  }
};

AESGCM::AESGCM(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
AESGCM::AESGCM(AESGCM&&) noexcept = default;
AESGCM& AESGCM::operator=(AESGCM&&) noexcept = default;
AESGCM::~AESGCM() = default;

Result<AESGCM> AESGCM::New(ByteView key) {
  if (auto s = Init(); !s) return Fail(s.error());
  if (key.size() != 32) return Fail("aes-256-gcm: key must be 32 bytes");
  auto h = std::make_unique<Handle>();
  if (auto e = gcry_cipher_open(&h->h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) return Fail(gcryError("aes-256-gcm", e));
  if (auto e = gcry_cipher_setkey(h->h, key.data(), key.size())) return Fail(gcryError("aes-256-gcm", e));
  return AESGCM(std::move(h));
}

Status AESGCM::Seal(ByteView nonce, ByteView ad, ByteView plain, std::span<uint8_t> out) {
  if (nonce.size() != kNonceSize || out.size() != plain.size() + kTagSize) return Fail("aes-256-gcm: bad sizes");
  gcry_cipher_hd_t h = h_->h;
  if (gcry_cipher_reset(h) || gcry_cipher_setiv(h, nonce.data(), nonce.size()) ||
      (!ad.empty() && gcry_cipher_authenticate(h, ad.data(), ad.size())))
    return Fail("aes-256-gcm: seal failed");
  gcry_cipher_final(h);
  gcry_error_t e = plain.data() == out.data() ? gcry_cipher_encrypt(h, out.data(), plain.size(), nullptr, 0)
                                              : gcry_cipher_encrypt(h, out.data(), plain.size(), plain.data(), plain.size());
  if (e || gcry_cipher_gettag(h, out.data() + plain.size(), kTagSize)) return Fail("aes-256-gcm: seal failed");
  return Ok();
}

Status AESGCM::Open(ByteView nonce, ByteView ad, ByteView sealed, std::span<uint8_t> out) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize)
    return Fail("aes-256-gcm: bad sizes");
  gcry_cipher_hd_t h = h_->h;
  if (gcry_cipher_reset(h) || gcry_cipher_setiv(h, nonce.data(), nonce.size()) ||
      (!ad.empty() && gcry_cipher_authenticate(h, ad.data(), ad.size())))
    return Fail("aes-256-gcm: open failed");
  gcry_cipher_final(h);
  size_t n = out.size();
  if (gcry_cipher_decrypt(h, out.data(), n, sealed.data(), n) || gcry_cipher_checktag(h, sealed.data() + n, kTagSize)) {
    std::fill(out.begin(), out.end(), 0);
    return Fail("aes-256-gcm: authentication failed");
  }
  return Ok();
}

Result<X25519KeyPair> X25519Generate() {
  X25519KeyPair k;
  if (auto s = RandomBytes(k.privateKey); !s) return Fail(s.error());
  auto pub = X25519Public(k.privateKey);
  if (!pub) return Fail(pub.error());
  k.publicKey = *pub;
  return k;
}

Result<Key32> X25519Public(const Key32& privateKey) {
  Key32 base{9};
  if (auto s = Init(); !s) return Fail(s.error());
  Key32 out;
  if (auto e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), privateKey.data(), base.data()))
    return Fail(gcryError("x25519", e));
  return out;
}

Result<Key32> X25519(const Key32& privateKey, ByteView peerPublic) {
  if (auto s = Init(); !s) return Fail(s.error());
  if (peerPublic.size() != 32) return Fail("x25519: bad public key length");
  Key32 out;
  if (auto e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), privateKey.data(), peerPublic.data()))
    return Fail(gcryError("x25519", e));
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return Fail("x25519: low order point");
  return out;
}

Result<Ed25519Private> Ed25519Generate() {
  if (auto s = Init(); !s) return Fail(s.error());
  gcry_sexp_t params = nullptr, key = nullptr;
  if (auto e = gcry_sexp_build(&params, nullptr, "(genkey (ecc (curve Ed25519)(flags eddsa)))"))
    return Fail(gcryError("ed25519", e));
  Sexp p(params);
  if (auto e = gcry_pk_genkey(&key, params)) return Fail(gcryError("ed25519", e));
  Sexp k(key);
  Ed25519Private out;
  if (!extract(key, "d", out.data(), 32) || !extract(key, "q", out.data() + 32, 32)) return Fail("ed25519: bad generated key");
  return out;
}

Result<Ed25519Signature> Ed25519Sign(ByteView privateKey64, ByteView message) {
  if (auto s = Init(); !s) return Fail(s.error());
  if (privateKey64.size() != 64) return Fail("ed25519: private key must be 64 bytes");
  gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
  if (auto e = gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519)(flags eddsa)(q %b)(d %b)))", 32,
                               privateKey64.data() + 32, 32, privateKey64.data()))
    return Fail(gcryError("ed25519", e));
  Sexp k(key);
  if (auto e = gcry_sexp_build(&data, nullptr, "(data (flags eddsa)(hash-algo sha512)(value %b))",
                               static_cast<int>(message.size()), message.empty() ? reinterpret_cast<const uint8_t*>("") : message.data()))
    return Fail(gcryError("ed25519", e));
  Sexp d(data);
  if (auto e = gcry_pk_sign(&sig, data, key)) return Fail(gcryError("ed25519", e));
  Sexp s(sig);
  Ed25519Signature out;
  if (!extract(sig, "r", out.data(), 32) || !extract(sig, "s", out.data() + 32, 32)) return Fail("ed25519: bad signature");
  return out;
}

bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (!Init() || publicKey.size() != 32 || signature.size() != 64) return false;
  gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519)(flags eddsa)(q %b)))", 32, publicKey.data()))
    return false;
  Sexp k(key);
  if (gcry_sexp_build(&data, nullptr, "(data (flags eddsa)(hash-algo sha512)(value %b))", static_cast<int>(message.size()),
                      message.empty() ? reinterpret_cast<const uint8_t*>("") : message.data()))
    return false;
  Sexp d(data);
  if (gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b)(s %b)))", 32, signature.data(), 32, signature.data() + 32))
    return false;
  Sexp s(sig);
  return gcry_pk_verify(sig, data, key) == 0;
}

}  // namespace corvane::crypto
