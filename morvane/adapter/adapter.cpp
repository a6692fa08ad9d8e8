#include "morvane/adapter/adapter.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "morvane/adapter/castcache.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/dummy.h"
#include "morvane/adapter/loopback.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/boards/c6205.h"
#include "morvane/boards/exar.h"
#include "morvane/boards/express.h"
#include "morvane/boards/hfcs0.h"
#include "morvane/boards/hfcsingle.h"
#include "morvane/boards/pisdnpci.h"
#include "morvane/boards/quenbox.h"
#include "morvane/boards/velmora.h"
#include "morvane/boards/velmora6205.h"
#include "morvane/boards/velmoras0.h"
#include "morvane/boards/velmorausb.h"
#include "morvane/core/context.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/voip/sipadapter.h"

namespace morvane {

// ---------------------------------------------------------------------------
// ModelTable

namespace {

// The second code of every PCI row; the driver never reads it.
constexpr uint16_t kPciSecondCode = 0x0100;
constexpr uint16_t kPrimaryRate = 0x8001;  // channelFlags of rows with 10-30 channels
constexpr uint16_t kBasicRate = 0x0081;    // channelFlags of 2-channel rows and the SIP row

constexpr ModelTableRow Pci(const char* name, uint16_t flags, uint16_t lines, uint16_t channels) {
  return {nullptr,  ComputeModelCode(name), kPciSecondCode, MODEL_BUS_PCI, 0, flags,
          channels >= 10 ? kPrimaryRate : kBasicRate, lines, channels};
}
constexpr ModelTableRow Usb(const char* name, uint16_t flags) {
  return {nullptr, ComputeModelCode(name), 0, MODEL_BUS_USB, 0, flags, kBasicRate, 1, 2};
}
constexpr ModelTableRow Virtual(const char* name, uint16_t channelFlags, uint16_t lines, uint16_t channels) {
  return {nullptr, ComputeModelCode(name), 0, MODEL_BUS_VIRTUAL, 0, 0x9003, channelFlags, lines, channels};
}
// A row whose adapter class is built.
constexpr ModelTableRow Built(ModelTableRow row, AdapterFactory factory) {
  row.factory = factory;
  return row;
}

}  // namespace

// The rows by index. Factories of boards that are not built yet are null
// (their records are traced "No adapter for %p"); this table is the one
// place where a factory is filled in when its adapter class comes.
const ModelTableRow ModelTable[kModelTableRows] = {
    // 0: C6205 DSP board without a PCI subsystem id; 1: the dummy adapter.
    Built(Pci(kModelNameDspBoard, 0x0003, 1, 30), CreateC6205Adapter),
    Built(Pci(kModelNameDummy, 0x0003, 1, 30), DummyFactory),
    // 2-15: E1 boards on the Exar framer (one factory).
    Built(Pci("Velmora Dorne 1", 0x9003, 1, 30), CreateExarAdapter),
    Built(Pci("Velmora Dorne 2", 0x9003, 2, 30), CreateExarAdapter),
    Built(Pci("Velmora Dorne 4", 0x9003, 4, 30), CreateExarAdapter),
    Built(Pci("Velmora Dorne 1 NT", 0x9003, 1, 30), CreateExarAdapter),
    Built(Pci("Velmora Dorne 2 NT", 0x9003, 2, 30), CreateExarAdapter),
    Built(Pci("Velmora Dorne 10", 0x9003, 1, 10), CreateExarAdapter),
    Built(Pci("Velmora Dorne 20", 0x9003, 1, 20), CreateExarAdapter),
    Built(Pci("Velmora Dorne 10 NT", 0x9003, 1, 10), CreateExarAdapter),
    Built(Pci("Velmora Dorne 20 NT", 0x9003, 1, 20), CreateExarAdapter),
    Built(Pci("Velmora Fjell 1", 0x9003, 1, 30), CreateExarAdapter),
    Built(Pci("Velmora Fjell 1 NT", 0x9003, 1, 30), CreateExarAdapter),
    Built(Pci("Velmora Fjell 2", 0x9003, 2, 30), CreateExarAdapter),
    Built(Pci("Velmora Fjell 2 NT", 0x9003, 2, 30), CreateExarAdapter),
    Built(Pci("Velmora Fjell 4", 0x9003, 4, 30), CreateExarAdapter),
    // 16-24: E1 boards of the express family.
    Built(Pci("Velmora Grauk 1", 0x9003, 1, 30), CreateExpressE1Adapter),
    Built(Pci("Velmora Grauk 2", 0x9003, 2, 30), CreateExpressE1Adapter),
    Built(Pci("Velmora Grauk 4", 0x9003, 4, 30), CreateExpressE1Adapter),
    Built(Pci("Velmora Grauk 1 NT", 0x9003, 1, 30), CreateExpressE1Adapter),
    Built(Pci("Velmora Grauk 2 NT", 0x9003, 2, 30), CreateExpressE1Adapter),
    Built(Pci("Velmora Grauk 10", 0x9003, 1, 10), CreateExpressE1Adapter),
    Built(Pci("Velmora Grauk 20", 0x9003, 1, 20), CreateExpressE1Adapter),
    Built(Pci("Velmora Grauk 10 NT", 0x9003, 1, 10), CreateExpressE1Adapter),
    Built(Pci("Velmora Grauk 20 NT", 0x9003, 1, 20), CreateExpressE1Adapter),
    // 25-32: S0 boards of the express family.
    Built(Pci("Velmora Nebb", 0x0003, 1, 2), CreateExpressS0Adapter),
    Built(Pci("Velmora Nebb 2", 0x0003, 2, 2), CreateExpressS0Adapter),
    Built(Pci("Velmora Nebb 4", 0x0003, 4, 2), CreateExpressS0Adapter),
    Built(Pci("Velmora Nebb 8", 0x0003, 8, 2), CreateExpressS0Adapter),
    Built(Pci("Velmora Nebb 1 NT", 0x1003, 1, 2), CreateExpressS0Adapter),
    Built(Pci("Velmora Nebb 2 NT", 0x1003, 2, 2), CreateExpressS0Adapter),
    Built(Pci("Velmora Nebb 4 NT", 0x1003, 4, 2), CreateExpressS0Adapter),
    Built(Pci("Velmora Nebb 8 NT", 0x1003, 8, 2), CreateExpressS0Adapter),
    // 33-39: multi-port S0 boards on HFC controllers. Row 39 is a second
    // dummy model (one line of 30 channels) that the same factory serves:
    // the adapter model lists it among the HFC rows, the board drivers name
    // it "Dummy Adapter II".
    Built(Pci("Velmora Moor 2", 0x0003, 2, 2), CreateHfcS0Adapter),
    Built(Pci("Velmora Moor 4", 0x0003, 4, 2), CreateHfcS0Adapter),
    Built(Pci("Velmora Moor 8", 0x0003, 8, 2), CreateHfcS0Adapter),
    Built(Pci("Velmora Moor 2 NT", 0x1003, 2, 2), CreateHfcS0Adapter),
    Built(Pci("Velmora Moor 4 NT", 0x1003, 4, 2), CreateHfcS0Adapter),
    Built(Pci("Velmora Moor 8 NT", 0x1003, 8, 2), CreateHfcS0Adapter),
    Built(Pci(kModelNameDummyII, 0x0003, 1, 30), CreateHfcS0Adapter),
    // 40-41: single-port S0 board on an HFC controller.
    Built(Pci("Velmora Moor", 0x0003, 1, 2), CreateHfcSingleAdapter),
    Built(Pci("Velmora Moor 1 NT", 0x1003, 1, 2), CreateHfcSingleAdapter),
    // 42: USB S0 adapter on IOM-2.
    Built(Usb("Velmora Pipit", 0x0003), CreateUsbS0Controller),
    // 43-44: loopback adapters.
    Built(Virtual("Loopback BRI", kBasicRate, 2, 2), LoopbackAdapterFactory),
    Built(Virtual("Loopback PRI", kPrimaryRate, 2, 30), LoopbackAdapterFactory),
    // 45: S0 card on a TJ300 controller.
    Built(Pci("Velmora Lisk", 0x0003, 1, 2), CreateTj300Adapter),
    // 46-53: E1/T1 boards on the QuadFALC.
    Built(Pci("Velmora Karst 1", 0x8003, 1, 30), CreateVelmoraAdapter),
    Built(Pci("Velmora Karst 2", 0x8003, 2, 30), CreateVelmoraAdapter),
    Built(Pci("Velmora Karst T1 1", 0x8003, 1, 24), CreateVelmoraAdapter),
    Built(Pci("Velmora Karst T1 2", 0x8003, 2, 24), CreateVelmoraAdapter),
    Built(Pci("Velmora Karst 1 NT", 0x9003, 1, 30), CreateVelmoraAdapter),
    Built(Pci("Velmora Karst 2 NT", 0x9003, 2, 30), CreateVelmoraAdapter),
    Built(Pci("Velmora Karst T1 1 NT", 0x9003, 1, 24), CreateVelmoraAdapter),
    Built(Pci("Velmora Karst T1 2 NT", 0x9003, 2, 24), CreateVelmoraAdapter),
    // 54-58: E1 boards with a C6205 DSP.
    Built(Pci("Velmora Karst 4", 0x9003, 4, 30), CreateVelmora6205Adapter),
    Built(Pci("Velmora Karst 1 B", 0x9003, 1, 30), CreateVelmora6205Adapter),
    Built(Pci("Velmora Karst 1 B NT", 0x9003, 1, 30), CreateVelmora6205Adapter),
    Built(Pci("Velmora Karst 2 B", 0x9003, 2, 30), CreateVelmora6205Adapter),
    Built(Pci("Velmora Karst 2 B NT", 0x9003, 2, 30), CreateVelmora6205Adapter),
    // 59-64: multi-port S0 boards with DSP and CPLD.
    Built(Pci("Velmora Lisk 2", 0x0003, 2, 2), CreateVelmoraS0Adapter),
    Built(Pci("Velmora Lisk 4", 0x0003, 4, 2), CreateVelmoraS0Adapter),
    Built(Pci("Velmora Lisk 8", 0x0003, 8, 2), CreateVelmoraS0Adapter),
    Built(Pci("Velmora Lisk 2 NT", 0x1003, 2, 2), CreateVelmoraS0Adapter),
    Built(Pci("Velmora Lisk 4 NT", 0x1003, 4, 2), CreateVelmoraS0Adapter),
    Built(Pci("Velmora Lisk 8 NT", 0x1003, 8, 2), CreateVelmoraS0Adapter),
    // 65: USB S0 adapter with a microcontroller.
    Built(Usb("Velmora Pipit 2", 0x1003), CreatePICUSBController),
    // 66: the SIP adapter.
    Built(Virtual("Velmora SIP Adapter", kBasicRate, 1, 120), SipTdiAdapterFactory),
};

namespace {

AdapterFactory g_factoryOverride[kModelTableRows];

}  // namespace

const ModelTableRow* FindModelRow(uint16_t modelCode) {
  for (const ModelTableRow& row : ModelTable) {
    if (row.modelCode == modelCode) return &row;
  }
  return nullptr;
}

size_t ModelRowIndex(const ModelTableRow* row) {
  if (row < ModelTable || row >= ModelTable + kModelTableRows) return kModelTableRows;
  return size_t(row - ModelTable);
}

Adapter* BuildAdapter(const ModelTableRow* row, const AdapterContext& context) {
  const size_t index = ModelRowIndex(row);
  if (index >= kModelTableRows) return nullptr;
  const AdapterFactory factory = g_factoryOverride[index] ? g_factoryOverride[index] : row->factory;
  return factory ? factory(context) : nullptr;
}

AdapterFactory SetModelFactoryForTesting(size_t row, AdapterFactory factory) {
  if (row >= kModelTableRows) return nullptr;
  const AdapterFactory before = g_factoryOverride[row] ? g_factoryOverride[row] : ModelTable[row].factory;
  g_factoryOverride[row] = factory;
  return before;
}

// ---------------------------------------------------------------------------
// The registry's globals

OrderedMap AdapterMap;
OrderedMap ControllerMap;
OrderedMap RecordAdapterMap;
OrderedMap ApplicationMap;
uint32_t CapiControllerTable[kMaxCapiControllers + 1];

namespace {

struct Registry {
  ConfigBlockBuffer block;
  ConfigGlobals globals;
  uint32_t adapterCounter = 0;
  uint32_t lineCounter = 0;
  uint32_t capiCounter = 0;
  uint16_t liveAdapters = 0;
  uint16_t liveLines = 0;
  uint32_t applyCounter = 0;
  uint32_t bindPass = 0;
  CircularList devices;  // DeviceBase::Link
  CircularList retired;  // Adapter::retired_
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

uint64_t RecordKey(const uint8_t* record) { return reinterpret_cast<uintptr_t>(record); }

}  // namespace

ConfigBlockBuffer& CurrentConfigBlock() { return TheRegistry().block; }
const ConfigGlobals& CurrentConfigGlobals() { return TheRegistry().globals; }
uint32_t AdapterCount() { return TheRegistry().adapterCounter; }
uint32_t LineCount() { return TheRegistry().lineCounter; }
uint32_t CapiControllerCount() { return TheRegistry().capiCounter; }
uint16_t LiveAdapters() { return TheRegistry().liveAdapters; }
uint16_t LiveLines() { return TheRegistry().liveLines; }
uint32_t ApplyCounter() { return TheRegistry().applyCounter; }

// ---------------------------------------------------------------------------
// Status area

namespace {

struct StatusArea {
  alignas(8) uint8_t halves[2][kStatusHalfSize];
  uint32_t current = 0;
  uint32_t position = 0;  // write position in the current half

