#include "platform/wdm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/debug.h"
#include "platform/spinlock.h"
#include "platform/thread.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// The object manager: device names, links and references. One mutex guards
// names, links, the drivers' device lists, stack links and reference counts.

std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return folded;
}

struct Link {
  std::string name;    // the spelling it was created with, after "\DosDevices\"
  std::string target;  // device name
};

struct ObjectDirectory {
  std::mutex mutex;
  std::map<std::string, DEVICE_OBJECT*> devices;  // folded "\device\x" -> object
  std::map<std::string, Link> links;              // folded name after "\DosDevices\"

  // Serialises link changes with their notifications, so that observers
  // see them in the order they happened.
  std::mutex notifyMutex;
  std::vector<std::pair<int, SymbolicLinkObserver>> observers;
  int nextToken = 1;
};

ObjectDirectory& Directory() {
  static ObjectDirectory* directory = new ObjectDirectory;  // outlives every static user
  return *directory;
}

// The part of a link name after its directory, or empty when the name is not
// a link of \DosDevices (or its alias \??).
std::string_view LinkPart(std::string_view name) {
  for (std::string_view prefix : {std::string_view("\\DosDevices\\"), std::string_view("\\??\\")}) {
    if (name.size() > prefix.size() && Folded(name.substr(0, prefix.size())) == Folded(prefix)) {
      std::string_view rest = name.substr(prefix.size());
      if (rest.find('\\') != std::string_view::npos) return {};
      return rest;
    }
  }
  return {};
}

void FreeDeviceObject(DEVICE_OBJECT* deviceObject) {
  std::free(deviceObject->DeviceExtension);
  delete deviceObject;
}

// Under the directory mutex. True when the object is to be freed now.
bool DropReferenceLocked(DEVICE_OBJECT* deviceObject) {
  --deviceObject->Header.References;
  return deviceObject->Header.References <= 0 && deviceObject->Header.DeletePending && deviceObject->Header.Allocated;
}

DEVICE_OBJECT* TopOfStackLocked(DEVICE_OBJECT* deviceObject) {
  while (deviceObject->AttachedDevice) deviceObject = deviceObject->AttachedDevice;
  return deviceObject;
}

// ---------------------------------------------------------------------------
// The cancel spin lock.

KSpinLock g_cancelLock;

KIRQL RaiseToDispatch() {
  const KIRQL old = KeGetCurrentIrql();
  if (old < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL);
  return old;
}

void LowerTo(KIRQL old) {
  if (KeGetCurrentIrql() > old) KeLowerIrql(old);
}

// ---------------------------------------------------------------------------
// Completion

bool RoutineWanted(const IRP* irp, uint8_t control) {
  const NTSTATUS status = irp->IoStatus.Status;
  return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) || (irp->Cancel && (control & SL_INVOKE_ON_CANCEL));
}

void FreeMdlChain(IRP* irp) {
  while (MDL* mdl = irp->MdlAddress) {
    irp->MdlAddress = mdl->Next;
    IoFreeMdl(mdl);
  }
}

// What the I/O manager does once every driver is done: the output of a
// buffered request goes to the issuer's buffer, never more than it has room
// for, and the buffers the request carried are freed.
void FinishForIssuer(IRP* irp) {
  const bool input = (irp->Flags & IRP_INPUT_OPERATION) != 0;
  if (irp->IssuerOutput)
    irp->IoStatus.Information = std::min<uint64_t>(irp->IoStatus.Information, irp->UserBufferLength);
  if ((irp->Flags & IRP_BUFFERED_IO) && input && !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer &&
      irp->AssociatedIrp.SystemBuffer && irp->IoStatus.Information)
    std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, size_t(irp->IoStatus.Information));
  if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
    std::free(irp->AssociatedIrp.SystemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->Flags &= ~IRP_DEALLOCATE_BUFFER;
  }
  FreeMdlChain(irp);
}

// ---------------------------------------------------------------------------
// Power requests sent by PoRequestPowerIrp.

struct PowerRequest {
  DEVICE_OBJECT* deviceObject;
  uint8_t minorFunction;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  void* context;
};

