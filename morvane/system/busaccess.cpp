// The bus operations of a board's OSDevice and the USB operations of
// HardwareAdapter that the board drivers call.
#include <cstring>

#include "morvane/adapter/virtadap.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/initwdm.h"
#include "morvane/system/usbpipe.h"
#include "platform/bus.h"
#include "platform/event.h"

namespace morvane {

using namespace platform;

namespace {

// Contiguous memory must lie where a 32-bit bus master reaches it.
constexpr uint64_t kHighestDmaAddress = 0xFFFFFFFF;
constexpr uint32_t kCommonBufferSlack = 4096;

NTSTATUS ConfigRequestDone(DEVICE_OBJECT*, IRP* irp, void* context) {
  // The request is ours from its first location on: there is no location
  // above to mark unless the IRP has one.
  if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
  static_cast<KEvent*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A board's device is told whether applications use its adapter: without
// any, a wait-wake request of the device has nothing left to wake for.
void CancelWaitWakeWhenUnused(DeviceBase* device, bool inUse) {
  auto* board = dynamic_cast<OSDevice*>(device);
  if (!board || inUse) return;
  if (IRP* waitWake = board->WaitWakeIrp()) IoCancelIrp(waitWake);
}

// Raised vectors of the bus reach the connected service routines.
[[maybe_unused]] const bool g_busHooksInstalled = [] {
  HardwareAdapter::SetDeviceUseHook(&CancelWaitWakeWhenUnused);
  SetInterruptDelivery(&RaiseInterrupt);
  return true;
}();

OSDevice* BoardDevice(DeviceBase* device) { return dynamic_cast<OSDevice*>(device); }

}  // namespace

// ---------------------------------------------------------------------------
// OSDevice

NTSTATUS OSDevice::SendConfigRequest(uint8_t minor, void* buffer, uint32_t offset, uint32_t length) {
  DEVICE_OBJECT* pdo = PhysicalDeviceObject();
  if (!pdo || KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
  IRP* irp = IoAllocateIrp(pdo->StackSize);
  // Plug-and-play requests start out unanswered.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  SetReadWriteConfigArgs(next, {PCI_WHICHSPACE_CONFIG, buffer, offset, length});
  KEvent done(EventType::Notification, false);
  IoSetCompletionRoutine(irp, ConfigRequestDone, &done, true, true, true);
  // The completion routine signals in every case, pending or not.
  IoCallDriver(pdo, irp);
  done.Wait();
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

void OSDevice::ReadConfigSpace(void* buffer, uint32_t offset, uint32_t length) {
  if (!buffer || length == 0) return;
  const NTSTATUS status = SendConfigRequest(IRP_MN_READ_CONFIG, buffer, offset, length);
  if (NT_SUCCESS(status)) return;
  // What a missing function gives, never stale bytes that pass as read.
  std::memset(buffer, 0xFF, length);
  Trace(TRACE_TEXT, "%p: ReadConfigSpace %D/%D failed %D", this, offset, length, uint32_t(status));
}

void OSDevice::WriteConfigSpace(const void* buffer, uint32_t offset, uint32_t length) {
  if (!buffer || length == 0) return;
  const NTSTATUS status = SendConfigRequest(IRP_MN_WRITE_CONFIG, const_cast<void*>(buffer), offset, length);
  if (!NT_SUCCESS(status))
    Trace(TRACE_TEXT, "%p: WriteConfigSpace %D/%D failed %D", this, offset, length, uint32_t(status));
}

bool OSDevice::AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) {
  if (!buffer) return false;
  *buffer = CommonBuffer{};
  if (size > UINT32_MAX - kCommonBufferSlack) return false;
  void* memory = MmAllocateContiguousMemory(size_t(size) + kCommonBufferSlack, kHighestDmaAddress);
  if (!memory) return false;
  buffer->address = memory;
  buffer->allocation = memory;
  buffer->physical = uint32_t(MmGetPhysicalAddress(memory));
  return true;
}

void OSDevice::FreeCommonBuffer(CommonBuffer* buffer) {
  if (!buffer || !buffer->allocation) return;
  MmFreeContiguousMemory(buffer->allocation);
  *buffer = CommonBuffer{};
}

// ---------------------------------------------------------------------------
// HardwareAdapter: the USB operations of the board drivers

NTSTATUS HardwareAdapter::UsbStart(uint8_t interfaceNumber, uint8_t alternate) {
  OSDevice* device = BoardDevice(BusAccess());
  return device ? device->Usb().USBStartDevice(interfaceNumber, alternate) : STATUS_UNSUCCESSFUL;
}

NTSTATUS HardwareAdapter::UsbStop() {
  OSDevice* device = BoardDevice(BusAccess());
  return device ? device->Usb().USBStopDevice() : STATUS_UNSUCCESSFUL;
}

NTSTATUS HardwareAdapter::UsbRequest(const void* data, uint32_t length, uint8_t request, uint16_t value,
                                     uint16_t index, bool wait) {
  OSDevice* device = BoardDevice(BusAccess());
  return device ? device->Usb().USBRequest(data, length, request, value, index, wait) : STATUS_UNSUCCESSFUL;
}

USBPipe* HardwareAdapter::OpenPipe(uint8_t endpointAddress, uint16_t packetLength, uint16_t packetsPerRequest,
                                   void* context, void (*callback)(void* context)) {
  OSDevice* device = BoardDevice(BusAccess());
  return device ? device->Usb().OpenPipe(endpointAddress, packetLength, packetsPerRequest, context, callback)
                : nullptr;
}

}  // namespace morvane
