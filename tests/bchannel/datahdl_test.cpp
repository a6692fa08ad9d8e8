// ctest-labels: mainroad channel
// The B1 data handlers: HDLC framing checked against spandsp's HDLC as an
// independent peer in both directions, the framing rules on hand-made bit
// streams, the transparent and packet handlers, and V.110 frames for every
// rate on fixed layouts and in a loop between two codecs.
#include "morvane/bchannel/datahdl.h"

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morvane/adapter/physlayr.h"
#include "morvane/core/packet.h"
#include "tests/bchannel/hdlc_reference.h"
#include "tests/core/msg_fixture.h"

namespace morvane {
namespace {

using testing_support::DriverRuntimeTest;
using Bytes = std::vector<uint8_t>;

struct Frame {
  Bytes data;
  uint16_t status;
  bool operator==(const Frame&) const = default;
};

// ---------------------------------------------------------------------------
// Bit streams: line octets carry bit 0 first.

class BitWriter {
 public:
  void Bit(unsigned b) {
    if (b) current_ |= uint8_t(1u << count_);
    if (++count_ == 8) {
      octets_.push_back(current_);
      current_ = 0;
      count_ = 0;
    }
  }
  void Bits(const std::string& text) {
    for (char c : text) {
      if (c == '0' || c == '1') Bit(c == '1');
    }
  }
  void Flag() { Bits("01111110"); }
  // Data octets, LSB first, with a zero after five ones.
  void Stuffed(const Bytes& data) {
    for (uint8_t octet : data) {
      for (int i = 0; i < 8; ++i) {
        const unsigned b = (octet >> i) & 1;
        Bit(b);
        ones_ = b ? ones_ + 1 : 0;
        if (ones_ == 5) {
          Bit(0);
          ones_ = 0;
        }
      }
    }
  }
  void WithFcs(Bytes data) {
    const uint16_t fcs = uint16_t(~FcsOf(data.data(), data.size()));
    data.push_back(uint8_t(fcs));
    data.push_back(uint8_t(fcs >> 8));
    ones_ = 0;
    Stuffed(data);
  }
  // Pads the last octet with flags' worth of ones-free fill.
  Bytes Take() {
    while (count_ != 0) Bit(1);
    return std::move(octets_);
  }

 private:
  Bytes octets_;
  uint8_t current_ = 0;
  unsigned count_ = 0;
  unsigned ones_ = 0;
};

std::vector<Frame> DecodeAll(const Bytes& line, uint16_t capacity = 300) {
  std::vector<Frame> frames;
  Bytes buffer(capacity);
  HdlcDecoder decoder(
      buffer.data(), capacity,
      [](void* context, const uint8_t* data, uint16_t length, uint16_t status) {
        static_cast<std::vector<Frame>*>(context)->push_back({Bytes(data, data + length), status});
      },
      &frames);
  decoder.Decode(line.data(), line.size());
  return frames;
}

// The encoder's frames from a list.
class ListSource : public HdlcFrameSource {
 public:
  explicit ListSource(std::deque<Bytes> frames) : frames_(std::move(frames)) {}
  bool BeginFrame() override {
    if (frames_.empty()) return false;
    current_ = std::move(frames_.front());
    frames_.pop_front();
    position_ = 0;
    ++begun;
    return true;
  }
  bool NextOctet(uint8_t* octet) override {
    if (position_ >= current_.size()) return false;
    *octet = current_[position_++];
    return true;
  }
  int begun = 0;

 private:
  std::deque<Bytes> frames_;
  Bytes current_;
  size_t position_ = 0;
};

// Everything the encoder produces until it runs dry, padded with flags
// (what a channel fills short blocks with) so the last frame closes.
Bytes EncodeAll(std::deque<Bytes> frames, uint8_t fill = 0x7E, uint16_t fillCount = 8) {
  HdlcEncoder encoder(fill, fillCount);
  ListSource source(std::move(frames));
  Bytes line;
  uint8_t block[64];
  for (;;) {
    const uint16_t n = encoder.Encode(block, sizeof block, source);
    line.insert(line.end(), block, block + n);
    if (n < sizeof block) break;
  }
  for (int i = 0; i < 4; ++i) line.push_back(0x7E);
  return line;
}

Bytes RandomFrame(std::mt19937& rng, size_t length) {
  Bytes frame(length);
  // Runs of ones and flag-like octets stress the stuffing.
  std::uniform_int_distribution<int> kind(0, 3);
  for (uint8_t& b : frame) {
    switch (kind(rng)) {
      case 0: b = 0xFF; break;
      case 1: b = 0x7E; break;
      default: b = uint8_t(rng());
    }
  }
  return frame;
}

// ---------------------------------------------------------------------------
// Against spandsp. spandsp's HDLC octets hold the first bit in bit 7: the
// reverse of the line's order.

struct SpanReceiver {
  SpanReceiver() : rx(hdlc_rx_init(nullptr, 0, 1, 1, Handler, this)) {}
  ~SpanReceiver() { hdlc_rx_free(rx); }
  static void Handler(void* user, const uint8_t* pkt, int len, int ok) {
    // Negative lengths are status reports. The encoder keeps the bits of an
    // unfinished octet when it runs dry, so the flags a channel fills in
    // behind it leave a few stray bits, which spandsp reports as an empty
    // bad frame; our decoder ignores them the same way.
    if (len <= 0) return;
    static_cast<SpanReceiver*>(user)->frames.push_back({Bytes(pkt, pkt + len), uint16_t(ok ? 0 : 1)});
  }
  void PutLine(const Bytes& line) {
    for (uint8_t octet : line) hdlc_rx_put_byte(rx, ReverseBits(octet));
  }
  hdlc_rx_state_t* rx;
  std::vector<Frame> frames;
};

TEST(HdlcPeerTest, SpandspDecodesOurFrames) {
  std::mt19937 rng(1);
  std::deque<Bytes> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(RandomFrame(rng, 2 + rng() % 260));
  SpanReceiver peer;
  peer.PutLine(EncodeAll(sent));
  ASSERT_EQ(peer.frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(peer.frames[i].status, 0) << "frame " << i;
    EXPECT_EQ(peer.frames[i].data, sent[i]) << "frame " << i;
  }
}

TEST(HdlcPeerTest, WeDecodeSpandspFrames) {
  std::mt19937 rng(2);
  hdlc_tx_state_t* tx = hdlc_tx_init(nullptr, 0, 2, 0, nullptr, nullptr);
  // spandsp starts its first frame without an opening flag of its own.
  hdlc_tx_flags(tx, 4);
  std::vector<Bytes> sent;
  Bytes line;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(RandomFrame(rng, 1 + rng() % 260));
    hdlc_tx_frame(tx, sent.back().data(), sent.back().size());
    // Drain the frame and some flags behind it.
    for (int k = 0; k < 700; ++k) line.push_back(ReverseBits(uint8_t(hdlc_tx_get_byte(tx))));
  }
  hdlc_tx_free(tx);
  const std::vector<Frame> got = DecodeAll(line);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], (Frame{sent[i], 0})) << "frame " << i;
}

