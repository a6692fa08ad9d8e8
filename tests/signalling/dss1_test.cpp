// ctest-labels: dss1
// DispatchDSS1 and ManagerDSS1: the frames a DSS1 dispatcher receives with
// no call behind them (unassigned call references, the global call
// reference with RESTART and the SPID registration, malformed frames),
// segmented messages, the wait a primary-rate line gives its network, the
// dispatchers a link address names, and the call-reference header of a call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvane/signalling/dss1.h"
#include "morvane/signalling/extdss1.h"
#include "tests/signalling/dss1_env.h"

namespace morvane::testing {
namespace {

// Feeds a DSS1 dispatcher raw layer-3 frames over a fake link and compares what it sends, octet by
// octet. SetUpLine builds a line and stores its dispatcher and link, and LinkUp then brings the
// link up and throws away whatever that sent. Receive delivers a frame, lets the work settle and
// takes the replies. Tests about the time before the link is ready skip LinkUp: they queue a frame
// first, raise the link themselves and step the clock with Advance to see when the frame is let
// out.
class DispatchDss1Test : public Dss1Test {
 protected:
  // A user-side line whose dispatcher's link is up.
  void SetUpLine(std::initializer_list<testing::Bytes> options = {}, uint32_t channels = 2,
                 bool networkCapable = false) {
    line = MakeLine(options, channels, networkCapable);
    dispatcher = DispatcherOf(line);
    ASSERT_NE(dispatcher, nullptr);
    link = LinkOf(dispatcher);
    ASSERT_NE(link, nullptr);
  }
  void LinkUp() {
    link->Up();
    Settle();
    ASSERT_EQ(dispatcher->GetLinkState(), Dispatch::kUp);
    link->Take();
  }
  // The link's outgoing frames are emptied by each Take, so the result holds just what was sent
  // since the last one. A test that leaves earlier frames untaken gets them mixed into this reply.
  std::vector<Frame> Receive(const Frame& frame) {
    link->Deliver(frame);
    Settle();
    return link->Take();
  }
  // A frame of the dispatcher's own, queued while the link is not up.
  void QueueFrame(const Frame& frame) { dispatcher->SendFrame(MakePacket(nullptr, frame.data(), frame.size()), false); }