  uint8_t* Half() { return halves[current]; }
  // A fresh half: the write position at its start, holding a zero header.
  void SwitchHalf() {
    current ^= 1;
    position = 0;
    std::memset(Half(), 0, 4);
  }
};

StatusArea& TheStatusArea() {
  static StatusArea area;
  return area;
}

}  // namespace

uint8_t* AllocStatusRecord(uint32_t header) {
  DriverLockGuard lock;
  StatusArea& area = TheStatusArea();
  const uint32_t length = header >> 16;
  const uint32_t padded = (length + 3) & ~3u;
  // The record and the zero header behind it stay inside the half.
  if (length < 4 || padded + 4 > kStatusHalfSize - area.position) {
    Trace(TRACE_TEXT, "Status area full, no record for %W", unsigned(header & 0xFFFF));
    return nullptr;
  }
  uint8_t* record = area.Half() + area.position;
  std::memset(record, 0, padded + 4);
  std::memcpy(record, &header, 4);
  area.position += padded;
  return record;
}

size_t ReadStatusArea(void* buffer, size_t size) {
  DriverLockGuard lock;
  StatusArea& area = TheStatusArea();
  size_t n = area.position + 4;  // with the closing zero header
  if (n > size) n = size;
  if (n) std::memcpy(buffer, area.Half(), n);
  return n;
}

// ---------------------------------------------------------------------------
// What the registry asks of a line. Kept together: these are the only
// places where the adapter model reaches into Controller.

namespace {

void LineSetAdapter(Controller* line, Adapter* adapter) { line->SetAdapter(adapter); }
void LineSetState(Controller* line, uint16_t state) { line->SetControllerState(state); }
uint32_t LineNumberOf(const Controller* line) { return line->LineNumber(); }
uint32_t CapiNumberOf(const Controller* line) { return line->CapiNumber(); }
Adapter* AdapterOf(Controller* line) { return line->GetAdapter(); }
void LineProfile(Controller* line, uint8_t* profile) { line->GetProfile(profile); }
uint32_t LineChannels(const Controller* line) { return line->Options().capi.Channels; }
uint32_t LineCountB(const Controller* line) { return line->Options().CountB; }
bool LineIsPointToPoint(const Controller* line) { return line->Options().LineType != 0; }
bool LineIsNetworkSide(const Controller* line) { return line->Options().NTMode != 0; }
void LineSerialNumber(Controller* line, uint8_t* buffer) { line->GetSerialNumber(buffer); }
void LineAddRef(Controller* line) { line->AddRef(); }
void LineRelease(Controller* line) { line->Release(); }

void UnbindDevices(Adapter* adapter);

}  // namespace

// ---------------------------------------------------------------------------
// Lines in the registry

uint32_t RegisterLine(Controller* controller) {
  DriverLockGuard lock;
  Registry& registry = TheRegistry();
  ++registry.liveLines;
  const uint32_t number = ++registry.lineCounter;
  ControllerMap.Insert(number, controller);
  return number;
}

uint32_t RegisterCapiController(uint32_t lineNumber) {
  DriverLockGuard lock;
  Registry& registry = TheRegistry();
  if (registry.capiCounter >= kMaxCapiControllers) {
    Trace(TRACE_TEXT, "  no CAPI controller left for line %d", lineNumber);
    return 0;
  }
  const uint32_t number = ++registry.capiCounter;
  CapiControllerTable[number] = lineNumber;
  return number;
}

void UnregisterLine(uint32_t lineNumber, Controller* controller) {
  DriverLockGuard lock;
  Registry& registry = TheRegistry();
  if (registry.liveLines) --registry.liveLines;
  if (ControllerMap.Find(lineNumber) == controller) ControllerMap.Remove(lineNumber);
}

Controller* FindLine(uint32_t lineNumber) {
  return static_cast<Controller*>(ControllerMap.Find(lineNumber));
}

Controller* FindCapiController(uint32_t capiNumber) {
  DriverLockGuard lock;
  if (capiNumber == 0 || capiNumber > TheRegistry().capiCounter || capiNumber > kMaxCapiControllers) return nullptr;
  return FindLine(CapiControllerTable[capiNumber]);
}

Adapter* FindAdapter(uint32_t number) {
  DriverLockGuard lock;
  if (number > 0x7FFFFFFF) return static_cast<Adapter*>(AdapterMap.Find(number & 0x7FFFFFFF));
  Controller* line = FindLine(number);
  return line ? AdapterOf(line) : nullptr;
}

// ---------------------------------------------------------------------------
// Adapter

Adapter::Adapter(const AdapterContext* context, const char* name) : RefObject(name) {
  if (name) SetObjectName(name);
  Registry& registry = TheRegistry();
  {
    DriverLockGuard lock;
    Trace(TRACE_TEXT, "Constructing %s (%p,%d)", name, this, unsigned(registry.liveAdapters));
    ++registry.liveAdapters;
    number_ = ++registry.adapterCounter;
    AdapterMap.Insert(number_, this);
  }
  if (context) {
    FindConfigValueIn(*context, cfgkey::SerialPort, &SerialPort);
    FindConfigValueIn(*context, cfgkey::MasterMode, &MasterMode);
    FindConfigValueIn(*context, cfgkey::Latency, &Latency);
    FindConfigValueIn(*context, cfgkey::BusMaster, &BusMaster);
    if (MasterMode) Trace(TRACE_TEXT, "  Clock master");
    if (context->row) modelCode_ = context->row->modelCode;
  }
  statusRecord_ = AllocStatusRecord(StatusHeader(kStatusAdapter, 8));
  if (statusRecord_) std::memcpy(statusRecord_ + 4, &modelCode_, 2);
}

Adapter::~Adapter() {
  DriverLockGuard lock;
  Registry& registry = TheRegistry();
  Trace(TRACE_TEXT, "Destructing Adapter %p (%d)", this, unsigned(registry.liveAdapters));
  if (registry.liveAdapters) --registry.liveAdapters;
  CircularList::Unlink(&retired_);
  UnbindDevices(this);
  // A later apply may have given the number to another adapter.
  if (AdapterMap.Find(number_) == this) AdapterMap.Remove(number_);
  timer0_.Stop();
  timer1_.Stop();
  CancelDeferredCall(&deferred_);
}

void Adapter::Update() {}

void Adapter::SetBusAccess(DeviceBase* bus, const BusResources* resources) {
  DriverLockGuard lock;
  bus_ = bus;
  hasResources_ = resources != nullptr;
  resources_ = resources ? *resources : BusResources{};
}

void Adapter::BoardOperation2() {}
void Adapter::BoardOperation3() {}
void Adapter::BoardOperation4() {}
uint32_t Adapter::BoardQuery5() { return 0; }
void Adapter::BoardOperation6() {}
void Adapter::BoardOperation7() {}
void Adapter::BoardOperation8() {}
void Adapter::BoardOperation9() {}

void Adapter::SetState(uint16_t state) {
  const uint16_t old = state_;
  state_ = state;
  if (statusRecord_) std::memcpy(statusRecord_ + 6, &state, 2);
  const unsigned change = old * 3u + state;
  if (change == 2 || change == 5) IsIdle();
  for (size_t i = 0; i < controllerCount_; ++i) LineSetState(controllers_[i], state);
}

uint32_t Adapter::OnInterrupt() { return busyCount_ == 0; }
void Adapter::CrossbarOn(uint32_t, uint32_t) {}
void Adapter::CrossbarOff(uint32_t, uint32_t) {}
void Adapter::BootDSP(const void*, uint32_t) {}
void Adapter::ReadEeprom(void*, uint32_t, uint32_t) {}
void Adapter::WriteEeprom(const void*, uint32_t, uint32_t) {}

bool Adapter::AddController(Controller* controller) {
  if (!controller) return false;
  {
    DriverLockGuard lock;
    if (controllerCount_ >= kMaxControllers) {
      Trace(TRACE_TEXT, "%p: no room for line %p", this, controller);
      return false;
    }
    LineAddRef(controller);
    controllers_[controllerCount_++] = controller;
  }
  LineSetAdapter(controller, this);
  return true;
}

void Adapter::Shutdown() {
  SetState(ADAPTER_OFF);
  // The record lies in the status area's current half, which the apply after
  // next hands to new adapters: an adapter that outlives its shut-down must
  // not write there any more.
  statusRecord_ = nullptr;
  while (controllerCount_ > 0) {
    Controller* line;
    {
      DriverLockGuard lock;
      line = controllers_[--controllerCount_];
      controllers_[controllerCount_] = nullptr;
    }
    LineSetState(line, ADAPTER_OFF);
    {
      DriverLockGuard lock;
      const uint32_t number = LineNumberOf(line);
      if (ControllerMap.Find(number) == line) ControllerMap.Remove(number);
    }
    LineRelease(line);
  }
  {
    DriverLockGuard lock;
    if (AdapterMap.Find(number_) == this) AdapterMap.Remove(number_);
    UnbindDevices(this);
  }
  Release();
}

void Adapter::RegisterObject(void*) {
  assert(DriverLockHeld());
  ++registeredObjects_;
}

void Adapter::UnregisterObject(void*) {
  assert(DriverLockHeld());
  --registeredObjects_;
}

void Adapter::ReadMemory(void* buffer, uint32_t offset, uint32_t length) {
  if (bus_) bus_->ReadConfigSpace(buffer, offset, length);
}

void Adapter::WriteMemory(const void* buffer, uint32_t offset, uint32_t length) {
  if (bus_) bus_->WriteConfigSpace(buffer, offset, length);
}

uint8_t Adapter::ReadByte(uint32_t offset) {
  uint8_t value = 0xFF;
  if (bus_) bus_->ReadConfigSpace(&value, offset, 1);
  return value;
}

void Adapter::WriteByte(uint32_t offset, uint8_t value) {
  if (bus_) bus_->WriteConfigSpace(&value, offset, 1);
}

// ---------------------------------------------------------------------------
// DeviceBase

namespace {

// A bound record as a view, when it still lies in the current block.
AdapterRecord RecordInBlock(uint8_t* data) {
  ConfigBlockBuffer& block = CurrentConfigBlock();
  if (data < block.Start() || data >= block.End()) return {};
  return AdapterRecord::From(data, size_t(block.End() - data));
}

}  // namespace

struct DeviceListAccess {
  static DeviceBase* Of(CircularList* node) { return static_cast<DeviceBase::Link*>(node)->device; }
  static CircularList* LinkOf(DeviceBase* device) { return &device->link_; }
  static uint32_t& PassOf(DeviceBase* device) { return device->bindPass_; }
  static void Forget(DeviceBase* device) { device->ForgetAdapter(); }
};

namespace {

// Under DriverLock: the devices bound to an adapter that leaves the registry
// forget it (they hold no reference, and their record belongs to a block
// about to be replaced). The device of a virtual adapter dies with its
// adapter and never binds again.
void UnbindDevices(Adapter* adapter) {
  VirtualAdapter* virtualAdapter = dynamic_cast<VirtualAdapter*>(adapter);
  CircularList& devices = TheRegistry().devices;
  for (CircularList* node = devices.next; node != &devices;) {
    CircularList* next = node->next;
    DeviceBase* device = DeviceListAccess::Of(node);
    if (device->BoundAdapter() == adapter) DeviceListAccess::Forget(device);
    if (virtualAdapter && static_cast<DeviceBase*>(virtualAdapter->Device()) == device) CircularList::Unlink(node);
    node = next;
  }
}

}  // namespace

DeviceBase::DeviceBase(const AdapterContext& context) : context_(context) { Init(0, true); }

DeviceBase::DeviceBase(const AdapterContext& context, int32_t deviceState, bool mayAdd) : context_(context) {
  Init(deviceState, mayAdd);
}

void DeviceBase::Init(int32_t deviceState, bool mayAdd) {
  link_.device = this;
  deviceState_ = deviceState;
  mayAdd_ = mayAdd;
  bool applying;
  {
    DriverLockGuard lock;
    TheRegistry().devices.InsertAfter(&link_);
    applying = TheRegistry().applyCounter != 0;
  }
  // Called from the constructor, this is the base's binding: a derived
  // device that binds differently is bound by its creator or by the apply.
  if (!applying) DeviceBase::BindAdapter();
}

DeviceBase::~DeviceBase() {
  Trace(TRACE_TEXT, "%p: Destructing DeviceBase", this);
  deviceState_ = 0;
  if (adapter_) {
    adapter_->SetState(ADAPTER_OFF);
    // The adapter outlives its device: it must not reach the device again.
    if (adapter_->BusAccess() == this) adapter_->SetBusAccess(nullptr, nullptr);
  }
  if (record_) {
    AdapterRecord record = RecordInBlock(record_);
    if (record) record.SetAdapterID(kUnboundAdapterID);
  }
  DriverLockGuard lock;
  CircularList::Unlink(&link_);
}

void DeviceBase::ReadConfigSpace(void*, uint32_t, uint32_t) {}
void DeviceBase::WriteConfigSpace(const void*, uint32_t, uint32_t) {}
bool DeviceBase::ConnectInterrupt(int32_t) { return true; }
void DeviceBase::DisconnectInterrupt(int32_t) {}

bool DeviceBase::AllocateCommonBuffer(uint32_t, CommonBuffer* buffer) {
  if (buffer) *buffer = CommonBuffer{};
  return false;
}

void DeviceBase::FreeCommonBuffer(CommonBuffer*) {}

void DeviceBase::ForgetAdapter() {
  adapter_ = nullptr;
  record_ = nullptr;
}

namespace {

// The first CFG_ADAPTER record of the current block whose bytes `match`
// accepts (given the record's start and the bytes available to it), or a
// null record.
template <class Match>
AdapterRecord FirstAdapterRecord(Match match) {
  ConfigBlockBuffer& block = CurrentConfigBlock();
  ConfigRecordWalker walker(block.Span());
  ConfigRecord found;
  while (walker.Next(&found)) {
    if (found.tag != CFG_ADAPTER) continue;
    uint8_t* data = block.Start() + (found.data - block.Start());
    if (match(data, size_t(found.length))) return AdapterRecord::From(data, found.length);
  }
  return {};
}

// The first CFG_ADAPTER record of the block with this model code and these
// locations, or a null record.
AdapterRecord FindAdapterRecord(uint16_t modelCode, uint32_t location0, uint32_t location1) {
  return FirstAdapterRecord([&](uint8_t* data, size_t length) {
    const AdapterRecord record = AdapterRecord::From(data, length);
    return record && record.GetModelCode() == modelCode && record.GetLocation0() == location0 &&
           record.GetLocation1() == location1;
  });
}

// Records whose factory is running. A device that a factory creates (a
// virtual adapter's device) and that binds at once finds its record still
// without adapter; calling the factory again from there would recurse
// without end, so such a bind stays unbound and the outer one completes.
constexpr int kMaxNestedBuilds = 8;
const uint8_t* g_building[kMaxNestedBuilds];
int g_buildDepth = 0;

bool Building(const uint8_t* record) {
  for (int i = 0; i < g_buildDepth; ++i) {
    if (g_building[i] == record) return true;
  }
  return false;
}

// Runs the row's factory for `record`, which counts as building meanwhile.
Adapter* BuildForRecord(const uint8_t* record, const ModelTableRow* row, const AdapterContext& context) {
  g_building[g_buildDepth++] = record;
  Adapter* adapter = BuildAdapter(row, context);
  --g_buildDepth;
  return adapter;
}

// Enters a new adapter as `record`'s, holding it; one the map refuses is
// shut down at once. True when it is mapped.
bool MapRecordAdapter(const uint8_t* record, Adapter* adapter) {
  adapter->AddRef();
  if (RecordAdapterMap.Insert(RecordKey(record), adapter)) return true;
  adapter->Shutdown();
  return false;
}

void BroadcastConfigChangedEvent(void*, DeferredEvent*) { BroadcastConfigChanged(); }

// A broadcast from outside an apply; during an apply the binds fold into one
// broadcast at its end.
void PostConfigChanged() {
  DeferredEvent* event = new (MORVANE_HERE) DeferredEvent();
  if (event) PostEvent(BroadcastConfigChangedEvent, nullptr, event);
}

}  // namespace

void DeviceBase::BindAdapter() {
  adapter_ = nullptr;
  record_ = nullptr;
  const ModelTableRow* row = context_.row;
  if (!row) return;
  const uint16_t code = row->modelCode;

  AdapterRecord record = FindAdapterRecord(code, context_.Location0, context_.Location1);
  if (record) {
    Trace(TRACE_TEXT, "  found adapter for %W %D %D", unsigned(code), context_.Location0, context_.Location1);
  } else {
    record = FindAdapterRecord(code, kNoLocation, context_.Location1);
    if (record) {
      Trace(TRACE_TEXT, "  found adapter for %W %D %D", unsigned(code), kNoLocation, context_.Location1);
    } else if (!mayAdd_) {
      return;
    } else {
      record = CurrentConfigBlock().AddDefaultAdapterRecord(code, context_.Location0, context_.Location1, row->lines,
                                                            row->channels, CurrentConfigGlobals());
      if (!record) return;
    }
    record.SetLocations(context_.Location0, context_.Location1);
  }

  Adapter* adapter = static_cast<Adapter*>(RecordAdapterMap.Find(RecordKey(record.Data())));
  if (!adapter) {
    if (Building(record.Data()) || g_buildDepth >= kMaxNestedBuilds) return;
    Trace(TRACE_TEXT, "Adding adapter for %p", record.Data());
    const AdapterContext context = MakeAdapterContext(record, row);
    context_.first = context.first;
    context_.end = context.end;
    adapter = BuildForRecord(record.Data(), row, context_);
    if (!adapter) {
      Trace(TRACE_TEXT, "Oops, couldn't create adapter for %D %D", context_.Location0, context_.Location1);
      return;
    }
    if (!MapRecordAdapter(record.Data(), adapter)) return;
  }

  Trace(TRACE_TEXT, "%p mapped to %p", record.Data(), adapter);
  adapter_ = adapter;
  record_ = record.Data();
  record.SetAdapterID(uint16_t(adapter->Number()));

  bool broadcast = false;
  {
    DriverLockGuard lock;
    if (TheRegistry().applyCounter)
      TheRegistry().applyCounter |= 1;
    else
      broadcast = true;
  }
  if (broadcast) PostConfigChanged();

  if (deviceState_ > 0) adapter->SetBusAccess(this, &resources_);
  adapter->SetState(uint16_t(deviceState_));
}

// ---------------------------------------------------------------------------
// Applying a configuration

struct AdapterRetirement {
  static CircularList* LinkOf(Adapter* adapter) {
    adapter->retired_.adapter = adapter;
    return &adapter->retired_;
  }
  static Adapter* Of(CircularList* node) { return static_cast<Adapter::RetiredLink*>(node)->adapter; }
};

namespace {

// How often the old adapters' deferred work is run before the apply gives
// up on an adapter that something else still holds.
constexpr int kMaxShutdownPasses = 64;

// Shuts down the adapter of every record of the current block, and any
// adapter left in RecordAdapterMap without a record (none should be).
void RetireAdapters() {
  Registry& registry = TheRegistry();
  for (;;) {
    Adapter* adapter;
    {
      DriverLockGuard lock;
      OrderedMap::Node* node = RecordAdapterMap.First();
      if (OrderedMap::IsEnd(node)) return;
      const uint64_t key = node->key;
      adapter = static_cast<Adapter*>(RecordAdapterMap.Remove(key));
      if (adapter) registry.retired.InsertAfter(AdapterRetirement::LinkOf(adapter));
    }
    if (adapter) adapter->Shutdown();
  }
}

// The shut-down of the old adapters (lines deactivated, disconnects posted
// to their channels and users, the references those hold) runs as deferred
// work on the driver task. The apply holds that task, and its caller may hold
// it too, so merely releasing it for a while lets nothing of that run for
// certain. The holder owns the driver task: it runs the pending deferred
// calls and due timers itself until every retired adapter is gone.
void FinishRetirement() {
  Registry& registry = TheRegistry();
  for (int pass = 0; pass < kMaxShutdownPasses; ++pass) {
    {
      DriverLockGuard lock;
      if (registry.retired.IsEmpty()) return;
    }
    RunTimers();
    RunDeferredCalls();
  }
  DriverLockGuard lock;
  while (CircularList* node = registry.retired.PopFirst()) {
    Adapter* adapter = AdapterRetirement::Of(node);
    Trace(TRACE_TEXT, "%p: adapter still held after shut-down (%d)", adapter, unsigned(adapter->RefCount()));
  }
}

class AdapterBuilder : public AdapterRecordVisitor {
 public:
  void OnAdapterRecord(AdapterRecord record, const ConfigGlobals& globals) override {
    ConformanceTest = globals.testFlag ? 1 : 0;
    const ModelTableRow* row = FindModelRow(record.GetModelCode());
    Adapter* adapter = row ? BuildForRecord(record.Data(), row, MakeAdapterContext(record, row)) : nullptr;
    if (!adapter) {
      Trace(TRACE_TEXT, "No adapter for %p", record.Data());
      return;
    }
    if (!MapRecordAdapter(record.Data(), adapter)) return;
    Trace(TRACE_TEXT, "Mapped %p to %p", record.Data(), adapter);
  }
};

// Step 8: every device, including those created meanwhile, binds once. The
// list is searched again after every bind, since a bind may create devices
// (a factory building a virtual adapter) or destroy them.
void BindAllDevices() {
  Registry& registry = TheRegistry();
  const uint32_t pass = ++registry.bindPass;
  for (;;) {
    DeviceBase* device = nullptr;
    {
      DriverLockGuard lock;
      for (CircularList* node = registry.devices.prev; node != &registry.devices; node = node->prev) {
        DeviceBase* candidate = DeviceListAccess::Of(node);
        if (DeviceListAccess::PassOf(candidate) != pass) {
          device = candidate;
          DeviceListAccess::PassOf(device) = pass;
          break;
        }
      }
    }
    if (!device) return;
    device->BindAdapter();
  }
}

}  // namespace

bool ApplyConfiguration(const uint8_t* block, size_t length) {
  if (length > kConfigBlockSize || !ValidateConfigBlock(block, length)) {
    Trace(TRACE_TEXT, "Configuration refused (%d bytes)", unsigned(length));
    return false;
  }
  Registry& registry = TheRegistry();
  HoldDriverTask();
  {
    DriverLockGuard lock;
    registry.applyCounter += 2;
  }

  RetireAdapters();
  Delay(250);
  FinishRetirement();

  const bool taken = registry.block.Assign(block, length);
  {
    DriverLockGuard lock;
    std::memset(CapiControllerTable, 0, sizeof(CapiControllerTable));
    registry.adapterCounter = 0;
    registry.lineCounter = 0;
    registry.capiCounter = 0;
    registry.globals.capiService = 0;
    registry.globals.rasService = 0;
    registry.globals.testFlag = ConformanceTest != 0;
    TheStatusArea().SwitchHalf();
  }
  if (taken) {
    AdapterBuilder builder;
    WalkTopLevelRecords(registry.block.Start(), registry.block.Length(), &registry.globals, &builder);
    ConformanceTest = registry.globals.testFlag ? 1 : 0;
  }
  BindAllDevices();

  bool broadcast = false;
  {
    DriverLockGuard lock;
    registry.applyCounter -= 2;
    if (registry.applyCounter == 1) {
      registry.applyCounter = 0;
      broadcast = true;
    }
  }
  if (broadcast) PostConfigChanged();
  ReleaseDriverTask();
  return taken;
}

void ShutdownAllAdapters() {
  Registry& registry = TheRegistry();
  HoldDriverTask();
  RetireAdapters();
  FinishRetirement();
  {
    DriverLockGuard lock;
    std::memset(CapiControllerTable, 0, sizeof(CapiControllerTable));
    registry.adapterCounter = 0;
    registry.lineCounter = 0;
    registry.capiCounter = 0;
  }
  registry.block.Free();
  ReleaseDriverTask();
}

// ---------------------------------------------------------------------------
// Numbers, profiles and serial numbers

uint32_t GetControllerNumber(Controller* controller) {
  if (!controller) return 0;
  DriverLockGuard lock;
  auto* application = CachedCast<ApplicationEvents>(PeekContextApplication());
  if (application && (application->OptionFlags() & kAppFlagLineNumbers)) return LineNumberOf(controller) | 0x80;
  return CapiNumberOf(controller);
}

namespace {

void PutU16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); }
void PutU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
uint16_t GetU16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, 2);
  return value;
}

