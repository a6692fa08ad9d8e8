// Helpers of the page coder tests: the pages, their MH form and PBM files
// of the fax pages library, test pages, the decoder's line records read back
// into rows, and drivers that run an encoder or the decoder over a whole
// page.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "morvane/bchannel/t4coder.h"
#include "tools/faxpages/faxpages.h"

namespace morvane::testing_support {

using faxpages::Page;

inline Page WhitePage(uint16_t width, size_t height) {
  Page page{width, {}};
  page.rows.assign(height, std::vector<uint8_t>(width, 0));
  return page;
}

inline Page RandomDots(uint16_t width, size_t height, unsigned percentBlack, uint32_t seed) {
  std::mt19937 rng(seed);
  Page page{width, {}};
  for (size_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(width);
    for (auto& p : row) p = rng() % 100 < percentBlack ? 1 : 0;
    page.rows.push_back(row);
  }
  return page;
}

// All-black lines between white ones, a black line starting at pixel 0
// and one ending at the right edge, and a dense line of alternating runs
// of `dense` pixels.
inline Page BlackLines(uint16_t width, size_t height, unsigned dense = 1) {
  Page page{width, {}};
  for (size_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(width, 0);
    switch (y % 6) {
      case 0:
      case 1:
        std::fill(row.begin(), row.end(), 1);
        break;
      case 3:
        std::fill(row.begin(), row.begin() + width / 3, 1);
        std::fill(row.end() - width / 5, row.end(), 1);
        break;
      case 4:
        for (size_t x = 0; x < width; ++x) row[x] = (x / dense) % 2 == 0;
        break;
      default:
        break;
    }
    page.rows.push_back(row);
  }
  return page;
}

// The MH code of rows, for the encoders' input and the decoders' output.
using faxpages::BitWriter;
using faxpages::ChangesOf;
using faxpages::MhLines;
using faxpages::PutMhRow;
using faxpages::PutMhRun;
using faxpages::ReadMhRow;

// The decoder's records as rows; a record that does not read as a row of
// the width fails the test.
inline Page RowsOfRecords(const std::vector<uint8_t>& records, uint16_t width) {
  Page page{width, {}};
  size_t at = 0;
  while (at + 2 <= records.size()) {
    const size_t length = records[at] | size_t(records[at + 1]) << 8;
    EXPECT_LE(at + 2 + length, records.size()) << "record runs past the output";
    if (at + 2 + length > records.size()) break;
    auto row = ReadMhRow(&records[at + 2], length, width);
    EXPECT_TRUE(row.has_value()) << "record " << page.rows.size() << " is no row of " << width;
    if (!row) break;
    page.rows.push_back(*row);
    at += 2 + length;
  }
  EXPECT_EQ(at, records.size()) << "bytes left after the last record";
  return page;
}

// ---------------------------------------------------------------------------
// Running the coders

struct Decoded {
  std::vector<uint8_t> records;
  uint32_t lines = 0;
  uint32_t goodLines = 0;
  int qualityReports = 0;
  int recordCalls = 0;
};

inline void TakeRecords(void* owner, const uint8_t* records, uint32_t length) {
  auto* d = static_cast<Decoded*>(owner);
  d->records.insert(d->records.end(), records, records + length);
  ++d->recordCalls;
}

inline void TakeQuality(void* owner, uint32_t lines, uint32_t good) {
  auto* d = static_cast<Decoded*>(owner);
  d->lines = lines;
  d->goodLines = good;
  ++d->qualityReports;
}

// Feeds `data` in pieces of `piece` bytes, then the final call.
inline Decoded Decode(const T4CodeTable& table, uint16_t width, const std::vector<uint8_t>& data,
                      size_t piece = 61) {
  Decoded d;
  RefPtr<T4Decoder> decoder(new (MORVANE_HERE) T4Decoder(table, width, &TakeRecords, &d, &TakeQuality, &d));
  for (size_t at = 0; at < data.size(); at += piece) {
    decoder->WriteData(data.data() + at, std::min(piece, data.size() - at), false);
  }
  decoder->WriteData(nullptr, 0, true);
  return d;
}

// A page source: hands out its bytes in pieces; `gaps` lists the reads
// (counted from 0) that answer "no data yet".
struct PageSource {
  explicit PageSource(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}

