// ctest-labels: sipline voip
// The SIP lines as CAPI controllers, in process on the settable clock: the
// line options the user agent is filled from, overlap sending with its dial
// timer, the causes and statuses both ways, the local progress tones of the
// SIP B channel and the adapter's 20 ms pump, a line switched off with calls
// up, an incoming call nobody takes, and the passwords kept out of the trace.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "morvane/adapter/samples.h"
#include "morvane/capi/applic.h"
#include "morvane/bchannel/tones.h"
#include "morvane/orlune/lock.h"
#include "morvane/sip/sip_codec.h"
#include "morvane/sip/sip_kernel.h"
#include "morvane/voip/sipcodes.h"
#include "tests/adapter/loopback_env.h"
#include "tests/voip/sipline_env.h"

namespace morvane::testing {
namespace {

using testing_support::Attach;

// ---- the line options --------------------------------------------------------------

TEST_F(SipLineTest, CodecOptionFillsTheCodecListAndMask) {
  // In the option, bit 7 marks a valid byte and the remaining bits give the codec row. 0x80 and
  // 0x83 therefore select rows 0 and 3, which sets mask bits 0 and 3, 1 + 8 = 0x9, while 0x03 is
  // dropped. The list holds payload types in option order and ends with 101 and 0xFF, even when no
  // codec was selected.
  struct Case {
    std::string codecs;
    std::vector<uint8_t> list;
    uint32_t mask;
  };
  // The expected payload types are read from the codec table, so the test checks the selection and
  // does not fix the table's contents.
  const CodecRow* row0 = CodecRowByIndex(0);
  const CodecRow* row3 = CodecRowByIndex(3);
  ASSERT_TRUE(row0 && row3);
  const Case cases[] = {
      // Bytes without bit 7 are skipped.
      {std::string("\x80\x03\x83", 3), {uint8_t(row0->payloadType), uint8_t(row3->payloadType), 101, 0xFF}, 0x9},
      {"", {101, 0xFF}, 0},
      // A row the table lacks is skipped.
      {std::string("\xFF\x80", 2), {uint8_t(row0->payloadType), 101, 0xFF}, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.size());
    const Bytes local = Str(sipkey::LocalAddr, "LO");
    const Bytes port = Str(sipkey::LocalPort, std::to_string(linePort_));
    // The empty case leaves the option out altogether instead of passing an empty string.
    SipBaseController* line =
        c.codecs.empty() ? Build({local, port}, false) : Build({local, port, Str(sipkey::Codecs, c.codecs)}, false);
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(line->UserAgentRunning()) << "the line found no loopback address";
    const sip_UserAgent* ua = line->UserAgent();
    EXPECT_EQ(std::vector<uint8_t>(ua->codecList, ua->codecList + c.list.size()), c.list);
    EXPECT_EQ(ua->codecMask, c.mask);
    // The next round builds a line on the same port, so this one has to be gone first.
    EndAdapter();
  }
}

// RTP by convention takes an even port and RTCP the odd one above it, so the odd 10241 is rounded
// down to 10240. The upper limit is kept as given.
TEST_F(SipLineTest, NumberOptionsAndTheirDefaults) {
  SipBaseController* line = Build({Str(sipkey::RtpLow, "10241"), Str(sipkey::RtpHigh, "10300")});
  ASSERT_NE(line, nullptr);
  ASSERT_TRUE(line->UserAgentRunning());
  const sip_UserAgent* ua = line->UserAgent();
  EXPECT_EQ(ua->rtpPortLow, 10240u) << "the first RTP port is made even";
  EXPECT_EQ(ua->rtpPortNext, 10240u);
  EXPECT_EQ(ua->rtpPortHigh, 10300u);
  EXPECT_EQ(ua->registrationExpiry, 900u) << "option 112 absent";
  EXPECT_EQ(ua->stunPort, 3478u);
  EXPECT_EQ(ua->ownAddress.address.port, linePort_);
  EXPECT_EQ(std::string(line->LocalAddressText()), "127.0.0.1");
  // State 2 is that of a line switched on; the tests below use 0 to switch it off.
  EXPECT_EQ(line->ControllerState(), 2);
  uint32_t counts[3] = {};
  line->GetChannelCounts(counts);
  EXPECT_EQ(counts[1], 0u);
  EXPECT_EQ(counts[2], 30u);
}

TEST_F(SipLineTest, AnInterfaceNameThatNamesNoneTakesTheNewestAddress) {
  // Only an empty address list keeps a line off, which the test cannot make
  // on this machine.
  SipBaseController* line = Build({Str(sipkey::LocalAddr, "NO-SUCH-IF")});
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->UserAgentRunning());
  EXPECT_EQ(line->ControllerState(), 2);
  // Which address is chosen depends on the machine, so the test only asks that there is one.
  EXPECT_NE(std::string(line->LocalAddressText()), "");
}

// ---- causes and statuses -----------------------------------------------------------

TEST(SipCodes, CausesToStatusesAndBack) {
  // CauseToSipStatus takes the bare Q.850 cause, while SipStatusToCause returns the CAPI form:
  // 0x3491 is 0x3400 + 0x80 + 0x11. The two are not inverses: 0x10 becomes 603, but 603 comes back
  // as 0x3495, cause 21, call rejected.
  const struct {
    uint16_t cause;
    uint16_t status;
  } causes[] = {{0x11, 486}, {0x26, 503}, {0x01, 404}, {0x10, 603}, {0x1F, 480}, {0x66, 504},
                {0x7F, 500}, {0x05, 500}, {0x00, 500}, {0x70, 500}};
  for (const auto& c : causes) EXPECT_EQ(CauseToSipStatus(c.cause), c.status) << c.cause;
  // Values that are no failure status (-1, 0, 200) and the unlisted 418 all end at 0x349F, cause
  // 31, normal unspecified, so a caller gets a usable cause for them too.
  const struct {
    int32_t status;
    uint16_t cause;
  } statuses[] = {{486, 0x3491}, {404, 0x3481}, {418, 0x349F}, {480, 0x3493}, {603, 0x3495},
                  {606, 0x34C1}, {-1, 0x349F}, {0, 0x349F}, {200, 0x349F}, {482, 0x3499}};
  for (const auto& s : statuses) EXPECT_EQ(SipStatusToCause(s.status), s.cause) << s.status;
}

// The cause is looked for between the '?' and the end of the URI, with escapes decoded on the way:
// cause%3D302 reads cause=302. Text in front of it or a broken escape such as %ZZ does not stop
// the search, but at least one digit must follow the '='. The reason octet has bit 7 set, so 486
// gives 0x81, reason 1, forwarding on busy, and a cause without a reason of its own gives 0x80.
TEST(SipCodes, HistoryInfoCausesAndHostileValues) {
  const struct {
    std::string value;
    bool found;
    uint32_t cause;
    uint8_t reason;
  } cases[] = {
      {"<sip:bob@example.com?Reason=SIP%3Bcause%3D302%3Btext%3D%22Moved%22>;index=1", true, 302, 0x8F},
      {"<sip:bob@example.com?Reason=SIP%3bcause%3d486>;index=1.1", true, 486, 0x81},
      {"<sip:a@b?cause=408>", true, 408, 0x82},
      {"<sip:a@b?x%3Dcause%3D480>", true, 480, 0x85},
      {"<sip:a@b?cause=487;x>", true, 487, 0x84},
      {"<sip:a@b?cause=999>", true, 999, 0x80},
      {"<sip:bob@example.com>;index=1", false, 0, 0x80},
      // The cause stands after the end of the URI: not read.
      {"<sip:a@b?x=1>;cause=302", false, 0, 0x80},
      // Escapes cut off by the end of the value, empty and odd values.
      {"<sip:a@b?cause=30%", true, 30, 0x80},
      {"?%", false, 0, 0x80},
      {"?%3", false, 0, 0x80},
      {"?", false, 0, 0x80},
      {"", false, 0, 0x80},
      {"?cause=", false, 0, 0x80},
      {"?cause=;", false, 0, 0x80},
      {"?%ZZcause=302", true, 302, 0x8F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A copy of exactly the value's length: a read past it is the
    // sanitizer's to catch.
    std::vector<char> bytes(c.value.begin(), c.value.end());
    uint32_t cause = 0;
    // For the empty value data() may be null, so the function has to go by the length alone.
    const bool found = HistoryInfoCause(bytes.data(), bytes.size(), &cause);
    EXPECT_EQ(found, c.found);
    if (found) {
      EXPECT_EQ(cause, c.cause);
    }
    // A value without a cause counts as cause 0, which must give the neutral reason 0x80.
    EXPECT_EQ(RedirectReasonOfCause(found ? cause : 0), c.reason);
  }
}

// ---- overlap sending ---------------------------------------------------------------

TEST_F(SipLineTest, OverlapSendingSendsTheInviteOnHashCompleteOrTimeout) {
  // Digits that follow the first request in a later message; `complete` marks the sending-complete
  // element, which ends dialling without a hash.
  struct Step {
    std::string digits;
    bool complete;
  };
  // A hash ends dialling at once and is removed when NTMode is 0, so "12", "4", "5#" gives user
  // 1245; with NTMode 1 it is sent as part of the number. HighZ 0 turns overlap sending off, so
  // the first digits go out as they are. Otherwise the dial timer decides, and its limit is exact:
  // nothing at 2999 ms, the INVITE at 3000 ms.
  const struct Case {
    const char* name;
    uint32_t ntMode;
    uint32_t highZ;
    std::string called;
    std::vector<Step> infos;
    uint64_t waitMs;  // settable-clock time after the last digits
    std::string user;  // the INVITE's user part; "" when none is sent
  } cases[] = {
      {"hash at once", 0, 1, "123#", {}, 0, "123"},
      {"network side keeps the hash", 1, 1, "123#", {}, 0, "123#"},
      {"HighZ 0 sends at once", 0, 0, "12", {}, 0, "12"},
      {"digits then hash", 0, 1, "12", {{"4", false}, {"5#", false}}, 0, "1245"},
      {"digits wait for the timer", 0, 1, "12", {{"4", false}, {"5", false}}, 2999, ""},
      {"the timer sends them all", 0, 1, "12", {{"4", false}, {"5", false}}, 3000, "1245"},
      {"sending complete", 0, 1, "12", {{"3", true}}, 0, "123"},
      {"no digits yet", 0, 1, "", {{"7", false}}, 3000, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipBaseController* line = Build({Dword(cfgkey::NTMode, c.ntMode), Dword(cfgkey::HighZ, c.highZ)});
    ASSERT_NE(line, nullptr);
    TestCall t = Connect(line, c.called);
    ASSERT_TRUE(t.call);
    for (const Step& s : c.infos) Info(t, s.digits, s.complete);
    // The clock moves only after the last digits. In the cases with no wait it stands still, so
    // their INVITE cannot come from the timer.
    if (c.waitMs) AdvanceClockAndRun(c.waitMs);
    if (c.user.empty()) {
      EXPECT_TRUE(t.call->Overlapping());
      EXPECT_FALSE(PeerHasData()) << "an INVITE went before the dial timer expired";
    } else {
      EXPECT_FALSE(t.call->Overlapping());
      EXPECT_EQ(InviteUser(), c.user);
    }
    EXPECT_TRUE(t.plci->log.disconnects.empty());
    // After the line has ended, whatever still waits at the peer is read away. An INVITE left from
    // this case would otherwise be taken for that of the next.
    EndAdapter();
    while (PeerHasData()) PeerReceive();
  }
}

// The calling party is given as a whole SIP address and must appear in the INVITE as it is, not as
// a user at the line's own address.
TEST_F(SipLineTest, OutgoingCallReportsSetupAndAFullSipAddressIsUsedAsFrom) {
  SipBaseController* line = Build({});
  ASSERT_NE(line, nullptr);
  TestCall t = Connect(line, "55", true, "sip:alice@example.org");
  const std::string invite = PeerReceive();
  ASSERT_EQ(invite.rfind("INVITE sip:55@127.0.0.1:", 0), 0u) << invite;
  EXPECT_NE(invite.find("sip:alice@example.org"), std::string::npos) << invite;
  std::vector<int32_t> numbers;
  for (const InfoRecord& info : t.plci->log.infos) numbers.push_back(info.infoNumber);
  // The order counts as well: channel identification (0x18), progress indicator (0x1E), then
  // message type 0x0D, SETUP ACKNOWLEDGE, with bit 15 marking it as a message and not an element.
  EXPECT_EQ(numbers, (std::vector<int32_t>{0x0018, 0x001E, 0x800D}));
  ASSERT_TRUE(t.call->Channel());
  EXPECT_EQ(t.call->Channel()->ProgressTone(), kToneDialling);
}

// A request refused for its B-channel operation must end with a cause, leave no SIP connection and
// give back all SIP memory. The call is built by hand because the request needs its own
// parameters.
TEST_F(SipLineTest, ConnectRequestsTheLineCannotServeAreRefused) {
  SipBaseController* line = Build({});
  ASSERT_NE(line, nullptr);
  // A B-channel operation other than 0.
  TestCall t;
  t.call = dynamic_cast<sipCallRef*>(line->CreateCall(LinkAddress()).target);
  t.plci = new (MORVANE_HERE) FakePlci(line);
  ASSERT_TRUE(t.call);
  ServiceRecord service;
  service.Init(2);
  NumberRecord numbers;
  numbers.Init(2);
  CallParams params;
  params.Init();
  params.bChannelOperation = CallParams::kNoChannel;
  AsPlci(t.plci.get(), [&] { t.call->ConnectReq(service, numbers, params); });
  ASSERT_EQ(t.plci->log.disconnects.size(), 1u);
  // 0xA2 without bit 7 is 0x22, or 34, no circuit or channel available.
  EXPECT_EQ(t.plci->log.disconnects[0].cause.value, 0x34A2);
  EXPECT_EQ(t.call->Connection(), nullptr);
  // The address matcher goes with every refusal: many of them leave the
  // heap as one did.
  const size_t used = sip_MemBlockCount();
  // The count is taken after the first refusal, so memory allocated once and kept does not show as
  // growth. Each further call is released at the end of its round, and 50 rounds make even one
  // lost block per refusal visible.
  for (int i = 0; i < 50; ++i) {
    RefPtr<sipCallRef> again(dynamic_cast<sipCallRef*>(line->CreateCall(LinkAddress()).target));
    ASSERT_TRUE(again);
    AsPlci(t.plci.get(), [&] { again->ConnectReq(service, numbers, params); });
  }
  EXPECT_EQ(sip_MemBlockCount(), used);
  service.Free();
  numbers.Free();
  params.Free();
  // A line that is off makes no call at all.
  line->SetControllerState(0);
  // CAPI's 0x2003 means out of PLCIs, so the application gets an error in place of a call it would
  // have to clear.
  EXPECT_EQ(line->CreateCall(LinkAddress()).info, 0x2003);
}

// The channel has to be obtained before the INVITE goes out; otherwise the peer would ring for a
// call that can carry no audio. 0x34AF is cause 47, resource unavailable.
TEST_F(SipLineTest, ACallWhoseChannelCannotBeHadIsRefused) {
  SipBaseController* line = Build({});
  ASSERT_NE(line, nullptr);
  // Without its adapter's clock the line has nowhere to pump a channel.
  line->ForgetAdapter();
  TestCall t = Connect(line, "42", true);
  ASSERT_TRUE(t.call);
  ASSERT_EQ(t.plci->log.disconnects.size(), 1u);
  EXPECT_EQ(t.plci->log.disconnects[0].flag, 1);
  EXPECT_EQ(t.plci->log.disconnects[0].cause.value, 0x34AF);
  EXPECT_EQ(t.call->Connection(), nullptr);
  EXPECT_EQ(t.call->Channel(), nullptr);
  EXPECT_EQ(line->ChannelCount(), 0u);
  EXPECT_FALSE(PeerHasData()) << "an INVITE went for a call without a channel";
}

// ---- causes on the wire ------------------------------------------------------------

TEST_F(SipLineTest, DisconnectReqHangsUpWithTheStatusOfItsCause) {
  // Only the low seven bits choose the status: 0x3491 & 0x7F is 0x11 and gives 486, 0x34A6 gives
  // 0x26 and 503, and 0x3485 gives cause 5, which ends at 500.
  const struct {
    CauseRecord cause;
    int status;
  } cases[] = {{{kCodingEtsi, 0x3491}, 486}, {{kCodingEtsi, 0x34A6}, 503}, {{kCodingEtsi, 0x3485}, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SipBaseController* line = Build({Dword(cfgkey::HighZ, 1)});
    ASSERT_NE(line, nullptr);
    // Without sending-complete and with HighZ 1 the two digits leave the call waiting for more, so
    // the disconnect comes before any INVITE. No SIP message carries the status here; it is worked
    // out below from the stored cause.
    TestCall t = Connect(line, "12", false);
    ASSERT_TRUE(t.call->Overlapping());
    CallParams params;
    params.Init();
    AsPlci(t.plci.get(), [&] { t.call->DisconnectReq(c.cause, params); });
    params.Free();
    RunWorkerUntilIdle();
    EXPECT_EQ(t.call->StoredCause().value, c.cause.value);
    EXPECT_EQ(CauseToSipStatus(t.call->StoredCause().value & 0x7F), c.status);
    // Ended before any INVITE went: the application hears the end once.
    ASSERT_EQ(t.plci->log.disconnects.size(), 1u);
    EXPECT_EQ(t.plci->log.disconnects[0].flag, 0);
    EXPECT_EQ(t.call->Connection(), nullptr);
    EXPECT_FALSE(PeerHasData());
    EndAdapter();
  }
}

// ---- the B channel and the adapter's pump ---------------------------------------------

TEST_F(SipLineTest, ATickOf480SamplesPumpsEachChannelThreeTimes) {
  // HighZ 1 keeps both calls in overlap sending, and they have their channels already in that
  // state. One pump covers 160 samples: 480 make three, 100 make none, and the 60 that follow
  // complete a fourth.
  SipBaseController* line = Build({Dword(cfgkey::HighZ, 1)});
  ASSERT_NE(line, nullptr);
  TestCall a = Connect(line, "1");
  TestCall b = Connect(line, "2");
  sipBChannel* channelA = a.call->Channel();
  sipBChannel* channelB = b.call->Channel();
  ASSERT_TRUE(channelA && channelB);
  EXPECT_EQ(adapter_->ActiveChannels(), 2u);
  {
    // The tick is given under the driver lock, and the block releases it before the worker runs.
    // The pumps are counted only after the worker has become idle.
    DriverLockGuard lock;
    adapter_->OnClockTick(480);
  }
  RunWorkerUntilIdle();
  EXPECT_EQ(channelA->Pumps(), 3u);
  EXPECT_EQ(channelB->Pumps(), 3u);
  // Less than a period pumps nothing; the rest is kept for the next tick.
  {
    DriverLockGuard lock;
    adapter_->OnClockTick(100);
  }
  RunWorkerUntilIdle();
  EXPECT_EQ(channelA->Pumps(), 3u);
  {
    DriverLockGuard lock;
    adapter_->OnClockTick(60);
  }
  RunWorkerUntilIdle();
  EXPECT_EQ(channelA->Pumps(), 4u);
}

TEST_F(SipLineTest, AChannelOfAnEndedCallIsDroppedAtTheNextTickAndNotPumped) {
  SipBaseController* line = Build({Dword(cfgkey::HighZ, 1)});
  ASSERT_NE(line, nullptr);
  TestCall a = Connect(line, "1");
  // The test's own reference keeps the channel readable after the call has let go of it.
  RefPtr<sipBChannel> channel(a.call->Channel());
  ASSERT_TRUE(channel);
  CallParams params;
  params.Init();
  AsPlci(a.plci.get(), [&] { a.call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
  params.Free();
  // The channel closes and leaves the line at once, but the adapter's list is cleaned only by the
  // next tick. That tick is a full period of 160 samples, so a channel still treated as live would
  // show one pump.
  EXPECT_TRUE(channel->Closed());
  EXPECT_EQ(line->ChannelCount(), 0u);
  {
    DriverLockGuard lock;
    adapter_->OnClockTick(160);
  }
  RunWorkerUntilIdle();
  EXPECT_EQ(channel->Pumps(), 0u);
  EXPECT_EQ(adapter_->ActiveChannels(), 0u);
  EXPECT_EQ(SoftClockClients(), 0u) << "the clock runs without a channel";
}

TEST_F(SipLineTest, ALineThatGoesTakesItsClosedChannelsWithIt) {
  SipBaseController* line = Build({Dword(cfgkey::HighZ, 1)});
  ASSERT_NE(line, nullptr);
  TestCall a = Connect(line, "1");
  RefPtr<sipBChannel> channel(a.call->Channel());
  ASSERT_TRUE(channel);
  CallParams params;
  params.Init();
  AsPlci(a.plci.get(), [&] { a.call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
  params.Free();
  // All references held by the test go first, the channel's and both copies of the call, so that
  // nothing here keeps them alive when the adapter is shut down.
  channel.Reset();
  calls_.clear();
  a = {};
  // Closed, but the clock has not dropped it yet when the adapter goes.
  EXPECT_EQ(adapter_->ActiveChannels(), 1u);
  ShutdownAllAdapters();
  RunWorkerUntilIdle();
  // The adapter is gone, so the fixture must not reach it again when it cleans up.
  adapter_ = nullptr;
}

// A later, lower progress tone must not replace a higher one: after ringing, the request for the
// dialling tone changes neither the tone nor the cadence.
TEST_F(SipLineTest, ProgressToneIsOnlyRaisedAndRingingPlaysItsCadence) {
  SipBaseController* line = Build({Dword(cfgkey::HighZ, 1), Dword(cfgkey::ToneSequence, 1)});
  ASSERT_NE(line, nullptr);
  TestCall t = Connect(line, "");
  sipBChannel* channel = t.call->Channel();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->ProgressTone(), kToneDial);
  EXPECT_EQ(channel->Cadence(), XString::FromBytes("\x9E\x18\xF8\x42", 4));
  channel->SetProgressTone(kToneRinging);
  channel->SetProgressTone(kToneDialling);
  EXPECT_EQ(channel->ProgressTone(), kToneRinging);
  EXPECT_EQ(channel->Cadence(), XString::FromBytes("\xE4\x64\x64\x64", 4));

  // What the application hears: the cadence steps as the transmit path
  // steps its own (the index moves before the first element), so the three
  // pauses come first, then 1 s of 426 Hz, then the pauses again.
  RefPtr<testing_support::ScriptHandler> heard = Attach(channel);
  // 250 pumps of 160 samples give 40000, or 5 s: 24000 of pause, 8000 of tone and 8000 of the next
  // pauses.
  for (int i = 0; i < 250; ++i) channel->Pump();
  ASSERT_EQ(heard->received.size(), 40000u);
  const uint8_t silence = channel->SilenceOctet();
  for (size_t i = 0; i < 24000; ++i) ASSERT_EQ(heard->received[i], silence) << i;
  // ExpandLineByte depends on this setting, so it must match the line's law before the first byte
  // is expanded.
  CurrentLaw = line->Law();
  int crossings = 0;
  // The comparison starts with the first tone sample itself, so the step from silence into the
  // tone is not counted as a crossing.
  int16_t previous = ExpandLineByte(heard->received[24000]);
  for (size_t i = 24000; i < 32000; ++i) {
    const int16_t sample = ExpandLineByte(heard->received[i]);
    if ((sample >= 0) != (previous >= 0)) ++crossings;
    previous = sample;
  }
  EXPECT_NEAR(crossings, 852, 20) << "426 Hz crosses zero 852 times a second";
  for (size_t i = 32000; i < 40000; ++i) ASSERT_EQ(heard->received[i], silence) << i;
  EXPECT_FALSE(PeerHasData() && PeerReceive().rfind("RTP", 0) == 0);
}

// ---- the line switched off ----------------------------------------------------------

TEST_F(SipLineTest, SwitchingTheLineOffAbortsEveryCallAndStopsTheUserAgentAfterThem) {
  // Both calls are past dialling when the line goes off. Each must hear exactly one end with
  // normal clearing, while the user agent has to outlive them because the call objects still refer
  // to the line.
  SipBaseController* line = Build({});
  ASSERT_NE(line, nullptr);
  TestCall a = Connect(line, "21", true);
  TestCall b = Connect(line, "22", true);
  EXPECT_EQ(line->CallCount(), 2u);
  line->SetControllerState(0);
  RunWorkerUntilIdle();
  for (TestCall* t : {&a, &b}) {
    ASSERT_EQ(t->plci->log.disconnects.size(), 1u);
    EXPECT_EQ(t->plci->log.disconnects[0].flag, 0);
    EXPECT_EQ(t->plci->log.disconnects[0].cause.value, 0x3490);
    EXPECT_EQ(t->call->Connection(), nullptr);
  }
  EXPECT_TRUE(line->UserAgentRunning()) << "stopped while its calls still exist";
  // Dropping the fixture's and the test's references frees the calls. Only then may the worker
  // bring the call count to 0 and stop the user agent.
  calls_.clear();
  a = {};
  b = {};
  RunWorkerUntilIdle();
  EXPECT_EQ(line->CallCount(), 0u);
  EXPECT_FALSE(line->UserAgentRunning());
}

TEST_F(SipLineTest, SwitchingAnIdleLineOffStopsTheUserAgentAtOnce) {
  SipBaseController* line = Build({});
  ASSERT_NE(line, nullptr);
  // With no call to wait for, the user agent stops inside this call, so the check needs no run of
  // the worker. Setting state 2 starts it again on the same line object.
  line->SetControllerState(0);
  EXPECT_FALSE(line->UserAgentRunning());
  line->SetControllerState(2);
  EXPECT_TRUE(line->UserAgentRunning());
}

// ---- incoming calls ---------------------------------------------------------------

const std::string kOfferSdp =
    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";

// Branch, tag and Call-ID are fixed, so a second INVITE from here in the same test would look like
// a retransmission and not like a new call. `extra` must consist of whole header lines ending in
// CRLF, and Content-Length has to follow the SDP's real size.
std::string RawInvite(uint16_t fromPort, uint16_t toPort, const std::string& extra = "") {
  const std::string to = "sip:77@127.0.0.1:" + std::to_string(toPort);
  return "INVITE " + to +
         " SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:" +
         std::to_string(fromPort) +
         ";branch=z9hG4bK-test-1\r\n"
         "From: <sip:caller@127.0.0.1:" +
         std::to_string(fromPort) +
         ">;tag=abc\r\n"
         "To: <" +
         to +
         ">\r\n"
         "Call-ID: incoming-1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:caller@127.0.0.1:" +
         std::to_string(fromPort) + ">\r\nMax-Forwards: 70\r\n" + extra +
         "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(kOfferSdp.size()) + "\r\n\r\n" +
         kOfferSdp;
}

TEST_F(SipLineTest, AnIncomingCallThatNoApplicationTakesIsRefusedWith480) {
  SipBaseController* line = Build({});
  ASSERT_NE(line, nullptr);
  PeerSend(RawInvite(peerPort_, linePort_));
  std::string final;
  // Provisional 1xx answers are passed over, and the first other message is taken as final. Five
  // messages are the limit, so a line that only sends provisional answers cannot hang the test.
  for (int i = 0; i < 5 && final.empty(); ++i) {
    const std::string text = PeerReceive();
    ASSERT_FALSE(text.empty()) << "no answer to the INVITE";
    if (text.rfind("SIP/2.0 1", 0) != 0) final = text;
  }
  EXPECT_EQ(final.rfind("SIP/2.0 480", 0), 0u) << final;
  RunWorkerUntilIdle();
  EXPECT_EQ(line->CallCount(), 0u) << "the refused call was not freed";
}

// The final response the peer gets to its INVITE, or "".
std::string FinalResponse(const std::function<std::string()>& receive) {
  // Receiving is passed in as a function because PeerReceive belongs to the fixture and this
  // helper stands outside it. An empty text means that nothing came and ends the search at once.
  for (int i = 0; i < 5; ++i) {
    const std::string text = receive();
    if (text.empty()) return "";
    if (text.rfind("SIP/2.0 1", 0) != 0) return text;
  }
  return "";
}

// Takes every block the driver's heap still has, largest first (the heap
// does not grow by itself), so the next allocation of any size fails.
std::vector<void*> ExhaustLocalHeap() {
  // At each size from 256 KB down to 8 bytes, blocks are taken until one is refused, so smaller
  // sizes fill the gaps that larger ones could not use. The caller owns the blocks and must give
  // each one to FreeMemory.
  std::vector<void*> held;
  for (size_t size = 256 * 1024; size >= 8; size /= 2)
    while (void* p = AllocHeap(size, __FILE__, __LINE__)) held.push_back(p);
  return held;
}

TEST_F(SipLineTest, AnIncomingCallWithoutMemoryForItsCallIsRefusedWith503) {
  SipBaseController* line = Build({});
  ASSERT_NE(line, nullptr);
  // The level is noted before the heap is filled, so that once the held blocks are back, any
  // difference comes from the refused call.
  const uint32_t heapInUse = LocalHeap.CurUse();
  std::vector<void*> held = ExhaustLocalHeap();
  ASSERT_FALSE(held.empty());
  PeerSend(RawInvite(peerPort_, linePort_));
  const std::string final = FinalResponse([&] { return PeerReceive(); });
  // The blocks go back before anything is checked, so neither a failed check nor the teardown has
  // to run with an exhausted heap.
  for (void* p : held) FreeMemory(p);
  EXPECT_EQ(final.rfind("SIP/2.0 503", 0), 0u) << final;
  RunWorkerUntilIdle();
  EXPECT_EQ(line->CallCount(), 0u);
  EXPECT_EQ(line->ChannelCount(), 0u);
  EXPECT_EQ(LocalHeap.CurUse(), heapInUse) << "the refused call left driver memory behind";
}

// An application that takes every call offered to it with a recording
// PLCI, as CONNECT_IND would hand it one.
class TakingApp : public Application {
 public:
  // RefObject is a virtual base, so this most derived class has to initialise it. The line is held
  // as a plain pointer and must outlive the application.
  explicit TakingApp(Controller* line)
      : RefObject("TakingApp"), Application("TakingApp", nullptr, 2048, 7, 4, nullptr, 64 * 1024), line_(line) {}

  // Returning null declines the call. Otherwise the PLCI is attached to the call before it is
  // returned, and `taken` holds references to both, so the call cannot be freed until that list is
  // cleared.
  PLCI* ConnectInd(Controller*, MsgTarget* call, ServiceRecord*, NumberRecord*, CallParams*) override {
    auto* callRef = dynamic_cast<sipCallRef*>(call);
    if (!callRef) return nullptr;
    RefPtr<FakePlci> plci(new (MORVANE_HERE) FakePlci(line_));
    callRef->AddPLCI(plci->AsPlci());
    taken.push_back({RefPtr<sipCallRef>(callRef), plci});
    return plci->AsPlci();
  }

  std::vector<TestCall> taken;

 private:
  Controller* line_;
};

TEST_F(SipLineTest, AnAcceptedIncomingCallWithoutAChannelIsRefusedAndTheApplicationHearsTheEnd) {
  SipBaseController* line = Build({});
  ASSERT_NE(line, nullptr);
  RefPtr<TakingApp> app(new (MORVANE_HERE) TakingApp(line));
  line->AddApplication(app.get());
  PeerSend(RawInvite(peerPort_, linePort_));
  ASSERT_TRUE(sip_test::RunUntil([&] { return !app->taken.empty(); })) << "the call was not offered";
  // The channel is made impossible only after the call has been offered, so that the failure falls
  // into AcceptCall and not into the offer.
  TestCall t = app->taken.back();
  calls_.push_back(t);
  // Without its adapter's clock the line has nowhere to pump a channel.
  line->ForgetAdapter();
  ServiceRecord service;
  service.Init(2);
  NumberRecord numbers;
  numbers.Init(2);
  CallParams params;
  params.Init();
  AsPlci(t.plci.get(), [&] { t.call->AcceptCall(service, numbers, params); });
  service.Free();
  numbers.Free();
  params.Free();
  const std::string final = FinalResponse([&] { return PeerReceive(); });
  EXPECT_EQ(final.rfind("SIP/2.0 503", 0), 0u) << final;
  RunWorkerUntilIdle();
  // The application accepted the call, so it must be told once that it ended and must never be
  // told that it became active, while the peer gets 503.
  ASSERT_EQ(t.plci->log.disconnects.size(), 1u);
  EXPECT_EQ(t.plci->log.connectActive, 0);
  EXPECT_EQ(t.call->Channel(), nullptr);
  EXPECT_EQ(t.call->Connection(), nullptr);
  EXPECT_EQ(line->ChannelCount(), 0u);
  line->RemoveApplication(app.get());
  if (app->ApplId()) app->ReleaseAll();
  // The call is referenced from the fixture's list, from `t` and from `taken`. All three have to
  // go before the worker can free it and the count can reach 0.
  calls_.clear();
  t = {};
  app->taken.clear();
  RunWorkerUntilIdle();
  EXPECT_EQ(line->CallCount(), 0u) << "the refused call was not freed";
}

// ---- secrets ------------------------------------------------------------------------

TEST_F(SipLineTest, PasswordsAppearInNoTraceRecord) {
  SetTraceFlags(1);
  Records();
  // Both passwords contain "Secret-10", so one search finds either of them.
  SipBaseController* line =
      Build({Str(sipkey::RegistrarPswd, "Reg-Secret-103"), Str(sipkey::ProxyPswd, "Proxy-Secret-107"),
             Str(sipkey::RegistrarAddress, "127.0.0.1"), Str(sipkey::ProxyUser, "proxyuser")});
  ASSERT_NE(line, nullptr);
  ASSERT_TRUE(line->UserAgentRunning());
  // A call and a switch off and on again make the line trace its call, stop and restart paths too,
  // and not only its configuration.
  TestCall t = Connect(line, "99", true);
  PeerReceive();
  line->SetControllerState(0);
  line->SetControllerState(2);
  RunWorkerUntilIdle();
  const std::vector<TraceEntry> records = Records();
  // An empty trace would pass the search below without showing anything.
  EXPECT_FALSE(records.empty());
  for (const TraceEntry& r : records) {
    // The payload is searched as raw bytes, so a password inside a binary record is found as well.
    const std::string bytes(r.payload.begin(), r.payload.end());
    EXPECT_EQ(bytes.find("Secret-10"), std::string::npos) << r.Text();
  }
  for (const std::string& line : DebugLines()) EXPECT_EQ(line.find("Secret-10"), std::string::npos) << line;
}

}  // namespace
}  // namespace morvane::testing
