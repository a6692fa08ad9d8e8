// ctest-labels: x75 loopback
// ISO 8208 over X.75 between two CAPI 2.0 applications on the loopback
// lines: three virtual calls at once on one link, each carrying 100 KB of
// random data each way in order and whole, on logical channels 1, 2 and 3;
// clearing the last call releases the link; a fourth call finding no free
// channel is refused without a call request on channel 0.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "morvane/bchannel/iso8208.h"
#include "tests/bchannel/x75_loopback_env.h"

namespace morvane {
namespace {

using namespace x75test;

// One application's ends of several B3 connections: random blocks on each
// while its window lets it, every message checked and answered.
class Streams {
 public:
  explicit Streams(Application20* app) : app_(app) {}

  void Add(uint32_t ncci, std::vector<uint8_t> data) { streams_[ncci].data = std::move(data); }

  void Step() {
    for (const Fetched& f : FetchAll(app_)) {
      auto it = streams_.find(f.Address());
      ASSERT_NE(it, streams_.end()) << "message 0x" << std::hex << f.Command() << " for another NCCI";
      Stream& s = it->second;
      if (f.Command() == kDataB3Conf) {
        ASSERT_EQ(f.Word(14), 0) << "DATA_B3_CONF Info";
        ASSERT_EQ(s.outstanding.erase(f.Word(12)), 1u) << "a confirmation for a handle not outstanding";
      } else if (f.Command() == kDataB3Ind) {
        const DataInd ind = ReadDataInd(f);
        s.received.insert(s.received.end(), ind.data, ind.data + ind.length);
        ASSERT_EQ(Put(app_, DataB3Resp(app_->ApplId(), 1, f.Address(), ind.handle)), 0);
      } else {
        others_.push_back(f.Command());
      }
    }
    for (auto& [ncci, s] : streams_) {
      while (s.outstanding.size() < 7 && s.sent < s.data.size()) {
        const uint16_t length = uint16_t(std::min<size_t>(1 + random_() % 512, s.data.size() - s.sent));
        const uint16_t handle = s.nextHandle++;
        s.outstanding.insert(handle);
        ASSERT_EQ(Put(app_, DataB3Req(app_->ApplId(), handle, ncci, s.data.data() + s.sent, length, handle, 0)), 0);
        s.sent += length;
      }
    }
  }
  bool Done() const {
    for (const auto& [ncci, s] : streams_)
      if (s.sent < s.data.size() || !s.outstanding.empty()) return false;
    return true;
  }
  const std::vector<uint8_t>& Data(uint32_t ncci) const { return streams_.at(ncci).data; }
  const std::vector<uint8_t>& Received(uint32_t ncci) const { return streams_.at(ncci).received; }
  const std::vector<uint16_t>& Others() const { return others_; }

 private:
  struct Stream {
    std::vector<uint8_t> data;
    size_t sent = 0;
    uint16_t nextHandle = 0;
    std::set<uint16_t> outstanding;
    std::vector<uint8_t> received;
  };
  Application20* app_;
  std::map<uint32_t, Stream> streams_;
  std::vector<uint16_t> others_;
  std::mt19937 random_{7};
};

class IsoOverLoopback : public X75LoopbackTest {};

TEST_F(IsoOverLoopback, ThreeVirtualCallsAtOnceCarry100KbEachWayEach) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // Outgoing channels 1 to 3 only.
  const Bytes config = IsoConfig({0, 0, 1, 3, 0, 0, 8, 2});
  Pair p = ConnectX75(2, {}, config);
  ASSERT_NE(p.ncciA, 0u);
  std::vector<std::pair<uint32_t, uint32_t>> calls{{p.ncciA, p.ncciB}};
  for (int more = 0; more < 2; ++more) {
    calls.push_back(AddB3(p));
    ASSERT_NE(calls.back().first, 0u);
  }
  BDispatchISO* dispatcherA = BDispatchISO::Registered(ChannelOf(p.plciA));
  BDispatchISO* dispatcherB = BDispatchISO::Registered(ChannelOf(p.plciB));
  ASSERT_NE(dispatcherA, nullptr);
  ASSERT_NE(dispatcherB, nullptr);
  for (uint16_t channel : {1, 2, 3}) {
    EXPECT_TRUE(dispatcherA->ChannelAllocated(channel)) << channel;
    ASSERT_NE(dispatcherB->CallOn(channel), nullptr) << channel;
    EXPECT_EQ(dispatcherB->CallOn(channel)->State(), BCallRefISO::kData);
  }

