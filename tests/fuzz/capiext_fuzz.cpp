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

#include "tests/fuzz/capi_session_fuzz_env.h"

namespace morvane {
namespace {

using namespace capi_session_fuzz;
using testing_support::Put16;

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

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::capi_session_fuzz::InitializeChannelOnlyDriver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;

  Session s;
  s.Open();
  const uint16_t id = s.app->ApplId();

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

  s.CloseAndCheck();
  return 0;
}
