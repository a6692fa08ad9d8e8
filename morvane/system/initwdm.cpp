/*
 * Runs the driver object and its plug-and-play devices: boards, one enumerator, and the line
 * devices the enumerator reports as its children. A configuration block, taken from the registry,
 * a caller or the built-in default, decides what exists; a change to it rewrites the CAPI
 * controller list, refreshes the children and rebuilds the COM ports. Boards carry power states
 * and bus resources to the adapter bound to them. Configuration work takes the driver task first
 * and the exclusive configuration gate second, while the device maps have the driver lock for
 * their lookups and changes as the driver runs.
 */
#include "morvane/system/initwdm.h"
#include "morvane/system/ntport.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "morvane/adapter/configblock.h"
#include "morvane/core/x75.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/inifile.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/capi/applic11.h"
#include "morvane/system/ioctlnt.h"
#include "platform/paths.h"

namespace morvane {

// The live boards, keyed by their own address with the object as the value. Boards enter and leave
// by themselves in their constructor and destructor, so a loop that deletes boards must not hold
// on to a node across the delete.
OrderedMap OSDeviceSet;

namespace {

using platform::STATUS_INSUFFICIENT_RESOURCES;
using platform::STATUS_SUCCESS;
using platform::STATUS_UNSUCCESSFUL;

// {tag 11, length 8, 1}{tag 12, length 8, 1}, little-endian.
constexpr uint8_t kDefaultBlock[MorvaneDriver::kDefaultBlockSize] = {
    11, 0, 8, 0, 1, 0, 0, 0, 12, 0, 8, 0, 1, 0, 0, 0,
};

constexpr uint32_t kOSDeviceType = 0x22;
constexpr uint32_t kEnumeratorDeviceType = 0x2A;
constexpr uint32_t kChildDeviceType = 0x17;
// Counted in bytes. ReadDeviceProperty halves it for its wide buffer, which therefore holds 256
// UTF-16 units.
constexpr size_t kPropertyText = 512;

// DEVICE_CAPABILITIES::Flags, in the order of the system's bit fields.
enum CapabilityBit : uint32_t {
  kCapDeviceD1 = 1u << 0,
  kCapDeviceD2 = 1u << 1,
  // Bits 2, 5 and 8 are LockSupported, DockDevice and RawDeviceOK in the system's structure.
  // Nothing here touches them, but the gaps must stay or the later flags would land on the wrong
  // positions.
  kCapEjectSupported = 1u << 3,
  kCapRemovable = 1u << 4,
  kCapUniqueID = 1u << 6,
  kCapSilentInstall = 1u << 7,
  kCapSurpriseRemovalOK = 1u << 9,
  kCapWakeFromD0 = 1u << 10,
  kCapWakeFromD1 = 1u << 11,
  kCapWakeFromD2 = 1u << 12,
  kCapWakeFromD3 = 1u << 13,
  kCapHardwareDisabled = 1u << 14,
};

// The bus type of the enumerator's children.
constexpr platform::GUID kBusTypeGuid = {0xDB4D5E25, 0xBED9, 0x4357, {0x9C, 0x8D, 0xED, 0xB1, 0x81, 0x47, 0xF0, 0x09}};

// The driver object is built in this static storage by placement new, so it is ended by an
// explicit destructor call and its memory is not freed. The pointer is null before construction
// and again after destruction, which is why callers test it.
alignas(MorvaneDriver) unsigned char g_driverStorage[sizeof(MorvaneDriver)];
MorvaneDriver* g_morvaneDriver = nullptr;

// The driver's one exit function also drops what is left of the set of
// boards (its devices are gone by then: unload destroyed them first).
void DestroyMorvaneDriver() {
  OSDeviceSet.Clear();
  if (!g_morvaneDriver) return;
  g_morvaneDriver->~MorvaneDriver();
  g_morvaneDriver = nullptr;
}

// The driver task for the length of a scope.
class DriverTaskHold {
 public:
  DriverTaskHold() { HoldDriverTask(); }
  ~DriverTaskHold() { ReleaseDriverTask(); }
  DriverTaskHold(const DriverTaskHold&) = delete;
  DriverTaskHold& operator=(const DriverTaskHold&) = delete;
};

RegistryIniHandler OpenClassKey() {
  return RegistryIniHandler::OpenPath(kDeviceClassKey, kDeviceClassName, KEY_ALL_ACCESS);
}

// The number's low 16 bits as hexadecimal digits at `offset` of the text, 0
// where the text is shorter.
uint32_t HexAt(const char* text, size_t offset, bool eight) {
  // The text comes from a device property and is empty when that query failed. Measuring it first
  // keeps the parser inside the string: four digits at offset 17 need at least 21 characters.
  const size_t length = std::strlen(text);
  const size_t digits = eight ? 8 : 4;
  if (length < offset + digits) return 0;
  return eight ? ParseHex8(text + offset) : ParseHex4(text + offset);
}

}  // namespace

// Built on first use, which the language makes thread-safe. The mutex is not recursive: whatever
// runs under it, such as ConfigurationChanged, must not lock it again on the same thread.
std::shared_mutex& ConfigurationGate() {
  static std::shared_mutex gate;
  return gate;
}

MorvaneDriver* TheMorvaneDriver() { return g_morvaneDriver; }

// Call once per load. A second call would build over a live object in the same storage and
// register the exit function twice.
void ConstructMorvaneDriver() {
  g_morvaneDriver = new (g_driverStorage) MorvaneDriver;
  RegisterExitFunc(DestroyMorvaneDriver);
}

// The array reference fixes the buffer size at compile time, so a registry name that passes the
// length test fits together with its terminator.
const char* ReadDeviceName(RegistryIniHandler& classKey, char (&buffer)[kMaxDeviceName + 1]) {
  const char* name = classKey.GetString("DeviceName", kDefaultDeviceName);
  // The name becomes a socket in the run directory and a registry key: a
  // name that could leave the directory is not taken.
  if (!name || std::strlen(name) > kMaxDeviceName || !platform::IsSafePathComponent(name)) {
    Trace(TRACE_TEXT, "DeviceName refused, using %s", kDefaultDeviceName);
    name = kDefaultDeviceName;
  }
  std::strcpy(buffer, name);
  return buffer;
}

// On failure the text is left empty, not undefined, and callers go on to hash or parse that empty
// string. The size must be at least 1, as the terminator is written first.
void ReadDeviceProperty(DEVICE_OBJECT* physicalDeviceObject, platform::DEVICE_REGISTRY_PROPERTY property, char* text,
                        size_t size) {
  text[0] = 0;
  char16_t wide[kPropertyText / 2] = {};
  uint32_t length = 0;
  const NTSTATUS status =
      platform::IoGetDeviceProperty(physicalDeviceObject, property, sizeof wide, wide, &length);
  if (status != STATUS_SUCCESS) {
    Trace(TRACE_TEXT, "IoGetDeviceProperty %D failed with %D", uint32_t(property), uint32_t(status));
    return;
  }
  size_t i = 0;
  // Ends at the room in the text, at the returned length (bytes, hence the half) or at the first
  // null, whichever comes first. A hardware ID list, which holds several strings, therefore yields
  // just its first entry. Only the low byte of each unit is kept.
  for (; i + 1 < size && i < length / 2 && wide[i]; ++i) text[i] = char(uint8_t(wide[i]));
  text[i] = 0;
}

// ---------------------------------------------------------------------------
// MorvaneDriver

MorvaneDriver::~MorvaneDriver() = default;

const uint8_t* MorvaneDriver::ConfigurationBlock() const { return CurrentConfigBlock().Start(); }

uint32_t MorvaneDriver::ConfigurationLength() const { return uint32_t(CurrentConfigBlock().Length()); }

// Called before a block is applied, both at Init and in SetConfiguration, so that the current
// registry values are in place by then.
void MorvaneDriver::ReadClassValues(RegistryIniHandler& classKey) {
  multiUsb_ = classKey.GetInt("MultiUSB", 0);
  ConformanceTest = classKey.GetInt("ConformanceTest", 0);
}

// Asks for the size with no buffer, checks it, then reads the value into memory of that size.
// False means that no stored block took effect, and Init then uses the default block.
bool MorvaneDriver::ApplyStoredBlock(RegistryIniHandler& classKey) {
  platform::RegType type;
  uint32_t size = 0;
  const NTSTATUS status = classKey.QueryValue("Configuration", &type, nullptr, 0, &size);
  // With a zero-length buffer, these two statuses are the sign that a value with data exists and
  // that its size was reported. Anything else, plain success included, leaves nothing to load.
  if (status != platform::STATUS_BUFFER_TOO_SMALL && status != platform::STATUS_BUFFER_OVERFLOW) return false;
  if (size == 0 || size > kMaxBlockSize) {
    Trace(TRACE_TEXT, "Stored configuration refused (%d bytes)", size);
    return false;
  }
  auto* block = static_cast<uint8_t*>(newHelper(size, nullptr, __FILE__, __LINE__));
  if (!block) return false;
  uint32_t length = 0;
  bool applied = false;
  // A value changed or damaged between the reads is refused by the apply;
  // the default block serves until the next configuration arrives.
  if (classKey.QueryValue("Configuration", &type, block, size, &length) == STATUS_SUCCESS)
    applied = ApplyConfiguration(block, length);
  FreeMemory(block);
  return applied;
}

// The driver task is held to the end, but the gate only while the block is applied; publishing and
// the COM ports come after its release. A stored block that fails leads to the default block, not
// to a failed Init.
bool MorvaneDriver::Init() {
  RegistryIniHandler classKey = OpenClassKey();
  DriverTaskHold hold;
  {
    std::unique_lock<std::shared_mutex> gate(ConfigurationGate());
    ReadClassValues(classKey);
    if (!ApplyStoredBlock(classKey)) ApplyConfiguration(kDefaultBlock, kDefaultBlockSize);
  }
  PublishCapiControllers();
  if (TheDriverObject() != nullptr) CreateComPorts(TheDriverObject());
  return true;
}

// Takes the same two locks in the same order as SetConfiguration, so a configuration change in
// progress ends before the teardown begins.
void MorvaneDriver::Exit(DRIVER_OBJECT* /*driverObject*/) {
  DriverTaskHold hold;
  std::unique_lock<std::shared_mutex> gate(ConfigurationGate());
  DeleteComPorts();
  ShutdownAllAdapters();
}

void MorvaneDriver::SetConfiguration(const uint8_t* block, uint32_t length) {
  DriverTaskHold hold;
  std::unique_lock<std::shared_mutex> gate(ConfigurationGate());
  // Checked before anything is written, so a refused block changes neither the registry nor the
  // running configuration. The length limit is tested first, and an oversized block never reaches
  // the validation.
  if (length > kMaxBlockSize || !ValidateConfigBlock(block, length)) {
    Trace(TRACE_TEXT, "SetConfiguration: block refused (%d bytes)", length);
    return;
  }
  RegistryIniHandler classKey = OpenClassKey();
  ReadClassValues(classKey);
  classKey.WriteBinary("Configuration", block, length);
  ApplyConfiguration(block, length);
  // The block was stored a few lines above, so it is not written again.
  ConfigurationChanged(classKey, false);
}

// Brings everything derived from the current block back in line with it. The caller holds the
// driver task and the gate, and the new block must already be in force, because the controllers,
// children and ports are all read from it. AddBoard passes true for store, as it has no block of
// its own to save and keeps the one in force.
void MorvaneDriver::ConfigurationChanged(RegistryIniHandler& classKey, bool store) {
  if (store) classKey.WriteBinary("Configuration", CurrentConfigBlock().Start(), uint32_t(CurrentConfigBlock().Length()));
  PublishCapiControllers();
  if (enumerator_) enumerator_->UpdateChildDevices();
  // The virtual COM ports follow the block: open ones hang up first.
  DeleteComPorts();
  if (TheDriverObject() != nullptr) CreateComPorts(TheDriverObject());
}

// Picks the kind of device from a checksum of the description text. The first row of the model
// table with that code makes it a board; without a match the device is tried as the enumerator,
// which has a hardware ID check of its own. A description that could not be read takes the same
// path as an empty text.
NTSTATUS MorvaneDriver::AddDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject) {
  DriverTaskHold hold;
  Trace(TRACE_TEXT, "AddDevice: drv=%p, dev=%p", driverObject, physicalDeviceObject);
  char description[kPropertyText];
  ReadDeviceProperty(physicalDeviceObject, platform::DevicePropertyDeviceDescription, description, sizeof description);
  Trace(TRACE_TEXT, "   -- %s", description);
  const uint16_t code = Crc16Text(description);
  for (const ModelTableRow& row : ModelTable)
    if (row.modelCode == code) return AddBoard(driverObject, physicalDeviceObject, &row);
  return AddEnumerator(driverObject, physicalDeviceObject);
}

