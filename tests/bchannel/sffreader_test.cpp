// ctest-labels: faxb3 bchannel
// The SFF reader alone, driven as the fax connection drives it: documents
// from our writer and made by hand (user records, the long form, white-line
// records, empty pages, the end record, an uncoded line) fed in one piece,
// byte by byte and in random pieces; the page data it gives the engine read
// back pixel for pixel by the engine's MH decoder. The header line over the
// first 11 or 22 lines, the pause while the engine holds more than three
// blocks, the end of a document by the application, the longest legal line
// of a 2432-pixel page, and a table of hostile documents.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morvane/bchannel/faxheader.h"
#include "morvane/bchannel/sffreader.h"
#include "morvane/bchannel/sffwriter.h"
#include "morvane/orlune/queue.h"
#include "tests/bchannel/line_audio.h"
#include "tests/bchannel/sff_document.h"

namespace morvane {
namespace {

using testing_support::DriverHeapTest;
using testing_support::EndsWithRtc;
using testing_support::FeedDocument;
using testing_support::Page;
using testing_support::PageDifference;
using testing_support::RecordingReaderHooks;
using testing_support::RowsOfPageData;
using testing_support::SffBuilder;
using testing_support::SffLineOf;
using testing_support::SffOf;

constexpr LocalTimeFields kTime = {2026, 3, 14, 15, 9, 26};
constexpr const char* kIdentity = "+49 30 9876543";
constexpr const char* kText = "Velmora Fax";

std::vector<uint8_t> White(uint16_t width) { return std::vector<uint8_t>(width, 0); }

// The rows of the header line as the reader codes them.
std::vector<std::vector<uint8_t>> HeaderRows(uint16_t width, bool fine, uint16_t page, uint16_t count) {
  std::unique_ptr<FaxHeaderLine> h(new (MORVANE_HERE) FaxHeaderLine());
  h->Render(width, {kTime, kIdentity, kText, std::strlen(kText), page, count});
  StreamBlock* block = nullptr;
  h->MhEncodeLines(FaxHeaderLine::kLines, !fine, width, nullptr, &block);
  EXPECT_NE(block, nullptr);
  if (!block) return {};
  block->AddRef();
  Page rows = RowsOfPageData(std::vector<uint8_t>(block->Data(), block->Data() + block->Length()), width);
  block->Release();
  return rows.rows;
}

// Random pieces of 1 to 300 bytes.
std::vector<size_t> RandomPieces(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> sizes(64);
  for (auto& s : sizes) s = 1 + rng() % 300;
  return sizes;
}

class SffReaderTest : public DriverHeapTest {
 protected:
  // The reader's packet queue takes its nodes from the driver-wide pool.
  void TearDown() override {
    hooks.reset();
    Queue::ReleasePool();
    DriverHeapTest::TearDown();
  }

  // Reads `doc` with a fresh reader; the hooks keep what it did.
  void Read(const std::vector<uint8_t>& doc, const std::vector<size_t>& pieces, bool header = false,
            uint16_t blockLength = 2048) {
    hooks = std::make_unique<RecordingReaderHooks>();
    hooks->fineInUse = fineInUse;
    SffReader reader(*hooks, nullptr, blockLength);
    ASSERT_TRUE(reader.Ok());
    if (header) reader.SetHeader(kTime, kIdentity, kText, std::strlen(kText));
    FeedDocument(reader, doc, pieces);
    state = reader.GetState();
    pagesStarted = reader.PageNumber();
    overlong = reader.OverlongLines();
    documentPages = reader.DocumentPageCount();
  }

  void ExpectPages(const std::vector<Page>& expected) {
    ASSERT_EQ(hooks->pages.size(), expected.size());
    for (size_t p = 0; p < expected.size(); ++p) {
      SCOPED_TRACE("page " + std::to_string(p + 1));
      const auto& sent = hooks->pages[p];
      EXPECT_TRUE(sent.ended);
      EXPECT_TRUE(EndsWithRtc(sent.data));
      EXPECT_EQ(PageDifference(RowsOfPageData(sent.data, expected[p].width), expected[p]), "");
      for (size_t b = 0; b + 1 < sent.blocks.size(); ++b) EXPECT_GE(sent.blocks[b], SffReader::kStagingFlush);
    }
  }

