#include "morvane/bchannel/datahdl.h"

#include <algorithm>
#include <cstring>

#include "morvane/adapter/physlayr.h"
#include "morvane/capi/callparams.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

// ---------------------------------------------------------------------------
// Tables, generated from their rules at compile time.

namespace {

constexpr std::array<uint16_t, 256> MakeFcsTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

// FcsSlices[k][i]: the FCS register after octet i and k zero octets, from
// 0: eight octets at a time take one look-up each, independent of another.
constexpr std::array<std::array<uint16_t, 256>, 8> MakeFcsSlices() {
  std::array<std::array<uint16_t, 256>, 8> slices{};
  slices[0] = MakeFcsTable();
  for (unsigned k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prior = slices[k - 1][i];
      slices[k][i] = static_cast<uint16_t>(slices[0][prior & 0xFF] ^ (prior >> 8));
    }
  }
  return slices;
}

constexpr std::array<uint16_t, 256> MakeParityTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned ones = 0;
    for (unsigned v = i; v; v >>= 1) ones += v & 1;
    table[i] = (ones & 1) ? 0xFFFF : 0;
  }
  return table;
}

// The receive bit machine behind HdlcDecodeTable, one line bit at a time.
// States (see the table's comment in the header for the nibble form):
//   0       hunting, no zero seen
//   1-7     hunting: a zero and 0-6 ones
//   8       a flag ended, nothing emitted since
//   9-15    after a flag: a held zero and 0-6 held ones
//   16,24-28 inside a frame, 0-5 ones emitted since the last zero
//   17-23   inside a frame: a held zero and 0-6 held ones
struct BitStep {
  unsigned next;
  bool reset;
  bool end;
  unsigned emitCount;  // bits emitted, in order: the zero first, then ones
  bool emitLeadingZero;
  bool emitOne;        // a single one (states 8, 16, 24-27)
};

constexpr BitStep DecodeBit(unsigned state, unsigned bit) {
  BitStep s{state, false, false, 0, false, false};
  if (state == 0) {
    s.next = bit ? 0 : 1;
  } else if (state <= 7) {
    const unsigned ones = state - 1;
    if (bit) {
      s.next = ones < 6 ? state + 1 : 0;
    } else {
      s.next = ones == 6 ? 8 : 1;
    }
  } else if (state == 8) {
    if (bit) {
      s.next = 24;
      s.emitOne = true;
    } else {
      s.next = 9;
    }
  } else if (state <= 15) {
    const unsigned ones = state - 9;
    if (bit) {
      s.next = ones < 6 ? state + 1 : 0;
    } else if (ones == 6) {
      s.next = 8;
    } else {
      s.emitLeadingZero = true;
      s.emitCount = ones;
      s.next = ones == 5 ? 16 : 17;
    }
  } else if (state == 16 || (state >= 24 && state <= 28)) {
    const unsigned ones = state == 16 ? 0 : state - 23;
    if (bit) {
      if (ones < 5) {
        s.emitOne = true;
        s.next = 24 + ones;
      } else {
        s.reset = true;
        s.next = 0;
      }
    } else {
      s.next = ones == 5 ? 16 : 17;
    }
  } else if (state >= 17 && state <= 23) {
    const unsigned ones = state - 17;
    if (bit) {
      if (ones < 6) {
        s.next = state + 1;
      } else {
        s.reset = true;
        s.next = 0;
      }
    } else if (ones == 6) {
      s.end = true;
      s.next = 8;
    } else {
      s.emitLeadingZero = true;
      s.emitCount = ones;
      s.next = ones == 5 ? 16 : 17;
    }
  }
  return s;
}

constexpr std::array<uint32_t, kHdlcDecodeStates * 16> MakeDecodeTable() {
  std::array<uint32_t, kHdlcDecodeStates * 16> table{};
  for (unsigned state = 0; state < kHdlcDecodeStates; ++state) {
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
      unsigned s = state;
      bool reset = false;
      bool end = false;
      uint32_t bits = 0;
      unsigned count = 0;
      for (int i = 3; i >= 0; --i) {
        const BitStep step = DecodeBit(s, (nibble >> i) & 1);
        if (step.reset || step.end) {
          // The event takes effect before the step's bits: what was emitted
          // earlier in this nibble belongs to the frame that ends here.
          reset = step.reset;
          end = step.end;
          bits = 0;
          count = 0;
        }
        if (step.emitLeadingZero) {
          ++count;  // a zero: nothing to set
          for (unsigned k = 0; k < step.emitCount; ++k) bits |= 1u << count++;
        }
        if (step.emitOne) bits |= 1u << count++;
        s = step.next;
      }
      table[state * 16 + nibble] = s | (reset ? kHdlcDecodeReset : 0) | (end ? kHdlcDecodeEnd : 0) | count << 8 |
                                   bits << 16;
    }
  }
  return table;
}

constexpr std::array<uint32_t, kHdlcStuffStates * 256> MakeOctetStuffTable() {
  std::array<uint32_t, kHdlcStuffStates * 256> table{};
  for (unsigned ones = 0; ones < kHdlcStuffStates; ++ones) {
    for (unsigned octet = 0; octet < 256; ++octet) {
      unsigned run = ones;
      uint32_t bits = 0;
      unsigned count = 0;
      for (unsigned i = 0; i < 8; ++i) {
        const unsigned bit = (octet >> i) & 1;
        bits |= bit << count++;
        run = bit ? run + 1 : 0;
        if (run == 5) {
          ++count;  // the stuffed zero
          run = 0;
        }
      }
      table[ones * 256 + octet] = run | count << 8 | bits << 16;
    }
  }
  return table;
}

// For every decoder state and received line octet: the state after the
// octet when its two nibble steps only move the state (no bits, no reset,
// no end of frame), else kHdlcNotQuiet. Flags and idle between frames, in
// whatever bit phase, are such octets.
constexpr uint8_t kHdlcNotQuiet = 0xFF;
// The first state inside a frame.
constexpr unsigned kHdlcFrameStates = 16;

