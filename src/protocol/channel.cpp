#include "protocol/channel.h"

#include <algorithm>
#include <cstring>

namespace corvane::protocol {
namespace {

constexpr char kTranscriptLabel[] = "Corvane/1/session";   // 17 bytes
constexpr char kKeyInfo[] = "Corvane/1/AES-256-GCM";        // 21 bytes
constexpr size_t kTranscriptSize = sizeof(kTranscriptLabel) - 1 + 3 * kIDSize + 2 * 32;
static_assert(kTranscriptSize == 129);

using GCMNonce = std::array<uint8_t, crypto::AESGCM::kNonceSize>;

// Four zero bytes, then the sequence big-endian: unique per key while sequences are.
GCMNonce nonceFor(uint64_t sequence) {
  GCMNonce n{};
  WriteBE64(n.data() + 4, sequence);
  return n;
}

void wipe(std::span<uint8_t> b) {
  volatile uint8_t* p = b.data();
  for (size_t i = 0; i < b.size(); i++) p[i] = 0;
}

}  // namespace

bool ReplayWindow::Accept(uint64_t s) {
  if (s == 0) return false;
  if (s > highest_) {
    const uint64_t d = s - highest_;
    if (d >= kSize) {
      bits_.fill(0);
    } else {
      // Flag i moves to i + d: a left shift of the whole 1024-bit set.
      const size_t words = d / 64, shift = d % 64;
      for (size_t w = bits_.size(); w-- > 0;) {
        uint64_t v = 0;
        if (w >= words) {
          v = bits_[w - words] << shift;
          if (shift && w >= words + 1) v |= bits_[w - words - 1] >> (64 - shift);
        }
        bits_[w] = v;
      }
    }
    highest_ = s;
  }
  const uint64_t o = highest_ - s;
  if (o >= kSize) return false;
  const uint64_t bit = uint64_t{1} << (o % 64);
  if (bits_[o / 64] & bit) return false;
  bits_[o / 64] |= bit;
  return true;
}

Channel::Channel(ID network, ID self, ID remote, crypto::AESGCM send, crypto::AESGCM receive,
                 std::array<uint8_t, kSessionSize> session)
    : network_(network),
      self_(self),
      remote_(remote),
      session_(session),
      send_(std::move(send)),
      receive_(std::move(receive)) {}

Result<std::unique_ptr<Channel>> Channel::New(const crypto::Key32& ownPrivate, ByteView peerPublic, ID network, ID self,
                                              ID remote) {
  if (self == remote || peerPublic.size() != 32) return std::unexpected(ErrInvalidPacket());
  auto shared = crypto::X25519(ownPrivate, peerPublic);
  if (!shared) return std::unexpected(shared.error());
  auto ownPublic = crypto::X25519Public(ownPrivate);
  if (!ownPublic) return std::unexpected(ownPublic.error());

  // Both ends place IDs and keys by the order of the IDs, so they hash the same transcript.
  const bool low = self <= remote;
  const ID& lowID = low ? self : remote;
  const ID& highID = low ? remote : self;
  ByteView lowKey = low ? ByteView(*ownPublic) : peerPublic;
  ByteView highKey = low ? peerPublic : ByteView(*ownPublic);

  std::array<uint8_t, kTranscriptSize> transcript;
  uint8_t* p = transcript.data();
  auto put = [&p](ByteView b) { p = std::copy(b.begin(), b.end(), p); };
  put(AsBytes(std::string_view(kTranscriptLabel, sizeof(kTranscriptLabel) - 1)));
  put(network.bytes);
  put(lowID.bytes);
  put(highID.bytes);
  put(lowKey);
  put(highKey);
  const crypto::Digest h = crypto::SHA256(transcript);

  auto okm = crypto::HKDFSHA256(*shared, h, AsBytes(std::string_view(kKeyInfo, sizeof(kKeyInfo) - 1)), 64);
  wipe(*shared);
  if (!okm) return std::unexpected(okm.error());
  auto a = crypto::AESGCM::New(ByteView(*okm).first(32));
  auto b = crypto::AESGCM::New(ByteView(*okm).subspan(32, 32));
  wipe(*okm);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());

  std::array<uint8_t, kSessionSize> session;
  std::copy_n(h.begin(), kSessionSize, session.begin());
  // The low party sends with A, the high party with B.
  return std::unique_ptr<Channel>(new Channel(network, self, remote, low ? std::move(*a) : std::move(*b),
                                              low ? std::move(*b) : std::move(*a), session));
}

Result<Bytes> Channel::Seal(uint8_t kind, ByteView payload) {
  std::lock_guard lock(mu_);
  if (payload.size() > kMaxPayload || kind < KindData || kind > KindProbeReply)
    return std::unexpected(ErrInvalidPacket());
  if (sequence_ >= kSequenceLimit) return std::unexpected(ErrInvalidPacket());
  const uint64_t s = ++sequence_;

  Bytes out(kHeaderSize + payload.size() + kTagSize);
  uint8_t* d = out.data();
  std::copy(kMagicPeer.begin(), kMagicPeer.end(), d);
  d[kOffsetVersion] = kVersion;
  d[kOffsetKind] = kind;
  WriteBE16(d + kOffsetLength, static_cast<uint16_t>(payload.size() + kTagSize));
  std::copy(network_.bytes.begin(), network_.bytes.end(), d + kOffsetNetwork);
  std::copy(self_.bytes.begin(), self_.bytes.end(), d + kOffsetFrom);
  std::copy(remote_.bytes.begin(), remote_.bytes.end(), d + kOffsetTo);
  WriteBE64(d + kOffsetSequence, s);
  std::copy(session_.begin(), session_.end(), d + kOffsetSession);

  const GCMNonce nonce = nonceFor(s);
  std::span<uint8_t> sealed(d + kHeaderSize, payload.size() + kTagSize);
  if (!send_.Seal(nonce, ByteView(d, kHeaderSize), payload, sealed)) return std::unexpected(ErrInvalidPacket());
  return out;
}

Result<Channel::Opened> Channel::Open(ByteView datagram) {
  std::lock_guard lock(mu_);
  auto h = Parse(datagram);
  if (!h) return std::unexpected(ErrInvalidPacket());
  if (h->Network != network_ || h->From != remote_ || h->To != self_ || h->Session != session_)
    return std::unexpected(ErrInvalidPacket());

  const GCMNonce nonce = nonceFor(h->Sequence);
  Bytes plain(datagram.size() - kMinDatagram);
  if (!receive_.Open(nonce, datagram.first(kHeaderSize), datagram.subspan(kHeaderSize), plain))
    return std::unexpected(ErrInvalidPacket());
  // Only an authentic datagram may move the window.
  if (!replay_.Accept(h->Sequence)) return std::unexpected(ErrInvalidPacket());
  return Opened{*h, std::move(plain)};
}

}  // namespace corvane::protocol
