// ctest-labels: faxb3 bchannel
// The SFF writer: received pages (the decoder's line records) become a
// document that Debian's sfftobmp, an independent SFF reader, turns back
// into the same pages; the records it chooses (short form, long form, an
// empty line), the blocks of the connection's length, the end record of a
// document that stopped between pages, and a block that could not be sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/bchannel/sffwriter.h"
#include "tests/bchannel/line_audio.h"
#include "tests/bchannel/sff_document.h"

namespace morvane {
namespace {

using testing_support::Decode;
using testing_support::DriverHeapTest;
using testing_support::Page;

class CollectingHooks : public SffWriterHooks {
 public:
  bool DeliverBlock(const uint8_t* bytes, uint32_t length) override {
    if (failFrom >= 0 && int(blocks.size()) >= failFrom) return false;
    blocks.emplace_back(bytes, bytes + length);
    document.insert(document.end(), bytes, bytes + length);
    return true;
  }
  int failFrom = -1;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> document;
};

// The decoder's records of a page, as the engine hands them to PageData.
std::vector<uint8_t> RecordsOf(const Page& page) {
  auto d = Decode(kT4CodeMH, page.width, testing_support::MhLines(page));
  return d.records;
}

void WritePage(SffWriter& writer, const Page& page, bool fine, size_t piece = 512) {
  writer.StartReception();
  const std::vector<uint8_t> records = RecordsOf(page);
  // Whole records per call, about `piece` bytes each, as the decoder passes them.
  size_t at = 0;
  while (at < records.size()) {
    size_t end = at;
    while (end < records.size() && (end == at || end - at < piece)) end += 2 + (records[end] | records[end + 1] << 8);
    writer.PageData(records.data() + at, uint32_t(end - at), fine, page.width);
    at = end;
  }
}

class SffWriterTest : public DriverHeapTest {};

TEST_F(SffWriterTest, DocumentsReadBackBySfftobmp) {
  const std::string missing = testing_support::MissingProgram({"sfftobmp"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup installs it)";
  struct Case {
    uint16_t width;
    bool fine;
    uint16_t block;
  };
  const Case cases[] = {{1728, true, 2048}, {2048, false, 100}, {2432, true, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + (c.fine ? " fine" : " standard"));
    std::vector<Page> pages = {testing_support::BlackLines(c.width, 40, 1),
                               testing_support::RandomDots(c.width, 30, 20, c.width),
                               testing_support::WhitePage(c.width, 5)};
    // sfftobmp knows no extended make-up codes (runs of 1792 and more): on
    // the wider pages one pixel in every row keeps the runs shorter. Our
    // own reader takes those codes (sffreader_test).
    if (c.width > 1728) {
      for (Page& page : pages)
        for (auto& row : page.rows) row[1500] ^= 1;
    }
    CollectingHooks hooks;
    SffWriter writer(hooks, nullptr, c.block);
    ASSERT_TRUE(writer.Ok());
    for (const Page& page : pages) WritePage(writer, page, c.fine);
    writer.EndDocument();
    EXPECT_EQ(writer.PageNumber(), 3);
    EXPECT_FALSE(writer.Failed());
    for (size_t i = 0; i + 1 < hooks.blocks.size(); ++i) EXPECT_EQ(hooks.blocks[i].size(), c.block);

    testing_support::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    testing_support::WriteFile(dir / "doc.sff", hooks.document);
    ASSERT_TRUE(testing_support::Shell("cd '" + (dir / "") + "' && sfftobmp -q -r -p doc.sff -o page.pbm").has_value());
    for (size_t p = 0; p < pages.size(); ++p) {
      // sfftobmp numbers the pages of a document from 1 in the file names.
      const std::string name = dir / ("page_" + std::string(p < 9 ? "00" : "0") + std::to_string(p + 1) + ".pbm");
      auto back = testing_support::ReadPbmWithComments(name);
      ASSERT_TRUE(back.has_value()) << name;
      EXPECT_EQ(testing_support::PageDifference(*back, pages[p]), "") << "page " << p + 1;
    }
  }
}

TEST_F(SffWriterTest, RecordsOfEveryLength) {
  CollectingHooks hooks;
  SffWriter writer(hooks, nullptr, 2048);
  writer.StartReception();
  // Records as the decoder gives them: {u16 length, code, earliest bit in bit 7}.
  std::vector<uint8_t> records;
  auto add = [&](size_t length, uint8_t fill) {
    records.push_back(uint8_t(length));
    records.push_back(uint8_t(length >> 8));
    records.insert(records.end(), length, fill);
  };
  add(216, 0x80);
  add(217, 0x01);
  add(0, 0);
  add(1, 0x0F);
  writer.PageData(records.data(), uint32_t(records.size()), true, 2048);
  writer.EndDocument();

  const std::vector<uint8_t>& doc = hooks.document;
  ASSERT_EQ(doc.size(), 20u + 18u + (1 + 216) + (3 + 217) + 2 + (1 + 1) + 2);
  EXPECT_EQ(std::vector<uint8_t>(doc.begin(), doc.begin() + 4), (std::vector<uint8_t>{'S', 'f', 'f', 'f'}));
  EXPECT_EQ(doc[4], 1);
  EXPECT_EQ(doc[10], 20);  // the first page header follows the document header
  const std::vector<uint8_t> pageHeader = {254, 16, 1, 0, 0, 0, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(doc.begin() + 20, doc.begin() + 38), pageHeader);
  size_t at = 38;
  EXPECT_EQ(doc[at], 216);
  EXPECT_EQ(doc[at + 1], 0x01) << "bit order reversed";
  at += 217;
  EXPECT_EQ((std::vector<uint8_t>{doc[at], doc[at + 1], doc[at + 2], doc[at + 3]}),
            (std::vector<uint8_t>{0, 217, 0, 0x80}))
      << "long form";
  at += 3 + 217;
  EXPECT_EQ((std::vector<uint8_t>{doc[at], doc[at + 1]}), (std::vector<uint8_t>{255, 0})) << "an empty line";
  at += 2;
  EXPECT_EQ((std::vector<uint8_t>{doc[at], doc[at + 1]}), (std::vector<uint8_t>{1, 0xF0}));
  at += 2;
  EXPECT_EQ((std::vector<uint8_t>{doc[at], doc[at + 1]}), (std::vector<uint8_t>{254, 0})) << "end record";
  EXPECT_EQ(writer.BadRecords(), 0u);
}

TEST_F(SffWriterTest, HostileRecordsAreCutNotOverread) {
  struct Case {
    const char* name;
    std::vector<uint8_t> records;
    size_t lines;
  };
  const std::vector<Case> cases = {
      {"length past the end", {5, 0, 1, 2}, 0},
      {"one stray byte", {1, 0, 0x80, 7}, 1},
      {"second record cut", {1, 0, 0x80, 0xFF, 0xFF, 1}, 1},
  };
  for (const Case& c : cases) {
    CollectingHooks hooks;
    SffWriter writer(hooks, nullptr, 2048);
    writer.StartReception();
    writer.PageData(c.records.data(), uint32_t(c.records.size()), false, 1728);
    writer.EndDocument();
    EXPECT_EQ(writer.BadRecords(), 1u) << c.name;
    EXPECT_EQ(hooks.document.size(), 20u + 18u + 2u * c.lines + 2u) << c.name;
  }
}

TEST_F(SffWriterTest, EndOfDocumentByPhase) {
  // Nothing received: nothing sent.
  {
    CollectingHooks hooks;
    SffWriter writer(hooks, nullptr, 2048);
    writer.EndDocument();
    EXPECT_TRUE(hooks.document.empty());
  }
  // A page was received, the next one began but brought no line: the end
  // record follows the first page and everything reaches the application.
  {
    CollectingHooks hooks;
    SffWriter writer(hooks, nullptr, 2048);
    WritePage(writer, testing_support::BlackLines(1728, 12), false);
    writer.StartReception();
    EXPECT_EQ(writer.GetPhase(), SffWriter::kDocumentStarted);
    EXPECT_TRUE(hooks.document.empty()) << "still in the output buffer";
    writer.EndDocument();
    ASSERT_GE(hooks.document.size(), 40u);
    EXPECT_EQ(std::vector<uint8_t>(hooks.document.end() - 2, hooks.document.end()), (std::vector<uint8_t>{254, 0}));
    EXPECT_EQ(writer.PageNumber(), 1);
    // A second end writes nothing more.
    const size_t size = hooks.document.size();
    writer.EndDocument();
    EXPECT_EQ(hooks.document.size(), size);
  }
}

TEST_F(SffWriterTest, ABlockThatCannotBeSentStopsTheDocument) {
  CollectingHooks hooks;
  hooks.failFrom = 1;
  SffWriter writer(hooks, nullptr, 64);
  WritePage(writer, testing_support::BlackLines(1728, 60), true);
  writer.EndDocument();
  EXPECT_TRUE(writer.Failed());
  ASSERT_EQ(hooks.blocks.size(), 1u) << "nothing after the lost block";
  EXPECT_EQ(hooks.blocks[0].size(), 64u);
  writer.Reset();
  EXPECT_FALSE(writer.Failed());
  EXPECT_EQ(writer.PageNumber(), 0);
}

TEST_F(SffWriterTest, BlockLengthZeroTakesTheDefault) {
  CollectingHooks hooks;
  SffWriter writer(hooks, nullptr, 0);
  EXPECT_EQ(writer.BlockLength(), SffWriter::kDefaultBlock);
  // Page data before any reception start are nobody's page.
  const std::vector<uint8_t> records = {1, 0, 0x80};
  writer.PageData(records.data(), 3, false, 1728);
  writer.EndDocument();
  EXPECT_TRUE(hooks.document.empty());
}

}  // namespace
}  // namespace morvane
