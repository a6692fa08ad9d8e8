#include "morvane/system/ioctlnt.h"

#include <cstring>
#include <new>

#include "morvane/orlune/trace.h"

namespace morvane {

static_assert(IOCTL_CAPI_NT_REGISTER == 0x80012004);
static_assert(IOCTL_CAPI_KERNEL_PUT_MESSAGE == 0x8001200C);
static_assert(IOCTL_CAPI_REGISTER == 0x80012040);
static_assert(IOCTL_CAPI_WAIT_FOR_SIGNAL == 0x80012064);
static_assert(IOCTL_CAPI_GET_CONFIGURATION == 0x800120C0);
static_assert(IOCTL_CAPI_READ_STATUS == 0x800120DC);

const CapiInfoStatus CapiInfoStatusTable[18] = {
    {0x1001, platform::STATUS_TOO_MANY_SESSIONS},
    {0x1002, platform::STATUS_INVALID_PARAMETER},
    {0x1004, platform::STATUS_BUFFER_TOO_SMALL},
    {0x1005, platform::STATUS_NOT_SUPPORTED},
    {0x1007, platform::STATUS_NETWORK_BUSY},
    {0x1008, platform::STATUS_INSUFFICIENT_RESOURCES},
    {0x100A, platform::STATUS_SERVER_DISABLED},
    {0x100B, platform::STATUS_SERVER_NOT_DISABLED},
    {0x1101, platform::STATUS_INVALID_HANDLE},
    {0x1102, platform::STATUS_ILLEGAL_FUNCTION},
    {0x1103, platform::STATUS_TOO_MANY_COMMANDS},
    {0x1105, platform::STATUS_DATA_OVERRUN},
    {0x1106, platform::STATUS_INVALID_PARAMETER},
    {0x1107, platform::STATUS_DEVICE_BUSY},
    {0x1108, platform::STATUS_INSUFFICIENT_RESOURCES},
    {0x110A, platform::STATUS_SERVER_DISABLED},
    {0x110B, platform::STATUS_SERVER_NOT_DISABLED},
    {0, platform::STATUS_INVALID_PARAMETER},
};

NTSTATUS CapiInfoToStatus(uint32_t info) {
  const CapiInfoStatus* row = CapiInfoStatusTable;
  while (row->info != 0 && row->info != info) ++row;
  return row->status;
}

// ---------------------------------------------------------------------------

const IrpDispatchRow CapiControlDevice::CapiIoctlTable[] = {
    Row<&CapiControlDevice::CapiCreate>(platform::IRP_MJ_CREATE, kAnyCode, kQueued),
    Row<&CapiControlDevice::CapiCleanup>(platform::IRP_MJ_CLEANUP, kAnyCode, kQueued),
    Row<&CapiControlDevice::CapiClose>(platform::IRP_MJ_CLOSE, kAnyCode, kQueued),
    EndOfTable(),
};
const IrpDispatchTable CapiControlDevice::kDispatchTable = {&DriverDevice::kDispatchTable,
                                                            CapiControlDevice::CapiIoctlTable};

CapiControlDevice* CreateCapiControlDevice(DRIVER_OBJECT* driverObject, const char* deviceName) {
  char deviceNameText[CapiControlDevice::kMaxLinkName];
  char linkName[CapiControlDevice::kMaxLinkName];
  const size_t length = std::strlen(deviceName);
  if (length == 0 || length + std::strlen("\\DosDevices\\") >= sizeof(linkName)) return nullptr;
  std::strcpy(deviceNameText, "\\Device\\");
  std::strcat(deviceNameText, deviceName);
  std::strcpy(linkName, "\\DosDevices\\");
  std::strcat(linkName, deviceName);

  DEVICE_OBJECT* deviceObject = nullptr;
  if (platform::IoCreateDevice(driverObject, 0, deviceNameText, CapiControlDevice::kDeviceType,
                               platform::FILE_DEVICE_SECURE_OPEN, false, &deviceObject) != platform::STATUS_SUCCESS)
    return nullptr;
  deviceObject->Flags |= platform::DO_DIRECT_IO;
  auto* device = new (MORVANE_HERE) CapiControlDevice(deviceObject, linkName);
  if (!device) {
    platform::IoDeleteDevice(deviceObject);
    return nullptr;
  }
  const NTSTATUS status = platform::IoCreateSymbolicLink(linkName, deviceNameText);
  if (status != platform::STATUS_SUCCESS) {
    // Without its link nobody can open the device; the object stays for its
    // creator to release, and the destructor must not delete a link that
    // belongs to another.
    Trace(TRACE_TEXT, "IoCreateSymbolicLink %s failed: %D", linkName, uint32_t(status));
    device->linkName_[0] = 0;
  }
  return device;
}

CapiControlDevice::CapiControlDevice(DEVICE_OBJECT* deviceObject, const char* linkName) : DriverDevice(deviceObject) {
  std::strcpy(linkName_, linkName);
}

CapiControlDevice::~CapiControlDevice() {
  if (linkName_[0]) platform::IoDeleteSymbolicLink(linkName_);
}

void CapiControlDevice::Release() {
  if (references_.fetch_sub(1) == 1) delete this;
}

void CapiControlDevice::CapiCreate(IrpContext& /*context*/) { AddRef(); }

// Nothing waits on a handle that has no application.
void CapiControlDevice::CapiCleanup(IrpContext& /*context*/) {}

void CapiControlDevice::CapiClose(IrpContext& /*context*/) { Release(); }

}  // namespace morvane
