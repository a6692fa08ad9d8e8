// The system's driver, device and request objects as the driver sees them:
// the driver object that receives the entry points, the device objects the
// driver creates (with their names and symbolic links), the request packet
// (IRP) with its stack of locations, completion and cancellation, work items
// and the power requests a device in a plug-and-play stack exchanges with the
// devices below it.
//
// The host's part of the I/O manager lives here too: opening a device by
// name gives a FILE_OBJECT, and requests for that handle are built with the
// buffered method (the system buffer carries input and output of device
// control, read and write); at completion the output is copied to the
// issuer's buffer and the issuer's completion routine is called.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/irql.h"
#include "platform/ntstatus.h"

namespace platform {

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct MDL;

// Status codes of the request layer that the common table does not carry.
constexpr NTSTATUS STATUS_INVALID_HANDLE = int32_t(0xC0000008);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = int32_t(0xC000000E);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = int32_t(0xC0000016);
constexpr NTSTATUS STATUS_DATA_OVERRUN = int32_t(0xC000003C);
constexpr NTSTATUS STATUS_DELETE_PENDING = int32_t(0xC0000056);
constexpr NTSTATUS STATUS_SERVER_DISABLED = int32_t(0xC0000080);
constexpr NTSTATUS STATUS_SERVER_NOT_DISABLED = int32_t(0xC0000081);
constexpr NTSTATUS STATUS_ILLEGAL_FUNCTION = int32_t(0xC00000AF);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = int32_t(0xC00000BB);
constexpr NTSTATUS STATUS_NETWORK_BUSY = int32_t(0xC00000BF);
constexpr NTSTATUS STATUS_TOO_MANY_COMMANDS = int32_t(0xC00000C1);
constexpr NTSTATUS STATUS_TOO_MANY_SESSIONS = int32_t(0xC00000CE);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = int32_t(0xC00000F0);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = int32_t(0xC0000184);

// Errors have both severity bits set; warnings (such as a partial read)
// still deliver their output.
constexpr bool NT_ERROR(NTSTATUS s) { return (uint32_t(s) >> 30) == 3; }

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

// Minor functions of plug and play.
constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr uint8_t IRP_MN_STOP_DEVICE = 0x04;
constexpr uint8_t IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr uint8_t IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr uint8_t IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;

// Minor functions of power.
constexpr uint8_t IRP_MN_WAIT_WAKE = 0x00;
constexpr uint8_t IRP_MN_POWER_SEQUENCE = 0x01;
constexpr uint8_t IRP_MN_SET_POWER = 0x02;
constexpr uint8_t IRP_MN_QUERY_POWER = 0x03;

// Device-control codes: device type, access, function and transfer method.
constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;
constexpr uint32_t METHOD_NEITHER = 3;
constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t CTL_CODE(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return deviceType << 16 | access << 14 | function << 2 | method;
}
constexpr uint32_t METHOD_FROM_CTL_CODE(uint32_t code) { return code & 3; }

// Device types and characteristics.
constexpr uint32_t FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
constexpr uint32_t FILE_DEVICE_SECURE_OPEN = 0x100;

// DEVICE_OBJECT::Flags.
constexpr uint32_t DO_BUFFERED_IO = 0x0004;
constexpr uint32_t DO_EXCLUSIVE = 0x0008;
constexpr uint32_t DO_DIRECT_IO = 0x0010;
constexpr uint32_t DO_DEVICE_INITIALIZING = 0x0080;
constexpr uint32_t DO_POWER_PAGABLE = 0x2000;

// IRP::Flags.
constexpr uint32_t IRP_BUFFERED_IO = 0x0010;
constexpr uint32_t IRP_DEALLOCATE_BUFFER = 0x0020;
constexpr uint32_t IRP_INPUT_OPERATION = 0x0040;

// IO_STACK_LOCATION::Control.
constexpr uint8_t SL_PENDING_RETURNED = 0x01;
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;

// Priority boost of IoCompleteRequest; the host has no scheduler to tell.
constexpr int8_t IO_NO_INCREMENT = 0;

// ---------------------------------------------------------------------------
// Lists linked through an entry inside their members.

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
// Unlinks the entry and leaves it self-linked, so that unlinking it again
// does no harm.
inline void RemoveEntryList(LIST_ENTRY* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  InitializeListHead(entry);
}
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}

// ---------------------------------------------------------------------------
// Power.

enum SYSTEM_POWER_STATE : int32_t {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,  // S0
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,  // S5
  PowerSystemMaximum = 7,
};

enum DEVICE_POWER_STATE : int32_t {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
};

enum POWER_STATE_TYPE : int32_t { SystemPowerState = 0, DevicePowerState = 1 };

union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};

