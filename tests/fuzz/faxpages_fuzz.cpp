// ctest-labels: faxb3 tools
// The fax pages library on hostile input, as the fax application program
// meets it: any bytes as a PBM file and as an SFF document. The readers
// never read outside their input and never allocate without bound; a PBM
// image that reads is a page of its own size, and an SFF document that
// reads has rows of its pages' widths; a document made from those pages
// reads back as the same pages.
//
// Input: byte 0 bit 0 chooses PBM (0) or SFF (1); the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/faxpages/faxpages.h"

namespace {

using namespace morvane::faxpages;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Pbm(const std::vector<uint8_t>& bytes) {
  std::string why;
  const auto page = ParsePbm(bytes, &why);
  if (!page) {
    Check(!why.empty());
    return;
  }
  for (const auto& row : page->rows) Check(row.size() == page->width);
  if (!IsFaxWidth(page->width) || page->rows.size() > 64) return;
  // A fax page made from it reads back whole.
  const std::vector<SffPage> pages{SffPage{page->width, page->rows, true}};
  const auto back = ReadSff(MakeSff(pages), &why);
  Check(back && back->size() == 1 && (*back)[0].rows == page->rows);
}

void Sff(const std::vector<uint8_t>& bytes) {
  std::string why;
  const auto pages = ReadSff(bytes, &why);
  if (!pages) {
    Check(!why.empty());
    return;
  }
  for (const SffPage& p : *pages) {
    Check(IsFaxWidth(p.width));
    for (const auto& row : p.rows) Check(row.size() == p.width);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pages are kept one byte per pixel: larger inputs only grow the memory
  // a run takes, not what it reaches.
  if (size == 0 || size > 4096) return 0;
  const std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) {
    Sff(file);
  } else {
    Pbm(file);
  }
  return 0;
}
