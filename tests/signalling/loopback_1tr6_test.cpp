// ctest-labels: 1tr6 e2e
// Whole 1TR6 calls inside one process: two CAPI applications on the two
// lines of a loopback adapter, line 0 in the user role and line 1 in the
// network role (NTMode 1), both with DChanProt 4, real LAPD and 1TR6 on the
// D channels between them and data on the B channel. The caller's
// CONNECT_REQ becomes a 1TR6 SETUP that the network side offers to the
// listening application; ALERT_REQ and CONNECT_RESP travel back as ALERT and
// CONN; a megabyte each way crosses the B channel; either side clears and
// both applications hear the reason. Time moves only on the settable clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/ext1tr6.h"
#include "morvane/signalling/int1tr6.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

class Tr6Loopback : public Tr6LoopbackTest {
 protected:
  // `first` clears. The applications listen for the call progression, so
  // the other side's PLCI keeps its call once clearing has begun (DISC with
  // possible in-band information) until its application asks to
  // disconnect, which it does when its B3 connection goes.
  void ClearWithEarlyB3(Application20* first, uint32_t firstPlci, Application20* second, uint32_t secondPlci,
                        Clearing* firstSide, Clearing* secondSide, const Bytes& additionalInfo = Empty()) {
    EXPECT_EQ(Put(first, AddressAndStruct(first->ApplId(), kDisconnectReq, 9, firstPlci, additionalInfo)), 0);
    bool asked = false;
    for (int round = 0; round < 400; ++round) {
      AdvanceClockAndRun(20);
      Answer(first, firstSide);
      Answer(second, secondSide);
      const bool b3Gone = std::find(secondSide->seen.begin(), secondSide->seen.end(), kDisconnectB3Ind) !=
                          secondSide->seen.end();
      if (b3Gone && !asked && secondSide->reason == 0xFFFF) {
        asked = true;
        EXPECT_EQ(Put(second, AddressAndStruct(second->ApplId(), kDisconnectReq, 10, secondPlci)), 0);
      }
      if (firstSide->reason != 0xFFFF && secondSide->reason != 0xFFFF) return;
    }
  }
};

struct CallCase {
  const char* name;
  uint16_t b1;
  bool callerClears;
  uint16_t cip = kCipUnrestricted;  // offered with the same CIP: through the 1TR6 service and back
};

class Tr6MegabyteCall : public Tr6Loopback, public ::testing::WithParamInterface<CallCase> {};

TEST_P(Tr6MegabyteCall, CarriesAMegabyteEachWayAndClearsWithTheRightReasons) {
  const CallCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BuildTr6());
  Pair p = Call(c.b1, c.cip);
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(p.ncciA, 0u);
  EXPECT_NE(dynamic_cast<External1TR6*>(p.plciA->GetCallRef()), nullptr);
  EXPECT_NE(dynamic_cast<Internal1TR6*>(p.plciB->GetCallRef()), nullptr);
  BChannel* channelA = ChannelOf(p.plciA);
  BChannel* channelB = ChannelOf(p.plciB);
  ASSERT_NE(channelA, nullptr);
  ASSERT_NE(channelB, nullptr);
  EXPECT_EQ(channelA->Slot(), channelB->Slot()) << "the network chose the channel";

  DataEndpoint a = Endpoint(p.a, RandomBytes(1 << 20, 61), NCCI20::kFlagDeliveryConfirmation, 71);
  DataEndpoint b = Endpoint(p.b, RandomBytes(1 << 20, 62), 0, 72);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  Exchange(a, b, c.b1);
  ASSERT_FALSE(HasFailure());
  ExpectCarried(b, a, c.b1, channelA->SilenceOctet());
  ExpectCarried(a, b, c.b1, channelB->SilenceOctet());

  Application20* first = c.callerClears ? p.a : p.b;
  Application20* second = c.callerClears ? p.b : p.a;
  const uint32_t firstPlci = (c.callerClears ? p.plciA : p.plciB)->Address();
  Clearing firstSide, secondSide;
  const uint32_t secondPlci = (c.callerClears ? p.plciB : p.plciA)->Address();
  ClearWithEarlyB3(first, firstPlci, second, secondPlci, &firstSide, &secondSide);
  // The cause of the DISC, 1TR6 "normal" (0x80), converted for CAPI 2.0.
  EXPECT_EQ(firstSide.reason, secondSide.reason);
  EXPECT_NE(firstSide.reason, 0xFFFF);
  EXPECT_EQ(firstSide.reason, kReasonNormalClearing);
  // Its own DISCONNECT_REQ crosses the clearing: CONF and IND in either order.
  std::vector<uint16_t> seen = CallLevel(secondSide.seen, c.b1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), kDisconnectB3Ind);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint16_t>{kDisconnectConf, kDisconnectInd, kDisconnectB3Ind}));
  AdvanceClockAndRun(1000);
  EXPECT_EQ(p.a->ConnectionCount(), 0u);
  EXPECT_EQ(p.b->ConnectionCount(), 0u);
  EXPECT_EQ(adapter_->OccupiedSlots(), 0);
}

