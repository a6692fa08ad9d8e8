/*
 * Moves data over USB pipes with a fixed set of reusable requests (IRP, URB, buffer) that
 * circulate between the bus and a list of finished ones. The base class runs a state machine under
 * DriverLock: the first request submitted triggers a frame number query whose answer releases the
 * waiting requests, and a failed transfer leads through abort and reset back to that query, unless
 * the device is gone. Completions pass through a ring into Process; the derived classes take
 * finished requests to hand out input or fill output. Start must come first, Close last.
 */
#include "morvane/system/usbpipe.h"

#include <atomic>
#include <cstring>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/ntdevice.h"

namespace morvane {

using namespace platform;

namespace {

constexpr uint32_t kReadIsoInFlight = 8;
constexpr uint32_t kIntInFlight = 4;
constexpr uint32_t kStartDelayFrames = 100;
constexpr uint32_t kRequestHeader = 48;  // the Request record, rounded
static_assert(sizeof(USBPipe*) == 8);

// Puts a request IRP back to a fresh state, so it can be sent again: at
// the pipe's own (top) location, the lower device's below it, no status,
// nothing pending.
void ReinitializeIrp(IRP* irp) {
  // Clearing the stack locations also drops the old completion routine, so it has to be set again
  // after this call and before each send.
  irp->IoStatus = IO_STATUS_BLOCK{};
  irp->PendingReturned = false;
  irp->Cancel = false;
  irp->CancelRoutine.store(nullptr);
  irp->Completed = false;
  for (int i = 0; i < irp->StackCount; ++i) irp->StackLocations[i] = IO_STACK_LOCATION{};
  irp->CurrentLocation = irp->StackCount;
  irp->Tail.Overlay.CurrentStackLocation = irp->StackLocations + irp->StackCount - 1;
}

uint32_t UrbLengthFor(bool isochronous, uint32_t packets) {
  // An isochronous URB grows with its packet descriptors. Rounding up to 16 keeps the data that
  // follows the URB in the block on a 16-byte step from the request's start.
  const uint32_t length = isochronous ? IsochTransferSize(packets) : sizeof(URB_BULK_OR_INTERRUPT_TRANSFER);
  return (length + 15) & ~15u;
}

std::atomic<uint32_t> g_livePipes{0};

bool DeviceGone(NTSTATUS status) { return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE; }

}  // namespace

// ---------------------------------------------------------------------------
// USBPipe

USBPipe::USBPipe(UsbDevice* device, const USBD_PIPE_INFORMATION& info, uint16_t packetLength,
                 uint16_t packetsPerRequest, bool roundStride, void* context, USBPipeCallback callback)
    : RefObject("USBPipe"),
      packetLength_(packetLength),
      stride_(roundStride ? uint16_t((packetLength + 3u) & ~3u) : packetLength),
      packets_(packetsPerRequest),
      device_(device),
      info_(info),
      context_(context),
      callback_(callback) {
  // The opener's reference.
  AddRef();
  // Counts constructed pipes until their destructor runs, which may be later than Close when a
  // control answer still holds a reference.
  ++g_livePipes;
}

uint32_t USBPipe::LivePipes() { return g_livePipes.load(); }

USBPipe::~USBPipe() {
  Trace(TRACE_TEXT, "USBPipe %p closed", this);
  // The IRP pointers are stored in records inside blocks_, so the IRPs go before the block does. A
  // pipe whose allocation failed early has no block and skips the loop.
  for (uint32_t i = 0; i <= kRequests && blocks_; ++i) {
    Request* request = i < kRequests ? requests_[i] : control_;
    if (request) IoFreeIrp(request->irp);
  }
  FreeMemory(blocks_);
  if (workItem_) IoFreeWorkItem(workItem_);
  done_.Clear();
  --g_livePipes;
}

// Carves one block into kRequests equal slices of record, URB and data, followed by a shorter
// control slice without data. With a packet length of 190 and 8 packets, a rounded stride is 192
// and each data area 1536 bytes. On false, whatever was already obtained stays with the pipe for
// the destructor to free.
bool USBPipe::AllocateRequests(bool isochronous) {
  isochronous_ = isochronous;
  dataSize_ = uint32_t(packets_) * stride_;
  const uint32_t urbLength = UrbLengthFor(isochronous, packets_);
  const uint32_t blockSize = (kRequestHeader + urbLength + dataSize_ + 15) & ~15u;
  const uint32_t controlSize = kRequestHeader + ((sizeof(URB_PIPE_REQUEST) + 15) & ~15u);
  DEVICE_OBJECT* lower = device_->Lower();
  if (!lower) return false;
  blocks_ = static_cast<uint8_t*>(newHelper(size_t(blockSize) * kRequests + controlSize, nullptr, __FILE__, __LINE__));
  if (!blocks_) return false;
  // The control request sits at index kRequests, directly behind the data slices, so the same
  // offset formula finds it although its slice is shorter.
  for (uint32_t i = 0; i <= kRequests; ++i) {
    auto* request = reinterpret_cast<Request*>(blocks_ + size_t(blockSize) * i);
    request->irp = IoAllocateIrp(int8_t(lower->StackSize + 1));
    request->pipe = this;
    request->index = i;
    request->urb = reinterpret_cast<URB*>(reinterpret_cast<uint8_t*>(request) + kRequestHeader);
    request->data = i < kRequests ? reinterpret_cast<uint8_t*>(request->urb) + urbLength : nullptr;
    if (i < kRequests)
      requests_[i] = request;
    else
      control_ = request;
  }
  workItem_ = IoAllocateWorkItem(device_->Device()->DeviceObject());
  return workItem_ != nullptr;
}

// Writes the URB afresh, because the bus driver returns its results (status, lengths) in the same
// fields. Isochronous packets are laid out one stride apart but ask only for packetLength_: at
// length 190 and stride 192, packet 2 starts at 384.
void USBPipe::BuildTransfer(Request* request, uint32_t length, uint32_t flags) {
  URB* urb = request->urb;
  if (isochronous_) {
    URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    std::memset(&t, 0, IsochTransferSize(packets_));
    t.Hdr.Length = uint16_t(IsochTransferSize(packets_));
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = info_.PipeHandle;
    t.TransferFlags = flags;
    t.TransferBuffer = request->data;
    t.TransferBufferLength = length;
    t.NumberOfPackets = packets_;
    for (uint32_t i = 0; i < packets_; ++i) {
      t.IsoPacket()[i].Offset = uint32_t(stride_) * i;
      t.IsoPacket()[i].Length = packetLength_;
    }
  } else {
    URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    std::memset(&t, 0, sizeof t);
    t.Hdr.Length = sizeof t;
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = info_.PipeHandle;
    t.TransferFlags = flags;
    t.TransferBuffer = request->data;
    t.TransferBufferLength = length;
  }
  // QueueIRP takes the length from here on each send, since the URB's own field holds the
  // transferred count after a completion.
  request->savedLength = length;
}

// The same list serves both directions: for input it yields requests with received data, for
// output requests that may be filled again.
USBPipe::Request* USBPipe::TakeDone() { return static_cast<Request*>(done_.Pop()); }

// Goes to the front, so the request is the next one TakeDone yields.
bool USBPipe::ReturnDone(Request* request) { return done_.PushFront(request); }

// A snapshot: the state may change as soon as the lock is released.
uint16_t USBPipe::PipeState() const {
  DriverLockGuard lock;
  return state_;
}

uint16_t USBPipe::InFlight() const {
  DriverLockGuard lock;
  return inFlight_;
}

bool USBPipe::Read(uint8_t**, uint32_t*) { return false; }
bool USBPipe::Write(const void*, uint32_t) { return false; }

// Parks a request until the pipe runs again. Duplicates are refused because the restart sends each
// entry, and one IRP must not be sent twice at once.
void USBPipe::Hold(Request* request) {
  for (uint32_t i = 0; i < heldCount_; ++i)
    if (held_[i] == request) return;
  if (heldCount_ < kRequests + 1) held_[heldCount_++] = request;
}

// Sends the request or parks it, depending on the state. Callers such as the Read and Write
// methods already hold DriverLock, so the lock has to allow nesting by its holder.
void USBPipe::SubmitRequest(Request* request) {
  DriverLockGuard lock;
  switch (state_) {
    case kOpened:
      // Changing the state first makes later submissions wait in held_, so only one frame number
      // query is sent. This query is not counted in inFlight_.
      state_ = kStarting;
      Hold(request);
      SendControl(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
      break;
    case kHalted:
    case kResetting:
    case kStarting:
      Hold(request);
      break;
    case kRunning:
      ++inFlight_;
      QueueIRP(request);
      break;
    default:
      // Closing: the request stays idle.
      break;
  }
}

// Sends a data request whose URB has been built. The caller holds DriverLock and has already
// counted it in inFlight_.
void USBPipe::QueueIRP(Request* request) {
  if (!open_) return;
  IRP* irp = request->irp;
  ReinitializeIrp(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = request->urb;
  IoSetCompletionRoutine(irp, &USBPipe::TransferComplete, request, true, true, true);
  URB* urb = request->urb;
  // The bulk view is used for isochronous URBs too; this relies on both transfer structures having
  // these fields at the same offsets.
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  urb->UrbBulkOrInterruptTransfer.UrbLink = nullptr;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = request->savedLength;
  if (isochronous_) {
    URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    // Each request starts where the one before ends, counting one frame per packet: with 8
    // packets, a request at frame 1100 is followed by one at 1108.
    t.StartFrame = nextStartFrame_;
    nextStartFrame_ += t.NumberOfPackets;
  }
  device_->SendOrDefer(irp);
}

// The control requests (abort, reset, frame number) go down from the work
// item at passive level; the request holds a reference on the pipe until
// its answer has been processed.
void USBPipe::SendControl(uint16_t function) {
  // There is one control request and one work item, so a new function may be set only after the
  // previous answer has come back. The states ensure this by waiting for that answer before they
  // move on.
  controlFunction_ = function;
  AddRef();
  IoQueueWorkItem(workItem_, &USBPipe::ControlWork, DelayedWorkQueue, this);
}

void USBPipe::ControlWork(DEVICE_OBJECT*, void* context) {
  auto* pipe = static_cast<USBPipe*>(context);
  Request* request = pipe->control_;
  uint16_t function;
  {
    DriverLockGuard lock;
    function = pipe->controlFunction_;
  }
  URB* urb = request->urb;
  if (function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER) {
    // This query concerns the bus rather than a pipe and carries no handle. Both URB forms share
    // the control slice, which is sized by URB_PIPE_REQUEST.
    std::memset(urb, 0, sizeof(URB_GET_CURRENT_FRAME_NUMBER));
    urb->UrbHeader.Length = sizeof(URB_GET_CURRENT_FRAME_NUMBER);
  } else {
    std::memset(urb, 0, sizeof(URB_PIPE_REQUEST));
    urb->UrbHeader.Length = sizeof(URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = pipe->info_.PipeHandle;
  }
  urb->UrbHeader.Function = function;
  IRP* irp = request->irp;
  ReinitializeIrp(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, &USBPipe::TransferComplete, request, true, true, true);
  // In order with the transfers deferred meanwhile, which an abort is to
  // find on the bus.
  pipe->device_->SendOrDefer(irp);
}

// Completion routine of data and control requests alike. The extra reference keeps the pipe alive
// until the end, even if processing or a Close on another thread drops the others.
NTSTATUS USBPipe::TransferComplete(DEVICE_OBJECT*, IRP*, void* context) {
  auto* request = static_cast<Request*>(context);
  USBPipe* pipe = request->pipe;
  UsbDevice* device = pipe->device_;
  pipe->AddRef();
  device->BeginCompletion();
  bool controlAnswer = false;
  {
    DriverLockGuard lock;
    controlAnswer = request == pipe->control_;
    if (pipe->ringCount_ < kRingSize) {
      pipe->ring_[pipe->ringWrite_] = request;
      pipe->ringWrite_ = (pipe->ringWrite_ + 1) % kRingSize;
      ++pipe->ringCount_;
    }
    // A completion that arrives nested on the thread already processing only adds to the ring; the
    // outer loop picks it up afterwards. Process therefore isn't re-entered for a pipe, and
    // requests keep their completion order.
    if (!pipe->ringBusy_) {
      pipe->ringBusy_ = true;
      while (pipe->ringCount_ > 0) {
        Request* next = pipe->ring_[pipe->ringRead_];
        pipe->ringRead_ = (pipe->ringRead_ + 1) % kRingSize;
        --pipe->ringCount_;
        pipe->Process(next);
      }
      pipe->ringBusy_ = false;
    }
  }
  // Both calls come after DriverLock is released, as ending the outermost completion sends the
  // deferred IRPs. The request may be on the bus again from then on and is not touched below.
  device->ProcessingDone();
  device->EndCompletion();
  // The control request's own reference, then the completion's.
  if (controlAnswer) pipe->Release();
  pipe->Release();
  // Stops the I/O manager from completing the IRP further: the pipe owns it and will send it
  // again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Under DriverLock, one request at a time in completion order.
void USBPipe::Process(Request* request) {
  const bool control = request == control_;
  const NTSTATUS status = request->irp->IoStatus.Status;
  URB* urb = request->urb;
  switch (state_) {
    // Waits for everything outstanding, the abort's answer included, before the reset. With 3 in
    // flight when one fails, the count stays 3: the two other requests and the abort bring it to
    // 0.
    case kHalted:
      if (inFlight_ > 0) --inFlight_;
      if (!control) Hold(request);
      if (inFlight_ == 0) {
        state_ = kResetting;
        // Counts the reset itself, so a Close that comes now waits for its answer.
        inFlight_ = 1;
        SendControl(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
      }
      break;
    case kResetting:
      // Only the reset's answer moves on; a data request that still comes
      // back waits with the others instead of leaving the circulation.
      if (!control || urb->UrbHeader.Function != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
        if (!control) Hold(request);
        break;
      }
      Trace(TRACE_TEXT, "%p: USBPipe restarted (%d)", this, uint32_t(urb->UrbHeader.Function));
      state_ = kStarting;
      inFlight_ = 1;
      SendControl(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
      break;
    case kStarting: {
      if (!control) {
        Hold(request);
        break;
      }
      state_ = kRunning;
      inFlight_ = 0;
      // The lead gives the first transfers time to reach the bus: an answer of 1000 puts the first
      // start frame at 1100.
      nextStartFrame_ = urb->UrbGetCurrentFrameNumber.FrameNumber + kStartDelayFrames;
      Trace(TRACE_TEXT, "%p: USBPipe started at frame %d", this, nextStartFrame_);
      // The list is copied and emptied before the first send, so a request held again later finds
      // room and isn't taken for a duplicate.
      Request* held[kRequests + 1];
      const uint32_t count = heldCount_;
      std::memcpy(held, held_, sizeof(Request*) * count);
      heldCount_ = 0;
      for (uint32_t i = 0; i < count; ++i) {
        ++inFlight_;
        QueueIRP(held[i]);
      }
      Trace(TRACE_TEXT, "%p: USBPipe now at frame %d", this, nextStartFrame_);
      break;
    }
    case kRunning:
      if (control) break;
      if (!NT_SUCCESS(status)) {
        Trace(TRACE_TEXT, "%p: USBPipe::TransferComplete %p/%D/%D/%D", this, request, uint32_t(status),
              uint32_t(urb->UrbHeader.Function), uint32_t(urb->UrbHeader.Status));
        if (isochronous_)
          Trace(TRACE_TEXT, "        Start = %d, frame = %d", urb->UrbIsochronousTransfer.StartFrame,
                nextStartFrame_);
        // With the device gone an abort or reset has no use. The pipe goes straight to closing,
        // and the remaining requests are only counted down as they return.
        if (DeviceGone(status)) {
          if (inFlight_ > 0) --inFlight_;
          state_ = kClosing;
          break;
        }
        Trace(TRACE_TEXT, "%p: USBPipe halted (%D)", this, uint32_t(status));
        // inFlight_ is deliberately left alone here: the failed request's place in the count now
        // stands for the abort.
        Hold(request);
        state_ = kHalted;
        SendControl(URB_FUNCTION_ABORT_PIPE);
        break;
      }
      if (inFlight_ > 0) --inFlight_;
      done_.PushBack(request);
      // Runs under DriverLock with the request already in done_, so the callback can fetch it with
      // Read or reuse it with Write.
      if (callback_) callback_(context_);
      break;
    case kClosing:
      Trace(TRACE_TEXT, "%p: USBPipe, Closing %p/%D/%D/%D", this, request, uint32_t(status),
            uint32_t(urb->UrbHeader.Function), uint32_t(urb->UrbHeader.Status));
      // The guard matters for the first frame number query, which isn't counted: if Close came
      // meanwhile, its answer finds 0, and a decrement would wrap to 65535.
      if (inFlight_ > 0) --inFlight_;
      if (inFlight_ == 0) closeEvent_.Set();
      break;
    default:
      break;
  }
}

// Stops new transfers, waits for the counted ones and gives up the opener's reference; the caller
// must not use the pipe afterwards. It may not be called under DriverLock or from the callback,
// because the completions it waits for need that lock.
void USBPipe::Close() {
  uint16_t state, inFlight;
  {
    DriverLockGuard lock;
    Trace(TRACE_TEXT, "%p: USBPipe::Close, state=%d, cnt=%d", this, uint32_t(state_), uint32_t(inFlight_));
    state = state_;
    inFlight = inFlight_;
    open_ = false;
    state_ = kClosing;
    if (inFlight == 0) closeEvent_.Set();
  }
  if (inFlight > 0) {
    Trace(TRACE_TEXT, "%p: USBPipe::Close, Step 1", this);
    // Only a running pipe needs an abort here. A halted one has its own under way, and while
    // resetting or starting the data requests are already back.
    if (state == kRunning) {
      URB_PIPE_REQUEST abort{};
      abort.Hdr.Length = sizeof abort;
      abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
      abort.PipeHandle = info_.PipeHandle;
      device_->SendUrbAndWait(reinterpret_cast<URB*>(&abort), nullptr);
    }
    Trace(TRACE_TEXT, "%p: USBPipe::Close, Step 2", this);
    closeEvent_.Wait();
  }
  Trace(TRACE_TEXT, "%p: USBPipe::Close, Step 3", this);
  Release();
}

// ---------------------------------------------------------------------------
// The five kinds

USBReadIso::USBReadIso(UsbDevice* device, const USBD_PIPE_INFORMATION& info, uint16_t packetLength,
                       uint16_t packetsPerRequest, void* context, USBPipeCallback callback)
    : USBPipe(device, info, packetLength, packetsPerRequest, true, context, callback) {
  flagsBase_ = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  Trace(TRACE_TEXT, "%p: USBReadIso opened", this);
}

// The first submission starts the frame number query and the other seven normally wait in held_,
// so that all eight go out together with consecutive start frames.
bool USBReadIso::Start() {
  if (!AllocateRequests(true)) return false;
  for (uint32_t i = 0; i < kReadIsoInFlight; ++i) {
    BuildTransfer(RequestAt(i), dataSize_, flagsBase_ | USBD_START_ISO_TRANSFER_ASAP);
    SubmitRequest(RequestAt(i));
  }
  return true;
}

// Hands out one packet per call, in bus order. The pointer leads into the request's buffer and is
// good only until the next Read, which may send that buffer out again. A failed packet still
// returns true, with length 0, so the caller keeps its place in the stream.
bool USBReadIso::Read(uint8_t** data, uint32_t* length) {
  DriverLockGuard lock;
  for (;;) {
    if (!current_) {
      current_ = TakeDone();
      packet_ = 0;
      if (!current_) return false;
    }
    URB_ISOCH_TRANSFER& t = current_->urb->UrbIsochronousTransfer;
    if (packet_ < t.NumberOfPackets && packet_ < packets_) {
      const USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket()[packet_];
      *data = current_->data + uint32_t(stride_) * packet_;
      // A packet never reaches past its own slot, whatever the bus said.
      *length = USBD_SUCCESS(p.Status) ? (p.Length < stride_ ? p.Length : stride_) : 0;
      ++packet_;
      return true;
    }
    // Each packet has been handed out: the descriptors are rebuilt, the request goes back to the
    // bus, and the loop tries the next finished one.
    BuildTransfer(current_, dataSize_, flagsBase_ | USBD_START_ISO_TRANSFER_ASAP);
    SubmitRequest(current_);
    current_ = nullptr;
  }
}

USBWriteIso::USBWriteIso(UsbDevice* device, const USBD_PIPE_INFORMATION& info, uint16_t packetLength,
                         uint16_t packetsPerRequest, void* context, USBPipeCallback callback)
    : USBPipe(device, info, packetLength, packetsPerRequest, true, context, callback) {
  Trace(TRACE_TEXT, "%p: USBWriteIso opened", this);
}

// Nothing goes to the bus yet; the pipe stays in kOpened until Write has filled a whole request.
bool USBWriteIso::Start() {
  if (!AllocateRequests(true)) return false;
  DriverLockGuard lock;
  for (uint32_t i = 0; i < kRequests; ++i) {
    BuildTransfer(RequestAt(i), 0, flagsBase_ | USBD_START_ISO_TRANSFER_ASAP);
    PushFree(RequestAt(i));
  }
  return true;
}

// Gathers packets_ packets into one request and sends it when the last arrives; until then a
// partly filled one waits in filling_. False means the packet was not taken. An empty packet is
// valid and still uses up a descriptor.
bool USBWriteIso::Write(const void* data, uint32_t length) {
  DriverLockGuard lock;
  // A packet must fit its slot: a longer one would overrun the next.
  if (length > stride_ || (length && !data)) return false;
  if (!filling_) {
    filling_ = TakeDone();
    count_ = 0;
    filled_ = 0;
    if (!filling_) return false;
    BuildTransfer(filling_, 0, flagsBase_ | USBD_START_ISO_TRANSFER_ASAP);
  }
  URB_ISOCH_TRANSFER& t = filling_->urb->UrbIsochronousTransfer;
  // Packets are packed without gaps, unlike the stride layout of BuildTransfer: lengths 192, 188
  // and 192 give offsets 0, 192 and 380. As none exceeds the stride, the sum fits the buffer.
  t.IsoPacket()[count_].Offset = filled_;
  t.IsoPacket()[count_].Length = length;
  if (length) std::memcpy(filling_->data + filled_, data, length);
  filled_ += length;
  if (++count_ == packets_) {
    t.TransferBufferLength = filled_;
    // Without this QueueIRP would restore the 0 that BuildTransfer saved, and the request would go
    // out with no data.
    filling_->savedLength = filled_;
    Request* request = filling_;
    filling_ = nullptr;
    SubmitRequest(request);
  }
  return true;
}

USBReadBulk::USBReadBulk(UsbDevice* device, const USBD_PIPE_INFORMATION& info, uint16_t packetLength, void* context,
                         USBPipeCallback callback)
    : USBPipe(device, info, packetLength, 1, true, context, callback) {
  Trace(TRACE_TEXT, "%p: USBReadBulk opened", this);
}

bool USBReadBulk::Start() {
  if (!AllocateRequests(false)) return false;
  for (uint32_t i = 0; i < kRequests; ++i) {
    BuildTransfer(RequestAt(i), stride_, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SubmitRequest(RequestAt(i));
  }
  return true;
}

// First returns the buffer of the previous call to the bus, so that data is invalid from here on,
// even if this call finds nothing new and returns false.
bool USBReadBulk::Read(uint8_t** data, uint32_t* length) {
  DriverLockGuard lock;
  if (current_) {
    BuildTransfer(current_, stride_, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SubmitRequest(current_);
    current_ = nullptr;
  }
  current_ = TakeDone();
  if (!current_) return false;
  const uint32_t got = current_->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  *data = current_->data;
  *length = got < stride_ ? got : stride_;
  return true;
}

// Serves bulk and interrupt output. A bulk request holds one rounded packet, an interrupt request
// packetsPerRequest packets of exact length: 4 of 64 bytes allow a Write of up to 256.
USBWriteBulk::USBWriteBulk(UsbDevice* device, const USBD_PIPE_INFORMATION& info, uint16_t packetLength,
                           uint16_t packetsPerRequest, bool interruptPipe, void* context, USBPipeCallback callback)
    : USBPipe(device, info, packetLength, interruptPipe ? packetsPerRequest : 1, !interruptPipe, context, callback) {
  Trace(TRACE_TEXT, "%p: USBWriteBulk opened", this);
}

bool USBWriteBulk::Start() {
  if (!AllocateRequests(false)) return false;
  DriverLockGuard lock;
  for (uint32_t i = 0; i < kRequests; ++i) PushFree(RequestAt(i));
  return true;
}

// Copies the data, so the caller's buffer is free on return. False means it was too long, null
// with a length, or no request was free; nothing is queued then. Length 0 sends an empty transfer.
bool USBWriteBulk::Write(const void* data, uint32_t length) {
  DriverLockGuard lock;
  if (length > dataSize_ || (length && !data)) return false;
  Request* request = TakeDone();
  if (!request) return false;
  BuildTransfer(request, length, 0);
  if (length) std::memcpy(request->data, data, length);
  SubmitRequest(request);
  return true;
}

// The stride is not rounded, because the packets of one transfer lie back to back in the buffer:
// with 62-byte packets a stride of 64 would cut into the next one.
USBIntPipe::USBIntPipe(UsbDevice* device, const USBD_PIPE_INFORMATION& info, uint16_t packetLength,
                       uint16_t packetsPerRequest, void* context, USBPipeCallback callback)
    : USBPipe(device, info, packetLength, packetsPerRequest, false, context, callback) {
  Trace(TRACE_TEXT, "%p: USBIntPipe opened", this);
}

bool USBIntPipe::Start() {
  if (!AllocateRequests(false)) return false;
  for (uint32_t i = 0; i < kIntInFlight; ++i) {
    BuildTransfer(RequestAt(i), dataSize_, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SubmitRequest(RequestAt(i));
  }
  return true;
}

// Splits a finished transfer into packet-sized chunks, one per call: 150 bytes at stride 64 give
// 64, 64 and 22. The next call finds offset 192 past the end, sends the request out again and
// moves on. Empty transfers are recycled without being reported.
bool USBIntPipe::Read(uint8_t** data, uint32_t* length) {
  DriverLockGuard lock;
  for (;;) {
    if (!current_) {
      current_ = TakeDone();
      chunk_ = 0;
      if (!current_) return false;
    }
    uint32_t transferred = current_->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (transferred > dataSize_) transferred = dataSize_;
    const uint32_t offset = uint32_t(stride_) * chunk_;
    // A stride of 0 would keep the offset at 0 and yield empty chunks without end, hence the first
    // test.
    if (stride_ && offset < transferred) {
      // Each chunk with its own length: the last one may be short.
      *data = current_->data + offset;
      *length = transferred - offset < stride_ ? transferred - offset : stride_;
      ++chunk_;
      return true;
    }
    BuildTransfer(current_, dataSize_, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SubmitRequest(current_);
    current_ = nullptr;
  }
}

}  // namespace morvane
