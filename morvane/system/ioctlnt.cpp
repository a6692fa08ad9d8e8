#include "morvane/system/ioctlnt.h"

#include <cstring>
#include <new>

#include "morvane/capi/applic20.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/ioctlsvc.h"

namespace morvane {

static_assert(IOCTL_CAPI_NT_REGISTER == 0x80012004);
static_assert(IOCTL_CAPI_KERNEL_PUT_MESSAGE == 0x8001200C);
static_assert(IOCTL_CAPI_REGISTER == 0x80012040);
static_assert(IOCTL_CAPI_WAIT_FOR_SIGNAL == 0x80012064);
static_assert(IOCTL_CAPI_GET_CONFIGURATION == 0x800120C0);
static_assert(IOCTL_CAPI_READ_STATUS == 0x800120DC);

const CapiInfoStatus CapiInfoStatusTable[18] = {
    {0x1001, platform::STATUS_TOO_MANY_SESSIONS},
    {0x1002, platform::STATUS_INVALID_PARAMETER},
    {0x1004, platform::STATUS_BUFFER_TOO_SMALL},
    {0x1005, platform::STATUS_NOT_SUPPORTED},
    {0x1007, platform::STATUS_NETWORK_BUSY},
    {0x1008, platform::STATUS_INSUFFICIENT_RESOURCES},
    {0x100A, platform::STATUS_SERVER_DISABLED},
    {0x100B, platform::STATUS_SERVER_NOT_DISABLED},
    {0x1101, platform::STATUS_INVALID_HANDLE},
    {0x1102, platform::STATUS_ILLEGAL_FUNCTION},
    {0x1103, platform::STATUS_TOO_MANY_COMMANDS},
    {0x1105, platform::STATUS_DATA_OVERRUN},
    {0x1106, platform::STATUS_INVALID_PARAMETER},
    {0x1107, platform::STATUS_DEVICE_BUSY},
    {0x1108, platform::STATUS_INSUFFICIENT_RESOURCES},
    {0x110A, platform::STATUS_SERVER_DISABLED},
    {0x110B, platform::STATUS_SERVER_NOT_DISABLED},
    {0, platform::STATUS_INVALID_PARAMETER},
};

NTSTATUS CapiInfoToStatus(uint32_t info) {
  const CapiInfoStatus* row = CapiInfoStatusTable;
  while (row->info != 0 && row->info != info) ++row;
  return row->status;
}

// ---------------------------------------------------------------------------
// Message layout

namespace {

using platform::FILE_OBJECT;
using platform::LIST_ENTRY;
using platform::STATUS_DATA_OVERRUN;
using platform::STATUS_INSUFFICIENT_RESOURCES;
using platform::STATUS_INVALID_PARAMETER;
using platform::STATUS_SUCCESS;

constexpr uint16_t kDataB3Req20 = 0x8086;
constexpr uint16_t kDataB3Conf20 = 0x8186;
constexpr uint16_t kDataB3Ind20 = 0x8286;
constexpr uint16_t kDisconnectB3Resp20 = 0x8384;
constexpr uint16_t kDataB3Req11 = 0x0086;
constexpr uint16_t kDataB3Conf11 = 0x0186;
constexpr uint16_t kDataB3Ind11 = 0x0286;
constexpr uint16_t kDisconnectB3Resp11 = 0x0384;

constexpr uint16_t kInfoNotInstalled = 0x1009;
constexpr uint16_t kInfoNoHandle = 0x1101;
constexpr uint16_t kInfoNoSlot = 0x1103;
constexpr uint16_t kInfoBusy = 0x1007;

// CAPI 2.0 DATA_B3_REQ: NCCI u32 at 8, Data32 at 12, DataLength at 16,
// DataHandle at 18, Flags at 20, Data64 at 22. The fixed part the road needs
// is 22 bytes; the copy that goes on is 30.
constexpr size_t kReq20Length = 16;
constexpr size_t kReq20Handle = 18;
constexpr size_t kReq20Data64 = 22;
constexpr size_t kReq20Fixed = 22;
constexpr size_t kReq20Copy = 30;
// CAPI 1.1 DATA_B3_REQ: NCCI u16 at 8, DataLength at 10, Data32 at 12,
// DataHandle u8 at 16, Flags u16 at 17; the CAPI 1.1 layer reads a 64-bit
// data address at 19, so the copy that goes on is 27 bytes.
constexpr size_t kReq11Length = 10;
constexpr size_t kReq11Handle = 16;
constexpr size_t kReq11Data64 = 19;
constexpr size_t kReq11Fixed = 19;
constexpr size_t kReq11Copy = 27;
// DATA_B3_IND: CAPI 2.0 DataLength at 16, Data32 at 12 and the 64-bit data
// pointer at 22; CAPI 1.1 ("wwdbwp" as the 1.1 layer queues it) DataLength
// at 10, Data32 at 12, DataHandle u8 at 16, Flags at 17 and the 64-bit
// pointer at 19, as in its DATA_B3_REQ.
constexpr size_t kInd20Length = 16;
constexpr size_t kInd20Data32 = 12;
constexpr size_t kInd20Data64 = 22;
constexpr size_t kInd11Length = 10;
constexpr size_t kInd11Data32 = 12;
constexpr size_t kInd11Data64 = 19;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | uint32_t(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v));
  Put16(p + 2, uint16_t(v >> 16));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

uint16_t CommandOf(const uint8_t* message) { return Get16(message + 4); }

// A message from the client with the data behind it: the message's total
// length must lie inside the input, and a DATA_B3_REQ must carry its fixed
// part and all of its data. Lengths are summed in 64 bits.
struct PutInput {
  uint8_t* message = nullptr;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
};

bool ParsePutInput(uint8_t* input, uint32_t inputLength, PutInput* out) {
  if (!input || inputLength < kCapiHeaderSize) return false;
  const uint32_t length = Get16(input);
  if (length > inputLength) return false;
  uint64_t needed = length;
  switch (CommandOf(input)) {
    case kDataB3Req20:
      if (length < kReq20Fixed) return false;
      needed += Get16(input + kReq20Length);
      break;
    case kDataB3Req11:
      if (length < kReq11Fixed) return false;
      needed += Get16(input + kReq11Length);
      break;
    default:
      break;
  }
  if (needed > inputLength) return false;
  out->message = input;
  out->length = length;
  out->data = input + length;
  return true;
}

// The data a DATA_B3_IND of our own CAPI layer carries: its length and
// where the layer keeps the bytes.
struct IndicationData {
  uint32_t length = 0;
  const uint8_t* bytes = nullptr;
};

IndicationData DataOf(const uint8_t* message) {
  const uint16_t length = Get16(message);
  const uint16_t command = CommandOf(message);
  IndicationData data;
  if (command == kDataB3Ind20 && length >= kInd20Data64 + 8) {
    data.length = Get16(message + kInd20Length);
    data.bytes = reinterpret_cast<const uint8_t*>(uintptr_t(Get64(message + kInd20Data64)));
  } else if (command == kDataB3Ind11 && length >= kInd11Data64 + 8) {
    data.length = Get16(message + kInd11Length);
    data.bytes = reinterpret_cast<const uint8_t*>(uintptr_t(Get64(message + kInd11Data64)));
  }
  if (!data.bytes) data.length = 0;
  return data;
}

// A client in another process reads the copy: the addresses where our CAPI
// layer keeps the data mean nothing there and tell it about our heap, so
// both pointer fields of a DATA_B3_IND are cleared. The client library
// writes the address of the data it placed behind the message.
void ForgetHostAddresses(uint8_t* copy) {
  const uint16_t length = Get16(copy);
  const uint16_t command = CommandOf(copy);
  if (command == kDataB3Ind20) {
    if (length >= kInd20Data32 + 4) Put32(copy + kInd20Data32, 0);
    if (length >= kInd20Data64 + 8) Put64(copy + kInd20Data64, 0);
  } else if (command == kDataB3Ind11) {
    if (length >= kInd11Data32 + 4) Put32(copy + kInd11Data32, 0);
    if (length >= kInd11Data64 + 8) Put64(copy + kInd11Data64, 0);
  }
}

// The message and its data as the output of a READ or GET_MESSAGE; too
// small an output gives STATUS_INSUFFICIENT_RESOURCES (the message is gone
// from the queue).
void WriteMessageOutput(IrpContext& context, const uint8_t* message) {
  const uint32_t length = Get16(message);
  const IndicationData data = DataOf(message);
  auto* output =
      static_cast<uint8_t*>(context.GetOutputBuffer(length + data.length, STATUS_INSUFFICIENT_RESOURCES));
  if (!output) return;
  std::memcpy(output, message, length);
  if (data.length) std::memcpy(output + length, data.bytes, data.length);
  ForgetHostAddresses(output);
}

// A kernel client reads the message where the CAPI layer keeps it, and
// the data of a DATA_B3_IND where the layer's 64-bit address names them, of
// either CAPI version (a CAPI 1.1 indication's Data32 at 12 is zero).
void WriteKernelAnswer(IrpContext& context, const uint8_t* message) {
  const void* data = DataOf(message).bytes;
  context.WriteOutput("pp", static_cast<const void*>(message), data);
}

// Lost messages and a busy application fail a waiting get; an empty queue
// lets it wait.
bool IsGetFailure(uint16_t info) { return info == INFO_QUEUE_OVERFLOW || info == kInfoBusy; }

// ---------------------------------------------------------------------------
// Handle bookkeeping: FILE_OBJECT -> record, the ready list of signalled
// records and the count of live records. All under DriverLock.

OrderedMap ApplicationHandleMap;
LIST_ENTRY g_readyHandles = {&g_readyHandles, &g_readyHandles};
std::atomic<int32_t> g_liveHandles{0};
std::atomic<CapiRegisterFunction> g_register11{nullptr};
std::atomic<BeforeJoiningWaitersHook> g_beforeJoiningWaiters{nullptr};

uint64_t KeyOf(FILE_OBJECT* fileObject) { return uint64_t(uintptr_t(fileObject)); }

ApplicationHandle* RecordOfLink(LIST_ENTRY* entry) {
  return reinterpret_cast<ApplicationHandle::ReadyLink*>(entry)->owner;
}

DeferredCall& ReadyCall() {
  static DeferredCall call;
  return call;
}

// On WorkerThread: completes what waits on every signalled record.
void RunReadyHandles(void*) {
  for (;;) {
    ApplicationHandle* record;
    {
      DriverLockGuard lock;
      if (platform::IsListEmpty(&g_readyHandles)) return;
      record = RecordOfLink(platform::RemoveHeadList(&g_readyHandles));
    }
    record->CompleteWaiters();
    record->Release();  // the signal's reference
  }
}

void SignalCallback(Application* application, void* /*parameter*/) {
  // Only reached for an application without a signal target; the records
  // of this device always have one.
  (void)application;
}

CapiRegistration Register20Handle(ApplicationSignalTarget* target, uint32_t messageBufferSize, uint32_t connections,
                                  uint32_t blocks, uint32_t dataLength) {
  const Register20Result result =
      Application20::Register20(target, nullptr, messageBufferSize, connections, blocks, dataLength);
  return CapiRegistration{result.application, result.info};
}

CapiRegistration Register11Handle(ApplicationSignalTarget* target, uint32_t messageBufferSize, uint32_t connections,
                                  uint32_t blocks, uint32_t dataLength) {
  const CapiRegisterFunction registration = g_register11.load();
  if (!registration) return CapiRegistration{nullptr, kInfoNotInstalled};
  return registration(target, messageBufferSize, connections, blocks, dataLength);
}

Application* LookupHandleApplication(DriverDevice* /*device*/, FILE_OBJECT* fileObject) {
  ApplicationHandle* record = CapiControlDevice::FindHandle(fileObject);
  return record ? record->GetApplication() : nullptr;
}

}  // namespace

