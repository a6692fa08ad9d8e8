// ctest-labels: boards boards-e1
// The SS7 signalling link on two QuadFALC lines joined by an E1 line:
// alignment and proving to in service, MSUs as data both ways, and the
// edge cases of the level-2 procedures (emergency proving, SIN while not
// aligned, aborted provings, negative acknowledgement, LI 63, a full
// retransmission buffer, SIB once, idle units written once, the timers),
// plus the application's command reader. Time moves on the settable clock.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/boards/falc.h"
#include "morvane/core/packet.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/falc_env.h"
#include "tests/support/udp_pcap.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using testing_falc::FalcTest;
using testing_falc::LineSetup;
using testing_falc::SimFalcAdapter;
using testing_falc::SimFalcLine;
using testing_support::NewRecorder;
using testing_support::PacketBytes;

// A MANUFACTURER_REQ of the link: the struct's first octet is the command.
Bytes Command(uint8_t command, uint32_t plci = 0x101) {
  Bytes m = {20, 0, 1, 0, 0xFF, 0x80, 7, 0};
  for (int i = 0; i < 4; ++i) m.push_back(uint8_t(plci >> (8 * i)));
  const uint32_t hlv = 'H' | 'L' << 8 | 'V' << 16;
  for (int i = 0; i < 4; ++i) m.push_back(uint8_t(hlv >> (8 * i)));
  m.push_back(23);
  m.push_back(0);
  m.push_back(1);
  m.push_back(command);
  return m;
}

class Ss7Test : public FalcTest {
 protected:
  // Two lines that stay free of LAPD (HighZ 2), in signalling mode on slot
  // 16, each with a user that keeps the MSUs it receives.
  void SetUpLink() {
    LineSetup user{0, 2, 2};
    user.more = {{cfgkey::HighZ, 2}};
    LineSetup network{1, 2, 2};
    network.more = {{cfgkey::HighZ, 2}};
    adapter = Build(user, network);
    ASSERT_NE(adapter, nullptr);
    for (int i = 0; i < 2; ++i) {
      line[i] = adapter->lines[i];
      ASSERT_FALSE(line[i]->Active());
      d[i] = line[i]->DChannelOf();
      users[i] = NewRecorder(&logs[i], i == 0 ? "Level3A" : "Level3B");
      users[i]->onMessage = [this, i](Message* m) {
        if (m->code == MSG_DATA_IND) received[i].push_back(PacketBytes(m->packet));
      };
      d[i]->EnableChannel(kB1Signalling, 8, 300, users[i].get());
      ASSERT_TRUE(line[i]->SignallingMode());
    }
    RunWorkerUntilIdle();
    Run(20);
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      if (d[i]) d[i]->DisableChannel();
    }
    RunWorkerUntilIdle();
    for (auto& user : users) user.Reset();
    FalcTest::TearDown();
  }

  void Send(int i, uint8_t command) {
    const Bytes m = Command(command);
    d[i]->ManufacturerReq(nullptr, m.data());
  }
  void SendMsu(int i, const Bytes& msu) {
    RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, msu.data(), uint16_t(msu.size())));
    PostPacket(d[i], users[i].get(), MSG_DATA_REQ, packet.get());
    RunWorkerUntilIdle();
  }
  // Both started, until in service (proving takes 8.2 s).
  void BringIntoService() {
    Send(0, 0);
    Send(1, 0);
    Run(9000);
    ASSERT_EQ(line[0]->Link().LscState(), 5);
    ASSERT_EQ(line[1]->Link().LscState(), 5);
  }

  SimFalcAdapter* adapter = nullptr;
  SimFalcLine* line[2] = {};
  FalcDChannel* d[2] = {};
  std::vector<testing_support::Delivery> logs[2];
  RefPtr<testing_support::Recorder> users[2];
  std::vector<Bytes> received[2];
};

