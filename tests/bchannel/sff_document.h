// Helpers of the SFF tests: documents built record by record (as an
// application or another SFF writer would make them), page data read back
// into rows through the engine's MH decoder, and an SFF reader driven by
// recording hooks.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "morvane/bchannel/datahdl.h"
#include "morvane/bchannel/sffreader.h"
#include "morvane/core/packet.h"
#include "tests/bchannel/t4_page.h"

namespace morvane::testing_support {

// A row's MH code as SFF carries it: no EOL, the first bit in bit 0.
inline std::vector<uint8_t> SffLineOf(const std::vector<uint8_t>& row) {
  BitWriter w;
  PutMhRow(w, row);
  w.Align();
  std::vector<uint8_t> code = w.Bytes();
  for (uint8_t& b : code) b = BitReverseTable[b];
  return code;
}

class SffBuilder {
 public:
  SffBuilder& Header(uint16_t pages = 0, uint16_t firstPage = 20, const char* magic = "Sfff") {
    Append({uint8_t(magic[0]), uint8_t(magic[1]), uint8_t(magic[2]), uint8_t(magic[3]), 1, 0, 0, 0});
    Word(pages);
    Word(firstPage);
    Append(std::vector<uint8_t>(8, 0));
    return *this;
  }
  // A page header of `length` bytes after its length byte (16 and more;
  // the extra bytes are zero).
  SffBuilder& Page(uint8_t resolution, uint16_t width, uint8_t length = 16) {
    Append({254, length, resolution, 0, 0, 0});
    Word(width);
    Append(std::vector<uint8_t>(size_t(length) - 6, 0));
    return *this;
  }
  // A line in the short form (1-216 bytes) or, when longer or asked for,
  // the long form.
  SffBuilder& Line(const std::vector<uint8_t>& code, bool longForm = false) {
    if (!longForm && !code.empty() && code.size() <= 216) {
      bytes.push_back(uint8_t(code.size()));
    } else {
      bytes.push_back(0);
      Word(uint16_t(code.size()));
    }
    Append(code);
    return *this;
  }
  SffBuilder& Row(const std::vector<uint8_t>& row, bool longForm = false) { return Line(SffLineOf(row), longForm); }
  // n white lines in as few records as may be (1-37 per record).
  SffBuilder& White(unsigned n) {
    for (; n > 0; n -= std::min(n, 37u)) bytes.push_back(uint8_t(216 + std::min(n, 37u)));
    return *this;
  }
  SffBuilder& User(const std::vector<uint8_t>& info) {
    bytes.push_back(255);
    bytes.push_back(uint8_t(info.size()));
    Append(info);
    return *this;
  }
  SffBuilder& End() {
    Append({254, 0});
    return *this;
  }
  SffBuilder& Append(const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  SffBuilder& Word(uint16_t w) { return Append({uint8_t(w), uint8_t(w >> 8)}); }

  std::vector<uint8_t> bytes;
};

// A whole document of pages (each page's own resolution flag).
inline std::vector<uint8_t> SffOf(const std::vector<testing_support::Page>& pages, uint8_t resolution = 1) {
  SffBuilder b;
  b.Header(uint16_t(pages.size()));
  for (const auto& page : pages) {
    b.Page(resolution, page.width);
    for (const auto& row : page.rows) b.Row(row);
  }
  b.End();
  return b.bytes;
}

// Page data (EOL-led MH lines, RTC) read back into rows by the engine's
// decoder.
inline testing_support::Page RowsOfPageData(const std::vector<uint8_t>& data, uint16_t width) {
  Decoded d = Decode(kT4CodeMH, width, data);
  return RowsOfRecords(d.records, width);
}

// A PBM (P4) file as sfftobmp writes it: comment lines in the header.
inline std::optional<testing_support::Page> ReadPbmWithComments(const std::string& path) {
  return faxpages::ReadPbm(path);
}

// Empty when the pages are equal, else where they first differ.
inline std::string PageDifference(const testing_support::Page& got, const testing_support::Page& want) {
  if (got.width != want.width) return "width " + std::to_string(got.width) + " for " + std::to_string(want.width);
  for (size_t y = 0; y < std::min(got.rows.size(), want.rows.size()); ++y) {
    for (size_t x = 0; x < want.width; ++x) {
      if (got.rows[y][x] != want.rows[y][x]) return "pixel " + std::to_string(x) + " of row " + std::to_string(y);
    }
  }
  if (got.rows.size() != want.rows.size())
    return std::to_string(got.rows.size()) + " rows for " + std::to_string(want.rows.size());
  return "";
}

inline const std::vector<uint8_t> kRtcBytes = {0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10};

inline bool EndsWithRtc(const std::vector<uint8_t>& data) {
  return data.size() >= kRtcBytes.size() && std::equal(kRtcBytes.begin(), kRtcBytes.end(), data.end() - 10);
}

// What the reader did, as its owner sees it.
class RecordingReaderHooks final : public SffReaderHooks {
 public:
  struct SentPage {
    std::vector<uint8_t> data;
    std::vector<size_t> blocks;  // the size of each block
    bool ended = false;
  };

