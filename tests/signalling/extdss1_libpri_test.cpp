// ctest-labels: dss1
// Our user-side DSS1 calls against an independent Q.931 stack: Debian's
// libpri is the network at the far end of the bridged D channel, above our
// own LAPD. Calls are placed, answered, rejected and cleared from either
// side, on a Euro-ISDN basic-rate line and on a QSIG primary-rate line, and
// every frame of a run (ours and libpri's, from the trace ring) must decode
// in tshark without a malformed or warning entry. libpri keeps its timers on
// the wall clock and never needs them here; ours run on the test's clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "tests/signalling/dss1_libpri_env.h"

namespace morvane::testing {
namespace {

using Machine = ExternalDss1Machine;

// libpri as the network.
class NetworkPeer : public LibpriPeer {
 public:
  // The peer always takes the network role. primaryRate only picks the libpri line type, while the
  // switch type passes through unchanged, so both must come from the same Variant.
  NetworkPeer(int fd, bool primaryRate, int switchType)
      : LibpriPeer(fd, PRI_NETWORK, switchType,
                   primaryRate ? LibpriLine::kPrimaryRate : LibpriLine::kBasicRatePointToPoint) {}

  // Places a speech call to `called` on B channel `channel`.
  q931_call* Call(const char* called, int channel) {
    LibpriCall request;
    request.called = called;
    request.calling = "4411";
    request.numberPlan = PRI_NATIONAL_ISDN;
    request.channel = channel;
    // Exclusive asks for exactly the channel given, with no alternative, so the call is either set
    // up on that channel or not at all.
    request.exclusive = 1;
    return Place(request);
  }
};

// Relies on the shell's exit status alone: `command -v` returns 0 only if it finds the program,
// and its output is thrown away.
bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// Returns what the command writes to standard output, read block by block until the end. A command
// that prints nothing and one that cannot be started both give an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, p)) > 0) out.append(block, n);
    pclose(p);
  }
  return out;
}

// One line configuration under test. The name also ends up in the gtest name and in the capture
// file's name, so it has to differ between variants.
struct Variant {
  const char* name;
  bool primaryRate;
  int switchType;
};

class LibpriCallTest : public Dss1AgainstLibpri, public ::testing::WithParamInterface<Variant> {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    // Tracing goes on before the line is made, so the frames that bring up layer 2 can be in the
    // capture too.
    SetTraceFlags(1);
    Records();
    const Variant& v = GetParam();
    if (v.primaryRate) {
      // This configuration has to match the peer built below from the same Variant; if one branch
      // changes alone, the two ends no longer speak the same protocol.
      line = MakeLine({Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 2), Dword(cfgkey::LineType, 1),
                       Dword(cfgkey::TEIValue, 1), Dword(cfgkey::Layer2State, 2)},
                      30, false, pipe_.Near());
    } else {
      line = MakeLine({Dword(cfgkey::TEIValue, 1), Dword(cfgkey::Layer2State, 2)}, 2, false, pipe_.Near());
    }
    // The peer is created after our line. Until then PumpPeers finds peer_ empty and returns false
    // instead of touching it.
    peer_.emplace(pipe_.Far(), v.primaryRate, v.switchType);
    ASSERT_NE(peer_->Pri(), nullptr);
    // Layer 2 comes up by itself (Layer2State 2); a primary-rate user side
    // then gives its network two seconds.
    AwaitUserLink();
  }

  void TearDown() override {
    Dss1AgainstLibpri::TearDown();
    SetTraceFlags(0);
  }

  bool PumpPeers() override { return peer_ && peer_->Pump(); }
  // Empties the ring as the run goes on, so that a long exchange does not depend on the ring
  // holding every record until the end.
  void AfterOurTurn() override { DrainTrace(); }

  // Appends blocks in the order read until Read returns 0. trace_ is never cleared, and gtest
  // builds a new fixture for each test, so it holds the records of one test only.
  void DrainTrace() {
    uint8_t block[8192];
    while (size_t n = TraceRing::Read(block, sizeof block)) trace_.insert(trace_.end(), block, block + n);
  }

  // An outgoing call from a new PLCI, driven until libpri has it.
  RefPtr<ExternalDSS1> Dial(FakePlci* plci) {
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
    ConnectRequest request;
    request.service.SetCIP(line->GetBearerVariant(), 1);
    // The leading octets follow Q.931. 0x81 has its top bit set, so the digits follow at once and
    // libpri reports "4211"; 0x01 below has it clear, so a second octet, 0x80, comes before "555".
    request.numbers.numbers[NumberRecord::kCalledNumber] = X({0x81, '4', '2', '1', '1'});
    request.numbers.numbers[NumberRecord::kCallingNumber] = X({0x01, 0x80, '5', '5', '5'});
    request.params.sendingComplete = 1;
    Connect(plci, call.get(), request);
    return call;
  }

  // Every D-channel frame of the run decodes cleanly.
  void CheckFramesWithTshark(const std::string& name) {
    DrainTrace();
    // The skip leaves only this helper and marks the test as skipped, which is why the tests call
    // it last, after their own checks have run.
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::vector<uint8_t> pcap;
    const PcapngConversion conversion = ConvertTraceToPcapng(trace_.data(), trace_.size(), LapdRole::kUser, &pcap);
    ASSERT_TRUE(conversion.ok) << conversion.error;
    // Guards the tshark check below: a capture with hardly any frames would show no malformed
    // entry either.
    ASSERT_GT(conversion.frames, 4u);
    const char* tmp = std::getenv("MORVANE_TEST_TMP");
    const std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / "dss1";
    std::filesystem::create_directories(dir);
    std::string file = name;
    for (char& c : file)
      if (c == '/') c = '_';
    const std::string path = (dir / (file + ".pcapng")).string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before tshark opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));
    // No output means that no frame matched the filter. A tshark that failed to read the file
    // would print nothing as well, but then the second query, which must print something, fails.
    EXPECT_EQ(Shell("tshark -r " + path + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' 2>/dev/null"), "")
        << path;
    // Our Q.931 messages are there as such.
    EXPECT_NE(Shell("tshark -r " + path + " -Y q931 2>/dev/null"), "") << path;
  }

  // Declared before peer_, so the peer, which works on the pipe's far end, is destroyed first.
  FramePipe pipe_;
  std::optional<NetworkPeer> peer_;
  std::vector<uint8_t> trace_;
};

