// MemoryAdapter: an Adapter that lives in memory, for tests. Packets that a test Injects are
// what Read returns, in order; packets the engine Writes are collected for the test to Take.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "adapter/adapter.h"

namespace corvane::adapter {

class MemoryAdapter : public Adapter {
 public:
  Status Close() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> ReadWaiting(std::span<uint8_t> buf) override;
  Status Write(ByteView packet) override;

  // A packet for Read to return (as if the system had sent it into the interface).
  void Inject(ByteView packet);
  // The oldest written packet, waiting up to `wait` for one.
  std::optional<Bytes> Take(std::chrono::milliseconds wait);
  bool Closed() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Bytes> in_, out_;
  bool closed_ = false;

  // The oldest injected packet that fits, into buf; 0 when none is left.
  size_t pop(std::span<uint8_t> buf);
};

}  // namespace corvane::adapter
