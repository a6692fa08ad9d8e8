// Shared by the adapter tests and the apply fuzz target: a writer of
// configuration blocks, adapters that need no hardware, a device that stands
// in for a board's operating-system device, and the installation of test
// factories into ModelTable rows.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/virtadap.h"
#include "tests/support/capi_bytes.h"

namespace morvane::testing {

// ---------------------------------------------------------------------------
// Blocks, written from the record format alone.

using Bytes = std::vector<uint8_t>;

using testing_support::Put16;
using testing_support::Put32;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Record(uint16_t tag, const Bytes& payload) {
  Bytes b;
  Put16(&b, tag);
  Put16(&b, uint32_t(payload.size() + 4));
  return Cat({b, payload});
}
inline Bytes Dword(uint16_t key, uint32_t value) {
  Bytes p;
  Put32(&p, value);
  return Record(key, p);
}
inline Bytes Container(uint16_t tag, std::initializer_list<Bytes> children) { return Record(tag, Cat(children)); }
// A line with a CAPI service of `channels` channels.
inline Bytes CapiLine(std::initializer_list<Bytes> options, uint32_t channels) {
  return Record(CFG_LINE, Cat({Cat(options), Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, channels)})}));
}
inline Bytes PlainLine(std::initializer_list<Bytes> options) { return Record(CFG_LINE, Cat(options)); }
inline Bytes AdapterRec(uint16_t model, uint32_t loc0, uint32_t loc1, std::initializer_list<Bytes> children) {
  Bytes header;
  Put16(&header, model);
  Put16(&header, 0x1234);  // an AdapterID a previous driver left behind
  Put32(&header, loc0);
  Put32(&header, loc1);
  return Record(CFG_ADAPTER, Cat({header, Cat(children)}));
}
inline uint16_t CodeOfRow(size_t row) { return ModelTable[row].modelCode; }

// ---------------------------------------------------------------------------
// Adapters without hardware.

// How many lines and channels the test adapters build: the row's unless
// capped (the fuzz target keeps hostile blocks cheap).
struct TestBuildLimits {
  uint32_t maxChannels = 0xFFFFFFFF;
  uint32_t maxAdapters = 0xFFFFFFFF;  // per apply: further factory calls give null
  uint32_t built = 0;
};
inline TestBuildLimits& BuildLimits() {
  static TestBuildLimits limits;
  return limits;
}

inline uint32_t ChannelsFor(const AdapterContext& context) {
  const uint32_t channels = context.row ? context.row->channels : 2;
  return channels < BuildLimits().maxChannels ? channels : BuildLimits().maxChannels;
}

template <typename Base>
void AddTestLines(Base* adapter, const AdapterContext& context) {
  const uint32_t lines = context.row ? context.row->lines : 1;
  for (uint32_t i = 0; i < lines && i < Adapter::kMaxControllers; ++i) {
    Controller* line = new (MORVANE_HERE) Controller(context, "TestLine", uint8_t(i), ChannelsFor(context));
    if (!line) continue;
    line->AddRef();  // held across AddController, which takes the adapter's own
    adapter->AddController(line);
    line->Release();
  }
}

// A virtual adapter with the row's lines: binds through its VirtualDevice.
class TestVirtualAdapter : public VirtualAdapter {
 public:
  explicit TestVirtualAdapter(const AdapterContext& context)
      : RefObject("TestVirtualAdapter"), VirtualAdapter(context, "TestVirtualAdapter") {
    AddTestLines(this, context);
  }
};

// A board adapter with the row's lines: waits for a TestDevice to bind it.
class TestBoardAdapter : public HardwareAdapter {
 public:
  explicit TestBoardAdapter(const AdapterContext& context)
      : RefObject("TestBoardAdapter"), HardwareAdapter(context, "TestBoardAdapter") {
    AddTestLines(this, context);
  }
  uint32_t OnInterrupt() override {
    ++switchedOn;
    return 1;
  }
  int switchedOn = 0;
};

inline bool TakeBuildSlot() {
  TestBuildLimits& limits = BuildLimits();
  if (limits.built >= limits.maxAdapters) return false;
  ++limits.built;
  return true;
}
inline Adapter* VirtualTestFactory(const AdapterContext& context) {
  return TakeBuildSlot() ? new (MORVANE_HERE) TestVirtualAdapter(context) : nullptr;
}
inline Adapter* BoardTestFactory(const AdapterContext& context) {
  return TakeBuildSlot() ? new (MORVANE_HERE) TestBoardAdapter(context) : nullptr;
}

// Gives rows a test factory for the life of the object.
class ScopedFactories {
 public:
  ScopedFactories() = default;
  ScopedFactories(std::initializer_list<size_t> rows, AdapterFactory factory) { Set(rows, factory); }
  ~ScopedFactories() {
    for (size_t row = 0; row < kModelTableRows; ++row) SetModelFactoryForTesting(row, nullptr);
  }
  void Set(std::initializer_list<size_t> rows, AdapterFactory factory) {
    for (size_t row : rows) SetModelFactoryForTesting(row, factory);
  }
  void SetAll(AdapterFactory factory) {
    for (size_t row = 0; row < kModelTableRows; ++row) SetModelFactoryForTesting(row, factory);
  }
};

// For programs that keep one configuration for their whole run: row 26's
// virtual adapter (two lines of two channels) with a CAPI service of two
// channels on its first line, applied.
inline bool ApplyVirtualCapiAdapter() {
  static ScopedFactories factories({26}, VirtualTestFactory);
  const Bytes block = AdapterRec(CodeOfRow(26), kNoLocation, 1, {CapiLine({}, 2), PlainLine({})});
  return ApplyConfiguration(block.data(), block.size());
}

// ---------------------------------------------------------------------------
// The operating-system device of a board, as far as binding needs it.

class TestDevice : public DeviceBase {
 public:
  static AdapterContext ContextFor(size_t row, uint32_t location0, uint32_t location1) {
    AdapterContext context;
    context.Location0 = location0;
    context.Location1 = location1;
    context.row = &ModelTable[row];
    return context;
  }
  TestDevice(size_t row, uint32_t location0, uint32_t location1) : DeviceBase(ContextFor(row, location0, location1)) {}

  bool ConnectInterrupt(int32_t) override {
    ++connects;
    return connectResult;
  }
  void DisconnectInterrupt(int32_t) override { ++disconnects; }

  int connects = 0;
  int disconnects = 0;
  bool connectResult = true;
};

}  // namespace morvane::testing
