// Shared by the DSS1 layer-3 tests: the driver runtime on the settable clock
// (the test runs the worker's passes itself and every test ends with the
// check that no message target, map node or heap block was left), a line
// whose data links are fakes the test drives by hand, PLCIs and
// applications that record what layer 3 tells them, and message builders.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/core/context.h"
#include "morvane/orlune/driver.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/extdss1.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/signalling/dchannel_bridge.h"
#include "tests/signalling/signalling_env.h"

namespace morvane::testing {

inline Bytes Str(uint16_t key, const std::string& text) {
  Bytes payload{uint8_t(text.size())};
  payload.insert(payload.end(), text.begin(), text.end());
  return Record(key, payload);
}

inline Frame Concat(std::initializer_list<Frame> parts) {
  Frame out;
  for (const Frame& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An element {identifier, length, contents}.
inline Frame Ie(uint8_t id, const Frame& contents) {
  Frame e{id, uint8_t(contents.size())};
  e.insert(e.end(), contents.begin(), contents.end());
  return e;
}

// A DSS1 message with a one-octet call reference.
inline Frame Msg(uint8_t callRef, uint8_t type, const Frame& elements = {}) {
  return Concat({{0x08, 0x01, callRef, type}, elements});
}

inline Frame Digits(uint8_t typeOctet, const std::string& digits) {
  Frame f{typeOctet};
  f.insert(f.end(), digits.begin(), digits.end());
  return f;
}

inline const Frame kSpeechBc{0x80, 0x90, 0xA3};
inline XString X(const Frame& f) { return XString::FromBytes(f.data(), f.size()); }
inline Frame CauseIe(uint8_t octet) { return Ie(0x08, {0x80, octet}); }
inline Frame CallStateIe(uint8_t state) { return Ie(0x14, {state}); }

// The three records of a CONNECT_REQ, set up empty and freed with it.
struct ConnectRequest {
  ServiceRecord service;
  NumberRecord numbers;
  CallParams params;

  ConnectRequest() {
    service.Init(2);
    numbers.Init(2);
    params.Init();
  }
  ~ConnectRequest() {
    service.Free();
    numbers.Free();
    params.Free();
  }
  ConnectRequest(const ConnectRequest&) = delete;
  ConnectRequest& operator=(const ConnectRequest&) = delete;

  // The PLCI's CONNECT_REQ on `call`.
  template <typename Call>
  void SendTo(Call* call, FakePlci* plci) {
    AsPlci(plci, [&] { call->ConnectReq(service, numbers, params); });
  }
};

// ---------------------------------------------------------------------------
// A data link the test drives: it records what the dispatcher posts and
// answers only when told.

class FakeLink : public LayerObject {
 public:
  FakeLink() : RefObject("FakeLink"), LayerObject("FakeLink", 0, 0) {}

  void MessageProc(Message* message) override {
    codes.push_back(message->code);
    if (message->code == MSG_DATA_REQ && message->packet) {
      sent.push_back(Flatten(message->packet));
      if (confirm) PostMessage(User(), this, MSG_DATA_CONF, 0);
    }
  }
  void ReportState(MsgTarget* call) override {
    ++teiReports;
    if (auto* c = dynamic_cast<CallRef*>(call)) {
      const uint8_t tei[] = {1, 64};
      c->InfoInd(kCodingEtsi, 14, 0x4004, tei);
    }
  }

  void Up() { PostMessage(User(), this, MSG_CONNECT_IND, 0); }
  void Down(int32_t reason) { PostMessage(User(), this, MSG_DISCONNECT_IND, reason); }
  void Deliver(const Frame& frame) {
    PostPacket(User(), this, MSG_DATA_IND, MakePacket(nullptr, frame.data(), frame.size()));
  }
  // The frames sent since the last call.
  std::vector<Frame> Take() { return std::exchange(sent, {}); }
  int Count(uint16_t code) const { return int(std::count(codes.begin(), codes.end(), code)); }

  std::vector<uint16_t> codes;
  std::vector<Frame> sent;
  bool confirm = true;
  int teiReports = 0;
};

// ---------------------------------------------------------------------------
// A line of `channels` B channels. Its D channel is a plain DChannel (the
// data links are then FakeLinks), or the end of a bridge to a far side.

class Dss1Line : public Controller {
 public:
  Dss1Line(const AdapterContext& context, uint32_t channels, int bridgeFd = -1)
      : RefObject("Dss1Line"), Controller(context, "Dss1Line", 0, channels) {
    if (bridgeFd >= 0) {
      bridge = new (MORVANE_HERE) BridgeDChannel(this, bridgeFd);
      dchannel = bridge.get();
    } else {
      dchannel = new (MORVANE_HERE) DChannel(this);
    }
    for (uint32_t i = 0; i < channels; ++i) pool.emplace_back(new (MORVANE_HERE) BChannel("BChannel", this, 64));
    taken.assign(channels, false);
  }

  PhysicalLayer* GetChannel(uint16_t kind) override { return kind == kKindDChannel ? dchannel.get() : nullptr; }

  // Any free channel object, bound to the position (kNoChannel: none yet).
  BChannel* AllocateBChannel(uint16_t position) override {
    if (refuseChannels) return nullptr;
    if (position != kNoChannel && (!Plan().IsUsable(position) || Plan().BoundAt(position))) return nullptr;
    for (size_t i = 0; i < pool.size(); ++i) {
      if (taken[i]) continue;
      taken[i] = true;
      pool[i]->SetSlot(position);
      return pool[i].get();
    }
    return nullptr;
  }
  void FreeBChannel(BChannel* channel) override {
    for (size_t i = 0; i < pool.size(); ++i) {
      if (pool[i].get() != channel) continue;
      channel->SetSlot(kNoChannel);
      taken[i] = false;
    }
  }
  int ChannelsTaken() const { return int(std::count(taken.begin(), taken.end(), true)); }

  RefPtr<DChannel> dchannel;
  RefPtr<BridgeDChannel> bridge;
  std::vector<RefPtr<BChannel>> pool;
  std::vector<bool> taken;
  bool refuseChannels = false;
};

// The fake links the lines create, newest last.
inline std::vector<RefPtr<FakeLink>>& FakeLinks() {
  static std::vector<RefPtr<FakeLink>> links;
  return links;
}

inline ObjectOrInfo CreateFakeLink(PhysicalLayer*, uint16_t, uint16_t, uint16_t, uint8_t, uint16_t, uint32_t,
                                   uint16_t) {
  FakeLinks().emplace_back(new (MORVANE_HERE) FakeLink());
  return AsResult(FakeLinks().back().get());
}

// ---------------------------------------------------------------------------
// An application that takes every call it is offered with a recording PLCI.

class OfferApp : public Application {
 public:
  explicit OfferApp(Controller* line)
      : RefObject("OfferApp"), Application("OfferApp", nullptr, 2048, 7, 4, nullptr, 64 * 1024), line_(line) {}

  PLCI* ConnectInd(Controller*, MsgTarget* call, ServiceRecord* service, NumberRecord* numbers,
                   CallParams*) override {
    ++offers;
    calledNumbers.push_back(numbers->numbers[NumberRecord::kCalledNumber]);
    callingNumbers.push_back(numbers->numbers[NumberRecord::kCallingNumber]);
    bearer = service->bc;
    auto* callRef = dynamic_cast<CallRef*>(call);
    calls.push_back(callRef);
    if (!take || !callRef) return nullptr;
    plcis.emplace_back(new (MORVANE_HERE) FakePlci(line_));
    callRef->AddPLCI(plcis.back()->AsPlci());
    return plcis.back()->AsPlci();
  }

  void InfoInd(Controller*, uint32_t plciAddress, InfoRecord* info) override {
    broadcast.push_back({plciAddress, *info});
  }

  struct Broadcast {
    uint32_t address;
    InfoRecord info;
  };
  std::vector<Broadcast> broadcast;
  int offers = 0;
  bool take = true;
  std::vector<XString> calledNumbers;
  std::vector<XString> callingNumbers;
  XString bearer;
  std::vector<CallRef*> calls;  // as offered, not held
  std::vector<RefPtr<FakePlci>> plcis;

 private:
  Controller* line_;
};

inline std::vector<uint8_t> BytesOf(const XString& s) { return std::vector<uint8_t>(s.Data(), s.Data() + s.Length()); }

// ---------------------------------------------------------------------------

// A model row whose lines may run in the network role.
inline constexpr ModelTableRow kDss1NetworkRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};

class Dss1Test : public testing_support::DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    const testing::Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1)});
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    ConformanceTest = 0;
    savedPlciLinks_ = GetCallPlciLinks();
    GetCallPlciLinks() = FakePlciLinks();
    savedSink_ = Dss1L3MessageSink();
    Dss1L3MessageSink() = [](PLCI* plci, const uint8_t* message, uint16_t length) {
      FakePlci::Of(plci)->log.infos.push_back({kCodingEtsi, -1, -1, XString::FromBytes(message, length)});
    };
    GetLineSignalling() = LineSignalling();
    GetLineSignalling().createLapdLink = &CreateFakeLink;
    InstallDss1();
  }

  void TearDown() override {
    for (auto& [dispatcher, app] : listening_) dispatcher->RemoveListener(app);
    listening_.clear();
    for (RefPtr<OfferApp>& app : apps_) {
      if (app->ApplId()) app->ReleaseAll();
    }
    apps_.clear();
    for (RefPtr<Dss1Line>& line : lines_) line->DropDispatcher();
    // Whatever still holds a link lets go when the link goes down.
    for (RefPtr<FakeLink>& link : FakeLinks()) {
      if (link->User()) link->Down(0);
    }
    RunWorkerUntilIdle();
    FakeLinks().clear();
    lines_.clear();
    RunWorkerUntilIdle();
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    blocks_.clear();
    EXPECT_EQ(Dispatch::LivingCount(), 0) << "dispatchers left";
    GetLineSignalling() = LineSignalling();
    GetCallPlciLinks() = savedPlciLinks_;
    Dss1L3MessageSink() = savedSink_;
    ConformanceTest = 0;
    DriverRuntimeTest::TearDown();
  }

  // A line switched on, with these CFG_LINE option records; `networkCapable`
  // lets it run NTMode.
  Dss1Line* MakeLine(std::initializer_list<testing::Bytes> options, uint32_t channels = 2,
                     bool networkCapable = false, int bridgeFd = -1) {
    const ModelTableRow* row = networkCapable ? &kDss1NetworkRow : &kSignallingTestRow;
    blocks_.push_back(AdapterRec(row->modelCode, kNoLocation, 0, {CapiLine(options, channels)}));
    testing::Bytes& bytes = blocks_.back();
    const AdapterContext context = MakeAdapterContext(AdapterRecord::From(bytes.data(), bytes.size()), row);
    lines_.emplace_back(new (MORVANE_HERE) Dss1Line(context, channels, bridgeFd));
    Dss1Line* line = lines_.back().get();
    // An E1 line: time slots 0 and 16 carry no B channel.
    if (channels > 2) line->SetChannelMask(0x00010001);
    line->SetControllerState(2);
    AdvanceClockAndRun(600);
    return line;
  }

  // The line's first dispatcher, made when needed, with its link.
  DispatchDSS1* DispatcherOf(Dss1Line* line) {
    MsgTarget* target = line->GetDispatcher(LinkAddress()).target;
    return dynamic_cast<DispatchDSS1*>(target);
  }
  static FakeLink* LinkOf(Dispatch* dispatcher) { return dynamic_cast<FakeLink*>(dispatcher->Link()); }

  OfferApp* Listen(Dss1Line* line, Dispatch* dispatcher) {
    apps_.emplace_back(new (MORVANE_HERE) OfferApp(line));
    dispatcher->AddListener(apps_.back().get());
    listening_.emplace_back(dispatcher, apps_.back().get());
    return apps_.back().get();
  }

  RefPtr<FakePlci> NewPlci(Dss1Line* line) { return RefPtr<FakePlci>(new (MORVANE_HERE) FakePlci(line)); }

  static void Settle() { RunWorkerUntilIdle(); }
  static void Advance(uint64_t ms) { AdvanceClockAndRun(ms); }

  // A request of the PLCI, in its context, and all it set off; its result.
  template <typename Request>
  static uint32_t For(FakePlci* plci, Request request) {
    uint32_t result = 0;
    AsPlci(plci, [&] { result = request(); });
    Settle();
    return result;
  }

  std::vector<RefPtr<Dss1Line>> lines_;
  std::vector<RefPtr<OfferApp>> apps_;
  std::vector<std::pair<RefPtr<Dispatch>, OfferApp*>> listening_;
  std::deque<testing::Bytes> blocks_;
  CallPlciLinks savedPlciLinks_;
  L3MessageSink savedSink_ = nullptr;
};

// The causes a PLCI was told, in order.
inline std::vector<uint16_t> CausesOf(const FakePlci& plci) {
  std::vector<uint16_t> causes;
  for (const PlciLog::Disconnect& d : plci.log.disconnects) causes.push_back(d.cause.value);
  return causes;
}

// A supplementary-service request (selector 3, `function`) whose
// completions the test reads.
class Recorded : public FacDescriptor {
 public:
  explicit Recorded(std::vector<uint32_t>* results, uint16_t function = 2)
      : FacDescriptor(3, function, 0, 0, 0), results_(results) {}
  void Complete(Controller* controller, uint32_t value, std::span<const uint8_t> data) override {
    results_->push_back(value);
    FacDescriptor::Complete(controller, value, data);
  }

 private:
  std::vector<uint32_t>* results_;
};

inline bool HasInfo(const FakePlci& plci, int32_t infoNumber) {
  return std::any_of(plci.log.infos.begin(), plci.log.infos.end(),
                     [&](const InfoRecord& info) { return info.infoNumber == infoNumber; });
}

}  // namespace morvane::testing
