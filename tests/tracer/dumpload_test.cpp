// ctest-labels: tracer
// Loading raw trace dumps: with and without the header record, header
// lengths at and past the ends, short files, records across the 32 KB read
// blocks, and a second load that replaces the first.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/host_process.h"
#include "tests/tracer/trace_stream.h"
#include "tracer/capturestore.h"
#include "tracer/dumploader.h"

namespace tracer {
namespace {

using testing::AppendRecord;
using testing::AppendText;
using testing::Bytes;

// Binary mode keeps octets such as 0x0A unchanged. The stream closes on return, so the file is
// complete before a load opens it, and an existing file is overwritten.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Copies every record out for comparison by value. A record is 8 header octets plus the payload
// length from octets 2 and 3, low octet first: 25 00 means 8 + 37 = 45 octets.
std::vector<Bytes> Stored(const CaptureStore& store) {
  std::vector<Bytes> records;
  for (uint32_t n = 0; n < store.GetCount(); ++n) {
    const uint8_t* r = store.GetRecord(n);
    records.emplace_back(r, r + 8 + (r[2] | r[3] << 8));
  }
  return records;
}

// Builds a header record whose length field matches its payload, so Header(37) is 45 octets long.
// The 0xEE filler would spoil the result if it were read as records.
Bytes Header(uint16_t length) {
  Bytes header = {0xFF, 0xFF, uint8_t(length), uint8_t(length >> 8), 0, 0, 0, 0};
  header.insert(header.end(), length, 0xEE);
  return header;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DumpLoadTest, TheTableOfDumps) {
  Bytes records;
  AppendText(records, 1, "one");
  AppendText(records, 2, "two");
  const auto two = testing::SplitRecords(records);
  // Built by hand because Header cannot produce a length that disagrees with its content. Records
  // would begin at 8 + 65535, past the end, so none are expected.
  Bytes longHeader = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};  // header length 65535, file far shorter
  longHeader.insert(longHeader.end(), records.begin(), records.end());
  Bytes truncated = records;
  // The last record now announces two octets more than the file holds.
  truncated.resize(truncated.size() - 2);
  struct Case {
    const char* name;
    Bytes file;
    std::vector<Bytes> expected;
  };
  const std::vector<Case> cases = {
      {"without header", records, two},
      {"header length 0: records from offset 8", Concat(Header(0), records), two},
      {"header with payload", Concat(Header(37), records), two},
      {"header length past the end", longHeader, {}},
      {"empty file", {}, {}},
      {"under 8 bytes, from offset 0", Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00}, {}},
      {"a record of exactly 8 bytes, no header", Bytes{6, 0, 0, 0, 1, 0, 0, 0}, {Bytes{6, 0, 0, 0, 1, 0, 0, 0}}},
      {"a truncated tail stays unseen", truncated, {two[0]}},
  };
  const std::string dir = morvane::testing_support::ScratchDir();
  for (const Case& c : cases) {
    const std::string path = dir + "/dump.bin";
    WriteFile(path, c.file);
    CaptureStore store;
    // An empty, short or truncated file still counts as loaded; the result is true even when no
    // record is stored.
    EXPECT_TRUE(LoadDump(path, store)) << c.name;
    EXPECT_EQ(Stored(store), c.expected) << c.name;
  }
}

// Text lengths run from 90 to 96 and the letters change, so a lost, doubled or shifted record
// shows in the comparison. The stream goes on past three blocks, so later boundaries are crossed
// too.
TEST(DumpLoadTest, ARecordAcrossThe32KBoundaryIsStoredOnce) {
  Bytes stream;
  uint32_t time = 0;
  while (stream.size() < 32768 - 50) {
    AppendText(stream, time, std::string(90 + time % 7, char('a' + time % 26)));
    ++time;
  }
  // This one starts before and ends after the boundary of the first block.
  AppendText(stream, time++, std::string(200, 'B'));
  while (stream.size() < 3 * 32768 + 100) AppendText(stream, time++, std::string(333, 'c'));
  const std::string path = morvane::testing_support::ScratchDir() + "/big.bin";
  // The empty header puts 8 octets in front, so each record lies 8 octets further on in the file
  // than in the stream.
  WriteFile(path, Concat(Header(0), stream));
  CaptureStore store;
  ASSERT_TRUE(LoadDump(path, store));
  EXPECT_EQ(Stored(store), testing::SplitRecords(stream));
}

TEST(DumpLoadTest, ASecondLoadReplacesTheFirstAndAMissingFileEmpties) {
  const std::string dir = morvane::testing_support::ScratchDir();
  Bytes first, second;
  AppendText(first, 1, "first");
  AppendText(first, 2, "first again");
  AppendText(second, 3, "second");
  WriteFile(dir + "/a.bin", first);
  WriteFile(dir + "/b.bin", second);
  CaptureStore store;
  ASSERT_TRUE(LoadDump(dir + "/a.bin", store));
  ASSERT_TRUE(LoadDump(dir + "/b.bin", store));
  EXPECT_EQ(Stored(store), testing::SplitRecords(second));
  // The store still holds the second dump here, so the count of 0 below shows that the failed load
  // emptied it.
  EXPECT_FALSE(LoadDump(dir + "/missing.bin", store));
  EXPECT_EQ(store.GetCount(), 0u);
}

TEST(DumpLoadTest, AProfileAppliesToLoadedRecords) {
  Bytes stream;
  AppendText(stream, 1, "kept");
  AppendRecord(stream, 1, 2, {0x01});  // no table row: dropped under a profile
  const std::string path = morvane::testing_support::ScratchDir() + "/mask.bin";
  WriteFile(path, stream);
  CaptureStore store;
  store.ClearMask();
  // RecordIndex looks at the record at the start of the stream, the text. The mask must be set
  // before the load, which filters records as they come in and must leave the mask as it is.
  store.SetMaskBit(CaptureStore::RecordIndex(stream.data(), stream.size()));
  ASSERT_TRUE(LoadDump(path, store));
  EXPECT_EQ(Stored(store), std::vector<Bytes>{testing::SplitRecords(stream)[0]});
}

}  // namespace
}  // namespace tracer
