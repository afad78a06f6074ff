// The realtime hub: the open WebSocket connections by device, and the one small text
// message sent to every connected device of a network when its members or sessions change.
// Thread-safe; mu is a leaf lock (connections post their writes to their own strands).
#pragma once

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
  // Ends the connection (server stop).
  virtual void Close() = 0;
};

class Hub {
 public:
  static constexpr size_t kMaxConnections = 4096;

  // False when the hub is full or stopped; the caller then refuses the upgrade.
  bool Add(const std::string& device, const std::shared_ptr<RealtimeConnection>& c);
  void Remove(const std::string& device, const RealtimeConnection* c);
  void NetworkChanged(const std::string& network, const std::vector<std::string>& devices);
  void CloseAll();
  size_t Count() const;

 private:
  mutable std::mutex mu;  // guards the fields below
  std::multimap<std::string, std::weak_ptr<RealtimeConnection>> byDevice_;
  bool stopped_ = false;
};

}  // namespace corvane::server
