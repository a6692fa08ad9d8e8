#include "morvane/system/ioctlsvc.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/initwdm.h"

namespace morvane {

namespace {

using platform::STATUS_ACCESS_DENIED;
using platform::STATUS_INSUFFICIENT_RESOURCES;
using platform::STATUS_INVALID_PARAMETER;

std::atomic<HandleApplicationLookup> g_applicationLookup{nullptr};

uint32_t ReadU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

void WriteU32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, sizeof value); }
void WriteU16(uint8_t* p, uint16_t value) { std::memcpy(p, &value, sizeof value); }

// An optional u32 input: used only when the input holds all four bytes.
uint32_t OptionalU32(IrpContext& context, uint32_t defaultValue) {
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(4, platform::STATUS_SUCCESS));
  return input ? ReadU32(input) : defaultValue;
}

// The immediate requests run in the callers' threads; a new configuration
// must never be applied under them.
class SharedGate {
 public:
  SharedGate() : lock_(ConfigurationGate()) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Refuses the request of an unprivileged peer; true when it may go on.
bool RequireAdministrator(IrpContext& context) {
  if (IsAdministrativePeer(context)) return true;
  context.SetStatus(STATUS_ACCESS_DENIED);
  return false;
}

// The application registered on the handle the request came on, or none
// with STATUS_INVALID_PARAMETER set.
Application* HandleApplication(DriverDevice* device, IrpContext& context) {
  const HandleApplicationLookup lookup = g_applicationLookup.load();
  Application* application = lookup ? lookup(device, context.Stack()->FileObject) : nullptr;
  if (!application) context.SetStatus(STATUS_INVALID_PARAMETER);
  return application;
}

// The header of the adapter requests: {u32 adapter, ...}; the adapter or
// none, with STATUS_INVALID_PARAMETER set.
Adapter* AdapterOf(IrpContext& context, const uint8_t* header) {
  Adapter* adapter = FindAdapter(ReadU32(header));
  if (!adapter) context.SetStatus(STATUS_INVALID_PARAMETER);
  return adapter;
}

// Input {header bytes, data of `dataLength` bytes}: the data, or none with
// STATUS_INVALID_PARAMETER when the input does not hold all of it.
const uint8_t* DataAfterHeader(IrpContext& context, const uint8_t* input, uint32_t headerSize, uint32_t dataLength) {
  if (uint64_t(headerSize) + dataLength > context.GetInputLength()) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return nullptr;
  }
  return input + headerSize;
}

// The header of a request on a range of bytes. An adapter's configuration
// space or EEPROM: {adapter u32, offset u32, length u32}; driver memory:
// {address u64, length u32, u32 unused}.
enum class RangeKind { kAdapterSpace, kDriverMemory };

struct RangeRequest {
  static constexpr uint32_t HeaderSize(RangeKind kind) { return kind == RangeKind::kAdapterSpace ? 12 : 16; }
  RangeKind kind = RangeKind::kAdapterSpace;
  const uint8_t* input = nullptr;  // null: too short (the status is set)
  uint64_t start = 0;
  uint32_t length = 0;
};

RangeRequest ReadRangeRequest(IrpContext& context, RangeKind kind) {
  RangeRequest request;
  request.kind = kind;
  request.input =
      static_cast<const uint8_t*>(context.GetInputBuffer(RangeRequest::HeaderSize(kind), STATUS_INVALID_PARAMETER));
  if (!request.input) return request;
  if (kind == RangeKind::kAdapterSpace) {
    request.start = ReadU32(request.input + 4);
  } else {
    std::memcpy(&request.start, request.input, sizeof request.start);
  }
  request.length = ReadU32(request.input + 8);
  return request;
}

// The bytes a write request carries after its range header, or none with
// STATUS_INVALID_PARAMETER when the input does not hold them all.
const uint8_t* RangeData(IrpContext& context, const RangeRequest& request) {
  return DataAfterHeader(context, request.input, RangeRequest::HeaderSize(request.kind), request.length);
}

// Runs `body` on the range header of an administrator's request, with the
// shared gate held; refuses anyone else and a header that is too short.
template <class Body>
void OnRangeRequest(IrpContext& context, RangeKind kind, Body body) {
  if (!RequireAdministrator(context)) return;
  SharedGate gate;
  const RangeRequest request = ReadRangeRequest(context, kind);
  if (request.input) body(request);
}

