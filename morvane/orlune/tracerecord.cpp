/*
 * Reads a raw trace dump record by record and turns the D-channel records, or those of one B
 * channel, into the bytes of a pcapng file. Both public conversions pass Convert a link type and a
 * callback that picks a record's direction, with 0 dropping it. Convert walks the buffer with
 * TraceRecordReader, strips the object id and lets PcapngWriter append blocks to a local vector.
 * The caller's vector is replaced only when the whole dump was read, so an error leaves it as it
 * was.
 */
#include "morvane/orlune/tracerecord.h"

#include <cstdio>
#include <string>

namespace morvane {
namespace {

uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as a plain int, a high byte of 0x80 or more shifted by 24
// would not fit.
uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// pcapng (draft-ietf-opsawg-pcapng): every block is {u32 type, u32 total
// length, body padded to 4, u32 total length}; we write little-endian.
constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescriptionBlock = 1;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kLinkTypeLapd = 203;
constexpr uint16_t kLinkTypeUser0 = 147;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptShbUserAppl = 4;
constexpr uint16_t kOptIfTsResol = 9;
constexpr uint16_t kOptEpbFlags = 2;
constexpr uint32_t kEpbInbound = 1;
constexpr uint32_t kEpbOutbound = 2;

// Appends blocks to a vector it does not own. Begin leaves the length field at zero and End
// patches it, so each block must be closed before the next one starts.
class PcapngWriter {
 public:
  explicit PcapngWriter(std::vector<uint8_t>* out) : out_(out) {}

  void SectionHeader() {
    size_t start = Begin(kSectionHeaderBlock);
    Put32(kByteOrderMagic);
    Put16(1);  // version 1.0
    Put16(0);
    Put32(0xFFFFFFFF);  // section length unknown
    Put32(0xFFFFFFFF);
    static const char kApp[] = "morvane trace2pcap";
    // The option counts 18 bytes, without the terminating zero; Pad then adds two bytes that the
    // length does not include.
    Option(kOptShbUserAppl, kApp, sizeof kApp - 1);
    Option(kOptEnd, nullptr, 0);
    End(start);
  }

  void Interface(uint16_t linkType) {
    size_t start = Begin(kInterfaceDescriptionBlock);
    Put16(linkType);
    Put16(0);
    Put32(0);  // no snapshot limit
    const uint8_t milliseconds = 3;  // timestamps count 10^-3 s
    Option(kOptIfTsResol, &milliseconds, 1);
    Option(kOptEnd, nullptr, 0);
    End(start);
  }

  // The length goes in twice, as captured and as original length. A 5-byte frame gives a 52-byte
  // block: 8 header, 20 fixed fields, 8 padded frame, 8 flags option, 4 end option, 4 trailing
  // length.
  void Packet(uint64_t timeMs, const uint8_t* frame, size_t length, uint32_t direction) {
    size_t start = Begin(kEnhancedPacketBlock);
    Put32(0);  // interface 0
    Put32(uint32_t(timeMs >> 32));
    Put32(uint32_t(timeMs));
    Put32(uint32_t(length));
    Put32(uint32_t(length));
    Bytes(frame, length);
    Pad();
    const uint8_t flags[4] = {uint8_t(direction), uint8_t(direction >> 8), uint8_t(direction >> 16),
                              uint8_t(direction >> 24)};
    Option(kOptEpbFlags, flags, 4);
    Option(kOptEnd, nullptr, 0);
    End(start);
  }

 private:
  size_t Begin(uint32_t type) {
    size_t start = out_->size();
    Put32(type);
    Put32(0);  // total length, filled in by End
    return start;
  }
  void End(size_t start) {
    // The 4 added is the trailing length word itself, not yet written at this point.
    uint32_t total = uint32_t(out_->size() - start + 4);
    Put32(total);
    // Patched by index, since the vector may have moved its storage while the body was appended.
    for (int i = 0; i < 4; ++i) (*out_)[start + 4 + i] = uint8_t(total >> (8 * i));
  }
  void Option(uint16_t code, const void* value, uint16_t length) {
    Put16(code);
    Put16(length);
    Bytes(static_cast<const uint8_t*>(value), length);
    Pad();
  }
  void Put16(uint16_t v) {
    out_->push_back(uint8_t(v));
    out_->push_back(uint8_t(v >> 8));
  }
  void Put32(uint32_t v) {
    Put16(uint16_t(v));
    Put16(uint16_t(v >> 16));
  }
  void Bytes(const uint8_t* p, size_t n) {
    if (n) out_->insert(out_->end(), p, p + n);
  }
  // Aligns the size of the whole vector, which aligns the block too because every block starts at
  // a multiple of 4.
  void Pad() {
    while (out_->size() % 4) out_->push_back(0);
  }

  std::vector<uint8_t>* out_;
};

// The record times are a 32-bit millisecond tick; a dump that spans its wrap
// must still show rising timestamps.
class TickUnwrapper {
 public:
  uint64_t Unwrap(uint32_t tick) {
    // Only a backward jump of more than half the range counts as a wrap: 0xFFFFFFF0 followed by
    // 0x10 yields 0x100000010, while 1000 followed by 990 stays 990.
    if (started_ && tick < last_ && last_ - tick > 0x80000000u) epoch_ += uint64_t(1) << 32;
    started_ = true;
    last_ = tick;
    return epoch_ + tick;
  }