  bool fineInUse = true;
  std::unique_ptr<RecordingReaderHooks> hooks;
  uint16_t state = 0;
  uint16_t pagesStarted = 0;
  uint16_t documentPages = 0;
  uint32_t overlong = 0;
};

TEST_F(SffReaderTest, OurWritersDocumentsInAnyPieces) {
  struct Case {
    uint16_t width;
    bool fine;
  };
  for (const Case c : {Case{1728, true}, Case{2048, false}, Case{2432, true}}) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    const std::vector<Page> pages = {testing_support::BlackLines(c.width, 30, 1),
                                     testing_support::RandomDots(c.width, 25, 30, c.width)};
    // The document as our writer makes it from the decoder's records.
    struct Sink : SffWriterHooks {
      bool DeliverBlock(const uint8_t* bytes, uint32_t length) override {
        doc.insert(doc.end(), bytes, bytes + length);
        return true;
      }
      std::vector<uint8_t> doc;
    } sink;
    SffWriter writer(sink, nullptr, 500);
    for (const Page& page : pages) {
      writer.StartReception();
      auto d = testing_support::Decode(kT4CodeMH, c.width, testing_support::MhLines(page));
      writer.PageData(d.records.data(), uint32_t(d.records.size()), c.fine, c.width);
    }
    writer.EndDocument();

    for (const auto& pieces : {std::vector<size_t>{60000}, std::vector<size_t>{1}, RandomPieces(c.width)}) {
      Read(sink.doc, pieces);
      ExpectPages(pages);
      EXPECT_EQ(hooks->decisions, 1);
      EXPECT_EQ(hooks->width, c.width);
      EXPECT_EQ(hooks->fine, c.fine);
      EXPECT_EQ(state, SffReader::kDocumentDone);
      EXPECT_EQ(pagesStarted, 2);
      EXPECT_EQ(hooks->confirmedBytes, sink.doc.size());
      for (uint16_t info : hooks->confirmations) EXPECT_EQ(info, 0);
    }
  }
}

TEST_F(SffReaderTest, HandMadeRecords) {
  const uint16_t w = 1728;
  std::vector<uint8_t> dots(w, 0);
  for (size_t x = 100; x < 900; x += 3) dots[x] = 1;
  std::vector<uint8_t> bar(w, 0);
  std::fill(bar.begin() + 1000, bar.end(), 1);

  SffBuilder b;
  b.Header(3, 30).Append(std::vector<uint8_t>(10, 0xEE));  // first page header at 30
  b.Page(0, w, 20);                                        // 4 bytes of its own after the usual 16
  b.Row(dots).User({1, 2, 3, 254, 255}).Row(bar, true).White(40).User({}).Row(dots);
  b.Append({0, 0, 0});  // a long-form line of length 0: a white line
  b.Page(0, w);         // page 2 is empty
  b.Page(1, w).Row(bar).End();
  Read(b.bytes, {7});

  Page first{w, {}};
  for (const auto& row : {dots, bar}) first.rows.push_back(row);
  for (int i = 0; i < 40; ++i) first.rows.push_back(White(w));
  first.rows.push_back(White(w));  // the uncoded line
  first.rows.push_back(dots);
  first.rows.push_back(White(w));  // the empty long-form line
  ASSERT_EQ(hooks->pages.size(), 3u);
  EXPECT_EQ(PageDifference(RowsOfPageData(hooks->pages[0].data, w), first), "");
  EXPECT_TRUE(EndsWithRtc(hooks->pages[0].data));
  // The empty page: counted, but no page data at all.
  EXPECT_TRUE(hooks->pages[1].data.empty());
  EXPECT_TRUE(hooks->pages[1].ended);
  EXPECT_EQ(PageDifference(RowsOfPageData(hooks->pages[2].data, w), Page{w, {bar}}), "");
  EXPECT_TRUE(hooks->fine) << "the last page header's resolution";
  EXPECT_EQ(pagesStarted, 3);
  EXPECT_EQ(documentPages, 3);
  EXPECT_EQ(hooks->pageEnds, 3);
  EXPECT_EQ(state, SffReader::kDocumentDone);
}

TEST_F(SffReaderTest, HeaderLineReplacesTheFirstLines) {
  for (bool fine : {true, false}) {
    for (uint16_t w : {uint16_t(1728), uint16_t(2432)}) {
      SCOPED_TRACE(std::string(fine ? "fine " : "standard ") + std::to_string(w));
      fineInUse = fine;
      const Page own = testing_support::BlackLines(w, 30, 8);  // every line in the short form
      Read(SffOf({own, own}), {333}, true);
      ASSERT_EQ(hooks->pages.size(), 2u);
      for (uint16_t p = 1; p <= 2; ++p) {
        const auto header = HeaderRows(w, fine, p, 2);
        ASSERT_EQ(header.size(), fine ? 22u : 11u);
        Page expected{w, header};
        expected.rows.insert(expected.rows.end(), own.rows.begin() + long(header.size()), own.rows.end());
        EXPECT_EQ(PageDifference(RowsOfPageData(hooks->pages[p - 1].data, w), expected), "") << "page " << p;
      }
    }
  }
}

TEST_F(SffReaderTest, WhiteAndLongFormLinesAreNotReplaced) {
  const uint16_t w = 2048;
  fineInUse = false;
  std::vector<uint8_t> bar(w, 0);
  std::fill(bar.begin() + 10, bar.begin() + 20, 1);
  SffBuilder b;
  b.Header(0).Page(0, w).White(5).Row(bar, true).User({}).Row(bar).Row(bar).End();
  Read(b.bytes, {60000}, true);
  ASSERT_EQ(hooks->pages.size(), 1u);
  // The header line in addition to the white lines, the long-form line and
  // the uncoded line; the first short-form line is the first replaced.
  Page expected{w, HeaderRows(w, false, 1, 0)};
  for (int i = 0; i < 5; ++i) expected.rows.push_back(White(w));
  expected.rows.push_back(bar);
  expected.rows.push_back(White(w));
  EXPECT_EQ(PageDifference(RowsOfPageData(hooks->pages[0].data, w), expected), "");
}

TEST_F(SffReaderTest, APageOfWhiteLinesGetsTheHeaderLineInAddition) {
  const uint16_t w = 1728;
  SffBuilder b;
  b.Header(1).Page(1, w).White(100).End();
  Read(b.bytes, {50}, true);
  ASSERT_EQ(hooks->pages.size(), 1u);
  Page expected{w, HeaderRows(w, true, 1, 1)};
  for (int i = 0; i < 100; ++i) expected.rows.push_back(White(w));
  EXPECT_EQ(PageDifference(RowsOfPageData(hooks->pages[0].data, w), expected), "");
}

TEST_F(SffReaderTest, TheLongestLegalLineIsNeverDropped) {
  // One-pixel runs over 2432 pixels starting black: 1369 bytes of MH. It
  // comes after lines that leave the staging buffer nearly at its flush
  // mark.
  const uint16_t w = 2432;
  std::vector<uint8_t> densest(w);
  for (size_t x = 0; x < w; ++x) densest[x] = x % 2 == 0;
  ASSERT_EQ(SffLineOf(densest).size(), SffReader::kLongestLine);
  // Two lines that together stay just below the flush mark.
  std::vector<uint8_t> some(w, 0);
  for (size_t x = 1; (SffLineOf(some).size() + 2) * 2 < 240; x += 2) some[x] = 1;
  ASSERT_LT((SffLineOf(some).size() + 2) * 2, SffReader::kStagingFlush);
  Page page{w, {}};
  for (int i = 0; i < 2; ++i) page.rows.push_back(some);
  for (int i = 0; i < 3; ++i) page.rows.push_back(densest);
  page.rows.push_back(some);
  page.rows.push_back(densest);
  for (uint16_t block : {uint16_t(0), uint16_t(64), uint16_t(2048)}) {
    Read(SffOf({page}), {97}, false, block);
    ExpectPages({page});
    EXPECT_EQ(overlong, 0u);
  }
}

TEST_F(SffReaderTest, PausesWhileTheEngineHoldsMoreThanThreeBlocks) {
  const Page page = testing_support::RandomDots(1728, 200, 40, 7);
  const std::vector<uint8_t> doc = SffOf({page});
  hooks = std::make_unique<RecordingReaderHooks>();
  hooks->holdBlocks = true;
  SffReader reader(*hooks, nullptr, 2048);
  FeedDocument(reader, doc, {2048});
  EXPECT_EQ(hooks->held.size(), 4u);
  EXPECT_NE(reader.GetState(), SffReader::kDocumentDone);
  // The engine uses the blocks up one by one; each done block runs the reader.
  for (int guard = 0; guard < 10000 && !hooks->held.empty(); ++guard) {
    StreamBlock* done = hooks->TakeHeld();
    EXPECT_TRUE(reader.IsPageData(done));
    done->Release();
    reader.Run();
  }
  EXPECT_EQ(hooks->maxHeld, 4u);
  EXPECT_EQ(reader.GetState(), SffReader::kDocumentDone);
  ASSERT_EQ(hooks->pages.size(), 1u);
  EXPECT_EQ(PageDifference(RowsOfPageData(hooks->pages[0].data, 1728), page), "");
}

TEST_F(SffReaderTest, RunInsideAHookDoesNothing) {
  const Page page = testing_support::BlackLines(1728, 50, 2);
  hooks = std::make_unique<RecordingReaderHooks>();
  SffReader reader(*hooks, nullptr, 2048);
  int inner = 0;
  hooks->onQueue = [&] {
    ++inner;
    reader.Run();
  };
  FeedDocument(reader, SffOf({page, page}), {100});
  EXPECT_GT(inner, 2);
  ASSERT_EQ(hooks->pages.size(), 2u);
  for (const auto& sent : hooks->pages) EXPECT_EQ(PageDifference(RowsOfPageData(sent.data, 1728), page), "");
}

// The application ends the document (DISCONNECT_B3_REQ while sending) after
// giving only part of it.
TEST_F(SffReaderTest, EndOfDocumentByTheApplication) {
  const uint16_t w = 1728;
  const Page page = testing_support::BlackLines(w, 12, 1);
  SffBuilder b;
  b.Header(2).Page(1, w);
  for (const auto& row : page.rows) b.Row(row);
  const size_t firstPageEnd = b.bytes.size();  // where page 2's header starts
  b.Page(1, w);
  for (const auto& row : page.rows) b.Row(row);
  const std::vector<uint8_t> whole = b.End().bytes;
  struct Case {
    const char* name;
    size_t bytes;
    int refusals;
    size_t pages;       // page data given
    bool rtc;           // the last page ends with an RTC
  };
  const Case cases[] = {
      {"nothing sent", 0, 1, 0, false},
      {"half the document header", 10, 1, 0, false},
      {"half the first page header", 28, 1, 0, false},
      {"in the first line", 40, 0, 1, true},
      {"after the page's end record", firstPageEnd + 1, 0, 1, true},
      {"inside the next page header", firstPageEnd + 6, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_unique<RecordingReaderHooks>();
    SffReader reader(*hooks, nullptr, 2048);
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + long(c.bytes));
    FeedDocument(reader, part, {16});
    hooks->documentEnded = true;
    reader.Run();
    EXPECT_EQ(reader.GetState(), SffReader::kDocumentDone);
    EXPECT_EQ(hooks->refusals, c.refusals);
    ASSERT_EQ(hooks->pages.size(), c.pages);
    if (c.pages > 0) {
      EXPECT_TRUE(hooks->pages.back().ended);
      EXPECT_EQ(EndsWithRtc(hooks->pages.back().data), c.rtc);
      // One RTC only.
      const auto& data = hooks->pages.back().data;
      EXPECT_FALSE(data.size() >= 20 && EndsWithRtc(std::vector<uint8_t>(data.begin(), data.end() - 10)));
    }
    // The engine starts another page: it ends at once, with nothing in it.
    const int ends = hooks->pageEnds;
    reader.StartPage();
    EXPECT_EQ(hooks->pageEnds, ends + 1);
  }
}

TEST_F(SffReaderTest, HostileDocuments) {
  const uint16_t w = 1728;
  auto doc = [&](std::vector<uint8_t> tail, uint8_t resolution = 0, uint16_t width = 1728) {
    SffBuilder b;
    b.Header(1).Page(resolution, width).Append(tail);
    return b.bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int refusals;
    uint16_t state;
    uint32_t overlong;
    size_t pages;
  };
  std::vector<uint8_t> longLine = {0, 0xF8, 0x07};  // 2040 bytes: at least the ring size - 8
  longLine.resize(3 + 2040, 0xAA);
  std::vector<uint8_t> pastLongest = {0, uint8_t(SffReader::kLongestLine + 1), uint8_t((SffReader::kLongestLine + 1) >> 8)};
  pastLongest.resize(3 + SffReader::kLongestLine + 1, 0x55);
  std::vector<uint8_t> afterLong = pastLongest;
  afterLong.insert(afterLong.end(), {254, 0});
  longLine.insert(longLine.end(), {254, 0});
  const std::vector<Case> cases = {
      {"wrong magic", SffBuilder().Header(1, 20, "SFFF").Page(0, w).End().bytes, 1, 15, 0, 0},
      {"resolution 2", doc({217, 254, 0}, 2), 1, 15, 0, 0},
      {"width 1729", doc({217, 254, 0}, 0, 1729), 1, 15, 0, 0},
      {"width 0", doc({217, 254, 0}, 0, 0), 1, 15, 0, 0},
      // The first page's few lines are still staged when the refusal ends the session.
      {"second page 4864 wide", SffBuilder().Header(2).Page(0, w).White(1).Page(0, 4864).White(1).End().bytes, 1, 15, 0, 0},
      {"no page: end record first", SffBuilder().Header(0).End().bytes, 1, 15, 0, 0},
      {"no page header", SffBuilder().Header(0).Append({5, 1, 2, 3, 4, 5}).bytes, 1, 15, 0, 0},
      {"truncated line record", doc({200, 1, 2, 3}), 0, 6, 0, 0},
      {"truncated long form", doc({0, 10}), 0, 9, 0, 0},
      {"truncated user record", doc({255}), 0, 6, 0, 0},
      {"user record longer than the rest", doc({255, 200, 1, 2}), 0, 7, 0, 0},
      {"long form of at least the ring less 8", doc(longLine), 0, 15, 1, 1},
      {"long form beyond the longest line", doc(afterLong), 0, 15, 1, 1},
      {"long form of length 0", doc({0, 0, 0, 254, 0}), 0, 15, 0, 1},
      {"user record of length 0", doc({255, 0, 254, 0}), 0, 15, 0, 1},
      {"page header length 255", SffBuilder().Header(1).Page(0, w, 255).Row(std::vector<uint8_t>(w, 1)).End().bytes,
       0, 15, 0, 1},
      {"first page far beyond", SffBuilder().Header(1, 60000).bytes, 0, 1, 0, 0},
      {"line record of 216 bytes", doc([&] {
         std::vector<uint8_t> v = {216};
         v.resize(217, 0xFF);
         v.insert(v.end(), {254, 0});
         return v;
       }()), 0, 15, 0, 1},
  };
  for (const Case& c : cases) {
    for (const auto& pieces : {std::vector<size_t>{60000}, std::vector<size_t>{1}, std::vector<size_t>{0, 3, 0, 250}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(pieces[0]));
      Read(c.bytes, pieces);
      EXPECT_EQ(hooks->refusals, c.refusals);
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(overlong, c.overlong);
      EXPECT_EQ(hooks->pages.size(), c.pages);
      // Every byte given is taken and confirmed, whatever the document.
      EXPECT_EQ(hooks->confirmedBytes, c.bytes.size());
      for (const auto& page : hooks->pages) EXPECT_TRUE(RowsOfPageData(page.data, w).rows.size() < 4);
    }
  }
}

TEST_F(SffReaderTest, RingSizeAndPacketsGivenBack) {
  RecordingReaderHooks h;
  struct Case {
    uint16_t block;
    uint32_t ring;
  };
  for (const Case c : {Case{0, 2048}, Case{1, 2048}, Case{512, 2048}, Case{513, 4096}, Case{2048, 8192}, Case{3000, 16384}}) {
    SffReader reader(h, nullptr, c.block);
    EXPECT_EQ(reader.RingSize(), c.ring) << c.block;
  }
  // Packets still held at the end of a session go back with the given Info.
  SffReader reader(h, nullptr, 2048);
  const std::vector<uint8_t> bytes(3000, 0);
  for (int i = 0; i < 4; ++i) {
    DataPacket* p = MakePacket(nullptr, bytes.data(), bytes.size());
    p->AddRef();
    ASSERT_TRUE(reader.AddPacket(p));
    p->Release();
  }
  reader.Run();  // no magic: refused, everything read and confirmed
  EXPECT_EQ(h.confirmations, (std::vector<uint16_t>{0, 0, 0, 0}));
  h.confirmations.clear();
  reader.Reset(0);
  for (int i = 0; i < 3; ++i) {
    DataPacket* p = MakePacket(nullptr, bytes.data(), bytes.size());
    p->AddRef();
    reader.AddPacket(p);
    p->Release();
  }
  reader.ReturnPackets(0x2001);
  EXPECT_EQ(h.confirmations, (std::vector<uint16_t>{0x2001, 0x2001, 0x2001}));
  EXPECT_FALSE(reader.AddPacket(nullptr));
}

}  // namespace
}  // namespace morvane
