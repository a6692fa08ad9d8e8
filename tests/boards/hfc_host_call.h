// The call over a simulated S0 bus as a user runs it: the real host with a
// "Velmora Moor 2 NT" whose port 0 (terminal side) and port 1 (network
// side, NTMode 1) are joined by a cable, and the loopbackcall program
// calling from line 0 to line 1 (two more processes, each on its own
// control handle): an HDLC call that the caller clears and a transparent
// one that the callee clears, data each way compared byte for byte, both
// sides hearing 0x3490. Then tshark reads the D-channel capture: no
// malformed frame, no warning, and the first call's whole life from TEI
// assignment to RELEASE COMPLETE.
#pragma once
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_process.h"

namespace morvane::testing {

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

// The boards of the call: the host's board and cable options, and the
// loopbackcall options that name the boards (by default one "Velmora Moor
// 2 NT" whose port 0 calls its port 1).
struct S0CallBoards {
  std::vector<std::string> hostOptions = {"--board", "Velmora Moor 2 NT", "--cable", "0:0-0:1"};
  std::string callOptions = "--adapter 'Velmora Moor 2 NT'";
};

inline void RunS0Call(size_t bytes, const std::string& captureName, const S0CallBoards& boards = {}) {
  const std::string scratch = testing_support::ScratchDir();
  std::vector<std::string> options = {"--root", scratch + "/state"};
  options.insert(options.end(), boards.hostOptions.begin(), boards.hostOptions.end());
  testing_support::HostProcess host(scratch, options);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  const std::string dir = std::string(MORVANE_BINARY_DIR) + "/boards";
  std::filesystem::create_directories(dir);
  const std::string capture = dir + "/" + captureName;
  std::filesystem::remove(capture);
  const std::string output = scratch + "/loopbackcall.out";
  const int exitCode = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                                " " + boards.callOptions + " --capture " + capture + " --bytes " +
                                std::to_string(bytes) + " >" + output + " 2>&1");
  const std::string said = SlurpFile(output);
  EXPECT_EQ(exitCode, 0) << said;
  EXPECT_NE(said.find("loopback call: ok\n"), std::string::npos) << said;
  const std::string compared =
      "DATA_B3: " + std::to_string(bytes) + " bytes sent and " + std::to_string(bytes) + " received, compared";
  for (const char* side : {"caller: ", "callee: "}) {
    const size_t first = said.find(side + compared);
    EXPECT_NE(first, std::string::npos) << side << said;
    if (first != std::string::npos) {
      EXPECT_NE(said.find(side + compared, first + 1), std::string::npos) << said;
    }
  }
  if (RunShell("command -v tshark >/dev/null 2>&1") != 0) {
    std::printf("tshark is not installed: the capture is not dissected\n");
  } else if (exitCode == 0) {
    const std::string complaints = scratch + "/complaints";
    const std::string fields = scratch + "/fields";
    ASSERT_EQ(RunShell("tshark -r " + capture + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' >" +
                       complaints + " 2>/dev/null"),
              0);
    EXPECT_EQ(SlurpFile(complaints), "") << capture;
    ASSERT_EQ(RunShell("tshark -r " + capture +
                       " -T fields -E occurrence=f -e tei.msg -e lapd.control.u_modifier_cmd"
                       " -e lapd.control.u_modifier_resp -e q931.message_type >" + fields + " 2>/dev/null"),
              0);
    std::vector<std::string> seen;
    std::istringstream lines(SlurpFile(fields));
    for (std::string line; std::getline(lines, line);)
      if (const std::string kind = FrameKind(line); !kind.empty()) seen.push_back(kind);
    const std::vector<std::string> expected = {
        "IDENTITY REQUEST", "IDENTITY ASSIGNED",   "SABME",      "UA",      "SETUP",           "ALERTING",
        "CONNECT",          "CONNECT ACKNOWLEDGE", "DISCONNECT", "RELEASE", "RELEASE COMPLETE"};
    size_t next = 0;
    for (const std::string& kind : seen)
      if (next < expected.size() && kind == expected[next]) ++next;
    std::string all;
    for (const std::string& kind : seen) all += kind + ", ";
    EXPECT_EQ(next, expected.size()) << "missing " << (next < expected.size() ? expected[next] : "") << " in " << all;
  }
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

}  // namespace morvane::testing
