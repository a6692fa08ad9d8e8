// ctest-labels: capi loopback capiext
// DTMF over the two lines of a loopback adapter, with spandsp as the
// independent peer on the far line. Two applications hold transparent
// calls on channels the adapter wires together. Digits one application
// sends with FACILITY selector 1 are read by spandsp's DTMF receiver from
// what the other application receives, with the default 80 ms tone and
// 80 ms gap; digits spandsp's generator puts on the far line come to the
// listening application as FACILITY_IND selector 1 while they are in its
// mask, and not at all when it does not listen. The channel facility of a
// PLCI that has an NCCI is answered without the channel. Line interconnect
// joins two calls of one application so that a far end hears the other
// far end's tone until the interconnect is taken apart. Echo cancelling
// takes a far end's echo of the near end's noise down once enabled, and
// lets it through whole again once disabled.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/capi/loopback_data_env.h"
#include "tests/capi/line_peer_capiext.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint16_t kSamplesPerMs = 8;

Bytes FacilityReq(uint16_t applId, uint16_t number, uint32_t address, uint16_t selector, const Bytes& parameter) {
  return CapiMsg(applId, kFacilityReq, number, Join({Le32(address), Le16(selector), S(parameter)}));
}
Bytes Dtmf(uint16_t function, uint16_t tone = 0, uint16_t gap = 0, const std::string& digits = "") {
  return Join({Le16(function), Le16(tone), Le16(gap), S(Bytes(digits.begin(), digits.end()))});
}

class DtmfOverLoopbackTest : public LoopbackDataB3Test {
 protected:
  Pair Connect() {
    return DataB3Test::Connect(kB1Transparent64, {user_->CapiNumber(), AllocatedChannelInfo(1)},
                               {network_->CapiNumber(), AllocatedChannelInfo(1)});
  }

  uint16_t Facility(Application20* app, uint32_t address, const Bytes& parameter) {
    EXPECT_EQ(Put(app, FacilityReq(app->ApplId(), 0x31, address, 1, parameter)), 0);
    const std::vector<Fetched> confs = WithCommand(FetchAll(app), kFacilityConf);
    EXPECT_EQ(confs.size(), 1u);
    return confs.empty() ? 0xFFFF : confs[0].Word(12);
  }

  // spandsp's "1#9" from the far line after as long a quiet, the
  // application listening on its PLCI or not: the digits its FACILITY_INDs
  // of selector 1 carry.
  std::string HeardFromFar(bool listen);

  // `ms` of the line's clock, both applications taking what comes.
  static void Run(DataEndpoint& a, DataEndpoint& b, uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 20) {
      a.Step();
      b.Step();
      AdvanceClockAndRun(20);
    }
  }
};

TEST_F(DtmfOverLoopbackTest, SentDigitsAreHeardOnTheFarLineAtDefaultTiming) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Connect();
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_NE(p.ncciB, 0u);
  DataEndpoint a = Endpoint(p.a, {}, 0, 1);
  DataEndpoint b = Endpoint(p.b, {}, 0, 2);
  a.Attach(p.ncciA);
  b.Attach(p.ncciB);
  Run(a, b, 200);
  const size_t before = b.Received().size();
  ASSERT_EQ(Facility(p.a, p.ncciA, Dtmf(3, 0, 0, "1#9")), 0);
  Run(a, b, 1000);
  const std::vector<uint8_t> heardBytes(b.Received().begin() + long(before), b.Received().end());
  ASSERT_GT(heardBytes.size(), size_t(480 * kSamplesPerMs));
  const HeardDigits heard = ListenForDigits(heardBytes);
  EXPECT_EQ(heard.digits, "1#9");
  ASSERT_EQ(heard.onsets.size(), 3u);
  // One digit every 80 + 80 ms, as the receiver's own latency is the same
  // for each (within one 10 ms block either way).
  for (size_t i = 1; i < heard.onsets.size(); ++i)
    EXPECT_NEAR(double(heard.onsets[i] - heard.onsets[i - 1]), 160.0 * kSamplesPerMs, 10.0 * kSamplesPerMs);
}

std::string DigitsOfIndications(const std::vector<Fetched>& all) {
  std::string digits;
  for (const Fetched& f : all) {
    if (f.Command() != kFacilityInd || f.Word(12) != 1) continue;
    const size_t length = f.bytes[14];
    for (size_t i = 0; i < length; ++i) digits.push_back(char(f.bytes[15 + i]));
  }
  return digits;
}

