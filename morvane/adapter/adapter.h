// Adapters, devices and the adapter registry.
//
// An Adapter is one board, or one board without hardware (SIP, loopback,
// dummy), built from one CFG_ADAPTER record of the configuration block; it
// owns up to eight Controllers, one per line. A DeviceBase is the driver's
// record of one device of the operating system (a board's OSDevice, or a
// VirtualDevice) and binds that device to the adapter record of its bus
// location.
//
// The registry is global and touched under DriverLock: the current block,
// the adapters by number (AdapterMap), the lines by line number
// (ControllerMap), the adapter built for each record (RecordAdapterMap), the
// live devices (DeviceList), the CAPI controller numbering
// (CapiControllerTable) and the status area. ApplyConfiguration rebuilds all
// of it from a new block.
//
// Ownership: a map entry of RecordAdapterMap holds the adapter's one counted
// reference from its factory; the adapter's controller array holds one
// reference on every line, and every line holds one on its adapter.
// Adapter::Shutdown breaks that cycle (lines released first, then the map's
// reference), so an adapter that nobody else holds dies there. Devices hold
// no reference: a device bound to an adapter that is shut down forgets it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/configblock.h"
#include "morvane/adapter/models.h"
#include "morvane/orlune/list.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class Adapter;
class Controller;
class DeviceBase;
class Packet;

// ---------------------------------------------------------------------------
// ModelTable: the driver's table of supported models.

// Builds the adapter of one CFG_ADAPTER record, or returns null when it
// cannot (unknown board variant, no memory). The adapter comes back without
// the reference of its owner; the registry takes that one when it stores it.
// A factory that gives up on an adapter it has built takes a reference and
// calls Adapter::Shutdown, which releases lines and adapter.
using AdapterFactory = Adapter* (*)(const AdapterContext& context);

enum ModelBus : uint16_t {
  MODEL_BUS_PCI = 2,
  MODEL_BUS_USB = 5,
  MODEL_BUS_VIRTUAL = 6,
};

// Feature flags of a row (the factories read the rest of the word).
constexpr uint16_t kModelFlagNetworkSide = 0x1000;  // a line may run NTMode

struct ModelTableRow {
  AdapterFactory factory;  // null: the model is known but not built here
  uint16_t modelCode;      // ModelCode of the model's name
  uint16_t secondCode;     // one value for all PCI rows; not used by the driver
  uint16_t bus;            // ModelBus
  uint16_t reserved;       // 0
  uint16_t flags;          // kModelFlagNetworkSide, the rest for the factories
  uint16_t channelFlags;   // 0x8001 for 10-30 channels per line, 0x81 for 2 (and the SIP row)
  uint16_t lines;
  uint16_t channels;       // B channels per line
};

inline constexpr size_t kModelTableRows = 67;

// The model names of the rows that AdapterModelTable (the tools' table) does
// not hold; every other row's code is that of an AdapterModelTable name.
inline constexpr const char kModelNameDspBoard[] = "Velmora C6205";    // row 0
inline constexpr const char kModelNameDummy[] = "Dummy Adapter";       // row 1
inline constexpr const char kModelNameDummyII[] = "Dummy Adapter II";  // row 39

// Indexes of the rows that the adapter model itself serves.
inline constexpr size_t kModelRowDspBoard = 0;
inline constexpr size_t kModelRowDummy = 1;
inline constexpr size_t kModelRowDummyII = 39;
inline constexpr size_t kModelRowLoopbackBri = 43;
inline constexpr size_t kModelRowLoopbackPri = 44;
inline constexpr size_t kModelRowSip = 66;

extern const ModelTableRow ModelTable[kModelTableRows];

// Line key 75 is the line's DefaultCallingNumber, the calling number put on
// outgoing calls that carry none; the board and tool side of the system call
// the same string record the line's number prefix.
inline constexpr uint16_t kLineKeyNumberPrefix = cfgkey::DefaultCallingNumber;

// The first row with this model code, or null.
const ModelTableRow* FindModelRow(uint16_t modelCode);
size_t ModelRowIndex(const ModelTableRow* row);
// Calls the row's factory. A row without one (a board not built yet) gives
// null and the caller traces "No adapter for %p".
Adapter* BuildAdapter(const ModelTableRow* row, const AdapterContext& context);

