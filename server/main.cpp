// corvane-server: the coordination server, relay and STUN service.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "base/log.h"
#include "server/server.h"

int main(int argc, char** argv) {
  using namespace corvane;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = server::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", options.error().Text().c_str(), server::Usage().c_str());
    return 2;
  }
  if (options->Help) {
    std::fprintf(stderr, "%s", server::Usage().c_str());
    return 0;
  }

  // Every thread inherits this mask, so the signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto srv = server::Server::Start(*options);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  log::Info("server_stopping", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  (*srv)->Stop();
  return 0;
}