NTSTATUS MorvaneDriver::AddBoard(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject,
                                 const ModelTableRow* row) {
  // The two locations and the model row are what the new OSDevice hands to its base class
  // DeviceBase. They stay 0 where neither bus case below fills them.
  AdapterContext context;
  context.Location0 = 0;
  context.Location1 = 0;
  context.row = row;
  char text[kPropertyText];
  if (row->bus == MODEL_BUS_PCI) {
    ReadDeviceProperty(physicalDeviceObject, platform::DevicePropertyDriverKeyName, text, sizeof text);
    context.Location0 = Crc16Text(text);
    ReadDeviceProperty(physicalDeviceObject, platform::DevicePropertyHardwareID, text, sizeof text);
    // The offsets fit an ID of the form PCI\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx: the vendor digits
    // start at 8 and the device digits at 17. Vendor E159 with device 0001 gives 0xE1590001. A
    // text too short for a field gives 0 for it.
    const uint32_t id = HexAt(text, 8, false) << 16 | HexAt(text, 17, false);
    if (id == 0xE1590001) {
      context.Location1 = 0x20000;
      char location[kPropertyText];
      ReadDeviceProperty(physicalDeviceObject, platform::DevicePropertyLocationInformation, location,
                         sizeof location);
      // For this ID the location text takes the place of the driver key checksum set above.
      context.Location0 = Crc16Text(location);
    } else if (id == 0x13972BD0 || id == 0x1397B700 || id == 0x1397B701) {
      context.Location1 = id;
    } else {
      // The eight digits after SUBSYS_ begin at offset 29.
      context.Location1 = HexAt(text, 29, true);
    }
  } else if (row->bus == MODEL_BUS_USB && multiUsb_) {
    // Without MultiUSB a USB board keeps both locations at 0, so two boards of one model get equal
    // contexts. With it, the checksum of the driver key tells them apart.
    ReadDeviceProperty(physicalDeviceObject, platform::DevicePropertyDriverKeyName, text, sizeof text);
    context.Location0 = Crc16Text(text);
  }
  Trace(TRACE_TEXT, "   -- %D/%D", context.Location0, context.Location1);

  // Taken after the property queries, which need no gate, and held until the lists derived from
  // the block have been rebuilt with the new board.
  std::unique_lock<std::shared_mutex> gate(ConfigurationGate());
  DEVICE_OBJECT* deviceObject = nullptr;
  if (platform::IoCreateDevice(driverObject, 0, "", kOSDeviceType, platform::FILE_DEVICE_SECURE_OPEN, false,
                               &deviceObject) == STATUS_SUCCESS) {
    // This form of new can give null, hence the test. The pointer is not kept here, because the
    // constructor enters the board in OSDeviceSet itself.
    auto* device = new (MORVANE_HERE) OSDevice(deviceObject, physicalDeviceObject, context);
    if (!device) {
      platform::IoDeleteDevice(deviceObject);
    } else {
      Trace(TRACE_TEXT, "Constructing OSDevice (%p) dev=%p, physDev=%p, stackDev=%p", device, deviceObject,
            physicalDeviceObject, device->LowerDevice());
    }
  }
  RegistryIniHandler classKey = OpenClassKey();
  ConfigurationChanged(classKey, true);
  return STATUS_SUCCESS;
}

