// The capture store: every trace record the viewer shows. It takes the raw
// trace stream in pieces of any size (ring blocks, dump file contents),
// reassembles whole records across the pieces, keeps those whose filter
// category is selected by the mask and stores them back to back in a chain
// of fixed-size chunks. One store per process, used on the GUI thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tracer {

class CaptureStore {
 public:
  static constexpr size_t kReassemblySize = 8192;
  static constexpr size_t kChunkDataSize = 14336;
  static constexpr size_t kMaskBytes = 64;
  // The index of a record whose filter code no message table row carries.
  static constexpr size_t kNoRowIndex = 109;

  CaptureStore();
  ~CaptureStore();
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  // Feeds the next piece of the stream; the number of records this call
  // stored (saturated at 0xFFFF). A record longer than the reassembly buffer
  // can never be completed: it is dropped, across calls if need be, and the
  // records behind it are stored.
  uint16_t Append(const uint8_t* bytes, size_t length);
  uint32_t GetCount() const { return count_; }
  // The n-th stored record (header first), valid until Clear; null when n is
  // not below the count.
  const uint8_t* GetRecord(uint32_t n) const;
  // Removes every record and the reassembly tail; the mask stays.
  void Clear();

  // The filter mask: bit i selects the records of message table row i.
  void ClearMask();
  void SetMaskBit(size_t index);
  bool MaskBit(size_t index) const;

  // The message table row of a record: its filter code's first row, or
  // kNoRowIndex.
  static size_t RecordIndex(const uint8_t* record, size_t size);
  // The code and display text of row `index`; false (code 0xFFFF) at the end
  // marker. Categories give their name and a line feed, messages their
  // whole template.
  static bool FilterItemText(size_t index, uint16_t* code, std::string* text);

 private:
  struct Chunk;

  // Stores one whole record of `size` octets when the mask admits it.
  bool Keep(const uint8_t* record, size_t size);
  Chunk* ChunkWithRoomFor(size_t size);

  std::vector<Chunk*> chunks_;         // the chain in order, for the lookup by position
  std::vector<uint32_t> firstRecord_;  // position of each chunk's first record
  uint8_t tail_[kReassemblySize];
  uint32_t fill_ = 0;
  uint32_t skip_ = 0;  // octets of an over-long record still to drop
  uint32_t count_ = 0;
  uint8_t mask_[kMaskBytes];
};

}  // namespace tracer