// Tests build adapters without hardware by giving a row a factory of their
// own (null restores the table's). Returns the factory in force before.
AdapterFactory SetModelFactoryForTesting(size_t row, AdapterFactory factory);

// ---------------------------------------------------------------------------
// Bus access of a board, through its device.

// What the device found at start (48 bytes): the first interrupt's vector,
// two I/O port bases and three memory windows, each window with its bus
// address (low 32 bits) and the address it is mapped at.
struct BusResources {
  uint16_t interrupt = 0;
  uint16_t portBase = 0;
  uint16_t portBase1 = 0;
  uint16_t reserved0 = 0;
  uint32_t memory0Bus = 0;
  uint32_t memory1Bus = 0;
  uint32_t memory2Bus = 0;
  uint32_t reserved1 = 0;
  uint8_t* memory0 = nullptr;
  uint8_t* memory1 = nullptr;
  uint8_t* memory2 = nullptr;
};
static_assert(sizeof(BusResources) == 48);

// Contiguous DMA memory of a board.
struct CommonBuffer {
  void* address = nullptr;     // for use
  void* allocation = nullptr;  // for FreeCommonBuffer
  uint32_t physical = 0;       // low 32 bits of the bus address
};

// Adapter and device states.
enum AdapterState : uint16_t {
  ADAPTER_OFF = 0,
  ADAPTER_STANDBY = 1,
  ADAPTER_ON = 2,
};

// ---------------------------------------------------------------------------
// Adapter

class Adapter : public virtual RefObject {
 public:
  static constexpr size_t kMaxControllers = 8;

  // With a context: the adapter options of its record are read. Enters
  // AdapterMap under the next adapter number and takes a status record.
  Adapter(const AdapterContext* context, const char* name);

  // Virtual operations in slot order.
  // Called after an application registers with or leaves one of its lines
  // (HardwareAdapter::Update to the system interface, which fills it).
  virtual void Update();
  // Stores the device that gives the adapter its bus access (null: none) and
  // a copy of its resources (null: none).
  virtual void SetBusAccess(DeviceBase* bus, const BusResources* resources);
  // Slots the board classes fill; the base does nothing (or returns 0).
  virtual void BoardOperation2();
  virtual void BoardOperation3();
  virtual void BoardOperation4();
  virtual uint32_t BoardQuery5();
  virtual void BoardOperation6();
  virtual void BoardOperation7();
  virtual void BoardOperation8();
  virtual void BoardOperation9();
  // Stores the state (0 off, 1 standby, 2 on) in the adapter and its status
  // record, calls OnInterrupt once when switched on from off or standby, then
  // passes the state to every line in array order.
  virtual void SetState(uint16_t state);
  // One slot, two names. The adapter model calls it IsIdle: the hook that
  // SetState calls when the adapter goes on, whose answer nobody uses; the
  // board drivers call it OnInterrupt: their interrupt service, which the
  // board's device calls for every interrupt and whose answer says whether
  // the interrupt was the board's. The base answers whether the adapter's
  // internal busy count is zero.
  virtual uint32_t OnInterrupt();
  uint32_t IsIdle() { return OnInterrupt(); }
  virtual void CrossbarOn(uint32_t positionA, uint32_t positionB);
  virtual void CrossbarOff(uint32_t positionA, uint32_t positionB);
  virtual void BootDSP(const void* data, uint32_t length);
  virtual void ReadEeprom(void* buffer, uint32_t offset, uint32_t length);
  virtual void WriteEeprom(const void* data, uint32_t offset, uint32_t length);

  // Appends a line (counted reference) and makes this adapter its adapter.
  // False when all eight places are taken (the line is not added).
  bool AddController(Controller* controller);
  // Switches the adapter off, takes its lines off from the last to the
  // first (state 0, out of ControllerMap, released), leaves AdapterMap and
  // drops the reference of its owner (the RecordAdapterMap entry, which the
  // caller has removed).
  void Shutdown();
  // An object that lives on the adapter (a PLCI) registers once as it is
  // made and unregisters once as it goes; the caller holds DriverLock. The
  // adapter may power down only while none is registered. Nobody looks an
  // object up by its registration, so only their number is kept: a PLCI is
  // made and dropped twice a call, and a map entry cost a node and two tree
  // walks.
  void RegisterObject(void* object);
  void UnregisterObject(void* object);

