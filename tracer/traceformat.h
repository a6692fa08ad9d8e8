// The one text form of a trace record, used by the trace list, the search
// and the file writer: a time prefix, then by the record's kind its text, a
// labelled hexadecimal dump, a one-line summary of a B-channel or NCCI
// event, or the output of the CAPI and D-channel decoders. Lines are
// separated by a single line feed. Pure: nothing is kept between calls, and
// nothing outside the record is read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tracer/displaymode.h"

namespace tracer {

// Record kinds (the type's low 15 bits); bit 15 is the direction flag that
// only kind 3 reads (set: sent to the line).
enum RecordKind : uint16_t {
  kTraceCapi = 0,
  kTraceTextApi = 2,
  kTraceDFrame = 3,
  kTraceBData = 4,
  kTraceTextObjects = 5,
  kTraceText = 6,
  kTraceTextMemory = 7,
  kTraceTextMsg = 8,
  kTraceDTx = 9,
  kTraceDRx = 10,
  kTraceBTx = 11,
  kTraceBRx = 12,
  kTraceV21Tx = 13,
  kTraceV21Rx = 14,
  kTraceRs232Rx = 15,
  kTraceRs232Tx = 16,
  kTraceSs7Rx = 17,
  kTraceSs7Tx = 18,
  kTraceBEnable = 19,
  kTraceBDisable = 20,
  kTraceNcciEnable = 21,
  kTraceNcciTx = 22,
  kTraceNcciRx = 23,
  kTraceNcciDisable = 24,
};

inline constexpr size_t kRecordHeaderSize = 8;
inline constexpr uint16_t kKindMask = 0x7FFF;
inline constexpr uint16_t kSentToLine = 0x8000;

// The filter code of kinds 0-18 (kind 0: the record's CAPI command word
// instead); every kind from 19 up belongs to 0xF006.
inline constexpr size_t kRecordFilterCodes = 19;
extern const uint16_t RecordFilterCodes[kRecordFilterCodes];

// `record` holds one record, header and payload: {u16 type, u16 payload
// length L, u32 time in ms, L octets}, little-endian. When fewer than L
// octets follow the header in `size`, the payload is taken as what is there.
// A size below the header gives empty text (no record).
std::string FormatTraceRecord(const uint8_t* record, size_t size, DisplayMode mode);
void AppendTraceRecord(std::string& out, const uint8_t* record, size_t size, DisplayMode mode);

uint16_t RecordFilterCode(const uint8_t* record, size_t size);

// The first min(count, 64) octets as "%02X " each, on one line.
std::string HexDump(size_t count, const uint8_t* octets);
void AppendHexDump(std::string& out, size_t count, const uint8_t* octets);

// The bit-level lines of a fax control frame after the octets of a V.21
// record in mode Bits.
void AppendBitDecodingOfT30Frame(std::string& out, const uint8_t* frame, size_t n);

}  // namespace tracer
