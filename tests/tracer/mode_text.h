// The text of mode Bits: the text of mode Hex, then the bit-level lines
// that the bit decoders append, each opened by a line feed and 15 blanks.
#pragma once
#include <string>

namespace tracer {

inline bool IsHexTextWithBitLines(const std::string& text, const std::string& hex) {
  if (text.compare(0, hex.size(), hex) != 0) return false;
  for (size_t at = hex.size(); at < text.size(); at = text.find('\n', at + 1)) {
    if (text.compare(at, 16, "\n" + std::string(15, ' ')) != 0) return false;
  }
  return true;
}

}  // namespace tracer
