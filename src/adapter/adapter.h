// Adapter: the virtual network interface of one tunnel session, and the factory that makes
// one from the session's Network record. The engine owns the adapter it gets and closes it.
//
// Threads: Read, Write and Close may be called from different threads at once. Read must not
// hold the adapter's lock while it waits, and a Close from another thread makes a Read in
// progress return "adapter closed" promptly. After Close, Read and Write fail with
// "adapter closed". Close is safe to call more than once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "model/records.h"

namespace corvane::adapter {

inline constexpr const char* kClosedText = "adapter closed";

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Status Close() = 0;
  // Blocks until one IP packet is available, copies it into buf and returns its length.
  // Packets longer than buf are skipped.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // The next packet only if one is already waiting, else 0; never blocks. Lets a reader
  // take a burst of packets per wake-up. Adapters without a cheap way to tell keep this one.
  virtual Result<size_t> ReadWaiting(std::span<uint8_t> buf) {
    (void)buf;
    return size_t{0};
  }
  virtual Status Write(ByteView packet) = 0;
};

using Factory = std::function<Result<std::unique_ptr<Adapter>>(const model::Network&)>;

// The system's adapter: Wintun on Windows, a TUN interface on Linux. Uses the network's
// ID, Subnet and IP (virtual_ip).
Result<std::unique_ptr<Adapter>> NewAdapter(const model::Network& network);

}  // namespace corvane::adapter
