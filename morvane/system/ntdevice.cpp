/*
 * Routes I/O requests to device handlers through chained dispatch tables and carries plug and play
 * and power requests through a WDM device stack. Dispatch finds a row for the IRP, wraps the IRP
 * in an IrpContext and runs the handler at once or, for a queued row, under one shared work item
 * that takes requests one by one. A flag in the context decides who completes the IRP: the
 * dispatcher on return, or whoever took it over or marked it pending. Devices share the queue
 * state under one spin lock. A system power request is held until the device power request made
 * for it is done.
 */
#include "morvane/system/ntdevice.h"

#include <cstring>
#include <new>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/event.h"
#include "platform/spinlock.h"
#include "platform/thread.h"

namespace morvane {

using platform::IO_STACK_LOCATION;
using platform::KIRQL;
using platform::LIST_ENTRY;

namespace {

// Queues link IRPs through a field inside them, so the IRP's address is the entry's address minus
// that field's offset. The entry must be a real IRP link, not a list head.
IRP* IrpOfEntry(LIST_ENTRY* entry) {
  return reinterpret_cast<IRP*>(reinterpret_cast<char*>(entry) - offsetof(IRP, Tail.Overlay.ListEntry));
}

uint8_t MajorOf(IRP* irp) { return platform::IoGetCurrentIrpStackLocation(irp)->MajorFunction; }

bool IsDeviceControl(uint8_t major) {
  return major == platform::IRP_MJ_DEVICE_CONTROL || major == platform::IRP_MJ_INTERNAL_DEVICE_CONTROL;
}

// For requests that return no data, hence the zero Information. The IRP may be freed by the time
// this returns, so callers must not read it afterwards.
void CompleteWith(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  platform::IoCompleteRequest(irp, platform::IO_NO_INCREMENT);
}

// Systems before version 6 wanted every power IRP's owner to let the next
// one start.
bool OldPowerModel() { return OsMajorVersion() < 6; }
// Does something on version 5 and nothing on version 6. Call it while the IRP is still held here,
// before it is completed or sent on.
void StartNextPowerIrp(IRP* irp) {
  if (OldPowerModel()) platform::PoStartNextPowerIrp(irp);
}

// ---------------------------------------------------------------------------
// The framework's globals: the queue spin lock, the devices with queued
// IRPs, and whether the one request work item is idle. The system cancel
// spin lock is always taken after the queue spin lock.

struct QueueGlobals {
  platform::KSpinLock lock;
  // The head points at itself, which is how an empty list looks, so this object must stay at one
  // address.
  LIST_ENTRY devices = {&devices, &devices};
  // Goes false when a queued request claims the runner, and true again once the runner finds no
  // device listed. Both steps happen under the lock, so a request queued in between is either seen
  // by the runner or starts a new one.
  bool workItemIdle = true;
};

QueueGlobals& Queues() {
  static QueueGlobals globals;
  return globals;
}

class QueueLock {
 public:
  QueueLock() {
    old_ = platform::KeGetCurrentIrql();
    // A spin lock holder must not be switched out, so the level goes up before the lock is taken.
    // A caller already at or above DISPATCH_LEVEL is left alone, since raising to a lower level is
    // not allowed.
    if (old_ < platform::DISPATCH_LEVEL) platform::KeRaiseIrql(platform::DISPATCH_LEVEL);
    Queues().lock.Acquire();
  }
  ~QueueLock() {
    Queues().lock.Release();
    // Lowered after the release, and just when the constructor had raised it.
    if (platform::KeGetCurrentIrql() > old_) platform::KeLowerIrql(old_);
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  KIRQL old_;
};

class CancelLock {
 public:
  CancelLock() { platform::IoAcquireCancelSpinLock(&old_); }
  ~CancelLock() { platform::IoReleaseCancelSpinLock(old_); }
  CancelLock(const CancelLock&) = delete;
  CancelLock& operator=(const CancelLock&) = delete;

