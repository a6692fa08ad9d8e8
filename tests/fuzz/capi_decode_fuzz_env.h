// Shared by the fuzz targets of the tracer's CAPI message decoders: what
// any decoded message's text must be, whatever the record held.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace morvane::capidecodefuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// `text`, decoded from a record of `size` octets, is empty (always for one
// shorter than a header) or begins with the header line; every further
// line is a parameter line (16 blanks), no zero octet is written and the
// text stays within a bound of the record's size.
inline void CheckDecodedText(const std::string& text, size_t size) {
  if (size < 8) Check(text.empty());
  if (text.empty()) return;
  Check(text.rfind("Len=", 0) == 0);
  Check(std::memchr(text.data(), 0, text.size()) == nullptr);
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    Check(text.compare(at + 1, 16, std::string(16, ' ')) == 0);
  Check(text.size() <= 2000 + 40 * size);
}

}  // namespace morvane::capidecodefuzz
