// A two-line QuadFALC adapter for tests: each line's framer registers are a
// SimFalcChannel (every register write is also logged, and a test may fix
// what chosen registers read), the adapter keeps the clock selections it
// is asked for, and an E1Line joins the two framer channels. Time moves on
// the settable clock, one millisecond (eight frames) at a time, with the
// lines' interrupts served after every step.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/boards/falc.h"
#include "platform/sim_e1line.h"
#include "platform/sim_falc.h"
#include "tests/adapter/adapter_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing_falc {

using morvane::testing::Bytes;
using testing_support::DriverRuntimeTest;
using testing_support::TraceEntry;
using RegisterWrite = std::pair<uint8_t, uint8_t>;

// The board part of the Velmora PCI lines: written before the framing.
inline constexpr uint8_t kBoardInit[6][2] = {{0x14, 0x7E}, {0x15, 0xCE}, {0x16, 0x10},
                                            {0x17, 0x68}, {0x18, 0xFF}, {0x19, 0xFF}};

class SimFalcLine : public FalcController {
 public:
  SimFalcLine(const AdapterContext& context, FalcAdapter* adapter, uint8_t index, uint32_t channels)
      : RefObject("SimFalcLine"), FalcController(context, "SimFalcLine", index, channels, adapter) {
    SetBoardInit(kBoardInit, 6);
    SetFmr1Extra(0x02);
    manufacturer = "Halvern Telekommunikation";
  }

  uint8_t ReadReg(uint8_t reg) override {
    ++reads[reg];
    const auto it = forced.find(reg);
    return it != forced.end() ? it->second : chip.Read(reg);
  }
  void WriteReg(uint8_t reg, uint8_t value) override {
    writes.emplace_back(reg, value);
    chip.Write(reg, value);
  }
  void ReadFifo(uint8_t reg, uint8_t* buffer, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) buffer[i] = ReadReg(reg);
  }
  void WriteFifo(uint8_t reg, const uint8_t* data, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) chip.Write(reg, data[i]);
  }
  void SetBits(uint8_t reg, uint8_t bits) override { WriteReg(reg, uint8_t(ReadReg(reg) | bits)); }
  void ClearBits(uint8_t reg, uint8_t bits) override { WriteReg(reg, uint8_t(ReadReg(reg) & ~bits)); }

  platform::sim::SimFalcChannel chip;
  std::vector<RegisterWrite> writes;
  std::map<uint8_t, uint8_t> forced;
  std::map<uint8_t, uint32_t> reads;
};

class SimFalcAdapter : public VirtualAdapter, public FalcAdapter {
 public:
  explicit SimFalcAdapter(const AdapterContext& context)
      : RefObject("SimFalcAdap"), VirtualAdapter(context, "SimFalcAdap"), FalcAdapter(this) {
    for (uint8_t index = 0; index < 2; ++index) {
      RefPtr<SimFalcLine> line(new (MORVANE_HERE) SimFalcLine(context, this, index, 30));
      if (line && AddController(line.get())) lines[index] = line.get();
    }
  }
  void SelectClock(uint8_t lineIndex) override {
    selections.push_back(lineIndex);
    for (uint8_t i = 0; i < 2; ++i) {
      if (lines[i]) lines[i]->chip.SetLoopTimed(i == lineIndex);
    }
  }

  SimFalcLine* lines[2] = {};
  std::vector<uint8_t> selections;
};

inline Adapter* SimFalcFactory(const AdapterContext& context) { return new (MORVANE_HERE) SimFalcAdapter(context); }

struct LineSetup {
  LineSetup(uint32_t nt = 0, uint32_t f = 0, uint32_t c = 0, uint32_t prot = 0, uint32_t type = 0)
      : ntMode(nt), framing(f), coding(c), dChanProt(prot), lineType(type) {}
  uint32_t ntMode;
  uint32_t framing;
  uint32_t coding;
  uint32_t dChanProt;
  uint32_t lineType;
  std::vector<std::pair<uint16_t, uint32_t>> more;  // further line options
};

// The loopback PRI row serves the test adapter: a virtual row comes on with
// its virtual device, and its flags allow NTMode.
class FalcTest : public DriverRuntimeTest {
 protected:
  static constexpr size_t kRow = kModelRowLoopbackPri;

  void SetUp() override {
    DriverRuntimeTest::SetUp();
    factories_.Set({kRow}, SimFalcFactory);
  }
  void TearDown() override {
    line_.Attach(0, nullptr);
    line_.Attach(1, nullptr);
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    DriverRuntimeTest::TearDown();
  }

  static Bytes LineRecord(const LineSetup& s) {
    using namespace morvane::testing;
    Bytes options = Cat({Dword(cfgkey::NTMode, s.ntMode), Dword(cfgkey::Framing, s.framing),
                         Dword(cfgkey::Coding, s.coding), Dword(cfgkey::DChanProt, s.dChanProt),
                         Dword(cfgkey::LineType, s.lineType)});
    for (const auto& [key, value] : s.more) options = Cat({options, Dword(key, value)});
    return Record(CFG_LINE, Cat({options, Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, 30)})}));
  }

  // Applies one test adapter with the two lines and joins them by the E1
  // line (line 0 at end 0). `adapterOptions` go into the adapter record.
  SimFalcAdapter* Build(const LineSetup& line0, const LineSetup& line1, Bytes adapterOptions = {}) {
    using namespace morvane::testing;
    const Bytes block =
        Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
             AdapterRec(CodeOfRow(kRow), kNoLocation, 0, {adapterOptions, LineRecord(line0), LineRecord(line1)})});
    if (!ApplyConfiguration(block.data(), block.size())) return nullptr;
    RunWorkerUntilIdle();
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<SimFalcAdapter*>(static_cast<Adapter*>(it->value))) {
        adapter_ = adapter;
        if (adapter->lines[0]) line_.Attach(0, &adapter->lines[0]->chip);
        if (adapter->lines[1]) line_.Attach(1, &adapter->lines[1]->chip);
        return adapter;
      }
    }
    return nullptr;
  }

  // Serves every line until none has an interrupt pending (bounded).
  void Serve() {
    if (!adapter_) return;
    for (int round = 0; round < 64; ++round) {
      uint32_t work = 0;
      for (SimFalcLine* line : adapter_->lines) {
        if (line) work |= line->OnInterrupt();
      }
      if (!work) return;
    }
  }

  // `ms` milliseconds of line time, of driver time and interrupt service.
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      line_.RunFrames(8);
      Serve();
      AdvanceClockAndRun(1);
      Serve();
    }
  }

  static std::vector<std::string> Texts(const std::vector<TraceEntry>& records) {
    std::vector<std::string> texts;
    for (const TraceEntry& r : records) {
      if (r.type == TRACE_TEXT) texts.push_back(r.Text());
    }
    return texts;
  }
  // The texts traced since the last call that begin with `prefix`.
  static std::vector<std::string> TextsStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& t : Texts(Records())) {
      if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
    }
    return out;
  }

  morvane::testing::ScopedFactories factories_;
  platform::sim::E1Line line_;
  SimFalcAdapter* adapter_ = nullptr;
};

// "26=7B 27=03" as register writes.
inline std::vector<RegisterWrite> Pairs(const std::string& text) {
  std::vector<RegisterWrite> out;
  size_t at = 0;
  while (at + 5 <= text.size()) {
    out.emplace_back(uint8_t(std::stoul(text.substr(at, 2), nullptr, 16)),
                     uint8_t(std::stoul(text.substr(at + 3, 2), nullptr, 16)));
    at += 6;
  }
  return out;
}

}  // namespace morvane::testing_falc
