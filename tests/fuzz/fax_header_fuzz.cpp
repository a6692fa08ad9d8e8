// ctest-labels: faxb3 bchannel
// The fax header line with arbitrary fields (texts of any bytes and length,
// any page numbers and time fields) on the three page widths, and arbitrary
// characters drawn anywhere: drawing never leaves the bitmap, and the MH
// lines coded from it (fine, or standard with merged pairs) are read by the
// engine's decoder as good lines of the width, exactly as coded.
//
// Input: byte 0: bits 0-1 the width (1728, 2048, 2432, 2432), bit 2 merge,
// bit 3 draw the rest as characters at positions from the input instead;
// bytes 1-4 page and page count; bytes 5-10 the time fields; byte 11 the
// identity's length (at most 20 taken); then the identity and the text.
#include <algorithm>
#include <memory>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/bchannel/faxheader.h"
#include "morvane/bchannel/t4coder.h"
#include "morvane/orlune/trace.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Decoded {
  std::vector<uint8_t> records;
  uint32_t lines = 0;
  uint32_t good = 0;
};

void Records(void* owner, const uint8_t* records, uint32_t length) {
  auto* d = static_cast<Decoded*>(owner);
  d->records.insert(d->records.end(), records, records + length);
}

void Quality(void* owner, uint32_t lines, uint32_t good) {
  auto* d = static_cast<Decoded*>(owner);
  d->lines = lines;
  d->good = good;
}

void CheckCoding(const FaxHeaderLine& h, uint16_t width, bool merge) {
  StreamBlock* block = nullptr;
  const uint16_t lines = h.MhEncodeLines(FaxHeaderLine::kLines, merge, width, nullptr, &block);
  Check(lines == (merge ? 11 : 22) && block != nullptr);
  block->AddRef();
  Decoded d;
  {
    RefPtr<T4Decoder> decoder(new (MORVANE_HERE) T4Decoder(kT4CodeMH, width, &Records, &d, &Quality, &d));
    decoder->WriteData(block->Data(), block->Length(), true);
  }
  Check(d.lines == lines && d.good == lines);
  // The decoder codes each line it read again, from its runs, in the one
  // form MH allows: behind their EOLs those records are the block itself.
  std::vector<uint8_t> again;
  for (size_t at = 0; at + 2 <= d.records.size();) {
    const size_t length = d.records[at] | size_t(d.records[at + 1]) << 8;
    Check(at + 2 + length <= d.records.size());
    again.push_back(0x00);
    again.push_back(0x01);
    again.insert(again.end(), d.records.begin() + long(at + 2), d.records.begin() + long(at + 2 + length));
    at += 2 + length;
  }
  Check(again.size() == block->Length() && std::memcmp(again.data(), block->Data(), again.size()) == 0);
  block->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  SetDebugPrint(false);
  static const uint16_t kWidths[] = {1728, 2048, 2432, 2432};
  const uint16_t width = kWidths[data[0] & 3];
  const bool merge = (data[0] & 4) != 0;
  auto word = [&](size_t at) { return uint16_t(data[at] | data[at + 1] << 8); };
  std::unique_ptr<FaxHeaderLine> h(new (MORVANE_HERE) FaxHeaderLine());
  Check(h != nullptr);
  if (data[0] & 8) {
    // Characters at arbitrary places: x and y from the input.
    for (size_t at = 1; at + 4 <= size; at += 4) {
      const uint32_t x = word(at) % 2600u;
      const uint32_t y = data[at + 2] % 40u;
      const uint32_t next = h->DrawChar(x, y, data[at + 3]);
      Check(next == x + kFaxGlyphAdvance[data[at + 3]]);
    }
  } else {
    const LocalTimeFields time = {word(5), data[7], data[8], data[9], data[10], 0};
    const size_t idLength = std::min<size_t>({data[11], 20, size - 12});
    const std::string identity(reinterpret_cast<const char*>(data + 12), idLength);
    const char* text = reinterpret_cast<const char*>(data + 12 + idLength);
    h->Render(width, {time, identity.c_str(), text, size - 12 - idLength, word(1), word(3)});
  }
  CheckCoding(*h, width, merge);
  return 0;
}
