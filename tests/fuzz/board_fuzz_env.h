// Shared by the board fuzz targets that drive a chip from the input: the
// quiet runtime they start in, the script of register answers, the loopback
// PRI row configured with a factory of the target's own, and the
// single-port S0 boards started with their D and B channels open.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane::board_fuzz {

// The runtime runs inline and keeps quiet: a fuzz run prints nothing of its
// own.
inline void StartQuietRuntime() {
  testing_support::InlineRuntimeOptions options;
  options.debugPrint = false;
  testing_support::StartInlineRuntime(options);
}

// The libFuzzer start of a target whose world `setup` builds once, in the
// quiet runtime.
#define MORVANE_BOARD_FUZZ_INITIALIZE(setup)           \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    morvane::board_fuzz::StartQuietRuntime();          \
    setup();                                           \
    return 0;                                          \
  }

// The chip's answers: the next input octet, 0 once the input is spent.
class Script {
 public:
  Script() = default;
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Feed(const uint8_t* data, size_t size) { *this = Script(data, size); }
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

// The input read round and round: a pattern repeats for as long as the
// driver keeps reading (a status can stay stuck).
class Cycle {
 public:
  void Feed(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    at_ = 0;
  }
  uint8_t Next() {
    if (size_ == 0) return 0;
    const uint8_t value = data_[at_];
    at_ = (at_ + 1) % size_;
    return value;
  }
  uint32_t Next32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Next();
    return value;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

// The input as records: a kind octet, a length octet and that many octets
// of body (fewer where the input ends first).
struct Record {
  uint8_t kind = 0;
  const uint8_t* body = nullptr;
  size_t length = 0;
};
class Records {
 public:
  Records(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Next(Record* record) {
    if (at_ + 2 > size_) return false;
    record->kind = data_[at_];
    record->length = std::min<size_t>(data_[at_ + 1], size_ - at_ - 2);
    record->body = data_ + at_ + 2;
    at_ += 2 + record->length;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The loopback PRI row, made by `factory`, with the CAPI and RAS services
// on and the CAPI lines given.
inline void ConfigureLoopbackPri(AdapterFactory factory, std::initializer_list<testing::Bytes> capiLines) {
  using namespace morvane::testing;
  static ScopedFactories factories;
  factories.Set({kModelRowLoopbackPri}, factory);
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                           AdapterRec(CodeOfRow(kModelRowLoopbackPri), kNoLocation, 0, capiLines)});
  MORVANE_CHECK(ApplyConfiguration(block.data(), block.size()));
  testing_support::RunTasksUntilIdle();
}

// A device whose common buffer is exactly as large as the board asks for:
// the sanitizer sees every access beyond it.
class ExactBufferDevice : public testing::TestDevice {
 public:
  ExactBufferDevice(size_t row, uint32_t location0, uint32_t location1) : TestDevice(row, location0, location1) {}
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override {
    memory.assign(size, 0);
    buffer->address = memory.data();
    buffer->allocation = memory.data();
    buffer->physical = 0x10004000;
    return true;
  }
  void FreeCommonBuffer(CommonBuffer*) override {}
  std::vector<uint8_t> memory;
};

// Where the D channel's frames go: nowhere.
class Sink : public MsgTarget {
 public:
  Sink() : RefObject("Sink"), MsgTarget("Sink", 0, 0) {}
  void MessageProc(Message*) override {}
};

// A single-port S0 board on `device`, switched on, its D channel open to
// `sink` and both B channels active on slots 1 and 2.
template <class Board>
void StartS0Board(Board* board, DeviceBase* device, Sink* sink) {
  BusResources resources;
  resources.portBase = 0xD000;
  board->SetBusAccess(device, &resources);
  HoldDriverTask();
  board->SetState(ADAPTER_ON);
  ReleaseDriverTask();
  testing_support::RunTasksUntilIdle();
  board->D()->SetActive(1);
  board->D()->EnableChannel(kB1Hdlc, 8, 300, sink);
  for (size_t b = 0; b < 2; ++b) {
    BChannel* channel = board->BChannelAt(b);
    channel->SetActive(1);
    channel->SetSlot(uint16_t(b + 1));
  }
}

// A single-port S0 board kept for the whole run: its register reads come
// from `input`, its device is made of `deviceArgs`.
template <class Board, class Device, class Input>
struct S0World {
  Input input;
  Device* device = nullptr;
  Board* board = nullptr;
  RefPtr<Sink> sink;

