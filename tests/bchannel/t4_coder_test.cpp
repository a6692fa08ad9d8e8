// ctest-labels: t30 bchannel
// The page coders on their own: pages through each encoder and back through
// the decoder, the fill rules of an encoder whose data come late (fill only
// in front of an EOL; none at all with ECM or T.6), the minimum line length
// and K, and the decoder against hostile lines (positions past the width,
// vertical modes left of the edge, too many changes, invalid codes, data
// after the end of the block).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/bchannel/t4coder.h"
#include "tests/bchannel/line_audio.h"
#include "tests/bchannel/t4_page.h"

namespace morvane {
namespace {

using testing_support::BitWriter;
using testing_support::ChangesOf;
using testing_support::Coder;
using testing_support::CoderName;
using testing_support::Decode;
using testing_support::Decoded;
using testing_support::DriverHeapTest;
using testing_support::Encode;
using testing_support::MhLines;
using testing_support::NewEncoder;
using testing_support::Page;
using testing_support::PageSource;
using testing_support::PutMhRow;
using testing_support::PutMhRun;
using testing_support::ReadAll;
using testing_support::RowsOfRecords;
using testing_support::TableOf;

class T4CoderTest : public DriverHeapTest {};

void ExpectSameRows(const Page& want, const Page& got, const std::string& what) {
  ASSERT_EQ(got.rows.size(), want.rows.size()) << what;
  for (size_t y = 0; y < want.rows.size(); ++y) {
    ASSERT_EQ(ChangesOf(got.rows[y]), ChangesOf(want.rows[y])) << what << ": row " << y;
  }
}

// Bit offsets just after every EOL (eleven zeros or more, then a 1).
std::vector<size_t> EolEnds(const std::vector<uint8_t>& data) {
  std::vector<size_t> ends;
  unsigned zeros = 0;
  for (size_t i = 0; i < data.size() * 8; ++i) {
    const unsigned bit = (data[i / 8] >> (7 - i % 8)) & 1;
    if (bit == 0) {
      ++zeros;
      continue;
    }
    if (zeros >= 11) ends.push_back(i + 1);
    zeros = 0;
  }
  return ends;
}

unsigned BitAt(const std::vector<uint8_t>& data, size_t i) { return (data[i / 8] >> (7 - i % 8)) & 1; }

struct RoundTrip {
  Coder coder;
  uint16_t width;
  const char* page;
  uint16_t minimumLine;
  uint16_t k;
  size_t piece;
};

Page MakePage(const std::string& kind, uint16_t width) {
  if (kind == "dots") return testing_support::RandomDots(width, 40, 10, width);
  if (kind == "dense") return testing_support::RandomDots(width, 12, 50, width + 1);
  if (kind == "black") return testing_support::BlackLines(width, 30);
  return testing_support::WhitePage(width, 9);
}

TEST_F(T4CoderTest, PagesComeBackThroughEachEncoderAndTheDecoder) {
  const RoundTrip cases[] = {
      {Coder::kMH, 1728, "dots", 0, 2, 61},    {Coder::kMH, 2048, "black", 12, 2, 1},
      {Coder::kMH, 2432, "dense", 0, 2, 4096}, {Coder::kMH, 1728, "white", 30, 2, 7},
      {Coder::kMR, 1728, "dots", 0, 2, 61},    {Coder::kMR, 2048, "black", 0, 4, 3},
      {Coder::kMR, 2432, "dense", 9, 4, 512},  {Coder::kMR, 1728, "white", 0, 1, 61},
      {Coder::kT6, 1728, "dots", 0, 0, 61},    {Coder::kT6, 2048, "black", 0, 0, 1},
      {Coder::kT6, 2432, "dense", 0, 0, 100},  {Coder::kT6, 1728, "white", 0, 0, 61},
      {Coder::kMH, 4864, "dots", 0, 2, 61},    {Coder::kT6, 4864, "dots", 0, 0, 61},
  };
  for (const RoundTrip& c : cases) {
    const std::string what = std::string(CoderName(c.coder)) + " " + c.page + " " + std::to_string(c.width);
    const Page page = MakePage(c.page, c.width);
    const std::vector<uint8_t> coded = Encode(c.coder, MhLines(page), c.width, c.minimumLine, c.k);
    const Decoded d = Decode(TableOf(c.coder), c.width, coded, c.piece);
    EXPECT_EQ(d.lines, page.rows.size()) << what;
    EXPECT_EQ(d.goodLines, page.rows.size()) << what;
    EXPECT_EQ(d.qualityReports, 1) << what;
    ExpectSameRows(page, RowsOfRecords(d.records, c.width), what);
  }
}

TEST_F(T4CoderTest, MinimumLineLengthPadsAWhiteLineBeforeItsEol) {
  const Page page = testing_support::WhitePage(1728, 1);
  const std::vector<uint8_t> coded = Encode(Coder::kMH, MhLines(page), 1728, 12);
  // EOL with four fill bits, then the line (make-up 1728, white 0, zero
  // bits to the byte) padded to 12 bytes, then its EOL and five more.
  const std::vector<uint8_t> line = {0x4D, 0x9A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(coded.size(), 2u + line.size() + 1);
  EXPECT_EQ(coded[0], 0x00);
  EXPECT_EQ(coded[1], 0x01);
  EXPECT_EQ(std::vector<uint8_t>(coded.begin() + 2, coded.begin() + 14), line);
  EXPECT_EQ(coded[14], 0x01);
  EXPECT_EQ(EolEnds(coded).size(), 2u + 5u) << "the first EOL, the line's EOL and five more for RTC";
}

TEST_F(T4CoderTest, TwoDimensionalEncoderSendsAOneDimensionalLineEveryKLines) {
  const Page page = testing_support::RandomDots(1728, 10, 5, 3);
  for (uint16_t k : {2, 4}) {
    const std::vector<uint8_t> coded = Encode(Coder::kMR, MhLines(page), 1728, 0, k);
    const std::vector<size_t> eols = EolEnds(coded);
    ASSERT_EQ(eols.size(), page.rows.size() + 1 + 5);
    // The tag bit after the EOL before line n.
    for (size_t n = 0; n < page.rows.size(); ++n) {
      EXPECT_EQ(BitAt(coded, eols[n]), n % k == 0 ? 1u : 0u) << "K " << k << " line " << n;
    }
  }
}

// Data that come late: without ECM the encoder fills the buffer with zeros,
// and those may only stand in front of an EOL; zeros after an EOL would run
// into the next line's codes.
TEST_F(T4CoderTest, UnderrunFillGoesOnlyInFrontOfAnEol) {
  const Page page = testing_support::RandomDots(1728, 20, 8, 11);
  for (Coder coder : {Coder::kMH, Coder::kMR}) {
    PageSource source(MhLines(page));
    source.piece = 40;
    source.gaps = {0, 2, 3, 7, 12, 13, 14, 20};
    RefPtr<EncodeHelper> encoder(NewEncoder(coder, 0, 2, 1728, source));
    std::vector<size_t> reads;
    const std::vector<uint8_t> coded = ReadAll(*encoder, 64, &reads);
    // Every read but the last (the page's end) is full.
    for (size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i], 64u) << "read " << i;
    EXPECT_TRUE(DebugLineContains("EncodeHelper::ReadData: Data underrun"));
    const Decoded d = Decode(TableOf(coder), 1728, coded);
    EXPECT_EQ(d.lines, page.rows.size()) << CoderName(coder);
    EXPECT_EQ(d.goodLines, page.rows.size()) << CoderName(coder);
    ExpectSameRows(page, RowsOfRecords(d.records, 1728), CoderName(coder));
    // The bit after every EOL starts a line (MH: a white run code never
    // starts with eight zeros) or is the tag bit; fill would put zeros there.
    const std::vector<size_t> eols = EolEnds(coded);
    ASSERT_GT(eols.size(), 6u);
    for (size_t n = 0; n + 6 < eols.size(); ++n) {  // the last six are RTC
      const size_t end = eols[n];
      unsigned zeros = 0;
      for (size_t i = end + (coder == Coder::kMR ? 1 : 0); i < end + 8; ++i) zeros += BitAt(coded, i) == 0;
      EXPECT_LT(zeros, 7u) << CoderName(coder) << ": zeros after the EOL ending at bit " << end;
    }
  }
}

// With ECM (and always in T.6, which has no EOL) nothing is filled: the
// read ends early and the page's bytes are exactly those without a gap.
TEST_F(T4CoderTest, UnderrunWithEcmOrT6EndsTheReadEarlyWithoutFill) {
  const Page page = testing_support::RandomDots(2048, 16, 6, 5);
  struct Case {
    Coder coder;
    bool ecm;
  };
  for (const Case c : {Case{Coder::kMH, true}, Case{Coder::kMR, true}, Case{Coder::kT6, true},
                       Case{Coder::kT6, false}}) {
    const std::string what = std::string(CoderName(c.coder)) + (c.ecm ? " ECM" : "");
    const std::vector<uint8_t> whole = Encode(c.coder, MhLines(page), 2048);
    PageSource source(MhLines(page));
    source.piece = 50;
    source.gaps = {0, 1, 4, 9, 10};
    RefPtr<EncodeHelper> encoder(NewEncoder(c.coder, 0, 2, 2048, source));
    encoder->SetEcm(c.ecm);
    std::vector<size_t> reads;
    const std::vector<uint8_t> coded = ReadAll(*encoder, 256, &reads);
    EXPECT_EQ(coded, whole) << what;
    size_t shortReads = 0;
    for (size_t n : reads) shortReads += n < 256;
    EXPECT_GE(shortReads, source.gaps.size()) << what << ": every gap ends a read early";
    EXPECT_TRUE(encoder->PageComplete()) << what;
  }
}

TEST_F(T4CoderTest, PageCompleteOnlyAfterTheLastByteWasRead) {
  PageSource source(MhLines(testing_support::WhitePage(1728, 3)));
  RefPtr<EncodeHelper> encoder(NewEncoder(Coder::kT6, 0, 2, 1728, source));
  encoder->SetEcm(true);
  uint8_t byte;
  size_t total = 0;
  while (!encoder->PageComplete()) {
    ASSERT_EQ(encoder->ReadData(&byte, 1), 1u);
    ASSERT_LT(++total, 100u);
  }
  EXPECT_EQ(encoder->ReadData(&byte, 1), 0u);
}

// ---------------------------------------------------------------------------
// The decoder against hostile lines

struct Hostile {
  const char* name;
  Coder coder;
  uint16_t width;
  std::vector<uint8_t> firstRow;             // coded one-dimensionally, a good line
  std::function<void(BitWriter&)> second;    // the line under test
  bool secondGood;
};

std::vector<uint8_t> RowWithBlack(uint16_t width, uint16_t from, uint16_t to) {
  std::vector<uint8_t> row(width, 0);
  std::fill(row.begin() + from, row.begin() + to, 1);
  return row;
}

// A change at each of the first `changes` pixels; the last colour runs to
// the edge.
std::vector<uint8_t> Alternating(uint16_t width, uint16_t changes) {
  std::vector<uint8_t> row(width, uint8_t(changes % 2));
  for (uint16_t x = 0; x < changes; ++x) row[x] = uint8_t((x + 1) % 2);
  return row;
}

TEST_F(T4CoderTest, HostileLinesCountBadAndRepeatTheLineBefore) {
  const auto row100 = RowWithBlack(1728, 100, 200);  // changes 100, 200, width
  const Hostile cases[] = {
      {"make-ups that wrap a 16-bit position to the width", Coder::kMH, 1728, row100,
       [](BitWriter& w) {
         for (int i = 0; i < 26; ++i) w.Put(kT4WhiteMakeup[39]);  // 26 x 2560 = 65536 + 1024
         PutMhRun(w, 704, 0);
       },
       false},
      {"runs past the width", Coder::kMH, 1728, row100,
       [](BitWriter& w) {
         PutMhRun(w, 1700, 0);
         PutMhRun(w, 100, 1);
       },
       false},
      {"an invalid code", Coder::kMH, 1728, row100, [](BitWriter& w) { w.Put(0x001, 9); }, false},
      {"a short line (its last colour runs to the edge)", Coder::kMH, 1728, row100, [](BitWriter& w) { PutMhRun(w, 5, 0); }, true},
      {"VL3 left of the line start", Coder::kMR, 1728, RowWithBlack(1728, 1, 50),
       [](BitWriter& w) {
         w.Put(0, 1);                // tag: two-dimensional
         w.Put(kT4Vertical[3 - 3]);  // b1 = 1: a1 = -2
       },
       false},
      {"VR3 past the width", Coder::kMR, 1728, row100,
       [](BitWriter& w) {
         w.Put(0, 1);
         w.Put(kT4Vertical[3]);      // V0: 100
         w.Put(kT4Vertical[3]);      // V0: 200
         w.Put(kT4Vertical[3 + 3]);  // b1 = width: a1 = width + 3
       },
       false},
      {"a good two-dimensional line", Coder::kMR, 1728, row100,
       [](BitWriter& w) {
         w.Put(0, 1);
         w.Put(kT4Vertical[3 + 1]);  // VR1: 101
         w.Put(kT4Vertical[3 - 1]);  // VL1: 199
         w.Put(kT4Vertical[3]);      // V0: width
       },
       true},
      {"an EOL inside a horizontal pair", Coder::kMR, 1728, row100,
       [](BitWriter& w) {
         w.Put(0, 1);
         w.Put(kT4HorizontalCode);
         PutMhRun(w, 10, 0);
       },
       false},
      {"an EOL after a make-up run", Coder::kMH, 1728, row100, [](BitWriter& w) { w.Put(kT4WhiteMakeup[640 / 64 - 1]); },
       false},
      {"T.6: VR3 past the width", Coder::kT6, 1728, row100,
       [](BitWriter& w) {
         w.Put(kT4Vertical[3]);
         w.Put(kT4Vertical[3]);
         w.Put(kT4Vertical[3 + 3]);
       },
       false},
      {"T.6: make-ups past the width", Coder::kT6, 1728, row100,
       [](BitWriter& w) {
         w.Put(kT4HorizontalCode);
         for (int i = 0; i < 26; ++i) w.Put(kT4WhiteMakeup[39]);
         PutMhRun(w, 704, 0);
         PutMhRun(w, 0, 1);
       },
       false},
      {"2491 changes and the width", Coder::kMH, 4864, Alternating(4864, 10),
       [](BitWriter& w) { PutMhRow(w, Alternating(4864, 2491)); }, true},
      {"2492 changes and the width", Coder::kMH, 4864, Alternating(4864, 10),
       [](BitWriter& w) { PutMhRow(w, Alternating(4864, 2492)); }, false},
      {"T.6: 2492 changes and the width", Coder::kT6, 4864, Alternating(4864, 10),
       [](BitWriter& w) {
         // Horizontal pairs of single pixels from the left edge.
         for (int i = 0; i < 1246; ++i) {
           w.Put(kT4HorizontalCode);
           PutMhRun(w, i == 0 ? 0 : 1, 0);
           PutMhRun(w, 1, 1);
         }
         w.Put(kT4HorizontalCode);
         PutMhRun(w, 1, 0);
         PutMhRun(w, 4864 - 2492, 1);
       },
       false},
  };
  for (const Hostile& c : cases) {
    BitWriter w;
    if (c.coder == Coder::kT6) {
      // The first line horizontally, then the line under test, then EOFB.
      uint32_t previous = 0;
      const auto changes = ChangesOf(c.firstRow);
      for (size_t i = 0; i < changes.size(); i += 2) {
        const uint16_t a1 = changes[i];
        const uint16_t a2 = i + 1 < changes.size() ? changes[i + 1] : c.width;
        w.Put(kT4HorizontalCode);
        PutMhRun(w, a1 - previous, 0);
        PutMhRun(w, a2 - a1, 1);
        previous = a2;
      }
      c.second(w);
      w.Put(1, 12);
      w.Put(1, 12);
    } else {
      w.Put(1, 12);
      if (c.coder == Coder::kMR) w.Put(1, 1);
      PutMhRow(w, c.firstRow);
      w.Put(1, 12);
      c.second(w);
      w.Put(1, 12);
      if (c.coder == Coder::kMR) w.Put(1, 1);
    }
    w.Align();
    const Decoded d = Decode(TableOf(c.coder), c.width, w.Bytes());
    EXPECT_EQ(d.lines, 2u) << c.name;
    EXPECT_EQ(d.goodLines, c.secondGood ? 2u : 1u) << c.name;
    const Page rows = RowsOfRecords(d.records, c.width);
    ASSERT_EQ(rows.rows.size(), 2u) << c.name;
    EXPECT_EQ(ChangesOf(rows.rows[0]), ChangesOf(c.firstRow)) << c.name;
    // A bad line is the one before it again.
    if (!c.secondGood) {
      EXPECT_EQ(ChangesOf(rows.rows[1]), ChangesOf(c.firstRow)) << c.name;
      EXPECT_TRUE(DebugLineContains("EOL: LinePos=")) << c.name;
    }
  }
}

TEST_F(T4CoderTest, AGoodTwoDimensionalLineReadsAsCoded) {
  BitWriter w;
  w.Put(1, 12);
  w.Put(1, 1);
  PutMhRow(w, RowWithBlack(1728, 100, 200));
  w.Put(1, 12);
  w.Put(0, 1);
  w.Put(kT4Vertical[3 + 1]);  // VR1: 101
  w.Put(kT4Vertical[3 - 1]);  // VL1: 199
  w.Put(kT4PassCode);         // nothing more on the reference line... b2 = width
  w.Align();
  const Decoded d = Decode(kT4CodeMR, 1728, w.Bytes());
  const Page rows = RowsOfRecords(d.records, 1728);
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(ChangesOf(rows.rows[1]), ChangesOf(RowWithBlack(1728, 101, 199)));
}

// After EOFB (T.6) or RTC (T.4) the page is over: what follows is not read.
TEST_F(T4CoderTest, NothingIsReadAfterTheEndOfTheBlock) {
  const Page page = testing_support::RandomDots(1728, 6, 10, 9);
  for (Coder coder : {Coder::kMH, Coder::kMR, Coder::kT6}) {
    std::vector<uint8_t> coded = Encode(coder, MhLines(page), 1728);
    const std::vector<uint8_t> again = coded;
    coded.insert(coded.end(), again.begin(), again.end());
    const Decoded d = Decode(TableOf(coder), 1728, coded);
    EXPECT_EQ(d.lines, page.rows.size()) << CoderName(coder);
    EXPECT_EQ(d.goodLines, page.rows.size()) << CoderName(coder);
  }
}

// Data no sender should send: each coding takes them without a fault, and
// what it hands up are whole lines of the width.
TEST_F(T4CoderTest, HostileDataGiveWholeLinesOrNone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> eols;
  for (int i = 0; i < 400; ++i) eols.insert(eols.end(), {0x00, 0x10, 0x01});
  std::vector<uint8_t> eolsAndOnes;
  for (int i = 0; i < 300; ++i) eolsAndOnes.insert(eolsAndOnes.end(), {0x00, 0x1F, 0xFF, 0x00, 0x18});
  std::vector<uint8_t> horizontalFlood;
  for (int i = 0; i < 2000; ++i) horizontalFlood.push_back(0x24);  // 001 001 00...: H H, runs 0
  const Case cases[] = {
      {"nothing", {}},
      {"all zeros", std::vector<uint8_t>(3000, 0x00)},
      {"all ones", std::vector<uint8_t>(3000, 0xFF)},
      {"alternating bits", std::vector<uint8_t>(3000, 0x55)},
      {"EOLs only", eols},
      {"EOLs with ones between", eolsAndOnes},
      {"horizontal modes without end", horizontalFlood},
      {"an EOL cut short", {0x00, 0x00}},
      {"EOFB then more", {0x00, 0x10, 0x01, 0x80, 0xFF, 0x00, 0x10, 0x01}},
      {"vertical ones", std::vector<uint8_t>(5000, 0x80)},
  };
  for (const Case& c : cases) {
    for (Coder coder : {Coder::kMH, Coder::kMR, Coder::kT6}) {
      for (uint16_t width : {uint16_t(1728), uint16_t(64)}) {
        const std::string what = std::string(c.name) + " " + CoderName(coder) + " " + std::to_string(width);
        const Decoded d = Decode(TableOf(coder), width, c.data, 7);
        EXPECT_EQ(d.qualityReports, 1) << what;
        EXPECT_LE(d.goodLines, d.lines) << what;
        const Page rows = RowsOfRecords(d.records, width);
        EXPECT_EQ(rows.rows.size(), d.lines) << what;
      }
    }
  }
}

// The encoders take their input line by line as MH: a bad input line is
// sent as the one before it, and the page's last line needs no EOL after it.
TEST_F(T4CoderTest, EncoderInputIsParsedAsMh) {
  const auto a = RowWithBlack(1728, 10, 20);
  const auto b = RowWithBlack(1728, 500, 1728);
  BitWriter w;
  w.Put(1, 16);
  PutMhRow(w, a);
  w.Align();
  w.Put(1, 16);
  w.Put(0x001, 9);  // no code
  w.Align();
  w.Put(1, 16);
  PutMhRow(w, b);
  w.Align();
  for (Coder coder : {Coder::kMH, Coder::kMR, Coder::kT6}) {
    const std::vector<uint8_t> coded = Encode(coder, w.Bytes(), 1728);
    const Decoded d = Decode(TableOf(coder), 1728, coded);
    const Page rows = RowsOfRecords(d.records, 1728);
    ASSERT_EQ(rows.rows.size(), 3u) << CoderName(coder);
    EXPECT_EQ(rows.rows[0], a);
    EXPECT_EQ(rows.rows[1], a);
    EXPECT_EQ(rows.rows[2], b);
  }
}

}  // namespace
}  // namespace morvane
