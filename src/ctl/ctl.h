// corvanectl: the console front end of what the window offers, over the same profile and
// store as the program, with the checks and messages of the actions module.
//
// Exit codes: 0 done, 1 refused or failed (the message on standard error), 2 bad command line.
// Runs on the main thread; every server request is bounded by the same 75 s as the window's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "store/store.h"

namespace corvane::ctl {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What the command line asked for, as parsed.
struct Request {
  std::string command;
  bool json = false;
  bool allowHTTP = false;
  bool yes = false;
  bool passwordStdin = false;
  bool inviteOnly = false;
  std::optional<std::string> address;  // server
  std::optional<std::string> name;     // server --name
  std::string network;                 // create/join NAME, NETWORK of the others
  std::string code;                    // join --code
  std::string member;                  // approve/block/remove
};

// What a command produced: a text for people and the same for programs.
struct Output {
  std::string text;
  nlohmann::json json;
};

// Where passwords and confirmations come from; the terminal in the program, a script in tests.
struct Input {
  // Reads a secret after the prompt; no echo on a terminal.
  std::function<Result<std::string>(const std::string& prompt)> secret;
  // Asks a yes/no question; false for anything but yes.
  std::function<Result<bool>(const std::string& question)> confirm;
};
// The terminal (/dev/tty), or standard input for secrets with --password-stdin.
Input TerminalInput(bool passwordStdin);

// Runs one parsed request against the store.
Result<Output> Run(const Request& request, const std::shared_ptr<store::Store>& store, const Input& input);

// The whole program: parses, loads the store, runs, prints. Returns the exit code.
int Main(int argc, char** argv);

}  // namespace corvane::ctl
