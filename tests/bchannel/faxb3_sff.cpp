/*
 * Builds SffPage values for the tests, from a PBM file or from seeded random dots.
 */
#include "tests/bchannel/faxb3_sff.h"

#include <algorithm>

#include "tests/bchannel/t4_page.h"

namespace morvane::faxb3test {

std::optional<SffPage> ReadPbmPage(const std::string& path) {
  const std::optional<faxpages::Page> page = faxpages::ReadPbm(path);
  if (!page) return std::nullopt;
  return SffPage{page->width, page->rows, false};
}

SffPage TestPage(uint16_t width, size_t rows, uint32_t seed, bool fine) {
  const testing_support::Page dots = testing_support::RandomDots(width, rows, 3, seed);
  SffPage page{width, dots.rows, fine};
  // Every 17th row starts with a run of ones, 234 long at y = 34, so width must cover 200 + y %
  // 300.
  for (size_t y = 0; y < rows; y += 17) std::fill(page.rows[y].begin(), page.rows[y].begin() + 200 + y % 300, 1);
  return page;
}

}  // namespace morvane::faxb3test
