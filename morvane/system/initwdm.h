// The concrete driver and the devices that plug and play creates.
//
// MorvaneDriver reads and stores the configuration block in the device class
// key, applies it and publishes the CAPI controllers for the CAPI library
// under Software\CAPI20. AddDevice builds an OSDevice for every adapter
// board (found by the CRC-16 of its device description in ModelTable) and
// one EnumeratorDevice for the root device whose hardware id has the CRC-16
// 0xF812. The enumerator creates the control device and one WanLineDevice
// for every line that has a RAS service; the WAN devices are records with
// their registry values (the network driver that runs them is not ours).
//
// Init, Exit, AddDevice and SetConfiguration hold the driver task for their
// whole work, so the protocol code never sees a half-applied block; the
// ones that change the block also hold the configuration gate exclusively,
// which the immediate service requests hold shared.
#pragma once
#include <cstdint>
#include <shared_mutex>

#include "morvane/adapter/adapter.h"
#include "morvane/core/x75.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/map.h"
#include "morvane/system/ntdevice.h"
#include "morvane/system/usbdevice.h"
#include "platform/pnp.h"
#include "platform/wdm.h"

namespace morvane {

class CapiControlDevice;
class EnumeratorDevice;
class RegistryIniHandler;

// Held shared by the immediate requests of the control device and
// exclusively while a configuration block is applied.
std::shared_mutex& ConfigurationGate();

// The CRC-16 of the enumerator's hardware id, and the id the driver host
// gives its root device.
inline constexpr uint16_t kEnumeratorHardwareIdCrc = 0xF812;
inline constexpr const char kEnumeratorHardwareId[] = "ROOT\\CAPIENUM&REV_7014";
inline constexpr const char kDefaultDeviceName[] = "CAPI201";
// The device name is a socket's file name and a registry key name: at most
// this many bytes.
inline constexpr size_t kMaxDeviceName = 16;

class MorvaneDriver : public Driver {
 public:
  // The 16-byte block used when none is stored: the global CAPI service and
  // the global RAS service.
  static constexpr uint32_t kDefaultBlockSize = 16;
  static constexpr uint32_t kMaxBlockSize = 32768;

  MorvaneDriver() = default;
  ~MorvaneDriver() override;

  // Reads "MultiUSB", "ConformanceTest" and "Configuration" of the device
  // class key and applies the stored block (or the default one); then
  // publishes the controllers. Always succeeds.
  bool Init() override;
  // Every adapter of the current block is shut down and the block freed.
  void Exit(DRIVER_OBJECT* driverObject) override;
  NTSTATUS AddDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject) override;
  // Stores and applies a block that ValidateConfigBlock accepts; refuses
  // (traced) any other without storing it.
  void SetConfiguration(const uint8_t* block, uint32_t length) override;

  uint32_t MultiUsb() const { return multiUsb_; }
  // The block in force (ApplyConfiguration keeps it).
  const uint8_t* ConfigurationBlock() const;
  uint32_t ConfigurationLength() const;

  EnumeratorDevice* Enumerator() const { return enumerator_; }
  void SetEnumerator(EnumeratorDevice* enumerator) { enumerator_ = enumerator; }

 private:
  void ReadClassValues(RegistryIniHandler& classKey);
  // Applies the stored block; false when none is stored or it is refused.
  bool ApplyStoredBlock(RegistryIniHandler& classKey);
  NTSTATUS AddBoard(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject, const ModelTableRow* row);
  NTSTATUS AddEnumerator(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject);
  // After a change of the block: stores it, publishes, updates the children.
  void ConfigurationChanged(RegistryIniHandler& classKey, bool store);

  uint32_t multiUsb_ = 0;
  EnumeratorDevice* enumerator_ = nullptr;
};

// The driver instance when it is the concrete driver, else none.
MorvaneDriver* TheMorvaneDriver();

// The constructor-table entry that builds the concrete driver.
void ConstructMorvaneDriver();

// Writes Software\CAPI20\<device name from its seventh character> with
// "NumberOfControllers" and per controller a subkey "n" with "Channels".
void PublishCapiControllers();

// The class key's "DeviceName" when it is a safe path component of at most
// kMaxDeviceName bytes; kDefaultDeviceName otherwise.
const char* ReadDeviceName(RegistryIniHandler& classKey, char (&buffer)[kMaxDeviceName + 1]);

// A property of a physical device object narrowed to 8-bit text; empty
// (traced) when it cannot be read.
void ReadDeviceProperty(DEVICE_OBJECT* physicalDeviceObject, platform::DEVICE_REGISTRY_PROPERTY property,
                        char* text, size_t size);

// ---------------------------------------------------------------------------
// OSDevice: the function device of one board.

class OSDevice : public WdmDevice, public DeviceBase {
 public:
  static constexpr size_t kMaxMappedRanges = 8;

  OSDevice(DEVICE_OBJECT* deviceObject, DEVICE_OBJECT* physicalDeviceObject, const AdapterContext& context);
  ~OSDevice() override;

  const IrpDispatchTable* GetDispatchTable() const override { return &kDispatchTable; }
  void OnPowerUp() override;
  void OnPowerDown() override;
  bool CanPowerDown() override;

  // The interrupt routine's service: the bound adapter's answer, false
  // without one.
  bool ServiceInterrupt();
  uint16_t PowerWord() const { return powerWord_; }

  // The board's interrupt, as found at start: connected and disconnected
  // for its adapter (the state is not looked at). Without an interrupt
  // among the resources, connecting fails.
  bool ConnectInterrupt(int32_t state) override;
  void DisconnectInterrupt(int32_t state) override;

