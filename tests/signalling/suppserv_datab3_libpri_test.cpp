// ctest-labels: dss1 suppserv capi
// DATA_B3 before a hold and again after the retrieve, against libpri. The
// call is a CAPI 2.0 application's, on line 0 of a loopback adapter in the
// user role; the D channel of line 1 carries no signalling of ours but is
// relayed to Debian's libpri, the far end (the Euro-ISDN network on a
// basic-rate point-to-point line, or the QSIG PBX on a primary-rate one).
// The B channel of line 1 at the call's position is the far party: it
// records what it hears and plays a counting pattern. The call is one the
// application placed or one libpri offered it. The application holds
// the call, libpri acknowledges (or on QSIG the NOTIFY completes 10 ms
// later), the application retrieves it, brings a B3 connection up again and
// data flows both ways. Our time runs on the settable clock; the loopback
// hands D-channel frames over 10 ms after they were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "morvane/signalling/extdss1_machine.h"
#include "tests/adapter/loopback_env.h"
#include "tests/signalling/libpri_peer.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;
using morvane::testing::FramePipe;
using morvane::testing::LibpriLine;
using morvane::testing::LibpriPeer;
using morvane::testing::LibpriSaid;
using morvane::testing::ReadFrame;
using morvane::testing::WriteFrame;
using UserState = ExternalDss1Machine::State;

struct Network {
  const char* name;
  bool qsig;
};

class DataAfterRetrieveAgainstLibpri : public LoopbackCallTest, public ::testing::WithParamInterface<Network> {
 protected:
  void TearDown() override {
    if (relay_) {
      d1_->DisableChannel();
      RunWorkerUntilIdle();
    }
    farEnd_.Reset();
    LoopbackCallTest::TearDown();
  }