int32_t LiveApplicationHandles() { return g_liveHandles.load(); }

BeforeJoiningWaitersHook SetBeforeJoiningWaitersForTesting(BeforeJoiningWaitersHook hook) {
  return g_beforeJoiningWaiters.exchange(hook);
}

void SetCapi11Registration(CapiRegisterFunction registration) { g_register11.store(registration); }

// ---------------------------------------------------------------------------
// B3DataPool

static_assert(offsetof(B3DataPool::Slot, data) == B3DataPool::kSlotHeader);

size_t B3DataPool::SizeFor(uint32_t maxLogicalConnections, uint32_t maxB3DataLength) {
  const uint64_t size = uint64_t(SlotSizeFor(maxB3DataLength)) * maxLogicalConnections * kSlotsPerConnection;
  if (size > kMaximumSize) return 0;
  return size < kMinimumSize ? kMinimumSize : size_t(size);
}

B3DataPool::~B3DataPool() { FreeSystemMemory(start_); }

bool B3DataPool::Create(uint32_t maxLogicalConnections, uint32_t maxB3DataLength) {
  // The data length is a 16-bit field: larger values would only waste room.
  if (maxB3DataLength > 0xFFFF) return false;
  const size_t size = SizeFor(maxLogicalConnections, maxB3DataLength);
  if (!size) return false;
  start_ = static_cast<uint8_t*>(AllocateSystemMemory(size, true));
  if (!start_) return false;
  std::memset(start_, 0, size);
  slotSize_ = SlotSizeFor(maxB3DataLength);
  nextUnused_ = start_;
  end_ = start_ + size;
  return true;
}

