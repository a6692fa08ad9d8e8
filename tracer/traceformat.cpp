/*
 * Chooses the text form of a record by its kind. AppendTraceRecord cuts the payload to the octets
 * present, writes the time prefix and deals itself with the kinds that carry no id. The rest go to
 * AppendIdRecord, which takes a little-endian id from the first four payload octets and passes
 * what follows to a hex dump or a decoder. The helpers append to the caller's string and check
 * lengths before they read, so a truncated record gives shorter text.
 */
#include "tracer/traceformat.h"

#include <algorithm>

#include "tracer/capidecode.h"
#include "tracer/dchanneldecode.h"
#include "tracer/t30bits.h"
#include "tracer/textappend.h"

namespace tracer {

// Indexed by record kind, so the order must follow RecordKind. Several kinds share a code: kinds 9
// and 10 (D-channel frames with an id) give 0xF003 like kind 3, and kinds 11 and 12 give 0xF004
// like kind 4. Entry 0 is a placeholder, since RecordFilterCode answers kind 0 from the message.
const uint16_t RecordFilterCodes[kRecordFilterCodes] = {
    0,      0xF001, 0xF002, 0xF003, 0xF004, 0xF005, 0xF006, 0xF007, 0xF008, 0xF003,
    0xF003, 0xF004, 0xF004, 0xF006, 0xF006, 0xF003, 0xF003, 0xF003, 0xF003,
};

namespace {

constexpr size_t kHexDumpLimit = 64;
constexpr size_t kIdSize = 4;
constexpr size_t kFcsSize = 2;
// The address fields of the channel and NCCI enable records.
constexpr size_t kRemoteField = 24;
constexpr size_t kLocalField = 16;

// "%3d.%02d.%02d.%03d ": hours (past 24 too), minutes, seconds, ms.
void AppendTimePrefix(std::string& out, uint32_t t) {
  AppendDecimal(out, t / 3600000, 3);
  out += '.';
  AppendDecimal2(out, uint8_t(t % 3600000 / 60000));
  out += '.';
  AppendDecimal2(out, uint8_t(t % 60000 / 1000));
  out += '.';
  const uint32_t ms = t % 1000;
  if (ms < 100) out += '0';
  if (ms < 10) out += '0';
  AppendDecimal(out, ms);
  out += ' ';
}

// The payload of one record and what its kind reads of it.
struct Payload {
  const uint8_t* data;
  size_t length;
};

// The text up to its zero octet, or to the payload's end without one.
void AppendText(std::string& out, const Payload& p) {
  const uint8_t* zero = std::find(p.data, p.data + p.length, uint8_t(0));
  out.append(reinterpret_cast<const char*>(p.data), size_t(zero - p.data));
}

// "LABEL(%08X) " of the id. A record too short for its id shows its
// octets alone: there is no id to name it by.
bool AppendLabelAndId(std::string& out, const char* label, const Payload& p) {
  if (p.length < kIdSize) {
    AppendHexSpaced(out, p.data, p.length);
    return false;
  }
  out += label;
  out += '(';
  AppendHex8(out, Load32(p.data));
  out += ") ";
  return true;
}

// A counted address field of `field` octets: at most field - 1 characters,
// and never past the record.
void AppendAddressField(std::string& out, const uint8_t* at, const uint8_t* end, size_t field) {
  if (at >= end) return;
  // The first octet is the count. With 10 octets left in a 24-octet field and a count of 30, 9
  // characters are shown. The check above keeps the subtraction from wrapping.
  const size_t available = std::min<size_t>(size_t(end - at) - 1, field - 1);
  AppendChars(out, at + 1, std::min<size_t>(at[0], available));
}

// "B-ENA(%08X) Ctrl=%d, Pin=%d, Rmt=%s, Lcl=%s": each part as far as the
// record holds it.
void AppendEnable(std::string& out, const char* label, const Payload& p) {
  if (p.length < kIdSize) {
    AppendHexSpaced(out, p.data, p.length);
    return;
  }
  out += label;
  out += '(';
  AppendHex8(out, Load32(p.data));
  out += ')';
  const uint8_t* end = p.data + p.length;
  const uint8_t* at = p.data + kIdSize;
  if (end - at < 2) return;
  out += " Ctrl=";
  AppendDecimal(out, Load16(at));
  at += 2;
  if (end - at < 2) return;
  out += ", Pin=";
  AppendDecimal(out, Load16(at));
  at += 2;
  if (at >= end) return;
  out += ", Rmt=";
  AppendAddressField(out, at, end, kRemoteField);
  // The local field starts 24 octets on, however few characters the count of the remote field
  // announced.
  at += kRemoteField;
  if (at >= end) return;
  out += ", Lcl=";
  AppendAddressField(out, at, end, kLocalField);
}

void AppendIdRecord(std::string& out, uint16_t kind, const Payload& p, DisplayMode mode) {
  // Both minimums matter for a payload under four octets: the body is then empty instead of having
  // a length that wrapped around. The id is 0 in that case, and the kinds below test the length
  // before they show it.
  const Payload body{p.data + std::min(p.length, kIdSize), p.length - std::min(p.length, kIdSize)};
  const uint32_t id = p.length >= kIdSize ? Load32(p.data) : 0;
  switch (kind) {
    case kTraceDTx:
    case kTraceDRx:
      if (p.length < kIdSize) {
        AppendHexSpaced(out, p.data, p.length);
        return;
      }
      AppendDChannelFrame(out, body.data, body.length, kind == kTraceDTx ? Direction::kSent : Direction::kReceived,
                          mode, id);
      return;
    case kTraceBTx:
    case kTraceBRx:
    case kTraceNcciTx:
    case kTraceNcciRx: {
      // Indexed from kTraceBTx (11): kind 22 reads entry 11, "NCCI-TX". The nine empty entries
      // stand for kinds 13 to 21, which do not reach this case.
      static constexpr const char* kLabels[] = {"B-TX", "B-RX", "", "", "", "", "", "", "", "", "", "NCCI-TX",
                                                "NCCI-RX"};
      if (AppendLabelAndId(out, kLabels[kind - kTraceBTx], p)) AppendHexDump(out, body.length, body.data);
      return;
    }
    case kTraceV21Tx:
    case kTraceV21Rx: {
      if (!AppendLabelAndId(out, kind == kTraceV21Tx ? "V21-TX" : "V21-RX", p)) return;
      AppendWrappedOctets(out, body.data, body.length);
      if (mode != DisplayMode::kBits) return;
      // A received frame still carries its FCS, which is not decoded.
      const size_t fcs = kind == kTraceV21Rx ? std::min(body.length, kFcsSize) : 0;
      AppendBitDecodingOfT30Frame(out, body.data, body.length - fcs);
      return;
    }
    case kTraceRs232Rx:
    case kTraceRs232Tx:
    case kTraceSs7Rx:
    case kTraceSs7Tx: {
      static constexpr const char* kLabels[] = {"RS232-RX", "RS232-TX", "SS7-RX", "SS7-TX"};
      if (AppendLabelAndId(out, kLabels[kind - kTraceRs232Rx], p)) AppendHexSpaced(out, body.data, body.length);
      return;
    }
    case kTraceBEnable:
      AppendEnable(out, "B-ENA", p);
      return;
    case kTraceNcciEnable:
      AppendEnable(out, "NCCI-ENA", p);
      return;
    case kTraceBDisable:
    case kTraceNcciDisable:
      if (p.length < kIdSize) {
        AppendHexSpaced(out, p.data, p.length);
        return;
      }
      out += kind == kTraceBDisable ? "B-DIS(" : "NCCI-DIS(";
      AppendHex8(out, id);
      out += ')';
      return;
    // An unknown kind adds nothing, so its record shows the time prefix alone.
    default:
      return;
  }
}

}  // namespace

void AppendBitDecodingOfT30Frame(std::string& out, const uint8_t* frame, size_t n) {
  TraceTextBuffer sink(out);
  DecodeT30Frame(sink, frame, n);
}

void AppendHexDump(std::string& out, size_t count, const uint8_t* octets) {
  if (!octets) return;
  AppendHexSpaced(out, octets, std::min(count, kHexDumpLimit));
}

std::string HexDump(size_t count, const uint8_t* octets) {
  std::string out;
  AppendHexDump(out, count, octets);
  return out;
}

void AppendTraceRecord(std::string& out, const uint8_t* record, size_t size, DisplayMode mode) {
  if (!record || size < kRecordHeaderSize) return;
  const uint16_t type = Load16(record);
  const uint16_t kind = type & kKindMask;
  // The size check above must come first, or the subtraction would wrap. A stated length of 100 in
  // a record of 58 octets gives a payload of 50.
  const Payload p{record + kRecordHeaderSize, std::min<size_t>(Load16(record + 2), size - kRecordHeaderSize)};
  AppendTimePrefix(out, Load32(record + 4));
  switch (kind) {
    case kTraceCapi:
      // Octets 4 and 5 of a CAPI message are command and subcommand. CAPI 2.0 subcommands start at
      // 0x80, so its CONNECT_REQ (02 80) reads as 0x8002, while CAPI 1.1 words stay below 0x8000.
      // A message too short for this word goes to the 1.1 decoder.
      if (p.length >= 6 && Load16(p.data + 4) >= 0x8000) {
        AppendCapi20Message(out, p.data, p.length);
      } else {
        AppendCapi11Message(out, p.data, p.length);
      }
      return;
    case kTraceTextApi:
    case kTraceTextObjects:
    case kTraceText:
    case kTraceTextMemory:
    case kTraceTextMsg:
      AppendText(out, p);
      return;
    case kTraceDFrame:
      // This kind has its direction in bit 15 of the type and no id, hence the 0; kinds 9 and 10
      // tell the direction by the kind itself.
      AppendDChannelFrame(out, p.data, p.length, type & kSentToLine ? Direction::kSent : Direction::kReceived, mode, 0);
      return;
    case kTraceBData:
      out += "B-Kanal Daten\n              ";
      AppendHexDump(out, p.length, p.data);
      return;
    default:
      AppendIdRecord(out, kind, p, mode);
  }
}

std::string FormatTraceRecord(const uint8_t* record, size_t size, DisplayMode mode) {
  std::string out;
  AppendTraceRecord(out, record, size, mode);
  return out;
}

uint16_t RecordFilterCode(const uint8_t* record, size_t size) {
  if (!record || size < kRecordHeaderSize) return 0;
  const uint16_t kind = Load16(record) & kKindMask;
  // Must precede the table lookup, which has entries for kinds 0 to 18 only.
  if (kind >= kRecordFilterCodes) return 0xF006;
  if (kind != kTraceCapi) return RecordFilterCodes[kind];
  const size_t length = std::min<size_t>(Load16(record + 2), size - kRecordHeaderSize);
  return length >= 6 ? Load16(record + kRecordHeaderSize + 4) : 0;
}

}  // namespace tracer