NTSTATUS MorvaneDriver::AddEnumerator(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject) {
  char hardwareId[kPropertyText];
  ReadDeviceProperty(physicalDeviceObject, platform::DevicePropertyHardwareID, hardwareId, sizeof hardwareId);
  // One enumerator at a time: its constructor sets enumerator_ through SetEnumerator, and its
  // destructor clears it again. A device with another hardware ID is turned away here as well.
  if (Crc16Text(hardwareId) != kEnumeratorHardwareIdCrc || enumerator_) return STATUS_UNSUCCESSFUL;
  DEVICE_OBJECT* deviceObject = nullptr;
  if (platform::IoCreateDevice(driverObject, 0, "", kEnumeratorDeviceType, platform::FILE_DEVICE_SECURE_OPEN, true,
                               &deviceObject) != STATUS_SUCCESS)
    return STATUS_SUCCESS;
  auto* enumerator = new (MORVANE_HERE) EnumeratorDevice(deviceObject, physicalDeviceObject, driverObject);
  if (!enumerator) platform::IoDeleteDevice(deviceObject);
  return STATUS_SUCCESS;
}

// Walks the adapters, their lines and the lines' services, and numbers each CAPI service from 1 in
// block order. Two bound adapters with one line and one such service each give the subkeys 1 and 2
// and a NumberOfControllers of 2.
void PublishCapiControllers() {
  RegistryIniHandler classKey = OpenClassKey();
  char nameBuffer[kMaxDeviceName + 1];
  const char* deviceName = ReadDeviceName(classKey, nameBuffer);
  // What follows the first six characters of the device name becomes a subkey, so drivers under
  // different names can keep separate lists. An eight-character name gives a two-character subkey;
  // one of six or fewer writes to the CAPI20 key itself.
  const char* subkey = std::strlen(deviceName) > 6 ? deviceName + 6 : "";
  RegistryIniHandler capiKey =
      RegistryIniHandler::OpenPath("\\REGISTRY\\MACHINE\\Software\\CAPI20", *subkey ? subkey : nullptr, KEY_ALL_ACCESS);

  uint32_t controllers = 0;
  ConfigSpan block = CurrentConfigBlock().Span();
  ConfigRecordWalker adapters(block);
  for (ConfigRecord adapter; adapters.Next(&adapter);) {
    if (adapter.tag != CFG_ADAPTER) continue;
    {
      // The map is keyed by the address of the record's data inside the current block, so a copy
      // of the block would find nothing. Records without an adapter object are not published. The
      // lock covers the lookup alone, not the registry writes below.
      DriverLockGuard lock;
      if (!RecordAdapterMap.Find(uint64_t(uintptr_t(adapter.data)))) continue;
    }
    AdapterRecord record = AdapterRecord::From(const_cast<uint8_t*>(adapter.data), adapter.length);
    if (!record) continue;
    ConfigRecordWalker lines(record.Records());
    for (ConfigRecord line; lines.Next(&line);) {
      if (line.tag != CFG_LINE) continue;
      ConfigRecordWalker services(line.Payload());
      for (ConfigRecord service; services.Next(&service);) {
        if (service.tag != CFG_CAPI_SERVICE) continue;
        // Stays 0, and is published as 0, when the service record has no channel value.
        uint32_t channels = 0;
        FindConfigValue(service, cfgkey::Channels, &channels);
        char number[16];
        std::snprintf(number, sizeof number, "%u", ++controllers);
        RegistryIniHandler controllerKey = RegistryIniHandler::OpenSubkey(capiKey, number, KEY_ALL_ACCESS);
        controllerKey.WriteDword("Channels", channels);
      }
    }
  }
  capiKey.WriteDword("NumberOfControllers", controllers);
}

