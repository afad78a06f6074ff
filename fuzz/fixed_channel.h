// One pair of channels built from fixed keys, the same in every run, so the Open target and
// the seed generator agree on what an authentic datagram is.
#pragma once

#include <memory>

#include "protocol/channel.h"

namespace corvane::fuzz {

struct FixedChannels {
  std::unique_ptr<protocol::Channel> sender, receiver;
};

inline FixedChannels MakeFixedChannels() {
  crypto::Key32 a{}, b{};
  a.fill(0x11);
  b.fill(0x22);
  protocol::ID network, senderID, receiverID;
  network.bytes.fill(0x33);
  senderID.bytes.fill(0x44);
  receiverID.bytes.fill(0x55);
  auto pa = *crypto::X25519Public(a);
  auto pb = *crypto::X25519Public(b);
  FixedChannels c;
  c.sender = std::move(*protocol::NewChannel(a, pb, network, senderID, receiverID));
  c.receiver = std::move(*protocol::NewChannel(b, pa, network, receiverID, senderID));
  return c;
}

}  // namespace corvane::fuzz
