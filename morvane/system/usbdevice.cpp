/*
 * Reads and keeps a USB board's configuration descriptor, selects the configuration and an
 * interface setting, and opens pipes on the endpoints which that setting reported. The device's
 * own requests travel as an IRP and URB in one block, whose completion either wakes the waiting
 * sender or frees the block. IRPs handed to SendOrDefer while a pipe completion runs are queued
 * and go out in order when the last completion ends. The configuration must be selected before the
 * interface, and the interface before OpenPipe, since each step uses what the one before stored.
 */
#include "morvane/system/usbdevice.h"

#include <cstring>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/ntdevice.h"
#include "morvane/system/usbpipe.h"
#include "platform/event.h"

namespace morvane {

using namespace platform;

namespace {

// Endpoint numbers 1 to 15 in two directions make 30, so arrays of this size hold every distinct
// address a setting can have besides endpoint zero.
constexpr uint32_t kMaxEndpoints = 30;

// One request the device sends for itself: the IRP, a completion event,
// then the URB and the data behind it, in one block of system memory.
struct OwnRequest {
  IRP* irp;
  KEvent* done;  // none: the completion frees the request
  // Already rounded up to 8, and it must be set before Data() is used, because Data() is computed
  // from it.
  uint32_t urbLength;
  uint32_t dataLength;
  URB* Urb() { return reinterpret_cast<URB*>(this + 1); }
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1) + urbLength; }
};
// Two pointers and two 32-bit lengths. As 24 is a multiple of 8, the URB right behind the header
// keeps the block's 8-byte alignment.
static_assert(sizeof(OwnRequest) == 24);

OwnRequest* NewOwnRequest(DEVICE_OBJECT* lower, uint32_t urbLength, uint32_t dataLength) {
  // Rounds up to a multiple of 8 so that the data behind the URB is aligned too: 65 becomes 72,
  // and 72 stays 72.
  urbLength = (urbLength + 7) & ~7u;
  auto* request = static_cast<OwnRequest*>(AllocateSystemMemory(sizeof(OwnRequest) + urbLength + dataLength, true));
  if (!request) return nullptr;
  // Clearing matters beyond the URB: a null done is what tells OwnRequestDone to free the request,
  // and USBRequest relies on it when it does not wait.
  std::memset(request, 0, sizeof(OwnRequest) + urbLength + dataLength);
  // One location more than the lower device needs: the device's own, so
  // that the completion routine has a location to mark.
  request->irp = IoAllocateIrp(int8_t(lower->StackSize + 1));
  // Makes the extra location the current one, so that the next one belongs to the lower device.
  // With a lower StackSize of 3 there are 4 locations: this one is 4, and PrepareSubmit fills 3.
  IoSetNextIrpStackLocation(request->irp);
  request->urbLength = urbLength;
  request->dataLength = dataLength;
  request->Urb()->UrbHeader.Length = uint16_t(urbLength);
  return request;
}

void FreeOwnRequest(OwnRequest* request) {
  IoFreeIrp(request->irp);
  FreeSystemMemory(request);
}

NTSTATUS OwnRequestDone(DEVICE_OBJECT*, IRP* irp, void* context) {
  auto* request = static_cast<OwnRequest*>(context);
  if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
  // Nothing may touch the request after Set: the waiter can wake at once, free the block and leave
  // the stack frame that holds the event.
  if (request->done)
    request->done->Set();
  else
    FreeOwnRequest(request);
  // Keeps the I/O manager away from the IRP, which is either freed by now or still to be read and
  // freed by the waiter.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Fills the lower device's stack location, so it must run before the IRP is sent or queued. The
// routine is asked for on success, error and cancel alike, because waking the sender or freeing
// the block depends on it.
void PrepareSubmit(IRP* irp, URB* urb, PIO_COMPLETION_ROUTINE routine, void* context) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, routine, context, true, true, true);
}

// Where an IRP's list entry lies in it (the IRP is no plain structure, so
// the offset is measured once).
const ptrdiff_t kListEntryOffset = [] {
  IRP probe;
  return reinterpret_cast<uint8_t*>(&probe.Tail.Overlay.ListEntry) - reinterpret_cast<uint8_t*>(&probe);
}();

// Copies raw bytes without constructing a T, so T must be plain data. The result is null when the
// allocation fails; otherwise the caller owns it and releases it with FreeMemory.
template <typename T>
T* HeapCopy(const void* source, size_t length) {
  void* copy = newHelper(length, nullptr, __FILE__, __LINE__);
  if (copy) std::memcpy(copy, source, length);
  return static_cast<T*>(copy);
}

}  // namespace