// ---------------------------------------------------------------------------
// OSDevice

const IrpDispatchRow OSDevice::kRows[] = {
    morvane::Row<&OSDevice::OnStartDevice>(platform::IRP_MJ_PNP, platform::IRP_MN_START_DEVICE, kQueued),
    morvane::Row<&OSDevice::OnStopDevice>(platform::IRP_MJ_PNP, platform::IRP_MN_STOP_DEVICE, kQueued),
    morvane::Row<&OSDevice::OnRemoveDevice>(platform::IRP_MJ_PNP, platform::IRP_MN_REMOVE_DEVICE, kQueued),
    morvane::Row<&OSDevice::OnQueryCapabilities>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_CAPABILITIES, kImmediate),
    EndOfTable(),
};
// Ties the rows to the base class's table, so that this class lists just the requests it treats in
// its own way.
const IrpDispatchTable OSDevice::kDispatchTable = {&WdmDevice::kDispatchTable, OSDevice::kRows};

OSDevice::OSDevice(DEVICE_OBJECT* deviceObject, DEVICE_OBJECT* physicalDeviceObject, const AdapterContext& context)
    : WdmDevice(deviceObject, physicalDeviceObject), DeviceBase(context) {
  // Inserted in the body, when both base classes are built, so that whoever walks the set meets a
  // complete board.
  DriverLockGuard lock;
  OSDeviceSet.Insert(uint64_t(uintptr_t(this)), this);
}

OSDevice::~OSDevice() {
  Trace(TRACE_TEXT, "Destructing OSDevice (%p)", this);
  if (Adapter* adapter = BoundAdapter()) {
    powerWord_ = ADAPTER_OFF;
    SetDeviceState(powerWord_);
    adapter->SetState(ADAPTER_OFF);
    // Both pointers are null here, unlike at stop and remove, which still pass the resources:
    // after this the adapter must hold nothing that belongs to the dying device.
    adapter->SetBusAccess(nullptr, nullptr);
  }
  // The bus must never call into a destroyed device.
  if (interrupt_.connected) ::morvane::DisconnectInterrupt(&interrupt_);
  UnmapRanges();
  DriverLockGuard lock;
  OSDeviceSet.Remove(uint64_t(uintptr_t(this)));
}

// The order matters: the adapter gets its bus access before it hears of the new state, so it can
// reach the board as soon as it is switched on. Power changes pass false for withBus, since the
// access given at the start still stands.
void OSDevice::PassPowerWord(bool withBus) {
  SetDeviceState(powerWord_);
  Adapter* adapter = BoundAdapter();
  if (!adapter) return;
  if (withBus) adapter->SetBusAccess(this, &Resources());
  adapter->SetState(powerWord_);
}

// Runs at each start and first drops what the last one left. From at most eight descriptors it
// takes two ports, three memory ranges and one interrupt; further ones are passed over. A null
// list leaves the board with no resources.
void OSDevice::ReadResources(const platform::CM_RESOURCE_LIST* list) {
  BusResources& resources = Resources();
  resources = BusResources();
  UnmapRanges();
  // A restart may bring no interrupt: the one of the last start must not
  // stay on the bus.
  if (interrupt_.connected) ::morvane::DisconnectInterrupt(&interrupt_);
  hasInterrupt_ = false;
  if (!list) return;
  int ports = 0, memories = 0;
  const uint32_t count = list->Count < 8 ? list->Count : 8;
  for (uint32_t i = 0; i < count; ++i) {
    const platform::CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list->Descriptors[i];
    switch (d.Type) {
      case platform::CmResourceTypePort:
        // Two ports, each taking a place among the ranges without a mapping.
        if (ports >= 2 || rangeCount_ >= kMaxMappedRanges) break;
        (ports == 0 ? resources.portBase : resources.portBase1) = uint16_t(d.Start);
        // The null address marks a slot that UnmapRanges must skip, as a port has no mapping to
        // release.
        ranges_[rangeCount_++] = MappedRange{nullptr, 0};
        ++ports;
        break;
      case platform::CmResourceTypeInterrupt: {
        if (hasInterrupt_) break;
        resources.interrupt = uint16_t(d.Vector);
        InterruptResource translated;
        translated.flags = d.Flags;
        translated.shareDisposition = d.ShareDisposition;
        translated.level = d.Level;
        translated.vector = d.Vector;
        translated.affinity = ~uint64_t(0);  // all processors
        // This prepares the interrupt and gives the routine its context. Connecting is left to
        // ConnectInterrupt, which refuses as long as hasInterrupt_ is false.
        PrepareInterrupt(&interrupt_, &translated, &OSDevice::InterruptRoutine, this);
        hasInterrupt_ = true;
        break;
      }
      case platform::CmResourceTypeMemory: {
        if (memories >= 3 || rangeCount_ >= kMaxMappedRanges) break;
        void* mapped = platform::MmMapIoSpace(d.Start, d.Length);
        ranges_[rangeCount_++] = MappedRange{mapped, d.Length};
        // The counter selects the pair of fields to fill: the second memory descriptor sets
        // memory1Bus to its bus address and memory1 to the mapped one.
        uint32_t* const bus[] = {&resources.memory0Bus, &resources.memory1Bus, &resources.memory2Bus};
        uint8_t** const at[] = {&resources.memory0, &resources.memory1, &resources.memory2};
        *bus[memories] = uint32_t(d.Start);
        *at[memories] = static_cast<uint8_t*>(mapped);
        ++memories;
        break;
      }
      default:
        break;
    }
  }
}

// The context is the board passed to PrepareInterrupt. A plain function pointer cannot carry an
// object, so it has to come this way.
bool OSDevice::InterruptRoutine(void* context) { return static_cast<OSDevice*>(context)->ServiceInterrupt(); }

