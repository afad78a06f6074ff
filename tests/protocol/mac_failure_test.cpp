// What happens when libgcrypt cannot compute a MAC: linked with --wrap so the test can make
// gcry_mac_open or gcry_mac_read fail on demand. Nothing may then pass as authentic.
#include <gtest/gtest.h>
#include <gcrypt.h>

#include <atomic>

#include "protocol/relay.h"

namespace {
enum class Broken { None, Open, Read };
std::atomic<Broken> broken{Broken::None};
}  // namespace

extern "C" {
gcry_error_t __real_gcry_mac_open(gcry_mac_hd_t* h, int algo, unsigned int flags, gcry_ctx_t ctx);
gcry_error_t __real_gcry_mac_read(gcry_mac_hd_t h, void* buffer, size_t* length);

gcry_error_t __wrap_gcry_mac_open(gcry_mac_hd_t* h, int algo, unsigned int flags, gcry_ctx_t ctx) {
  if (broken == Broken::Open) return gcry_error(GPG_ERR_ENOMEM);
  return __real_gcry_mac_open(h, algo, flags, ctx);
}
gcry_error_t __wrap_gcry_mac_read(gcry_mac_hd_t h, void* buffer, size_t* length) {
  if (broken == Broken::Read) return gcry_error(GPG_ERR_INTERNAL);
  return __real_gcry_mac_read(h, buffer, length);
}
}

namespace corvane::protocol {
namespace {

const Bytes kKey(32, 0x5a);

struct Restore {
  ~Restore() { broken = Broken::None; }
};

// Datagrams whose MAC field is all zeros: what a failed MAC used to come out as.
struct ZeroMACs {
  ID self;
  Nonce nonce{};
  Bytes frame = Bytes(kRelayHeaderSize + 40, 0);
  std::array<uint8_t, kAnswerSize> answer{};
  std::array<uint8_t, kConfirmSize> confirm{};
  ZeroMACs() {
    std::copy(kMagicRelay.begin(), kMagicRelay.end(), frame.begin());
    std::copy(kMagicAnswer.begin(), kMagicAnswer.end(), answer.begin());
    std::copy(kMagicConfirm.begin(), kMagicConfirm.end(), confirm.begin());
  }
};

TEST(MACFailure, OpenFailingMakesNothingAuthentic) {
  Restore restore;
  ZeroMACs z;
  const Bytes data(10, 1);
  const crypto::Digest zero{};
  broken = Broken::Open;
  EXPECT_FALSE(crypto::HMACSHA256(kKey, data));
  EXPECT_FALSE(crypto::HMACSHA256Key::New(kKey));
  EXPECT_FALSE(crypto::HKDFSHA256(kKey, {}, {}, 32));
  EXPECT_FALSE(MAC(kKey, data));
  EXPECT_FALSE(RelayMAC::New(kKey));
  EXPECT_FALSE(CheckMAC(kKey, data, zero));
  EXPECT_FALSE(CheckRelay(z.frame, kKey));
  EXPECT_FALSE(CheckAnswer(z.answer, kKey));
  EXPECT_FALSE(IsConfirmFor(z.confirm, z.self, z.nonce, kKey));
  // Builders give nothing a receiver would take.
  EXPECT_TRUE(WrapRelay(1, kKey, data, z.self).empty());
  std::array<uint8_t, kChallengeSize> challenge{};
  EXPECT_FALSE(ParseAnswer(Answer(challenge, kKey)));
  EXPECT_FALSE(IsConfirmFor(Confirm(z.self, z.nonce, kKey), z.self, z.nonce, kKey));
}

TEST(MACFailure, ReadFailingOnAKeyedHandle) {
  Restore restore;
  ZeroMACs z;
  auto m = RelayMAC::New(kKey);
  ASSERT_TRUE(m);
  auto good = m->WrapRelay(1, Bytes(40, 2), z.self);
  ASSERT_TRUE(good);
  broken = Broken::Read;
  EXPECT_FALSE(m->Compute(Bytes(3, 1)));
  EXPECT_FALSE(m->Check(Bytes(3, 1), {}, crypto::Digest{}));
  EXPECT_FALSE(m->CheckRelay(z.frame));
  EXPECT_FALSE(m->CheckRelay(*good));
  EXPECT_FALSE(m->CheckAnswer(z.answer));
  EXPECT_FALSE(m->IsConfirmFor(z.confirm, z.self, z.nonce));
  EXPECT_FALSE(m->WrapRelay(2, Bytes(40, 2), z.self));
  std::array<uint8_t, kChallengeSize> challenge{};
  EXPECT_FALSE(m->Answer(challenge));
  EXPECT_FALSE(m->Confirm(z.self, z.nonce));
  broken = Broken::None;
  EXPECT_TRUE(m->CheckRelay(*good)) << "the handle works again once libgcrypt does";
}

}  // namespace
}  // namespace corvane::protocol