  Dss1Line* line = nullptr;
  DispatchDSS1* dispatcher = nullptr;
  FakeLink* link = nullptr;
};

// An empty `replies` means the dispatcher must stay silent, which is as much an expectation as a
// reply is.
struct UnassignedCase {
  const char* name;
  Frame received;
  std::vector<Frame> replies;
};

TEST_F(DispatchDss1Test, UnassignedCallReferencesGetTheFixedReplies) {
  // Valid elements shared by the SETUP rows, so that each row is wrong in one respect only: a
  // missing element, an element the receiver must understand, or the wrong flag.
  const Frame channel = Ie(0x18, {0x89});
  const Frame bearer = Ie(0x04, kSpeechBc);
  // A reply returns the call reference with its flag bit inverted: 0x05 comes back as 0x85, 0x85
  // as 0x05, and the two-octet 0x0123 as 0x8123. The last octet is the cause with its top bit set,
  // so 0xE0 is cause 96 (mandatory element missing), 0xE5 is 101 (message not compatible with the
  // call state) and 0xD1 is 81 (invalid call reference).
  const UnassignedCase cases[] = {
      {"SETUP without bearer capability", {0x08, 0x01, 0x05, 0x05}, {{0x08, 0x01, 0x85, 0x5A, 0x08, 0x02, 0x80, 0xE0}}},
      {"SETUP with the flag set", Msg(0x85, 0x05, Concat({bearer, channel})), {}},
      {"SETUP with an element to comprehend", Msg(0x05, 0x05, Concat({bearer, Ie(0x0C, {0x01}), channel})),
       {{0x08, 0x01, 0x85, 0x5A, 0x08, 0x02, 0x80, 0xE0}}},
      {"SETUP without channel identification", Msg(0x05, 0x05, bearer),
       {{0x08, 0x01, 0x85, 0x5A, 0x08, 0x02, 0x80, 0xE0}}},
      {"STATUS with call state 0", Msg(0x05, 0x7D, Concat({CauseIe(0xE2), CallStateIe(0)})), {}},
      {"STATUS with call state 10", Msg(0x05, 0x7D, Concat({CauseIe(0xE2), CallStateIe(10)})),
       {{0x08, 0x01, 0x85, 0x5A, 0x08, 0x02, 0x80, 0xE5}}},
      {"STATUS without call state", Msg(0x05, 0x7D, CauseIe(0xE2)), {{0x08, 0x01, 0x85, 0x5A, 0x08, 0x02, 0x80, 0xE5}}},
      {"RELEASE with the flag clear", Msg(0x05, 0x4D), {{0x08, 0x01, 0x85, 0x5A}}},
      {"RELEASE with the flag set", Msg(0x85, 0x4D), {{0x08, 0x01, 0x05, 0x5A, 0x08, 0x02, 0x80, 0xD1}}},
      {"RELEASE COMPLETE", Msg(0x05, 0x5A), {}},
      {"RESUME in the user role", Msg(0x05, 0x26), {{0x08, 0x01, 0x85, 0x5A, 0x08, 0x02, 0x80, 0xD1}}},
      {"REGISTER in the user role", Msg(0x05, 0x64), {{0x08, 0x01, 0x85, 0x5A, 0x08, 0x02, 0x80, 0xD1}}},
      {"CONNECT", Msg(0x85, 0x07), {{0x08, 0x01, 0x05, 0x5A, 0x08, 0x02, 0x80, 0xD1}}},
      {"two-octet call reference", {0x08, 0x02, 0x01, 0x23, 0x05}, {{0x08, 0x02, 0x81, 0x23, 0x5A, 0x08, 0x02, 0x80, 0xE0}}},
  };
  SetUpLine();
  LinkUp();
  for (const UnassignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Receive(c.received), c.replies);
    // All rows run on one dispatcher, so a call left behind by one message would also change how
    // the following rows are handled.
    EXPECT_EQ(dispatcher->CallCount(), 0);
  }
  // The replies are built on copies: the shared templates keep their octets.
  const uint8_t releaseComplete[] = {0x05, 0x5A, 0x08, 0x02, 0x80, 0x00};
  // The final 0x00 is the place of the cause. The rows above sent 0xE0, 0xE5 and 0xD1 there, so a
  // reply written into the template itself would show up here.
  EXPECT_EQ(0, std::memcmp(DispatchDSS1::kReleaseCompleteWithCause, releaseComplete, sizeof releaseComplete));
  EXPECT_EQ(0, std::memcmp(ManagerDSS1::kReleaseCompleteTemplate, releaseComplete, sizeof releaseComplete));
}

TEST_F(DispatchDss1Test, MalformedFramesAreDroppedWithoutReply) {
  // A minimum length alone does not protect the parser. The frame 08 02 01 23 has four octets, but
  // its two-octet call reference puts the message type at index 4, one past the last octet.
  const Frame frames[] = {
      {},
      {0x08, 0x01, 0x05},                     // shorter than 4 octets
      {0x09, 0x01, 0x05, 0x05},               // another protocol discriminator
      {0x08, 0x03, 0x00, 0x00, 0x00, 0x05},   // call-reference length 3
      {0x08, 0x12, 0x05, 0x05},               // spare bits of octet 2 set
      {0x08, 0x02, 0x01, 0x23},               // the message type lies past the end
      {0x08, 0x01, 0x05, 0x60, 0x00, 0x01},   // a segment without its octets
  };
  SetUpLine();
  // The link has to be up first: a reply sent earlier would wait in the queue, and the empty
  // result would prove nothing.
  LinkUp();
  for (const Frame& frame : frames) EXPECT_TRUE(Receive(frame).empty());
  EXPECT_EQ(dispatcher->CallCount(), 0);
}

struct RestartCase {
  const char* name;
  Frame received;
  Frame answer;
};

TEST_F(DispatchDss1Test, RestartIsAnsweredAndMakesTheLinkReady) {
  // An accepted RESTART (0x46) is acknowledged with 0x4E, the flag set on the global reference
  // (0x00 becomes 0x80, 0x0000 becomes 0x8000) and its elements echoed. Without a usable restart
  // indicator or a needed channel the answer is STATUS (0x7D) with cause 96 and call state 0.
  // Those rows expect the link to become ready too.
  const RestartCase cases[] = {
      {"class 6, all interfaces", {0x08, 0x01, 0x00, 0x46, 0x79, 0x01, 0x86}, {0x08, 0x01, 0x80, 0x4E, 0x79, 0x01, 0x86}},
      {"class 0 with a channel", {0x08, 0x01, 0x00, 0x46, 0x18, 0x03, 0xA9, 0x83, 0x81, 0x79, 0x01, 0x80},
       {0x08, 0x01, 0x80, 0x4E, 0x18, 0x03, 0xA9, 0x83, 0x81, 0x79, 0x01, 0x80}},
      {"no restart indicator", {0x08, 0x01, 0x00, 0x46},
       {0x08, 0x01, 0x80, 0x7D, 0x08, 0x02, 0x80, 0xE0, 0x14, 0x01, 0x00}},
      {"class 0 without a channel", {0x08, 0x01, 0x00, 0x46, 0x79, 0x01, 0x80},
       {0x08, 0x01, 0x80, 0x7D, 0x08, 0x02, 0x80, 0xE0, 0x14, 0x01, 0x00}},
      {"two-octet global call reference", {0x08, 0x02, 0x00, 0x00, 0x46, 0x79, 0x01, 0x87},
       {0x08, 0x02, 0x80, 0x00, 0x4E, 0x79, 0x01, 0x87}},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A primary-rate line waits for its network after layer 2 came up; the
    // RESTART ends the wait at once.
    SetUpLine({Dword(cfgkey::LineType, 1)}, 30);
    const Frame waiting{0x08, 0x02, 0x00, 0x01, 0x75};
    // Queued before the link rises, so that the frame's departure marks the moment the dispatcher
    // regards the link as ready.
    QueueFrame(waiting);
    link->Up();
    Settle();
    EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kEstablishing);
    EXPECT_TRUE(dispatcher->LinkTimerRunning());
    // Clears the frames of the link's establishment, leaving only what the RESTART triggers for
    // the order check below.
    link->Take();
    const std::vector<Frame> sent = Receive(c.received);
    EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kUp);
    EXPECT_FALSE(dispatcher->LinkTimerRunning());
    EXPECT_EQ(sent, (std::vector<Frame>{c.answer, waiting})) << "the answer goes ahead of the waiting frames";
    // Each pass builds another line and overwrites the fixture's pointers, so this row's
    // dispatcher and link are taken down while they can still be reached.
    line->DropDispatcher();
    link->Down(0);
    Settle();
  }
}

