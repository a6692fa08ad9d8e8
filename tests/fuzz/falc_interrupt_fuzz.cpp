// ctest-labels: boards boards-e1
// A hostile QuadFALC: every register the framer layer reads answers the
// next input octet (0 once the input is spent), through the start of a
// line, up to 64 interrupt services and the line-status record. However the
// chip answers, a FIFO read never takes more than 32 octets, a command wait
// ends after 100,000 polls, and the D channel gets only what was read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/boards/falc.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/fuzz/board_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using namespace morvane::testing;

using board_fuzz::Script;

Script g_script;

class HostileLine : public FalcController {
 public:
  HostileLine(const AdapterContext& context, FalcAdapter* adapter, uint8_t index)
      : RefObject("HostileLine"), FalcController(context, "HostileLine", index, 30, adapter) {}
  uint8_t ReadReg(uint8_t reg) override {
    if (reg == falcreg::kSis) ++sisPolls;
    return g_script.Next();
  }
  void WriteReg(uint8_t, uint8_t) override {}
  void ReadFifo(uint8_t, uint8_t* buffer, uint32_t count) override {
    MORVANE_CHECK(count <= 32);
    for (uint32_t i = 0; i < count; ++i) buffer[i] = g_script.Next();
  }
  void WriteFifo(uint8_t, const uint8_t*, uint32_t count) override { MORVANE_CHECK(count <= 32); }
  void SetBits(uint8_t reg, uint8_t) override { ReadReg(reg); }
  void ClearBits(uint8_t reg, uint8_t) override { ReadReg(reg); }
  uint64_t sisPolls = 0;
};

class HostileAdapter : public VirtualAdapter, public FalcAdapter {
 public:
  explicit HostileAdapter(const AdapterContext& context)
      : RefObject("HostileAdap"), VirtualAdapter(context, "HostileAdap"), FalcAdapter(this) {
    for (uint8_t index = 0; index < 2; ++index) {
      RefPtr<HostileLine> line(new (MORVANE_HERE) HostileLine(context, this, index));
      if (line && AddController(line.get())) lines[index] = line.get();
    }
  }
  HostileLine* lines[2] = {};
};

HostileAdapter* g_adapter = nullptr;

Adapter* HostileFactory(const AdapterContext& context) {
  return g_adapter = new (MORVANE_HERE) HostileAdapter(context);
}

void Setup() {
  board_fuzz::ConfigureLoopbackPri(
      HostileFactory,
      {CapiLine({Dword(cfgkey::NTMode, 0)}, 30),
       CapiLine({Dword(cfgkey::NTMode, 1), Dword(cfgkey::Framing, 3), Dword(cfgkey::Coding, 3)}, 30)});
  MORVANE_CHECK(g_adapter && g_adapter->lines[0] && g_adapter->lines[1]);
  // Both lines are on, so that a start really starts the framer.
  MORVANE_CHECK(g_adapter->lines[0]->ControllerState() == ADAPTER_ON);
  MORVANE_CHECK(g_adapter->lines[1]->ControllerState() == ADAPTER_ON);
  for (HostileLine* line : g_adapter->lines) {
    FalcDChannel* channel = line->DChannelOf();
    RefPtr<DataHandler> handler(new (MORVANE_HERE) PktHdl(channel, 260, 1));
    channel->SetDataHandler(handler.get());
  }
}

}  // namespace
}  // namespace morvane

MORVANE_BOARD_FUZZ_INITIALIZE(morvane::Setup)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size == 0) return 0;
  HostileLine* line = g_adapter->lines[data[0] & 1];
  g_script = Script(data + 1, size - 1);
  line->Stop();
  line->sisPolls = 0;
  line->Initialize(16);
  MORVANE_CHECK(line->Active());
  int services = 0;
  while (services < 64 && line->OnInterrupt()) ++services;
  uint8_t record[16];
  line->GetLineStatus(record);
  MORVANE_CHECK(record[0] == 15);
  MORVANE_CHECK(record[15] <= 1);
  // Every command waits at most 100,000 polls; a service issues a few.
  MORVANE_CHECK(line->sisPolls <= uint64_t(services + 2) * 4 * FalcController::kCommandPolls);
  MORVANE_CHECK(g_adapter->ClockLine() == FalcAdapter::kNoClockLine || g_adapter->ClockLine() < 2);
  testing_support::RunTasksUntilIdle();
  return 0;
}