// spandsp's digits from the far line, while the application listens or
// not: the digits of the FACILITY_INDs it gets.
std::string DtmfOverLoopbackTest::HeardFromFar(bool listen) {
  Pair p = Connect();
  EXPECT_NE(p.ncciA, 0u);
  if (p.ncciA == 0) return "?";
  if (listen) {
    EXPECT_EQ(Facility(p.a, p.plciA->Address(), Dtmf(1)), 0);
  }
  const std::vector<uint8_t> tones = GeneratedDigits("1#9");
  std::vector<uint8_t> sent(tones.size(), bit_reverse8(linear_to_alaw(0)));
  sent.insert(sent.end(), tones.begin(), tones.end());
  std::vector<Fetched> seen;
  DataEndpoint b = Endpoint(p.b, sent, 0, 5);
  b.Attach(p.ncciB);
  // What the near application gets: its data answered, the rest kept.
  auto take = [&] {
    for (const Fetched& f : FetchAll(p.a)) {
      if (f.Command() == kDataB3Ind) {
        EXPECT_EQ(Put(p.a, DataB3Resp(p.a->ApplId(), 1, p.ncciA, ReadDataInd(f).handle)), 0);
      } else {
        seen.push_back(f);
      }
    }
  };
  for (uint32_t t = 0; t < 4000 && !b.Done(); t += 20) {
    b.Step();
    take();
    AdvanceClockAndRun(20);
  }
  for (uint32_t t = 0; t < 400; t += 20) {
    b.Step();
    take();
    AdvanceClockAndRun(20);
  }
  return DigitsOfIndications(seen);
}

TEST_F(DtmfOverLoopbackTest, FarDigitsComeAsIndicationsWhileListening) {
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(HeardFromFar(true), "1#9");
}

TEST_F(DtmfOverLoopbackTest, FarDigitsStayUnreportedWithoutListening) {
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(HeardFromFar(false), "");
}

// One application's two calls on the user line (positions 1 and 2), each
// with a far end of its own on the network line.
class InterconnectOverLoopbackTest : public DtmfOverLoopbackTest {
 protected:
  struct Leg {
    PLCI20* plci = nullptr;
    uint32_t ncci = 0;
    Application20* far = nullptr;
    uint32_t farNcci = 0;
  };

  Leg Place(Application20* near, unsigned n) {
    Leg leg;
    leg.far = Register(2, kWindow, kMaxLength);
    EXPECT_EQ(Put(near, ConnectReq(near->ApplId(), 1, user_->CapiNumber(), BProtocolStruct(kB1Transparent64, 1, 0),
                                   AdditionalInfo(AllocatedChannelInfo(n)))),
              0);
    EXPECT_EQ(
        Put(leg.far, ConnectReq(leg.far->ApplId(), 1, network_->CapiNumber(),
                                BProtocolStruct(kB1Transparent64, 1, 0, 2), AdditionalInfo(AllocatedChannelInfo(n)))),
        0);
    Settle();
    const std::vector<Fetched> a = FetchAll(near);
    const std::vector<Fetched> b = FetchAll(leg.far);
    if (a.size() < 2 || b.size() < 3) {
      ADD_FAILURE() << "the calls did not come up";
      return leg;
    }
    leg.plci = Plci(near, a[0].Address());
    leg.farNcci = b[2].Address();
    EXPECT_EQ(Put(leg.far, ConnectB3Resp(leg.far->ApplId(), 2, leg.farNcci, 0)), 0);
    EXPECT_EQ(Put(near, AddressAndStruct(near->ApplId(), kConnectB3Req, 2, leg.plci->Address())), 0);
    Settle();
    const std::vector<Fetched> a3 = FetchAll(near);
    if (a3.empty()) {
      ADD_FAILURE() << "no B3 connection";
      return leg;
    }
    leg.ncci = a3[0].Address();
    EXPECT_EQ(Put(near, AddressOnly(near->ApplId(), kConnectB3ActiveResp, 5, leg.ncci)), 0);
    EXPECT_EQ(Put(leg.far, AddressOnly(leg.far->ApplId(), kConnectB3ActiveResp, 5, leg.farNcci)), 0);
    FetchAll(leg.far);
    return leg;
  }

  // Answers the near application's data; its other messages are kept.
  void Serve(Application20* near) {
    for (const Fetched& f : FetchAll(near)) {
      if (f.Command() == kDataB3Ind) {
        EXPECT_EQ(Put(near, DataB3Resp(near->ApplId(), 1, f.Address(), ReadDataInd(f).handle)), 0);
      } else {
        kept.push_back(f);
      }
    }
  }

  // A far end's data over its NCCI, handles counting on across phases.
  struct Far {
    Application20* app = nullptr;
    uint32_t ncci = 0;
    std::vector<uint8_t> sending;
    size_t sent = 0;
    uint32_t outstanding = 0;
    uint16_t handle = 0;
    std::vector<uint8_t> received;

