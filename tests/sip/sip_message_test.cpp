// ctest-labels: sipparse voip
// SIP messages: the fixtures of real peers parse, write and parse again to
// the same decoded fields; the edge cases of reading and writing as table
// rows; Content-Length framing of datagrams (with the number that must not
// wrap); the 1,800-byte send buffer; responses made from requests; the
// header operations; the free and live lists.
#include "morvane/sip/sip_message.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/sip/sip_fixtures.h"
#include "tests/sip/sip_message_env.h"

namespace morvane {
namespace {

using sip_test::Decoded;
using sip_test::Fixtures;
using sip_test::MessageTest;
using sip_test::S;
using sip_test::Str;

// Chains three parses for each fixture: the received text, the full text written from it, and the
// compact text written from the same first message. Comparing decoded fields rather than bytes
// allows the writer to normalise a peer's spelling, while the byte comparison between the two full
// texts shows that normalising happens once.
TEST_F(MessageTest, FixturesRoundTrip) {
  // The ASSERT lines leave the whole test, not just this round, so the first fixture that cannot
  // be read or written stops the loop. The trace names it.
  for (const auto& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.name);
    sip_Message* first = Parsed(fixture.text);
    ASSERT_NE(first, nullptr);
    const std::string written = Build(first);
    ASSERT_NE(written, "<none>");
    sip_Message* second = Parsed(written);
    ASSERT_NE(second, nullptr) << written;
    // A loose route set travels whole (no fixture routes strictly).
    EXPECT_EQ(Decoded(second), Decoded(first)) << written;
    // Writing is stable: the second message writes the same text.
    EXPECT_EQ(Build(second), written);
    // The compact form reads back to the same fields too.
    const std::string compact = Build(first, kSipSendBufferSize, true);
    // All three messages stay alive until TearDown because Parsed holds each one, so the decoded
    // fields of the first can still be read here.
    sip_Message* third = Parsed(compact);
    ASSERT_NE(third, nullptr) << compact;
    EXPECT_EQ(Decoded(third), Decoded(first)) << compact;
  }
}

// The decoded fields that matter for each fixture.
TEST_F(MessageTest, FixtureFields) {
  // The fixtures are picked by position, so reordering them breaks this test and the others that
  // index the list: 0 is an INVITE, 1 a 100 response, 5 an ACK, 8 a registration, 9 and 10 the two
  // challenges, 11 a NOTIFY and 12 a REFER.
  const auto& f = Fixtures();
  sip_Message* invite = Parsed(f[0].text);
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->kind, kSipRequest);
  EXPECT_EQ(invite->start.method.index, kMethodInvite);
  // The expected URI text carries no port although the decoded port is 5060, so the port needs its
  // own check on the next line.
  EXPECT_EQ(sip_test::UriText(invite->requestUri), "sip:service@127.0.0.2");
  EXPECT_EQ(invite->requestUri.port, 5060u);
  EXPECT_EQ(Str(invite->from->tag), "12345SIPpTag001");
  EXPECT_EQ(Str(invite->from->displayName), "sipp");
  // The To of a first INVITE has no tag yet; a missing tag reads as empty text.
  EXPECT_EQ(Str(invite->to->tag), "");
  EXPECT_EQ(Str(invite->callId), "1-12345@127.0.0.1");
  EXPECT_EQ(invite->cseq.number, 1u);
  EXPECT_EQ(invite->cseq.method.index, kMethodInvite);
  EXPECT_EQ(Str(invite->contentType), "application/sdp");
  EXPECT_EQ(Str(invite->body), sip_test::OfferSdp());
  // The length announced by the header and the length of the decoded body are kept separately, and
  // here both must match the offer.
  EXPECT_EQ(invite->receivedContentLength, sip_test::OfferSdp().size());
  ASSERT_NE(sip_MessageFindHeaderByRow(invite, sip_HeaderRow(kRowMaxForwards)), nullptr);
  EXPECT_EQ(Str(sip_MessageFindHeaderByRow(invite, sip_HeaderRow(kRowMaxForwards))->value), "70");

  sip_Message* trying = Parsed(f[1].text);
  ASSERT_NE(trying, nullptr);
  EXPECT_EQ(trying->kind, kSipResponse);
  EXPECT_EQ(trying->start.statusCode, 100);
  // The rings link the elements themselves: next points at the link inside a sip_Via, and the cast
  // holds only while that link is its first member. In an empty ring next points back at the head,
  // which is no sip_Via.
  const auto* via = reinterpret_cast<const sip_Via*>(trying->via.next);
  // The rport and received values are what the answering side saw as the source of the request;
  // they are decoded apart from the sent-by port, which is checked below.
  EXPECT_EQ(via->rport, 5061);
  EXPECT_EQ(Str(via->received), "127.0.0.1");
  EXPECT_EQ(via->port, 5061);