constexpr std::array<uint8_t, kHdlcDecodeStates * 256> MakeQuietTable(
    const std::array<uint32_t, kHdlcDecodeStates * 16>& decode) {
  std::array<uint8_t, kHdlcDecodeStates * 256> table{};
  for (unsigned state = 0; state < kHdlcDecodeStates; ++state) {
    for (unsigned octet = 0; octet < 256; ++octet) {
      const uint8_t v = kBitReversalTable[octet];
      const uint32_t first = decode[state * 16 + (v >> 4)];
      const uint32_t second = decode[(first & 0x3F) * 16 + (v & 0x0F)];
      const uint32_t events = kHdlcDecodeReset | kHdlcDecodeEnd | 0xFF00;
      table[state * 256 + octet] =
          ((first | second) & events) ? kHdlcNotQuiet : static_cast<uint8_t>(second & 0x3F);
    }
  }
  return table;
}

// Inside a frame (states kHdlcFrameStates and up), for every received line
// octet: what its two nibble steps do together when they only take data
// bits (no reset, no end of frame): bits 0-15 the bits, the first at bit 0,
// bits 16-20 their number, bits 24-29 the next state; else kHdlcOctetEvent.
constexpr uint32_t kHdlcOctetEvent = 0x80000000u;

constexpr std::array<uint32_t, (kHdlcDecodeStates - kHdlcFrameStates) * 256> MakeFrameOctetTable(
    const std::array<uint32_t, kHdlcDecodeStates * 16>& decode) {
  std::array<uint32_t, (kHdlcDecodeStates - kHdlcFrameStates) * 256> table{};
  for (unsigned state = kHdlcFrameStates; state < kHdlcDecodeStates; ++state) {
    for (unsigned octet = 0; octet < 256; ++octet) {
      const uint8_t v = kBitReversalTable[octet];
      const uint32_t first = decode[state * 16 + (v >> 4)];
      const uint32_t second = decode[(first & 0x3F) * 16 + (v & 0x0F)];
      const unsigned firstCount = (first >> 8) & 0xFF;
      const unsigned count = firstCount + ((second >> 8) & 0xFF);
      uint32_t& entry = table[(state - kHdlcFrameStates) * 256 + octet];
      if (((first | second) & (kHdlcDecodeReset | kHdlcDecodeEnd)) || count > 16 ||
          (second & 0x3F) < kHdlcFrameStates) {
        entry = kHdlcOctetEvent;
      } else {
        const uint32_t bits = ((first >> 16) | (second >> 16) << firstCount) & 0xFFFF;
        entry = bits | count << 16 | (second & 0x3F) << 24;
      }
    }
  }
  return table;
}

}  // namespace

constinit const std::array<uint16_t, 256> FcsTable = MakeFcsTable();
constinit const std::array<uint32_t, kHdlcDecodeStates * 16> HdlcDecodeTable = MakeDecodeTable();
constinit const std::array<uint32_t, kHdlcStuffStates * 256> HdlcOctetStuffTable = MakeOctetStuffTable();
constinit const std::array<uint16_t, 256> ParityTable = MakeParityTable();

namespace {
constinit const std::array<std::array<uint16_t, 256>, 8> FcsSlices = MakeFcsSlices();
}  // namespace

namespace {
constinit const std::array<uint8_t, kHdlcDecodeStates * 256> HdlcQuietTable = MakeQuietTable(MakeDecodeTable());
constinit const std::array<uint32_t, (kHdlcDecodeStates - kHdlcFrameStates) * 256> HdlcFrameOctetTable =
    MakeFrameOctetTable(MakeDecodeTable());
}  // namespace

uint16_t FcsOf(const uint8_t* data, size_t n, uint16_t fcs) {
  const auto& t = FcsSlices;
  for (; n >= 8; n -= 8, data += 8) {
    const unsigned x = fcs ^ (data[0] | data[1] << 8);
    fcs = static_cast<uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^
                                t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
  }
  for (size_t i = 0; i < n; ++i) fcs = FcsUpdate(fcs, data[i]);
  return fcs;
}

// ---------------------------------------------------------------------------
// HdlcDecoder

void HdlcDecoder::Reset() {
  Clear();
  state_ = 0;
}

bool HdlcDecoder::Holds(uint8_t octet) const {
  // Decode keeps the state of such a run without touching anything else.
  const unsigned state = state_ >> 4;
  return state < kHdlcFrameStates && HdlcQuietTable[state * 256 + octet] == state;
}

void HdlcDecoder::Step(unsigned nibble) {
  const uint32_t e = HdlcDecodeTable[state_ + nibble];
  if (e & kHdlcDecodeReset) {
    Clear();
  } else if (e & kHdlcDecodeEnd) {
    if (length_ > 2) {
      // The frame's octets are checked when it ends, eight at a time.
      const uint16_t status =
          (bitCount_ != 0 || FcsOf(buffer_, length_) != kFcsGood) ? kReceiveCrcError : kReceiveGood;
      deliver_(context_, buffer_, static_cast<uint16_t>(length_ - 2), status);
    }
    Clear();
  }
  state_ = static_cast<uint16_t>((e & 0x3F) * 16);
  const unsigned count = (e >> 8) & 0xFF;
  if (count == 0) return;
  accumulator_ |= (e >> 16) << bitCount_;
  bitCount_ = static_cast<uint16_t>(bitCount_ + count);
  while (bitCount_ >= 8 && length_ < capacity_) {
    const uint8_t octet = static_cast<uint8_t>(accumulator_);
    buffer_[length_++] = octet;
    accumulator_ >>= 8;
    bitCount_ = static_cast<uint16_t>(bitCount_ - 8);
  }
  if (bitCount_ >= 8) {
    // Longer than any frame we take: drop it and hunt for a flag again.
    Reset();
  }
}

