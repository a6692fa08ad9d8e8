// ctest-labels: faxmodem channel
// The fax path's stream objects: the HDLC encoder and decoder streams
// against spandsp's HDLC, byte for byte, with their flag counts and hostile
// frames; the byte source and sink; the byte buffers of ModemStream.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "morvane/bchannel/faxstream.h"
#include "tests/bchannel/fax_line.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using testing_support::BitsOf;
using testing_support::BytesOf;
using testing_support::DriverHeapTest;

using Frame = std::vector<uint8_t>;

// The generator has a fixed seed, so each call gives the same eight frames: six of random octets,
// from 1 to 400 long, and two of 64 octets with one repeated value. The first frame's 0xFF is what
// lets the encoder tests find the exact place where the opening flags stop.
std::vector<Frame> SomeFrames() {
  std::mt19937 rng(7);
  std::vector<Frame> frames;
  for (size_t length : {1u, 3u, 19u, 120u, 250u, 400u}) {
    Frame f(length);
    for (uint8_t& b : f) b = static_cast<uint8_t>(rng());
    f[0] = 0xFF;  // a T.30 address: never taken for a flag
    frames.push_back(f);
  }
  // (spandsp takes frames of up to 400 octets.)
  frames.push_back(Frame(64, 0xFF));  // long runs of ones need stuffing
  // Each 0x7E octet equals the flag pattern. It holds six ones in a row, so without stuffing a
  // receiver would see a flag inside the frame.
  frames.push_back(Frame(64, 0x7E));
  return frames;
}

// The frame source for an encoder: Next answers 1 with a frame copied into the buffer, or 0 once
// all are given. The index only moves forward, so every encoder needs a fresh queue. Next leaves
// the frames themselves alone, which is why tests can compare against them afterwards. The buffer
// must hold the longest frame, since no size is checked here.
struct FrameQueue {
  std::vector<Frame> frames;
  size_t next = 0;
  static uint32_t Next(void* owner, uint8_t* buffer, uint32_t* length) {
    auto* q = static_cast<FrameQueue*>(owner);
    if (q->next == q->frames.size()) return 0;
    const Frame& f = q->frames[q->next++];
    std::copy(f.begin(), f.end(), buffer);
    *length = static_cast<uint32_t>(f.size());
    return 1;
  }
};

// Collects what a decoder hands up. The two vectors grow together, so bad[i] belongs to frames[i],
// and each frame is copied during the callback.
struct Received {
  std::vector<Frame> frames;  // with their FCS
  std::vector<bool> bad;
  static void Take(void* owner, const uint8_t* frame, uint32_t length, bool bad) {
    auto* r = static_cast<Received*>(owner);
    r->frames.emplace_back(frame, frame + length);
    r->bad.push_back(bad);
  }
};

// A read that comes back short is taken as the end of the stream. When the total is an exact
// multiple of piece, the last read returns 0 and ends the loop. A stream that never runs short
// would keep this looping forever.
std::vector<uint8_t> ReadAll(DataStream& stream, size_t piece) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    const size_t n = stream.ReadData(buffer.data(), piece);
    out.insert(out.end(), buffer.begin(), buffer.begin() + long(n));
    if (n < piece) return out;
  }
}

// Compared before the contents, so that a lost or split frame shows up as a short list of lengths.
std::vector<size_t> Sizes(const std::vector<Frame>& frames) {
  std::vector<size_t> sizes;
  for (const Frame& f : frames) sizes.push_back(f.size());
  return sizes;
}

// The FCS goes on the line as the complement of FcsOf's result, low byte first. An empty frame is
// allowed and gives just the two FCS octets.
Frame WithFcs(Frame f) {
  const uint16_t fcs = static_cast<uint16_t>(~FcsOf(f.data(), f.size()));
  f.push_back(static_cast<uint8_t>(fcs));
  f.push_back(static_cast<uint8_t>(fcs >> 8));
  return f;
}

// The byte source, byte sink and ModemStream tests further down use this fixture too.
class HdlcStreamTest : public DriverHeapTest {};

