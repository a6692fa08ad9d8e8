// ctest-labels: mainroad channel
// The HDLC decoder passes over an idle line (flags in any bit phase, mark
// idle, silence, noise while hunting) without changing what it delivers:
// on streams that mix idle stretches, frames, aborts and odd bit counts, cut
// into blocks of every size, it hands up exactly the frames, statuses and
// final state of the decoder as its rules state it, nibble by nibble. So it
// does on lines full of frames, whose data octets take one look-up each,
// up to frames that outgrow the buffer by an octet or a bit.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "morvane/adapter/physlayr.h"
#include "morvane/bchannel/datahdl.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

struct Delivered {
  Bytes data;
  uint16_t status;
  bool operator==(const Delivered&) const = default;
};

// The decoder written out from its rules: both nibbles of every octet
// through HdlcDecodeTable, the earlier line bits first.
class NibbleDecoder {
 public:
  explicit NibbleDecoder(uint16_t capacity) : capacity_(capacity) {}

  void Decode(const Bytes& octets) {
    for (uint8_t o : octets) {
      const uint8_t v = BitReverseTable[o];
      Step(v >> 4);
      Step(v & 0x0F);
    }
  }

  std::vector<Delivered> frames;
  unsigned state = 0;
  Bytes buffer;

 private:
  void Clear() {
    accumulator_ = 0;
    bitCount_ = 0;
    buffer.clear();
    fcs_ = kFcsInitial;
  }
  void Step(unsigned nibble) {
    const uint32_t e = HdlcDecodeTable[state * 16 + nibble];
    if (e & kHdlcDecodeReset) {
      Clear();
    } else if (e & kHdlcDecodeEnd) {
      if (buffer.size() > 2) {
        frames.push_back({Bytes(buffer.begin(), buffer.end() - 2),
                          uint16_t(bitCount_ != 0 || fcs_ != kFcsGood ? kReceiveCrcError : kReceiveGood)});
      }
      Clear();
    }
    state = e & 0x3F;
    const unsigned count = (e >> 8) & 0xFF;
    if (count == 0) return;
    accumulator_ |= (e >> 16) << bitCount_;
    bitCount_ += count;
    while (bitCount_ >= 8 && buffer.size() < capacity_) {
      buffer.push_back(uint8_t(accumulator_));
      fcs_ = FcsUpdate(fcs_, uint8_t(accumulator_));
      accumulator_ >>= 8;
      bitCount_ -= 8;
    }
    if (bitCount_ >= 8) {
      Clear();
      state = 0;
    }
  }

  uint16_t capacity_;
  uint32_t accumulator_ = 0;
  unsigned bitCount_ = 0;
  uint16_t fcs_ = kFcsInitial;
};

// A line bit stream, bit 0 of each octet first.
class Line {
 public:
  void Bit(unsigned b) {
    if (b) current_ |= uint8_t(1u << count_);
    if (++count_ == 8) {
      octets_.push_back(current_);
      current_ = 0;
      count_ = 0;
    }
  }
  void Pattern(uint32_t bits, unsigned n) {
    for (unsigned i = 0; i < n; ++i) Bit((bits >> i) & 1);
  }
  void Flags(unsigned n) {
    for (unsigned i = 0; i < n; ++i) Pattern(0x7E, 8);
  }
  void Ones(unsigned n) {
    for (unsigned i = 0; i < n; ++i) Bit(1);
  }
  // Data with zero insertion after five ones, optionally with its FCS.
  void Frame(Bytes data, bool withFcs) {
    if (withFcs) {
      const uint16_t fcs = uint16_t(~FcsOf(data.data(), data.size()));
      data.push_back(uint8_t(fcs));
      data.push_back(uint8_t(fcs >> 8));
    }
    unsigned ones = 0;
    for (uint8_t octet : data) {
      for (int i = 0; i < 8; ++i) {
        const unsigned b = (octet >> i) & 1;
        Bit(b);
        ones = b ? ones + 1 : 0;
        if (ones == 5) {
          Bit(0);
          ones = 0;
        }
      }
    }
  }
  Bytes Take() {
    while (count_ != 0) Bit(1);
    return std::move(octets_);
  }

 private:
  Bytes octets_;
  uint8_t current_ = 0;
  unsigned count_ = 0;
};

