// ctest-labels: boards boards-e1
// A signalling link fed hostile input: records of the input are received
// signal units (any length, good or bad status), the application's
// MANUFACTURER_REQ messages (in buffers exactly as long as their length
// field says) and passing time. The link's machines stay in their
// states, the retransmission buffer within 127 MSUs, and no reader looks
// past what it was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/boards/falc.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/fuzz/board_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// A framer that always takes a unit and never interrupts.
class QuietLine : public FalcController {
 public:
  QuietLine(const AdapterContext& context, FalcAdapter* adapter, uint8_t index)
      : RefObject("QuietLine"), FalcController(context, "QuietLine", index, 30, adapter) {}
  uint8_t ReadReg(uint8_t reg) override { return reg == falcreg::kSis ? 0x40 : 0; }
  void WriteReg(uint8_t, uint8_t) override {}
  void WriteFifo(uint8_t, const uint8_t*, uint32_t count) override { MORVANE_CHECK(count <= 32); }
};

class QuietAdapter : public VirtualAdapter, public FalcAdapter {
 public:
  explicit QuietAdapter(const AdapterContext& context)
      : RefObject("QuietAdap"), VirtualAdapter(context, "QuietAdap"), FalcAdapter(this) {
    RefPtr<QuietLine> made(new (MORVANE_HERE) QuietLine(context, this, 0));
    if (made && AddController(made.get())) line = made.get();
  }
  QuietLine* line = nullptr;
};

class Level3 : public MsgTarget {
 public:
  Level3() : RefObject("Level3"), MsgTarget("Level3", 0, 0) {}
  void MessageProc(Message*) override {}
};

QuietAdapter* g_adapter = nullptr;
RefPtr<Level3> g_user;

Adapter* QuietFactory(const AdapterContext& context) { return g_adapter = new (MORVANE_HERE) QuietAdapter(context); }

void Setup() {
  board_fuzz::ConfigureLoopbackPri(QuietFactory, {CapiLine({Dword(cfgkey::HighZ, 2)}, 30)});
  MORVANE_CHECK(g_adapter && g_adapter->line);
  g_user = new (MORVANE_HERE) Level3();
  g_adapter->line->DChannelOf()->EnableChannel(kB1Signalling, 8, 300, g_user.get());
  MORVANE_CHECK(g_adapter->line->SignallingMode());
}

}  // namespace
}  // namespace morvane

MORVANE_BOARD_FUZZ_INITIALIZE(morvane::Setup)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  QuietLine* line = g_adapter->line;
  FalcDChannel* channel = line->DChannelOf();
  board_fuzz::Records records(data, size);
  for (board_fuzz::Record record; records.Next(&record);) {
    const uint8_t kind = record.kind;
    const size_t length = record.length;
    const uint8_t* body = record.body;
    switch (kind % 4) {
      case 0: {
        // A unit in a buffer of exactly its length.
        std::vector<uint8_t> unit(body, body + length);
        line->ReceiveData(unit.empty() ? nullptr : unit.data(), uint16_t(unit.size()), uint16_t(kind >> 7));
        break;
      }
      case 1: {
        // A request in a buffer of exactly the length its first word
        // states (as the CAPI layer hands it over), filled from the record.
        const size_t stated = length >= 2 ? size_t(body[0] | body[1] << 8) : 2;
        std::vector<uint8_t> request(std::max<size_t>(stated, 2), 0);
        std::memcpy(request.data(), body, std::min(length, request.size()));
        if (length < 2) request[0] = uint8_t(stated);
        channel->ManufacturerReq(nullptr, request.data());
        MORVANE_CHECK(channel->LastAnswer() <= 1);
        break;
      }
      case 2:
        testing_support::AdvanceClockInline(uint64_t(kind >> 2) * 40);
        break;
      default: {
        // Level 3 queues an MSU.
        RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, body, uint16_t(length)));
        if (length) PostPacket(channel, g_user.get(), MSG_DATA_REQ, packet.get());
        break;
      }
    }
    testing_support::RunTasksUntilIdle();
    {
      DriverLockGuard lock;
      line->TransmitNext();
    }
    Ss7Link& link = line->Link();
    MORVANE_CHECK(link.LscState() <= 6);
    MORVANE_CHECK(link.IacState() <= 3);
    MORVANE_CHECK(link.RtbCount() <= 127);
    MORVANE_CHECK(link.LinkStatus() <= 3);
  }
  // The next input starts from a fresh link: closing the channel stops the
  // framer and drops what level 3 left queued.
  channel->DisableChannel();
  testing_support::RunTasksUntilIdle();
  MORVANE_CHECK(!line->Active());
  channel->EnableChannel(kB1Signalling, 8, 300, g_user.get());
  MORVANE_CHECK(line->SignallingMode());
  MORVANE_CHECK(line->Link().RtbCount() == 0);
  testing_support::RunTasksUntilIdle();
  return 0;
}