size_t HdlcDecoder::DecodeFrameOctets(const uint8_t* octets, size_t i, size_t n) {
  // Data octets of a frame take one look-up each while all they add fits
  // in the buffer; they keep the decoder inside the frame. The state lives
  // in registers here: the buffer's octets could alias it.
  unsigned state = state_ >> 4;
  uint32_t accumulator = accumulator_;
  unsigned bitCount = bitCount_;
  unsigned length = length_;
  uint8_t* const buffer = buffer_;
  const unsigned capacity = capacity_;
  while (i < n) {
    const uint32_t e = HdlcFrameOctetTable[(state - kHdlcFrameStates) * 256 + octets[i]];
    const unsigned count = (e >> 16) & 0x1F;
    if ((e & kHdlcOctetEvent) || length + ((bitCount + count) >> 3) > capacity) break;
    ++i;
    state = e >> 24;
    accumulator |= (e & 0xFFFF) << bitCount;
    bitCount += count;
    while (bitCount >= 8) {
      buffer[length++] = static_cast<uint8_t>(accumulator);
      accumulator >>= 8;
      bitCount -= 8;
    }
  }
  state_ = static_cast<uint16_t>(state * 16);
  accumulator_ = accumulator;
  bitCount_ = static_cast<uint16_t>(bitCount);
  length_ = static_cast<uint16_t>(length);
  return i;
}

size_t HdlcDecoder::SkipRun(const uint8_t* octets, size_t i, size_t n) {
  const uint8_t octet = octets[i];
  const uint64_t pattern = 0x0101010101010101ull * octet;
  for (uint64_t word; i + 8 <= n; i += 8) {
    std::memcpy(&word, octets + i, 8);
    if (word != pattern) break;
  }
  while (i < n && octets[i] == octet) ++i;
  return i;
}

template <typename Skip>
void HdlcDecoder::DecodeWith(const uint8_t* octets, size_t n, Skip skip) {
  // Octets that only move the state (an idle line's flags or ones, noise
  // while hunting) take one table look-up, and so do the data octets of a
  // frame; the others (flags that open or close a frame, aborts, a frame
  // that outgrows the buffer) go nibble by nibble.
  size_t i = 0;
  while (i < n) {
    unsigned state = state_ >> 4;
    if (state < kHdlcFrameStates) {
      uint8_t quiet;
      while (i < n && (quiet = HdlcQuietTable[state * 256 + octets[i]]) != kHdlcNotQuiet) {
        // An octet that leaves the state where it is (the flags of an idle
        // line, all ones) does so for the whole run of it.
        i = quiet == state ? skip(i) : i + 1;
        state = quiet;
      }
      state_ = static_cast<uint16_t>(state * 16);
      if (i == n) return;
    }
    if (state >= kHdlcFrameStates) {
      i = DecodeFrameOctets(octets, i, n);
      if (i == n) return;
    }
    const uint8_t v = BitReverseTable[octets[i++]];
    Step(v >> 4);
    Step(v & 0x0F);
  }
}

void HdlcDecoder::Decode(const uint8_t* octets, size_t n) {
  DecodeWith(octets, n, [octets, n](size_t i) { return SkipRun(octets, i, n); });
}

void HdlcDecoder::DecodeRun(const uint8_t* octets, size_t n) {
  DecodeWith(octets, n, [n](size_t) { return n; });
}

// ---------------------------------------------------------------------------
// HdlcEncoder

void HdlcEncoder::Reset() {
  register_ = 0;
  pending_ = 0;
  stuffState_ = 0;
  frameState_ = 0;
  fcs_ = kFcsInitial;
  remaining_ = kLeadFill;
  lead_ = true;
  span_ = nullptr;
  spanLeft_ = 0;
}

uint16_t HdlcEncoder::EncodeData(uint8_t* out, uint16_t produced, uint16_t room) {
  // An octet adds 8 to 10 bits to fewer than 8 waiting: with room for two
  // octets the block never overflows, so the loop checks nothing else.
  const uint8_t* p = span_;
  const uint8_t* const end = p + spanLeft_;
  uint32_t reg = register_;
  unsigned pending = pending_;
  unsigned stuff = stuffState_;
  while (p != end && room - produced >= 2) {
    const uint8_t octet = *p++;
    const uint32_t e = HdlcOctetStuffTable[stuff * 256 + octet];
    stuff = e & 7;
    reg |= (e >> 16) << pending;
    pending += (e >> 8) & 0x0F;
    out[produced++] = static_cast<uint8_t>(reg);
    reg >>= 8;
    pending -= 8;
    if (pending >= 8) {
      out[produced++] = static_cast<uint8_t>(reg);
      reg >>= 8;
      pending -= 8;
    }
  }
  register_ = reg;
  pending_ = pending;
  stuffState_ = static_cast<uint8_t>(stuff);
  spanLeft_ = static_cast<size_t>(end - p);
  span_ = p;
  if (spanLeft_ != 0 && produced < room) {
    // One octet of room: the last one goes the careful way.
    PutStuffed(*span_++);
    --spanLeft_;
    produced = Flush(out, produced, room);
  }
  return produced;
}

bool HdlcEncoder::FillSettled(uint8_t* octet) const {
  // The octet on the line is the fill shifted by the bits waiting.
  const unsigned waiting = pending_;
  const uint32_t steady = waiting == 0 ? 0 : static_cast<uint32_t>(fillLine_) >> (8 - waiting);
  if (register_ != steady) return false;
  *octet = static_cast<uint8_t>((fillLine_ << waiting) | steady);
  return true;
}

uint16_t HdlcEncoder::PutFill(uint8_t* out, uint16_t produced, uint16_t room) {
  // Once the fill has settled in the register the run is a memset.
  uint8_t octet;
  if (FillSettled(&octet)) {
    const uint16_t n = std::min<uint16_t>(remaining_, static_cast<uint16_t>(room - produced));
    std::memset(out + produced, octet, n);
    remaining_ = static_cast<uint16_t>(remaining_ - n);
    return static_cast<uint16_t>(produced + n);
  }
  --remaining_;
  Put(fillLine_, 8);
  return produced;
}

bool HdlcEncoder::SkipFillRun(uint16_t room, uint8_t* octet) {
  // Encode would flush nothing (fewer than 8 bits wait between steps) and
  // make one PutFill run of the whole block, leaving the state as it is
  // but for the fill count.
  if (frameState_ != 0 || room == 0 || remaining_ < room || pending_ >= 8 || !FillSettled(octet)) return false;
  remaining_ = static_cast<uint16_t>(remaining_ - room);
  return true;
}