TEST_F(DispatchDss1Test, CallIndependentMessagesUseTheDummyCallReference) {
  SetUpLine();
  LinkUp();
  OfferApp* app = Listen(line, dispatcher);
  // INFO_REQ to the controller: FACILITY with the dummy call reference.
  const Frame facility = Ie(0x1C, {0x91, 0xA1, 0x03, 0x02, 0x01, 0x01});
  // The dummy call reference has length 0, so the message type 0x62 follows directly after the
  // octets 08 00.
  EXPECT_EQ(dispatcher->InfoReq(XString::FromBytes(facility.data(), facility.size())), 0u);
  Settle();
  EXPECT_EQ(link->Take(), std::vector<Frame>{Concat({{0x08, 0x00, 0x62}, facility})});
  // Elements of a call-independent message go to every application.
  EXPECT_TRUE(Receive(Concat({{0x08, 0x00, 0x62}, facility, Ie(0x28, {'h', 'i'})})).empty());
  ASSERT_EQ(app->broadcast.size(), 2u);
  EXPECT_EQ(app->broadcast[0].info.infoNumber, 0x1C);
  EXPECT_EQ(app->broadcast[0].info.maskBit, 5);
  // The application gets the contents without the identifier and length octets, hence the offset
  // of 2.
  EXPECT_EQ(BytesOf(app->broadcast[0].info.contents), Frame(facility.begin() + 2, facility.end()));
  EXPECT_EQ(app->broadcast[1].info.infoNumber, 0x28);
  EXPECT_EQ(app->broadcast[1].info.maskBit, 2);
  // With no call behind the message there is no PLCI to name, so the address is the controller's
  // number.
  EXPECT_EQ(app->broadcast[1].address, line->CapiNumber());
}

TEST_F(DispatchDss1Test, PrimaryRateUserSideWaitsTwoSecondsAfterLayerTwo) {
  SetUpLine({Dword(cfgkey::LineType, 1)}, 30);
  const Frame waiting{0x08, 0x02, 0x00, 0x01, 0x75};
  QueueFrame(waiting);
  link->Up();
  Settle();
  // The two advances bracket the limit: nothing may leave at 1,999 ms, and the frame must leave at
  // exactly 2,000 ms.
  Advance(1999);
  EXPECT_TRUE(link->Take().empty());
  Advance(1);
  EXPECT_EQ(link->Take(), std::vector<Frame>{waiting});
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kUp);
}