// Copies bytes of this process without touching them here: the kernel
// reads them on the process's behalf and reports EFAULT instead of a fault.
// So an address that is not mapped (or that a sanitizer keeps for itself)
// is merely refused.
bool CopyOut(uint64_t address, void* to, size_t length) {
  iovec local{to, length};
  iovec remote{reinterpret_cast<void*>(uintptr_t(address)), length};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(length);
}

bool Readable(uint64_t address, uint64_t length) {
  uint8_t scratch[256];
  while (length > 0) {
    const size_t piece = length < sizeof scratch ? size_t(length) : sizeof scratch;
    if (!CopyOut(address, scratch, piece)) return false;
    address += piece;
    length -= piece;
  }
  return true;
}

// The heap's block header and debug header in front of a caller's address:
// {u32 word (bit 31 allocated, bit 30 carve area, bits 0-28 words), ...},
// then the debug header of the level, whose owner field names the heap.
constexpr uint32_t kBlockAllocated = 1u << 31;
constexpr uint32_t kBlockCarve = 1u << 30;
// Where the owner field lies, counted back from the caller's address.
constexpr uint32_t kOwnerBack[4] = {8, 8, 8, 16};
// The block header, the debug header before the caller's bytes, and the
// bytes each level adds to a request, as the heap counts them.
constexpr uint32_t kHeapBlockHeader = 16;
constexpr uint32_t kHeapHeader[4] = {8, 24, 8, 32};
constexpr uint32_t kHeapExtra[4] = {8, 24, 8, 40};

void CopyWithWidth(void* to, const void* from, uint32_t length) {
  // One access of the width asked for: device-like memory answers only
  // whole words.
  switch (length) {
    case 1:
      *static_cast<volatile uint8_t*>(to) = *static_cast<const volatile uint8_t*>(from);
      return;
    case 2: {
      uint16_t value = *static_cast<const volatile uint16_t*>(from);
      std::memcpy(to, &value, 2);
      return;
    }
    case 4: {
      uint32_t value = *static_cast<const volatile uint32_t*>(from);
      std::memcpy(to, &value, 4);
      return;
    }
    default:
      std::memcpy(to, from, length);
  }
}

void WriteWithWidth(void* to, const uint8_t* from, uint32_t length) {
  switch (length) {
    case 2: {
      uint16_t value;
      std::memcpy(&value, from, 2);
      *static_cast<volatile uint16_t*>(to) = value;
      return;
    }
    case 4: {
      uint32_t value;
      std::memcpy(&value, from, 4);
      *static_cast<volatile uint32_t*>(to) = value;
      return;
    }
    default:
      CopyWithWidth(to, from, length);
  }
}

}  // namespace

void SetHandleApplicationLookup(HandleApplicationLookup lookup) { g_applicationLookup.store(lookup); }

bool IsAdministrativePeer(const IrpContext& context) { return IsAdministrativeFile(context.Stack()->FileObject); }

bool IsAdministrativeFile(const platform::FILE_OBJECT* file) {
  if (!file || !file->Credentials.Known) return true;
  return file->Credentials.UserId == 0 || file->Credentials.UserId == uint32_t(geteuid());
}

bool IsDriverHeapRange(uint64_t address, uint32_t length) {
  const uint32_t level = HeapDebugValue() & kHeapDebugLevelMask;
  const uint32_t before = kHeapBlockHeader + kHeapHeader[level];
  // Blocks start on 8 bytes at least; anything else is no block's start.
  if (address < before || address % 8 != 0 || length == 0) return false;
  // The headers are looked at in a copy first: only an address that names
  // an allocated block of the driver heap is handed to the heap itself.
  uint8_t header[kHeapBlockHeader + 32];
  if (!CopyOut(address - before, header, before)) return false;
  uint32_t word;
  std::memcpy(&word, header, sizeof word);
  const Heap* owner;
  std::memcpy(&owner, header + before - kOwnerBack[level], sizeof owner);
  if (!(word & kBlockAllocated) || (word & kBlockCarve) || owner != &LocalHeap) return false;
  const HeapBlockInfo info = DescribeHeapBlock(reinterpret_cast<const void*>(uintptr_t(address)));
  if (!info.allocated) return false;
  // The block's words count the request rounded up to 8 bytes: the room
  // behind the caller's address reaches at most that rounding past it, and
  // never the rear guard, which the extra bytes of the last level hold.
  const uint64_t blockBytes = uint64_t(info.words) * 4;
  const uint64_t overhead = kHeapBlockHeader + kHeapExtra[level];
  if (blockBytes <= overhead || length > blockBytes - overhead) return false;
  return Readable(address, length);
}

