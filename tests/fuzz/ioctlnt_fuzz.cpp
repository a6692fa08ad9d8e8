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

struct Request {
  platform::IRP* irp = nullptr;
  std::vector<uint8_t> output;
  bool done = false;
};

void Done(platform::IRP*, void* context) { static_cast<Request*>(context)->done = true; }

void Settle() {
  for (int i = 0; i < 4; ++i) {
    platform::FlushWorkItems();
    while (RunReadyTasks()) {
    }
  }
}

platform::DRIVER_OBJECT g_driver;

void Send(platform::FILE_OBJECT* file, std::vector<std::unique_ptr<Request>>* requests, uint8_t major, uint32_t code,
          const uint8_t* input, uint32_t inputLength, uint32_t outputLength) {
  auto request = std::make_unique<Request>();
  request->output.resize(outputLength);
  request->irp =
      platform::IoBuildHandleRequest(file, major, code, input, inputLength, request->output.data(), outputLength);
  request->irp->CompletionRoutine = Done;
  request->irp->CompletionContext = request.get();
  platform::IoCallHandleDevice(file, request->irp);
  Settle();
  requests->push_back(std::move(request));
}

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
  std::vector<std::unique_ptr<Request>> requests;
  Send(file, &requests, platform::IRP_MJ_CREATE, 0, nullptr, 0, 0);
  if (data[0] & 1) {
    const uint32_t values[4] = {1024, 2, 7, 256};
    Send(file, &requests, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_REGISTER, reinterpret_cast<const uint8_t*>(values),
         sizeof values, 8);
  }
  size_t at = 1;
  while (at + 6 <= size && requests.size() < 64) {
    const uint8_t kind = data[at];
    const uint32_t code = kCodes[data[at + 1] % (sizeof kCodes / sizeof kCodes[0])];
    const uint32_t outputLength = uint32_t(data[at + 2] | data[at + 3] << 8);
    uint32_t inputLength = uint32_t(data[at + 4] | data[at + 5] << 8);
    at += 6;
    if (inputLength > size - at) inputLength = uint32_t(size - at);
    const uint8_t* input = data + at;
    at += inputLength;
    switch (kind % 4) {
      case 0:
        Send(file, &requests, platform::IRP_MJ_WRITE, 0, input, inputLength, 0);
        break;
      case 1:
        Send(file, &requests, platform::IRP_MJ_READ, 0, nullptr, 0, outputLength);
        break;
      case 2:
        Send(file, &requests, platform::IRP_MJ_DEVICE_CONTROL, code, input, inputLength, outputLength);
        break;
      default:
        Send(file, &requests, platform::IRP_MJ_CLEANUP, 0, nullptr, 0, 0);
        break;
    }
  }
  Send(file, &requests, platform::IRP_MJ_CLEANUP, 0, nullptr, 0, 0);
  Send(file, &requests, platform::IRP_MJ_CLOSE, 0, nullptr, 0, 0);
  platform::IoCloseFileObject(file);
  for (const auto& request : requests) {
    Check(request->done);
    platform::IoFreeIrp(request->irp);
  }
  Check(LiveApplicationHandles() == 0);
  Check(ApplicationMap.Count() == 0);
  return 0;
}