 private:
  KIRQL old_;
};

void RunHandler(const IrpDispatchRow* row, DriverDevice* device, IrpContext& context) {
  HoldDriverTask();
  row->handler(device, context);
  ReleaseDriverTask();
}

void CompleteUnlessKept(IrpContext& context) {
  IRP* irp = context.Irp();
  // The flag is tested before the IRP is read: once it is false the IRP may belong to someone else
  // or be gone already.
  if (context.CompleteOnReturn() && irp->IoStatus.Status != platform::STATUS_PENDING)
    platform::IoCompleteRequest(irp, platform::IO_NO_INCREMENT);
}

// A queued IRP completed on WorkerThread: the runtime's completion record
// lives in the IRP's driver context while the IRP waits for it.
struct QueuedCompletion : IrpCompletion {
  IRP* irp;
};
// The record is built in place over DriverContext with no check at run time, so a field added to
// it must fail here rather than overwrite the rest of the IRP.
static_assert(sizeof(QueuedCompletion) <= sizeof(IRP::Tail.Overlay.DriverContext));

void CompleteQueued(IrpCompletion* completion) {
  // The record lies inside the IRP, so the pointer is read and the record destroyed before
  // completion gives that memory away.
  IRP* irp = static_cast<QueuedCompletion*>(completion)->irp;
  static_cast<QueuedCompletion*>(completion)->~QueuedCompletion();
  platform::IoCompleteRequest(irp, platform::IO_NO_INCREMENT);
}

}  // namespace

// ---------------------------------------------------------------------------
// IrpContext

IrpContext::IrpContext(IRP* irp)
    : irp_(irp), incomingStatus_(irp->IoStatus.Status), incomingInformation_(irp->IoStatus.Information) {
  // Handlers start from success with no bytes, so one that sets nothing completes the IRP that
  // way. The incoming values were saved above, for RestoreIncoming.
  irp->IoStatus.Status = platform::STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
}

void IrpContext::SetStatus(NTSTATUS status) {
  status_ = status;
  // After the IRP has been handed on, just the context's own copy changes. That copy is what
  // DispatchRow returns, so a handler can still report a status without touching the IRP.
  if (completeOnReturn_) irp_->IoStatus.Status = status;
}

void IrpContext::RestoreIncoming() {
  SetStatus(incomingStatus_);
  irp_->IoStatus.Information = incomingInformation_;
}

void IrpContext::MarkPending() {
  // A second call changes nothing, and neither does a call after the context has given up the IRP.
  if (!completeOnReturn_) return;
  // Must come before the flag is cleared, or SetStatus would no longer write STATUS_PENDING into
  // the IRP.
  SetStatus(platform::STATUS_PENDING);
  platform::IoMarkIrpPending(irp_);
  completeOnReturn_ = false;
}

// Reads and writes carry a single length, so input and output sizes differ for device controls
// alone. Majors other than control and write are taken as reads.
uint32_t IrpContext::GetInputLength() const {
  const IO_STACK_LOCATION* stack = Stack();
  if (IsDeviceControl(stack->MajorFunction)) return stack->Parameters.DeviceIoControl.InputBufferLength;
  if (stack->MajorFunction == platform::IRP_MJ_WRITE) return stack->Parameters.Write.Length;
  return stack->Parameters.Read.Length;
}

uint32_t IrpContext::GetOutputLength() const {
  const IO_STACK_LOCATION* stack = Stack();
  if (IsDeviceControl(stack->MajorFunction)) return stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (stack->MajorFunction == platform::IRP_MJ_WRITE) return stack->Parameters.Write.Length;
  return stack->Parameters.Read.Length;
}

void* IrpContext::BufferFor(bool output) const {
  const IO_STACK_LOCATION* stack = Stack();
  // Internal requests come from kernel clients: one buffer serves as input
  // and as output.
  if (stack->MajorFunction == platform::IRP_MJ_INTERNAL_DEVICE_CONTROL)
    return stack->Parameters.DeviceIoControl.Type3InputBuffer;
  if (stack->MajorFunction == platform::IRP_MJ_DEVICE_CONTROL) {
    // The low two bits of the control code choose where the buffers are. The default case covers
    // the two direct methods: input in the system buffer, output through the MDL.
    switch (platform::METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode)) {
      case platform::METHOD_BUFFERED:
        return irp_->AssociatedIrp.SystemBuffer;
      case platform::METHOD_NEITHER:
        return output ? irp_->UserBuffer : stack->Parameters.DeviceIoControl.Type3InputBuffer;
      default:
        if (!output) return irp_->AssociatedIrp.SystemBuffer;
        // Mapping the MDL can fail and give null, which GetOutputBuffer turns into a failure for
        // the handler.
        return platform::MmGetSystemAddressForMdlSafe(irp_->MdlAddress, platform::HighPagePriority);
    }
  }
  if (irp_->Flags & platform::IRP_BUFFERED_IO) return irp_->AssociatedIrp.SystemBuffer;
  return platform::MmGetSystemAddressForMdlSafe(irp_->MdlAddress, platform::HighPagePriority);
}

// Asks for at least n bytes: with n = 16 and an input length of 8 the result is null and the
// status is set. Passing STATUS_SUCCESS means a missing buffer leaves the status as it was, for
// input that is optional.
void* IrpContext::GetInputBuffer(uint32_t n, NTSTATUS status) {
  void* buffer = GetInputLength() >= n ? BufferFor(false) : nullptr;
  if (!buffer && status != platform::STATUS_SUCCESS) SetStatus(status);
  return buffer;
}

void* IrpContext::GetOutputBuffer(uint32_t n, NTSTATUS status) {
  // Assumes all n bytes will be written. A handler that writes fewer must lower Information
  // itself, and the failure path below puts it back to 0.
  irp_->IoStatus.Information = n;
  void* buffer = GetOutputLength() >= n ? BufferFor(true) : nullptr;
  if (!buffer) {
    irp_->IoStatus.Information = 0;
    if (status != platform::STATUS_SUCCESS) SetStatus(status);
  }
  return buffer;
}

NTSTATUS IrpContext::WriteOutputV(const char* format, const CapiArg* args, size_t argCount) {
  // The first pass has no destination and just measures. The second pass must get the same
  // arguments to fill exactly that many bytes.
  const size_t length = PackCapiParams(nullptr, format, args, argCount);
  // Lengths are passed on as 32 bits, so a larger one is refused rather than cut short.
  if (length == kCapiPackFailed || length > UINT32_MAX) {
    irp_->IoStatus.Information = 0;
    SetStatus(platform::STATUS_INVALID_PARAMETER);
    return status_;
  }
  // Packed apart from the output: the values may point into the system
  // buffer, which the output overwrites.
  uint8_t local[256];
  // A result of 200 bytes is packed on the stack, one of 300 on the heap.
  uint8_t* packed = length <= sizeof(local) ? local : static_cast<uint8_t*>(AllocHeap(length, __FILE__, __LINE__));
  if (!packed) {
    irp_->IoStatus.Information = 0;
    SetStatus(platform::STATUS_INSUFFICIENT_RESOURCES);
    return status_;
  }
  PackCapiParams(packed, format, args, argCount);
  // If the caller's buffer is too small or cannot be mapped, this sets the failing status and
  // nothing is copied. Otherwise Information is already the packed length.
  if (void* output = GetOutputBuffer(uint32_t(length), platform::STATUS_INSUFFICIENT_RESOURCES))
    std::memcpy(output, packed, length);
  // Reached whether or not the copy took place, so a heap block is freed on both paths.
  if (packed != local) FreeMemory(packed);
  return status_;
}

// ---------------------------------------------------------------------------
// IrpList

void CancelQueuedIrp(DEVICE_OBJECT* /*deviceObject*/, IRP* irp) {
  // Called by the system with the cancel spin lock held, which also guards the lists. Unlinking
  // needs no list head, so one routine serves both IrpList and the device queues. The entry must
  // be off its list before the lock is released.
  platform::RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  // The cancelling side stored its old level in the IRP, and that level must be restored here
  // before completion.
  platform::IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteWith(irp, platform::STATUS_CANCELLED);
}

IrpList::IrpList() { platform::InitializeListHead(&head_); }

// Requests still waiting are completed as cancelled, so none keeps a link to the dead list head.
IrpList::~IrpList() { CancelAll(); }

bool IrpList::Push(IrpContext& context) {
  IRP* irp = context.Irp();
  // Held across the test, the insertion and the setting of the cancel routine, so a cancel comes
  // either wholly before or wholly after them.
  CancelLock lock;
  const bool wasEmpty = platform::IsListEmpty(&head_);
  // A cancel that came earlier found no routine to call, so it is honoured here. The IRP is not
  // queued and the context still owns it, which leaves its completion to the dispatcher.
  if (irp->Cancel) {
    irp->IoStatus.Information = 0;
    context.SetStatus(platform::STATUS_CANCELLED);
    return wasEmpty;
  }
  platform::InsertTailList(&head_, &irp->Tail.Overlay.ListEntry);
  context.MarkPending();
  platform::IoSetCancelRoutine(irp, CancelQueuedIrp);
  // Tells the caller that this request is the first one waiting. The value was read before the
  // insertion, as the list is no longer empty now.
  return wasEmpty;
}

IRP* IrpList::Pop() {
  CancelLock lock;
  if (platform::IsListEmpty(&head_)) return nullptr;
  IRP* irp = IrpOfEntry(platform::RemoveHeadList(&head_));
  // Cleared under the same lock as the removal, so a later cancel cannot complete an IRP the
  // caller now owns.
  platform::IoSetCancelRoutine(irp, nullptr);
  return irp;
}

// Takes one IRP at a time, so each is completed after Pop has dropped the cancel lock. Completion
// can run other drivers' code, which may need that lock.
void IrpList::CancelAll() {
  while (IRP* irp = Pop()) CompleteWith(irp, platform::STATUS_CANCELLED);
}

bool IrpList::IsEmpty() const {
  CancelLock lock;
  return platform::IsListEmpty(&head_);
}

void QueueIrpCompletion(IRP* irp) {
  // Uses the IRP's own memory, so queuing a completion cannot fail for lack of it. The caller must
  // own the IRP and have set its status, since CompleteQueued sets none.
  auto* completion = new (irp->Tail.Overlay.DriverContext) QueuedCompletion;
  completion->irp = irp;
  completion->complete = CompleteQueued;
  QueueIrpCompletion(static_cast<IrpCompletion*>(completion));
}

// ---------------------------------------------------------------------------
// The request work item

// Friend of DriverDevice: runs the queued rows of every listed device.
class RequestWorkItem {
 public:
  static void Queue() {
    platform::QueueWorkItem(Run);
  }

