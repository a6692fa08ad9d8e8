/*
 * Moves fax bytes between callbacks and signal objects. A transmitter pulls: NextByte refills up
 * to 32 bytes from the attached stream's ReadData, which asks its source callback for a frame or
 * block when its own stock runs out. A receiver pushes: PutByte and Flush call WriteData, which
 * leads to frames or 512-byte blocks at a callback. The end travels the same ways, as an empty
 * read in one direction and a final write in the other, so bytes collected by PutByte stay behind
 * until a Flush.
 */
#include "morvane/bchannel/faxstream.h"

#include <algorithm>
#include <cstring>

#include "morvane/core/capifmt.h"
#include "morvane/orlune/lock.h"

namespace morvane {

// ---------------------------------------------------------------------------
// StreamBlock

StreamBlock* StreamBlock::Create(Heap* heap, uint32_t length, uint32_t tag) {
  // A length of 0 allocates no bytes and leaves Data() null, yet still gives a block.
  uint8_t* data = nullptr;
  if (length != 0) {
    data = static_cast<uint8_t*>(newHelper(length, heap ? heap : &LocalHeap, "streamblock", __LINE__));
    if (!data) return nullptr;
  }
  StreamBlock* block = new (MORVANE_HERE) StreamBlock(data, length, tag);
  // The block owns the bytes once it exists; until then they must be freed here.
  if (!block) FreeMemory(data);
  return block;
}

StreamBlock* StreamBlock::CreateCopy(Heap* heap, const uint8_t* bytes, uint32_t length, uint32_t tag) {
  StreamBlock* block = Create(heap, length, tag);
  if (block && length) std::memcpy(block->data_, bytes, length);
  return block;
}

StreamBlock* StreamBlock::CreateFilled(Heap* heap, uint8_t value, uint32_t length, uint32_t tag) {
  StreamBlock* block = Create(heap, length, tag);
  if (block && length) std::memset(block->data_, value, length);
  return block;
}

StreamBlock::~StreamBlock() { FreeMemory(data_); }

// ---------------------------------------------------------------------------
// DataStream

void DataStream::WriteData(const uint8_t*, size_t, bool) {}

size_t DataStream::ReadData(uint8_t*, size_t) { return 0; }

// ---------------------------------------------------------------------------
// HDLC decoder

// The framing engine takes line octets with the first bit in bit 0; a frame
// that would reach the buffer's 512 octets is dropped, so it gets one less.
HdlcDecoderStream::HdlcDecoderStream(FrameCallback callback, void* owner)
    : DataStream("HdlcDecoderStream"),
      callback_(callback),
      owner_(owner),
      decoder_(frame_, kFrameBuffer - 1, &HdlcDecoderStream::Deliver, this) {}

void HdlcDecoderStream::Deliver(void* context, const uint8_t* data, uint16_t length, uint16_t status) {
  auto* self = static_cast<HdlcDecoderStream*>(context);
  // The decoder's length leaves out the two FCS octets, which the callback's length includes.
  if (self->callback_) self->callback_(self->owner_, data, length + 2u, status != 0);
}

void HdlcDecoderStream::WriteData(const uint8_t* bytes, size_t count, bool final) {
  uint8_t line[64];
  while (count > 0) {
    const size_t n = std::min(count, sizeof line);
    ReverseBitsCopy(line, bytes, n);
    decoder_.Decode(line, n);
    bytes += n;
    count -= n;
  }
  if (final) decoder_.Reset();
}

// ---------------------------------------------------------------------------
// HDLC encoder

HdlcEncoderStream::HdlcEncoderStream(uint32_t openingCount, uint16_t closingCount, FrameSource source, void* owner)
    : DataStream("HdlcEncoderStream"),
      source_(source),
      owner_(owner),
      closingCount_(closingCount),
      counter_(openingCount) {}

void HdlcEncoderStream::PutStuffed(uint8_t octet) {
  // A table entry packs the next stuffing state in bits 0-2, the number of line bits in bits 8-11
  // and the bits themselves from bit 16.
  const uint32_t e = HdlcOctetStuffTable[stuffState_ * 256u + octet];
  stuffState_ = static_cast<uint8_t>(e & 7);
  Put(e >> 16, (e >> 8) & 0x0F);
}

// One step of the frame machine; each puts at most one flag or one stuffed
// octet into the register.
void HdlcEncoderStream::Step() {
  switch (state_) {
    case kOpening:
      PutFlag();
      // The test comes before the decrement, so a count of 3 gives 4 flags here and a fifth from
      // kNextFrame.
      if (counter_-- == 0) state_ = kNextFrame;
      break;
    case kNextFrame: {
      uint32_t length = 0;
      const uint32_t more = source_ ? source_(owner_, frame_, &length) : 0;
      // Must be tested before the non-zero case, since kFrameLater would otherwise pass for a
      // frame.
      if (more == kFrameLater) {
        PutFlag();
        break;
      }
      if (more != 0) {
        frameLength_ = std::min<uint32_t>(length, kFrameBuffer);
        position_ = 0;
        fcs_ = kFcsInitial;
        stuffState_ = 0;
        state_ = kData;
      } else {
        counter_ = closingCount_;
        state_ = kClosing;
      }
      // This one flag closes the frame before and opens the next, or is the first of the closing
      // flags.
      PutFlag();
      break;
    }
    case kData:
      // The check precedes the octet, so an empty frame goes straight to its FCS. This step puts
      // no bits; ReadData simply steps again.
      if (position_ == frameLength_) {
        fcs_ = static_cast<uint16_t>(~fcs_);
        state_ = kFcsLow;
        break;
      }
      fcs_ = FcsUpdate(fcs_, frame_[position_]);
      PutStuffed(frame_[position_++]);
      break;
    case kFcsLow:
      // The FCS goes out complemented, low octet first, and is stuffed like the data.
      PutStuffed(static_cast<uint8_t>(fcs_));
      state_ = kFcsHigh;
      break;
    case kFcsHigh:
      PutStuffed(static_cast<uint8_t>(fcs_ >> 8));
      state_ = kNextFrame;
      break;
    case kClosing:
      PutFlag();
      if (counter_-- == 0) state_ = kEnd;
      break;
    case kEnd:
      end_ = 1;
      break;
  }
}

size_t HdlcEncoderStream::ReadData(uint8_t* buffer, size_t count) {
  size_t produced = 0;
  while (produced < count) {
    // Whole octets leave before the next step, so Step starts with at most 7 bits pending; with
    // the at most 15 that PutStuffed adds, the 32-bit register cannot overflow. Bits left over
    // wait for the next call.
    if (pending_ >= 8) {
      buffer[produced++] = ReverseBits(static_cast<uint8_t>(register_));
      register_ >>= 8;
      pending_ -= 8;
      continue;
    }
    if (state_ == kEnd) {
      // With 3 bits pending, 5 ones are counted in and one last octet goes out. The surplus ones
      // above pending_ are never sent, as nothing is put after this.
      if (pending_ > 0) {
        // Ones complete the last byte, so that the last flag goes out whole.
        Put(0xFF, 8 - pending_);
        continue;
      }
      end_ = 1;
      break;
    }
    Step();
  }
  return produced;
}

// ---------------------------------------------------------------------------
// Byte source and sink

ByteSourceStream::ByteSourceStream(Source source, void* owner)
    : DataStream("ByteSourceStream"), source_(source), owner_(owner) {}

size_t ByteSourceStream::ReadData(uint8_t* buffer, size_t count) {
  size_t produced = 0;
  while (produced < count) {
    if (left_ > 0) {
      const size_t n = std::min<size_t>(left_, count - produced);
      std::memcpy(buffer + produced, cursor_, n);
      produced += n;
      cursor_ += n;
      left_ -= static_cast<uint32_t>(n);
      continue;
    }
    if (end_) break;
    // Tells the source the room in the block; on return it holds the number of bytes supplied.
    uint32_t length = kBlock;
    const uint32_t reply = source_ ? source_(owner_, block_, &length) : 0;
    if (reply == 0) {
      end_ = 1;
      break;
    }
    if (length == 0) {
      // Nothing yet: the modem keeps its carrier up with ones.
      std::fill(buffer + produced, buffer + count, uint8_t{0xFF});
      // Returns the full count so that the reader does not take the gap for the end: with 10 bytes
      // left and 32 wanted, it gets 10 bytes and 22 of fill. The next call asks the source again.
      return count;
    }
    left_ = std::min(length, kBlock);
    cursor_ = block_;
  }
  return produced;
}

ByteSinkStream::ByteSinkStream(Sink sink, void* owner) : DataStream("ByteSinkStream"), sink_(sink), owner_(owner) {}

void ByteSinkStream::WriteData(const uint8_t* bytes, size_t count, bool final) {
  while (count > 0) {
    const size_t n = std::min<size_t>(count, kBlock - collected_);
    std::memcpy(block_ + collected_, bytes, n);
    collected_ += static_cast<uint32_t>(n);
    bytes += n;
    count -= n;
    if (collected_ == kBlock) {
      if (sink_) sink_(owner_, block_, collected_);
      collected_ = 0;
    }
  }
  // The sink is called even with nothing collected, so a length below 512 marks the end: 600 final
  // bytes arrive as 512 and 88, 512 final bytes as 512 and 0.
  if (final) {
    if (sink_) sink_(owner_, block_, collected_);
    collected_ = 0;
  }
}

// ---------------------------------------------------------------------------
// ModemStream

ModemStream::ModemStream(StreamOwnerCallback callback, void* owner, DataStream* stream, const char* name)
    : RefObject(name), callback_(callback), owner_(owner) {
  DriverLockGuard lock;
  RefPtr<DataStream>::Assign(stream_, stream);
}

ModemStream::~ModemStream() {
  DataStream* stream;
  {
    DriverLockGuard lock;
    stream = stream_;
    stream_ = nullptr;
  }
  // Released after the lock is dropped, so that a stream destroyed by its last release is not torn
  // down under it.
  if (stream) stream->Release();
}

void ModemStream::WriteData(const uint8_t*, size_t) {}

size_t ModemStream::ReadData(uint8_t* buffer, size_t n) {
  std::fill_n(buffer, n, uint8_t{0xAA});
  return n;
}

// The 16-bit result keeps kNoByte apart from a data byte of 0xFF. The end is not remembered: each
// call after it asks the stream again.
uint16_t ModemStream::NextByte() {
  if (inputCursor_ == inputEnd_) {
    inputCursor_ = 0;
    inputEnd_ = 0;
    if (!stream_) return kNoByte;
    const size_t n = stream_->ReadData(input_, kBuffer);
    if (n == 0) return kNoByte;
    inputEnd_ = static_cast<uint8_t>(std::min(n, kBuffer));
  }
  return input_[inputCursor_++];
}

void ModemStream::PutByte(uint8_t byte) {
  output_[outputCursor_++] = byte;
  if (outputCursor_ == kBuffer) {
    // Reset even without a stream, in which case the bytes are dropped and the buffer cannot
    // overrun.
    outputCursor_ = 0;
    if (stream_) stream_->WriteData(output_, kBuffer, false);
  }
}

// Bypasses output_, so it would overtake bytes that PutByte still holds.
void ModemStream::WriteByte(uint8_t byte) {
  if (stream_) stream_->WriteData(&byte, 1, false);
}

void ModemStream::Flush() {
  const size_t n = outputCursor_;
  outputCursor_ = 0;
  // Sent even when n is 0, because the stream still has to learn that the block has ended.
  if (stream_) stream_->WriteData(output_, n, true);
}

}  // namespace morvane