  // The bus object's configuration space; nothing (0xFF) without one.
  void ReadMemory(void* buffer, uint32_t offset, uint32_t length);
  void WriteMemory(const void* buffer, uint32_t offset, uint32_t length);
  uint8_t ReadByte(uint32_t offset);
  void WriteByte(uint32_t offset, uint8_t value);

  uint32_t Number() const { return number_; }
  uint16_t State() const { return state_; }
  uint16_t ModelCode() const { return modelCode_; }
  const char* Name() const { return ObjectName(); }
  size_t ControllerCount() const { return controllerCount_; }
  Controller* ControllerAt(size_t index) const { return index < controllerCount_ ? controllers_[index] : nullptr; }
  DeviceBase* BusAccess() const { return bus_; }
  const BusResources& Resources() const { return resources_; }
  bool HasResources() const { return hasResources_; }
  // The applications registered with the adapter's lines (filled by the
  // lines, keyed by the application).
  OrderedMap& Applications() { return applications_; }
  // Under DriverLock.
  int32_t RegisteredObjectCount() const { return registeredObjects_; }

  // Adapter options (keys 30, 34, 35, 36).
  uint32_t SerialPort = 1;
  uint32_t MasterMode = 0;
  uint32_t Latency = 2;  // ms; the express boards store bytes per block here
  uint32_t BusMaster = 1;
  // Set by board code: 0xFFFFFFFF = none. Both reported in the CAPI profile.
  uint32_t SerialNumber = 0xFFFFFFFF;
  uint16_t BoardWord = 0;

 protected:
  ~Adapter() override;
  // Raised by board code while it is busy; OnInterrupt of the base answers
  // whether it is zero.
  int32_t busyCount_ = 0;
  // Used by the board classes.
  CallbackTimer timer0_;
  CallbackTimer timer1_;
  DeferredCall deferred_;
  Queue queue0_;
  Queue queue1_;
  Queue queue2_;

 private:
  friend struct AdapterRetirement;

  uint32_t number_ = 0;
  uint16_t state_ = ADAPTER_OFF;
  uint16_t modelCode_ = 0;
  DeviceBase* bus_ = nullptr;
  BusResources resources_;
  bool hasResources_ = false;
  int32_t registeredObjects_ = 0;  // under DriverLock
  OrderedMap applications_;
  Controller* controllers_[kMaxControllers] = {};
  size_t controllerCount_ = 0;
  uint8_t* statusRecord_ = nullptr;  // type 1: u16 model code, u16 state
  // Shut down by an apply and not destroyed yet (see ApplyConfiguration).
  struct RetiredLink : CircularList {
    Adapter* adapter;
  };
  RetiredLink retired_;
};

// ---------------------------------------------------------------------------
// DeviceBase

class DeviceBase : public HeapObject {
 public:
  // Stores the location, row and record range, joins DeviceList and binds
  // at once unless ApplyConfiguration is running (the apply binds it then).
  explicit DeviceBase(const AdapterContext& context);

  // Virtual operations in slot order (the deleting destructor first).
  // Leaves DeviceList; switches the bound adapter off and marks its record
  // unbound.
  virtual ~DeviceBase();
  virtual void ReadConfigSpace(void* buffer, uint32_t offset, uint32_t length);
  virtual void WriteConfigSpace(const void* buffer, uint32_t offset, uint32_t length);
  virtual bool ConnectInterrupt(int32_t state);
  virtual void DisconnectInterrupt(int32_t state);
  virtual bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer);
  virtual void FreeCommonBuffer(CommonBuffer* buffer);
  // Finds (or, when allowed, appends) the adapter record of this device,
  // builds its adapter when the record has none yet, and passes the
  // device's state on to the adapter.
  virtual void BindAdapter();

  DeviceBase(const DeviceBase&) = delete;
  DeviceBase& operator=(const DeviceBase&) = delete;

  Adapter* BoundAdapter() const { return adapter_; }
  uint8_t* BoundRecord() const { return record_; }
  const AdapterContext& Context() const { return context_; }
  uint32_t Location0() const { return context_.Location0; }
  uint32_t Location1() const { return context_.Location1; }
  const ModelTableRow* Row() const { return context_.row; }
  // The adapter state the device asks for (0 off, 1 standby, 2 on); set by
  // the device's owner.
  int32_t DeviceState() const { return deviceState_; }
  void SetDeviceState(int32_t state) { deviceState_ = state; }
  bool MayAdd() const { return mayAdd_; }
  BusResources& Resources() { return resources_; }

 protected:
  // For devices that start in a given state and may not append a record
  // (VirtualDevice): both are in force before the first bind.
  DeviceBase(const AdapterContext& context, int32_t deviceState, bool mayAdd);
  // Unbinds without switching the adapter off or touching the record.
  void ForgetAdapter();
  void SetLocation0(uint32_t location0) { context_.Location0 = location0; }

 private:
  friend struct DeviceListAccess;
  void Init(int32_t deviceState, bool mayAdd);

  struct Link : CircularList {
    DeviceBase* device;
  };
  Link link_;
  uint32_t bindPass_ = 0;  // the apply that bound it last (step 8 visits each once)
  Adapter* adapter_ = nullptr;  // not counted: RecordAdapterMap holds it
  uint8_t* record_ = nullptr;
  AdapterContext context_;
  BusResources resources_;
  int32_t deviceState_ = 0;
  bool mayAdd_ = true;
};