uint16_t HdlcEncoder::Encode(uint8_t* out, uint16_t room, HdlcFrameSource& source) {
  // Bits a full block left behind go first. Every step below starts with
  // fewer than 8 bits waiting and room in the block, as the frame source
  // must see it: the moment it is asked for a frame is a point of the line.
  uint16_t produced = Flush(out, 0, room);
  while (produced < room) {
    switch (frameState_) {
      case 0:
        if (remaining_ != 0) {
          produced = PutFill(out, produced, room);
        } else {
          frameState_ = 1;
        }
        break;
      case 1:
        if (!source.BeginFrame()) return produced;
        lead_ = false;
        fcs_ = kFcsInitial;
        stuffState_ = 0;
        span_ = nullptr;
        spanLeft_ = 0;
        frameState_ = 2;
        Put(0x7E, 8);
        break;
      case 2:
        if (spanLeft_ == 0) {
          spanLeft_ = source.NextOctets(&span_);
          // The FCS takes a span as it comes: it is sent after all of it.
          fcs_ = FcsOf(span_, spanLeft_, fcs_);
          if (spanLeft_ == 0) {
            span_ = nullptr;
            fcs_ = static_cast<uint16_t>(~fcs_);
            frameState_ = 3;
            break;
          }
        }
        produced = EncodeData(out, produced, room);
        break;
      case 3:
        PutStuffed(static_cast<uint8_t>(fcs_));
        frameState_ = 4;
        break;
      case 4:
        PutStuffed(static_cast<uint8_t>(fcs_ >> 8));
        frameState_ = 5;
        break;
      default:  // 5: closing flag
        Put(0x7E, 8);
        remaining_ = fillCount_;
        frameState_ = 0;
        break;
    }
    produced = Flush(out, produced, room);
  }
  return produced;
}

// ---------------------------------------------------------------------------
// V110Codec

namespace {

struct RateRow {
  uint16_t rate;
  uint8_t n;
  uint8_t eOctet;
  uint8_t type;
};

constexpr RateRow kRates[] = {
    {0, 2, 0xFD, 4},     {600, 1, 0x73, 0},   {1200, 1, 0xF5, 1},  {2400, 1, 0xF7, 2},
    {4800, 1, 0xFD, 4},  {7200, 2, 0xFB, 3},  {9600, 2, 0xFD, 4},  {12000, 4, 0xF9, 5},
    {14400, 4, 0xFB, 3}, {19200, 4, 0xFD, 4}, {38400, 8, 0xFD, 4},
};

// Which user bit of a half frame each data position carries, by rate type,
// octet of the half frame (0-3) and position (1-6 as 0-5); -1 unused.
// Several positions carrying one bit are its copies.
using HalfFrameMap = std::array<std::array<std::array<int8_t, 6>, 4>, 6>;

constexpr HalfFrameMap MakeHalfFrameMap() {
  HalfFrameMap map{};
  for (auto& type : map)
    for (auto& octet : type) octet.fill(-1);
  // Type 0: 3 bits, 8 copies each.
  for (int p = 0; p < 6; ++p) map[0][0][p] = 0;
  map[0][1][0] = map[0][1][1] = 0;
  for (int p = 2; p < 6; ++p) map[0][1][p] = 1;
  for (int p = 0; p < 4; ++p) map[0][2][p] = 1;
  map[0][2][4] = map[0][2][5] = 2;
  for (int p = 0; p < 6; ++p) map[0][3][p] = 2;
  // Type 1: 6 bits, 4 copies each, three per octet pair.
  for (int pair = 0; pair < 2; ++pair) {
    const int8_t base = static_cast<int8_t>(pair * 3);
    auto& a = map[1][pair * 2];
    auto& b = map[1][pair * 2 + 1];
    for (int p = 0; p < 4; ++p) a[p] = base;
    a[4] = a[5] = static_cast<int8_t>(base + 1);
    b[0] = b[1] = static_cast<int8_t>(base + 1);
    for (int p = 2; p < 6; ++p) b[p] = static_cast<int8_t>(base + 2);
  }
  // Type 2: 3 bits per octet, 2 copies each.
  for (int q = 0; q < 4; ++q)
    for (int p = 0; p < 6; ++p) map[2][q][p] = static_cast<int8_t>(q * 3 + p / 2);
  // Type 3: 18 single bits: 6, 4, 2+2, 4.
  for (int p = 0; p < 6; ++p) map[3][0][p] = static_cast<int8_t>(p);
  for (int p = 0; p < 4; ++p) map[3][1][p] = static_cast<int8_t>(6 + p);
  map[3][2][0] = 10;
  map[3][2][1] = 11;
  map[3][2][4] = 12;
  map[3][2][5] = 13;
  for (int p = 2; p < 6; ++p) map[3][3][p] = static_cast<int8_t>(14 + p - 2);
  // Type 4: 6 bits per octet.
  for (int q = 0; q < 4; ++q)
    for (int p = 0; p < 6; ++p) map[4][q][p] = static_cast<int8_t>(q * 6 + p);
  // Type 5: as type 3 but octet 4 carries position 3 only.
  map[5] = map[3];
  map[5][3].fill(-1);
  map[5][3][2] = 14;
  return map;
}

constexpr HalfFrameMap kHalfFrameMap = MakeHalfFrameMap();

// User bits the transmitter takes from its character register at each data
// octet of a half frame, by rate type.
constexpr uint8_t kTakeBits[6][4] = {{3, 0, 0, 0}, {3, 0, 3, 0}, {3, 3, 3, 3},
                                     {6, 4, 4, 4}, {6, 6, 6, 6}, {6, 4, 4, 1}};

// The bits a data octet takes before it within its half frame.
constexpr uint8_t TakenBefore(unsigned type, unsigned q) {
  unsigned sum = 0;
  for (unsigned i = 0; i < q; ++i) sum += kTakeBits[type][i];
  return static_cast<uint8_t>(sum);
}

}  // namespace

