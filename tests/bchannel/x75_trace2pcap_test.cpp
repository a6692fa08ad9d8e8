// ctest-labels: x75 loopback tshark
// The B-channel packet records of the trace, as a host run leaves them, made
// into pcapng by trace2pcap's B-channel conversion: the frames of the
// calling side's channel of a T.70 call over X.75, in order and with their
// directions, decoded by tshark as LAPB without a complaint; and the tool
// itself converting the same dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "tests/bchannel/x75_loopback_env.h"
#include "tests/bchannel/x75_pcap.h"

namespace morvane {
namespace {

using namespace x75test;

class X75TraceTest : public X75LoopbackTest {
 protected:
  void TearDown() override {
    SetTraceFlags(0);
    X75LoopbackTest::TearDown();
  }
  std::vector<uint8_t> Drain() {
    std::vector<uint8_t> trace;
    uint8_t block[8192];
    while (size_t n = TraceRing::Read(block, sizeof block)) trace.insert(trace.end(), block, block + n);
    return trace;
  }
};

TEST_F(X75TraceTest, BChannelRecordsBecomeALapbCapture) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Drain();
  SetTraceFlags(1);  // packet records, not the raw B-channel data
  Pair p = ConnectX75(1);
  ASSERT_NE(p.ncciA, 0u);
  static const uint8_t kBlock[32] = {0x55};
  for (uint16_t i = 0; i < 4; ++i) ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), i, p.ncciA, kBlock, 32, i, 0)), 0);
  for (int tick = 0; tick < 50; ++tick) {
    AdvanceClockAndRun(20);
    for (const Fetched& f : FetchAll(p.b)) {
      if (f.Command() == kDataB3Ind) {
        EXPECT_EQ(Put(p.b, DataB3Resp(p.b->ApplId(), 1, f.Address(), ReadDataInd(f).handle)), 0);
      }
    }
    FetchAll(p.a);
  }
  SetTraceFlags(0);
  const std::vector<uint8_t> trace = Drain();

  std::vector<uint8_t> pcap;
  const PcapngConversion conversion = ConvertBChannelTraceToPcapng(trace.data(), trace.size(), 0, &pcap);
  ASSERT_TRUE(conversion.ok) << conversion.error;
  // SABM, UA, four I frames and the RRs: the first channel's frames only.
  EXPECT_GE(conversion.frames, 7u);
  const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "x75";
  std::filesystem::create_directories(dir);
  const std::string dump = (dir / "t70-trace.bin").string();
  std::ofstream(dump, std::ios::binary).write(reinterpret_cast<const char*>(trace.data()), std::streamsize(trace.size()));

  // The tool does the same with the dump.
  const std::string path = (dir / "t70-trace.pcapng").string();
  const std::string command = std::string(MORVANE_BINARY_DIR) + "/tools/trace2pcap --b-channel 0 -o " + path + " " +
                              dump + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream written(path, std::ios::binary);
  const std::vector<uint8_t> fromTool((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(fromTool == pcap);

  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const TsharkRun bad = Tshark("-r " + path + " " + kTsharkLapb +
                               " --disable-protocol x25 -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"'");
  ASSERT_EQ(bad.exitCode, 0);
  EXPECT_EQ(bad.out, "");
  const TsharkRun fields =
      Tshark("-r " + path + " " + kTsharkLapb + " --disable-protocol x25 -T fields -e frame.p2p_dir -e lapb.address -e lapb.control");
  ASSERT_EQ(fields.exitCode, 0);
  // Our SABM to address 1 first, the far end's UA next.
  EXPECT_EQ(fields.out.substr(0, fields.out.find('\n', fields.out.find('\n') + 1) + 1), "0\t0x01\t0x3f\n1\t0x01\t0x73\n")
      << fields.out;
  int iFrames = 0;
  for (size_t at = 0; (at = fields.out.find("0\t0x01\t0x", at)) != std::string::npos; at += 8) {
    const unsigned control = unsigned(std::stoul(fields.out.substr(at + 7, 4), nullptr, 16));
    if ((control & 0x01) == 0) ++iFrames;
  }
  EXPECT_EQ(iFrames, 4);
}

}  // namespace
}  // namespace morvane
