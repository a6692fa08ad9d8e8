// ctest-labels: runtime mainroad
#include "morvane/orlune/tracerecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace morvane {
namespace {

// Writes one record as it lies in a trace stream, header first and payload right behind, with no
// padding. The header's length field is 16 bits wide, so a payload must stay within 65535 bytes
// for the length to match what is appended.
void AddRecord(std::vector<uint8_t>* stream, uint16_t type, uint32_t time, std::vector<uint8_t> payload) {
  uint8_t header[kTraceHeaderSize];
  EncodeTraceHeader(TraceRecordHeader{type, uint16_t(payload.size()), time}, header);
  stream->insert(stream->end(), header, header + kTraceHeaderSize);
  stream->insert(stream->end(), payload.begin(), payload.end());
}

// A D-channel record: the object id, then the frame.
void AddFrame(std::vector<uint8_t>* stream, uint16_t type, uint32_t time, std::vector<uint8_t> frame) {
  // The id's four bytes go lowest first, so SplitObjectId must read them back as 0x12345678. They
  // count towards the record's length: a 3-byte frame gives a payload of 7.
  std::vector<uint8_t> payload = {0x78, 0x56, 0x34, 0x12};
  payload.insert(payload.end(), frame.begin(), frame.end());
  AddRecord(stream, type, time, payload);
}

TEST(TraceRecord, HeaderIsLittleEndian) {
  uint8_t bytes[kTraceHeaderSize];
  // All eight header bytes differ, so a swapped byte or a field in the wrong place cannot pass by
  // chance.
  EncodeTraceHeader(TraceRecordHeader{0x0A09, 0x0302, 0xDDCCBBAA}, bytes);
  const uint8_t expected[] = {0x09, 0x0A, 0x02, 0x03, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
  const TraceRecordHeader back = DecodeTraceHeader(bytes);
  EXPECT_EQ(back.type, 0x0A09);
  EXPECT_EQ(back.length, 0x0302);
  EXPECT_EQ(back.time, 0xDDCCBBAAu);
}

// The ring writes headers at any byte offset; every field's high bits and
// each byte position must land where the stream format puts them.
TEST(TraceRecord, HeaderBytesAtAnyOffset) {
  // Values with the top bit set catch sign extension when the bytes are put together again, and
  // 0x00010000 catches a time cut to 16 bits.
  const TraceRecordHeader headers[] = {
      {0xFFFF, 0xFFFF, 0xFFFFFFFFu}, {0x8001, 0x0080, 0x80000001u}, {0, 0, 0}, {6, 255, 0x00010000u}};
  for (const TraceRecordHeader& header : headers) {
    // Offsets 0 to 7 cover every alignment within eight bytes. The last header ends at byte 15,
    // which leaves filler on both sides of it in the 24-byte buffer.
    for (size_t offset = 0; offset < 8; ++offset) {
      uint8_t buffer[24];
      std::memset(buffer, 0x5A, sizeof buffer);
      EncodeTraceHeader(header, buffer + offset);
      const uint8_t expected[] = {uint8_t(header.type),        uint8_t(header.type >> 8),
                                  uint8_t(header.length),      uint8_t(header.length >> 8),
                                  uint8_t(header.time),        uint8_t(header.time >> 8),
                                  uint8_t(header.time >> 16),  uint8_t(header.time >> 24)};
      EXPECT_EQ(0, std::memcmp(buffer + offset, expected, sizeof expected)) << "offset " << offset;
      for (size_t i = 0; i < sizeof buffer; ++i) {
        // Bytes outside the header must keep the 0x5A fill, otherwise encoding would damage the
        // neighbouring records in the ring.
        if (i < offset || i >= offset + kTraceHeaderSize) {
          EXPECT_EQ(buffer[i], 0x5A) << "byte " << i;
        }
      }
      const TraceRecordHeader back = DecodeTraceHeader(buffer + offset);
      EXPECT_EQ(back.type, header.type);
      EXPECT_EQ(back.length, header.length);
      EXPECT_EQ(back.time, header.time);
    }
  }
}

TEST(TraceRecord, ObjectIdTypes) {
  struct Case {
    uint16_t type;
    bool hasId;
  };
  const Case cases[] = {{TRACE_CAPI, false},    {TRACE_TEXT_API, false}, {TRACE_TEXT, false},     {TRACE_TEXT_MSG, false},
                        {TRACE_D_TX, true},     {TRACE_D_RX, true},      {TRACE_B_TX, true},      {TRACE_V21_RX, true},
                        {15, false},            {16, false},             {TRACE_SS7_RX, true},    {TRACE_NCCI_DISABLE, true},
                        {25, false},            {0xFFFF, false}};
  for (const Case& c : cases) EXPECT_EQ(TraceRecordHasObjectId(c.type), c.hasId) << c.type;
}

// The three records take 10, 8 and 15 bytes, so they end at 10, 18 and 33. Each case shows the
// reader a prefix of that stream: 9 bytes hold a full header but one of two payload bytes, and 28
// leave 10 bytes of the third record, so in both the last record stays unread.
TEST(TraceRecordReader, HandsOutWholeRecordsOnly) {
  std::vector<uint8_t> stream;
  AddRecord(&stream, TRACE_TEXT, 1, {'a', 0});
  AddRecord(&stream, TRACE_TEXT_MSG, 2, {});
  AddFrame(&stream, TRACE_D_RX, 3, {0x02, 0xFF, 0x03});

  struct Case {
    size_t size;
    int records;
    size_t remaining;
  };
  const Case cases[] = {
      {0, 0, 0}, {7, 0, 7}, {9, 0, 9}, {10, 1, 0}, {17, 1, 7}, {18, 2, 0}, {28, 2, 10}, {stream.size(), 3, 0},
  };
  for (const Case& c : cases) {
    TraceRecordReader reader(stream.data(), c.size);
    TraceRecordView view;
    int n = 0;
    while (reader.Next(&view)) ++n;
    EXPECT_EQ(n, c.records) << c.size;
    EXPECT_EQ(reader.Remaining(), c.remaining) << c.size;
    // The two counts must add up to the input size even after a failed Next, because callers drop
    // exactly Consumed() bytes and keep the rest.
    EXPECT_EQ(reader.Consumed() + reader.Remaining(), c.size);
  }

  TraceRecordReader reader(stream.data(), stream.size());
  TraceRecordView view;
  ASSERT_TRUE(reader.Next(&view));
  ASSERT_TRUE(reader.Next(&view));
  EXPECT_EQ(view.header.type, TRACE_TEXT_MSG);
  EXPECT_EQ(view.header.length, 0);
  // The offset is where the record's header starts, here just behind the first record's 8 + 2
  // bytes.
  EXPECT_EQ(view.offset, 10u);
  ASSERT_TRUE(reader.Next(&view));
  uint32_t id;
  const uint8_t* body;
  size_t length;
  ASSERT_TRUE(SplitObjectId(view, &id, &body, &length));
  EXPECT_EQ(id, 0x12345678u);
  EXPECT_EQ(std::vector<uint8_t>(body, body + length), std::vector<uint8_t>({0x02, 0xFF, 0x03}));
  EXPECT_FALSE(reader.Next(&view));

  // A null buffer counts as empty whatever size is passed with it, so nothing is left to read
  // either.
  TraceRecordReader none(nullptr, 100);
  EXPECT_FALSE(none.Next(&view));
  EXPECT_EQ(none.Remaining(), 0u);
}

// A consumer that keeps the unread tail and feeds the next block behind it,
// as the trace viewer does, sees the same records wherever the stream is cut.
TEST(TraceRecordReader, SameRecordsWhereverTheStreamIsCut) {
  std::vector<uint8_t> stream;
  // Record i carries i * 3 bytes of value i, so a payload can be checked from its own header
  // alone. Sizes run from 8 to 65 bytes, which makes the longer records span several blocks even
  // at the largest block size of 40.
  for (int i = 0; i < 20; ++i) AddRecord(&stream, uint16_t(i), uint32_t(i * 1000), std::vector<uint8_t>(i * 3, uint8_t(i)));

  for (size_t block = 1; block <= 40; ++block) {
    std::vector<uint8_t> tail;
    std::vector<TraceRecordHeader> seen;
    for (size_t at = 0; at < stream.size(); at += block) {
      tail.insert(tail.end(), stream.begin() + at, stream.begin() + std::min(stream.size(), at + block));
      // The reader is made anew for each block, since appending to the tail may move its storage.
      TraceRecordReader reader(tail.data(), tail.size());
      TraceRecordView view;
      while (reader.Next(&view)) {
        ASSERT_EQ(std::vector<uint8_t>(view.payload, view.payload + view.header.length),
                  std::vector<uint8_t>(view.header.length, uint8_t(view.header.type)));
        seen.push_back(view.header);
      }
      // Only whole records are dropped. A partial one moves to the front, and the next block
      // completes it.
      tail.erase(tail.begin(), tail.begin() + reader.Consumed());
    }
    ASSERT_EQ(seen.size(), 20u) << "block " << block;
    EXPECT_TRUE(tail.empty());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i].time, uint32_t(i * 1000));
  }
}

