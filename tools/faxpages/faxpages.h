// Fax pages outside the driver: bilevel pages in memory and as PBM files,
// the modified Huffman code of their rows, and SFF documents made from them
// and read back. The fax application program sends and stores documents
// with these; the fax tests make their pages and check what arrived with
// the same code.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/bchannel/t4tables.h"

namespace morvane::faxpages {

// One byte per pixel, 1 black.
struct Page {
  uint16_t width = 0;
  std::vector<std::vector<uint8_t>> rows;

  void AddRow(std::vector<uint8_t> row) {
    row.resize(width, 0);
    rows.push_back(std::move(row));
  }
};

// Changing elements of a row: the positions where the colour changes,
// from white, then the width.
std::vector<uint16_t> ChangesOf(const std::vector<uint8_t>& row);

// Bits written first bit in the most significant bit of each byte.
class BitWriter {
 public:
  void Put(uint32_t bits, unsigned n) {
    for (unsigned i = n; i-- > 0;) Bit((bits >> i) & 1);
  }
  void Put(const T4Code& code) { Put(code.bits, code.length); }
  void Bit(unsigned b) {
    current_ = uint8_t(current_ << 1 | b);
    if (++used_ == 8) {
      bytes_.push_back(current_);
      used_ = 0;
    }
  }
  void Align() {
    while (used_ != 0) Bit(0);
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t current_ = 0;
  unsigned used_ = 0;
};

void PutMhRun(BitWriter& w, uint32_t run, unsigned colour);
// A row's runs, from white, in modified Huffman code (no EOL).
void PutMhRow(BitWriter& w, const std::vector<uint8_t>& row);
// Each line as 0x00 0x01 and its MH code padded to a byte (the page data
// an SFF page gives the engine); no RTC.
std::vector<uint8_t> MhLines(const Page& page);
// Reads the MH code of one row (first bit in the most significant bit);
// nullopt when the bits are no valid row of `width` pixels.
std::optional<std::vector<uint8_t>> ReadMhRow(const uint8_t* code, size_t length, uint16_t width);

// ---------------------------------------------------------------------------
// PBM files (P4; comment lines in the header as sfftobmp writes them)

// The page of a P4 image, or nullopt with the reason in `error`.
std::optional<Page> ParsePbm(const std::vector<uint8_t>& bytes, std::string* error = nullptr);
std::optional<Page> ReadPbm(const std::string& path, std::string* error = nullptr);
bool WritePbm(const std::string& path, const Page& page);

// A whole file (empty when it cannot be read).
std::vector<uint8_t> ReadFile(const std::string& path);
// False when the file could not be written whole.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// ---------------------------------------------------------------------------
// SFF documents

// One page of a document: its rows and resolution.
struct SffPage {
  uint16_t width = 1728;
  std::vector<std::vector<uint8_t>> rows;
  bool fine = false;
};

// The page widths a fax page may have.
bool IsFaxWidth(uint32_t width);

// An SFF document of the pages: every row a line record (short or long
// form), {254, 0} at the end.
std::vector<uint8_t> MakeSff(const std::vector<SffPage>& pages);
// A document read back (white-line records as white rows, user records
// skipped), or nullopt with the reason in `error`.
std::optional<std::vector<SffPage>> ReadSff(const std::vector<uint8_t>& document, std::string* error);
// Writes each page as `prefix`-<n>.pbm (n from 1); false when a file
// could not be written.
bool WritePbmPages(const std::string& prefix, const std::vector<SffPage>& pages);

}  // namespace morvane::faxpages
