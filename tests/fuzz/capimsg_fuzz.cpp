// ctest-labels: capi
// Arbitrary messages into PUT_MESSAGE of a registered CAPI 2.0 application
// on a line with a CAPI controller. Byte 0 chooses how the header is
// treated: bit 0 writes the application's id, bit 1 the real total length,
// bit 2 installs request handlers that do nothing (so the lookups and the
// checks in front of them run), bit 3 gives the application a PLCI 0x0101
// and an NCCI 0x010101. PUT_MESSAGE answers 0 or 0x1102; every queued
// answer is a whole message of this application; release leaves nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/capi/applic20.h"
#include "morvane/capi/plci.h"
#include "morvane/core/context.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/fuzz/capi_put_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void InstallHandlers(bool on) {
  Capi20Handlers& h = Capi20RequestHandlers();
  h = Capi20Handlers();
  if (!on) return;
  h.connectReq = [](Controller*, const CapiMessage&, const ConnectReqStructs&) {};
  h.alertReq = h.disconnectReq = h.infoReq = h.selectBProtocolReq = h.connectB3Req = h.connectResp =
      h.disconnectResp = [](PLCI*, const CapiMessage&) {};
  h.disconnectB3Req = h.dataB3Req = h.resetB3Req = h.connectB3Resp = h.disconnectB3Resp = h.dataB3Resp =
      [](ConnectionID*, const CapiMessage&) {};
  h.manufacturerReq = h.manufacturerResp = [](Application20*, const CapiMessage&) {};
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  testing_support::StartInlineRuntime();
  Check(testing::ApplyVirtualCapiAdapter());
  SetTraceFlags(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  InstallHandlers(mode & 4);
  const Register20Result r = Application20::Register20(nullptr, nullptr, 1024, 2, 7, 256);
  Check(r.application != nullptr);
  Application20* app = r.application;

  capiputfuzz::Numbers numbers;
  if (mode & 8) numbers.Give(app, FindLine(1), 0x0101, 0x010101);

  const std::vector<uint8_t> message = capiputfuzz::PutBuffer(data + 1, size - 1, mode, app->ApplId());
  const uint16_t result = app->PutMessage(message);
  Check(result == 0 || result == 0x1102);

  for (int i = 0; i < 16; ++i) {
    const MessageOrInfo got = app->GetMessage();
    if (!got.message) {
      Check(got.info == 0x1104 || got.info == 0x1105);
      if (got.info == 0x1104) break;
      continue;
    }
    const uint16_t length = uint16_t(got.message[0] | got.message[1] << 8);
    Check(length >= 12);
    Check(uint16_t(got.message[2] | got.message[3] << 8) == app->ApplId());
  }

  numbers.Drop(app);
  app->CapiRelease();
  app->Release();
  Check(ApplicationMap.Count() == 0);
  InstallHandlers(false);
  return 0;
}