TEST_F(Ss7Test, BothStartedTheLinkAlignsProvesAndGoesIntoServiceThenCarriesMsus) {
  SetUpLink();
  EXPECT_EQ(line[0]->Link().LscState(), 1);  // out of service, sending SIOS
  EXPECT_EQ(line[0]->GetChannel(kB1Signalling), d[0]);
  EXPECT_EQ(line[0]->GetChannel(2), nullptr);
  EXPECT_EQ(line[0]->CreateDataLink(0), ObjectOrInfo(0x3302));
  Send(0, 0);
  Send(1, 0);
  EXPECT_EQ(d[0]->LastAnswer(), 0);
  Run(100);
  EXPECT_EQ(line[0]->Link().IacState(), 3);  // proving
  EXPECT_EQ(line[0]->Link().Ti(), Ss7Link::kTiNormal);
  Run(8000);
  EXPECT_EQ(line[0]->Link().LscState(), 2);  // still proving at 8.1 s
  Run(300);
  EXPECT_EQ(line[0]->Link().LscState(), 5);
  EXPECT_EQ(line[1]->Link().LscState(), 5);
  EXPECT_EQ(line[0]->Link().LinkStatus(), 1);
  EXPECT_EQ(line[1]->Link().LinkStatus(), 1);

  // MSUs both ways, of several lengths, one longer than a FIFO block.
  std::vector<Bytes> sent[2];
  for (size_t length : {3, 20, 62, 80, 272}) {
    for (int i = 0; i < 2; ++i) {
      Bytes msu(length);
      for (size_t k = 0; k < length; ++k) msu[k] = uint8_t(k * 3 + i + length);
      sent[i].push_back(msu);
      SendMsu(i, msu);
    }
  }
  Run(500);
  EXPECT_EQ(received[1], sent[0]);
  EXPECT_EQ(received[0], sent[1]);
  // Everything acknowledged: nothing left for retransmission.
  EXPECT_EQ(line[0]->Link().RtbCount(), 0u);
  EXPECT_EQ(line[1]->Link().RtbCount(), 0u);
}

TEST_F(Ss7Test, EmergencyBeforeStartProvesForHalfASecond) {
  SetUpLink();
  Send(0, 2);
  Send(0, 0);
  Send(1, 0);
  Run(100);
  EXPECT_EQ(line[0]->Link().Ti(), Ss7Link::kTiEmergency);
  // The far end heard SIE and proves for 500 ms as well.
  EXPECT_EQ(line[1]->Link().Ti(), Ss7Link::kTiEmergency);
  Run(600);
  EXPECT_EQ(line[0]->Link().LscState(), 5);
  EXPECT_EQ(line[1]->Link().LscState(), 5);
}

TEST_F(Ss7Test, WithoutAFarEndAlignmentIsNotPossibleAfterT2) {
  SetUpLink();
  Send(0, 0);
  Run(9900);
  EXPECT_EQ(line[0]->Link().IacState(), 1);
  Run(200);
  EXPECT_EQ(line[0]->Link().IacState(), 0);
  EXPECT_EQ(line[0]->Link().LscState(), 1);
}

TEST_F(Ss7Test, FiveAbortedProvingsGiveAlignmentNotPossible) {
  SetUpLink();
  Send(0, 0);
  Send(1, 0);
  Run(100);
  ASSERT_EQ(line[0]->Link().IacState(), 3);
  for (int abort = 1; abort <= 4; ++abort) {
    line[0]->Link().OnFailure();
    EXPECT_EQ(line[0]->Link().AbortedProvings(), abort);
    EXPECT_EQ(line[0]->Link().IacState(), 3) << abort;
  }
  line[0]->Link().OnFailure();
  EXPECT_EQ(line[0]->Link().IacState(), 0);
  EXPECT_EQ(line[0]->Link().LscState(), 1);
}

