// ctest-labels: capi
// The CAPI message checker on hostile parameter areas: every checking format
// the request handlers use, and formats made of the input, compared with a
// plain model of the walk written from the struct rule. The area ends at the
// end of the input block, so a read behind it is caught by the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "morvane/capi/capicheck.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Formats the request handlers check parameters and struct contents with.
const char* const kFormats[] = {
    "",         "b",          "w",          "d",           "s",           "p",         "ws",        "dw",
    "ds",       "wws",        "ww",         "dws",         "ddwws",       "wb",        "ddws",      "www",
    "wbs",      "wwws",       "wss",        "wwwsssssss",  "wwwsssss",    "wwsss",     "dwws",      "dwsssssssss",
    "bww",      "bw",         "dwsssss",    "dss",         "ddwwwp",      "dddds",     "wwwwsssssss", "wwwssss",
    "wwwsss",   "wwdbw",      "wbw",        "wbbwbwbs",    "dww",         "bbdbbbs",   "bbbwb",     "bbbw",
    "wwww",     "wwwss",      "wwdbwp",     "wssw",        "wdwwwssss",   "wdwwssss",  "wddddd",    "wd",
    "wbwbs",    "wbb",        "dwwsss",     "dsss",        "bwsssbw",     "bd",        "bbbws",     "sss",
    "ddddss",   "dwssssssssss",
};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

// Bytes a struct at `pos` occupies, or nullopt when its header runs past.
std::optional<size_t> ModelStruct(const uint8_t* area, size_t size, size_t pos) {
  if (area[pos] != 0xFF) return 1 + size_t{area[pos]};
  if (pos + 3 > size) return std::nullopt;
  return 3 + (area[pos + 1] | size_t{area[pos + 2]} << 8);
}

// The walk of CheckParams (countPointer) or SkipParams: the final position,
// or nullopt when the area ended while letters remained. A position beyond
// the area is size + 1.
std::optional<size_t> ModelWalk(const uint8_t* area, size_t size, const std::string& format, bool countPointer) {
  size_t pos = 0;
  for (char c : format) {
    if (pos >= size) return std::nullopt;
    size_t step = 0;
    if (c == 'b') step = 1;
    if (c == 'w') step = 2;
    if (c == 'd') step = 4;
    if (c == 'p' && countPointer) step = 8;
    if (c == 's') {
      const auto bytes = ModelStruct(area, size, pos);
      step = bytes ? *bytes : size + 1;
    }
    pos = pos + step > size ? size + 1 : pos + step;
  }
  return pos;
}

std::optional<size_t> ModelNth(const uint8_t* area, size_t size, uint16_t n) {
  size_t pos = 0;
  for (uint16_t i = 0; i < n && pos < size; ++i) {
    const auto bytes = ModelStruct(area, size, pos);
    pos = bytes && pos + *bytes <= size ? pos + *bytes : size + 1;
  }
  if (pos < size) return pos;
  return std::nullopt;
}

// PresentStructsFit: every struct that begins inside the area ends inside;
// the walk stops at the end or at a fixed-size field cut short.
bool ModelStructsFit(const uint8_t* area, size_t size, const std::string& format) {
  size_t pos = 0;
  for (char c : format) {
    if (pos >= size) return true;
    size_t step = 0;
    if (c == 'b') step = 1;
    if (c == 'w') step = 2;
    if (c == 'd') step = 4;
    if (c == 'p') step = 8;
    if (c == 's') {
      const auto bytes = ModelStruct(area, size, pos);
      if (!bytes || pos + *bytes > size) return false;
      step = *bytes;
    }
    if (pos + step > size) return true;
    pos += step;
  }
  return true;
}

void CheckFormat(const uint8_t* area, size_t size, const std::string& format) {
  const uint8_t* end = area + size;
  Check(morvane::PresentStructsFit(area, end, format.c_str()) == ModelStructsFit(area, size, format));
  const auto checked = ModelWalk(area, size, format, true);
  Check((morvane::CheckParams(area, end, format.c_str()) == area) == (checked && *checked <= size));
  const auto skipped = ModelWalk(area, size, format, false);
  const uint8_t* skip = morvane::SkipParams(area, end, format.c_str());
  Check(skipped && *skipped < size ? skip == area + *skipped : skip == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const uint16_t n = data[1];
  // The area is the rest of the input: its end is the end of the block.
  const uint8_t* area = data + 2;
  const size_t areaSize = size - 2;

  CheckFormat(area, areaSize, kFormats[selector % kFormatCount]);

  // A format made of the first input bytes, over the area.
  static const char kLetters[] = "bwdps x";
  std::string made;
  for (size_t i = 0; i < (selector & 0x0F) && i < areaSize; ++i) made += kLetters[area[i] % (sizeof kLetters - 1)];
  CheckFormat(area, areaSize, made);

  const uint8_t* nth = morvane::NthStruct(area, n, area + areaSize);
  const auto expected = ModelNth(area, areaSize, n);
  Check(expected ? nth == area + *expected : nth == nullptr);
  // Where the bounded walk found the struct, the unbounded one must agree.
  if (nth) Check(morvane::NthStruct(area, n) == nth);
  return 0;
}