    void Step() {
      for (const Fetched& f : FetchAll(app)) {
        if (f.Command() == kDataB3Conf) {
          --outstanding;
        } else if (f.Command() == kDataB3Ind) {
          const DataInd ind = ReadDataInd(f);
          received.insert(received.end(), ind.data, ind.data + ind.length);
          EXPECT_EQ(Put(app, DataB3Resp(app->ApplId(), 1, ncci, ind.handle)), 0);
        }
      }
      while (outstanding < kWindow && sent < sending.size()) {
        const uint16_t length = uint16_t(std::min<size_t>(160, sending.size() - sent));
        EXPECT_EQ(Put(app, DataB3Req(app->ApplId(), 1, ncci, sending.data() + sent, length, handle++, 0)), 0);
        sent += length;
        ++outstanding;
      }
    }
  };

  // Far end 1 plays "5555" while far end 2 listens: the digits far end 2
  // hears.
  std::string Relay(Application20* near, Far& speaker, Far& listener) {
    speaker.sending = GeneratedDigits("5555");
    speaker.sent = 0;
    listener.received.clear();
    for (uint32_t t = 0; t < 3000 && (speaker.sent < speaker.sending.size() || speaker.outstanding); t += 20) {
      speaker.Step();
      listener.Step();
      Serve(near);
      AdvanceClockAndRun(20);
    }
    for (uint32_t t = 0; t < 200; t += 20) {
      speaker.Step();
      listener.Step();
      Serve(near);
      AdvanceClockAndRun(20);
    }
    return ListenForDigits(listener.received).digits;
  }

  Bytes Li(uint16_t function, const Bytes& service) { return Join({Le16(function), S(service)}); }

  std::vector<Fetched> kept;
};

TEST_F(InterconnectOverLoopbackTest, ATonePassesBetweenTheFarEndsOnlyWhileInterconnected) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Application20* near = Register(4, kWindow, kMaxLength);
  const Leg one = Place(near, 1);
  const Leg two = Place(near, 2);
  ASSERT_NE(one.ncci, 0u);
  ASSERT_NE(two.ncci, 0u);
  Far speaker;
  speaker.app = one.far;
  speaker.ncci = one.farNcci;
  Far listener;
  listener.app = two.far;
  listener.ncci = two.farNcci;
  EXPECT_EQ(Relay(near, speaker, listener), "") << "apart, far end 2 hears nothing of far end 1";

  const uint32_t a = one.plci->Address();
  const uint32_t b = two.plci->Address();
  ASSERT_EQ(Put(near, FacilityReq(near->ApplId(), 0x51, a, 5, Li(1, Join({Le32(3), S(S(Join({Le32(b), Le32(3)})))})))),
            0);
  Serve(near);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0].Command(), kFacilityConf);
  EXPECT_EQ(kept[0].Word(12), 0);
  kept.clear();
  EXPECT_EQ(Relay(near, speaker, listener), "5555") << "joined";

  ASSERT_EQ(Put(near, FacilityReq(near->ApplId(), 0x52, a, 5, Li(2, S(Le32(b))))), 0);
  Serve(near);
  EXPECT_EQ(Relay(near, speaker, listener), "") << "apart again";
}

TEST_F(DtmfOverLoopbackTest, ChannelFacilityOfAPlciWithAnNcci) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Connect();
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_TRUE(p.plciA->HasNcci());
  FetchAll(p.a);
  const Bytes request =
      CapiMsg(p.a->ApplId(), kManufacturerReq, 0x41,
              Join({Le32(p.plciA->Address()), Le32(kManufacturerHlv), Le16(18), S(Join({Le16(4), Le16(0)}))}));
  ASSERT_EQ(Put(p.a, request), 0);
  std::vector<Fetched> confs = WithCommand(FetchAll(p.a), kManufacturerConf);
  ASSERT_EQ(confs.size(), 1u);
  EXPECT_EQ(confs[0].Word(16), 0) << "Info";
  EXPECT_EQ(confs[0].Word(18), 18);
  EXPECT_EQ(confs[0].bytes.size(), 23u);
  EXPECT_EQ(confs[0].Word(21), 1) << "the word: the PLCI has an NCCI";
}

// Echo cancelling against a simulated echo: the far end of a transparent
// call sends back what it hears at half the amplitude, as a hybrid would.
// The near application plays noise; what comes back to it is that echo,
// plus whatever the channel's canceller leaves of it.
class EchoOverLoopbackTest : public InterconnectOverLoopbackTest {
 protected:
  // `ms` of the line's clock: the near end playing, the far end echoing.
  void Run(DataEndpoint& near, Far& far, uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 20) {
      near.Step();
      far.Step();
      for (; echoed_ < far.received.size(); ++echoed_) far.sending.push_back(Echoed(far.received[echoed_], 2));
      far.Step();
      AdvanceClockAndRun(20);
    }
  }

  size_t echoed_ = 0;
};

