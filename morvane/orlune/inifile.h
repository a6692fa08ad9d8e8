// The configuration reader: typed accessors with defaults over named values,
// and its registry form, RegistryIniHandler, over one registry key.
//
// Registry texts are stored as 8-bit (UTF-8) bytes, so the driver's 8-bit
// texts go in and come out unchanged. Keys are opened only at passive level;
// a handler that could not open its key stays closed, reads nothing and
// writes nothing, so every value reads as the caller's default.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/unicodestr.h"
#include "platform/ntstatus.h"
#include "platform/registry.h"

namespace platform {
struct DEVICE_OBJECT;
}

namespace morvane {

// Access rights of a registry key, as the driver asks for them.
using ACCESS_MASK = uint32_t;
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

// A registry name in a wide string made by widening 8-bit text (each byte to
// one character) becomes that text again: each character's low byte.
std::string NarrowRegistryName(const UNICODE_STRING& name);

class INIHandler : public HeapObject {
 public:
  static constexpr uint32_t kBufferSize = 512;

  INIHandler() = default;
  virtual ~INIHandler() = default;
  INIHandler(const INIHandler&) = delete;
  INIHandler& operator=(const INIHandler&) = delete;

  // Results point into this handler's value buffer and stay valid until its
  // next read. Null when the value is missing.
  virtual const char* ReadString(const char* name);
  // The value as bytes. Here: its text read as hexadecimal pairs (0-9, A-F,
  // a-f; any other character counts as 0) up to the last complete pair, at
  // most kBufferSize bytes.
  virtual const uint8_t* ReadBinary(const char* name);

  const char* GetString(const char* name, const char* defaultValue);
  const uint8_t* GetBinary(const char* name, const uint8_t* defaultValue);
  // The leading decimal digits of the text (no sign; an empty text or one
  // that starts with another character gives 0; more than fits 32 bits gives
  // 0xFFFFFFFF), or the default when the value is missing.
  uint32_t GetInt(const char* name, uint32_t defaultValue);

  // Bytes of the last successful ReadBinary (0 after a failed read).
  uint32_t BinaryLength() const { return binaryLength_; }

 protected:
  INIHandler(INIHandler&& other) noexcept;

  uint8_t buffer_[kBufferSize] = {};
  uint32_t binaryLength_ = 0;
};

class RegistryIniHandler : public INIHandler {
 public:
  // Longest value data a read takes, as the 512-byte buffer of the system's
  // partial value information left for data.
  static constexpr uint32_t kMaxValueData = 500;

  // The ways to open a key. Each opens only at passive level; at a raised
  // level the handler stays closed. Names are case-insensitive.
  //
  // The registry key the plug-and-play manager keeps for a physical device
  // object (IoOpenDeviceRegistryKey; keyType PLUGPLAY_REGKEY_DEVICE or
  // PLUGPLAY_REGKEY_DRIVER). Never created here: a device without the key
  // leaves the handler closed.
  static RegistryIniHandler OpenDeviceKey(platform::DEVICE_OBJECT* device, uint32_t keyType, ACCESS_MASK access);
  // `path` followed by a backslash and `name` (when not null). `path` is a
  // full key name ("\REGISTRY\MACHINE\..." or "HKEY_LOCAL_MACHINE\..."); the
  // wide form narrows each character to its low byte, undoing the widening
  // of 8-bit text. A missing key is created.
  static RegistryIniHandler OpenPath(std::string_view path, const char* name, ACCESS_MASK access);
  static RegistryIniHandler OpenPath(const UNICODE_STRING& path, const char* name, ACCESS_MASK access);
  // The key of a full 8-bit name; created when missing.
  static RegistryIniHandler OpenName(const char* name, ACCESS_MASK access);
  // The named key below an open parent; created when missing.
  static RegistryIniHandler OpenSubkey(const RegistryIniHandler& parent, const char* name, ACCESS_MASK access);

  RegistryIniHandler(RegistryIniHandler&& other) noexcept;
  ~RegistryIniHandler() override;

  bool IsOpen() const { return key_.IsOpen(); }

  // The value's data bytes, at most kMaxValueData, followed by a zero byte.
  // Null when the key is closed or the value is missing or longer.
  const char* ReadString(const char* name) override;
  // The same data as bytes (the caller knows their layout); BinaryLength
  // tells how many.
  const uint8_t* ReadBinary(const char* name) override;

  // True when written; nothing happens on a closed key or one opened
  // without the right to set values.
  bool WriteString(const char* name, const char* text);  // REG_SZ with its zero
  bool WriteBinary(const char* name, const void* data, uint32_t length);
  bool WriteDword(const char* name, uint32_t value);

  // Clears `outputSize` bytes of `output`; when the key has a subkey with
  // this index whose name fits `output` with its zero, copies the name and
  // returns true.
  bool EnumSubkey(uint32_t index, char* output, uint32_t outputSize);

  // The raw query for values longer than the buffer (the configuration
  // block): as platform::RegistryKey::QueryValue; STATUS_OBJECT_NAME_NOT_FOUND
  // on a closed key.
  platform::NTSTATUS QueryValue(const char* name, platform::RegType* type, void* data, uint32_t size,
                                uint32_t* needed) const;

 private:
  explicit RegistryIniHandler(ACCESS_MASK access) : access_(access) {}
  // Opens, or creates when the open fails, at passive level only.
  void OpenOrCreate(platform::Hive hive, std::string_view path);
  // Reads a value of at most kMaxValueData bytes into the buffer.
  bool ReadValue(const char* name, uint32_t* length);
  bool MayWrite() const { return IsOpen() && (access_ & KEY_SET_VALUE) != 0; }

  platform::RegistryKey key_;
  ACCESS_MASK access_;
};

}  // namespace morvane
