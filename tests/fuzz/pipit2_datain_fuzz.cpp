// ctest-labels: boards boards-usb
// The packet exchange of the "Velmora Pipit 2" adapter over hostile IN
// packets: the input is cut into packets (a length byte, then that many
// bytes, each packet in a buffer of exactly its size so that the sanitizer
// sees any read past it), with both B channels switched on and the D
// channel open. Every answer must be three whole sections within one
// 64-byte packet, and the channels' receive rings must stay within size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/boards/velmorausb.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/fuzz/board_fuzz_env.h"

namespace morvane {
namespace {

constexpr size_t kRowPipit2 = 65;
constexpr size_t kLongestPacket = 80;  // longer than the adapter ever sends

void Check(bool ok) {
  if (!ok) std::abort();
}

// The adapter without its USB side: requests go nowhere.
class QuietPipit : public PICUSBController {
 public:
  explicit QuietPipit(const AdapterContext& context) : RefObject("Velmora Pipit 2"), PICUSBController(context) {}
  void VendorRequest(uint8_t, uint16_t, uint16_t) override {}
  platform::NTSTATUS StartDevice() override { return platform::STATUS_SUCCESS; }
  void StopDevice() override {}
};

struct World {
  testing::TestDevice* device = nullptr;
  QuietPipit* card = nullptr;
  RefPtr<board_fuzz::Sink> sink;
};

World& TheWorld() {
  static World* world = [] {
    board_fuzz::StartQuietRuntime();
    auto* w = new World;
    w->device = new (MORVANE_HERE) testing::TestDevice(kRowPipit2, 0x10, 0);
    const AdapterContext context = testing::TestDevice::ContextFor(kRowPipit2, 0x10, 0);
    w->card = new (MORVANE_HERE) QuietPipit(context);
    BusResources resources;
    w->card->SetBusAccess(w->device, &resources);
    HoldDriverTask();
    w->card->SetState(ADAPTER_ON);
    ReleaseDriverTask();
    testing_support::RunTasksUntilIdle();
    w->card->D()->SetActive(1);
    w->sink = new (MORVANE_HERE) board_fuzz::Sink();
    w->card->D()->EnableChannel(kB1Hdlc, 8, 300, w->sink.get());
    for (size_t b = 0; b < 2; ++b) {
      BChannel* channel = w->card->BChannelAt(b);
      channel->SetActive(1);
      channel->SetSlot(uint16_t(b + 1));
      channel->EnableChannel(b == 0 ? kB1Transparent : kB1Hdlc, 8, 16, w->sink.get());
    }
    return w;
  }();
  return *world;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  World& world = TheWorld();
  size_t at = 0;
  while (at < size) {
    const size_t length = std::min<size_t>(data[at] % (kLongestPacket + 1), size - at - 1);
    ++at;
    std::vector<uint8_t> packet(data + at, data + at + length);
    at += length;
    uint8_t answer[PICUSBController::kPacket];
    const uint32_t n = world.card->ExchangePacket(packet.data(), uint32_t(packet.size()), answer);
    Check(n >= 3 && n <= PICUSBController::kPacket);
    uint32_t pos = 0;
    for (int section = 0; section < 3; ++section) {
      Check(pos < n);
      const uint32_t count = answer[pos] & 0x0F;
      Check(count <= PICUSBController::kMaxSection);
      pos += 1 + count;
    }
    Check(pos == n);
    Check(world.card->D()->credit <= PicDChannel::kFullCredit);
  }
  for (size_t b = 0; b < 2; ++b) {
    BChannel* channel = world.card->BChannelAt(b);
    Check(channel->QueuedBlocks() <= BChannel::kRingBlocks);
    Check(channel->QueuedBytes() <= BChannel::kRingBytes);
  }
  testing_support::RunTasksUntilIdle();
  return 0;
}
