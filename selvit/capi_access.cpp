/*
 * Builds CAPI messages from a format string, splits fetched blocks into single messages and
 * carries both over a control device. Requests pass through DeviceControl, which leaves its
 * outcome in lastStatus_; WaitForSignal issues its own because it must be able to give up. A
 * session runs Open, Register, then PutMessage and GetMessage, then Release, and without a
 * registration the message calls return false. GetMessage hands out what is left in received_
 * before it asks the driver for another block, so one fetch can serve several calls.
 */
#include "selvit/capi_access.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "morvane/adapter/configblock.h"
#include "morvane/system/ioctlnt.h"
#include "platform/wdm.h"

namespace selvit {

using platform::NT_SUCCESS;

// --- The message builder -----------------------------------------------------------

std::optional<size_t> BuildCapiMessage(uint8_t* destination, size_t capacity, const char* format,
                                       std::span<const CapiArg> args) {
  // put checks before it adds, so `at` stays within capacity and capacity - at cannot wrap. A
  // failure part way leaves the bytes written so far in destination. For the format wbS with
  // 0x1234, 5 and the text ab, the bytes are 34 12, 05, 02 61 62 and the result is 6.
  size_t at = 0;
  size_t next = 0;
  auto take = [&](const CapiArg** arg) {
    if (next >= args.size()) return false;
    *arg = &args[next++];
    return true;
  };
  auto put = [&](const void* bytes, size_t count) {
    if (count > capacity - at) return false;
    // A count of 0 may come with a null pointer, which memcpy must not be given even then.
    if (count) std::memcpy(destination + at, bytes, count);
    at += count;
    return true;
  };
  auto putLe = [&](uint32_t value, size_t width) {
    uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return put(bytes, width);
  };
  const uint8_t empty = 0;
  for (const char* letter = format ? format : ""; *letter; ++letter) {
    const CapiArg* arg = nullptr;
    bool ok = true;
    switch (*letter) {
      case 'b': ok = take(&arg) && putLe(arg->word, 1); break;
      case 'w': ok = take(&arg) && putLe(arg->word, 2); break;
      case 'd': ok = take(&arg) && putLe(arg->word, 4); break;
      case 's': {
        ok = take(&arg);
        if (!ok) break;
        const uint8_t* structure = static_cast<const uint8_t*>(arg->pointer);
        // A null pointer stands for an empty struct, written as a single zero length byte.
        if (!structure) {
          ok = put(&empty, 1);
        } else {
          // 255 announces the long form, which this builder does not write.
          ok = structure[0] != 0xFF && put(structure, size_t(1) + structure[0]);
        }
        break;
      }
      case 'S': {
        ok = take(&arg);
        if (!ok) break;
        const char* text = static_cast<const char*>(arg->pointer);
        const size_t length = text ? std::strlen(text) : 0;
        const uint8_t lengthByte = uint8_t(length);
        // The length is tested before the byte is put, so a truncated lengthByte is never written;
        // 254 is the longest text accepted.
        ok = length <= 0xFE && put(&lengthByte, 1) && put(text, length);
        break;
      }
      case 'm': {
        // The count comes before the pointer in the argument list, and no length byte is written
        // for it.
        const CapiArg* count = nullptr;
        ok = take(&count) && take(&arg) && (count->word == 0 || arg->pointer != nullptr) &&
             put(arg->pointer, count->word);
        break;
      }
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return at;
}

// --- Fetched blocks ------------------------------------------------------------------

void MessageBlock::Load(size_t length) {
  read_ = 0;
  end_ = std::min(length, kSize);
}

// The little-endian length at the head of a message covers its own 8-byte header, and read_
// advances by all of it even when the copy is cut. With 20 bytes loaded and a first length of 12,
// the next message starts at 12 with 8 bytes left, just enough for a bare header.
bool MessageBlock::Next(uint8_t* destination, size_t size, size_t* copied) {
  constexpr size_t kHeader = 8;
  constexpr uint8_t kDataB3 = 0x86;
  constexpr uint8_t kIndication = 0x82;
  // UsedUp is tested first so that the subtraction cannot wrap.
  if (UsedUp() || end_ - read_ < kHeader) {
    read_ = end_;
    return false;
  }
  const uint8_t* message = buffer_ + read_;
  const size_t length = size_t(message[0] | message[1] << 8);
  if (length < kHeader || length > end_ - read_) {
    read_ = end_;
    return false;
  }
  const size_t n = std::min(length, size);
  if (n) std::memcpy(destination, message, n);
  if (copied) *copied = n;
  read_ += length;
  if (message[4] == kDataB3 && message[5] == kIndication) read_ = end_;
  return true;
}

// --- The device --------------------------------------------------------------------

CapiAccess::CapiAccess() { Open(); }

CapiAccess::~CapiAccess() { Close(); }

bool CapiAccess::Open() {
  Close();
  lastStatus_ = platform::OpenControlDevice(&handle_);
  if (!NT_SUCCESS(lastStatus_)) handle_.reset();
  return IsOpen();
}

void CapiAccess::Close() {
  // The release request needs the handle, so it must go out before the reset.
  Release();
  handle_.reset();
}

uint32_t CapiAccess::DeviceControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                                   uint32_t outputLength) {
  if (!handle_) {
    if (output && outputLength) std::memset(output, 0, outputLength);
    lastStatus_ = platform::STATUS_INVALID_HANDLE;
    return 0;
  }
  uint32_t transferred = 0;
  lastStatus_ = handle_->DeviceIoControl(code, input, inputLength, output, outputLength, &transferred);
  if (!NT_SUCCESS(lastStatus_)) return 0;
  // Capped at the buffer size, so callers can index the output by the result.
  return std::min(transferred, outputLength);
}

// An earlier registration ends first, and its unread messages and request numbers go with it. Both
// output words must come back: a shorter answer counts as 0xFFFFFFFF, not as acceptance.
bool CapiAccess::Register(uint32_t connections, uint32_t blocks, uint32_t blockLength, uint32_t* info) {
  Release();
  numbers_.Reset();
  received_->Load(0);
  const uint32_t input[4] = {8192, connections, blocks, blockLength};
  uint32_t output[2] = {0xFFFFFFFF, 0};
  const uint32_t got = DeviceControl(morvane::IOCTL_CAPI_REGISTER, input, sizeof input, output, sizeof output);
  const uint32_t answer = got >= sizeof output ? output[0] : 0xFFFFFFFF;
  if (info) *info = answer;
  registered_ = answer == 0;
  return registered_;
}

void CapiAccess::Release() {
  if (!registered_) return;
  const uint32_t input = 0;
  uint32_t output = 0;
  DeviceControl(morvane::IOCTL_CAPI_RELEASE, &input, sizeof input, &output, sizeof output);
  // Cleared whatever the driver answered, so a later Close does not send the release again.
  registered_ = false;
}

bool CapiAccess::PutMessage(uint16_t number, uint16_t command, const char* format,
                            std::initializer_list<CapiArg> args) {
  constexpr uint8_t kRequest = 0x80;
  if (!registered_) return false;
  // u32 (not used), then the message: length, application id (the driver
  // puts in its own), command, subcommand, number, parameters.
  uint8_t frame[4 + 8 + kMaxCapiParameters] = {};
  const std::optional<size_t> parameters =
      BuildCapiMessage(frame + 12, kMaxCapiParameters, format, std::span<const CapiArg>(args.begin(), args.size()));
  if (!parameters) return false;
  // The low byte is the command and the high byte the subcommand: 0x8002 gives 0x02 and 0x80.
  const uint8_t subcommand = uint8_t(command >> 8);
  // Drawn only after the parameters were built, so a message that cannot be built uses up no
  // number.
  if (subcommand == kRequest) number = numbers_.Next();
  // The length field counts the 8-byte header but not the 4 bytes in front of it: 10 parameter
  // bytes give a length of 18 and an input of 22 bytes.
  const size_t length = 8 + *parameters;
  uint8_t* message = frame + 4;
  message[0] = uint8_t(length);
  message[1] = uint8_t(length >> 8);
  message[4] = uint8_t(command);
  message[5] = subcommand;
  message[6] = uint8_t(number);
  message[7] = uint8_t(number >> 8);
  uint32_t info = 0xFFFFFFFF;
  const uint32_t got =
      DeviceControl(morvane::IOCTL_CAPI_PUT_MESSAGE, frame, uint32_t(4 + length), &info, sizeof info);
  return got == sizeof info && info == 0;
}

bool CapiAccess::GetMessage(uint8_t* destination, size_t size) {
  if (!registered_) return false;
  if (received_->UsedUp()) {
    uint32_t input = 0;
    uint32_t signal = 0;
    DeviceControl(morvane::IOCTL_CAPI_WAIT_FOR_SIGNAL, &input, sizeof input, &signal, sizeof signal);
    const uint32_t got =
        DeviceControl(morvane::IOCTL_CAPI_GET_MESSAGE, &input, sizeof input, received_->Buffer(), MessageBlock::kSize);
    // Fewer bytes than a header load an empty block, and Next then returns false.
    received_->Load(got >= 8 ? got : 0);
  }
  return received_->Next(destination, size);
}

CapiAccess::Signal CapiAccess::WaitForSignal(std::chrono::steady_clock::time_point deadline) {
  if (!handle_) return Signal::kGone;
  uint32_t input = 0;
  uint32_t signal = 0;
  platform::Overlapped overlapped;
  lastStatus_ = handle_->DeviceIoControl(morvane::IOCTL_CAPI_WAIT_FOR_SIGNAL, &input, sizeof input, &signal,
                                         sizeof signal, &overlapped);
  if (lastStatus_ != platform::STATUS_PENDING) return NT_SUCCESS(lastStatus_) ? Signal::kMessage : Signal::kGone;
  // The request's event has no timed wait: its completion is polled.
  constexpr auto kPoll = std::chrono::milliseconds(5);
  while (!overlapped.Done()) {
    // Done is tested before the clock, so a request found complete at a poll counts even past the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      handle_->CancelIoEx(&overlapped);
      // input, signal and overlapped live in this stack frame and the cancelled request may still
      // use them, so its completion is awaited before they go. lastStatus_ stays STATUS_PENDING on
      // this path.
      overlapped.Wait();
      return Signal::kTimedOut;
    }
    std::this_thread::sleep_for(kPoll);
  }
  lastStatus_ = overlapped.Status();
  return NT_SUCCESS(lastStatus_) ? Signal::kMessage : Signal::kGone;
}

bool CapiAccess::GetMessage(uint8_t* destination, size_t size, std::chrono::steady_clock::time_point deadline,
                            bool* timedOut, size_t* copied) {
  *timedOut = false;
  if (!registered_) return false;
  if (received_->UsedUp()) {
    const Signal signal = WaitForSignal(deadline);
    if (signal != Signal::kMessage) {
      *timedOut = signal == Signal::kTimedOut;
      return false;
    }
    uint32_t input = 0;
    const uint32_t got =
        DeviceControl(morvane::IOCTL_CAPI_GET_MESSAGE, &input, sizeof input, received_->Buffer(), MessageBlock::kSize);
    received_->Load(got >= 8 ? got : 0);
  }
  return received_->Next(destination, size, copied);
}

std::string CapiAccess::GetManufacturer(uint32_t controller) {
  char output[68] = {};
  const uint32_t got =
      DeviceControl(morvane::IOCTL_CAPI_GET_MANUFACTURER, &controller, sizeof controller, output, sizeof output);
  // The text starts behind 4 other bytes: 20 bytes returned leave at most 16 characters.
  if (got <= 4) return std::string();
  // The text up to its terminating zero, never past what came back.
  const char* text = output + 4;
  return std::string(text, strnlen(text, got - 4));
}

size_t CapiAccess::GetAdapterModels(std::span<uint16_t> codes) {
  const uint32_t got =
      DeviceControl(morvane::IOCTL_CAPI_GET_MODELS, nullptr, 0, codes.data(), uint32_t(codes.size_bytes()));
  return got / 2;
}

bool CapiAccess::ReadConfiguration(std::vector<uint8_t>* block) {
  block->assign(morvane::kConfigBlockSize, 0);
  const uint32_t got = DeviceControl(morvane::IOCTL_CAPI_GET_CONFIGURATION, nullptr, 0, block->data(),
                                     uint32_t(block->size()));
  // A failed request returned 0 bytes, so the block ends up empty rather than full of zeros.
  block->resize(got);
  return NT_SUCCESS(lastStatus_);
}

bool CapiAccess::WriteConfiguration(std::span<const uint8_t> block) {
  DeviceControl(morvane::IOCTL_CAPI_SET_CONFIGURATION, block.data(), uint32_t(block.size()), nullptr, 0);
  // The driver applies the block at once; a moment for its adapters to come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Without an output buffer the byte count is 0 either way, so only the status tells success.
  return NT_SUCCESS(lastStatus_);
}

}  // namespace selvit