  sip_Message* ringing = Parsed(f[2].text);
  ASSERT_NE(ringing, nullptr);
  // Must come before the cast: with an empty ring the cast would read the ring head inside the
  // message as if it were a route.
  ASSERT_FALSE(sip_RingIsEmpty(&ringing->recordRoute));
  const auto* rr = reinterpret_cast<const sip_Route*>(ringing->recordRoute.next);
  EXPECT_TRUE(rr->address.lr);
  EXPECT_EQ(Str(ringing->to->tag), "a3f2c81e");

  sip_Message* challenge = Parsed(f[9].text);
  ASSERT_NE(challenge, nullptr);
  ASSERT_NE(challenge->credentials, nullptr);
  // Rows are compared by address, since sip_HeaderRow yields the table entry itself. Both kinds of
  // challenge land in the same credentials field, and the row is what tells a WWW-Authenticate
  // from a Proxy-Authenticate.
  EXPECT_EQ(challenge->credentials->row, sip_HeaderRow(kRowWwwAuthenticate));
  EXPECT_EQ(Str(challenge->credentials->realm), "example.com");
  EXPECT_EQ(Str(challenge->credentials->nonce), "Y2MzVGXuMrDwHGMd");

  sip_Message* proxy = Parsed(f[10].text);
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(proxy->credentials, nullptr);
  EXPECT_EQ(proxy->credentials->row, sip_HeaderRow(kRowProxyAuthenticate));
  // The reason of a parsed response is the sender's own text, not the one sip_StatusReason gives
  // for the code.
  EXPECT_EQ(Str(proxy->start.reason), "Proxy Authentication Required");

  sip_Message* registration = Parsed(f[8].text);
  ASSERT_NE(registration, nullptr);
  const auto* contact = reinterpret_cast<const sip_NameAddr*>(registration->contact.next);
  // Here expires is a parameter of the Contact and is decoded with that entry; an Expires header
  // is a separate thing and is kept among the undecoded headers.
  EXPECT_EQ(contact->expires, 3600);
  EXPECT_EQ(Str(contact->address.transport), "udp");
  // Authorization is not decoded into a field of the message, so it has to be looked up through
  // its row.
  EXPECT_NE(sip_MessageFindHeaderByRow(registration, sip_HeaderRow(kRowAuthorization)), nullptr);

  sip_Message* notify = Parsed(f[11].text);
  ASSERT_NE(notify, nullptr);
  EXPECT_EQ(notify->start.method.index, kMethodNotify);
  // This body looks like a SIP status line. It must come out as plain body text, with its line
  // end, and must not be taken for part of the message around it.
  EXPECT_EQ(Str(notify->body), "SIP/2.0 200 OK\r\n");
  EXPECT_EQ(Str(sip_MessageFindHeader(notify, S("Event"))->value), "refer");

  sip_Message* refer = Parsed(f[12].text);
  ASSERT_NE(refer, nullptr);
  EXPECT_EQ(refer->start.method.index, kMethodRefer);
  ASSERT_NE(sip_MessageFindHeader(refer, S("Refer-To")), nullptr);
}

