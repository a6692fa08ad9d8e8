// Fax sessions between our T.30 engine and spandsp's fax_state over audio:
// the document side of the engine as a T30 subclass, pages as bitmaps
// coded by libtiff (an independent modified Huffman coder) and spandsp's
// TIFF files, and a pump that moves 20 ms of G.711 line bytes each way and
// steps the settable clock, as fast as the CPU allows.
#pragma once
#include <gtest/gtest.h>
#include <spandsp.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/t30.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"
#include "tests/bchannel/fax_line.h"
#include "tests/bchannel/line_audio.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing_support {

// ---------------------------------------------------------------------------
// Pages

// One bit per pixel, rows of (width + 7) / 8 bytes, bit 7 the leftmost
// pixel, 1 black.
struct Bitmap {
  uint16_t width = 1728;
  uint32_t rows = 0;
  std::vector<uint8_t> bits;
  size_t Stride() const { return (width + 7u) / 8u; }
  uint8_t* Row(uint32_t r) { return bits.data() + r * Stride(); }
  const uint8_t* Row(uint32_t r) const { return bits.data() + r * Stride(); }
  void Set(uint32_t x, uint32_t y) {
    if (x < width && y < rows) Row(y)[x / 8] |= uint8_t(0x80 >> (x % 8));
  }
  bool operator==(const Bitmap&) const = default;
};

// A page with something of everything a coder meets: text-like strokes,
// random dots, an all-black line, long white runs.
inline Bitmap MakePage(uint16_t width, uint32_t rows, uint32_t seed) {
  Bitmap page{width, rows, std::vector<uint8_t>(((width + 7u) / 8u) * rows, 0)};
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < rows; ++y) {
    if (y % 40 == 7) {
      for (uint32_t x = 0; x < width; ++x) page.Set(x, y);
      continue;
    }
    if (y % 40 >= 10 && y % 40 < 26) {
      // Strokes of "characters".
      for (uint32_t x = 40; x + 40 < width; x += 24) {
        const uint32_t glyph = (x * 7 + y / 40 * 13 + seed) % 11;
        if (glyph < 8 && ((y + glyph) % 5 != 0 || x % 3 == 0)) {
          for (uint32_t k = 0; k < 2 + glyph % 4; ++k) page.Set(x + (glyph * 3 + k) % 18, y);
        }
      }
    } else if (y % 40 >= 30 && y % 40 < 34) {
      std::uniform_int_distribution<uint32_t> dot(0, width - 1);
      for (int k = 0; k < 60; ++k) page.Set(dot(rng), y);
    }
  }
  return page;
}

// The scratch folder of this test program.
// Plain strings and mkdir: paths are few and simple here.
inline void MakeDirectories(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at)
    if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0755);
}

inline std::string ScratchDir() {
  const char* tmp = std::getenv("MORVANE_TEST_TMP");
  const std::string dir = tmp ? tmp : "/tmp/morvane-t30";
  MakeDirectories(dir);
  return dir;
}

inline void SetPageFields(TIFF* tiff, const Bitmap& page, bool fine, uint16_t compression) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(page.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.rows);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.rows);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0f);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, fine ? 196.0f : 98.0f);
}

// A multi-page TIFF file of the pages (for spandsp to send), G3 1D coded.
inline void WriteTiff(const std::string& file, const std::vector<Bitmap>& pages, bool fine) {
  TIFF* tiff = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  for (size_t p = 0; p < pages.size(); ++p) {
    SetPageFields(tiff, pages[p], fine, COMPRESSION_CCITTFAX3);
    TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, uint32_t(0));
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(p), uint16_t(pages.size()));
    for (uint32_t r = 0; r < pages[p].rows; ++r) {
      std::vector<uint8_t> row(pages[p].Row(r), pages[p].Row(r) + pages[p].Stride());
      ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), r, 0), 1);
    }
    TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
}

