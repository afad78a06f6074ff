// Rows of the State's tables as the State sources read them.
#pragma once

#include <optional>
#include <string>

#include "server/state.h"

namespace corvane::server {

struct State::NetworkRow {
  ID Id;
  std::string Name, Description, OwnerID, Mode, Password;
  uint32_t SubnetBase = 0;
  int64_t MaxMembers = 0;
};

struct State::MemberRow {
  std::string Status;  // "approved" or "pending"
  bool Blocked = false;
  int64_t Host = 0;
};

// Collects network changes while mu is held and hands them to the notifier after it is
// released (declare before the lock).
struct State::Notices {
  explicit Notices(State& s) : state(s) {}
  ~Notices();
  void Add(const ID& network, std::vector<std::string> devices) {
    items.emplace_back(network.String(), std::move(devices));
  }
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  State& state;
  std::vector<std::pair<std::string, std::vector<std::string>>> items;
};

}  // namespace corvane::server
