// ctest-labels: atmodem device
// Hostile CAPI messages, typed bytes and DTR drops in any order at a modem:
// messages cut short, structs that claim more than the message holds,
// PLCIs that are not the call's, confirmations with any Info. The modem
// has no application, so everything it would answer is dropped; the call
// state stays one of its eight.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/system/atcmd.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class FuzzModem : public ATCmdHandler {
 public:
  FuzzModem() : ATCmdHandler("COM9", "Fuzz") {}
  ~FuzzModem() override = default;
  void Message(const uint8_t* bytes, size_t length) {
    Enter();
    HandleCapiMessage(bytes);
    Leave();
    (void)length;
  }
};

constexpr uint16_t kCommands[] = {0x8101, 0x8102, 0x8202, 0x8203, 0x8204, 0x8208, 0x8182,
                                  0x8282, 0x8283, 0x8284, 0x8186, 0x8286, 0x8105};

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  FuzzModem modem;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos++];
    const size_t take = data[pos++] % 48;
    const size_t n = take < size - pos ? take : size - pos;
    switch (op % 5) {
      case 0:
        modem.OnPortData(data + pos, n);
        break;
      case 1:
        modem.DropDTR();
        break;
      default: {
        // The header's length is what the application layer guarantees to
        // hold; everything behind it is the input's.
        std::vector<uint8_t> message(8 + n);
        const uint16_t command = kCommands[op % std::size(kCommands)];
        const auto length = static_cast<uint16_t>(op & 0x80 ? message.size() : message.size() % 12);
        message[0] = static_cast<uint8_t>(length);
        message[1] = static_cast<uint8_t>(length >> 8);
        message[4] = static_cast<uint8_t>(command);
        message[5] = static_cast<uint8_t>(command >> 8);
        if (n != 0) std::memcpy(message.data() + 8, data + pos, n);
        modem.Message(message.data(), message.size());
        break;
      }
    }
    pos += n;
    Check(static_cast<unsigned>(modem.CallState()) < 8);
  }
  return 0;
}
