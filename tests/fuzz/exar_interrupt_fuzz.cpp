// ctest-labels: boards boards-e1
// A hostile Exar framer: every register the framer layer reads answers the
// next input octet (0 once the input is spent), through the activation of
// a line, up to 64 interrupt services, the synchronisation timer and the
// transmit timeout. However the chip answers, a FIFO block is at most 96
// octets, and every loop over the receive status ends.
#include <cstdint>
#include <cstdlib>

#include "morvane/adapter/adapter.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/boards/exarbase.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/fuzz/board_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using namespace morvane::testing;

using board_fuzz::Script;

Script g_script;
uint64_t g_reads = 0;

class HostileWindow : public VirtualAdapter, public E1ClockControl {
 public:
  explicit HostileWindow(const AdapterContext& context)
      : RefObject("HostileExar"), VirtualAdapter(context, "HostileExar"), E1ClockControl(this) {
    RefPtr<ExarFramer> made(new (MORVANE_HERE) ExarFramer(context, "ExarLine", 0, 30, this));
    if (made && AddController(made.get())) line = made.get();
  }
  uint8_t ReadReg(uint16_t) override {
    ++g_reads;
    return g_script.Next();
  }
  void ReadRegs(uint16_t reg, uint8_t* buffer, uint32_t count) override {
    MORVANE_CHECK(count <= ExarFramer::kBlock);
    E1ClockControl::ReadRegs(reg, buffer, count);
  }
  void WriteRegs(uint16_t, const uint8_t*, uint32_t count) override { MORVANE_CHECK(count <= ExarFramer::kBlock); }
  ExarFramer* line = nullptr;
};

HostileWindow* g_window = nullptr;
Adapter* HostileFactory(const AdapterContext& context) { return g_window = new (MORVANE_HERE) HostileWindow(context); }

void Setup() {
  board_fuzz::ConfigureLoopbackPri(HostileFactory, {CapiLine({Dword(cfgkey::HighZ, 2)}, 30)});
  MORVANE_CHECK(g_window && g_window->line);
  ExarDChannel* channel = g_window->line->DChannelOf();
  RefPtr<DataHandler> handler(new (MORVANE_HERE) PktHdl(channel, 260, 1));
  channel->SetDataHandler(handler.get());
}

}  // namespace
}  // namespace morvane

MORVANE_BOARD_FUZZ_INITIALIZE(morvane::Setup)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  ExarFramer* line = g_window->line;
  g_script = Script(data, size);
  g_reads = 0;
  line->DoActivateHardware();
  int services = 0;
  while (services < 64 && line->OnInterrupt()) ++services;
  // The synchronisation timer and a transmit timeout on the way.
  testing_support::AdvanceClockInline(600);
  {
    DriverLockGuard lock;
    line->TxNext(0);
  }
  line->DoDeactivateHardware();
  testing_support::RunTasksUntilIdle();
  // Every read takes an input octet or a 0; the loops end long before the
  // reads could outgrow the services.
  MORVANE_CHECK(g_reads <= uint64_t(services + 16) * (ExarFramer::kReceiveRounds + 1) * (ExarFramer::kBlock + 16) + 64);
  MORVANE_CHECK(line->SyncState() <= 2);
  MORVANE_CHECK(line->TransmitState() <= 2);
  return 0;
}