uint32_t B3DataPool::SlotCount() const { return start_ ? uint32_t((end_ - start_) / slotSize_) : 0; }

B3DataPool::Slot* B3DataPool::Take() {
  if (Slot* slot = freeList_) {
    freeList_ = slot->nextFree;
    slot->nextFree = nullptr;
    return slot;
  }
  if (!nextUnused_ || size_t(end_ - nextUnused_) < slotSize_) return nullptr;
  auto* slot = reinterpret_cast<Slot*>(nextUnused_);
  nextUnused_ += slotSize_;
  slot->index = uint16_t(handedOut_++);
  return slot;
}

void B3DataPool::Free(Slot* slot) {
  if (!slot || slot->ncci == kFreeNcci) return;
  slot->ncci = kFreeNcci;
  slot->nextFree = freeList_;
  freeList_ = slot;
}

B3DataPool::Slot* B3DataPool::At(uint32_t index) const {
  if (index >= handedOut_) return nullptr;
  return reinterpret_cast<Slot*>(start_ + size_t(index) * slotSize_);
}

void B3DataPool::FreeNcci(uint32_t ncci) {
  for (uint32_t i = 0; i < handedOut_; ++i) {
    Slot* slot = At(i);
    if (slot->ncci == ncci && ncci != kFreeNcci) Free(slot);
  }
}

uint32_t B3DataPool::InUse() const {
  uint32_t taken = 0;
  for (uint32_t i = 0; i < handedOut_; ++i) taken += At(i)->ncci != kFreeNcci;
  return taken;
}

// ---------------------------------------------------------------------------
// ApplicationHandle

ApplicationHandle::ApplicationHandle(Application* application) : application_(application) {
  platform::InitializeListHead(&readyLink.entry);
  readyLink.owner = this;
  g_liveHandles.fetch_add(1);
}

ApplicationHandle::~ApplicationHandle() {
  // The last record gone: the heap's use is shown. Only its use: a block
  // listing now would name the live adapters as leaks and mark them
  // reported, so that real leaks would be missing from the report at unload.
  if (g_liveHandles.fetch_sub(1) == 1)
    DebugPrint("LocalHeap: maxUse = %D, curUse = %D (last application handle closed)", LocalHeap.MaxUse(),
               LocalHeap.CurUse());
}