// ---------------------------------------------------------------------------
// The registry.

// Adapters by adapter number; lines by line number; the adapter built for
// each CFG_ADAPTER record, by the record's address in the block buffer. The
// maps count no references themselves (see the ownership note above).
//
// The same maps under the names the system interface and the SIP code use:
// AdapterRegistry is AdapterMap and AdapterRecordMap is RecordAdapterMap;
// ControllerRegistry is ControllerMap, which is keyed by line number (a CAPI
// controller number reaches its line through CapiControllerTable).
extern OrderedMap AdapterMap;
extern OrderedMap ControllerMap;
extern OrderedMap RecordAdapterMap;
inline OrderedMap& AdapterRegistry = AdapterMap;
inline OrderedMap& AdapterRecordMap = RecordAdapterMap;
inline OrderedMap& ControllerRegistry = ControllerMap;

// CAPI controller numbers 1..63: entry n holds the line number of the line
// whose CAPI controller number is n (0 = none). Entry 0 is unused.
inline constexpr uint32_t kMaxCapiControllers = 63;
extern uint32_t CapiControllerTable[kMaxCapiControllers + 1];

// The block in force and its top-level values (service flags, test flag).
ConfigBlockBuffer& CurrentConfigBlock();
const ConfigGlobals& CurrentConfigGlobals();

// Counters. Adapter, line and CAPI numbers restart at every apply; the live
// counts never reset.
uint32_t AdapterCount();      // last adapter number given
uint32_t LineCount();         // last line number given
uint32_t CapiControllerCount();
uint16_t LiveAdapters();
uint16_t LiveLines();

// What the Controller constructor and destructor do with the registry.
// RegisterLine raises the live-line count, gives the next line number and
// enters the line into ControllerMap; RegisterCapiController gives the next
// CAPI controller number and records the line under it, or 0 (traced) when
// all 63 are taken. UnregisterLine lowers the live-line count and removes the
// map entry when it is still this line's (a line destroyed after the next
// apply must not remove its successor of the same number).
uint32_t RegisterLine(Controller* controller);
uint32_t RegisterCapiController(uint32_t lineNumber);
void UnregisterLine(uint32_t lineNumber, Controller* controller);

// A number above 0x7FFFFFFF is an adapter number (low 31 bits), any other a
// line number (the system interface speaks of the CAPI controller here; the
// control device's requests pass line numbers). Null when absent.
Adapter* FindAdapter(uint32_t number);
// The line of a line number, or of a CAPI controller number; null when none.
Controller* FindLine(uint32_t lineNumber);
Controller* FindCapiController(uint32_t capiNumber);

// The controller's number as the current application sees it: line number
// | 0x80 when the application has option flag 0x02, else its CAPI number.
uint32_t GetControllerNumber(Controller* controller);

// CAPI profile (64 bytes) of a controller number: 0 all CAPI controllers,
// 1..count one of them, 128 (when no CAPI number) all lines, others the line
// number & 0x7F. Returns the CAPI Info: 0, or 0x1108 (profile untouched).
inline constexpr size_t kCapiProfileSize = 64;
inline constexpr uint16_t kInfoIllegalController = 0x1108;
uint16_t GetCapiProfile(uint8_t* profile, uint32_t number);
// 8 bytes: the serial of a CAPI controller (1..count) or of line number & 0x7F
// (numbers of 129 and up); 8 zero bytes for any other number.
void GetCapiSerialNumber(uint8_t* buffer, uint32_t number);