// Idle stretches of every kind around frames good and bad, in random bit
// phases.
Bytes MixedStream(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](unsigned n) { return unsigned(rng() % n); };
  Line line;
  for (int piece = 0; piece < 120; ++piece) {
    line.Pattern(rng(), pick(8));  // shifts what follows to another bit phase
    switch (pick(9)) {
      case 0: line.Flags(1 + pick(40)); break;
      case 1: line.Ones(1 + pick(100)); break;  // mark idle, or an abort inside a frame
      case 2:
        for (unsigned i = 0, n = 1 + pick(30); i < n; ++i) line.Pattern(0x55, 8);  // A-law silence
        break;
      case 3: line.Pattern(rng(), 32); break;  // noise
      default: {
        Bytes data(pick(3) == 0 ? pick(4) : 1 + pick(60));
        for (uint8_t& b : data) b = uint8_t(pick(4) == 0 ? 0xFF : rng());
        line.Flags(1 + pick(3));
        line.Frame(data, pick(6) != 0);
        if (pick(8) == 0) line.Pattern(rng(), 1 + pick(7));  // a frame whose bit count is no whole octet
        line.Flags(1 + pick(3));
        break;
      }
    }
  }
  line.Flags(2);
  return line.Take();
}

struct Sink {
  std::vector<Delivered> frames;
  static void Deliver(void* context, const uint8_t* data, uint16_t length, uint16_t status) {
    static_cast<Sink*>(context)->frames.push_back({Bytes(data, data + length), status});
  }
};

TEST(HdlcIdle, DecoderMatchesItsRulesOnIdleLinesCutIntoAnyBlocks) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const Bytes stream = MixedStream(seed);
    for (uint16_t capacity : {uint16_t(34), uint16_t(66)}) {
      NibbleDecoder reference(capacity);
      reference.Decode(stream);
      ASSERT_GT(reference.frames.size(), 20u) << "seed " << seed;

      for (size_t block : {size_t(1), size_t(3), size_t(64), size_t(160), stream.size()}) {
        Bytes buffer(capacity);
        Sink sink;
        HdlcDecoder decoder(buffer.data(), capacity, Sink::Deliver, &sink);
        for (size_t at = 0; at < stream.size(); at += block) {
          decoder.Decode(stream.data() + at, std::min(block, stream.size() - at));
        }
        EXPECT_EQ(sink.frames, reference.frames) << "seed " << seed << ", blocks of " << block;
        EXPECT_EQ(decoder.State(), reference.state) << "seed " << seed << ", blocks of " << block;
        EXPECT_EQ(decoder.Length(), reference.buffer.size()) << "seed " << seed << ", blocks of " << block;
      }
    }
  }
}

// Frames back to back with one flag or a shared flag's worth of idle, of
// lengths around the buffer's capacity.
Bytes BusyStream(uint32_t seed, uint16_t capacity) {
  std::mt19937 rng(seed);
  auto pick = [&](unsigned n) { return unsigned(rng() % n); };
  Line line;
  line.Flags(2);
  for (int frame = 0; frame < 200; ++frame) {
    Bytes data(pick(4) == 0 ? capacity - 4 + pick(6) : 3 + pick(capacity));
    const unsigned kind = pick(4);
    for (uint8_t& b : data) {
      b = kind == 0 ? 0xFF : kind == 1 ? uint8_t(rng() | rng() | rng()) : kind == 2 ? 0x7E : uint8_t(rng());
    }
    line.Frame(data, pick(8) != 0);
    if (pick(10) == 0) line.Pattern(rng(), 1 + pick(7));  // not a whole number of octets
    if (pick(12) == 0) line.Ones(7 + pick(9));              // an abort
    line.Flags(1 + pick(2));
  }
  line.Flags(2);
  return line.Take();
}

TEST(HdlcIdle, DecoderMatchesItsRulesOnLinesFullOfFramesCutIntoAnyBlocks) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    for (uint16_t capacity : {uint16_t(18), uint16_t(66), uint16_t(262)}) {
      const Bytes stream = BusyStream(seed, capacity);
      NibbleDecoder reference(capacity);
      reference.Decode(stream);
      ASSERT_GT(reference.frames.size(), 100u) << "seed " << seed;
      for (size_t block : {size_t(1), size_t(2), size_t(7), size_t(160), stream.size()}) {
        Bytes buffer(capacity);
        Sink sink;
        HdlcDecoder decoder(buffer.data(), capacity, Sink::Deliver, &sink);
        for (size_t at = 0; at < stream.size(); at += block) {
          decoder.Decode(stream.data() + at, std::min(block, stream.size() - at));
        }
        EXPECT_EQ(sink.frames, reference.frames) << "seed " << seed << ", capacity " << capacity << ", blocks of "
                                                 << block;
        EXPECT_EQ(decoder.State(), reference.state) << "seed " << seed << ", blocks of " << block;
      }
    }
  }
}

TEST(HdlcIdle, AFrameRightAfterLongIdleInEveryBitPhaseIsReceived) {
  const Bytes data = {0x01, 0x7E, 0xFF, 0x42, 0x00};
  for (unsigned phase = 0; phase < 8; ++phase) {
    for (bool markIdle : {false, true}) {
      Line line;
      line.Pattern(0xFF, phase);
      if (markIdle) {
        line.Ones(400);
      } else {
        line.Flags(50);
      }
      line.Flags(1);
      line.Frame(data, true);
      line.Flags(1);
      line.Ones(16);
      const Bytes stream = line.Take();
      Bytes buffer(66);
      Sink sink;
      HdlcDecoder decoder(buffer.data(), 66, Sink::Deliver, &sink);
      decoder.Decode(stream.data(), stream.size());
      ASSERT_EQ(sink.frames.size(), 1u) << "phase " << phase << (markIdle ? ", mark idle" : ", flags");
      EXPECT_EQ(sink.frames[0], (Delivered{data, kReceiveGood})) << "phase " << phase;
    }
  }
}