// The answer to IRP_MN_QUERY_CAPABILITIES: 64 bytes.
struct DEVICE_CAPABILITIES {
  uint16_t Size;
  uint16_t Version;
  uint32_t Flags;  // the capability bits
  uint32_t Address;
  uint32_t UINumber;
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  uint32_t D1Latency;
  uint32_t D2Latency;
  uint32_t D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

// ---------------------------------------------------------------------------
// Driver and device objects.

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
  DEVICE_OBJECT() = default;
  DEVICE_OBJECT(const DEVICE_OBJECT&) = delete;
  DEVICE_OBJECT& operator=(const DEVICE_OBJECT&) = delete;

  DRIVER_OBJECT* DriverObject = nullptr;    // the driver that created it
  DEVICE_OBJECT* NextDevice = nullptr;      // next device of the same driver
  DEVICE_OBJECT* AttachedDevice = nullptr;  // the device attached above it
  void* DeviceExtension = nullptr;
  uint32_t DeviceType = 0;
  uint32_t Characteristics = 0;
  uint32_t Flags = 0;
  // Locations a request for this device needs: one more than the device
  // below it.
  int8_t StackSize = 1;

  // The object manager's part, kept by IoCreateDevice and the handles.
  struct ObjectHeader {
    std::string Name;            // "\Device\..." or empty
    int32_t References = 0;      // open handles, queued work items
    int32_t Handles = 0;         // open FILE_OBJECTs (for exclusive devices)
    bool Allocated = false;      // made by IoCreateDevice
    bool DeletePending = false;  // IoDeleteDevice called; freed at the last reference
  } Header;
};

// Creates a device object with a zeroed extension of `extensionSize` bytes,
// entered under `name` ("\Device\X"; empty: unnamed) and at the head of the
// driver's device list. DO_DEVICE_INITIALIZING stays set until the driver
// clears it; no handle is opened while it is set.
// STATUS_OBJECT_NAME_COLLISION when the name is taken.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driverObject, uint32_t extensionSize, std::string_view name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive, DEVICE_OBJECT** deviceObject);
// Removes the name and the driver's list entry; the object itself goes
// with its last reference (open handles keep it until they are closed).
void IoDeleteDevice(DEVICE_OBJECT* deviceObject);
void ObReferenceObject(DEVICE_OBJECT* deviceObject);
void ObDereferenceObject(DEVICE_OBJECT* deviceObject);

// "\DosDevices\X" (or "\??\X") naming "\Device\Y". Names are compared
// without regard to case. STATUS_OBJECT_NAME_COLLISION for a link that
// exists, STATUS_OBJECT_NAME_INVALID for a link outside \DosDevices.
NTSTATUS IoCreateSymbolicLink(std::string_view linkName, std::string_view deviceName);
NTSTATUS IoDeleteSymbolicLink(std::string_view linkName);

// Observers of the links: told of every link that exists when they start
// observing and of every creation and deletion afterwards, in order, one
// call at a time. `name` is the part after "\DosDevices\". An observer must
// not create or delete links itself.
using SymbolicLinkObserver = std::function<void(const std::string& name, bool created)>;
int ObserveSymbolicLinks(SymbolicLinkObserver observer);
void StopObservingSymbolicLinks(int token);
// The device type of the device a link names, or 0 when there is none.
uint32_t IoGetLinkDeviceType(std::string_view linkName);

// The device at the top of the stack that `deviceObject` belongs to.
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* deviceObject);
// Attaches `source` on top of the stack `target` belongs to; returns the
// device it is attached to (the lower device), or none.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* lowerDevice);

// ---------------------------------------------------------------------------
// Requests.

struct IO_STATUS_BLOCK {
  NTSTATUS Status = STATUS_SUCCESS;
  uint64_t Information = 0;
};

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp, void* context);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* deviceObject, IRP* irp);

// The request as one driver of the stack sees it.
struct IO_STACK_LOCATION {
  uint8_t MajorFunction = 0;
  uint8_t MinorFunction = 0;
  uint8_t Flags = 0;
  uint8_t Control = 0;
  union {
    struct {
      void* Argument1;
      void* Argument2;
      void* Argument3;
      void* Argument4;
    } Others;
    struct {
      uint32_t Options;
      uint16_t FileAttributes;
      uint16_t ShareAccess;
    } Create;
    struct {
      uint32_t Length;
      uint32_t Key;
      int64_t ByteOffset;
    } Read;
    // The information class of IRP_MJ_QUERY_INFORMATION and
    // IRP_MJ_SET_INFORMATION (FILE_INFORMATION_CLASS).
    struct {
      uint32_t Length;
      uint32_t FileInformationClass;
    } QueryFile;
    struct {
      uint32_t Length;
      uint32_t FileInformationClass;
    } SetFile;
    struct {
      uint32_t Length;
      uint32_t Key;
      int64_t ByteOffset;
    } Write;
    struct {
      uint32_t OutputBufferLength;
      uint32_t InputBufferLength;
      uint32_t IoControlCode;
      void* Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_CAPABILITIES* Capabilities;
    } DeviceCapabilities;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      uint32_t SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      int32_t ShutdownType;
    } Power;
  } Parameters = {};
  DEVICE_OBJECT* DeviceObject = nullptr;
  FILE_OBJECT* FileObject = nullptr;
  // Set by the driver above, called when this location's driver completes.
  PIO_COMPLETION_ROUTINE CompletionRoutine = nullptr;
  void* Context = nullptr;
};

