// ctest-labels: adapter
// Hostile configuration blocks applied as the driver applies them: refused
// exactly when the validator refuses them, otherwise turned into adapters by
// test factories (every model row builds an adapter without hardware), with
// a device binding (and perhaps appending a record) afterwards, and shut
// down again. The registry must stay consistent and nothing may outlive the
// shut-down. Byte 0 chooses the kind of adapters, bytes 1-9 the device; the
// rest is the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using namespace morvane::testing;

constexpr size_t kPrefix = 10;

void Check(bool ok) {
  if (!ok) std::abort();
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// What the driver task would have run by now.
void RunDeferredWork() {
  for (int i = 0; i < 64 && RunReadyTasks(); ++i) {
  }
}

// The registry agrees with itself: every CAPI number names a live line,
// every bound record names a live adapter, the status area is closed.
void CheckRegistry() {
  for (uint32_t n = 1; n <= CapiControllerCount(); ++n) {
    Controller* line = FindCapiController(n);
    Check(line != nullptr);
    Check(line->CapiNumber() == n);
  }
  Check(CapiControllerCount() <= kMaxCapiControllers);
  ConfigRecordWalker walker(CurrentConfigBlock().Span());
  ConfigRecord record;
  while (walker.Next(&record)) {
    if (record.tag != CFG_ADAPTER) continue;
    const AdapterRecord adapter =
        AdapterRecord::From(CurrentConfigBlock().Start() + (record.data - CurrentConfigBlock().Start()), record.length);
    if (adapter && adapter.GetAdapterID() != kUnboundAdapterID)
      Check(FindAdapter(0x80000000u | adapter.GetAdapterID()) != nullptr);
  }
  static std::vector<uint8_t> area(kStatusHalfSize);
  const size_t n = ReadStatusArea(area.data(), area.size());
  Check(n >= 4 && n <= kStatusHalfSize);
  uint32_t last;
  std::memcpy(&last, area.data() + n - 4, 4);
  Check(last == 0);
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  morvane::testing_support::StartInlineRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  using namespace morvane::testing;
  if (size < kPrefix) return 0;
  const bool boards = data[0] & 1;
  static ScopedFactories factories;
  factories.SetAll(boards ? BoardTestFactory : VirtualTestFactory);
  BuildLimits() = TestBuildLimits{};
  BuildLimits().maxChannels = data[0] >> 6;  // 0-3 channels keep lines cheap
  BuildLimits().maxAdapters = 8;

  const uint8_t* block = data + kPrefix;
  const size_t length = size - kPrefix;
  const bool valid = ValidateConfigBlock(block, length);
  const bool applied = ApplyConfiguration(block, length);
  Check(applied == valid);
  Check(ApplyCounter() == 0);
  if (applied) {
    Check(CurrentConfigBlock().Length() == length);
    Check(LiveAdapters() <= 8);
    CheckRegistry();

    // A board of any row at a location from the input: it binds a record of
    // the block or appends one of its own.
    BuildLimits().built = 0;
    TestDevice* device = new (MORVANE_HERE) TestDevice(data[1] % kModelTableRows, Le32(data + 2), Le32(data + 6));
    Check(device != nullptr);
    device->SetDeviceState(data[1] & 0x80 ? ADAPTER_ON : ADAPTER_STANDBY);
    device->BindAdapter();
    Check(ValidateConfigBlock(CurrentConfigBlock().Start(), CurrentConfigBlock().Length()));
    CheckRegistry();
    RunDeferredWork();
    delete device;
  }
  ShutdownAllAdapters();
  RunDeferredWork();
  Check(LiveAdapters() == 0);
  Check(LiveLines() == 0);
  return 0;
}
