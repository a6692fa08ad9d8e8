// ctest-labels: capi channel mainroad
// B2Trans, the transparent layer-2 object: its machine as a table (state,
// input, what the channel and the user are sent, state after), the data
// path over two channels wired back to back with HDLC and with transparent
// framing, frames with a bad status, and creation on a busy channel.
#include "morvane/bchannel/b2trans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/core/packet.h"
#include "tests/signalling/signalling_env.h"

namespace morvane {
namespace {

using testing::FakePlci;

struct Seen {
  uint16_t code;
  uint16_t packetFlags;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) { return out << "{" << s.code << ", " << s.packetFlags << "}"; }

// What a layer object was sent, in order.
class Recorder : public LayerObject {
 public:
  Recorder() : RefObject("Recorder"), LayerObject("Recorder", 0, 0) {}
  void MessageProc(Message* message) override {
    seen.push_back({message->code, message->packet ? message->packet->Flags() : uint16_t(0)});
    if (message->packet && message->code == MSG_DATA_IND) {
      const Packet* p = message->packet;
      received.emplace_back(p->Data(), p->Data() + p->Length());
    }
  }
  std::vector<Seen> Take() { return std::exchange(seen, {}); }
  std::vector<Seen> seen;
  std::vector<std::vector<uint8_t>> received;
};

// A channel that only records what its user asks of it, by a message or
// by a call (a request taken at once comes as Activate or Deactivate).
class ProbeChannel : public PhysicalLayer {
 public:
  explicit ProbeChannel(Controller* line) : RefObject("ProbeChannel"), PhysicalLayer("ProbeChannel", line, 0, 0) {}
  void MessageProc(Message* message) override {
    seen.push_back({message->code, message->packet ? message->packet->Flags() : uint16_t(0)});
  }
  void Activate() override { seen.push_back({MSG_CONNECT_REQ, 0}); }
  void Deactivate() override { seen.push_back({MSG_DISCONNECT_REQ, 0}); }
  std::vector<Seen> Take() { return std::exchange(seen, {}); }
  std::vector<Seen> seen;
};

class B2TransTest : public testing::SignallingTest {
 protected:
  void SetUp() override {
    testing::SignallingTest::SetUp();
    InstallB2Trans();
    line = MakeLine({});
  }
  void TearDown() override {
    ASSERT_TRUE(RunWorkerUntilIdle());
    line.Reset();
    testing::SignallingTest::TearDown();
  }

  // A B2Trans over `channel` built for a PLCI with this B protocol.
  RefPtr<B2Trans> Make(PhysicalLayer* channel, uint16_t mode, uint16_t b1, uint16_t b2, uint16_t blockSize = 64) {
    BProtocol protocol;
    protocol.SetDefault();
    protocol.b1Protocol = b1;
    protocol.b2Protocol = b2;
    RefPtr<FakePlci> plci(new (MORVANE_HERE) FakePlci(line.get(), &protocol));
    ObjectOrInfo result = 0;
    testing::AsPlci(plci.get(), [&] { result = B2Trans::Create(channel, mode, 8, blockSize, b2 == 6); });
    return RefPtr<B2Trans>(ResultObject<B2Trans>(result));
  }

  static RefPtr<Packet> Bytes(const std::vector<uint8_t>& bytes, uint16_t status = kReceiveGood) {
    RefPtr<Packet> packet(MakePacket(nullptr, bytes.data(), bytes.size()));
    packet->SetInfo(status);
    return packet;
  }

