// The system's counted wide string, as registry names, paths and the trace's
// %U code see it. Kept apart from xstring.h so that code which only reads
// such strings need not pull in the string classes.
#pragma once
#include <cstdint>

namespace morvane {

struct UNICODE_STRING {
  uint16_t Length;         // bytes of text, without a terminating zero
  uint16_t MaximumLength;  // bytes of the buffer
  char16_t* Buffer;
};

}  // namespace morvane
