// JTAG on the boards whose CPLD the driver checks and, when its user code is
// not the expected one, programs: one player that walks the TAP through its
// states and one reader of the CPLD program stream, over a small pin driver
// per board (each board reaches TCK, TMS, TDI and TDO through its own
// register, with its own pause between two pin writes).
//
// The player starts and ends every shift in Run-Test/Idle. A program stream
// is parsed and checked whole before the first pin moves: a truncated or
// inconsistent stream never reaches the CPLD.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane {

// A board's JTAG pins. Pins writes one pin state (the board's register
// encoding and its pause after the write are the driver's business); Tdo
// reads the TDO pin as it stands.
class JtagPins {
 public:
  virtual ~JtagPins() = default;
  // Before a TAP reset: makes the pins outputs where the board needs it.
  virtual void Prepare() = 0;
  virtual void Pins(bool tck, bool tms, bool tdi) = 0;
  virtual bool Tdo() = 0;
};

// How captured TDO bits are stored. Bit position: bit i of the shift goes
// to bit i % 8 of byte i / 8. From the top: every byte is filled by shifting
// each bit in at bit 7, so the first bit of a partial last byte stands
// above the unused low bits.
enum class JtagCapture : uint8_t { kBitPosition, kFromTop };

// One record of a CPLD program stream.
struct CpldRecord {
  enum Kind : uint8_t { kRunTest = 1, kInstruction = 2, kData = 3, kCompare = 4 };
  uint8_t kind = 0;
  uint8_t bits = 0;
  uint32_t clocks = 0;   // kRunTest: test clocks before the attempt's shift
  uint32_t offset = 0;   // into the stream: shift data, or expected bytes then mask
};

// The stream {u16 record count (a signed count on some boards: above
// 0x7FFF is refused), two bytes, records}. Records: {1, any, u32 clocks
// little-endian}, {2 or 3, bits, (bits + 7) / 8 bytes}, {4, bits, expected
// bytes, mask bytes}; any other kind is the two header bytes alone and does
// nothing (it is counted).
class CpldStream {
 public:
  // A kind-1 count above this is taken as a corrupt stream: at the
  // largest wait shift it would hold the board for hours.
  static constexpr uint32_t kMaxRunClocks = 1u << 20;

  enum class Fault : uint8_t {
    kNone,
    kShortHeader,     // fewer than the four header bytes
    kNoRecords,       // a count of 0, or above 0x7FFF
    kTruncated,       // a record runs past the end of the stream
    kZeroBits,        // a shift or compare of 0 bits
    kRunTooLong,      // a kind-1 count above kMaxRunClocks
    kCompareUnshifted,// a compare before any shift
    kCompareTooWide,  // a compare of more bits than the shift before it
    kTrailingBytes,   // bytes after the last record
    kWrongCount,      // not the record count the board's stream has
  };

  // Parses and checks `size` bytes (kept by pointer: they must outlive the
  // stream). `expectedRecords` 0 takes any count.
  CpldStream(const uint8_t* data, size_t size, uint32_t expectedRecords = 0);

  bool Valid() const { return fault_ == Fault::kNone; }
  Fault Error() const { return fault_; }
  // The record where the check stopped (for a refused stream).
  size_t FaultRecord() const { return records_.size(); }
  const std::vector<CpldRecord>& Records() const { return records_; }
  const uint8_t* Bytes(const CpldRecord& record) const { return data_ + record.offset; }
  uint32_t OtherKinds() const { return otherKinds_; }
  static const char* FaultText(Fault fault);

 private:
  Fault Parse(uint32_t expectedRecords);
  Fault ParseRecord(size_t& at, uint16_t& lastShiftBits);

  const uint8_t* data_;
  size_t size_;
  std::vector<CpldRecord> records_;
  uint32_t otherKinds_ = 0;
  Fault fault_ = Fault::kNone;
};

struct CpldProgramRules {
  uint8_t firstWaitShift = 2;  // kind-1 clocks x 2^shift on the first attempt
  uint8_t attempts = 7;        // each next attempt doubles the waits
};

class JtagPlayer {
 public:
  static constexpr uint8_t kMaxShiftBytes = 32;  // 255 bits
  static constexpr uint32_t kUserCodeInvalidLow = 0x00000000;
  static constexpr uint32_t kUserCodeInvalidHigh = 0xFFFFFFFF;

  JtagPlayer(JtagPins& pins, JtagCapture capture) : pins_(pins), capture_(capture) {}

  // Prepare, then seven clocks with TMS high: Test-Logic-Reset, ending with
  // TCK high.
  void Reset();
  // One test clock: TCK low then high with the given TMS and TDI.
  void Clock(bool tms, bool tdi = false);
  // Run-Test/Idle -> Shift-IR or Shift-DR, `bits` bits of `in` least
  // significant first (TDI set with TCK low, TDO sampled after TCK rises;
  // the last bit with TMS high), Update, back to Run-Test/Idle, all pins
  // low. `capture` gets (bits + 7) / 8 bytes; `in` and `capture` may be the
  // same buffer.
  void Shift(bool instruction, uint16_t bits, const uint8_t* in, uint8_t* capture);
  // Instruction 0xFF, instruction 0xFD (USERCODE), 32 data bits out
  // (shifting ones in), instruction 0xFF.
  uint32_t ReadUserCode();
  // A user code that comes from no TAP at all (nothing connected, or TDO
  // floating): programming on it would risk the board.
  static bool NoTap(uint32_t code) { return code == kUserCodeInvalidLow || code == kUserCodeInvalidHigh; }

  // Plays a checked stream (an unchecked one is refused at once): attempts
  // with wait shifts first, first + 1, ...; every attempt a TAP reset, then
  // the records in order; a failing compare ends the attempt. After the
  // last failed attempt "Error programming CPLD" and the src/dst/msk dump
  // lines of the failing compare are traced.
  bool Program(const CpldStream& stream, const CpldProgramRules& rules = {});

  // The last shift's capture and bit count.
  const uint8_t* Capture() const { return capture_buf_; }
  uint16_t CaptureBits() const { return captureBits_; }

 private:
  enum class Outcome : uint8_t { kPassed, kCompareFailed };
  Outcome RunAttempt(const CpldStream& stream, uint8_t waitShift, const CpldRecord** failed);
  bool Compare(const CpldStream& stream, const CpldRecord& record) const;
  void TraceFailure(const CpldStream& stream, const CpldRecord& record) const;
  void Store(uint8_t* capture, uint16_t bit, bool tdo) const;

  JtagPins& pins_;
  JtagCapture capture_;
  uint8_t capture_buf_[kMaxShiftBytes] = {};
  uint16_t captureBits_ = 0;
};

}  // namespace morvane