V110Codec::V110Codec(const V110Config& config, uint8_t* buffer, Deliver deliver, NextChar nextChar,
                     Congested congested, void* context)
    : config_(config), buffer_(buffer), deliver_(deliver), nextChar_(nextChar), congested_(congested),
      context_(context) {
  const unsigned bits = std::clamp<unsigned>(config.bitsPerChar & 0xFF, 5, 8);
  const unsigned parity = config.parity ? 1 : 0;
  dataMask_ = static_cast<uint16_t>(0xFF >> (8 - bits));
  stopMask_ = static_cast<uint16_t>((config.stopBits ? 0xC00 : 0x400) >> (9 - bits - parity));
  parityMask_ = static_cast<uint16_t>(parity ? 0x200 >> (8 - bits) : 0);
  oddMask_ = static_cast<uint16_t>(config.parity == 1 ? 0xFFFF : 0);
  startToParity_ = static_cast<uint16_t>(1 + bits + parity);
  charLength_ = static_cast<uint16_t>(startToParity_ + (config.stopBits ? 2 : 1));
  initialFrameMode_ = frameMode_ = config.frameMode ? 1 : 0;
  config_.timeoutOption = config.timeoutOption ? config.timeoutOption : 10;
  SetupRate(config.rate);
}

void V110Codec::SetupRate(uint16_t rate) {
  Trace(TRACE_TEXT, "%p: V110 SetupRate(%d)", context_, rate);
  rateKnown_ = true;
  idleCountdown_ = 0;
  charBits_ = 0;
  charCount_ = 0;
  for (const RateRow& row : kRates) {
    if (row.rate != rate) continue;
    n_ = row.n;
    eOctet_ = row.eOctet;
    rateType_ = row.type;
    if (rate == 0) rateKnown_ = false;
    break;
  }
  countdown_ = static_cast<uint16_t>(80 - n_);
  unusedMask_ = static_cast<uint8_t>(0xFF << n_);
  usedMask_ = static_cast<uint8_t>(~unusedMask_);
  idleUnit_ = static_cast<uint32_t>(config_.timeoutOption) * n_;
}

void V110Codec::Reset() {
  collected_ = 0;
  syncState_ = 0;
  startup_ = 0;
  octetIndex_ = 0;
  frameCounter_ = 0;
  bitsLeft_ = 0;
  v110Octet_ = 0;
  txBits_ = 0;
  txCount_ = 0;
  halfBits_ = 0;
  countdown_ = static_cast<uint16_t>(80 - n_);
  handshake_ = 1;
  idleCountdown_ = 0;
  charBits_ = 0;
  charCount_ = 0;
}

void V110Codec::Shift(Register& reg, uint8_t in, unsigned n) {
  for (int i = 0; i < 9; ++i)
    reg.octet[i] = static_cast<uint8_t>((reg.octet[i] >> n) | (reg.octet[i + 1] << (8 - n)));
  const unsigned used = 0xFFu >> (8 - n);
  reg.octet[9] = static_cast<uint8_t>((reg.octet[9] >> n) | ((in & used) << (8 - n)));
}

bool V110Codec::FrameFound(const Register& reg) {
  if (reg.octet[0] != 0) return false;
  for (int i = 1; i < 10; ++i)
    if (!(reg.octet[i] & 1)) return false;
  return true;
}

void V110Codec::DetectRate(uint8_t octet) {
  static constexpr unsigned kWidths[4] = {8, 4, 2, 1};
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned n = kWidths[i];
    Register& reg = detect_[i];
    const uint8_t above = static_cast<uint8_t>(0xFF << n & 0xFF);
    if ((octet & above) != above) {
      reg = Register{};
      continue;
    }
    Shift(reg, octet, n);
    if (!FrameFound(reg)) continue;
    const unsigned h = (reg.octet[5] >> 1) & 7;
    if (h >= 1 && h <= 3 && n == 1) {
      SetupRate(static_cast<uint16_t>(300u << h));
    } else if (h == 4 && n == 4) {
      SetupRate(12000);
    } else if (h == 5 && n == 4) {
      SetupRate(14400);
    } else if (h == 5 && n == 2) {
      SetupRate(7200);
    } else if (h == 6) {
      SetupRate(static_cast<uint16_t>(4800 * n));
    }
  }
}

void V110Codec::Receive(const uint8_t* octets, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (rateKnown_) {
      ReceiveSynced(octets[i]);
    } else {
      DetectRate(octets[i]);
    }
  }
}

void V110Codec::ReceiveSynced(uint8_t octet) {
  Shift(frame_, octet, n_);
  if (countdown_ != 0) {
    countdown_ = static_cast<uint16_t>(countdown_ >= n_ ? countdown_ - n_ : 0);
    return;
  }
  const bool found = FrameFound(frame_);
  if (found) countdown_ = static_cast<uint16_t>(80 - n_);
  if (syncState_ < 4) {
    if (!found) {
      syncState_ = 0;
    } else if (syncState_ < 3) {
      ++syncState_;
    } else {
      Trace(TRACE_TEXT, "%p: V110 Synch state 1", context_);
      handshake_ = 0;
      syncState_ = 4;
      TakeFrame();
    }
    return;
  }
  if (found) {
    if (syncState_ != 4) {
      Trace(TRACE_TEXT, "%p: V110 Synch state 1", context_);
      handshake_ = 0;
      syncState_ = 4;
    }
    TakeFrame();
    return;
  }
  switch (syncState_) {
    case 4:
      Trace(TRACE_TEXT, "%p: V110 Synch state 2", context_);
      handshake_ = 1;
      syncState_ = 5;
      break;
    case 5:
    case 6:
      ++syncState_;
      break;
    default:
      Trace(TRACE_TEXT, "%p: V110 Synch state 0", context_);
      Flush();
      idleCountdown_ = 0;
      charBits_ = 0;
      charCount_ = 0;
      syncState_ = 0;
      break;
  }
}

void V110Codec::TakeFrame() {
  uint32_t status = 0;
  for (int i = 1; i < 10; ++i)
    if (i != 5) status |= frame_.octet[i] >> 7;
  if (status != handshake_) Trace(TRACE_TEXT, "%p: V110 Handshake %d", context_, status);
  handshake_ = status;
  const auto& map = kHalfFrameMap[rateType_];
  const unsigned userBits = kUserBits[rateType_];
  for (int half = 0; half < 2; ++half) {
    uint32_t bits = 0;
    for (unsigned q = 0; q < 4; ++q) {
      const uint8_t octet = frame_.octet[1 + half * 5 + q];
      for (unsigned p = 0; p < 6; ++p) {
        const int8_t index = map[q][p];
        if (index >= 0 && (octet >> (p + 1) & 1)) bits |= 1u << index;
      }
    }
    PutBits(bits, userBits);
  }
}

