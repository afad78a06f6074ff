// Channel: the sealed state between this engine and one peer engine for one pair of session
// keys. It turns a payload into a "CVP1" datagram and back.
//
// Both ends derive the same two AES-256-GCM keys from X25519 of their session keys, bound by
// a hash of both IDs and both public keys; each direction has its own key and counter, and
// the receiving direction a 1024-entry replay window. No rekeying: a channel's send
// direction is used up after 2^32 datagrams and the engine then needs a new session.
//
// Thread safety: Seal and Open may be called from any thread; each holds the channel's own
// lock for its whole run. Lock order in the engine: engine lock, then channel lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "protocol/id.h"
#include "protocol/packet.h"

namespace corvane::protocol {

// Acceptance state of one receiving direction: the highest sequence seen and 1024 flags
// below it (flag i, word i / 64, bit i % 64, says highest - i was accepted). Not locked:
// its owner (Channel) serialises access.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;

  // True if s is new and not older than highest - 1023; records it then. 0 is never new.
  bool Accept(uint64_t s);
  uint64_t Highest() const { return highest_; }

 private:
  uint64_t highest_ = 0;
  std::array<uint64_t, kSize / 64> bits_{};
};

class Channel {
 public:
  // Sequences at or beyond this are never sealed.
  static constexpr uint64_t kSequenceLimit = uint64_t{1} << 32;

  // ownPrivate: this engine's X25519 session key; peerPublic: the peer's, raw 32 bytes.
  // Equal IDs or a peer key of another length give ErrInvalidPacket; X25519/HKDF/AES errors
  // are returned unchanged.
  static Result<std::unique_ptr<Channel>> New(const crypto::Key32& ownPrivate, ByteView peerPublic, ID network, ID self,
                                              ID remote);

  // kind 1..3, payload up to 1280 bytes; returns the whole datagram (payload + 88 bytes).
  Result<Bytes> Seal(uint8_t kind, ByteView payload);

  struct Opened {
    Header header;
    Bytes payload;
  };
  // Checks the header against this channel, authenticates and decrypts, and only then
  // consults the replay window. Any failure leaves the channel as it was.
  Result<Opened> Open(ByteView datagram);

  std::array<uint8_t, kSessionSize> Session() const { return session_; }
  const ID& Network() const { return network_; }
  const ID& Self() const { return self_; }
  const ID& Remote() const { return remote_; }

 private:
  Channel(ID network, ID self, ID remote, crypto::AESGCM send, crypto::AESGCM receive,
          std::array<uint8_t, kSessionSize> session);
  // Tests reach the send counter through this to check the 2^32 limit without sealing
  // 2^32 datagrams; nothing else may.
  friend struct ChannelTestAccess;

  const ID network_, self_, remote_;
  const std::array<uint8_t, kSessionSize> session_;
  // mu_ guards the fields below (the AEAD handles are stateful too).
  std::mutex mu_;
  crypto::AESGCM send_;
  crypto::AESGCM receive_;
  uint64_t sequence_ = 0;  // last sequence sealed
  ReplayWindow replay_;
};

inline Result<std::unique_ptr<Channel>> NewChannel(const crypto::Key32& ownPrivate, ByteView peerPublic, ID network,
                                                   ID self, ID remote) {
  return Channel::New(ownPrivate, peerPublic, network, self, remote);
}

}  // namespace corvane::protocol
