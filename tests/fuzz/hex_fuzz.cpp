// ctest-labels: platform
// Hexadecimal field parsing and the text CRC on arbitrary bytes. The texts are
// zero-terminated copies in exact-size buffers, so any read behind the zero
// shows up under the sanitizers. Values are checked against strtoul on a
// cleaned copy and against a bit-at-a-time CRC.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/core/x75.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The field as strtoul sees it: non-digits and the places after the end
// become '0'.
uint32_t ReferenceHex(const char* text, size_t digits) {
  std::string field(digits, '0');
  for (size_t i = 0; i < digits && text[i]; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) field[i] = text[i];
  }
  return static_cast<uint32_t>(std::strtoul(field.c_str(), nullptr, 16));
}

uint16_t ReferenceCrc(const char* text) {
  uint16_t crc = 0xFFFF;
  for (; *text; ++text) {
    crc ^= static_cast<uint8_t>(*text);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(size + 1);
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
  text[size] = 0;

  // Every offset, as hardware ids are read at fixed offsets.
  for (size_t offset = 0; offset <= size && offset < 64; ++offset) {
    const char* at = text.data() + offset;
    Check(morvane::ParseHex4(at) == ReferenceHex(at, 4));
    Check(morvane::ParseHex8(at) == ReferenceHex(at, 8));
  }
  Check(morvane::Crc16Text(text.data()) == ReferenceCrc(text.data()));
  if (size > 0) {
    const size_t half = size / 2;
    Check(morvane::Crc16(data, size) == morvane::Crc16Update(morvane::Crc16(data, half), data + half, size - half));
  }
  return 0;
}
