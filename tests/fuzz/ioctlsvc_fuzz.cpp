// ctest-labels: device
// The service requests of the control device on arbitrary input and output
// sizes and bytes, from any kind of peer, with a loopback adapter in place.
// Byte 0 chooses the request, byte 1 the peer, bytes 2-4 the output length;
// the rest is the input. No request may answer more than its output holds,
// touch bytes beyond its buffer, or fail with a status of its own making.
// Writing driver memory is left out: its purpose is to change what lies in
// a heap block, which a fuzzer must not do to its own heap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/ioctlnt.h"
#include "morvane/system/ioctlsvc.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using namespace morvane::testing;

void Check(bool ok) {
  if (!ok) std::abort();
}

class ServiceDevice : public DriverDevice, public HeapObject {
 public:
  const IrpDispatchTable* GetDispatchTable() const override { return &CapiServiceTable; }
};

// The immediate rows (queued ones need the request work item).
constexpr uint32_t kCodes[] = {
    IOCTL_CAPI_GET_BANNER,        IOCTL_CAPI_GET_VERSION_2,        IOCTL_CAPI_GET_SERIAL,
    IOCTL_CAPI_GET_PROFILE_64,    IOCTL_CAPI_GET_MANUFACTURER,     IOCTL_CAPI_GET_VERSION,
    IOCTL_CAPI_GET_SERIAL_NUMBER, IOCTL_CAPI_GET_PROFILE,          IOCTL_CAPI_READ_TRACE,
    IOCTL_CAPI_SET_TRACE_LEVEL,   IOCTL_CAPI_READ_STATUS,          IOCTL_CAPI_INSTALLED,
    IOCTL_CAPI_GET_MODELS,        IOCTL_CAPI11_GET_VERSION_STRING, IOCTL_CAPI_SET_ADAPTER_STATE,
    IOCTL_CAPI_READ_CONFIG_SPACE, IOCTL_CAPI_WRITE_CONFIG_SPACE,   IOCTL_CAPI_BOOT_DSP,
    IOCTL_CAPI_READ_EEPROM,       IOCTL_CAPI_WRITE_EEPROM,         IOCTL_CAPI_READ_KERNEL_MEMORY,
    IOCTL_CAPI_UNSUPPORTED,       IOCTL_CAPI_GET_CONFIGURATION,
};

constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;

ServiceDevice* g_device = nullptr;

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  using namespace morvane::testing;
  morvane::testing_support::StartInlineRuntime();
  static ScopedFactories factories({kModelRowLoopbackBri}, VirtualTestFactory);
  BuildLimits() = TestBuildLimits{};
  BuildLimits().maxChannels = 2;
  BuildLimits().maxAdapters = 2;
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                           AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, 0, 0, {CapiLine({}, 2)})});
  Check(ApplyConfiguration(block.data(), block.size()));
  g_device = new (MORVANE_HERE) ServiceDevice;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (!g_device) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 5) return 0;
  const uint32_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const uint32_t outputLength = (uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16) % 40000;
  const uint8_t* input = data + 5;
  const uint32_t inputLength = uint32_t(size - 5);

  // The system buffer: max(input, output) bytes holding the input, with a
  // guard behind it.
  const size_t bufferLength = inputLength > outputLength ? inputLength : outputLength;
  std::vector<uint8_t> buffer(bufferLength + kGuard, kGuardByte);
  if (inputLength) std::memcpy(buffer.data(), input, inputLength);

  platform::FILE_OBJECT file;
  file.Credentials.Known = (data[1] & 3) != 0;
  file.Credentials.UserId = (data[1] & 3) == 2 ? 65534 : 0;
  platform::IRP irp;
  irp.AssociatedIrp.SystemBuffer = bufferLength ? buffer.data() : nullptr;
  irp.Flags = platform::IRP_BUFFERED_IO;
  platform::IO_STACK_LOCATION* stack = platform::IoGetCurrentIrpStackLocation(&irp);
  stack->MajorFunction = platform::IRP_MJ_DEVICE_CONTROL;
  stack->FileObject = &file;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  g_device->Dispatch(&irp);

  const platform::NTSTATUS status = irp.IoStatus.Status;
  Check(status == platform::STATUS_SUCCESS || status == platform::STATUS_INVALID_PARAMETER ||
        status == platform::STATUS_INSUFFICIENT_RESOURCES || status == platform::STATUS_ACCESS_DENIED ||
        status == platform::STATUS_OBJECT_NAME_NOT_FOUND);
  Check(irp.IoStatus.Information <= outputLength);
  if (status != platform::STATUS_SUCCESS) Check(irp.IoStatus.Information == 0);
  for (size_t i = bufferLength; i < buffer.size(); ++i) Check(buffer[i] == kGuardByte);
  // Trace flags set by the input must not leak into the next run.
  SetTraceFlags(0);
  return 0;
}