constexpr size_t kProfileControllers = 0;
constexpr size_t kProfileChannels = 2;
constexpr size_t kProfileMasks = 4;  // four u32: options, B1, B2, B3
constexpr size_t kProfileManufacturer = 44;

void BaseProfile(uint8_t* profile) {
  std::memset(profile, 0, kCapiProfileSize);
  PutU32(profile + kProfileMasks, 0x0ED9);
  PutU32(profile + kProfileMasks + 4, 0x1F);
  PutU32(profile + kProfileMasks + 8, 0x105B);
  PutU32(profile + kProfileMasks + 12, 0x37);
}

// Adds one line to a summary profile: one controller more, its channels,
// its masks.
void AddToSummary(uint8_t* profile, Controller* line, uint32_t channels) {
  uint8_t own[kCapiProfileSize];
  LineProfile(line, own);
  PutU16(profile + kProfileControllers, uint16_t(GetU16(profile + kProfileControllers) + 1));
  PutU16(profile + kProfileChannels, uint16_t(GetU16(profile + kProfileChannels) + channels));
  for (size_t i = 0; i < 4; ++i) {
    uint32_t mask, add;
    std::memcpy(&mask, profile + kProfileMasks + 4 * i, 4);
    std::memcpy(&add, own + kProfileMasks + 4 * i, 4);
    PutU32(profile + kProfileMasks + 4 * i, mask | add);
  }
}

