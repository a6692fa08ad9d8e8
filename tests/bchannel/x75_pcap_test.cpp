// ctest-labels: x75 loopback tshark
// The frames between the calling side's X.75 link and its channel, written
// to build/x75/t70.pcapng and build/x75/iso8208.pcapng and read back by
// tshark (an independent LAPB and X.25 decoder) without a malformed or
// warning entry: SABM to address 1 from the caller, UA, I frames with their
// N(S) and N(R), RR, a REJ after a lost frame, DISC; and for ISO 8208 the
// restart, three call requests, CALL ACCEPTED with its packet size and
// window facilities, DATA with P(S)/P(R) and Q/M/D, the clears.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bchannel/x75_loopback_env.h"
#include "tests/bchannel/x75_pcap.h"

namespace morvane {
namespace {

using namespace x75test;

// Drops the n-th I frame the link sends, once.
class DropOneIFrame : public X75FrameTap {
 public:
  explicit DropOneIFrame(int n) : n_(n) {}
  bool OnFrame(Direction direction, const uint8_t* frame, uint32_t length) override {
    if (direction != kSent || length < 2 || (frame[1] & 0x01) != 0) return true;
    return ++seen_ != n_;
  }

 private:
  int n_;
  int seen_ = 0;
};

class X75PcapTest : public X75LoopbackTest {
 protected:
  // Answers every DATA_B3_IND of both applications while the clock runs;
  // the DATA_B3_INDs each got.
  std::pair<std::vector<DataInd>, std::vector<DataInd>> Pump(const Pair& p, int ticks) {
    std::pair<std::vector<DataInd>, std::vector<DataInd>> heard;
    for (int tick = 0; tick < ticks; ++tick) {
      AdvanceClockAndRun(20);
      for (auto [app, out] : {std::pair{p.a, &heard.first}, std::pair{p.b, &heard.second}}) {
        for (const Fetched& f : FetchAll(app)) {
          if (f.Command() != kDataB3Ind) continue;
          out->push_back(ReadDataInd(f));
          EXPECT_EQ(Put(app, DataB3Resp(app->ApplId(), 1, f.Address(), out->back().handle)), 0);
        }
      }
    }
    return heard;
  }

  void EndB3(const Pair& p, uint32_t ncciA) {
    ASSERT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kDisconnectB3Req, 3, ncciA)), 0);
    for (Application20* app : {p.a, p.b}) {
      const std::vector<Fetched> got = AwaitCommand(app, kDisconnectB3Ind);
      ASSERT_FALSE(got.empty());
      ASSERT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectB3Resp, 1, got.back().Address())), 0);
    }
  }

  // tshark's complaints about the file (empty when there are none) and the
  // fields asked for, one line per frame.
  static void Decode(const std::string& path, const std::string& options, const std::string& fields,
                     std::string* complaints, std::vector<std::vector<std::string>>* rows) {
    const TsharkRun bad =
        Tshark("-r " + path + " " + kTsharkLapb + " " + options + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"'");
    ASSERT_EQ(bad.exitCode, 0) << "tshark failed on " << path;
    *complaints = bad.out;
    const TsharkRun run = Tshark("-r " + path + " " + kTsharkLapb + " " + options + " -T fields -E occurrence=f " + fields);
    ASSERT_EQ(run.exitCode, 0);
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::istringstream in(line);
      std::string cell;
      while (std::getline(in, cell, '\t')) cells.push_back(cell);
      cells.resize(12);
      rows->push_back(cells);
    }
  }
};

TEST_F(X75PcapTest, T70FramesDecodeAsLapb) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  ASSERT_NO_FATAL_FAILURE(Build());
  DropOneIFrame drop(3);
  PcapTap tap(&drop);
  Pair p = ConnectX75(1, [&](Pair& pair) { LinkOf(pair.plciA)->SetFrameTap(&tap); });
  ASSERT_NE(p.ncciA, 0u);
  const std::vector<uint8_t> data = RandomBytes(6 * 100, 5);
  for (uint16_t i = 0; i < 6; ++i)
    ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), i, p.ncciA, data.data() + 100 * i, 100, i, uint16_t(i % 4))), 0);
  ASSERT_EQ(Put(p.b, DataB3Req(p.b->ApplId(), 1, p.ncciB, data.data(), 50, 1, 0)), 0);
  const auto heard = Pump(p, 300);
  EXPECT_EQ(heard.second.size(), 6u);
  EXPECT_EQ(heard.first.size(), 1u);
  EndB3(p, p.ncciA);
  LinkOf(p.plciA)->SetFrameTap(nullptr);
  const std::string path = tap.Write("t70.pcapng");

  std::string complaints;
  std::vector<std::vector<std::string>> rows;
  ASSERT_NO_FATAL_FAILURE(Decode(path, "--disable-protocol x25",
                                 "-e frame.p2p_dir -e lapb.address -e lapb.control -e lapb.control.n_s"
                                 " -e lapb.control.n_r -e lapb.control.ftype",
                                 &complaints, &rows));
  EXPECT_EQ(complaints, "") << path;
  ASSERT_GE(rows.size(), 10u);
  // The caller's SABM to address 1 first, then the far end's UA (address 1
  // as well: the answer to a command keeps its address).
  EXPECT_EQ(rows[0][1], "0x01");
  EXPECT_EQ(rows[0][2], "0x3f");
  EXPECT_EQ(rows[1][2], "0x73");
  int iSent = 0, rej = 0, rr = 0, disc = 0;
  std::string sequence;
  for (const auto& row : rows) {
    const unsigned control = unsigned(std::stoul(row[2], nullptr, 16));
    if ((control & 0x01) == 0 && row[0] == "0") {
      EXPECT_EQ(row[1], "0x01");
      sequence += row[3];
      ++iSent;
    }
    if ((control & 0x0F) == 0x09) ++rej;
    if ((control & 0x0F) == 0x01) ++rr;
    if ((control & 0xEF) == 0x43) ++disc;
  }
  // N(S) 2 was lost on the line: the far end's REJ asks for it again, and
  // it goes with everything sent after it.
  EXPECT_EQ(sequence, "01345" "2345");
  EXPECT_EQ(iSent, 9);
  EXPECT_EQ(rej, 1);
  EXPECT_GT(rr, 0);
  EXPECT_EQ(disc, 1) << "the B3 connection ends with the link";
}

