// Page coding throughput: lines a second of our MH, MR and T.6 encoders
// (each from MH page data, as the engine feeds them) and of the decoder in
// each coding, on a page of random dots at 1728 pixels. Where libtiff is
// there, its codec runs beside ours on the same page in the same run
// (bench/peer_ratio.h): encoding a page into a memory TIFF and decoding it
// again; "x_peer" above 1 means we are faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bench/peer_ratio.h"
#include "morvane/bchannel/t4coder.h"

#ifdef MORVANE_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace morvane {
namespace {

// A multiple of 8, so a packed row is exactly 216 bytes with no padding bits.
constexpr uint16_t kWidth = 1728;
constexpr size_t kLines = 1100;  // an A4 page in fine resolution

using Rows = std::vector<std::vector<uint8_t>>;  // 1 black, a byte a pixel

// The fixed seed gives the same page on each call, so encode and decode runs work on the same
// dots. Rows start white.
Rows RandomPage(unsigned percentBlack) {
  std::mt19937 rng(42);
  Rows rows(kLines, std::vector<uint8_t>(kWidth));
  for (auto& row : rows) {
    // Runs rather than single dots, as text has them.
    uint8_t colour = 0;
    for (size_t x = 0; x < kWidth;) {
      // For percentBlack 4, white runs are 1 to 150 pixels and black ones 1 to 6, on average 75.5
      // and 3.5, so about 4.4 percent is black. The max avoids a division by zero; a value above
      // 600 would make the modulus zero.
      const size_t run = 1 + rng() % (colour ? 6 : 600 / std::max(1u, percentBlack));
      for (size_t i = 0; i < run && x < kWidth; ++i) row[x++] = colour;
      colour ^= 1;
    }
  }
  return rows;
}

// Collects codes most significant bit first; a byte reaches `bytes` only once its eight bits are
// in, so Align must come before `bytes` is read.
class Bits {
 public:
  void Put(uint32_t bits, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      current_ = uint8_t(current_ << 1 | ((bits >> i) & 1));
      if (++used_ == 8) {
        bytes.push_back(current_);
        used_ = 0;
      }
    }
  }
  // Fills with zero bits up to the next byte boundary and adds nothing when already on one.
  void Align() {
    while (used_) Put(0, 1);
  }
  std::vector<uint8_t> bytes;

 private:
  uint8_t current_ = 0;
  unsigned used_ = 0;
};

// A run of 200 becomes makeup[2] for 192 and terminating[8]. The terminating code is written even
// for a remainder of 0, as with 1728: makeup[26], then terminating[0].
void PutRun(Bits& w, uint32_t run, unsigned colour) {
  const T4Code* terminating = colour ? kT4BlackTerminating : kT4WhiteTerminating;
  const T4Code* makeup = colour ? kT4BlackMakeup : kT4WhiteMakeup;
  if (run >= 64) w.Put(makeup[run / 64 - 1].bits, makeup[run / 64 - 1].length);
  w.Put(terminating[run % 64].bits, terminating[run % 64].length);
}

// The page as the engine's page data: each line an EOL and its MH code.
std::vector<uint8_t> MhPage(const Rows& rows) {
  Bits w;
  for (const auto& row : rows) {
    // Fifteen zeros and a one: the 12-bit EOL with four fill zeros before it, so that it takes two
    // whole bytes.
    w.Put(1, 16);
    uint32_t start = 0;
    unsigned colour = 0;
    // Goes one step past the last pixel to write the final run; the end test comes first, so
    // row[x] is not read there. A row starting black would get a white run of 0 first, because MH
    // lines begin with white.
    for (uint32_t x = 0; x <= row.size(); ++x) {
      if (x == row.size() || row[x] != colour) {
        PutRun(w, x - start, colour);
        start = x;
        colour ^= 1;
        if (x == row.size()) break;
      }
    }
    w.Align();
  }
  return w.bytes;
}

