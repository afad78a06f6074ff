// The HTTP(S) front: the control-plane API under "/api", the realtime WebSocket at
// "/api/ws", and files under "/downloads/". One coroutine per connection on its own strand
// of the given io_context; one log line per request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace corvane::server {

class API;
class State;
class Hub;
class WorkPool;

class HTTPServer {
 public:
  struct Config {
    std::string Host;  // IP literal
    uint16_t Port = 0;
    std::string TLSCert, TLSKey;  // both or neither
    std::string Downloads;        // empty: nothing under /downloads/
  };
  // work: where the requests that hash passwords run.
  HTTPServer(boost::asio::io_context& io, API& api, State& state, Hub& hub, WorkPool& work);
  ~HTTPServer();
  // Binds the listening socket; errors are Russian texts for the command line.
  Status Listen(const Config& c);
  uint16_t Port() const;
  void Start();
  // Stops accepting; open connections end when the io_context stops.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::server