// A memory descriptor: the host describes a buffer it owns by its address.
struct MDL {
  MDL* Next = nullptr;
  void* MappedSystemVa = nullptr;
  uint32_t ByteCount = 0;
  uint16_t MdlFlags = 0;
};
constexpr uint16_t MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr uint16_t MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

MDL* IoAllocateMdl(void* address, uint32_t length);
void IoFreeMdl(MDL* mdl);
inline void* MmGetSystemAddressForMdlSafe(MDL* mdl, MM_PAGE_PRIORITY /*priority*/) {
  return mdl ? mdl->MappedSystemVa : nullptr;
}

// Called once when the request is done with: the IRP belongs to its issuer
// again from then on.
using PIO_COMPLETION = void (*)(IRP* irp, void* context);

struct IRP {
  // An IRP built in place has one location and starts at it, ready for a
  // dispatch routine.
  IRP() { Tail.Overlay.CurrentStackLocation = &Stack; }
  IRP(const IRP&) = delete;
  IRP& operator=(const IRP&) = delete;

  MDL* MdlAddress = nullptr;
  uint32_t Flags = 0;
  struct {
    void* SystemBuffer = nullptr;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  bool PendingReturned = false;
  // Locations 1..StackCount; CurrentLocation counts down as the request
  // travels down the stack.
  int8_t StackCount = 1;
  int8_t CurrentLocation = 1;
  // Written under the cancel spin lock.
  bool Cancel = false;
  KIRQL CancelIrql = PASSIVE_LEVEL;
  std::atomic<PDRIVER_CANCEL> CancelRoutine{nullptr};
  void* UserBuffer = nullptr;
  struct {
    struct {
      // The current owner's to use while it holds the request.
      void* DriverContext[4] = {};
      LIST_ENTRY ListEntry = {&ListEntry, &ListEntry};
      IO_STACK_LOCATION* CurrentStackLocation = nullptr;
    } Overlay;
  } Tail;

  // The issuer's part.
  PIO_COMPLETION CompletionRoutine = nullptr;
  void* CompletionContext = nullptr;
  uint32_t UserBufferLength = 0;  // room at UserBuffer for the output
  bool IssuerOutput = false;      // Information is cut to UserBufferLength
  void* IssuerBuffer = nullptr;   // the input copy of a METHOD_NEITHER request
  bool Completed = false;

  // A request built in place (not by IoAllocateIrp) has this one location.
  IO_STACK_LOCATION Stack;
  IO_STACK_LOCATION* StackLocations = &Stack;  // location n at [n - 1]
};

// A request with `stackSize` locations, positioned above the first one (the
// issuer fills IoGetNextIrpStackLocation and calls IoCallDriver).
IRP* IoAllocateIrp(int8_t stackSize);
// Frees the IRP with the buffers the host attached to it.
void IoFreeIrp(IRP* irp);

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoSetNextIrpStackLocation(IRP* irp) {
  --irp->CurrentLocation;
  --irp->Tail.Overlay.CurrentStackLocation;
}
inline void IoSkipCurrentIrpStackLocation(IRP* irp) {
  ++irp->CurrentLocation;
  ++irp->Tail.Overlay.CurrentStackLocation;
}
// The next location gets this one's request; completion routine and control
// bits are its own.
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, bool onSuccess, bool onError,
                            bool onCancel);
inline void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Sends the request to `deviceObject`'s driver at the next location.
NTSTATUS IoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp);
inline NTSTATUS IofCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp) { return IoCallDriver(deviceObject, irp); }

// Runs the completion routines from the current location upwards (a routine
// that answers STATUS_MORE_PROCESSING_REQUIRED stops the walk and keeps the
// IRP), then the issuer's part: buffered output to the issuer's buffer,
// system buffer freed, issuer's completion routine called. Completing a
// request twice is a programming error; it is logged and ignored.
void IoCompleteRequest(IRP* irp, int8_t priorityBoost);
inline void IofCompleteRequest(IRP* irp, int8_t priorityBoost) { IoCompleteRequest(irp, priorityBoost); }

