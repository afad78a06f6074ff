/*
 * A thread-safe in-memory packet pipe with two queues and one mutex and condition variable shared
 * by every method. Packets from Inject fill in_, which Read and ReadWaiting drain oldest first,
 * and packets from Write fill out_, which Take drains. After Close, Read, ReadWaiting and Write
 * fail. Inject and Take still work.
 */
#include "adapter/memory_adapter.h"

#include <algorithm>

namespace corvane::adapter {

Status MemoryAdapter::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
  return Ok();
}

size_t MemoryAdapter::pop(std::span<uint8_t> buf) {
  while (!in_.empty()) {
    Bytes p = std::move(in_.front());
    in_.pop_front();
    // Empty packets and packets larger than buf are thrown away, not kept for a bigger buffer.
    // With a 1280-byte buf, a 1500-byte packet is lost and the next one is tried.
    if (p.empty() || p.size() > buf.size()) continue;
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  return 0;
}

Result<size_t> MemoryAdapter::Read(std::span<uint8_t> buf) {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    // Closing wins over queued packets: once closed, Read fails even while in_ still holds some.
    if (closed_) return Fail(kClosedText);
    // A result of 0 means every queued packet was dropped, so Read waits again.
    if (size_t n = pop(buf)) return n;
  }
}

Result<size_t> MemoryAdapter::ReadWaiting(std::span<uint8_t> buf) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(kClosedText);
  return pop(buf);
}

Status MemoryAdapter::Write(ByteView packet) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(kClosedText);
  out_.emplace_back(packet.begin(), packet.end());
  cv_.notify_all();
  return Ok();
}

void MemoryAdapter::Inject(ByteView packet) {
  std::lock_guard lk(mu_);
  in_.emplace_back(packet.begin(), packet.end());
  cv_.notify_all();
}

std::optional<Bytes> MemoryAdapter::Take(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, wait, [&] { return !out_.empty(); })) return std::nullopt;
  Bytes p = std::move(out_.front());
  out_.pop_front();
  return p;
}

bool MemoryAdapter::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace corvane::adapter