  // The runtime started and the board of `row` on its device, switched on.
  template <class... DeviceArgs>
  static S0World* Start(size_t row, uint32_t location0, uint32_t location1, DeviceArgs... deviceArgs) {
    StartQuietRuntime();
    auto* world = new S0World;
    world->device = new (MORVANE_HERE) Device(deviceArgs...);
    const AdapterContext context = testing::TestDevice::ContextFor(row, location0, location1);
    world->board = new (MORVANE_HERE) Board(context, &world->input);
    world->sink = new (MORVANE_HERE) Sink();
    StartS0Board(world->board, world->device, world->sink.get());
    return world;
  }
};

// A multi-port board made of its context alone, kept for the whole run
// with the sink its D channels send to; the first call starts the quiet
// runtime and builds it for `row` and the locations.
template <class Board>
struct MultiPortWorld {
  Board* board = nullptr;
  RefPtr<Sink> sink;

  static MultiPortWorld& Get(size_t row, uint32_t location0, uint32_t location1) {
    static MultiPortWorld world = [&] {
      StartQuietRuntime();
      const AdapterContext context = testing::TestDevice::ContextFor(row, location0, location1);
      MultiPortWorld w;
      w.board = new (MORVANE_HERE) Board(context);
      w.sink = new (MORVANE_HERE) Sink();
      return w;
    }();
    return world;
  }
};

// However the chip answered, both B channels' receive rings stay within
// their size.
template <class Board>
void CheckReceiveRings(Board* board) {
  for (size_t b = 0; b < 2; ++b) {
    BChannel* channel = board->BChannelAt(b);
    MORVANE_CHECK(channel->QueuedBlocks() <= BChannel::kRingBlocks);
    MORVANE_CHECK(channel->QueuedBytes() <= BChannel::kRingBytes);
  }
}

// Opens what the choice octet of an input picks on port `port` of a
// multi-port board: bit `port` its D channel (to `sink`), bit 2 + 2 x port
// + b its B channel b, active on slot b + 1 (`opened` then runs on it).
template <class Line, class Opened>
void OpenChosenChannels(Line* line, size_t port, uint8_t choice, Sink* sink, Opened opened) {
  if (choice & (1u << port)) {
    line->D()->SetActive(1);
    line->D()->EnableChannel(kB1Hdlc, 8, 300, sink);
  }
  for (size_t b = 0; b < 2; ++b) {
    if (!(choice & (4u << (2 * port + b)))) continue;
    BChannel* channel = line->BChannelAt(b);
    channel->SetActive(1);
    channel->SetSlot(uint16_t(b + 1));
    opened(channel);
  }
}
template <class Line>
void OpenChosenChannels(Line* line, size_t port, uint8_t choice, Sink* sink) {
  OpenChosenChannels(line, port, choice, sink, [](BChannel*) {});
}

// A line of a multi-port board after an input: its B receive rings stayed
// within their size; its channels are closed for the next input.
template <class Line>
void CheckAndCloseLine(Line* line) {
  for (size_t b = 0; b < 2; ++b) {
    BChannel* channel = line->BChannelAt(b);
    MORVANE_CHECK(channel->QueuedBlocks() <= BChannel::kRingBlocks);
    MORVANE_CHECK(channel->QueuedBytes() <= BChannel::kRingBytes);
    channel->SetSlot(BChannel::kUnbound);
    channel->SetActive(0);
  }
  if (line->D()->GetDataHandler()) line->D()->DisableChannel();
  line->D()->SetActive(0);
}

}  // namespace morvane::board_fuzz