// Every page of a TIFF file as bitmaps (1 black whatever the file says).
inline std::vector<Bitmap> ReadTiff(const std::string& file) {
  std::vector<Bitmap> pages;
  TIFF* tiff = TIFFOpen(file.c_str(), "r");
  if (!tiff) return pages;
  do {
    uint32_t width = 0, rows = 0;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    Bitmap page{uint16_t(width), rows, std::vector<uint8_t>(((width + 7u) / 8u) * rows, 0)};
    for (uint32_t r = 0; r < rows; ++r) {
      if (TIFFReadScanline(tiff, page.Row(r), r, 0) < 0) break;
      if (photometric == PHOTOMETRIC_MINISBLACK)
        for (size_t i = 0; i < page.Stride(); ++i) page.Row(r)[i] = uint8_t(~page.Row(r)[i]);
    }
    // Bits past the width are not pixels.
    if (width % 8)
      for (uint32_t r = 0; r < rows; ++r) page.Row(r)[page.Stride() - 1] &= uint8_t(0xFF00 >> (width % 8));
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return pages;
}

// The page as modified Huffman lines, each behind an EOL that ends on a
// byte boundary, closed by RTC: what the engine's owner delivers.
inline std::vector<uint8_t> EncodeMH(const Bitmap& page) {
  const std::string file = ScratchDir() + "/mh-page.tif";
  TIFF* tiff = TIFFOpen(file.c_str(), "w");
  if (!tiff) return {};
  SetPageFields(tiff, page, false, COMPRESSION_CCITTFAX3);
  TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, uint32_t(GROUP3OPT_FILLBITS));
  for (uint32_t r = 0; r < page.rows; ++r) {
    std::vector<uint8_t> row(page.Row(r), page.Row(r) + page.Stride());
    TIFFWriteScanline(tiff, row.data(), r, 0);
  }
  TIFFClose(tiff);
  tiff = TIFFOpen(file.c_str(), "r");
  if (!tiff) return {};
  const tmsize_t size = TIFFRawStripSize(tiff, 0);
  std::vector<uint8_t> coded(size_t(size > 0 ? size : 0));
  const tmsize_t got = TIFFReadRawStrip(tiff, 0, coded.data(), size);
  coded.resize(size_t(got > 0 ? got : 0));
  TIFFClose(tiff);
  // RTC: six EOLs, each after four fill bits.
  for (int k = 0; k < 6; ++k) {
    coded.push_back(0x00);
    coded.push_back(0x01);
  }
  return coded;
}

// Received modified Huffman data (EOL before every line) back to pixels,
// by libtiff's decoder.
inline Bitmap DecodeMH(const std::vector<uint8_t>& coded, uint16_t width, uint32_t rows) {
  const std::string file = ScratchDir() + "/mh-received.tif";
  Bitmap page{width, rows, std::vector<uint8_t>(((width + 7u) / 8u) * rows, 0)};
  TIFF* tiff = TIFFOpen(file.c_str(), "w");
  if (!tiff) return page;
  SetPageFields(tiff, page, false, COMPRESSION_CCITTFAX3);
  TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, uint32_t(0));
  TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t*>(coded.data()), tmsize_t(coded.size()));
  TIFFClose(tiff);
  std::vector<Bitmap> pages = ReadTiff(file);
  return pages.empty() ? page : pages[0];
}

// The decoder's line records ({u16 length, the line's MH code padded to a
// byte}) as MH page data: each line behind an EOL with fill, then RTC.
inline std::vector<uint8_t> RecordsToMH(const std::vector<uint8_t>& records) {
  std::vector<uint8_t> coded;
  size_t at = 0;
  while (at + 2 <= records.size()) {
    uint16_t length;
    std::memcpy(&length, records.data() + at, 2);
    at += 2;
    if (at + length > records.size()) break;
    coded.push_back(0x00);
    coded.push_back(0x01);
    coded.insert(coded.end(), records.begin() + long(at), records.begin() + long(at + length));
    at += length;
  }
  for (int k = 0; k < 6; ++k) {
    coded.push_back(0x00);
    coded.push_back(0x01);
  }
  return coded;
}

// ---------------------------------------------------------------------------
// Our side

class DocumentSide : public T30 {
 public:
  std::vector<std::vector<uint8_t>> toSend;     // coded pages
  std::vector<std::vector<uint8_t>> received;   // coded pages as they came
  std::vector<uint16_t> statuses;
  std::vector<std::pair<uint32_t, uint32_t>> pageQuality;
  std::vector<std::vector<uint8_t>> framesSent, framesReceived;
  size_t nextPage = 0;
  bool ended = false;
  uint16_t endReason = 0xFFFF;
  std::function<void(uint16_t)> onStatus;

