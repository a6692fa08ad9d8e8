// ctest-labels: tarnel
// The remote CAPI frame decoder apart from any socket: frames cut at every
// byte, several frames in one read, zero-length frames, and hostile headers
// whose length the body buffer cannot hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnel/netframe.h"

namespace {

using tarnel::NetFrameDecoder;
using Bytes = std::vector<uint8_t>;

Bytes Frame(uint32_t type, const Bytes& payload, uint32_t length) {
  Bytes f(8);
  tarnel::StoreU32(f.data(), type);
  tarnel::StoreU32(f.data() + 4, length);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
Bytes Frame(uint32_t type, const Bytes& payload) { return Frame(type, payload, uint32_t(payload.size())); }

struct Seen {
  uint32_t type;
  Bytes payload;
  bool operator==(const Seen&) const = default;
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once).
std::vector<Seen> Decode(const Bytes& stream, size_t piece, bool* ok) {
  NetFrameDecoder d;
  std::vector<Seen> seen;
  *ok = true;
  size_t step = piece == 0 ? stream.size() : piece;
  for (size_t at = 0; at < stream.size() && *ok; at += step) {
    size_t n = std::min(step, stream.size() - at);
    *ok = d.Feed(stream.data() + at, n, [&](uint32_t type, const uint8_t* p, uint32_t len) {
      seen.push_back({type, Bytes(p, p + len)});
    });
  }
  return seen;
}

TEST(NetFrameDecoder, FramesCutAnywhereDecodeAlike) {
  Bytes stream;
  for (const Bytes& f : {Frame(6, {1, 2, 3}), Frame(8, {}), Frame(3, Bytes(300, 0xAB)), Frame(12, {9})})
    stream.insert(stream.end(), f.begin(), f.end());
  bool ok = false;
  std::vector<Seen> whole = Decode(stream, 0, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0], (Seen{6, {1, 2, 3}}));
  EXPECT_EQ(whole[1], (Seen{8, {}}));
  EXPECT_EQ(whole[2].payload.size(), 300u);
  for (size_t piece : {1u, 2u, 3u, 7u, 8u, 9u, 13u}) {
    EXPECT_EQ(Decode(stream, piece, &ok), whole) << "pieces of " << piece;
    EXPECT_TRUE(ok);
  }
}

TEST(NetFrameDecoder, AsksOnlyForTheBytesOfTheFrameInProgress) {
  NetFrameDecoder d;
  EXPECT_EQ(d.Missing(), 8u);
  Bytes f = Frame(6, {1, 2, 3, 4, 5});
  std::copy(f.begin(), f.begin() + 8, d.WritePointer());
  EXPECT_EQ(d.Advance(8), NetFrameDecoder::Status::NeedMore);
  EXPECT_EQ(d.Missing(), 5u);  // the next frame's bytes stay in the socket
  std::copy(f.begin() + 8, f.end(), d.WritePointer());
  EXPECT_EQ(d.Advance(5), NetFrameDecoder::Status::Frame);
  d.Next();
  EXPECT_EQ(d.Missing(), 8u);
}

// Hostile headers: the length field decides alone whether a body is read.
TEST(NetFrameDecoder, HostileLengths) {
  struct Case {
    uint32_t length;
    bool accepted;
  } cases[] = {
      {0, true},           {1, true},           {8191, true},        {8192, true},
      {8193, false},       {0x10000, false},    {0x7FFFFFFF, false}, {0x80000000u, false},
      {0xFFFFFFF8u, false}, {0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    NetFrameDecoder d;
    Bytes header = Frame(3, {}, c.length);
    std::copy(header.begin(), header.end(), d.WritePointer());
    NetFrameDecoder::Status s = d.Advance(8);
    if (!c.accepted) {
      EXPECT_EQ(s, NetFrameDecoder::Status::Oversized) << c.length;
      // Nothing more is taken once the stream is broken.
      EXPECT_EQ(d.Advance(1), NetFrameDecoder::Status::Oversized);
      continue;
    }
    if (c.length == 0) {
      EXPECT_EQ(s, NetFrameDecoder::Status::Frame);
    } else {
      EXPECT_EQ(s, NetFrameDecoder::Status::NeedMore) << c.length;
      EXPECT_EQ(d.Missing(), c.length);
    }
  }
}

TEST(NetFrameDecoder, HalfHeaderHeldOpenDeliversNothing) {
  bool ok = false;
  Bytes f = Frame(6, {});
  f.resize(5);
  EXPECT_TRUE(Decode(f, 1, &ok).empty());
  EXPECT_TRUE(ok);
}

}  // namespace