TEST_F(Ss7Test, ALayerOneAlarmTakesTheLinkOutOfService) {
  SetUpLink();
  BringIntoService();
  line_.SetPlugged(false);
  Run(5);
  EXPECT_EQ(line[0]->Link().LscState(), 1);
  EXPECT_EQ(line[1]->Link().LscState(), 1);
  EXPECT_EQ(line[0]->Link().LinkStatus(), 0);
}

TEST_F(Ss7Test, UnacknowledgedMsusFillTheBufferAt127AndT7TakesTheLinkDown) {
  SetUpLink();
  BringIntoService();
  // The far end stops hearing: its receiver is reset to nothing.
  line_.Attach(1, nullptr);
  // A framer that keeps the line framed but has no HDLC controller running.
  platform::sim::SimFalcChannel deaf;
  for (auto [reg, value] : testing_falc::Pairs("1C=F0 1D=4A 1E=C1 20=9F 28=00")) deaf.Write(reg, value);
  line_.Attach(1, &deaf);
  for (int n = 0; n < 130; ++n) SendMsu(0, Bytes{uint8_t(n), 1, 2, 3});
  Run(200);
  EXPECT_TRUE(line[0]->Link().RtbFull());
  EXPECT_EQ(line[0]->Link().RtbCount(), 127u);
  Run(1100);  // T7 runs from the first unacknowledged MSU: 1.25 s
  EXPECT_EQ(line[0]->Link().LscState(), 1);
  line_.Attach(1, nullptr);
}

TEST_F(Ss7Test, AnMsuOfEightyOctetsGoesOutWithLi63AndIdleUnitsAreWrittenOnce) {
  SetUpLink();
  BringIntoService();
  line[0]->writes.clear();
  Run(200);
  // In service and idle: nothing new for the chip to repeat.
  int repeats = 0;
  for (const auto& [reg, value] : line[0]->writes) repeats += reg == 0x02 && value == 0x2A;
  EXPECT_EQ(repeats, 0);
  SetTraceFlags(1);
  Records();
  SendMsu(0, Bytes(80, 0x42));
  Run(50);
  std::vector<Bytes> units;
  for (const testing_support::TraceEntry& r : Records()) {
    if (r.type == TRACE_SS7_TX && r.Id() == uint32_t(reinterpret_cast<uintptr_t>(line[0])))
      units.emplace_back(r.payload.begin() + 4, r.payload.end());
  }
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].size(), 83u);
  EXPECT_EQ(units[0][2], 63);
  EXPECT_EQ(received[1], std::vector<Bytes>{Bytes(80, 0x42)});
}