// Edge cases of reading and writing: a message text with the lines that
// must come out of sip_MessageBuild (each must appear in the written text)
// and those that must not.
TEST_F(MessageTest, EdgeCaseTable) {
  // Shared by the rows that are about something else. It holds no To and no Via, so each row adds
  // them, and its CSeq says INVITE, so rows with another request method spell out their own
  // headers.
  const std::string head =
      "From: <sip:a@example.com>;tag=f1\r\n"
      "Call-ID: edge@example.com\r\n"
      "CSeq: 7 INVITE\r\n";
  const std::string via = "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n";
  const struct {
    const char* name;
    std::string text;
    // Matched as substrings of the whole text, so an entry that spans several lines also checks
    // their order and that nothing stands between them. The loose Route row ends its entry in
    // "Content-Length" to show that no third Route follows.
    std::vector<std::string> present;
    // Searched for in the whole written text, not line by line: ":5060" must be gone from the
    // request line, the To and the Contact alike.
    std::vector<std::string> absent;
  } rows[] = {
      {"To tag without angle brackets",
       "INVITE sip:b@example.com SIP/2.0\r\n" + via + head + "To: sip:b@example.com;tag=t9\r\nContent-Length: 0\r\n\r\n",
       {"To: <sip:b@example.com>;tag=t9\r\n"},
       {"tag=t9>"}},
      {"rport without value before the branch",
       "INVITE sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5070;rport;branch=z9hG4bK2\r\n" + head +
           "To: <sip:b@example.com>\r\nContent-Length: 0\r\n\r\n",
       {"Via: SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bK2;rport\r\n"},
       {}},
      {"port 5060 and transport UDP are left out",
       "INVITE sip:b@example.com:5060;transport=UDP SIP/2.0\r\n" + via + head +
           "To: <sip:b@example.com:5060;transport=UDP>\r\nContact: <sip:a@192.0.2.1:5060;transport=TCP>\r\n"
           "Content-Length: 0\r\n\r\n",
       {"INVITE sip:b@example.com SIP/2.0\r\n", "To: <sip:b@example.com>\r\n",
        "Contact: <sip:a@192.0.2.1;transport=TCP>\r\n"},
       {":5060"}},
      {"display names always quoted",
       "INVITE sip:b@example.com SIP/2.0\r\n" + via +
           "From: Alice Liddell <sip:a@example.com>;tag=f1\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n"
           "To: \"Bob\" <sip:b@example.com>\r\nContent-Length: 0\r\n\r\n",
       {"From: \"Alice Liddell\" <sip:a@example.com>;tag=f1\r\n", "To: \"Bob\" <sip:b@example.com>\r\n"},
       {}},
      {"Contact star",
       "REGISTER sip:example.com SIP/2.0\r\n" + via +
           "From: <sip:a@example.com>;tag=f1\r\nTo: <sip:a@example.com>\r\nCall-ID: r\r\nCSeq: 9 REGISTER\r\n"
           "Contact: *\r\nExpires: 0\r\nContent-Length: 0\r\n\r\n",
       {"Contact: *\r\n", "Expires: 0\r\n"},
       {"Contact: <"}},
      {"loose first Route",
       "INVITE sip:b@example.com SIP/2.0\r\n" + via + head +
           "To: <sip:b@example.com>\r\nRoute: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n"
           "Content-Length: 0\r\n\r\n",
       {"INVITE sip:b@example.com SIP/2.0\r\n",
        "Route: <sip:p1.example.com;lr=on>\r\nRoute: <sip:p2.example.com;lr=on>\r\nContent-Length"},
       {"Route: <sip:b@example.com>"}},
      {"strict first Route",
       "INVITE sip:b@example.com SIP/2.0\r\n" + via + head +
           "To: <sip:b@example.com>\r\nRoute: <sip:p1.example.com>, <sip:p2.example.com;lr>\r\n"
           "Content-Length: 0\r\n\r\n",
       {"INVITE sip:p1.example.com SIP/2.0\r\n", "Route: <sip:p2.example.com;lr=on>\r\nRoute: <sip:b@example.com>\r\n"},
       {"Route: <sip:p1"}},
      {"a response writes every Route entry",
       "SIP/2.0 200 OK\r\n" + via + head +
           "To: <sip:b@example.com>;tag=t\r\nRoute: <sip:p1.example.com>\r\nContent-Length: 0\r\n\r\n",
       {"Route: <sip:p1.example.com>\r\n"},
       {}},
      {"UPDATE is another method written with its own text",
       "UPDATE sip:b@example.com SIP/2.0\r\n" + via +
           "From: <sip:a@example.com>;tag=f1\r\nTo: <sip:b@example.com>;tag=t\r\nCall-ID: u\r\nCSeq: 3 UPDATE\r\n"
           "Content-Length: 0\r\n\r\n",
       {"UPDATE sip:b@example.com SIP/2.0\r\n", "CSeq: 3 UPDATE\r\n"},
       {}},
      {"a repeated Call-ID keeps the last",
       "INVITE sip:b@example.com SIP/2.0\r\n" + via + head +
           "To: <sip:b@example.com>\r\nCall-ID: second@example.com\r\nContent-Length: 0\r\n\r\n",
       {"Call-ID: second@example.com\r\n"},
       {"edge@example.com"}},
      {"two Vias in order",
       "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP first.example.com;branch=z9hG4bKa\r\n"
       "Via: SIP/2.0/TCP second.example.com;branch=z9hG4bKb, SIP/2.0/UDP third.example.com;branch=z9hG4bKc\r\n" +
           head + "To: <sip:b@example.com>;tag=t\r\nContent-Length: 0\r\n\r\n",
       {"Via: SIP/2.0/UDP first.example.com;branch=z9hG4bKa\r\nVia: SIP/2.0/TCP second.example.com;branch=z9hG4bKb\r\n"
        "Via: SIP/2.0/UDP third.example.com;branch=z9hG4bKc\r\n"},
       {}},
      {"Contact expires",
       "REGISTER sip:example.com SIP/2.0\r\n" + via +
           "From: <sip:a@example.com>;tag=f1\r\nTo: <sip:a@example.com>\r\nCall-ID: r\r\nCSeq: 9 REGISTER\r\n"
           "Contact: <sip:a@192.0.2.1>;expires=3600\r\nContent-Length: 0\r\n\r\n",
       {"Contact: <sip:a@192.0.2.1>;expires=3600\r\n"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sip_Message* m = Parsed(row.text);
    ASSERT_NE(m, nullptr);
    // The strict Route row shows the largest rewrite. Its first Route, p1, has no lr, so p1
    // becomes the request URI, p2 stays as a Route, and the old request URI b moves to the end as
    // the last Route. With a loose first Route, or in a response, the entries are written as they
    // are.
    const std::string written = Build(m);
    for (const std::string& line : row.present) EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
    for (const std::string& text : row.absent) EXPECT_EQ(written.find(text), std::string::npos) << text << "\n" << written;
    // Whatever the writer normalised has to be readable by the parser as well. Only acceptance is
    // checked here; FixturesRoundTrip compares the fields.
    sip_Message* again = Parsed(written);
    EXPECT_NE(again, nullptr) << written;
  }
}

// Repetition means two different things here: Via headers add up in a ring, while Call-ID is a
// single field that the later header overwrites.
TEST_F(MessageTest, RepeatedHeadersAndMethodIndexes) {
  sip_Message* m = Parsed(
      "UPDATE sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h1;branch=z9hG4bK1\r\nVia: SIP/2.0/UDP h2;branch=z9hG4bK2\r\n"
      "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\nCall-ID: one\r\nCall-ID: two\r\nCSeq: 1 UPDATE\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_NE(m, nullptr);
  // The start line and the CSeq resolve the method separately, and both must arrive at the same
  // index for UPDATE.
  EXPECT_EQ(m->start.method.index, 12);
  EXPECT_EQ(m->cseq.method.index, 12);
  EXPECT_EQ(Str(m->callId), "two");
  // Besides the content, this checks the order: a response travels back along the Vias, so the
  // topmost one has to stay first.
  ASSERT_EQ(sip_test::RingLines(&m->via),
            "Via: SIP/2.0/UDP h1;branch=z9hG4bK1\r\nVia: SIP/2.0/UDP h2;branch=z9hG4bK2\r\n");
}

// A code with a row of its own gets that row's reason. Another code borrows the reason of its
// hundred: 499 gets the text of 400 and 199 that of 100. When the hundred has no row either, there
// is no reason: 701 and 703 are known, but 799 yields null.
TEST_F(MessageTest, StatusReasons) {
  const struct {
    int32_t code;
    const char* reason;  // null: none
  } rows[] = {
      {100, "Trying"},
      {407, "Proxy Authentification Required"},
      {499, "Bad Request"},
      {183, "Session Progress"},
      {199, "Trying"},
      {422, "Session Timer Too Small"},
      {606, "Not Acceptable"},
      {701, "No Response From Destination Server"},
      {703, "Error Sending Message To Destination Server"},
      {799, nullptr},
      {999, nullptr},
      {0, nullptr},
  };
  for (const auto& row : rows) {
    const char* reason = sip_StatusReason(row.code);
    if (!row.reason) {
      EXPECT_EQ(reason, nullptr) << row.code;
    } else {
      ASSERT_NE(reason, nullptr) << row.code;
      EXPECT_STREQ(reason, row.reason);
    }
  }
  // Strictly rising codes also mean that no code is listed twice.
  for (int i = 1; i < kSipStatusCount; ++i) EXPECT_LT(StatusTable[i - 1].code, StatusTable[i].code);

  sip_Message* request = Parsed(Fixtures()[0].text);
  ASSERT_NE(request, nullptr);
  // One code that borrows its reason and one that has its own. The borrowed text must not change
  // the number: 499 is written as "SIP/2.0 499 Bad Request".
  for (int32_t code : {499, 407}) {
    sip_Message* response = sip_MessageCreateResponse(request, code);
    ASSERT_NE(response, nullptr);
    // A created message starts without a reference. Hold takes the one that TearDown gives back,
    // so a message made outside Create has to be held by hand.
    Hold(response);
    const std::string written = Build(response);
    EXPECT_EQ(written.substr(0, written.find("\r\n")),
              "SIP/2.0 " + std::to_string(code) + " " + sip_StatusReason(code));
  }
  // A code without a reason, not even for its hundred, is not sendable.
  sip_Message* unknown = sip_MessageCreateResponse(request, 799);
  // Creating the response succeeds even for a code without a reason; the refusal comes only when
  // the message is written.
  ASSERT_NE(unknown, nullptr);
  Hold(unknown);
  EXPECT_EQ(Build(unknown), "<none>");
}

// A response carries copies: the request's text can go first.
TEST_F(MessageTest, ResponseCopiesTheRequest) {
  // The request has two Vias, a Record-Route and tags on both sides, so everything a response
  // takes over is present and can be compared after the request is gone.
  sip_Message* request = Parsed(
      "INVITE sip:b@example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bKr;rport\r\nVia: SIP/2.0/UDP proxy;branch=z9hG4bKp\r\n"
      "Record-Route: <sip:proxy;lr>\r\nFrom: \"A\" <sip:a@example.com>;tag=fa\r\nTo: <sip:b@example.com>;tag=tb\r\n"
      "Call-ID: copy@example.com\r\nCSeq: 42 INVITE\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(request, nullptr);
  sip_Message* response = sip_MessageCreateResponse(request, 180);
  ASSERT_NE(response, nullptr);
  Hold(response);
  // The order is the writer's, not the request's: Record-Route arrived before From but is written
  // after CSeq. The bare lr also comes back as lr=on, while the rport without a value stays bare.
  const std::string expected =
      "SIP/2.0 180 Ringing\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bKr;rport\r\nVia: SIP/2.0/UDP proxy;branch=z9hG4bKp\r\n"
      "From: \"A\" <sip:a@example.com>;tag=fa\r\nTo: <sip:b@example.com>;tag=tb\r\n"
      "Call-ID: copy@example.com\r\nCSeq: 42 INVITE\r\nRecord-Route: <sip:proxy;lr=on>\r\n"
      "Content-Length: 0\r\n\r\n";
  EXPECT_EQ(Build(response), expected);
  // The request dies; the response still writes the same.
  sip_Message* gone = request;
  // The request has to leave held_ before it is released, otherwise TearDown would release it a
  // second time.
  held_.erase(std::find(held_.begin(), held_.end(), gone));
  sip_ObjectRelease(&gone->object);
  // Parsing another fixture into that storage overwrites the old request. A response that still
  // pointed into it would now write different text, where without the reuse the stale bytes might
  // have looked right.
  sip_Message* reuse = Parsed(std::string(Fixtures()[4].text));  // takes the freed storage
  ASSERT_NE(reuse, nullptr);
  EXPECT_EQ(Build(response), expected);
}

TEST_F(MessageTest, HeaderOperations) {
  sip_Message* m = Parsed(Fixtures()[5].text);  // ACK
  ASSERT_NE(m, nullptr);
  // Setting a header that the message already has replaces its value: the written text must
  // contain 69 and no longer 70.
  ASSERT_NE(sip_MessageSetHeader(m, sip_HeaderRow(kRowMaxForwards), S("69")), nullptr);
  ASSERT_NE(sip_MessageSetHeader(m, sip_HeaderRow(kRowUserAgent), S("Morvane")), nullptr);
  std::string name = "X-Trace", value = "on";
  ASSERT_NE(sip_MessageAddHeaderCopy(m, {name.data(), name.size()}, {value.data(), value.size()}), nullptr);
  // The caller's strings are overwritten with texts of the same length, 7 and 2 characters. A
  // header that kept pointers instead of copies would now show the # signs.
  name = "#######";
  value = "##";
  // The tags are passed with the to-tag first, and the last argument adds early-only, as the
  // written line below shows.
  ASSERT_NE(sip_MessageAddReplaces(m, S("abc@h"), S("tt"), S("ff"), true), nullptr);
  EXPECT_EQ(Str(sip_MessageFindHeaderByRow(m, sip_HeaderRow(kRowMaxForwards))->value), "69");
  EXPECT_EQ(Str(sip_MessageFindHeader(m, S("X-Trace"))->value), "on");
  EXPECT_EQ(sip_MessageFindHeader(m, S("x-trace")), nullptr);  // exact comparison
  // A header that the message does not carry gives null, even though its row exists in the table.
  EXPECT_EQ(sip_MessageFindHeaderByRow(m, sip_HeaderRow(kRowExpires)), nullptr);
  const std::string written = Build(m);
  EXPECT_NE(written.find("Max-Forwards: 69\r\n"), std::string::npos);
  EXPECT_EQ(written.find("Max-Forwards: 70"), std::string::npos);
  EXPECT_NE(written.find("User-Agent: Morvane\r\nX-Trace: on\r\n"), std::string::npos);
  // Replaces was added after X-Trace but is expected directly behind CSeq, so it does not simply
  // follow the header added before it.
  EXPECT_NE(written.find("CSeq: 1 ACK\r\nReplaces: abc@h;to-tag=tt;from-tag=ff;early-only\r\n"), std::string::npos)
      << written;
}

// Every header the grammar names and the message does not decode is kept
// with its row (found by the header's rule), its value unchanged, and is
// written under the row's name or compact form.
TEST_F(MessageTest, OtherHeadersFindTheirRows) {
  const struct {
    sip_HeaderRowIndex row;
    const char* line;  // as received, with a compact name where there is one
  } rows[] = {
      {kRowAccept, "Accept: application/sdp, message/sipfrag"},
      {kRowAcceptEncoding, "Accept-Encoding: gzip"},
      {kRowAcceptLanguage, "Accept-Language: de, en;q=0.5"},
      {kRowAlertInfo, "Alert-Info: <http://www.example.com/sounds/moo.wav>"},
      {kRowAllow, "Allow: INVITE, ACK, BYE"},
      {kRowAuthenticationInfo, "Authentication-Info: nextnonce=\"47364c23432d2e131a5fb210812c\""},
      {kRowAuthorization, "Authorization: Digest username=\"bob\", realm=\"b.com\", nonce=\"n\""},
      {kRowCallInfo, "Call-Info: <http://wwww.example.com/alice/photo.jpg>;purpose=icon"},
      {kRowContentDisposition, "Content-Disposition: session;handling=required"},
      {kRowContentEncoding, "e: gzip"},
      {kRowContentLanguage, "Content-Language: fr"},
      {kRowDate, "Date: Sat, 13 Nov 2010 23:29:00 GMT"},
      {kRowErrorInfo, "Error-Info: <sip:not-in-service-recording@atlanta.com>"},
      {kRowExpires, "Expires: 3600"},
      {kRowInReplyTo, "In-Reply-To: 70710@saturn.bell-tel.com, 17320@saturn.bell-tel.com"},
      {kRowMaxForwards, "Max-Forwards: 70"},
      {kRowMimeVersion, "MIME-Version: 1.0"},
      {kRowMinExpires, "Min-Expires: 60"},
      {kRowOrganization, "Organization: Boxes by Bob"},
      {kRowPriority, "Priority: emergency"},
      {kRowProxyAuthorization, "Proxy-Authorization: Digest username=\"a\", realm=\"r\", nonce=\"n\""},
      {kRowProxyRequire, "Proxy-Require: foo"},
      {kRowReplyTo, "Reply-To: Bob <sip:bob@biloxi.com>"},
      {kRowRequire, "Require: 100rel"},
      {kRowRetryAfter, "Retry-After: 18000;duration=3600"},
      {kRowServer, "Server: HomeServer v2"},
      {kRowSubject, "s: Need more boxes"},
      {kRowSupported, "k: replaces, timer"},
      {kRowTimestamp, "Timestamp: 54"},
      {kRowUnsupported, "Unsupported: foo"},
      {kRowUserAgent, "User-Agent: Softphone Beta1.5"},
      {kRowWarning, "Warning: 307 isi.edu \"Session parameter 'foo' not understood\""},
  };
  std::string text = "OPTIONS sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                     "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\nCall-ID: rows\r\nCSeq: 1 OPTIONS\r\n";
  // All the lines go into one message, so each lookup has to pick its header out from among all
  // the others, and a wrong row would show up as a foreign value.
  for (const auto& row : rows) text += std::string(row.line) + "\r\n";
  sip_Message* m = Parsed(text + "Content-Length: 0\r\n\r\n");
  ASSERT_NE(m, nullptr);
  const std::string full = Build(m), compact = Build(m, kSipSendBufferSize, true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const sip_HeaderName* name = sip_HeaderRow(row.row);
    const sip_Header* h = sip_MessageFindHeaderByRow(m, name);
    ASSERT_NE(h, nullptr);
    const std::string line = row.line;
    // Splits at the first ": ", so the name may be the long or the compact one: "s: Need more
    // boxes" gives "Need more boxes".
    const std::string value = line.substr(line.find(": ") + 2);
    EXPECT_EQ(Str(h->value), value);
    // The full form always uses the row's name, however the header came in: "e: gzip" is written
    // as "Content-Encoding: gzip".
    EXPECT_NE(full.find(std::string(name->name) + ": " + value + "\r\n"), std::string::npos);
    // Many rows have no compact form, and for them compact is null; the compact text then uses the
    // full name.
    const std::string shortName = name->compact ? name->compact : name->name;
    // The leading line feed ties the match to the start of a line. Without it a one-letter name
    // could match the tail of a longer header name.
    EXPECT_NE(compact.find("\n" + shortName + ": " + value + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(sip_MessageFindHeaderByRow(m, nullptr), nullptr);
}

// ---- Content-Length framing ----

std::string Register(const std::string& contentLength, const std::string& body) {
  // The length is passed as text and is not compared with the body, so a row can announce too
  // much, too little or a number beyond 32 bits.
  std::string text =
      "MESSAGE sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
      "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\nCall-ID: cl\r\nCSeq: 1 MESSAGE\r\n"
      "Content-Type: text/plain\r\n";
  // An empty string leaves the header out altogether, which is a different case from announcing
  // "0".
  if (!contentLength.empty()) text += "Content-Length: " + contentLength + "\r\n";
  return text + "\r\n" + body;
}

// A datagram is complete when it arrives, so a body shorter than announced is an error and surplus
// bytes are dropped. On a stream the rest may still follow: 3 of 5 bytes parse without error, the
// body stays empty, and the announced 5 tells the caller how much to collect.
TEST_F(MessageTest, DatagramFraming) {
  const struct {
    const char* name;
    std::string contentLength;  // empty: no header
    std::string body;
    bool datagram;
    int result;
    std::string decodedBody;
    // The announced length, checked for refused messages too. A number above 32 bits is held at
    // 0xFFFFFFFF, and without the header the field takes the size of the data present, 7 for
    // "hello" and its line end.
    uint32_t received;
  } rows[] = {
      {"zero", "0", "", true, kSipParseOk, "", 0},
      {"no header takes everything", "", "hello\r\n", true, kSipParseOk, "hello\r\n", 7},
      {"exact", "5", "hello", true, kSipParseOk, "hello", 5},
      {"extra bytes are not the body", "3", "hello", true, kSipParseOk, "hel", 3},
      {"longer than the datagram", "6", "hello", true, kSipParseShortDatagram, "", 6},
      // 2^32 + 1 must not wrap to 1 and pass as a one-byte body.
      {"above 2^32", "4294967297", "hello", true, kSipParseShortDatagram, "", 0xFFFFFFFFu},
      {"all bits set is a received value", "4294967295", "hello", true, kSipParseShortDatagram, "", 0xFFFFFFFFu},
      {"a stream leaves the body to the caller", "5", "hel", false, kSipParseOk, "", 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sip_Message* m = nullptr;
    // Uses Parse rather than Parsed, because Parsed would report the expected refusals as failures
    // and hand back no message to look at.
    EXPECT_EQ(Parse(Register(row.contentLength, row.body), &m, row.datagram), row.result);
    EXPECT_EQ(m->receivedContentLength, row.received);
    if (row.result == kSipParseOk) {
      EXPECT_EQ(Str(m->body), row.decodedBody);
      // The flag is the only way to tell an announced length from one filled in by the parser,
      // since the length field is set in both cases.
      EXPECT_TRUE(m->contentLengthReceived == !row.contentLength.empty());
    }
  }
}

// ---- The send buffer ----

TEST_F(MessageTest, FullInviteFitsTheSendBuffer) {
  // The full offer: every codec the lines offer, DTMF events, ptime.
  const std::string offer =
      "v=0\r\n"
      "o=Morvane 1733155200 1733155200 IN IP4 192.168.100.200\r\n"
      "s=Morvane\r\n"
      "c=IN IP4 192.168.100.200\r\n"
      "t=0 0\r\n"
      "m=audio 40000 RTP/AVP 8 0 9 18 3 97 98 101\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:18 G729/8000\r\n"
      "a=fmtp:18 annexb=no\r\n"
      "a=rtpmap:3 GSM/8000\r\n"
      "a=rtpmap:97 iLBC/8000\r\n"
      "a=fmtp:97 mode=30\r\n"
      "a=rtpmap:98 speex/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-16\r\n"
      "a=ptime:20\r\n"
      "a=sendrecv\r\n";
  std::string text =
      "INVITE sip:+493012345678@sip.provider-example.de SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.168.100.200:5060;branch=z9hG4bK2971834655;rport\r\n"
      "From: \"Morvane Line 1\" <sip:493012345600@sip.provider-example.de>;tag=3361874520\r\n"
      "To: <sip:+493012345678@sip.provider-example.de>\r\n"
      "Contact: <sip:493012345600@192.168.100.200:5060>\r\n"
      "Call-ID: 1820554861@192.168.100.200\r\n"
      "Content-Type: application/sdp\r\n"
      "CSeq: 2 INVITE\r\n"
      "Proxy-Authorization: Digest username=\"493012345600\", realm=\"sip.provider-example.de\", "
      "nonce=\"4f1c3a2b9d8e7f60a1b2c3d4e5f60718\", uri=\"sip:+493012345678@sip.provider-example.de\", "
      "response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5\r\n"
      "Route: <sip:outbound1.provider-example.de;lr>\r\n"
      "Route: <sip:core-proxy-2.provider-example.de:5060;lr;transport=udp>\r\n"
      "Route: <sip:sbc-3.provider-example.de;lr>\r\n"
      "Max-Forwards: 70\r\n"
      "User-Agent: Morvane SIP 1.0\r\n"
      "Allow: INVITE, ACK, CANCEL, BYE, REFER, NOTIFY, UPDATE\r\n"
      "Supported: replaces\r\n";
  // The headers above stop without a Content-Length and without the blank line, so that WithBody
  // can finish them to suit the offer.
  text = sip_test::WithBody(text, offer);
  sip_Message* m = Parsed(text);
  ASSERT_NE(m, nullptr);
  const std::string written = Build(m, kSipSendBufferSize);
  ASSERT_NE(written, "<none>");
  // Strictly less, because the terminating zero needs a byte of the buffer as well.
  EXPECT_LT(written.size(), kSipSendBufferSize);
  // Exactly as much room as the text and its zero need: written; one less:
  // not sendable, and nothing is cut.
  EXPECT_EQ(Build(m, written.size() + 1), written);
  // The first size has room for the text but not for its zero. Build also places a guard byte
  // behind each size, so a writer that notices the lack of room too late is caught too.
  for (size_t size : {written.size(), written.size() - 1, written.size() / 2, size_t(10), size_t(0)})
    EXPECT_EQ(Build(m, size), "<none>") << size;
  // A message that outgrows the buffer is reported, not cut.
  std::string big = text;
  big.insert(big.find("Max-Forwards"), "X-Padding: " + std::string(1800 - written.size() + 10, 'p') + "\r\n");
  // The size limit belongs to writing: the oversized text still parses.
  sip_Message* large = Parsed(big);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(Build(large, kSipSendBufferSize), "<none>");
}

// ---- Lists ----

TEST_F(MessageTest, StorageIsReusedAndStopFreesTheLiving) {
  // The counts are compared with this starting value, so the test does not depend on what is
  // already alive.
  const size_t live = sip_MessageLiveCount();
  // Created directly and not through Create, because this test ends the message's life itself; a
  // copy in held_ would be released again by TearDown.
  sip_Message* m = sip_MessageCreate(nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(sip_MessageLiveCount(), live + 1);
  // The reference is needed for the release below to be the last one, which takes the message off
  // the live list and puts its storage on the free list.
  sip_ObjectAddRef(&m->object);
  EXPECT_EQ(sip_MessageParse(m, Fixtures()[0].text.data(), Fixtures()[0].text.size(), true), kSipParseOk);
  sip_ObjectRelease(&m->object);
  EXPECT_EQ(sip_MessageLiveCount(), live);
  const size_t free = sip_MessageFreeCount();
  EXPECT_GE(free, 1u);
  sip_Message* again = sip_MessageCreate(nullptr);
  EXPECT_EQ(again, m);  // the head of the free list
  EXPECT_EQ(sip_MessageFreeCount(), free - 1);
  // Left alive with a text larger than a pool block and a pool of its
  // own: module stop frees both and empties the lists.
  std::string large(6000, 'x');
  // The NOTIFY is cut before its Content-Length, which drops its old body too, so that WithBody
  // can announce the new one of 6,000 bytes.
  large = sip_test::WithBody(Fixtures()[11].text.substr(0, Fixtures()[11].text.find("Content-Length")), large);
  EXPECT_EQ(sip_MessageParse(again, large.data(), large.size(), true), kSipParseOk);
  EXPECT_EQ(again->body.length, 6000u);
  // Taken while the message still owns its pool, so that a rise after the stop can be put down to
  // that pool being handed back.
  const size_t blocks = sip_PoolFreeBlockCount();
  sip_MessageModuleStop();
  EXPECT_GT(sip_PoolFreeBlockCount(), blocks);  // the message's pool went back
  // Started again before the counts are read, so that the teardown of the test base finds the
  // module running. From the stop onwards, m and again point at freed storage and must not be
  // used.
  sip_MessageModuleStart();
  EXPECT_EQ(sip_MessageLiveCount(), 0u);
  EXPECT_EQ(sip_MessageFreeCount(), 0u);
}

}  // namespace
}  // namespace morvane
