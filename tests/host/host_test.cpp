// ctest-labels: runtime host
// The driver host as a process: start-up on an empty state directory, what it
// writes there, one host per directory, a clean stop on SIGTERM and SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Only a host that hangs gets near this; the tests never wait for time.
constexpr auto kBound = std::chrono::seconds(60);

std::string ScratchDir() {
  const char* base = std::getenv("MORVANE_TEST_TMP");
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string dir =
      std::string(base ? base : testing::TempDir().c_str()) + "/" + info->test_suite_name() + "." + info->name();
  // Spelled as the host spells it in its messages.
  dir = fs::path(dir).lexically_normal().string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// One run of the host with its stdout on a pipe and its stderr in a file.
class HostProcess {
 public:
  HostProcess(const std::string& scratch, std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : stderrPath_(scratch + "/stderr." + std::to_string(++runs_)) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    stdout_ = fds[0];

    // A configuration directory of the test's own, so that nothing the host
    // might write for the user lands in the real one.
    env.emplace("XDG_CONFIG_HOME", scratch + "/config");
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name) && name != "MORVANE_ROOT") environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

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
    close(fds[1]);
  }

  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
  }

  // Reads stdout until the ready line (true) or its end (false).
  bool WaitReady() {
    const auto giveUp = std::chrono::steady_clock::now() + kBound;
    while (stdoutText_.find("ready") == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) < 0 || std::chrono::steady_clock::now() > giveUp) return false;
      if (!p.revents) continue;
      char buffer[256];
      const ssize_t n = read(stdout_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      stdoutText_.append(buffer, size_t(n));
    }
    return true;
  }

  // Waits for the end; the exit code, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 || std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the host did not end";
        return -1;
      }
      usleep(1000);
    }
    exited_ = true;
    char buffer[256];
    for (ssize_t n; (n = read(stdout_, buffer, sizeof(buffer))) > 0;) stdoutText_.append(buffer, size_t(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Stop(int signal) {
    kill(pid_, signal);
    return Wait();
  }

  bool Alive() const { return !exited_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
  const std::string& Stdout() const { return stdoutText_; }
  std::string Stderr() const { return ReadFile(stderrPath_); }

 private:
  static inline int runs_ = 0;
  std::string stderrPath_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string stdoutText_;
};

// What the registry of a state directory holds under a key: its values and
// subkeys.
struct KeyContents {
  bool exists = false;
  int values = 0;
  int subkeys = 0;
};

KeyContents Inspect(const std::string& stateDir, const std::string& scratch, const char* path) {
  KeyContents contents;
  EXPECT_EQ(platform::RegistryInit(stateDir, scratch + "/inspect-user"), platform::STATUS_SUCCESS);
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, path, &key) == platform::STATUS_SUCCESS) {
    contents.exists = true;
    std::string name;
    platform::RegType type;
    uint32_t length;
    while (key.EnumerateValue(uint32_t(contents.values), &name, &type, &length) == platform::STATUS_SUCCESS)
      ++contents.values;
    while (key.EnumerateSubKey(uint32_t(contents.subkeys), &name) == platform::STATUS_SUCCESS) ++contents.subkeys;
  }
  key.Close();
  platform::RegistryShutdown();
  return contents;
}

