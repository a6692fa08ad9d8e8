// SffReader: turns the SFF document that a CAPI application sends for a fax
// (in DATA_B3_REQ blocks) into page data for the T.30 engine: lines of
// modified Huffman code behind an EOL, earliest bit in the most significant
// bit, an RTC at the end of every page, with the fax header line drawn over
// the first lines of each page.
//
// The reader runs on the worker thread in the driver task. It talks to the
// fax connection that owns it only through SffReaderHooks, so that it can be
// driven alone. It holds the DATA_B3_REQ packets not yet read (counted),
// copies them into its input ring, and confirms each through the hooks when
// its last byte is in the ring. Coded lines collect in a staging buffer
// that goes to the engine in blocks of 256 bytes or more.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/faxstream.h"
#include "morvane/core/x75.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/queue.h"

namespace morvane {

class Packet;
class FaxHeaderLine;

// What the reader asks of its owner (the fax B3 connection).
class SffReaderHooks {
 public:
  // The first page header has been read and the page format given with
  // SetPageFormat: the decision the engine waits for may be posted now.
  virtual void PostPendingDecision() = 0;
  // The document cannot be sent (no "Sfff", a page header with a bad
  // resolution or width, no page at all): the engine gets index 4.
  virtual void RefuseDocument() = 0;
  // A block of page data (tag StreamBlock::kPageData) for the engine; the
  // callee takes the reference.
  virtual void QueuePageData(StreamBlock* block) = 0;
  // The current page's data are complete.
  virtual void EndPageData() = 0;
  // Page data blocks the engine holds and has not used up yet; above 3 the
  // reader pauses until one is done (PageDataDone).
  virtual uint32_t QueuedPagePackets() = 0;
  // Resolution (engine option bit 0) and local page width of the page the
  // reader has just read the header of.
  virtual void SetPageFormat(bool fine, uint16_t width) = 0;
  // Whether the page being sent goes in fine resolution (the header line
  // then replaces 22 lines, else 11 merged pairs).
  virtual bool FineInUse() = 0;
  // The application has ended the document early (DISCONNECT_B3_REQ while
  // sending): once the data given so far are used up, the document ends.
  virtual bool DocumentEnded() = 0;
  // Every byte of `packet` is in the input ring (info 0), or the packet is
  // given back unread (info, e.g. 0x2001). The reader drops its own
  // reference after the call.
  virtual void ConfirmPacket(Packet* packet, uint16_t info) = 0;

 protected:
  ~SffReaderHooks() = default;
};

class SffReader {
 public:
  // The reader's states (see Run).
  enum State : uint16_t {
    kDocumentHeader = 0, kSkipToFirstPage = 1, kFirstPageHeader = 2, kSkipFirstPageHeader = 3,
    kWaitFirstPage = 4, kPageStart = 5, kRecord = 6, kSkipRecord = 7, kNextRecord = 8, kLongLength = 9,
    kLongLine = 10, kPageEnd = 11, kNextPageHeader = 12, kSkipNextPageHeader = 13, kWaitNextPage = 14,
    kDocumentDone = 15,
  };

  // The longest modified Huffman line of a 2432-pixel page: 1216 pairs of
  // one-pixel runs (6 + 3 bits) and the white run of 0 in front of a line
  // that starts black.
  static constexpr uint32_t kLongestLine = (2432 / 2 * 9 + 8 + 7) / 8;
  // Lines go to the engine once this much has collected; the buffer holds
  // that much less one byte plus the longest line with its EOL.
  static constexpr uint32_t kStagingFlush = 256;
  static constexpr uint32_t kStagingSize = 2048;
  static_assert(kStagingSize >= kStagingFlush - 1 + 2 + kLongestLine);
  // The input ring never gets smaller than this, so that the longest legal
  // line in long form fits whatever the block length.
  static constexpr uint32_t kMinimumRing = 2048;
  static constexpr size_t kMaxHeaderText = 255;
  static constexpr size_t kMaxIdentity = 20;

  // The ring is four times the smallest power of two not below
  // `blockLength`, at least kMinimumRing; it and the page data blocks come
  // from `heap` (LocalHeap when null). Check Ok().
  SffReader(SffReaderHooks& hooks, Heap* heap, uint16_t blockLength);
  ~SffReader();
  SffReader(const SffReader&) = delete;
  SffReader& operator=(const SffReader&) = delete;

  // False when the input ring could not be allocated.
  bool Ok() const { return ring_ != nullptr; }
  uint32_t RingSize() const { return ringSize_; }

