// The stream objects of the fax path: the counted byte block in which frames
// and page data travel, the byte streams (HDLC encoder and decoder, byte
// source and sink) and ModemStream, the one base of every sample-level
// signal object (tones, modems, V.21).
//
// Bit orders: frame octets keep their first transmitted bit in bit 0. Bytes
// that a signal object exchanges with a byte stream carry their earliest bit
// in the most significant bit.
//
// Everything runs on the worker thread in the driver task; only the counted
// reference from a signal object to its data stream changes under
// DriverLock, as every exchange of counted references does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/refobj.h"

namespace morvane {

// ---------------------------------------------------------------------------
// Blocks

class StreamBlock : public RefObject {
 public:
  enum Tag : uint32_t { kFrame = 0, kTrainingCheck = 1, kPageData = 2 };

  // Each gives null when the memory cannot be had. The block's bytes come
  // from `heap` (LocalHeap when null).
  static StreamBlock* Create(Heap* heap, uint32_t length, uint32_t tag);
  static StreamBlock* CreateCopy(Heap* heap, const uint8_t* bytes, uint32_t length, uint32_t tag);
  static StreamBlock* CreateFilled(Heap* heap, uint8_t value, uint32_t length, uint32_t tag);

  uint8_t* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  uint32_t GetTag() const { return tag_; }

 private:
  StreamBlock(uint8_t* data, uint32_t length, uint32_t tag)
      : RefObject("StreamBlock"), data_(data), length_(length), tag_(tag) {}
  ~StreamBlock() override;

  uint8_t* data_;
  uint32_t length_;
  uint32_t tag_;
};

// ---------------------------------------------------------------------------
// Byte streams

class DataStream : public RefObject {
 public:
  explicit DataStream(const char* name) : RefObject(name) {}

  // Consumes bytes; `final` marks the end of a block. The base ignores them.
  virtual void WriteData(const uint8_t* bytes, size_t count, bool final);
  // Produces up to `count` bytes and returns how many; fewer means the
  // stream has ended. The base produces none.
  virtual size_t ReadData(uint8_t* buffer, size_t count);

  bool Ended() const { return end_ != 0; }

 protected:
  uint32_t end_ = 0;
};

// Finds HDLC frames in a bit stream and hands each up with its two FCS
// octets; `bad` when the FCS is wrong or the frame is not whole octets.
// Frames of two octets or fewer are nothing; one that reaches 512 octets
// is dropped and the decoder hunts for a flag again.
class HdlcDecoderStream : public DataStream {
 public:
  static constexpr uint16_t kFrameBuffer = 512;
  using FrameCallback = void (*)(void* owner, const uint8_t* frame, uint32_t length, bool bad);

  HdlcDecoderStream(FrameCallback callback, void* owner);
  // Each byte is eight line bits, the earliest in bit 7; with `final` set
  // the decoder starts afresh after them.
  void WriteData(const uint8_t* bytes, size_t count, bool final) override;

 private:
  static void Deliver(void* context, const uint8_t* data, uint16_t length, uint16_t status);

  FrameCallback callback_;
  void* owner_;
  HdlcDecoder decoder_;
  uint8_t frame_[kFrameBuffer];
};

// Turns the frames of its source into an HDLC bit stream that ends: the
// opening count + 2 flags, the frames with one shared flag between them,
// then the closing count + 2 flags; after that ReadData produces nothing.
class HdlcEncoderStream : public DataStream {
 public:
  static constexpr uint16_t kFrameBuffer = 512;
  // Places the next frame (at most 512 octets) into `buffer` and sets
  // `length`; 0 when there is none, kFrameLater when there is none yet: a
  // flag goes out and the source is asked again.
  using FrameSource = uint32_t (*)(void* owner, uint8_t* buffer, uint32_t* length);
  static constexpr uint32_t kFrameLater = 2;

  HdlcEncoderStream(uint32_t openingCount, uint16_t closingCount, FrameSource source, void* owner);
  // Bytes with the earliest line bit in bit 7.
  size_t ReadData(uint8_t* buffer, size_t count) override;

 private:
  enum State : uint16_t { kOpening, kNextFrame, kData, kFcsLow, kFcsHigh, kClosing, kEnd };