UsbDevice::UsbDevice(WdmDevice* device) : device_(device) { InitializeListHead(&deferred_); }

UsbDevice::~UsbDevice() {
  FreeMemory(configDescriptor_);
  FreeMemory(interface_);
}

DEVICE_OBJECT* UsbDevice::Lower() const { return device_->LowerDevice(); }

// Works on a copy of the caller's URB and copies it back afterwards, which is how callers get
// handles, lengths and pipe information. The header's Length must be set, as it sizes both copies.
// Buffers the URB points to are not copied and must stay valid until the return. It must not be
// called from inside a completion: the IRP would be queued until that completion ends, while the
// completion waits for it here.
NTSTATUS UsbDevice::SendUrbAndWait(URB* urb, USBD_STATUS* usbdStatus) {
  DEVICE_OBJECT* lower = Lower();
  if (!lower) return STATUS_NO_SUCH_DEVICE;
  OwnRequest* request = NewOwnRequest(lower, urb->UrbHeader.Length, 0);
  if (!request) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(request->Urb(), urb, urb->UrbHeader.Length);
  KEvent done(EventType::Notification, false);
  request->done = &done;
  PrepareSubmit(request->irp, request->Urb(), OwnRequestDone, request);
  // Behind any request deferred meanwhile: an abort must not overtake the
  // transfers it is to cancel.
  SendOrDefer(request->irp);
  // Waits in every case, since SendOrDefer does not tell whether the IRP was sent or queued. A
  // notification event stays set, so a completion that came first is not missed.
  done.Wait();
  NTSTATUS status = request->irp->IoStatus.Status;
  std::memcpy(urb, request->Urb(), urb->UrbHeader.Length);
  if (usbdStatus) *usbdStatus = request->Urb()->UrbHeader.Status;
  FreeOwnRequest(request);
  return status;
}

// Asks the device only once; later calls build a view over the kept copy. That copy is freed only
// in the destructor, so returned views hold for the life of this object.
ConfigDescriptorView UsbDevice::GetConfigDescriptor() {
  if (configDescriptor_) return ConfigDescriptorView::Check(configDescriptor_, configLength_);
  uint8_t buffer[kConfigDescriptorBuffer] = {};
  URB_CONTROL_DESCRIPTOR_REQUEST get{};
  get.Hdr.Length = sizeof get;
  get.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  get.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  get.TransferBuffer = buffer;
  get.TransferBufferLength = sizeof buffer;
  USBD_STATUS usbd = 0;
  const NTSTATUS status = SendUrbAndWait(reinterpret_cast<URB*>(&get), &usbd);
  if (!NT_SUCCESS(status)) return {};
  // The length comes back from the lower driver, so it is capped at the buffer before Check walks
  // it: 32 stays 32, 300 would become 255.
  const uint32_t received = get.TransferBufferLength < sizeof buffer ? get.TransferBufferLength : sizeof buffer;
  const ConfigDescriptorView view = ConfigDescriptorView::Check(buffer, received);
  if (!view) return {};
  // Keeps just the checked total, and the view returned is built over this copy because the buffer
  // ends with the call.
  configDescriptor_ = HeapCopy<uint8_t>(buffer, view.TotalLength());
  if (!configDescriptor_) return {};
  configLength_ = view.TotalLength();
  return ConfigDescriptorView::Check(configDescriptor_, configLength_);
}