// The D channel of line 0 during one call as tshark reads it: LAPD frames
// (TEI assignment, SABME and UA, I frames) whose layer 3 is the national
// protocol, none malformed. The capture stays as build/1tr6/loopback.pcapng.
TEST_F(Tr6Loopback, TheUserLinesDChannelCaptureReadsCleanlyInTshark) {
  ASSERT_NO_FATAL_FAILURE(BuildTr6());
  std::vector<uint8_t> trace;
  uint8_t block[4096];
  while (size_t n = TraceRing::Read(block, sizeof block)) trace.insert(trace.end(), block, block + n);
  trace.clear();  // only what the call puts on the line
  Pair p = Call(kB1Transparent64);
  ASSERT_FALSE(HasFailure());
  Clearing firstSide, secondSide;
  ClearWithEarlyB3(p.a, p.plciA->Address(), p.b, p.plciB->Address(), &firstSide, &secondSide);
  ASSERT_EQ(firstSide.reason, kReasonNormalClearing);
  while (size_t n = TraceRing::Read(block, sizeof block)) trace.insert(trace.end(), block, block + n);

  // Line 0's D-channel records, both ways.
  // Records name their object by the low half of its address.
  const auto dChannel = uint32_t(reinterpret_cast<uintptr_t>(static_cast<MsgTarget*>(user_->GetChannel(Controller::kKindDChannel))));
  std::vector<uint8_t> line0;
  TraceRecordReader reader(trace.data(), trace.size());
  TraceRecordView view;
  size_t frames = 0;
  while (reader.Next(&view)) {
    if (view.header.type != TRACE_D_TX && view.header.type != TRACE_D_RX) continue;
    uint32_t id = 0;
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    if (!SplitObjectId(view, &id, &body, &bodyLength) || id != dChannel) continue;
    uint8_t header[kTraceHeaderSize];
    EncodeTraceHeader(view.header, header);
    line0.insert(line0.end(), header, header + kTraceHeaderSize);
    line0.insert(line0.end(), view.payload, view.payload + view.header.length);
    ++frames;
  }
  ASSERT_GT(frames, 6u) << "SETUP to REL ACK and the link's frames";
  std::vector<uint8_t> pcap;
  const PcapngConversion conversion = ConvertTraceToPcapng(line0.data(), line0.size(), LapdRole::kUser, &pcap);
  ASSERT_TRUE(conversion.ok) << conversion.error;
  const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "1tr6";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "loopback.pcapng").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed: " << path;
  const auto run = [](const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      pclose(pipe);
    }
    return out;
  };
  EXPECT_EQ(run("tshark -r " + path + " -Y '_ws.malformed' 2>/dev/null"), "") << path;
  const std::string protocols = run("tshark -r " + path + " -T fields -e frame.protocols 2>/dev/null");
  EXPECT_NE(protocols.find("lapd"), std::string::npos) << protocols;
  const std::string discriminators = run("tshark -r " + path + " -V -Y q931 2>/dev/null | grep -i 'protocol discriminator' | sort -u");
  EXPECT_NE(discriminators.find("National"), std::string::npos) << discriminators;
}

