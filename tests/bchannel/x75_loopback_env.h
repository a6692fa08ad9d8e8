// DATA_B3 between two CAPI 2.0 applications over the two lines of a
// loopback adapter with B2 protocol 0 (X.75) below the B3 protocol of the
// test: the calls are set up on the B channel of the same position on both
// lines, the caller asks for the B3 connection (its link sends the SABM),
// the callee accepts it; a lossy tap can sit between each link and its
// channel.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <utility>
#include <set>
#include <vector>

#include "morvane/bchannel/x75.h"
#include "morvane/signalling/b3link.h"
#include "tests/bchannel/x75_env.h"
#include "tests/capi/loopback_data_env.h"

namespace morvane::x75test {

using namespace capitest;

// B1 protocol 0 (HDLC framing) below X.75, with the B3 configuration
// `b3Config` (empty: the defaults).
inline Bytes X75Protocol(uint16_t b3, int globalOperation = -1, const Bytes& b3Config = {}, const Bytes& b2Config = {}) {
  Bytes contents = Join({Le16(kB1Hdlc64), Le16(0), Le16(b3), Empty(), S(b2Config), S(b3Config)});
  if (globalOperation >= 0) contents = Join({contents, S(Le16(uint32_t(globalOperation)))});
  return S(contents);
}

// The ISO 8208 B3 configuration: LIC, HIC, LTC, HTC, LOC, HOC, modulo,
// window.
inline Bytes IsoConfig(std::array<uint16_t, 8> words) {
  Bytes bytes;
  for (uint16_t w : words) bytes = Join({bytes, Le16(w)});
  return bytes;
}

// Drops chosen frames: the n-th frame of each kind (by its first control
// octet bits) and direction, counted from 1, when n is a multiple of
// `every`. Frames of a wrong length are never produced here.
class LossyTap : public X75FrameTap {
 public:
  explicit LossyTap(uint32_t every) : every_(every) {}
  bool OnFrame(Direction direction, const uint8_t* frame, uint32_t length) override {
    if (every_ == 0 || length < 2) return true;
    const unsigned kind = KindOf(frame[1]);
    // A supervisory frame with P/F set is a T1 poll or the answer to one.
    if (kind >= 1 && kind <= 3 && (frame[1] & 0x10)) ++polls_;
    const uint32_t n = ++seen_[direction][kind];
    if (n % every_ != 0) return true;
    ++dropped_[kind];
    return false;
  }
  // I, RR, RNR, REJ, SABM, DISC, UA, DM, FRMR, other.
  static unsigned KindOf(uint8_t control) {
    if ((control & 0x01) == 0) return 0;
    switch (control & 0x0F) {
      case 0x01: return 1;
      case 0x05: return 2;
      case 0x09: return 3;
      default: break;
    }
    switch (control & 0xEF) {
      case 0x2F: return 4;
      case 0x43: return 5;
      case 0x63: return 6;
      case 0x0F: return 7;
      case 0x87: return 8;
      default: return 9;
    }
  }
  uint32_t Dropped(unsigned kind) const { return dropped_[kind]; }
  uint32_t Seen(unsigned kind) const { return seen_[0][kind] + seen_[1][kind]; }
  uint32_t Polls() const { return polls_; }

 private:
  uint32_t every_;
  uint32_t seen_[2][10] = {};
  uint32_t dropped_[10] = {};
  uint32_t polls_ = 0;
};

class X75LoopbackTest : public LoopbackDataB3Test {
 protected:
  // The link of a connected call.
  static B2X75* LinkOf(PLCI20* plci) {
    BDispatchBase* dispatcher = ChannelB3Dispatcher(ChannelOf(plci));
    return dispatcher ? dynamic_cast<B2X75*>(dispatcher->Link()) : nullptr;
  }

