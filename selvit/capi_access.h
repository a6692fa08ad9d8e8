// Selvit's path to the driver: the control device, opened for one use and
// closed again. It reads and writes the driver's configuration, asks for the
// manufacturer text and the models the driver can build, and, for the
// connection test, acts as a small CAPI 2.0 application with its own message
// builder. Single-threaded; every request waits for its own completion.
#pragma once
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ctlclient.h"
#include "platform/ntstatus.h"

namespace selvit {

// One argument of BuildCapiMessage: a 32-bit word (b, w, d, the count of m)
// or a pointer (the struct of s, the text of S, the bytes of m).
struct CapiArg {
  template <std::integral T>
  CapiArg(T value) : word(uint32_t(value)) {}                               // NOLINT: an argument list
  CapiArg(const uint8_t* bytes) : pointer(bytes), isPointer(true) {}        // NOLINT
  CapiArg(const char* text) : pointer(text), isPointer(true) {}             // NOLINT
  CapiArg(std::nullptr_t) : isPointer(true) {}                              // NOLINT
  uint32_t word = 0;
  const void* pointer = nullptr;
  bool isPointer = false;
};

// The most parameter bytes a message of this tool carries (124 message bytes).
inline constexpr size_t kMaxCapiParameters = 116;

// Writes the parameters the format letters name (b byte, w u16, d u32,
// s a CAPI struct as it is, S an 8-bit text as a struct, m a count and
// that many raw bytes; any other letter writes nothing and takes no
// argument). Returns the bytes written, or nothing when the parameters would
// not fit `capacity`, a struct's length byte is 255 (the long form, which
// this builder does not write), a text has more than 255 bytes, or the
// arguments run out. Never writes past `capacity`.
std::optional<size_t> BuildCapiMessage(uint8_t* destination, size_t capacity, const char* format,
                                       std::span<const CapiArg> args);

// The messages of one fetched block, handed out one at a time. A message
// whose length field is below 8 or runs past the block ends the block: the
// rest is dropped. A DATA_B3_IND ends it too: its data travel behind it and
// are not a message.
class MessageBlock {
 public:
  static constexpr size_t kSize = 2048;

  uint8_t* Buffer() { return buffer_; }
  // The block now holds `length` bytes (at most kSize) from the start.
  void Load(size_t length);
  bool UsedUp() const { return read_ >= end_; }
  // Copies the next message, cut to `size` bytes, into `destination`;
  // false (and the block dropped) when there is none or it is broken.
  bool Next(uint8_t* destination, size_t size, size_t* copied = nullptr);

 private:
  uint8_t buffer_[kSize] = {};
  size_t read_ = 0;
  size_t end_ = 0;
};

// The message numbers of requests: 0, 1, 2 ... from registration, modulo
// 0x8000 (the counter itself wraps at 16 bits).
class RequestNumbers {
 public:
  void Reset() { counter_ = 0; }
  uint16_t Next() { return uint16_t(counter_++ & 0x7FFF); }

 private:
  uint16_t counter_ = 0;
};

class CapiAccess {
 public:
  // Opens the control device: the device class key's "DeviceName", else
  // "\\.\CAPI201", else "\\.\MORVANE".
  CapiAccess();
  ~CapiAccess();
  CapiAccess(const CapiAccess&) = delete;
  CapiAccess& operator=(const CapiAccess&) = delete;

  bool Open();
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

  // One device-control request; the bytes it returned, 0 when it failed
  // (LastStatus tells why). Without a device the output is zero-filled.
  uint32_t DeviceControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                         uint32_t outputLength);
  platform::NTSTATUS LastStatus() const { return lastStatus_; }

  // Registers the CAPI application {8192, connections, blocks, block
  // length}. True only when the driver accepted it (info 0); `info` gets
  // the driver's answer (0xFFFFFFFF when no answer came).
  bool Register(uint32_t connections, uint32_t blocks, uint32_t blockLength, uint32_t* info = nullptr);
  void Release();
  bool Registered() const { return registered_; }

  // A request (subcommand 0x80) takes the next request number; any other
  // message carries `number`, the number of the indication it answers.
  // False when not registered, when the parameters cannot be built or the
  // put failed.
  bool PutMessage(uint16_t number, uint16_t command, const char* format, std::initializer_list<CapiArg> args);
  // The next message for the application, waiting for one; cut to `size`.
  bool GetMessage(uint8_t* destination, size_t size);
  // The same, waiting no longer than `deadline` (then false with
  // *timedOut set); `copied` gets the bytes copied.
  bool GetMessage(uint8_t* destination, size_t size, std::chrono::steady_clock::time_point deadline, bool* timedOut,
                  size_t* copied);

  // The manufacturer text (8-bit) of a controller, 0 the driver's banner.
  std::string GetManufacturer(uint32_t controller);
  // The model codes of the driver's table; at most `codes.size()`.
  size_t GetAdapterModels(std::span<uint16_t> codes);
  // The driver's configuration block; false when the request failed.
  bool ReadConfiguration(std::vector<uint8_t>* block);
  // Stores and applies `block` in the driver; false when refused.
  bool WriteConfiguration(std::span<const uint8_t> block);

 private:
  std::unique_ptr<platform::ControlHandle> handle_;
  platform::NTSTATUS lastStatus_ = platform::STATUS_SUCCESS;
  bool registered_ = false;
  RequestNumbers numbers_;
  // Waits for a queued message, no longer than `deadline`.
  enum class Signal { kMessage, kGone, kTimedOut };
  Signal WaitForSignal(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<MessageBlock> received_ = std::make_unique<MessageBlock>();
};

}  // namespace selvit