// Overlap sending: a telephony call dialled without digits gets SETUP ACK
// and the network's dial tone; the caller's INFO_REQ digits go as INFO,
// switch the tone off and reach the called application as INFO_IND of the
// Destination address.
TEST_F(Tr6Loopback, OverlapSendingGetsDialToneAndCarriesTheDigits) {
  ASSERT_NO_FATAL_FAILURE(BuildTr6());
  Application20* a = Register(2, kWindow, kMaxLength);
  Application20* b = Register(2, kWindow, kMaxLength);
  EXPECT_EQ(Put(b, ListenReq(b->ApplId(), network_->CapiNumber(), 0x3FF, kAllCips)), 0);
  FetchAll(b);
  const Bytes connect = CapiMsg(a->ApplId(), kConnectReq, 1,
                                Join({Le32(user_->CapiNumber()), Le16(kCipTelephony), S({0x80}), S({0x00, 0x80, '3'}),
                                      Empty(), Empty(), BProtocolStruct(kB1Transparent64, 1, 0), Empty(), Empty(),
                                      Empty(), Empty()}));
  EXPECT_EQ(Put(a, connect), 0);
  const std::vector<Fetched> conf = FetchAll(a);
  ASSERT_EQ(Commands(conf), std::vector<uint16_t>{kConnectConf}) << Names(conf);
  const uint32_t plciA = conf[0].Address();
  const std::vector<Fetched> offered = WithoutInfo(Await(b));
  ASSERT_FALSE(offered.empty());
  ASSERT_EQ(offered[0].Command(), kConnectInd) << Names(offered);
  AdvanceClockAndRun(200);
  WithoutInfo(FetchAll(b));
  PLCI20* plciB = Plci(b, offered[0].Address());
  ASSERT_NE(plciB, nullptr);
  auto* network = dynamic_cast<Internal1TR6*>(plciB->GetCallRef());
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->CallState(), uint8_t(Internal1tr6Machine::State::OverlapSending));
  EXPECT_EQ(network->CurrentTone(), Internal1TR6::Tone::Dial);

  infos_.clear();
  EXPECT_EQ(Put(a, CapiMsg(a->ApplId(), kInfoReq, 2, Join({Le32(plciA), S({0x80, '4', '2'}), Empty()}))), 0);
  const std::vector<Fetched> infoConf = WithoutInfo(FetchAll(a));
  EXPECT_EQ(Commands(infoConf), std::vector<uint16_t>{kInfoConf}) << Names(infoConf);
  AdvanceClockAndRun(200);
  WithoutInfo(FetchAll(b));
  EXPECT_EQ(network->CurrentTone(), Internal1TR6::Tone::Off) << "the first digits end the dial tone";
  bool digits = false;
  for (const Fetched& f : infos_) {
    if (f.Command() != kInfoInd || f.Address() != plciB->Address() || f.Word(12) != 0x0070) continue;
    const std::string text(f.bytes.begin() + 15, f.bytes.end());
    if (text.find("42") != std::string::npos) digits = true;
  }
  EXPECT_TRUE(digits) << "INFO_IND of the Destination address with the digits";

  Clearing caller, called;
  Clear(a, plciA, b, &caller, &called);
  EXPECT_NE(caller.reason, 0xFFFF);
  EXPECT_NE(called.reason, 0xFFFF);
  AdvanceClockAndRun(1000);
  EXPECT_EQ(a->ConnectionCount(), 0u);
  EXPECT_EQ(b->ConnectionCount(), 0u);
}

// The called application clears with a charge (Additional Info element 9:
// type 2, amount 150, multiplier 1, "EUR"): the DISC the network line sends
// carries it as 81 04 "1.50" 82 03 "EUR", and both sides are cleared.
TEST_F(Tr6Loopback, DisconnectReqWithAChargePutsTheAmountIntoTheDisc) {
  ASSERT_NO_FATAL_FAILURE(BuildTr6());
  Pair p = Call(kB1Transparent64);
  ASSERT_FALSE(HasFailure());
  std::vector<uint8_t> trace;
  uint8_t block[4096];
  while (TraceRing::Read(block, sizeof block)) {
  }
  const Bytes charge = Join({Le16(2), Le32(150), Le16(1), S({'E', 'U', 'R'})});
  const Bytes additional = S(Join({Empty(), Empty(), Empty(), Empty(), Empty(), Empty(), Empty(), Empty(), Empty(),
                                   S(charge)}));
  Clearing callee, caller;
  ClearWithEarlyB3(p.b, p.plciB->Address(), p.a, p.plciA->Address(), &callee, &caller, additional);
  EXPECT_EQ(callee.reason, kReasonNormalClearing);
  EXPECT_EQ(caller.reason, kReasonNormalClearing);
  while (size_t n = TraceRing::Read(block, sizeof block)) trace.insert(trace.end(), block, block + n);
  const uint8_t amount[] = {0x81, 0x04, '1', '.', '5', '0', 0x82, 0x03, 'E', 'U', 'R'};
  EXPECT_NE(std::search(trace.begin(), trace.end(), std::begin(amount), std::end(amount)), trace.end())
      << "the DISC with the charge on the D channel";
}

INSTANTIATE_TEST_SUITE_P(Cases, Tr6MegabyteCall,
                         ::testing::Values(CallCase{"HdlcCallerClears", kB1Hdlc64, true},
                                           CallCase{"HdlcCalleeClears", kB1Hdlc64, false},
                                           CallCase{"TransparentCallerClears", kB1Transparent64, true},
                                           CallCase{"TelephonyCalleeClears", kB1Hdlc64, false, kCipTelephony}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
