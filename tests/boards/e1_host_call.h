// The PRI call over a simulated E1 line as a user runs it: the real host
// with a "Velmora Karst 2 NT" whose line 0 (user side) and line 1 (network
// side, NTMode 1, as loopbackcall configures it) are joined by a cable, the
// DSP program a synthetic image of the right size in the state directory's
// firmware folder, and loopbackcall calling from line 0 to line 1: an HDLC
// call that the caller clears and a transparent one that the callee
// clears, both through the DSP's crossbar, data each way compared byte for
// byte, both sides hearing 0x3490. Then tshark reads the D-channel capture:
// no malformed frame, no warning, and the first call's whole life from the
// link's set-up to RELEASE COMPLETE (a primary-rate line has no TEI
// assignment: its TEI is fixed).
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/boards/velmora.h"
#include "tests/boards/hfc_host_call.h"

namespace morvane::testing {

inline void WriteSyntheticDspProgram(const std::string& stateDir) {
  std::filesystem::create_directories(stateDir + "/firmware");
  std::ofstream out(stateDir + "/firmware/velmora-dsp.bin", std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < velmora::kProgramWords * 2; ++i) out.put(char(uint8_t(i * 13 + 1)));
}

// The kinds tshark names, in the order the capture must show them.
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

inline void RunE1Call(size_t bytes, const std::string& captureName) {
  const std::string scratch = testing_support::ScratchDir();
  WriteSyntheticDspProgram(scratch + "/state");
  testing_support::HostProcess host(
      scratch, {"--root", scratch + "/state", "--board", "Velmora Karst 2 NT", "--cable", "0:0-0:1"});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  const std::string dir = std::string(MORVANE_BINARY_DIR) + "/boards";
  std::filesystem::create_directories(dir);
  const std::string capture = dir + "/" + captureName;
  std::filesystem::remove(capture);
  const std::string output = scratch + "/loopbackcall.out";
  const int exitCode = RunShell(std::string(MORVANE_BINARY_DIR) + "/tools/loopbackcall --socket " + host.Socket() +
                                " --adapter 'Velmora Karst 2 NT' --capture " + capture + " --bytes " +
                                std::to_string(bytes) + " >" + output + " 2>&1");
  const std::string said = SlurpFile(output);
  EXPECT_EQ(exitCode, 0) << said << host.Stderr();
  EXPECT_NE(said.find("loopback call: ok\n"), std::string::npos) << said;
  const std::string compared =
      "DATA_B3: " + std::to_string(bytes) + " bytes sent and " + std::to_string(bytes) + " received, compared";
  for (const char* side : {"caller: ", "callee: "}) {
    // Once for the HDLC call, once for the transparent one.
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
    ASSERT_EQ(RunShell("tshark -r " + capture + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' >" +
                       complaints + " 2>/dev/null"),
              0);
    EXPECT_EQ(SlurpFile(complaints), "") << capture;
    const std::vector<std::string> seen = CaptureKinds(capture, scratch);
    const std::vector<std::string> expected = {"SABME",      "UA",      "SETUP",           "ALERTING",
                                               "CONNECT",    "CONNECT ACKNOWLEDGE",
                                               "DISCONNECT", "RELEASE", "RELEASE COMPLETE"};
    size_t next = 0;
    for (const std::string& kind : seen)
      if (next < expected.size() && kind == expected[next]) ++next;
    std::string all;
    for (const std::string& kind : seen) all += kind + ", ";
    EXPECT_EQ(next, expected.size()) << "missing " << (next < expected.size() ? expected[next] : "") << " in " << all;
    // A primary-rate line assigns no TEI.
    for (const std::string& kind : seen) EXPECT_NE(kind.rfind("IDENTITY", 0), 0u) << all;
  }
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

}  // namespace morvane::testing