// B1 as libpri names it (time slot 1 on primary rate).
int PeerChannel(const Variant&) { return 1; }

// Takes the call through each state in turn, with an Exchange after every libpri request so that
// both ends have handled the message before the state is checked.
TEST_P(LibpriCallTest, OutgoingCallClearedByTheNetwork) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  const LibpriEvent* ring = peer_->Find(PRI_EVENT_RING);
  ASSERT_NE(ring, nullptr) << Log();
  EXPECT_EQ(ring->called, "4211");
  // Only the call handle is kept for the later steps; the event record itself is not used after
  // further exchanges.
  q931_call* network = ring->call;
  ASSERT_EQ(pri_proceeding(peer_->Pri(), network, PeerChannel(GetParam()), 0), 0);
  Exchange();
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::OutgoingProceeding)) << Log();
  ASSERT_EQ(pri_acknowledge(peer_->Pri(), network, PeerChannel(GetParam()), 1), 0);
  Exchange();
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::CallDelivered)) << Log();
  EXPECT_TRUE(HasInfo(*plci, 0x8001));
  ASSERT_EQ(pri_answer(peer_->Pri(), network, PeerChannel(GetParam()), 0), 0);
  Exchange();
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_NE(call->ChannelObject(), nullptr);

  ASSERT_EQ(pri_hangup(peer_->Pri(), network, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  ASSERT_EQ(plci->log.disconnects.size(), 1u) << Log();
  EXPECT_EQ(plci->log.disconnects[0].flag, 0);
  // The low octet is the Q.931 cause with its top bit set: normal clearing is 16, and 0x80 + 16 =
  // 0x90.
  EXPECT_EQ(plci->log.disconnects[0].cause.value, 0x3490);
  CallParams params;
  params.Init();
  For(plci.get(), [&] { call->ReleaseCall(params); });
  params.Free();
  AnswerHangups(*peer_, network);
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released)) << Log();
  // Two indications when the network clears: the first on its clearing, already checked above, the
  // second once ReleaseCall has finished the call. Clearing from our side gives just one.
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490, 0x3490}));
  EXPECT_EQ(line->ChannelsTaken(), 0);
  call.Reset();
  EXPECT_EQ(dispatcher->CallCount(), 0);
  CheckFramesWithTshark(std::string("outgoing-network-clears-") + GetParam().name);
}

