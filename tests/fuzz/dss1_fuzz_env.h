// Shared by the DSS1 fuzz targets of both line roles: a worker loop on the
// test clock, a line with a pool of B channels and a data link the script
// drives, an application that takes every offered call, the records of one
// PLCI request, and the driver set-up of a fuzz run.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/dss1.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_clock.h"

namespace morvane::dss1fuzz {

using testing::Bytes;

// A failed check stops the run where a fuzzer sees it: as a crash.
inline void Check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "%s:%d: check failed\n", file, line);
    std::abort();
  }
}

// ---------------------------------------------------------------------------
// Time: the worker runs what is ready, and the test clock jumps from timer to
// timer so no run waits.

using testing_support::kInterruptTimePerMs;

// A script may keep making work: each run of the worker's loop ends after
// this many passes all the same.
inline constexpr uint32_t kWorkerPasses = 10000;

inline void RunWorker() { RunWorkerInline(kWorkerPasses); }
inline void Advance(uint64_t ms) { testing_support::AdvanceClockInline(ms, kWorkerPasses); }

// What was in use when a run began: message targets and the nodes of the
// map and queue pools. A run must leave them as it found them.
struct InUse {
  int32_t targets = MsgTarget::LiveTargets();
  size_t mapNodes = OrderedMap::PoolNodesInUse();
  size_t queueNodes = Queue::PoolNodesInUse();

  void CheckTargetsAndMaps() const {
    Check(MsgTarget::LiveTargets() == targets);
    Check(OrderedMap::PoolNodesInUse() == mapNodes);
  }
  void CheckAll() const {
    CheckTargetsAndMaps();
    Check(Queue::PoolNodesInUse() == queueNodes);
  }
};

// ---------------------------------------------------------------------------
// The objects around the calls.

class FuzzPlci : public ContextPlci {
 public:
  explicit FuzzPlci(Controller* line) : RefObject("FuzzPlci") { SetContextLinks(line, nullptr, nullptr); }
  PLCI* AsPlci() { return reinterpret_cast<PLCI*>(this); }
  static FuzzPlci* Of(PLCI* plci) { return reinterpret_cast<FuzzPlci*>(plci); }
};