TEST(HdlcPeerTest, BitErrorsNeverPassAsGoodFrames) {
  std::mt19937 rng(3);
  int detected = 0;
  for (int i = 0; i < 300; ++i) {
    const Bytes frame = RandomFrame(rng, 3 + rng() % 64);
    Bytes line = EncodeAll({frame}, 0x7E, 8);
    // Somewhere between the opening flag (after the 256 lead fills) and the
    // closing flag.
    const size_t first = 257 * 8;
    const size_t last = line.size() * 8 - 5 * 8 - 16;
    const size_t bit = first + rng() % (last - first);
    line[bit / 8] ^= uint8_t(1u << (bit % 8));
    for (const Frame& f : DecodeAll(line)) {
      EXPECT_NE(f.status == 0 && f.data != frame, true) << "a damaged frame passed as good, case " << i;
      if (f.status != 0) ++detected;
    }
  }
  EXPECT_GT(detected, 0);
}

// ---------------------------------------------------------------------------
// The framing rules on exact bit streams.

TEST(HdlcFramingTest, FcsIsTheX25Crc) {
  const std::string text = "123456789";
  EXPECT_EQ(uint16_t(~FcsOf(reinterpret_cast<const uint8_t*>(text.data()), text.size())), 0x906E);
  // A frame checked with its FCS leaves the good remainder.
  Bytes data(text.begin(), text.end());
  data.push_back(0x6E);
  data.push_back(0x90);
  EXPECT_EQ(FcsOf(data.data(), data.size()), kFcsGood);
}

struct ReceiveCase {
  const char* what;
  std::function<void(BitWriter&)> build;
  std::vector<Frame> expected;
};

// The FCS of a run of octets, taken eight at a time, is the FCS of its
// octets one by one: every length and alignment, any starting register.
TEST(HdlcFramingTest, FcsOfARunEqualsTheFcsOctetByOctet) {
  std::mt19937 rng(3);
  Bytes data(80);
  for (uint8_t& b : data) b = uint8_t(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; offset + n <= data.size(); ++n) {
      for (uint16_t start : {kFcsInitial, uint16_t(0), uint16_t(rng())}) {
        uint16_t expected = start;
        for (size_t i = 0; i < n; ++i) expected = FcsUpdate(expected, data[offset + i]);
        ASSERT_EQ(FcsOf(data.data() + offset, n, start), expected) << "offset " << offset << ", length " << n;
      }
    }
  }
}

TEST(HdlcFramingTest, DecoderFollowsTheBitRules) {
  const Bytes abc = {0x41, 0x42, 0x43};
  const Bytes good = {0x01, 0x7E, 0xFF, 0x00};
  const ReceiveCase cases[] = {
      {"a good frame", [&](BitWriter& w) { w.Flag(); w.WithFcs(good); w.Flag(); }, {{good, 0}}},
      {"two octets between flags are nothing",
       [](BitWriter& w) { w.Flag(); w.Stuffed({0x12, 0x34}); w.Flag(); }, {}},
      {"three octets hand up one",
       [](BitWriter& w) { w.Flag(); w.Stuffed({0x12, 0x34, 0x56}); w.Flag(); }, {{{0x12}, 1}}},
      {"bits not a multiple of eight",
       [&](BitWriter& w) { w.Flag(); w.WithFcs(abc); w.Bits("0"); w.Flag(); }, {{abc, 1}}},
      {"seven ones abort a frame, the next one arrives",
       [&](BitWriter& w) {
         w.Flag(); w.Stuffed({0x55, 0x55}); w.Bits("1111111"); w.Flag(); w.WithFcs(abc); w.Flag();
       },
       {{abc, 0}}},
      {"shared flags back to back",
       [&](BitWriter& w) { w.Flag(); w.Flag(); w.Flag(); w.WithFcs(abc); w.Flag(); w.Flag(); }, {{abc, 0}}},
      {"a flag sharing its zero with the previous one is no flag",
       [&](BitWriter& w) { w.Flag(); w.Bits("1111110"); w.WithFcs(abc); w.Flag(); }, {}},
      {"idle ones before and after",
       [&](BitWriter& w) { w.Bits("11111111111111"); w.Flag(); w.WithFcs(abc); w.Flag(); w.Bits("1111111111"); },
       {{abc, 0}}},
  };
  for (const ReceiveCase& c : cases) {
    BitWriter w;
    c.build(w);
    EXPECT_EQ(DecodeAll(w.Take()), c.expected) << c.what;
  }
}