void SummaryManufacturerPart(uint8_t* profile) {
  PutU16(profile + kProfileManufacturer, LiveAdapters());
  PutU16(profile + kProfileManufacturer + 2, LiveLines());
  PutU16(profile + kProfileManufacturer + 4, uint16_t(ApplicationMap.Count()));
}

// The adapter record whose RecordAdapterMap entry is this adapter.
AdapterRecord RecordOf(const Adapter* adapter) {
  return FirstAdapterRecord([&](uint8_t* data, size_t) { return RecordAdapterMap.Find(RecordKey(data)) == adapter; });
}

void LineManufacturerPart(uint8_t* profile, Controller* line) {
  Adapter* adapter = AdapterOf(line);
  const AdapterRecord record = adapter ? RecordOf(adapter) : AdapterRecord{};
  uint16_t kind = uint16_t((LineIsPointToPoint(line) ? 2 : 0) | (LineIsNetworkSide(line) ? 1 : 0));
  if (record && record.GetAdapterID() != kUnboundAdapterID) kind |= 4;
  PutU16(profile + kProfileManufacturer, kind);
  PutU16(profile + kProfileManufacturer + 2, record ? record.GetModelCode() : 0);
  PutU16(profile + kProfileManufacturer + 4, adapter ? adapter->BoardWord : 0);
  PutU32(profile + kProfileManufacturer + 6, adapter ? adapter->SerialNumber : 0xFFFFFFFF);
}

}  // namespace