 private:
  bool started_ = false;
  uint32_t last_ = 0;
  uint64_t epoch_ = 0;
};

// The arguments are size_t, so the format may use only %zu; arguments it does not name are
// ignored, and text beyond 159 characters is cut.
std::string Describe(const char* format, size_t a, size_t b = 0, size_t c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

}  // namespace

TraceRecordHeader DecodeTraceHeader(const uint8_t in[kTraceHeaderSize]) {
  return TraceRecordHeader{Load16(in), Load16(in + 2), Load32(in + 4)};
}

bool TraceRecordHasObjectId(uint16_t type) {
  return (type >= TRACE_D_TX && type <= TRACE_V21_RX) || (type >= TRACE_SS7_RX && type <= TRACE_NCCI_DISABLE);
}

bool SplitObjectId(const TraceRecordView& record, uint32_t* id, const uint8_t** body, size_t* bodyLength) {
  // On failure the outputs stay unset. A payload of exactly 4 bytes succeeds with an empty body.
  if (record.header.length < 4) return false;
  *id = Load32(record.payload);
  *body = record.payload + 4;
  *bodyLength = record.header.length - 4u;
  return true;
}

bool TraceRecordReader::Next(TraceRecordView* record) {
  const size_t left = size_ - offset_;
  if (left < kTraceHeaderSize) return false;
  const TraceRecordHeader header = DecodeTraceHeader(data_ + offset_);
  // Compared by subtraction, so nothing can overflow. On false the offset stays at the incomplete
  // record, which is what Consumed and Remaining then report.
  if (left - kTraceHeaderSize < header.length) return false;
  record->header = header;
  record->payload = data_ + offset_ + kTraceHeaderSize;
  record->offset = offset_;
  offset_ += kTraceHeaderSize + header.length;
  return true;
}

namespace {

// The records of one kind as the frames of one pcapng interface: `take`
// answers for each record whether it is one and in which direction it went
// (0: not one).
template <class Take>
PcapngConversion Convert(const uint8_t* data, size_t size, uint16_t linkType, const char* kind, Take&& take,
                         std::vector<uint8_t>* out) {
  PcapngConversion result;
  std::vector<uint8_t> file;
  PcapngWriter writer(&file);
  writer.SectionHeader();
  writer.Interface(linkType);

  TraceRecordReader reader(data, size);
  TickUnwrapper clock;
  TraceRecordView record;
  while (reader.Next(&record)) {
    ++result.records;
    const uint16_t type = record.header.type;
    uint32_t id;
    const uint8_t* frame;
    size_t length;
    const bool wanted = type == TRACE_D_TX || type == TRACE_D_RX || type == TRACE_B_TX || type == TRACE_B_RX;
    if (!wanted) continue;
    // The id is split off before take sees the record, because the B-channel callback selects by
    // it. The probe with id 0 below asks about the type alone and cannot fix the channel.
    if (!SplitObjectId(record, &id, &frame, &length)) {
      // Only records of the kind converted can spoil the conversion.
      if (!take(type, 0u)) continue;
      // The kind becomes part of the format string, so it must not contain a percent sign. Record
      // numbers start at 1.
      const std::string format = std::string("record %zu at offset %zu: ") + kind + " record of %zu bytes has no object id";
      result.error = Describe(format.c_str(), result.records, record.offset, record.header.length);
      return result;
    }
    const uint32_t direction = take(type, id);
    if (!direction) continue;
    writer.Packet(clock.Unwrap(record.header.time), frame, length, direction);
    ++result.frames;
  }
  if (reader.Remaining() != 0) {
    // With 5 bytes left the length field may be cut off, so only the 8 header bytes are reported
    // as needed; with 10 left and a payload length of 20, the message says 28.
    result.error = Describe("truncated record at offset %zu: %zu bytes left, a whole record needs %zu",
                            reader.Consumed(), reader.Remaining(),
                            reader.Remaining() < kTraceHeaderSize
                                ? kTraceHeaderSize
                                : kTraceHeaderSize + DecodeTraceHeader(data + reader.Consumed()).length);
    return result;
  }
  // A dump without matching records also succeeds, giving a file with no packet blocks.
  result.ok = true;
  out->swap(file);
  return result;
}

}  // namespace

PcapngConversion ConvertTraceToPcapng(const uint8_t* data, size_t size, LapdRole role, std::vector<uint8_t>* out) {
  // What we send is user to network on a user-role line.
  const uint32_t sent = role == LapdRole::kUser ? kEpbOutbound : kEpbInbound;
  const uint32_t received = role == LapdRole::kUser ? kEpbInbound : kEpbOutbound;
  return Convert(
      data, size, kLinkTypeLapd, "D-channel",
      [&](uint16_t type, uint32_t) -> uint32_t {
        if (type == TRACE_D_TX) return sent;
        return type == TRACE_D_RX ? received : 0;
      },
      out);
}

PcapngConversion ConvertBChannelTraceToPcapng(const uint8_t* data, size_t size, uint32_t channel,
                                              std::vector<uint8_t>* out) {
  return Convert(
      data, size, kLinkTypeUser0, "B-channel",
      [&](uint16_t type, uint32_t id) -> uint32_t {
        if (type != TRACE_B_TX && type != TRACE_B_RX) return 0;
        // The first B channel of the dump, unless one was named.
        if (channel == 0 && id != 0) channel = id;
        if (id != 0 && id != channel) return 0;
        return type == TRACE_B_TX ? kEpbOutbound : kEpbInbound;
      },
      out);
}

}  // namespace morvane
