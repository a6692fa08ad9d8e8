// ctest-labels: sipua sip voip
// The offer and answer of a session's audio: the SDP text a session writes
// for an offer, a hold offer and an answer, and what it learns from
// received SDP, with peers' habits (bare LF, r= lines, media-level c=
// lines) and hostile bodies (too many formats, long fmtp texts, payload
// types beyond RTP's seven bits, IPv6, 0.0.0.0, no audio).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_sdp.h"
#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_ua.h"
#include "tests/sip/socket_env.h"

namespace morvane {
namespace {

using sip_test::LoopbackAddress;
using sip_test::SocketTest;

// A zero length gives an empty string without looking at data, so a text that was never set can be
// compared with "" whatever its pointer holds.
std::string Text(sip_String s) { return s.length ? std::string(s.data, s.length) : std::string(); }

// Lines of an SDP body for a test: joined with CR LF.
std::string Sdp(const std::vector<std::string>& lines, const char* end = "\r\n") {
  std::string out;
  // The line end is put after the last line too. A body whose last line has no end must therefore
  // be written out by hand, as the mixed line end case below does.
  for (const auto& l : lines) out += l + end;
  return out;
}

const std::vector<std::string> kHead = {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0"};

// A head passed by the caller replaces kHead whole and is not merged with it, so it has to bring
// its own v=, o=, s= and t= lines. The media lines follow it in the order given.
std::string Offer(const std::vector<std::string>& media, const std::vector<std::string>& head = kHead) {
  std::vector<std::string> all = head;
  all.insert(all.end(), media.begin(), media.end());
  return Sdp(all);
}

std::string Dotted(const sip_Address& a) {
  // Only a four-byte address is printed. Any other length, such as that of a cleared address,
  // reads as "none", which is the word the processing table expects for a missing peer address.
  if (a.length != 4) return "none";
  return std::to_string(a.address[0]) + "." + std::to_string(a.address[1]) + "." + std::to_string(a.address[2]) +
         "." + std::to_string(a.address[3]);
}

class SdpTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    sip_UserAgentInit(&ua_);
    ua_.localAddress = LoopbackAddress(0);
    // The process id spreads the port ranges of test processes running side by side. For pid
    // 12345, 12345 % 3000 is 345, times 4 is 1380, so the range runs from 31380 to 31480. The low
    // end is a multiple of 4 and therefore even, and rtpPortNext starts on it.
    ua_.rtpPortLow = ua_.rtpPortNext = 30000 + uint32_t(getpid() % 3000) * 4;
    ua_.rtpPortHigh = ua_.rtpPortLow + 100;
    // This is the address the offers below must carry in their o= and c= lines; a change here
    // needs the same change in the expected texts.
    ASSERT_TRUE(sip_UserAgentSetOwnAddress(&ua_, sip_StringSet("127.0.0.1", 9), 5060, sip_StringSet("UDP", 3)));
    sip_SessionInitMedia(&s_, &ua_);
  }
  void TearDown() override {
    // The session was set up with a pointer to ua_, so its media is closed while the user agent
    // still exists.
    sip_SessionCloseMedia(&s_);
    sip_UserAgentDestroy(&ua_);
    SocketTest::TearDown();
  }
  // The body is passed with its length, so a NUL byte inside it does not end it early. Callers
  // often pass a temporary that is gone when they look at s_, so whatever the session keeps as
  // text has to be its own copy.
  bool Process(const std::string& body) { return sip_SessionProcessSDP(&s_, sip_StringSet(body.data(), body.size())); }
  // Reads the session's list up to the end marker, or to the end of the array if it is full. The
  // numbers are the local payload types, not the peer's.
  std::vector<int> Negotiated() const {
    std::vector<int> out;
    for (uint8_t pt : s_.codecList) {
      if (pt == kSipCodecListEnd) break;
      out.push_back(pt);
    }
    return out;
  }
  // The body the session writes into a new request or response.
  std::string Build(uint32_t kind, uint32_t direction) {
    // A request stands for an offer and a response for an answer. The answers are built only after
    // a received SDP has been processed, since their codecs and direction come from it.
    sip_Message* m = sip_MessageCreate(&ua_);
    EXPECT_NE(m, nullptr);
    if (!m) return "";
    m->kind = kind;
    EXPECT_TRUE(sip_SessionBuildSDP(&s_, m, direction));
    EXPECT_EQ(Text(m->contentType), "application/sdp");
    // The text is copied out before the message is released, because the body must not be read
    // once the message may be gone.
    std::string body = Text(m->body);
    sip_ObjectRelease(&m->object);
    return body;
  }