TEST_P(LibpriCallTest, OutgoingCallClearedByUs) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = Dial(plci.get());
  const LibpriEvent* ring = peer_->Find(PRI_EVENT_RING);
  ASSERT_NE(ring, nullptr) << Log();
  q931_call* network = ring->call;
  // Answered with neither proceeding nor alerting requested first, so the call has to reach Active
  // without passing through the states checked in the previous test.
  pri_answer(peer_->Pri(), network, PeerChannel(GetParam()), 0);
  Exchange();
  ASSERT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();

  CallParams params;
  params.Init();
  For(plci.get(), [&] { call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
  params.Free();
  // libpri reports our DISCONNECT as a request that its application must answer with a hangup;
  // AnswerHangups does that, and the call then reaches Released without a ReleaseCall from us.
  const LibpriEvent* request = peer_->Find(PRI_EVENT_HANGUP_REQ);
  ASSERT_NE(request, nullptr) << Log();
  EXPECT_EQ(request->cause, PRI_CAUSE_NORMAL_CLEARING);
  AnswerHangups(*peer_, network);
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released)) << Log();
  EXPECT_EQ(CausesOf(*plci), (std::vector<uint16_t>{0x3490}));
  // The flag is 1 when the clearing was ours; the network's clearing in the previous test gives 0.
  EXPECT_EQ(plci->log.disconnects[0].flag, 1);
  call.Reset();
  EXPECT_EQ(dispatcher->CallCount(), 0);
  CheckFramesWithTshark(std::string("outgoing-we-clear-") + GetParam().name);
}

TEST_P(LibpriCallTest, IncomingCallAnsweredAndCleared) {
  q931_call* network = peer_->Call("4211", PeerChannel(GetParam()));
  ASSERT_NE(network, nullptr) << Log();
  Exchange();
  ASSERT_EQ(app->offers, 1) << Log();
  ASSERT_EQ(app->plcis.size(), 1u);
  // A borrowed pointer: the application's list holds the reference, so the PLCI lives as long as
  // its entry there.
  FakePlci* plci = app->plcis[0].get();
  RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(app->calls[0]));
  ASSERT_TRUE(call);
  // A primary-rate line answers the offer at once (NT2Mode).
  EXPECT_EQ(call->CallState(), uint8_t(GetParam().primaryRate ? Machine::State::OverlapReceiving
                                                               : Machine::State::CallPresent));

  // One set of parameters serves the alert, the accept and the release, so it is freed only after
  // the last of them.
  CallParams params;
  params.Init();
  For(plci, [&] { call->AlertReq(params); });
  EXPECT_NE(peer_->Find(PRI_EVENT_RINGING), nullptr) << Log();
  ServiceRecord service;
  service.Init(2);
  NumberRecord numbers;
  numbers.Init(2);
  For(plci, [&] { call->AcceptCall(service, numbers, params); });
  EXPECT_NE(peer_->Find(PRI_EVENT_ANSWER), nullptr) << Log();
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
  EXPECT_EQ(plci->log.connectActive, 1);

  pri_hangup(peer_->Pri(), network, PRI_CAUSE_NORMAL_CLEARING);
  Exchange();
  ASSERT_FALSE(plci->log.disconnects.empty()) << Log();
  For(plci, [&] { call->ReleaseCall(params); });
  AnswerHangups(*peer_, network);
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released)) << Log();
  service.Free();
  numbers.Free();
  params.Free();
  call.Reset();
  EXPECT_EQ(dispatcher->CallCount(), 0);
  EXPECT_EQ(line->ChannelsTaken(), 0);
  CheckFramesWithTshark(std::string("incoming-answered-") + GetParam().name);
}

TEST_P(LibpriCallTest, IncomingCallRejected) {
  q931_call* network = peer_->Call("4211", PeerChannel(GetParam()));
  ASSERT_NE(network, nullptr) << Log();
  Exchange();
  ASSERT_EQ(app->plcis.size(), 1u) << Log();
  FakePlci* plci = app->plcis[0].get();
  RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(app->calls[0]));
  ASSERT_TRUE(call);
  // 0x3495 is built like 0x3490: call rejected is cause 21, and 0x80 + 21 = 0x95, which libpri
  // must report below as PRI_CAUSE_CALL_REJECTED.
  For(plci, [&] { call->RejectCall({kCodingEtsi, 0x3495}); });
  // Offered: RELEASE COMPLETE at once; after SETUP ACKNOWLEDGE (primary
  // rate): DISCONNECT. Either way with the application's cause.
  const LibpriEvent* hangup = peer_->Find(PRI_EVENT_HANGUP);
  if (!hangup) hangup = peer_->Find(PRI_EVENT_HANGUP_REQ);
  ASSERT_NE(hangup, nullptr) << Log();
  EXPECT_EQ(hangup->cause, PRI_CAUSE_CALL_REJECTED);
  AnswerHangups(*peer_, network);
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released));
  call.Reset();
  EXPECT_EQ(dispatcher->CallCount(), 0);
  CheckFramesWithTshark(std::string("incoming-rejected-") + GetParam().name);
}

// Runs every test once per variant. gtest accepts only letters, digits and underscores in the
// generated suffix, so a new variant's name must keep to those.
INSTANTIATE_TEST_SUITE_P(Variants, LibpriCallTest,
                         ::testing::Values(Variant{"EuroIsdnBasicRate", false, PRI_SWITCH_EUROISDN_E1},
                                           Variant{"QsigPrimaryRate", true, PRI_SWITCH_QSIG}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::testing
