// Shared by the call and B3 link tests: the driver runtime on the settable
// clock (the test runs the worker's passes itself), a line built from a
// configuration record, and PLCIs that only record what the signalling tells
// them (installed in place of the CAPI layer's PLCI classes).
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <span>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/callparams.h"
#include "morvane/core/context.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/callref.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {

// What one PLCI was told.
struct PlciLog {
  struct Disconnect {
    uint16_t flag;
    CauseRecord cause;
  };
  std::vector<Disconnect> disconnects;
  std::vector<InfoRecord> infos;
  int connectActive = 0;
  std::vector<BCallRef*> connectB3;
  std::vector<ContextPlci*> contextAtConnectB3;
  // The events of layer 3 to the PLCI's message map.
  struct Event {
    uint16_t selector;
    uint16_t function;
    std::vector<uint8_t> data;
  };
  std::vector<Event> events;
};

class FakePlci : public ContextPlci {
 public:
  explicit FakePlci(Controller* line = nullptr, BProtocol* protocol = nullptr)
      : RefObject("FakePlci") {
    SetContextLinks(line, nullptr, protocol);
  }

  PLCI* AsPlci() { return reinterpret_cast<PLCI*>(this); }
  static FakePlci* Of(PLCI* plci) { return reinterpret_cast<FakePlci*>(plci); }

  PlciLog log;
};

// The recording PLCI links, in place of the CAPI layer's for one test.
inline CallPlciLinks FakePlciLinks() {
  CallPlciLinks links;
  links.addRef = [](PLCI* plci) { FakePlci::Of(plci)->AddRef(); };
  links.release = [](PLCI* plci) { FakePlci::Of(plci)->Release(); };
  links.fromContext = [](ContextPlci* plci) { return static_cast<FakePlci*>(plci)->AsPlci(); };
  links.toContext = [](PLCI* plci) -> ContextPlci* { return FakePlci::Of(plci); };
  links.disconnectInd = [](PLCI* plci, uint16_t flag, CauseRecord cause) {
    FakePlci::Of(plci)->log.disconnects.push_back({flag, cause});
  };
  links.infoInd = [](PLCI* plci, InfoRecord& info) { FakePlci::Of(plci)->log.infos.push_back(info); };
  links.connectActiveInd = [](PLCI* plci, ServiceRecord&, NumberRecord&) { ++FakePlci::Of(plci)->log.connectActive; };
  links.connectB3Ind = [](PLCI* plci, BCallRef* call, const XString&) {
    FakePlci::Of(plci)->log.connectB3.push_back(call);
    FakePlci::Of(plci)->log.contextAtConnectB3.push_back(PeekContextPLCI());
  };
  links.dispatchEvent = [](PLCI* plci, FacDescriptor* event, Controller*, uint32_t,
                           std::span<const uint8_t> data) {
    FakePlci::Of(plci)->log.events.push_back(
        {event->Selector(), event->Function(), std::vector<uint8_t>(data.begin(), data.end())});
  };
  return links;
}

// Runs `body` with `plci` as the current PLCI.
template <typename Body>
void AsPlci(FakePlci* plci, Body body) {
  ContextFrame frame;
  PushContextPLCI(&frame, plci);
  body();
  PopContext(&frame);
}

// A model row of a line without hardware.
inline constexpr ModelTableRow kSignallingTestRow{nullptr, 0x1111, 0, MODEL_BUS_VIRTUAL, 0, 0x0003, 0x81, 1, 2};

// A line whose channels the test supplies: channel kinds, the extra voice
// channel and B channels by position, with a record of what it was asked.
class SignallingLine : public Controller {
 public:
  SignallingLine(const AdapterContext& context, uint8_t index, uint32_t channels)
      : RefObject("SignallingLine"), Controller(context, "SignallingLine", index, channels) {}

  PhysicalLayer* GetChannel(uint16_t kind) override {
    kindsAsked.push_back(kind);
    return kind < 8 ? kinds[kind].get() : nullptr;
  }
  BChannel* AllocateExtraChannel() override { return extra.get(); }
  void FreeExtraChannel(BChannel* channel) override { freedExtra.push_back(channel); }
  BChannel* AllocateBChannel(uint16_t position) override {
    positionsAsked.push_back(position);
    return fixed.get();
  }
  void FreeBChannel(BChannel* channel) override { freedFixed.push_back(channel); }

  RefPtr<PhysicalLayer> kinds[8];
  RefPtr<BChannel> extra;
  RefPtr<BChannel> fixed;
  std::vector<uint16_t> kindsAsked;
  std::vector<uint16_t> positionsAsked;
  std::vector<BChannel*> freedExtra;
  std::vector<BChannel*> freedFixed;
};

class SignallingTest : public ::testing::Test {
 protected:
  SignallingTest() : runtime_(Options()) {}

  void SetUp() override {
    savedLinks_ = GetCallPlciLinks();
    GetCallPlciLinks() = FakePlciLinks();
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1)});
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
  }

  void TearDown() override {
    EXPECT_TRUE(RunWorkerUntilIdle());
    EXPECT_EQ(CallRefTable::TableCount(), 0) << "call-reference tables left";
    GetCallPlciLinks() = savedLinks_;
    ShutdownAllAdapters();
  }

  static RuntimeOptions Options() {
    RuntimeOptions options;
    options.startWorker = false;
    return options;
  }

  // A line with these options (records of a CFG_LINE).
  template <typename Line = SignallingLine>
  RefPtr<Line> MakeLine(std::initializer_list<Bytes> options, uint32_t channels = 2) {
    blocks_.push_back(AdapterRec(kSignallingTestRow.modelCode, kNoLocation, 0, {CapiLine(options, channels)}));
    Bytes& bytes = blocks_.back();
    const AdapterContext context =
        MakeAdapterContext(AdapterRecord::From(bytes.data(), bytes.size()), &kSignallingTestRow);
    return RefPtr<Line>(new (MORVANE_HERE) Line(context, 0, channels));
  }

  ScopedDriverRuntime runtime_;
  CallPlciLinks savedLinks_;
  std::deque<Bytes> blocks_;
};

}  // namespace morvane::testing
