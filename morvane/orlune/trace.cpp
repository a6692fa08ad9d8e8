// Provisional: text goes to the debugger only, no ring yet.
#include "morvane/orlune/trace.h"

#include <cstdio>

#include "platform/debug.h"

namespace morvane {

void TraceRing::Init() {}
void TraceRing::Free() {}
void TraceRing::AddChunk(uint32_t, const void*) {}
void TraceRing::DropOwner(const void*) {}
bool TraceRing::BeginRecord(uint16_t, uint16_t) { return false; }
void TraceRing::AppendBytes(const void*, size_t) {}
void TraceRing::WriteRecord(uint16_t, const void*, uint16_t) {}
size_t TraceRing::Read(void*, size_t) { return 0; }

int FormatText(char* buffer, const char* format, va_list args) {
  return std::vsnprintf(buffer, kTraceTextSize, format, args) + 1;
}
int FormatString(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatText(buffer, format, args);
  va_end(args);
  return n;
}
void TraceV(uint16_t, const char* format, va_list args) {
  char text[kTraceTextSize];
  FormatText(text, format, args);
  platform::DbgPrintText(text);
}
void Trace(uint16_t type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceV(type, format, args);
  va_end(args);
}
void DebugPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceV(TRACE_TEXT, format, args);
  va_end(args);
}
void TraceData(uint16_t, const void*, uint16_t, uint32_t) {}
void TraceCapiMessage(uint16_t, const void*) {}
void SetTraceFlags(uint32_t) {}
uint32_t GetTraceFlags() { return 0; }
void SetDebugPrint(bool) {}

}  // namespace morvane
