// Runs the built program as a child process for the tests: arguments, environment changes,
// working folder; standard output and error captured through files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

struct Ran {
  int code = -1;
  std::string out, err;
  bool window = false;  // the program opened its main window (RunProgram then closed it)
};

// nullopt removes the variable from the child's environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The environment that points the program's configuration folder at `root`, and one that
// leaves it undetermined.
EnvChanges ConfigEnv(const std::filesystem::path& root);
EnvChanges NoConfigEnv();

// The corvane executable of this build.
std::filesystem::path ProgramPath();

Ran RunProgram(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& cwd,
               const std::filesystem::path& scratch);

}  // namespace corvane::testing
