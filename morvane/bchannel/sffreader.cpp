/*
 * Parses an SFF document piece by piece as its packets arrive and hands out the page data it
 * yields. Packets are copied into a power-of-two ring, and RunLoop calls the step function of the
 * current state until one lacks input or waits. A parsing step checks that its bytes are in the
 * ring before it consumes them, so it can simply run again when more have come. Coded lines pass
 * through the staging buffer, which EndPage flushes before it reports the page complete. Between
 * pages the reader stands in a wait state that only StartPage or Reset leaves.
 */
#include "morvane/bchannel/sffreader.h"

#include <algorithm>
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/bchannel/faxheader.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

constexpr uint8_t kMagic[4] = {'S', 'f', 'f', 'f'};
constexpr uint32_t kDocumentHeaderBytes = 20;
constexpr uint32_t kPageHeaderBody = 16;  // after the record byte and the length byte
constexpr uint8_t kPageRecord = 254;
constexpr uint8_t kUserRecord = 255;
constexpr uint8_t kLongForm = 0;
constexpr uint8_t kOneWhiteLine = 217;
constexpr uint8_t kEol[2] = {0x00, 0x01};
// Six EOLs of 12 bits (eleven zeros and a one) with four zero bits before and after them: 4 + 72 +
// 4 = 80 bits, so whole bytes.
constexpr uint8_t kRtc[10] = {0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10};
// A white line of any accepted width: EOL, make-up and terminating code.
constexpr uint32_t kWhiteLineRoom = 8;
// The ring keeps this much spare beyond the longest long-form line.
constexpr uint32_t kRingSlack = 8;

// The size must be a power of two, because PeekByte and FillRing mask the free-running indexes
// with ringSize_ - 1. A block length of 1000 gives power 1024 and a ring of 4096; one of 256 or 0
// gives the minimum of 2048.
uint32_t RingSizeFor(uint16_t blockLength) {
  uint32_t power = 1;
  while (power < blockLength) power <<= 1;
  return std::max(4 * power, SffReader::kMinimumRing);
}

bool ValidFormat(uint8_t resolution, uint16_t width) {
  return resolution <= 1 && (width == 1728 || width == 2048 || width == 2432);
}

}  // namespace

// Indexed by State, so the order must follow the enum exactly. The four skip states share StepSkip
// and the two wait states share StepWait.
const SffReader::StepFn SffReader::kSteps[16] = {
    &SffReader::StepDocumentHeader, &SffReader::StepSkip,       &SffReader::StepFirstPageHeader,
    &SffReader::StepSkip,           &SffReader::StepWait,       &SffReader::StepPageStart,
    &SffReader::StepRecord,         &SffReader::StepSkip,       &SffReader::StepNextRecord,
    &SffReader::StepLongLength,     &SffReader::StepLongLine,   &SffReader::StepPageEnd,
    &SffReader::StepNextPageHeader, &SffReader::StepSkip,       &SffReader::StepWait,
    &SffReader::StepDiscard,
};

SffReader::SffReader(SffReaderHooks& hooks, Heap* heap, uint16_t blockLength)
    : hooks_(hooks), heap_(heap), ringSize_(RingSizeFor(blockLength)) {
  void* memory = heap ? heap->Alloc(ringSize_, __FILE__, __LINE__) : AllocHeap(ringSize_, __FILE__, __LINE__);
  ring_ = static_cast<uint8_t*>(memory);
}

SffReader::~SffReader() {
  // The owner gives the packets back first; what is left goes unconfirmed.
  if (current_) current_->Release();
  while (auto* packet = static_cast<Packet*>(packets_.Pop())) packet->Release();
  FreeMemory(ring_);
}

// ---------------------------------------------------------------------------
// Session and input

void SffReader::Reset(uint16_t info) {
  // running_ is left alone below, since a Reset made from inside a hook must not open the loop to
  // a nested Run. The fields given with SetHeader survive as well.
  ReturnPackets(info);
  state_ = kDocumentHeader;
  read_ = write_ = 0;
  skip_ = 0;
  staged_ = 0;
  record_ = 0;
  pageNumber_ = 0;
  documentPages_ = 0;
  headerLinesLeft_ = 0;
  pageWidth_ = 1728;
  pageFine_ = false;
  overlongLines_ = 0;
}

void SffReader::SetHeader(const LocalTimeFields& time, const char* identity, const char* text, size_t textLength) {
  time_ = time;
  const size_t idLength = identity ? strnlen(identity, kMaxIdentity) : 0;
  std::memcpy(identity_, identity ? identity : "", idLength);
  identity_[idLength] = 0;
  textLength_ = text ? std::min(textLength, kMaxHeaderText) : 0;
  std::memcpy(text_, text ? text : "", textLength_);
  text_[textLength_] = 0;
}