TEST(TraceRecordReader, ShortPayloadHasNoObjectId) {
  std::vector<uint8_t> stream;
  // Three bytes are one short of an object id. The record itself is whole, so Next accepts it and
  // only SplitObjectId refuses.
  AddRecord(&stream, TRACE_D_TX, 0, {1, 2, 3});
  TraceRecordReader reader(stream.data(), stream.size());
  TraceRecordView view;
  ASSERT_TRUE(reader.Next(&view));
  uint32_t id;
  const uint8_t* body;
  size_t length;
  EXPECT_FALSE(SplitObjectId(view, &id, &body, &length));
}

// ---------------------------------------------------------------------------
// pcapng conversion, checked with a reader of our own.

struct Block {
  uint32_t type;
  std::vector<uint8_t> body;
};

// The top byte is widened to unsigned before the shift, since as an int a value of 0x80 or more
// would run into the sign bit.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Walks the file by each block's total length, which covers the whole block including its 12 bytes
// of framing. The total must be a multiple of 4 and stand the same at both ends.
std::vector<Block> Blocks(const std::vector<uint8_t>& file) {
  std::vector<Block> blocks;
  size_t at = 0;
  while (at < file.size()) {
    EXPECT_GE(file.size() - at, 12u);
    const uint32_t total = Get32(&file[at + 4]);
    EXPECT_EQ(total % 4, 0u);
    EXPECT_LE(at + total, file.size());
    EXPECT_EQ(Get32(&file[at + total - 4]), total);
    blocks.push_back(Block{Get32(&file[at]), std::vector<uint8_t>(file.begin() + at + 8, file.begin() + at + total - 4)});
    at += total;
  }
  return blocks;
}