bool OSDevice::ConnectInterrupt(int32_t) { return hasInterrupt_ && ::morvane::ConnectInterrupt(&interrupt_); }

void OSDevice::DisconnectInterrupt(int32_t) { ::morvane::DisconnectInterrupt(&interrupt_); }

// Resetting the count makes a second call do nothing, so a restart and the destructor can both
// call it.
void OSDevice::UnmapRanges() {
  for (size_t i = 0; i < rangeCount_; ++i)
    if (ranges_[i].address) platform::MmUnmapIoSpace(ranges_[i].address, ranges_[i].length);
  rangeCount_ = 0;
}

// The base class handles the start first. If that fails, the resources are not read and the
// adapter is not switched on; otherwise the resources must be filled before PassPowerWord hands
// them over.
void OSDevice::OnStartDevice(IrpContext& context) {
  Trace(TRACE_TEXT, "OnStartDevice (%p)", this);
  OnPnpStart(context);
  if (!platform::NT_SUCCESS(context.Status())) return;
  ReadResources(platform::TranslatedResources(context.Stack()));
  powerWord_ = ADAPTER_ON;
  PassPowerWord(true);
}

// The reverse of the start: the adapter is switched off while it still has the bus, then loses the
// access, and the base class's stop comes last.
void OSDevice::OnStopDevice(IrpContext& context) {
  Trace(TRACE_TEXT, "OnStopDevice");
  powerWord_ = ADAPTER_OFF;
  SetDeviceState(powerWord_);
  if (Adapter* adapter = BoundAdapter()) {
    adapter->SetState(ADAPTER_OFF);
    adapter->SetBusAccess(nullptr, &Resources());
  }
  OnPnpStop(context);
}

void OSDevice::OnRemoveDevice(IrpContext& context) {
  Trace(TRACE_TEXT, "OnRemoveDevice (%p)", this);
  OnPnpRemove(context);
  powerWord_ = ADAPTER_OFF;
  SetDeviceState(powerWord_);
  if (Adapter* adapter = BoundAdapter()) {
    adapter->SetState(ADAPTER_OFF);
    adapter->SetBusAccess(nullptr, &Resources());
  }
  // Nothing may touch the object after this. The destructor disconnects the interrupt, unmaps the
  // ranges and takes the board out of the set.
  delete this;
}

void OSDevice::OnQueryCapabilities(IrpContext& context) {
  if (platform::DEVICE_CAPABILITIES* caps = context.Stack()->Parameters.DeviceCapabilities.Capabilities)
    caps->Flags |= kCapSurpriseRemovalOK;
  context.RestoreIncoming();
  ForwardIrp(context);
}

void OSDevice::OnPowerUp() {
  Trace(TRACE_TEXT, "OnPowerUp");
  powerWord_ = ADAPTER_ON;
  PassPowerWord(false);
}

// The adapter hears of the standby before the base class does its part of the power-down.
void OSDevice::OnPowerDown() {
  Trace(TRACE_TEXT, "OnPowerDown");
  powerWord_ = ADAPTER_STANDBY;
  PassPowerWord(false);
  WdmDevice::OnPowerDown();
}

// Objects registered with the adapter mean that it is in use, so the board has to stay powered. A
// board without an adapter has nothing to keep it up.
bool OSDevice::CanPowerDown() {
  Adapter* adapter = BoundAdapter();
  if (!adapter) return true;
  DriverLockGuard lock;
  return adapter->RegisteredObjectCount() == 0;
}

// False tells the bus that the interrupt was not this board's, which matters when devices share a
// vector. A board with no adapter claims none.
bool OSDevice::ServiceInterrupt() {
  Adapter* adapter = BoundAdapter();
  return adapter && adapter->OnInterrupt() != 0;
}

// ---------------------------------------------------------------------------
// Children

bool FillChildCapabilities(WdmDevice* device, IrpContext& context) {
  using namespace platform;
  DEVICE_CAPABILITIES* caps = context.Stack()->Parameters.DeviceCapabilities.Capabilities;
  // The structure belongs to the requester, so its version and size are tested before a field is
  // written. Both children and the enumerator are answered through here.
  if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
    context.SetStatus(STATUS_UNSUCCESSFUL);
    return false;
  }
  caps->DeviceState[PowerSystemUnspecified] = device->PowerStateFor(PowerSystemUnspecified);
  caps->DeviceState[PowerSystemWorking] = device->PowerStateFor(PowerSystemWorking);
  // The first sleep state maps to D1 and the deeper ones, hibernation included, to D2.
  caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
  caps->DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
  caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  caps->DeviceState[PowerSystemHibernate] = PowerDeviceD2;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  caps->D1Latency = caps->D2Latency = caps->D3Latency = 0;
  caps->Flags |= kCapDeviceD1 | kCapDeviceD2 | kCapUniqueID | kCapSilentInstall;
  // Cleared explicitly, because the flags may arrive with bits already set. Bits named in neither
  // list keep their value.
  caps->Flags &= ~(kCapEjectSupported | kCapRemovable | kCapSurpriseRemovalOK | kCapWakeFromD0 | kCapWakeFromD1 |
                   kCapWakeFromD2 | kCapWakeFromD3 | kCapHardwareDisabled);
  return true;
}

// A child is built without a physical device below it, so its queries are answered in these
// handlers and not forwarded, as the boards and the enumerator do with theirs.
const IrpDispatchRow ChildDevice::kRows[] = {
    morvane::Row<&ChildDevice::OnChildStart>(platform::IRP_MJ_PNP, platform::IRP_MN_START_DEVICE, kQueued),
    morvane::Row<&ChildDevice::OnChildRemove>(platform::IRP_MJ_PNP, platform::IRP_MN_REMOVE_DEVICE, kQueued),
    morvane::Row<&ChildDevice::OnChildCapabilities>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_CAPABILITIES, kImmediate),
    morvane::Row<&ChildDevice::OnChildQueryId>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_ID, kImmediate),
    morvane::Row<&ChildDevice::OnChildQueryText>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_DEVICE_TEXT, kImmediate),
    morvane::Row<&ChildDevice::OnChildQueryRelations>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_DEVICE_RELATIONS,
                                             kImmediate),
    morvane::Row<&ChildDevice::OnChildBusInformation>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_BUS_INFORMATION,
                                             kImmediate),
    morvane::Row<&ChildDevice::OnChildUsageNotification>(platform::IRP_MJ_PNP, platform::IRP_MN_DEVICE_USAGE_NOTIFICATION,
                                                kImmediate),
    morvane::Row<&ChildDevice::OnChildQueryState>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_PNP_DEVICE_STATE, kImmediate),
    EndOfTable(),
};
const IrpDispatchTable ChildDevice::kDispatchTable = {&WdmDevice::kDispatchTable, ChildDevice::kRows};

