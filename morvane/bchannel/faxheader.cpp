#include "morvane/bchannel/faxheader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "morvane/bchannel/t4tables.h"

namespace morvane {

// ---------------------------------------------------------------------------
// Modified Huffman lines

void MhLineWriter::PutByte(uint8_t byte) {
  if (out_ && size_ < room_) out_[size_] = byte;
  ++size_;
}

void MhLineWriter::PutBits(uint32_t bits, unsigned count) {
  accumulator_ = (accumulator_ << count) | bits;
  pending_ += count;
  while (pending_ >= 8) {
    pending_ -= 8;
    PutByte(static_cast<uint8_t>(accumulator_ >> pending_));
  }
  accumulator_ &= (1u << pending_) - 1;
}

void MhLineWriter::BeginLine() {
  EndLine();
  PutByte(0x00);
  PutByte(0x01);
}

void MhLineWriter::PutRun(uint32_t length, bool black) {
  const T4Code* makeup = black ? kT4BlackMakeup : kT4WhiteMakeup;
  const T4Code* terminating = black ? kT4BlackTerminating : kT4WhiteTerminating;
  constexpr uint32_t kLongestMakeup = 2560;
  for (; length > kLongestMakeup; length -= kLongestMakeup) PutBits(makeup[39].bits, makeup[39].length);
  if (length >= 64) PutBits(makeup[length / 64 - 1].bits, makeup[length / 64 - 1].length);
  PutBits(terminating[length % 64].bits, terminating[length % 64].length);
}

void MhLineWriter::EndLine() {
  if (pending_ > 0) PutBits(0, 8 - pending_);
}

void MhLineWriter::WhiteLine(uint32_t width) {
  BeginLine();
  PutRun(width, false);
  EndLine();
}

// ---------------------------------------------------------------------------
// The header line

void FaxHeaderLine::Clear() { std::memset(bits_, 0xFF, sizeof bits_); }

uint32_t FaxHeaderLine::DrawChar(uint32_t x, uint32_t y, uint8_t c) {
  if (x <= kDrawLimit) {
    const unsigned shift = x % 8;
    for (uint32_t s = 0; s < kFaxGlyphLines && y + s < kLines; ++s) {
      const uint32_t word = kFaxGlyphs[256 * s + c] >> shift;
      uint8_t* row = &bits_[y + s][x / 8];
      for (unsigned i = 0; i < 4; ++i) row[i] = static_cast<uint8_t>(row[i] ^ (word >> (24 - 8 * i)));
    }
  }
  // Saturating: a long enough string stays right of the limit.
  const uint32_t next = x + kFaxGlyphAdvance[c];
  return next < x ? UINT32_MAX : next;
}

uint32_t FaxHeaderLine::DrawText(uint32_t x, uint32_t y, const char* text) {
  for (; text && *text; ++text) x = DrawChar(x, y, static_cast<uint8_t>(*text));
  return x;
}

uint32_t FaxHeaderLine::DrawString(uint32_t x, uint32_t y, const char* text, size_t length) {
  for (size_t i = 0; text && i < length; ++i) x = DrawChar(x, y, static_cast<uint8_t>(text[i]));
  return x;
}

void FaxHeaderLine::Render(uint16_t width, const Fields& fields) {
  Clear();
  const uint32_t g = (std::clamp<uint16_t>(width, kNarrowest, kWidth) - kNarrowest) / 2u;
  // Two digits each, as the header line has always shown them.
  auto two = [](unsigned value) { return value % 100; };
  char text[32];
  std::snprintf(text, sizeof text, "%02u.%02u.%02u", two(fields.time.day), two(fields.time.month),
                two(fields.time.year));
  DrawText(g + kDateX, 0, text);
  std::snprintf(text, sizeof text, "%02u:%02u", two(fields.time.hour), two(fields.time.minute));
  DrawText(g + kTimeX, 0, text);
  DrawText(g + kIdentityX, 0, fields.identity);
  DrawString(g + kTextX, 0, fields.text, fields.textLength);
  if (fields.pageCount == 0)
    std::snprintf(text, sizeof text, "%u", unsigned{fields.page});
  else
    std::snprintf(text, sizeof text, "%u/%u", unsigned{fields.page}, unsigned{fields.pageCount});
  DrawText(g + kPageX, 0, text);
}

namespace {

// The first pixel from `x` on whose colour is not `black` (1 is white in
// the row), or `width`; whole bytes of the colour are passed at once.
uint32_t NextChange(const uint8_t* row, uint32_t x, bool black, uint32_t width) {
  const uint8_t same = black ? 0x00 : 0xFF;
  while (x < width) {
    if (x % 8 == 0 && row[x / 8] == same) {
      x += 8;
      continue;
    }
    const bool pixelBlack = (row[x / 8] & (0x80u >> (x % 8))) == 0;
    if (pixelBlack != black) return x;
    ++x;
  }
  return width;
}

}  // namespace

void FaxHeaderLine::EncodeLine(MhLineWriter& writer, uint32_t y, bool pair, uint16_t width) const {
  // A pixel of a merged pair is black when it is black in either line.
  uint8_t merged[kLineBytes];
  for (uint32_t i = 0; i < kLineBytes; ++i) merged[i] = static_cast<uint8_t>(bits_[y][i] & (pair ? bits_[y + 1][i] : 0xFF));
  writer.BeginLine();
  bool black = false;  // a line starts white
  for (uint32_t start = 0; start < width; black = !black) {
    const uint32_t end = NextChange(merged, start, black, width);
    writer.PutRun(end - start, black);
    start = end;
    if (end == width) return writer.EndLine();
  }
  writer.PutRun(0, false);  // an empty line: one white run of 0 (never with a page width)
  writer.EndLine();
}

uint16_t FaxHeaderLine::MhEncodeLines(uint16_t lines, bool merge, uint16_t width, Heap* heap,
                                      StreamBlock** block) const {
  lines = std::min(lines, kLines);
  width = std::min(width, kWidth);
  const uint32_t step = merge ? 2 : 1;
  auto encode = [&](MhLineWriter& writer) {
    uint16_t produced = 0;
    for (uint32_t y = 0; y < lines; y += step, ++produced) EncodeLine(writer, y, merge && y + 1u < lines, width);
    return produced;
  };
  // Measured first, so that the block is exactly as long as the lines,
  // however dense the text makes them.
  MhLineWriter measure(nullptr, 0);
  const uint16_t produced = encode(measure);
  *block = StreamBlock::Create(heap, static_cast<uint32_t>(measure.Size()), StreamBlock::kPageData);
  if (*block) {
    MhLineWriter writer((*block)->Data(), (*block)->Length());
    encode(writer);
  }
  return produced;
}

}  // namespace morvane