  // The calling side polls when the remote's DIS offers a document.
  bool pollWhenOffered = false;
  // Each page's bytes from this offset on come only when DeliverHeld is
  // called: the engine meets an underrun.
  size_t holdBackFrom = SIZE_MAX;
  std::vector<uint8_t> held;

  void DeliverHeld() {
    if (held.empty()) return;
    QueueBytes(held.data(), held.size());
    held.clear();
    EndPageData();
  }

  void Begin(bool calling) { PostEventByIndex(calling ? 0 : 1); }

 protected:
  // In several packets, as the owner's SFF reader delivers them.
  void QueueBytes(const uint8_t* bytes, size_t n) {
    for (size_t at = 0; at < n; at += 700) {
      const size_t k = std::min<size_t>(700, n - at);
      StreamBlock* packet = StreamBlock::CreateCopy(nullptr, bytes + at, uint32_t(k), StreamBlock::kPageData);
      ASSERT_NE(packet, nullptr);
      packet->AddRef();
      QueuePageData(packet);
    }
  }

  void Status(uint16_t code) override {
    statuses.push_back(code);
    if (onStatus) onStatus(code);
  }
  void StartPageData() override {
    if (nextPage < toSend.size()) {
      const std::vector<uint8_t>& page = toSend[nextPage++];
      const size_t now = std::min(page.size(), holdBackFrom);
      QueueBytes(page.data(), now);
      held.assign(page.begin() + long(now), page.end());
      if (!held.empty()) return;  // the rest comes late
    }
    EndPageData();
  }
  void OnRemoteReady() override {
    if (pollWhenOffered && State() == 2)
      PostEventByIndex(6);
    else
      T30::OnRemoteReady();
  }
  uint16_t OnEndTransmission() override { return nextPage < toSend.size() ? 2 : 0; }
  void StartReception() override { received.emplace_back(); }
  void PageData(const uint8_t* bytes, uint32_t length) override {
    if (received.empty()) received.emplace_back();
    received.back().insert(received.back().end(), bytes, bytes + length);
  }
  void OnEndReception(uint32_t lines, uint32_t good) override { pageQuality.emplace_back(lines, good); }
  void OnEnd(uint16_t reason) override {
    ended = true;
    endReason = reason;
  }
  void Monitor(uint16_t code, uint32_t, const uint8_t* bytes, uint32_t length) override {
    if (code == 5) framesSent.emplace_back(bytes, bytes + length);
    if (code == 6) framesReceived.emplace_back(bytes, bytes + length);
  }
};

// ---------------------------------------------------------------------------
// The peer

struct PeerOptions {
  bool calling = false;
  bool ecm = false;
  int modems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
  int compressions = T30_SUPPORT_T4_1D_COMPRESSION;
  std::string txFile;  // pages to send, or empty
  std::string rxFile;  // where received pages go, or empty
};

class SpandspPeer {
 public:
  explicit SpandspPeer(const PeerOptions& options) {
    fax_ = fax_init(nullptr, options.calling);
    fax_set_transmit_on_idle(fax_, 1);
    t30_ = fax_get_t30_state(fax_);
    t30_set_tx_ident(t30_, "SPANDSP PEER");
    t30_set_ecm_capability(t30_, options.ecm);
    t30_set_supported_modems(t30_, options.modems);
    t30_set_supported_compressions(t30_, options.compressions);
    t30_set_supported_resolutions(t30_, T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION);
    t30_set_supported_image_sizes(t30_, T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH |
                                            T30_SUPPORT_UNLIMITED_LENGTH | T30_SUPPORT_A4_LENGTH |
                                            T30_SUPPORT_B4_LENGTH | T30_SUPPORT_US_LETTER_LENGTH |
                                            T30_SUPPORT_US_LEGAL_LENGTH);
    if (!options.txFile.empty()) t30_set_tx_file(t30_, options.txFile.c_str(), -1, -1);
    if (!options.rxFile.empty()) t30_set_rx_file(t30_, options.rxFile.c_str(), -1);
    t30_set_phase_e_handler(t30_, &SpandspPeer::PhaseE, this);
  }
  ~SpandspPeer() { fax_free(fax_); }
  SpandspPeer(const SpandspPeer&) = delete;
  SpandspPeer& operator=(const SpandspPeer&) = delete;

