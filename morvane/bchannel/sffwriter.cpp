/*
 * Writes an SFF document as a stream of blocks while its pages come in. StartReception writes the
 * document header once and makes the next PageData open a page, PageData turns line records into
 * SFF records, and EndDocument adds the end record. All bytes pass through Put, which hands out
 * the buffer whenever it is full, so a record may straddle two blocks. After a failed delivery Put
 * drops everything until Reset.
 */
#include "morvane/bchannel/sffwriter.h"

#include <algorithm>
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

// {"Sfff", version 1, reserved, user information, page count, first page
// header at 20, last page header, document end}: the counts and offsets are
// not known while the pages stream out, and SFF readers walk the records.
constexpr uint8_t kDocumentHeader[20] = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kPageRecord = 254;
constexpr uint8_t kUserRecord = 255;
constexpr uint8_t kLongForm = 0;
constexpr uint16_t kLongestShortForm = 216;

}  // namespace

SffWriter::SffWriter(SffWriterHooks& hooks, Heap* heap, uint16_t blockLength)
    : hooks_(hooks), size_(blockLength ? blockLength : kDefaultBlock) {
  buffer_ = static_cast<uint8_t*>(heap ? heap->Alloc(size_, __FILE__, __LINE__) : AllocHeap(size_, __FILE__, __LINE__));
}

SffWriter::~SffWriter() { FreeMemory(buffer_); }

void SffWriter::Reset() {
  fill_ = 0;
  phase_ = kNothing;
  pageNumber_ = 0;
  failed_ = false;
  badRecords_ = 0;
}

void SffWriter::StartReception() {
  if (phase_ == kNothing) Put(kDocumentHeader, sizeof kDocumentHeader);
  phase_ = kDocumentStarted;
}

void SffWriter::PageData(const uint8_t* records, uint32_t length, bool fine, uint16_t width) {
  if (phase_ == kNothing) return;  // no reception started: nothing to add to
  if (phase_ == kDocumentStarted) {
    // The ten bytes not listed are zero. The width goes low byte first: 1728 is 0x06C0 and is
    // written as C0 06.
    const uint8_t header[18] = {kPageRecord, 16, static_cast<uint8_t>(fine ? 1 : 0), 0, 0, 0,
                                static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8)};
    Put(header, sizeof header);
    ++pageNumber_;
    phase_ = kPageOpen;
  }
  uint32_t at = 0;
  while (length - at >= 2) {
    uint16_t lineLength;
    std::memcpy(&lineLength, records + at, sizeof lineLength);
    at += 2;
    // A length beyond the bytes given leaves no way to find the next record, so the rest of the
    // call is dropped.
    if (lineLength > length - at) {
      ++badRecords_;
      Trace(6, "SffWriter: line record of %d bytes, %d left", unsigned{lineLength}, unsigned(length - at));
      return;
    }
    PutLine(records + at, lineLength);
    at += lineLength;
  }
  if (at < length) ++badRecords_;
}

void SffWriter::PutLine(const uint8_t* code, uint16_t length) {
  if (length == 0) {
    // A one-byte record 0 would start the long form; an empty line is one
    // that could not be coded.
    const uint8_t record[2] = {kUserRecord, 0};
    Put(record, sizeof record);
    return;
  }
  // Record bytes from 217 up have other meanings, so 217 bytes already take the long form. A line
  // of 300 bytes (0x012C) starts with 0, 0x2C, 0x01.
  if (length <= kLongestShortForm) {
    PutByte(static_cast<uint8_t>(length));
  } else {
    const uint8_t record[3] = {kLongForm, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    Put(record, sizeof record);
  }
  for (uint16_t i = 0; i < length; ++i) PutByte(BitReverseTable[code[i]]);
}

void SffWriter::EndDocument() {
  if (phase_ == kNothing) return;
  const uint8_t end[2] = {kPageRecord, 0};
  Put(end, sizeof end);
  Flush();
  phase_ = kNothing;
}

void SffWriter::Put(const uint8_t* bytes, uint32_t length) {
  while (length > 0 && !failed_ && buffer_) {
    const uint32_t n = std::min(length, size_ - fill_);
    std::memcpy(buffer_ + fill_, bytes, n);
    fill_ += n;
    bytes += n;
    length -= n;
    if (fill_ == size_) Flush();
  }
}

void SffWriter::Flush() {
  // A document that ends exactly on a block boundary therefore sends no empty block.
  if (fill_ == 0 || failed_) return;
  if (!hooks_.DeliverBlock(buffer_, fill_)) {
    failed_ = true;
    Trace(6, "SffWriter: a block of %d bytes could not be sent, the document is cut", unsigned{fill_});
  }
  // The buffer is refilled from its start, so the owner must be done with the bytes when
  // DeliverBlock returns.
  fill_ = 0;
}

}  // namespace morvane
