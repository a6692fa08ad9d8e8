// ctest-labels: dss1
// A DSS1 message stream into a user-side line whose calls may stand in any
// call state. Byte 0 picks the line (basic or primary rate, ETSI, QSIG with
// two-octet call references, National ISDN with SPID registration, DDI
// overlap receiving), byte 1 the state of a call that is there from the
// start; the rest is a script: frames for that call or for any call
// reference, time passing, requests of the PLCIs, link events and new
// outgoing calls. Whatever comes, nothing crashes, and once the link is lost
// and every holder lets go no call, dispatcher or container node is left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/extdss1.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;

void Check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "dss1_fuzz: check at line %d failed\n", line);
    std::abort();
  }
}

constexpr uint64_t kInterruptTimePerMs = 10000;

void RunWorker() {
  for (int i = 0; i < 10000; ++i) {
    bool any = RunReadyTasks();
    bool due;
    {
      DriverLockGuard lock;
      const Timer* first = FirstTimer();
      due = first && first->DueTime() <= GetTickMs64();
    }
    if (due) {
      RunTimers();
      any = true;
    }
    if (!any) return;
  }
}

void Advance(uint64_t ms) {
  const uint64_t target = GetTickMs64() + ms;
  RunWorker();
  for (;;) {
    const uint64_t now = GetTickMs64();
    uint64_t next = target;
    {
      DriverLockGuard lock;
      if (const Timer* first = FirstTimer()) next = std::min(next, first->DueTime());
    }
    if (next > now) platform::TestClock::Advance((next - now) * kInterruptTimePerMs);
    RunWorker();
    if (next >= target) return;
  }
}

// ---------------------------------------------------------------------------

class FuzzPlci : public ContextPlci {
 public:
  explicit FuzzPlci(Controller* line) : RefObject("FuzzPlci"), line_(line) {}
  RefObject* ContextController() override { return line_; }
  RefObject* ContextApplication() override { return nullptr; }
  BProtocol* ContextBProtocol() override { return nullptr; }
  PLCI* AsPlci() { return reinterpret_cast<PLCI*>(this); }
  static FuzzPlci* Of(PLCI* plci) { return reinterpret_cast<FuzzPlci*>(plci); }

 private:
  Controller* line_;
};

CallPlciLinks FuzzPlciLinks() {
  CallPlciLinks links;
  links.addRef = [](PLCI* plci) { FuzzPlci::Of(plci)->AddRef(); };
  links.release = [](PLCI* plci) { FuzzPlci::Of(plci)->Release(); };
  links.fromContext = [](ContextPlci* plci) { return static_cast<FuzzPlci*>(plci)->AsPlci(); };
  links.toContext = [](PLCI* plci) -> ContextPlci* { return FuzzPlci::Of(plci); };
  return links;
}

// The data link: takes every frame (and confirms it); the script decides
// when it comes and goes.
class FuzzLink : public LayerObject {
 public:
  FuzzLink() : RefObject("FuzzLink"), LayerObject("FuzzLink", 0, 0) {}
  void MessageProc(Message* message) override {
    if (message->code == MSG_DATA_REQ) PostMessage(User(), this, MSG_DATA_CONF, 0);
  }
};

std::vector<RefPtr<FuzzLink>>* g_links = nullptr;

ObjectOrInfo CreateFuzzLink(PhysicalLayer*, uint16_t, uint16_t, uint16_t, uint8_t, uint16_t, uint32_t, uint16_t) {
  g_links->emplace_back(new (MORVANE_HERE) FuzzLink());
  return AsResult(g_links->back().get());
}

