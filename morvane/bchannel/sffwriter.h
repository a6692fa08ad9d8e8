// SffWriter: turns the pages the T.30 engine receives into an SFF document
// for the CAPI application. The engine's page decoder gives line records
// {u16 length (host order), the line's modified Huffman code, earliest bit
// in the most significant bit}; the document carries each line as a record
// with the bit order reversed. Bytes collect in an output buffer of the
// connection's block length; every full buffer, and the rest at the end of
// the document, goes to the owner, which sends it as DATA_B3_IND.
//
// Runs on the worker thread in the driver task, like the engine.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/orlune/allocate.h"

namespace morvane {

class SffWriterHooks {
 public:
  // A block of the document (at most the block length). False when it could
  // not be sent for want of memory: the writer then stops writing (Failed)
  // and the owner ends the session (reason 0x3318), so that the application
  // never takes a document with a hole for a whole one.
  virtual bool DeliverBlock(const uint8_t* bytes, uint32_t length) = 0;

 protected:
  ~SffWriterHooks() = default;
};

class SffWriter {
 public:
  // What has been written: nothing, the document header (a page may follow),
  // the current page's header and lines.
  enum Phase : uint16_t { kNothing = 0, kDocumentStarted = 1, kPageOpen = 2 };

  static constexpr uint16_t kDefaultBlock = 2048;  // for a block length of 0

  // The output buffer (the block length) comes from `heap` (LocalHeap when
  // null). Check Ok().
  SffWriter(SffWriterHooks& hooks, Heap* heap, uint16_t blockLength);
  ~SffWriter();
  SffWriter(const SffWriter&) = delete;
  SffWriter& operator=(const SffWriter&) = delete;

  bool Ok() const { return buffer_ != nullptr; }
  uint32_t BlockLength() const { return size_; }

  // A new session: nothing written, the buffer empty, no failure.
  void Reset();
  // The engine starts receiving a page: the document header is written the
  // first time; the next PageData starts a page.
  void StartReception();
  // Line records of the page being received. The first call of a page
  // writes its page header with the resolution and width in use.
  void PageData(const uint8_t* records, uint32_t length, bool fine, uint16_t width);
  // The session has ended: when a document was started (a page or not),
  // its end record {254, 0} is written and the buffer flushed, so that
  // what was received reaches the application whole. The phase is then
  // kNothing again: a second call writes nothing.
  void EndDocument();

  Phase GetPhase() const { return phase_; }
  // Pages written (the NCPI's page count when receiving).
  uint16_t PageNumber() const { return pageNumber_; }
  // A block could not be delivered; nothing is written after it.
  bool Failed() const { return failed_; }
  // Records of the decoder that did not fit the bytes given (cut short).
  uint32_t BadRecords() const { return badRecords_; }

 private:
  void Put(const uint8_t* bytes, uint32_t length);
  void PutByte(uint8_t byte) { Put(&byte, 1); }
  void PutLine(const uint8_t* code, uint16_t length);
  void Flush();

  SffWriterHooks& hooks_;
  uint8_t* buffer_ = nullptr;
  uint32_t size_ = 0;
  uint32_t fill_ = 0;
  Phase phase_ = kNothing;
  uint16_t pageNumber_ = 0;
  bool failed_ = false;
  uint32_t badRecords_ = 0;
};

}  // namespace morvane