void V110Codec::PutBits(uint32_t bits, unsigned count) {
  charBits_ |= static_cast<uint64_t>(bits) << charCount_;
  charCount_ = static_cast<uint16_t>(charCount_ + count);
  uint32_t idle = 0;
  for (;;) {
    idle = 0;
    while (charCount_ > 0 && (charBits_ & 1)) {
      charBits_ >>= 1;
      --charCount_;
      ++idle;
    }
    if (charCount_ < startToParity_) break;
    HandleChar(static_cast<uint8_t>((charBits_ >> 1) & dataMask_));
    charBits_ >>= startToParity_;
    charCount_ = static_cast<uint16_t>(charCount_ - startToParity_);
  }
  if (idleCountdown_ != 0 && idle != 0) {
    if (idle >= idleCountdown_) {
      idleCountdown_ = 0;
      Flush();
    } else {
      idleCountdown_ -= idle;
    }
  }
}

void V110Codec::HandleChar(uint8_t c) {
  const uint16_t blockSize = config_.blockSize;
  switch (frameMode_) {
    case 0:
      if (collected_ < blockSize) buffer_[collected_++] = c;
      idleCountdown_ = kUserBits[rateType_] * idleUnit_;
      if (collected_ >= blockSize) {
        idleCountdown_ = 0;
        Flush();
      }
      break;
    case 1:
      if (c == 0x7E && blockSize > 0) {
        buffer_[0] = c;
        collected_ = 1;
        frameMode_ = 2;
      }
      break;
    default:
      if (collected_ < blockSize) buffer_[collected_++] = c;
      if (c == 0x7E) {
        if (collected_ > 2) deliver_(context_, buffer_, collected_);
        buffer_[0] = c;
        collected_ = blockSize > 0 ? 1 : 0;
      }
      break;
  }
}

void V110Codec::Flush() {
  if (collected_ != 0) deliver_(context_, buffer_, collected_);
  collected_ = 0;
  // A frame cut short by the flush is gone: hunt for the next one.
  if (frameMode_ == 2) frameMode_ = 1;
}

void V110Codec::Refill() {
  uint8_t c = 0;
  if (handshake_ == 0 && nextChar_ && nextChar_(context_, &c)) {
    const uint32_t data = c & dataMask_;
    const uint32_t frame = data << 1 | ((ParityTable[data] ^ oddMask_) & parityMask_) | stopMask_;
    txBits_ |= frame << txCount_;
    txCount_ = static_cast<uint16_t>(txCount_ + charLength_);
  } else {
    txBits_ |= 0xFFFFu << txCount_;
    txCount_ = static_cast<uint16_t>(txCount_ + 16);
  }
}

uint8_t V110Codec::DataOctet(unsigned index) {
  const unsigned q = index < 5 ? index - 1 : index - 6;
  if (startup_ < 256) {
    return startup_++ < 128 ? 0xFF : 0x7F;
  }
  if (txCount_ < 6) Refill();
  const unsigned take = kTakeBits[rateType_][q];
  if (q == 0) halfBits_ = 0;
  if (take != 0) {
    halfBits_ |= (txBits_ & ((1u << take) - 1)) << TakenBefore(rateType_, q);
    txBits_ >>= take;
    txCount_ = static_cast<uint16_t>(txCount_ >= take ? txCount_ - take : 0);
  }
  uint8_t octet = 0x01;
  const auto& map = kHalfFrameMap[rateType_][q];
  for (unsigned p = 0; p < 6; ++p) {
    const int8_t bit = map[p];
    const unsigned value = bit < 0 ? 1u : (halfBits_ >> bit) & 1;
    octet = static_cast<uint8_t>(octet | value << (p + 1));
  }
  return octet;
}

uint8_t V110Codec::BuildOctet() {
  uint8_t octet;
  if (octetIndex_ == 0) {
    octet = 0x00;
  } else if (octetIndex_ == 5) {
    octet = eOctet_;
    if (rateType_ == 0 && frameCounter_ != 3) octet |= 0x80;
  } else {
    octet = DataOctet(octetIndex_);
    if ((octetIndex_ == 2 || octetIndex_ == 7) && congested_ && congested_(context_)) octet |= 0x80;
  }
  if (++octetIndex_ == 10) {
    octetIndex_ = 0;
    frameCounter_ = static_cast<uint16_t>((frameCounter_ + 1) & 3);
  }
  return octet;
}

void V110Codec::Transmit(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bitsLeft_ == 0) {
      v110Octet_ = BuildOctet();
      bitsLeft_ = 8;
    }
    out[i] = static_cast<uint8_t>((v110Octet_ & usedMask_) | unusedMask_);
    v110Octet_ = static_cast<uint8_t>(v110Octet_ >> n_);
    bitsLeft_ = static_cast<uint16_t>(bitsLeft_ > n_ ? bitsLeft_ - n_ : 0);
  }
}

// ---------------------------------------------------------------------------
// DataHandler

DataHandler::DataHandler(const char* name, PhysicalLayer* owner, RxRoom room, uint16_t extra)
    : RefObject(name), owner_(owner), blockSize_(room.blockSize), rxBuffer_(room.storage) {
  if (rxBuffer_) return;
  const size_t size = size_t{blockSize_} + extra;
  rxBuffer_ = static_cast<uint8_t*>(newHelper(size ? size : 1, &LocalHeap, __FILE__, __LINE__));
  ownsRxBuffer_ = true;
}

DataHandler::~DataHandler() {
  if (ownsRxBuffer_) FreeMemory(rxBuffer_);
}

void DataHandler::ReadData(LineBlock*) { Trace(TRACE_TEXT, "DataHandler::ReadData"); }

uint16_t DataHandler::WriteData(LineBlock* block) {
  Trace(TRACE_TEXT, "DataHandler::WriteData");
  if (block) block->length = 0;
  return 0;
}

void DataHandler::Reset() {
  DriverLockGuard lock;
  rxLength_ = 0;
  rxState_ = 0;
  txState_ = 0;
  ForgetTx();
}

void DataHandler::ForgetTx() {
  txPacket_ = nullptr;
  txPosition_ = nullptr;
  txRemaining_ = 0;
}