  // Empties one device's queue completely before going on to the next listed device. It ends when
  // no device is listed, and from then on the next queued request has to start it again.
  static void Run() {
    for (;;) {
      DriverDevice* device;
      bool alive = true;
      {
        QueueLock lock;
        QueueGlobals& queues = Queues();
        if (platform::IsListEmpty(&queues.devices)) {
          // Set under the same lock as the test for emptiness: a request arriving after this sees
          // the idle flag and starts a new run.
          queues.workItemIdle = true;
          return;
        }
        device = DeviceOf(platform::RemoveHeadList(&queues.devices));
        // Points the device at a flag on this stack before the lock is dropped, so its destructor
        // can report that the device is gone.
        device->drainAlive_ = &alive;
      }
      Drain(device, &alive);
    }
  }

  // The caller stands in for the work item, which it has marked busy: runs
  // the handler and completes the request as Drain does, then hands what
  // came meanwhile to the work item, or marks it idle again.
  static void RunHere(DriverDevice* device, const IrpDispatchRow* row, IrpContext& context) {
    // This IRP is on no queue and has no cancel routine, so once its handler starts, the handler
    // alone decides its fate.
    bool alive = true;
    {
      QueueLock lock;
      device->drainAlive_ = &alive;
    }
    RunHandler(row, device, context);
    // Done before the work item is let go, so no later queued handler starts while this request is
    // still unfinished.
    CompleteUnlessKept(context);
    // Completed here: the dispatcher must not complete it again.
    context.TakeOver();
    bool more;
    {
      QueueLock lock;
      // The handler may have destroyed the device, so it is touched just when the flag still
      // stands.
      if (alive) device->drainAlive_ = nullptr;
      QueueGlobals& queues = Queues();
      more = !platform::IsListEmpty(&queues.devices);
      if (!more) queues.workItemIdle = true;
    }
    // The idle flag stayed false in this case, so requests arriving meanwhile did not start the
    // work item and it has to be started here.
    if (more) Queue();
  }

  // Works because entry is the first member of the link, so both have the same address. Keep it
  // first.
  static DriverDevice* DeviceOf(LIST_ENTRY* entry) { return reinterpret_cast<DriverDevice::ListedLink*>(entry)->owner; }

