// The call through the host as a user runs it, for every road that has
// one: the real host in its own process (with whatever boards and cables
// the caller names), the loopbackcall program against its socket (it forks:
// caller and callee are two more processes, each on its own control
// handle) running an HDLC call that the caller clears and a transparent one
// that the callee clears, both sides comparing the other's data byte for
// byte. Then tshark reads the capture of the user side's D channel: no
// malformed frame, no warning, and the first call's frames in the order
// given, with the TEI assigned on the line (a basic-rate bus) or fixed (a
// primary-rate line or the loopback's own, no TEI management at all). The
// host stops cleanly with an empty leak report.
#pragma once
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_process.h"

namespace morvane::testing_support {

inline std::string SlurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveTshark() { return RunShell("command -v tshark >/dev/null 2>&1") == 0; }

// A frame in tshark's words: TEI management, the link's U frames, the
// Q.931 messages.
inline std::string FrameKind(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream in(line);
  for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
  cells.resize(4);
  if (cells[0] == "1") return "IDENTITY REQUEST";
  if (cells[0] == "2") return "IDENTITY ASSIGNED";
  if (cells[1] == "0x1b") return "SABME";
  if (cells[2] == "0x18") return "UA";
  static const std::pair<const char*, const char*> kQ931[] = {
      {"0x05", "SETUP"},      {"0x01", "ALERTING"}, {"0x07", "CONNECT"},          {"0x0f", "CONNECT ACKNOWLEDGE"},
      {"0x45", "DISCONNECT"}, {"0x4d", "RELEASE"},  {"0x5a", "RELEASE COMPLETE"},
  };
  for (const auto& [code, name] : kQ931)
    if (cells[3] == code) return name;
  return "";
}

// The kinds tshark names in a capture, in the capture's order.
inline std::vector<std::string> CaptureKinds(const std::string& capture, const std::string& scratch) {
  const std::string fields = scratch + "/fields";
  std::vector<std::string> seen;
  if (RunShell("tshark -r " + capture +
               " -T fields -E occurrence=f -e tei.msg -e lapd.control.u_modifier_cmd"
               " -e lapd.control.u_modifier_resp -e q931.message_type >" + fields + " 2>/dev/null") != 0)
    return seen;
  std::istringstream lines(SlurpFile(fields));
  for (std::string line; std::getline(lines, line);)
    if (const std::string kind = FrameKind(line); !kind.empty()) seen.push_back(kind);
  return seen;
}

// The first call's life from the link's set-up to its clearing.
inline const std::vector<std::string>& CallFrames() {
  static const std::vector<std::string> frames = {"SABME",   "UA",         "SETUP",   "ALERTING",
                                                  "CONNECT", "CONNECT ACKNOWLEDGE", "DISCONNECT",
                                                  "RELEASE", "RELEASE COMPLETE"};
  return frames;
}

enum class TeiRule {
  kAssigned,  // IDENTITY REQUEST and ASSIGNED come before the link's set-up
  kFixed,     // no TEI management on the line
};

struct HostCall {
  // The host's options after --root (boards, cables), and its environment.
  std::vector<std::string> hostArgs;
  std::map<std::string, std::string> hostEnv;
  // Done to the host's state directory before it starts (firmware files).
  std::function<void(const std::string& stateDir)> prepare;
  // loopbackcall's options besides --socket, --capture and --bytes (the
  // models: --adapter, --network-adapter).
  std::string callArgs;
  size_t bytes = 16 * 1024;
  std::string capture;  // where the capture goes (full path)
  std::vector<std::string> frames = CallFrames();
  TeiRule tei = TeiRule::kAssigned;
  // loopbackcall runs this many times, one after the other, against the
  // same host: each run opens the board afresh and must find its lines as a
  // new start would.
  int runs = 1;
};

// One run of loopbackcall against the running host, and what it left in
// the capture.
inline void RunLoopbackCall(const HostCall& call, const HostProcess& host, const std::string& scratch) {
  std::filesystem::create_directories(std::filesystem::path(call.capture).parent_path());
  std::filesystem::remove(call.capture);
  const std::string output = scratch + "/loopbackcall.out";
  const int exitCode = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                                " " + call.callArgs + " --capture " + call.capture + " --bytes " +
                                std::to_string(call.bytes) + " >" + output + " 2>&1");
  const std::string said = SlurpFile(output);
  EXPECT_EQ(exitCode, 0) << said << host.Stderr();
  EXPECT_NE(said.find("loopback call: ok\n"), std::string::npos) << said;
  // Both processes got their peer's data through the host, in both calls.
  const std::string compared = "DATA_B3: " + std::to_string(call.bytes) + " bytes sent and " +
                               std::to_string(call.bytes) + " received, compared";
  for (const char* side : {"caller: ", "callee: "}) {
    const size_t first = said.find(side + compared);
    EXPECT_NE(first, std::string::npos) << side << said;
    if (first != std::string::npos) {
      EXPECT_NE(said.find(side + compared, first + 1), std::string::npos) << said;
    }
  }
  if (!HaveTshark()) {
    std::printf("tshark is not installed: the capture is not dissected\n");
  } else if (exitCode == 0) {
    const std::string complaints = scratch + "/complaints";
    ASSERT_EQ(RunShell("tshark -r " + call.capture + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' >" +
                       complaints + " 2>/dev/null"),
              0);
    EXPECT_EQ(SlurpFile(complaints), "") << call.capture;
    const std::vector<std::string> seen = CaptureKinds(call.capture, scratch);
    std::vector<std::string> expected;
    if (call.tei == TeiRule::kAssigned) expected = {"IDENTITY REQUEST", "IDENTITY ASSIGNED"};
    expected.insert(expected.end(), call.frames.begin(), call.frames.end());
    // The expected frames in order, as a subsequence of what the line carried.
    size_t next = 0;
    for (const std::string& kind : seen)
      if (next < expected.size() && kind == expected[next]) ++next;
    std::string all;
    for (const std::string& kind : seen) all += kind + ", ";
    EXPECT_EQ(next, expected.size()) << "missing " << (next < expected.size() ? expected[next] : "") << " in " << all;
    if (call.tei == TeiRule::kFixed) {
      for (const std::string& kind : seen) {
        EXPECT_NE(kind.rfind("IDENTITY", 0), 0u) << all;
      }
    }
  }
}