struct Packet {
  uint64_t time;
  std::vector<uint8_t> frame;
  uint32_t flags;
};

// Takes the body of a packet block: the time as two words with the high one first, the captured
// and original lengths, the frame from byte 20, then the options. Equal lengths mean that no frame
// was cut short.
Packet ParsePacket(const Block& block) {
  const uint8_t* b = block.body.data();
  Packet packet;
  packet.time = uint64_t(Get32(b + 4)) << 32 | Get32(b + 8);
  const uint32_t length = Get32(b + 12);
  EXPECT_EQ(Get32(b + 16), length);
  packet.frame.assign(b + 20, b + 20 + length);
  // Options start at the next multiple of 4 behind the frame: a 3-byte frame puts them at 24, an
  // 8-byte one at 28.
  size_t at = 20 + (length + 3) / 4 * 4;
  // Stays all ones when no flags option is found, which matches neither direction value the test
  // expects.
  packet.flags = 0xFFFFFFFF;
  while (at + 4 <= block.body.size()) {
    const uint16_t code = Get16(b + at), optLength = Get16(b + at + 2);
    if (code == 0) break;
    if (code == 2 && optLength == 4) packet.flags = Get32(b + at + 4);
    at += 4 + (optLength + 3) / 4 * 4;
  }
  return packet;
}

