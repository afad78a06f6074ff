// The realtime hub: the open WebSocket connections by device, and the one small text
// message sent to every connected device of a network when its members or sessions change.
// Thread-safe; mu is a leaf lock (connections post their writes to their own strands).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::server {

class RealtimeConnection {
 public:
  virtual ~RealtimeConnection() = default;
  // Queues a text message; never blocks.
  virtual void Post(std::string text) = 0;
  // Ends the connection with a close frame (server stop); gives up on a silent peer after
  // a moment.
  virtual void Close() = 0;
};

class Hub {
 public:
  static constexpr size_t kMaxConnections = 4096;
  // A device has one program; a few connections cover its restarts and a test client.
  static constexpr size_t kMaxPerDevice = 8;

  enum class Admission { Ok, DeviceFull, Full, Stopped };
  // Counts c against the limits before its handshake, so a client that got 101 holds its slot.
  Admission Add(const std::string& device, const std::shared_ptr<RealtimeConnection>& c);
  void Remove(const std::string& device, const RealtimeConnection* c);
  void NetworkChanged(const std::string& network, const std::vector<std::string>& devices);
  // Refuses new connections and asks every open one to close.
  void CloseAll();
  // Waits until every connection has been removed, at most timeout; true if they all were.
  bool WaitEmpty(std::chrono::milliseconds timeout);
  size_t Count() const;

 private:
  mutable std::mutex mu;  // guards the fields below
  std::condition_variable emptied_;
  std::multimap<std::string, std::weak_ptr<RealtimeConnection>> byDevice_;
  bool stopped_ = false;
};

}  // namespace corvane::server