NTSTATUS PowerRequestDone(DEVICE_OBJECT* /*deviceObject*/, IRP* irp, void* context) {
  auto* request = static_cast<PowerRequest*>(context);
  if (request->completion)
    request->completion(request->deviceObject, request->minorFunction, request->state, request->context,
                        &irp->IoStatus);
  delete request;
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void* CopyOf(const void* input, uint32_t length, uint32_t size) {
  void* buffer = std::calloc(1, std::max<size_t>(size, 1));
  if (input && length) std::memcpy(buffer, input, length);
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device objects

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driverObject, uint32_t extensionSize, std::string_view name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive, DEVICE_OBJECT** deviceObject) {
  *deviceObject = nullptr;
  auto* device = new DEVICE_OBJECT;
  device->DriverObject = driverObject;
  device->DeviceExtension = extensionSize ? std::calloc(1, extensionSize) : nullptr;
  device->DeviceType = deviceType;
  device->Characteristics = characteristics;
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  device->Header.Name = std::string(name);
  device->Header.Allocated = true;

  ObjectDirectory& directory = Directory();
  std::lock_guard<std::mutex> lock(directory.mutex);
  if (!name.empty()) {
    if (!directory.devices.emplace(Folded(name), device).second) {
      FreeDeviceObject(device);
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  if (driverObject) {
    device->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = device;
  }
  *deviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* deviceObject) {
  if (!deviceObject) return;
  ObjectDirectory& directory = Directory();
  bool freeNow;
  {
    std::lock_guard<std::mutex> lock(directory.mutex);
    if (deviceObject->Header.DeletePending) {
      DbgPrint("IoDeleteDevice: device object %p deleted twice\n", static_cast<void*>(deviceObject));
      return;
    }
    if (!deviceObject->Header.Name.empty()) {
      auto it = directory.devices.find(Folded(deviceObject->Header.Name));
      if (it != directory.devices.end() && it->second == deviceObject) directory.devices.erase(it);
    }
    if (DRIVER_OBJECT* driver = deviceObject->DriverObject) {
      for (DEVICE_OBJECT** link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
        if (*link == deviceObject) {
          *link = deviceObject->NextDevice;
          break;
        }
      }
    }
    deviceObject->NextDevice = nullptr;
    deviceObject->Header.DeletePending = true;
    freeNow = deviceObject->Header.Allocated && deviceObject->Header.References <= 0;
  }
  if (freeNow) FreeDeviceObject(deviceObject);
}

void ObReferenceObject(DEVICE_OBJECT* deviceObject) {
  std::lock_guard<std::mutex> lock(Directory().mutex);
  ++deviceObject->Header.References;
}

void ObDereferenceObject(DEVICE_OBJECT* deviceObject) {
  bool freeNow;
  {
    std::lock_guard<std::mutex> lock(Directory().mutex);
    freeNow = DropReferenceLocked(deviceObject);
  }
  if (freeNow) FreeDeviceObject(deviceObject);
}

// ---------------------------------------------------------------------------
// Symbolic links

NTSTATUS IoCreateSymbolicLink(std::string_view linkName, std::string_view deviceName) {
  const std::string_view part = LinkPart(linkName);
  if (part.empty()) return STATUS_OBJECT_NAME_INVALID;
  ObjectDirectory& directory = Directory();
  std::lock_guard<std::mutex> notify(directory.notifyMutex);
  {
    std::lock_guard<std::mutex> lock(directory.mutex);
    if (!directory.links.emplace(Folded(part), Link{std::string(part), std::string(deviceName)}).second)
      return STATUS_OBJECT_NAME_COLLISION;
  }
  for (auto& [token, observer] : directory.observers) observer(std::string(part), true);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(std::string_view linkName) {
  const std::string_view part = LinkPart(linkName);
  if (part.empty()) return STATUS_OBJECT_NAME_INVALID;
  ObjectDirectory& directory = Directory();
  std::lock_guard<std::mutex> notify(directory.notifyMutex);
  std::string spelling;
  {
    std::lock_guard<std::mutex> lock(directory.mutex);
    auto it = directory.links.find(Folded(part));
    if (it == directory.links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    spelling = it->second.name;
    directory.links.erase(it);
  }
  for (auto& [token, observer] : directory.observers) observer(spelling, false);
  return STATUS_SUCCESS;
}

int ObserveSymbolicLinks(SymbolicLinkObserver observer) {
  ObjectDirectory& directory = Directory();
  std::lock_guard<std::mutex> notify(directory.notifyMutex);
  std::vector<std::string> existing;
  {
    std::lock_guard<std::mutex> lock(directory.mutex);
    for (const auto& [key, link] : directory.links) existing.push_back(link.name);
  }
  for (const std::string& name : existing) observer(name, true);
  const int token = directory.nextToken++;
  directory.observers.emplace_back(token, std::move(observer));
  return token;
}

void StopObservingSymbolicLinks(int token) {
  ObjectDirectory& directory = Directory();
  std::lock_guard<std::mutex> notify(directory.notifyMutex);
  std::erase_if(directory.observers, [token](const auto& entry) { return entry.first == token; });
}

uint32_t IoGetLinkDeviceType(std::string_view linkName) {
  const std::string_view part = LinkPart(linkName);
  ObjectDirectory& directory = Directory();
  std::lock_guard<std::mutex> lock(directory.mutex);
  auto link = directory.links.find(Folded(part));
  if (link == directory.links.end()) return 0;
  auto device = directory.devices.find(Folded(link->second.target));
  return device == directory.devices.end() ? 0 : device->second->DeviceType;
}

// ---------------------------------------------------------------------------
// Device stacks

DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* deviceObject) {
  std::lock_guard<std::mutex> lock(Directory().mutex);
  return TopOfStackLocked(deviceObject);
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  if (!source || !target) return nullptr;
  std::lock_guard<std::mutex> lock(Directory().mutex);
  if (target->Header.DeletePending) return nullptr;
  DEVICE_OBJECT* top = TopOfStackLocked(target);
  top->AttachedDevice = source;
  source->StackSize = int8_t(top->StackSize + 1);
  return top;
}

void IoDetachDevice(DEVICE_OBJECT* lowerDevice) {
  if (!lowerDevice) return;
  std::lock_guard<std::mutex> lock(Directory().mutex);
  lowerDevice->AttachedDevice = nullptr;
}

// ---------------------------------------------------------------------------
// Requests

MDL* IoAllocateMdl(void* address, uint32_t length) {
  auto* mdl = new MDL;
  mdl->MappedSystemVa = address;
  mdl->ByteCount = length;
  mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL;
  return mdl;
}

void IoFreeMdl(MDL* mdl) { delete mdl; }

IRP* IoAllocateIrp(int8_t stackSize) {
  if (stackSize < 1) stackSize = 1;
  auto* irp = new IRP;
  if (stackSize > 1) irp->StackLocations = new IO_STACK_LOCATION[size_t(stackSize)];
  irp->StackCount = stackSize;
  irp->CurrentLocation = int8_t(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = irp->StackLocations + stackSize;
  return irp;
}

void IoFreeIrp(IRP* irp) {
  if (!irp) return;
  if (irp->Flags & IRP_DEALLOCATE_BUFFER) std::free(irp->AssociatedIrp.SystemBuffer);
  std::free(irp->IssuerBuffer);
  FreeMdlChain(irp);
  if (irp->StackLocations != &irp->Stack) delete[] irp->StackLocations;
  delete irp;
}

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  const IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = current->MajorFunction;
  next->MinorFunction = current->MinorFunction;
  next->Flags = current->Flags;
  next->Control = 0;
  next->Parameters = current->Parameters;
  next->DeviceObject = current->DeviceObject;
  next->FileObject = current->FileObject;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}

void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, bool onSuccess, bool onError,
                            bool onCancel) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = uint8_t((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (onError ? SL_INVOKE_ON_ERROR : 0) |
                          (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp) {
  if (irp->CurrentLocation <= 1) {
    // The issuer built the request for a shorter stack: nobody below can
    // take it.
    DbgPrint("IoCallDriver: no stack location left for device %p\n", static_cast<void*>(deviceObject));
    DbgBreakPoint();
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  IoSetNextIrpStackLocation(irp);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  stack->DeviceObject = deviceObject;
  PDRIVER_DISPATCH dispatch = nullptr;
  if (deviceObject && deviceObject->DriverObject && stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION)
    dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
  if (!dispatch) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(deviceObject, irp);
}

void IoCompleteRequest(IRP* irp, int8_t /*priorityBoost*/) {
  if (irp->Completed) {
    DbgPrint("IoCompleteRequest: IRP %p completed twice\n", static_cast<void*>(irp));
    DbgBreakPoint();
    return;
  }
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    void* const context = stack->Context;
    const uint8_t control = stack->Control;
    stack->CompletionRoutine = nullptr;
    IoSkipCurrentIrpStackLocation(irp);
    const bool above = irp->CurrentLocation <= irp->StackCount;
    if (routine && RoutineWanted(irp, control)) {
      DEVICE_OBJECT* owner = above ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
      // The routine keeps the IRP (it may even have freed it already).
      if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && above) {
      // Without a routine the pending mark travels up by itself.
      IoMarkIrpPending(irp);
    }
  }
  irp->Completed = true;
  FinishForIssuer(irp);
  if (irp->CompletionRoutine) irp->CompletionRoutine(irp, irp->CompletionContext);
}

// ---------------------------------------------------------------------------
// Cancellation

void IoAcquireCancelSpinLock(KIRQL* oldIrql) {
  *oldIrql = RaiseToDispatch();
  g_cancelLock.Acquire();
}

void IoReleaseCancelSpinLock(KIRQL oldIrql) {
  g_cancelLock.Release();
  LowerTo(oldIrql);
}

bool IoCancelIrp(IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = true;
  const PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return false;
  }
  irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  return true;
}

// ---------------------------------------------------------------------------
// Work items

struct IO_WORKITEM {
  DEVICE_OBJECT* deviceObject;
};

IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* deviceObject) { return new IO_WORKITEM{deviceObject}; }

void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE /*queueType*/, void* context) {
  DEVICE_OBJECT* deviceObject = item->deviceObject;
  if (deviceObject) ObReferenceObject(deviceObject);
  // The host has one system work thread for both queues.
  QueueWorkItem([deviceObject, routine, context] {
    routine(deviceObject, context);
    if (deviceObject) ObDereferenceObject(deviceObject);
  });
}

void IoFreeWorkItem(IO_WORKITEM* item) { delete item; }

// ---------------------------------------------------------------------------
// Power

NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* deviceObject, uint8_t minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completion, void* context, IRP** irpOut) {
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER && minorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER_2;
  DEVICE_OBJECT* top = IoGetAttachedDevice(deviceObject);
  // One location more than the stack needs: the request's own, which
  // carries the completion.
  IRP* irp = IoAllocateIrp(int8_t(top->StackSize + 1));
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetNextIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  if (minorFunction == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = powerState.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = powerState;
  }
  auto* request = new PowerRequest{deviceObject, minorFunction, powerState, completion, context};
  IoSetCompletionRoutine(irp, PowerRequestDone, request, true, true, true);
  if (irpOut) *irpOut = irp;
  IoCallDriver(top, irp);
  return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(DEVICE_OBJECT* /*deviceObject*/, POWER_STATE_TYPE /*type*/, POWER_STATE state) {
  return state;
}

// ---------------------------------------------------------------------------
// Handles

NTSTATUS IoOpenDevice(std::string_view name, FILE_OBJECT** fileObject) {
  *fileObject = nullptr;
  ObjectDirectory& directory = Directory();
  std::lock_guard<std::mutex> lock(directory.mutex);
  std::string deviceName(name);
  if (std::string_view part = LinkPart(name); !part.empty()) {
    auto link = directory.links.find(Folded(part));
    if (link == directory.links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    deviceName = link->second.target;
  }
  auto it = directory.devices.find(Folded(deviceName));
  if (it == directory.devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  DEVICE_OBJECT* device = it->second;
  if (device->Header.DeletePending) return STATUS_DELETE_PENDING;
  // The driver has not finished building the object behind the device.
  if (device->Flags & DO_DEVICE_INITIALIZING) return STATUS_OBJECT_NAME_NOT_FOUND;
  if ((device->Flags & DO_EXCLUSIVE) && device->Header.Handles > 0) return STATUS_ACCESS_DENIED;
  ++device->Header.References;
  ++device->Header.Handles;
  auto* file = new FILE_OBJECT;
  file->DeviceObject = device;
  file->TopDevice = TopOfStackLocked(device);
  *fileObject = file;
  return STATUS_SUCCESS;
}

void IoCloseFileObject(FILE_OBJECT* fileObject) {
  if (!fileObject) return;
  DEVICE_OBJECT* device = fileObject->DeviceObject;
  bool freeNow;
  {
    std::lock_guard<std::mutex> lock(Directory().mutex);
    --device->Header.Handles;
    freeNow = DropReferenceLocked(device);
  }
  if (freeNow) FreeDeviceObject(device);
  delete fileObject;
}

bool IoDeviceDeletePending(const FILE_OBJECT* fileObject) {
  std::lock_guard<std::mutex> lock(Directory().mutex);
  return fileObject->DeviceObject->Header.DeletePending;
}

IRP* IoBuildHandleRequest(FILE_OBJECT* fileObject, uint8_t majorFunction, uint32_t ioControlCode, const void* input,
                          uint32_t inputLength, void* output, uint32_t outputLength) {
  IRP* irp = IoAllocateIrp(fileObject->TopDevice->StackSize);
  IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = majorFunction;
  stack->FileObject = fileObject;
  switch (majorFunction) {
    case IRP_MJ_READ:
      irp->AssociatedIrp.SystemBuffer = CopyOf(nullptr, 0, outputLength);
      irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
      irp->UserBuffer = output;
      irp->UserBufferLength = outputLength;
      irp->IssuerOutput = true;
      stack->Parameters.Read.Length = outputLength;
      break;
    case IRP_MJ_WRITE:
      irp->AssociatedIrp.SystemBuffer = CopyOf(input, inputLength, inputLength);
      irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      stack->Parameters.Write.Length = inputLength;
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
      stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
      stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
      stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
      irp->UserBuffer = output;
      irp->UserBufferLength = outputLength;
      irp->IssuerOutput = true;
      const uint32_t method = METHOD_FROM_CTL_CODE(ioControlCode);
      if (method == METHOD_BUFFERED) {
        irp->AssociatedIrp.SystemBuffer = CopyOf(input, inputLength, std::max(inputLength, outputLength));
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength ? IRP_INPUT_OPERATION : 0);
      } else if (method == METHOD_NEITHER) {
        // The driver sees the issuer's buffers themselves; the host keeps a
        // copy of the input so that the issuer's stays untouched.
        irp->IssuerBuffer = CopyOf(input, inputLength, inputLength);
        stack->Parameters.DeviceIoControl.Type3InputBuffer = irp->IssuerBuffer;
      } else {
        if (inputLength) {
          irp->AssociatedIrp.SystemBuffer = CopyOf(input, inputLength, inputLength);
          irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outputLength) irp->MdlAddress = IoAllocateMdl(output, outputLength);
      }
      break;
    }
    default:
      break;
  }
  return irp;
}

NTSTATUS IoCallHandleDevice(FILE_OBJECT* fileObject, IRP* irp) { return IoCallDriver(fileObject->TopDevice, irp); }

namespace {
thread_local bool t_queuedRequestsHere = false;
}  // namespace

void IoRunQueuedRequestsHere(bool allowed) { t_queuedRequestsHere = allowed; }

bool IoQueuedRequestsMayRunHere() { return t_queuedRequestsHere; }

}  // namespace platform