TEST_F(DispatchDss1Test, LinkLostDuringTheWaitIsNotTakenAsReady) {
  SetUpLine({Dword(cfgkey::LineType, 1)}, 30);
  QueueFrame({0x08, 0x02, 0x00, 0x01, 0x75});
  link->Up();
  Settle();
  link->Down(0x3302);
  Settle();
  // Runs past the moment the wait would have ended. The lost link must stay idle and the queued
  // frame must not go out on it.
  Advance(2000);
  EXPECT_EQ(dispatcher->GetLinkState(), Dispatch::kIdle);
  EXPECT_TRUE(link->Take().empty());
}

TEST_F(DispatchDss1Test, SpidRegistrationIsSentThreeTimesFiveSecondsApart) {
  SetUpLine({Dword(cfgkey::DChanProt, 15), Dword(cfgkey::SPIDMode, 2), Str(cfgkey::SPID, "0123456789")});
  // The element length 0x0A covers ten octets: the leading '0' and the nine digits after it.
  const Frame spid = Concat({{0x08, 0x01, 0x00, 0x7B, 0x3A, 0x0A}, Digits('0', "123456789")});
  const Frame waiting{0x08, 0x01, 0x01, 0x75};
  QueueFrame(waiting);
  link->Up();
  Settle();
  EXPECT_EQ(link->Take(), std::vector<Frame>{spid}) << "at once";
  // Sends fall at 0, 5 and 10 s, and the queued frame follows at 15 s. Each limit is tested 1 ms
  // early and then on time, so a drifting timer fails.
  Advance(4999);
  EXPECT_TRUE(link->Take().empty());
  Advance(1);
  EXPECT_EQ(link->Take(), std::vector<Frame>{spid}) << "after 5 s";
  Advance(5000);
  EXPECT_EQ(link->Take(), std::vector<Frame>{spid}) << "after 10 s";
  Advance(4999);
  EXPECT_TRUE(link->Take().empty());
  Advance(1);
  EXPECT_EQ(link->Take(), std::vector<Frame>{waiting}) << "15 s after the first send the calls go on";
  // Another 20 s would reveal a fourth registration or a timer left running.
  Advance(20000);
  EXPECT_TRUE(link->Take().empty());
}

TEST_F(DispatchDss1Test, EndpointIdentifierEndsTheSpidRegistration) {
  SetUpLine({Dword(cfgkey::DChanProt, 13), Dword(cfgkey::SPIDMode, 1)});
  const Frame waiting{0x08, 0x01, 0x01, 0x75};
  QueueFrame(waiting);
  link->Up();
  Settle();
  // SPIDMode 1 sends the default SPID.
  EXPECT_EQ(link->Take(), std::vector<Frame>{Concat({{0x08, 0x01, 0x00, 0x7B, 0x3A, 0x0E}, Digits('0', "1010101010101")})});
  // The endpoint identifier (0x3B) releases the waiting frame at once instead of 15 s after the
  // first send.
  EXPECT_EQ(Receive({0x08, 0x01, 0x80, 0x7B, 0x3B, 0x02, 0x00, 0x81}), std::vector<Frame>{waiting});
  Advance(20000);
  EXPECT_TRUE(link->Take().empty()) << "no registration after the network answered";
}

// The segments of a SETUP whose elements the three frames share.
std::vector<Frame> SegmentedSetup(uint8_t callRef) {
  const Frame first = Concat({Ie(0x04, kSpeechBc), Ie(0x18, {0x89})});
  const Frame second = Ie(0x6C, Digits(0x81, "5551234"));
  const Frame third = Ie(0x70, Digits(0x81, "42"));
  // Each segment starts with element 0x00, whose first content octet has the top bit set on the
  // opening segment and counts the segments still to come: 0x82, 0x01, 0x00. The octet after it is
  // the type of the whole message, 0x05 for SETUP.
  return {Msg(callRef, 0x60, Concat({{0x00, 0x02, 0x82, 0x05}, first})),
          Msg(callRef, 0x60, Concat({{0x00, 0x02, 0x01, 0x05}, second})),
          Msg(callRef, 0x60, Concat({{0x00, 0x02, 0x00, 0x05}, third}))};
}

