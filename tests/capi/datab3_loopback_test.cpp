// ctest-labels: capi
// Two CAPI 2.0 applications connect a call each on a virtual channel of the
// line, the two channels wired back to back, and exchange DATA_B3 both ways
// through NCCI20 and the transparent B2 and B3 protocols: a megabyte of
// random data in each direction arrives unchanged and in order, with every
// request confirmed once with its own data handle and the window full at
// times; the calls clear with DISCONNECT_B3_IND before DISCONNECT_IND; and
// many connect and disconnect cycles leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "morvane/capi/ncci.h"
#include "morvane/orlune/allocate.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint32_t kWindow = 7;
constexpr uint32_t kMaxLength = 512;

// One application's end of the connection: it sends its data in blocks of
// random length while the window lets it, answers every DATA_B3_IND and
// checks every message it gets.
class Endpoint {
 public:
  Endpoint(Application20* app, std::vector<uint8_t> data, uint16_t flags, uint32_t seed, uint16_t minBlock)
      : app_(app), data_(std::move(data)), flags_(flags), random_(seed), minBlock_(minBlock) {}

  void Attach(uint32_t ncci) { ncci_ = ncci; }

  // Handles what is queued, then sends what the window allows.
  void Step() {
    for (const Fetched& f : FetchAll(app_)) Handle(f);
    while (outstanding_.size() < kWindow && sent_ < data_.size()) {
      const uint16_t length = uint16_t(std::min<size_t>(
          std::uniform_int_distribution<uint32_t>(minBlock_, kMaxLength)(random_), data_.size() - sent_));
      const uint16_t handle = nextHandle_++;
      const uint16_t number = nextNumber_++;
      outstanding_[handle] = {number, length};
      blocks_.push_back(length);
      ASSERT_EQ(Put(app_, DataB3Req(app_->ApplId(), number, ncci_, data_.data() + sent_, length, handle, flags_)), 0);
      sent_ += length;
    }
    maxOutstanding_ = std::max<size_t>(maxOutstanding_, outstanding_.size());
    if (outstanding_.size() == kWindow) ++windowFull_;
  }

  bool Done() const { return sent_ == data_.size() && outstanding_.empty(); }
  const std::vector<uint8_t>& Data() const { return data_; }
  const std::vector<uint16_t>& Blocks() const { return blocks_; }
  const std::vector<uint8_t>& Received() const { return received_; }
  const std::vector<uint16_t>& ReceivedBlocks() const { return receivedBlocks_; }
  size_t MaxOutstanding() const { return maxOutstanding_; }
  uint32_t WindowFull() const { return windowFull_; }
  uint32_t Confirmed() const { return confirmed_; }
  std::vector<uint16_t> Others() const { return others_; }

 private:
  struct Request {
    uint16_t number;
    uint16_t length;
  };

  void Handle(const Fetched& f) {
    if (f.Command() == kDataB3Conf) {
      ASSERT_EQ(f.Address(), ncci_);
      ASSERT_EQ(f.Word(14), 0) << "DATA_B3_CONF Info";
      auto it = outstanding_.find(f.Word(12));
      ASSERT_NE(it, outstanding_.end()) << "a confirmation for handle " << f.Word(12) << " that is not outstanding";
      EXPECT_EQ(f.Number(), it->second.number);
      outstanding_.erase(it);
      ++confirmed_;
    } else if (f.Command() == kDataB3Ind) {
      const DataInd ind = ReadDataInd(f);
      ASSERT_EQ(ind.ncci, ncci_);
      ASSERT_EQ(ind.handle, expectedHandle_) << "DATA_B3_IND handles count 0 to 255 and wrap";
      expectedHandle_ = uint16_t((expectedHandle_ + 1) & 0xFF);
      received_.insert(received_.end(), ind.data, ind.data + ind.length);
      receivedBlocks_.push_back(ind.length);
      ASSERT_EQ(Put(app_, DataB3Resp(app_->ApplId(), 1, ncci_, ind.handle)), 0);
    } else {
      others_.push_back(f.Command());
    }
  }

  Application20* app_;
  uint32_t ncci_ = 0;
  std::vector<uint8_t> data_;
  uint16_t flags_;
  std::mt19937 random_;
  uint16_t minBlock_;
  size_t sent_ = 0;
  uint16_t nextHandle_ = 0;
  uint16_t nextNumber_ = 1;
  std::map<uint16_t, Request> outstanding_;
  std::vector<uint16_t> blocks_;
  std::vector<uint8_t> received_;
  std::vector<uint16_t> receivedBlocks_;
  uint16_t expectedHandle_ = 0;
  size_t maxOutstanding_ = 0;
  uint32_t windowFull_ = 0;
  uint32_t confirmed_ = 0;
  std::vector<uint16_t> others_;
};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

class DataB3LoopbackTest : public ConnectionTest {
 protected:
  struct Pair {
    Application20* a = nullptr;  // places the B3 connection
    Application20* b = nullptr;  // is offered it
    PLCI20* plciA = nullptr;
    PLCI20* plciB = nullptr;
    uint32_t ncciA = 0;
    uint32_t ncciB = 0;
  };