  // The loopback adapter: line 0 our user line, line 1 without signalling
  // (its D channel relayed to libpri).
  void BuildAgainstLibpri() {
    using namespace morvane::testing;
    const bool qsig = GetParam().qsig;
    const size_t row = qsig ? kModelRowLoopbackPri : kModelRowLoopbackBri;
    const uint32_t channels = ModelTable[row].channels;
    Bytes ours = qsig ? CapiLine({Dword(cfgkey::NTMode, 0), Dword(cfgkey::DChanProt, 9), Dword(cfgkey::QSIGStandard, 1),
                                  Dword(cfgkey::CRLength, 2), Dword(cfgkey::LineType, 1), Dword(cfgkey::TEIValue, 1),
                                  Dword(cfgkey::Layer2State, 2)},
                                 channels)
                      : CapiLine({Dword(cfgkey::NTMode, 0), Dword(cfgkey::TEIValue, 1), Dword(cfgkey::Layer2State, 2)},
                                 channels);
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(CodeOfRow(row), kNoLocation, 0,
                                        {ours, CapiLine({Dword(cfgkey::LineType, 2)}, channels)})});
    factories_.Set({kModelRowLoopbackBri, kModelRowLoopbackPri}, LoopbackAdapterFactory);
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    RunWorkerUntilIdle();
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(it->value))) adapter_ = adapter;
    }
    ASSERT_NE(adapter_, nullptr);
    user_ = adapter_->Line(0);
    network_ = adapter_->Line(1);
    AdvanceClockAndRun(600);  // the lines' hardware comes up

    // Line 1's D channel: what our line sends goes to libpri as it arrives.
    d1_ = network_->DChannelOf();
    relay_ = testing_support::NewRecorder(&relayLog_, "LibpriRelay");
    relay_->onMessage = [this](Message* m) {
      if (m->code != MSG_DATA_IND || !m->packet) return;
      const Bytes frame = testing_support::PacketBytes(m->packet);
      WriteFrame(pipe_.Near(), frame.data(), frame.size());
    };
    d1_->EnableChannel(kB1Hdlc, 8, 260, relay_.get());
    peer_.emplace(pipe_.Far(), PRI_NETWORK, qsig ? PRI_SWITCH_QSIG : PRI_SWITCH_EUROISDN_E1,
                  qsig ? LibpriLine::kPrimaryRate : LibpriLine::kBasicRatePointToPoint);
    ASSERT_NE(peer_->Pri(), nullptr);
    if (!qsig) pri_hold_enable(peer_->Pri(), 1);
    pri_set_debug(peer_->Pri(), PRI_DEBUG_Q921_STATE | PRI_DEBUG_Q931_STATE | PRI_DEBUG_APDU);
    // One B3 connection at a time: the held call's must have gone.
    app_ = Register(1, kWindow, kMaxLength);
  }

  // Our line's data link to libpri is up and ready for calls (on QSIG both
  // sides establish it, and ours waits a while after it came up).
  void AwaitLinkReady() {
    for (uint32_t t = 0; t < 10000; t += 100) {
      Pass(100);
      DispatchDSS1* dispatcher = DispatchDSS1::ForController(user_);
      if (dispatcher && dispatcher->GetLinkState() == Dispatch::kUp && !dispatcher->LinkTimerRunning()) return;
    }
    ADD_FAILURE() << "the data link never came up\n" << LibpriSaid();
  }

  // What libpri sent goes onto line 1's D channel; true when anything moved.
  bool RelayFromLibpri() {
    bool moved = false;
    testing::Frame frame;
    while (ReadFrame(pipe_.Near(), &frame)) {
      RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
      PostPacket(d1_, relay_.get(), MSG_DATA_REQ, packet.get());
      moved = true;
    }
    return moved;
  }

  // Both sides take turns with time standing still.
  void Turn() {
    for (int round = 0; round < 100; ++round) {
      RunWorkerUntilIdle();
      bool busy = peer_->Pump();
      if (RelayFromLibpri()) busy = true;
      RunWorkerUntilIdle();
      if (!busy) return;
    }
  }
  // Time passes in 10 ms steps (the loopback's D-channel delay).
  void Pass(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      AdvanceClockAndRun(10);
      Turn();
    }
  }

  // Runs until the application has messages (other than INFO_IND, which
  // is answered); they, or none after `ms`.
  std::vector<Fetched> AwaitMessages(uint32_t ms = 2000) {
    std::vector<Fetched> got;
    for (uint32_t t = 0; t < ms && got.empty(); t += 10) {
      Pass(10);
      got = WithoutInfo(FetchAll(app_));
    }
    return got;
  }

  // The position our line's call has its B channel at, or none.
  uint16_t CallPosition() const {
    for (size_t i = 0; i < user_->BChannelCount(); ++i) {
      if (const uint16_t at = user_->BChannelAt(i)->SampleIndex(); at != kNoSampleIndex) return at;
    }
    return kNoSampleIndex;
  }

  // The far party sits on line 1's B channel at the call's position.
  void FarPartyAt(uint16_t position) {
    farChannel_ = static_cast<LoopbackBChannel*>(network_->BChannelAt(0));
    farChannel_->SetSlot(position);
    if (!farEnd_) farEnd_ = testing_support::Attach(farChannel_, testing_support::Counter(LoopbackBChannel::kBlock));
  }

  // FACILITY_REQ selector 3 with an empty parameter on the PLCI; the
  // confirmation's SS Info.
  uint16_t Facility(uint16_t function) {
    EXPECT_EQ(Put(app_, CapiMsg(app_->ApplId(), kFacilityReq, 0x31,
                                Join({Le32(plci_), Le16(3), S(Join({Le16(function), S({})}))}))),
              0);
    for (const Fetched& f : WithoutInfo(FetchAll(app_))) {
      if (f.Command() == kFacilityConf) return f.bytes.size() >= 22 ? f.Word(20) : 0xFFFF;
      seen_.push_back(f.Command());
    }
    return 0xFFFF;
  }

  // Waits for the result of the selector-3 function; its info. A
  // DISCONNECT_B3_IND on the way is answered.
  uint16_t AwaitResult(uint16_t function) {
    uint16_t result = 0xFFFF;
    for (int round = 0; round < 100 && result == 0xFFFF; ++round) {
      for (const Fetched& f : AwaitMessages(100)) {
        if (f.Command() == kDisconnectB3Ind) {
          ++b3Cleared_;
          EXPECT_EQ(Put(app_, AddressOnly(app_->ApplId(), kDisconnectB3Resp, f.Number(), f.Address())), 0);
        } else if (f.Command() == kFacilityInd && f.Word(12) == 3 && f.Word(15) == function) {
          result = f.Word(18);
        } else if (f.Command() == kDataB3Ind) {
          EXPECT_EQ(Put(app_, DataB3Resp(app_->ApplId(), 1, f.Address(), ReadDataInd(f).handle)), 0);
        } else {
          seen_.push_back(f.Command());
        }
      }
    }
    return result;
  }

  // CONNECT_B3_REQ on the call (or, without `ask`, the B3 connection the
  // PLCI is offered, accepted): the new NCCI once CONNECT_B3_ACTIVE_IND
  // came (and was answered), else 0.
  uint32_t BringB3Up(bool ask = true) {
    if (ask) {
      EXPECT_EQ(Put(app_, AddressAndStruct(app_->ApplId(), kConnectB3Req, 2, plci_)), 0);
    }
    uint32_t ncci = 0;
    for (int round = 0; round < 20; ++round) {
      for (const Fetched& f : AwaitMessages(100)) {
        if (f.Command() == kConnectB3Ind) {
          EXPECT_EQ(Put(app_, ConnectB3Resp(app_->ApplId(), f.Number(), f.Address(), 0)), 0);
        } else if (f.Command() == kConnectB3Conf) {
          EXPECT_EQ(f.Word(12), 0) << "CONNECT_B3_CONF Info";
        } else if (f.Command() == kConnectB3ActiveInd) {
          ncci = f.Address();
          EXPECT_EQ(Put(app_, AddressOnly(app_->ApplId(), kConnectB3ActiveResp, 5, ncci)), 0);
          return ncci;
        } else if (f.Command() == kDataB3Ind) {
          EXPECT_EQ(Put(app_, DataB3Resp(app_->ApplId(), 1, f.Address(), ReadDataInd(f).handle)), 0);
        } else {
          seen_.push_back(f.Command());
        }
      }
    }
    return 0;
  }

  struct Heard {
    std::vector<uint8_t> byUs;      // DATA_B3_IND of our NCCI
    std::vector<uint8_t> byFarEnd;  // the far party's channel
    bool confirmed = false;         // our DATA_B3_REQ was confirmed
  };

  // Our application sends `data` on the NCCI while the far party plays
  // its pattern; what each side heard in the next half second.
  Heard Talk(uint32_t ncci, const std::vector<uint8_t>& data) {
    Heard heard;
    farEnd_->received.clear();
    EXPECT_EQ(Put(app_, DataB3Req(app_->ApplId(), 7, ncci, data.data(), uint16_t(data.size()), 1, 0)), 0);
    for (uint32_t t = 0; t < 500; t += 20) {
      Pass(20);
      for (const Fetched& f : WithoutInfo(FetchAll(app_))) {
        if (f.Command() == kDataB3Conf) {
          heard.confirmed = f.Address() == ncci && f.Word(14) == 0;
        } else if (f.Command() == kDataB3Ind) {
          const DataInd ind = ReadDataInd(f);
          if (ind.ncci == ncci) heard.byUs.insert(heard.byUs.end(), ind.data, ind.data + ind.length);
          EXPECT_EQ(Put(app_, DataB3Resp(app_->ApplId(), 1, f.Address(), ind.handle)), 0);
        } else {
          seen_.push_back(f.Command());
        }
      }
    }
    heard.byFarEnd = farEnd_->received;
    return heard;
  }

  // The far party counts 0, 1, 2, ...: a run of `n` consecutive counts.
  static bool HasCountingRun(const std::vector<uint8_t>& bytes, size_t n) {
    size_t run = 1;
    for (size_t i = 1; i < bytes.size(); ++i) {
      run = bytes[i] == uint8_t(bytes[i - 1] + 1) ? run + 1 : 1;
      if (run >= n) return true;
    }
    return false;
  }
  static bool Contains(const std::vector<uint8_t>& heard, const std::vector<uint8_t>& sent) {
    return std::search(heard.begin(), heard.end(), sent.begin(), sent.end()) != heard.end();
  }

  void ExpectBothWays(uint32_t ncci, uint8_t seed, const char* when) {
    SCOPED_TRACE(when);
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(seed + i * 7);
    const Heard heard = Talk(ncci, data);
    EXPECT_TRUE(heard.confirmed) << "DATA_B3_CONF";
    EXPECT_TRUE(Contains(heard.byFarEnd, data)) << "the far party heard our data (" << heard.byFarEnd.size()
                                                << " bytes)";
    EXPECT_TRUE(HasCountingRun(heard.byUs, 200)) << "we heard the far party (" << heard.byUs.size() << " bytes)";
  }

  // The call is active with data flowing on `position`: the application
  // holds it, retrieves it, brings B3 up again and talks, then clears.
  void HoldRetrieveTalkAndClear(q931_call* network, uint16_t position) {
    const bool qsig = GetParam().qsig;
    // Hold: libpri acknowledges (on QSIG the NOTIFY completes by itself).
    peer_->events.clear();
    EXPECT_EQ(Facility(2), 0);
    Pass(100);
    if (!qsig) {
      ASSERT_EQ(peer_->Count(PRI_EVENT_HOLD), 1) << LibpriSaid();
      ASSERT_EQ(pri_hold_ack(peer_->Pri(), network), 0);
    }
    EXPECT_EQ(AwaitResult(2), 0);
    EXPECT_EQ(b3Cleared_, 1) << "the held call's B3 connection goes";
    EXPECT_EQ(Plci(app_, plci_)->State(), PLCI20::kHeld);

    // Retrieve: libpri gives the channel back.
    peer_->events.clear();
    EXPECT_EQ(Facility(3), 0);
    Pass(100);
    if (!qsig) {
      ASSERT_EQ(peer_->Count(PRI_EVENT_RETRIEVE), 1) << LibpriSaid();
      // The network gives the call the other B channel.
      ASSERT_EQ(pri_retrieve_ack(peer_->Pri(), network, 3 - position), 0);
    }
    EXPECT_EQ(AwaitResult(3), 0);
    EXPECT_EQ(Plci(app_, plci_)->State(), PLCI20::kConnected);
    const uint16_t retrieved = qsig ? position : uint16_t(3 - position);
    EXPECT_EQ(CallPosition(), retrieved) << "the retrieved call's B channel is where the network put it";
    FarPartyAt(retrieved);
    const uint32_t second = BringB3Up();
    ASSERT_NE(second, 0u);
    ExpectBothWays(second, 0x5A, "after the retrieve");

    Clearing ours;
    EXPECT_EQ(Put(app_, AddressAndStruct(app_->ApplId(), kDisconnectReq, 9, plci_)), 0);
    for (int round = 0; round < 100 && ours.reason == 0xFFFF; ++round) {
      Pass(20);
      peer_->AnswerHangups(network);
      Answer(app_, &ours);
    }
    EXPECT_NE(ours.reason, 0xFFFF) << "DISCONNECT_IND\n" << LibpriSaid();
    Pass(200);
    FetchAll(app_);
    EXPECT_EQ(app_->ConnectionCount(), 0u);
  }

  FramePipe pipe_;
  std::optional<LibpriPeer> peer_;
  LoopbackDChannel* d1_ = nullptr;
  RefPtr<testing_support::Recorder> relay_;
  std::vector<testing_support::Delivery> relayLog_;
  LoopbackBChannel* farChannel_ = nullptr;
  RefPtr<testing_support::ScriptHandler> farEnd_;
  Application20* app_ = nullptr;
  uint32_t plci_ = 0;
  int b3Cleared_ = 0;
  std::vector<uint16_t> seen_;
};

