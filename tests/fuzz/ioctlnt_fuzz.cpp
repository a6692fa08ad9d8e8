// ctest-labels: device
// Arbitrary request sequences on one handle of the control device: writes,
// reads, device-control requests of the CAPI road (and one unknown code)
// with arbitrary inputs and output sizes, and cleanups. Byte 0 bit 0
// registers a valid application first, so that the put and get roads run
// behind the checks. Every request completes by the close; the close
// leaves no application and no handle record behind.
//
// The input after byte 0 is a series of requests {u8 kind, u8 code index,
// u16 output length, u16 input length, input bytes}.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "morvane/capi/applic.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/ioctlnt.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/wdm.h"
#include "tests/fuzz/request_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint32_t kCodes[] = {
    IOCTL_CAPI_REGISTER,        IOCTL_CAPI11_REGISTER, IOCTL_CAPI_NT_REGISTER, IOCTL_CAPI_RELEASE,
    IOCTL_CAPI_NT_RELEASE,      IOCTL_CAPI_PUT_MESSAGE, IOCTL_CAPI_GET_MESSAGE, IOCTL_CAPI_WAIT_FOR_SIGNAL,
    IOCTL_CAPI_KERNEL_PUT_MESSAGE, CapiIoctl(0x8FF),
};

platform::DRIVER_OBJECT g_driver;

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  morvane::testing_support::StartInlineRuntime();
  for (auto& dispatch : g_driver.MajorFunction) dispatch = DispatchIrp;
  Check(CreateCapiControlDevice(&g_driver, "CAPIFUZZ") != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 1) return 0;
  platform::FILE_OBJECT* file = nullptr;
  Check(platform::IoOpenDevice("\\DosDevices\\CAPIFUZZ", &file) == platform::STATUS_SUCCESS);
  testing_support::RequestSequence requests(file);
  requests.Send(platform::IRP_MJ_CREATE, 0, nullptr, 0, 0);
  if (data[0] & 1) {
    const uint32_t values[4] = {1024, 2, 7, 256};
    requests.Send(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_REGISTER, reinterpret_cast<const uint8_t*>(values),
                  sizeof values, 8);
  }
  size_t at = 1;
  testing_support::FuzzRequest r;
  while (requests.Count() < 64 && testing_support::NextFuzzRequest(data, size, &at, &r)) {
    const uint32_t code = kCodes[r.codeIndex % (sizeof kCodes / sizeof kCodes[0])];
    switch (r.kind % 4) {
      case 0:
        requests.Send(platform::IRP_MJ_WRITE, 0, r.input, r.inputLength, 0);
        break;
      case 1:
        requests.Send(platform::IRP_MJ_READ, 0, nullptr, 0, r.outputLength);
        break;
      case 2:
        requests.Send(platform::IRP_MJ_DEVICE_CONTROL, code, r.input, r.inputLength, r.outputLength);
        break;
      default:
        requests.Send(platform::IRP_MJ_CLEANUP, 0, nullptr, 0, 0);
        break;
    }
  }
  requests.Send(platform::IRP_MJ_CLEANUP, 0, nullptr, 0, 0);
  requests.Send(platform::IRP_MJ_CLOSE, 0, nullptr, 0, 0);
  platform::IoCloseFileObject(file);
  Check(requests.AllCompleted());
  Check(LiveApplicationHandles() == 0);
  Check(ApplicationMap.Count() == 0);
  return 0;
}