TEST_F(Ss7Test, CommandsOutsideTheTableOrTooShortAreAnsweredWithOneAndChangeNothing) {
  SetUpLink();
  struct Case {
    const char* name;
    Bytes request;
  } const cases[] = {
      {"command 8", Command(8)},
      {"command 255", Command(255)},
      {"total length 19", [] {
         Bytes m = Command(0);
         m[0] = 19;
         return m;
       }()},
      {"empty struct", [] {
         Bytes m = Command(0);
         m[18] = 0;
         return m;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d[0]->ManufacturerReq(nullptr, c.request.data());
    EXPECT_EQ(d[0]->LastAnswer(), 1);
    EXPECT_EQ(line[0]->Link().LscState(), 1);
  }
  Send(0, 0);
  EXPECT_EQ(d[0]->LastAnswer(), 0);
  EXPECT_EQ(line[0]->Link().LscState(), 2);
}

TEST_F(Ss7Test, UnitsTooShortForTheirKindNeverReachReceptionControl) {
  SetUpLink();
  BringIntoService();
  const Bytes hostile[] = {{}, {0x7F}, {0x7F, 0xFF}, {0xFF, 0xFF, 0x01}, {0xFF, 0xFF, 0x02}};
  for (const Bytes& unit : hostile) {
    line[1]->ReceiveData(unit.empty() ? nullptr : unit.data(), uint16_t(unit.size()), 0);
    EXPECT_EQ(line[1]->Link().LscState(), 5);
  }
  // An LSSU with SIOS is the real thing.
  const Bytes sios = {0xFF, 0xFF, 0x01, 0x03};
  line[1]->ReceiveData(sios.data(), uint16_t(sios.size()), 0);
  EXPECT_EQ(line[1]->Link().LscState(), 1);
}

TEST_F(Ss7Test, ANegativeAcknowledgementRepeatsTheBufferedMsus) {
  SetUpLink();
  BringIntoService();
  const uint8_t bib = line[0]->Link().Bib();
  // A unit with a forward sequence number out of turn: line 0 asks for
  // retransmission by inverting its BIB.
  const Bytes outOfTurn = {0x7F, uint8_t(0x80 | 5), 3, 1, 2, 3};
  line[0]->ReceiveData(outOfTurn.data(), uint16_t(outOfTurn.size()), 0);
  EXPECT_EQ(line[0]->Link().Bib(), uint8_t(bib ^ 0x80));
  EXPECT_TRUE(received[0].empty());
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// Classic pcap, link type 140 (MTP2 without FCS).
void WriteMtp2Pcap(const std::string& path, const std::vector<Bytes>& units) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(140);
  uint32_t usec = 0;
  for (const Bytes& unit : units) {
    u32(0);
    u32(usec += 125);
    u32(uint32_t(unit.size()));
    u32(uint32_t(unit.size()));
    out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
  }
}

TEST_F(Ss7Test, TheTracedUnitsReadAsMtp2InTsharkWithOurFields) {
  SetUpLink();
  BringIntoService();
  SetTraceFlags(1);
  Records();
  for (size_t length : {5, 40, 90}) {
    SendMsu(0, Bytes(length, uint8_t(length)));
    SendMsu(1, Bytes(length, uint8_t(length + 1)));
  }
  Run(100);
  Send(1, 1);  // the far end stops: line 0 hears SIOS
  Run(20);
  std::vector<Bytes> units;
  const uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(line[0]));
  for (const testing_support::TraceEntry& r : Records()) {
    if ((r.type == TRACE_SS7_TX || r.type == TRACE_SS7_RX) && r.Id() == id && units.size() < 400)
      units.emplace_back(r.payload.begin() + 4, r.payload.end());
  }
  ASSERT_GT(units.size(), 10u);
  const std::string dir = std::string(MORVANE_BINARY_DIR) + "/boards";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/ss7-link.pcap";
  WriteMtp2Pcap(path, units);
  if (!morvane::test_support::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const auto rows = morvane::test_support::TsharkRows(
      path, {"mtp2.bsn", "mtp2.bib", "mtp2.fsn", "mtp2.fib", "mtp2.li", "mtp2.sf"}, "--disable-protocol mtp3");
  ASSERT_EQ(rows.size(), units.size());
  bool sawLssu = false, sawMsu = false;
  for (size_t i = 0; i < units.size(); ++i) {
    const Bytes& u = units[i];
    const bool lssu = u[2] == 1 || u[2] == 2;
    sawLssu |= lssu;
    sawMsu |= u[2] > 2;
    const std::vector<std::string> want = {std::to_string(u[0] & 0x7F), std::to_string(u[0] >> 7),
                                           std::to_string(u[1] & 0x7F), std::to_string(u[1] >> 7),
                                           std::to_string(u[2] & 0x3F), lssu ? std::to_string(u[3]) : ""};
    EXPECT_EQ(rows[i], want) << "unit " << i;
  }
  EXPECT_TRUE(sawLssu);
  EXPECT_TRUE(sawMsu);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

class Ss7AloneTest : public Ss7Test {
 protected:
  // Line 0 alone: the far framer keeps the line framed and hears nothing.
  void SetUpAlone() {
    SetUpLink();
    line_.Attach(1, nullptr);
    for (auto [reg, value] : testing_falc::Pairs("1C=F0 1D=4A 1E=C1 20=9F 28=00")) deaf.Write(reg, value);
    line_.Attach(1, &deaf);
    Run(5);
  }
  void Unit(const Bytes& unit) { line[0]->ReceiveData(unit.data(), uint16_t(unit.size()), 0); }
  // The status of the last LSSU line 0 sent.
  uint8_t LastLssuSent() {
    uint8_t status = 0xFF;
    for (const testing_support::TraceEntry& r : Records()) {
      if (r.type == TRACE_SS7_TX && r.Id() == uint32_t(reinterpret_cast<uintptr_t>(line[0])) && r.payload.size() == 8)
        status = r.payload[7];
    }
    return status;
  }
  void TearDown() override {
    line_.Attach(1, nullptr);
    Ss7Test::TearDown();
  }
  platform::sim::SimFalcChannel deaf;
};

TEST_F(Ss7AloneTest, SinWhileNotAlignedEntersProvingAndSieEntersAlignedWithTheShortProving) {
  SetUpAlone();
  SetTraceFlags(1);
  Send(0, 0);
  ASSERT_EQ(line[0]->Link().IacState(), 1);
  Unit({0xFF, 0xFF, 1, Ss7Link::kStatusSin});
  EXPECT_EQ(line[0]->Link().IacState(), 3);
  EXPECT_EQ(line[0]->Link().Ti(), Ss7Link::kTiNormal);

  Send(0, 1);
  Send(0, 0);
  Records();
  Unit({0xFF, 0xFF, 1, Ss7Link::kStatusSie});
  EXPECT_EQ(line[0]->Link().IacState(), 2);
  EXPECT_EQ(line[0]->Link().Ti(), Ss7Link::kTiEmergency);
  // Without an emergency of its own the line answers SIN (once the chip
  // has room for it).
  Run(10);
  EXPECT_EQ(LastLssuSent(), Ss7Link::kStatusSin);
}

TEST_F(Ss7AloneTest, AlignedWithoutSinEndsAfterT3) {
  SetUpAlone();
  Send(0, 0);
  Unit({0xFF, 0xFF, 1, Ss7Link::kStatusSio});
  ASSERT_EQ(line[0]->Link().IacState(), 2);
  Run(1400);
  EXPECT_EQ(line[0]->Link().IacState(), 2);
  Run(200);
  EXPECT_EQ(line[0]->Link().IacState(), 0);
  EXPECT_EQ(line[0]->Link().LscState(), 1);
}

TEST_F(Ss7AloneTest, AlignedReadyWithoutAFisuFromTheFarEndEndsAfterT1) {
  SetUpAlone();
  Send(0, 2);  // emergency: 500 ms of proving
  Send(0, 0);
  Unit({0xFF, 0xFF, 1, Ss7Link::kStatusSin});
  Run(600);
  ASSERT_EQ(line[0]->Link().LscState(), 3);
  // T1 runs from the end of the 500 ms of proving.
  Run(44300);
  EXPECT_EQ(line[0]->Link().LscState(), 3);
  Run(800);
  EXPECT_EQ(line[0]->Link().LscState(), 1);
}

TEST_F(Ss7Test, RemoteCongestionLongerThanT6TakesTheLinkOutOfService) {
  SetUpLink();
  BringIntoService();
  // SIBs every 100 ms keep T7 from running out; T6 starts once.
  const Bytes sib = {0xFF, 0x80, 1, Ss7Link::kStatusSib};
  for (int i = 0; i < 44; ++i) {
    line[0]->ReceiveData(sib.data(), uint16_t(sib.size()), 0);
    Run(100);
  }
  EXPECT_EQ(line[0]->Link().LscState(), 5);
  for (int i = 0; i < 3; ++i) {
    line[0]->ReceiveData(sib.data(), uint16_t(sib.size()), 0);
    Run(100);
  }
  EXPECT_EQ(line[0]->Link().LscState(), 1);
  EXPECT_EQ(line[0]->Link().LinkStatus(), 0);
}

}  // namespace
}  // namespace morvane
