// ctest-labels: faxb3 bchannel
// The SFF reader on arbitrary documents, given in 1-byte or random pieces,
// with or without the header line, with an engine that holds its blocks or
// takes them at once, and with the application ending the document at the
// end of the input. Whatever the bytes: every packet is confirmed with Info
// 0 and its bytes taken whole, the reader ends in its final state, the
// engine never holds more than four blocks, every page ended (unless the
// document was refused) carries page data that is empty or ends with an
// RTC, the MH decoder takes that data without trouble, and the reader gives back every byte of memory.
//
// Input: byte 0: bit 0 1-byte pieces (else pieces of 1 + byte % 97), bit 1
// the header line, bit 2 the engine holds blocks, bit 3 fine in use, bits
// 4-5 the block length (0, 16, 256, 2048); the rest is the document.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/bchannel/sffreader.h"
#include "morvane/bchannel/t4coder.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/trace.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint8_t kRtc[10] = {0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10};

class Hooks : public SffReaderHooks {
 public:
  void PostPendingDecision() override { ++decisions; }
  void RefuseDocument() override { ++refusals; }
  void QueuePageData(StreamBlock* block) override {
    Check(block && block->GetTag() == StreamBlock::kPageData && block->Length() > 0);
    page.insert(page.end(), block->Data(), block->Data() + block->Length());
    held.push_back(block);
    Check(held.size() <= 4 || !hold);
    if (!hold) ReleaseHeld();
  }
  void EndPageData() override {
    // A refused document ends the session wherever the page was.
    const bool whole = page.empty() || (page.size() >= 10 && std::memcmp(page.data() + page.size() - 10, kRtc, 10) == 0);
    Check(whole || refusals > 0);
    DecodePage();
    page.clear();
  }
  uint32_t QueuedPagePackets() override { return uint32_t(held.size()); }
  void SetPageFormat(bool, uint16_t pageWidth) override {
    Check(pageWidth == 1728 || pageWidth == 2048 || pageWidth == 2432);
    width = pageWidth;
  }
  bool FineInUse() override { return fine; }
  bool DocumentEnded() override { return ended; }
  void ConfirmPacket(Packet* packet, uint16_t info) override {
    Check(info == 0);
    confirmed += packet->Length();
  }

  void ReleaseHeld() {
    for (StreamBlock* b : held) b->Release();
    held.clear();
  }
  void DecodePage() {
    if (page.empty()) return;
    RefPtr<T4Decoder> decoder(new (MORVANE_HERE) T4Decoder(kT4CodeMH, width, &Lines, this, &Quality, this));
    decoder->WriteData(page.data(), page.size(), true);
  }
  static void Lines(void*, const uint8_t*, uint32_t) {}
  static void Quality(void*, uint32_t lines, uint32_t good) { Check(good <= lines); }

  int decisions = 0;
  int refusals = 0;
  bool hold = false;
  bool fine = false;
  bool ended = false;
  uint16_t width = 1728;
  size_t confirmed = 0;
  std::vector<StreamBlock*> held;
  std::vector<uint8_t> page;
};

void Feed(SffReader& reader, Hooks& hooks, const uint8_t* data, size_t size, bool single) {
  for (size_t at = 0, turn = 0; at < size || turn == 0; ++turn) {
    // An empty document still comes as one empty packet.
    const size_t n = at == size ? 0 : std::min(size - at, single ? size_t(1) : 1 + (data[at] + turn) % 97);
    DataPacket* packet = MakePacket(nullptr, data + at, n);
    Check(packet != nullptr);
    packet->AddRef();
    Check(reader.AddPacket(packet));
    packet->Release();
    at += n;
    // The engine runs the reader when data come, starts the pages it
    // waits for and uses up the blocks it holds.
    for (int guard = 0; guard < 100000; ++guard) {
      reader.Run();
      const auto state = reader.GetState();
      if (state == SffReader::kWaitFirstPage || state == SffReader::kWaitNextPage) {
        reader.StartPage();
      } else if (hooks.held.size() > 3) {
        hooks.held.front()->Release();
        hooks.held.erase(hooks.held.begin());
      } else {
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SetDebugPrint(false);
  static const uint16_t kBlocks[] = {0, 16, 256, 2048};
  const uint8_t mode = data[0];
  const uint32_t heapBefore = LocalHeap.CurUse();
  {
    Hooks hooks;
    hooks.hold = (mode & 4) != 0;
    hooks.fine = (mode & 8) != 0;
    SffReader reader(hooks, nullptr, kBlocks[(mode >> 4) & 3]);
    Check(reader.Ok());
    if (mode & 2) {
      const LocalTimeFields time = {2026, 12, 31, 23, 59, 59};
      reader.SetHeader(time, "+49 30 1234567", "Fuzz \xC4\xD6\xDC", 8);
    }
    Feed(reader, hooks, data + 1, size - 1, (mode & 1) != 0);
    // The application ends the document with what it gave.
    hooks.ended = true;
    for (int guard = 0; guard < 100000 && reader.GetState() != SffReader::kDocumentDone; ++guard) {
      hooks.ReleaseHeld();
      reader.StartPage();
      reader.Run();
    }
    Check(reader.GetState() == SffReader::kDocumentDone);
    Check(hooks.confirmed == size - 1);
    Check(hooks.decisions <= 1 && hooks.refusals <= 1);
    hooks.ReleaseHeld();
  }
  Queue::ReleasePool();
  Check(LocalHeap.CurUse() == heapBefore);
  return 0;
}
