// The plug-and-play manager's side that a function or bus driver sees: the
// properties of a physical device object (description, hardware id, driver
// key, location), the requests that query ids, texts, relations and bus
// information, the resources handed over at start, and the call by which a
// bus driver says that its children changed.
//
// The host's device manager plays the bus: it creates the physical device
// objects, gives them their properties, calls the driver's AddDevice, starts
// the stacks, and answers IoInvalidateDeviceRelations by querying the bus
// relations of the device again.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ntstatus.h"
#include "platform/registry.h"
#include "platform/wdm.h"

namespace platform {

// Minor functions of plug and play beyond those of wdm.h.
constexpr uint8_t IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr uint8_t IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr uint8_t IRP_MN_QUERY_ID = 0x13;
constexpr uint8_t IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr uint8_t IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr uint8_t IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;

enum DEVICE_RELATION_TYPE : uint32_t { BusRelations = 0, TargetDeviceRelation = 4 };
enum BUS_QUERY_ID_TYPE : uint32_t { BusQueryDeviceID = 0, BusQueryHardwareIDs = 1, BusQueryCompatibleIDs = 2,
                                    BusQueryInstanceID = 3 };
enum DEVICE_TEXT_TYPE : uint32_t { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 };

// Paged pool, tag "PnpR": what the query answers hand to the manager, which
// frees them with FreePnpAnswer.
struct DEVICE_RELATIONS {
  uint32_t Count;
  DEVICE_OBJECT* Objects[1];  // Count entries
};
DEVICE_RELATIONS* AllocateDeviceRelations(uint32_t count);
// A wide answer text (ids, device texts): the characters and two zeros.
char16_t* AllocateWideAnswer(std::string_view text);
void FreePnpAnswer(void* answer);

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
struct PNP_BUS_INFORMATION {
  GUID BusTypeGuid;
  uint32_t LegacyBusType;
  uint32_t BusNumber;
};
constexpr uint32_t PNPBus = 15;
PNP_BUS_INFORMATION* AllocateBusInformation();

// The arguments of the plug-and-play queries, where the system keeps them in
// the stack location.
inline DEVICE_RELATION_TYPE QueryRelationsType(const IO_STACK_LOCATION* stack) {
  return DEVICE_RELATION_TYPE(uintptr_t(stack->Parameters.Others.Argument1));
}
inline BUS_QUERY_ID_TYPE QueryIdType(const IO_STACK_LOCATION* stack) {
  return BUS_QUERY_ID_TYPE(uintptr_t(stack->Parameters.Others.Argument1));
}
inline DEVICE_TEXT_TYPE QueryTextType(const IO_STACK_LOCATION* stack) {
  return DEVICE_TEXT_TYPE(uintptr_t(stack->Parameters.Others.Argument1));
}

// Resources of a started device (the translated list of IRP_MN_START_DEVICE
// lies at Parameters.Others.Argument2).
enum CM_RESOURCE_TYPE : uint8_t { CmResourceTypePort = 1, CmResourceTypeInterrupt = 2, CmResourceTypeMemory = 3 };
enum CM_SHARE_DISPOSITION : uint8_t { CmResourceShareDeviceExclusive = 1, CmResourceShareShared = 3 };
constexpr uint16_t CM_RESOURCE_INTERRUPT_LATCHED = 1;  // Flags of an interrupt; else level-sensitive
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  uint8_t Type;
  uint8_t ShareDisposition;
  uint16_t Flags;
  uint64_t Start;     // port or physical memory address
  uint32_t Length;
  uint32_t Vector;    // interrupts: the vector, its level and processors
  uint32_t Level;
  uint64_t Affinity;
};
struct CM_RESOURCE_LIST {
  uint32_t Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR Descriptors[8];
};
inline const CM_RESOURCE_LIST* TranslatedResources(const IO_STACK_LOCATION* stack) {
  return static_cast<const CM_RESOURCE_LIST*>(stack->Parameters.Others.Argument2);
}

// Properties of a physical device object.
enum DEVICE_REGISTRY_PROPERTY : uint32_t {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyLocationInformation = 10,
};
// The property as a wide text with its zero. STATUS_BUFFER_TOO_SMALL (with
// the length needed) when it does not fit, STATUS_INVALID_DEVICE_REQUEST
// for an object the manager does not know, STATUS_OBJECT_NAME_NOT_FOUND
// for a property it does not have.
NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* physicalDeviceObject, DEVICE_REGISTRY_PROPERTY property,
                             uint32_t bufferLength, void* buffer, uint32_t* resultLength);
// The manager's side: sets a property (8-bit text, widened) or forgets all
// of an object's properties.
void PnpSetDeviceProperty(DEVICE_OBJECT* physicalDeviceObject, DEVICE_REGISTRY_PROPERTY property,
                          std::string_view text);
void PnpForgetDevice(DEVICE_OBJECT* physicalDeviceObject);

// The registry keys the manager keeps for a physical device object, as
// IoOpenDeviceRegistryKey opens them (keys below HKEY_LOCAL_MACHINE):
// - PLUGPLAY_REGKEY_DEVICE, its hardware key
//   "System\CurrentControlSet\Enum\<instance path>\Device Parameters";
//   the instance path is what PnpSetInstancePath gave, else the hardware id;
// - PLUGPLAY_REGKEY_DRIVER, its software key
//   "System\CurrentControlSet\Control\Class\<driver key name>".
// The manager made them when it installed the device, so they are created
// on first use. STATUS_INVALID_DEVICE_REQUEST for an object the manager
// does not know, STATUS_INVALID_PARAMETER for another key type,
// STATUS_OBJECT_NAME_NOT_FOUND when the object has no name for the key.
constexpr uint32_t PLUGPLAY_REGKEY_DEVICE = 1;
constexpr uint32_t PLUGPLAY_REGKEY_DRIVER = 2;
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* physicalDeviceObject, uint32_t keyType, uint32_t desiredAccess,
                                 RegistryKey* key);
// The manager's side: the device instance path of an object (for example
// "ROOT\VELMORA\0000").
void PnpSetInstancePath(DEVICE_OBJECT* physicalDeviceObject, std::string_view path);

// A bus driver's children changed. The manager's observer (one at a time)
// is called in the caller's thread; without one nothing happens.
void IoInvalidateDeviceRelations(DEVICE_OBJECT* physicalDeviceObject, DEVICE_RELATION_TYPE type);
using RelationsObserver = std::function<void(DEVICE_OBJECT* physicalDeviceObject, DEVICE_RELATION_TYPE type)>;
void SetRelationsObserver(RelationsObserver observer);
// Calls of IoInvalidateDeviceRelations so far (tests).
uint64_t InvalidatedRelations();

// Device memory of a board: a simulated board registers its memory windows
// by bus address; MmMapIoSpace gives the mapped address inside one, or none.
void* MmMapIoSpace(uint64_t physicalAddress, uint32_t length);
void MmUnmapIoSpace(void* address, uint32_t length);
void PnpRegisterDeviceMemory(uint64_t physicalAddress, void* memory, uint32_t length);
void PnpUnregisterDeviceMemory(uint64_t physicalAddress);

}  // namespace platform