uint16_t GetCapiProfile(uint8_t* profile, uint32_t number) {
  DriverLockGuard lock;
  Registry& registry = TheRegistry();
  const uint32_t capiCount = registry.capiCounter < kMaxCapiControllers ? registry.capiCounter : kMaxCapiControllers;
  if (number == 0) {
    BaseProfile(profile);
    for (uint32_t n = 1; n <= capiCount; ++n) {
      if (Controller* line = FindLine(CapiControllerTable[n])) AddToSummary(profile, line, LineChannels(line));
    }
    SummaryManufacturerPart(profile);
    return 0;
  }
  if (number <= capiCount) {
    Controller* line = FindLine(CapiControllerTable[number]);
    if (!line) return kInfoIllegalController;
    LineProfile(line, profile);
    PutU16(profile + kProfileControllers, uint16_t(capiCount));
    PutU16(profile + kProfileChannels, uint16_t(LineChannels(line)));
    LineManufacturerPart(profile, line);
    return 0;
  }
  if (number == 128) {
    BaseProfile(profile);
    for (uint32_t n = 1; n <= registry.lineCounter; ++n) {
      if (Controller* line = FindLine(n)) AddToSummary(profile, line, LineCountB(line));
    }
    SummaryManufacturerPart(profile);
    return 0;
  }
  Controller* line = FindLine(number & 0x7F);
  if (!line) return kInfoIllegalController;
  LineProfile(line, profile);
  PutU16(profile + kProfileControllers, uint16_t(registry.lineCounter));
  PutU16(profile + kProfileChannels, uint16_t(LineCountB(line)));
  LineManufacturerPart(profile, line);
  return 0;
}