TEST_F(HdlcStreamTest, EncoderFramesArriveAtSpandspByteForByte) {
  // Reads of 1 and 7 bytes break off inside flags, frames and stuffed runs, so the encoder has to
  // carry its bit position from one call to the next.
  for (size_t piece : {1u, 7u, 32u, 1000u}) {
    FrameQueue queue{SomeFrames()};
    // The encoder keeps a plain pointer to the queue, so the queue is declared first and is
    // destroyed after it.
    RefPtr<HdlcEncoderStream> encoder(new (MORVANE_HERE) HdlcEncoderStream(4, 3, &FrameQueue::Next, &queue));
    const std::vector<uint8_t> line = ReadAll(*encoder, piece);
    EXPECT_TRUE(encoder->Ended());

    std::vector<Frame> got;
    hdlc_rx_state_t* rx = hdlc_rx_init(
        nullptr, false, true, 1,
        [](void* user, const uint8_t* pkt, int len, int ok) {
          // spandsp also reports line events through this callback, with a negative length, and
          // those are skipped. A frame with a bad FCS is dropped here and then shows up as missing
          // in the comparison. The length excludes the FCS, so the result matches the queue's
          // frames directly.
          if (len > 0 && ok) static_cast<std::vector<Frame>*>(user)->emplace_back(pkt, pkt + len);
        },
        &got);
    hdlc_rx_set_max_frame_len(rx, 600);
    for (int bit : BitsOf(line)) hdlc_rx_put_bit(rx, bit);
    hdlc_rx_free(rx);
    EXPECT_EQ(Sizes(got), Sizes(queue.frames)) << "piece " << piece;
    EXPECT_EQ(got, queue.frames) << "piece " << piece;

    // Opening count 4: six flags, then the first frame's address.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(line[i], 0x7E) << i;
    // Proves there are exactly six flags: the address 0xFF goes out as five ones, a stuffed zero
    // and more ones, which cannot look like 0x7E.
    EXPECT_NE(line[6], 0x7E);
    // Closing count 3: the stream ends with five flags after the last FCS,
    // the last byte padded with ones.
    std::vector<int> bits = BitsOf(line);
    ASSERT_GE(bits.size(), 48u);
    // Stuffed zeros shift the closing flags off byte boundaries, so the end is checked in bits. A
    // flag ends in a zero, so removing trailing ones stops right at the last flag. If the flags
    // end three bits into the last byte, five ones are removed.
    for (int pad = 0; pad < 8 && bits.back() == 1; ++pad) bits.pop_back();
    // Five flags take 40 bits. The eight bits ahead of them must not be a flag, or there would be
    // six.
    const std::vector<int> before(bits.end() - 48, bits.end() - 40);
    EXPECT_NE(before, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 0}));
    const std::vector<int> flag = {0, 1, 1, 1, 1, 1, 1, 0};
    for (size_t f = 0; f < 5; ++f) {
      EXPECT_TRUE(std::equal(flag.begin(), flag.end(), bits.end() - long(8 * (5 - f)))) << f;
    }
  }
}

// A source whose frame is not there yet gets flags in the meantime, one
// per asking, and the stream neither ends nor sends an empty frame: the
// frames arrive whole after the wait.
TEST_F(HdlcStreamTest, FlagsWhileTheSourcesFrameIsLate) {
  // Answers "later" wait times before every reply, including the final 0. With eight frames and a
  // wait of 5 that makes 45 late answers in all.
  struct LateQueue {
    FrameQueue queue;
    int wait;
    int waited = 0;
    static uint32_t Next(void* owner, uint8_t* buffer, uint32_t* length) {
      auto* q = static_cast<LateQueue*>(owner);
      if (q->waited < q->wait) {
        ++q->waited;
        return HdlcEncoderStream::kFrameLater;
      }
      q->waited = 0;
      return FrameQueue::Next(&q->queue, buffer, length);
    }
  };
  // A wait of 40 is longer than the 32-byte read, so the first read holds nothing but flags. It
  // must still come back full, or ReadAll would take it for the end.
  for (int wait : {1, 5, 40}) {
    LateQueue late{FrameQueue{SomeFrames()}, wait};
    RefPtr<HdlcEncoderStream> encoder(new (MORVANE_HERE) HdlcEncoderStream(4, 3, &LateQueue::Next, &late));
    const std::vector<uint8_t> line = ReadAll(*encoder, 32);
    EXPECT_TRUE(encoder->Ended());
    // Six flags of the opening, one more for each time the source was late.
    for (size_t i = 0; i < 6 + size_t(wait); ++i) ASSERT_EQ(line[i], 0x7E) << "wait " << wait << " byte " << i;
    EXPECT_NE(line[6 + size_t(wait)], 0x7E) << "wait " << wait;

    std::vector<Frame> got;
    hdlc_rx_state_t* rx = hdlc_rx_init(
        nullptr, false, true, 1,
        [](void* user, const uint8_t* pkt, int len, int ok) {
          if (len > 0 && ok) static_cast<std::vector<Frame>*>(user)->emplace_back(pkt, pkt + len);
        },
        &got);
    hdlc_rx_set_max_frame_len(rx, 600);
    for (int bit : BitsOf(line)) hdlc_rx_put_bit(rx, bit);
    hdlc_rx_free(rx);
    EXPECT_EQ(got, late.queue.frames) << "wait " << wait;
  }
}

