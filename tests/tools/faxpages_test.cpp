// ctest-labels: faxb3 tools
// The fax pages library that the fax application program reads its pages
// and stores what it received with: PBM files as netpbm and sfftobmp write
// them, SFF documents made from pages and read back, and hostile files of
// both kinds refused with a reason instead of read past their end or
// taken for pages they are not.
#include "tools/faxpages/faxpages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::faxpages {
namespace {

using Bytes = std::vector<uint8_t>;

// `text`'s bytes, then `more`.
Bytes Of(const std::string& text, const Bytes& more = {}) {
  Bytes b(text.begin(), text.end());
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

Page Stripes(uint16_t width, size_t height) {
  Page page{width, {}};
  for (size_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(width, 0);
    for (size_t x = y % 7; x < width; x += 5 + y % 3) row[x] = 1;
    page.rows.push_back(row);
  }
  return page;
}

TEST(FaxPagesTest, PbmWithCommentsReadsAsWritten) {
  // Two rows of 10 pixels: comments between the header fields, as
  // sfftobmp writes them.
  const Bytes file = Of("P4\n# made by a peer\n10 # width\n2\n", {0xC0, 0x40, 0x00, 0x80});
  std::string why;
  const auto page = ParsePbm(file, &why);
  ASSERT_TRUE(page.has_value()) << why;
  EXPECT_EQ(page->width, 10);
  const std::vector<std::vector<uint8_t>> rows{{1, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}};
  EXPECT_EQ(page->rows, rows);
}

TEST(FaxPagesTest, DocumentOfPagesReadsBackPageForPage) {
  const std::vector<SffPage> pages{{1728, Stripes(1728, 40).rows, true}, {2432, Stripes(2432, 9).rows, false}};
  std::string why;
  const auto back = ReadSff(MakeSff(pages), &why);
  ASSERT_TRUE(back.has_value()) << why;
  ASSERT_EQ(back->size(), 2u);
  for (size_t n = 0; n < 2; ++n) {
    EXPECT_EQ((*back)[n].width, pages[n].width);
    EXPECT_EQ((*back)[n].fine, pages[n].fine);
    EXPECT_TRUE((*back)[n].rows == pages[n].rows) << "page " << n + 1;
  }
}

// A hostile file for one of the readers, and the reason it must give.
struct Hostile {
  const char* name;
  bool (*reads)(const Bytes& file, std::string* why);
  Bytes file;
  const char* reason;
};

bool PbmReads(const Bytes& file, std::string* why) { return ParsePbm(file, why).has_value(); }
bool SffReads(const Bytes& file, std::string* why) { return ReadSff(file, why).has_value(); }
Hostile Pbm(const char* name, Bytes file, const char* reason) { return {name, &PbmReads, std::move(file), reason}; }
Hostile Sff(const char* name, Bytes file, const char* reason) { return {name, &SffReads, std::move(file), reason}; }

class HostileFile : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFile, IsRefusedWithItsReason) {
  std::string why;
  EXPECT_FALSE(GetParam().reads(GetParam().file, &why));
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFile,
    ::testing::Values(Pbm("Empty", {}, "not a PBM image"), Pbm("Plain", Of("P1\n2 2\n1 0 0 1\n"), "not a PBM"),
                      Pbm("CommentOnly", Of("# P4 8 1\n"), "not a PBM"),
                      Pbm("NoHeight", Of("P4\n8\n"), "no width and height"),
                      Pbm("NegativeWidth", Of("P4\n-8 1\n\x01"), "no width and height"),
                      Pbm("HugeNumber", Of("P4\n99999999999999999999 1\n"), "no width and height"),
                      Pbm("ZeroWidth", Of("P4\n0 1\n"), "out of range"),
                      Pbm("WiderThanAnyPage", Of("P4\n70000 1\n"), "out of range"),
                      Pbm("TallerThanAnyPage", Of("P4\n8 70000\n"), "out of range"),
                      Pbm("ClaimsMoreRowsThanItHas", Of("P4\n1728 3000\n", Bytes(216, 0)), "cut short"),
                      Pbm("NoByteAfterTheHeader", Of("P4\n8 1"), "cut short")),
    [](const auto& info) { return std::string(info.param.name); });

// A document header and one page header of `width`, then `rest`.
Bytes Document(uint16_t width, const Bytes& rest) {
  Bytes d = Of("Sfff");
  d.insert(d.end(), {1, 0, 0, 0, 1, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  d.insert(d.end(), {254, 16, 0, 0, 0, 0, uint8_t(width), uint8_t(width >> 8), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, HostileFile,
    ::testing::Values(Sff("Empty", {}, "no document header"),
                      Sff("NoMagic", Of("Sfft", Bytes(16, 0)), "no document header"),
                      Sff("NoEndRecord", Document(1728, {}), "no end record"),
                      Sff("CutPageHeader", Document(1728, {254}), "cut page header"),
                      Sff("ShortPageHeader", Document(1728, {254, 4, 0, 0, 0, 0}), "bad page header"),
                      Sff("NoFaxWidth", Document(1000, {254, 0}), "page width 1000"),
                      Sff("CutUserRecord", Document(1728, {255}), "cut user record"),
                      Sff("CutLongLine", Document(1728, {0, 9}), "cut long line"),
                      Sff("CutLine", Document(1728, {5, 1, 2}), "cut line"),
                      Sff("LineOfNoCode", Document(1728, {2, 0xFF, 0xFF, 254, 0}), "does not decode"),
                      Sff("EndlessWhiteLines", Document(1728, Bytes(2000, 253)), "too many lines")),
    [](const auto& info) { return std::string(info.param.name); });

// Lines before any page header: the first-page offset points past the
// page header into the line records.
TEST(FaxPagesTest, LinesBeforeAPageHeaderAreRefused) {
  Bytes d = Document(1728, {217, 254, 0});
  d[10] = 38;  // the first record after the page header
  std::string why;
  EXPECT_FALSE(ReadSff(d, &why).has_value());
  EXPECT_EQ(why, "lines before a page header");
}

}  // namespace
}  // namespace morvane::faxpages
