/*
 * Turns a byte stream into a checked list of records and plays that list into a CPLD by toggling
 * its JTAG pins. The CpldStream constructor does all the parsing; a record holds only an offset,
 * so the caller's bytes are read again during play. Program refuses an invalid stream, then runs
 * attempts until one passes. Each attempt resets the TAP and walks the records. Every shift leaves
 * its TDO bits in capture_buf_, the state shared by the compare records and the failure trace.
 */
#include "morvane/boards/jtag.h"

#include <cstdio>
#include <cstring>

#include "morvane/orlune/trace.h"

namespace morvane {
namespace {

constexpr size_t kHeaderBytes = 4;
constexpr uint16_t kMaxRecords = 0x7FFF;
constexpr uint8_t kResetClocks = 7;
constexpr uint8_t kInstructionBypass = 0xFF;
constexpr uint8_t kInstructionUserCode = 0xFD;

// Rounds up to whole bytes: 12 bits give 19 / 8 = 2.
size_t ByteCount(uint16_t bits) { return (bits + 7u) / 8u; }

uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// ---------------------------------------------------------------------------
// CpldStream

CpldStream::CpldStream(const uint8_t* data, size_t size, uint32_t expectedRecords) : data_(data), size_(size) {
  fault_ = Parse(expectedRecords);
}

CpldStream::Fault CpldStream::Parse(uint32_t expectedRecords) {
  if (!data_ || size_ < kHeaderBytes) return Fault::kShortHeader;
  const uint16_t count = uint16_t(data_[0] | data_[1] << 8);
  if (count == 0 || count > kMaxRecords) return Fault::kNoRecords;
  if (expectedRecords && count != expectedRecords) return Fault::kWrongCount;
  records_.reserve(count);
  size_t at = kHeaderBytes;
  uint16_t lastShiftBits = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const Fault fault = ParseRecord(at, lastShiftBits);
    // On a fault records_ keeps the records before it, so its size is the index of the refused
    // one.
    if (fault != Fault::kNone) return fault;
  }
  return at == size_ ? Fault::kNone : Fault::kTrailingBytes;
}

// Checks one record at `at` and appends it; `at` moves past it.
CpldStream::Fault CpldStream::ParseRecord(size_t& at, uint16_t& lastShiftBits) {
  // `at` never passes size_, since it moves only after the body was found to fit; the unsigned
  // subtractions here therefore cannot wrap.
  if (size_ - at < 2) return Fault::kTruncated;
  CpldRecord record;
  record.kind = data_[at];
  record.bits = data_[at + 1];
  record.offset = uint32_t(at + 2);
  size_t body = 0;
  switch (record.kind) {
    case CpldRecord::kRunTest:
      body = 4;
      if (size_ - at - 2 < body) return Fault::kTruncated;
      record.clocks = LittleEndian32(data_ + at + 2);
      if (record.clocks > kMaxRunClocks) return Fault::kRunTooLong;
      break;
    case CpldRecord::kInstruction:
    case CpldRecord::kData:
      // With no bits, Shift would never raise TMS in its loop and the TAP would not end in
      // Run-Test/Idle.
      if (record.bits == 0) return Fault::kZeroBits;
      body = ByteCount(record.bits);
      // Kept across run-test and compare records, so several compares may check the same shift.
      lastShiftBits = record.bits;
      break;
    case CpldRecord::kCompare:
      if (record.bits == 0) return Fault::kZeroBits;
      if (lastShiftBits == 0) return Fault::kCompareUnshifted;
      // A wider compare would read bytes of capture_buf_ that the last shift did not write.
      if (record.bits > lastShiftBits) return Fault::kCompareTooWide;
      body = 2 * ByteCount(record.bits);
      break;
    default:
      ++otherKinds_;
      break;
  }
  if (size_ - at - 2 < body) return Fault::kTruncated;
  at += 2 + body;
  records_.push_back(record);
  return Fault::kNone;
}

const char* CpldStream::FaultText(Fault fault) {
  // Indexed by the Fault value: the order must follow the enum.
  static const char* const kTexts[] = {
      "valid",
      "shorter than its header",
      "record count 0 or above 32767",
      "truncated",
      "shift or compare of 0 bits",
      "run-test count too large",
      "compare before any shift",
      "compare wider than its shift",
      "bytes after the last record",
      "wrong record count",
  };
  const size_t index = size_t(fault);
  return index < sizeof kTexts / sizeof kTexts[0] ? kTexts[index] : "unknown fault";
}

// ---------------------------------------------------------------------------
// JtagPlayer

void JtagPlayer::Clock(bool tms, bool tdi) {
  // TMS and TDI are set while TCK is low, because the TAP samples them on the rising edge.
  pins_.Pins(false, tms, tdi);
  pins_.Pins(true, tms, tdi);
}

void JtagPlayer::Reset() {
  pins_.Prepare();
  // Five clocks with TMS high reach Test-Logic-Reset from any state, so the TAP's state beforehand
  // does not matter.
  for (uint8_t i = 0; i < kResetClocks; ++i) Clock(true);
}

void JtagPlayer::Store(uint8_t* capture, uint16_t bit, bool tdo) const {
  uint8_t& byte = capture[bit / 8];
  if (capture_ == JtagCapture::kBitPosition) {
    if (tdo) byte = uint8_t(byte | 1u << (bit % 8));
    return;
  }
  // Captured bits 1, 0, 1 make the byte 0x80, 0x40, 0xA0; by bit position they would give 0x05. A
  // full byte comes out the same either way.
  byte = uint8_t(byte >> 1 | (tdo ? 0x80 : 0));
}

// The TAP must be in Test-Logic-Reset or Run-Test/Idle on entry: the first clock with TMS low
// leaves reset, and further ones stay in idle.
void JtagPlayer::Shift(bool instruction, uint16_t bits, const uint8_t* in, uint8_t* capture) {
  if (bits > kMaxShiftBytes * 8) bits = kMaxShiftBytes * 8;
  // Run-Test/Idle -> Select-DR (-> Select-IR) -> Capture -> Shift.
  Clock(false);
  Clock(false);
  Clock(true);
  if (instruction) Clock(true);
  Clock(false);
  Clock(false);
  // Collected apart from `in`, because storing from the top moves a whole byte and would spoil
  // bits still to be sent from a shared buffer.
  uint8_t out[kMaxShiftBytes] = {};
  for (uint16_t bit = 0; bit < bits; ++bit) {
    const bool tdi = (in[bit / 8] >> (bit % 8)) & 1;
    Clock(bit + 1 == bits, tdi);  // the last bit leaves Shift
    Store(out, bit, pins_.Tdo());
  }
  // Exit1 -> Update -> Run-Test/Idle.
  Clock(true);
  Clock(false);
  pins_.Pins(false, false, false);
  const size_t bytes = ByteCount(bits);
  std::memcpy(capture_buf_, out, bytes);
  captureBits_ = bits;
  if (capture) std::memcpy(capture, out, bytes);
}

// Does no reset itself, so the entry condition of Shift applies. `code` supplies the ones shifted
// in and then takes the answer.
uint32_t JtagPlayer::ReadUserCode() {
  uint8_t instruction = kInstructionBypass;
  Shift(true, 8, &instruction, nullptr);
  instruction = kInstructionUserCode;
  Shift(true, 8, &instruction, nullptr);
  uint8_t code[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  Shift(false, 32, code, code);
  instruction = kInstructionBypass;
  Shift(true, 8, &instruction, nullptr);
  return LittleEndian32(code);
}

// Moves no pins: it checks the capture of the latest shift. Only bits set in the mask count, so
// expected 0x0F against captured 0x1F passes with mask 0x0F.
bool JtagPlayer::Compare(const CpldStream& stream, const CpldRecord& record) const {
  const uint8_t* expected = stream.Bytes(record);
  const size_t bytes = ByteCount(record.bits);
  const uint8_t* mask = expected + bytes;
  for (size_t i = 0; i < bytes; ++i)
    if ((capture_buf_[i] ^ expected[i]) & mask[i]) return false;
  return true;
}

JtagPlayer::Outcome JtagPlayer::RunAttempt(const CpldStream& stream, uint8_t waitShift, const CpldRecord** failed) {
  Reset();
  for (const CpldRecord& record : stream.Records()) {
    switch (record.kind) {
      case CpldRecord::kRunTest: {
        // A record of 1000 clocks runs 4000 at shift 2 and 256000 at shift 8, the first and last
        // attempts under the default rules.
        const uint64_t clocks = uint64_t(record.clocks) << waitShift;
        for (uint64_t i = 0; i < clocks; ++i) Clock(false);
        break;
      }
      case CpldRecord::kInstruction:
      case CpldRecord::kData:
        Shift(record.kind == CpldRecord::kInstruction, record.bits, stream.Bytes(record), nullptr);
        break;
      case CpldRecord::kCompare:
        if (!Compare(stream, record)) {
          *failed = &record;
          return Outcome::kCompareFailed;
        }
        break;
      default:
        break;
    }
  }
  return Outcome::kPassed;
}

void JtagPlayer::TraceFailure(const CpldStream& stream, const CpldRecord& record) const {
  Trace(TRACE_TEXT, "Error programming CPLD");
  const size_t bytes = ByteCount(record.bits);
  const uint8_t* expected = stream.Bytes(record);
  const struct {
    const char* label;
    const uint8_t* data;
  } lines[] = {{"src", expected}, {"dst", capture_buf_}, {"msk", expected + bytes}};
  for (const auto& line : lines) {
    // "   src " and two upper-case hex digits per byte (at most 32 bytes).
    char text[8 + 2 * JtagPlayer::kMaxShiftBytes + 1];
    size_t used = size_t(std::snprintf(text, sizeof text, "   %s ", line.label));
    for (size_t i = 0; i < bytes; ++i) used += size_t(std::snprintf(text + used, sizeof text - used, "%02X", line.data[i]));
    Trace(TRACE_TEXT, "%s", text);
  }
}

bool JtagPlayer::Program(const CpldStream& stream, const CpldProgramRules& rules) {
  // Refusing zero attempts also ensures that `failed` is set once the loop runs out.
  if (!stream.Valid() || rules.attempts == 0) return false;
  const CpldRecord* failed = nullptr;
  for (uint8_t attempt = 0; attempt < rules.attempts; ++attempt) {
    if (RunAttempt(stream, uint8_t(rules.firstWaitShift + attempt), &failed) == Outcome::kPassed) return true;
  }
  // No shift has followed the failing compare, so capture_buf_ still holds the bits that differed.
  TraceFailure(stream, *failed);
  return false;
}

}  // namespace morvane
