// ctest-labels: capi capiext
// Arbitrary FACILITY_REQ of the channel services (DTMF, wake-up, line
// interconnect, echo cancelling) and arbitrary MANUFACTURER_REQ and _RESP
// of every id, at controller, PLCI, NCCI and other addresses, into a CAPI
// 2.0 application with two connected calls whose channels are wired back to
// back. The input is a series of records {kind, length, bytes}: bits 0-1 of
// the kind pick FACILITY_REQ (0, 3), MANUFACTURER_REQ (1) or _RESP (2);
// bits 2-3 the selector (1, 4, 5, 8) or the id ("HLV", "NDMC", "AVM!",
// another); bit 4 wraps the bytes as the facility or data struct; bits 5-6
// the address (controller 1, a PLCI, an NCCI, 0); bit 7 the call. Between
// records the driver runs, the wire moves and time passes. Every
// FACILITY_REQ is answered exactly once, every answer is a whole message of
// the application, and releasing it leaves nothing behind.
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/ncci.h"
#include "morvane/capi/plci20.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/trace.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/capi_calls.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using testing::Bytes;

constexpr uint32_t kMaxLength = 256;

#define Check(ok) MORVANE_CHECK(ok)

using testing_support::Put16;
using testing_support::Put32;
using testing_support::RunTasksUntilIdle;
using testing_support::U16;
using testing_support::U32;

// Every message of the run carries the same message number.
Bytes CapiMsg(uint16_t applId, uint16_t command, const Bytes& params) {
  return testing_support::CapiMsg(applId, command, 0x42, params);
}

Bytes ConnectReq(uint16_t applId, bool dce) {
  return CapiMsg(applId, kConnectReq, testing_support::VirtualConnectParams(0, dce));
}

constexpr uint16_t kSelectors[] = {1, 4, 5, 8};
constexpr uint32_t kIds[] = {kManufacturerHlv, kManufacturerNdmc, kManufacturerAvm, 0x12345678};

void PutStruct(Bytes* b, const uint8_t* bytes, size_t length) {
  if (length < 255) {
    b->push_back(uint8_t(length));
  } else {
    b->push_back(0xFF);
    Put16(b, uint32_t(length));
  }
  b->insert(b->end(), bytes, bytes + length);
}

struct Session {
  Application20* app = nullptr;
  uint32_t plci[2] = {};
  uint32_t ncci[2] = {};
  RefPtr<BChannel> channel[2];  // counted: a call that ends lets go of its channel

  // Answers to the messages of the set-up, and every check on what the
  // application gets.
  uint32_t facilityConfs = 0;

  void Drain() {
    for (int i = 0; i < 4096; ++i) {
      const MessageOrInfo got = app->GetMessage();
      if (!got.message) {
        Check(got.info == 0x1104 || got.info == 0x1105);
        if (got.info == 0x1104) return;
        continue;
      }
      const uint16_t length = U16(got.message);
      Check(length >= 12);
      Check(U16(got.message + 2) == app->ApplId());
      const uint16_t command = U16(got.message + 4);
      const uint32_t address = U32(got.message + 8);
      if (command == 0x8180) ++facilityConfs;
      if (command == 0x8282) {  // CONNECT_B3_IND: accepted
        Check(app->PutMessage(CapiMsg(app->ApplId(), kConnectB3Resp, testing_support::AcceptB3Params(address))) == 0);
      }
      if (command == 0x8286) {  // DATA_B3_IND: its block is readable and given back
        Check(length >= 30);
        const uint16_t dataLength = U16(got.message + 16);
        Check(dataLength <= kMaxLength);
        uint64_t pointer = 0;
        std::memcpy(&pointer, got.message + 22, sizeof pointer);
        const auto* bytes = reinterpret_cast<const volatile uint8_t*>(uintptr_t(pointer));
        uint8_t sum = 0;
        for (uint16_t k = 0; k < dataLength; ++k) sum = uint8_t(sum + bytes[k]);
        (void)sum;
        const Bytes p = testing_support::DataB3RespParams(address, U16(got.message + 18));
        Check(app->PutMessage(CapiMsg(app->ApplId(), kDataB3Resp, p)) == 0);
      }
    }
  }

