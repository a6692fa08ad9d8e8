// The trace: records of CAPI messages, frames, channel data and text lines in
// a ring of memory chunks that the trace viewer reads through the control
// device; and the driver's own printf-like format engine.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace morvane {

// Record types (the stream format: u16 type, u16 payload length, u32 time in
// milliseconds, payload).
enum TraceType : uint16_t {
  TRACE_CAPI = 0,
  TRACE_TEXT_API = 2,
  TRACE_TEXT = 6,
  TRACE_TEXT_MSG = 8,
  TRACE_D_TX = 9,
  TRACE_D_RX = 10,
  TRACE_B_TX = 11,
  TRACE_B_RX = 12,
  TRACE_V21_TX = 13,
  TRACE_V21_RX = 14,
  TRACE_SS7_RX = 17,
  TRACE_SS7_TX = 18,
  TRACE_B_ENABLE = 19,
  TRACE_B_DISABLE = 20,
  TRACE_NCCI_ENABLE = 21,
  TRACE_NCCI_TX = 22,
  TRACE_NCCI_RX = 23,
  TRACE_NCCI_DISABLE = 24,
};

constexpr uint32_t TRACE_FLAG_NO_BDATA = 2;
constexpr uint32_t TRACE_FLAG_NCCI = 4;
constexpr size_t kTraceTextSize = 256;

class TraceRing {
 public:
  static void Init();
  static void Free();
  static void AddChunk(uint32_t size, const void* owner);
  static void DropOwner(const void* owner);
  // Under DriverLock: reserves a record of `length` payload bytes and writes
  // its header; false when it would overrun unread data (dropped whole).
  static bool BeginRecord(uint16_t type, uint16_t length);
  static void AppendBytes(const void* data, size_t n);
  static void WriteRecord(uint16_t type, const void* data, uint16_t length);
  // Copies up to n bytes of unread data; returns the count.
  static size_t Read(void* buffer, size_t n);
};

// Text records and the kernel debugger. The format codes are the driver's
// own: %% %B %W %D %p %P %S %U %s %u %b %c %d.
void Trace(uint16_t type, const char* format, ...);
void TraceV(uint16_t type, const char* format, va_list args);
void DebugPrint(const char* format, ...);
int FormatString(char* buffer, const char* format, ...);
int FormatText(char* buffer, const char* format, va_list args);

// Binary records.
void TraceData(uint16_t type, const void* data, uint16_t length, uint32_t id);
void TraceCapiMessage(uint16_t type, const void* message);

void SetTraceFlags(uint32_t flags);
uint32_t GetTraceFlags();
void SetDebugPrint(bool on);

}  // namespace morvane
