/*
 * Turns numbers and raw octets into characters at the end of a caller's string.
 */
#include "tracer/textappend.h"

namespace tracer {

void AppendDecimal(std::string& out, uint32_t value, int width) {
  // Ten places hold the largest value, 4294967295; the digits are stored last one first.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = width - n; pad > 0; --pad) out += ' ';
  while (n > 0) out += digits[--n];
}

void AppendChars(std::string& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) out += data[i] < 0x20 ? '.' : char(data[i]);
}

}  // namespace tracer