// Feeds a byte vector to an encoder through a read callback. It holds only a pointer, so the
// vector must outlive it.
struct Source {
  const std::vector<uint8_t>* data;
  size_t at = 0;
  // `length` brings the buffer's capacity in and takes the bytes copied out; the result is 0 once
  // the data is used up.
  static uint32_t Read(void* owner, uint8_t* buffer, uint32_t* length) {
    auto* s = static_cast<Source*>(owner);
    const size_t n = std::min<size_t>(*length, s->data->size() - s->at);
    std::memcpy(buffer, s->data->data() + s->at, n);
    s->at += n;
    *length = uint32_t(n);
    return n ? 1 : 0;
  }
};

// `coder` must be 0, 1 or 2, since other values leave the encoder null. `source` is declared
// before the encoder and so outlives it, as the encoder keeps reading through its address.
std::vector<uint8_t> EncodeWith(int coder, const std::vector<uint8_t>& mh) {
  Source source{&mh};
  RefPtr<EncodeHelper> encoder;
  if (coder == 0) encoder = new (MORVANE_HERE) T4Encoder(kT4CodeMH, 0, kWidth, &Source::Read, &source);
  if (coder == 1) encoder = new (MORVANE_HERE) T4Encoder2D(kT4CodeMH, 0, 4, kWidth, &Source::Read, &source);
  if (coder == 2) encoder = new (MORVANE_HERE) T6Encoder(kT4CodeMH, 0, kWidth, &Source::Read, &source);
  std::vector<uint8_t> out;
  uint8_t buffer[256];
  while (!encoder->PageComplete()) {
    const size_t n = encoder->ReadData(buffer, sizeof buffer);
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

uint32_t DecodeWith(int coder, const std::vector<uint8_t>& coded) {
  // Same order as the coder numbers in EncodeWith.
  static const T4CodeTable* const tables[] = {&kT4CodeMH, &kT4CodeMR, &kT6Code};
  uint32_t lines = 0;
  // The pixels are dropped. The second callback overwrites `lines` rather than adding to it, so
  // the result is the last number reported.
  RefPtr<T4Decoder> decoder(new (MORVANE_HERE) T4Decoder(
      *tables[coder], kWidth, [](void*, const uint8_t*, uint32_t) {}, nullptr,
      [](void* owner, uint32_t n, uint32_t) { *static_cast<uint32_t*>(owner) = n; }, &lines));
  decoder->WriteData(coded.data(), coded.size(), true);
  return lines;
}

#ifdef MORVANE_HAVE_LIBTIFF
// A TIFF file in memory for libtiff's client I/O.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  toff_t at = 0;

  static tsize_t Read(thandle_t h, tdata_t buffer, tsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    // The inner min keeps the subtraction from wrapping when a seek went past the end: with 100
    // bytes and `at` 120 the count is 0.
    const size_t count = std::min<size_t>(size_t(n), f->bytes.size() - std::min<size_t>(f->at, f->bytes.size()));
    std::memcpy(buffer, f->bytes.data() + f->at, count);
    f->at += count;
    return tsize_t(count);
  }
  static tsize_t Write(thandle_t h, tdata_t buffer, tsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    // Grows only when the write passes the end, so libtiff can go back and patch offsets it wrote
    // earlier. A gap left by a seek is filled with zeros.
    if (f->at + size_t(n) > f->bytes.size()) f->bytes.resize(f->at + size_t(n));
    std::memcpy(f->bytes.data() + f->at, buffer, size_t(n));
    f->at += toff_t(n);
    return n;
  }
  static toff_t Seek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    f->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->at + offset : f->bytes.size() + offset;
    return f->at;
  }
  // The bytes stay after closing, so a file written once can be opened again for reading.
  static int Close(thandle_t) { return 0; }
  static toff_t Size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
  // Answering 0 says that mapping is not available, and libtiff then uses Read and Seek.
  static int Map(thandle_t, tdata_t*, toff_t*) { return 0; }
  static void Unmap(thandle_t, tdata_t, toff_t) {}

  TIFF* Open(const char* mode) {
    // Rewinds but keeps the contents; TiffEncode empties them itself before writing.
    at = 0;
    return TIFFClientOpen("page", mode, this, &Read, &Write, &Seek, &Close, &Size, &Map, &Unmap);
  }
};