inline void RunHostCall(const HostCall& call) {
  const std::string scratch = ScratchDir();
  if (call.prepare) call.prepare(scratch + "/state");
  std::vector<std::string> args = {"--root", scratch + "/state"};
  args.insert(args.end(), call.hostArgs.begin(), call.hostArgs.end());
  HostProcess host(scratch, args, call.hostEnv);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  for (int run = 1; run <= call.runs; ++run) {
    SCOPED_TRACE("loopbackcall run " + std::to_string(run) + " of " + std::to_string(call.runs));
    RunLoopbackCall(call, host, scratch);
  }
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

// The user side's cable pulled mid-call through the host's cable control
// file (loopbackcall pulls port 0:0): the caller hears DISCONNECT_IND
// 0x3301, the callee its own clearing; the host takes the file, goes on
// and stops cleanly. `call.capture` may stay empty (the scratch directory
// keeps it).
inline void RunPulledCall(const HostCall& call) {
  const std::string scratch = ScratchDir();
  if (call.prepare) call.prepare(scratch + "/state");
  const std::string control = scratch + "/cables";
  std::vector<std::string> args = {"--root", scratch + "/state"};
  args.insert(args.end(), call.hostArgs.begin(), call.hostArgs.end());
  std::map<std::string, std::string> env = call.hostEnv;
  env["MORVANE_CABLE_CONTROL"] = control;
  HostProcess host(scratch, args, env);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  const std::string capture = call.capture.empty() ? scratch + "/pulled.pcapng" : call.capture;
  const std::string output = scratch + "/loopbackcall.out";
  const int exitCode = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                                " " + call.callArgs + " --capture " + capture + " --bytes " +
                                std::to_string(call.bytes) + " --pull-cable " + control + " >" + output + " 2>&1");
  const std::string said = SlurpFile(output);
  EXPECT_EQ(exitCode, 0) << said << host.Stderr();
  EXPECT_NE(said.find("caller: cable pulled: DISCONNECT_IND reason 0x3301"), std::string::npos) << said;
  EXPECT_NE(said.find("callee: the peer's cable pulled: DISCONNECT_IND reason"), std::string::npos) << said;
  EXPECT_NE(said.find("loopback call: ok\n"), std::string::npos) << said;
  // The host took the control file.
  EXPECT_FALSE(std::filesystem::exists(control));
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_EQ(log.find("cable control:"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

}  // namespace morvane::testing_support
