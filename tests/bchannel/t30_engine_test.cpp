// ctest-labels: t30 bchannel
// The T.30 engine against scripted frames: the edge cases of its tables
// (RNR sixteen times, post-page commands without an answer, a PPS whose
// block never completes, no answer at all), ECM retransmission of only the
// frames a PPR names and, after CTR, of those the last PPR named; frames
// shorter than their layout; information fields read only as far as the
// frame holds them; the transmission counts cleared at every return to
// Idle.
#include <gtest/gtest.h>

#include "morvane/orlune/trace.h"
#include "tests/bchannel/t30_script.h"

namespace morvane::testing_support {
namespace {

using State = uint16_t;
constexpr State kIdle = 0, kCalling = 1, kCallerWaitDIS = 2, kSendingDCS = 4, kSendingPage = 6,
                kWaitResponseEOP = 7, kWaitCTR = 11, kRnrAfterEOP = 12, kDisconnecting = 17, kSendingDIS = 19,
                kWaitCommand = 20, kReceivingTCF = 23, kWaitPage = 24, kReceivingPage = 25,
                kWaitRetransmission = 26;

constexpr uint8_t kDIS = 0x80, kCSI = 0x40, kCFR = 0x84, kRNR = 0xEC, kPPR = 0xBC, kCTR = 0xC4, kDCS = 0x82,
                  kPPS = 0xBE, kCTC = 0x12, kEOP = 0x2E, kRR = 0x6E, kDCN = 0xFA;

class T30Engine : public T30SessionTest {
 protected:
  // Our end calls and sends one page of `rows` rows; the script answers
  // with a DIS offering the rate bits (V.17 unless told) and ECM when asked, and CFR after the
  // training check, and runs until the post-page command has gone out.
  void BringToPostPage(bool ecm, uint32_t rows = 40, uint8_t rateBits = 0x2C) {
    us_->SetOptions(ecm ? 0 : T30::kOptionNoEcm);
    us_->toSend = {EncodeMH(MakePage(1728, rows, 5))};
    us_->Begin(true);
    ASSERT_EQ(us_->State(), kCalling);
    if (ecm)
      Deliver(*us_, Frame(kDIS, {0x00, uint8_t(0x02 | rateBits), 0xF0, 0x04}));
    else
      Deliver(*us_, Frame(kDIS, {0x00, uint8_t(0x02 | rateBits), 0x70}));
    ASSERT_EQ(us_->State(), kSendingDCS);
    ASSERT_TRUE(line_.RunUntilState(*us_, 3));
    Deliver(*us_, Frame(kCFR));
    ASSERT_EQ(us_->State(), kSendingPage);
    ASSERT_TRUE(line_.RunUntilState(*us_, kWaitResponseEOP, 120000));
    ASSERT_TRUE(line_.RunUntil(*us_, [&] { return !us_->framesSent.empty() && (SentFcfs(*us_).back() == kEOP || SentFcfs(*us_).back() == kPPS); }, 10000));
  }

  // Our end answers; the script sends DCS (V.17 14400, ECM with T.4 MH)
  // and the engine is led past the training check into page reception.
  void BringToPageReception() {
    us_->SetOptions(0);
    us_->Begin(false);
    ASSERT_TRUE(line_.RunUntilState(*us_, kWaitCommand, 20000));
    Deliver(*us_, Frame(kDCS, {0x00, 0x22, 0xF0, 0x04}));
    ASSERT_EQ(us_->State(), kReceivingTCF);
    us_->OnEvent(T30::kTrainingGood);
    ASSERT_EQ(us_->State(), kWaitPage);
    us_->OnEvent(T30::kCarrierOn);
    ASSERT_EQ(us_->State(), kReceivingPage);
  }

  // Runs until the engine's V.21 transmission of its `n`th frame is over.
  void DrainFrames(size_t n) { ASSERT_TRUE(line_.RunUntilFramesSent(*us_, n)); }

