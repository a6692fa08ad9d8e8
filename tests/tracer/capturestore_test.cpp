// ctest-labels: tracer
// The capture store: reassembly across pieces cut anywhere, the filter
// mask by message table row, the chunk chain and the lookup by position,
// and the records too long for the reassembly buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/tracer/trace_stream.h"
#include "tracer/capturestore.h"

namespace tracer {
namespace {

using testing::AppendRecord;
using testing::AppendText;
using testing::Bytes;

// A stream of mixed kinds and sizes: texts, a CAPI message, D-channel
// frames, a record of kind 1 and an empty payload.
Bytes MixedStream() {
  Bytes stream;
  AppendText(stream, 1, "Manu: Halvern Telekommunikation");
  // CONNECT_REQ (command 0x02, subcommand 0x80): a CAPI 2.0 message.
  AppendRecord(stream, 0, 2, {0x0C, 0x00, 0x01, 0x00, 0x02, 0x80, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00});
  AppendRecord(stream, 9, 3, {0x11, 0x22, 0x33, 0x44, 0x00, 0x01, 0x7F});
  AppendRecord(stream, 1, 4, {0xAA});
  AppendRecord(stream, 10, 5, {});
  AppendText(stream, 6, std::string(300, 'x'));
  return stream;
}

std::vector<Bytes> Stored(const CaptureStore& store) {
  std::vector<Bytes> records;
  for (uint32_t n = 0; n < store.GetCount(); ++n) {
    const uint8_t* r = store.GetRecord(n);
    records.emplace_back(r, r + 8 + (r[2] | r[3] << 8));
  }
  return records;
}

TEST(CaptureStoreTest, AStreamCutAtEveryOffsetGivesTheSameRecords) {
  const Bytes stream = MixedStream();
  const auto expected = testing::SplitRecords(stream);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    CaptureStore store;
    const uint16_t first = store.Append(stream.data(), cut);
    const uint16_t second = store.Append(stream.data() + cut, stream.size() - cut);
    EXPECT_EQ(size_t(first) + second, expected.size()) << "cut at " << cut;
    EXPECT_EQ(Stored(store), expected) << "cut at " << cut;
  }
}

TEST(CaptureStoreTest, OctetByOctetGivesTheSameRecords) {
  const Bytes stream = MixedStream();
  CaptureStore store;
  for (uint8_t octet : stream) store.Append(&octet, 1);
  EXPECT_EQ(Stored(store), testing::SplitRecords(stream));
}

TEST(CaptureStoreTest, RecordsWithoutTableRowAreKeptOnlyUnderTheInitialMask) {
  Bytes stream;
  AppendRecord(stream, 1, 1, {0x01});                                          // category 0xF001: no row
  AppendRecord(stream, 0, 2, {0x08, 0x00, 0x01, 0x00, 0x77, 0x77, 0x01, 0x00});  // command word in no row
  AppendText(stream, 3, "text");
  EXPECT_EQ(CaptureStore::RecordIndex(stream.data(), stream.size()), CaptureStore::kNoRowIndex);

  CaptureStore store;
  EXPECT_EQ(store.Append(stream.data(), stream.size()), 3);

  // A profile sets only bits of table rows: here the general texts.
  const size_t textRow = CaptureStore::RecordIndex(stream.data() + 25, stream.size() - 25);
  ASSERT_LT(textRow, CaptureStore::kNoRowIndex);
  store.ClearMask();
  store.SetMaskBit(textRow);
  EXPECT_EQ(store.Append(stream.data(), stream.size()), 1) << "only the text is kept";
  EXPECT_EQ(store.GetCount(), 4u);

  store.Clear();
  EXPECT_EQ(store.GetCount(), 0u);
  EXPECT_EQ(store.Append(stream.data(), stream.size()), 1) << "Clear keeps the mask";
  EXPECT_TRUE(store.MaskBit(textRow));
  EXPECT_FALSE(store.MaskBit(CaptureStore::kNoRowIndex));
}

TEST(CaptureStoreTest, ClearDropsTheReassemblyTail) {
  Bytes stream;
  AppendText(stream, 1, "first");
  CaptureStore store;
  store.Append(stream.data(), 5);  // a header cut short
  store.Clear();
  EXPECT_EQ(store.Append(stream.data(), stream.size()), 1);
  EXPECT_EQ(Stored(store), testing::SplitRecords(stream));
}

TEST(CaptureStoreTest, ChunksFillAndLookupByPositionCrossesThem) {
  // Records of 8 + 1000 octets: 14 fit a chunk of 14336, the 15th starts
  // the next one; then the largest record that the buffer can complete.
  Bytes stream;
  for (uint32_t i = 0; i < 40; ++i) AppendRecord(stream, 6, i, Bytes(1000, uint8_t(i)));
  AppendRecord(stream, 6, 40, Bytes(CaptureStore::kReassemblySize - 8, 0x5A));
  CaptureStore store;
  for (size_t at = 0; at < stream.size(); at += 4096) store.Append(stream.data() + at, std::min<size_t>(4096, stream.size() - at));
  ASSERT_EQ(store.GetCount(), 41u);
  const auto expected = testing::SplitRecords(stream);
  for (uint32_t n : {0u, 13u, 14u, 15u, 27u, 28u, 39u, 40u}) {
    const uint8_t* r = store.GetRecord(n);
    ASSERT_NE(r, nullptr) << n;
    EXPECT_EQ(0, std::memcmp(r, expected[n].data(), expected[n].size())) << n;
  }
  EXPECT_EQ(store.GetRecord(41), nullptr);
  EXPECT_EQ(store.GetRecord(0xFFFFFFFF), nullptr);
}

// A record longer than the reassembly buffer never completes: it is
// dropped, also when it arrives over several calls, and what follows it is
// stored.
TEST(CaptureStoreTest, AnOverLongRecordIsSkippedAndTheRecordsBehindItStored) {
  struct Case {
    const char* name;
    size_t payload;
    size_t piece;
  };
  const Case cases[] = {
      {"one past the buffer, in one piece", CaptureStore::kReassemblySize - 7, 1 << 20},
      {"L 0xFFFF in 32 KB blocks", 0xFFFF, 32768},
      {"L 0xFFFF in 1000-octet pieces", 0xFFFF, 1000},
      {"L 0xFFFF octet by octet", 0xFFFF, 1},
  };
  for (const Case& c : cases) {
    Bytes stream;
    AppendText(stream, 1, "before");
    AppendRecord(stream, 6, 2, Bytes(c.payload, 0x41));
    AppendText(stream, 3, "after");
    AppendText(stream, 4, "last");
    CaptureStore store;
    for (size_t at = 0; at < stream.size(); at += c.piece)
      store.Append(stream.data() + at, std::min(c.piece, stream.size() - at));
    const auto all = testing::SplitRecords(stream);
    EXPECT_EQ(Stored(store), (std::vector<Bytes>{all[0], all[2], all[3]})) << c.name;
  }
}

TEST(CaptureStoreTest, FilterItemTextNamesCategoriesAndMessages) {
  uint16_t code = 0;
  std::string text;
  ASSERT_TRUE(CaptureStore::FilterItemText(0, &code, &text));
  EXPECT_EQ(code, 0xF002);
  EXPECT_EQ(text, "CAPI Statusmeldungen\n");
  ASSERT_TRUE(CaptureStore::FilterItemText(6, &code, &text));
  EXPECT_EQ(code, 0xF008);
  EXPECT_EQ(text, "Interne Nachrichten\n");
  ASSERT_TRUE(CaptureStore::FilterItemText(7, &code, &text));
  EXPECT_LT(code, 0xF000);
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(CaptureStore::FilterItemText(CaptureStore::kNoRowIndex, &code, &text));
  EXPECT_EQ(code, 0xFFFF);
}

}  // namespace
}  // namespace tracer
