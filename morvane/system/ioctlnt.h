// The CAPI control device: "\Device\<name>" with the link
// "\DosDevices\<name>", through which the programs and kernel-mode CAPI
// clients reach the driver. It lives while its creator (the enumerator) or
// any open handle holds it. Its request table starts here with opening and
// closing handles; the CAPI requests of a handle's application join it
// with the CAPI application layer.
#pragma once
#include <atomic>
#include <cstdint>

#include "morvane/orlune/allocate.h"
#include "morvane/system/ntdevice.h"
#include "platform/wdm.h"

namespace morvane {

// Device-control codes: device type 0x8001, buffered.
constexpr uint32_t CapiIoctl(uint32_t function) {
  return platform::CTL_CODE(0x8001, function, platform::METHOD_BUFFERED, platform::FILE_ANY_ACCESS);
}
constexpr uint32_t IOCTL_CAPI_NT_REGISTER = CapiIoctl(0x801);
constexpr uint32_t IOCTL_CAPI_NT_RELEASE = CapiIoctl(0x802);
constexpr uint32_t IOCTL_CAPI_KERNEL_PUT_MESSAGE = CapiIoctl(0x803);
constexpr uint32_t IOCTL_CAPI_KERNEL_GET_MESSAGE = CapiIoctl(0x804);
constexpr uint32_t IOCTL_CAPI_GET_BANNER = CapiIoctl(0x805);
constexpr uint32_t IOCTL_CAPI_GET_VERSION_2 = CapiIoctl(0x806);  // version, second code
constexpr uint32_t IOCTL_CAPI_GET_SERIAL = CapiIoctl(0x807);     // serial number, default controller 1
constexpr uint32_t IOCTL_CAPI_GET_PROFILE_64 = CapiIoctl(0x808);  // the 64-byte profile
constexpr uint32_t IOCTL_CAPI_REGISTER = CapiIoctl(0x810);
constexpr uint32_t IOCTL_CAPI_RELEASE = CapiIoctl(0x811);
constexpr uint32_t IOCTL_CAPI_PUT_MESSAGE = CapiIoctl(0x812);
constexpr uint32_t IOCTL_CAPI_GET_MESSAGE = CapiIoctl(0x813);
constexpr uint32_t IOCTL_CAPI_GET_MANUFACTURER = CapiIoctl(0x814);
constexpr uint32_t IOCTL_CAPI_GET_VERSION = CapiIoctl(0x815);
constexpr uint32_t IOCTL_CAPI_GET_SERIAL_NUMBER = CapiIoctl(0x816);
constexpr uint32_t IOCTL_CAPI_GET_PROFILE = CapiIoctl(0x817);
constexpr uint32_t IOCTL_CAPI_READ_TRACE = CapiIoctl(0x818);
constexpr uint32_t IOCTL_CAPI_WAIT_FOR_SIGNAL = CapiIoctl(0x819);
constexpr uint32_t IOCTL_CAPI_INSTALLED = CapiIoctl(0x81A);
constexpr uint32_t IOCTL_CAPI_GET_MODELS = CapiIoctl(0x81B);
constexpr uint32_t IOCTL_CAPI11_GET_VERSION_STRING = CapiIoctl(0x81C);
constexpr uint32_t IOCTL_CAPI11_REGISTER = CapiIoctl(0x81D);
constexpr uint32_t IOCTL_CAPI_SET_ADAPTER_STATE = CapiIoctl(0x81E);
constexpr uint32_t IOCTL_CAPI_READ_CONFIG_SPACE = CapiIoctl(0x820);
constexpr uint32_t IOCTL_CAPI_WRITE_CONFIG_SPACE = CapiIoctl(0x821);
constexpr uint32_t IOCTL_CAPI_BOOT_DSP = CapiIoctl(0x822);
constexpr uint32_t IOCTL_CAPI_READ_EEPROM = CapiIoctl(0x823);
constexpr uint32_t IOCTL_CAPI_WRITE_EEPROM = CapiIoctl(0x824);
constexpr uint32_t IOCTL_CAPI_READ_KERNEL_MEMORY = CapiIoctl(0x825);
constexpr uint32_t IOCTL_CAPI_WRITE_KERNEL_MEMORY = CapiIoctl(0x826);
constexpr uint32_t IOCTL_CAPI_LIST_APPLICATIONS = CapiIoctl(0x827);
constexpr uint32_t IOCTL_CAPI_LIST_CONTROLLERS = CapiIoctl(0x828);
constexpr uint32_t IOCTL_CAPI_UNSUPPORTED = CapiIoctl(0x829);
constexpr uint32_t IOCTL_CAPI_GET_CONFIGURATION = CapiIoctl(0x830);
constexpr uint32_t IOCTL_CAPI_SET_CONFIGURATION = CapiIoctl(0x831);
constexpr uint32_t IOCTL_CAPI_GET_APP_FLAGS = CapiIoctl(0x833);
constexpr uint32_t IOCTL_CAPI_SET_APP_FLAGS = CapiIoctl(0x834);
constexpr uint32_t IOCTL_CAPI_CLEAR_APP_FLAGS = CapiIoctl(0x835);
constexpr uint32_t IOCTL_CAPI_SET_TRACE_LEVEL = CapiIoctl(0x836);
constexpr uint32_t IOCTL_CAPI_READ_STATUS = CapiIoctl(0x837);

// CAPI info values as operating-system status codes, for the requests whose
// answer is a status (kernel clients, the older register): 17 pairs and the
// end row {0, STATUS_INVALID_PARAMETER}, whose status every other info gets.
struct CapiInfoStatus {
  uint32_t info;
  NTSTATUS status;
};
extern const CapiInfoStatus CapiInfoStatusTable[18];
NTSTATUS CapiInfoToStatus(uint32_t info);

class CapiControlDevice : public DriverDevice, public HeapObject {
 public:
  static constexpr uint32_t kDeviceType = 0x2A;
  // "\DosDevices\" and a device name of at most 16 bytes, with room to spare.
  static constexpr size_t kMaxLinkName = 64;

  ~CapiControlDevice() override;

  const IrpDispatchTable* GetDispatchTable() const override { return &kDispatchTable; }

  // One reference for the creator and one per open handle; the last
  // release destroys the device, its link and its device object.
  void AddRef() { references_.fetch_add(1); }
  void Release();
  int32_t References() const { return references_.load(); }
  const char* LinkName() const { return linkName_; }

  static const IrpDispatchRow CapiIoctlTable[];
  static const IrpDispatchTable kDispatchTable;

 protected:
  void CapiCreate(IrpContext& context);
  void CapiCleanup(IrpContext& context);
  void CapiClose(IrpContext& context);

 private:
  friend CapiControlDevice* CreateCapiControlDevice(DRIVER_OBJECT* driverObject, const char* deviceName);
  CapiControlDevice(DEVICE_OBJECT* deviceObject, const char* linkName);

  char linkName_[kMaxLinkName];
  std::atomic<int32_t> references_{1};
};

// Creates "\Device\<deviceName>" (device type 0x2A, FILE_DEVICE_SECURE_OPEN,
// not exclusive, direct I/O) with its object and the link
// "\DosDevices\<deviceName>". None when the device object cannot be created
// or the name does not fit.
CapiControlDevice* CreateCapiControlDevice(DRIVER_OBJECT* driverObject, const char* deviceName);

}  // namespace morvane