void GetCapiSerialNumber(uint8_t* buffer, uint32_t number) {
  std::memset(buffer, 0, 8);
  DriverLockGuard lock;
  Controller* line = nullptr;
  if (number >= 1 && number <= TheRegistry().capiCounter && number <= kMaxCapiControllers)
    line = FindLine(CapiControllerTable[number]);
  else if (number >= 129)
    line = FindLine(number & 0x7F);
  if (line) LineSerialNumber(line, buffer);
}

// ---------------------------------------------------------------------------
// Applications and broadcasts

void ApplicationEvents::LineEventInd(Controller*, uint32_t, const void*, uint32_t) {}
void ApplicationEvents::DChannelRxInd(Controller*, uint16_t, uint16_t, Packet*) {}
void ApplicationEvents::DChannelTxInd(Controller*, uint16_t, uint16_t, Packet*) {}
uint32_t ApplicationEvents::OptionFlags() const { return 0; }
uint32_t ApplicationEvents::LineInterest(Controller*) const { return ~0u; }

namespace {

// Calls `deliver` for every registered application, in map order, outside
// DriverLock: the applications are counted first, so one that is released
// meanwhile (or removes itself) stays valid until its call has returned.
// Every D-channel frame is broadcast three times: the list of a few
// applications lives on the stack, only a long one on the heap.
template <typename Deliver>
void ForEachApplication(Deliver deliver) {
  constexpr int32_t kOnStack = 16;
  ApplicationEvents* onStack[kOnStack];
  ApplicationEvents** list = onStack;
  int32_t count = 0;
  {
    DriverLockGuard lock;
    const int32_t total = ApplicationMap.Count();
    if (total == 0) return;
    if (total > kOnStack)
      list = static_cast<ApplicationEvents**>(AllocHeap(sizeof(ApplicationEvents*) * size_t(total), __FILE__, __LINE__));
    if (!list) return;
    for (OrderedMap::Node* node = ApplicationMap.First(); !OrderedMap::IsEnd(node) && count < total;
         node = OrderedMap::Next(node)) {
      auto* application = static_cast<ApplicationEvents*>(node->value);
      application->AddRef();
      list[count++] = application;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    deliver(list[i]);
    list[i]->Release();
  }
  if (list != onStack) FreeMemory(list);
}

}  // namespace

void BroadcastLineEvent(Controller* controller, uint32_t kind, const void* data, uint32_t length) {
  ForEachApplication([&](ApplicationEvents* app) { app->LineEventInd(controller, kind, data, length); });
}

void BroadcastDChannelRx(Controller* controller, Packet* packet) {
  ForEachApplication([&](ApplicationEvents* app) { app->DChannelRxInd(controller, 0x0480, 0x0C80, packet); });
}

void BroadcastDChannelTx(Controller* controller, Packet* packet) {
  ForEachApplication([&](ApplicationEvents* app) { app->DChannelTxInd(controller, 0x0880, 0x0C80, packet); });
}

void BroadcastConfigChanged() {
  ForEachApplication([](ApplicationEvents* app) { app->LineEventInd(nullptr, 4, nullptr, 0); });
}

namespace adapter_detail {
// Never 0, so that a line's cache starts stale. Changed under DriverLock,
// read without it.
constinit std::atomic<uint32_t> g_interestGeneration{1};
}  // namespace adapter_detail

using adapter_detail::g_interestGeneration;

void ApplicationInterestChanged() {
  DriverLockGuard lock;
  const uint32_t next = g_interestGeneration.load(std::memory_order_relaxed) + 1;
  g_interestGeneration.store(next == 0 ? 1 : next, std::memory_order_release);
}

uint32_t CollectLineInterest(Controller* line) {
  DriverLockGuard lock;
  uint32_t interest = 0;
  // The registered applications, and those the line reports to.
  for (const OrderedMap* map : {&ApplicationMap, &line->Applications()}) {
    for (OrderedMap::Node* node = map->First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node))
      interest |= static_cast<ApplicationEvents*>(node->value)->LineInterest(line);
  }
  return interest;
}

}  // namespace morvane
