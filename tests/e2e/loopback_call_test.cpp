// ctest-labels: e2e host soak
// The demonstration call as a user runs it: the real host in its own
// process, the loopbackcall program against its socket (the program forks,
// so caller and callee are two more processes, each on its own control
// handle). Its checks decide its exit code: both calls set up, DATA_B3 each
// way through the host with the data behind the messages compared byte for
// byte, both sides cleared with 0x3490. Then Wireshark's dissectors read
// the capture of line 0's D channel, and the host stops cleanly with an
// empty leak report.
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
#include "tests/support/sanitizer.h"

namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;

// A megabyte each way in each call. The host's line runs in real time (a B
// channel carries 8,000 bytes a second), so this takes minutes; the
// sanitizer build, which runs every test again, checks the same road with
// less data.
constexpr int kBytes = morvane::testing_support::kSanitizerBuild ? 64 * 1024 : 1024 * 1024;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTshark() { return RunShell("command -v tshark >/dev/null 2>&1") == 0; }

// What a frame is, in tshark's words: TEI management, the LAPD U frames of
// the link, and the Q.931 messages.
std::string Kind(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream in(line);
  std::string cell;
  while (std::getline(in, cell, '\t')) cells.push_back(cell);
  cells.resize(4);
  const std::string& teiMessage = cells[0];
  const std::string& command = cells[1];
  const std::string& response = cells[2];
  const std::string& q931 = cells[3];
  if (teiMessage == "1") return "IDENTITY REQUEST";
  if (teiMessage == "2") return "IDENTITY ASSIGNED";
  if (command == "0x1b") return "SABME";
  if (response == "0x18") return "UA";
  static const std::pair<const char*, const char*> kQ931[] = {
      {"0x05", "SETUP"},   {"0x01", "ALERTING"}, {"0x07", "CONNECT"},          {"0x0f", "CONNECT ACKNOWLEDGE"},
      {"0x45", "DISCONNECT"}, {"0x4d", "RELEASE"}, {"0x5a", "RELEASE COMPLETE"},
  };
  for (const auto& [code, name] : kQ931)
    if (q931 == code) return name;
  return "";
}

TEST(LoopbackCallTest, TwoCallsThroughTheHostCarryDataBothWaysAndClearCleanly) {
  const std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();

  const std::string capture = std::string(MORVANE_BINARY_DIR) + "/e2e/loopback-call.pcapng";
  std::filesystem::remove(capture);
  const std::string output = scratch + "/loopbackcall.out";
  const int exitCode =
      RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() + " --capture " +
               capture + " --bytes " + std::to_string(kBytes) + " >" + output + " 2>&1");
  const std::string said = Slurp(output);
  EXPECT_EQ(exitCode, 0) << said;
  EXPECT_NE(said.find("loopback call: ok\n"), std::string::npos) << said;
  // Both processes got their peer's data through the host, in both calls.
  const std::string compared =
      "DATA_B3: " + std::to_string(kBytes) + " bytes sent and " + std::to_string(kBytes) + " received, compared";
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
    const std::string fields = scratch + "/fields";
    ASSERT_EQ(RunShell("tshark -r " + capture + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' >" +
                       complaints + " 2>/dev/null"),
              0);
    EXPECT_EQ(Slurp(complaints), "") << capture;
    ASSERT_EQ(RunShell("tshark -r " + capture +
                       " -T fields -E occurrence=f -e tei.msg -e lapd.control.u_modifier_cmd"
                       " -e lapd.control.u_modifier_resp -e q931.message_type >" + fields + " 2>/dev/null"),
              0);
    std::vector<std::string> seen;
    std::istringstream lines(Slurp(fields));
    for (std::string line; std::getline(lines, line);)
      if (const std::string kind = Kind(line); !kind.empty()) seen.push_back(kind);
    // The first call's whole life, in order, as a subsequence of what the
    // line carried.
    const std::vector<std::string> expected = {
        "IDENTITY REQUEST", "IDENTITY ASSIGNED", "SABME",   "UA",      "SETUP",           "ALERTING",
        "CONNECT",          "CONNECT ACKNOWLEDGE", "DISCONNECT", "RELEASE", "RELEASE COMPLETE"};
    size_t next = 0;
    for (const std::string& kind : seen)
      if (next < expected.size() && kind == expected[next]) ++next;
    std::string all;
    for (const std::string& kind : seen) all += kind + ", ";
    EXPECT_EQ(next, expected.size()) << "missing " << (next < expected.size() ? expected[next] : "") << " in "
                                     << all;
  }

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

}  // namespace