TEST_F(DispatchDss1Test, SegmentedMessageArrivesAsOneMessage) {
  SetUpLine();
  LinkUp();
  OfferApp* app = Listen(line, dispatcher);
  for (const Frame& segment : SegmentedSetup(0x07)) Receive(segment);
  ASSERT_EQ(app->offers, 1);
  EXPECT_EQ(BytesOf(app->calledNumbers[0]), Digits(0x81, "42"));
  // The type octet 0x81 arrives as 0x01 followed by an inserted 0x80, so the application always
  // sees both octets before the digits. The literal is split because "\x805551234" would be read
  // as one long hex escape.
  EXPECT_EQ(BytesOf(app->callingNumbers[0]), Digits(0x01, "\x80" "5551234"));
  EXPECT_EQ(BytesOf(app->bearer), kSpeechBc);
  // The call ends when nobody answers.
  Advance(6000);
  EXPECT_EQ(dispatcher->CallCount(), 0);
}

TEST_F(DispatchDss1Test, BrokenSegmentSequencesAreDropped) {
  SetUpLine();
  LinkUp();
  OfferApp* app = Listen(line, dispatcher);
  // The middle segment is missing: the rest is dropped.
  const std::vector<Frame> segments = SegmentedSetup(0x07);
  Receive(segments[0]);
  // The opening segment announced two more, so the next must say 1 remaining. This one says 0,
  // which ends the sequence without a reply and sets the expected count to 0xFF.
  EXPECT_TRUE(Receive(segments[2]).empty());
  EXPECT_EQ(dispatcher->SegmentsExpected(), 0xFF);
  // A later segment of another call reference breaks it as well.
  Receive(segments[0]);
  // The count is the right one here, but the call reference is 0x09 instead of 0x07, so the last
  // segment that follows has nothing to complete.
  Receive(SegmentedSetup(0x09)[1]);
  Receive(segments[2]);
  // More than 1,024 octets of elements.
  const Frame userUser = Ie(0x7E, Frame(250, 0x41));
  Receive(Msg(0x07, 0x60, Concat({{0x00, 0x02, 0x85, 0x05}, Ie(0x04, kSpeechBc), Ie(0x18, {0x89})})));
  for (uint8_t remaining = 4; remaining-- > 0;) {
    Receive(Msg(0x07, 0x60, Concat({{0x00, 0x02, remaining, 0x05}, userUser})));
  }
  EXPECT_EQ(app->offers, 0);
  EXPECT_EQ(dispatcher->CallCount(), 0);
  // A new first segment starts over.
  for (const Frame& segment : segments) Receive(segment);
  EXPECT_EQ(app->offers, 1);
  Advance(6000);
}

TEST_F(DispatchDss1Test, NetworkRoleOpensCallsForAnyValueTheTerminalChose) {
  // Static so that the hook below can use it without a capture. It outlives the test, so it is
  // cleared in case the test runs again in the same process.
  static std::vector<int32_t> asked;
  asked.clear();
  // Returning nullptr opens no call, which lets the test look at the values the dispatcher asks
  // for and nothing else.
  GetDss1NetworkCalls().createCall = [](Controller*, DispatchDSS1*, int32_t value) -> CallRef* {
    asked.push_back(value);
    return nullptr;
  };
  SetUpLine({Dword(cfgkey::NTMode, 1)}, 2, true);
  LinkUp();
  // Two-octet values from the terminal: 0x0080-0x7FFF are the terminal's
  // own as much as 0x0001-0x007F.
  const Frame resume{0x08, 0x02, 0x01, 0x23, 0x26};
  const Frame registerMessage{0x08, 0x02, 0x00, 0x05, 0x64};
  const Frame flagged{0x08, 0x02, 0x81, 0x23, 0x26};
  EXPECT_TRUE(Receive(resume).empty());
  EXPECT_TRUE(Receive(registerMessage).empty());
  // A set flag says the reference was assigned by our side, which has no such call. It is refused
  // with cause 81 and the hook is not asked, so 0x0123 is recorded only once.
  EXPECT_EQ(Receive(flagged), (std::vector<Frame>{{0x08, 0x02, 0x01, 0x23, 0x5A, 0x08, 0x02, 0x80, 0xD1}}));
  EXPECT_EQ(asked, (std::vector<int32_t>{0x0123, 0x0005}));
  // The hook table is shared by the whole process, so it is put back to its defaults for the tests
  // that follow.
  GetDss1NetworkCalls() = Dss1NetworkCalls();
}