ApplicationHandle* ApplicationHandle::Create(Application* application, uint32_t maxLogicalConnections,
                                             uint32_t maxB3DataLength) {
  auto* record = new (MORVANE_HERE) ApplicationHandle(application);
  if (!record) return nullptr;
  if (!record->pool_.Create(maxLogicalConnections, maxB3DataLength)) {
    record->application_ = nullptr;  // the caller keeps it
    delete record;
    return nullptr;
  }
  application->SetSignal(SignalCallback, record);
  return record;
}

void ApplicationHandle::Release() {
  if (references_.fetch_sub(1) == 1) delete this;
}

uint16_t ApplicationHandle::ReleaseApplication() {
  Application* application = application_;
  uint16_t info = 0;
  if (application) {
    application->SetSignal(nullptr, nullptr);
    // A signal still waiting for its deferred call holds the record; the
    // driver may go before that call runs, so the handle takes it back.
    bool wasReady = false;
    {
      DriverLockGuard lock;
      if (!platform::IsListEmpty(&readyLink.entry)) {
        platform::RemoveEntryList(&readyLink.entry);
        wasReady = true;
      }
    }
    if (wasReady) Release();
    waiters_.CancelAll();
    info = application->CapiRelease();
    application_ = nullptr;
    application->Release();
  }
  Release();
  return info;
}

uint16_t ApplicationHandle::CopyDataB3Req(std::span<uint8_t> message, const uint8_t* data) {
  Application* application = application_;
  if (!application) return kInfoNoHandle;
  HoldEvents();
  const uint16_t command = message.size() >= kCapiHeaderSize ? CommandOf(message.data()) : 0;
  uint8_t copy[kReq20Copy] = {};
  std::span<uint8_t> put = message;
  B3DataPool::Slot* slot = nullptr;
  if (command == kDataB3Req20 || command == kDataB3Req11) {
    const bool v20 = command == kDataB3Req20;
    // Only a kernel client can get here with a short message; the socket's
    // requests were measured already.
    if (message.size() < (v20 ? kReq20Fixed : kReq11Fixed)) {
      ReleaseEvents();
      return INFO_ILLEGAL_MESSAGE;
    }
    slot = pool_.Take();
    // A CAPI 1.1 DataHandle is one byte: slots beyond 255 cannot be named.
    if (slot && !v20 && slot->index > 0xFF) {
      slot->ncci = 0;
      pool_.Free(slot);
      slot = nullptr;
    }
    if (!slot) {
      ReleaseEvents();
      return kInfoNoSlot;
    }
    const uint8_t* m = message.data();
    const uint32_t length = Get16(m + (v20 ? kReq20Length : kReq11Length));
    slot->ncci = v20 ? Get32(m + 8) : Get16(m + 8);
    slot->appHandle = v20 ? Get16(m + kReq20Handle) : m[kReq11Handle];
    std::memcpy(slot->data, data, length < pool_.Capacity() ? length : pool_.Capacity());
    // The client's own address fields are never passed on.
    const size_t fixed = v20 ? kReq20Fixed : kReq11Fixed;
    const size_t copyLength = v20 ? kReq20Copy : kReq11Copy;
    std::memcpy(copy, m, fixed);
    Put16(copy, uint16_t(copyLength));
    Put32(copy + 12, 0);
    if (v20)
      Put16(copy + kReq20Handle, slot->index);
    else
      copy[kReq11Handle] = uint8_t(slot->index);
    Put64(copy + (v20 ? kReq20Data64 : kReq11Data64), uint64_t(uintptr_t(slot->data)));
    put = std::span<uint8_t>(copy, copyLength);
  } else if (command == kDisconnectB3Resp20 && message.size() >= 12) {
    pool_.FreeNcci(Get32(message.data() + 8));
  } else if (command == kDisconnectB3Resp11 && message.size() >= 10) {
    pool_.FreeNcci(Get16(message.data() + 8));
  }
  if (put.size() >= 4) Put16(put.data() + 2, application->ApplId());
  const uint16_t info = application->PutMessage(put);
  // A refused request gets no confirmation: its slot would stay taken for
  // the life of the connection.
  if (info != 0 && slot) pool_.Free(slot);
  ReleaseEvents();
  return info;
}

void ApplicationHandle::TreatConfirmation(uint8_t* message) {
  const uint16_t length = Get16(message);
  const uint16_t command = CommandOf(message);
  if (command == kDataB3Conf20 && length >= 14) {
    B3DataPool::Slot* slot = pool_.At(Get16(message + 12));
    if (!slot || slot->ncci != Get32(message + 8)) return;
    Put16(message + 12, slot->appHandle);
    pool_.Free(slot);
  } else if (command == kDataB3Conf11 && length >= 11) {
    B3DataPool::Slot* slot = pool_.At(message[10]);
    if (!slot || slot->ncci != Get16(message + 8)) return;
    message[10] = uint8_t(slot->appHandle);
    pool_.Free(slot);
  }
}