bool SffReader::AddPacket(Packet* packet) {
  if (!packet) return false;
  packet->AddRef();
  if (packets_.PushBack(packet)) return true;
  packet->Release();
  return false;
}

void SffReader::ReturnPackets(uint16_t info) {
  for (;;) {
    Packet* packet = current_;
    // Cleared before the hook runs, so that a hook that calls back into the reader cannot meet the
    // same packet again.
    current_ = nullptr;
    if (!packet) packet = static_cast<Packet*>(packets_.Pop());
    if (!packet) return;
    hooks_.ConfirmPacket(packet, info);
    packet->Release();
  }
}

void SffReader::FillRing() {
  while (RingCount() < ringSize_) {
    if (!current_) {
      current_ = static_cast<Packet*>(packets_.Pop());
      currentOffset_ = 0;
      if (!current_) return;
    }
    const uint32_t left = current_->Length() - std::min<uint32_t>(currentOffset_, current_->Length());
    const uint32_t at = write_ & (ringSize_ - 1);
    // Limited by the packet, by the free space and by the end of the array. With an empty ring of
    // 8192 and the masked index at 8000, a packet of 2048 bytes goes in as 192 bytes at the end
    // and 1856 at the start on the next pass.
    const uint32_t n = std::min({left, ringSize_ - RingCount(), ringSize_ - at});
    if (n > 0) std::memcpy(ring_ + at, current_->Data() + currentOffset_, n);
    write_ += n;
    currentOffset_ += n;
    // An empty packet meets this test with nothing copied and is confirmed at once.
    if (currentOffset_ >= current_->Length()) {
      Packet* done = current_;
      current_ = nullptr;
      hooks_.ConfirmPacket(done, 0);
      done->Release();
    }
  }
}

bool SffReader::OutOfData() const { return !current_ && packets_.IsEmpty(); }

// ---------------------------------------------------------------------------
// The loop

void SffReader::Run() {
  if (running_ || !ring_) return;
  ++running_;
  RunLoop();
  --running_;
}

void SffReader::RunLoop() {
  for (;;) {
    FillRing();
    // Checked before each step, so the reader can exceed the limit only by what one step queues.
    if (hooks_.QueuedPagePackets() > 3) return;
    if ((this->*kSteps[state_])()) continue;
    // An early end by the application is not acted on while waiting; it is taken up after
    // StartPage has moved the reader on.
    if (state_ == kWaitFirstPage || state_ == kWaitNextPage) return;
    if (OutOfData() && hooks_.DocumentEnded()) EndByApplication();
    return;
  }
}

void SffReader::StartPage() {
  if (state_ == kWaitFirstPage || state_ == kWaitNextPage) {
    staged_ = 0;
    state_ = kPageStart;
  } else if (state_ == kDocumentDone) {
    hooks_.EndPageData();  // nothing more will come for this page
  }
}

void SffReader::EndByApplication() {
  switch (state_) {
    case kDocumentDone:
      return;
    case kDocumentHeader:
    case kSkipToFirstPage:
    case kFirstPageHeader:
    case kSkipFirstPageHeader:
      // No page is known: there is nothing to send.
      Refuse();
      return;
    case kPageEnd:
    case kNextPageHeader:
    case kSkipNextPageHeader:
      break;  // the page's RTC is in already
    default:
      AppendRtc();
      break;
  }
  EndPage(kDocumentDone);
}

void SffReader::Refuse() {
  // Set before the hook, which then finds the final state. Input that still comes is thrown away
  // by StepDiscard.
  state_ = kDocumentDone;
  hooks_.RefuseDocument();
}

void SffReader::SkipThen(State skipState, uint32_t count, State next) {
  state_ = skipState;
  skip_ = count;
  afterSkip_ = next;
}

// ---------------------------------------------------------------------------
// States

bool SffReader::StepDocumentHeader() {
  if (RingCount() < kDocumentHeaderBytes) return false;
  for (uint32_t i = 0; i < sizeof kMagic; ++i) {
    if (PeekByte(i) != kMagic[i]) {
      Consume(RingCount());
      Refuse();
      return true;
    }
  }
  documentPages_ = PeekWord(8);
  const uint16_t firstPage = PeekWord(10);
  Consume(kDocumentHeaderBytes);
  // An offset of 20 or less counts as a page header right behind the document header; an offset of
  // 24 skips 4 bytes.
  if (firstPage <= kDocumentHeaderBytes)
    state_ = kFirstPageHeader;
  else
    SkipThen(kSkipToFirstPage, firstPage - kDocumentHeaderBytes, kFirstPageHeader);
  return true;
}

