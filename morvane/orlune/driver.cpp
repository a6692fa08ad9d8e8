#include "morvane/orlune/driver.h"

#include <cstring>
#include <new>
#include <string>

#include "morvane/core/msg.h"
#include "morvane/core/msgpool.h"
#include "morvane/core/packetpool.h"
#include "morvane/capi/plci20.h"
#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/lapd.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/inifile.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/xstringpool.h"
#include "platform/debug.h"
#include "platform/registry.h"

namespace morvane {

OrderedMap DeviceMap;
OrderedMap SavedReceiverMap;
uint32_t ConformanceTest = 0;

namespace {

// Entry and unload run at passive level in the system's thread, one at a
// time; these globals need no lock.
int32_t g_loadCount = 0;
// Filled from the top: the free index counts down, so slot 0 holds the most
// recent registration and unload runs the table from slot 0 upwards.
struct ExitFuncTable {
  void (*slots[kExitFuncSlots])() = {};
  int free = kExitFuncSlots;
};
ExitFuncTable ExitFuncs;

Driver* g_instance = nullptr;
bool g_unloading = false;

DRIVER_OBJECT* g_driverObject = nullptr;
UnicodeString g_registryPath;
uint32_t g_osMajor = 0;
uint32_t g_osMinor = 0;

// The major functions that DispatchIrp serves.
constexpr uint8_t kDispatchedMajors[] = {
    platform::IRP_MJ_CREATE,
    platform::IRP_MJ_CLOSE,
    platform::IRP_MJ_READ,
    platform::IRP_MJ_WRITE,
    platform::IRP_MJ_QUERY_INFORMATION,
    platform::IRP_MJ_SET_INFORMATION,
    platform::IRP_MJ_FLUSH_BUFFERS,
    platform::IRP_MJ_DEVICE_CONTROL,
    platform::IRP_MJ_INTERNAL_DEVICE_CONTROL,
    platform::IRP_MJ_SHUTDOWN,
    platform::IRP_MJ_CLEANUP,
    platform::IRP_MJ_POWER,
    platform::IRP_MJ_SYSTEM_CONTROL,
    platform::IRP_MJ_PNP,
};

GlobalConstructor g_driverConstructor = ConstructMorvaneDriver;

void ConstructDriverObject() { g_driverConstructor(); }

// ---------------------------------------------------------------------------
// The runtime's own constructors. Their exit functions run first at unload
// (they were registered last) and leave the tasks held, so that no callback
// runs while StopWorker ends the thread and the rest is torn down.

void ConstructWorker() {
  StartWorker();
  RegisterExitFunc(StopWorker);
}

void ConstructDeferredFreeTask() {
  InitDeferredFreeTask();
  RegisterExitFunc(HoldDeferredFreeTask);
}

void ConstructDriverTask() {
  InitDriverTask();
  RegisterExitFunc(HoldDriverTask);
}

void ConstructEventQueue() {
  InitEventQueue();
  RegisterExitFunc(ClearEventQueue);
}

void ConstructEventCall() {
  InitEventCall();
  RegisterExitFunc(CancelEventCall);
}

void ClearSavedReceivers() { SavedReceiverMap.Clear(); }

void RegisterSavedReceiverCleanup() { RegisterExitFunc(ClearSavedReceivers); }

// The program's global constructors in link order. Slot 0 stays empty. The
// static objects of the other subsystems (message maps, handler tables) come
// first, then the driver object, then the runtime's own constructors.
constexpr GlobalConstructor kConstructorTable[] = {
    nullptr,
    Dispatch::InstallRegistry,
    InstallLapd,
    InstallDss1,
    Install1tr6,
    InstallCapi20Connections,
    ConstructDriverObject,
    ConstructWorker,
    ConstructDeferredFreeTask,
    ConstructDriverTask,
    ConstructEventQueue,
    ConstructEventCall,
    RegisterSavedReceiverCleanup,
};

// ---------------------------------------------------------------------------

// The first 32-bit word of a service key value, or the default when the key
// or the value cannot be read. The read takes what fits a 64-byte partial
// value information (52 bytes of data).
uint32_t ReadServiceWord(const UNICODE_STRING* registryPath, const char* name, uint32_t defaultValue) {
  if (!registryPath) return defaultValue;
  const std::string fullName = NarrowRegistryName(*registryPath);
  platform::Hive hive;
  std::string_view path;
  if (!platform::SplitFullKeyName(fullName, &hive, &path)) return defaultValue;
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(hive, path, &key) != platform::STATUS_SUCCESS) return defaultValue;
  uint8_t data[64 - 12];
  platform::RegType type;
  uint32_t length = 0;
  if (key.QueryValue(name, &type, data, sizeof(data), &length) != platform::STATUS_SUCCESS) return defaultValue;
  // Shorter data has no word to read.
  if (length < 4) return defaultValue;
  return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

void RunGlobalConstructors() {
  ExitFuncs = ExitFuncTable();
  for (GlobalConstructor constructor : kConstructorTable)
    if (constructor) constructor();
}

void RunExitFuncs() {
  for (auto& slot : ExitFuncs.slots) {
    void (*fn)() = slot;
    slot = nullptr;
    if (fn) fn();
  }
  ExitFuncs.free = kExitFuncSlots;
}

void InstallRoutines(DRIVER_OBJECT* driverObject) {
  driverObject->DriverUnload = DriverUnload;
  for (uint8_t major : kDispatchedMajors) driverObject->MajorFunction[major] = DispatchIrp;
  driverObject->DriverExtension->AddDevice = DriverAddDevice;
}

// The first device in key order that belongs to `driverObject`.
bool FirstDeviceOf(DRIVER_OBJECT* driverObject, uint64_t* key, DriverDevice** device) {
  DriverLockGuard lock;
  for (OrderedMap::Node* it = DeviceMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    const auto* deviceObject = reinterpret_cast<const DEVICE_OBJECT*>(uintptr_t(it->key));
    if (deviceObject->DriverObject == driverObject) {
      *key = it->key;
      *device = static_cast<DriverDevice*>(it->value);
      return true;
    }
  }
  return false;
}

// Destroys the devices of one driver object in key order. The map is looked
// at afresh after each destruction: a destructor removes its own entry and
// may remove others (a parent's children), so no iterator survives it.
void DestroyDevicesOf(DRIVER_OBJECT* driverObject) {
  uint64_t key;
  DriverDevice* device;
  while (FirstDeviceOf(driverObject, &key, &device)) {
    delete device;
    // A destructor that left its entry behind would be found again forever.
    DriverLockGuard lock;
    if (DeviceMap.Find(key) == device) DeviceMap.Remove(key);
  }
}

// How many passes of the driver task's posted calls unload runs before it
// gives up on work that keeps posting more.
constexpr uint32_t kSettlePasses = 64;

// The adapters' shut-down leaves work posted on the driver task: the
// disconnects on their way to the data links and channels, and with them the
// references that keep those alive. Unload runs it here, while the runtime
// still runs; messages that are still queued after that (work that keeps
// posting) are freed, so that no message keeps its target past the heap.
void SettlePostedWork() {
  HoldDriverTask();
  if (!RunPostedDeferredCalls(kSettlePasses))
    Trace(TRACE_TEXT, "Unload: work still posted after %d passes", kSettlePasses);
  DropPostedMessages();
  ReleaseDriverTask();
}

// After the exit functions: what the runtime itself still holds on the
// driver heap goes before the heap's leak report. Messages posted by the
// exit functions can no longer be delivered (the worker has ended).
void ReleaseRuntimeMemory() {
  DropPostedMessages();
  ReleaseMessagePool();
  ReleasePacketPool();
  ForgetLiveTargets();
  g_registryPath.Free();
  // Entries left by devices of another driver object would point into the
  // freed pool; their objects are reported as leaks by the heap.
  DeviceMap.Clear();
  OrderedMap::ReleasePool();
  Queue::ReleasePool();
  ReleaseXStringPool();
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver

Driver::Driver() {
  g_instance = this;
  g_unloading = false;
}

Driver::~Driver() {
  if (g_instance == this) g_instance = nullptr;
}

bool Driver::Init() { return true; }

void Driver::Exit(DRIVER_OBJECT* /*driverObject*/) {}

NTSTATUS Driver::OnDriverEntry(DRIVER_OBJECT* /*driverObject*/, const UNICODE_STRING* /*registryPath*/) {
  return Init() ? platform::STATUS_SUCCESS : platform::STATUS_INSUFFICIENT_RESOURCES;
}

void Driver::OnDriverUnload(DRIVER_OBJECT* driverObject) {
  g_unloading = true;
  Exit(driverObject);
}

NTSTATUS Driver::AddDevice(DRIVER_OBJECT* /*driverObject*/, DEVICE_OBJECT* /*physicalDeviceObject*/) {
  return platform::STATUS_SUCCESS;
}

void Driver::SetConfiguration(const uint8_t* /*block*/, uint32_t /*length*/) {}

Driver* Driver::Instance() { return g_instance; }

bool Driver::Unloading() { return g_unloading; }

// ---------------------------------------------------------------------------
// Entry and unload

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const UNICODE_STRING* registryPath) {
  NTSTATUS status = platform::STATUS_SUCCESS;
  if (g_loadCount++ == 0) {
    SetDebugPrint(ReadServiceWord(registryPath, "EnableDebugTrace", 1) != 0);
    const uint32_t heapDebug = ReadServiceWord(registryPath, "HeapDebug", 0);
    CreateLocalHeap(heapDebug);
    TraceRing::Init();
    // Layer ids count from 0x80000001 again for every load.
    LayerObject::ResetIds();
    Trace(TRACE_TEXT, "Calling global constructors (heapDbg=%d)", heapDebug);
    RunGlobalConstructors();
    Trace(TRACE_TEXT, "Finished global constructors (%d)", kExitFuncSlots - ExitFuncs.free);

    g_driverObject = driverObject;
    if (registryPath) g_registryPath.Assign(*registryPath);
    Trace(TRACE_TEXT, "  Registry = %u", g_registryPath.Buffer);
    platform::PsGetVersion(&g_osMajor, &g_osMinor);
    Trace(TRACE_TEXT, "  OSMajor = %d, OSMinor = %d", g_osMajor, g_osMinor);

    Driver* driver = Driver::Instance();
    status = driver ? driver->OnDriverEntry(driverObject, registryPath) : platform::STATUS_INSUFFICIENT_RESOURCES;
    if (!platform::NT_SUCCESS(status)) {
      DebugPrint("OnDriverEntry returned %D", status);
      DriverUnload(driverObject);
      return status;
    }
  }
  InstallRoutines(driverObject);
  return status;
}

void DriverUnload(DRIVER_OBJECT* driverObject) {
  DebugPrint("DriverUnload");
  DestroyDevicesOf(driverObject);
  if (--g_loadCount != 0) return;

  if (Driver* driver = Driver::Instance()) driver->OnDriverUnload(driverObject);
  SettlePostedWork();
  Trace(TRACE_TEXT, "Calling global destructors");
  RunExitFuncs();
  Trace(TRACE_TEXT, "Finished global destructors");

  g_driverObject = nullptr;
  ReleaseRuntimeMemory();
  TraceRing::Free();
  FreeLocalHeap();
  FlushDeferredFrees();
}

NTSTATUS DispatchIrp(DEVICE_OBJECT* deviceObject, IRP* irp) {
  if (DriverDevice* device = FindDriverDevice(deviceObject)) return device->Dispatch(irp);
  if (g_osMajor < 6 && platform::IoGetCurrentIrpStackLocation(irp)->MajorFunction == platform::IRP_MJ_POWER)
    platform::PoStartNextPowerIrp(irp);
  const NTSTATUS status = irp->IoStatus.Status;
  platform::IoCompleteRequest(irp, platform::IO_NO_INCREMENT);
  return status;
}

NTSTATUS DriverAddDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject) {
  return Driver::Instance()->AddDevice(driverObject, physicalDeviceObject);
}

int RegisterExitFunc(void (*fn)()) {
  if (ExitFuncs.free <= 0) {
    DebugPrint("Oops, ExitFuncs too small");
    return -1;
  }
  ExitFuncs.slots[--ExitFuncs.free] = fn;
  return 0;
}

DRIVER_OBJECT* TheDriverObject() { return g_driverObject; }
const UnicodeString& RegistryPath() { return g_registryPath; }
uint32_t OsMajorVersion() { return g_osMajor; }
uint32_t OsMinorVersion() { return g_osMinor; }
int32_t LoadCount() { return g_loadCount; }

GlobalConstructor SetDriverConstructorForTesting(GlobalConstructor constructor) {
  const GlobalConstructor previous = g_driverConstructor;
  g_driverConstructor = constructor ? constructor : ConstructMorvaneDriver;
  return previous;
}

}  // namespace morvane