// Inline: every frame sent takes it, and only this file does.
inline void DataHandler::TakeTxPacket(Packet* packet) {
  txPacket_ = packet;
  txPosition_ = packet->Data();
  txRemaining_ = packet->Data() ? packet->Length() : 0;
}

bool DataHandler::NextTxOctets(bool nextChain) {
  for (;;) {
    if (txPacket_ && txRemaining_ != 0) return true;
    Packet* next = txPacket_ ? txPacket_->Next() : nullptr;
    if (!next) {
      if (!nextChain || !owner_) {
        ForgetTx();
        return false;
      }
      next = owner_->NextTxPacket();
      if (!next) {
        ForgetTx();
        return false;
      }
    }
    TakeTxPacket(next);
  }
}

void DataHandler::Deliver(const uint8_t* data, uint16_t length, uint16_t status) {
  if (owner_) owner_->ReceiveData(data, length, status);
}

// ---------------------------------------------------------------------------
// TransHdl

TransHdl::TransHdl(PhysicalLayer* owner, RxRoom room) : DataHandler("TransHdl", owner, room) {}

void TransHdl::ReadData(LineBlock* block) {
  if (!rxBuffer_ || blockSize_ == 0) return;
  const uint8_t* in = block->data;
  uint16_t left = block->length;
  while (left != 0) {
    const uint16_t n = std::min<uint16_t>(left, static_cast<uint16_t>(blockSize_ - rxLength_));
    MemCopy(rxBuffer_ + rxLength_, in, n);
    rxLength_ = static_cast<uint16_t>(rxLength_ + n);
    in += n;
    left = static_cast<uint16_t>(left - n);
    if (rxLength_ == blockSize_) {
      rxLength_ = 0;
      Deliver(rxBuffer_, blockSize_, kReceiveGood);
    }
  }
}

void TransHdl::FillRing() {
  while (ringFill_ < kRingSize) {
    if (!NextTxOctets(true)) return;
    const uint16_t room = static_cast<uint16_t>(std::min<int>(kRingSize - ringFill_, kRingSize - ringWrite_));
    const uint16_t n = std::min(room, txRemaining_);
    MemCopy(ring_ + ringWrite_, txPosition_, n);
    txPosition_ += n;
    txRemaining_ = static_cast<uint16_t>(txRemaining_ - n);
    ringWrite_ = static_cast<uint16_t>((ringWrite_ + n) % kRingSize);
    ringFill_ = static_cast<uint16_t>(ringFill_ + n);
  }
}

uint16_t TransHdl::WriteData(LineBlock* block) {
  const uint16_t room = block->length;
  uint16_t produced = 0;
  while (produced < room) {
    FillRing();
    if (ringFill_ == 0) break;
    const uint16_t n = static_cast<uint16_t>(
        std::min<int>({ringFill_, room - produced, kRingSize - ringRead_}));
    MemCopy(block->data + produced, ring_ + ringRead_, n);
    produced = static_cast<uint16_t>(produced + n);
    ringRead_ = static_cast<uint16_t>((ringRead_ + n) % kRingSize);
    ringFill_ = static_cast<uint16_t>(ringFill_ - n);
  }
  block->length = produced;
  return produced;
}

void TransHdl::Reset() {
  DriverLockGuard lock;
  DataHandler::Reset();
  ringWrite_ = ringRead_ = ringFill_ = 0;
}

// ---------------------------------------------------------------------------
// PktHdl

PktHdl::PktHdl(PhysicalLayer* owner, RxRoom room, uint32_t fcsCheck)
    : DataHandler("PktHdl", owner, room), fcsCheck_(fcsCheck) {}

void PktHdl::ReadData(LineBlock* block) {
  const bool ends = block->status != 0;
  // Most frames come whole in one block: without an FCS to check they go
  // up from the block itself (the channel copies what it is given into a
  // buffer of its own anyway).
  if (rxState_ == 0 && ends && !fcsCheck_ && rxBuffer_ && block->length <= blockSize_) {
    fcs_ = kFcsInitial;
    rxLength_ = block->length;
    if (rxLength_ >= 1) Deliver(block->data, rxLength_, static_cast<uint16_t>(block->status - 1));
    return;
  }
  if (rxState_ == 0) {
    rxLength_ = 0;
    fcs_ = kFcsInitial;
    rxState_ = 1;
  }
  if (rxState_ == 2) {  // dropping an oversized frame up to its end
    if (ends) rxState_ = 0;
    return;
  }
  if (!rxBuffer_ || size_t{rxLength_} + block->length > blockSize_) {
    rxState_ = ends ? 0 : 2;
    return;
  }
  MemCopy(rxBuffer_ + rxLength_, block->data, block->length);
  if (fcsCheck_) fcs_ = FcsOf(block->data, block->length, fcs_);
  rxLength_ = static_cast<uint16_t>(rxLength_ + block->length);
  if (!ends) return;
  rxState_ = 0;
  if (fcsCheck_) {
    if (rxLength_ > 2)
      Deliver(rxBuffer_, static_cast<uint16_t>(rxLength_ - 2), fcs_ != kFcsGood ? kReceiveCrcError : kReceiveGood);
  } else if (rxLength_ >= 1) {
    Deliver(rxBuffer_, rxLength_, static_cast<uint16_t>(block->status - 1));
  }
}

inline bool PktHdl::MoreInChain() {
  while (txRemaining_ == 0) {
    Packet* next = txPacket_->Next();
    if (!next) {
      ForgetTx();
      return false;
    }
    TakeTxPacket(next);
  }
  return true;
}

inline bool PktHdl::StartChain() {
  Packet* chain = owner_ ? owner_->NextTxPacket() : nullptr;
  if (!chain) return false;  // nothing taken: the position is forgotten already
  TakeTxPacket(chain);
  // A chain that holds no octet at all is skipped as a whole; the one
  // found has octets waiting.
  return txRemaining_ != 0 || NextTxOctets(true);
}

uint16_t PktHdl::WriteData(LineBlock* block) {
  // An idle channel is asked on every block of the line: its empty queue is
  // answered here, before the work of filling a block is set up.
  if (!txPacket_ && !StartChain()) {
    block->status = 0;
    block->length = 0;
    return 0;
  }
  return FillBlock(block);
}