  // Bus access (busaccess.cpp): configuration space through the physical
  // device object, DMA memory below 4 GB, and the board's USB side.
  void ReadConfigSpace(void* buffer, uint32_t offset, uint32_t length) override;
  void WriteConfigSpace(const void* buffer, uint32_t offset, uint32_t length) override;
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override;
  void FreeCommonBuffer(CommonBuffer* buffer) override;
  UsbDevice& Usb() { return usb_; }

  static const IrpDispatchTable kDispatchTable;

 private:
  static const IrpDispatchRow kRows[];
  platform::NTSTATUS SendConfigRequest(uint8_t minor, void* buffer, uint32_t offset, uint32_t length);
  void OnStartDevice(IrpContext& context);
  void OnStopDevice(IrpContext& context);
  void OnRemoveDevice(IrpContext& context);
  void OnQueryCapabilities(IrpContext& context);
  void ReadResources(const platform::CM_RESOURCE_LIST* list);
  void PassPowerWord(bool withBus);
  void UnmapRanges();

  struct MappedRange {
    void* address;
    uint32_t length;
  };
  static bool InterruptRoutine(void* context);

  uint16_t powerWord_ = 0;
  InterruptDescriptor interrupt_;
  bool hasInterrupt_ = false;
  MappedRange ranges_[kMaxMappedRanges] = {};
  size_t rangeCount_ = 0;
  UsbDevice usb_{this};
};

// Every OSDevice, keyed by its address.
extern OrderedMap OSDeviceSet;

// ---------------------------------------------------------------------------
// Child devices of the enumerator.

enum ChildPresence : int32_t { kChildUnconfirmed = 0, kChildPresent = 1, kChildMissing = 2 };

class ChildDevice : public WdmDevice, public HeapObject {
 public:
  ChildDevice(DEVICE_OBJECT* deviceObject, EnumeratorDevice* parent, uint32_t key);
  ~ChildDevice() override;

  const IrpDispatchTable* GetDispatchTable() const override { return &kDispatchTable; }

  uint32_t Key() const { return key_; }
  ChildPresence Presence() const { return presence_; }
  void SetPresence(ChildPresence presence) { presence_ = presence; }
  const char* HardwareId() const { return "CAPIENUM\\ISDNWANXX"; }
  const char* Description() const { return "ISDN WAN MiniPort"; }
  const char* DisplayName() const { return displayName_; }
  void SetDisplayName(const char* name);
  EnumeratorDevice* Parent() const { return parent_; }

  static const IrpDispatchTable kDispatchTable;

 protected:
  void OnChildStart(IrpContext& context);
  void InvalidateParentRelations();

 private:
  static const IrpDispatchRow kRows[];
  void OnChildRemove(IrpContext& context);
  void OnChildCapabilities(IrpContext& context);
  void OnChildQueryId(IrpContext& context);
  void OnChildQueryText(IrpContext& context);
  void OnChildQueryRelations(IrpContext& context);
  void OnChildBusInformation(IrpContext& context);
  void OnChildUsageNotification(IrpContext& context);
  void OnChildQueryState(IrpContext& context);

  EnumeratorDevice* parent_;
  uint32_t key_;
  ChildPresence presence_ = kChildPresent;
  char displayName_[96] = {};
};

class WanLineDevice : public ChildDevice {
 public:
  using ChildDevice::ChildDevice;
  const IrpDispatchTable* GetDispatchTable() const override { return &kDispatchTable; }

  // The line's values below the device class key (the driver key of the
  // child's physical device object).
  void WriteLineDeviceKeys();

  static const IrpDispatchTable kDispatchTable;

 private:
  static const IrpDispatchRow kRows[];
  void OnWanLineStart(IrpContext& context);
};

// The child key: Channels in bits 0-7, line number in 8-15, model code in
// 16-31.
constexpr uint32_t ChildKey(uint16_t modelCode, uint32_t lineNumber, uint32_t channels) {
  return uint32_t(modelCode) << 16 | (lineNumber & 0xFF) << 8 | (channels & 0xFF);
}

// ---------------------------------------------------------------------------
// EnumeratorDevice: the root device that owns the control device and the
// WAN children.

class EnumeratorDevice : public WdmDevice, public HeapObject {
 public:
  EnumeratorDevice(DEVICE_OBJECT* deviceObject, DEVICE_OBJECT* physicalDeviceObject, DRIVER_OBJECT* driverObject);
  ~EnumeratorDevice() override;

  const IrpDispatchTable* GetDispatchTable() const override { return &kDispatchTable; }

  // Confirms, creates and forgets children after the block changed.
  void UpdateChildDevices();
  void RemoveChild(ChildDevice* child);

  CapiControlDevice* ControlDevice() const { return controlDevice_; }
  OrderedMap& Children() { return children_; }
  ChildDevice* FindChild(uint32_t key) const { return static_cast<ChildDevice*>(children_.Find(key)); }

  static const IrpDispatchTable kDispatchTable;

 private:
  static const IrpDispatchRow kRows[];
  void OnEnumeratorStart(IrpContext& context);
  void OnEnumeratorRemove(IrpContext& context);
  void OnEnumeratorCapabilities(IrpContext& context);
  void OnQueryBusRelations(IrpContext& context);
  void ConfirmChild(uint32_t key, const char* adapterName, uint32_t ordinal, uint32_t lineNumber);

  DRIVER_OBJECT* driverObject_;
  OrderedMap children_;  // child key -> ChildDevice
  CapiControlDevice* controlDevice_ = nullptr;
  DEVICE_OBJECT* controlObject_ = nullptr;  // to see whether it still exists
};

// The capabilities answer of the enumerator and its children; false (with
// STATUS_UNSUCCESSFUL) for a record of another version or too small.
bool FillChildCapabilities(WdmDevice* device, IrpContext& context);

}  // namespace morvane