inline CallPlciLinks FuzzPlciLinks() {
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

// Where the links a run's line creates are kept (the run owns the list).
inline std::vector<RefPtr<FuzzLink>>* g_links = nullptr;

inline ObjectOrInfo CreateFuzzLink(PhysicalLayer*, uint16_t, uint16_t, uint16_t, uint8_t, uint16_t, uint32_t,
                                   uint16_t) {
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

// The adapter record of a line with `options` and a CAPI service of
// `channels` channels. The line's context points into it, so it must outlive
// the line.
inline Bytes FuzzLineRecord(const ModelTableRow& row, const std::vector<Bytes>& options, uint32_t channels) {
  Bytes joined;
  for (const Bytes& o : options) joined.insert(joined.end(), o.begin(), o.end());
  const Bytes service = testing::Container(CFG_CAPI_SERVICE, {testing::Dword(cfgkey::Channels, channels)});
  const Bytes line = testing::Record(CFG_LINE, testing::Cat({joined, service}));
  return testing::AdapterRec(row.modelCode, kNoLocation, 0, {line});
}

// A run's line, switched on: the adapter record its context points into,
// the data links it creates, and the line itself. Shut() lets go of the
// links, then of the line.
class RunLine {
 public:
  RunLine(const ModelTableRow& row, const std::vector<Bytes>& options, uint32_t channels)
      : record_(FuzzLineRecord(row, options, channels)) {
    g_links = &links;
    const AdapterContext context = MakeAdapterContext(AdapterRecord::From(record_.data(), record_.size()), &row);
    line = new (MORVANE_HERE) FuzzLine(context, channels);
    // An E1 line: time slots 0 and 16 carry no B channel.
    if (channels > 2) line->SetChannelMask(0x00010001);
    line->SetControllerState(2);
    Advance(600);
  }
  RunLine(const RunLine&) = delete;
  RunLine& operator=(const RunLine&) = delete;

  void Shut() {
    links.clear();
    line.Reset();
    RunWorker();
  }

 private:
  Bytes record_;  // first: it outlives the line

 public:
  std::vector<RefPtr<FuzzLink>> links;
  RefPtr<FuzzLine> line;
};

// The data link under a dispatcher of the run's line.
inline RefPtr<FuzzLink> FuzzLinkOf(Dispatch* dispatcher) {
  RefPtr<FuzzLink> link(dynamic_cast<FuzzLink*>(dispatcher->Link()));
  Check(link.get() != nullptr);
  return link;
}

// The line's one dispatcher of the user role, made now.
template <typename D>
D* UserDispatcher(Controller* line) {
  auto* dispatcher = dynamic_cast<D*>(line->GetDispatcher(LinkAddress()).target);
  Check(dispatcher != nullptr);
  return dispatcher;
}

// The address of the terminal with TEI `tei` on a network line.
inline LinkAddress TeiAddress(uint8_t tei) {
  LinkAddress address;
  address.kind = LinkAddress::kByTei;
  address.teiOctet = uint8_t(2 * tei + 1);
  return address;
}

// The dispatcher of `address` as the protocol's `findOrCreate` gives it.
template <typename D>
RefPtr<D> DispatcherAt(Controller* line, const LinkAddress& address,
                       ObjectOrInfo (*findOrCreate)(Controller*, const LinkAddress&)) {
  const ObjectOrInfo found = findOrCreate(line, address);
  Check(!IsInfoResult(found));
  return RefPtr<D>(ResultObject<D>(found));
}

// A frame the data link received.
inline void DeliverFrame(Dispatch* dispatcher, FuzzLink* link, const std::vector<uint8_t>& frame) {
  PostPacket(dispatcher, link, MSG_DATA_IND, MakePacket(nullptr, frame.data(), frame.size()));
}

// The end of a network line's run, its calls gone: each terminal's link
// comes and goes (a dispatcher without listeners and calls lets go of its
// link when it goes), whatever still holds a link lets go when that link
// goes, and the idle dispatchers end; then the run's own references go.
template <typename D, size_t N>
void LetGoOfTerminals(RefPtr<D> (&dispatchers)[N], RefPtr<FuzzLink> (&links)[N], RunLine* run) {
  for (size_t i = 0; i < N; ++i) {
    PostMessage(dispatchers[i].get(), links[i].get(), MSG_CONNECT_IND, 0);
    PostMessage(dispatchers[i].get(), links[i].get(), MSG_DISCONNECT_IND, 0x3302);
  }
  for (RefPtr<FuzzLink>& link : run->links) {
    if (link->User()) PostMessage(link->User(), link.get(), MSG_DISCONNECT_IND, 0);
  }
  Advance(Dispatch::kIdleNetworkMs + 1000);
  for (RefPtr<D>& d : dispatchers) d.Reset();
  for (RefPtr<FuzzLink>& link : links) link.Reset();
  run->Shut();
  Advance(60000);
}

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

// The end of a run: the application, the script's own calls and its PLCI let
// go, every B channel is back, and the line is taken out of service.
inline void LetGoOfLine(RefPtr<FuzzApp>* app, std::vector<RefPtr<CallRef>>* calls, RefPtr<FuzzPlci>* plci,
                        FuzzLine* line) {
  (*app)->ReleaseAll();
  (*app)->calls.clear();
  (*app)->plcis.clear();
  app->Reset();
  calls->clear();
  plci->Reset();
  RunWorker();
  Check(!line->AnyTaken());
  Check((line->BusyMask32() & line->UsableMask32()) == 0);
  line->DropDispatcher();
  line->SetControllerState(0);
}

// ---------------------------------------------------------------------------
// The script and the requests it makes.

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

// The records of one request a PLCI makes of a call, made in that PLCI's
// context; freed, and the context left, at the end of the scope.
class PlciRequest {
 public:
  explicit PlciRequest(FuzzPlci* plci) {
    PushContextPLCI(&frame_, plci);
    service.Init(2);
    numbers.Init(2);
    params.Init();
  }
  ~PlciRequest() {
    service.Free();
    numbers.Free();
    params.Free();
    PopContext(&frame_);
  }
  PlciRequest(const PlciRequest&) = delete;
  PlciRequest& operator=(const PlciRequest&) = delete;

  void SetCalled(std::initializer_list<uint8_t> number) {
    const std::vector<uint8_t> bytes(number);
    numbers.numbers[NumberRecord::kCalledNumber] = XString::FromBytes(bytes.data(), bytes.size());
  }
  // Sending-complete, a called digit and the channel wishes, all from one
  // script byte.
  void FillFrom(uint8_t value) {
    params.sendingComplete = value % 6;
    SetCalled({0x80, uint8_t('0' + value % 10)});
    if (value & 0x40) params.bChannelOperation = CallParams::kChannelIdentification;
    if (value & 0x80) {
      const uint8_t channel = uint8_t(0x88 | (value & 3));
      params.channelId = XString::FromBytes(&channel, 1);
    }
  }

  ServiceRecord service;
  NumberRecord numbers;
  CallParams params;

 private:
  ContextFrame frame_;
};

// A new outgoing call of the script's PLCI to a fixed number, set on its way
// and kept in `calls`; `fill` adds the service and parameters of the line.
template <typename Fill>
void DialOut(RefPtr<CallRef> call, FuzzPlci* plci, Fill fill, std::vector<RefPtr<CallRef>>* calls) {
  if (!call) return;
  {
    PlciRequest request(plci);
    request.SetCalled({0x81, '1', '2'});
    fill(request);
    call->ConnectReq(request.service, request.numbers, request.params);
  }
  calls->push_back(call);
}

// ---------------------------------------------------------------------------

// The driver as a DSS1 run needs it: test clock, heap, timers, tasks, a CAPI
// service, fuzz PLCIs and fuzz data links; hostile texts are not printed.
inline void InstallDss1FuzzDriver() {
  platform::TestClock::Install(1000 * kInterruptTimePerMs);
  CreateLocalHeap(0);
  TraceRing::Init();
  SetDebugPrint(false);  // the texts of hostile runs are noise
  EnableTimers(1);
  InitDeferredFreeTask();
  InitDriverTask();
  InitEventQueue();
  InitEventCall();
  const Bytes block = testing::Cat({testing::Dword(CFG_CAPI_SERVICE, 1), testing::Dword(CFG_RAS_SERVICE, 1)});
  ApplyConfiguration(block.data(), block.size());
  GetCallPlciLinks() = FuzzPlciLinks();
  Dss1L3MessageSink() = [](PLCI*, const uint8_t*, uint16_t) {};
  GetLineSignalling() = LineSignalling();
  GetLineSignalling().createLapdLink = &CreateFuzzLink;
  InstallDss1();
}

}  // namespace morvane::dss1fuzz