ChildDevice::ChildDevice(DEVICE_OBJECT* deviceObject, EnumeratorDevice* parent, uint32_t key)
    : WdmDevice(deviceObject), parent_(parent), key_(key) {}

// Takes the child out of the parent's map. The enumerator's destructor relies on this to see its
// loop end.
ChildDevice::~ChildDevice() {
  if (parent_) parent_->RemoveChild(this);
}

void ChildDevice::SetDisplayName(const char* name) {
  // Cut to the field, always terminated.
  const size_t length = name ? strnlen(name, sizeof displayName_ - 1) : 0;
  if (length) std::memcpy(displayName_, name, length);
  displayName_[length] = 0;
}

// Prompts the system to ask for the bus relations again, which brings it to the enumerator's
// OnQueryBusRelations.
void ChildDevice::InvalidateParentRelations() {
  if (parent_ && parent_->PhysicalDeviceObject())
    platform::IoInvalidateDeviceRelations(parent_->PhysicalDeviceObject(), platform::BusRelations);
}

void ChildDevice::OnChildStart(IrpContext& context) {
  InvalidateParentRelations();
  OnPnpStart(context);
}

void ChildDevice::OnChildRemove(IrpContext& context) {
  OnPnpRemove(context);
  // Only a child already reported as missing is deleted. One that is still present can get a
  // remove request too, when it is disabled for instance, and its device object must live on so
  // that it can be started again.
  if (presence_ == kChildMissing) delete this;
}

void ChildDevice::OnChildCapabilities(IrpContext& context) {
  context.RestoreIncoming();
  // When filling fails it has already set the failure status, which must not be overwritten here.
  if (FillChildCapabilities(this, context)) context.SetStatus(STATUS_SUCCESS);
}