// ---------------------------------------------------------------------------
// Applications, as far as the line model needs them.

// The CAPI layer's Application implements these; the base does nothing. The
// global application map holds these interfaces keyed by application id,
// each with a counted reference; its count is the number of registered
// applications.
class ApplicationEvents : public virtual RefObject {
 public:
  virtual void LineEventInd(Controller* controller, uint32_t kind, const void* data, uint32_t length);
  virtual void DChannelRxInd(Controller* controller, uint16_t prefix, uint16_t access, Packet* packet);
  virtual void DChannelTxInd(Controller* controller, uint16_t prefix, uint16_t access, Packet* packet);
  // Bit 0x02: the application addresses controllers by 0x80 + line number.
  virtual uint32_t OptionFlags() const;
  // What the application asked to hear of a line: bit n for line events of
  // kind n, kInterestDChannelFrames for the frames its D channel carries.
  // The base hears everything; an application that changes what it asked
  // for calls ApplicationInterestChanged.
  virtual uint32_t LineInterest(Controller* controller) const;

 protected:
  ~ApplicationEvents() override = default;
};
inline constexpr uint32_t kAppFlagLineNumbers = 0x02;
inline constexpr uint32_t kInterestDChannelFrames = 0x80000000u;
constexpr uint32_t InterestInLineEvent(uint32_t kind) { return kind < 31 ? 1u << kind : 0; }

extern OrderedMap ApplicationMap;

// To every application of ApplicationMap, in map order.
void BroadcastLineEvent(Controller* controller, uint32_t kind, const void* data, uint32_t length);
void BroadcastDChannelRx(Controller* controller, Packet* packet);  // prefix 0x0480, access 0x0C80
void BroadcastDChannelTx(Controller* controller, Packet* packet);  // prefix 0x0880, access 0x0C80
// Every application gets LineEventInd (null, 4, null, 0).
void BroadcastConfigChanged();
// Lines keep what their applications asked to hear between changes, so that
// the D channel's frames and line reports nobody asked for cost nothing:
// every registration, release and change of a listen or monitor mask calls
// this, and each line asks its applications again before its next report.
void ApplicationInterestChanged();
// ApplicationInterestGeneration, the count of those changes, is inline in
// controller.h, where the lines ask it before every report.
// What the registered applications and the line's own applications asked
// of `line`.
uint32_t CollectLineInterest(Controller* line);

// ---------------------------------------------------------------------------
// Status area: 64 KB in two halves; an apply switches to the other half.
// Records {u32 type | length << 16, data}, padded to 4 bytes; the record
// after the last holds a zero header.

inline constexpr size_t kStatusHalfSize = 32768;
inline constexpr uint32_t kStatusAdapter = 1;  // length 8
inline constexpr uint32_t kStatusLine = 2;     // length 20
inline constexpr uint32_t kStatusChannel = 3;  // length 64

constexpr uint32_t StatusHeader(uint32_t type, uint32_t length) { return type | length << 16; }

// Writes the header at the write position and moves on; the record comes
// back zeroed behind its header. Null (traced) when the record and the
// closing zero header would not fit the half: callers keep no record then.
uint8_t* AllocStatusRecord(uint32_t header);
// Copies the used part of the current half with its closing zero header, at
// most `size` bytes; returns the length copied.
size_t ReadStatusArea(void* buffer, size_t size);

// ---------------------------------------------------------------------------
// Applying a configuration.

// Makes the block current and rebuilds every adapter: the adapters of the
// old block are shut down and their shut-down is run to its end before the
// new adapters are built. A block that ValidateConfigBlock refuses (or one
// above 32 KB) changes nothing and gives false. At passive level, not under
// DriverLock; the caller may hold the driver task. Storing the block in the
// registry is the driver's.
bool ApplyConfiguration(const uint8_t* block, size_t length);
// Nonzero while ApplyConfiguration runs (bit 0: a device bound meanwhile).
uint32_t ApplyCounter();

// Driver exit: every adapter of the block is shut down (its shut-down run to
// the end as in ApplyConfiguration), the numbering cleared and the block
// buffer freed. Devices stay, unbound.
void ShutdownAllAdapters();

}  // namespace morvane