// Runs over the interfaces twice, first to size the URB and then to fill it. Both passes must use
// the same filter and endpoint limit, or the second would write past the allocation. Two
// interfaces at setting 0 with 2 and 3 endpoints give a URB for 2 interfaces and 5 pipes.
NTSTATUS UsbDevice::SelectConfiguration(const ConfigDescriptorView& config) {
  const USB_ENDPOINT_DESCRIPTOR* endpoints[kMaxEndpoints];
  uint32_t interfaces = 0, pipes = 0;
  for (uint32_t i = 0; const USB_INTERFACE_DESCRIPTOR* d = config.InterfaceAt(i); ++i) {
    if (d->bAlternateSetting != 0) continue;
    ++interfaces;
    pipes += config.EndpointsOf(d, endpoints, kMaxEndpoints);
  }
  const uint32_t length = SelectConfigurationSize(interfaces, pipes);
  auto* urb = static_cast<URB*>(newHelper(length, nullptr, __FILE__, __LINE__));
  // The URB header holds its length in 16 bits, so a larger size could not be stated there.
  if (!urb || length > 0xFFFF) {
    Trace(TRACE_TEXT, "Line %d: USBD_CreateConfigRequest failed", __LINE__);
    FreeMemory(urb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  urb->UrbHeader.Length = uint16_t(length);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor =
      const_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.Config());
  auto* at = reinterpret_cast<uint8_t*>(urb->UrbSelectConfiguration.Interface());
  for (uint32_t i = 0; const USB_INTERFACE_DESCRIPTOR* d = config.InterfaceAt(i); ++i) {
    if (d->bAlternateSetting != 0) continue;
    const uint32_t count = config.EndpointsOf(d, endpoints, kMaxEndpoints);
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(at);
    info->Length = uint16_t(InterfaceInformationSize(count));
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->Class = d->bInterfaceClass;
    info->SubClass = d->bInterfaceSubClass;
    info->Protocol = d->bInterfaceProtocol;
    info->NumberOfPipes = count;
    for (uint32_t p = 0; p < count; ++p) info->Pipes()[p].MaximumTransferSize = endpoints[p]->wMaxPacketSize;
    // The entries vary in size with their pipe count, so the next one is found by this entry's
    // Length and not by array index.
    at += info->Length;
  }
  USBD_STATUS usbd = 0;
  const NTSTATUS status = SendUrbAndWait(urb, &usbd);
  // USBSetInterface passes this handle on, so it is stored only when the selection succeeded.
  if (NT_SUCCESS(status))
    configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
  else
    Trace(TRACE_TEXT, "Line %d: IoCallDriver failed %D/%D", __LINE__, uint32_t(status), uint32_t(usbd));
  FreeMemory(urb);
  return status;
}

// Always goes on to USBSetInterface, even for setting 0, because SelectConfiguration does not fill
// interface_ and OpenPipe needs it. USBStopDevice belongs between two starts: it clears
// interface_, without which the same setting would count as already selected.
NTSTATUS UsbDevice::USBStartDevice(uint8_t interfaceNumber, uint8_t alternate) {
  Trace(TRACE_TEXT, "USBStartDevice %d/%d", uint32_t(interfaceNumber), uint32_t(alternate));
  const ConfigDescriptorView config = GetConfigDescriptor();
  if (!config) {
    Trace(TRACE_TEXT, "Line %d: USBGetDescriptor failed", __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = SelectConfiguration(config);
  if (!NT_SUCCESS(status)) return status;
  return USBSetInterface(interfaceNumber, alternate);
}

NTSTATUS UsbDevice::USBSetInterface(uint8_t interfaceNumber, uint8_t alternate) {
  // Selecting the current setting again sends nothing and keeps the pipe information as it is.
  if (interface_ && interface_->InterfaceNumber == interfaceNumber && interface_->AlternateSetting == alternate)
    return STATUS_SUCCESS;
  Trace(TRACE_TEXT, "USBSetInterface %d/%d", uint32_t(interfaceNumber), uint32_t(alternate));
  const ConfigDescriptorView config = GetConfigDescriptor();
  const USB_INTERFACE_DESCRIPTOR* d = config ? config.FindInterface(interfaceNumber, alternate) : nullptr;
  if (!d) {
    Trace(TRACE_TEXT, "Line %d: USBD_ParseConfigurationDescriptor failed", __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const USB_ENDPOINT_DESCRIPTOR* endpoints[kMaxEndpoints];
  const uint32_t count = config.EndpointsOf(d, endpoints, kMaxEndpoints);
  const uint32_t length = SelectInterfaceSize(count);
  auto* urb = static_cast<URB*>(newHelper(length, nullptr, __FILE__, __LINE__));
  if (!urb) {
    Trace(TRACE_TEXT, "Line %d: USBAllocURB failed", __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  urb->UrbHeader.Length = uint16_t(length);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  URB_SELECT_INTERFACE& select = urb->UrbSelectInterface;
  select.ConfigurationHandle = configHandle_;
  select.Interface.Length = uint16_t(InterfaceInformationSize(count));
  select.Interface.InterfaceNumber = interfaceNumber;
  select.Interface.AlternateSetting = alternate;
  select.Interface.NumberOfPipes = count;
  for (uint32_t p = 0; p < count; ++p) select.Interface.Pipes()[p].MaximumTransferSize = 0xFFFF;
  USBD_STATUS usbd = 0;
  const NTSTATUS status = SendUrbAndWait(urb, &usbd);
  if (!NT_SUCCESS(status)) {
    Trace(TRACE_TEXT, "Line %d: IoCallDriver failed %D/%D", __LINE__, uint32_t(status), uint32_t(usbd));
  } else {
    // The bus may report fewer pipes than asked for, never more than fit.
    if (select.Interface.NumberOfPipes > count) select.Interface.NumberOfPipes = count;
    auto* copy = HeapCopy<USBD_INTERFACE_INFORMATION>(&select.Interface, InterfaceInformationSize(count));
    if (copy) {
      FreeMemory(interface_);
      interface_ = copy;
    }
  }
  FreeMemory(urb);
  return status;
}

// Sends a select-configuration request with no descriptor, which leaves the device unconfigured,
// but only in the started state. The interface information goes in either case, so OpenPipe
// refuses and the next USBSetInterface sends a real request. The configuration descriptor is kept
// for a restart.
NTSTATUS UsbDevice::USBStopDevice() {
  Trace(TRACE_TEXT, "USBStopDevice, devState=%d", uint32_t(device_->State()));
  NTSTATUS status = STATUS_SUCCESS;
  if (device_->State() == kPnpStarted) {
    URB_SELECT_CONFIGURATION deconfigure{};
    deconfigure.Hdr.Length = sizeof deconfigure;
    deconfigure.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    USBD_STATUS usbd = 0;
    status = SendUrbAndWait(reinterpret_cast<URB*>(&deconfigure), &usbd);
    if (!NT_SUCCESS(status))
      Trace(TRACE_TEXT, "Line %d: IoCallDriver failed %D/%D", __LINE__, uint32_t(status), uint32_t(usbd));
  }
  FreeMemory(interface_);
  interface_ = nullptr;
  return status;
}

// Sends a vendor request to the device, with the data copied behind the URB so that the caller's
// buffer is free again on return, waited for or not. Nothing is copied back to the caller. A
// device that is not started gets no request, yet the result is STATUS_SUCCESS.
NTSTATUS UsbDevice::USBRequest(const void* data, uint32_t length, uint8_t request, uint16_t value, uint16_t index,
                               bool wait) {
  if (device_->State() != kPnpStarted) return STATUS_SUCCESS;
  DEVICE_OBJECT* lower = Lower();
  if (!lower || (length && !data)) return STATUS_INVALID_PARAMETER;
  OwnRequest* own = NewOwnRequest(lower, sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST), length);
  if (!own) return STATUS_INSUFFICIENT_RESOURCES;
  URB_CONTROL_VENDOR_OR_CLASS_REQUEST& vendor = own->Urb()->UrbControlVendorClassRequest;
  vendor.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
  vendor.Request = request;
  vendor.Value = value;
  vendor.Index = index;
  vendor.TransferBufferLength = length;
  if (length) {
    std::memcpy(own->Data(), data, length);
    vendor.TransferBuffer = own->Data();
  }
  if (!wait) {
    // A board may ask from inside a pipe's completion: the request then
    // waits for the completion's end like the pipes' own.
    PrepareSubmit(own->irp, own->Urb(), OwnRequestDone, own);
    SendOrDefer(own->irp);
    // The completion may have freed the request already, so it is not touched here. The caller
    // does not learn the outcome.
    return STATUS_PENDING;
  }
  KEvent done(EventType::Notification, false);
  own->done = &done;
  PrepareSubmit(own->irp, own->Urb(), OwnRequestDone, own);
  // Goes straight to the lower driver and not through the deferred list, so it is not ordered
  // behind IRPs queued there.
  NTSTATUS status = IoCallDriver(lower, own->irp);
  // Any status other than pending means the completion routine has already run. The final status
  // is then read from the IRP, which is still ours because the routine stopped its completion.
  if (status == STATUS_PENDING) done.Wait();
  status = own->irp->IoStatus.Status;
  FreeOwnRequest(own);
  return status;
}

// Picks the pipe class from the type the bus reported and the direction bit of the address: 0x81
// reads, 0x02 writes. Returns null without a selected interface, for a zero packet length, an
// endpoint outside the current setting, a control pipe or a failed start.
USBPipe* UsbDevice::OpenPipe(uint8_t endpointAddress, uint16_t packetLength, uint16_t packetsPerRequest,
                             void* context, USBPipeCallback callback) {
  if (!interface_ || packetLength == 0) return nullptr;
  const USBD_PIPE_INFORMATION* info = nullptr;
  for (uint32_t i = 0; i < interface_->NumberOfPipes; ++i)
    if (interface_->Pipes()[i].EndpointAddress == endpointAddress) info = &interface_->Pipes()[i];
  if (!info) return nullptr;
  // Brings the count into the range from 1 to the pipe limit, so 0 means one packet.
  if (packetsPerRequest == 0) packetsPerRequest = 1;
  if (packetsPerRequest > USBPipe::kMaxPacketsPerRequest) packetsPerRequest = USBPipe::kMaxPacketsPerRequest;
  const bool in = USB_ENDPOINT_DIRECTION_IN(endpointAddress);
  USBPipe* pipe = nullptr;
  bool started = false;
  switch (info->PipeType) {
    case UsbdPipeTypeIsochronous:
      if (in) {
        auto* p = new (MORVANE_HERE) USBReadIso(this, *info, packetLength, packetsPerRequest, context, callback);
        started = p && p->Start();
        pipe = p;
      } else {
        auto* p = new (MORVANE_HERE) USBWriteIso(this, *info, packetLength, packetsPerRequest, context, callback);
        started = p && p->Start();
        pipe = p;
      }
      break;
    // The packet count plays no part for bulk: the reader takes none and the writer gets 1.
    case UsbdPipeTypeBulk:
      if (in) {
        auto* p = new (MORVANE_HERE) USBReadBulk(this, *info, packetLength, context, callback);
        started = p && p->Start();
        pipe = p;
      } else {
        auto* p = new (MORVANE_HERE) USBWriteBulk(this, *info, packetLength, 1, false, context, callback);
        started = p && p->Start();
        pipe = p;
      }
      break;
    case UsbdPipeTypeInterrupt:
      if (in) {
        auto* p = new (MORVANE_HERE) USBIntPipe(this, *info, packetLength, packetsPerRequest, context, callback);
        started = p && p->Start();
        pipe = p;
      } else {
        // Interrupt output shares the bulk writer, told apart by the true flag and using the
        // caller's packet count.
        auto* p = new (MORVANE_HERE) USBWriteBulk(this, *info, packetLength, packetsPerRequest, true, context, callback);
        started = p && p->Start();
        pipe = p;
      }
      break;
    default:
      return nullptr;
  }
  if (pipe && !started) {
    pipe->Close();
    return nullptr;
  }
  return pipe;
}

// ---------------------------------------------------------------------------
// Completions and deferred IRPs

void UsbDevice::BeginCompletion() {
  // Each call needs one EndCompletion and one ProcessingDone, as the two counts are lowered
  // separately. Without the EndCompletion, SendOrDefer would go on queueing and nothing would be
  // sent.
  processing_.fetch_add(1);
  lock_.Acquire();
  ++completions_;
  lock_.Release();
}

void UsbDevice::ProcessingDone() { processing_.fetch_sub(1); }

// Only the last running completion drains the queue. The count stays at 1 meanwhile, so new IRPs
// still join the tail and keep their order. If a send completes inline, the nested completion
// raises the count to 2, and its own EndCompletion just lowers it to 1 and leaves the draining to
// this loop.
void UsbDevice::EndCompletion() {
  lock_.Acquire();
  if (completions_ == 1) {
    while (!IsListEmpty(&deferred_)) {
      LIST_ENTRY* entry = RemoveHeadList(&deferred_);
      IRP* irp = reinterpret_cast<IRP*>(reinterpret_cast<uint8_t*>(entry) - kListEntryOffset);
      // The lock is dropped for the call because an inline completion comes back through
      // BeginCompletion, which takes the same lock.
      lock_.Release();
      const NTSTATUS status = IoCallDriver(Lower(), irp);
      // The IRP may be gone by now; only its address is printed.
      if (NT_ERROR(status)) Trace(TRACE_TEXT, "QueueIRP %p/%p/%D", this, irp, uint32_t(status));
      lock_.Acquire();
    }
  }
  // Lowered under the same hold of the lock that saw the list empty, so no IRP can slip into the
  // queue after the last look and be left there.
  --completions_;
  lock_.Release();
}

// Takes an IRP whose next stack location is prepared. The caller gets no status: the outcome
// reaches the IRP's completion routine, and a failed send is only traced here.
void UsbDevice::SendOrDefer(IRP* irp) {
  lock_.Acquire();
  if (completions_ > 0) {
    InsertTailList(&deferred_, &irp->Tail.Overlay.ListEntry);
    lock_.Release();
    return;
  }
  lock_.Release();
  const NTSTATUS status = IoCallDriver(Lower(), irp);
  if (NT_ERROR(status)) Trace(TRACE_TEXT, "QueueIRP %p/%p/%D", this, irp, uint32_t(status));
}

// A snapshot: the count may change as soon as the lock is released.
uint32_t UsbDevice::CompletionsInProgress() const {
  lock_.Acquire();
  const uint32_t count = completions_;
  lock_.Release();
  return count;
}

}  // namespace morvane
