// Driver entry and unload: what happens between the system's call of the
// entry point and the return from the unload routine.
//
// The first DriverEntry reads the two debug values of the service key,
// creates the driver heap and the trace ring, runs the global constructors of
// the constructor table (which start WorkerThread, create the runtime's tasks
// and build the static objects of the driver, among them the one Driver
// object), and hands over to Driver::OnDriverEntry. Constructors that need
// clean-up register an exit function in ExitFuncs; unload runs them, most
// recent first, then frees the trace ring and the heap.
//
// Every request for one of the driver's device objects enters through the
// one dispatch routine, DispatchIrp, which finds the object's DriverDevice in
// DeviceMap.
#pragma once
#include <cstdint>

#include "morvane/orlune/map.h"
#include "morvane/orlune/xstring.h"
#include "morvane/system/ntdevice.h"
#include "platform/ntstatus.h"
#include "platform/wdm.h"

namespace morvane {

using platform::DEVICE_OBJECT;
using platform::DRIVER_OBJECT;
using platform::IRP;
using platform::NTSTATUS;

class RegistryIniHandler;

// Key: the address of a DEVICE_OBJECT; value: its DriverDevice (the device
// framework, morvane/system/ntdevice.h). DriverDevice construction enters
// it, destruction removes it. Used only under DriverLock.
extern OrderedMap DeviceMap;

// The driver-wide object that start-up hands over to. Its only instance is
// the concrete driver, built by a global constructor.
class Driver {
 public:
  // Becomes the driver instance; clears the unloading flag.
  Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Nonzero for success.
  virtual bool Init();
  virtual void Exit(DRIVER_OBJECT* driverObject);
  // Init, then 0, or STATUS_INSUFFICIENT_RESOURCES when Init failed.
  virtual NTSTATUS OnDriverEntry(DRIVER_OBJECT* driverObject, const UNICODE_STRING* registryPath);
  // Sets the unloading flag, then Exit.
  virtual void OnDriverUnload(DRIVER_OBJECT* driverObject);
  virtual NTSTATUS AddDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject);
  virtual ~Driver();
  // A new configuration block from the configuration tool.
  virtual void SetConfiguration(const uint8_t* block, uint32_t length);

  static Driver* Instance();
  // Set from OnDriverUnload on; periodic reports do nothing meanwhile.
  static bool Unloading();
};

// The driver-wide test flag: every new call reference starts from the lowest
// value while it is set.
extern uint32_t ConformanceTest;

// The device class key, below which the driver keeps its settings.
constexpr const char* kDeviceClassKey = "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Control\\Class";
constexpr const char* kDeviceClassName = "VELMORA";

// Entry points given to the system.
NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const UNICODE_STRING* registryPath);
void DriverUnload(DRIVER_OBJECT* driverObject);
NTSTATUS DispatchIrp(DEVICE_OBJECT* deviceObject, IRP* irp);
NTSTATUS DriverAddDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject);

// ExitFuncs: 128 slots filled from the top, run from slot 0 (the most recent
// registration) at unload. 0, or -1 when the table is full (the function is
// then not registered and its clean-up does not run).
constexpr int kExitFuncSlots = 128;
int RegisterExitFunc(void (*fn)());

// What start-up recorded.
DRIVER_OBJECT* TheDriverObject();
const UnicodeString& RegistryPath();  // the service key path
uint32_t OsMajorVersion();
uint32_t OsMinorVersion();
int32_t LoadCount();

// Placeholder for the fax modem receiver's map of saved receivers: the
// runtime's last constructor registers its clearing at unload.
extern OrderedMap SavedReceiverMap;

// Tests replace the constructor that builds the concrete driver (it must
// build a Driver and may register exit functions). Returns the one before;
// null restores the concrete driver.
using GlobalConstructor = void (*)();
GlobalConstructor SetDriverConstructorForTesting(GlobalConstructor constructor);

}  // namespace morvane

// The concrete driver (MorvaneDriver) and its devices.
#include "morvane/system/initwdm.h"