bool SffReader::StepSkip() {
  const uint32_t n = std::min(skip_, RingCount());
  Consume(n);
  skip_ -= n;
  // A count larger than the ring is worked off in pieces: 5000 bytes through a full ring of 2048
  // go as 2048, 2048 and 904. True after a partial skip lets the loop refill the ring.
  if (skip_ > 0) return n > 0;
  // The page before this header is still open and has to be ended here, so EndPage sets the state
  // and afterSkip_ is not used.
  if (state_ == kSkipNextPageHeader)
    EndPage(kWaitNextPage);
  else
    state_ = afterSkip_;
  return true;
}

// The 16 bytes of a page header after its record and length bytes, at
// `offset` in the ring; false when they do not describe a page we can send.
bool SffReader::ReadPageHeader(uint32_t offset) {
  const uint8_t resolution = PeekByte(offset);
  const uint16_t width = PeekWord(offset + 4);
  if (!ValidFormat(resolution, width)) return false;
  pageFine_ = resolution == 1;
  pageWidth_ = width;
  hooks_.SetPageFormat(pageFine_, pageWidth_);
  return true;
}

bool SffReader::StepFirstPageHeader() {
  if (RingCount() < 2) return false;
  // The end record is only two bytes long, so it has to be recognised before the wait for 18 bytes
  // below, which it could never satisfy.
  const uint8_t length = PeekByte(1);
  // Anything but a page header here, or the end record: no page to send.
  if (PeekByte(0) != kPageRecord || length < kPageHeaderBody) {
    Refuse();
    return true;
  }
  if (RingCount() < 2 + kPageHeaderBody) return false;
  if (!ReadPageHeader(2)) {
    Refuse();
    return true;
  }
  Consume(2 + kPageHeaderBody);
  if (length > kPageHeaderBody)
    SkipThen(kSkipFirstPageHeader, length - kPageHeaderBody, kWaitFirstPage);
  else
    state_ = kWaitFirstPage;
  hooks_.PostPendingDecision();
  return true;
}

bool SffReader::StepWait() { return false; }

bool SffReader::StepPageStart() {
  if (RingCount() < 1) return false;
  // Counted only after the input check, because the step starts again from the top when the ring
  // was empty.
  ++pageNumber_;
  record_ = PeekByte(0);
  Consume(1);
  headerLinesLeft_ = 0;
  if (record_ == kPageRecord) {
    state_ = kPageEnd;  // an empty page: neither header line nor RTC
    return true;
  }
  state_ = kRecord;
  if (textLength_ > 0) DrawHeaderLine();
  return true;
}

bool SffReader::StepRecord() {
  // 255 and 254 have to be tested before the white-line range, or they would count as runs of
  // white lines.
  if (record_ == kUserRecord) {
    if (RingCount() < 1) return false;
    const uint8_t n = PeekByte(0);
    Consume(1);
    if (n > 0) {
      SkipThen(kSkipRecord, n, kNextRecord);
      return true;
    }
    AppendWhiteLine();  // a line that could not be coded
    state_ = kNextRecord;
  } else if (record_ == kPageRecord) {
    AppendRtc();
    state_ = kPageEnd;
  } else if (record_ > kOneWhiteLine) {
    // One line per step, with record_ itself counting down: 220 gives a line each at 220, 219, 218
    // and 217, four in all, and the engine's queue is checked between them.
    AppendWhiteLine();
    --record_;
  } else if (record_ == kOneWhiteLine) {
    AppendWhiteLine();
    state_ = kNextRecord;
  } else if (record_ == kLongForm) {
    state_ = kLongLength;
  } else {
    if (RingCount() < record_) return false;
    if (headerLinesLeft_ > 0)
      --headerLinesLeft_;
    else
      AppendLine(record_);
    Consume(record_);
    state_ = kNextRecord;
  }
  return true;
}

bool SffReader::StepNextRecord() {
  if (RingCount() < 1) return false;
  record_ = PeekByte(0);
  Consume(1);
  state_ = kRecord;
  return true;
}

bool SffReader::StepLongLength() {
  if (RingCount() < 2) return false;
  longLength_ = PeekWord(0);
  Consume(2);
  if (longLength_ == 0) {
    // An empty line would be two EOLs in a row, and six make an RTC: it
    // stands for a line that could not be coded.
    AppendWhiteLine();
    state_ = kNextRecord;
  } else if (longLength_ > kLongestLine || longLength_ >= ringSize_ - kRingSlack) {
    // kLongestLine is 1369 and the smallest ring leaves 2040, so the first test decides. The
    // second keeps StepLongLine from waiting for more bytes than the ring can hold.
    ++overlongLines_;
    Trace(6, "SffReader: page %d: a line of %d bytes is longer than any line of a page and is dropped",
          unsigned{pageNumber_}, unsigned{longLength_});
    SkipThen(kSkipRecord, longLength_, kNextRecord);
  } else {
    state_ = kLongLine;
  }
  return true;
}