  fax_state_t* Fax() { return fax_; }
  t30_state_t* T30State() { return t30_; }
  bool Done() const { return done_; }
  int Result() const { return result_; }

 private:
  static void PhaseE(t30_state_t*, void* user, int result) {
    auto* self = static_cast<SpandspPeer*>(user);
    self->done_ = true;
    self->result_ = result;
  }

  fax_state_t* fax_;
  t30_state_t* t30_;
  bool done_ = false;
  int result_ = -1;
};

// ---------------------------------------------------------------------------
// The line between them

struct LinePump {
  static constexpr size_t kBlock = 160;  // 20 ms
  Law law = Law::kALaw;
  // Applied to what spandsp hears, and to what we hear.
  std::function<void(std::vector<int16_t>&)> toPeer, toUs;
  std::function<void()> everyBlock;  // after each 20 ms

  // Moves the line until both ends are done or `limitMs` of line time
  // passed; answers the line time spent.
  uint64_t Run(DocumentSide& us, SpandspPeer& peer, uint64_t limitMs, bool waitForPeer = true) {
    std::vector<uint8_t> ours(kBlock);
    std::vector<int16_t> theirs(kBlock);
    const uint8_t silence = EncodeLineByte(0);
    uint64_t ms = 0;
    for (; ms < limitMs; ms += 20) {
      const size_t n = us.ReadTransmitSamples(ours.data(), kBlock);
      std::fill(ours.begin() + long(n), ours.end(), silence);
      std::vector<int16_t> heard = LineToPeer(ours, law);
      if (toPeer) toPeer(heard);
      fax_rx(peer.Fax(), heard.data(), int(heard.size()));
      const int got = fax_tx(peer.Fax(), theirs.data(), int(kBlock));
      std::fill(theirs.begin() + std::max(got, 0), theirs.end(), int16_t{0});
      std::vector<int16_t> line = theirs;
      if (toUs) toUs(line);
      const std::vector<uint8_t> bytes = PeerToLine(line, law);
      us.OnReceivedSamples(bytes.data(), bytes.size());
      AdvanceClockAndRun(20);
      if (everyBlock) everyBlock();
      if (us.ended && (!waitForPeer || peer.Done())) break;
    }
    return ms;
  }
};

// The runtime a session needs: settable clock and an inline worker, a law
// for the line bytes, and the pools freed at the end.
class T30SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.emplace(RuntimeOptions{.startMs = 1000, .heapDebug = 3, .startWorker = false});
    law_.emplace(ALawRecord);
    platform::SetDbgPrintSink([this](const char* line) { debugLines_.emplace_back(line); });
    SetDebugPrint(true);
  }
  void TearDown() override {
    SetDebugPrint(false);
    platform::SetDbgPrintSink({});
    FaxReceiver::ForgetAll();
    law_.reset();
    runtime_.reset();
  }

  // The heap report the engine wrote when it was destroyed: its current
  // use must be 0, no block of the session left behind.
  bool HeapReportClean() const {
    for (const std::string& line : debugLines_) {
      if (line.find("T30: maxUse") != std::string::npos) return line.find("curUse = 00000000") != std::string::npos;
    }
    return false;
  }

  std::optional<ScopedDriverRuntime> runtime_;
  std::optional<LawScope> law_;
  std::vector<std::string> debugLines_;
};

// ---------------------------------------------------------------------------
// One session

struct SessionCase {
  bool weSend = true;
  bool ecm = false;
  uint16_t coding = T30::kCodingMH;  // MH, MR or T.6 (T.6 only with ECM)
  int modems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
  bool fine = false;
  uint16_t width = 1728;
  uint32_t pages = 3;

  std::string Name() const {
    static const char* const kCodings[] = {"MH", "MR", "T6"};
    std::string name = weSend ? "WeSend" : "TheySend";
    name += ecm ? "Ecm" : "";
    name += kCodings[coding % 3];
    name += modems == T30_SUPPORT_V27TER ? "V27" : modems == T30_SUPPORT_V29 ? "V29" : modems == T30_SUPPORT_V17 ? "V17" : "All";
    name += fine ? "Fine" : "Std";
    name += std::to_string(width);
    if (pages != 3) name += "x" + std::to_string(pages);
    return name;
  }
};