namespace {

// Answers a query with a copy of `answer` in wide characters, which the
// requester frees.
void AnswerWide(IrpContext& context, const char* answer) {
  char16_t* wide = platform::AllocateWideAnswer(answer);
  if (!wide) {
    context.SetStatus(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  context.SetStatus(STATUS_SUCCESS);
  context.Irp()->IoStatus.Information = uint64_t(uintptr_t(wide));
}

}  // namespace

void ChildDevice::OnChildQueryId(IrpContext& context) {
  context.RestoreIncoming();
  char text[32];
  const char* answer = nullptr;
  switch (platform::QueryIdType(context.Stack())) {
    case platform::BusQueryDeviceID:
    case platform::BusQueryHardwareIDs:
    case platform::BusQueryCompatibleIDs:
      answer = HardwareId();
      break;
    case platform::BusQueryInstanceID:
      // The low byte of the key is the channel count. Masking it keeps the instance ID the same
      // when just that count changes: the keys 0x12340102 and 0x1234011E both give 12340100.
      std::snprintf(text, sizeof text, "%08X", key_ & ~0xFFu);
      answer = text;
      break;
    default:
      // An unknown type is left unanswered, with the status the request came in with.
      return;
  }
  AnswerWide(context, answer);
}

void ChildDevice::OnChildQueryText(IrpContext& context) {
  context.RestoreIncoming();
  const char* answer = nullptr;
  switch (platform::QueryTextType(context.Stack())) {
    case platform::DeviceTextDescription:
      answer = Description();
      break;
    case platform::DeviceTextLocationInformation:
      answer = "CAPI Device Enumerator";
      break;
    default:
      return;
  }
  AnswerWide(context, answer);
}

void ChildDevice::OnChildQueryRelations(IrpContext& context) {
  context.RestoreIncoming();
  if (platform::QueryRelationsType(context.Stack()) != platform::TargetDeviceRelation) return;
  platform::DEVICE_RELATIONS* relations = platform::AllocateDeviceRelations(1);
  if (!relations) {
    context.SetStatus(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  relations->Count = 1;
  relations->Objects[0] = DeviceObject();
  // Each object in a relations list carries a reference that the requester drops when done with
  // it. Without this one the count would fall too low.
  platform::ObReferenceObject(DeviceObject());
  context.SetStatus(STATUS_SUCCESS);
  context.Irp()->IoStatus.Information = uint64_t(uintptr_t(relations));
}

void ChildDevice::OnChildBusInformation(IrpContext& context) {
  context.RestoreIncoming();
  platform::PNP_BUS_INFORMATION* info = platform::AllocateBusInformation();
  if (!info) {
    context.SetStatus(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  info->BusTypeGuid = kBusTypeGuid;
  info->LegacyBusType = platform::PNPBus;
  info->BusNumber = 0;
  context.SetStatus(STATUS_SUCCESS);
  context.Irp()->IoStatus.Information = uint64_t(uintptr_t(info));
}

// Refusing these requests keeps paging, dump and hibernation files off the children.
void ChildDevice::OnChildUsageNotification(IrpContext& context) { context.SetStatus(STATUS_UNSUCCESSFUL); }

// A child has no state flags to report, so the request goes back as it came.
void ChildDevice::OnChildQueryState(IrpContext& context) { context.RestoreIncoming(); }

// ---------------------------------------------------------------------------
// WanLineDevice

const IrpDispatchRow WanLineDevice::kRows[] = {
    morvane::Row<&WanLineDevice::OnWanLineStart>(platform::IRP_MJ_PNP, platform::IRP_MN_START_DEVICE, kQueued),
    EndOfTable(),
};
const IrpDispatchTable WanLineDevice::kDispatchTable = {&ChildDevice::kDispatchTable, WanLineDevice::kRows};

void WanLineDevice::OnWanLineStart(IrpContext& context) {
  // Written ahead of the base class's start handling, so the values are in the registry before the
  // line counts as started.
  WriteLineDeviceKeys();
  InvalidateParentRelations();
  OnPnpStart(context);
}

void WanLineDevice::WriteLineDeviceKeys() {
  char driverKey[kPropertyText];
  ReadDeviceProperty(DeviceObject(), platform::DevicePropertyDriverKeyName, driverKey, sizeof driverKey);
  // An empty or unsafe name would write into the class key itself or
  // elsewhere; the values then stay unwritten.
  if (!driverKey[0] || std::strstr(driverKey, "..")) return;
  // The low byte of the key is the channel count, while the Controller text takes the low 16 bits.
  // A key ending in 0x0102 gives 2 channels and the text 258.
  const uint32_t channels = Key() & 0xFF;
  RegistryIniHandler key = RegistryIniHandler::OpenPath(kDeviceClassKey, driverKey, KEY_ALL_ACCESS);
  char text[16];
  std::snprintf(text, sizeof text, "%u", Key() & 0xFFFF);
  key.WriteString("Controller", text);
  key.WriteDword("WanEndpoints", channels);
  key.WriteDword("NumberOfLines", 1);
  key.WriteString("DriverDesc", DisplayName());

  RegistryIniHandler tapi = RegistryIniHandler::OpenSubkey(key, "TAPI", KEY_ALL_ACCESS);
  tapi.WriteDword("ConfigFlags", 0);
  // The first word of this array and of the two below equals its size in bytes: 5 * 4 = 20, 7 * 4
  // = 28 and 3 * 4 = 12. Adding a word has to keep that up.
  const uint32_t deviceCaps[5] = {20, 0, 0, 1, 0};
  tapi.WriteBinary("DeviceCaps", deviceCaps, sizeof deviceCaps);

  RegistryIniHandler line = RegistryIniHandler::OpenSubkey(tapi, "Line0", KEY_ALL_ACCESS);
  line.WriteDword("ConfigFlags", 0);
  const uint32_t lineCaps[7] = {28, 0, 3, 0x80, 3, channels, 0};
  line.WriteBinary("LineCaps", lineCaps, sizeof lineCaps);
  const uint32_t properties[3] = {12, 0, 0};
  line.WriteBinary("Properties", properties, sizeof properties);

  // Numbered from 0, so two channels give Channel0 and Channel1; with no channels there are no
  // such subkeys.
  for (uint32_t n = 0; n < channels; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "Channel%u", n);
    RegistryIniHandler channel = RegistryIniHandler::OpenSubkey(line, name, KEY_ALL_ACCESS);
    channel.WriteDword("ConfigFlags", 0);
    channel.WriteBinary("Properties", properties, sizeof properties);
    channel.WriteString("SPID", "");
    channel.WriteString("Phone", "");
  }
}

// ---------------------------------------------------------------------------
// EnumeratorDevice

const IrpDispatchRow EnumeratorDevice::kRows[] = {
    morvane::Row<&EnumeratorDevice::OnEnumeratorStart>(platform::IRP_MJ_PNP, platform::IRP_MN_START_DEVICE, kQueued),
    morvane::Row<&EnumeratorDevice::OnEnumeratorRemove>(platform::IRP_MJ_PNP, platform::IRP_MN_REMOVE_DEVICE, kQueued),
    morvane::Row<&EnumeratorDevice::OnEnumeratorCapabilities>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_CAPABILITIES,
                                                     kImmediate),
    morvane::Row<&EnumeratorDevice::OnQueryBusRelations>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_DEVICE_RELATIONS,
                                                kImmediate),
    EndOfTable(),
};
const IrpDispatchTable EnumeratorDevice::kDispatchTable = {&WdmDevice::kDispatchTable, EnumeratorDevice::kRows};

EnumeratorDevice::EnumeratorDevice(DEVICE_OBJECT* deviceObject, DEVICE_OBJECT* physicalDeviceObject,
                                   DRIVER_OBJECT* driverObject)
    : WdmDevice(deviceObject, physicalDeviceObject), driverObject_(driverObject) {
  if (deviceObject) deviceObject->Flags = platform::DO_DIRECT_IO;
  RegistryIniHandler classKey = OpenClassKey();
  char nameBuffer[kMaxDeviceName + 1];
  InstallCapi11Registration();
  controlDevice_ = CreateCapiControlDevice(driverObject, ReadDeviceName(classKey, nameBuffer));
  if (!controlDevice_) Trace(TRACE_TEXT, "No control device %s", nameBuffer);
  // Kept beside the pointer so that the destructor can ask whether the control device still exists
  // without touching an object that may be gone.
  controlObject_ = controlDevice_ ? controlDevice_->DeviceObject() : nullptr;
  // From here on a configuration change refreshes this enumerator's children, and AddEnumerator
  // refuses another one.
  if (MorvaneDriver* driver = TheMorvaneDriver()) driver->SetEnumerator(this);
}

EnumeratorDevice::~EnumeratorDevice() {
  // Steps down before the teardown, so that the driver no longer reaches it. The comparison leaves
  // the registration alone if it belongs to a different enumerator.
  if (MorvaneDriver* driver = TheMorvaneDriver(); driver && driver->Enumerator() == this)
    driver->SetEnumerator(nullptr);
  // The boards go with the enumerator: without it their lines have no
  // control device to be reached through.
  for (;;) {
    // Starts from the first entry in each round, because deleting a board removes its own node and
    // would leave an iterator dangling. The lock is let go before the delete.
    OSDevice* device = nullptr;
    {
      DriverLockGuard lock;
      OrderedMap::Node* first = OSDeviceSet.First();
      if (!OrderedMap::IsEnd(first)) device = static_cast<OSDevice*>(first->value);
    }
    if (!device) break;
    delete device;
  }
  for (;;) {
    // The same pattern as for the boards, with each child leaving children_ through RemoveChild.
    ChildDevice* child = nullptr;
    {
      DriverLockGuard lock;
      OrderedMap::Node* first = children_.First();
      if (!OrderedMap::IsEnd(first)) child = static_cast<ChildDevice*>(first->value);
    }
    if (!child) break;
    delete child;
  }
  // Unload destroys every device of the driver in its own order; the
  // control device may have gone before its creator.
  if (controlDevice_ && FindDriverDevice(controlObject_) == controlDevice_) controlDevice_->Release();
  DriverLockGuard lock;
  children_.Clear();
}

void EnumeratorDevice::RemoveChild(ChildDevice* child) {
  DriverLockGuard lock;
  // The pointer is compared, not just the key: ConfirmChild deletes a child that could not be
  // inserted, and its destructor must not take out another child stored under the same key.
  if (children_.Find(child->Key()) == child) children_.Remove(child->Key());
}

void EnumeratorDevice::OnEnumeratorStart(IrpContext& context) {
  OnPnpStart(context);
  // Has to follow the start, since the update does nothing until the state is kPnpStarted.
  UpdateChildDevices();
}

void EnumeratorDevice::OnEnumeratorRemove(IrpContext& context) {
  OnPnpRemove(context);
  delete this;
}

void EnumeratorDevice::OnEnumeratorCapabilities(IrpContext& context) {
  context.RestoreIncoming();
  // A request with an unusable structure ends here with its failure status and is not passed down.
  if (FillChildCapabilities(this, context)) ForwardIrp(context);
}

void EnumeratorDevice::ConfirmChild(uint32_t key, const char* adapterName, uint32_t ordinal, uint32_t lineNumber) {
  DriverLockGuard lock;
  // A known key just marks the child as present again, so the line keeps its device object across
  // configuration changes. This also brings back a child that was reported missing but not yet
  // removed.
  if (ChildDevice* child = FindChild(key)) {
    child->SetPresence(kChildPresent);
    return;
  }
  DEVICE_OBJECT* deviceObject = nullptr;
  if (platform::IoCreateDevice(driverObject_, 0, "", kChildDeviceType, platform::FILE_DEVICE_SECURE_OPEN, false,
                               &deviceObject) != STATUS_SUCCESS)
    return;
  auto* child = new (MORVANE_HERE) WanLineDevice(deviceObject, this, key);
  if (!child) {
    platform::IoDeleteDevice(deviceObject);
    return;
  }
  char name[96];
  std::snprintf(name, sizeof name, "%s [%u] Line %u", adapterName ? adapterName : "", ordinal, lineNumber);
  child->SetDisplayName(name);
  if (!children_.Insert(key, child)) delete child;
}

// Works as mark and sweep. Known children become unconfirmed, the lines found in the block confirm
// theirs or create new ones, and the system is told to ask again. OnQueryBusRelations then turns
// those still unconfirmed into missing ones.
void EnumeratorDevice::UpdateChildDevices() {
  if (State() != kPnpStarted) return;
  {
    DriverLockGuard lock;
    for (OrderedMap::Node* node = children_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
      auto* child = static_cast<ChildDevice*>(node->value);
      // A missing child keeps that state, because its pending removal depends on it; only a
      // matching line in the block can change it.
      if (child->Presence() != kChildMissing) child->SetPresence(kChildUnconfirmed);
    }
  }
  // Ordinals per model code: adapters of the same model in block order.
  OrderedMap ordinals;
  ConfigRecordWalker adapters(CurrentConfigBlock().Span());
  for (ConfigRecord adapterRecord; adapters.Next(&adapterRecord);) {
    if (adapterRecord.tag != CFG_ADAPTER) continue;
    Adapter* adapter;
    {
      DriverLockGuard lock;
      adapter = static_cast<Adapter*>(RecordAdapterMap.Find(uint64_t(uintptr_t(adapterRecord.data))));
    }
    if (!adapter) continue;
    AdapterRecord record = AdapterRecord::From(const_cast<uint8_t*>(adapterRecord.data), adapterRecord.length);
    if (!record) continue;
    const uint16_t model = record.GetModelCode();
    uint32_t ordinal;
    {
      DriverLockGuard lock;
      // The map holds the ordinal itself in the pointer value, not an address. For the first
      // adapter of a model the lookup gives null, which counts as 0, so its ordinal is 1.
      ordinal = uint32_t(uintptr_t(ordinals.Find(model))) + 1;
      ordinals.Insert(model, reinterpret_cast<void*>(uintptr_t(ordinal)));
    }
    uint32_t lineNumber = 0;
    ConfigRecordWalker lines(record.Records());
    for (ConfigRecord line; lines.Next(&line);) {
      if (line.tag != CFG_LINE) continue;
      ++lineNumber;
      ConfigRecord ras = FindConfigRecord(line, CFG_RAS_SERVICE);
      if (!ras) continue;
      uint32_t channels = 0;
      FindConfigValue(ras, cfgkey::Channels, &channels);
      // The channel count is part of the key, so a changed count creates a new child and leaves
      // the old one unconfirmed.
      ConfirmChild(ChildKey(model, lineNumber, channels), adapter->Name(), ordinal, lineNumber);
    }
  }
  {
    DriverLockGuard lock;
    ordinals.Clear();
  }
  if (PhysicalDeviceObject()) platform::IoInvalidateDeviceRelations(PhysicalDeviceObject(), platform::BusRelations);
}

void EnumeratorDevice::OnQueryBusRelations(IrpContext& context) {
  context.RestoreIncoming();
  if (platform::QueryRelationsType(context.Stack()) == platform::BusRelations) {
    IRP* irp = context.Irp();
    // A driver higher in the stack may already have attached a list. Its entries must be carried
    // over into the new one before the old memory is freed.
    auto* old = reinterpret_cast<platform::DEVICE_RELATIONS*>(uintptr_t(context.IncomingInformation()));
    const uint32_t oldCount = old ? old->Count : 0;
    // Held over both passes, so the number of present children cannot change between sizing the
    // list and filling it.
    DriverLockGuard lock;
    uint32_t present = 0;
    for (OrderedMap::Node* node = children_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
      auto* child = static_cast<ChildDevice*>(node->value);
      if (child->Presence() == kChildPresent) ++present;
      // A child the last update did not confirm is reported missing now.
      if (child->Presence() == kChildUnconfirmed) child->SetPresence(kChildMissing);
    }
    // With one earlier entry and two present children this makes three places, and the children
    // take indexes 1 and 2.
    platform::DEVICE_RELATIONS* relations = platform::AllocateDeviceRelations(oldCount + present);
    if (!relations) {
      context.SetStatus(STATUS_INSUFFICIENT_RESOURCES);
      return;
    }
    for (uint32_t i = 0; i < oldCount; ++i) relations->Objects[i] = old->Objects[i];
    relations->Count = oldCount;
    for (OrderedMap::Node* node = children_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
      auto* child = static_cast<ChildDevice*>(node->value);
      if (child->Presence() != kChildPresent) continue;
      // Only the children added here need a new reference; the entries copied above bring theirs
      // along.
      platform::ObReferenceObject(child->DeviceObject());
      relations->Objects[relations->Count++] = child->DeviceObject();
    }
    platform::FreePnpAnswer(old);
    context.SetStatus(STATUS_SUCCESS);
    irp->IoStatus.Information = uint64_t(uintptr_t(relations));
  }
  // Other relation types go down as they came; for bus relations the lower driver receives the
  // list built above.
  ForwardIrp(context);
}

}  // namespace morvane