  void PostPendingDecision() override { ++decisions; }
  void RefuseDocument() override { ++refusals; }
  void QueuePageData(StreamBlock* block) override {
    EXPECT_EQ(block->GetTag(), StreamBlock::kPageData);
    if (pages.empty() || pages.back().ended) pages.emplace_back();
    SentPage& page = pages.back();
    page.data.insert(page.data.end(), block->Data(), block->Data() + block->Length());
    page.blocks.push_back(block->Length());
    maxHeld = std::max(maxHeld, held.size() + (holdBlocks ? 1 : 0));
    if (onQueue) onQueue();
    if (holdBlocks)
      held.push_back(block);
    else
      block->Release();
  }
  void EndPageData() override {
    if (pages.empty() || pages.back().ended) pages.emplace_back();
    pages.back().ended = true;
    ++pageEnds;
  }
  uint32_t QueuedPagePackets() override { return uint32_t(held.size()); }
  void SetPageFormat(bool isFine, uint16_t pageWidth) override {
    fine = isFine;
    width = pageWidth;
    ++formats;
  }
  bool FineInUse() override { return fineInUse; }
  bool DocumentEnded() override { return documentEnded; }
  void ConfirmPacket(Packet* packet, uint16_t info) override {
    confirmations.push_back(info);
    confirmedBytes += packet->Length();
  }

  // The engine uses up the oldest held block.
  StreamBlock* TakeHeld() {
    if (held.empty()) return nullptr;
    StreamBlock* block = held.front();
    held.erase(held.begin());
    return block;
  }
  void ReleaseHeld() {
    for (StreamBlock* b : held) b->Release();
    held.clear();
  }

  int decisions = 0;
  int refusals = 0;
  int formats = 0;
  int pageEnds = 0;
  bool fine = false;
  uint16_t width = 0;
  bool fineInUse = true;
  bool documentEnded = false;
  bool holdBlocks = false;
  size_t maxHeld = 0;
  std::function<void()> onQueue;
  std::vector<StreamBlock*> held;
  std::vector<SentPage> pages;
  std::vector<uint16_t> confirmations;
  size_t confirmedBytes = 0;
};

// Feeds `doc` to the reader in packets of the given sizes (cycled), running
// it after each, and starts every page the reader waits for, as the engine
// would.
inline void FeedDocument(SffReader& reader, const std::vector<uint8_t>& doc, const std::vector<size_t>& sizes) {
  size_t at = 0;
  for (size_t i = 0; at < doc.size() || i == 0; ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], doc.size() - at);
    DataPacket* packet = MakePacket(nullptr, doc.data() + at, n);
    ASSERT_NE(packet, nullptr);
    packet->AddRef();
    ASSERT_TRUE(reader.AddPacket(packet));
    packet->Release();
    at += n;
    reader.Run();
    for (int guard = 0; guard < 1000; ++guard) {
      const auto state = reader.GetState();
      if (state != SffReader::kWaitFirstPage && state != SffReader::kWaitNextPage) break;
      reader.StartPage();
      reader.Run();
    }
  }
}

}  // namespace morvane::testing_support