  void SetUp() override {
    T30SessionTest::SetUp();
    us_.emplace();
  }
  // The engine goes before the runtime that its memory comes from.
  void TearDown() override {
    us_.reset();
    T30SessionTest::TearDown();
  }

  std::optional<DocumentSide> us_;
  ScriptedLine line_;
};

TEST_F(T30Engine, FifteenRnrAreAnsweredWithRrAndTheSixteenthEndsWithDcn) {
  BringToPostPage(false);
  for (int k = 0; k < 15; ++k) {
    const size_t sent = us_->framesSent.size();
    Deliver(*us_, Frame(kRNR));
    ASSERT_EQ(us_->State(), kRnrAfterEOP) << "RNR " << k;
    DrainFrames(sent + 1);
    ASSERT_EQ(SentFcfs(*us_).back(), kRR);
  }
  Deliver(*us_, Frame(kRNR));
  EXPECT_EQ(us_->State(), kDisconnecting);
  ASSERT_TRUE(line_.RunUntil(*us_, [&] { return us_->ended; }, 10000));
  EXPECT_EQ(CountFcf(*us_, kRR), 15u);
  EXPECT_EQ(SentFcfs(*us_).back(), kDCN);
  EXPECT_EQ(us_->endReason, T30::kReasonNoResponse);
}

TEST_F(T30Engine, UnansweredPostPageCommandGoesFourTimesThenDcn) {
  BringToPostPage(false);
  ASSERT_TRUE(line_.RunUntil(*us_, [&] { return us_->ended; }, 60000));
  EXPECT_EQ(CountFcf(*us_, kEOP), 4u);
  EXPECT_EQ(SentFcfs(*us_).back(), kDCN);
  EXPECT_EQ(us_->endReason, T30::kReasonNoResponse);
  // Each repetition waited its 5 s after the one before.
  EXPECT_GE(line_.elapsedMs, 4 * 5000u);
}

TEST_F(T30Engine, NoAnswerEndsWithNoAnswerReasonAfterNinetySeconds) {
  us_->Begin(true);
  const uint64_t start = GetTickMs64();
  ASSERT_FALSE(line_.RunUntil(*us_, [&] { return us_->ended; }, 89000));
  ASSERT_TRUE(line_.RunUntil(*us_, [&] { return us_->ended; }, 2000));
  EXPECT_EQ(us_->endReason, T30::kReasonNoAnswer);
  EXPECT_GE(GetTickMs64() - start, 90000u);
  EXPECT_EQ(us_->State(), kIdle);
}

TEST_F(T30Engine, PpsOfAnIncompleteBlockIsAnsweredWithTenPprThenDcn) {
  BringToPageReception();
  const std::vector<uint8_t> ppsEop = Frame(kPPS, {0x2E, 0x00, 0x00, 0x04});
  for (int k = 0; k < 10; ++k) {
    us_->OnEvent(T30::kCarrierOn);
    ASSERT_EQ(us_->State(), kReceivingPage) << "PPS " << k;
    const size_t sent = us_->framesSent.size();
    Deliver(*us_, ppsEop);
    ASSERT_EQ(us_->State(), kWaitRetransmission) << "PPS " << k;
    DrainFrames(sent + 1);
    ASSERT_EQ(SentFcfs(*us_).back(), kPPR);
    // Only the five frames of the block are asked for.
    const std::vector<uint8_t>& ppr = us_->framesSent.back();
    ASSERT_EQ(ppr.size(), 35u);
    EXPECT_EQ(ppr[3], 0x1F);
    EXPECT_EQ(ppr[4], 0x00);
  }
  us_->OnEvent(T30::kCarrierOn);
  Deliver(*us_, ppsEop);
  EXPECT_EQ(us_->State(), kDisconnecting);
  ASSERT_TRUE(line_.RunUntil(*us_, [&] { return us_->ended; }, 10000));
  EXPECT_EQ(us_->endReason, T30::kReasonReceiveFailed);
}

// PPR names frames to send again; after the third retransmission the next
// PPR lowers the speed with CTC, and after CTR the frames that PPR named go
// again, with long training.
TEST_F(T30Engine, PprResendsOnlyItsFramesAndCtrResendsTheLastPprsFrames) {
  EcmObserver observer;
  line_.observer = &observer;
  // V.29: every transmission trains in full, so the observer hears each.
  BringToPostPage(true, 160, 0x04);
  ASSERT_EQ(observer.transmissions.size(), 1u);
  const std::vector<int>& first = observer.transmissions[0];
  ASSERT_GE(first.size(), 9u) << "the page must fill several frames";
  const size_t frames = first.size() - 3;
  for (size_t i = 0; i < frames; ++i) EXPECT_EQ(first[i], int(i));
  EXPECT_EQ(std::vector<int>(first.end() - 3, first.end()), std::vector<int>(3, -1));
  const uint8_t lastFrame = us_->framesSent.back()[6];
  EXPECT_EQ(lastFrame, frames - 1);

  const auto ppr = [](const std::vector<int>& missing) {
    std::vector<uint8_t> map(32, 0);
    for (int n : missing) map[size_t(n / 8)] |= uint8_t(1 << (n % 8));
    return Frame(kPPR, map);
  };
  const std::vector<std::vector<int>> asked = {{2, 5}, {2}, {5}};
  for (size_t k = 0; k < asked.size(); ++k) {
    const size_t sent = us_->framesSent.size();
    Deliver(*us_, ppr(asked[k]));
    ASSERT_EQ(us_->State(), kSendingPage);
    ASSERT_TRUE(line_.RunUntilState(*us_, kWaitResponseEOP, 30000));
    DrainFrames(sent + 1);
    std::vector<int> expected = asked[k];
    expected.insert(expected.end(), 3, -1);
    EXPECT_EQ(observer.transmissions.back(), expected) << "after PPR " << k;
    // The PPS counts the frames of the block, not of this transmission.
    EXPECT_EQ(us_->framesSent.back()[6], lastFrame);
  }
  EXPECT_EQ(us_->EcmRetryCount(), 0u);
  const uint8_t mode = us_->Mode();
  const size_t sent = us_->framesSent.size();
  Deliver(*us_, ppr({1, 3}));
  EXPECT_EQ(us_->State(), kWaitCTR);
  EXPECT_EQ(us_->Mode(), mode - 1);
  DrainFrames(sent + 1);
  EXPECT_EQ(SentFcfs(*us_).back(), kCTC);
  Deliver(*us_, Frame(kCTR));
  ASSERT_EQ(us_->State(), kSendingPage);
  ASSERT_TRUE(line_.RunUntilState(*us_, kWaitResponseEOP, 30000));
  EXPECT_EQ(observer.transmissions.back(), (std::vector<int>{1, 3, -1, -1, -1}));
  EXPECT_EQ(observer.modes.back(), mode - 1);
}

// DIS, DCS and CTC octets the frame does not hold count 0: the two check
// octets behind a short field are not capabilities.
TEST_F(T30Engine, MissingDisOctetsCountZeroNotTheCheckOctets) {
  us_->SetOptions(0);
  us_->Begin(true);
  // FIF 00 2E, then check octets that would read as "extend, T.6 and ECM".
  const std::vector<uint8_t> dis = {0xFF, 0x13, kDIS, 0x00, 0x2E, 0xF0, 0x44};
  us_->OnFrame(dis.data(), uint32_t(dis.size()), false);
  ASSERT_EQ(us_->State(), kSendingDCS);
  EXPECT_EQ(us_->Coding(), T30::kCodingMH);
  EXPECT_EQ(us_->Mode(), 8);
  DrainFrames(2);
  const std::vector<uint8_t>& dcs = us_->framesSent.back();
  ASSERT_EQ(dcs.size(), 7u);
  EXPECT_EQ(dcs[2] & 0xFE, kDCS);
  // Scan time code 0 (20 ms at standard resolution), no ECM, no T.6.
  EXPECT_EQ(dcs[5], 0x88);
  EXPECT_EQ(dcs[6], 0x00);
}

TEST_F(T30Engine, MissingDcsOctetsCountZero) {
  us_->SetOptions(0);
  us_->Begin(false);
  ASSERT_TRUE(line_.RunUntilState(*us_, kWaitCommand, 20000));
  // FIF 00 22 (V.17 14400), check octets that would read as "64-octet
  // frames with ECM".
  const std::vector<uint8_t> dcs = {0xFF, 0x13, kDCS, 0x00, 0x22, 0xF0, 0x0C};
  us_->OnFrame(dcs.data(), uint32_t(dcs.size()), false);
  EXPECT_EQ(us_->State(), kReceivingTCF);
  EXPECT_EQ(us_->Mode(), 8);
  EXPECT_EQ(us_->Coding(), T30::kCodingMH);
  EXPECT_EQ(us_->EcmFrameSize(), 256u);
  EXPECT_EQ(us_->NegotiatedWidth(), 1728u);
}

TEST_F(T30Engine, CtcWithoutItsRateOctetNamesTheLowestRate) {
  BringToPageReception();
  // FIF 00 only: rate bits 0, V.27ter 2400; the check octets would name
  // V.17 14400.
  const std::vector<uint8_t> ctc = {0xFF, 0x13, kCTC, 0x00, 0x22, 0x22};
  us_->OnFrame(ctc.data(), uint32_t(ctc.size()), false);
  EXPECT_EQ(us_->Mode(), 1);
  EXPECT_EQ(us_->State(), 29);  // CTR goes back
}

// PPS, PPR and identity frames shorter than their layout are dropped like
// bad frames: no transition, nothing stored.
TEST_F(T30Engine, FramesShorterThanTheirLayoutAreDropped) {
  {
    us_->Begin(true);
    std::vector<uint8_t> id(19, 'A');
    Deliver(*us_, Frame(kCSI, id, 0x03));
    EXPECT_EQ(us_->State(), kCalling);
    EXPECT_STREQ(us_->RemoteId(), "");
    id.push_back('B');
    Deliver(*us_, Frame(kCSI, id, 0x03));
    EXPECT_EQ(us_->State(), kCallerWaitDIS);
    EXPECT_STREQ(us_->RemoteId(), "BAAAAAAAAAAAAAAAAAAA");
    us_->PostEventByIndex(7);
  }
}

TEST_F(T30Engine, ShortPprIsDroppedInTheSendersWait) {
  BringToPostPage(true);
  const size_t sent = us_->framesSent.size();
  Deliver(*us_, Frame(kPPR, std::vector<uint8_t>(31, 0xFF)));
  EXPECT_EQ(us_->State(), kWaitResponseEOP);
  EXPECT_EQ(us_->EcmRetryCount(), 3u);
  EXPECT_EQ(us_->framesSent.size(), sent);
}

TEST_F(T30Engine, ShortPpsIsDroppedInTheReceiver) {
  BringToPageReception();
  Deliver(*us_, Frame(kPPS, {0x2E, 0x00, 0x00}));
  EXPECT_EQ(us_->State(), kReceivingPage);
  EXPECT_EQ(us_->EcmRetryCount(), 10u);
}

// Leaving a session in the middle of a transmission or of a remote V.21
// carrier leaves no count behind: a leftover would mute V.21 reception
// or hold the next session's first transmitter as pending.
TEST_F(T30Engine, TransmissionCountsAreZeroAtEveryReturnToIdle) {
  us_->Begin(false);
  ASSERT_TRUE(line_.RunUntil(*us_, [&] { return us_->LocalTransmissions() != 0; }, 20000));
  EXPECT_EQ(us_->State(), kSendingDIS);
  us_->PostEventByIndex(7);
  EXPECT_EQ(us_->State(), kIdle);
  EXPECT_EQ(us_->LocalTransmissions(), 0u);

  // A second engine hears our DIS: its remote carrier count rises.
  DocumentSide other;
  other.Begin(true);
  us_->Begin(false);
  std::vector<uint8_t> block(160);
  for (int k = 0; k < 1000 && other.RemoteV21Carriers() == 0; ++k) {
    const size_t n = us_->ReadTransmitSamples(block.data(), block.size());
    std::fill(block.begin() + long(n), block.end(), EncodeLineByte(0));
    other.OnReceivedSamples(block.data(), block.size());
    AdvanceClockAndRun(20);
  }
  ASSERT_EQ(other.RemoteV21Carriers(), 1u);
  other.PostEventByIndex(7);
  EXPECT_EQ(other.State(), kIdle);
  EXPECT_EQ(other.RemoteV21Carriers(), 0u);
  // Its next session transmits at once instead of waiting for a carrier
  // that is long gone.
  other.Begin(true);
  std::vector<uint8_t> out(160);
  EXPECT_EQ(other.ReadTransmitSamples(out.data(), out.size()), out.size());
  other.PostEventByIndex(7);
  us_->PostEventByIndex(7);
}

// An event with no transition leaves the state and every counter as they
// were.
TEST_F(T30Engine, EventWithoutTransitionChangesNothing) {
  us_->Begin(false);
  ASSERT_TRUE(line_.RunUntilState(*us_, kWaitCommand, 20000));
  const uint16_t retry = us_->RetryCount(), reason = us_->Reason();
  Deliver(*us_, Frame(kCFR));
  us_->OnEvent(27);
  us_->OnEvent(64);
  us_->OnEvent(200);
  EXPECT_EQ(us_->State(), kWaitCommand);
  EXPECT_EQ(us_->RetryCount(), retry);
  EXPECT_EQ(us_->Reason(), reason);
  us_->PostEventByIndex(7);
}

// The DIS rules: rate bits to the mode, a width the remote cannot take,
// DTC handled as DIS.
TEST_F(T30Engine, DisNegotiationTable) {
  struct Case {
    const char* what;
    uint8_t fcf;
    std::vector<uint8_t> fif;
    uint16_t localWidth;
    State state;  // after the DIS in Calling
    uint8_t mode;
  };
  const Case cases[] = {
      {"V.27ter and V.29 give 9600 V.29", kDIS, {0x00, 0x0E, 0x70}, 1728, kSendingDCS, 4},
      {"V.17 gives 14400", kDIS, {0x00, 0x2E, 0x70}, 1728, kSendingDCS, 8},
      {"V.27ter alone gives 4800", kDIS, {0x00, 0x0A, 0x70}, 1728, kSendingDCS, 2},
      {"DTC is a DIS", kDIS | 1, {0x00, 0x2E, 0x70}, 1728, kSendingDCS, 8},
      {"2432 pixels against width code 1", kDIS, {0x00, 0x2E, 0x71}, 2432, kDisconnecting, 8},
      {"2048 pixels against width code 1", kDIS, {0x00, 0x2E, 0x71}, 2048, kSendingDCS, 8},
      {"no receiver bit", kDIS, {0x00, 0x2C, 0x70}, 1728, kDisconnecting, 8},
      {"unknown rate bits", kDIS, {0x00, 0x12, 0x70}, 1728, kDisconnecting, 0},
  };
  for (const Case& c : cases) {
    DocumentSide us;
    us.SetOptions(T30::kOptionNoEcm);
    us.SetPageWidth(c.localWidth);
    us.Begin(true);
    Deliver(us, Frame(c.fcf, c.fif));
    EXPECT_EQ(us.State(), c.state) << c.what;
    EXPECT_EQ(us.Mode(), c.mode) << c.what;
    us.PostEventByIndex(7);
  }
}

// Every frame sent and received is a trace record of its own for the
// trace viewer: 13 sent (without check octets), 14 received (with them),
// each behind the engine's id.
TEST_F(T30Engine, FramesAreTracedAsV21Records) {
  std::vector<uint8_t> drained(1 << 16);
  while (TraceRing::Read(drained.data(), drained.size()) > 0) {
  }
  const uint32_t flags = GetTraceFlags();
  SetTraceFlags(1);
  us_->SetOptions(T30::kOptionNoEcm);
  us_->Begin(true);
  const std::vector<uint8_t> dis = Frame(kDIS, {0x00, 0x2E, 0x70});
  Deliver(*us_, dis);
  DrainFrames(2);
  std::vector<uint8_t> stream(1 << 16);
  stream.resize(TraceRing::Read(stream.data(), stream.size()));
  SetTraceFlags(flags);
  const uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(static_cast<T30*>(&*us_)));
  std::vector<std::vector<uint8_t>> sent, received;
  TraceRecordReader reader(stream.data(), stream.size());
  TraceRecordView record;
  while (reader.Next(&record)) {
    uint32_t recordId = 0;
    const uint8_t* body = nullptr;
    size_t length = 0;
    if (record.header.type != TRACE_V21_TX && record.header.type != TRACE_V21_RX) continue;
    ASSERT_TRUE(SplitObjectId(record, &recordId, &body, &length));
    EXPECT_EQ(recordId, id);
    (record.header.type == TRACE_V21_TX ? sent : received).emplace_back(body, body + length);
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], dis);
  ASSERT_EQ(sent.size(), us_->framesSent.size());
  EXPECT_EQ(sent, us_->framesSent);
  EXPECT_EQ(sent.back()[2], kDCS | 1);
}

