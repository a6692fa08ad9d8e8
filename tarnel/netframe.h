// The remote CAPI frame: u32 type, u32 payload length L, then L payload
// bytes, all little-endian. NetFrameDecoder reads frames incrementally and
// apart from any socket: the caller asks where the next bytes go and how
// many are still missing, reads at most that many, and reports what it
// read. It never asks for more than the frame in progress needs, so bytes
// of the next frame stay in the socket until their turn.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnel {

enum NetFrameType : uint32_t {
  NET_REGISTER = 1,
  NET_RELEASE = 2,
  NET_PUT_MESSAGE = 3,
  NET_GET_MANUFACTURER = 4,
  NET_GET_PROFILE = 5,
  NET_GET_VERSION = 6,
  NET_GET_SERIAL_NUMBER = 7,
  NET_INSTALLED = 8,
  NET_GET_CONFIGURATION = 9,
  NET_SET_CONFIGURATION = 10,
  NET_GET_MODELS = 11,
  NET_MESSAGE = 13,
};

inline constexpr size_t kNetFrameHeaderSize = 8;
// The largest payload a request or a reply carries.
inline constexpr size_t kNetPayloadCapacity = 8192;

inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

class NetFrameDecoder {
 public:
  enum class Status {
    NeedMore,   // the frame in progress is not complete yet
    Frame,      // Type() and Payload()/Length() hold a complete frame
    Oversized,  // the header announced more than the body buffer holds
  };

  // Where the next bytes go and how many the frame in progress still misses
  // (never 0 between calls).
  uint8_t* WritePointer() { return inBody_ ? body_ + filled_ : header_ + filled_; }
  size_t Missing() const { return missing_; }

  // `n` bytes (at most Missing()) were stored at WritePointer().
  Status Advance(size_t n) {
    if (oversized_) return Status::Oversized;
    if (n > missing_) n = missing_;
    filled_ += n;
    missing_ -= n;
    if (missing_ != 0) return Status::NeedMore;
    if (!inBody_) {
      type_ = LoadU32(header_);
      length_ = LoadU32(header_ + 4);
      // In 64 bits: a length near 2^32 never wraps into a small one.
      if (uint64_t(length_) > uint64_t(kNetPayloadCapacity)) {
        oversized_ = true;
        return Status::Oversized;
      }
      if (length_ != 0) {
        inBody_ = true;
        filled_ = 0;
        missing_ = length_;
        return Status::NeedMore;
      }
    }
    complete_ = true;
    return Status::Frame;
  }

  // Valid after Advance returned Frame, until the next call of Next().
  uint32_t Type() const { return type_; }
  uint32_t Length() const { return length_; }
  const uint8_t* Payload() const { return body_; }
  // The body buffer, which a device call may also use as its output.
  uint8_t* Body() { return body_; }

  // After a complete frame has been handled: back to reading a header.
  void Next() {
    inBody_ = false;
    complete_ = false;
    filled_ = 0;
    missing_ = kNetFrameHeaderSize;
  }

  // Decodes a whole buffer, calling onFrame(type, payload, length) for every
  // complete frame; stops at an oversized header (false). For tests and the
  // fuzz target; the connection feeds the decoder from its socket.
  template <typename OnFrame>
  bool Feed(const uint8_t* data, size_t size, OnFrame&& onFrame) {
    while (size != 0) {
      size_t n = missing_ < size ? missing_ : size;
      std::memcpy(WritePointer(), data, n);
      data += n;
      size -= n;
      Status s = Advance(n);
      if (s == Status::Oversized) return false;
      if (s == Status::Frame) {
        onFrame(type_, static_cast<const uint8_t*>(body_), length_);
        Next();
      }
    }
    return !oversized_;
  }

  bool InBody() const { return inBody_; }

 private:
  uint8_t header_[kNetFrameHeaderSize] = {};
  uint8_t body_[kNetPayloadCapacity] = {};
  size_t filled_ = 0;
  size_t missing_ = kNetFrameHeaderSize;
  bool inBody_ = false;
  bool complete_ = false;
  bool oversized_ = false;
  uint32_t type_ = 0;
  uint32_t length_ = 0;
};

}  // namespace tarnel