TEST(HdlcFramingTest, OversizedFramesAreDroppedAndTheDecoderHuntsAgain) {
  BitWriter w;
  w.Flag();
  w.WithFcs(Bytes(40, 0x33));
  w.Flag();
  w.WithFcs({0x01, 0x02});
  w.Flag();
  // Capacity 20: block size 18 + the FCS.
  EXPECT_EQ(DecodeAll(w.Take(), 20), (std::vector<Frame>{{{0x01, 0x02}, 0}}));
}

TEST(HdlcFramingTest, EncoderStuffsDataAndFcs) {
  // After the lead fill: opening flag, 0x7E 0xFF stuffed, FCS stuffed,
  // closing flag, then fill.
  HdlcEncoder encoder(0x7E, 2);
  ListSource source({{0x7E, 0xFF}});
  uint8_t out[400];
  const uint16_t n = encoder.Encode(out, sizeof out, source);
  ASSERT_LT(n, sizeof out);  // ran dry after the frame
  for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], 0x7E) << i;

  BitWriter expected;
  for (int i = 0; i < 256; ++i) expected.Flag();
  expected.Flag();
  expected.WithFcs({0x7E, 0xFF});
  expected.Flag();
  expected.Flag();
  expected.Flag();
  const Bytes want = expected.Take();
  // The encoder keeps bits short of a whole octet; compare what it gave.
  ASSERT_LE(n, want.size());
  EXPECT_EQ(Bytes(out, out + n), Bytes(want.begin(), want.begin() + n));
  EXPECT_GE(n, want.size() - 1);
  // 0x7E 0xFF 0xFF ... : the data's five ones get a zero behind them.
  Bytes line(out, out + n);
  line.insert(line.end(), {0x7E, 0x7E});
  EXPECT_EQ(DecodeAll(line), (std::vector<Frame>{{{0x7E, 0xFF}, 0}}));
}

TEST(HdlcFramingTest, EncoderWithNothingToSendAsksAgainNextTime) {
  HdlcEncoder encoder(0xFF, 8);
  ListSource empty({});
  uint8_t out[300];
  EXPECT_EQ(encoder.Encode(out, sizeof out, empty), 256);  // the lead fill only
  EXPECT_EQ(encoder.Encode(out, sizeof out, empty), 0);
  EXPECT_EQ(empty.begun, 0);
  ListSource one({{0x01, 0x02, 0x03}});
  EXPECT_GT(encoder.Encode(out, sizeof out, one), 0);
  EXPECT_EQ(one.begun, 1);
}

TEST(HdlcFramingTest, FramesAreWholeOnTheLineWhenTheEncoderRunsDry) {
  // Whatever the channel pads a short block with must not touch a frame
  // already sent: its closing flag has to be out when the encoder stops, also
  // with no fill asked for between frames (which would leave the flag's last
  // bits waiting in the register until the next frame).
  struct Case {
    uint8_t fill;
    uint16_t fillCount;
  };
  const Case cases[] = {{0x7E, 0}, {0xFF, 0}, {0x7E, 1}, {0xFF, 1}, {0x7E, 8}, {0xFF, 8}};
  const std::deque<Bytes> frames = {{0x01, 0x02, 0x03}, {0xFF, 0x7E}, {0x3F}};
  for (const Case& c : cases) {
    HdlcEncoder encoder(c.fill, c.fillCount);
    ListSource source(frames);
    Bytes line;
    uint8_t block[17];
    for (;;) {
      const uint16_t n = encoder.Encode(block, sizeof block, source);
      line.insert(line.end(), block, block + n);
      if (n < sizeof block) break;
    }
    const std::vector<Frame> want = {{frames[0], 0}, {frames[1], 0}, {frames[2], 0}};
    EXPECT_EQ(DecodeAll(line), want) << "fill " << int(c.fill) << " count " << c.fillCount;
    // Padding that would spoil an open flag (idle ones and a zero) changes nothing.
    line.insert(line.end(), {0xFF, 0x7E});
    EXPECT_EQ(DecodeAll(line), want) << "padded, fill " << int(c.fill) << " count " << c.fillCount;
  }
}


// ---------------------------------------------------------------------------
// The handlers on a channel whose board side is a log.