void ApplicationHandle::CompleteWaiters() {
  if (busy_.fetch_add(1) != 0) {
    busy_.fetch_sub(1);
    return;
  }
  while (application_ && application_->QueuedMessages() > 0) {
    IRP* irp = waiters_.Pop();
    if (!irp) break;
    IrpContext context(irp);
    const uint8_t major = context.Stack()->MajorFunction;
    if (major == platform::IRP_MJ_DEVICE_CONTROL) {
      context.WriteOutput("d", 0u);
    } else {
      const MessageOrInfo got = application_->GetMessage();
      if (!got.message) {
        // Lost messages are told as a waiting get is told them elsewhere,
        // never as a success with nothing in it.
        if (IsGetFailure(got.info)) context.SetStatus(STATUS_DATA_OVERRUN);
      } else {
        auto* message = const_cast<uint8_t*>(got.message);
        TreatConfirmation(message);
        if (major == platform::IRP_MJ_INTERNAL_DEVICE_CONTROL)
          WriteKernelAnswer(context, message);
        else
          WriteMessageOutput(context, message);
      }
    }
    QueueIrpCompletion(irp);
  }
  busy_.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Request table, in the order of the control codes' functions; the service
// requests are served by
// morvane/system/ioctlsvc.

namespace {

constexpr IrpDispatchRow ControlRow(uint32_t code, IrpMode mode, IrpHandler handler) {
  return IrpDispatchRow{platform::IRP_MJ_DEVICE_CONTROL, code & ~3u, mode, handler};
}
constexpr IrpDispatchRow InternalRow(uint32_t code, IrpMode mode, IrpHandler handler) {
  return IrpDispatchRow{platform::IRP_MJ_INTERNAL_DEVICE_CONTROL, code & ~3u, mode, handler};
}
template <auto Method>
constexpr IrpDispatchRow Control(uint32_t code) {
  return ControlRow(code, kQueued, Row<Method>(platform::IRP_MJ_DEVICE_CONTROL, code, kQueued).handler);
}

}  // namespace

const IrpDispatchRow CapiControlDevice::CapiIoctlTable[] = {
    Row<&CapiControlDevice::CapiCreate>(platform::IRP_MJ_CREATE, kAnyCode, kQueued),
    Row<&CapiControlDevice::CapiCleanup>(platform::IRP_MJ_CLEANUP, kAnyCode, kQueued),
    Row<&CapiControlDevice::CapiClose>(platform::IRP_MJ_CLOSE, kAnyCode, kQueued),
    Row<&CapiControlDevice::CapiRead>(platform::IRP_MJ_READ, kAnyCode, kQueued),
    Row<&CapiControlDevice::CapiWrite>(platform::IRP_MJ_WRITE, kAnyCode, kQueued),
    Control<&CapiControlDevice::IoctlNtRegister>(IOCTL_CAPI_NT_REGISTER),
    Control<&CapiControlDevice::IoctlNtRelease>(IOCTL_CAPI_NT_RELEASE),
    ControlRow(IOCTL_CAPI_GET_BANNER, kImmediate, IoctlGetBanner),
    ControlRow(IOCTL_CAPI_GET_VERSION_2, kImmediate, IoctlGetVersion),
    ControlRow(IOCTL_CAPI_GET_SERIAL, kImmediate, IoctlGetSerial),
    ControlRow(IOCTL_CAPI_GET_PROFILE_64, kImmediate, GetProfile),
    Control<&CapiControlDevice::IoctlRegister>(IOCTL_CAPI_REGISTER),
    Control<&CapiControlDevice::IoctlRelease>(IOCTL_CAPI_RELEASE),
    Control<&CapiControlDevice::IoctlPutMessage>(IOCTL_CAPI_PUT_MESSAGE),
    Control<&CapiControlDevice::IoctlGetMessage>(IOCTL_CAPI_GET_MESSAGE),
    ControlRow(IOCTL_CAPI_GET_MANUFACTURER, kImmediate, IoctlGetManufacturer),
    ControlRow(IOCTL_CAPI_GET_VERSION, kImmediate, IoctlGetVersion),
    ControlRow(IOCTL_CAPI_GET_SERIAL_NUMBER, kImmediate, IoctlGetSerialNumber),
    ControlRow(IOCTL_CAPI_GET_PROFILE, kImmediate, IoctlGetProfile),
    ControlRow(IOCTL_CAPI_READ_TRACE, kImmediate, IoctlReadTrace),
    ControlRow(IOCTL_CAPI_SET_TRACE_LEVEL, kImmediate, IoctlSetTrace),
    ControlRow(IOCTL_CAPI_READ_STATUS, kImmediate, IoctlReadStatus),
    Control<&CapiControlDevice::IoctlWaitForSignal>(IOCTL_CAPI_WAIT_FOR_SIGNAL),
    ControlRow(IOCTL_CAPI_INSTALLED, kImmediate, IoctlInstalled),
    ControlRow(IOCTL_CAPI_GET_MODELS, kImmediate, IoctlGetModels),
    ControlRow(IOCTL_CAPI11_GET_VERSION_STRING, kImmediate, IoctlGetVersionString11),
    Control<&CapiControlDevice::IoctlRegister11>(IOCTL_CAPI11_REGISTER),
    ControlRow(IOCTL_CAPI_SET_ADAPTER_STATE, kImmediate, IoctlSetAdapterState),
    ControlRow(IOCTL_CAPI_READ_CONFIG_SPACE, kImmediate, IoctlReadConfigSpace),
    ControlRow(IOCTL_CAPI_WRITE_CONFIG_SPACE, kImmediate, IoctlWriteConfigSpace),
    ControlRow(IOCTL_CAPI_BOOT_DSP, kImmediate, IoctlBootDsp),
    ControlRow(IOCTL_CAPI_READ_EEPROM, kImmediate, IoctlReadEeprom),
    ControlRow(IOCTL_CAPI_WRITE_EEPROM, kImmediate, IoctlWriteEeprom),
    ControlRow(IOCTL_CAPI_READ_KERNEL_MEMORY, kImmediate, IoctlReadKernelMemory),
    ControlRow(IOCTL_CAPI_WRITE_KERNEL_MEMORY, kImmediate, IoctlWriteKernelMemory),
    ControlRow(IOCTL_CAPI_LIST_APPLICATIONS, kQueued, IoctlListApplications),
    ControlRow(IOCTL_CAPI_LIST_CONTROLLERS, kQueued, IoctlListControllers),
    ControlRow(IOCTL_CAPI_UNSUPPORTED, kImmediate, IoctlUnsupported),
    ControlRow(IOCTL_CAPI_GET_CONFIGURATION, kImmediate, IoctlGetConfiguration),
    ControlRow(IOCTL_CAPI_SET_CONFIGURATION, kQueued, IoctlSetConfiguration),
    ControlRow(IOCTL_CAPI_GET_APP_FLAGS, kQueued, IoctlGetAppFlags),
    ControlRow(IOCTL_CAPI_SET_APP_FLAGS, kQueued, IoctlSetAppFlags),
    ControlRow(IOCTL_CAPI_CLEAR_APP_FLAGS, kQueued, IoctlClearAppFlags),
    // Kernel-mode clients only: the socket issues no internal requests, so
    // these two are never reachable from another process.
    InternalRow(IOCTL_CAPI_KERNEL_GET_MESSAGE, kQueued,
                Row<&CapiControlDevice::IoctlKernelGetMessage>(platform::IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, kQueued)
                    .handler),
    InternalRow(IOCTL_CAPI_KERNEL_PUT_MESSAGE, kQueued,
                Row<&CapiControlDevice::IoctlKernelPutMessage>(platform::IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, kQueued)
                    .handler),
    EndOfTable(),
};
const IrpDispatchTable CapiControlDevice::kDispatchTable = {&DriverDevice::kDispatchTable,
                                                            CapiControlDevice::CapiIoctlTable};

// ---------------------------------------------------------------------------
// Creation and destruction

CapiControlDevice* CreateCapiControlDevice(DRIVER_OBJECT* driverObject, const char* deviceName) {
  char deviceNameText[CapiControlDevice::kMaxLinkName];
  char linkName[CapiControlDevice::kMaxLinkName];
  const size_t length = std::strlen(deviceName);
  if (length == 0 || length + std::strlen("\\DosDevices\\") >= sizeof(linkName)) return nullptr;
  std::strcpy(deviceNameText, "\\Device\\");
  std::strcat(deviceNameText, deviceName);
  std::strcpy(linkName, "\\DosDevices\\");
  std::strcat(linkName, deviceName);

  DEVICE_OBJECT* deviceObject = nullptr;
  if (platform::IoCreateDevice(driverObject, 0, deviceNameText, CapiControlDevice::kDeviceType,
                               platform::FILE_DEVICE_SECURE_OPEN, false, &deviceObject) != platform::STATUS_SUCCESS)
    return nullptr;
  deviceObject->Flags |= platform::DO_DIRECT_IO;
  auto* device = new (MORVANE_HERE) CapiControlDevice(deviceObject, linkName);
  if (!device) {
    platform::IoDeleteDevice(deviceObject);
    return nullptr;
  }
  // The service requests find a handle's application through the records.
  SetHandleApplicationLookup(LookupHandleApplication);
  const NTSTATUS status = platform::IoCreateSymbolicLink(linkName, deviceNameText);
  if (status != platform::STATUS_SUCCESS) {
    // Without its link nobody can open the device; the object stays for its
    // creator to release, and the destructor must not delete a link that
    // belongs to another.
    Trace(TRACE_TEXT, "IoCreateSymbolicLink %s failed: %D", linkName, uint32_t(status));
    device->linkName_[0] = 0;
  }
  return device;
}

CapiControlDevice::CapiControlDevice(DEVICE_OBJECT* deviceObject, const char* linkName) : DriverDevice(deviceObject) {
  std::strcpy(linkName_, linkName);
}

CapiControlDevice::~CapiControlDevice() {
  if (linkName_[0]) platform::IoDeleteSymbolicLink(linkName_);
}

void CapiControlDevice::Release() {
  if (references_.fetch_sub(1) == 1) delete this;
}

ApplicationHandle* CapiControlDevice::FindHandle(FILE_OBJECT* fileObject) {
  return static_cast<ApplicationHandle*>(ApplicationHandleMap.Find(KeyOf(fileObject)));
}

void CapiControlDevice::SignalApplication(Application* application) { SignalRecord(application); }

void CapiControlDevice::SignalRecord(Application* application) {
  DriverLockGuard lock;
  auto* record = static_cast<ApplicationHandle*>(application->SignalParameter());
  if (!record || !platform::IsListEmpty(&record->readyLink.entry)) return;
  // With nothing waiting the deferred call would find nothing to complete,
  // and waking the worker for it costs every put a thread switch. A get
  // that comes later finds the message itself; one about to wait looks at
  // the queue again once it has joined the waiters (WaitOrSignal).
  if (record->Waiters().IsEmpty()) return;
  record->AddRef();
  platform::InsertTailList(&g_readyHandles, &record->readyLink.entry);
  PostDeferredCall(&ReadyCall(), RunReadyHandles, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Open and close

void CapiControlDevice::CapiCreate(IrpContext& /*context*/) { AddRef(); }

void CapiControlDevice::CapiCleanup(IrpContext& context) {
  if (ApplicationHandle* record = FindHandle(context.Stack()->FileObject)) record->Waiters().CancelAll();
}

void CapiControlDevice::CapiClose(IrpContext& context) {
  bool found = false;
  ReleaseFileApplication(context.Stack()->FileObject, &found);
  Release();
}

uint16_t CapiControlDevice::ReleaseFileApplication(FILE_OBJECT* fileObject, bool* found) {
  // One record per handle: a second registration on a handle is refused,
  // so the map holds every application the handle owns.
  auto* record = static_cast<ApplicationHandle*>(ApplicationHandleMap.Remove(KeyOf(fileObject)));
  *found = record != nullptr;
  return record ? record->ReleaseApplication() : 0;
}

// ---------------------------------------------------------------------------
// Registration and release

uint16_t CapiControlDevice::RegisterHandle(FILE_OBJECT* fileObject, CapiRegisterFunction registration,
                                           uint32_t messageBuffer, uint32_t connections, uint32_t blocks,
                                           uint32_t dataLength, uint16_t* applId) {
  *applId = 0;
  if (FindHandle(fileObject)) return INFO_TOO_MANY_APPLICATIONS;
  const CapiRegistration registered = registration(this, messageBuffer, connections, blocks, dataLength);
  Application* application = registered.application;
  if (!application) return registered.info ? registered.info : INFO_OS_RESOURCE_ERROR;
  ApplicationHandle* record = ApplicationHandle::Create(application, connections, dataLength);
  if (!record) {
    application->CapiRelease();
    application->Release();
    return INFO_OS_RESOURCE_ERROR;
  }
  application->DeviceBlock().handleRecord = record;
  application->DeviceBlock().handleKey = fileObject;
  // The line-wide manufacturer powers follow the rule of the administrative
  // requests.
  if (!IsAdministrativeFile(fileObject)) application->SetOptionFlags(kAppFlagUnprivileged);
  if (!ApplicationHandleMap.Insert(KeyOf(fileObject), record)) {
    record->ReleaseApplication();
    return INFO_OS_RESOURCE_ERROR;
  }
  *applId = application->ApplId();
  return 0;
}

void CapiControlDevice::RegisterAndAnswer(IrpContext& context, CapiRegisterFunction registration, uint32_t width) {
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(4 * width, STATUS_INVALID_PARAMETER));
  if (!input) return;
  if (context.GetOutputLength() < 8) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  const auto size = [input, width](uint32_t i) { return width == 4 ? Get32(input + 4 * i) : Get16(input + 2 * i); };
  uint16_t applId = 0;
  const uint16_t info =
      RegisterHandle(context.Stack()->FileObject, registration, size(0), size(1), size(2), size(3), &applId);
  context.WriteOutput("dd", uint32_t(info), uint32_t(applId));
}

void CapiControlDevice::IoctlRegister(IrpContext& context) { RegisterAndAnswer(context, Register20Handle, 4); }

void CapiControlDevice::IoctlRegister11(IrpContext& context) { RegisterAndAnswer(context, Register11Handle, 2); }

void CapiControlDevice::IoctlNtRegister(IrpContext& context) {
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(8, STATUS_INVALID_PARAMETER));
  if (!input) return;
  FILE_OBJECT* fileObject = context.Stack()->FileObject;
  if (FindHandle(fileObject)) {
    context.SetStatus(platform::STATUS_TOO_MANY_SESSIONS);
    return;
  }
  uint16_t applId = 0;
  if (RegisterHandle(fileObject, Register20Handle, Get16(input), Get16(input + 2), Get16(input + 4), Get16(input + 6),
                     &applId) != 0)
    context.SetStatus(STATUS_INSUFFICIENT_RESOURCES);
}

void CapiControlDevice::IoctlRelease(IrpContext& context) {
  if (!context.GetInputBuffer(4, STATUS_INVALID_PARAMETER)) return;
  if (context.GetOutputLength() < 4) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  bool found = false;
  const uint16_t info = ReleaseFileApplication(context.Stack()->FileObject, &found);
  context.WriteOutput("d", uint32_t(found ? info : kInfoNoHandle));
}

void CapiControlDevice::IoctlNtRelease(IrpContext& context) {
  bool found = false;
  ReleaseFileApplication(context.Stack()->FileObject, &found);
}

// ---------------------------------------------------------------------------
// Put

void CapiControlDevice::CapiWrite(IrpContext& context) {
  ApplicationHandle* record = FindHandle(context.Stack()->FileObject);
  const uint32_t length = context.GetInputLength();
  auto* input = static_cast<uint8_t*>(context.GetInputBuffer(kCapiHeaderSize, STATUS_INVALID_PARAMETER));
  PutInput put;
  if (!input || !record || !ParsePutInput(input, length, &put)) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  const uint16_t info = record->CopyDataB3Req(std::span<uint8_t>(put.message, put.length), put.data);
  // A refused message is the writer's to know: its DATA_B3_REQ would
  // otherwise be lost without a word.
  if (info != 0) context.SetStatus(CapiInfoToStatus(info));
}

void CapiControlDevice::IoctlPutMessage(IrpContext& context) {
  const uint32_t length = context.GetInputLength();
  auto* input = static_cast<uint8_t*>(context.GetInputBuffer(4, STATUS_INVALID_PARAMETER));
  if (!input) return;
  if (context.GetOutputLength() < 4) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  ApplicationHandle* record = FindHandle(context.Stack()->FileObject);
  if (!record) {
    context.WriteOutput("d", uint32_t(kInfoNoHandle));
    return;
  }
  PutInput put;
  if (!ParsePutInput(input + 4, length - 4, &put)) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  const uint16_t info = record->CopyDataB3Req(std::span<uint8_t>(put.message, put.length), put.data);
  context.WriteOutput("d", uint32_t(info));
}

void CapiControlDevice::IoctlKernelPutMessage(IrpContext& context) {
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(16, STATUS_INVALID_PARAMETER));
  if (!input) return;
  ApplicationHandle* record = FindHandle(context.Stack()->FileObject);
  auto* message = reinterpret_cast<uint8_t*>(uintptr_t(Get64(input)));
  const auto* data = reinterpret_cast<const uint8_t*>(uintptr_t(Get64(input + 8)));
  if (!record || !message) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  // Kernel clients own the memory behind both addresses and its lengths.
  const uint16_t info = record->CopyDataB3Req(std::span<uint8_t>(message, Get16(message)), data);
  if (info != 0) context.SetStatus(CapiInfoToStatus(info));
}