class FuzzLine : public Controller {
 public:
  FuzzLine(const AdapterContext& context, uint32_t channels)
      : RefObject("FuzzLine"), Controller(context, "FuzzLine", 0, channels),
        dchannel_(new (MORVANE_HERE) DChannel(this)) {
    for (uint32_t i = 0; i < channels; ++i) pool_.emplace_back(new (MORVANE_HERE) BChannel("BChannel", this, 64));
    taken_.assign(channels, false);
  }
  PhysicalLayer* GetChannel(uint16_t kind) override { return kind == kKindDChannel ? dchannel_.get() : nullptr; }
  BChannel* AllocateBChannel(uint16_t position) override {
    if (position != kNoChannel && (!Plan().IsUsable(position) || Plan().BoundAt(position))) return nullptr;
    for (size_t i = 0; i < pool_.size(); ++i) {
      if (taken_[i]) continue;
      taken_[i] = true;
      pool_[i]->SetSlot(position);
      return pool_[i].get();
    }
    return nullptr;
  }
  void FreeBChannel(BChannel* channel) override {
    for (size_t i = 0; i < pool_.size(); ++i) {
      if (pool_[i].get() != channel) continue;
      Check(taken_[i]);  // never given back twice
      channel->SetSlot(kNoChannel);
      taken_[i] = false;
    }
  }
  bool AnyTaken() const {
    for (bool t : taken_)
      if (t) return true;
    return false;
  }

 private:
  RefPtr<DChannel> dchannel_;
  std::vector<RefPtr<BChannel>> pool_;
  std::vector<bool> taken_;
};

// Takes every offered call with a PLCI of its own.
class FuzzApp : public Application {
 public:
  explicit FuzzApp(Controller* line)
      : RefObject("FuzzApp"), Application("FuzzApp", nullptr, 2048, 7, 4, nullptr, 16 * 1024), line_(line) {}
  PLCI* ConnectInd(Controller*, MsgTarget* call, ServiceRecord*, NumberRecord*, CallParams*) override {
    auto* callRef = dynamic_cast<CallRef*>(call);
    if (!callRef || plcis.size() >= 8) return nullptr;
    plcis.emplace_back(new (MORVANE_HERE) FuzzPlci(line_));
    calls.emplace_back(callRef);
    callRef->AddPLCI(plcis.back()->AsPlci());
    return plcis.back()->AsPlci();
  }
  std::vector<RefPtr<FuzzPlci>> plcis;
  std::vector<RefPtr<CallRef>> calls;

 private:
  Controller* line_;
};

// A call that can be put into any state, as if it had come there.
class StateCall : public ExternalDSS1 {
 public:
  StateCall(Controller* line, Dispatch* dispatcher) : ExternalDSS1(line, dispatcher, -1) {}
  void Enter(uint8_t state, FuzzPlci* plci, Controller* line) {
    ContextFrame frame;
    PushContextPLCI(&frame, plci);
    BindContextPLCI();
    PopContext(&frame);
    SetChannelObject(line->AllocateBChannel(1));
    SetChannelNumber(1);
    state_ = state;
    if (state == uint8_t(ExternalDss1Machine::State::Released)) Finish();
  }
};

testing::Bytes Str(uint16_t key, const char* text) {
  testing::Bytes payload{uint8_t(std::strlen(text))};
  payload.insert(payload.end(), text, text + std::strlen(text));
  return Record(key, payload);
}

// The lines the first byte chooses.
const ModelTableRow kRow{nullptr, 0x1111, 0, MODEL_BUS_VIRTUAL, 0, 0x0003, 0x81, 1, 2};
struct LineChoice {
  std::vector<testing::Bytes> options;
  uint32_t channels;
};
const std::vector<LineChoice>& Choices() {
  static const std::vector<LineChoice> choices = {
      {{Dword(cfgkey::ProgressMode, 1)}, 2},
      {{Dword(cfgkey::AutoReject, 0)}, 30},
      {{Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 2)}, 30},
      {{Dword(cfgkey::DChanProt, 15), Dword(cfgkey::SPIDMode, 2), Str(cfgkey::SPID, "0123")}, 2},
      {{Dword(cfgkey::NumberType, 2), Str(cfgkey::DDILow, "4200"), Str(cfgkey::DDIHigh, "4299")}, 2},
  };
  return choices;
}

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void Request(ExternalDSS1* call, FuzzPlci* plci, uint8_t which, uint8_t value) {
  if (call == nullptr || plci == nullptr) return;
  ContextFrame frame;
  PushContextPLCI(&frame, plci);
  ServiceRecord service;
  service.Init(2);
  NumberRecord numbers;
  numbers.Init(2);
  CallParams params;
  params.Init();
  params.sendingComplete = value % 6;
  const uint8_t called[] = {0x80, uint8_t('0' + value % 10)};
  numbers.numbers[NumberRecord::kCalledNumber] = XString::FromBytes(called, sizeof called);
  if (value & 0x40) params.bChannelOperation = CallParams::kChannelIdentification;
  if (value & 0x80) {
    const uint8_t channel = uint8_t(0x88 | (value & 3));
    params.channelId = XString::FromBytes(&channel, 1);
  }
  switch (which % 11) {
    case 0: call->AlertReq(params); break;
    case 1: call->AcceptCall(service, numbers, params); break;
    case 2: call->IgnoreCall(uint16_t(0x3300 | value)); break;
    case 3: call->RejectCall({kCodingEtsi, uint16_t(0x3480 | value)}); break;
    case 4: call->DisconnectReq({kCodingEtsi, uint16_t(0x3400 | value)}, params); break;
    case 5: call->ReleaseCall(params); break;
    case 6: call->InfoReq(numbers, params); break;
    case 7: call->SetupAckReq(); break;
    case 8: call->ProceedingReq(); break;
    case 9: call->FacilityReq(params); break;
    case 10: call->GetChannel(1); break;
  }
  service.Free();
  numbers.Free();
  params.Free();
  PopContext(&frame);
}

