// Channel Seal/Open of a 1280-byte payload against bare AES-256-GCM of the same payload with
// the same 72 bytes of associated data. The difference is what the channel adds: header,
// lock, allocation and the replay window. Prints the rate ratio channel/raw at the end.
// Then the relay path: wrapping a full 1368-byte datagram into a 1428-byte "CVR1" frame and
// checking one, with the random generator already running as in a live client or server.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "protocol/channel.h"
#include "protocol/relay.h"

using namespace corvane;
using protocol::Channel;

namespace {

constexpr size_t kPayload = 1280;
// Both Open benchmarks read from the same number of distinct datagrams, so neither one runs
// from a hotter cache than the other.
constexpr size_t kBatch = 256;

struct Keys {
  crypto::X25519KeyPair a = *crypto::X25519Generate();
  crypto::X25519KeyPair b = *crypto::X25519Generate();
  protocol::ID network, self, remote;
  Keys() {
    network.bytes.fill(1);
    self.bytes.fill(2);
    remote.bytes.fill(3);
  }
  std::unique_ptr<Channel> sender() const { return std::move(*protocol::NewChannel(a.privateKey, b.publicKey, network, self, remote)); }
  std::unique_ptr<Channel> receiver() const { return std::move(*protocol::NewChannel(b.privateKey, a.publicKey, network, remote, self)); }
};

void ChannelSeal(benchmark::State& state) {
  Keys k;
  auto c = k.sender();
  Bytes payload(kPayload, 0x45);
  for (auto _ : state) {
    auto d = c->Seal(protocol::KindData, payload);
    benchmark::DoNotOptimize(d->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

// Each datagram opens once; a fresh receiver (same keys, empty window) is built, untimed,
// after every kBatch datagrams.
void ChannelOpen(benchmark::State& state) {
  Keys k;
  auto sender = k.sender();
  std::vector<Bytes> batch;
  for (size_t i = 0; i < kBatch; i++) batch.push_back(*sender->Seal(protocol::KindData, Bytes(kPayload, uint8_t(i))));
  auto receiver = k.receiver();
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      receiver = k.receiver();
      next = 0;
      state.ResumeTiming();
    }
    auto o = receiver->Open(batch[next++]);
    if (!o) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(o->payload.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

struct Raw {
  crypto::AESGCM aead = *crypto::AESGCM::New(Bytes(32, 7));
  Bytes ad = Bytes(protocol::kHeaderSize, 0x21);
  Bytes payload = Bytes(kPayload, 0x45);
  Bytes sealed = Bytes(kPayload + protocol::kTagSize);
  std::array<uint8_t, 12> nonce{};
};

void RawSeal(benchmark::State& state) {
  Raw r;
  uint64_t n = 0;
  for (auto _ : state) {
    protocol::WriteBE64(r.nonce.data() + 4, ++n);
    if (!r.aead.Seal(r.nonce, r.ad, r.payload, r.sealed)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(r.sealed.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void RawOpen(benchmark::State& state) {
  Raw r;
  std::vector<std::pair<std::array<uint8_t, 12>, Bytes>> batch;
  for (size_t i = 0; i < kBatch; i++) {
    protocol::WriteBE64(r.nonce.data() + 4, i + 1);
    (void)r.aead.Seal(r.nonce, r.ad, r.payload, r.sealed);
    batch.emplace_back(r.nonce, r.sealed);
  }
  Bytes plain(kPayload);
  size_t next = 0;
  for (auto _ : state) {
    const auto& [nonce, sealed] = batch[next];
    next = (next + 1) % kBatch;
    if (!r.aead.Open(nonce, r.ad, sealed, plain)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

constexpr size_t kRelayFrame = protocol::kRelayHeaderSize + protocol::kMaxDatagram;  // 1428

struct Relay {
  protocol::RelayMAC mac = *protocol::RelayMAC::New(Bytes(32, 9));
  Bytes datagram = Bytes(protocol::kMaxDatagram, 0x45);
  protocol::ID sender;
  Relay() {
    // A running program has drawn random bytes; from then on every new libgcrypt handle
    // polls for entropy, which is what a per-frame handle used to pay.
    std::array<uint8_t, 16> r;
    (void)crypto::RandomBytes(r);
  }
};

void RelayWrap(benchmark::State& state) {
  Relay r;
  uint64_t sequence = 0;
  for (auto _ : state) {
    auto f = r.mac.WrapRelay(++sequence, r.datagram, r.sender);
    if (!f) state.SkipWithError("wrap failed");
    benchmark::DoNotOptimize(f->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRelayFrame));
}

void RelayCheck(benchmark::State& state) {
  Relay r;
  std::vector<Bytes> batch;
  for (size_t i = 0; i < kBatch; i++) batch.push_back(*r.mac.WrapRelay(i + 1, r.datagram, r.sender));
  size_t next = 0;
  for (auto _ : state) {
    if (!r.mac.CheckRelay(batch[next])) state.SkipWithError("check failed");
    next = (next + 1) % kBatch;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRelayFrame));
}

BENCHMARK(ChannelSeal);
BENCHMARK(RawSeal);
BENCHMARK(ChannelOpen);
BENCHMARK(RawOpen);
BENCHMARK(RelayWrap);
BENCHMARK(RelayCheck);

// Console output as usual, plus the mean CPU time per operation of every benchmark (CPU time,
// so other work on the machine does not tilt the ratio).
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, std::pair<double, int>> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        auto& t = times[r.run_name.function_name];
        t.first += r.GetAdjustedCPUTime();
        t.second++;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  double mean(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() || it->second.second == 0 ? 0 : it->second.first / it->second.second;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  bool ok = true;
  for (const char* op : {"Seal", "Open"}) {
    const double channel = recorder.mean(std::string("Channel") + op), raw = recorder.mean(std::string("Raw") + op);
    if (channel <= 0 || raw <= 0) continue;
    const double ratio = raw / channel;  // rate of the channel over the rate of bare AES-GCM
    std::printf("%s: channel/raw rate ratio %.2f (CPU: channel %.0f ns, raw %.0f ns per %zu bytes)\n", op, ratio, channel, raw,
                kPayload);
    ok = ok && ratio >= 0.7;
  }
  std::printf("goal (ratio >= 0.70): %s\n", ok ? "met" : "NOT met");
  bool relayOK = true;
  for (const char* op : {"RelayWrap", "RelayCheck"}) {
    const double ns = recorder.mean(op);
    if (ns <= 0) continue;
    std::printf("%s: %.0f ns CPU per %zu-byte frame\n", op, ns, kRelayFrame);
    relayOK = relayOK && ns <= 1500;
  }
  std::printf("goal (relay <= 1500 ns per frame): %s\n", relayOK ? "met" : "NOT met");
  return 0;
}
