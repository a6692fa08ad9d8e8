/*
 * Sends a program's CAPI requests to the driver as device-control calls and unpacks the replies.
 * Both ways of opening end in Adopt, which installs the handle; requests then pass through Call,
 * except the bounded wait, which has to poll and cancel a request of its own. The mutex is held
 * for sending, not for waiting, and each waiting thread owns the Overlapped it waits on. A
 * successful Register stores the data length from which Get later sizes its buffer.
 */
#include "platform/capi20app.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/ctlsock.h"
#include "platform/wdm.h"

namespace platform {

namespace {

// Device-control codes of the control device: device type 0x8001, buffered,
// any access. The programs' side keeps its own copy so that it does not link
// the driver.
constexpr uint32_t CapiCode(uint32_t function) { return 0x8001u << 16 | function << 2; }
// The function number sits above the two method bits, so 0x810 becomes 0x80010000 | 0x2040 =
// 0x80012040.
constexpr uint32_t kRegister = CapiCode(0x810);
constexpr uint32_t kRelease = CapiCode(0x811);
constexpr uint32_t kPutMessage = CapiCode(0x812);
constexpr uint32_t kGetMessage = CapiCode(0x813);
constexpr uint32_t kReadTrace = CapiCode(0x818);
constexpr uint32_t kWaitForSignal = CapiCode(0x819);
constexpr uint32_t kListControllers = CapiCode(0x828);
constexpr uint32_t kSetConfiguration = CapiCode(0x831);
constexpr uint32_t kSetTraceLevel = CapiCode(0x836);

// Read as one little-endian u16 at offset 4, the command byte 0x86 is the low half and the
// subcommand byte the high half.
constexpr uint16_t kDataB3Ind = 0x8286;
constexpr uint16_t kDataB3Ind11 = 0x0286;
// In the CAPI 2.0 layout an 8-byte header, a 4-byte NCCI and a 4-byte data pointer come before
// DataLength, hence 16.
constexpr size_t kDataLengthOffset = 16;
constexpr size_t kDataPointerOffset = 22;
constexpr size_t kDataPointerOffset11 = 19;
// Room for the longest CAPI message the driver queues; its data come on top.
constexpr uint32_t kMessageRoom = 2048;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before its shift, because a value such as 0x80 << 24 does
// not fit a signed int.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The requests whose input is one unused dword and whose reply is one Info
// dword. `call` carries out the request (input, output, bytes transferred);
// the Info is `missing` when the reply was too short to hold one.
template <typename Call>
NTSTATUS InfoRequest(Call call, uint32_t missing, uint32_t* info) {
  const uint32_t unused = 0;
  uint8_t output[4] = {};
  uint32_t got = 0;
  const NTSTATUS status = call(&unused, output, &got);
  // On a transport failure `info` keeps whatever the caller had in it.
  if (status == STATUS_SUCCESS && info) *info = got >= 4 ? U32(output) : missing;
  return status;
}

}  // namespace

// The first 8 bytes are the message header; anything shorter has no complete command to look at.
void PlaceIndicationData(uint8_t* message, size_t length, const void* data) {
  if (!message || length < 8) return;
  const uint16_t command = U16(message + 4);
  size_t offset;
  if (command == kDataB3Ind)
    offset = kDataPointerOffset;
  else if (command == kDataB3Ind11)
    offset = kDataPointerOffset11;
  else
    return;
  // Both the buffer and the message's own length must cover the whole field: 22 + 8 = 30 bytes for
  // CAPI 2.0, 19 + 8 = 27 for CAPI 1.1.
  if (length < offset + 8 || U16(message) < offset + 8) return;
  const uint64_t address = uint64_t(uintptr_t(data));
  // Written byte by byte, low byte first, because neither offset is a multiple of 8.
  for (int i = 0; i < 8; ++i) message[offset + size_t(i)] = uint8_t(address >> (8 * i));
}

Capi20App::~Capi20App() { Close(); }

// A failed open leaves the present handle in place. A successful one replaces it and resets the
// id, since no application is registered on the new handle yet.
NTSTATUS Capi20App::Adopt(NTSTATUS opened, std::unique_ptr<ControlHandle> handle) {
  if (opened != STATUS_SUCCESS) return opened;
  std::unique_lock lock(mutex_);
  handle_ = std::move(handle);
  applId_ = 0;
  return STATUS_SUCCESS;
}

NTSTATUS Capi20App::Open() {
  std::unique_ptr<ControlHandle> handle;
  const NTSTATUS status = OpenControlDevice(&handle);
  return Adopt(status, std::move(handle));
}

NTSTATUS Capi20App::OpenSocket(const std::string& path) {
  std::unique_ptr<ControlHandle> handle;
  const NTSTATUS status = ControlHandle::OpenSocket(path, &handle);
  return Adopt(status, std::move(handle));
}

bool Capi20App::IsOpen() const {
  std::shared_lock lock(mutex_);
  return handle_ != nullptr;
}

void Capi20App::Close() {
  std::unique_ptr<ControlHandle> closing;
  {
    // The exclusive lock waits until no thread is inside a send. Moving the handle out makes later
    // requests see null, and a second Close finds nothing to do.
    std::unique_lock lock(mutex_);
    closing = std::move(handle_);
  }
  // Destroying the handle completes what is pending with STATUS_CANCELLED;
  // the waiting threads own their Overlapped, so nothing dangles.
  closing.reset();
}

NTSTATUS Capi20App::Call(uint32_t code, const void* input, uint32_t inputLength, void* output,
                         uint32_t outputLength, uint32_t* transferred) {
  // Zeroed first, so that the early returns below report no bytes and the callers' length checks
  // hold.
  if (transferred) *transferred = 0;
  Overlapped overlapped;
  NTSTATUS status;
  {
    std::shared_lock lock(mutex_);
    if (!handle_) return STATUS_INVALID_HANDLE;
    status = handle_->DeviceIoControl(code, input, inputLength, output, outputLength, &overlapped);
  }
  // Any other status is final: there is nothing to wait for, and `transferred` stays 0.
  if (status != STATUS_PENDING) return status;
  status = overlapped.Wait();
  if (transferred) *transferred = overlapped.Information();
  return status;
}

NTSTATUS Capi20App::Register(uint32_t maxConnections, uint32_t maxB3Blocks, uint32_t maxB3DataLength,
                             uint32_t* info) {
  uint8_t input[16];
  // Two connections give 1024 + 2048 = 3072 bytes. The cap keeps the product within 32 bits: 65535
  // connections give 64 MiB. The connection count itself is sent uncapped.
  Put32(input, 1024 + 1024 * std::min<uint32_t>(maxConnections, 0xFFFF));
  Put32(input + 4, maxConnections);
  Put32(input + 8, maxB3Blocks);
  Put32(input + 12, maxB3DataLength);
  uint8_t output[8] = {};
  uint32_t got = 0;
  const NTSTATUS status = Call(kRegister, input, sizeof input, output, sizeof output, &got);
  if (status != STATUS_SUCCESS) return status;
  // The reply is two dwords, the Info and the application id, and neither is used unless both
  // came.
  if (got < 8) return STATUS_INVALID_PARAMETER;
  *info = U32(output);
  // A refused registration leaves the earlier id and data length untouched.
  if (*info == 0) {
    applId_ = uint16_t(U32(output + 4));
    maxB3DataLength_ = maxB3DataLength;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Capi20App::Release(uint32_t* info) {
  const NTSTATUS status = InfoRequest(
      [this](const void* input, void* output, uint32_t* got) { return Call(kRelease, input, 4, output, 4, got); },
      0x1101, info);
  // Depends on the transport status alone, not on the Info that came back.
  if (status == STATUS_SUCCESS) applId_ = 0;
  return status;
}

NTSTATUS Capi20App::Put(std::span<const uint8_t> message, uint32_t* info) { return Put(message, {}, info); }

NTSTATUS Capi20App::Put(std::span<const uint8_t> message, std::span<const uint8_t> data, uint32_t* info) {
  // The request is {u32 unused, message, data}; the driver checks the
  // message's own length fields against it.
  const size_t total = 4 + message.size() + data.size();
  if (total > ctl::kMaxPayload) return STATUS_INVALID_PARAMETER;
  // The zero fill supplies the unused leading dword. A 30-byte message with 128 data bytes makes
  // 162 bytes, with the data starting at 34.
  std::vector<uint8_t> input(total, 0);
  std::copy(message.begin(), message.end(), input.begin() + 4);
  std::copy(data.begin(), data.end(), input.begin() + 4 + ptrdiff_t(message.size()));
  uint8_t output[4] = {};
  uint32_t got = 0;
  const NTSTATUS status = Call(kPutMessage, input.data(), uint32_t(input.size()), output, 4, &got);
  if (status != STATUS_SUCCESS) return status;
  if (got < 4) return STATUS_INVALID_PARAMETER;
  *info = U32(output);
  return STATUS_SUCCESS;
}

NTSTATUS Capi20App::Get(std::vector<uint8_t>* message, std::vector<uint8_t>* data, uint32_t* info) {
  message->clear();
  data->clear();
  // A message that does not fit is lost at the driver, so the buffer holds
  // the longest message plus the registered data length.
  const uint32_t room = std::min<uint32_t>(kMessageRoom + maxB3DataLength_, ctl::kMaxPayload);
  // With a registered data length of 2048 the room is 2048 + 2048 = 4096 bytes, unless the
  // transport's limit is lower.
  std::vector<uint8_t> output(room);
  const uint32_t unused = 0;
  uint32_t got = 0;
  const NTSTATUS status = Call(kGetMessage, &unused, 4, output.data(), room, &got);
  if (status != STATUS_SUCCESS) return status;
  got = std::min(got, room);
  if (got < 8) {
    // Only an info: the queue is empty or the handle has no application.
    if (got < 4) return STATUS_INVALID_PARAMETER;
    *info = U32(output.data());
    return STATUS_SUCCESS;
  }
  const uint16_t length = U16(output.data());
  // The length comes from the message itself, so it must cover the header and end within the bytes
  // received before anything is copied by it.
  if (length < 8 || length > got) return STATUS_INVALID_PARAMETER;
  message->assign(output.begin(), output.begin() + length);
  // The length test makes sure the two bytes of DataLength at 16 belong to the message.
  if (U16(output.data() + 4) == kDataB3Ind && length >= kDataLengthOffset + 2) {
    const uint16_t dataLength = U16(output.data() + kDataLengthOffset);
    // A 30-byte indication announcing 128 data bytes needs at least 158 bytes in the reply.
    if (uint32_t(length) + dataLength > got) return STATUS_INVALID_PARAMETER;
    data->assign(output.begin() + length, output.begin() + length + dataLength);
    // The pointer refers to the caller's vector, so it holds only until `data` is refilled, grown
    // or destroyed; the next Get into the same vector ends it.
    PlaceIndicationData(message->data(), message->size(), data->data());
  }
  *info = 0;
  return STATUS_SUCCESS;
}

NTSTATUS Capi20App::WaitForSignal(uint32_t* info) {
  // Blocks inside Call until the request completes; a reply too short for an Info counts as Info
  // 0.
  return InfoRequest(
      [this](const void* input, void* output, uint32_t* got) { return Call(kWaitForSignal, input, 4, output, 4, got); },
      0, info);
}

NTSTATUS Capi20App::WaitForSignal(std::chrono::milliseconds bound, uint32_t* info) {
  const uint32_t unused = 0;
  uint8_t output[4] = {};
  Overlapped overlapped;
  NTSTATUS status;
  {
    std::shared_lock lock(mutex_);
    if (!handle_) return STATUS_INVALID_HANDLE;
    status = handle_->DeviceIoControl(kWaitForSignal, &unused, 4, output, 4, &overlapped);
  }
  if (status != STATUS_PENDING) return status;
  // The programs' event has no timed wait: look at the request with a pause
  // that grows to a millisecond, which costs nothing next to a call's setup.
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  // The pauses run 20, 40, 80, 160, 320 and 640 microseconds, then stay at 1000.
  auto pause = std::chrono::microseconds(20);
  bool timedOut = false;
  while (!overlapped.Done()) {
    // Completion is tested before the deadline, so even a bound of 0 looks at the request once
    // before giving up.
    if (std::chrono::steady_clock::now() >= giveUp) {
      timedOut = true;
      // The lock was dropped after sending, so Close may have taken the handle since; in that case
      // its destruction ends the request and no cancel is needed.
      std::shared_lock lock(mutex_);
      if (handle_) handle_->CancelIoEx(&overlapped);
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
  // Needed after a cancel too: the request refers to `output` and `overlapped` on this stack, so
  // the function must not return before it has completed.
  status = overlapped.Wait();
  // A signal that beat the cancel is still delivered, even past the deadline.
  if (status == STATUS_SUCCESS) {
    if (info) *info = overlapped.Information() >= 4 ? U32(output) : 0;
    return STATUS_SUCCESS;
  }
  // A cancellation without an expired bound, as from Close, stays STATUS_CANCELLED.
  return timedOut && status == STATUS_CANCELLED ? STATUS_TIMEOUT : status;
}

NTSTATUS Capi20App::SetConfiguration(std::span<const uint8_t> block) {
  if (block.size() > ctl::kMaxPayload) return STATUS_INVALID_PARAMETER;
  return Call(kSetConfiguration, block.data(), uint32_t(block.size()), nullptr, 0, nullptr);
}

NTSTATUS Capi20App::SetTraceLevel(uint32_t flags) {
  uint8_t input[4];
  Put32(input, flags);
  return Call(kSetTraceLevel, input, 4, nullptr, 0, nullptr);
}

NTSTATUS Capi20App::ReadTrace(std::vector<uint8_t>* records) {
  std::vector<uint8_t> block(kTraceBlock);
  uint32_t got = 0;
  const NTSTATUS status = Call(kReadTrace, nullptr, 0, block.data(), kTraceBlock, &got);
  if (status != STATUS_SUCCESS) return status;
  // The count is limited to the block's size before it is used as a range; 0 bytes append nothing,
  // and a failed call leaves `records` as it was.
  records->insert(records->end(), block.begin(), block.begin() + std::min(got, kTraceBlock));
  return STATUS_SUCCESS;
}

NTSTATUS Capi20App::ListControllers(std::vector<uint8_t>* records) {
  records->clear();
  std::vector<uint8_t> output(ctl::kMaxPayload);
  uint32_t got = 0;
  const NTSTATUS status = Call(kListControllers, nullptr, 0, output.data(), uint32_t(output.size()), &got);
  if (status != STATUS_SUCCESS) return status;
  got = std::min<uint32_t>(got, uint32_t(output.size()));
  // Takes off the closing dword and rounds down to whole records: 28 bytes give 24 / 12 = 2
  // records, and 4 bytes give none.
  const uint32_t recordsLength = got >= 4 ? (got - 4) / 12 * 12 : 0;
  records->assign(output.begin(), output.begin() + recordsLength);
  return STATUS_SUCCESS;
}

}  // namespace platform
