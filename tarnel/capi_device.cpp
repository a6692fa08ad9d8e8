/*
 * Passes device calls to a control handle and reduces each outcome to a byte count, where 0 covers
 * failure as well as an empty result.
 */
#include "tarnel/capi_device.h"

#include <cstring>

#include "platform/ctlclient.h"

namespace tarnel {

uint32_t CapiIoctl(platform::ControlHandle* handle, uint32_t code, const void* input, uint32_t inputLength,
                   void* output, uint32_t outputLength) {
  if (handle == nullptr) {
    // Without a handle the output is zeroed, so a registration reads id 0 and starts no receive
    // thread.
    if (output != nullptr && outputLength != 0) std::memset(output, 0, outputLength);
    return 0;
  }
  uint32_t transferred = 0;
  platform::NTSTATUS status = handle->DeviceIoControl(code, input, inputLength, output, outputLength, &transferred);
  if (!platform::NT_SUCCESS(status)) return 0;
  // Callers send this many bytes from output, so a reported 12 for an 8-byte buffer becomes 8.
  return transferred <= outputLength ? transferred : outputLength;
}

namespace {

class ControlCapiDevice final : public CapiDevice {
 public:
  explicit ControlCapiDevice(std::unique_ptr<platform::ControlHandle> handle) : handle_(std::move(handle)) {}
  uint32_t Ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                 uint32_t outputLength) override {
    return CapiIoctl(handle_.get(), code, input, inputLength, output, outputLength);
  }

 private:
  std::unique_ptr<platform::ControlHandle> handle_;
};

}  // namespace

std::unique_ptr<CapiDevice> OpenCapiDevice() {
  std::unique_ptr<platform::ControlHandle> handle;
  // A failed open still yields a device object, whose calls all return 0.
  if (!platform::NT_SUCCESS(platform::OpenControlDevice(&handle))) handle.reset();
  return std::make_unique<ControlCapiDevice>(std::move(handle));
}

}  // namespace tarnel
