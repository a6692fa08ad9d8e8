// SFF documents for the fax B3 tests: made from pages (each row's modified
// Huffman code as a line record, its first bit in bit 0) and read back into
// pages. Apart from the page coder helpers, so that a test may also use the
// fax session helpers of the engine tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::faxb3test {

// One page: rows of one byte per pixel (1 black) and its resolution.
struct SffPage {
  uint16_t width = 1728;
  std::vector<std::vector<uint8_t>> rows;
  bool fine = false;
};

// An SFF document of the pages: every row a line record (short or long
// form), {254, 0} at the end.
std::vector<uint8_t> MakeSff(const std::vector<SffPage>& pages);
// A document read back (white-line records as white rows, user records
// skipped), or nullopt with the reason in `error`.
std::optional<std::vector<SffPage>> ReadSff(const std::vector<uint8_t>& document, std::string* error);
// Writes each page as `prefix`-<n>.pbm (n from 1); false when a file
// could not be written.
bool WritePbmPages(const std::string& prefix, const std::vector<SffPage>& pages);
// A PBM page (P4, comments allowed as sfftobmp writes them), or nullopt.
std::optional<SffPage> ReadPbmPage(const std::string& path);
// A page whose rows differ from each other, so that a lost or swapped line
// shows.
SffPage TestPage(uint16_t width, size_t rows, uint32_t seed, bool fine);

}  // namespace morvane::faxb3test