TEST_F(DispatchDss1Test, CallsSendTheLineCallReferenceHeader) {
  SetUpLine();
  RefPtr<CallRef> basic(dispatcher->CreateCallRef());
  ASSERT_TRUE(basic);
  // The first octet counts those after it: 3 for 08 01 01, and 4 for 08 02 00 01 on the line with
  // two-octet references.
  const uint8_t basicHeader[] = {0x03, 0x08, 0x01, 0x01};
  EXPECT_EQ(0, std::memcmp(basic->Header(), basicHeader, sizeof basicHeader));
  // The key is the call's value with the flag set, as the peer's messages for this call carry it:
  // 1 becomes 0x81, or 0x8001 with two octets.
  EXPECT_EQ(basic->CallRefKey(), 0x81);

  Dss1Line* qsig = MakeLine({Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 2)});
  RefPtr<CallRef> wide(DispatcherOf(qsig)->CreateCallRef());
  ASSERT_TRUE(wide);
  const uint8_t wideHeader[] = {0x04, 0x08, 0x02, 0x00, 0x01};
  EXPECT_EQ(0, std::memcmp(wide->Header(), wideHeader, sizeof wideHeader));
  EXPECT_EQ(wide->CallRefKey(), 0x8001);
  for (CallRef* call : {basic.get(), wide.get()}) {
    CallParams params;
    params.Init();
    call->ReleaseCall(params);
    params.Free();
  }
}

TEST_F(DispatchDss1Test, LinkAddressesNameTheirDispatchers) {
  SetUpLine();
  LinkAddress first;
  EXPECT_EQ(ResultObject<DispatchDSS1>(FindOrCreateDispatchDSS1(line, first)), dispatcher);

  LinkAddress idle;
  idle.kind = LinkAddress::kIdleDispatcher;
  EXPECT_EQ(ResultObject<DispatchDSS1>(FindOrCreateDispatchDSS1(line, idle)), dispatcher) << "it has no call";
  // Holding a call makes the dispatcher busy, so the same idle request must now produce a second
  // dispatcher on a link of its own.
  RefPtr<CallRef> call(dispatcher->CreateCallRef());
  const ObjectOrInfo other = FindOrCreateDispatchDSS1(line, idle);
  ASSERT_FALSE(IsInfoResult(other));
  RefPtr<DispatchDSS1> second(ResultObject<DispatchDSS1>(other));
  EXPECT_NE(second.get(), dispatcher);
  EXPECT_NE(second->Link(), dispatcher->Link());

  LinkAddress byId;
  byId.kind = LinkAddress::kByLinkId;
  byId.linkId = second->Link()->Id();
  EXPECT_EQ(ResultObject<DispatchDSS1>(FindOrCreateDispatchDSS1(line, byId)), second.get());
  byId.linkId = 0x7FFFFFFF;
  // An identifier that no link has gives an info value instead of an object, and no new dispatcher
  // is made in its place.
  EXPECT_EQ(FindOrCreateDispatchDSS1(line, byId), 0x3307u);

  static FakeLink* existing = nullptr;
  // Assigned separately because a static's initializer runs only once, while each run of the test
  // has a new link.
  existing = LinkOf(dispatcher);
  GetLineSignalling().findLapdLink = [](PhysicalLayer*, uint8_t tei) -> LayerObject* {
    return tei == 0x81 ? existing : nullptr;
  };
  LinkAddress byTei;
  byTei.kind = LinkAddress::kByTei;
  byTei.teiOctet = 0x81;
  byTei.exclusive = 1;
  // The link found for 0x81 already has a dispatcher, so an exclusive request is refused with
  // 0x3308, while the shared request below gets that same dispatcher.
  EXPECT_EQ(FindOrCreateDispatchDSS1(line, byTei), 0x3308u);
  byTei.exclusive = 0;
  EXPECT_EQ(ResultObject<DispatchDSS1>(FindOrCreateDispatchDSS1(line, byTei)), dispatcher);

  CallParams params;
  params.Init();
  call->ReleaseCall(params);
  params.Free();
}

}  // namespace
}  // namespace morvane::testing
