// The driver host as a process of a test: started on a state directory of
// the test's own, its stdout on a pipe (read for the "ready" line) and its
// stderr in a file (read for the unload and leak report), stopped with a
// signal. Every wait has a generous bound, so a host that hangs fails the
// test instead of hanging it.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace morvane::testing_support {

// A fresh, empty directory for the running test: MORVANE_TEST_TMP (else the
// test framework's temporary directory) / <suite>.<test>, spelled without
// "." or ".." parts as the host spells paths in its messages.
std::string ScratchDir();

// A fresh directory below the system's temporary directory (mode 0711), for
// tests whose clients run as another user and must reach the host's socket:
// the build tree's scratch directories are private.
std::string PublicScratchDir();

class HostProcess {
 public:
  // Starts MORVANE_HOST_PATH with `args`. The host gets a configuration
  // directory below `scratch` (so nothing lands in the user's own) and no
  // MORVANE_ROOT unless `env` names one; `env` adds or replaces variables.
  HostProcess(const std::string& scratch, std::vector<std::string> args,
              std::map<std::string, std::string> env = {});
  // The usual run: `--root <scratch>/state`.
  explicit HostProcess(const std::string& scratch);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Reads stdout until the ready line (true), its end or the bound (false).
  bool WaitReady();
  // Waits for the end: the exit code, or 128 + the signal that ended it
  // (-1, with a test failure, when the host does not end within the bound).
  int Wait();
  // Sends `signal` and waits for the end.
  int Stop(int signal = SIGTERM);
  bool Alive() const;

  const std::string& Stdout() const { return stdout_; }
  std::string Stderr() const;
  // The state directory given with --root (empty without one).
  const std::string& Root() const { return root_; }
  // The control device's socket below the state directory.
  std::string Socket() const { return root_ + "/run/CAPI201"; }
  pid_t Pid() const { return pid_; }

 private:
  void Spawn(std::vector<std::string> args, const std::string& scratch, std::map<std::string, std::string> env);
  void DrainStdout();

  std::string stderrPath_;
  std::string root_;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  bool exited_ = false;
  std::string stdout_;
};

}  // namespace morvane::testing_support