// A run the decoder says it holds on changes nothing: wherever a stream is
// cut, a run of such an octet decoded there leaves the frames, statuses and
// final state of the whole stream as they are. The line passes the fill
// between frames on that promise, so the fill of every bit phase must be
// such a run once a few flags have settled the decoder.
TEST(HdlcIdle, ARunTheDecoderHoldsOnChangesNothing) {
  constexpr uint16_t kCapacity = 66;
  const Bytes stream = MixedStream(5);
  struct Outcome {
    std::vector<Delivered> frames;
    uint16_t state;
    uint16_t length;
    bool operator==(const Outcome&) const = default;
  };
  auto decode = [&](size_t cut, const Bytes& run) {
    Bytes buffer(kCapacity);
    Sink sink;
    HdlcDecoder decoder(buffer.data(), kCapacity, Sink::Deliver, &sink);
    decoder.Decode(stream.data(), cut);
    decoder.Decode(run.data(), run.size());
    decoder.Decode(stream.data() + cut, stream.size() - cut);
    return Outcome{sink.frames, decoder.State(), decoder.Length()};
  };
  size_t held = 0;
  for (size_t cut = 0; cut < stream.size(); cut += 23) {
    Bytes buffer(kCapacity);
    Sink sink;
    HdlcDecoder decoder(buffer.data(), kCapacity, Sink::Deliver, &sink);
    decoder.Decode(stream.data(), cut);
    for (unsigned octet = 0; octet < 256; ++octet) {
      if (!decoder.Holds(uint8_t(octet))) continue;
      ++held;
      ASSERT_EQ(decode(cut, Bytes(64, uint8_t(octet))), decode(cut, Bytes{})) << "cut " << cut << ", octet " << octet;
    }
  }
  EXPECT_GT(held, 100u);

  for (unsigned phase = 0; phase < 8; ++phase) {
    Line line;
    line.Pattern(0x5A, phase);
    line.Flags(6);
    const Bytes idle = line.Take();
    Bytes buffer(kCapacity);
    Sink sink;
    HdlcDecoder decoder(buffer.data(), kCapacity, Sink::Deliver, &sink);
    decoder.Decode(idle.data(), idle.size() - 1);  // the last octet is padded
    EXPECT_TRUE(decoder.Holds(idle[idle.size() - 2])) << "phase " << phase;
    EXPECT_FALSE(decoder.Holds(0x00)) << "phase " << phase << ": zeros open a frame";
  }
}

// A line that knows a block is one octet throughout hands it over as a run,
// which the decoder takes without reading what follows a state that holds
// on it. Wherever a stream is cut, in frames, flags, aborts or hunting, a
// run of any octet (short, or the loopback's whole block) must leave the
// same frames, statuses and state as the octets decoded one by one, and so
// must the stream that goes on behind it.
TEST(HdlcIdle, ARunKnownToBeOneOctetDecodesAsItsOctets) {
  constexpr uint16_t kCapacity = 66;
  struct Outcome {
    std::vector<Delivered> frames;
    uint16_t stateAfterRun;
    uint16_t lengthAfterRun;
    uint16_t state;
    uint16_t length;
    bool operator==(const Outcome&) const = default;
  };
  for (const Bytes& stream : {MixedStream(7), BusyStream(3, kCapacity)}) {
    for (size_t cut = 0; cut < stream.size(); cut += 97) {
      const size_t tail = std::min<size_t>(48, stream.size() - cut);
      for (unsigned octet = 0; octet < 256; ++octet) {
        for (size_t n : {size_t(1), size_t(9), size_t(64)}) {
          const Bytes run(n, uint8_t(octet));
          auto decode = [&](bool asRun) {
            Bytes buffer(kCapacity);
            Sink sink;
            HdlcDecoder decoder(buffer.data(), kCapacity, Sink::Deliver, &sink);
            decoder.Decode(stream.data(), cut);
            if (asRun) {
              decoder.DecodeRun(run.data(), run.size());
            } else {
              decoder.Decode(run.data(), run.size());
            }
            const uint16_t stateAfterRun = decoder.State();
            const uint16_t lengthAfterRun = decoder.Length();
            decoder.Decode(stream.data() + cut, tail);
            return Outcome{sink.frames, stateAfterRun, lengthAfterRun, decoder.State(), decoder.Length()};
          };
          ASSERT_EQ(decode(true), decode(false)) << "cut " << cut << ", octet " << octet << ", run of " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvane
