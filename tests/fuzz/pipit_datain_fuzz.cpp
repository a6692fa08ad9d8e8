// ctest-labels: boards boards-usb
// The "Velmora Pipit" receive path against a hostile device: the input is
// cut into data and status packets of any length (0 up to past the 37
// bytes of the endpoint), each claiming any frame count. Packets are given
// in buffers of exactly their length, so the sanitizer sees any read past
// them; every answer must be one whole 37-byte packet that claims no more
// than 36 bytes of whole frames.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/boards/quenbox.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "tests/fuzz/iom_fuzz_env.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class FuzzPipit : public UsbS0Controller {
 public:
  explicit FuzzPipit(const AdapterContext& context) : RefObject(kName), UsbS0Controller(context) {}
  void WriteRegister(uint8_t, uint8_t) override {}
  bool PutPacket(const uint8_t* packet, uint32_t length) override {
    Check(length == kPacket);
    Check(packet[0] <= kMaxFrameBytes && packet[0] % 4 == 0);
    ++answers;
    return true;
  }
  uint64_t answers = 0;
};

using World = board_fuzz::IomWorld<FuzzPipit>;

World& TheWorld() {
  static World* world = World::Start(kB1Transparent);
  return *world;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  World& world = TheWorld();
  FuzzPipit* pipit = world.controller;
  if (size == 0) return 0;
  {
    DriverLockGuard lock;
    pipit->ResetIom();
    if (data[0] & 1) pipit->SetOutReady();
    if (data[0] & 2) {
      for (uint16_t e : {0, 17, 20}) pipit->OnLayer1State(e);
    }
  }
  size_t at = 1;
  // Each packet: a kind-and-length byte, then that many bytes (or what is left).
  while (at < size) {
    const uint8_t head = data[at++];
    const size_t want = head & 0x3F;
    const size_t n = want < size - at ? want : size - at;
    std::vector<uint8_t> packet(data + at, data + at + n);
    at += n;
    if (head & 0x80)
      pipit->HandleStatusPacket(packet.data(), uint32_t(packet.size()));
    else
      pipit->HandleDataPacket(packet.empty() ? nullptr : packet.data(), uint32_t(packet.size()));
  }
  for (unsigned b = 0; b < 2; ++b) {
    BChannel* channel = pipit->B(b);
    Check(channel->QueuedBlocks() <= BChannel::kRingBlocks);
    Check(channel->QueuedBytes() <= BChannel::kRingBytes);
  }
  testing_support::RunTasksUntilIdle();
  return 0;
}