// What the answering side sends first: the identity reversed and
// right-aligned in CSI (none at all without an identity), and the DIS its
// options make.
TEST_F(T30Engine, CsiAndDisAsTheOptionsMakeThem) {
  struct Case {
    const char* what;
    uint16_t options;
    const char* id;
    uint8_t p2, p4;
  };
  const Case cases[] = {
      {"fine, MR, ECM with T.6", T30::kOptionFine, "+49 30 1234567", 0xEE, 0x44},
      {"no ECM", T30::kOptionNoEcm, "A", 0xAE, 0x00},
      {"no T.6", T30::kOptionNoT6, "", 0xAE, 0x04},
      {"no MR, polling", T30::kOptionNoMR | T30::kOptionPolling, "12345678901234567890XYZ", 0x2F, 0x44},
  };
  for (const Case& c : cases) {
    DocumentSide us;
    us.SetOptions(c.options);
    us.SetLocalId(c.id);
    us.Begin(false);
    ScriptedLine line;
    ASSERT_TRUE(line.RunUntilState(us, kWaitCommand, 20000)) << c.what;
    const std::vector<uint8_t> dis = us.framesSent.back();
    ASSERT_EQ(dis.size(), 7u) << c.what;
    EXPECT_EQ(dis[1], 0x13);
    EXPECT_EQ(dis[2], kDIS) << c.what;  // no X bit before a DIS was received
    EXPECT_EQ(dis[3], 0x00);
    EXPECT_EQ(dis[4], c.p2) << c.what;
    EXPECT_EQ(dis[5], 0xFA);
    EXPECT_EQ(dis[6], c.p4) << c.what;
    const std::string id(c.id);
    if (id.empty()) {
      EXPECT_EQ(us.framesSent.size(), 1u) << c.what;
    } else {
      ASSERT_EQ(us.framesSent.size(), 2u) << c.what;
      const std::vector<uint8_t>& csi = us.framesSent[0];
      ASSERT_EQ(csi.size(), 23u);
      EXPECT_EQ(csi[1], 0x03);
      EXPECT_EQ(csi[2], kCSI);
      const std::string kept = id.substr(0, 20);
      std::string expected(20 - kept.size(), ' ');
      expected.append(kept.rbegin(), kept.rend());
      EXPECT_EQ(std::string(csi.begin() + 3, csi.end()), expected) << c.what;
    }
    us.PostEventByIndex(7);
  }
}

}  // namespace
}  // namespace morvane::testing_support