// ---------------------------------------------------------------------------
// Information calls

void IoctlGetBanner(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  if (context.WriteOutput("S", kDriverBanner) == platform::STATUS_SUCCESS) Trace(TRACE_TEXT, "Manu: %s", kDriverBanner);
}

void IoctlGetVersion(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  if (context.WriteOutput("wwww", kCapiMajorVersion, kCapiMinorVersion, kDriverMajorVersion, kDriverMinorVersion) ==
      platform::STATUS_SUCCESS)
    Trace(TRACE_TEXT, "Ver: 2.00, %d.%d.%s", uint32_t(kDriverMajorVersion), uint32_t(kDriverMinorVersion),
          kDriverBuildText);
}

namespace {

void AnswerSerialNumber(IrpContext& context, uint32_t defaultController) {
  SharedGate gate;
  const uint32_t controller = OptionalU32(context, defaultController);
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(8, STATUS_INVALID_PARAMETER));
  if (!output) return;
  uint8_t serial[8] = {};
  GetCapiSerialNumber(serial, controller);
  std::memcpy(output, serial, sizeof serial);
}

}  // namespace

void IoctlGetSerial(DriverDevice*, IrpContext& context) { AnswerSerialNumber(context, 1); }

void IoctlGetSerialNumber(DriverDevice*, IrpContext& context) { AnswerSerialNumber(context, 0); }

void GetProfile(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  const uint32_t controller = OptionalU32(context, 0);
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(kCapiProfileSize, STATUS_INVALID_PARAMETER));
  if (!output) return;
  uint8_t profile[kCapiProfileSize] = {};
  GetCapiProfile(profile, controller);
  std::memcpy(output, profile, sizeof profile);
  Trace(TRACE_TEXT, "GetProfile");
}

void IoctlGetProfile(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  const uint32_t controller = OptionalU32(context, 0);
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(4 + kCapiProfileSize, STATUS_INVALID_PARAMETER));
  if (!output) return;
  uint8_t profile[kCapiProfileSize] = {};
  const uint16_t info = GetCapiProfile(profile, controller);
  WriteU32(output, info);
  std::memcpy(output + 4, profile, sizeof profile);
}

void IoctlGetManufacturer(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  if (context.GetOutputLength() < kManufacturerOutputMin) {
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  const uint32_t number = OptionalU32(context, 0);
  const char* text = kDriverBanner;
  if (number != 0) {
    Controller* controller = FindLine(number);
    if (!controller) {
      context.WriteOutput("d", kCapiInfoNoController);
      return;
    }
    if (controller->manufacturer) text = controller->manufacturer;
  }
  // The text is cut to the 64 bytes behind the info, as CAPI's
  // manufacturer buffer holds.
  char manufacturer[64];
  std::strncpy(manufacturer, text, sizeof manufacturer - 1);
  manufacturer[sizeof manufacturer - 1] = 0;
  if (context.WriteOutput("dS", uint32_t(0), static_cast<const char*>(manufacturer)) == platform::STATUS_SUCCESS)
    Trace(TRACE_TEXT, "Manu: %s", manufacturer);
}

void IoctlInstalled(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  context.WriteOutput("d", uint32_t(0));
}

void IoctlGetModels(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(kModelCodesSize, STATUS_INVALID_PARAMETER));
  if (!output) return;
  for (size_t row = 0; row < kModelTableRows; ++row) {
    const uint16_t code = ModelTable[row].modelCode;
    std::memcpy(output + 2 * row, &code, 2);
  }
}

void IoctlGetVersionString11(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  if (context.WriteOutput("dS", uint32_t(0), kCapi11VersionText) == platform::STATUS_SUCCESS)
    Trace(TRACE_TEXT, "Ver: %s", kCapi11VersionText);
}

void IoctlUnsupported(DriverDevice*, IrpContext& context) { context.SetStatus(platform::STATUS_OBJECT_NAME_NOT_FOUND); }

// ---------------------------------------------------------------------------
// Trace and status