TEST(HostTest, StartsOnAnEmptyStateDirectoryAndStopsCleanlyOnSigterm) {
  const std::string scratch = ScratchDir();
  const std::string state = scratch + "/state";
  HostProcess host(scratch, {"--root", state});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  EXPECT_NE(host.Stdout().find(state), std::string::npos);

  struct stat info;
  ASSERT_EQ(stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::set<std::string> allowed = {"registry.db", "registry.db-wal", "registry.db-shm", "morvane.lock", "run"};
  for (const std::string& name : Entries(state)) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_TRUE(fs::is_directory(state + "/run"));

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_NE(log.find("DriverUnload"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;

  EXPECT_EQ(Entries(state), (std::set<std::string>{"registry.db", "morvane.lock", "run"}));
  EXPECT_TRUE(fs::is_empty(state + "/run"));
  EXPECT_FALSE(fs::exists(scratch + "/config"));

  // The two keys the driver reads exist, with nothing written into them.
  const KeyContents service = Inspect(state, scratch, "System\\CurrentControlSet\\Services\\Morvane");
  EXPECT_TRUE(service.exists);
  EXPECT_EQ(service.values, 0);
  EXPECT_EQ(service.subkeys, 0);
  const KeyContents deviceClass = Inspect(state, scratch, "System\\CurrentControlSet\\Control\\Class\\VELMORA");
  EXPECT_TRUE(deviceClass.exists);
  EXPECT_EQ(deviceClass.values, 0);
}

TEST(HostTest, LeakReportOfAFullDebugHeapIsEmptyAfterSigint) {
  const std::string scratch = ScratchDir();
  const std::string state = scratch + "/state";
  {
    ASSERT_EQ(platform::RegistryInit(state, scratch + "/inspect-user"), platform::STATUS_SUCCESS);
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine,
                                            "System\\CurrentControlSet\\Services\\Morvane", &key),
              platform::STATUS_SUCCESS);
    ASSERT_EQ(key.SetDword("HeapDebug", 3), platform::STATUS_SUCCESS);
    key.Close();
    platform::RegistryShutdown();
  }
  HostProcess host(scratch, {"--root", state});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  EXPECT_EQ(host.Stop(SIGINT), 0);
  const std::string log = host.Stderr();
  EXPECT_NE(log.find("Calling global constructors (heapDbg=3)"), std::string::npos) << log;
  EXPECT_NE(log.find("LocalHeap: Size"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

TEST(HostTest, SecondHostOnTheSameStateDirectoryIsRefused) {
  const std::string scratch = ScratchDir();
  const std::string state = scratch + "/state";
  HostProcess first(scratch, {"--root", state});
  ASSERT_TRUE(first.WaitReady()) << first.Stderr();

  HostProcess second(scratch, {"--root", state + "/"});
  EXPECT_NE(second.Wait(), 0);
  const std::string refusal = second.Stderr();
  EXPECT_NE(refusal.find("another morvane already runs on the state directory " + state), std::string::npos)
      << refusal;
  EXPECT_EQ(second.Stdout().find("ready"), std::string::npos);

  EXPECT_TRUE(first.Alive());
  EXPECT_EQ(first.Stop(SIGTERM), 0);

  // Once the first has gone, the directory is free again.
  HostProcess third(scratch, {"--root", state});
  ASSERT_TRUE(third.WaitReady()) << third.Stderr();
  EXPECT_EQ(third.Stop(SIGTERM), 0);
}

TEST(HostTest, StateDirectoryComesFromTheEnvironmentWithoutRoot) {
  const std::string scratch = ScratchDir();
  const std::string state = scratch + "/from-env";
  HostProcess host(scratch, {"--foreground"}, {{"MORVANE_ROOT", state}});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  EXPECT_NE(host.Stdout().find(state), std::string::npos);
  EXPECT_TRUE(fs::exists(state + "/morvane.lock"));
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(HostTest, CommandLine) {
  const std::string scratch = ScratchDir();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* inStdout;
    const char* inStderr;
  };
  const Case cases[] = {
      {{"--help"}, 0, "--root DIR", ""},
      {{"--root", scratch + "/x", "--help"}, 0, "--foreground", ""},
      {{"--bogus"}, 2, "", "unknown option --bogus"},
      {{"--root"}, 2, "", "--root needs a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    HostProcess host(scratch, c.args);
    EXPECT_EQ(host.Wait(), c.exitCode);
    EXPECT_NE(host.Stdout().find(c.inStdout), std::string::npos) << host.Stdout();
    EXPECT_NE(host.Stderr().find(c.inStderr), std::string::npos) << host.Stderr();
  }
  // Asking for help starts nothing.
  EXPECT_FALSE(fs::exists(scratch + "/x"));
}

}  // namespace