 private:
  // Runs the device's queued IRPs in order. A handler may destroy the device
  // (a remove row); its destructor clears `alive`, and nothing of the device
  // is touched after that.
  static void Drain(DriverDevice* device, const bool* alive) {
    for (;;) {
      IRP* irp;
      {
        QueueLock queueLock;
        CancelLock cancelLock;
        if (platform::IsListEmpty(&device->queue_)) {
          // The flag lives on the caller's stack, so the pointer must be dropped before this
          // returns.
          device->drainAlive_ = nullptr;
          return;
        }
        irp = IrpOfEntry(platform::RemoveHeadList(&device->queue_));
        platform::IoSetCancelRoutine(irp, nullptr);
      }
      IrpContext context(irp);
      // Only the IRP was queued, so its row is looked up again here.
      if (const IrpDispatchRow* row = DriverDevice::FindDispatchRow(device, irp))
        RunHandler(row, device, context);
      else
        context.SetStatus(platform::STATUS_INVALID_DEVICE_REQUEST);
      CompleteUnlessKept(context);
      // Tested after each request and before the queue is read again, as that queue is part of the
      // device.
      if (!*alive) return;
    }
  }
};

bool RequestWorkItemIdle() {
  // A momentary answer: it can be out of date as soon as the lock is dropped.
  QueueLock lock;
  return Queues().workItemIdle;
}

// ---------------------------------------------------------------------------
// DriverDevice

const IrpDispatchRow kNoRows[] = {EndOfTable()};
// The end of each table chain: no rows and no next table.
const IrpDispatchTable DriverDevice::kDispatchTable = {nullptr, kNoRows};

DriverDevice::DriverDevice(DEVICE_OBJECT* deviceObject) : deviceObject_(deviceObject) {
  platform::InitializeListHead(&queue_);
  platform::InitializeListHead(&listed_.entry);
  listed_.owner = this;
  // A device without a device object still has its queue, but is not in DeviceMap and cannot be
  // found by FindDriverDevice.
  if (!deviceObject_) return;
  deviceObject_->Flags &= ~platform::DO_DEVICE_INITIALIZING;
  DriverLockGuard lock;
  if (!DeviceMap.Insert(uint64_t(uintptr_t(deviceObject_)), this))
    DebugPrint("DriverDevice: no room in DeviceMap for %p", deviceObject_);
}

DriverDevice::~DriverDevice() {
  LIST_ENTRY leftovers;
  platform::InitializeListHead(&leftovers);
  {
    QueueLock queueLock;
    CancelLock cancelLock;
    platform::RemoveEntryList(&listed_.entry);
    // Tells a runner now in this device's handler not to touch the device after the handler
    // returns.
    if (drainAlive_) *drainAlive_ = false;
    while (!platform::IsListEmpty(&queue_)) {
      IRP* irp = IrpOfEntry(platform::RemoveHeadList(&queue_));
      platform::IoSetCancelRoutine(irp, nullptr);
      // Moved to a local list first: completing the IRPs inside this block would run other code
      // with both spin locks held. With the cancel routine cleared, nobody else can complete them
      // in between.
      platform::InsertTailList(&leftovers, &irp->Tail.Overlay.ListEntry);
    }
  }
  // Requests that were still waiting for the work item will never run.
  while (!platform::IsListEmpty(&leftovers))
    CompleteWith(IrpOfEntry(platform::RemoveHeadList(&leftovers)), platform::STATUS_DELETE_PENDING);
  if (!deviceObject_) return;
  {
    DriverLockGuard lock;
    const uint64_t key = uint64_t(uintptr_t(deviceObject_));
    // The entry is removed just when it is this object's own, since the insertion may have failed
    // or the key may now belong to another device.
    if (DeviceMap.Find(key) == static_cast<void*>(this)) DeviceMap.Remove(key);
  }
  // Comes last, after the map no longer leads from this device object to the dying one.
  platform::IoDeleteDevice(deviceObject_);
}

const IrpDispatchTable* DriverDevice::GetDispatchTable() const { return &kDispatchTable; }

// Searches the most derived table first and then along next, so a derived row hides a base row for
// the same request. Within a table the first match wins, so a kAnyCode row must stand below the
// specific rows of its major.
const IrpDispatchRow* DriverDevice::FindDispatchRow(const DriverDevice* device, IRP* irp) {
  const IO_STACK_LOCATION* stack = platform::IoGetCurrentIrpStackLocation(irp);
  const uint32_t major = stack->MajorFunction;
  const bool control = IsDeviceControl(stack->MajorFunction);
  // The transfer method does not take part in the match.
  const uint32_t code = control ? stack->Parameters.DeviceIoControl.IoControlCode & ~3u : stack->MinorFunction;
  for (const IrpDispatchTable* table = device->GetDispatchTable(); table; table = table->next) {
    for (const IrpDispatchRow* row = table->rows; row->major != kEndOfTable; ++row) {
      if (row->major != major) continue;
      // Control codes are compared without their low two bits: 0x222003 and 0x222000 both match as
      // 0x222000. Minor functions are compared whole, as masking them would mix up neighbouring
      // ones.
      if (row->code == kAnyCode || (control ? row->code & ~3u : row->code) == code) return row;
    }
  }
  return nullptr;
}

void DriverDevice::QueueDispatch(const IrpDispatchRow* row, IrpContext& context) {
  if (row->mode != kQueued) {
    RunHandler(row, this, context);
    return;
  }
  IRP* irp = context.Irp();
  // A caller that may stand in for the work item runs the handler itself
  // while nothing else waits for it: still one queued handler at a time, in
  // the order they came.
  const bool mayRunHere =
      platform::IoQueuedRequestsMayRunHere() && platform::KeGetCurrentIrql() == platform::PASSIVE_LEVEL;
  bool startWorkItem = false;
  {
    // The level was read before this lock on purpose. Holding it means DISPATCH_LEVEL, so a test
    // made inside would never find PASSIVE_LEVEL.
    QueueLock queueLock;
    QueueGlobals& queues = Queues();
    CancelLock cancelLock;
    if (irp->Cancel) {
      irp->IoStatus.Information = 0;
      context.SetStatus(platform::STATUS_CANCELLED);
      return;
    }
    if (mayRunHere && queues.workItemIdle && platform::IsListEmpty(&queues.devices)) {
      // Claims the runner's place before the lock is dropped. Other callers now see it busy and
      // queue their requests behind this one.
      queues.workItemIdle = false;
    } else {
      platform::InsertTailList(&queue_, &irp->Tail.Overlay.ListEntry);
      context.MarkPending();
      platform::IoSetCancelRoutine(irp, CancelQueuedIrp);
      if (platform::IsListEmpty(&listed_.entry)) platform::InsertTailList(&queues.devices, &listed_.entry);
      if (queues.workItemIdle) {
        queues.workItemIdle = false;
        startWorkItem = true;
      }
      // Once the locks are released the work item may run and complete this IRP, so the null marks
      // it as no longer usable here.
      irp = nullptr;
    }
  }
  if (irp)
    RequestWorkItem::RunHere(this, row, context);
  else if (startWorkItem)
    RequestWorkItem::Queue();
}

NTSTATUS DriverDevice::DispatchRow(const IrpDispatchRow* row, IRP* irp) {
  IrpContext context(irp);
  QueueDispatch(row, context);
  CompleteUnlessKept(context);
  // Taken from the context, because the IRP may have been completed by now.
  return context.Status();
}

NTSTATUS DriverDevice::Dispatch(IRP* irp) {
  if (const IrpDispatchRow* row = FindDispatchRow(this, irp)) return DispatchRow(row, irp);
  // With no row a control request fails, while others, such as open and close, succeed. Devices
  // need rows just for what they really handle.
  const NTSTATUS status = IsDeviceControl(MajorOf(irp)) ? platform::STATUS_INVALID_PARAMETER : platform::STATUS_SUCCESS;
  CompleteWith(irp, status);
  return status;
}

DriverDevice* FindDriverDevice(DEVICE_OBJECT* deviceObject) {
  DriverLockGuard lock;
  return static_cast<DriverDevice*>(DeviceMap.Find(uint64_t(uintptr_t(deviceObject))));
}

// ---------------------------------------------------------------------------
// WdmDevice

const IrpDispatchRow WdmDevice::kRows[] = {
    Row<&WdmDevice::OnPnpStart>(platform::IRP_MJ_PNP, platform::IRP_MN_START_DEVICE, kQueued),
    Row<&WdmDevice::OnPnpQueryStop>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_STOP_DEVICE, kImmediate),
    Row<&WdmDevice::OnPnpCancelStop>(platform::IRP_MJ_PNP, platform::IRP_MN_CANCEL_STOP_DEVICE, kImmediate),
    Row<&WdmDevice::OnPnpStop>(platform::IRP_MJ_PNP, platform::IRP_MN_STOP_DEVICE, kQueued),
    Row<&WdmDevice::OnPnpQueryRemove>(platform::IRP_MJ_PNP, platform::IRP_MN_QUERY_REMOVE_DEVICE, kImmediate),
    Row<&WdmDevice::OnPnpCancelRemove>(platform::IRP_MJ_PNP, platform::IRP_MN_CANCEL_REMOVE_DEVICE, kImmediate),
    Row<&WdmDevice::OnPnpRemove>(platform::IRP_MJ_PNP, platform::IRP_MN_REMOVE_DEVICE, kQueued),
    Row<&WdmDevice::OnPnpSurpriseRemoval>(platform::IRP_MJ_PNP, platform::IRP_MN_SURPRISE_REMOVAL, kImmediate),
    Row<&WdmDevice::OnSetPower>(platform::IRP_MJ_POWER, platform::IRP_MN_SET_POWER, kImmediate),
    Row<&WdmDevice::OnQueryPower>(platform::IRP_MJ_POWER, platform::IRP_MN_QUERY_POWER, kImmediate),
    EndOfTable(),
};
// Chains to the base table, so requests not matched here are looked up there next.
const IrpDispatchTable WdmDevice::kDispatchTable = {&DriverDevice::kDispatchTable, WdmDevice::kRows};

