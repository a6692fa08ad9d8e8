// ctest-labels: boards boards-e1 capi
// MANUFACTURER_REQ messages from a hostile application, read the whole way
// down: the application layer's routing by id and address, the PLCI's
// manufacturer functions and, for function 23, the signalling link's
// command reader on a QuadFALC line that runs as a signalling link. The
// input is a series of records; each becomes one request in a buffer of
// its own (its length field may lie about the buffer either way), with the
// PLCI's address, the id "HLV" and function 23 filled in or left to the
// input. Every request the link reads is confirmed once with 0 or 1, and
// one too short to hold the command byte is answered 1 and changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/boards/falc.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/plci20.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/fuzz/board_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using testing_support::CapiMsg;
using testing_support::Put16;
using testing_support::Put32;
using testing_support::U16;
using testing_support::U32;

constexpr uint32_t kHlv = 'H' | 'L' << 8 | 'V' << 16;

// A framer whose FIFO always takes a unit and that never interrupts.
class QuietFramer : public FalcController {
 public:
  QuietFramer(const AdapterContext& context, FalcAdapter* adapter)
      : RefObject("QuietFramer"), FalcController(context, "QuietFramer", 0, 30, adapter) {}
  uint8_t ReadReg(uint8_t reg) override { return reg == falcreg::kSis ? 0x40 : 0; }
};

class QuietBoard : public VirtualAdapter, public FalcAdapter {
 public:
  explicit QuietBoard(const AdapterContext& context)
      : RefObject("QuietBoard"), VirtualAdapter(context, "QuietBoard"), FalcAdapter(this) {
    RefPtr<QuietFramer> made(new (MORVANE_HERE) QuietFramer(context, this));
    if (made && AddController(made.get())) line = made.get();
  }
  QuietFramer* line = nullptr;
};

QuietBoard* g_board = nullptr;
Application20* g_app = nullptr;
uint32_t g_plci = 0;

Adapter* QuietFactory(const AdapterContext& context) { return g_board = new (MORVANE_HERE) QuietBoard(context); }

std::vector<std::vector<uint8_t>> Drain() {
  std::vector<std::vector<uint8_t>> all;
  for (;;) {
    const MessageOrInfo got = g_app->GetMessage();
    if (!got.message) return all;
    all.emplace_back(got.message, got.message + U16(got.message));
  }
}

Bytes S(const Bytes& contents) {
  Bytes b{uint8_t(contents.size())};
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}

// The application's D-channel call with B1 protocol 128 and the
// transparent B2 and B3 protocols: its B3 connection starts the link.
void OpenLink() {
  const uint16_t id = g_app->ApplId();
  Bytes bChannel;
  Put16(&bChannel, 3);  // channel allocation
  Put16(&bChannel, 0);
  bChannel.insert(bChannel.end(), 31, 0);
  bChannel[4] = 0xFF;  // the D channel
  Bytes connect;
  Put32(&connect, g_board->line->CapiNumber());
  Put16(&connect, 16);
  for (const Bytes& part : {S({0x80}), S({0x00, 0x80}), S({}), S({}),
                            S(Cat({{128, 0, 1, 0, 0, 0}, S({}), S({}), S({})})), S({}), S({}), S({}),
                            S(Cat({S(bChannel), S({}), S({}), S({}), S({})}))})
    connect.insert(connect.end(), part.begin(), part.end());
  MORVANE_CHECK(g_app->PutMessage(CapiMsg(id, 0x8002, 1, connect)) == 0);
  testing_support::RunTasksUntilIdle();
  const auto replies = Drain();
  MORVANE_CHECK(!replies.empty() && U16(replies[0].data() + 4) == 0x8102);
  g_plci = U32(replies[0].data() + 8);
  Bytes b3;
  Put32(&b3, g_plci);
  b3.push_back(0);
  MORVANE_CHECK(g_app->PutMessage(CapiMsg(id, 0x8082, 2, b3)) == 0);
  testing_support::RunTasksUntilIdle();
  Drain();
  MORVANE_CHECK(g_board->line->SignallingMode());
}

void Setup() {
  board_fuzz::ConfigureLoopbackPri(QuietFactory, {CapiLine({Dword(cfgkey::HighZ, 2)}, 30)});
  MORVANE_CHECK(g_board && g_board->line);
  InstallCapi20Connections();
  g_app = Application20::Register20(nullptr, nullptr, 1024, 2, 7, 512).application;
  MORVANE_CHECK(g_app);
  OpenLink();
}

// The request of one record: `fill` says which leading fields come from
// the harness rather than the input.
Bytes Request(uint8_t fill, const uint8_t* body, size_t length) {
  Bytes params;
  if (fill >= 1) Put32(&params, g_plci);
  if (fill >= 2) Put32(&params, kHlv);
  if (fill >= 3) Put16(&params, 23);
  params.insert(params.end(), body, body + length);
  Bytes m = CapiMsg(g_app->ApplId(), 0x80FF, 9, params);
  return m;
}

}  // namespace
}  // namespace morvane

MORVANE_BOARD_FUZZ_INITIALIZE(morvane::Setup)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  FalcController* line = g_board->line;
  board_fuzz::Records records(data, size);
  for (board_fuzz::Record record; records.Next(&record);) {
    const uint8_t kind = record.kind;
    const size_t length = record.length;
    const uint8_t* body = record.body;
    if ((kind & 0x60) == 0x60) {
      // Time passes: the link's timers run.
      testing_support::AdvanceClockInline(uint64_t(kind & 0x1F) * 300);
      testing_support::RunTasksUntilIdle();
      Drain();
      continue;
    }
    Bytes m = Request(kind & 3, body, length);
    // The length field may claim less than the buffer holds, or more.
    if (kind & 0x80) {
      const uint16_t stated = uint16_t(body && length ? body[0] : 0);
      m[0] = uint8_t(stated);
      m[1] = 0;
    }
    const uint16_t stated = U16(m.data());
    const uint16_t lsc = line->Link().LscState();
    const uint16_t iac = line->Link().IacState();
    g_app->PutMessage(std::span<const uint8_t>(m.data(), m.size()));
    testing_support::RunTasksUntilIdle();
    size_t linkConfs = 0;
    for (const auto& reply : Drain()) {
      // The link's MANUFACTURER_CONF "ddww(w)": Info 0, function 23.
      if (U16(reply.data() + 4) != 0x81FF || reply.size() != 23 || U16(reply.data() + 16) != 0 ||
          U16(reply.data() + 18) != 23)
        continue;
      ++linkConfs;
      MORVANE_CHECK(U32(reply.data() + 8) == g_plci);
      const uint16_t answer = U16(reply.data() + 21);
      MORVANE_CHECK(answer <= 1);
      if (stated < 20) {
        // Too short for the command byte: refused, nothing changed.
        MORVANE_CHECK(answer == 1);
        MORVANE_CHECK(line->Link().LscState() == lsc && line->Link().IacState() == iac);
      }
    }
    MORVANE_CHECK(linkConfs <= 1);
    MORVANE_CHECK(line->Link().LscState() <= 6);
    MORVANE_CHECK(line->Link().LinkStatus() <= 3);
  }
  // The next input starts from a link out of service.
  MORVANE_CHECK(line->Link().Command(1));
  testing_support::RunTasksUntilIdle();
  Drain();
  return 0;
}
