// ctest-labels: faxb3 bchannel
// The fax header line: the glyph table made from the font (advances of the
// layout, ink inside the cell), drawing by XOR and the right-hand limit, the
// field layout on the three page widths (2432 moves everything 352 pixels),
// the page number with and without a page count, and the MH coding of the
// bitmap in fine (22 lines) and standard resolution (11 merged pairs) read
// back by the engine's decoder. The rendered lines are left as PBM files in
// build/faxb3/ for a look.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "morvane/bchannel/faxheader.h"
#include "tests/bchannel/line_audio.h"
#include "tests/bchannel/sff_document.h"

namespace morvane {
namespace {

using testing_support::DriverHeapTest;
using testing_support::Page;
using testing_support::RowsOfPageData;

constexpr LocalTimeFields kTime = {2026, 12, 5, 9, 7, 30};

uint32_t GlyphRow(uint8_t c, unsigned s) { return kFaxGlyphs[256 * s + c]; }

bool HasInk(uint8_t c) {
  for (unsigned s = 0; s < kFaxGlyphLines; ++s)
    if (GlyphRow(c, s)) return true;
  return false;
}

// The leftmost ink column of a glyph (0 = the pixel it is drawn at).
int LeftBearing(uint8_t c) {
  int best = 32;
  for (unsigned s = 0; s < kFaxGlyphLines; ++s)
    for (int x = 0; x < 32; ++x)
      if ((GlyphRow(c, s) >> (31 - x)) & 1) best = std::min(best, x);
  return best;
}

// The bitmap comes from the driver heap, as in the reader.
std::unique_ptr<FaxHeaderLine> NewHeader() { return std::unique_ptr<FaxHeaderLine>(new (MORVANE_HERE) FaxHeaderLine()); }

std::unique_ptr<FaxHeaderLine> Rendered(uint16_t width, const char* text, uint16_t page = 2, uint16_t count = 3) {
  auto header = NewHeader();
  header->Render(width, {kTime, "+49 30 1234567", text, std::strlen(text), page, count});
  return header;
}

int FirstInk(const FaxHeaderLine& h, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; ++x)
    for (uint32_t y = 0; y < FaxHeaderLine::kLines; ++y)
      if (h.Black(x, y)) return int(x);
  return -1;
}

Page PageOf(const FaxHeaderLine& h, uint16_t width) {
  Page page{width, {}};
  for (uint32_t y = 0; y < FaxHeaderLine::kLines; ++y) {
    std::vector<uint8_t> row(width);
    for (uint32_t x = 0; x < width; ++x) row[x] = h.Black(x, y);
    page.rows.push_back(row);
  }
  return page;
}

TEST(FaxGlyphs, AdvancesOfTheLayout) {
  struct Case {
    uint8_t c;
    uint16_t advance;
  };
  const Case cases[] = {{'0', 13}, {'5', 13}, {'9', 13}, {' ', 8},  {'.', 8}, {':', 8}, {'/', 8},
                        {'A', 16}, {'M', 19}, {'W', 21}, {64, 22}, {0, 0},   {1, 9},   {31, 9}};
  for (const Case& c : cases) EXPECT_EQ(kFaxGlyphAdvance[c.c], c.advance) << "character " << int(c.c);
  for (int c = 1; c < 256; ++c) {
    if (c == 64) continue;
    EXPECT_LE(kFaxGlyphAdvance[c], kFaxGlyphAdvance[64]) << "character 64 is the widest, not " << c;
  }
}

TEST(FaxGlyphs, InkInsideTheCell) {
  for (int c = 0; c < 256; ++c) {
    for (unsigned s = 0; s < kFaxGlyphLines; ++s) {
      if (s < 5 || s > 23) {
        EXPECT_EQ(GlyphRow(uint8_t(c), s), 0u) << "character " << c << " scan line " << s;
      }
    }
    const bool control = c < 32 || (c >= 127 && c < 160);
    if (control) {
      EXPECT_FALSE(HasInk(uint8_t(c))) << "control character " << c << " draws";
    }
    if ((c > 32 && c < 127) || c > 160) {
      EXPECT_TRUE(HasInk(uint8_t(c))) << "character " << c << " has no glyph";
      // Ink stays left of the next character's cell.
      const uint32_t beyond = kFaxGlyphAdvance[c] >= 32 ? 0 : 0xFFFFFFFFu >> kFaxGlyphAdvance[c];
      for (unsigned s = 0; s < kFaxGlyphLines; ++s)
        EXPECT_EQ(GlyphRow(uint8_t(c), s) & beyond, 0u) << "character " << c << " inks beyond its advance";
    }
  }
  // Capitals sit on the baseline (scan line 18), descenders go below it.
  auto lowest = [](uint8_t c) {
    unsigned last = 0;
    for (unsigned s = 0; s < kFaxGlyphLines; ++s)
      if (GlyphRow(c, s)) last = s;
    return last;
  };
  EXPECT_EQ(lowest('H'), 18u);
  EXPECT_EQ(lowest('0'), 18u);
  EXPECT_GT(lowest('g'), 18u);
}

TEST(FaxHeaderDraw, XorAndTheRightLimit) {
  auto h = NewHeader();
  EXPECT_EQ(h->DrawChar(100, 0, 'W'), 121u);
  EXPECT_NE(FirstInk(*h, 100, 121), -1);
  h->DrawChar(100, 0, 'W');  // the same glyph again clears it
  EXPECT_EQ(FirstInk(*h, 0, FaxHeaderLine::kWidth), -1);

  // Right of 2400 nothing is drawn, but the advance counts.
  EXPECT_EQ(h->DrawText(2401, 0, "WWW"), 2401u + 63u);
  EXPECT_EQ(FirstInk(*h, 0, FaxHeaderLine::kWidth), -1);
  h->DrawChar(2400, 0, 'M');
  EXPECT_NE(FirstInk(*h, 2400, FaxHeaderLine::kWidth), -1);

  // Scan lines below the bitmap are left out; a character far below draws
  // nothing.
  auto low = NewHeader();
  low->DrawChar(10, 10, 'g');
  low->DrawChar(40, 22, 'H');
  EXPECT_EQ(FirstInk(*low, 35, 80), -1);
  EXPECT_NE(FirstInk(*low, 10, 30), -1);

  // Counted strings draw their NULs (advance 0) and go on.
  auto counted = NewHeader();
  const char text[] = {'A', 0, 'B'};
  EXPECT_EQ(counted->DrawString(0, 0, text, 3), 16u + 0u + kFaxGlyphAdvance[uint8_t('B')]);
  EXPECT_EQ(counted->DrawText(0, 0, nullptr), 0u);
}

TEST(FaxHeaderDraw, FieldPositionsOnEveryWidth) {
  struct Field {
    uint32_t x;
    char first;  // the field's first character
  };
  const Field fields[] = {{451, '0'}, {635, '0'}, {773, '+'}, {1132, 'V'}, {1467, '2'}};
  for (uint16_t width : {uint16_t(1728), uint16_t(2048), uint16_t(2432)}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const uint32_t g = (width - 1728u) / 2;
    auto h = Rendered(width, "Velmora");
    EXPECT_EQ(FirstInk(*h, 0, width), int(g + 451 + LeftBearing('0'))) << "ink left of the date";
    for (size_t i = 0; i < std::size(fields); ++i) {
      const uint32_t end = i + 1 < std::size(fields) ? g + fields[i + 1].x : width;
      EXPECT_EQ(FirstInk(*h, g + fields[i].x, end), int(g + fields[i].x + LeftBearing(uint8_t(fields[i].first))))
          << "field at " << fields[i].x;
    }
  }
}

TEST(FaxHeaderDraw, WidestPageMovesEveryField352Pixels) {
  auto narrow = Rendered(1728, "Velmora ISDN");
  auto wide = Rendered(2432, "Velmora ISDN");
  for (uint32_t y = 0; y < FaxHeaderLine::kLines; ++y) {
    for (uint32_t x = 0; x < FaxHeaderLine::kWidth; ++x) {
      const bool expected = x >= 352 && narrow->Black(x - 352, y);
      ASSERT_EQ(wide->Black(x, y), expected) << "pixel " << x << "," << y;
    }
  }
}

TEST(FaxHeaderDraw, PageNumberAloneWithoutACount) {
  struct Case {
    uint16_t page, count;
    const char* shown;
  };
  const Case cases[] = {{5, 0, "5"}, {5, 7, "5/7"}, {12, 120, "12/120"}};
  for (const Case& c : cases) {
    auto h = Rendered(1728, "x", c.page, c.count);
    auto expected = NewHeader();
    expected->DrawText(1467, 0, c.shown);
    for (uint32_t y = 0; y < FaxHeaderLine::kLines; ++y)
      for (uint32_t x = 1467; x < 1728; ++x) ASSERT_EQ(h->Black(x, y), expected->Black(x, y)) << c.shown;
  }
}

class FaxHeaderCoding : public DriverHeapTest {};

TEST_F(FaxHeaderCoding, FineCodesEveryScanLineStandardMergesPairs) {
  for (uint16_t width : {uint16_t(1728), uint16_t(2048), uint16_t(2432)}) {
    SCOPED_TRACE("width " + std::to_string(width));
    auto h = Rendered(width, "Velmora ISDN Fax-Zentrale");
    const Page drawn = PageOf(*h, width);

    StreamBlock* block = nullptr;
    ASSERT_EQ(h->MhEncodeLines(22, false, width, nullptr, &block), 22);
    ASSERT_NE(block, nullptr);
    block->AddRef();
    Page fine = RowsOfPageData(std::vector<uint8_t>(block->Data(), block->Data() + block->Length()), width);
    EXPECT_EQ(block->GetTag(), StreamBlock::kPageData);
    block->Release();
    EXPECT_EQ(fine.rows, drawn.rows);

    ASSERT_EQ(h->MhEncodeLines(22, true, width, nullptr, &block), 11);
    block->AddRef();
    Page standard = RowsOfPageData(std::vector<uint8_t>(block->Data(), block->Data() + block->Length()), width);
    block->Release();
    ASSERT_EQ(standard.rows.size(), 11u);
    for (size_t y = 0; y < 11; ++y) {
      for (size_t x = 0; x < width; ++x)
        ASSERT_EQ(standard.rows[y][x], drawn.rows[2 * y][x] | drawn.rows[2 * y + 1][x]) << y << "," << x;
    }
  }
}

TEST_F(FaxHeaderCoding, TheDensestLineIsCodedWhole) {
  // One-pixel runs across the widest line, starting black: the longest MH
  // line there is, far beyond 432 bytes.
  std::vector<uint8_t> row(2432);
  for (size_t x = 0; x < row.size(); ++x) row[x] = x % 2 == 0;
  std::vector<uint8_t> data(MhLineWriter::LongestLine(2432) + 16);
  MhLineWriter writer(data.data(), data.size());
  writer.BeginLine();
  writer.PutRun(0, false);
  for (size_t x = 0; x < row.size(); ++x) writer.PutRun(1, row[x] != 0);
  writer.EndLine();
  ASSERT_FALSE(writer.Overflow());
  EXPECT_EQ(writer.Size(), 2u + SffReader::kLongestLine);
  EXPECT_LE(writer.Size(), MhLineWriter::LongestLine(2432));
  data.resize(writer.Size());
  Page page = RowsOfPageData(data, 2432);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0], row);

  // A writer without room counts what it could not store.
  uint8_t small[4];
  MhLineWriter tight(small, sizeof small);
  tight.WhiteLine(1728);
  tight.WhiteLine(1728);
  EXPECT_TRUE(tight.Overflow());
  EXPECT_EQ(tight.Size(), 10u);  // EOL, make-up 1728 and terminating 0 (17 bits), twice
}

TEST_F(FaxHeaderCoding, RenderedLinesForALook) {
  const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "faxb3";
  std::filesystem::create_directories(dir);
  for (uint16_t width : {uint16_t(1728), uint16_t(2048), uint16_t(2432)}) {
    auto h = Rendered(width, "Velmora ISDN \xC4rzte \xD6sterreich \xDC" "bersee gr\xFC\xDF" "e", 1, 3);
    const std::string path = (dir / ("header-" + std::to_string(width) + ".pbm")).string();
    ASSERT_TRUE(testing_support::WritePbm(path, PageOf(*h, width))) << path;
    auto back = testing_support::ReadPbm(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->rows, PageOf(*h, width).rows);
  }
}

}  // namespace
}  // namespace morvane