  // Both calls and the B3 connection between them, with B1 protocol `b1`
  // and the transparent B2 and B3 protocols.
  Pair Connect(uint16_t b1) {
    Pair p;
    p.a = Register(2, kWindow, kMaxLength);
    p.b = Register(2, kWindow, kMaxLength);
    EXPECT_EQ(Put(p.a, ConnectReq(p.a->ApplId(), 1, 1, BProtocolStruct(b1, 1, 0), AdditionalInfo(VirtualChannelInfo()))),
              0);
    // The other side takes the DCE part: its link comes up by itself.
    EXPECT_EQ(
        Put(p.b, ConnectReq(p.b->ApplId(), 1, 1, BProtocolStruct(b1, 1, 0, 2), AdditionalInfo(VirtualChannelInfo()))),
        0);
    RunWorkerUntilIdle();
    const std::vector<Fetched> a = FetchAll(p.a);
    const std::vector<Fetched> b = FetchAll(p.b);
    EXPECT_EQ(Commands(a), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd}));
    EXPECT_EQ(Commands(b), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd, kConnectB3Ind}));
    if (a.size() < 2 || b.size() < 3) return p;
    p.plciA = Plci(p.a, a[0].Address());
    p.plciB = Plci(p.b, b[0].Address());
    p.ncciB = b[2].Address();
    EXPECT_EQ(Put(p.b, ConnectB3Resp(p.b->ApplId(), 2, p.ncciB, 0)), 0);
    EXPECT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 2, p.plciA->Address())), 0);
    RunWorkerUntilIdle();
    const std::vector<Fetched> a3 = FetchAll(p.a);
    EXPECT_EQ(Commands(a3), (std::vector<uint16_t>{kConnectB3Conf, kConnectB3ActiveInd}));
    EXPECT_EQ(Commands(FetchAll(p.b)), std::vector<uint16_t>{kConnectB3ActiveInd});
    if (!a3.empty()) p.ncciA = a3[0].Address();
    return p;
  }

  static BChannel* ChannelOf(PLCI20* plci) { return dynamic_cast<BChannel*>(plci->GetChannel(0)); }

  // Clears a call from its application's side without DISCONNECT_B3_REQ:
  // the messages it gets, answered as an application does.
  static std::vector<uint16_t> Clear(Application20* app, uint32_t plci) {
    EXPECT_EQ(Put(app, AddressAndStruct(app->ApplId(), kDisconnectReq, 9, plci)), 0);
    std::vector<uint16_t> seen;
    for (int round = 0; round < 8; ++round) {
      RunWorkerUntilIdle();
      const std::vector<Fetched> all = FetchAll(app);
      if (all.empty()) break;
      for (const Fetched& f : all) {
        seen.push_back(f.Command());
        uint16_t response = 0;
        if (f.Command() == kDisconnectB3Ind) response = kDisconnectB3Resp;
        if (f.Command() == kDisconnectInd) response = kDisconnectResp;
        if (response) {
          EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), response, 1, f.Address())), 0);
        }
      }
    }
    return seen;
  }

  // Runs both endpoints and the wire until both have sent everything and
  // had it confirmed, and everything sent has arrived.
  static void Exchange(Endpoint& a, Endpoint& b, BackToBack& wire) {
    for (int step = 0; step < 2000000; ++step) {
      a.Step();
      b.Step();
      if (::testing::Test::HasFatalFailure()) return;
      const bool moved = wire.Step(256);
      if (!moved && a.Done() && b.Done() && b.Received().size() == a.Data().size() &&
          a.Received().size() == b.Data().size())
        return;
    }
    ADD_FAILURE() << "the exchange did not finish";
  }
};