  // A fourth finds every outgoing channel taken: refused at once.
  ASSERT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 7, p.plciA->Address())), 0);
  const std::vector<Fetched> refused = FetchAll(p.a);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Command(), kConnectB3Conf);
  EXPECT_EQ(refused[0].Word(12), 0x2004);
  EXPECT_EQ(dispatcherA->Calls(), 3u);

  Streams a(p.a), b(p.b);
  uint32_t seed = 60;
  for (const auto& [ncciA, ncciB] : calls) {
    a.Add(ncciA, RandomBytes(100 * 1024, seed++));
    b.Add(ncciB, RandomBytes(100 * 1024, seed++));
  }
  const auto arrived = [&] {
    for (const auto& [ncciA, ncciB] : calls)
      if (b.Received(ncciB).size() < a.Data(ncciA).size() || a.Received(ncciA).size() < b.Data(ncciB).size())
        return false;
    return true;
  };
  for (int step = 0; step < 200000 && !(a.Done() && b.Done() && arrived()); ++step) {
    a.Step();
    b.Step();
    ASSERT_FALSE(HasFatalFailure());
    AdvanceClockAndRun(20);
  }
  for (const auto& [ncciA, ncciB] : calls) {
    EXPECT_TRUE(b.Received(ncciB) == a.Data(ncciA));
    EXPECT_TRUE(a.Received(ncciA) == b.Data(ncciB));
  }
  EXPECT_TRUE(a.Others().empty());
  EXPECT_TRUE(b.Others().empty());

  // Clearing the calls one by one: the link goes with the last.
  for (const auto& [ncciA, ncciB] : calls) {
    ASSERT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kDisconnectB3Req, 3, ncciA)), 0);
    for (Application20* app : {p.a, p.b}) {
      const std::vector<Fetched> got = AwaitCommand(app, kDisconnectB3Ind);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().Word(12), 0) << "reason";
      ASSERT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectB3Resp, 1, got.back().Address())), 0);
    }
  }
  AdvanceClockAndRun(2000);
  EXPECT_EQ(LinkOf(p.plciA)->State(), 3) << "the link is released, the channel stays up";
  Clear(p.a, p.plciA->Address());
  Clear(p.b, p.plciB->Address());
}

// Values that index the link's window or the channel map are refused when
// the B3 connection is asked for, with the CAPI Info of the layer they
// belong to.
TEST_F(IsoOverLoopback, OutOfBoundsConfigurationsAreRefused) {
  struct Case {
    const char* name;
    uint16_t b3;
    Bytes b2Config;
    Bytes b3Config;
    uint16_t info;
  };
  const Case cases[] = {
      {"X.75 window 8", 0, {0x03, 0x01, 0x08, 0x08, 0x00}, {}, 0x3005},
      {"X.75 window 0", 1, {0x03, 0x01, 0x08, 0x00, 0x00}, {}, 0x3005},
      {"two-way channels up to 4096", 2, {}, IsoConfig({0, 0, 1, 4096, 0, 0, 8, 2}), 0x3006},
      {"outgoing range reversed", 2, {}, IsoConfig({0, 0, 1, 1, 9, 5, 8, 2}), 0x3006},
      {"packet window 8", 2, {}, IsoConfig({0, 0, 1, 1, 0, 0, 8, 8}), 0x3006},
  };
  ASSERT_NO_FATAL_FAILURE(Build());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application20* app = Register(4, kWindow, kMaxLength);
    ASSERT_EQ(Put(app, ConnectReq(app->ApplId(), 1, user_->CapiNumber(), X75Protocol(c.b3, -1, c.b3Config, c.b2Config),
                                  AdditionalInfo(AllocatedChannelInfo(1)))),
              0);
    Settle();
    const std::vector<Fetched> up = FetchAll(app);
    ASSERT_EQ(Commands(up), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd}));
    const uint32_t plci = up[0].Address();
    ASSERT_EQ(Put(app, AddressAndStruct(app->ApplId(), kConnectB3Req, 2, plci)), 0);
    const std::vector<Fetched> conf = FetchAll(app);
    ASSERT_EQ(conf.size(), 1u);
    EXPECT_EQ(conf[0].Command(), kConnectB3Conf);
    EXPECT_EQ(conf[0].Word(12), c.info);
    Clear(app, plci);
    Unregister(app);
  }
}