TEST_P(DataAfterRetrieveAgainstLibpri, DataFlowsBothWaysBeforeTheHoldAndAfterTheRetrieve) {
  ASSERT_NO_FATAL_FAILURE(BuildAgainstLibpri());
  const bool qsig = GetParam().qsig;
  ASSERT_NO_FATAL_FAILURE(AwaitLinkReady());

  // Our call, which libpri answers.
  ASSERT_EQ(Put(app_, ConnectReq(app_->ApplId(), 1, user_->CapiNumber(), BProtocolStruct(kB1Transparent64, 1, 0),
                                 Empty(), kCipTelephony)),
            0);
  std::vector<Fetched> conf = WithoutInfo(FetchAll(app_));
  ASSERT_EQ(Commands(conf), std::vector<uint16_t>{kConnectConf}) << Names(conf);
  ASSERT_EQ(conf[0].Word(12), 0);
  plci_ = conf[0].Address();
  for (uint32_t t = 0; t < 3000 && !peer_->Find(PRI_EVENT_RING); t += 10) Pass(10);
  const testing::LibpriEvent* ring = peer_->Find(PRI_EVENT_RING);
  ASSERT_NE(ring, nullptr) << LibpriSaid() << Names(FetchAll(app_));
  q931_call* network = ring->call;
  ASSERT_EQ(pri_answer(peer_->Pri(), network, qsig ? 0 : 1, 0), 0);
  const std::vector<Fetched> active = AwaitMessages();
  ASSERT_EQ(Commands(active), std::vector<uint16_t>{kConnectActiveInd}) << Names(active) << LibpriSaid();
  ASSERT_EQ(Put(app_, AddressOnly(app_->ApplId(), kConnectActiveResp, 1, plci_)), 0);
  const uint16_t position = CallPosition();
  ASSERT_NE(position, kNoSampleIndex) << "the call's B channel has a position";
  FarPartyAt(position);
  const uint32_t first = BringB3Up();
  ASSERT_NE(first, 0u) << LibpriSaid();
  ExpectBothWays(first, 0x11, "before the hold");

  HoldRetrieveTalkAndClear(network, position);
}