TEST_F(DataB3LoopbackTest, MegabyteEachWayOverHdlcFraming) {
  Pair p = Connect(0);
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_NE(p.ncciB, 0u);
  BackToBack wire(ChannelOf(p.plciA), ChannelOf(p.plciB));
  // Delivery confirmation on one side only: both kinds of confirmation run.
  Endpoint a(p.a, RandomBytes(1 << 20, 1), NCCI20::kFlagDeliveryConfirmation, 11, 64);
  Endpoint b(p.b, RandomBytes(1 << 20, 2), 0, 12, 64);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  Exchange(a, b, wire);
  ASSERT_FALSE(HasFailure());
  // Unchanged, in order, block for block.
  EXPECT_TRUE(b.Received() == a.Data());
  EXPECT_TRUE(a.Received() == b.Data());
  EXPECT_EQ(b.ReceivedBlocks(), a.Blocks());
  EXPECT_EQ(a.ReceivedBlocks(), b.Blocks());
  EXPECT_EQ(a.Confirmed(), a.Blocks().size());
  EXPECT_EQ(b.Confirmed(), b.Blocks().size());
  EXPECT_GT(a.Blocks().size(), 256u);  // the handles wrapped
  // The window was full at times and never exceeded.
  EXPECT_EQ(a.MaxOutstanding(), kWindow);
  EXPECT_GT(a.WindowFull(), 10u);
  EXPECT_EQ(b.MaxOutstanding(), kWindow);
  EXPECT_TRUE(a.Others().empty());
  EXPECT_TRUE(b.Others().empty());
  EXPECT_EQ(ChannelOf(p.plciA)->DroppedFrames(), 0u);
  EXPECT_EQ(ChannelOf(p.plciB)->DroppedFrames(), 0u);

  // Cleared at call level: DISCONNECT_B3_IND comes before DISCONNECT_IND.
  EXPECT_EQ(Clear(p.a, p.plciA->Address()),
            (std::vector<uint16_t>{kDisconnectConf, kDisconnectB3Ind, kDisconnectInd}));
  EXPECT_EQ(Clear(p.b, p.plciB->Address()),
            (std::vector<uint16_t>{kDisconnectConf, kDisconnectB3Ind, kDisconnectInd}));
  EXPECT_EQ(p.a->ConnectionCount(), 0u);
  EXPECT_EQ(p.b->ConnectionCount(), 0u);
}

TEST_F(DataB3LoopbackTest, TransparentFramingCarriesTheStreamInRegisteredBlocks) {
  Pair p = Connect(1);
  ASSERT_NE(p.ncciA, 0u);
  BackToBack wire(ChannelOf(p.plciA), ChannelOf(p.plciB));
  // Whole blocks of the registered length arrive: send a multiple of it.
  Endpoint a(p.a, RandomBytes(64 * kMaxLength, 3), 0, 13, 1);
  Endpoint b(p.b, RandomBytes(16 * kMaxLength, 4), 0, 14, 1);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  Exchange(a, b, wire);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(b.Received() == a.Data());
  EXPECT_TRUE(a.Received() == b.Data());
  for (uint16_t length : b.ReceivedBlocks()) EXPECT_EQ(length, kMaxLength);
}

TEST_F(DataB3LoopbackTest, BlockLongerThanRegisteredIsRefused) {
  Pair p = Connect(0);
  ASSERT_NE(p.ncciA, 0u);
  static const uint8_t bytes[kMaxLength + 1] = {};
  ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), 5, p.ncciA, bytes, kMaxLength + 1, 3, 0)), 0);
  const std::vector<Fetched> all = FetchAll(p.a);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Command(), kDataB3Conf);
  EXPECT_EQ(all[0].Number(), 5);
  EXPECT_EQ(all[0].Word(12), 3);
  EXPECT_EQ(all[0].Word(14), 0x300C);
  // The registered length itself goes through.
  ASSERT_EQ(Put(p.a, DataB3Req(p.a->ApplId(), 6, p.ncciA, bytes, kMaxLength, 4, 0)), 0);
  EXPECT_EQ(FetchAll(p.a).at(0).Word(14), 0);
}

TEST_F(DataB3LoopbackTest, ManyConnectDisconnectCyclesLeaveNothingBehind) {
  uint32_t heapAfterFirst = 0;
  int32_t targetsAfterFirst = 0;
  for (int cycle = 0; cycle < 40; ++cycle) {
    SCOPED_TRACE(cycle);
    Pair p = Connect(cycle % 2 == 0 ? 0 : 1);
    ASSERT_NE(p.ncciA, 0u);
    ASSERT_NE(p.ncciB, 0u);
    BackToBack wire(ChannelOf(p.plciA), ChannelOf(p.plciB));
    Endpoint a(p.a, RandomBytes(4 * kMaxLength, uint32_t(cycle)), NCCI20::kFlagDeliveryConfirmation,
               uint32_t(cycle), 64);
    Endpoint b(p.b, RandomBytes(2 * kMaxLength, uint32_t(cycle + 100)), 0, uint32_t(cycle + 1), 64);
    a.Attach(p.ncciA);
    b.Attach(p.ncciB);
    Exchange(a, b, wire);
    ASSERT_FALSE(HasFailure());
    // One side ends the B3 connection first, the other only its call.
    ASSERT_EQ(Put(p.b, AddressAndStruct(p.b->ApplId(), kDisconnectB3Req, 3, p.ncciB)), 0);
    Clear(p.b, p.plciB->Address());
    Clear(p.a, p.plciA->Address());
    Unregister(p.a);
    Unregister(p.b);
    RunWorkerUntilIdle();
    EXPECT_EQ(NcciNumbersInUse(), 0u);
    if (cycle == 0) {
      heapAfterFirst = LocalHeap.CurUse();
      targetsAfterFirst = MsgTarget::LiveTargets();
    }
  }
  EXPECT_EQ(LocalHeap.CurUse(), heapAfterFirst);
  EXPECT_EQ(MsgTarget::LiveTargets(), targetsAfterFirst);
}

}  // namespace
}  // namespace morvane