class FakeOwner : public PhysicalLayer {
 public:
  FakeOwner() : RefObject("FakeOwner"), PhysicalLayer("FakeOwner", nullptr, 0, 0) {}
  Packet* NextTxPacket() override {
    ++asked;
    current_ = nullptr;
    if (queue.empty()) return nullptr;
    current_ = queue.front();
    queue.pop_front();
    return current_.get();
  }
  void ReceiveData(const uint8_t* data, uint16_t length, uint16_t status) override {
    frames.push_back({Bytes(data, data + length), status});
  }
  void SetInFlight(uint16_t n, uint16_t max) {
    buffersInFlight_ = n;
    maxBuffersInFlight_ = max;
  }
  void Send(std::initializer_list<Bytes> chain) { Send(std::vector<Bytes>(chain)); }
  void Send(const std::vector<Bytes>& chain) {
    RefPtr<Packet> next;
    for (auto it = std::rbegin(chain); it != std::rend(chain); ++it)
      next = new (MORVANE_HERE) DataPacket(next.get(), it->data(), uint16_t(it->size()));
    queue.push_back(next);
  }
  std::deque<RefPtr<Packet>> queue;
  std::vector<Frame> frames;
  int asked = 0;

 private:
  RefPtr<Packet> current_;
};

class HandlerTest : public DriverRuntimeTest {
 protected:
  void TearDown() override {
    owner.Reset();
    DriverRuntimeTest::TearDown();
  }
  RefPtr<FakeOwner> owner{new (MORVANE_HERE) FakeOwner()};
};

