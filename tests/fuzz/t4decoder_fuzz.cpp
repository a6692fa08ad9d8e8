// ctest-labels: t30 bchannel
// The page decoder on arbitrary bits in the three codings, fed in arbitrary
// pieces: it never reads or writes out of bounds, counts no more good lines
// than lines, reports the quality once, and every record it hands up is a
// whole line of the width in MH (read back by a second decoder, every
// record is a good line). Inputs whose coding bits are 3 go to an encoder
// instead, as its MH input: whatever it is given, what it sends decodes
// without a bad line.
//
// Input: byte 0: bits 0-1 the coding (MH, MR, T.6, or 3: encode), bits 2-3
// the width (1728, 2048, 2432, 64), bits 4-7 the largest piece / 16;
// the rest is page data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/bchannel/t4coder.h"
#include "morvane/orlune/trace.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Result {
  std::vector<uint8_t> records;
  uint32_t lines = 0;
  uint32_t goodLines = 0;
  int qualityReports = 0;
};

void Records(void* owner, const uint8_t* records, uint32_t length) {
  Check(records != nullptr && length > 0 && length <= T4Decoder::kRecordBuffer);
  auto* r = static_cast<Result*>(owner);
  r->records.insert(r->records.end(), records, records + length);
}

void Quality(void* owner, uint32_t lines, uint32_t good) {
  auto* r = static_cast<Result*>(owner);
  r->lines = lines;
  r->goodLines = good;
  ++r->qualityReports;
}

const T4CodeTable& TableOf(unsigned coding) {
  return coding == 0 ? kT4CodeMH : coding == 1 ? kT4CodeMR : kT6Code;
}

Result Decode(const T4CodeTable& table, uint16_t width, const uint8_t* data, size_t size, size_t maxPiece) {
  Result r;
  RefPtr<T4Decoder> decoder(new (MORVANE_HERE) T4Decoder(table, width, &Records, &r, &Quality, &r));
  for (size_t done = 0, turn = 0; done < size; ++turn) {
    const size_t piece = std::min(size - done, 1 + (data[done] + turn) % maxPiece);
    std::vector<uint8_t> bytes(data + done, data + done + piece);
    decoder->WriteData(bytes.data(), bytes.size(), false);
    done += piece;
  }
  decoder->WriteData(nullptr, 0, true);
  Check(r.qualityReports == 1);
  Check(r.goodLines <= r.lines);
  return r;
}

// Each record {u16 length, MH code} again as a line of page data behind an
// EOL: a second MH decoder must take every one as a good line.
void CheckRecords(const Result& r, uint16_t width) {
  std::vector<uint8_t> page;
  uint32_t count = 0;
  for (size_t at = 0; at < r.records.size(); ++count) {
    Check(at + 2 <= r.records.size());
    const size_t length = r.records[at] | size_t(r.records[at + 1]) << 8;
    Check(length > 0 && at + 2 + length <= r.records.size());
    page.push_back(0x00);
    page.push_back(0x01);
    page.insert(page.end(), r.records.begin() + long(at + 2), r.records.begin() + long(at + 2 + length));
    at += 2 + length;
  }
  Check(count == r.lines);
  const Result again = Decode(kT4CodeMH, width, page.data(), page.size(), 4096);
  Check(again.lines == count && again.goodLines == count);
}

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t gaps;
  unsigned reads = 0;

  static uint32_t Read(void* owner, uint8_t* buffer, uint32_t* length) {
    auto* s = static_cast<Source*>(owner);
    if ((s->gaps >> (s->reads++ % 8)) & 1) {
      *length = 0;
      return 1;
    }
    const size_t n = std::min<size_t>(*length, s->size - s->at);
    std::copy_n(s->data + s->at, n, buffer);
    s->at += n;
    *length = uint32_t(n);
    return n > 0 ? 2 : 0;
  }
};

void Encode(unsigned choice, uint16_t width, const uint8_t* data, size_t size) {
  Source source{data, size, 0, uint8_t(choice & 0xF0 ? choice & 0x5A : 0)};
  const unsigned coder = choice % 3;
  const bool ecm = (choice & 4) != 0 || coder == 2;
  RefPtr<EncodeHelper> encoder;
  if (coder == 0) encoder = new (MORVANE_HERE) T4Encoder(kT4CodeMH, choice & 8 ? 12 : 0, width, &Source::Read, &source);
  if (coder == 1) {
    encoder = new (MORVANE_HERE) T4Encoder2D(kT4CodeMH, 0, choice & 8 ? 4 : 2, width, &Source::Read, &source);
  }
  if (coder == 2) encoder = new (MORVANE_HERE) T6Encoder(kT4CodeMH, 0, width, &Source::Read, &source);
  encoder->SetEcm(ecm);
  std::vector<uint8_t> out;
  uint8_t buffer[97];
  for (int guard = 0; guard < 100000 && !encoder->PageComplete(); ++guard) {
    const size_t n = encoder->ReadData(buffer, sizeof buffer);
    Check(n <= sizeof buffer);
    out.insert(out.end(), buffer, buffer + n);
  }
  Check(encoder->PageComplete());
  const Result r = Decode(TableOf(coder), width, out.data(), out.size(), 4096);
  Check(r.goodLines == r.lines);
  CheckRecords(r, width);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  SetDebugPrint(false);  // the texts of hostile pages are noise
  static const uint16_t kWidths[] = {1728, 2048, 2432, 64};
  const unsigned coding = data[0] & 3;
  const uint16_t width = kWidths[(data[0] >> 2) & 3];
  const size_t maxPiece = 1 + (data[0] >> 4) * 16;
  if (coding == 3) {
    Encode(data[1], width, data + 2, size - 2);
    return 0;
  }
  const Result r = Decode(TableOf(coding), width, data + 1, size - 1, maxPiece);
  CheckRecords(r, width);
  return 0;
}