WdmDevice::WdmDevice(DEVICE_OBJECT* deviceObject, DEVICE_OBJECT* physicalDeviceObject)
    : DriverDevice(deviceObject), physicalDeviceObject_(physicalDeviceObject) {
  using namespace platform;
  powerMap_[PowerSystemWorking] = PowerDeviceD0;
  // Defaults for a stack that does not report its capabilities: full power while the system works,
  // off in each sleep state and at shutdown.
  for (int state = PowerSystemSleeping1; state <= PowerSystemShutdown; ++state) powerMap_[state] = PowerDeviceD3;
  if (!deviceObject) return;
  // Makes reads and writes arrive with an MDL instead of a system buffer, the last case in
  // BufferFor.
  deviceObject->Flags |= DO_DIRECT_IO;
  if (physicalDeviceObject_) lowerDevice_ = IoAttachDeviceToDeviceStack(deviceObject, physicalDeviceObject_);
  deviceObject->Flags |= DO_POWER_PAGABLE;
  workItem_ = IoAllocateWorkItem(deviceObject);
  QueryCapabilities();
}

WdmDevice::~WdmDevice() {
  // Cancelled while this object is still whole, because OnWakeDone writes to it. The work item and
  // the attachment go next, before the base destructor deletes the device object.
  if (IRP* waitWake = waitWakeIrp_) platform::IoCancelIrp(waitWake);
  if (workItem_) platform::IoFreeWorkItem(workItem_);
  if (lowerDevice_) platform::IoDetachDevice(lowerDevice_);
}

const IrpDispatchTable* WdmDevice::GetDispatchTable() const { return &kDispatchTable; }

platform::DEVICE_POWER_STATE WdmDevice::PowerStateFor(platform::SYSTEM_POWER_STATE state) const {
  // The state is used as an array index, so one outside the table is answered with the lowest
  // power state.
  if (state < 0 || state >= platform::PowerSystemMaximum) return platform::PowerDeviceD3;
  return powerMap_[state];
}