uint16_t PktHdl::FillBlock(LineBlock* block) {
  const uint16_t room = block->length;
  uint16_t produced = 0;
  bool more = MoreInChain();
  // Whether anything of the chain is left is known after every piece.
  while (more && produced < room) {
    const uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(room - produced), txRemaining_);
    // The packet's octets and the block never overlap.
    std::memcpy(block->data + produced, txPosition_, n);
    produced = static_cast<uint16_t>(produced + n);
    txPosition_ += n;
    txRemaining_ = static_cast<uint16_t>(txRemaining_ - n);
    more = MoreInChain();
  }
  // The frame ends in this block when nothing of the chain is left; the
  // next block starts with the next frame.
  block->status = more ? 0 : 1;
  block->length = produced;
  return produced;
}

void PktHdl::Reset() {
  DriverLockGuard lock;
  DataHandler::Reset();
  fcs_ = kFcsInitial;
}

// ---------------------------------------------------------------------------
// HDLCHdl

HDLCHdl::HDLCHdl(PhysicalLayer* owner, RxRoom room, uint8_t fillOctet, uint16_t fillCount)
    : DataHandler("HDLCHdl", owner, room, kRxExtra),
      decoder_(rxBuffer_, rxBuffer_ ? static_cast<uint16_t>(room.blockSize + kRxExtra) : 0, DeliverFrame, this),
      encoder_(fillOctet, fillCount) {}

void HDLCHdl::DeliverFrame(void* context, const uint8_t* data, uint16_t length, uint16_t status) {
  static_cast<HDLCHdl*>(context)->Deliver(data, length, status);
}

void HDLCHdl::ReadData(LineBlock* block) {
  if (!rxBuffer_) return;
  decoder_.Decode(block->data, block->length);
  rxLength_ = decoder_.Length();
}

void HDLCHdl::ReadRun(LineBlock* block) {
  if (!rxBuffer_) return;
  decoder_.DecodeRun(block->data, block->length);
  rxLength_ = decoder_.Length();
}

bool HDLCHdl::BeginFrame() {
  ForgetTx();
  Packet* chain = owner_ ? owner_->NextTxPacket() : nullptr;
  if (!chain) return false;
  TakeTxPacket(chain);
  return true;
}

bool HDLCHdl::NextOctet(uint8_t* octet) {
  if (!NextTxOctets(false)) return false;
  *octet = *txPosition_++;
  --txRemaining_;
  return true;
}

size_t HDLCHdl::NextOctets(const uint8_t** octets) {
  if (!NextTxOctets(false)) return 0;
  // The rest of this packet at once: the channel keeps it until the next
  // frame is asked for.
  const uint16_t n = txRemaining_;
  *octets = txPosition_;
  txPosition_ += n;
  txRemaining_ = 0;
  return n;
}

uint16_t HDLCHdl::WriteData(LineBlock* block) {
  const uint16_t produced = encoder_.Encode(block->data, block->length, *this);
  block->length = produced;
  return produced;
}

bool HDLCHdl::OnlyAsksForPacket() const {
  // Encode then calls BeginFrame at once, whose ForgetTx finds nothing to
  // forget.
  return encoder_.AwaitsFrame() && TxForgotten();
}

bool HDLCHdl::IgnoresRun(uint8_t octet) const { return !rxBuffer_ || decoder_.Holds(octet); }

bool HDLCHdl::SkipFillRun(uint16_t room, uint8_t* octet) { return encoder_.SkipFillRun(room, octet); }

void HDLCHdl::Reset() {
  DriverLockGuard lock;
  DataHandler::Reset();
  decoder_.Reset();
  encoder_.Reset();
}

// ---------------------------------------------------------------------------
// V110Hdl

V110Config V110Hdl::ContextConfig(PhysicalLayer* owner, uint16_t blockSize) {
  V110Config config;
  config.blockSize = blockSize;
  config.timeoutOption = LineV110Timeout(owner);
  if (PeekContextPLCI()) {
    if (const BProtocol* protocol = GetContextBProtocol()) {
      auto word = [&](int i) {
        return static_cast<uint16_t>(protocol->b1Config[2 * i] | protocol->b1Config[2 * i + 1] << 8);
      };
      config.rate = word(0);
      config.bitsPerChar = word(1);
      config.parity = word(2);
      config.stopBits = word(3);
      config.frameMode = word(4);
    }
  }
  return config;
}

V110Hdl::V110Hdl(PhysicalLayer* owner, RxRoom room) : V110Hdl(owner, room, ContextConfig(owner, room.blockSize)) {}

V110Hdl::V110Hdl(PhysicalLayer* owner, RxRoom room, const V110Config& config)
    : DataHandler("V110Hdl", owner, room),
      codec_(
          [&] {
            V110Config c = config;
            c.blockSize = rxBuffer_ ? room.blockSize : 0;
            return c;
          }(),
          rxBuffer_, DeliverBlock, NextChar, Congested, this) {}

void V110Hdl::DeliverBlock(void* context, const uint8_t* data, uint16_t length) {
  static_cast<V110Hdl*>(context)->Deliver(data, length, kReceiveGood);
}

bool V110Hdl::NextChar(void* context, uint8_t* octet) {
  auto* self = static_cast<V110Hdl*>(context);
  if (!self->NextTxOctets(true)) return false;
  *octet = *self->txPosition_++;
  --self->txRemaining_;
  return true;
}

bool V110Hdl::Congested(void* context) {
  const PhysicalLayer* owner = static_cast<V110Hdl*>(context)->owner_;
  if (!owner) return false;
  const int limit = std::max(1, int{owner->MaxBuffersInFlight()} - 1);
  return owner->BuffersInFlight() >= limit;
}

void V110Hdl::ReadData(LineBlock* block) {
  codec_.Receive(block->data, block->length);
  rxLength_ = codec_.Collected();
}

uint16_t V110Hdl::WriteData(LineBlock* block) {
  codec_.Transmit(block->data, block->length);
  return block->length;
}

void V110Hdl::Reset() {
  DriverLockGuard lock;
  DataHandler::Reset();
  codec_.Reset();
}

}  // namespace morvane
