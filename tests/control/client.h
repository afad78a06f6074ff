// A device-mode client of a FakeServer over loopback, with a clock the test moves and a
// store whose saves are counted (and can be made to fail).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "control/api.h"
#include "fake_server.h"

namespace corvane::testing {

struct ClientFixture {
  FakeServer server;
  std::atomic<long long> seconds{0};  // added to a fixed start time
  std::atomic<int> saves{0};
  std::atomic<bool> failSaves{false};
  // The number of requests the server had seen at each save.
  std::vector<size_t> saveAt;
  std::mutex saveMu;  // guards saveAt
  std::shared_ptr<store::Store> store;

  explicit ClientFixture(store::Config cfg = {}) {
    store = std::make_shared<store::Store>(std::move(cfg), [this](const store::Config&) -> Status {
      if (failSaves) return Fail("disk full");
      saves++;
      std::lock_guard lk(saveMu);
      saveAt.push_back(server.Requests().size());
      return Ok();
    });
  }

  control::APIOptions options() {
    return {.now = [this] { return std::chrono::system_clock::time_point(std::chrono::hours(480000)) +
                                   std::chrono::seconds(seconds.load()); },
            .http = {}};
  }

  std::unique_ptr<control::API> Device(const std::string& address = "") {
    auto api = control::NewDeviceAPI(store, address.empty() ? server.Address() : address, options());
    if (!api) throw std::runtime_error(api.error().Text());
    return std::move(*api);
  }

  // The device-form profile key of the fake server's address.
  std::string Key() const { return "device|" + server.Address() + "/api"; }
  store::Profile Stored() {
    auto c = store->Snapshot();
    if (!c.Profiles || !c.Profiles->count(Key())) return {};
    return c.Profiles->at(Key());
  }
};

}  // namespace corvane::testing
