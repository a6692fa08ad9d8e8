// ctest-labels: dss1
// A DSS1 message stream from the terminals of a basic-rate bus into a line in
// the network role. Byte 0 picks the line's options; the rest is a script:
// frames from one of two terminals (for the network's own call reference or
// any other), time passing, requests of the PLCIs, the terminals' links
// coming and going, and new calls of an application to the terminals.
// Whatever comes, nothing crashes, and once the links are lost and the
// timers have run out every call has ended with no leg listed, no timer
// running and its B channel given back.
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
#include "morvane/signalling/intdss1.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;

void Check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "intdss1_fuzz: check at line %d failed\n", line);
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

const ModelTableRow kRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};

const std::vector<testing::Bytes>& Choice(uint8_t byte) {
  static const std::vector<std::vector<testing::Bytes>> choices = {
      {Dword(cfgkey::NTMode, 1)},
      {Dword(cfgkey::NTMode, 2)},
      {Dword(cfgkey::NTMode, 1), Dword(cfgkey::AutoReject, 3)},
      {Dword(cfgkey::NTMode, 1), Dword(cfgkey::ToneSequence, 1)},
  };
  return choices[byte % choices.size()];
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

void Request(CallRef* call, FuzzPlci* plci, uint8_t which, uint8_t value) {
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
  if (value & 0x20) {
    const uint8_t facility[] = {0x1C, 0x03, 0x91, 0xA1, 0x00};
    params.facilityDataArray = XString::FromBytes(facility, sizeof facility);
  }
  const CauseRecord cause{kCodingEtsi, uint16_t(0x3480 | value)};
  switch (which % 16) {
    case 0: call->AlertReq(params); break;
    case 1: call->AcceptCall(service, numbers, params); break;
    case 2: call->IgnoreCall(uint16_t(0x3300 | value)); break;
    case 3: call->RejectCall(cause); break;
    case 4: call->DisconnectReq(cause, params); break;
    case 5: call->ReleaseCall(params); break;
    case 6: call->InfoReq(numbers, params); break;
    case 7: call->FacilityReq(params); break;
    case 8: call->SuspendAck(params); break;
    case 9: call->SuspendReject(cause, params); break;
    case 10: call->ResumeAck(params); break;
    case 11: call->ResumeReject(cause, params); break;
    case 12: call->NetworkAck1(params); break;
    case 13: call->NetworkReject1(cause, params); break;
    case 14: call->NetworkAck2(params); break;
    case 15: call->NetworkReject2(cause, params); break;
  }
  service.Free();
  numbers.Free();
  params.Free();
  PopContext(&frame);
}

void Dial(Controller* line, FuzzPlci* plci, uint8_t value, std::vector<RefPtr<CallRef>>* calls) {
  RefPtr<CallRef> call(dynamic_cast<CallRef*>(line->CreateCall(LinkAddress())));
  if (!call) return;
  ContextFrame frame;
  PushContextPLCI(&frame, plci);
  ServiceRecord service;
  service.Init(2);
  const uint8_t speech[] = {0x80, 0x90, 0xA3};
  const uint8_t data[] = {0x88, 0x90};
  service.bc = (value & 1) ? XString::FromBytes(data, sizeof data) : XString::FromBytes(speech, sizeof speech);
  NumberRecord numbers;
  numbers.Init(2);
  const uint8_t called[] = {0x81, '1', '2'};
  numbers.numbers[NumberRecord::kCalledNumber] = XString::FromBytes(called, sizeof called);
  CallParams params;
  params.Init();
  params.sendingComplete = (value >> 1) & 1;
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
  SetDebugPrint(false);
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
  if (size < 1) return 0;
  Script script(data, size);
  const std::vector<testing::Bytes>& choice = Choice(script.Byte());

  std::vector<RefPtr<FuzzLink>> links;
  g_links = &links;
  testing::Bytes options;
  for (const testing::Bytes& o : choice) options.insert(options.end(), o.begin(), o.end());
  testing::Bytes record = AdapterRec(
      kRow.modelCode, kNoLocation, 0,
      {Record(CFG_LINE, Cat({options, Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, 2)})}))});
  const AdapterContext context = MakeAdapterContext(AdapterRecord::From(record.data(), record.size()), &kRow);
  RefPtr<FuzzLine> line(new (MORVANE_HERE) FuzzLine(context, 2));
  line->SetControllerState(2);
  Advance(600);

  // Two terminals, each on a data link of its own.
  RefPtr<DispatchDSS1> terminals[2];
  RefPtr<FuzzLink> terminalLinks[2];
  for (int i = 0; i < 2; ++i) {
    LinkAddress address;
    address.kind = LinkAddress::kByTei;
    address.teiOctet = uint8_t(2 * (64 + i) + 1);
    const ObjectOrInfo found = FindOrCreateDispatchDSS1(line.get(), address);
    Check(!IsInfoResult(found));
    terminals[i] = ResultObject<DispatchDSS1>(found);
    terminalLinks[i] = dynamic_cast<FuzzLink*>(terminals[i]->Link());
    Check(terminalLinks[i].get() != nullptr);
    PostMessage(terminals[i].get(), terminalLinks[i].get(), MSG_CONNECT_IND, 0);
  }
  RefPtr<FuzzApp> app(new (MORVANE_HERE) FuzzApp(line.get()));
  for (RefPtr<DispatchDSS1>& t : terminals) t->AddListener(app.get());
  RefPtr<FuzzPlci> plci(new (MORVANE_HERE) FuzzPlci(line.get()));
  std::vector<RefPtr<CallRef>> calls;
  RunWorker();

  while (script.More()) {
    const uint8_t op = script.Byte();
    const int t = (op >> 3) & 1;
    switch (op % 6) {
      case 0: {  // a message for the newest outgoing call (the terminal's flag set)
        const std::vector<uint8_t> body = script.Bytes(script.Byte());
        if (calls.empty()) break;
        std::vector<uint8_t> frame{0x08, 0x01, uint8_t(calls.back()->CallRefKey())};
        frame.insert(frame.end(), body.begin(), body.end());
        PostPacket(terminals[t].get(), terminalLinks[t].get(), MSG_DATA_IND, MakePacket(nullptr, frame.data(), frame.size()));
        break;
      }
      case 1: {  // any frame
        const std::vector<uint8_t> frame = script.Bytes(script.Byte());
        PostPacket(terminals[t].get(), terminalLinks[t].get(), MSG_DATA_IND, MakePacket(nullptr, frame.data(), frame.size()));
        break;
      }
      case 2:
        Advance(uint64_t(script.Byte()) * 200);
        break;
      case 3: {
        const uint8_t which = script.Byte();
        const uint8_t value = script.Byte();
        if ((which & 0x80) && !app->calls.empty()) {
          Request(app->calls.back().get(), app->plcis.back().get(), which, value);
        } else if (!calls.empty()) {
          Request(calls.back().get(), plci.get(), which, value);
        }
        break;
      }
      case 4: {
        const uint8_t event = script.Byte();
        const uint16_t code = (event & 1) == 0 ? MSG_CONNECT_IND : MSG_DISCONNECT_IND;
        PostMessage(terminals[t].get(), terminalLinks[t].get(), code, 0x3300 | (event >> 2));
        break;
      }
      case 5:
        if (calls.size() < 4) Dial(line.get(), plci.get(), script.Byte(), &calls);
        break;
    }
    RunWorker();
  }

  // The links go and every timer runs out: every call and leg ends.
  for (int i = 0; i < 2; ++i) PostMessage(terminals[i].get(), terminalLinks[i].get(), MSG_DISCONNECT_IND, 0x3302);
  RunWorker();
  Advance(InternalDSS1::kT301Ms + 60000);
  for (RefPtr<CallRef>& call : calls) {
    auto* network = dynamic_cast<InternalDSS1*>(call.get());
    Check(network != nullptr);
    Check(network->CallState() == uint8_t(InternalDss1Machine::State::Released));
    Check(!network->AnyTimerRunning());
    Check(network->LegCount() == 0);
  }
  for (RefPtr<DispatchDSS1>& t : terminals) t->RemoveListener(app.get());
  app->ReleaseAll();
  app->calls.clear();
  app->plcis.clear();
  app.Reset();
  calls.clear();
  plci.Reset();
  RunWorker();
  Check(!line->AnyTaken());
  Check((line->BusyMask32() & line->UsableMask32()) == 0);
  line->DropDispatcher();
  line->SetControllerState(0);
  // Without listeners and calls a dispatcher lets go of its link when the
  // link goes down.
  for (int i = 0; i < 2; ++i) {
    PostMessage(terminals[i].get(), terminalLinks[i].get(), MSG_CONNECT_IND, 0);
    PostMessage(terminals[i].get(), terminalLinks[i].get(), MSG_DISCONNECT_IND, 0x3302);
  }
  // Whatever still holds a link lets go when the link goes down.
  for (RefPtr<FuzzLink>& link : links) {
    if (link->User()) PostMessage(link->User(), link.get(), MSG_DISCONNECT_IND, 0);
  }
  Advance(Dispatch::kIdleNetworkMs + 1000);
  for (RefPtr<DispatchDSS1>& t : terminals) t.Reset();
  for (RefPtr<FuzzLink>& link : terminalLinks) link.Reset();
  links.clear();
  line.Reset();
  RunWorker();
  Advance(60000);
  return 0;
}
