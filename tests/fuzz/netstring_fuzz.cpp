// ctest-labels: sipline sippeers
// The netstring framing of baresip's control connection on arbitrary
// bytes, fed whole and cut in two at a point the input chooses: both give
// the same netstrings, none longer than the input, and what is left over
// is a tail of the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/voip/peers/baresip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using morvane::peers::TakeNetstrings;
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole = bytes;
  std::vector<std::string> wholeTaken;
  const bool wholeOk = TakeNetstrings(whole, wholeTaken);
  size_t total = 0;
  for (const std::string& s : wholeTaken) total += s.size();
  if (total > bytes.size()) std::abort();
  if (wholeOk && (whole.size() > bytes.size() || bytes.compare(bytes.size() - whole.size(), whole.size(), whole) != 0)) {
    std::abort();
  }
  std::string split = bytes.substr(0, cut);
  std::vector<std::string> splitTaken;
  const bool firstOk = TakeNetstrings(split, splitTaken);
  if (firstOk) {
    split += bytes.substr(cut);
    const bool secondOk = TakeNetstrings(split, splitTaken);
    if (secondOk != wholeOk || (wholeOk && (splitTaken != wholeTaken || split != whole))) std::abort();
  }
  return 0;
}
