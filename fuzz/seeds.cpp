// fuzz_seeds DIR: writes a starting corpus into DIR/<target>/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixed_channel.h"
#include "protocol/relay.h"
#include "protocol/stun.h"
#include "tests/update/zip_writer.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& dir, const std::string& name, ByteView b) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes ipPacket(size_t n, size_t headerLength) {
  Bytes p(n, 0);
  p[0] = static_cast<uint8_t>(0x40 | headerLength / 4);
  protocol::WriteBE16(p.data() + 2, static_cast<uint16_t>(n));
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  auto channels = fuzz::MakeFixedChannels();
  for (size_t n : {0, 16, 84, 1280}) {
    Bytes d = *channels.sender->Seal(protocol::KindData, Bytes(n, 0x45));
    write(root / "fuzz_parse", "cvp1-" + std::to_string(n), d);
    write(root / "fuzz_channel_open", "cvp1-" + std::to_string(n), d);
  }
  write(root / "fuzz_ipv4", "ip-20", ipPacket(20, 20));
  write(root / "fuzz_ipv4", "ip-options", ipPacket(64, 32));
  write(root / "fuzz_ipv4", "ip-1280", ipPacket(1280, 20));

  stun::TransactionID tid{};
  tid.fill(0x5c);
  write(root / "fuzz_stun_response", "response", stun::Response(tid, {{192, 0, 2, 1}, 32853}));
  write(root / "fuzz_records", "session",
        AsBytes(R"({"relay_address":"127.0.0.1:3479","stun_address":"127.0.0.1:3478","relay_key":"AAAA","generation":"g",)"
                R"("network":{"id":"n","name":"Дом","subnet":"10.77.1.0/24","mode":"password","max_members":32,)"
                R"("virtual_ip":"10.77.1.2"},"peers":[{"id":"p","online":true,"last_seen":"2026-12-15T04:16:03.5+03:00"}]})"));
  write(root / "fuzz_records", "tokens", AsBytes(R"({"access_token":"a","refresh_token":"r","user":{"id":"u","admin":false}})"));
  auto request = *stun::Request();
  write(root / "fuzz_stun_response", "request", request);

  write(root / "fuzz_id", "uuid", AsBytes("0f1e2d3c-0000-4000-8000-00000000000A"));
  // The relay targets check MACs under this key.
  const Bytes relayKey(32, 0x5a);
  protocol::ID device;
  device.bytes.fill(0x44);
  protocol::Nonce nonce;
  nonce.fill(0x66);
  protocol::ChallengeValue value;
  value.fill(0x77);
  Bytes inner = *channels.sender->Seal(protocol::KindData, Bytes(84, 0x45));
  write(root / "fuzz_relay", "cvr1", protocol::WrapRelay(7, relayKey, inner, device));
  write(root / "fuzz_relay", "cvr1-empty", protocol::WrapRelay(1, relayKey, {}, device));
  const auto challenge = protocol::Challenge(device, nonce, value);
  write(root / "fuzz_registration", "hello", protocol::Hello(device, nonce));
  write(root / "fuzz_registration", "challenge", challenge);
  write(root / "fuzz_registration", "answer", protocol::Answer(challenge, relayKey));
  write(root / "fuzz_registration", "confirm", protocol::Confirm(device, nonce, relayKey));

  using testing::MakeZip;
  using testing::ZipEntry;
  ZipEntry exe{"Corvane.exe", std::string(300, 'M'), false, std::nullopt, std::nullopt, 0100644};
  ZipEntry dll{"wintun.dll", std::string(200, 'W'), true, std::nullopt, std::nullopt, 0100644};
  ZipEntry badCRC{"a", "abc", false, std::nullopt, 1234, 0100644};
  write(root / "fuzz_zip", "package", AsBytes(MakeZip({exe, dll})));
  write(root / "fuzz_zip", "bad-crc", AsBytes(MakeZip({badCRC})));
  return 0;
}