Bytes Iota(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

TEST_F(HandlerTest, TransparentHandlerCutsBlocksAndStreamsPackets) {
  RefPtr<TransHdl> handler(new (MORVANE_HERE) TransHdl(owner.get(), 32));
  Bytes in = Iota(70);
  LineBlock rx{in.data(), 70, 0};
  handler->ReadData(&rx);
  ASSERT_EQ(owner->frames.size(), 2u);
  EXPECT_EQ(owner->frames[0], (Frame{Iota(32), 0}));
  EXPECT_EQ(owner->frames[1], (Frame{Iota(32, 32), 0}));
  EXPECT_EQ(handler->ReceiveLength(), 6);

  // Transmit: chains and packets run together, empty packets vanish.
  owner->Send({Iota(50), {}, Iota(30, 50)});
  owner->Send({Iota(100, 80)});
  Bytes out;
  uint8_t block[37];
  for (;;) {
    LineBlock tx{block, sizeof block, 0};
    const uint16_t n = handler->WriteData(&tx);
    EXPECT_EQ(tx.length, n);
    out.insert(out.end(), block, block + n);
    if (n < sizeof block) break;
  }
  EXPECT_EQ(out, Iota(180));
  LineBlock empty{block, sizeof block, 0};
  EXPECT_EQ(handler->WriteData(&empty), 0);
}

TEST_F(HandlerTest, PacketHandlerFramesWholeBlocks) {
  RefPtr<PktHdl> checked(new (MORVANE_HERE) PktHdl(owner.get(), 16, 1));
  auto feed = [](DataHandler* h, Bytes bytes, uint16_t status) {
    LineBlock b{bytes.data(), uint16_t(bytes.size()), status};
    h->ReadData(&b);
  };
  // A frame with its FCS over two blocks; a damaged one; one split over
  // blocks that together exceed the block size; then a good one again.
  Bytes frame = {0x01, 0x02, 0x03, 0x04, 0x05};
  const uint16_t fcs = uint16_t(~FcsOf(frame.data(), frame.size()));
  frame.push_back(uint8_t(fcs));
  frame.push_back(uint8_t(fcs >> 8));
  feed(checked.get(), Bytes(frame.begin(), frame.begin() + 3), 0);
  feed(checked.get(), Bytes(frame.begin() + 3, frame.end()), 1);
  Bytes bad = frame;
  bad[1] ^= 0x10;
  feed(checked.get(), bad, 1);
  feed(checked.get(), Bytes(10, 0xAA), 0);
  feed(checked.get(), Bytes(10, 0xAA), 0);
  feed(checked.get(), Bytes(3, 0xAA), 1);
  feed(checked.get(), frame, 1);
  const Bytes data(frame.begin(), frame.end() - 2);
  EXPECT_EQ(owner->frames, (std::vector<Frame>{{data, 0}, {Bytes(bad.begin(), bad.end() - 2), 1}, {data, 0}}));

  // Without the check the controller's status goes up unchanged.
  owner->frames.clear();
  RefPtr<PktHdl> plain(new (MORVANE_HERE) PktHdl(owner.get(), 16, 0));
  feed(plain.get(), {0x11, 0x22}, 2);
  feed(plain.get(), {}, 1);
  EXPECT_EQ(owner->frames, (std::vector<Frame>{{{0x11, 0x22}, 1}}));

  // Transmit: a block never holds the end of one frame and the start of the next.
  owner->Send({Iota(10), Iota(5, 10)});
  owner->Send({Iota(4, 100)});
  uint8_t block[8];
  std::vector<std::pair<Bytes, uint16_t>> blocks;
  for (int i = 0; i < 5; ++i) {
    LineBlock tx{block, sizeof block, 0};
    const uint16_t n = plain->WriteData(&tx);
    if (n == 0) break;
    blocks.push_back({Bytes(block, block + n), tx.status});
  }
  const std::vector<std::pair<Bytes, uint16_t>> expected = {
      {Iota(8), 0}, {Iota(7, 8), 1}, {Iota(4, 100), 1}};
  EXPECT_EQ(blocks, expected);
}

// What the packet handler puts on the line, block by block, for the chains
// its channel hands it: a channel with nothing to send gets empty blocks
// that end no frame, empty packets take no room, a chain of empty packets
// is skipped for the next one, and a frame ends in the block that holds its
// last octet.
TEST_F(HandlerTest, PacketHandlerSendsEachChainAsOneFrame) {
  using Blocks = std::vector<std::pair<Bytes, uint16_t>>;
  struct Case {
    const char* name;
    std::vector<std::vector<Bytes>> chains;
    Blocks blocks;  // up to the first empty block
  };
  const std::vector<Case> cases = {
      {"nothing to send", {}, {}},
      {"only an empty chain", {{{}}}, {}},
      {"empty chains before a frame", {{{}, {}}, {{}}, {Iota(3)}}, {{Iota(3), 1}}},
      {"empty packets inside a chain", {{{}, Iota(3), {}, Iota(2, 3), {}}}, {{Iota(5), 1}}},
      {"exactly one block", {{Iota(8)}}, {{Iota(8), 1}}},
      {"a packet ends with the block, the next one goes on",
       {{Iota(8), Iota(2, 8)}, {Iota(1, 50)}},
       {{Iota(8), 0}, {Iota(2, 8), 1}, {Iota(1, 50), 1}}},
      {"over three blocks", {{Iota(5), Iota(12, 5)}}, {{Iota(8), 0}, {Iota(8, 8), 0}, {Iota(1, 16), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner->queue.clear();
    for (const auto& chain : c.chains) owner->Send(chain);
    RefPtr<PktHdl> handler(new (MORVANE_HERE) PktHdl(owner.get(), 16, 0));
    Blocks blocks;
    uint8_t block[8];
    for (int i = 0; i < 8; ++i) {
      LineBlock tx{block, sizeof block, 7};
      const uint16_t n = handler->WriteData(&tx);
      EXPECT_EQ(tx.length, n);
      if (n == 0) {
        EXPECT_EQ(tx.status, 0) << "an empty block ends no frame";
        break;
      }
      blocks.push_back({Bytes(block, block + n), tx.status});
    }
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_TRUE(owner->queue.empty());
  }
  // A handler that has lost its channel sends nothing.
  RefPtr<PktHdl> orphan(new (MORVANE_HERE) PktHdl(nullptr, 16, 0));
  LineBlock tx{nullptr, 8, 7};
  EXPECT_EQ(orphan->WriteData(&tx), 0);
  EXPECT_EQ(tx.length, 0);
  EXPECT_EQ(tx.status, 0);
}

// Without the FCS check a frame that comes in one block goes up from the
// block itself; it must still arrive whole, with its status, and the
// limits of the handler's buffer must hold as for a frame in pieces.
TEST_F(HandlerTest, PlainPacketHandlerDeliversFramesWholeOrInPieces) {
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, uint16_t>> blocks;
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"one block", {{Iota(5), 1}}, {{Iota(5), 0}}},
      {"one block with an error", {{Iota(3), 3}}, {{Iota(3), 2}}},
      {"exactly the buffer", {{Iota(16), 1}}, {{Iota(16), 0}}},
      {"over the buffer", {{Iota(17), 1}, {Iota(2, 40), 1}}, {{Iota(2, 40), 0}}},
      {"in pieces, then whole", {{Iota(4), 0}, {Iota(3, 4), 1}, {Iota(2, 9), 1}}, {{Iota(7), 0}, {Iota(2, 9), 0}}},
      {"pieces over the buffer", {{Iota(10), 0}, {Iota(10, 10), 1}, {Iota(6, 30), 1}}, {{Iota(6, 30), 0}}},
      {"an empty end", {{{}, 1}, {Iota(1, 7), 1}}, {{Iota(1, 7), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner->frames.clear();
    RefPtr<PktHdl> handler(new (MORVANE_HERE) PktHdl(owner.get(), 16, 0));
    for (const auto& [bytes, status] : c.blocks) {
      // The line's block is reused at once: what went up must not change.
      Bytes block = bytes;
      LineBlock b{block.data(), uint16_t(block.size()), status};
      handler->ReadData(&b);
      std::fill(block.begin(), block.end(), uint8_t(0xEE));
    }
    EXPECT_EQ(owner->frames, c.frames);
  }
}

// A handler built with its receive buffer behind it in its own heap block
// holds exactly what one with a buffer of its own holds: a frame or block
// that fills the buffer arrives whole, one octet more is dropped (or, for
// the transparent handler, waits for the next block), and the handler goes
// on working after either.
TEST_F(HandlerTest, HandlersSharingTheirBlockWithTheBufferFillItExactly) {
  constexpr uint16_t kSize = 48;
  using Feed = std::function<void(DataHandler*, Bytes)>;
  const Feed inOneBlock = [](DataHandler* h, Bytes bytes) {
    LineBlock b{bytes.data(), uint16_t(bytes.size()), 0};
    h->ReadData(&b);
  };
  // In two pieces: the packet handler takes a frame of one block from the
  // block itself, without its buffer.
  const Feed inTwoPieces = [](DataHandler* h, Bytes bytes) {
    const size_t half = bytes.size() / 2;
    LineBlock first{bytes.data(), uint16_t(half), 0};
    h->ReadData(&first);
    LineBlock second{bytes.data() + half, uint16_t(bytes.size() - half), 1};
    h->ReadData(&second);
  };
  const Feed asHdlc = [](DataHandler* h, Bytes bytes) {
    Bytes line = EncodeAll({bytes});
    LineBlock b{line.data(), uint16_t(line.size()), 0};
    h->ReadData(&b);
  };
  struct Case {
    const char* name;
    std::function<RefPtr<DataHandler>(PhysicalLayer*)> make;
    Feed feed;
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"transparent", [](PhysicalLayer* o) { return RefPtr<DataHandler>(MakeDataHandler<TransHdl>(MORVANE_HERE, o, kSize)); },
       inOneBlock, {{Iota(kSize), 0}, {Iota(kSize, 7), 0}}},
      {"packet",
       [](PhysicalLayer* o) { return RefPtr<DataHandler>(MakeDataHandler<PktHdl>(MORVANE_HERE, o, kSize, uint32_t{0})); },
       inTwoPieces, {{Iota(kSize), 0}, {Iota(5, 100), 0}}},
      {"HDLC",
       [](PhysicalLayer* o) {
         return RefPtr<DataHandler>(MakeDataHandler<HDLCHdl>(MORVANE_HERE, o, kSize, uint8_t{0x7E}, uint16_t{8}));
       },
       asHdlc, {{Iota(kSize), 0}, {Iota(5, 100), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner->frames.clear();
    RefPtr<DataHandler> handler = c.make(owner.get());
    ASSERT_TRUE(handler);
    ASSERT_TRUE(handler->Usable());
    EXPECT_EQ(handler->BlockSize(), kSize);
    c.feed(handler.get(), Iota(kSize));
    c.feed(handler.get(), Iota(kSize + 1, 7));
    c.feed(handler.get(), Iota(5, 100));
    EXPECT_EQ(owner->frames, c.frames);
  }
}

TEST_F(HandlerTest, HdlcHandlerCarriesTheChannelsFrames) {
  RefPtr<HDLCHdl> handler(new (MORVANE_HERE) HDLCHdl(owner.get(), 64, 0x7E, 8));
  owner->Send({Iota(20), Iota(20, 20)});
  owner->Send({Iota(3, 0xF0)});
  Bytes line;
  uint8_t block[50];
  for (int i = 0; i < 20; ++i) {
    LineBlock tx{block, sizeof block, 0};
    const uint16_t n = handler->WriteData(&tx);
    line.insert(line.end(), block, block + n);
    if (n < sizeof block) break;
  }
  line.insert(line.end(), 3, 0x7E);
  // Our own line goes back in: the frames arrive whole at the channel.
  LineBlock rx{line.data(), uint16_t(line.size()), 0};
  handler->ReadData(&rx);
  EXPECT_EQ(owner->frames, (std::vector<Frame>{{Iota(40), 0}, {Iota(3, 0xF0), 0}}));

  // After Reset the lead fill comes first again.
  handler->Reset();
  LineBlock tx{block, sizeof block, 0};
  EXPECT_EQ(handler->WriteData(&tx), sizeof block);
  EXPECT_EQ(Bytes(block, block + sizeof block), Bytes(sizeof block, 0x7E));
}

// The handler takes a frame's octets a packet at a time, yet it asks the
// channel for its next packet (which lets the last one go and confirms it)
// in the same block as the step-by-step encoder asks for its next frame,
// and puts the same line: chains with empty packets, frames queued while
// others are on the line, blocks of several sizes.
TEST_F(HandlerTest, HdlcHandlerLetsPacketsGoInTheBlocksOfTheStepRules) {
  // The whole frame of each chain, for the reference.
  class FrameList : public HdlcFrameSource {
   public:
    bool BeginFrame() override {
      ++asked;
      if (ready == 0) return false;
      --ready;
      current = frames[next++];
      position = 0;
      return true;
    }
    bool NextOctet(uint8_t* octet) override {
      if (position >= current.size()) return false;
      *octet = current[position++];
      return true;
    }
    std::vector<Bytes> frames;
    size_t next = 0;
    size_t ready = 0;
    int asked = 0;
    Bytes current;
    size_t position = 0;
  };
  for (uint16_t size : {uint16_t(1), uint16_t(3), uint16_t(17), uint16_t(64), uint16_t(160), uint16_t(161)}) {
    std::mt19937 rng(size);
    RefPtr<HDLCHdl> handler(new (MORVANE_HERE) HDLCHdl(owner.get(), 512, 0x7E, 8));
    testing_hdlc::StepEncoder reference(0x7E, 8);
    FrameList list;
    owner->asked = 0;
    for (int block = 0; block < 4000; ++block) {
      if (rng() % (size < 16 ? 40 : 4) == 0) {
        std::vector<Bytes> chain(1 + rng() % 4);
        Bytes whole;
        for (Bytes& packet : chain) {
          packet = Iota(rng() % 3 == 0 ? 0 : rng() % 120, uint8_t(rng()));
          whole.insert(whole.end(), packet.begin(), packet.end());
        }
        owner->Send(chain);
        list.frames.push_back(whole);
        ++list.ready;
      }
      Bytes expected(size), got(size);
      const uint16_t want = reference.Encode(expected.data(), size, list);
      LineBlock tx{got.data(), size, 0};
      const uint16_t n = handler->WriteData(&tx);
      ASSERT_EQ(n, want) << "blocks of " << size << ", block " << block;
      expected.resize(want);
      got.resize(n);
      ASSERT_EQ(got, expected) << "blocks of " << size << ", block " << block;
      ASSERT_EQ(owner->asked, list.asked) << "blocks of " << size << ", block " << block;
    }
    EXPECT_GT(list.next, 20u) << "blocks of " << size;
    handler->Reset();
    owner->queue.clear();
  }
}

// ---------------------------------------------------------------------------
// V.110

struct V110Loop {
  explicit V110Loop(const V110Config& config, const V110Config& peerConfig)
      : a(config, bufferA, Collect, Next, NotCongested, this),
        b(peerConfig, bufferB, Collect, NoChars, NotCongested, &received) {}

  static void Collect(void* context, const uint8_t* data, uint16_t length) {
    auto* self = static_cast<std::vector<Bytes>*>(context);
    self->emplace_back(data, data + length);
  }
  static bool Next(void* context, uint8_t* octet) {
    auto* self = static_cast<V110Loop*>(context);
    if (self->position >= self->text.size()) return false;
    *octet = self->text[self->position++];
    return true;
  }
  static bool NoChars(void*, uint8_t*) { return false; }
  static bool NotCongested(void*) { return false; }

  // Runs both directions for `octets` B-channel octets.
  void Run(size_t octets, size_t block = 40) {
    Bytes ab(block), ba(block);
    for (size_t done = 0; done < octets; done += block) {
      a.Transmit(ab.data(), block);
      b.Transmit(ba.data(), block);
      b.Receive(ab.data(), block);
      a.Receive(ba.data(), block);
    }
  }

  uint8_t bufferA[512];
  uint8_t bufferB[512];
  V110Codec a;
  V110Codec b;
  Bytes text;
  size_t position = 0;
  std::vector<Bytes> received;
};

// The 80-bit frames in a run of B-channel octets of n bits each.
std::vector<Bytes> FramesOf(const Bytes& line, unsigned n) {
  std::vector<Bytes> frames;
  Bytes frame;
  uint32_t bits = 0, count = 0;
  for (uint8_t octet : line) {
    EXPECT_EQ(octet | (0xFFu >> (8 - n)), 0xFFu) << "unused bits are 1";
    bits |= uint32_t(octet & (0xFFu >> (8 - n))) << count;
    count += n;
    while (count >= 8) {
      frame.push_back(uint8_t(bits));
      bits >>= 8;
      count -= 8;
      if (frame.size() == 10) frames.push_back(std::exchange(frame, {}));
    }
  }
  return frames;
}

TEST_F(HandlerTest, V110FrameLayoutOnTheLine) {
  V110Config config;
  config.rate = 9600;
  config.blockSize = 16;
  uint8_t buffer[16];
  V110Codec codec(config, buffer, nullptr, nullptr, nullptr, nullptr);
  Bytes line(40 * 80 / 2);  // 40 frames of 80 bits, 2 bits per B-channel octet
  codec.Transmit(line.data(), line.size());
  const std::vector<Bytes> frames = FramesOf(line, 2);
  ASSERT_EQ(frames.size(), 40u);
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(frames[f][0], 0x00);
    EXPECT_EQ(frames[f][5], 0xFD);
    // Start-up: 16 frames with the status bits OFF, 16 ON, then (the far
    // end never said ON) idle ones with the status bits ON.
    const uint8_t data = f < 16 ? 0xFF : 0x7F;
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9}) EXPECT_EQ(frames[f][i], data) << "octet " << i;
  }
}

TEST_F(HandlerTest, V110At600SendsE7ClearInEveryFourthFrameOnly) {
  V110Config config;
  config.rate = 600;
  uint8_t buffer[16];
  V110Codec codec(config, buffer, nullptr, nullptr, nullptr, nullptr);
  Bytes line(12 * 80);
  codec.Transmit(line.data(), line.size());
  const std::vector<Bytes> frames = FramesOf(line, 1);
  ASSERT_EQ(frames.size(), 12u);
  for (size_t f = 0; f < frames.size(); ++f) EXPECT_EQ(frames[f][5], f % 4 == 3 ? 0x73 : 0xF3) << f;
}

TEST_F(HandlerTest, V110CharactersRoundTripAtEveryRate) {
  struct Format {
    uint16_t bits, parity, stop;
  };
  const uint16_t rates[] = {600, 1200, 2400, 4800, 7200, 9600, 12000, 14400, 19200, 38400};
  const Format formats[] = {{8, 0, 0}, {7, 2, 0}, {5, 1, 1}};
  for (uint16_t rate : rates) {
    for (const Format& format : formats) {
      SCOPED_TRACE(::testing::Message() << rate << " bit/s, " << format.bits << " bits, parity " << format.parity);
      V110Config config;
      config.rate = rate;
      config.bitsPerChar = format.bits;
      config.parity = format.parity;
      config.stopBits = format.stop;
      config.blockSize = 24;
      V110Loop loop(config, config);
      const uint8_t mask = uint8_t(0xFF >> (8 - format.bits));
      for (int i = 0; i < 48; ++i) loop.text.push_back(uint8_t((i * 37 + 11) & mask));
      // Start-up, synchronisation, 48 characters and the idle flush.
      const size_t frameOctets = 80 / loop.a.BitsPerOctet();
      loop.Run(frameOctets * (48 + 48 * 11 * 20 / V110Codec::kUserBits[loop.a.RateType()] / 2 + 200));
      Bytes got;
      for (const Bytes& b : loop.received) got.insert(got.end(), b.begin(), b.end());
      EXPECT_EQ(got, loop.text);
      EXPECT_EQ(loop.received.size(), 2u) << "two full blocks";
    }
  }
}

TEST_F(HandlerTest, V110DetectsTheRateThenNeedsFourFramesToSynchronise) {
  const std::pair<uint16_t, unsigned> rates[] = {{600, 1}, {1200, 1}, {2400, 1}, {4800, 1},   {7200, 2},
                                                 {9600, 2}, {12000, 4}, {14400, 4}, {19200, 4}, {38400, 8}};
  for (auto [rate, n] : rates) {
    SCOPED_TRACE(rate);
    V110Config sender;
    sender.rate = rate;
    sender.blockSize = 8;
    V110Config detector = sender;
    detector.rate = 0;
    V110Loop loop(sender, detector);
    EXPECT_FALSE(loop.b.RateKnown());
    const size_t frame = 80 / n;
    Bytes line(frame * 8);
    loop.a.Transmit(line.data(), line.size());
    size_t detected = 0, synchronised = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      loop.b.Receive(&line[i], 1);
      if (!detected && loop.b.RateKnown()) detected = i;
      if (!synchronised && loop.b.SyncState() == 4) synchronised = i;
    }
    ASSERT_TRUE(loop.b.RateKnown());
    EXPECT_EQ(synchronised - detected, 4 * frame);
    EXPECT_EQ(loop.b.BitsPerOctet(), n);
    EXPECT_EQ(loop.b.RateType(), loop.a.RateType());
    EXPECT_EQ(loop.b.EOctet(), loop.a.EOctet());
  }
}

TEST_F(HandlerTest, V110SynchronisationStatesAndFlush) {
  V110Config config;
  config.rate = 9600;
  config.blockSize = 100;
  V110Loop loop(config, config);
  loop.text = {'h', 'e', 'l', 'l', 'o'};
  loop.Run(40 * 80);
  EXPECT_EQ(loop.b.SyncState(), 4);
  ASSERT_EQ(loop.received.size(), 1u) << "the idle time-out flushed the characters";
  EXPECT_EQ(loop.received[0], loop.text);

  // Four misses in a row lose the frame.
  SetTraceFlags(1);
  Records();
  loop.received.clear();
  Bytes zeros(40 * 4, 0xFC);
  loop.b.Receive(zeros.data(), zeros.size());
  EXPECT_EQ(loop.b.SyncState(), 0);
  std::vector<std::string> texts;
  for (const auto& r : OfType(Records(), TRACE_TEXT)) texts.push_back(r.Text());
  const std::string id = testing_support::Formatted("%p", &loop.received);
  EXPECT_EQ(texts, (std::vector<std::string>{id + ": V110 Synch state 2", id + ": V110 Synch state 0"}));
}

TEST_F(HandlerTest, V110ResynchronisesAfterASlipWithoutLosingCharacters) {
  V110Config config;
  config.rate = 9600;  // 2 bits per octet: a frame is 40 octets
  config.blockSize = 200;
  V110Loop loop(config, config);
  for (int i = 0; i < 80; ++i) loop.text.push_back(uint8_t('A' + i % 26));
  loop.Run(40 * 50);  // synchronised both ways, characters flowing
  ASSERT_EQ(loop.b.SyncState(), 4);
  ASSERT_GT(loop.position, 0u);

  SetTraceFlags(1);
  Records();
  const uint8_t slip = 0xFF;  // one extra octet between two frames
  loop.b.Receive(&slip, 1);
  loop.Run(40 * 400);
  std::vector<std::string> texts;
  for (const auto& r : OfType(Records(), TRACE_TEXT)) texts.push_back(r.Text());
  const std::string id = testing_support::Formatted("%p", &loop.received);
  EXPECT_EQ(texts, (std::vector<std::string>{id + ": V110 Synch state 2", id + ": V110 Synch state 1"}));
  Bytes got;
  for (const Bytes& b : loop.received) got.insert(got.end(), b.begin(), b.end());
  EXPECT_EQ(got, loop.text);
}

TEST_F(HandlerTest, V110FramesDelimitedBy7E) {
  V110Config config;
  config.rate = 19200;
  config.frameMode = 1;
  config.blockSize = 64;
  V110Loop loop(config, config);
  loop.text = {'x', 0x7E, 'a', 'b', 0x7E, 0x7E, 'c', 0x7E};
  loop.Run(20 * 40 * 10);
  EXPECT_EQ(loop.received, (std::vector<Bytes>{{0x7E, 'a', 'b', 0x7E}, {0x7E, 'c', 0x7E}}));
}

TEST_F(HandlerTest, V110HandlerSetsTheXBitWhenTheChannelIsCongested) {
  V110Config config;
  config.rate = 38400;  // one V.110 octet per B-channel octet
  config.blockSize = 16;
  RefPtr<V110Hdl> handler(new (MORVANE_HERE) V110Hdl(owner.get(), 16, config));
  auto frames = [&](size_t n) {
    Bytes line(n * 10);
    LineBlock tx{line.data(), uint16_t(line.size()), 0};
    EXPECT_EQ(handler->WriteData(&tx), line.size());
    return line;
  };
  frames(32);  // start-up
  // Limit 4: congested from 3 blocks in flight on.
  const std::pair<uint16_t, bool> cases[] = {{0, false}, {2, false}, {3, true}, {4, true}};
  for (auto [inFlight, congested] : cases) {
    owner->SetInFlight(inFlight, 4);
    const Bytes line = frames(1);
    for (int i : {2, 7}) EXPECT_EQ((line[i] & 0x80) != 0, congested) << inFlight << " in flight, octet " << i;
    for (int i : {1, 3, 4, 6, 8, 9}) EXPECT_EQ(line[i] & 0x80, 0) << "status ON, octet " << i;
  }
  owner->SetInFlight(0, 0);
}

}  // namespace
}  // namespace morvane
