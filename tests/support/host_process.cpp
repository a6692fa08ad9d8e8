/*
 * Starts the driver host as a child process of the running test and follows it to its end. The
 * constructors go through Spawn, which leaves the pid, the read end of the stdout pipe and the
 * stderr path in the object. WaitReady and the drain after exit append to one stdout buffer, while
 * stderr is read back from its file. Wait reaps the child and sets the exited flag, which keeps
 * Stop, Alive and the destructor from using a pid the kernel may have reused.
 */
#include "tests/support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace morvane::testing_support {

namespace {

namespace fs = std::filesystem;

// Only a host that hangs gets near this; the tests never wait for time.
constexpr auto kBound = std::chrono::seconds(60);

std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "no-test";
  // The name must stay one path component: "Inst/Suite.Case/0" becomes "Inst_Suite.Case_0".
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised tests carry '/' in their names.
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

}  // namespace

std::string ScratchDir() {
  const char* base = std::getenv("MORVANE_TEST_TMP");
  // An empty variable counts as unset. The temporary from TempDir lives until the end of this
  // statement, so its c_str() is still valid when copied.
  std::string dir = std::string(base && *base ? base : ::testing::TempDir().c_str()) + "/" + TestName();
  dir = fs::path(dir).lexically_normal().string();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  return dir;
}

std::string PublicScratchDir() {
  std::string pattern = ::testing::TempDir() + "/morvane-" + TestName() + ".XXXXXX";
  pattern = fs::path(pattern).lexically_normal().string();
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    ADD_FAILURE() << "cannot create " << pattern;
    return pattern;
  }
  std::string dir(name.data());
  chmod(dir.c_str(), 0711);
  return dir;
}

HostProcess::HostProcess(const std::string& scratch, std::vector<std::string> args,
                         std::map<std::string, std::string> env) {
  Spawn(std::move(args), scratch, std::move(env));
}

HostProcess::HostProcess(const std::string& scratch) { Spawn({"--root", scratch + "/state"}, scratch, {}); }

void HostProcess::Spawn(std::vector<std::string> args, const std::string& scratch,
                        std::map<std::string, std::string> env) {
  // Counts across the whole process, so a second host in the same scratch directory does not
  // truncate the first one's stderr file.
  static int runs = 0;
  stderrPath_ = scratch + "/stderr." + std::to_string(++runs);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--root") root_ = args[i + 1];

  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  stdoutFd_ = fds[0];

  // A configuration directory of the test's own, so that nothing the host
  // might write for the user lands in the real one.
  env.emplace("XDG_CONFIG_HOME", scratch + "/config");
  std::vector<std::string> environment;
  // Inherited variables that `env` also names are dropped here, so no name appears twice;
  // MORVANE_ROOT gets through only from `env`.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name) && name != "MORVANE_ROOT") environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

  // Must precede the pointer collection below: argv and envp point into these strings, which may
  // not move until posix_spawn returns.
  args.insert(args.begin(), MORVANE_HOST_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(posix_spawn(&pid_, MORVANE_HOST_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy of the write end open, reads would never see the end of the host's stdout.
  close(fds[1]);
}

HostProcess::~HostProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

bool HostProcess::WaitReady() {
  const auto giveUp = std::chrono::steady_clock::now() + kBound;
  // Searching the accumulated text finds the word even when two reads split it.
  while (stdout_.find("ready") == std::string::npos) {
    pollfd p{stdoutFd_, POLLIN, 0};
    if (poll(&p, 1, 100) < 0 || std::chrono::steady_clock::now() > giveUp) return false;
    if (!p.revents) continue;
    char buffer[256];
    const ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    stdout_.append(buffer, size_t(n));
  }
  return true;
}

void HostProcess::DrainStdout() {
  char buffer[256];
  // Blocks until the pipe's last writer closes, hence the call only after the host is reaped.
  for (ssize_t n; (n = read(stdoutFd_, buffer, sizeof buffer)) > 0;) stdout_.append(buffer, size_t(n));
}

int HostProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || std::chrono::steady_clock::now() > giveUp) {
      // exited_ stays false here, so the destructor still kills a hanging host.
      ADD_FAILURE() << "the host did not end";
      return -1;
    }
    usleep(1000);
  }
  exited_ = true;
  DrainStdout();
  // A host ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int HostProcess::Stop(int signal) {
  if (pid_ <= 0 || exited_) return -1;
  kill(pid_, signal);
  return Wait();
}

bool HostProcess::Alive() const {
  if (pid_ <= 0 || exited_) return false;
  // Looks without reaping, so that Wait still gets the exit status.
  siginfo_t info{};
  // For a child still running, waitid succeeds and leaves si_pid at zero.
  return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::string HostProcess::Stderr() const {
  std::ifstream in(stderrPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace morvane::testing_support
