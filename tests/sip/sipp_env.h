// SIPp run as a child process beside an in-process user agent: a scenario
// written to a scratch directory, the worker run by the test while SIPp
// works, SIPp's log and error log for the failure message, and the child
// stopped by its pid when the test ends early.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/runtime_env.h"
#include "tests/voip/peers/sipp.h"

namespace morvane::sip_test {

using peers::HaveSipp;

// A SIPp <send> of its response `status` to the last request: the
// request's Via, From, To (with SIPp's tag), Call-ID and CSeq, then
// `headers` (each line ending in a line break) and `body`. `attributes`
// (" next=..." and the like) go into the tag.
inline std::string SippReply(const std::string& status, const std::string& headers = "", const std::string& body = "",
                             const std::string& attributes = "") {
  return "  <send" + attributes + "><![CDATA[\nSIP/2.0 " + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n" +
         headers + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

class SippRun {
 public:
  SippRun() {
    char dir[] = "/tmp/morvane-sipp-XXXXXX";
    if (::mkdtemp(dir)) dir_ = dir;
  }
  ~SippRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ready() const { return !dir_.empty(); }

  // Starts SIPp on `port` with a scenario; `target` "" for a UAS. SIPp
  // ends after `calls` calls (a UAS takes no call beyond them).
  void Start(const std::string& scenario, const std::string& transport, uint16_t port, const std::string& target,
             int calls = 1, const std::vector<std::string>& extra = {}) {
    transport_ = transport;
    port_ = port;
    const std::string file = dir_ + "/scenario.xml";
    std::ofstream(file) << scenario;
    std::vector<std::string> args = {"sipp", "-sf", file, "-t", transport, "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-m", std::to_string(calls), "-timeout", "20s", "-timeout_error",
                                     "-nostdin", "-trace_err", "-error_file", dir_ + "/errors.log",
                                     "-trace_msg", "-message_file", dir_ + "/messages.log"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!target.empty()) args.push_back(target);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(126);
      int log = ::open((dir_ + "/sipp.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("sipp", argv.data());
      _exit(127);
    }
  }

  // Whether SIPp has its socket on the port yet (a listening one for TCP).
  bool Listening() const { return peers::PortBound(port_, transport_ == "u1"); }
  bool WaitListening() const {
    for (int i = 0; i < 5000 && !Listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Listening();
  }

  // Runs our worker while SIPp works; its exit status (-1 when it did not
  // end within 30 s of real time). Our protocol time stands still meanwhile,
  // so a datagram lost on the way is never sent again: `stalled`, when
  // given, is called after each second of real time without SIPp's end, to
  // let the test move its clock as the real time would.
  int Wait(const std::function<void()>& stalled = {}) {
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::seconds(30);
    auto nextStall = start + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < limit) {
      RunWorkerUntilIdle();
      if (stalled && std::chrono::steady_clock::now() >= nextStall) {
        stalled();
        nextStall += std::chrono::seconds(1);
      }
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        RunWorkerUntilIdle();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }

  // SIPp's output, its errors and every message it sent and received.
  std::string Log() const {
    std::ifstream in(dir_ + "/sipp.log");
    std::ifstream errors(dir_ + "/errors.log");
    std::ifstream messages(dir_ + "/messages.log");
    std::stringstream s;
    s << in.rdbuf() << "\n--- errors ---\n" << errors.rdbuf() << "\n--- messages ---\n" << messages.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
  std::string transport_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace morvane::sip_test