  // Calls on the first B channel of each line, with X.75 and B3 protocol
  // `b3`, and a B3 connection placed by `a` and accepted by `b`. `beforeB3`
  // runs once both calls are up (a tap goes in there).
  Pair ConnectX75(uint16_t b3, const std::function<void(Pair&)>& beforeB3 = {}, const Bytes& b3Config = {}) {
    Pair p;
    p.a = Register(4, kWindow, kMaxLength);
    p.b = Register(4, kWindow, kMaxLength);
    EXPECT_EQ(Put(p.a, ConnectReq(p.a->ApplId(), 1, user_->CapiNumber(), X75Protocol(b3, -1, b3Config),
                                  AdditionalInfo(AllocatedChannelInfo(1)))),
              0);
    EXPECT_EQ(Put(p.b, ConnectReq(p.b->ApplId(), 1, network_->CapiNumber(), X75Protocol(b3, 2, b3Config),
                                  AdditionalInfo(AllocatedChannelInfo(1)))),
              0);
    Settle();
    const std::vector<Fetched> a = FetchAll(p.a);
    const std::vector<Fetched> b = FetchAll(p.b);
    EXPECT_EQ(Commands(a), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd}));
    EXPECT_EQ(Commands(b), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd}));
    if (a.empty() || b.empty()) return p;
    p.plciA = Plci(p.a, a[0].Address());
    p.plciB = Plci(p.b, b[0].Address());
    if (beforeB3) beforeB3(p);
    EXPECT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 2, p.plciA->Address())), 0);
    const std::vector<Fetched> offer = AwaitCommand(p.b, kConnectB3Ind);
    if (offer.empty()) return p;
    p.ncciB = offer.back().Address();
    EXPECT_EQ(Put(p.b, ConnectB3Resp(p.b->ApplId(), 2, p.ncciB, 0)), 0);
    const std::vector<Fetched> active = AwaitCommand(p.a, kConnectB3ActiveInd);
    EXPECT_EQ(Commands(active), (std::vector<uint16_t>{kConnectB3Conf, kConnectB3ActiveInd}));
    if (active.empty()) return p;
    p.ncciA = active[0].Address();
    EXPECT_EQ(Commands(AwaitCommand(p.b, kConnectB3ActiveInd)), std::vector<uint16_t>{kConnectB3ActiveInd});
    EXPECT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kConnectB3ActiveResp, 5, p.ncciA)), 0);
    EXPECT_EQ(Put(p.b, AddressOnly(p.b->ApplId(), kConnectB3ActiveResp, 5, p.ncciB)), 0);
    return p;
  }

  // Runs the clock in 20 ms steps until `app` gets `command` (at most 5 s);
  // everything it got on the way.
  static std::vector<Fetched> AwaitCommand(Application20* app, uint16_t command) {
    std::vector<Fetched> got;
    for (int tick = 0; tick < 250; ++tick) {
      const std::vector<Fetched> now = FetchAll(app);
      got.insert(got.end(), now.begin(), now.end());
      for (const Fetched& f : now)
        if (f.Command() == command) return got;
      AdvanceClockAndRun(20);
    }
    ADD_FAILURE() << "no message 0x" << std::hex << command;
    return got;
  }

  // One more B3 connection on the calls of `p`, placed by `a` and accepted
  // by `b`: the two NCCIs (0 when it failed).
  std::pair<uint32_t, uint32_t> AddB3(const Pair& p, const Bytes& ncpi = Empty()) {
    EXPECT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 7, p.plciA->Address(), ncpi)), 0);
    const std::vector<Fetched> offer = AwaitCommand(p.b, kConnectB3Ind);
    if (offer.empty()) return {0, 0};
    const uint32_t ncciB = offer.back().Address();
    EXPECT_EQ(Put(p.b, ConnectB3Resp(p.b->ApplId(), 8, ncciB, 0)), 0);
    const std::vector<Fetched> active = AwaitCommand(p.a, kConnectB3ActiveInd);
    const std::vector<Fetched> activeB = AwaitCommand(p.b, kConnectB3ActiveInd);
    if (active.empty() || activeB.empty()) return {0, 0};
    const uint32_t ncciA = active.back().Address();
    EXPECT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kConnectB3ActiveResp, 9, ncciA)), 0);
    EXPECT_EQ(Put(p.b, AddressOnly(p.b->ApplId(), kConnectB3ActiveResp, 9, ncciB)), 0);
    return {ncciA, ncciB};
  }

  // The exchange over X.75: frames keep their boundaries, so what one side
  // sent arrives block for block.
  static void ExchangeFrames(DataEndpoint& a, DataEndpoint& b) { Exchange(a, b, kB1Hdlc64); }
};

}  // namespace morvane::x75test