bool SffReader::StepLongLine() {
  if (RingCount() < longLength_) return false;
  AppendLine(longLength_);
  Consume(longLength_);
  state_ = kNextRecord;
  return true;
}

bool SffReader::StepPageEnd() {
  if (RingCount() < 1) return false;
  // The record byte 254 is consumed already, so record_ is free to carry the length until
  // StepNextPageHeader works out what to skip.
  record_ = PeekByte(0);  // the length byte of the page header
  Consume(1);
  if (record_ >= kPageHeaderBody)
    state_ = kNextPageHeader;
  else
    EndPage(kDocumentDone);
  return true;
}

bool SffReader::StepNextPageHeader() {
  if (RingCount() < kPageHeaderBody) return false;
  if (!ReadPageHeader(0)) {
    Consume(RingCount());
    Refuse();
    return true;
  }
  // SetPageFormat has run for the next page before EndPage closes the current one, so the owner
  // knows the coming format when the page ends.
  Consume(kPageHeaderBody);
  if (record_ > kPageHeaderBody)
    SkipThen(kSkipNextPageHeader, record_ - kPageHeaderBody, kWaitNextPage);
  else
    EndPage(kWaitNextPage);
  return true;
}

bool SffReader::StepDiscard() {
  const uint32_t n = RingCount();
  Consume(n);
  return n > 0;
}

// ---------------------------------------------------------------------------
// Page data

void SffReader::DrawHeaderLine() {
  auto* header = new (MORVANE_HERE) FaxHeaderLine();
  if (!header) {
    Trace(6, "SffReader: no memory for the header line of page %d", unsigned{pageNumber_});
    return;
  }
  const FaxHeaderLine::Fields fields = {time_, identity_, text_, textLength_, pageNumber_, documentPages_};
  header->Render(pageWidth_, fields);
  StreamBlock* block = nullptr;
  const uint16_t lines = header->MhEncodeLines(FaxHeaderLine::kLines, !hooks_.FineInUse(), pageWidth_, heap_, &block);
  delete header;
  if (!block) return;
  // Set only when a block exists: without a header line no line of the document may be left out
  // for it.
  headerLinesLeft_ = lines;
  block->AddRef();
  // This block bypasses the staging buffer. The order still holds, because StartPage emptied the
  // buffer and no line of the page has been appended yet.
  hooks_.QueuePageData(block);
}

bool SffReader::MakeRoom(uint32_t bytes) {
  // A flush leaves staged_ at 0 even when no block could be made, so up to 2048 bytes fit
  // afterwards. The callers for white lines and the RTC rely on this and ignore the result.
  if (staged_ + bytes > kStagingSize) FlushStaging();
  return bytes <= kStagingSize - staged_;
}

void SffReader::AppendLine(uint32_t length) {
  if (!MakeRoom(sizeof kEol + length)) {
    ++overlongLines_;
    Trace(6, "SffReader: page %d: a line of %d bytes does not fit and is dropped", unsigned{pageNumber_}, length);
    return;
  }
  std::memcpy(staging_ + staged_, kEol, sizeof kEol);
  staged_ += sizeof kEol;
  // The document has the earliest bit in the least significant place and the engine wants it in
  // the most significant: 0x01 becomes 0x80.
  for (uint32_t i = 0; i < length; ++i) staging_[staged_++] = BitReverseTable[PeekByte(i)];
  if (staged_ >= kStagingFlush) FlushStaging();
}

void SffReader::AppendWhiteLine() {
  MakeRoom(kWhiteLineRoom);
  MhLineWriter writer(staging_ + staged_, kStagingSize - staged_);
  writer.WhiteLine(pageWidth_);
  staged_ += static_cast<uint32_t>(writer.Size());
  if (staged_ >= kStagingFlush) FlushStaging();
}

void SffReader::AppendRtc() {
  // No flush at the threshold is needed here, since an EndPage follows and flushes whatever is
  // staged.
  MakeRoom(sizeof kRtc);
  std::memcpy(staging_ + staged_, kRtc, sizeof kRtc);
  staged_ += sizeof kRtc;
}

void SffReader::FlushStaging() {
  if (staged_ == 0) return;
  StreamBlock* block = StreamBlock::CreateCopy(heap_, staging_, staged_, StreamBlock::kPageData);
  if (!block) {
    Trace(6, "SffReader: page %d: no memory for %d bytes of page data", unsigned{pageNumber_}, staged_);
  } else {
    block->AddRef();
    hooks_.QueuePageData(block);
  }
  staged_ = 0;
}

void SffReader::EndPage(State next) {
  // The hooks below already find the new state. The flush must come before EndPageData, or the
  // last lines would follow the end of their page.
  state_ = next;
  FlushStaging();
  hooks_.EndPageData();
}

}  // namespace morvane