namespace {

NTSTATUS SignalAndKeep(DEVICE_OBJECT* /*deviceObject*/, IRP* /*irp*/, void* context) {
  static_cast<platform::KEvent*>(context)->Set();
  // Stops completion at this point, so the IRP stays with the waiting sender, who reads its status
  // and then frees or completes it.
  return platform::STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

void WdmDevice::QueryCapabilities() {
  using namespace platform;
  if (!physicalDeviceObject_) return;
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Size = sizeof(capabilities);
  capabilities.Version = 1;
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  IRP* irp = IoAllocateIrp(physicalDeviceObject_->StackSize);
  // A driver that does not know a plug and play request leaves its status alone, so an unanswered
  // query comes back as a failure and the default map stays.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  next->Parameters.DeviceCapabilities.Capabilities = &capabilities;
  KEvent done(EventType::Notification, false);
  IoSetCompletionRoutine(irp, SignalAndKeep, &done, true, true, true);
  // The physical device itself, not the top of its stack (which is this
  // device now).
  NTSTATUS status = IoCallDriver(physicalDeviceObject_, irp);
  // Any other result means the completion routine has already run. The event and the capabilities
  // are on this stack, so a pending request must be waited for.
  if (status == STATUS_PENDING) {
    done.Wait();
    status = irp->IoStatus.Status;
  }
  IoFreeIrp(irp);
  if (!NT_SUCCESS(status)) return;
  // The entry for the working state is left out and stays at D0.
  for (int state = PowerSystemSleeping1; state <= PowerSystemShutdown; ++state)
    powerMap_[state] = capabilities.DeviceState[state];
  systemWake_ = capabilities.SystemWake;
  deviceWake_ = capabilities.DeviceWake;
  Trace(TRACE_TEXT, "%p: PowerCaps = %D %D", DeviceObject(), unsigned(systemWake_), unsigned(deviceWake_));
}

NTSTATUS WdmDevice::CallLower(IRP* irp, bool power) {
  if (power) {
    // On old systems this must come before the IRP goes down, since it cannot be touched
    // afterwards. There PoCallDriver passes it on, while from version 6 on IoCallDriver does.
    StartNextPowerIrp(irp);
    if (OldPowerModel()) return platform::PoCallDriver(lowerDevice_, irp);
  }
  return platform::IoCallDriver(lowerDevice_, irp);
}

NTSTATUS WdmDevice::ForwardIrp(IrpContext& context) {
  // With nothing below, the context keeps the IRP and the dispatcher completes it with the status
  // it holds.
  if (!lowerDevice_) return platform::STATUS_SUCCESS;
  IRP* irp = context.Irp();
  // A skipped location is the caller's again: read it first.
  const bool power = MajorOf(irp) == platform::IRP_MJ_POWER;
  if (power)
    platform::IoCopyCurrentIrpStackLocationToNext(irp);
  else
    platform::IoSkipCurrentIrpStackLocation(irp);
  // Given up before the call, as the lower driver may complete and free the IRP before it returns.
  // The SetStatus that follows then just records what DispatchRow returns.
  context.TakeOver();
  const NTSTATUS status = CallLower(irp, power);
  context.SetStatus(status);
  return status;
}

// Unlike ForwardIrp, this gets the IRP back and leaves its completion to the dispatcher. It can
// block, so it must run where waiting is allowed.
NTSTATUS WdmDevice::ForwardIrpAndWait(IrpContext& context) {
  if (!lowerDevice_) return platform::STATUS_SUCCESS;
  IRP* irp = context.Irp();
  platform::KEvent done(platform::EventType::Notification, false);
  platform::IoCopyCurrentIrpStackLocationToNext(irp);
  platform::IoSetCompletionRoutine(irp, SignalAndKeep, &done, true, true, true);
  NTSTATUS status = CallLower(irp, MajorOf(irp) == platform::IRP_MJ_POWER);
  if (status == platform::STATUS_PENDING) {
    done.Wait();
    status = irp->IoStatus.Status;
  }
  context.SetStatus(status);
  return status;
}

// Plays the I/O system's part when there is no lower driver: runs the completion routine directly,
// then completes the IRP unless the routine kept it.
void WdmDevice::RunCompletionHere(platform::PIO_COMPLETION_ROUTINE routine, IRP* irp) {
  if (routine(DeviceObject(), irp, this) != platform::STATUS_MORE_PROCESSING_REQUIRED)
    platform::IoCompleteRequest(irp, platform::IO_NO_INCREMENT);
}

NTSTATUS WdmDevice::Dispatch(IRP* irp) {
  using namespace platform;
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // Copied now, because the IRP may be completed before the last test on these values.
  const uint8_t major = stack->MajorFunction;
  const uint8_t minor = stack->MinorFunction;
  if (major == IRP_MJ_POWER) {
    if (pnpState_ == kPnpRemoved) {
      StartNextPowerIrp(irp);
      CompleteWith(irp, STATUS_DELETE_PENDING);
      return STATUS_DELETE_PENDING;
    }
    // Before the start, power requests skip the handlers and just pass down the stack.
    if (pnpState_ != kPnpNotStarted)
      if (const IrpDispatchRow* row = FindDispatchRow(this, irp)) return DispatchRow(row, irp);
    if (lowerDevice_) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      return CallLower(irp, true);
    }
    StartNextPowerIrp(irp);
    // Read before completion, after which the IRP may be gone.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  if (major == IRP_MJ_PNP || major == IRP_MJ_SYSTEM_CONTROL) {
    // A remove that no query announced is treated as a surprise removal first. The comparison
    // relies on the order of the states: those below kPnpRemovePending have seen no remove yet.
    if (major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE && pnpState_ < kPnpRemovePending)
      SetState(kPnpSurpriseRemoved);
    NTSTATUS status;
    if (const IrpDispatchRow* row = FindDispatchRow(this, irp)) {
      status = DispatchRow(row, irp);
    } else if (lowerDevice_) {
      // No IrpContext is made here, as its constructor would overwrite the incoming status. A plug
      // and play request this device does not handle must go down with that status unchanged.
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(lowerDevice_, irp);
    } else {
      status = irp->IoStatus.Status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    if (major == IRP_MJ_PNP && minor == IRP_MN_START_DEVICE && NT_SUCCESS(status)) ArmWakeup();
    return status;
  }
  return DriverDevice::Dispatch(irp);
}

// ---------------------------------------------------------------------------
// Plug and play

void WdmDevice::SetState(PnpState state) {
  // One step of history is kept. Started, then stop pending, then restored gives started again,
  // with stop pending as the previous state; a second restore would swap them back.
  previousPnpState_ = pnpState_;
  pnpState_ = state;
}

void WdmDevice::RestorePreviousState() { SetState(previousPnpState_); }

void WdmDevice::OnPnpStart(IrpContext& context) {
  // The drivers below must have started first, so the state changes after the wait, and a failure
  // below leaves it as it was.
  if (platform::NT_SUCCESS(ForwardIrpAndWait(context))) SetState(kPnpStarted);
}

void WdmDevice::OnPnpQueryStop(IrpContext& context) {
  // Set before forwarding, since the request may be finished and followed by a cancel or a stop
  // before ForwardIrp returns.
  SetState(kPnpStopPending);
  ForwardIrp(context);
}

void WdmDevice::CancelStopOrRemove(IrpContext& context, PnpState pendingState) {
  // A cancel that finds nothing pending succeeds without going down.
  if (pnpState_ != pendingState) {
    context.SetStatus(platform::STATUS_SUCCESS);
    return;
  }
  // The drivers below must be working again before this device resumes, hence the wait before the
  // state is restored.
  ForwardIrpAndWait(context);
  RestorePreviousState();
}

void WdmDevice::OnPnpCancelStop(IrpContext& context) { CancelStopOrRemove(context, kPnpStopPending); }

void WdmDevice::OnPnpStop(IrpContext& context) {
  SetState(kPnpStopped);
  ForwardIrp(context);
}

void WdmDevice::OnPnpQueryRemove(IrpContext& context) {
  SetState(kPnpRemovePending);
  ForwardIrp(context);
}

void WdmDevice::OnPnpCancelRemove(IrpContext& context) { CancelStopOrRemove(context, kPnpRemovePending); }

void WdmDevice::OnPnpSurpriseRemoval(IrpContext& context) {
  SetState(kPnpSurpriseRemoved);
  ForwardIrp(context);
}

void WdmDevice::OnPnpRemove(IrpContext& context) {
  // A repeated remove is completed with the context's preset success and does not go down again.
  if (pnpState_ == kPnpRemoved) return;
  SetState(kPnpRemoved);
  ForwardIrp(context);
}

// ---------------------------------------------------------------------------
// Power

void WdmDevice::SendSystemIrpDown(IRP* irp) {
  // The caller has already marked the IRP pending. On both paths OnSystemPowerDone takes over from
  // here.
  if (!lowerDevice_) {
    RunCompletionHere(OnSystemPowerDone, irp);
    return;
  }
  platform::IoCopyCurrentIrpStackLocationToNext(irp);
  platform::IoSetCompletionRoutine(irp, OnSystemPowerDone, this, true, true, true);
  CallLower(irp, true);
}

void WdmDevice::OnPowerDown() {
  // On the way to sleep OnSetPower leaves the pending system IRP to this method, and the
  // transition goes on once it is sent down.
  if (systemPowerIrp_) SendSystemIrpDown(systemPowerIrp_);
}

void WdmDevice::OnSetPower(IrpContext& context) {
  using namespace platform;
  const IO_STACK_LOCATION* stack = context.Stack();
  if (stack->Parameters.Power.Type == SystemPowerState) {
    const bool sleeping = stack->Parameters.Power.State.SystemState > PowerSystemWorking;
    // Marked and recorded before it is sent, because its completion may run before this method
    // returns.
    context.MarkPending();
    systemPowerIrp_ = context.Irp();
    if (sleeping)
      OnPowerDown();
    else
      SendSystemIrpDown(context.Irp());
  } else if (stack->Parameters.Power.Type == DevicePowerState) {
    SetDevicePower(context);
  } else if (lowerDevice_) {
    ForwardIrp(context);
  } else {
    context.SetStatus(STATUS_NOT_SUPPORTED);
  }
}

void WdmDevice::SetDevicePower(IrpContext& context) {
  using namespace platform;
  const DEVICE_POWER_STATE target = context.Stack()->Parameters.Power.State.DeviceState;
  // Device states count upwards as power falls, so D3 to D0 is up. D0 to D0 is not, and ends in
  // OnPowerChangeDone with the timers untouched.
  const bool up = target < devicePowerState_;
  // Timers stop with a power-down and run again with the power-up; a
  // request that keeps the state leaves them as they are.
  if (up)
    EnableTimers(1);
  else if (target > devicePowerState_)
    EnableTimers(0);
  context.MarkPending();
  const PIO_COMPLETION_ROUTINE done = up ? OnPowerUpDone : OnPowerChangeDone;
  IRP* irp = context.Irp();
  if (!lowerDevice_) {
    RunCompletionHere(done, irp);
    return;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, done, this, true, true, true);
  CallLower(irp, true);
}

void WdmDevice::OnQueryPower(IrpContext& context) {
  using namespace platform;
  IRP* irp = context.Irp();
  if (!lowerDevice_) {
    // The context still owns the IRP, so the dispatcher completes it with success.
    StartNextPowerIrp(irp);
    return;
  }
  const POWER_STATE_TYPE type = context.Stack()->Parameters.Power.Type;
  if (type != SystemPowerState && type != DevicePowerState) {
    ForwardIrp(context);
    return;
  }
  if (!CanPowerDown()) {
    // The status is set while the context still owns the IRP, so that DispatchRow returns the same
    // refusal the IRP is completed with.
    context.SetStatus(STATUS_INVALID_DEVICE_STATE);
    context.TakeOver();
    StartNextPowerIrp(irp);
    CompleteWith(irp, STATUS_INVALID_DEVICE_STATE);
    return;
  }
  if (type == DevicePowerState) {
    ForwardIrp(context);
    return;
  }
  // A system query is not just forwarded: OnSystemPowerDone follows it with a device query, whose
  // result becomes the answer.
  context.MarkPending();
  systemPowerIrp_ = irp;
  SendSystemIrpDown(irp);
}

NTSTATUS WdmDevice::OnSystemPowerDone(DEVICE_OBJECT* /*deviceObject*/, IRP* irp, void* context) {
  using namespace platform;
  auto* self = static_cast<WdmDevice*>(context);
  // A completion routine that lets completion go on must pass the pending mark up to its own stack
  // location.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const NTSTATUS status = irp->IoStatus.Status;
  if (!NT_SUCCESS(status)) {
    self->systemPowerIrp_ = nullptr;
    StartNextPowerIrp(irp);
    return status;
  }
  const SYSTEM_POWER_STATE systemState = stack->Parameters.Power.State.SystemState;
  // A query asks without changing anything, so just a set is recorded.
  if (stack->MinorFunction == IRP_MN_SET_POWER) self->systemPowerState_ = systemState;
  if (!self->lowerDevice_) {
    self->systemPowerIrp_ = nullptr;
    StartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  POWER_STATE deviceState;
  // For example, with the default map a system sleep state asks for D3 and the working state for
  // D0. The new request enters at the top of the stack, so it reaches this device too, through
  // Dispatch.
  deviceState.DeviceState = self->PowerStateFor(systemState);
  self->systemPowerIrp_ = irp;
  // The device request may be done before this returns; from here on the
  // system IRP belongs to OnDevicePowerDone.
  const NTSTATUS requested =
      PoRequestPowerIrp(self->lowerDevice_, stack->MinorFunction, deviceState, OnDevicePowerDone, self, nullptr);
  // Without STATUS_PENDING no request was made and OnDevicePowerDone will not be called, so the
  // system IRP is finished here with that error.
  if (requested != STATUS_PENDING) {
    self->systemPowerIrp_ = nullptr;
    irp->IoStatus.Status = requested;
    StartNextPowerIrp(irp);
    return requested;
  }
  // Holds the system IRP until OnDevicePowerDone completes it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void WdmDevice::OnDevicePowerDone(DEVICE_OBJECT* /*deviceObject*/, uint8_t /*minorFunction*/,
                                  platform::POWER_STATE /*state*/, void* context, platform::IO_STATUS_BLOCK* ioStatus) {
  auto* self = static_cast<WdmDevice*>(context);
  IRP* systemIrp = self->systemPowerIrp_;
  // Cleared before completion, as the next system power request may come at once and record its
  // own IRP here.
  self->systemPowerIrp_ = nullptr;
  if (!systemIrp) return;
  // The device's result becomes the system's, so a device query that fails also fails the system
  // query.
  systemIrp->IoStatus.Status = ioStatus->Status;
  StartNextPowerIrp(systemIrp);
  platform::IoCompleteRequest(systemIrp, platform::IO_NO_INCREMENT);
}

NTSTATUS WdmDevice::OnPowerUpDone(DEVICE_OBJECT* /*deviceObject*/, IRP* irp, void* context) {
  using namespace platform;
  auto* self = static_cast<WdmDevice*>(context);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  // After a failure the recorded power state stays as it was and no power-up work is queued.
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    StartNextPowerIrp(irp);
    return irp->IoStatus.Status;
  }
  const POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;
  self->devicePowerState_ = state.DeviceState;
  PoSetPowerState(self->DeviceObject(), DevicePowerState, state);
  // Completion may run at DISPATCH_LEVEL, so the power-up work is left to a system thread. Rising
  // from D3 to D1 queues nothing.
  if (state.DeviceState == PowerDeviceD0 && self->workItem_)
    IoQueueWorkItem(self->workItem_, PowerUpWork, DelayedWorkQueue, self);
  StartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

NTSTATUS WdmDevice::OnPowerChangeDone(DEVICE_OBJECT* /*deviceObject*/, IRP* irp, void* context) {
  using namespace platform;
  auto* self = static_cast<WdmDevice*>(context);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // The new state is recorded just when the drivers below accepted it, though the request succeeds
  // either way.
  if (NT_SUCCESS(irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
    self->devicePowerState_ = stack->Parameters.Power.State.DeviceState;
    PoSetPowerState(self->DeviceObject(), DevicePowerState, stack->Parameters.Power.State);
  }
  StartNextPowerIrp(irp);
  // A power-down cannot be refused.
  irp->IoStatus.Status = STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

void WdmDevice::PowerUpWork(DEVICE_OBJECT* deviceObject, void* context) {
  auto* self = static_cast<WdmDevice*>(context);
  // The device may have been removed while the item waited.
  if (FindDriverDevice(deviceObject) != static_cast<DriverDevice*>(self)) return;
  // Power may have gone down again before the item ran.
  if (self->devicePowerState_ == platform::PowerDeviceD0) self->OnPowerUp();
}

void WdmDevice::ArmWakeup() {
  using namespace platform;
  // At most one wake request is outstanding, which waitWakeIrp_ shows. The wake states come from
  // QueryCapabilities, and without them there is nothing to wait for.
  if (!lowerDevice_ || systemPowerState_ <= PowerSystemWorking || waitWakeIrp_ ||
      systemWake_ <= PowerSystemWorking || deviceWake_ == PowerDeviceUnspecified)
    return;
  POWER_STATE wake;
  wake.SystemState = systemWake_;
  // The IRP is recorded before it is sent, so a wake that comes at once
  // finds it and forgets it again.
  const NTSTATUS status = PoRequestPowerIrp(lowerDevice_, IRP_MN_WAIT_WAKE, wake, OnWakeDone, this, &waitWakeIrp_);
  // A refused request gets no callback, so the pointer is cleared here.
  if (status != STATUS_PENDING) waitWakeIrp_ = nullptr;
}

void WdmDevice::OnWakeDone(DEVICE_OBJECT* /*deviceObject*/, uint8_t /*minorFunction*/, platform::POWER_STATE /*state*/,
                           void* context, platform::IO_STATUS_BLOCK* ioStatus) {
  using namespace platform;
  auto* self = static_cast<WdmDevice*>(context);
  // Forgotten first, so the destructor will not cancel a finished IRP and ArmWakeup can ask again.
  self->waitWakeIrp_ = nullptr;
  // After a real wake the stack is asked for D0. A failed or cancelled wait changes no power
  // state.
  if (NT_SUCCESS(ioStatus->Status)) {
    POWER_STATE on;
    on.DeviceState = PowerDeviceD0;
    PoRequestPowerIrp(self->lowerDevice_, IRP_MN_SET_POWER, on, nullptr, nullptr, nullptr);
  }
}

}  // namespace morvane