void IoctlReadTrace(DriverDevice*, IrpContext& context) {
  if (!RequireAdministrator(context)) return;
  SharedGate gate;
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(kTraceReadSize, STATUS_INSUFFICIENT_RESOURCES));
  if (!output) return;
  context.Irp()->IoStatus.Information = TraceRing::Read(output, kTraceReadSize);
}

void IoctlSetTrace(DriverDevice*, IrpContext& context) {
  if (!RequireAdministrator(context)) return;
  SharedGate gate;
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(4, STATUS_INVALID_PARAMETER));
  if (input) SetTraceFlags(ReadU32(input));
}

void IoctlReadStatus(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(kStatusReadSize, STATUS_INSUFFICIENT_RESOURCES));
  if (!output) return;
  context.Irp()->IoStatus.Information = ReadStatusArea(output, kStatusReadSize);
}

// ---------------------------------------------------------------------------
// Adapters

void IoctlSetAdapterState(DriverDevice*, IrpContext& context) {
  if (!RequireAdministrator(context)) return;
  SharedGate gate;
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(8, STATUS_INVALID_PARAMETER));
  if (!input) return;
  const uint32_t length = context.GetInputLength();
  const uint32_t number = ReadU32(input);
  if (number != 0) {
    if (Adapter* adapter = AdapterOf(context, input)) adapter->SetState(uint16_t(ReadU32(input + 4)));
    return;
  }
  // One u32 per adapter in registry order; adapters the input has no word
  // for keep their state. The words are read before any state changes, as
  // a state change may rebuild what the map holds.
  Adapter* adapters[64];
  uint16_t states[64];
  size_t count = 0;
  {
    DriverLockGuard lock;
    uint32_t offset = 4;
    for (OrderedMap::Node* node = AdapterMap.First(); !OrderedMap::IsEnd(node) && count < 64;
         node = OrderedMap::Next(node), offset += 4) {
      if (uint64_t(offset) + 4 > length) break;
      adapters[count] = static_cast<Adapter*>(node->value);
      adapters[count]->AddRef();
      states[count] = uint16_t(ReadU32(input + offset));
      ++count;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    adapters[i]->SetState(states[i]);
    adapters[i]->Release();
  }
}

namespace {

using ReadSpace = void (Adapter::*)(void* buffer, uint32_t offset, uint32_t length);
using WriteSpace = void (Adapter::*)(const void* data, uint32_t offset, uint32_t length);

// Reads bytes of an adapter's space; they come back as the output.
void ReadAdapterSpace(IrpContext& context, ReadSpace read) {
  OnRangeRequest(context, RangeKind::kAdapterSpace, [&](const RangeRequest& request) {
    const uint32_t offset = uint32_t(request.start);
    const uint32_t length = request.length;
    Adapter* adapter = AdapterOf(context, request.input);
    if (!adapter || context.GetOutputLength() < length) {
      context.SetStatus(STATUS_INVALID_PARAMETER);
      return;
    }
    // Input and output share the buffer: the header is read first, and the
    // output is cleared to what an absent device reads, so that no request
    // gets its own bytes back as data.
    void* output = context.GetOutputBuffer(length, STATUS_INVALID_PARAMETER);
    if (!output) return;
    std::memset(output, 0xFF, length);
    (adapter->*read)(output, offset, length);
  });
}

// Writes bytes of an adapter's space; they follow the header.
void WriteAdapterSpace(IrpContext& context, WriteSpace write) {
  OnRangeRequest(context, RangeKind::kAdapterSpace, [&](const RangeRequest& request) {
    const uint8_t* data = RangeData(context, request);
    if (!data) return;
    if (Adapter* adapter = AdapterOf(context, request.input))
      (adapter->*write)(data, uint32_t(request.start), request.length);
  });
}

}  // namespace

void IoctlReadConfigSpace(DriverDevice*, IrpContext& context) { ReadAdapterSpace(context, &Adapter::ReadMemory); }

void IoctlWriteConfigSpace(DriverDevice*, IrpContext& context) { WriteAdapterSpace(context, &Adapter::WriteMemory); }

void IoctlBootDsp(DriverDevice*, IrpContext& context) {
  if (!RequireAdministrator(context)) return;
  SharedGate gate;
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(8, STATUS_INVALID_PARAMETER));
  if (!input) return;
  const uint32_t length = ReadU32(input + 4);
  const uint8_t* data = DataAfterHeader(context, input, 8, length);
  if (!data) return;
  if (Adapter* adapter = AdapterOf(context, input)) adapter->BootDSP(data, length);
}