TEST_F(HdlcStreamTest, FlagCountsWithoutFrames) {
  struct Case {
    uint32_t opening;
    uint16_t closing;
  };
  // With a frame, the counts 4 and 3 give 6 and 5 flags, 11 in all. Without one, a flag is shared
  // and the total is opening + closing + 3: here 3, 4, 8 and 43. Nothing is stuffed, so the line
  // stays on byte boundaries and needs no padding.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 5}, Case{38, 2}}) {
    RefPtr<HdlcEncoderStream> encoder(new (MORVANE_HERE) HdlcEncoderStream(c.opening, c.closing, nullptr, nullptr));
    const std::vector<uint8_t> line = ReadAll(*encoder, 16);
    // Without a frame the flag that asked for one is shared.
    EXPECT_EQ(line, std::vector<uint8_t>(c.opening + c.closing + 3u, 0x7E)) << c.opening << "/" << c.closing;
    uint8_t more[4];
    // Reading on after the end keeps giving 0 and does not start new flags.
    EXPECT_EQ(encoder->ReadData(more, sizeof more), 0u);
  }
}

TEST_F(HdlcStreamTest, SpandspFramesDecodeByteForByte) {
  const std::vector<Frame> frames = SomeFrames();
  hdlc_tx_state_t* tx = hdlc_tx_init(nullptr, false, 1, false, nullptr, nullptr);
  hdlc_tx_set_max_frame_len(tx, 600);
  std::vector<int> bits;
  for (int i = 0; i < 40; ++i) bits.push_back(hdlc_tx_get_bit(tx));
  for (const Frame& f : frames) {
    hdlc_tx_frame(tx, f.data(), f.size());
    // Draws enough bits for the frame to leave completely before the next one is queued. Stuffing
    // adds at most one bit in five, or 9.6 bits an octet: 400 octets and their FCS need at most
    // about 3860 bits, and 4080 are drawn. The rest is idle flags.
    for (int i = 0; i < int(f.size() + 8) * 10; ++i) bits.push_back(hdlc_tx_get_bit(tx));
  }
  hdlc_tx_free(tx);

  // The line is a little over 1200 bytes, so these sizes run from single bytes to the whole line
  // in one write. The decoder must give the same frames wherever the writes are split.
  for (size_t piece : {1u, 5u, 512u, 100000u}) {
    Received got;
    RefPtr<HdlcDecoderStream> decoder(new (MORVANE_HERE) HdlcDecoderStream(&Received::Take, &got));
    const std::vector<uint8_t> line = BytesOf(bits);
    for (size_t at = 0; at < line.size(); at += piece) {
      decoder->WriteData(&line[at], std::min(piece, line.size() - at), false);
    }
    std::vector<Frame> sent;
    for (const Frame& f : frames) sent.push_back(WithFcs(f));
    // Must stop the test on a mismatch, because the loop below indexes the received frames by the
    // sent ones.
    ASSERT_EQ(Sizes(got.frames), Sizes(sent)) << piece;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(got.frames[i], WithFcs(frames[i])) << i;
      EXPECT_FALSE(got.bad[i]) << i;
    }
  }
}

