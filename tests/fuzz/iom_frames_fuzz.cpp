// ctest-labels: boards boards-usb
// IOM-2 frame processing against a hostile transceiver: every received
// frame (C/I codes, MX/MR, monitor bytes, D bits, B bytes) and the frame
// count come from the input; a monitor list is given so the monitor
// machine sends as well as receives. The answer is written in place and
// into a separate buffer of exactly the length given: nothing may be
// touched past whole frames, the machine must stay within its states and
// the B channels' receive rings within their size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/boards/iombase.h"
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

class FuzzIom : public IomAdapter {
 public:
  explicit FuzzIom(const AdapterContext& context) : RefObject("IOM"), IomAdapter(context, "IOM") {}
  void GiveList() {
    static const uint8_t list[] = {2, 0x81, 0x80, 2, 0x84, 0x04, 0};
    SetMonitorList(list);
  }
};

using World = board_fuzz::IomWorld<FuzzIom>;

World& TheWorld() {
  static World* world = World::Start(kB1Hdlc);
  return *world;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  World& world = TheWorld();
  if (size == 0) return 0;
  // The first byte picks a start: fresh, activation requested, or in F7.
  {
    DriverLockGuard lock;
    world.controller->ResetIom();
    if (data[0] & 1) world.controller->GiveList();
    if (data[0] & 2) world.controller->OnLayer1State(IomController::kActivateRequest);
    if (data[0] & 4) {
      for (uint16_t e : {15, 20, 18, 0, 17}) world.controller->OnLayer1State(e);
    }
    world.controller->SetNotReady(uint16_t((data[0] >> 3) & 1));
  }
  const uint8_t* frames = data + 1;
  const uint32_t length = uint32_t(size - 1);
  std::vector<uint8_t> in(frames, frames + length);
  std::vector<uint8_t> out(length);
  for (int round = 0; round < 4; ++round) {
    DriverLockGuard lock;
    world.controller->ProcessFrames(in.data(), out.data(), length);
    world.controller->ProcessFrames(in.data(), in.data(), length);
    Check(world.controller->L1State() <= IomController::kF8);
    Check(world.controller->MonitorState() <= 8);
  }
  for (unsigned b = 0; b < 2; ++b) {
    BChannel* channel = world.controller->B(b);
    Check(channel->QueuedBlocks() <= BChannel::kRingBlocks);
    Check(channel->QueuedBytes() <= BChannel::kRingBytes);
  }
  testing_support::RunTasksUntilIdle();
  return 0;
}