TEST(TraceToPcapng, OneLapdInterfaceAndOnePacketPerDChannelRecord) {
  std::vector<uint8_t> stream;
  AddRecord(&stream, TRACE_TEXT, 10, {'x', 0});
  // This time lies just below the 32-bit limit. The later records have 11, 12 and 0x10, so the
  // clock wraps exactly once and the last frame must come out at 0x100000010.
  AddFrame(&stream, TRACE_D_TX, 0xFFFFFFF0, {0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF});
  AddRecord(&stream, TRACE_CAPI, 11, std::vector<uint8_t>(12, 0));
  AddFrame(&stream, TRACE_B_TX, 12, {1, 2, 3});
  AddFrame(&stream, TRACE_D_RX, 0x00000010, {0x02, 0xFF, 0x03});  // after the 32-bit wrap

  // The role only swaps the direction flags of the two frames; blocks, times and frame bytes must
  // be the same for both.
  for (LapdRole role : {LapdRole::kUser, LapdRole::kNetwork}) {
    std::vector<uint8_t> file;
    const PcapngConversion result = ConvertTraceToPcapng(stream.data(), stream.size(), role, &file);
    ASSERT_TRUE(result.ok) << result.error;
    // Only D-channel records become packets, but every record read is counted.
    EXPECT_EQ(result.frames, 2u);
    EXPECT_EQ(result.records, 5u);

    const std::vector<Block> blocks = Blocks(file);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].type, 0x0A0D0D0Au);
    EXPECT_EQ(Get32(blocks[0].body.data()), 0x1A2B3C4Du);
    ASSERT_EQ(blocks[1].type, 1u);
    EXPECT_EQ(Get16(blocks[1].body.data()), 203);
    // if_tsresol 3: milliseconds.
    EXPECT_EQ(std::vector<uint8_t>(blocks[1].body.begin() + 8, blocks[1].body.begin() + 13),
              std::vector<uint8_t>({9, 0, 1, 0, 3}));

    ASSERT_EQ(blocks[2].type, 6u);
    ASSERT_EQ(blocks[3].type, 6u);
    const Packet sent = ParsePacket(blocks[2]);
    const Packet received = ParsePacket(blocks[3]);
    EXPECT_EQ(sent.frame, std::vector<uint8_t>({0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF}));
    EXPECT_EQ(received.frame, std::vector<uint8_t>({0x02, 0xFF, 0x03}));
    EXPECT_EQ(sent.time, 0xFFFFFFF0ull);
    EXPECT_EQ(received.time, 0x100000010ull);
    const bool user = role == LapdRole::kUser;
    EXPECT_EQ(sent.flags, user ? 2u : 1u);
    EXPECT_EQ(received.flags, user ? 1u : 2u);
  }
}

TEST(TraceToPcapng, RefusesMalformedInput) {
  std::vector<uint8_t> good;
  // This record is 8 + 4 + 3 = 15 bytes long, the figure behind the offsets and sizes in the
  // messages below.
  AddFrame(&good, TRACE_D_TX, 1, {0x00, 0x81, 0x7F});

  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    bool ok;
    const char* error;
  };
  std::vector<uint8_t> cutHeader = good;
  cutHeader.insert(cutHeader.end(), {9, 0, 4});
  std::vector<uint8_t> cutPayload = good;
  cutPayload.pop_back();
  std::vector<uint8_t> noId;
  AddRecord(&noId, TRACE_D_RX, 1, {1, 2});
  std::vector<uint8_t> huge;
  AddRecord(&huge, TRACE_TEXT, 1, {});
  // Bytes 2 and 3 are the length field. With the 8-byte header the record would need 65543 bytes.
  huge[2] = huge[3] = 0xFF;  // claims 65535 payload bytes

  const Case cases[] = {
      {"empty dump", {}, true, ""},
      {"one frame", good, true, ""},
      {"cut in a header", cutHeader, false, "truncated record at offset 15: 3 bytes left"},
      {"cut in a payload", cutPayload, false, "truncated record at offset 0: 14 bytes left, a whole record needs 15"},
      {"D record without id", noId, false, "D-channel record of 2 bytes has no object id"},
      {"length beyond the end", huge, false, "a whole record needs 65543"},
  };
  for (const Case& c : cases) {
    // The byte already in the output shows whether a failed conversion touched it. In the header
    // case a good record comes before the broken one, and still nothing of it may be written.
    std::vector<uint8_t> file = {0xEE};
    const PcapngConversion result = ConvertTraceToPcapng(c.input.data(), c.input.size(), LapdRole::kUser, &file);
    EXPECT_EQ(result.ok, c.ok) << c.what;
    EXPECT_NE(result.error.find(c.error), std::string::npos) << c.what << ": " << result.error;
    if (!c.ok) {
      EXPECT_EQ(file, std::vector<uint8_t>({0xEE})) << c.what << ": output untouched";
    }
  }
}

}  // namespace
}  // namespace morvane