// A bit stream by hand: flags, stuffed data bits, flags.
std::vector<int> Flagged(const std::vector<int>& data, bool closed = true) {
  const std::vector<int> flag = {0, 1, 1, 1, 1, 1, 1, 0};
  std::vector<int> bits;
  for (int i = 0; i < 3; ++i) bits.insert(bits.end(), flag.begin(), flag.end());
  int ones = 0;
  for (int b : data) {
    bits.push_back(b);
    ones = b ? ones + 1 : 0;
    // Only data bits are counted, never the flags. Sixteen ones in a row get a zero after the 5th,
    // 10th and 15th and become 19 bits.
    if (ones == 5) {
      bits.push_back(0);
      ones = 0;
    }
  }
  if (closed) {
    for (int i = 0; i < 2; ++i) bits.insert(bits.end(), flag.begin(), flag.end());
  }
  return bits;
}

std::vector<int> FrameBits(const Frame& octets) {
  std::vector<int> bits;
  for (uint8_t o : octets) {
    // The lowest bit goes first: 0x13 becomes 1, 1, 0, 0, 1, 0, 0, 0.
    for (int k = 0; k < 8; ++k) bits.push_back((o >> k) & 1);
  }
  return bits;
}

// Every case is followed by a good frame in the same write, so each one also checks that the
// decoder finds its way back.
TEST_F(HdlcStreamTest, HostileFrames) {
  const Frame good = WithFcs({0xFF, 0x13, 0x80});
  std::vector<int> ragged = FrameBits(WithFcs({0xFF, 0x03}));
  // Four bits after a valid FCS leave 36 bits before stuffing, which is not a whole number of
  // octets.
  ragged.insert(ragged.end(), {1, 0, 1, 1});
  std::vector<int> aborted = FrameBits({0xFF, 0x03, 0x55});
  aborted.insert(aborted.end(), {1, 1, 1, 1, 1, 1, 1, 1});
  Frame badFcs = good;
  // Flips one bit of the FCS itself and leaves the data intact.
  badFcs.back() ^= 0x40;
  // These two sit on either side of the size limit, FCS included: 509 + 2 = 511 octets are still
  // delivered, while 510 + 2 = 512 are dropped without any report.
  Frame longest = WithFcs(Frame(509, 0x5A));
  Frame tooLong = WithFcs(Frame(510, 0x5A));

  struct Case {
    const char* name;
    std::vector<int> bits;
    std::vector<Frame> frames;  // handed up good; the good frame follows every case
    // Separates frames reported as bad from those dropped silently. A case with no good frames and
    // a count of 0 expects the callback not to run for it at all.
    size_t bad;                 // handed up bad before it
  };
  const std::vector<Case> cases = {
      {"two octets", Flagged(FrameBits({0xFF, 0x03})), {}, 0},
      {"two octets that are an FCS", Flagged(FrameBits(WithFcs({}))), {}, 0},
      {"one octet", Flagged(FrameBits({0xFF})), {}, 0},
      {"bad FCS", Flagged(FrameBits(badFcs)), {}, 1},
      {"bits left over", Flagged(ragged), {}, 1},
      {"abort", Flagged(aborted), {}, 1},
      {"511 octets", Flagged(FrameBits(longest)), {longest}, 0},
      {"512 octets", Flagged(FrameBits(tooLong)), {}, 0},
      {"only ones", std::vector<int>(4000, 1), {}, 0},
      {"only zeros", std::vector<int>(4000, 0), {}, 0},
  };
  for (const Case& c : cases) {
    Received got;
    RefPtr<HdlcDecoderStream> decoder(new (MORVANE_HERE) HdlcDecoderStream(&Received::Take, &got));
    std::vector<int> bits = c.bits;
    const std::vector<int> tail = Flagged(FrameBits(good));
    bits.insert(bits.end(), tail.begin(), tail.end());
    while (bits.size() % 8) bits.push_back(1);
    const std::vector<uint8_t> line = BytesOf(bits);
    decoder->WriteData(line.data(), line.size(), false);
    std::vector<Frame> goodFrames;
    size_t bad = 0;
    for (size_t i = 0; i < got.frames.size(); ++i) {
      // Applies to bad frames as well: nothing of two octets or fewer may reach the callback, even
      // if those two are a valid FCS.
      EXPECT_GT(got.frames[i].size(), 2u) << c.name;
      if (got.bad[i]) {
        ++bad;
      } else {
        goodFrames.push_back(got.frames[i]);
      }
    }
    std::vector<Frame> want = c.frames;
    want.push_back(good);
    EXPECT_EQ(goodFrames, want) << c.name;
    EXPECT_EQ(bad, c.bad) << c.name;
  }
}