TEST_F(X75PcapTest, Iso8208PacketsDecodeAsX25) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  ASSERT_NO_FATAL_FAILURE(Build());
  PcapTap tap;
  Pair p = ConnectX75(2, [&](Pair& pair) { LinkOf(pair.plciA)->SetFrameTap(&tap); },
                      IsoConfig({0, 0, 1, 3, 0, 0, 8, 2}));
  ASSERT_NE(p.ncciA, 0u);
  std::vector<uint32_t> ncciA{p.ncciA};
  for (int more = 0; more < 2; ++more) ncciA.push_back(AddB3(p).first);
  static const uint8_t kBlock[40] = {1, 2, 3};
  uint16_t number = 1;
  for (uint32_t ncci : ncciA) {
    for (uint16_t flags : {0x01, 0x02, 0x04, 0x00}) {
      ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), number, ncci, kBlock, sizeof kBlock, number, flags)), 0);
      ++number;
    }
  }
  const auto heard = Pump(p, 200);
  ASSERT_EQ(heard.second.size(), 12u);
  // Q, M and D came through, each on one block of every call.
  std::map<uint16_t, int> byFlags;
  for (const DataInd& ind : heard.second) ++byFlags[ind.flags];
  EXPECT_EQ(byFlags, (std::map<uint16_t, int>{{0x00, 3}, {0x01, 3}, {0x02, 3}, {0x04, 3}}));
  for (uint32_t ncci : ncciA) ASSERT_NO_FATAL_FAILURE(EndB3(p, ncci));
  AdvanceClockAndRun(1000);
  LinkOf(p.plciA)->SetFrameTap(nullptr);
  const std::string path = tap.Write("iso8208.pcapng");

  std::string complaints;
  std::vector<std::vector<std::string>> rows;
  ASSERT_NO_FATAL_FAILURE(Decode(path, "",
                                 "-e frame.p2p_dir -e lapb.control -e x25.lcn -e x25.type -e x25.p_s -e x25.p_r"
                                 " -e x25.q -e x25.d -e x25.facility.packet_size.called_dte -e x25.window_size.called_dte",
                                 &complaints, &rows));
  EXPECT_EQ(complaints, "") << path;
  int restart = 0, callRequests = 0, clears = 0, data = 0, accepted = 0;
  std::map<std::string, std::string> sequences;  // P(S) of our DATA by channel
  std::vector<std::string> lcns;
  for (const auto& row : rows) {
    if (row[3].empty()) continue;
    const unsigned type = unsigned(std::stoul(row[3], nullptr, 16));
    if (type == 0xFB) ++restart;
    if (type == 0x0B && row[0] == "0") {
      ++callRequests;
      lcns.push_back(row[2]);
    }
    if (type == 0x13 && row[0] == "0") ++clears;
    // The far end's CALL ACCEPTED names the packet size of its application
    // (512-octet blocks: code 9) and the window of the configuration.
    if (type == 0x0F && row[0] == "1") {
      ++accepted;
      EXPECT_EQ(row[8], "9") << "packet size code, channel " << row[2];
      EXPECT_EQ(row[9], "2") << "window, channel " << row[2];
    }
    if ((type & 0x01) == 0 && row[0] == "0") {
      ++data;
      sequences[row[2]] += row[4];
    }
  }
  // Each call numbers its DATA packets from 0.
  EXPECT_EQ(sequences, (std::map<std::string, std::string>{{"1", "0123"}, {"2", "0123"}, {"3", "0123"}}));
  EXPECT_EQ(restart, 1);
  EXPECT_EQ(callRequests, 3);
  EXPECT_EQ(lcns, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(data, 12);
  EXPECT_EQ(clears, 3);
  EXPECT_EQ(accepted, 3);
}

}  // namespace
}  // namespace morvane
