// The system's driver, device and request objects as the driver sees them:
// the driver object that receives the entry points, the device objects the
// driver creates, and the request packet (IRP) that carries every call into a
// device. Only what the driver reads and writes is here; the request layer of
// the host fills IRPs and learns of their completion through the completion
// routine.
#pragma once
#include <cstdint>

#include "platform/ntstatus.h"

namespace platform {

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;

// Major function codes of the requests the driver serves.
constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr uint8_t IRP_MJ_SET_INFORMATION = 0x06;
constexpr uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr uint8_t IRP_MJ_SHUTDOWN = 0x10;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_POWER = 0x16;
constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr uint8_t IRP_MJ_PNP = 0x1B;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Priority boost of IoCompleteRequest; the host has no scheduler to tell.
constexpr int8_t IO_NO_INCREMENT = 0;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driverObject);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject);

struct DRIVER_EXTENSION {
  DRIVER_OBJECT* DriverObject = nullptr;
  PDRIVER_ADD_DEVICE AddDevice = nullptr;
};

// One per loaded image; the host owns it for the driver's lifetime.
struct DRIVER_OBJECT {
  DRIVER_OBJECT() { Extension.DriverObject = this; }
  DRIVER_OBJECT(const DRIVER_OBJECT&) = delete;
  DRIVER_OBJECT& operator=(const DRIVER_OBJECT&) = delete;

  DEVICE_OBJECT* DeviceObject = nullptr;  // first of the driver's devices
  DRIVER_EXTENSION* DriverExtension = &Extension;
  PDRIVER_UNLOAD DriverUnload = nullptr;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};

 private:
  DRIVER_EXTENSION Extension;
};

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject = nullptr;  // the driver that created it
  DEVICE_OBJECT* NextDevice = nullptr;    // next device of the same driver
  void* DeviceExtension = nullptr;
  uint32_t DeviceType = 0;
  uint32_t Characteristics = 0;
  uint32_t Flags = 0;
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status = STATUS_SUCCESS;
  uint64_t Information = 0;
};

// The request as the current driver sees it. The parameters of the single
// request kinds join here as the request layer needs them.
struct IO_STACK_LOCATION {
  uint8_t MajorFunction = 0;
  uint8_t MinorFunction = 0;
  DEVICE_OBJECT* DeviceObject = nullptr;
};

using PIO_COMPLETION = void (*)(IRP* irp, void* context);

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  bool PendingReturned = false;
  // Called once by IoCompleteRequest; the IRP belongs to its issuer again
  // from then on.
  PIO_COMPLETION CompletionRoutine = nullptr;
  void* CompletionContext = nullptr;
  // A driver that does not pass requests down needs a single location.
  IO_STACK_LOCATION Stack;
  IO_STACK_LOCATION* CurrentStackLocation = &Stack;

  IRP() = default;
  IRP(const IRP&) = delete;
  IRP& operator=(const IRP&) = delete;
};

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return irp->CurrentStackLocation; }

inline void IoCompleteRequest(IRP* irp, int8_t /*priorityBoost*/) {
  if (irp->CompletionRoutine) irp->CompletionRoutine(irp, irp->CompletionContext);
}

// Older systems required a power request's owner to let the next one start;
// the host's power requests are not serialised, so there is nothing to start.
inline void PoStartNextPowerIrp(IRP* /*irp*/) {}

}  // namespace platform