TEST_F(HdlcStreamTest, FinalWriteStartsAfresh) {
  Received got;
  RefPtr<HdlcDecoderStream> decoder(new (MORVANE_HERE) HdlcDecoderStream(&Received::Take, &got));
  const Frame frame = WithFcs({0xFF, 0x13, 0x80, 0x11});
  std::vector<int> bits = Flagged(FrameBits(frame));
  const std::vector<uint8_t> line = BytesOf(bits);
  const size_t half = line.size() / 2;
  // The first half holds the opening flags and the start of the frame. Because the write is final,
  // the decoder forgets that start, and the second half then begins without an opening flag. So
  // the two halves must not join into a frame.
  decoder->WriteData(line.data(), half, true);
  decoder->WriteData(line.data() + half, line.size() - half, false);
  EXPECT_TRUE(got.frames.empty());
  // The whole line gives exactly one frame, so nothing left from the halves leaks into it.
  decoder->WriteData(line.data(), line.size(), true);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0], frame);
}

// ---------------------------------------------------------------------------
// Byte source and sink

struct Script {
  // Each reply is a return code with its bytes: 1 delivers bytes, 2 means none yet, and 0, given
  // once the list is used up, means the end.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> replies;
  size_t next = 0;
  static uint32_t Source(void* owner, uint8_t* buffer, uint32_t* length) {
    auto* s = static_cast<Script*>(owner);
    if (s->next == s->replies.size()) return 0;
    const auto& [reply, bytes] = s->replies[s->next++];
    // The length works both ways: on entry it is the room in the buffer, on return the number of
    // bytes placed there.
    EXPECT_EQ(*length, 512u);
    std::copy(bytes.begin(), bytes.end(), buffer);
    *length = static_cast<uint32_t>(bytes.size());
    return reply;
  }
};

TEST_F(HdlcStreamTest, ByteSourceCopiesFillsWithOnesWhenEmptyAndEnds) {
  Script script{{{1, {1, 2, 3}}, {2, {}}, {1, std::vector<uint8_t>(512, 9)}}};
  RefPtr<ByteSourceStream> source(new (MORVANE_HERE) ByteSourceStream(&Script::Source, &script));
  std::vector<uint8_t> buffer(8);
  ASSERT_EQ(source->ReadData(buffer.data(), 8), 8u);  // three bytes, then "none yet"
  EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  std::vector<uint8_t> rest(600);
  // Asks for more than the 512 bytes left, so the read must run into the end and come back short.
  // The first byte is already a 9, so the filling with ones did not carry over from the read
  // before.
  ASSERT_EQ(source->ReadData(rest.data(), rest.size()), 512u);
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.begin() + 512), std::vector<uint8_t>(512, 9));
  EXPECT_TRUE(source->Ended());
  EXPECT_EQ(source->ReadData(rest.data(), rest.size()), 0u);
}

TEST_F(HdlcStreamTest, ByteSinkPassesFullBlocksAndTheFinalPart) {
  std::vector<std::vector<uint8_t>> blocks;
  RefPtr<ByteSinkStream> sink(new (MORVANE_HERE) ByteSinkStream(
      [](void* owner, const uint8_t* block, uint32_t length) {
        static_cast<std::vector<std::vector<uint8_t>>*>(owner)->emplace_back(block, block + length);
      },
      &blocks));
  std::vector<uint8_t> data(1300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // 700 bytes give one block of 512 and leave 188 waiting. The next 600 make 788: another block of
  // 512, then 276 that go out only because that write is final.
  sink->WriteData(data.data(), 700, false);
  ASSERT_EQ(blocks.size(), 1u);
  sink->WriteData(data.data() + 700, 600, true);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].size(), 512u);
  EXPECT_EQ(blocks[1].size(), 512u);
  EXPECT_EQ(blocks[2].size(), 276u);
  std::vector<uint8_t> joined;
  for (const auto& b : blocks) joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(joined, data);
}