void Dial(DispatchDSS1* dispatcher, Controller* line, FuzzPlci* plci, std::vector<RefPtr<CallRef>>* calls) {
  RefPtr<CallRef> call(dispatcher->CreateCallRef());
  if (!call) return;
  ContextFrame frame;
  PushContextPLCI(&frame, plci);
  ServiceRecord service;
  service.Init(2);
  service.SetCIP(line->GetBearerVariant(), 1);
  NumberRecord numbers;
  numbers.Init(2);
  const uint8_t called[] = {0x81, '1', '2'};
  numbers.numbers[NumberRecord::kCalledNumber] = XString::FromBytes(called, sizeof called);
  CallParams params;
  params.Init();
  call->ConnectReq(service, numbers, params);
  service.Free();
  numbers.Free();
  params.Free();
  PopContext(&frame);
  calls->push_back(call);
}

}  // namespace
}  // namespace morvane

using namespace morvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::TestClock::Install(1000 * kInterruptTimePerMs);
  CreateLocalHeap(0);
  TraceRing::Init();
  SetDebugPrint(false);  // the texts of hostile runs are noise
  EnableTimers(1);
  InitDeferredFreeTask();
  InitDriverTask();
  InitEventQueue();
  InitEventCall();
  const testing::Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1)});
  ApplyConfiguration(block.data(), block.size());
  GetCallPlciLinks() = FuzzPlciLinks();
  Dss1L3MessageSink() = [](PLCI*, const uint8_t*, uint16_t) {};
  GetLineSignalling() = LineSignalling();
  GetLineSignalling().createLapdLink = &CreateFuzzLink;
  InstallDss1();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t targets = MsgTarget::LiveTargets();
  const size_t mapNodes = OrderedMap::PoolNodesInUse();
  const size_t queueNodes = Queue::PoolNodesInUse();
  Script script(data, size);
  const LineChoice& choice = Choices()[script.Byte() % Choices().size()];
  const uint8_t startState = script.Byte();

  std::vector<RefPtr<FuzzLink>> links;
  g_links = &links;
  testing::Bytes options;
  for (const testing::Bytes& o : choice.options) options.insert(options.end(), o.begin(), o.end());
  testing::Bytes record = AdapterRec(
      kRow.modelCode, kNoLocation, 0,
      {Record(CFG_LINE, Cat({options, Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, choice.channels)})}))});
  const AdapterContext context = MakeAdapterContext(AdapterRecord::From(record.data(), record.size()), &kRow);
  RefPtr<FuzzLine> line(new (MORVANE_HERE) FuzzLine(context, choice.channels));
  if (choice.channels > 2) line->SetChannelMask(0x00010001);
  line->SetControllerState(2);
  Advance(600);

  auto* dispatcher = dynamic_cast<DispatchDSS1*>(line->GetDispatcher(LinkAddress()));
  Check(dispatcher != nullptr);
  RefPtr<FuzzLink> link(dynamic_cast<FuzzLink*>(dispatcher->Link()));
  Check(link.get() != nullptr);
  RefPtr<FuzzApp> app(new (MORVANE_HERE) FuzzApp(line.get()));
  dispatcher->AddListener(app.get());
  RefPtr<FuzzPlci> plci(new (MORVANE_HERE) FuzzPlci(line.get()));
  std::vector<RefPtr<CallRef>> calls;
  RefPtr<StateCall> standing;
  if (startState <= 20) {
    standing = new (MORVANE_HERE) StateCall(line.get(), dispatcher);
    standing->Enter(startState, plci.get(), line.get());
  }
  PostMessage(dispatcher, link.get(), MSG_CONNECT_IND, 0);
  RunWorker();

  while (script.More()) {
    const uint8_t op = script.Byte();
    switch (op % 6) {
      case 0: {  // a message of the standing call (flag as the network sends it)
        const std::vector<uint8_t> body = script.Bytes(script.Byte());
        if (!standing) break;
        std::vector<uint8_t> frame(standing->Header() + 1, standing->Header() + 1 + standing->Header()[0]);
        if (frame.size() > 2) frame[2] ^= 0x80;
        frame.insert(frame.end(), body.begin(), body.end());
        dispatcher->ReceiveFrame(frame.data(), frame.size());
        break;
      }
      case 1: {  // any frame
        const std::vector<uint8_t> frame = script.Bytes(script.Byte());
        PostPacket(dispatcher, link.get(), MSG_DATA_IND, MakePacket(nullptr, frame.data(), frame.size()));
        break;
      }
      case 2:
        Advance(uint64_t(script.Byte()) * 50);
        break;
      case 3: {
        const uint8_t which = script.Byte();
        const uint8_t value = script.Byte();
        if (standing && (which & 0x80) == 0) {
          Request(standing.get(), plci.get(), which, value);
        } else if (!app->calls.empty()) {
          Request(dynamic_cast<ExternalDSS1*>(app->calls.back().get()), app->plcis.back().get(), which, value);
        }
        break;
      }
      case 4: {
        const uint8_t event = script.Byte();
        const uint16_t code = (event & 3) == 0 ? MSG_CONNECT_IND : (event & 3) == 1 ? MSG_DISCONNECT_IND : MSG_DISCONNECT_REQ;
        PostMessage(dispatcher, link.get(), code, 0x3300 | (event >> 2));
        break;
      }
      case 5:
        if (calls.size() < 4) Dial(dispatcher, line.get(), plci.get(), &calls);
        break;
    }
    RunWorker();
  }

  // The link comes (ready after the wait of a primary-rate line or the
  // SPID registration), then goes: every call ends. Then everyone lets go.
  PostMessage(dispatcher, link.get(), MSG_CONNECT_IND, 0);
  Advance(DispatchDSS1::kSpidRepeatMs * (DispatchDSS1::kSpidSends + 1));
  PostMessage(dispatcher, link.get(), MSG_DISCONNECT_IND, 0x3302);
  RunWorker();
  Check(dispatcher->GetLinkState() == Dispatch::kIdle);
  if (standing) {
    Check(standing->CallState() == uint8_t(ExternalDss1Machine::State::Released));
    Check(!standing->AnyTimerRunning());
  }
  dispatcher->RemoveListener(app.get());
  app->ReleaseAll();
  app->calls.clear();
  app->plcis.clear();
  app.Reset();
  calls.clear();
  standing.Reset();
  plci.Reset();
  RunWorker();
  Check(!line->AnyTaken());
  Check((line->BusyMask32() & line->UsableMask32()) == 0);
  line->DropDispatcher();
  line->SetControllerState(0);
  RunWorker();
  Check(Dispatch::LivingCount() == 0);
  link.Reset();
  links.clear();
  line.Reset();
  RunWorker();
  Advance(60000);  // every timer of the run is gone by now
  Check(MsgTarget::LiveTargets() == targets);
  Check(OrderedMap::PoolNodesInUse() == mapNodes);
  Check(Queue::PoolNodesInUse() == queueNodes);
  return 0;
}