inline int CompressionsFor(uint16_t coding) {
  int c = T30_SUPPORT_T4_1D_COMPRESSION;
  if (coding >= T30::kCodingMR) c |= T30_SUPPORT_T4_2D_COMPRESSION;
  if (coding >= T30::kCodingT6) c |= T30_SUPPORT_T6_COMPRESSION;
  return c;
}

inline uint16_t OptionsFor(const SessionCase& c) {
  uint16_t options = c.fine ? T30::kOptionFine : 0;
  if (!c.ecm) options |= T30::kOptionNoEcm;
  if (c.coding < T30::kCodingMR) options |= T30::kOptionNoMR;
  if (c.coding < T30::kCodingT6) options |= T30::kOptionNoT6;
  return options;
}

// What a session left: the pages as each end has them, how each ended.
struct SessionOutcome {
  std::vector<Bitmap> sent;
  std::vector<Bitmap> arrived;
  bool weEnded = false;
  uint16_t ourReason = 0xFFFF;
  bool peerDone = false;
  int peerResult = -1;
  uint16_t coding = 0xFFFF;
  std::string remoteId;
  uint64_t lineMs = 0;  // line time the session took
};

// Runs one session; `prepare` may adjust our end or the pump before it
// starts. The engine is destroyed before this returns.
inline SessionOutcome RunSession(const SessionCase& c,
                                 const std::function<void(DocumentSide&, LinePump&)>& prepare = {},
                                 const std::string& keepRxAs = {}) {
  SessionOutcome out;
  for (uint32_t p = 0; p < c.pages; ++p) out.sent.push_back(MakePage(c.width, 120 + 20 * p, 11 + p));
  const std::string dir = ScratchDir();
  const std::string rxFile = keepRxAs.empty() ? dir + "/" + c.Name() + "-rx.tif" : keepRxAs;
  const std::string txFile = dir + "/" + c.Name() + "-tx.tif";
  ::unlink(rxFile.c_str());
  PeerOptions options;
  options.calling = !c.weSend;
  options.ecm = c.ecm;
  options.modems = c.modems;
  options.compressions = CompressionsFor(c.coding);
  if (c.weSend) {
    options.rxFile = rxFile;
  } else {
    WriteTiff(txFile, out.sent, c.fine);
    options.txFile = txFile;
  }
  std::vector<std::vector<uint8_t>> received;
  {
    SpandspPeer peer(options);
    DocumentSide us;
    us.SetOptions(OptionsFor(c));
    us.SetPageWidth(c.width);
    us.SetLocalId("+49 30 1234567");
    if (c.weSend)
      for (const Bitmap& page : out.sent) us.toSend.push_back(EncodeMH(page));
    LinePump pump;
    if (prepare) prepare(us, pump);
    us.Begin(c.weSend);
    out.lineMs = pump.Run(us, peer, 400000);
    out.weEnded = us.ended;
    out.ourReason = us.endReason;
    out.peerDone = peer.Done();
    out.peerResult = peer.Result();
    out.coding = us.Coding();
    out.remoteId = us.RemoteId();
    received = us.received;
  }
  if (c.weSend) {
    out.arrived = ReadTiff(rxFile);
  } else {
    for (size_t p = 0; p < received.size(); ++p)
      out.arrived.push_back(DecodeMH(RecordsToMH(received[p]), c.width, p < out.sent.size() ? out.sent[p].rows : 0));
  }
  return out;
}

// Both ends report success and every page arrived pixel for pixel.
inline void ExpectCleanSession(const SessionCase& c, const SessionOutcome& out) {
  EXPECT_TRUE(out.weEnded);
  EXPECT_EQ(out.ourReason, 0);
  EXPECT_TRUE(out.peerDone);
  EXPECT_EQ(out.peerResult, T30_ERR_OK) << t30_completion_code_to_str(out.peerResult);
  EXPECT_EQ(out.coding, c.coding | (c.ecm ? T30::kCodingEcm : 0));
  EXPECT_EQ(out.remoteId, "SPANDSP PEER");
  ASSERT_EQ(out.arrived.size(), out.sent.size());
  for (size_t p = 0; p < out.sent.size(); ++p) EXPECT_TRUE(out.arrived[p] == out.sent[p]) << "page " << p;
}

}  // namespace morvane::testing_support
