/*
 * Cuts an incoming byte stream into records and keeps the ones the filter mask lets through.
 * Append collects bytes in tail_, where a record may arrive in pieces, and hands each complete one
 * to Keep, which tests its mask bit and copies it into the last chunk or a new one. GetRecord
 * finds records again by number through firstRecord_, which runs parallel to chunks_. Mask bits
 * are message table row numbers, so a changed row order changes what a mask selects. The mask
 * applies on arrival only: changing it leaves stored records alone.
 */
#include "tracer/capturestore.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "tracer/capitables.h"
#include "tracer/traceformat.h"

namespace tracer {

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Filter code -> first message table row carrying it.
const std::unordered_map<uint16_t, size_t>& RowByCode() {
  static const std::unordered_map<uint16_t, size_t> rows = [] {
    std::unordered_map<uint16_t, size_t> map;
    // emplace leaves an existing key alone, so a repeated key would keep its lowest row as filter
    // bit.
    for (size_t i = 0; i < kMessageTableRows; ++i) map.emplace(MessageTable[i].key, i);
    return map;
  }();
  return rows;
}

// The category names of rows 0xF002-0xF008, in row order.
const char* const kCategoryNames[kCategoryRows] = {
    "CAPI Statusmeldungen\n", "Datenpakete D-Kanal\n", "Datenpakete B-Kanal\n", "Konstruktoren/Destruktoren\n",
    "Diverse Meldungen\n",    "Speicherverwaltung\n",  "Interne Nachrichten\n",
};

}  // namespace

struct CaptureStore::Chunk {
  Chunk* next = nullptr;
  uint16_t count = 0;
  uint16_t used = 0;
  uint8_t data[kChunkDataSize];
};

CaptureStore::CaptureStore() { std::memset(mask_, 0xFF, sizeof(mask_)); }

CaptureStore::~CaptureStore() { Clear(); }

// The mask survives; a half-received record in tail_ and a pending skip are forgotten, so the next
// Append must start at a record boundary.
void CaptureStore::Clear() {
  for (Chunk* chunk : chunks_) delete chunk;
  chunks_.clear();
  firstRecord_.clear();
  count_ = 0;
  fill_ = 0;
  skip_ = 0;
}

void CaptureStore::ClearMask() { std::memset(mask_, 0, sizeof(mask_)); }

void CaptureStore::SetMaskBit(size_t index) {
  if (index < kMaskBytes * 8) mask_[index / 8] = uint8_t(mask_[index / 8] | 1u << (index % 8));
}

bool CaptureStore::MaskBit(size_t index) const {
  return index < kMaskBytes * 8 && (mask_[index / 8] >> (index % 8) & 1) != 0;
}

size_t CaptureStore::RecordIndex(const uint8_t* record, size_t size) {
  const auto& rows = RowByCode();
  const auto row = rows.find(RecordFilterCode(record, size));
  return row == rows.end() ? kNoRowIndex : row->second;
}

bool CaptureStore::FilterItemText(size_t index, uint16_t* code, std::string* text) {
  if (index >= kMessageTableRows) {
    *code = kTableEnd;
    return false;
  }
  *code = MessageTable[index].key;
  *text = index < kCategoryRows ? kCategoryNames[index] : MessageTable[index].text;
  return true;
}

CaptureStore::Chunk* CaptureStore::ChunkWithRoomFor(size_t size) {
  if (!chunks_.empty() && chunks_.back()->used + size <= kChunkDataSize) return chunks_.back();
  // Without memory the record is dropped; the store goes on with the next.
  Chunk* chunk = new (std::nothrow) Chunk;
  if (!chunk) return nullptr;
  try {
    // Reserving in both vectors first means the two push_backs below cannot throw, which would
    // leave chunks_ and firstRecord_ with different lengths.
    chunks_.reserve(chunks_.size() + 1);
    firstRecord_.reserve(firstRecord_.size() + 1);
  } catch (const std::bad_alloc&) {
    delete chunk;
    return nullptr;
  }
  if (!chunks_.empty()) chunks_.back()->next = chunk;
  chunks_.push_back(chunk);
  firstRecord_.push_back(count_);
  return chunk;
}

bool CaptureStore::Keep(const uint8_t* record, size_t size) {
  if (!MaskBit(RecordIndex(record, size))) return false;
  Chunk* chunk = ChunkWithRoomFor(size);
  if (!chunk) return false;
  std::memcpy(chunk->data + chunk->used, record, size);
  chunk->used = uint16_t(chunk->used + size);
  ++chunk->count;
  ++count_;
  return true;
}

uint16_t CaptureStore::Append(const uint8_t* bytes, size_t length) {
  uint32_t stored = 0;
  if (!bytes) length = 0;
  while (length > 0) {
    if (skip_ > 0) {
      const size_t dropped = std::min<size_t>(skip_, length);
      skip_ -= uint32_t(dropped);
      bytes += dropped;
      length -= dropped;
      continue;
    }
    const size_t n = std::min<size_t>(length, kReassemblySize - fill_);
    std::memcpy(tail_ + fill_, bytes, n);
    fill_ += uint32_t(n);
    bytes += n;
    length -= n;

    size_t at = 0;
    while (fill_ - at >= kRecordHeaderSize) {
      const size_t size = kRecordHeaderSize + U16(tail_ + at + 2);
      if (size > kReassemblySize) {
        // Never completes here: drop what is present and the rest as it comes.
        const size_t present = std::min<size_t>(size, fill_ - at);
        // The bytes still to come may span several Append calls, so their number is kept in skip_
        // and used up before buffering resumes.
        skip_ = uint32_t(size - present);
        at += present;
        continue;
      }
      // An incomplete record stays for the next round; its full size fits the buffer, so the free
      // space cannot run out before it completes.
      if (at + size > fill_) break;
      if (Keep(tail_ + at, size)) ++stored;
      at += size;
    }
    std::memmove(tail_, tail_ + at, fill_ - at);
    fill_ -= uint32_t(at);
  }
  return uint16_t(std::min<uint32_t>(stored, 0xFFFF));
}

const uint8_t* CaptureStore::GetRecord(uint32_t n) const {
  if (n >= count_) return nullptr;
  // The last chunk whose first record is at or before n.
  const size_t c = size_t(std::upper_bound(firstRecord_.begin(), firstRecord_.end(), n) - firstRecord_.begin()) - 1;
  const uint8_t* at = chunks_[c]->data;
  // With first records 0, 40 and 90, n = 57 picks chunk 1 and steps over 17 records, since record
  // offsets are not stored.
  for (uint32_t skip = n - firstRecord_[c]; skip > 0; --skip) at += kRecordHeaderSize + U16(at + 2);
  return at;
}

}  // namespace tracer