// ---------------------------------------------------------------------------
// ModemStream's byte buffers

class Probe : public ModemStream {
 public:
  // The using lines below make ModemStream's byte calls public, so that the test can drive them
  // directly.
  explicit Probe(DataStream* stream) : ModemStream(nullptr, nullptr, stream, "Probe") {}
  using ModemStream::Flush;
  using ModemStream::NextByte;
  using ModemStream::PutByte;
  using ModemStream::WriteByte;
};

// The stream at the other end of the probe. It logs each write with its final flag and the size of
// every read request, and supplies the values 0 to 39 before running dry.
class Recorder : public DataStream {
 public:
  Recorder() : DataStream("Recorder") {}
  void WriteData(const uint8_t* bytes, size_t count, bool final) override {
    writes.push_back({std::vector<uint8_t>(bytes, bytes + count), final});
  }
  size_t ReadData(uint8_t* buffer, size_t count) override {
    asked.push_back(count);
    const size_t n = std::min(count, left);
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(next++);
    left -= n;
    return n;
  }
  std::vector<std::pair<std::vector<uint8_t>, bool>> writes;
  std::vector<size_t> asked;
  size_t left = 40;
  int next = 0;
};

TEST_F(HdlcStreamTest, ModemStreamAsksForThirtyTwoBytesAndCollectsThirtyTwo) {
  RefPtr<Recorder> recorder(new (MORVANE_HERE) Recorder);
  RefPtr<Probe> probe(new (MORVANE_HERE) Probe(recorder.get()));
  // One reference is the test's own and the other is held by the probe.
  EXPECT_EQ(recorder->RefCount(), 2);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(probe->NextByte(), i);
  EXPECT_EQ(probe->NextByte(), ModemStream::kNoByte);
  // The first request gives 32 bytes and the second only 8. The 41st NextByte causes the third,
  // which gives nothing and so returns kNoByte.
  EXPECT_EQ(recorder->asked, (std::vector<size_t>{32, 32, 32}));

  for (int i = 0; i < 40; ++i) probe->PutByte(static_cast<uint8_t>(i));
  ASSERT_EQ(recorder->writes.size(), 1u);
  EXPECT_EQ(recorder->writes[0].first.size(), 32u);
  EXPECT_FALSE(recorder->writes[0].second);
  // WriteByte does not wait behind the eight bytes still collected from PutByte. It reaches the
  // recorder ahead of them, and Flush then sends those eight as the final write.
  probe->WriteByte(0xAB);
  probe->Flush();
  ASSERT_EQ(recorder->writes.size(), 3u);
  EXPECT_EQ(recorder->writes[1].first, std::vector<uint8_t>{0xAB});
  EXPECT_EQ(recorder->writes[2].first, (std::vector<uint8_t>{32, 33, 34, 35, 36, 37, 38, 39}));
  EXPECT_TRUE(recorder->writes[2].second);

  uint8_t out[5];
  EXPECT_EQ(probe->ReadData(out, 5), 5u);
  // The probe answers reads itself with 0xAA, a value the recorder never supplies.
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
  // Destroying the probe must give back its reference to the recorder.
  probe.Reset();
  EXPECT_EQ(recorder->RefCount(), 1);
}

TEST_F(HdlcStreamTest, StreamBlocks) {
  RefPtr<StreamBlock> copy(StreamBlock::CreateCopy(nullptr, reinterpret_cast<const uint8_t*>("abc"), 3, 0));
  ASSERT_TRUE(copy);
  // Compared by explicit length, since only three bytes were copied, without the terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->Data()), 3), "abc");
  RefPtr<StreamBlock> filled(StreamBlock::CreateFilled(nullptr, 0, 200, StreamBlock::kTrainingCheck));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->Length(), 200u);
  EXPECT_EQ(filled->GetTag(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(filled->Data(), filled->Data() + 200), std::vector<uint8_t>(200, 0));
  RefPtr<StreamBlock> empty(StreamBlock::Create(nullptr, 0, 2));
  ASSERT_TRUE(empty);
  // A length of zero still gives a real block, not a null pointer.
  EXPECT_EQ(empty->Length(), 0u);
}

}  // namespace
}  // namespace morvane
