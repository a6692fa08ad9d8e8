// ctest-labels: capi
// Arbitrary connection messages into a CAPI 2.0 application that has two
// connected calls with active transparent B3 connections, their virtual
// channels wired back to back. The input is a series of records {selector,
// length, parameter bytes}: the selector picks the command word and the
// address the parameters go behind (controller 1, either PLCI or NCCI, or
// the record's own); DATA_B3_REQ always carries a pointer to real data.
// Between records the driver runs and the wire moves. Every answer is a
// whole message of the application, PUT_MESSAGE answers 0 or 0x1102, and
// releasing the application leaves no connection, NCCI number or message
// target behind.
#include <cstdint>
#include <cstring>

#include "tests/fuzz/capi_session_fuzz_env.h"

namespace morvane {
namespace {

using namespace capi_session_fuzz;

// The commands the selector's low five bits pick.
constexpr uint16_t kCommands[] = {
    kConnectReq,       kAlertReq,        kConnectResp,       kInfoReq,        kDisconnectReq,
    kDisconnectResp,   kSelectBProtocolReq, kConnectB3Req,   kConnectB3Resp,  kDataB3Req,
    kDataB3Resp,       kResetB3Req,      kDisconnectB3Req,   kDisconnectB3Resp, kConnectActiveResp,
    kConnectB3ActiveResp, kInfoResp,     kResetB3Resp,       kFacilityReq,
};

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::capi_session_fuzz::InitializeChannelOnlyDriver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  static uint8_t payload[kMaxLength];

  Session s;
  s.Open();
  const uint16_t id = s.app->ApplId();

  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t selector = data[at];
    const size_t length = data[at + 1];
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    Bytes params;
    const uint32_t addresses[] = {1, s.plci[selector >> 7 & 1], s.ncci[selector >> 7 & 1], 0};
    const uint32_t address = addresses[selector >> 5 & 3];
    if ((selector >> 5 & 3) != 3) Put32(&params, address);
    params.insert(params.end(), data + at, data + at + take);
    at += take;
    const uint16_t command = kCommands[(selector & 0x1F) % (sizeof kCommands / sizeof kCommands[0])];
    // DATA_B3_REQ: the data pointer the control device would have set.
    if (command == kDataB3Req && params.size() >= 22) {
      const uint64_t pointer = reinterpret_cast<uintptr_t>(payload);
      std::memcpy(params.data() + 14, &pointer, sizeof pointer);
    }
    const uint16_t result = s.app->PutMessage(CapiMsg(id, command, params));
    Check(result == 0 || result == 0x1102);
    RunTasksUntilIdle();
    s.Drain();
    s.Wire();
  }

  s.CloseAndCheck();
  return 0;
}
