// Shared by the loopback and sample-path tests: a loopback adapter built
// from a configuration block as the driver builds it, a data handler that
// plays a script and records what it hears, and a listener for detector
// reports. Time moves only on the settable clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/loopback.h"
#include "morvane/adapter/samples.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/driver.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"

namespace morvane::testing_support {

using morvane::testing::Bytes;

// The board's idle code as the loopback writes it into empty blocks.
inline constexpr uint8_t kIdleByte = 0xFF;

// The codes a recorder got, in order.
inline std::vector<uint16_t> MessageCodes(const std::vector<Delivery>& log) {
  std::vector<uint16_t> codes;
  for (const Delivery& d : log) codes.push_back(d.code);
  return codes;
}

inline Bytes PacketBytes(const Packet* packet) {
  Bytes out;
  for (const Packet* p = packet; p; p = p->Next()) out.insert(out.end(), p->Data(), p->Data() + p->Length());
  return out;
}

// A data handler whose output the test scripts and whose input it keeps.
class ScriptHandler : public DataHandler {
 public:
  using Producer = std::function<uint16_t(uint8_t* out, uint16_t room)>;

  explicit ScriptHandler(PhysicalLayer* owner, Producer producer = {})
      : DataHandler("ScriptHandler", owner, 256), produce(std::move(producer)) {}

  void ReadData(LineBlock* block) override { received.insert(received.end(), block->data, block->data + block->length); }
  uint16_t WriteData(LineBlock* block) override {
    const uint16_t n = produce ? produce(block->data, block->length) : 0;
    block->length = n;
    return n;
  }

  Producer produce;
  Bytes received;
};

// Counts 0, 1, 2, ... (modulo 256) into every block it is asked for.
inline ScriptHandler::Producer Counter(uint16_t perBlock = 0xFFFF) {
  auto next = std::make_shared<uint8_t>(0);
  return [next, perBlock](uint8_t* out, uint16_t room) {
    const uint16_t n = std::min(room, perBlock);
    for (uint16_t i = 0; i < n; ++i) out[i] = (*next)++;
    return n;
  };
}

inline RefPtr<ScriptHandler> Attach(PhysicalLayer* channel, ScriptHandler::Producer producer = {}) {
  RefPtr<ScriptHandler> handler(new (MORVANE_HERE) ScriptHandler(channel, std::move(producer)));
  channel->SetDataHandler(handler.get());
  return handler;
}

// What a connection hears from the detector.
class ReportLog : public ConnectionEvents {
 public:
  void DtmfInd(uint16_t code) override { codes.push_back(code); }
  void EchoCancellerInd(uint16_t) override {}
  // Printable characters as they are; the markers as <7E>, <80>, ...
  std::string Text() const {
    std::string text;
    for (uint16_t c : codes) {
      if (c >= 0x20 && c < 0x7E) {
        text += char(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "<%02X>", unsigned(c));
        text += hex;
      }
    }
    return text;
  }
  std::vector<uint16_t> codes;
};

// A loopback adapter applied from a block: line 0 the user side, line 1 the
// network side.
class LoopbackTest : public DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    factories_.Set({kModelRowLoopbackBri, kModelRowLoopbackPri}, LoopbackAdapterFactory);
    ConformanceTest = 0;
  }
  void TearDown() override {
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    DriverRuntimeTest::TearDown();
  }

  static Bytes LoopbackBlock(size_t row) {
    using namespace morvane::testing;
    const uint32_t channels = ModelTable[row].channels;
    return Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                AdapterRec(CodeOfRow(row), kNoLocation, 0,
                           {CapiLine({Dword(cfgkey::NTMode, 0)}, channels),
                            CapiLine({Dword(cfgkey::NTMode, 1)}, channels)})});
  }

  // Applies a block with one loopback adapter of the row and returns it.
  LoopbackAdapter* Build(size_t row = kModelRowLoopbackBri) {
    const Bytes block = LoopbackBlock(row);
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(it->value))) return adapter;
    }
    return nullptr;
  }

  // Binds the line's first B channel to a channel position.
  static LoopbackBChannel* Bind(LoopbackAdapter* adapter, size_t line, uint16_t position, size_t index = 0) {
    auto* channel = static_cast<LoopbackBChannel*>(adapter->Line(line)->BChannelAt(index));
    channel->SetSlot(position);
    return channel;
  }

  // Runs the software clock for `ms` (it ticks every 20 ms).
  static void Run(uint64_t ms) { AdvanceClockAndRun(ms); }

  morvane::testing::ScopedFactories factories_;
};

}  // namespace morvane::testing_support