void IoctlReadEeprom(DriverDevice*, IrpContext& context) { ReadAdapterSpace(context, &Adapter::ReadEeprom); }

void IoctlWriteEeprom(DriverDevice*, IrpContext& context) { WriteAdapterSpace(context, &Adapter::WriteEeprom); }

// ---------------------------------------------------------------------------
// Driver memory

void IoctlReadKernelMemory(DriverDevice*, IrpContext& context) {
  OnRangeRequest(context, RangeKind::kDriverMemory, [&](const RangeRequest& request) {
    const uint64_t address = request.start;
    const uint32_t length = request.length;
    if (context.GetOutputLength() < length) {
      context.SetStatus(STATUS_INVALID_PARAMETER);
      return;
    }
    if (!IsDriverHeapRange(address, length)) {
      context.SetStatus(STATUS_ACCESS_DENIED);
      return;
    }
    void* output = context.GetOutputBuffer(length, STATUS_INVALID_PARAMETER);
    if (output) CopyWithWidth(output, reinterpret_cast<const void*>(uintptr_t(address)), length);
  });
}

void IoctlWriteKernelMemory(DriverDevice*, IrpContext& context) {
  OnRangeRequest(context, RangeKind::kDriverMemory, [&](const RangeRequest& request) {
    const uint8_t* data = RangeData(context, request);
    if (!data) return;
    if (!IsDriverHeapRange(request.start, request.length)) {
      context.SetStatus(STATUS_ACCESS_DENIED);
      return;
    }
    WriteWithWidth(reinterpret_cast<void*>(uintptr_t(request.start)), data, request.length);
  });
}

// ---------------------------------------------------------------------------
// Lists (queued rows: they run one at a time with the configuration
// requests, so the registries hold still between count and copy)

void IoctlListApplications(DriverDevice*, IrpContext& context) {
  DriverLockGuard lock;
  const uint64_t needed = uint64_t(sizeof(ApplicationStatistics)) * uint32_t(ApplicationMap.Count()) + 4;
  if (needed > UINT32_MAX) {
    context.SetStatus(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(uint32_t(needed), STATUS_INSUFFICIENT_RESOURCES));
  if (!output) return;
  uint8_t* at = output;
  for (OrderedMap::Node* node = ApplicationMap.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
    Application* application = FindApplication(uint16_t(node->key));
    if (!application) continue;
    ApplicationStatistics record{};
    application->GetStatistics(&record);
    std::memcpy(at, &record, sizeof record);
    at += sizeof record;
  }
  WriteU32(at, 0);
  context.Irp()->IoStatus.Information = uint64_t(at + 4 - output);
}

void IoctlListControllers(DriverDevice*, IrpContext& context) {
  DriverLockGuard lock;
  const uint64_t needed = 12ull * uint32_t(ControllerMap.Count()) + 4;
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(uint32_t(needed), STATUS_INSUFFICIENT_RESOURCES));
  if (!output) return;
  uint8_t* at = output;
  for (OrderedMap::Node* node = ControllerMap.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
    uint32_t record[3] = {};
    static_cast<Controller*>(node->value)->GetChannelCounts(record);
    std::memcpy(at, record, sizeof record);
    at += sizeof record;
  }
  WriteU32(at, 0);
}

// ---------------------------------------------------------------------------
// Configuration

namespace {

bool IsSecretLineKey(uint16_t key) { return key == cfgkey::SIPRegistrarPswd || key == cfgkey::SIPProxyPswd; }

// Writes the copy of a block (or counts it when `out_` is null). Containers
// are written header first and get their length once their records are in.
class SecretFreeCopy {
 public:
  explicit SecretFreeCopy(uint8_t* out) : out_(out) {}

  void TopLevel(ConfigSpan records) {
    ConfigRecordWalker walker(records);
    ConfigRecord record;
    while (walker.Next(&record)) {
      if (record.tag != CFG_ADAPTER)
        Append(record.data, record.length);
      else if (record.length >= kAdapterHeaderSize)
        Container(record, kAdapterHeaderSize, &SecretFreeCopy::AdapterChild);
      // An adapter record without its whole header is one the driver
      // skips; left out, the copy stays a block the driver would take.
    }
  }
  size_t Length() const { return at_; }