  std::vector<uint8_t> data;
  size_t at = 0;
  size_t piece = 256;
  std::vector<int> gaps;
  int reads = 0;

  static uint32_t Read(void* owner, uint8_t* buffer, uint32_t* length) {
    auto* s = static_cast<PageSource*>(owner);
    const int read = s->reads++;
    for (int g : s->gaps) {
      if (g == read) {
        *length = 0;
        return 1;
      }
    }
    const size_t n = std::min({size_t(*length), s->piece, s->data.size() - s->at});
    std::copy_n(s->data.data() + s->at, n, buffer);
    s->at += n;
    *length = uint32_t(n);
    return n > 0 ? 1 : 0;
  }
};

enum class Coder { kMH, kMR, kT6 };

inline const char* CoderName(Coder c) { return c == Coder::kMH ? "MH" : c == Coder::kMR ? "MR" : "T6"; }

inline const T4CodeTable& TableOf(Coder c) {
  return c == Coder::kMH ? kT4CodeMH : c == Coder::kMR ? kT4CodeMR : kT6Code;
}

inline EncodeHelper* NewEncoder(Coder c, uint16_t minimumLine, uint16_t k, uint16_t width, PageSource& source) {
  switch (c) {
    case Coder::kMH:
      return new (MORVANE_HERE) T4Encoder(kT4CodeMH, minimumLine, width, &PageSource::Read, &source);
    case Coder::kMR:
      return new (MORVANE_HERE) T4Encoder2D(kT4CodeMH, minimumLine, k, width, &PageSource::Read, &source);
    case Coder::kT6:
      return new (MORVANE_HERE) T6Encoder(kT4CodeMH, minimumLine, width, &PageSource::Read, &source);
  }
  return nullptr;
}

// Reads the encoder in pieces of `piece` bytes until it ends; `reads`
// gets each call's result.
inline std::vector<uint8_t> ReadAll(EncodeHelper& encoder, size_t piece = 100, std::vector<size_t>* reads = nullptr) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(piece);
  for (int guard = 0; guard < 1000000; ++guard) {
    const size_t n = encoder.ReadData(buffer.data(), piece);
    if (reads) reads->push_back(n);
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    if (encoder.PageComplete()) break;
  }
  return out;
}

inline std::vector<uint8_t> Encode(Coder c, const std::vector<uint8_t>& mh, uint16_t width, uint16_t minimumLine = 0,
                                   uint16_t k = 2) {
  PageSource source(mh);
  RefPtr<EncodeHelper> encoder(NewEncoder(c, minimumLine, k, width, source));
  return ReadAll(*encoder);
}

// ---------------------------------------------------------------------------
// PBM files and the peers' programs

// PBM files and whole files.
using faxpages::ReadFile;
using faxpages::ReadPbm;
using faxpages::WriteFile;
using faxpages::WritePbm;

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The first of `names` that is not installed, or "".
inline std::string MissingProgram(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!HaveProgram(n)) return n;
  }
  return "";
}

// Runs a shell command under a time limit (a peer that loops on data it
// cannot read must not hang the test); its output (the first 64 KB), or
// nullopt when it failed.
inline std::optional<std::string> Shell(const std::string& command) {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* p = popen(("timeout 30 sh -c " + quoted + " 2>&1").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
    if (out.size() < 65536) out.append(buffer, n);
  }
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

// A scratch directory, removed with its files at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/morvane-t4-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~ScratchDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& file) const { return path_ + "/" + file; }
  bool Ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace morvane::testing_support