  void Wire(bool drain = true) {
    for (int round = 0; round < 4; ++round) {
      bool moved = false;
      for (int side = 0; side < 2; ++side) {
        if (!channel[side] || !channel[1 - side]) continue;
        uint8_t block[256];
        LineBlock line{block, sizeof block, 0};
        const uint16_t n = channel[side]->ReadTx(&line);
        if (n) channel[1 - side]->QueueRx(block, n, 0);
        moved = moved || n;
      }
      RunTasksUntilIdle();
      if (drain) Drain();
      if (!moved) return;
    }
  }
};

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  testing_support::StartInlineRuntime();
  Check(testing::ApplyVirtualCapiAdapter());
  InstallCapi20Connections();
  // Only channel-only calls: a signalled call would need a D channel.
  GetLineSignalling() = LineSignalling();
  SetTraceFlags(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  const int32_t targets = MsgTarget::LiveTargets();

  const Register20Result r = Application20::Register20(nullptr, nullptr, 4096, 4, 3, kMaxLength);
  Check(r.application != nullptr);
  Session s;
  s.app = r.application;
  const uint16_t id = s.app->ApplId();
  for (int side = 0; side < 2; ++side) {
    Check(s.app->PutMessage(ConnectReq(id, side == 1)) == 0);
    // CONNECT_CONF first, then CONNECT_ACTIVE_IND of the channel-only call.
    const MessageOrInfo conf = s.app->GetMessage();
    Check(conf.message && U16(conf.message + 4) == kConnectConf && U16(conf.message + 12) == 0);
    s.plci[side] = U32(conf.message + 8);
    auto* plci = dynamic_cast<PLCI20*>(s.app->FindConnection(s.plci[side]));
    Check(plci != nullptr);
    s.channel[side] = dynamic_cast<BChannel*>(plci->GetChannel(0));
    Check(s.channel[side] != nullptr);
    s.Drain();
  }
  RunTasksUntilIdle();
  s.Drain();
  Bytes b3;
  Put32(&b3, s.plci[0]);
  b3.push_back(0);
  Check(s.app->PutMessage(CapiMsg(id, kConnectB3Req, b3)) == 0);
  RunTasksUntilIdle();
  s.Drain();
  for (int side = 0; side < 2; ++side) {
    if (auto* plci = dynamic_cast<PLCI20*>(s.app->FindConnection(s.plci[side]))) {
      const OrderedMap& nccis = plci->Nccis();
      if (!OrderedMap::IsEnd(nccis.First())) s.ncci[side] = uint32_t(nccis.First()->key);
    }
  }

  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t kind = data[at];
    const size_t length = data[at + 1];
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    const uint32_t addresses[] = {1, s.plci[kind >> 7 & 1], s.ncci[kind >> 7 & 1], 0};
    Bytes params;
    Put32(&params, addresses[kind >> 5 & 3]);
    const uint8_t command = kind & 3;
    if (command == 1 || command == 2) {
      Put32(&params, kIds[kind >> 2 & 3]);
    } else {
      Put16(&params, kSelectors[kind >> 2 & 3]);
    }
    if (kind & 0x10) {
      PutStruct(&params, data + at, take);
    } else {
      params.insert(params.end(), data + at, data + at + take);
    }
    at += take;
    const uint16_t words[] = {kFacilityReq, kManufacturerReq, kManufacturerResp, kFacilityReq};
    const uint32_t before = s.facilityConfs;
    const uint16_t result = s.app->PutMessage(CapiMsg(id, words[command], params));
    Check(result == 0);
    RunTasksUntilIdle();
    s.Drain();
    // Every FACILITY_REQ is answered, and only once.
    if (words[command] == kFacilityReq) Check(s.facilityConfs == before + 1);
    s.Wire();
    testing_support::AdvanceClockInline(20);
  }

  s.app->CapiRelease();
  for (int i = 0; i < 8; ++i) s.Wire(false);
  s.channel[0].Reset();
  s.channel[1].Reset();
  RunTasksUntilIdle();
  Check(s.app->ConnectionCount() == 0);
  s.app->Release();
  Check(ApplicationMap.Count() == 0);
  Check(NcciNumbersInUse() == 0);
  Check(MsgTarget::LiveTargets() == targets);
  return 0;
}