// CALL ACCEPTED returns the packet size and window the accepting call runs
// with: the far end's facilities where it named valid ones, else the
// accepting application's block length (512 octets: code 9) and the B3
// window. The caller takes them from the CALL ACCEPTED it receives.
TEST_F(IsoOverLoopback, CallAcceptedReturnsThePacketSizeAndWindowInUse) {
  struct Case {
    const char* name;
    Bytes request;  // CALL REQUEST octets after the header
    Bytes accepted;  // CALL ACCEPTED octets after the header
    uint16_t window;
    uint8_t packetSize;
  };
  const Case cases[] = {
      {"nothing asked", {}, {0x00, 0x06, 0x42, 9, 9, 0x43, 2, 2}, 2, 9},
      {"size 1024, window 5", {0x00, 0x06, 0x42, 10, 10, 0x43, 5, 5}, {0x00, 0x06, 0x42, 10, 10, 0x43, 5, 5}, 5, 10},
      {"values outside their ranges", {0x00, 0x06, 0x42, 15, 15, 0x43, 9, 9}, {0x00, 0x06, 0x42, 9, 9, 0x43, 2, 2}, 2, 9},
      {"behind addresses", {0x22, 0x12, 0x34, 0x03, 0x43, 3, 3}, {0x00, 0x06, 0x42, 9, 9, 0x43, 3, 3}, 3, 9},
  };
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = ConnectX75(2, {}, IsoConfig({0, 0, 1, 2, 0, 0, 8, 2}));
  ASSERT_NE(p.ncciA, 0u);
  BDispatchISO* dispatcherA = BDispatchISO::Registered(ChannelOf(p.plciA));
  BDispatchISO* dispatcherB = BDispatchISO::Registered(ChannelOf(p.plciB));
  ASSERT_NE(dispatcherA, nullptr);
  ASSERT_NE(dispatcherB, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t channel = 2;  // the lowest free: channel 1 holds the first call
    Bytes ncpi{0, 0, 0};
    ncpi.insert(ncpi.end(), c.request.begin(), c.request.end());
    ASSERT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 7, p.plciA->Address(), S(ncpi))), 0);
    const std::vector<Fetched> offer = AwaitCommand(p.b, kConnectB3Ind);
    ASSERT_FALSE(offer.empty());
    ASSERT_EQ(Put(p.b, ConnectB3Resp(p.b->ApplId(), 8, offer.back().Address(), 0)), 0);
    const std::vector<Fetched> active = AwaitCommand(p.a, kConnectB3ActiveInd);
    ASSERT_FALSE(active.empty());
    // NCCI, then the NCPI: three zero octets and the packet from octet 4.
    const Fetched& ind = active.back();
    ASSERT_GE(ind.bytes.size(), 13u);
    Bytes expected{0, 0, 0};
    expected.insert(expected.end(), c.accepted.begin(), c.accepted.end());
    EXPECT_EQ(Bytes(ind.bytes.begin() + 13, ind.bytes.begin() + 13 + ind.bytes[12]), expected);
    ASSERT_NE(dispatcherA->CallOn(channel), nullptr);
    ASSERT_NE(dispatcherB->CallOn(channel), nullptr);
    EXPECT_EQ(dispatcherA->CallOn(channel)->Window(), c.window);
    EXPECT_EQ(dispatcherA->CallOn(channel)->PacketSizeCode(), c.packetSize);
    EXPECT_EQ(dispatcherB->CallOn(channel)->Window(), c.window);
    EXPECT_EQ(dispatcherB->CallOn(channel)->PacketSizeCode(), c.packetSize);
    EXPECT_EQ(Commands(AwaitCommand(p.b, kConnectB3ActiveInd)), std::vector<uint16_t>{kConnectB3ActiveInd});
    EXPECT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kConnectB3ActiveResp, 9, ind.Address())), 0);
    // Cleared again: the applications hold a few connections only.
    ASSERT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kDisconnectB3Req, 3, ind.Address())), 0);
    for (Application20* app : {p.a, p.b}) {
      const std::vector<Fetched> got = AwaitCommand(app, kDisconnectB3Ind);
      ASSERT_FALSE(got.empty());
      ASSERT_EQ(Put(app, AddressOnly(app->ApplId(), kDisconnectB3Resp, 1, got.back().Address())), 0);
    }
  }
  Clear(p.a, p.plciA->Address());
  Clear(p.b, p.plciB->Address());
}

// The far end clears while our blocks are still unacknowledged: each is
// confirmed as not sent, then the connection ends with reason 0.
TEST_F(IsoOverLoopback, ClearWithBlocksOutstandingConfirmsThemAsNotSent) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = ConnectX75(2);
  ASSERT_NE(p.ncciA, 0u);
  static const uint8_t kBlock[16] = {};
  // Delivery confirmation asked for: DATA_B3_CONF waits for the far end.
  ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), 1, p.ncciA, kBlock, 16, 1, NCCI20::kFlagDeliveryConfirmation)), 0);
  ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), 2, p.ncciA, kBlock, 16, 2, NCCI20::kFlagDeliveryConfirmation)), 0);
  ASSERT_EQ(Put(p.b, AddressAndStruct(p.b->ApplId(), kDisconnectB3Req, 3, p.ncciB)), 0);
  const std::vector<Fetched> got = AwaitCommand(p.a, kDisconnectB3Ind);
  const std::vector<Fetched> confs = WithCommand(got, kDataB3Conf);
  ASSERT_EQ(confs.size(), 2u);
  for (const Fetched& f : confs) EXPECT_EQ(f.Word(14), 0x2001);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Command(), kDisconnectB3Ind);
  EXPECT_EQ(got.back().Word(12), 0);
  EXPECT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kDisconnectB3Resp, 4, p.ncciA)), 0);
  const std::vector<Fetched> gotB = AwaitCommand(p.b, kDisconnectB3Ind);
  ASSERT_FALSE(gotB.empty());
  EXPECT_EQ(Put(p.b, AddressOnly(p.b->ApplId(), kDisconnectB3Resp, 4, p.ncciB)), 0);
  Clear(p.a, p.plciA->Address());
  Clear(p.b, p.plciB->Address());
}

}  // namespace
}  // namespace morvane
