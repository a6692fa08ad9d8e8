// Writes the glyph table of the fax header line from a BDF bitmap font:
//   faxglyphs_gen FONT.bdf OUTPUT.cpp
//
// Every character gets 26 scan lines of one 32-bit word, the leftmost pixel
// in the most significant bit. The glyph's baseline falls on scan line 18
// and its ink must stay within scan lines 5 to 23: a glyph that reaches
// higher (the capitals with accents) loses blank rows first and then evenly
// spaced rows until it fits. The ink starts one pixel into the cell.
//
// Advances: the layout of the header line fixes some (digits 13; space,
// ".", ":" and "/" 8; "A" 16; "M" 19; "W" 21; "@" 22; NUL 0; the control
// characters 9); the others are the font's own advance plus 3, which is
// what the fixed ones come to in the font shipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 26;
constexpr int kTopInk = 5;
constexpr int kBaseline = 18;
constexpr int kBottomInk = 23;
constexpr int kCellWidth = 32;
constexpr int kLeftMargin = 1;

struct Glyph {
  int encoding = -1;
  int advance = 0;
  int width = 0, height = 0, xOffset = 0, yOffset = 0;
  std::vector<uint32_t> rows;  // the BDF bitmap rows, leftmost pixel in bit 31
};

uint32_t ParseRow(const std::string& hex) {
  uint32_t bits = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
  const int digits = static_cast<int>(hex.size());
  return digits >= 8 ? bits : bits << (32 - 4 * digits);
}

std::vector<Glyph> ReadBdf(std::istream& in) {
  std::vector<Glyph> glyphs;
  Glyph glyph;
  bool inBitmap = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "STARTCHAR") {
      glyph = Glyph{};
    } else if (key == "ENCODING") {
      words >> glyph.encoding;
    } else if (key == "DWIDTH") {
      words >> glyph.advance;
    } else if (key == "BBX") {
      words >> glyph.width >> glyph.height >> glyph.xOffset >> glyph.yOffset;
    } else if (key == "BITMAP") {
      inBitmap = true;
    } else if (key == "ENDCHAR") {
      inBitmap = false;
      if (glyph.encoding >= 0 && glyph.encoding < 256) glyphs.push_back(glyph);
    } else if (inBitmap) {
      glyph.rows.push_back(ParseRow(key));
    }
  }
  return glyphs;
}

// Drops rows until at most `room` are left: blank ones first, then evenly
// spaced ones.
std::vector<uint32_t> FitRows(std::vector<uint32_t> rows, int room) {
  for (size_t i = 0; i < rows.size() && static_cast<int>(rows.size()) > room;) {
    if (rows[i] == 0)
      rows.erase(rows.begin() + static_cast<long>(i));
    else
      ++i;
  }
  if (static_cast<int>(rows.size()) <= room) return rows;
  std::vector<uint32_t> fitted;
  for (int i = 0; i < room; ++i) fitted.push_back(rows[static_cast<size_t>(i) * rows.size() / static_cast<size_t>(room)]);
  return fitted;
}

void Place(const Glyph& glyph, uint32_t* cell) {
  const int bottom = kBaseline - glyph.yOffset;  // scan line of the glyph's last row
  if (bottom > kBottomInk || bottom < kTopInk) {
    std::cerr << "faxglyphs_gen: glyph " << glyph.encoding << " does not fit the cell\n";
    std::exit(1);
  }
  const std::vector<uint32_t> rows = FitRows(glyph.rows, bottom - kTopInk + 1);
  const int shift = kLeftMargin + glyph.xOffset;
  if (shift < 0 || shift + glyph.width > kCellWidth) {
    std::cerr << "faxglyphs_gen: glyph " << glyph.encoding << " is too wide\n";
    std::exit(1);
  }
  const int top = bottom - static_cast<int>(rows.size()) + 1;
  for (size_t i = 0; i < rows.size(); ++i) cell[top + static_cast<int>(i)] = rows[i] >> shift;
}

int Advance(int c, const Glyph* glyph) {
  struct Fixed {
    int c, advance;
  };
  static constexpr Fixed kFixed[] = {{' ', 8}, {'.', 8}, {':', 8}, {'/', 8}, {'A', 16}, {'M', 19}, {'W', 21}, {'@', 22}};
  if (c == 0) return 0;
  if (c < 32 || (c >= 127 && c < 160)) return 9;
  if (c >= '0' && c <= '9') return 13;
  for (const Fixed& f : kFixed)
    if (f.c == c) return f.advance;
  return glyph ? glyph->advance + 3 : 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: faxglyphs_gen FONT.bdf OUTPUT.cpp\n";
    return 2;
  }
  std::ifstream font(argv[1]);
  if (!font) {
    std::cerr << "faxglyphs_gen: cannot read " << argv[1] << "\n";
    return 1;
  }
  const Glyph* byCode[256] = {};
  const std::vector<Glyph> glyphs = ReadBdf(font);
  for (const Glyph& g : glyphs) byCode[g.encoding] = &g;

  std::vector<uint32_t> table(kLines * 256, 0);
  uint16_t advance[256];
  for (int c = 0; c < 256; ++c) {
    // Control characters and NUL draw nothing, whatever the font has there.
    const bool printable = c >= 32 && !(c >= 127 && c < 160);
    const Glyph* glyph = printable ? byCode[c] : nullptr;
    advance[c] = static_cast<uint16_t>(Advance(c, glyph));
    if (!glyph) continue;
    uint32_t cell[kLines] = {};
    Place(*glyph, cell);
    for (int s = 0; s < kLines; ++s) table[static_cast<size_t>(256 * s + c)] = cell[s];
  }

  std::ofstream out(argv[2]);
  out << "// Generated by tools/faxglyphs/faxglyphs_gen.cpp from " << "the header-line font; do not edit.\n"
      << "#include \"morvane/bchannel/faxheader.h\"\n\nnamespace morvane {\n\n"
      << "const uint32_t kFaxGlyphs[kFaxGlyphLines * 256] = {\n";
  char word[16];
  for (size_t i = 0; i < table.size(); ++i) {
    std::snprintf(word, sizeof word, "0x%08X,", table[i]);
    out << (i % 8 == 0 ? "    " : " ") << word << (i % 8 == 7 ? "\n" : "");
  }
  out << "};\n\nconst uint16_t kFaxGlyphAdvance[256] = {\n";
  for (int c = 0; c < 256; ++c) out << (c % 16 == 0 ? "    " : " ") << advance[c] << "," << (c % 16 == 15 ? "\n" : "");
  out << "};\n\n}  // namespace morvane\n";
  return out ? 0 : 1;
}