// ---------------------------------------------------------------------------
// Get and wait

namespace {

// The handle's record, with its application, for a request with a u32
// input and at least a u32 answer; null when there is none, the answer then
// given.
ApplicationHandle* RegisteredRecord(IrpContext& context) {
  if (!context.GetInputBuffer(4, STATUS_INVALID_PARAMETER)) return nullptr;
  if (context.GetOutputLength() < 4) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return nullptr;
  }
  ApplicationHandle* record = CapiControlDevice::FindHandle(context.Stack()->FileObject);
  if (!record || !record->GetApplication()) {
    context.WriteOutput("d", uint32_t(kInfoNoHandle));
    return nullptr;
  }
  return record;
}

}  // namespace

void CapiControlDevice::IoctlGetMessage(IrpContext& context) {
  ApplicationHandle* record = RegisteredRecord(context);
  if (!record) return;
  const MessageOrInfo got = record->GetApplication()->GetMessage();
  if (!got.message) {
    context.WriteOutput("d", uint32_t(got.info));
    return;
  }
  auto* message = const_cast<uint8_t*>(got.message);
  record->TreatConfirmation(message);
  WriteMessageOutput(context, message);
}

namespace {

// The request waits on the handle's record. A message that came after the
// caller looked found no waiter and signalled nothing: the request is then
// signalled for here, so that it does not wait for the message after it.
void WaitOrSignal(ApplicationHandle* record, IrpContext& context) {
  Application* application = record->GetApplication();
  if (BeforeJoiningWaitersHook hook = g_beforeJoiningWaiters.load(std::memory_order_relaxed)) hook(application);
  record->Waiters().Push(context);
  if (application && application->QueuedMessages() > 0) CapiControlDevice::SignalRecord(application);
}

// A message now, a failure now, or the request waits on the handle's
// record; a handle with no application is a bad parameter.
void FetchMessageOrWait(IrpContext& context, bool kernel) {
  ApplicationHandle* record = CapiControlDevice::FindHandle(context.Stack()->FileObject);
  if (!record || !record->GetApplication()) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  const MessageOrInfo got = record->GetApplication()->GetMessage();
  if (got.message) {
    auto* message = const_cast<uint8_t*>(got.message);
    record->TreatConfirmation(message);
    if (kernel)
      WriteKernelAnswer(context, message);
    else
      WriteMessageOutput(context, message);
  } else if (IsGetFailure(got.info)) {
    context.SetStatus(STATUS_DATA_OVERRUN);
  } else {
    WaitOrSignal(record, context);
  }
}

}  // namespace

void CapiControlDevice::CapiRead(IrpContext& context) { FetchMessageOrWait(context, false); }

void CapiControlDevice::IoctlKernelGetMessage(IrpContext& context) { FetchMessageOrWait(context, true); }

void CapiControlDevice::IoctlWaitForSignal(IrpContext& context) {
  ApplicationHandle* record = RegisteredRecord(context);
  if (!record) return;
  if (record->GetApplication()->QueuedMessages() > 0) {
    context.WriteOutput("d", 0u);
    return;
  }
  WaitOrSignal(record, context);
}

}  // namespace morvane
