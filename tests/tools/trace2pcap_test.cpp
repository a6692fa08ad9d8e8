// ctest-labels: runtime lapd
// D-channel frames written through the driver's trace ring, converted by the
// trace2pcap program and decoded by tshark, an independent LAPD dissector.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/orlune/trace.h"

namespace morvane {
namespace {

const std::string kTool = MORVANE_BINARY_DIR "/tools/trace2pcap";

// TEI management identity request from a terminal: SAPI 63, C/R 0 (a
// command from the user side), TEI 127, UI; entity 0x0F, Ri 0x1234, type 1,
// Ai 127.
const std::vector<uint8_t> kTeiRequest = {0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF};

// Broadcast SETUP from the network: SAPI 0, C/R 1 (a command from the
// network side), TEI 127, UI; Q.931 call reference 5, bearer capability
// speech/64 kbit/s/A-law, channel B1, called number 123.
const std::vector<uint8_t> kBroadcastSetup = {0x02, 0xFF, 0x03, 0x08, 0x01, 0x05, 0x05, 0x04, 0x03, 0x80,
                                              0x90, 0xA3, 0x18, 0x01, 0x89, 0x70, 0x04, 0x81, '1',  '2', '3'};

struct ShellResult {
  int exitCode;
  std::string out;
};

ShellResult Shell(const std::string& command) {
  ShellResult run{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return run;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, p)) > 0) run.out.append(block, n);
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Trace2PcapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("MORVANE_TEST_TMP");
    dir_ = std::filesystem::path(tmp ? tmp : "/tmp") / "trace2pcap";
    std::filesystem::create_directories(dir_);
    TraceRing::Free();
    TraceRing::Init();
    SetTraceFlags(1);
  }
  void TearDown() override {
    SetTraceFlags(0);
    TraceRing::Free();
  }

  // The ring's contents as the trace viewer would save them.
  std::string Dump(const std::string& name) {
    std::vector<uint8_t> stream(65536);
    stream.resize(TraceRing::Read(stream.data(), stream.size()));
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
    return path;
  }

  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

TEST_F(Trace2PcapTest, TsharkDecodesAddressAndDirectionInBothRoles) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";

  struct Case {
    const char* role;
    uint16_t firstType;
    const std::vector<uint8_t>* first;
    uint16_t secondType;
    const std::vector<uint8_t>* second;
  };
  // Either way the TEI request goes user to network (direction 0) and the
  // SETUP network to user (1); which of them we sent depends on our role.
  const Case cases[] = {
      {"user", TRACE_D_TX, &kTeiRequest, TRACE_D_RX, &kBroadcastSetup},
      {"network", TRACE_D_RX, &kTeiRequest, TRACE_D_TX, &kBroadcastSetup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    TraceData(c.firstType, c.first->data(), uint16_t(c.first->size()), 0x80000001);
    TraceData(c.secondType, c.second->data(), uint16_t(c.second->size()), 0x80000001);
    const std::string dump = Dump(std::string(c.role) + ".bin");
    const std::string pcap = Path(std::string(c.role) + ".pcapng");

    // The user case reads standard input, the network case a named file.
    const std::string convert = std::string(c.role) == "user"
                                    ? kTool + " --role user -o " + pcap + " < " + dump + " 2>&1"
                                    : kTool + " --role network " + dump + " -o " + pcap + " 2>&1";
    const ShellResult converted = Shell(convert);
    ASSERT_EQ(converted.exitCode, 0) << converted.out;

    const ShellResult fields = Shell("tshark -r " + pcap +
                             " -T fields -e lapd.sapi -e lapd.tei -e lapd.cr -e lapd.direction"
                             " -e q931.message_type 2>/dev/null");
    ASSERT_EQ(fields.exitCode, 0);
    EXPECT_EQ(fields.out, "63\t127\t0\t0\t\n0\t127\t1\t1\t0x05\n");

    const ShellResult complaints =
        Shell("tshark -r " + pcap + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' 2>/dev/null");
    ASSERT_EQ(complaints.exitCode, 0);
    EXPECT_EQ(complaints.out, "");
  }
}

TEST_F(Trace2PcapTest, RefusesATruncatedDump) {
  TraceData(TRACE_D_TX, kTeiRequest.data(), uint16_t(kTeiRequest.size()), 1);
  const std::string dump = Dump("whole.bin");
  std::filesystem::resize_file(dump, std::filesystem::file_size(dump) - 1);
  const std::string pcap = Path("refused.pcapng");
  std::filesystem::remove(pcap);

  const ShellResult run = Shell(kTool + " -o " + pcap + " " + dump + " 2>&1");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("malformed trace: truncated record at offset 0"), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(pcap));
}

TEST_F(Trace2PcapTest, RejectsBadUsage) {
  const char* const bad[] = {"--role bridge", "--role", "--frobnicate", "a.bin b.bin"};
  for (const char* args : bad) {
    const ShellResult run = Shell(kTool + " -o " + Path("x.pcapng") + " " + args + " 2>&1 </dev/null");
    EXPECT_EQ(run.exitCode, 2) << args;
    EXPECT_NE(run.out.find("usage: trace2pcap"), std::string::npos) << args;
  }
  const ShellResult missing = Shell(kTool + " -o " + Path("x.pcapng") + " " + Path("no-such.bin") + " 2>&1");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace morvane
