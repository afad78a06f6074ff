/*
 * Checks the crypto layer against published test vectors and round trips: hashing, HMAC both
 * one-shot and through a reusable keyed handle (also from several threads), HKDF, AES-GCM sealing
 * and opening, X25519 key agreement and Ed25519 signing. Inputs are built from hex literals with
 * the small helpers below, and outputs are compared as hex strings so failures print readable
 * digests. Results are dereferenced only after an assertion or where the input is known valid, and
 * each refusal is checked by the result testing false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::crypto {
namespace {

// Decodes hex and dereferences the result, so it is only for literals known to be valid hex.
Bytes H(std::string_view hex) { return *HexDecode(hex); }
// Copies the first N decoded bytes into a fixed array; the hex must decode to at least N bytes,
// since copy_n reads N regardless.
template <size_t N>
std::array<uint8_t, N> A(std::string_view hex) {
  Bytes b = H(hex);
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), N, a.begin());
  return a;
}
// Hex form for comparisons, so a failing EXPECT prints the digests readably.
std::string X(ByteView b) { return HexEncode(b); }

TEST(Crypto, SHA256) {
  EXPECT_EQ(X(SHA256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231 test cases 1, 2 and 6.
TEST(Crypto, HMACSHA256) {
  EXPECT_EQ(X(*HMACSHA256(Bytes(20, 0x0b), AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(X(*HMACSHA256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(X(*HMACSHA256(Bytes(131, 0xaa), AsBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// A keyed handle is reset between messages, and the split between the two writes is
// invisible: every split of every message gives the one-shot HMAC.
TEST(Crypto, HMACSHA256KeyReusedAndSplit) {
  const Bytes key = H("4a656665");
  auto k = HMACSHA256Key::New(key);
  ASSERT_TRUE(k);
  const std::string_view text = "what do ya want for nothing?";
  // The messages include the empty one and a one-byte prefix; cuts run from 0 to size inclusive,
  // so every split, with an empty first or second part too, goes through the same handle.
  for (std::string_view m : {text, std::string_view(), text.substr(0, 1), text.substr(3)}) {
    const Digest want = *HMACSHA256(key, AsBytes(m));
    // Each message's cuts are compared against its one-shot digest computed just above.
    for (size_t cut = 0; cut <= m.size(); cut++)
      EXPECT_EQ(X(*k->Sum(AsBytes(m.substr(0, cut)), AsBytes(m.substr(cut)))), X(want)) << m << " cut " << cut;
  }
  // After all the two-part calls, the one-argument Sum still equals the one-shot result for this
  // key and text, so earlier use leaves no state behind.
  EXPECT_EQ(X(*k->Sum(AsBytes(text))), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// One key from several threads: each message still gets its own digest.
TEST(Crypto, HMACSHA256KeyConcurrentUsers) {
  const Bytes key(32, 0x33);
  auto k = HMACSHA256Key::New(key);
  ASSERT_TRUE(k);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads share one handle; each uses its own head length (40 + t) and byte values, so a
  // state mixed between threads would show up in the wrong count.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      const Bytes head(40 + t, uint8_t(t)), tail(1000, uint8_t(t + 10));
      Bytes whole = head;
      whole.insert(whole.end(), tail.begin(), tail.end());
      const Digest want = *HMACSHA256(key, whole);
      // 300 rounds per thread; a failed Sum counts as wrong just like a differing digest.
      for (int i = 0; i < 300; i++)
        if (auto d = k->Sum(head, tail); !d || *d != want) wrong++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// RFC 5869 A.1 to A.3.
TEST(Crypto, HKDF) {
  Bytes ikm(22, 0x0b);
  EXPECT_EQ(X(*HKDFSHA256(ikm, H("000102030405060708090a0b0c"), H("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  Bytes ikm2, salt2, info2;
  for (int i = 0; i < 80; i++) {
    ikm2.push_back(static_cast<uint8_t>(i));
    salt2.push_back(static_cast<uint8_t>(0x60 + i));
    info2.push_back(static_cast<uint8_t>(0xb0 + i));
  }
  EXPECT_EQ(X(*HKDFSHA256(ikm2, salt2, info2, 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
            "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
  EXPECT_EQ(X(*HKDFSHA256(ikm, {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // HKDF output is capped at 255 hash lengths, 255 × 32 = 8160 bytes, so 8161 must be refused.
  EXPECT_FALSE(HKDFSHA256(ikm, {}, {}, 255 * 32 + 1));
}

// The GCM paper's test cases 13 and 14 (256-bit zero key, zero nonce).
TEST(Crypto, AESGCMVectorsAndTampering) {
  auto gcm = AESGCM::New(Bytes(32, 0));
  ASSERT_TRUE(gcm);
  Bytes nonce(12, 0);
  // Sealing an empty plaintext writes only the 16-byte tag.
  Bytes tagOnly(16);
  ASSERT_TRUE(gcm->Seal(nonce, {}, {}, tagOnly));
  EXPECT_EQ(X(tagOnly), "530f8afbc74536b9a963b4f1c4cb738b");
  // sealed receives the 16 ciphertext bytes followed by the 16-byte tag, 32 in all.
  Bytes plain(16, 0), sealed(32);
  ASSERT_TRUE(gcm->Seal(nonce, {}, plain, sealed));
  EXPECT_EQ(X(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  // box holds 100 ciphertext bytes plus the 16-byte tag, 116 bytes.
  Bytes ad = {1, 2, 3}, msg(100, 7), box(116), back(100);
  ASSERT_TRUE(gcm->Seal(nonce, ad, msg, box));
  ASSERT_TRUE(gcm->Open(nonce, ad, box, back));
  EXPECT_EQ(back, msg);
  // Flips a bit in the first and last ciphertext bytes (0, 99) and in the last tag byte (115);
  // each must fail to open.
  for (size_t i : {size_t(0), size_t(99), size_t(115)}) {
    Bytes bad = box;
    bad[i] ^= 1;
    EXPECT_FALSE(gcm->Open(nonce, ad, bad, back)) << i;
  }
  Bytes otherAd = {1, 2, 4};
  // Changed associated data alone must also fail to open.
  EXPECT_FALSE(gcm->Open(nonce, otherAd, box, back));
  // In place.
  Bytes inplace = msg;
  inplace.resize(116);
  // The input is the first 100 bytes of the same buffer the output fills; the result must equal
  // the separately sealed box.
  ASSERT_TRUE(gcm->Seal(nonce, ad, ByteView(inplace.data(), 100), inplace));
  EXPECT_EQ(inplace, box);
  // A 16-byte key is refused, so only 32-byte keys are accepted.
  EXPECT_FALSE(AESGCM::New(Bytes(16, 0)));
}

// RFC 7748 section 5.2 (first vector) and section 6.1.
TEST(Crypto, X25519) {
  auto k = X25519(A<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                  H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(X(*k), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto a = A<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = A<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(X(*X25519Public(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(X(*X25519Public(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(X(*X25519(a, *X25519Public(b))), shared);
  EXPECT_EQ(X(*X25519(b, *X25519Public(a))), shared);

  // Low-order points give the all-zero secret and are refused.
  EXPECT_FALSE(X25519(a, Bytes(32, 0)));
  EXPECT_FALSE(X25519(a, H("0100000000000000000000000000000000000000000000000000000000000000")));
  // A 31-byte point is refused for its length.
  EXPECT_FALSE(X25519(a, Bytes(31, 9)));

  auto p1 = X25519Generate(), p2 = X25519Generate();
  ASSERT_TRUE(p1 && p2);
  // Two generated private keys must differ, and both sides must derive the same shared secret.
  EXPECT_NE(p1->privateKey, p2->privateKey);
  EXPECT_EQ(*X25519(p1->privateKey, p2->publicKey), *X25519(p2->privateKey, p1->publicKey));
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Crypto, Ed25519Vectors) {
  struct V {
    const char *seed, *pub, *msg, *sig;
  } vs[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
       "27beceea1ec40a"},
  };
  for (const auto& v : vs) {
    Bytes priv = H(v.seed), pub = H(v.pub), msg = H(v.msg);
    // The signing key is the 32-byte seed followed by the 32-byte public key, 64 bytes.
    priv.insert(priv.end(), pub.begin(), pub.end());
    auto sig = Ed25519Sign(priv, msg);
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(X(*sig), v.sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, *sig));
    Bytes bad = H(v.sig);
    // One flipped bit in the last signature byte must fail verification.
    bad[63] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad));
    Bytes other = msg;
    // Appending a zero byte to the message must fail with the original signature.
    other.push_back(0);
    EXPECT_FALSE(Ed25519Verify(pub, other, *sig));
  }
}

TEST(Crypto, Ed25519GeneratedKeysSignAndVerify) {
  for (int i = 0; i < 20; i++) {
    auto k = Ed25519Generate();
    ASSERT_TRUE(k);
    // The public key is derived from the generated private key, not returned separately.
    Key32 pub = Ed25519PublicOf(*k);
    std::string msg = "Corvane device access|" + std::to_string(i);
    auto sig = Ed25519Sign(*k, AsBytes(msg));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(Ed25519Verify(pub, AsBytes(msg), *sig));
  }
  // A 32-byte key is refused for signing, and a 31-byte public key for verification.
  EXPECT_FALSE(Ed25519Sign(Bytes(32, 1), AsBytes("x")));
  EXPECT_FALSE(Ed25519Verify(Bytes(31, 1), AsBytes("x"), Bytes(64, 0)));
}

TEST(Crypto, RandomBytesDiffer) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Equal 32-byte draws would mean the source repeats itself.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane::crypto
