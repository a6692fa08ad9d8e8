// The fax header line: a row of text (date, time, the station's identity, the
// header text and the page number) drawn into a 22-line bitmap and coded
// into modified Huffman page data that replaces the first lines of every
// page sent. Also the small modified Huffman line writer that the SFF reader
// shares for its white lines.
//
// Page data lines: 0x00 0x01 (an EOL with four fill bits), then the line's
// runs from white as MH codes with the earliest bit in the most significant
// bit, padded with zero bits to a byte.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/faxstream.h"
#include "morvane/core/x75.h"
#include "morvane/orlune/allocate.h"

namespace morvane {

// The glyphs of the header-line font, made at build time from the bitmap
// font in fonts/: for scan line s (0-25) of character c the word at index
// 256 s + c, the leftmost pixel in the most significant bit (1 is ink).
// Ink lies in scan lines 5 to 23, the baseline at 18.
inline constexpr unsigned kFaxGlyphLines = 26;
extern const uint32_t kFaxGlyphs[kFaxGlyphLines * 256];
// The advance of each character in pixels.
extern const uint16_t kFaxGlyphAdvance[256];

// Writes page data lines into a buffer, or only counts their bytes when the
// buffer is null.
class MhLineWriter {
 public:
  MhLineWriter(uint8_t* out, size_t room) : out_(out), room_(room) {}

  // An EOL with four fill bits (0x00 0x01).
  void BeginLine();
  // A run of `length` pixels: make-up codes for the multiples of 64, then
  // the terminating code.
  void PutRun(uint32_t length, bool black);
  // Zero bits to the next byte boundary.
  void EndLine();
  // A whole line of one white run.
  void WhiteLine(uint32_t width);

  size_t Size() const { return size_; }
  // More was written than the buffer holds (the excess is counted, not
  // stored).
  bool Overflow() const { return out_ && size_ > room_; }

  // The longest line of `width` pixels with its EOL: one-pixel runs all
  // along (6 + 3 bits a pair), a white run of 0 in front.
  static constexpr size_t LongestLine(uint32_t width) { return 2 + (width * 9 / 2 + 8 + 7 + 8) / 8; }

 private:
  void PutBits(uint32_t bits, unsigned count);
  void PutByte(uint8_t byte);

  uint8_t* out_;
  size_t room_;
  size_t size_ = 0;
  uint32_t accumulator_ = 0;  // bits not yet written, the earliest highest
  unsigned pending_ = 0;
};

class FaxHeaderLine : public HeapObject {
 public:
  static constexpr uint16_t kLines = 22;
  static constexpr uint16_t kLineBytes = 304;
  static constexpr uint16_t kWidth = kLineBytes * 8;  // 2432
  static constexpr uint16_t kNarrowest = 1728;
  // A character that starts right of this is not drawn (its advance still
  // counts).
  static constexpr uint32_t kDrawLimit = 2400;

  // Field positions on a 1728-pixel line; wider pages move every field
  // right by (width - 1728) / 2.
  static constexpr uint32_t kDateX = 451;
  static constexpr uint32_t kTimeX = 635;
  static constexpr uint32_t kIdentityX = 773;
  static constexpr uint32_t kTextX = 1132;
  static constexpr uint32_t kPageX = 1467;

  struct Fields {
    LocalTimeFields time;      // date and time of the session
    const char* identity;      // zero-terminated
    const char* text;          // the header text, counted
    size_t textLength;
    uint16_t page;             // this page's number
    uint16_t pageCount;        // of the document; 0: the number alone
  };

  // White.
  FaxHeaderLine() { Clear(); }

  void Clear();
  // Draws a zero-terminated text or a counted string at (x, y) by XOR-ing
  // the glyphs in; returns x after the last advance.
  uint32_t DrawText(uint32_t x, uint32_t y, const char* text);
  uint32_t DrawString(uint32_t x, uint32_t y, const char* text, size_t length);
  uint32_t DrawChar(uint32_t x, uint32_t y, uint8_t c);

  // Clears the bitmap and draws the fields for a page of `width` pixels.
  void Render(uint16_t width, const Fields& fields);

  // Codes the first `lines` scan lines (at most 22) over `width` pixels:
  // every one, or with `merge` every pair into one line (a pixel black in
  // either is black). The page data go into a new block (tag kPageData,
  // from `heap`, LocalHeap when null) at *block, null when memory was
  // short. Returns the number of lines coded.
  uint16_t MhEncodeLines(uint16_t lines, bool merge, uint16_t width, Heap* heap, StreamBlock** block) const;

  // Pixel (x, y) is black.
  bool Black(uint32_t x, uint32_t y) const {
    return x < kWidth && y < kLines && (bits_[y][x / 8] & (0x80u >> (x % 8))) == 0;
  }
  const uint8_t* Row(uint32_t y) const { return bits_[y]; }

 private:
  // Codes one line (scan line y, or with `pair` y and y + 1 merged) into
  // the writer.
  void EncodeLine(MhLineWriter& writer, uint32_t y, bool pair, uint16_t width) const;

  // 1 is white, the leftmost pixel in the most significant bit.
  uint8_t bits_[kLines][kLineBytes];
};

}  // namespace morvane
