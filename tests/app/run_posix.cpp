#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "run.h"
#include "sys/test_files.h"
#include "sys/paths.h"

extern char** environ;

namespace corvane::testing {

EnvChanges ConfigEnv(const std::filesystem::path& root) {
  return {{"XDG_CONFIG_HOME", root.string()}, {"HOME", (root / "home").string()}};
}
EnvChanges NoConfigEnv() { return {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}}; }

std::filesystem::path ProgramPath() { return sys::ExecutablePath()->parent_path() / CORVANE_PROGRAM_REL; }

Ran RunProgram(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& cwd,
               const std::filesystem::path& scratch) {
  std::string prog = ProgramPath().string();
  std::vector<std::string> argStore{prog};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::set<std::string> changed;
  for (const auto& [k, v] : env) changed.insert(k);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    if (!changed.count(s.substr(0, s.find('=')))) envStore.push_back(s);
  }
  for (const auto& [k, v] : env)
    if (v) envStore.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto outPath = scratch / "stdout", errPath = scratch / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  Ran r;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  return r;
}

}  // namespace corvane::testing