// The system's cancel spin lock. Taking it raises to dispatch level (a
// caller above that level stays where it is).
void IoAcquireCancelSpinLock(KIRQL* oldIrql);
void IoReleaseCancelSpinLock(KIRQL oldIrql);
inline PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) { return irp->CancelRoutine.exchange(routine); }
// Marks the request cancelled and calls its cancel routine (with the cancel
// spin lock held, which the routine releases). True when a routine ran.
bool IoCancelIrp(IRP* irp);

// ---------------------------------------------------------------------------
// Work items: run one at a time on the host's system work thread, at
// passive level. A queued item keeps its device object alive.

struct IO_WORKITEM;
using PIO_WORKITEM_ROUTINE = void (*)(DEVICE_OBJECT* deviceObject, void* context);
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* deviceObject);
void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, void* context);
void IoFreeWorkItem(IO_WORKITEM* item);

// ---------------------------------------------------------------------------
// Power requests.

using PREQUEST_POWER_COMPLETE = void (*)(DEVICE_OBJECT* deviceObject, uint8_t minorFunction, POWER_STATE powerState,
                                         void* context, IO_STATUS_BLOCK* ioStatus);
// Sends a new power request (set power, query power or wait-wake) to the
// top of the stack `deviceObject` belongs to; `completion` is called when it
// is done, then the IRP is freed. *irp (when given) receives the IRP before
// it is sent. STATUS_PENDING once sent; STATUS_INVALID_PARAMETER_2 for
// another minor function.
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* deviceObject, uint8_t minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completion, void* context, IRP** irp);
// The host keeps no power policy; the state is only noted.
POWER_STATE PoSetPowerState(DEVICE_OBJECT* deviceObject, POWER_STATE_TYPE type, POWER_STATE state);
inline NTSTATUS PoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp) { return IoCallDriver(deviceObject, irp); }
// Older systems required a power request's owner to let the next one start;
// the host's power requests are not serialised, so there is nothing to start.
inline void PoStartNextPowerIrp(IRP* /*irp*/) {}

// ---------------------------------------------------------------------------
// Handles: the I/O manager's side of opening a device and issuing requests
// for the handle.

// Who opened a handle, when the host knows it (the socket peer).
struct PeerCredentials {
  bool Known = false;
  int32_t ProcessId = 0;
  uint32_t UserId = 0;
  uint32_t GroupId = 0;
};

struct FILE_OBJECT {
  DEVICE_OBJECT* DeviceObject = nullptr;  // the device that was opened
  void* FsContext = nullptr;              // the driver's, per handle
  void* FsContext2 = nullptr;
  PeerCredentials Credentials;
  DEVICE_OBJECT* TopDevice = nullptr;     // where the handle's requests go
};

// Opens a device by a link ("\DosDevices\X") or device name ("\Device\X"):
// the FILE_OBJECT references the device until IoCloseFileObject. The issuer
// then sends IRP_MJ_CREATE. STATUS_OBJECT_NAME_NOT_FOUND for an unknown name
// or a device still initialising, STATUS_DELETE_PENDING for a deleted one,
// STATUS_ACCESS_DENIED for an exclusive device that is open.
NTSTATUS IoOpenDevice(std::string_view name, FILE_OBJECT** fileObject);
// After IRP_MJ_CLOSE (or a failed IRP_MJ_CREATE).
void IoCloseFileObject(FILE_OBJECT* fileObject);
// True when the handle's device was deleted meanwhile.
bool IoDeviceDeletePending(const FILE_OBJECT* fileObject);

// Builds the request for a handle: create, cleanup and close carry nothing;
// read gets a system buffer of `outputLength` bytes; write one holding the
// input; device control one of max(input, output) bytes holding the input
// (METHOD_NEITHER: a copy of the input at Type3InputBuffer and the output
// at `output`; the direct methods: the output described by an MDL). At
// completion the output of a buffered request is copied to `output`, at
// most `outputLength` bytes, and Information is cut to that length.
IRP* IoBuildHandleRequest(FILE_OBJECT* fileObject, uint8_t majorFunction, uint32_t ioControlCode, const void* input,
                          uint32_t inputLength, void* output, uint32_t outputLength);
// Sends a request built for the handle to its device.
NTSTATUS IoCallHandleDevice(FILE_OBJECT* fileObject, IRP* irp);

// A thread that sends requests on behalf of other processes, at passive
// level and holding nothing of the driver's (the control socket's I/O
// thread), lets the device framework run a request meant for its work item
// right here when nothing else waits for that work item: the request then
// costs no hand-off to another thread. Off for every thread until it says
// otherwise.
void IoRunQueuedRequestsHere(bool allowed);
bool IoQueuedRequestsMayRunHere();

}  // namespace platform