TEST_F(EchoOverLoopbackTest, EnablingReducesTheEchoAndDisablingStopsTheCanceller) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Connect();
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_NE(p.ncciB, 0u);
  FetchAll(p.a);
  FetchAll(p.b);
  DataEndpoint near = Endpoint(p.a, SpeechLevelNoise(8000 * 12), 0, 3);
  near.Attach(p.ncciA);
  Far far;
  far.app = p.b;
  far.ncci = p.ncciB;
  constexpr size_t kSecond = 8000;

  Run(near, far, 2000);
  const size_t plain = near.Received().size();
  ASSERT_GT(plain, kSecond);
  const double echo = LineEnergy(near.Received(), plain - kSecond, plain);
  ASSERT_GT(echo, 1e5) << "the far end sends the noise back";

  // Canceller with non-linear processing off: what it removes is the
  // linear estimate alone. The echo comes back some 70 ms after the near
  // end sent it (the far application answers a 20 ms block behind), beyond
  // the longest tail of 64 ms: 20 ms of extra delay bring it inside.
  ASSERT_EQ(Put(p.a, FacilityReq(p.a->ApplId(), 0x81, p.plciA->Address(), 8,
                                 Join({Le16(1), S(Join({Le16(6), Le16(64), Le16(20)}))}))),
            0);
  Run(near, far, 4000);
  const size_t cancelled = near.Received().size();
  const double residual = LineEnergy(near.Received(), cancelled - kSecond, cancelled);
  EXPECT_LT(residual, echo / 10) << "at least 10 dB less echo once the canceller has converged";

  ASSERT_EQ(Put(p.a, FacilityReq(p.a->ApplId(), 0x82, p.plciA->Address(), 8, Join({Le16(2), S({})}))), 0);
  Run(near, far, 2000);
  const size_t after = near.Received().size();
  const double again = LineEnergy(near.Received(), after - kSecond, after);
  EXPECT_GT(again, echo / 2) << "disabled, the echo comes back whole";
  const std::vector<uint16_t> others = near.Others();
  EXPECT_EQ(std::count(others.begin(), others.end(), kFacilityConf), 2);
}


// The echo comes back some 70 ms after the near end sent it: without a
// pre-delay it lies beyond every tail the canceller offers, so there is
// nothing it can take away. It must not make the echo louder either: over
// each second after it was enabled, what comes back stays within 0.5 dB of
// the plain echo, at every tail length (shorter tails adapt with larger
// steps).
TEST_F(EchoOverLoopbackTest, AnEchoBeyondTheTailIsNeverMadeLouder) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Pair p = Connect();
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_NE(p.ncciB, 0u);
  FetchAll(p.a);
  FetchAll(p.b);
  DataEndpoint near = Endpoint(p.a, SpeechLevelNoise(8000 * 30), 0, 3);
  near.Attach(p.ncciA);
  Far far;
  far.app = p.b;
  far.ncci = p.ncciB;
  constexpr size_t kSecond = 8000;
  Run(near, far, 2000);
  const double echo = LineEnergy(near.Received(), near.Received().size() - kSecond, near.Received().size());
  ASSERT_GT(echo, 1e5) << "the far end sends the noise back";

  struct Row {
    uint16_t options;
    uint16_t tailMs;
  };
  const Row rows[] = {{6, 8}, {6, 16}, {6, 32}, {6, 64}, {7, 32}};
  uint16_t number = 0x90;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "options " << row.options << ", tail " << row.tailMs << " ms");
    ASSERT_EQ(Put(p.a, FacilityReq(p.a->ApplId(), number++, p.plciA->Address(), 8,
                                   Join({Le16(1), S(Join({Le16(row.options), Le16(row.tailMs), Le16(0)}))}))),
              0);
    const size_t enabled = near.Received().size();
    Run(near, far, 4000);
    for (size_t from = enabled + kSecond; from + kSecond <= near.Received().size(); from += kSecond) {
      const double returned = LineEnergy(near.Received(), from, from + kSecond);
      EXPECT_LT(10 * std::log10(returned / echo), 0.5) << "second " << (from - enabled) / kSecond;
    }
    ASSERT_EQ(Put(p.a, FacilityReq(p.a->ApplId(), number++, p.plciA->Address(), 8, Join({Le16(2), S({})}))), 0);
    Run(near, far, 500);
  }
}

}  // namespace
}  // namespace morvane
