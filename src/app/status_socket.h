// The status of a running engine for corvanectl: headless mode serves the engine's status
// rows on a Unix socket in a root-only folder, one socket per network; each connection gets
// the rows as one JSON array and is closed.
//
// StatusServer answers on its own thread; the row source is called there, once per
// connection, and must be safe to call from that thread (Engine::Status is). Stop (or the
// destructor) ends the thread and removes the socket file. The client functions may be
// called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"

namespace corvane::app {

inline constexpr const char* kStatusDir = "/run/corvane";

// <dir>/<network-id>.sock
std::filesystem::path StatusSocketPath(std::string_view networkID, const std::filesystem::path& dir = kStatusDir);

using StatusSource = std::function<std::vector<engine::PeerStatus>()>;

class StatusServer {
 public:
  // Creates `path`'s folder (mode 0700) when missing, replaces a stale socket file and
  // listens with the socket file at mode 0600. Refuses a path another live server answers on.
  static Result<std::unique_ptr<StatusServer>> Start(std::filesystem::path path, StatusSource source);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  void Stop();

 private:
  StatusServer(std::filesystem::path path, StatusSource source, int listener, int wake);
  void serve();

  std::filesystem::path path_;
  StatusSource source_;
  int listener_, wake_;
  std::thread thread_;
  bool stopped_ = false;  // owner's thread only
};

std::string EncodeStatus(const std::vector<engine::PeerStatus>& rows);
Result<std::vector<engine::PeerStatus>> DecodeStatus(std::string_view text);

// The rows of the engine that answers on `path`.
Result<std::vector<engine::PeerStatus>> QueryStatus(const std::filesystem::path& path);
// The socket of `network` (an ID) or, when `network` is empty, the only one in `dir`.
Result<std::filesystem::path> FindStatusSocket(std::string_view network,
                                               const std::filesystem::path& dir = kStatusDir);

}  // namespace corvane::app
