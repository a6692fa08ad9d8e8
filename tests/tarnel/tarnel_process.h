// Tarnel as a process of a test, in front of a driver host of the test's
// own: started on a free port of 127.0.0.1 with the host's state directory
// as MORVANE_ROOT, its standard error in a file, stopped with a signal.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/port_reservation.h"
#include "tests/support/wait_until.h"

namespace tarnel_test {

// A port that is free for TCP and UDP on 127.0.0.1, reserved for this test
// process until it exits (tarneld binds it a moment later).
inline uint16_t FreePort() { return morvane::test_support::ReserveLoopbackPorts(1, false); }

inline bool CanConnect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(s);
  return ok;
}

// Runs `argv` with `env` added to this process's environment; the exit
// code, or 128 + signal.
inline int Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& stderrPath, pid_t* pidOut = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const std::string& e : env) envStore.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  if (pidOut != nullptr) {
    *pidOut = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TarnelProcess {
 public:
  // `extra`: arguments after the port option (addresses); none: 127.0.0.1.
  TarnelProcess(const std::string& stateDir, const std::string& scratch, std::vector<std::string> extra = {})
      : port_(FreePort()), stderr_(scratch + "/tarnel.err") {
    std::vector<std::string> args{TARNEL_PATH, "-p", std::to_string(port_)};
    if (extra.empty()) extra.push_back("127.0.0.1");
    args.insert(args.end(), extra.begin(), extra.end());
    Spawn(args, {"MORVANE_ROOT=" + stateDir, "LANG=C"}, stderr_, &pid_);
  }
  ~TarnelProcess() {
    if (pid_ > 0) Stop(SIGKILL);
  }
  bool WaitListening() {
    return morvane::testing_support::WaitUntil([&] { return CanConnect(port_) || !Alive(); }) && Alive();
  }
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }
  int Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return exitCode_;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitCode_;
  }
  uint16_t Port() const { return port_; }
  std::string Stderr() const { return ReadFile(stderr_); }

 private:
  uint16_t port_;
  std::string stderr_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace tarnel_test
