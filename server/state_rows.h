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

// One change of the database: mu held and a transaction open from construction. Network
// notices queued with Tell go out only once Commit has succeeded and mu is released; a
// change not committed rolls back and tells nobody.
class State::Change {
 public:
  explicit Change(State& s) : state_(s), lock_(s.mu), tx_(s.db_) {}
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // Queues the message about network for every device in it now.
  Status Tell(const ID& network);
  // Commits, releases mu, then sends the queued notices. Nothing may touch the database after.
  Status Commit();

 private:
  State& state_;
  std::unique_lock<std::mutex> lock_;  // released after tx_ ends, so a rollback runs under it
  Transaction tx_;
  std::vector<std::pair<std::string, std::vector<std::string>>> notices_;
};

}  // namespace corvane::server