 private:
  using Child = void (SecretFreeCopy::*)(const ConfigRecord& record);

  // The record's first `fixed` bytes, then each whole record behind them
  // through `child`; the length written is what the copy holds.
  void Container(const ConfigRecord& record, size_t fixed, Child child) {
    const size_t start = at_;
    Append(record.data, fixed);
    ConfigRecordWalker walker({record.data + fixed, record.data + record.length});
    ConfigRecord inner;
    while (walker.Next(&inner)) (this->*child)(inner);
    // Never longer than the record it copies, so it fits its u16.
    if (out_) WriteU16(out_ + start + 2, uint16_t(at_ - start));
  }
  void AdapterChild(const ConfigRecord& record) {
    if (record.tag == CFG_LINE)
      Container(record, kConfigRecordHeaderSize, &SecretFreeCopy::LineChild);
    else
      Append(record.data, record.length);
  }
  void LineChild(const ConfigRecord& record) {
    // A record too short for a string holds no text and stays as it is.
    if (!IsSecretLineKey(record.tag) || record.length < kConfigRecordHeaderSize + 1) {
      Append(record.data, record.length);
      return;
    }
    const uint8_t empty[kConfigRecordHeaderSize + 1] = {uint8_t(record.tag), uint8_t(record.tag >> 8),
                                                        kConfigRecordHeaderSize + 1, 0, 0};
    Append(empty, sizeof empty);
  }
  void Append(const uint8_t* from, size_t n) {
    if (out_) std::memcpy(out_ + at_, from, n);
    at_ += n;
  }

  uint8_t* out_;
  size_t at_ = 0;
};

}  // namespace

size_t CopyConfigWithoutSecrets(const uint8_t* block, size_t length, uint8_t* out) {
  if (!block) return 0;
  SecretFreeCopy copy(out);
  copy.TopLevel({block, block + length});
  return copy.Length();
}

