// The driver host as the benchmarks that go through it start it: its own
// process on a state directory of its own, with no MORVANE_ROOT or
// XDG_CONFIG_HOME of the caller's, its stderr kept in the directory. A
// failed check stops the host before it ends the benchmark, so no host is
// left running.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace morvane::bench_host {

// The host started last and still running, or -1.
inline pid_t runningHost = -1;

// Stops the running host, if any: a benchmark about to end on a failed
// check leaves none behind.
inline void StopRunningHost() {
  if (runningHost > 0) kill(runningHost, SIGTERM);
}

// Says what failed as `program`, stops the running host and ends the
// benchmark.
[[noreturn]] inline void Fail(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s\n", program, what);
  StopRunningHost();
  std::abort();
}

// The host program beside the benchmark in the build tree, unless
// MORVANE_HOST names one.
inline std::string HostPath() {
  if (const char* path = std::getenv("MORVANE_HOST")) return path;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "platform" / "host" / "morvane").string();
}

// The host, started and ready ("ready" on its stdout: its control socket
// listens) when the object is made; stopped and its directory removed when
// the object goes. `program` names the benchmark in messages and in the
// directory's name.
class ChildHost {
 public:
  explicit ChildHost(const std::string& program) : program_(program) {
    std::string pattern = "/tmp/morvane-" + program + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Fail("no scratch directory");
    dir_ = pattern;
    int fds[2];
    if (pipe(fds) != 0) Fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string log = Log();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {HostPath(), "--root", Root()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("MORVANE_ROOT=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(entry);
    }
    env.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) Fail(("cannot start " + args[0]).c_str());
    runningHost = pid_;
    std::string said;
    char buffer[256];
    while (said.find("ready") == std::string::npos) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) Fail("the host ended before it was ready");
      said.append(buffer, size_t(n));
    }
    close(fds[0]);
  }
  ~ChildHost() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ChildHost(const ChildHost&) = delete;
  ChildHost& operator=(const ChildHost&) = delete;

  // Stops the host and waits for its end (once).
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    if (runningHost == pid_) runningHost = -1;
    pid_ = -1;
  }

  const std::string& Dir() const { return dir_; }
  std::string Root() const { return dir_ + "/state"; }
  std::string Socket() const { return Root() + "/run/CAPI201"; }
  std::string Log() const { return dir_ + "/stderr"; }

 private:
  [[noreturn]] void Fail(const std::string& what) const { bench_host::Fail(program_.c_str(), what.c_str()); }

  std::string program_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace morvane::bench_host