// The page packed a bit a pixel, 1 black (min-is-white).
std::vector<std::vector<uint8_t>> Packed(const Rows& rows) {
  std::vector<std::vector<uint8_t>> packed;
  for (const auto& row : rows) {
    std::vector<uint8_t> p(kWidth / 8, 0);
    for (size_t x = 0; x < kWidth; ++x) {
      // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1.
      if (row[x]) p[x / 8] = uint8_t(p[x / 8] | 0x80 >> (x % 8));
    }
    packed.push_back(p);
  }
  return packed;
}

// Indexed by coder. MH and MR are both Group 3 and differ only in the option TiffEncode sets for
// coder 1.
const uint16_t kTiffCompression[] = {COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4};

void TiffEncode(int coder, const std::vector<std::vector<uint8_t>>& packed, MemoryFile& file) {
  file.bytes.clear();
  TIFF* tif = file.Open("w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(packed.size()));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(packed.size()));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, kTiffCompression[coder]);
  // Has to follow the compression tag, because libtiff knows this field only once the Group 3
  // codec is chosen.
  if (coder == 1) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
  for (uint32_t y = 0; y < packed.size(); ++y) {
    TIFFWriteScanline(tif, const_cast<uint8_t*>(packed[y].data()), y, 0);
  }
  // Closing writes out the remaining coded data and the directory; before that the memory file is
  // incomplete.
  TIFFClose(tif);
}

// `line` must hold a whole packed row; each row overwrites the one before.
void TiffDecode(MemoryFile& file, std::vector<uint8_t>& line) {
  TIFF* tif = file.Open("r");
  uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  for (uint32_t y = 0; y < height; ++y) TIFFReadScanline(tif, line.data(), y, 0);
  TIFFClose(tif);
}

void Quiet() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}
#endif

const char* const kCoderNames[] = {"MH", "MR", "T6"};

// Our lines a second: from our own time where a peer ran beside us.
void LinesPerSecond(benchmark::State& state) {
  // Must run after the measuring loop, which fills the counters. At 500 microseconds a page this
  // gives 1100 / 0.0005 = 2.2 million lines a second.
  const auto ours = state.counters.find("ours_us");
  if (ours != state.counters.end() && double(ours->second) > 0) {
    state.counters["lines_per_s"] = double(kLines) / (double(ours->second) * 1e-6);
  } else {
    state.counters["lines_per_s"] =
        benchmark::Counter(double(state.iterations()) * kLines, benchmark::Counter::kIsRate);
  }
}

void BM_Encode(benchmark::State& state) {
  const int coder = int(state.range(0));
  state.SetLabel(kCoderNames[coder]);
  const Rows rows = RandomPage(4);
  // Built once outside the timed part, so that only the encoding from MH is measured.
  const std::vector<uint8_t> mh = MhPage(rows);
#ifdef MORVANE_HAVE_LIBTIFF
  Quiet();
  const auto packed = Packed(rows);
  MemoryFile file;
  bench::RunBesidePeer(
      state, [&] { benchmark::DoNotOptimize(EncodeWith(coder, mh)); }, [&] { TiffEncode(coder, packed, file); });
#else
  for (auto _ : state) benchmark::DoNotOptimize(EncodeWith(coder, mh));
#endif
  LinesPerSecond(state);
}
BENCHMARK(BM_Encode)->DenseRange(0, 2);

void BM_Decode(benchmark::State& state) {
  const int coder = int(state.range(0));
  state.SetLabel(kCoderNames[coder]);
  const Rows rows = RandomPage(4);
  const std::vector<uint8_t> coded = EncodeWith(coder, MhPage(rows));
  // Checks the line count before timing, not the pixels.
  if (DecodeWith(coder, coded) != kLines) state.SkipWithError("the page does not decode");
#ifdef MORVANE_HAVE_LIBTIFF
  Quiet();
  MemoryFile file;
  // Written once; each TiffDecode then rereads the same bytes from the start.
  TiffEncode(coder, Packed(rows), file);
  std::vector<uint8_t> line(kWidth / 8);
  bench::RunBesidePeer(
      state, [&] { benchmark::DoNotOptimize(DecodeWith(coder, coded)); }, [&] { TiffDecode(file, line); });
#else
  for (auto _ : state) benchmark::DoNotOptimize(DecodeWith(coder, coded));
#endif
  LinesPerSecond(state);
}
BENCHMARK(BM_Decode)->DenseRange(0, 2);

}  // namespace
}  // namespace morvane