// The same for a call libpri offered us: our application answers it, the
// B3 connection it is offered carries data, and after the hold and the
// retrieve its own CONNECT_B3_REQ brings data back.
TEST_P(DataAfterRetrieveAgainstLibpri, DataFlowsAgainAfterTheRetrieveOfACallLibpriOffered) {
  ASSERT_NO_FATAL_FAILURE(BuildAgainstLibpri());
  ASSERT_NO_FATAL_FAILURE(AwaitLinkReady());
  ASSERT_EQ(Put(app_, ListenReq(app_->ApplId(), user_->CapiNumber(), kInfoCauseAndProgress, kAllCips)), 0);
  ASSERT_EQ(Commands(FetchAll(app_)), std::vector<uint16_t>{kListenConf});

  testing::LibpriCall offer;
  offer.called = "12";
  offer.calling = "4411";
  offer.channel = 1;
  offer.exclusive = 1;
  q931_call* network = peer_->Place(offer);
  ASSERT_NE(network, nullptr);
  const std::vector<Fetched> offered = AwaitMessages();
  ASSERT_EQ(Commands(offered), std::vector<uint16_t>{kConnectInd}) << Names(offered) << LibpriSaid();
  plci_ = offered[0].Address();
  ASSERT_EQ(Put(app_, ConnectResp(app_->ApplId(), offered[0].Number(), plci_, 0,
                                  BProtocolStruct(kB1Transparent64, 1, 0))),
            0);
  std::vector<Fetched> active;
  for (int round = 0; round < 20 && active.empty(); ++round) {
    for (const Fetched& f : AwaitMessages(100)) {
      if (f.Command() == kConnectActiveInd) {
        active.push_back(f);
        EXPECT_EQ(Put(app_, AddressOnly(app_->ApplId(), kConnectActiveResp, 1, plci_)), 0);
      } else if (f.Command() == kConnectB3Ind) {
        // Transparent B3 offers itself at once: answered below.
        EXPECT_EQ(Put(app_, ConnectB3Resp(app_->ApplId(), f.Number(), f.Address(), 0)), 0);
      }
    }
  }
  ASSERT_EQ(active.size(), 1u) << LibpriSaid();
  const uint16_t position = CallPosition();
  ASSERT_EQ(position, 1) << "the channel libpri chose";
  FarPartyAt(position);
  const uint32_t first = BringB3Up(false);
  ASSERT_NE(first, 0u) << LibpriSaid();
  ExpectBothWays(first, 0x23, "before the hold");
  HoldRetrieveTalkAndClear(network, position);
}

INSTANTIATE_TEST_SUITE_P(Networks, DataAfterRetrieveAgainstLibpri,
                         ::testing::Values(Network{"EuroIsdn", false}, Network{"Qsig", true}),
                         [](const ::testing::TestParamInfo<Network>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