  RefPtr<testing::SignallingLine> line;
};

// ---------------------------------------------------------------------------

enum Prep { kS0, kS1, kS2, kS3, kS4, kS5 };

// What a link in wait-for-request mode is posted to reach each state.
const std::vector<uint16_t> kPreps[] = {
    {MSG_CONNECT_REQ, MSG_DISCONNECT_IND}, {}, {MSG_CONNECT_REQ}, {MSG_CONNECT_IND},
    {MSG_CONNECT_REQ, MSG_CONNECT_IND},    {MSG_CONNECT_REQ, MSG_CONNECT_IND, MSG_DISCONNECT_REQ},
};

struct Row {
  Prep from;
  uint16_t input;
  uint16_t status;  // of a packet input
  bool deliverErrors;
  std::vector<uint16_t> toChannel;
  std::vector<Seen> toUser;
  uint8_t next;
};

TEST_F(B2TransTest, MachineByStateAndInput) {
  const uint16_t kDiscarded = kPacketDiscarded;
  const Row rows[] = {
      {kS0, MSG_CONNECT_REQ, 0, false, {MSG_CONNECT_REQ}, {}, 2},
      {kS1, MSG_CONNECT_REQ, 0, false, {MSG_CONNECT_REQ}, {}, 2},
      {kS3, MSG_CONNECT_REQ, 0, false, {}, {{MSG_CONNECT_IND, 0}}, 4},
      {kS4, MSG_CONNECT_REQ, 0, false, {}, {{MSG_CONNECT_IND, 0}}, 4},
      {kS5, MSG_CONNECT_REQ, 0, false, {MSG_CONNECT_REQ}, {}, 2},
      {kS0, MSG_CONNECT_IND, 0, false, {}, {{MSG_CONNECT_IND, 0}}, 4},
      {kS1, MSG_CONNECT_IND, 0, false, {}, {}, 3},
      {kS2, MSG_CONNECT_IND, 0, false, {}, {{MSG_CONNECT_IND, 0}}, 4},
      {kS5, MSG_CONNECT_IND, 0, false, {}, {}, 5},
      {kS2, MSG_DISCONNECT_REQ, 0, false, {MSG_DISCONNECT_REQ}, {{MSG_DISCONNECT_IND, 0}}, 5},
      {kS3, MSG_DISCONNECT_REQ, 0, false, {MSG_DISCONNECT_REQ}, {{MSG_DISCONNECT_IND, 0}}, 5},
      {kS4, MSG_DISCONNECT_REQ, 0, false, {MSG_DISCONNECT_REQ}, {{MSG_DISCONNECT_IND, 0}}, 5},
      {kS0, MSG_DISCONNECT_REQ, 0, false, {}, {}, 0},
      {kS2, MSG_DISCONNECT_IND, 0, false, {}, {{MSG_DISCONNECT_IND, 0}}, 0},
      {kS3, MSG_DISCONNECT_IND, 0, false, {}, {}, 0},
      {kS4, MSG_DISCONNECT_IND, 0, false, {}, {{MSG_DISCONNECT_IND, 0}}, 0},
      {kS5, MSG_DISCONNECT_IND, 0, false, {}, {}, 0},
      {kS4, MSG_DATA_REQ, 0, false, {MSG_DATA_REQ}, {}, 4},
      // Not connected: the block comes back marked as not sent.
      {kS2, MSG_DATA_REQ, 0, false, {}, {{MSG_DATA_CONF, kDiscarded}}, 2},
      {kS5, MSG_DATA_REQ, 0, false, {}, {{MSG_DATA_CONF, kDiscarded}}, 5},
      {kS1, MSG_DATA_CONF, 0, false, {}, {{MSG_DATA_CONF, 0}}, 1},
      {kS5, MSG_DATA_CONF, 0, false, {}, {{MSG_DATA_CONF, 0}}, 5},
      {kS4, MSG_DATA_IND, kReceiveGood, false, {}, {{MSG_DATA_IND, 0}}, 4},
      {kS4, MSG_DATA_IND, kReceiveCrcError, false, {}, {}, 4},
      {kS4, MSG_DATA_IND, kReceiveCrcError, true, {}, {{MSG_DATA_IND, 0}}, 4},
      {kS3, MSG_DATA_IND, kReceiveGood, false, {}, {}, 3},
      {kS4, MSG_CONNECT_CONF, 0, false, {}, {}, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "from " << int(r.from) << " input " << r.input);
    RefPtr<ProbeChannel> channel(new (MORVANE_HERE) ProbeChannel(line.get()));
    RefPtr<B2Trans> link = Make(channel.get(), 1, 0, r.deliverErrors ? 6 : 1);
    ASSERT_NE(link, nullptr);
    RefPtr<Recorder> user(new (MORVANE_HERE) Recorder());
    link->SetUser(user.get());
    for (uint16_t code : kPreps[r.from]) PostMessage(link.get(), nullptr, code, 0);
    ASSERT_TRUE(RunWorkerUntilIdle());
    channel->Take();
    user->Take();
    if (r.input == MSG_DATA_REQ || r.input == MSG_DATA_CONF || r.input == MSG_DATA_IND) {
      PostPacket(link.get(), nullptr, r.input, Bytes({1, 2, 3}, r.status).get());
    } else {
      PostMessage(link.get(), nullptr, r.input, 0x3301);
    }
    ASSERT_TRUE(RunWorkerUntilIdle());
    std::vector<uint16_t> toChannel;
    for (const Seen& s : channel->Take()) toChannel.push_back(s.code);
    EXPECT_EQ(toChannel, r.toChannel);
    EXPECT_EQ(user->Take(), r.toUser);
    EXPECT_EQ(link->State(), r.next);
    link->SetUser(nullptr);
  }
}

// A request by a call runs at once unless something posted to its receiver
// (the link, or the channel the link asks on) still waits: then it goes
// behind that, and the user and the channel see what the posts alone would
// have shown them.
TEST_F(B2TransTest, RequestsRunAtOnceUnlessSomethingWaitsForTheirReceiver) {
  enum Waits { kNothing, kLinkWaits, kChannelWaits };
  constexpr uint16_t kOther = 0x77;  // anything the channel is posted
  struct Case {
    const char* name;
    Prep from;
    Waits waits;
    uint16_t waiting;  // the code posted to that receiver before the request
    uint16_t request;
    std::vector<uint16_t> atOnce;     // what the channel took before the worker ran
    std::vector<uint16_t> toChannel;  // all it took, in order
    std::vector<Seen> toUser;
    uint8_t next;
  };
  const Case cases[] = {
      {"ConnectAtOnce", kS1, kNothing, 0, MSG_CONNECT_REQ, {MSG_CONNECT_REQ}, {MSG_CONNECT_REQ}, {}, 2},
      {"ReleaseAtOnce", kS4, kNothing, 0, MSG_DISCONNECT_REQ, {MSG_DISCONNECT_REQ}, {MSG_DISCONNECT_REQ},
       {{MSG_DISCONNECT_IND, 0}}, 5},
      // The line came up first: the user hears it before the release.
      {"ReleaseBehindLineUp", kS2, kLinkWaits, MSG_CONNECT_IND, MSG_DISCONNECT_REQ, {}, {MSG_DISCONNECT_REQ},
       {{MSG_CONNECT_IND, 0}, {MSG_DISCONNECT_IND, 0}}, 5},
      // The line went first: the request asks the channel again instead of
      // reporting a link that is gone.
      {"ConnectBehindLineDown", kS4, kLinkWaits, MSG_DISCONNECT_IND, MSG_CONNECT_REQ, {}, {MSG_CONNECT_REQ},
       {{MSG_DISCONNECT_IND, 0}}, 2},
      {"ConnectBehindChannelQueue", kS1, kChannelWaits, kOther, MSG_CONNECT_REQ, {}, {kOther, MSG_CONNECT_REQ}, {},
       2},
      {"ReleaseBehindChannelQueue", kS4, kChannelWaits, kOther, MSG_DISCONNECT_REQ, {},
       {kOther, MSG_DISCONNECT_REQ}, {{MSG_DISCONNECT_IND, 0}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<ProbeChannel> channel(new (MORVANE_HERE) ProbeChannel(line.get()));
    RefPtr<B2Trans> link = Make(channel.get(), 1, 0, 1);
    ASSERT_NE(link, nullptr);
    RefPtr<Recorder> user(new (MORVANE_HERE) Recorder());
    link->SetUser(user.get());
    for (uint16_t code : kPreps[c.from]) PostMessage(link.get(), nullptr, code, 0);
    ASSERT_TRUE(RunWorkerUntilIdle());
    channel->Take();
    user->Take();
    if (c.waits == kLinkWaits) PostMessage(link.get(), channel.get(), c.waiting, 0);
    if (c.waits == kChannelWaits) PostMessage(channel.get(), nullptr, c.waiting, 0);
    link->Request(user.get(), c.request);
    std::vector<uint16_t> atOnce;
    for (const Seen& s : channel->seen) atOnce.push_back(s.code);
    EXPECT_EQ(atOnce, c.atOnce);
    ASSERT_TRUE(RunWorkerUntilIdle());
    std::vector<uint16_t> toChannel;
    for (const Seen& s : channel->Take()) toChannel.push_back(s.code);
    EXPECT_EQ(toChannel, c.toChannel);
    EXPECT_EQ(user->Take(), c.toUser);
    EXPECT_EQ(link->State(), c.next);
    link->SetUser(nullptr);
  }
}

TEST_F(B2TransTest, ImmediateModeAsksForTheLinkAsSoonAsAUserIsBound) {
  RefPtr<ProbeChannel> channel(new (MORVANE_HERE) ProbeChannel(line.get()));
  RefPtr<B2Trans> link = Make(channel.get(), 0, 0, 1);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->State(), B2Trans::kIdle);
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder());
  link->SetUser(user.get());
  EXPECT_EQ(link->State(), B2Trans::kConnecting);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(channel->Take(), (std::vector<Seen>{{MSG_CONNECT_REQ, 0}}));
  link->SetUser(nullptr);
}

TEST_F(B2TransTest, BusyChannelIsRefusedAndAGoneObjectFreesIt) {
  RefPtr<VirtualChannel> channel(new (MORVANE_HERE) VirtualChannel(line.get()));
  RefPtr<B2Trans> first = Make(channel.get(), 1, 0, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(channel->User(), first.get());
  EXPECT_NE(channel->GetDataHandler(), nullptr);
  BProtocol protocol;
  protocol.SetDefault();
  RefPtr<FakePlci> plci(new (MORVANE_HERE) FakePlci(line.get(), &protocol));
  testing::AsPlci(plci.get(), [&] { EXPECT_EQ(B2Trans::Create(channel.get(), 1, 8, 64, false), 0x2001u); });
  first.Reset();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(channel->User(), nullptr);
  EXPECT_EQ(channel->Openers(), 0u);
  EXPECT_NE(Make(channel.get(), 1, 0, 1), nullptr);
}

// ---------------------------------------------------------------------------
// The data path over two channels wired back to back

class B2TransPathTest : public B2TransTest {
 protected:
  struct Side {
    RefPtr<VirtualChannel> channel;
    RefPtr<B2Trans> link;
    RefPtr<Recorder> user;
  };

  Side Open(uint16_t b1, uint16_t b2, uint16_t blockSize) {
    Side s;
    s.channel = new (MORVANE_HERE) VirtualChannel(line.get());
    s.link = Make(s.channel.get(), 0, b1, b2, blockSize);
    s.user = new (MORVANE_HERE) Recorder();
    s.link->SetUser(s.user.get());
    return s;
  }
  static void Close(Side& s) {
    s.link->SetUser(nullptr);
    s.link.Reset();
    s.channel.Reset();
  }

  // Moves what each side sends to the other until nothing moves.
  static void Pump(Side& a, Side& b) {
    for (bool moved = true; moved;) {
      const bool there = Move(a, b);
      const bool back = Move(b, a);
      moved = there || back;
      RunWorkerUntilIdle();
    }
  }
  static bool Move(Side& from, Side& to) {
    uint8_t block[128];
    LineBlock line{block, sizeof block, 0};
    const uint16_t n = from.channel->ReadTx(&line);
    if (n) to.channel->QueueRx(block, n, 0);
    return n != 0;
  }
};

TEST_F(B2TransPathTest, HdlcFramesArriveWholeAndEachIsConfirmed) {
  Side a = Open(0, 1, 512);
  Side b = Open(0, 1, 512);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(a.user->Take(), (std::vector<Seen>{{MSG_CONNECT_IND, 0}}));
  EXPECT_EQ(b.user->Take(), (std::vector<Seen>{{MSG_CONNECT_IND, 0}}));
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t length : {1u, 2u, 3u, 100u, 512u, 0x7Eu}) {
    std::vector<uint8_t> frame(length);
    for (auto& byte : frame) byte = uint8_t(random());
    if (length == 0x7E) std::fill(frame.begin(), frame.end(), 0x7E);  // flags inside the data
    frames.push_back(frame);
    PostPacket(a.link.get(), a.user.get(), MSG_DATA_REQ, Bytes(frame).get());
  }
  ASSERT_TRUE(RunWorkerUntilIdle());
  Pump(a, b);
  EXPECT_EQ(b.user->received, frames);
  EXPECT_EQ(a.user->Take(), std::vector<Seen>(frames.size(), {MSG_DATA_CONF, 0}));
  Close(a);
  Close(b);
}

TEST_F(B2TransPathTest, TransparentFramingDeliversTheStreamInBlocks) {
  Side a = Open(1, 1, 32);
  Side b = Open(1, 1, 32);
  ASSERT_TRUE(RunWorkerUntilIdle());
  std::vector<uint8_t> stream(96);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7);
  // Packets that do not follow the block size: the stream is what counts.
  PostPacket(a.link.get(), a.user.get(), MSG_DATA_REQ,
             Bytes(std::vector<uint8_t>(stream.begin(), stream.begin() + 50)).get());
  PostPacket(a.link.get(), a.user.get(), MSG_DATA_REQ,
             Bytes(std::vector<uint8_t>(stream.begin() + 50, stream.end())).get());
  ASSERT_TRUE(RunWorkerUntilIdle());
  Pump(a, b);
  ASSERT_EQ(b.user->received.size(), 3u);
  std::vector<uint8_t> joined;
  for (const auto& block : b.user->received) {
    EXPECT_EQ(block.size(), 32u);
    joined.insert(joined.end(), block.begin(), block.end());
  }
  EXPECT_EQ(joined, stream);
  Close(a);
  Close(b);
}

TEST_F(B2TransPathTest, FramesWithAnErrorReachOnlyTheErrorTolerantProtocol) {
  for (uint16_t b2 : {uint16_t(1), uint16_t(6)}) {
    SCOPED_TRACE(b2);
    Side a = Open(0, b2, 64);
    ASSERT_TRUE(RunWorkerUntilIdle());
    a.user->Take();
    const uint8_t frame[4] = {9, 8, 7, 6};
    a.channel->ReceiveData(frame, sizeof frame, kReceiveCrcError);
    a.channel->ReceiveData(frame, sizeof frame, kReceiveGood);
    ASSERT_TRUE(RunWorkerUntilIdle());
    EXPECT_EQ(a.user->received.size(), b2 == 6 ? 2u : 1u);
    Close(a);
  }
}

}  // namespace
}  // namespace morvane