// Administrative peers get the block as it was set; every other peer gets
// it without the SIP passwords.
void IoctlGetConfiguration(DriverDevice*, IrpContext& context) {
  SharedGate gate;
  ConfigBlockBuffer& block = CurrentConfigBlock();
  if (block.Length() == 0) return;
  const bool whole = IsAdministrativePeer(context);
  const size_t length = whole ? block.Length() : CopyConfigWithoutSecrets(block.Start(), block.Length(), nullptr);
  if (length == 0) return;
  if (context.GetOutputLength() < length) {
    context.SetStatus(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  auto* output = static_cast<uint8_t*>(context.GetOutputBuffer(uint32_t(length), STATUS_INSUFFICIENT_RESOURCES));
  if (!output) return;
  if (whole)
    std::memcpy(output, block.Start(), length);
  else
    CopyConfigWithoutSecrets(block.Start(), block.Length(), output);
}

void IoctlSetConfiguration(DriverDevice*, IrpContext& context) {
  if (!RequireAdministrator(context)) return;
  const uint32_t length = context.GetInputLength();
  const uint8_t* block = nullptr;
  if (length > 0) {
    block = static_cast<const uint8_t*>(context.GetInputBuffer(length, STATUS_INVALID_PARAMETER));
    if (!block) return;
  }
  // Checked before anything is stored: a broken block in the registry would
  // come back at every start.
  if (length > kConfigBlockSize || !ValidateConfigBlock(block, length)) {
    Trace(TRACE_TEXT, "SetConfiguration: block refused (%d bytes)", length);
    context.SetStatus(STATUS_INVALID_PARAMETER);
    return;
  }
  if (Driver* driver = Driver::Instance()) driver->SetConfiguration(block, length);
}

// ---------------------------------------------------------------------------
// Application flags

void IoctlGetAppFlags(DriverDevice* device, IrpContext& context) {
  if (Application* application = HandleApplication(device, context))
    context.WriteOutput("d", application->OptionFlags());
}

void IoctlSetAppFlags(DriverDevice* device, IrpContext& context) {
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(4, STATUS_INVALID_PARAMETER));
  if (!input) return;
  if (Application* application = HandleApplication(device, context))
    application->DeviceBlock().optionFlags |= ReadU32(input);
}

void IoctlClearAppFlags(DriverDevice* device, IrpContext& context) {
  const auto* input = static_cast<const uint8_t*>(context.GetInputBuffer(4, STATUS_INVALID_PARAMETER));
  if (!input) return;
  if (Application* application = HandleApplication(device, context))
    application->DeviceBlock().optionFlags &= ~ReadU32(input);
}

// ---------------------------------------------------------------------------

namespace {

constexpr IrpDispatchRow ServiceRow(uint32_t code, IrpMode mode, IrpHandler handler) {
  // Rows carry the code with its two method bits cleared.
  return IrpDispatchRow{platform::IRP_MJ_DEVICE_CONTROL, code & ~3u, mode, handler};
}

}  // namespace

const IrpDispatchRow CapiServiceRows[] = {
    ServiceRow(IOCTL_CAPI_GET_BANNER, kImmediate, IoctlGetBanner),
    ServiceRow(IOCTL_CAPI_GET_VERSION_2, kImmediate, IoctlGetVersion),
    ServiceRow(IOCTL_CAPI_GET_VERSION, kImmediate, IoctlGetVersion),
    ServiceRow(IOCTL_CAPI_GET_SERIAL, kImmediate, IoctlGetSerial),
    ServiceRow(IOCTL_CAPI_GET_SERIAL_NUMBER, kImmediate, IoctlGetSerialNumber),
    ServiceRow(IOCTL_CAPI_GET_PROFILE_64, kImmediate, GetProfile),
    ServiceRow(IOCTL_CAPI_GET_PROFILE, kImmediate, IoctlGetProfile),
    ServiceRow(IOCTL_CAPI_GET_MANUFACTURER, kImmediate, IoctlGetManufacturer),
    ServiceRow(IOCTL_CAPI_READ_TRACE, kImmediate, IoctlReadTrace),
    ServiceRow(IOCTL_CAPI_SET_TRACE_LEVEL, kImmediate, IoctlSetTrace),
    ServiceRow(IOCTL_CAPI_READ_STATUS, kImmediate, IoctlReadStatus),
    ServiceRow(IOCTL_CAPI_INSTALLED, kImmediate, IoctlInstalled),
    ServiceRow(IOCTL_CAPI_GET_MODELS, kImmediate, IoctlGetModels),
    ServiceRow(IOCTL_CAPI11_GET_VERSION_STRING, kImmediate, IoctlGetVersionString11),
    ServiceRow(IOCTL_CAPI_SET_ADAPTER_STATE, kImmediate, IoctlSetAdapterState),
    ServiceRow(IOCTL_CAPI_READ_CONFIG_SPACE, kImmediate, IoctlReadConfigSpace),
    ServiceRow(IOCTL_CAPI_WRITE_CONFIG_SPACE, kImmediate, IoctlWriteConfigSpace),
    ServiceRow(IOCTL_CAPI_BOOT_DSP, kImmediate, IoctlBootDsp),
    ServiceRow(IOCTL_CAPI_READ_EEPROM, kImmediate, IoctlReadEeprom),
    ServiceRow(IOCTL_CAPI_WRITE_EEPROM, kImmediate, IoctlWriteEeprom),
    ServiceRow(IOCTL_CAPI_READ_KERNEL_MEMORY, kImmediate, IoctlReadKernelMemory),
    ServiceRow(IOCTL_CAPI_WRITE_KERNEL_MEMORY, kImmediate, IoctlWriteKernelMemory),
    ServiceRow(IOCTL_CAPI_LIST_APPLICATIONS, kQueued, IoctlListApplications),
    ServiceRow(IOCTL_CAPI_LIST_CONTROLLERS, kQueued, IoctlListControllers),
    ServiceRow(IOCTL_CAPI_UNSUPPORTED, kImmediate, IoctlUnsupported),
    ServiceRow(IOCTL_CAPI_GET_CONFIGURATION, kImmediate, IoctlGetConfiguration),
    ServiceRow(IOCTL_CAPI_SET_CONFIGURATION, kQueued, IoctlSetConfiguration),
    ServiceRow(IOCTL_CAPI_GET_APP_FLAGS, kQueued, IoctlGetAppFlags),
    ServiceRow(IOCTL_CAPI_SET_APP_FLAGS, kQueued, IoctlSetAppFlags),
    ServiceRow(IOCTL_CAPI_CLEAR_APP_FLAGS, kQueued, IoctlClearAppFlags),
    EndOfTable(),
};

const IrpDispatchTable CapiServiceTable = {&DriverDevice::kDispatchTable, CapiServiceRows};

}  // namespace morvane
