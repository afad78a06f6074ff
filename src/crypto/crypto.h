// Thin wrapper over libgcrypt: every primitive Corvane uses, and nothing hand-made.
// All functions are safe to call from any thread; Init() runs once on first use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::crypto {

using Key32 = std::array<uint8_t, 32>;
using Digest = std::array<uint8_t, 32>;
using Ed25519Private = std::array<uint8_t, 64>;  // 32-byte seed, then the 32-byte public key
using Ed25519Signature = std::array<uint8_t, 64>;

// Initialises libgcrypt quietly (no secure memory, no messages on standard error).
// Called by every function below; calling it directly is only needed to test it.
Status Init();

Status RandomBytes(std::span<uint8_t> out);

Digest SHA256(ByteView data);
// HMAC-SHA256 (RFC 2104). Fails only when libgcrypt does; no digest stands in for a failure.
Result<Digest> HMACSHA256(ByteView key, ByteView data);

// HMAC-SHA256 under one key, keyed once and reset for every message: opening a libgcrypt
// handle costs a random poll, which would dominate short messages. Safe from any thread;
// one lock serialises the users of one key.
class HMACSHA256Key {
 public:
  static Result<HMACSHA256Key> New(ByteView key);
  HMACSHA256Key(HMACSHA256Key&&) noexcept;
  HMACSHA256Key& operator=(HMACSHA256Key&&) noexcept;
  ~HMACSHA256Key();

  // The HMAC of `head` followed by `tail`.
  Result<Digest> Sum(ByteView head, ByteView tail = {}) const;

 private:
  struct Handle;
  explicit HMACSHA256Key(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// RFC 5869 with SHA-256; at most 255 * 32 bytes.
Result<Bytes> HKDFSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length);

// AES-256-GCM with 12-byte nonces and 16-byte tags. Not thread-safe: one user at a time.
class AESGCM {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kNonceSize = 12;
  static Result<AESGCM> New(ByteView key);
  AESGCM(AESGCM&&) noexcept;
  AESGCM& operator=(AESGCM&&) noexcept;
  ~AESGCM();

  // out.size() must be plain.size() + 16: ciphertext, then the tag. out may alias plain.
  Status Seal(ByteView nonce, ByteView ad, ByteView plain, std::span<uint8_t> out);
  // out.size() must be sealed.size() - 16. Fails on a wrong tag.
  Status Open(ByteView nonce, ByteView ad, ByteView sealed, std::span<uint8_t> out);

 private:
  struct Handle;
  explicit AESGCM(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// X25519 (RFC 7748).
struct X25519KeyPair {
  Key32 privateKey;
  Key32 publicKey;
};
Result<X25519KeyPair> X25519Generate();
Result<Key32> X25519Public(const Key32& privateKey);
// Refuses a peer key that gives the all-zero shared secret.
Result<Key32> X25519(const Key32& privateKey, ByteView peerPublic);

// Ed25519 (RFC 8032, no prehash, no context).
Result<Ed25519Private> Ed25519Generate();
inline Key32 Ed25519PublicOf(const Ed25519Private& k) {
  Key32 p;
  std::copy(k.begin() + 32, k.end(), p.begin());
  return p;
}
Result<Ed25519Signature> Ed25519Sign(ByteView privateKey64, ByteView message);
bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace corvane::crypto