  sip_UserAgent ua_;
  sip_Session s_;
};

// ---- Building ----

TEST_F(SdpTest, OfferListsTheDefaultCodecsEachWithItsAttributes) {
  // Building raises the version, so it is read beforehand: the body carries the old number and the
  // session afterwards holds that number plus one.
  const uint32_t version = s_.sdpVersion;
  const std::string body = Build(kSipRequest, kSipSendRecv);
  // Read after Build, so that the expected text names the port the session really has. The a=rtcp
  // line carries the next one, for example 31381 for 31380.
  const std::string port = std::to_string(s_.rtp.local.port);
  // These two lines follow the attributes of each format, telephone-event included, where they
  // come after its fmtp line.
  const std::string codec = "a=ptime:20\r\na=maxptime:40\r\n";
  const std::string expected =
      "v=0\r\no=- " + std::to_string(s_.sdpSessionId) + " " + std::to_string(version) +
      " IN IP4 127.0.0.1\r\ns=session\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio " + port + " RTP/AVP 0 3 4 8 18 98 99 100 102 101\r\n"
      "a=rtcp:" + std::to_string(s_.rtp.local.port + 1) + "\r\n"
      "a=rtpmap:0 PCMU/8000\r\n" + codec + "a=rtpmap:3 GSM/8000\r\n" + codec + "a=rtpmap:4 G723/8000\r\n" + codec +
      "a=rtpmap:8 PCMA/8000\r\n" + codec + "a=rtpmap:18 G729/8000\r\n" + codec + "a=rtpmap:98 G726-16/8000\r\n" +
      codec + "a=rtpmap:99 G726-24/8000\r\n" + codec + "a=rtpmap:100 G726-32/8000\r\n" + codec +
      "a=rtpmap:102 G726-40/8000\r\n" + codec + "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n" + codec +
      "a=sendrecv\r\n";
  // The whole text is compared, so a new, missing or moved line fails here and a deliberate change
  // of the format has to be made in both places.
  EXPECT_EQ(body, expected);
  EXPECT_TRUE(s_.rtp.open);
  EXPECT_EQ(s_.sdpVersion, version + 1);
  // What we offer, we can read back.
  EXPECT_TRUE(Process(body));
  // Every format is found again, including the dynamic types 98 to 102, which are recognised by
  // their rtpmap names. The order is that of the local list.
  EXPECT_EQ(Negotiated(), (std::vector<int>{0, 3, 4, 8, 18, 98, 99, 100, 102, 101}));
}

TEST_F(SdpTest, HoldOfferHidesTheAddressAndAnswerToSendonlyIsRecvonly) {
  std::string hold = Build(kSipRequest, kSipSendOnly);
  // The line end in front of the searched text ties the match to the start of a line, and the one
  // behind it to the whole line.
  EXPECT_NE(hold.find("\r\nc=IN IP4 0.0.0.0\r\n"), std::string::npos);
  EXPECT_NE(hold.find("\r\na=sendonly\r\n"), std::string::npos);

  ASSERT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/8000", "a=sendonly"})));
  EXPECT_EQ(s_.remoteDirection, uint32_t(kSipSendOnly));
  // The answer is seen from our side: a peer that only sends leaves us only to receive. The held
  // side still names its real address, unlike the hold offer above with 0.0.0.0.
  const uint32_t answerDirection = sip_SdpAnswerDirection(s_.remoteDirection);
  EXPECT_EQ(answerDirection, uint32_t(kSipRecvOnly));
  std::string answer = Build(kSipResponse, answerDirection);
  EXPECT_NE(answer.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos);
  // Only formats that both sides have are answered. PCMU is in the default list but not in this
  // offer, so neither its number nor its rtpmap may appear.
  EXPECT_NE(answer.find(" RTP/AVP 8 101\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\na=recvonly\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("PCMU"), std::string::npos);
}

// Send-only and receive-only change places, while inactive and send-receive map to themselves.
TEST_F(SdpTest, AnswerDirectionTable) {
  EXPECT_EQ(sip_SdpAnswerDirection(kSipInactive), uint32_t(kSipInactive));
  EXPECT_EQ(sip_SdpAnswerDirection(kSipSendOnly), uint32_t(kSipRecvOnly));
  EXPECT_EQ(sip_SdpAnswerDirection(kSipRecvOnly), uint32_t(kSipSendOnly));
  EXPECT_EQ(sip_SdpAnswerDirection(kSipSendRecv), uint32_t(kSipSendRecv));
}

TEST_F(SdpTest, ANarrowedCodecListIsOfferedInItsOrder) {
  // The list is changed after the session was set up and still governs the next offer. The end
  // marker cuts off the default entries behind it, so just 18 and 8 remain.
  ua_.codecList[0] = 18;
  ua_.codecList[1] = 8;
  ua_.codecList[2] = kSipCodecListEnd;
  const std::string body = Build(kSipRequest, kSipSendRecv);
  EXPECT_NE(body.find(" RTP/AVP 18 8\r\n"), std::string::npos);
  EXPECT_LT(body.find("a=rtpmap:18 G729/8000"), body.find("a=rtpmap:8 PCMA/8000"));
  EXPECT_EQ(body.find("rtpmap:0 "), std::string::npos);
}

// ---- Processing ----

struct Expect {
  // Shown with each failed check, since all cases run inside one test.
  const char* name;
  std::string body;
  // The expected result of Process. Where it is false, negotiated is not compared, but all the
  // other fields still are.
  bool taken;
  // For PCMU offered as 97 this is 97, the number used towards the peer, while voiceRow is 0, the
  // number of the local codec; -1 if no voice codec was found.
  int voicePayloadType;  // the remote's payload type for the voice codec
  int voiceRow;          // the local row's payload type, -1 none
  // The peer's number for telephone-event, or -1. The negotiated list shows the local 101 even
  // where the peer uses 96.
  int eventPayloadType;
  // Expected for RTP and RTCP alike; "none" goes with both ports being 0.
  std::string address;
  int rtpPort;
  // One above rtpPort unless a valid a=rtcp line names another, as 4711 does for a media port of
  // 4000.
  int rtcpPort;
  uint32_t direction;
  // Local payload types in local order: an offer of "8 0" gives {0, 8}.
  std::vector<int> negotiated;
};

// The choice of codec follows the local order, not the peer's: for "8 0" the voice codec is 0. A
// name matches a row if it begins with the row's whole name, so PCMA/8000/1 is PCMA and PCMA/800
// is not. An rtpmap overrides a static number, so type 0 named PCMA is sent as 0 and encoded by
// row 8.
const std::vector<Expect>& ProcessCases() {
  // The address comes from the media's c= line, else the session's, else the origin, and an IPv6
  // c= line is passed over. In the last case, 8 comes from the section at 4000 and 0 from the one
  // at 4004. Row 0 is first locally, so port 4004 is used, while the rtpmap and a=inactive under
  // the broken line have no effect and the list is {0, 8}.
  static const std::vector<Expect> cases = {
      {"formats without rtpmap follow the local order", Offer({"m=audio 4000 RTP/AVP 8 0"}), true, 0, 0, -1,
       "192.0.2.1", 4000, 4001, kSipSendRecv, {0, 8}},
      {"a dynamic type named pcmu in lower case is PCMU",
       Offer({"m=audio 4000 RTP/AVP 97", "a=rtpmap:97 pcmu/8000"}), true, 97, 0, -1, "192.0.2.1", 4000, 4001,
       kSipSendRecv, {0}},
      {"telephone-event at 101", Offer({"m=audio 4000 RTP/AVP 18 101", "a=rtpmap:101 telephone-event/8000",
                                        "a=fmtp:101 0-16"}),
       true, 18, 18, 101, "192.0.2.1", 4000, 4001, kSipSendRecv, {18, 101}},
      {"telephone-event at another type", Offer({"m=audio 4000 RTP/AVP 0 96", "a=rtpmap:96 TELEPHONE-EVENT/8000"}),
       true, 0, 0, 96, "192.0.2.1", 4000, 4001, kSipSendRecv, {0, 101}},
      {"an IP6 session connection keeps the origin",
       Offer({"m=audio 4000 RTP/AVP 0"}, {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP6 2001:db8::1", "t=0 0"}),
       true, 0, 0, -1, "192.0.2.1", 4000, 4001, kSipSendRecv, {0}},
      {"an origin naming a host fails",
       Offer({"m=audio 4000 RTP/AVP 0"}, {"v=0", "o=- 1 1 IN IP4 host.example.com", "s=-", "t=0 0"}), false, -1, -1,
       -1, "none", 0, 0, kSipInactive, {}},
      {"an IP6 origin fails", Offer({"m=audio 4000 RTP/AVP 0"}, {"v=0", "o=- 1 1 IN IP6 2001:db8::1", "s=-", "t=0 0"}),
       false, -1, -1, -1, "none", 0, 0, kSipInactive, {}},
      {"an origin quad beyond 255 fails",
       Offer({"m=audio 4000 RTP/AVP 0"}, {"v=0", "o=- 1 1 IN IP4 192.0.2.300", "s=-", "t=0 0"}), false, -1, -1, -1,
       "none", 0, 0, kSipInactive, {}},
      {"a session connection line replaces the origin",
       Offer({"m=audio 4000 RTP/AVP 0"}, {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 198.51.100.7", "t=0 0"}),
       true, 0, 0, -1, "198.51.100.7", 4000, 4001, kSipSendRecv, {0}},
      {"a media connection line names the media's address",
       Offer({"m=audio 4000 RTP/AVP 0", "c=IN IP4 203.0.113.9"},
             {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 198.51.100.7", "t=0 0"}),
       true, 0, 0, -1, "203.0.113.9", 4000, 4001, kSipSendRecv, {0}},
      {"an IP6 media connection leaves the session's",
       Offer({"m=audio 4000 RTP/AVP 0", "c=IN IP6 2001:db8::1"},
             {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 198.51.100.7", "t=0 0"}),
       true, 0, 0, -1, "198.51.100.7", 4000, 4001, kSipSendRecv, {0}},
      {"the connection line of another section is not this one's",
       Offer({"m=video 5000 RTP/AVP 31", "c=IN IP4 203.0.113.9", "m=audio 4000 RTP/AVP 0"}), true, 0, 0, -1,
       "192.0.2.1", 4000, 4001, kSipSendRecv, {0}},
      {"a second audio section adds its formats",
       Offer({"m=audio 4000 RTP/AVP 96", "a=rtpmap:96 foo/8000", "m=audio 4002 RTP/AVP 8", "a=sendonly"}), true, 8, 8,
       -1, "192.0.2.1", 4002, 4003, kSipSendOnly, {8}},
      {"only video fails", Offer({"m=video 4000 RTP/AVP 0 8"}), false, -1, -1, -1, "none", 0, 0, kSipInactive, {}},
      {"audio over SRTP is not read", Offer({"m=audio 4000 RTP/SAVP 0"}), false, -1, -1, -1, "none", 0, 0,
       kSipInactive, {}},
      {"an rtcp attribute sets the RTCP port",
       Offer({"m=audio 4000 RTP/AVP 0", "a=rtcp:4711 IN IP4 192.0.2.1"}), true, 0, 0, -1, "192.0.2.1", 4000, 4711,
       kSipSendRecv, {0}},
      {"an rtcp number beyond a port is left", Offer({"m=audio 4000 RTP/AVP 0", "a=rtcp:99999"}), true, 0, 0, -1,
       "192.0.2.1", 4000, 4001, kSipSendRecv, {0}},
      {"a media port beyond 65535 is no audio", Offer({"m=audio 70000 RTP/AVP 0"}), false, -1, -1, -1, "none", 0, 0,
       kSipInactive, {}},
      {"the last direction attribute counts", Offer({"m=audio 4000 RTP/AVP 0", "a=sendonly", "a=inactive"}), true, 0,
       0, -1, "192.0.2.1", 4000, 4001, kSipInactive, {0}},
      {"recvonly", Offer({"m=audio 4000 RTP/AVP 0", "a=recvonly"}), true, 0, 0, -1, "192.0.2.1", 4000, 4001,
       kSipRecvOnly, {0}},
      {"a session-level direction is not read",
       Offer({"m=audio 4000 RTP/AVP 0"}, {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "a=sendonly"}), true, 0,
       0, -1, "192.0.2.1", 4000, 4001, kSipSendRecv, {0}},
      {"c=0.0.0.0 leaves no address to send to",
       Offer({"m=audio 4000 RTP/AVP 0"}, {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 0.0.0.0", "t=0 0"}),
       true, 0, 0, -1, "none", 0, 0, kSipSendRecv, {0}},
      {"payload types beyond 127 are not entered",
       Offer({"m=audio 4000 RTP/AVP 128 256 8", "a=rtpmap:128 PCMU/8000", "a=rtpmap:256 PCMU/8000"}), true, 8, 8, -1,
       "192.0.2.1", 4000, 4001, kSipSendRecv, {8}},
      {"an rtpmap of 256 does not name type 0", Offer({"m=audio 4000 RTP/AVP 0", "a=rtpmap:256 G729/8000"}), true, 0,
       0, -1, "192.0.2.1", 4000, 4001, kSipSendRecv, {0}},
      {"a name longer than the row's matches", Offer({"m=audio 4000 RTP/AVP 96", "a=rtpmap:96 PCMA/8000/1"}), true,
       96, 8, -1, "192.0.2.1", 4000, 4001, kSipSendRecv, {8}},
      {"a name shorter than the row's does not", Offer({"m=audio 4000 RTP/AVP 96", "a=rtpmap:96 PCMA/800"}), false,
       -1, -1, -1, "none", 0, 0, kSipInactive, {}},
      {"a static type renamed is taken by its name", Offer({"m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMA/8000"}), true,
       0, 8, -1, "192.0.2.1", 4000, 4001, kSipSendRecv, {8}},
      {"empty body", "", false, -1, -1, -1, "none", 0, 0, kSipInactive, {}},
      {"not SDP", "hello\r\n", false, -1, -1, -1, "none", 0, 0, kSipInactive, {}},
      // Peers' habits the reader is tolerant of.
      {"lines ended by a bare LF", Sdp({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "m=audio 4000 RTP/AVP 8",
                                        "a=recvonly"},
                                       "\n"),
       true, 8, 8, -1, "192.0.2.1", 4000, 4001, kSipRecvOnly, {8}},
      {"mixed line ends, no end on the last line",
       "v=0\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\nt=0 0\r\nm=audio 4000 RTP/AVP 8\na=recvonly", true, 8, 8, -1,
       "192.0.2.1", 4000, 4001, kSipRecvOnly, {8}},
      {"an r= line skips only itself",
       Offer({"m=audio 4000 RTP/AVP 8", "a=sendonly"},
             {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=3034423619 3042462419", "r=7d 1h 0 25h"}),
       true, 8, 8, -1, "192.0.2.1", 4000, 4001, kSipSendOnly, {8}},
      {"unknown lines skip only themselves",
       Offer({"m=audio 4000 RTP/AVP 8", "y=what", "a=sendonly", "x"},
             {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "z=2882844526 -1h"}),
       true, 8, 8, -1, "192.0.2.1", 4000, 4001, kSipSendOnly, {8}},
      {"a line out of its place skips only itself",
       Offer({"m=audio 4000 RTP/AVP 8", "a=rtcp:5001", "c=IN IP4 203.0.113.9", "a=sendonly"}), true, 8, 8, -1,
       "192.0.2.1", 4000, 5001, kSipSendOnly, {8}},
      {"a broken media line takes its section along",
       Offer({"m=audio 4000 RTP/AVP 8", "m=audio x", "a=rtpmap:8 G729/8000", "a=inactive", "m=audio 4004 RTP/AVP 0"}),
       true, 0, 0, -1, "192.0.2.1", 4004, 4005, kSipSendRecv, {0, 8}},
  };
  // The table is built on the first call and lives until the program ends, so the reference stays
  // valid.
  return cases;
}

// One session takes all the bodies in turn. A failing case after a good one thus also checks that
// nothing of the earlier SDP is left, and a new case may be affected by the one before it.
TEST_F(SdpTest, ProcessingTable) {
  for (const Expect& c : ProcessCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Process(c.body), c.taken);
    EXPECT_EQ(s_.rtp.voiceRow ? int(s_.rtp.voiceRow->payloadType) : -1, c.voiceRow);
    EXPECT_EQ(s_.rtp.remoteVoicePayloadType, c.voicePayloadType);
    EXPECT_EQ(s_.rtp.eventPayloadType, c.eventPayloadType);
    // The row and the payload type for telephone-event must be set or cleared together.
    EXPECT_EQ(s_.rtp.eventRow != nullptr, c.eventPayloadType >= 0);
    EXPECT_EQ(Dotted(s_.rtp.remoteRtp), c.address);
    EXPECT_EQ(s_.rtp.remoteRtp.port, c.rtpPort);
    EXPECT_EQ(Dotted(s_.rtp.remoteRtcp), c.address);
    EXPECT_EQ(s_.rtp.remoteRtcp.port, c.rtcpPort);
    // After a failure the direction is inactive. An SDP that is taken but has no direction line in
    // its audio section counts as send-receive.
    EXPECT_EQ(s_.remoteDirection, c.direction);
    if (c.taken) {
      EXPECT_EQ(Negotiated(), c.negotiated);
    }
  }
}

TEST_F(SdpTest, FormatsBeyondThirtyTwoAreIgnored) {
  // 31 or 32 payload types without a local row, then PCMA.
  std::string first31;
  // Gives the 31 types 35 to 65, each with a leading space so that the text can directly follow
  // "RTP/AVP". With them, 8 is the 32nd format and still counts; with 34 put in between it is the
  // 33rd, is dropped, and no voice codec is left.
  for (int pt = 35; pt < 35 + 31; ++pt) first31 += " " + std::to_string(pt);
  EXPECT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP" + first31 + " 8"})));
  EXPECT_EQ(s_.rtp.remoteVoicePayloadType, 8);
  EXPECT_FALSE(Process(Offer({"m=audio 4000 RTP/AVP" + first31 + " 34 8"})));
  // Also across sections.
  EXPECT_FALSE(Process(Offer({"m=audio 4000 RTP/AVP" + first31, "m=audio 4002 RTP/AVP 34 8"})));
  // The first body had set the row, so this also shows that a failed SDP clears it.
  EXPECT_EQ(s_.rtp.voiceRow, nullptr);
}

TEST_F(SdpTest, FmtpTextsAreKeptInTheStoreOrLeftOutWhole) {
  const std::string long100(100, 'v');
  const std::string long40(40, 'e');
  // The fmtp line for 18 has two spaces after the number, and the kept text starts at "annexb", so
  // leading spaces are not part of it.
  ASSERT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP 18 101", "a=rtpmap:101 telephone-event/8000",
                             "a=fmtp:18  annexb=no", "a=fmtp:101 0-15", "a=silenceSupp:off - - - -"})));
  EXPECT_EQ(Text(s_.voiceFmtp), "annexb=no");
  // The session's text and the one held for the encoder are separate copies with separate limits,
  // which is why both are checked here and differ further down.
  EXPECT_EQ(std::string(s_.rtp.voiceFmtp, s_.rtp.voiceFmtpLength), "annexb=no");
  EXPECT_EQ(Text(s_.eventFmtp), "0-15");
  EXPECT_EQ(Text(s_.silenceSupp), "off - - - -");

  // 100 + 40 bytes do not fit 128: the telephone-event text is left out,
  // never cut; the voice text is beyond what the encoder keeps.
  ASSERT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP 18 101", "a=rtpmap:101 telephone-event/8000",
                             "a=fmtp:18 " + long100, "a=fmtp:101 " + long40, "a=silenceSupp:" + long40})));
  EXPECT_EQ(Text(s_.voiceFmtp), long100);
  EXPECT_EQ(s_.rtp.voiceFmtpLength, 0u);
  EXPECT_EQ(Text(s_.eventFmtp), "");
  // The silence text has 40 bytes as well and meets the same limit: after the voice text only 128
  // - 100 = 28 bytes are free.
  EXPECT_EQ(Text(s_.silenceSupp), "");
  EXPECT_LE(s_.textStoreUsed, kSipSessionTextStore);
  // Leaving out the parameter text does not drop the format itself; telephone-event stays
  // negotiated at 101.
  EXPECT_EQ(s_.rtp.eventPayloadType, 101);

  // The store starts again with every SDP.
  ASSERT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP 101 18", "a=rtpmap:101 telephone-event/8000",
                             "a=fmtp:101 " + long40})));
  // These 40 bytes fit only because the 100 from the SDP before no longer count. The old voice
  // text must be gone too, although this SDP has no fmtp line for 18.
  EXPECT_EQ(Text(s_.eventFmtp), long40);
  EXPECT_EQ(Text(s_.voiceFmtp), "");
}

TEST_F(SdpTest, PtimeAndMaxptimeOfTheChosenSection) {
  ASSERT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP 0", "a=ptime:30", "a=maxptime:60"})));
  EXPECT_EQ(s_.rtp.ptime, 30u);
  EXPECT_EQ(s_.rtp.maxptime, 60u);
  ASSERT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP 0"})));
  // Without the attributes both values go back to 20, so the 30 and 60 of the earlier SDP are not
  // carried over.
  EXPECT_EQ(s_.rtp.ptime, 20u);
  EXPECT_EQ(s_.rtp.maxptime, 20u);
}

TEST_F(SdpTest, AFailedSdpLeavesNoCodecAndNoAddress) {
  // A good SDP comes first so that there is a codec, an address and a direction to clear.
  ASSERT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000"})));
  EXPECT_EQ(s_.rtp.encoder.payloadType, 0);
  // Telephone-event alone is no voice codec, so the whole SDP fails, and the event row that would
  // have matched is cleared as well.
  EXPECT_FALSE(Process(Offer({"m=audio 4000 RTP/AVP 101", "a=rtpmap:101 telephone-event/8000"})));
  EXPECT_EQ(s_.rtp.voiceRow, nullptr);
  EXPECT_EQ(s_.rtp.eventRow, nullptr);
  EXPECT_EQ(s_.rtp.remoteVoicePayloadType, -1);
  EXPECT_EQ(s_.rtp.eventPayloadType, -1);
  EXPECT_EQ(s_.rtp.remoteRtp.port, 0);
  EXPECT_EQ(s_.remoteDirection, uint32_t(kSipInactive));
}

TEST_F(SdpTest, TheEncoderIsSetUpForTheChosenCodecAndItsFmtp) {
  // The peer's 97 is G729, whose local number is 18: packets carry 97 while the encoder is set up
  // as 18. The fmtp line is looked up by the peer's number. Type 9 has no local row and is
  // ignored.
  ASSERT_TRUE(Process(Offer({"m=audio 4000 RTP/AVP 97 9", "a=rtpmap:97 G729/8000", "a=fmtp:97 annexb=no"})));
  EXPECT_EQ(s_.rtp.remoteVoicePayloadType, 97);
  EXPECT_EQ(s_.rtp.encoder.payloadType, 18);
  EXPECT_EQ(std::string(s_.rtp.voiceFmtp, s_.rtp.voiceFmtpLength), "annexb=no");
  EXPECT_EQ(Negotiated(), (std::vector<int>{18}));
}

TEST_F(SdpTest, ManyAttributesDoNotOverrunTheParse) {
  std::vector<std::string> media = {"m=audio 4000 RTP/AVP 0"};
  for (int i = 0; i < 2000; ++i) media.push_back("a=x-" + std::to_string(i));
  // With 2000 attributes the body is refused as a whole, although its media line alone would be
  // accepted.
  EXPECT_FALSE(Process(Offer(media)));
  std::string nul = Offer({"m=audio 4000 RTP/AVP 0", "a=sendonly"});
  // The offset of 2 skips "a=", so the NUL stands right before "sendonly". The name no longer
  // matches, the line is ignored, and the direction stays at its default of send-receive.
  nul.insert(nul.find("a=sendonly") + 2, 1, '\0');
  EXPECT_TRUE(Process(nul));
  EXPECT_EQ(s_.remoteDirection, uint32_t(kSipSendRecv));
}

}  // namespace
}  // namespace morvane