  void Step();
  void PutFlag() { Put(0x7E, 8); }
  // `n` bits, the first to send in bit 0.
  void Put(uint32_t bits, unsigned n) {
    register_ |= bits << pending_;
    pending_ += n;
  }
  void PutStuffed(uint8_t octet);

  FrameSource source_;
  void* owner_;
  uint16_t closingCount_;
  State state_ = kOpening;
  uint32_t counter_;
  uint16_t fcs_ = kFcsInitial;
  uint8_t stuffState_ = 0;
  uint32_t register_ = 0;  // pending line bits, the first in bit 0
  unsigned pending_ = 0;
  uint32_t position_ = 0;
  uint32_t frameLength_ = 0;
  uint8_t frame_[kFrameBuffer];
};

// Hands out the bytes of its source. The source fills up to `length` bytes
// and sets `length`; it answers 0 at the end of the data, 1 or 2 with data
// (a length of 0 meaning none yet: the reader then gets 0xFF fill).
class ByteSourceStream : public DataStream {
 public:
  static constexpr uint32_t kBlock = 512;
  using Source = uint32_t (*)(void* owner, uint8_t* buffer, uint32_t* length);

  ByteSourceStream(Source source, void* owner);
  size_t ReadData(uint8_t* buffer, size_t count) override;

 private:
  Source source_;
  void* owner_;
  uint32_t left_ = 0;
  const uint8_t* cursor_ = block_;
  uint8_t block_[kBlock];
};

// Collects the bytes written to it into blocks of 512 and passes each full
// block to the sink; a final write passes the partial block too.
class ByteSinkStream : public DataStream {
 public:
  static constexpr uint32_t kBlock = 512;
  using Sink = void (*)(void* owner, const uint8_t* block, uint32_t length);

  ByteSinkStream(Sink sink, void* owner);
  void WriteData(const uint8_t* bytes, size_t count, bool final) override;

 private:
  Sink sink_;
  void* owner_;
  uint32_t collected_ = 0;
  uint8_t block_[kBlock];
};

// ---------------------------------------------------------------------------
// Signal objects

// The owner hears about a signal object through this callback.
using StreamOwnerCallback = void (*)(void* owner, uint16_t event, uint32_t value);

// Events of the signal objects.
inline constexpr uint16_t kStreamStarted = 1;
inline constexpr uint16_t kStreamDetected = 2;
inline constexpr uint16_t kStreamComplete = 5;
inline constexpr uint16_t kStreamLost = 6;
inline constexpr uint16_t kStreamToneDetected = kStreamDetected;
inline constexpr uint16_t kStreamToneLost = kStreamLost;

// The base of every object that the fax connection's sample pump drives: it
// writes received line bytes into them and reads transmit line bytes from
// them. A signal object may have a byte stream attached, from which a
// transmitter pulls the bytes to send and to which a receiver passes what
// it demodulated.
class ModemStream : public RefObject {
 public:
  static constexpr size_t kBuffer = 32;
  static constexpr uint16_t kNoByte = 0xFFFF;

  ModemStream(StreamOwnerCallback callback, void* owner, DataStream* stream, const char* name);
  ~ModemStream() override;

  // Received line bytes; an object that only transmits ignores them.
  virtual void WriteData(const uint8_t* bytes, size_t n);
  // Fills n transmit line bytes and returns how many it produced. An
  // object that only receives produces n bytes of 0xAA.
  virtual size_t ReadData(uint8_t* buffer, size_t n);

  DataStream* Stream() const { return stream_; }

 protected:
  // The next byte to send, or kNoByte once the stream gives nothing more.
  uint16_t NextByte();
  // Collects a received byte; every 32 go to the stream at once.
  void PutByte(uint8_t byte);
  // Passes one received byte to the stream at once.
  void WriteByte(uint8_t byte);
  // Passes the collected bytes as the end of a block.
  void Flush();

  void Notify(uint16_t event, uint32_t value) const {
    if (callback_) callback_(owner_, event, value);
  }

 private:
  StreamOwnerCallback callback_;
  void* owner_;
  DataStream* stream_ = nullptr;  // counted
  uint8_t input_[kBuffer] = {};
  uint8_t inputCursor_ = 0;
  uint8_t inputEnd_ = 0;
  uint8_t output_[kBuffer] = {};
  uint8_t outputCursor_ = 0;
};

}  // namespace morvane
