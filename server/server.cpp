#include "server/server.h"

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "server/addr.h"
#include "server/api.h"
#include "server/http_server.h"
#include "server/limits.h"
#include "server/realtime.h"
#include "server/udp_services.h"

namespace corvane::server {

namespace net = boost::asio;

struct Server::Impl {
  // Declared first so it is destroyed last: pending handlers still own sockets.
  net::io_context httpIO{2};
  net::io_context udpIO{1};
  std::unique_ptr<State> state;
  Hub hub;
  std::unique_ptr<API> api;
  WorkPool work{kWorkThreads, kWorkQueue};
  std::unique_ptr<HTTPServer> http;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<STUNService> stun;
  std::unique_ptr<net::steady_timer> sweep;
  std::vector<std::thread> threads;
  std::once_flag stopOnce;

  void scheduleSweep() {
    sweep->expires_after(std::chrono::seconds(5));
    sweep->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      state->Sweep();
      scheduleSweep();
    });
  }
};

namespace {

Result<net::ip::udp::endpoint> udpEndpoint(const std::string& flag, const std::string& text) {
  auto hp = ParseHostPort(text);
  auto ip = hp ? ParseIPv4(hp->Host) : std::nullopt;
  if (!ip) return Fail("--" + flag + ": нужен IPv4-адрес и порт, например 127.0.0.1:3479");
  return net::ip::udp::endpoint(net::ip::address_v4(*ip), hp->Port);
}

std::string hostPort(const std::string& host, uint16_t port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Start(const Options& o, Clock clock) {
  auto pool = SubnetPool::Parse(o.Subnets);
  if (!pool) return std::unexpected(pool.error());
  auto listen = ParseHostPort(o.Listen);
  if (!listen) return Fail("--listen: нужен адрес вида 127.0.0.1:8080");
  auto relayAt = udpEndpoint("relay", o.Relay);
  if (!relayAt) return std::unexpected(relayAt.error());
  auto stunAt = udpEndpoint("stun", o.STUN);
  if (!stunAt) return std::unexpected(stunAt.error());
  std::string publicHost = o.PublicHost.empty() ? ParseHostPort(o.Relay)->Host : o.PublicHost;
  if (publicHost == "0.0.0.0")
    return Fail("Relay слушает все адреса: укажите --public-host, адрес, по которому его найдут клиенты");
  if (!o.Downloads.empty() && !std::filesystem::is_directory(o.Downloads))
    return Fail("--downloads: каталог " + o.Downloads + " не найден");

  Settings settings{hostPort(publicHost, 0), hostPort(publicHost, 0), *pool};
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  // The relay and STUN ports are known only once bound; the State is given them after.
  auto state = State::Open(o.DB, settings, clock);
  if (!state) return std::unexpected(state.error());
  p->state = std::move(*state);
  p->state->SetNotifier([p](const std::string& network, const std::vector<std::string>& devices) {
    p->hub.NetworkChanged(network, devices);
  });
  p->api = std::make_unique<API>(*p->state);
  p->http = std::make_unique<HTTPServer>(p->httpIO, *p->api, *p->state, p->hub, p->work);
  if (auto st = p->http->Listen({listen->Host, listen->Port, o.TLSCert, o.TLSKey, o.Downloads}); !st)
    return std::unexpected(st.error());
  try {
    p->relay = std::make_unique<Relay>(p->udpIO, *relayAt, p->state->LiveSessions(), clock,
                                       [p](const ID& network) { p->state->NetworkChanged(network); });
  } catch (const boost::system::system_error& e) {
    return Fail("Не удалось открыть relay " + o.Relay + ": " + e.code().message());
  }
  try {
    p->stun = std::make_unique<STUNService>(p->udpIO, *stunAt);
  } catch (const boost::system::system_error& e) {
    return Fail("Не удалось открыть STUN " + o.STUN + ": " + e.code().message());
  }
  p->state->SetAddresses(hostPort(publicHost, p->relay->Port()), hostPort(publicHost, p->stun->Port()));

  p->http->Start();
  p->relay->Start();
  p->stun->Start();
  p->sweep = std::make_unique<net::steady_timer>(p->httpIO);
  p->scheduleSweep();
  for (int i = 0; i < 2; i++) p->threads.emplace_back([p] { p->httpIO.run(); });
  p->threads.emplace_back([p] { p->udpIO.run(); });

  log::Info("server_started", {{"listen", hostPort(listen->Host, p->http->Port())},
                               {"tls", o.TLSCert.empty() ? "off" : "TLS 1.3"},
                               {"relay", hostPort(relayAt->address().to_string(), p->relay->Port())},
                               {"stun", hostPort(stunAt->address().to_string(), p->stun->Port())},
                               {"public_host", publicHost},
                               {"db", o.DB.empty() ? "memory" : o.DB}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

void Server::Stop() {
  std::call_once(impl_->stopOnce, [p = impl_.get()] {
    // Realtime clients get a close frame; one that does not answer it is cut off.
    p->hub.CloseAll();
    p->hub.WaitEmpty(std::chrono::seconds(2));
    if (p->http) p->http->Stop();
    // Requests already waiting for the pool get their answers before the loops stop.
    p->work.Stop();
    net::post(p->httpIO, [p] {
      if (p->sweep) p->sweep->cancel();
    });
    // Give posted closes a moment to run, then stop both loops.
    net::post(p->httpIO, [p] { p->httpIO.stop(); });
    net::post(p->udpIO, [p] { p->udpIO.stop(); });
    for (auto& t : p->threads) t.join();
    p->threads.clear();
    log::Info("server_stopped");
  });
}

uint16_t Server::HTTPPort() const { return impl_->http->Port(); }
uint16_t Server::RelayPort() const { return impl_->relay->Port(); }
uint16_t Server::STUNPort() const { return impl_->stun->Port(); }
State& Server::GetState() { return *impl_->state; }
WorkPool& Server::Work() { return impl_->work; }

Server::RelayCounters Server::RelayStats() const {
  auto c = impl_->relay->Stats();
  return {c.Forwarded, c.Dropped, c.Registrations};
}

void Server::SweepNow() { impl_->state->Sweep(); }

}  // namespace corvane::server
