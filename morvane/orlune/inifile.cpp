/*
 * Turns named configuration values into text, bytes or numbers, with a caller's default when a
 * value cannot be read. The typed getters go through the virtual ReadString and ReadBinary, so a
 * derived handler changes only where the data comes from. The registry form opens its key in a
 * static factory and returns the handler by value, open or closed, so callers learn of a failed
 * open from IsOpen or from reads that find nothing. Its reads share one buffer, so a text or byte
 * result has to be used or copied before the next read.
 */
#include "morvane/orlune/inifile.h"

#include <cstring>
#include <string>
#include <utility>

#include "morvane/orlune/trace.h"
#include "platform/irql.h"
#include "platform/pnp.h"

namespace morvane {
namespace {

uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  return 0;
}

// A string_view must not be built from a null pointer, so null becomes an empty view.
std::string_view NameOf(const char* name) { return name ? std::string_view(name) : std::string_view(); }

bool AtPassiveLevel() { return platform::KeGetCurrentIrql() == platform::PASSIVE_LEVEL; }

}  // namespace

std::string NarrowRegistryName(const UNICODE_STRING& name) {
  std::string narrow;
  if (!name.Buffer) return narrow;
  // Length counts bytes, not characters: 6 gives 3 characters, and an odd last byte is dropped.
  const size_t characters = name.Length / sizeof(char16_t);
  narrow.reserve(characters);
  for (size_t i = 0; i < characters; ++i) narrow.push_back(char(name.Buffer[i] & 0xFF));
  return narrow;
}

// ---------------------------------------------------------------------------
// INIHandler

INIHandler::INIHandler(INIHandler&& other) noexcept : binaryLength_(other.binaryLength_) {
  // The buffer is copied, not handed over: pointers from earlier reads still point into the source
  // handler.
  std::memcpy(buffer_, other.buffer_, sizeof(buffer_));
}

// The base has no store behind it, so every value counts as missing and the getters return their
// defaults.
const char* INIHandler::ReadString(const char* /*name*/) {
  Trace(TRACE_TEXT, "INIHandler::ReadString");
  return nullptr;
}

const uint8_t* INIHandler::ReadBinary(const char* name) {
  binaryLength_ = 0;
  const char* text = ReadString(name);
  if (!text) return nullptr;
  // In place is safe: byte k is written after characters 2k and 2k+1 were
  // read, and the text never starts before the buffer's first byte. The
  // output stops at the buffer's end, however long the text.
  uint32_t n = 0;
  // Both characters of a pair are tested, the first one first, so nothing past the terminator is
  // read. "4F2" gives the single byte 0x4F and the lone 2 is dropped.
  while (n < kBufferSize && text[0] != '\0' && text[1] != '\0') {
    const uint8_t byte = uint8_t(HexValue(text[0]) << 4 | HexValue(text[1]));
    text += 2;
    buffer_[n++] = byte;
  }
  binaryLength_ = n;
  return buffer_;
}

const char* INIHandler::GetString(const char* name, const char* defaultValue) {
  const char* text = ReadString(name);
  return text ? text : defaultValue;
}

// When the default is returned, BinaryLength is 0, so the caller must know the default's length
// itself.
const uint8_t* INIHandler::GetBinary(const char* name, const uint8_t* defaultValue) {
  const uint8_t* bytes = ReadBinary(name);
  return bytes ? bytes : defaultValue;
}

uint32_t INIHandler::GetInt(const char* name, uint32_t defaultValue) {
  const char* text = ReadString(name);
  if (!text) return defaultValue;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // The 64-bit sum cannot overflow: value is at most 0x100000000 before each step, and ten times
    // that plus 9 still fits.
    value = value * 10 + uint64_t(*text - '0');
    // A value that does not fit stays at the top rather than wrapping into
    // a small, plausible-looking number.
    if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu + uint64_t(1);
  }
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value);
}

// ---------------------------------------------------------------------------
// RegistryIniHandler

RegistryIniHandler RegistryIniHandler::OpenPath(std::string_view path, const char* name, ACCESS_MASK access) {
  RegistryIniHandler handler(access);
  platform::Hive hive;
  std::string_view below;
  if (!platform::SplitFullKeyName(path, &hive, &below)) return handler;
  std::string keyPath(below);
  if (name) {
    // A path that names only the hive leaves nothing below it, and the key path must then not
    // begin with a backslash.
    if (!keyPath.empty()) keyPath += '\\';
    keyPath += name;
  }
  handler.OpenOrCreate(hive, keyPath);
  return handler;
}

RegistryIniHandler RegistryIniHandler::OpenPath(const UNICODE_STRING& path, const char* name, ACCESS_MASK access) {
  return OpenPath(NarrowRegistryName(path), name, access);
}

RegistryIniHandler RegistryIniHandler::OpenDeviceKey(platform::DEVICE_OBJECT* device, uint32_t keyType,
                                                     ACCESS_MASK access) {
  RegistryIniHandler handler(access);
  if (AtPassiveLevel() && device) platform::IoOpenDeviceRegistryKey(device, keyType, access, &handler.key_);
  return handler;
}

