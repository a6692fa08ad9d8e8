// A far-end peer (SIPp, kamailio, coturn, baresip) run as a child process
// in a run directory of its own: its output goes to a log there, it is
// stopped by its pid (SIGTERM, then SIGKILL when it does not go), and the
// directory is removed unless a failing test asked to keep it for the
// logs. Free loopback ports and a look at the system's socket tables tell
// when a peer listens. Free of GoogleTest so that the benchmarks use it too.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/port_reservation.h"

namespace morvane::peers {

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a command prints on its standard output.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// An even port of 127.0.0.1, free for UDP and TCP, reserved for this test
// process so that no test running beside it picks the same one.
inline uint16_t FreeLoopbackPort() { return test_support::ReserveLoopbackPorts(1, true); }

// `count` consecutive ports of 127.0.0.1 from an even base, each free for
// UDP (the base for TCP too), reserved alike. Media ports come in such runs
// (SIPp takes audio RTP, RTCP and video RTP from its media port up).
inline uint16_t FreeLoopbackPortBlock(uint16_t count) { return test_support::ReserveLoopbackPorts(count, true); }

// Whether a socket of the system is bound to `port` (a listening one for
// TCP).
inline bool PortBound(uint16_t port, bool udp) {
  std::ifstream table(udp ? "/proc/net/udp" : "/proc/net/tcp");
  char hex[8];
  std::snprintf(hex, sizeof(hex), ":%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream cells(line);
    std::string slot, local, remote, state;
    cells >> slot >> local >> remote >> state;
    if (local.size() > 5 && local.substr(local.size() - 5) == hex && (udp || state == "0A")) return true;
  }
  return false;
}

// Polls `pred` every 10 ms for at most `limit` of real time: a bound that
// only keeps a broken peer from hanging the test.
template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class PeerProcess {
 public:
  // `name` names the run directory and the log.
  explicit PeerProcess(std::string name) : name_(std::move(name)) {
    const char* base = std::getenv("MORVANE_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    std::system(("mkdir -p '" + root + "'").c_str());
    std::string pattern = root + "/morvane-" + name_ + "-XXXXXX";
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~PeerProcess() {
    Stop();
    if (!dir_.empty() && !keep_) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ready() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }
  std::string LogPath() const { return Path(name_ + ".log"); }
  // A failing test keeps the directory and its logs; the path is in the
  // failure message.
  void KeepDirectory() { keep_ = true; }

  // Starts `argv` in the run directory, its output to the log. The child
  // only calls what is safe after fork in a threaded program: everything
  // it needs is made before.
  bool Start(const std::vector<std::string>& argv) {
    if (dir_.empty() || argv.empty()) return false;
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string log = LogPath();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(126);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvp(raw[0], raw.data());
      _exit(127);
    }
    return pid_ > 0;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      Reap(status);
      return false;
    }
    return true;
  }

  // The exit status once the process has ended by itself within `limit`;
  // -1 when it was still running (it is then stopped).
  int WaitExit(std::chrono::milliseconds limit) {
    PollUntil([&] { return !Running(); }, limit);
    if (Running()) {
      Stop();
      return -1;
    }
    return exitStatus_;
  }

  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // SIGTERM, and SIGKILL after 5 s.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!PollUntil([&] { return !Running(); }, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      Reap(status);
    }
  }
  int exitStatus() const { return exitStatus_; }
  std::string Log() const { return ReadFileText(LogPath()); }
  // The log and where the run directory is, for a failure message.
  std::string Report() const { return "--- " + name_ + " log (" + dir_ + ") ---\n" + Log(); }

 private:
  void Reap(int status) {
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string name_;
  std::string dir_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  bool keep_ = false;
};

}  // namespace morvane::peers
