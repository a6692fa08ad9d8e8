// SFF documents for the fax B3 tests: made from pages and read back into
// pages by the fax pages library (each row's modified Huffman code as a
// line record, its first bit in bit 0), and the test pages. Apart from the
// page coder helpers, so that a test may also use the fax session helpers
// of the engine tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "tools/faxpages/faxpages.h"

namespace morvane::faxb3test {

using faxpages::MakeSff;
using faxpages::ReadSff;
using faxpages::SffPage;
using faxpages::WritePbmPages;

// A PBM page (P4, comments allowed as sfftobmp writes them), or nullopt.
std::optional<SffPage> ReadPbmPage(const std::string& path);
// A page whose rows differ from each other, so that a lost or swapped line
// shows.
SffPage TestPage(uint16_t width, size_t rows, uint32_t seed, bool fine);

}  // namespace morvane::faxb3test