  // A new session: state 0, empty ring and staging buffer, counters 0. The
  // packets still held are given back with ConfirmPacket(info).
  void Reset(uint16_t info);
  // The header line's fields: the session's date and time, the local
  // identity (at most 20 characters kept) and the header text (at most 255
  // bytes kept; empty: no header line).
  void SetHeader(const LocalTimeFields& time, const char* identity, const char* text, size_t textLength);

  // Takes a counted reference to a DATA_B3_REQ packet and queues it for
  // reading; false (nothing taken) when no queue node could be had. The
  // caller runs the reader afterwards.
  bool AddPacket(Packet* packet);
  // Gives every packet still held back with ConfirmPacket(info).
  void ReturnPackets(uint16_t info);

  // The reader loop: reads packets into the ring and runs the states until
  // the ring is empty, a state needs more bytes than there are, a state
  // waits for the engine, or the engine holds more than 3 page packets. A
  // call from inside a hook returns at once (the outer run goes on).
  void Run();
  // The engine starts sending a page: a waiting reader (state 4 or 14)
  // empties its staging buffer and starts the page. A reader whose
  // document has already ended ends the page at once; in any other state
  // nothing changes (a page being read keeps its lines). The caller runs
  // the reader.
  void StartPage();
  // The engine used up a block of page data; the caller runs the reader.
  bool IsPageData(const StreamBlock* block) const { return block && block->GetTag() == StreamBlock::kPageData; }

  uint16_t GetState() const { return state_; }
  // Pages started so far (the NCPI's page count when sending).
  uint16_t PageNumber() const { return pageNumber_; }
  // The page count of the document header.
  uint16_t DocumentPageCount() const { return documentPages_; }
  // The format of the page header read last.
  bool PageFine() const { return pageFine_; }
  uint16_t PageWidth() const { return pageWidth_; }
  // Lines dropped because they are longer than any line of a legal page.
  uint32_t OverlongLines() const { return overlongLines_; }
  // Lines of the current page still replaced by the header line.
  uint16_t HeaderLinesLeft() const { return headerLinesLeft_; }

 private:
  // One step of a state: false when it needs more input or waits.
  using StepFn = bool (SffReader::*)();
  static const StepFn kSteps[16];

  bool StepDocumentHeader();
  bool StepSkip();
  bool StepFirstPageHeader();
  bool StepWait();
  bool StepPageStart();
  bool StepRecord();
  bool StepNextRecord();
  bool StepLongLength();
  bool StepLongLine();
  bool StepPageEnd();
  bool StepNextPageHeader();
  bool StepDiscard();

  void RunLoop();
  bool OutOfData() const;
  void EndByApplication();
  void FillRing();
  uint32_t RingCount() const { return write_ - read_; }
  uint8_t PeekByte(uint32_t offset) const { return ring_[(read_ + offset) & (ringSize_ - 1)]; }
  uint16_t PeekWord(uint32_t offset) const {
    return static_cast<uint16_t>(PeekByte(offset) | PeekByte(offset + 1) << 8);
  }
  void Consume(uint32_t n) { read_ += n; }
  void SkipThen(State skipState, uint32_t count, State next);
  bool ReadPageHeader(uint32_t offset);

  void DrawHeaderLine();
  void AppendLine(uint32_t length);
  void AppendWhiteLine();
  void AppendRtc();
  bool MakeRoom(uint32_t bytes);
  void FlushStaging();
  void EndPage(State next);
  void Refuse();

  SffReaderHooks& hooks_;
  Heap* heap_;
  uint8_t* ring_ = nullptr;
  uint32_t ringSize_ = 0;
  uint32_t read_ = 0;   // ring indexes, modulo ringSize_
  uint32_t write_ = 0;
  uint32_t skip_ = 0;   // bytes still to skip
  State afterSkip_ = kDocumentHeader;
  Queue packets_;                 // counted Packet*, not yet read
  Packet* current_ = nullptr;     // counted, being read
  uint32_t currentOffset_ = 0;
  uint16_t running_ = 0;          // re-entrancy count

  State state_ = kDocumentHeader;
  uint8_t record_ = 0;
  uint16_t pageNumber_ = 0;
  uint16_t documentPages_ = 0;
  uint16_t headerLinesLeft_ = 0;
  uint16_t longLength_ = 0;
  uint16_t pageWidth_ = 1728;
  bool pageFine_ = false;
  uint32_t overlongLines_ = 0;

  LocalTimeFields time_ = {};
  char identity_[kMaxIdentity + 1] = {};
  char text_[kMaxHeaderText + 1] = {};
  size_t textLength_ = 0;

  uint32_t staged_ = 0;
  uint8_t staging_[kStagingSize];
};

}  // namespace morvane
