// SIPp as a far-end peer: one of the scenario files beside this header (or
// any other), run on a free port of 127.0.0.1 in a run directory of its
// own with its message trace, error log and statistics kept there. The
// driver's end-to-end tests, the peers' own tests and the calls-per-second
// benchmark all start SIPp through this.
#pragma once
#include <string>
#include <vector>

#include "tests/voip/peers/peer_process.h"

namespace morvane::peers {

inline bool HaveSipp() { return HaveProgram("sipp"); }

// A scenario file of tests/voip/peers/scenarios by its name without .xml.
// Programs built without the source directory's name (the benchmarks)
// find them beside this header.
inline std::string Scenario(const std::string& name) {
#ifdef MORVANE_SOURCE_DIR
  const std::string folder = std::string(MORVANE_SOURCE_DIR) + "/tests/voip/peers";
#else
  const std::string header = __FILE__;
  const std::string folder = header.substr(0, header.rfind('/'));
#endif
  return folder + "/scenarios/" + name + ".xml";
}

struct SippOptions {
  std::string scenario;            // a path (see Scenario())
  std::string target;              // host:port for a UAC, "" for a UAS
  std::string service = "service";  // -s: the user called or registered
  int calls = 1;                   // -m: SIPp ends after as many calls
  int callMs = 0;                  // -d: what <pause/> waits
  double rate = 0;                 // -r calls per second (0: SIPp's default)
  int limit = 0;                   // -l simultaneous calls (0: SIPp's default)
  std::string authUser;            // -au/-ap for 401 and 407
  std::string authPassword;
  bool rtpEcho = false;            // -rtp_echo on the media port
  std::vector<std::pair<std::string, std::string>> keys;  // -key name value
  int timeoutSeconds = 20;         // SIPp gives up (and fails) after this
};

// A UAS running `scenario` (a name of Scenario()) as `service`.
inline SippOptions Uas(const std::string& scenario, const std::string& service = "service") {
  SippOptions options;
  options.scenario = Scenario(scenario);
  options.service = service;
  return options;
}

// A UAC running `scenario` towards `target` (host:port), calling `service`.
inline SippOptions Uac(const std::string& scenario, const std::string& target, const std::string& service) {
  SippOptions options = Uas(scenario, service);
  options.target = target;
  return options;
}

inline SippOptions WithAuth(SippOptions options, const std::string& user, const std::string& password) {
  options.authUser = user;
  options.authPassword = password;
  return options;
}

// Statistics of a finished run, from its -trace_stat file.
struct SippCounts {
  long successful = -1;
  long failed = -1;
};

class SippPeer {
 public:
  SippPeer() : process_("sipp") {}

  // Starts SIPp; a UAS is ready to take calls once Listening().
  bool Start(const SippOptions& options) {
    port_ = FreeLoopbackPort();
    mediaPort_ = FreeLoopbackPortBlock(4);  // audio RTP and RTCP, video RTP and RTCP
    if (!process_.ready() || port_ == 0 || mediaPort_ == 0) return false;
    std::vector<std::string> args = {"sipp", "-sf", options.scenario, "-t", "u1", "-i", "127.0.0.1", "-p",
                                     std::to_string(port_), "-mp", std::to_string(mediaPort_), "-s", options.service,
                                     "-m", std::to_string(options.calls), "-timeout",
                                     std::to_string(options.timeoutSeconds) + "s", "-timeout_error", "-nostdin",
                                     "-trace_msg", "-message_file", process_.Path("messages.log"), "-trace_err",
                                     "-error_file", process_.Path("errors.log"), "-trace_stat", "-stf",
                                     process_.Path("stat.csv"), "-fd", "1", "-trace_logs", "-log_file",
                                     process_.Path("actions.log")};
    if (options.callMs > 0) args.insert(args.end(), {"-d", std::to_string(options.callMs)});
    if (options.rate > 0) args.insert(args.end(), {"-r", std::to_string(options.rate)});
    if (options.limit > 0) args.insert(args.end(), {"-l", std::to_string(options.limit)});
    if (!options.authUser.empty()) args.insert(args.end(), {"-au", options.authUser, "-ap", options.authPassword});
    if (options.rtpEcho) args.push_back("-rtp_echo");
    for (const auto& [name, value] : options.keys) args.insert(args.end(), {"-key", name, value});
    if (!options.target.empty()) args.push_back(options.target);
    return process_.Start(args);
  }
  bool Listening() { return PollUntil([&] { return PortBound(port_, true) || !process_.Running(); }) && process_.Running(); }
  // SIPp's exit status: 0 when every call succeeded, 1 when one failed,
  // -1 when it did not end within `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return process_.WaitExit(limit); }

  uint16_t port() const { return port_; }
  uint16_t mediaPort() const { return mediaPort_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  PeerProcess& process() { return process_; }

  // Every message SIPp sent and received, as its trace shows them.
  std::string Messages() const { return ReadFileText(process_.Path("messages.log")); }
  // The messages SIPp sent (or received) whose first line starts with
  // `startLine`, each whole (headers and body).
  std::vector<std::string> Sent(const std::string& startLine) const { return Traced("message sent", startLine); }
  std::vector<std::string> Received(const std::string& startLine) const { return Traced("message received", startLine); }

  SippCounts Counts() const {
    SippCounts counts;
    const std::string csv = ReadFileText(process_.Path("stat.csv"));
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::istringstream parts(line);
      std::string cell;
      while (std::getline(parts, cell, ';')) cells.push_back(cell);
      if (!cells.empty()) rows.push_back(cells);
    }
    if (rows.size() < 2) return counts;
    const std::vector<std::string>& last = rows.back();
    for (size_t i = 0; i < rows[0].size() && i < last.size(); ++i) {
      if (rows[0][i] == "SuccessfulCall(C)") counts.successful = std::atol(last[i].c_str());
      if (rows[0][i] == "FailedCall(C)") counts.failed = std::atol(last[i].c_str());
    }
    return counts;
  }

  std::string Report() const {
    return process_.Report() + "\n--- errors ---\n" + ReadFileText(process_.Path("errors.log")) + "\n--- actions ---\n" +
           ReadFileText(process_.Path("actions.log")) + "\n--- messages ---\n" + Messages();
  }

 private:
  std::vector<std::string> Traced(const std::string& direction, const std::string& startLine) const {
    std::vector<std::string> found;
    std::string text = Messages();
    std::erase(text, '\r');
    for (size_t at = text.find(direction); at != std::string::npos; at = text.find(direction, at + 1)) {
      size_t begin = text.find('\n', at);
      while (begin != std::string::npos && begin + 1 < text.size() && text[begin + 1] == '\n') ++begin;
      if (begin == std::string::npos) break;
      if (text.compare(begin + 1, startLine.size(), startLine) != 0) continue;
      // Up to the separator line before the next message.
      size_t end = text.find("\n-----------------------------------------------", begin + 1);
      while (end != std::string::npos && end > begin && text[end - 1] == '\n') --end;
      found.push_back(text.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1));
    }
    return found;
  }

  PeerProcess process_;
  uint16_t port_ = 0;
  uint16_t mediaPort_ = 0;
};

}  // namespace morvane::peers
