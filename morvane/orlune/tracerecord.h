// The trace record stream as the ring hands it out: records back to back,
// each {u16 type, u16 payload length, u32 time in ms, payload}, little-endian,
// no padding. A buffer taken from the stream (a read block, a dump file) may
// end inside a record; the reader hands out only whole records and says how
// many bytes it left over, so the caller can keep them for the next block.
//
// Nothing here touches driver state: the writer, the tools, the trace viewer
// and the fuzz targets all share this one description of the format.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/orlune/byteorder.h"

namespace morvane {

// Record types.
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

constexpr size_t kTraceHeaderSize = 8;

struct TraceRecordHeader {
  uint16_t type;
  uint16_t length;  // payload bytes behind the header
  uint32_t time;    // milliseconds, wraps after 2^32
};

// Inline: the ring writes one in front of every record it keeps. The three
// fields in one word are the eight bytes in stream order, stored at once.
inline void EncodeTraceHeader(const TraceRecordHeader& header, uint8_t out[kTraceHeaderSize]) {
  const uint64_t word = uint64_t(header.type) | uint64_t(header.length) << 16 | uint64_t(header.time) << 32;
  StoreLittleEndian<kTraceHeaderSize>(out, word);
}
TraceRecordHeader DecodeTraceHeader(const uint8_t in[kTraceHeaderSize]);

// One whole record inside the reader's buffer.
struct TraceRecordView {
  TraceRecordHeader header;
  const uint8_t* payload;
  size_t offset;  // of the header within the buffer
};

// True for the record types whose payload starts with a 32-bit object id
// (every binary record except the bare CAPI message; not the texts).
bool TraceRecordHasObjectId(uint16_t type);

// The 32-bit object id and the bytes behind it; false when the payload is
// too short to hold the id.
bool SplitObjectId(const TraceRecordView& record, uint32_t* id, const uint8_t** body, size_t* bodyLength);

class TraceRecordReader {
 public:
  TraceRecordReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

  // The next whole record; false when the bytes left do not form one.
  bool Next(TraceRecordView* record);

  // Bytes taken by the whole records handed out so far.
  size_t Consumed() const { return offset_; }
  // Bytes of an incomplete record at the end (0 when the buffer ended on a
  // record boundary and every record has been taken).
  size_t Remaining() const { return size_ - offset_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// The conversion behind tools/trace2pcap: every D-channel record (types 9
// and 10) of a raw trace dump becomes one Enhanced Packet Block of a pcapng
// file with one LAPD interface (link type 203), timestamps in milliseconds.
// The EPB direction says who sent the frame as the LAPD dissector reads it:
// "outbound" for user to network, "inbound" for network to user, so on a
// network-role line the directions of our own records flip.
enum class LapdRole { kUser, kNetwork };

struct PcapngConversion {
  bool ok = false;
  size_t frames = 0;   // packet blocks written
  size_t records = 0;  // records read, of any type
  std::string error;   // why the input was refused
};

PcapngConversion ConvertTraceToPcapng(const uint8_t* data, size_t size, LapdRole role, std::vector<uint8_t>* out);

// The same for the B-channel packet records (types 11 and 12: the frames a
// B2 protocol handed to its channel and got from it; a trace taken without
// the raw B-channel data flag) of one channel: the one whose records carry
// the object id `channel`, or for 0 the first B channel of the dump. The
// interface has link type USER0 (147), which tshark reads as LAPB (X.75)
// when told so with its user_dlts table; outbound is what our side sent.
PcapngConversion ConvertBChannelTraceToPcapng(const uint8_t* data, size_t size, uint32_t channel,
                                              std::vector<uint8_t>* out);

}  // namespace morvane
