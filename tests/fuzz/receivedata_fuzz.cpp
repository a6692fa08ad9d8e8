// ctest-labels: channel
// A channel's receive paths on hostile sizes: frames of any length
// (0 and far beyond every buffer included) and statuses through
// PhysicalLayer::ReceiveData, and blocks through the B channel's receive
// ring. The input is a script of operations; whatever arrives at the user
// fits the buffer it was given, and every buffer comes home.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"
#include "tests/support/inline_runtime.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

uint16_t g_bufferSize = 0;

// Takes what it gets and lets the packets go at once, or keeps a few.
class User : public MsgTarget {
 public:
  User() : RefObject("FuzzUser"), MsgTarget(nullptr, 0, 0) {}
  void MessageProc(Message* message) override {
    if (message->code != MSG_DATA_IND || !message->packet) return;
    Check(message->packet->Length() >= 1 && message->packet->Length() <= g_bufferSize);
    if (kept.size() < 3) kept.emplace_back(message->packet);
  }
  std::vector<RefPtr<Packet>> kept;
};

class Channel : public BChannel {
 public:
  Channel() : RefObject("FuzzChannel"), BChannel("FuzzChannel", nullptr, 64, nullptr, true) {}
  void Bind(MsgTarget* user, uint16_t buffers, uint16_t size) { BindUser(user, buffers, size); }

 protected:
  // Received samples go straight on as frames of their own size.
  void ConsumeRx(uint8_t* data, uint16_t n, uint16_t status) override { ReceiveData(data, n, status); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The texts of hostile runs are noise.
  morvane::testing_support::StartInlineRuntime({.debugPrint = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static std::vector<uint8_t> big(70000, 0xA5);
  RefPtr<User> user(new (MORVANE_HERE) User());
  RefPtr<Channel> channel(new (MORVANE_HERE) Channel());
  g_bufferSize = static_cast<uint16_t>(data[0] | data[1] << 8);
  channel->Bind(user.get(), data[2] % 12, g_bufferSize);
  for (size_t at = 3; at + 3 <= size; at += 3) {
    const uint8_t op = data[at];
    const uint16_t length = static_cast<uint16_t>(data[at + 1] | data[at + 2] << 8);
    switch (op % 4) {
      case 0:
        channel->ReceiveData(big.data(), length, op >> 2);
        break;
      case 1:
        channel->QueueRx(big.data(), length, op >> 2);
        break;
      case 2:
        testing_support::RunTasksUntilIdle();
        break;
      default:
        user->kept.clear();
        break;
    }
    Check(channel->BuffersInFlight() <= channel->MaxBuffersInFlight());
    Check(channel->QueuedBytes() <= BChannel::kRingBytes && channel->QueuedBlocks() <= BChannel::kRingBlocks);
  }
  testing_support::RunTasksUntilIdle();
  user->kept.clear();
  Check(channel->BuffersInFlight() == 0);
  channel->DisableChannel();
  testing_support::RunTasksUntilIdle();
  return 0;
}