RegistryIniHandler RegistryIniHandler::OpenName(const char* name, ACCESS_MASK access) {
  return OpenPath(NameOf(name), nullptr, access);
}

RegistryIniHandler RegistryIniHandler::OpenSubkey(const RegistryIniHandler& parent, const char* name,
                                                  ACCESS_MASK access) {
  RegistryIniHandler handler(access);
  if (!AtPassiveLevel() || !parent.IsOpen() || !name) return handler;
  // Any failure to open, not just a missing key, leads to the second attempt, which may create the
  // key.
  if (parent.key_.OpenSubKey(name, &handler.key_) != platform::STATUS_SUCCESS)
    parent.key_.OpenSubKey(name, &handler.key_, true);
  return handler;
}

// The base constructor takes only the buffer and its length from other, so key_ and access_ are
// still intact when they are read after the move.
RegistryIniHandler::RegistryIniHandler(RegistryIniHandler&& other) noexcept
    : INIHandler(std::move(other)), key_(std::move(other.key_)), access_(other.access_) {}

RegistryIniHandler::~RegistryIniHandler() { key_.Close(); }

// The access mask is not passed on here; the handler's own read, write and enumeration methods
// check it on each call.
void RegistryIniHandler::OpenOrCreate(platform::Hive hive, std::string_view path) {
  if (!AtPassiveLevel()) return;
  if (platform::RegistryKey::Open(hive, path, &key_) != platform::STATUS_SUCCESS)
    platform::RegistryKey::Create(hive, path, &key_);
}

bool RegistryIniHandler::ReadValue(const char* name, uint32_t* length) {
  if (!IsOpen() || (access_ & KEY_QUERY_VALUE) == 0) return false;
  platform::RegType type;
  uint32_t needed = 0;
  // The value's type is fetched but not checked, so callers get the raw data whatever type it was
  // stored as. length is set only on success.
  if (key_.QueryValue(NameOf(name), &type, buffer_, kMaxValueData, &needed) != platform::STATUS_SUCCESS)
    return false;
  *length = needed;
  return true;
}

const char* RegistryIniHandler::ReadString(const char* name) {
  uint32_t length;
  if (!ReadValue(name, &length)) return nullptr;
  // Data is at most 500 bytes, so the added zero lands inside the 512-byte buffer. It ends texts
  // stored without one; "abc" from WriteString comes back as 4 bytes and gets a second zero.
  buffer_[length] = 0;
  return reinterpret_cast<const char*>(buffer_);
}

// Unlike the base version, this does no hexadecimal decoding.
const uint8_t* RegistryIniHandler::ReadBinary(const char* name) {
  binaryLength_ = 0;
  uint32_t length;
  if (!ReadValue(name, &length)) return nullptr;
  binaryLength_ = length;
  return buffer_;
}

bool RegistryIniHandler::WriteString(const char* name, const char* text) {
  if (!MayWrite()) return false;
  // Null text is written as an empty string, a single zero byte.
  const std::string_view value = NameOf(text);
  // The stored text ends in its zero byte, as a REG_SZ does.
  std::string data(value);
  data.push_back('\0');
  return key_.SetValue(NameOf(name), platform::RegType::String, data.data(), uint32_t(data.size())) ==
         platform::STATUS_SUCCESS;
}

bool RegistryIniHandler::WriteBinary(const char* name, const void* data, uint32_t length) {
  // Null data is accepted only with length 0, which stores an empty value.
  if (!MayWrite() || (!data && length)) return false;
  return key_.SetValue(NameOf(name), platform::RegType::Binary, data, length) == platform::STATUS_SUCCESS;
}

bool RegistryIniHandler::WriteDword(const char* name, uint32_t value) {
  if (!MayWrite()) return false;
  return key_.SetDword(NameOf(name), value) == platform::STATUS_SUCCESS;
}

bool RegistryIniHandler::EnumSubkey(uint32_t index, char* output, uint32_t outputSize) {
  if (!output || outputSize == 0) return false;
  // Clearing first leaves an empty string after any later failure and supplies the terminator for
  // the copied name, so 8 bytes of output hold a name of up to 7 characters.
  std::memset(output, 0, outputSize);
  if (!IsOpen() || (access_ & KEY_ENUMERATE_SUB_KEYS) == 0) return false;
  std::string name;
  if (key_.EnumerateSubKey(index, &name) != platform::STATUS_SUCCESS) return false;
  // A name cut short would open a different key; it does not fit.
  if (name.size() >= outputSize) return false;
  std::memcpy(output, name.data(), name.size());
  return true;
}

platform::NTSTATUS RegistryIniHandler::QueryValue(const char* name, platform::RegType* type, void* data,
                                                  uint32_t size, uint32_t* needed) const {
  // A handler opened without the query right reports the same status as a closed key. This path
  // leaves buffer_ alone, so earlier read results stay valid, and it adds no zero after the data.
  if (!IsOpen() || (access_ & KEY_QUERY_VALUE) == 0) return platform::STATUS_OBJECT_NAME_NOT_FOUND;
  return key_.QueryValue(NameOf(name), type, data, size, needed);
}

}  // namespace morvane
