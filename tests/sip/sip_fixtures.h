// Small SIP message texts of the kinds SIPp's scenarios, baresip and
// kamailio send, written out by hand (and a call captured from SIPp): a call (INVITE with SDP, 100, 180,
// 200 with SDP, ACK, BYE, 200), its cancellation, a registration with its
// Digest challenge, a proxy challenge, a refer with its sipfrag notify.
#pragma once
#include <string>
#include <vector>

namespace morvane::sip_test {

// Supplies complete SIP messages as strings in wire form, each paired with a short label, from one
// shared read-only table. The table is built on the first call to Fixtures(), which pulls in the
// two session descriptions and joins bodies to header blocks through WithBody(), so those lengths
// are computed. Other entries are plain literals with their length typed in. Messages of one
// exchange are tied together by their Call-ID, tags, CSeq and Via branch, so a change to one of
// these values in one message usually has to be repeated in its partners.
struct MessageFixture {
  // Not owned: the entries point it at string literals, which live for the whole program. A new
  // entry needs storage that lasts as long, not the c_str() of a temporary. The entries are
  // brace-initialised by position, so the label comes first; with two literals, swapped values
  // would still compile.
  const char* name;
  // The whole message: start line, headers, blank line and any body, with CRLF line ends. Literals
  // reach it through the const char* constructor, which stops at the first NUL, so an entry with a
  // NUL inside would need an explicit length.
  std::string text;
};

// Completes a message from its start line and headers. The head must end with the CRLF of its last
// header and must contain neither the blank line nor a Content-Length of its own, because both are
// added here. The head is taken by value, so it can be extended in place without touching the
// caller's string.
inline std::string WithBody(std::string head, const std::string& body) {
  // The length counts bytes of the body alone, with each CR and LF as one byte: 221 for
  // OfferSdp(), 173 for AnswerSdp() and 16 for the sipfrag line "SIP/2.0 200 OK" with its CRLF.
  // The first CRLF after the number ends the header and the second forms the blank line that
  // separates headers from body. An empty body gives "Content-Length: 0" and the blank line, which
  // is still a complete message.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return head;
}

// The caller's side of the media negotiation, used as the body of the handwritten INVITE. It
// offers payload types 0, 8 and 101 on port 6000, and AnswerSdp() replies with a subset of them,
// so removing a type here can leave the answer accepting something never offered.
inline const std::string& OfferSdp() {
  // SDP fixes the order of its lines: v, o, s, c and t describe the session, and the a lines after
  // m belong to that audio stream. Moving an a line above m would turn it into a session
  // attribute. Lines can be added or edited freely as far as length goes, since WithBody()
  // measures the result.
  static const std::string sdp =
      "v=0\r\n"
      "o=user1 53655765 2353687637 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "c=IN IP4 127.0.0.1\r\n"
      "t=0 0\r\n"
      "m=audio 6000 RTP/AVP 0 8 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-16\r\n"
      "a=sendrecv\r\n";
  return sdp;
}

// The called side's reply, used as the body of the handwritten 200 OK. Of the offered 0, 8 and 101
// it keeps 8 and 101, so PCMA is the one audio codec left, next to telephone-event under the same
// number 101 as in the offer.
inline const std::string& AnswerSdp() {
  // There is no direction attribute here, unlike the offer's explicit sendrecv; SDP then defaults
  // to sendrecv, so the two descriptions agree while covering both spellings.
  static const std::string sdp =
      "v=0\r\n"
      "o=- 1702 1703 IN IP4 127.0.0.2\r\n"
      "s=baresip\r\n"
      "c=IN IP4 127.0.0.2\r\n"
      "t=0 0\r\n"
      "m=audio 10002 RTP/AVP 8 101\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=ptime:20\r\n";
  return sdp;
}

// The main call keeps one Call-ID and From tag throughout. The To tag is absent in the INVITE and
// the 100, appears as a3f2c81e in the 180, and is repeated in the 200, ACK and BYE. The ACK to the
// 200 has a new Via branch but keeps CSeq number 1, while the BYE moves to 2. The Record-Route of
// the 180 and 200 returns as Route in the ACK and BYE. The CANCEL and the 486 form a second call
// and share one branch, because a CANCEL is matched to its INVITE by that value.
inline const std::vector<MessageFixture>& Fixtures() {
  // Entries are not all in wire order: the REGISTER with CSeq 2 precedes the 401 with CSeq 1 whose
  // nonce it repeats. The 401 carries qop without algorithm and the 407 algorithm without qop,
  // covering both challenge forms. REFER and NOTIFY share a dialog seen from opposite ends, so
  // their From and To tags are swapped. In Refer-To, %40, %3B and %3D stand for @, semicolon and
  // =, keeping the Replaces value inside the URI. The captured bodies bypass WithBody(): their
  // padded 129 must match by hand, as 5+46+5+20+7+24+22 does.
  static const std::vector<MessageFixture> all = {
      {"INVITE with SDP",
       WithBody("INVITE sip:service@127.0.0.2:5060 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-1-0\r\n"
                "From: sipp <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag001\r\n"
                "To: sut <sip:service@127.0.0.2:5060>\r\n"
                "Call-ID: 1-12345@127.0.0.1\r\n"
                "CSeq: 1 INVITE\r\n"
                "Contact: sip:sipp@127.0.0.1:5061\r\n"
                "Max-Forwards: 70\r\n"
                "Subject: Performance Test\r\n"
                "Content-Type: application/sdp\r\n",
                OfferSdp())},
      {"100 Trying",
       "SIP/2.0 100 Trying\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-1-0;received=127.0.0.1;rport=5061\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag001\r\n"
       "To: sut <sip:service@127.0.0.2:5060>\r\n"
       "Call-ID: 1-12345@127.0.0.1\r\n"
       "CSeq: 1 INVITE\r\n"
       "Server: kamailio (5.6.4 (x86_64/linux))\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"180 Ringing",
       "SIP/2.0 180 Ringing\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-1-0;rport=5061;received=127.0.0.1\r\n"
       "Record-Route: <sip:127.0.0.3;lr;ftag=12345SIPpTag001>\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag001\r\n"
       "To: sut <sip:service@127.0.0.2:5060>;tag=a3f2c81e\r\n"
       "Call-ID: 1-12345@127.0.0.1\r\n"
       "CSeq: 1 INVITE\r\n"
       "Contact: <sip:service@127.0.0.2:5060;transport=udp>\r\n"
       "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,SUBSCRIBE,INFO,MESSAGE,REFER,UPDATE\r\n"
       "User-Agent: baresip v3.0.0 (x86_64/linux)\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"200 OK with SDP",
       WithBody("SIP/2.0 200 OK\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-1-0;rport=5061;received=127.0.0.1\r\n"
                "Record-Route: <sip:127.0.0.3;lr;ftag=12345SIPpTag001>\r\n"
                "From: sipp <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag001\r\n"
                "To: sut <sip:service@127.0.0.2:5060>;tag=a3f2c81e\r\n"
                "Call-ID: 1-12345@127.0.0.1\r\n"
                "CSeq: 1 INVITE\r\n"
                "Contact: <sip:service@127.0.0.2:5060;transport=udp>\r\n"
                "Supported: replaces,norefersub\r\n"
                "Content-Type: application/sdp\r\n",
                AnswerSdp())},
      {"486 Busy Here",
       "SIP/2.0 486 Busy Here\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-2-0\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag002\r\n"
       "To: sut <sip:service@127.0.0.2:5060>;tag=b77e1\r\n"
       "Call-ID: 2-12345@127.0.0.1\r\n"
       "CSeq: 1 INVITE\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"ACK",
       "ACK sip:service@127.0.0.2:5060;transport=udp SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-1-5\r\n"
       "Route: <sip:127.0.0.3;lr;ftag=12345SIPpTag001>\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag001\r\n"
       "To: sut <sip:service@127.0.0.2:5060>;tag=a3f2c81e\r\n"
       "Call-ID: 1-12345@127.0.0.1\r\n"
       "CSeq: 1 ACK\r\n"
       "Contact: sip:sipp@127.0.0.1:5061\r\n"
       "Max-Forwards: 70\r\n"
       "Subject: Performance Test\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"BYE",
       "BYE sip:service@127.0.0.2:5060;transport=udp SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-1-7\r\n"
       "Route: <sip:127.0.0.3;lr;ftag=12345SIPpTag001>\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag001\r\n"
       "To: sut <sip:service@127.0.0.2:5060>;tag=a3f2c81e\r\n"
       "Call-ID: 1-12345@127.0.0.1\r\n"
       "CSeq: 2 BYE\r\n"
       "Contact: sip:sipp@127.0.0.1:5061\r\n"
       "Max-Forwards: 70\r\n"
       "Reason: Q.850;cause=16;text=\"Normal call clearing\"\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"CANCEL",
       "CANCEL sip:service@127.0.0.2:5060 SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-2-0\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag002\r\n"
       "To: sut <sip:service@127.0.0.2:5060>\r\n"
       "Call-ID: 2-12345@127.0.0.1\r\n"
       "CSeq: 1 CANCEL\r\n"
       "Max-Forwards: 70\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"REGISTER with Authorization",
       "REGISTER sip:example.com SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKreg2;rport\r\n"
       "Max-Forwards: 70\r\n"
       "To: <sip:alice@example.com>\r\n"
       "From: <sip:alice@example.com>;tag=f6d4a1\r\n"
       "Call-ID: 7b5a5e36c0d84ba0\r\n"
       "CSeq: 2 REGISTER\r\n"
       "Contact: <sip:alice@192.0.2.10:5060;transport=udp>;expires=3600\r\n"
       "Authorization: Digest username=\"alice\", realm=\"example.com\", nonce=\"Y2FmZWJhYmUwMDAx\", "
       "uri=\"sip:example.com\", response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, "
       "cnonce=\"0a4f113b\", qop=auth, nc=00000001, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
       "User-Agent: baresip v3.0.0 (x86_64/linux)\r\n"
       "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,SUBSCRIBE,INFO,MESSAGE,REFER,UPDATE\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"401 Unauthorized",
       "SIP/2.0 401 Unauthorized\r\n"
       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKreg1;rport=5060;received=192.0.2.10\r\n"
       "To: <sip:alice@example.com>;tag=4e3c8f7a1b2d\r\n"
       "From: <sip:alice@example.com>;tag=f6d4a1\r\n"
       "Call-ID: 7b5a5e36c0d84ba0\r\n"
       "CSeq: 1 REGISTER\r\n"
       "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"Y2FmZWJhYmUwMDAx\", qop=\"auth\"\r\n"
       "Server: kamailio (5.6.4 (x86_64/linux))\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"407 Proxy Authentication Required",
       "SIP/2.0 407 Proxy Authentication Required\r\n"
       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1;rport=5060;received=192.0.2.10\r\n"
       "From: \"Alice\" <sip:alice@example.com>;tag=q9w8e7\r\n"
       "To: <sip:bob@example.com>;tag=4e3c8f7a1b2e\r\n"
       "Call-ID: 5c2a0d9e8f7b6a51\r\n"
       "CSeq: 1 INVITE\r\n"
       "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"ZGVhZGJlZWYwMDAy\", algorithm=MD5\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"NOTIFY with sipfrag",
       WithBody("NOTIFY sip:alice@192.0.2.10:5060 SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKnot1\r\n"
                "Max-Forwards: 70\r\n"
                "From: <sip:bob@example.com>;tag=b0b1\r\n"
                "To: \"Alice\" <sip:alice@example.com>;tag=q9w8e7\r\n"
                "Call-ID: 5c2a0d9e8f7b6a51\r\n"
                "CSeq: 3 NOTIFY\r\n"
                "Contact: <sip:bob@192.0.2.20:5060>\r\n"
                "Event: refer\r\n"
                "Subscription-State: terminated;reason=noresource\r\n"
                "Content-Type: message/sipfrag;version=2.0\r\n",
                "SIP/2.0 200 OK\r\n")},
      {"REFER",
       "REFER sip:bob@192.0.2.20:5060 SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKref1;rport\r\n"
       "Max-Forwards: 70\r\n"
       "From: \"Alice\" <sip:alice@example.com>;tag=q9w8e7\r\n"
       "To: <sip:bob@example.com>;tag=b0b1\r\n"
       "Call-ID: 5c2a0d9e8f7b6a51\r\n"
       "CSeq: 4 REFER\r\n"
       "Contact: <sip:alice@192.0.2.10:5060>\r\n"
       "Refer-To: <sip:carol@example.com?Replaces=12345%40192.0.2.30%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n"
       "Referred-By: <sip:alice@example.com>\r\n"
       "Content-Length: 0\r\n\r\n"},
      // Captured once from SIPp's built-in client and server scenarios
      // talking to each other on loopback.
      {"SIPp INVITE, captured",
       "INVITE sip:service@127.0.0.1:5070 SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK-4053-1-0\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5071>;tag=4053SIPpTag001\r\n"
       "To: service <sip:service@127.0.0.1:5070>\r\n"
       "Call-ID: 1-4053@127.0.0.1\r\n"
       "CSeq: 1 INVITE\r\n"
       "Contact: sip:sipp@127.0.0.1:5071\r\n"
       "Max-Forwards: 70\r\n"
       "Subject: Performance Test\r\n"
       "Content-Type: application/sdp\r\n"
       "Content-Length:   129\r\n"
       "\r\n"
       "v=0\r\n"
       "o=user1 53655765 2353687637 IN IP4 127.0.0.1\r\n"
       "s=-\r\n"
       "c=IN IP4 127.0.0.1\r\n"
       "t=0 0\r\n"
       "m=audio 6004 RTP/AVP 0\r\n"
       "a=rtpmap:0 PCMU/8000\r\n"},
      {"SIPp 180 Ringing, captured",
       "SIP/2.0 180 Ringing\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK-4053-1-0\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5071>;tag=4053SIPpTag001\r\n"
       "To: service <sip:service@127.0.0.1:5070>;tag=3947SIPpTag011\r\n"
       "Call-ID: 1-4053@127.0.0.1\r\n"
       "CSeq: 1 INVITE\r\n"
       "Contact: <sip:127.0.0.1:5070;transport=UDP>\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"SIPp 200 OK to INVITE, captured",
       "SIP/2.0 200 OK\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK-4053-1-0\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5071>;tag=4053SIPpTag001\r\n"
       "To: service <sip:service@127.0.0.1:5070>;tag=3947SIPpTag011\r\n"
       "Call-ID: 1-4053@127.0.0.1\r\n"
       "CSeq: 1 INVITE\r\n"
       "Contact: <sip:127.0.0.1:5070;transport=UDP>\r\n"
       "Content-Type: application/sdp\r\n"
       "Content-Length:   129\r\n"
       "\r\n"
       "v=0\r\n"
       "o=user1 53655765 2353687637 IN IP4 127.0.0.1\r\n"
       "s=-\r\n"
       "c=IN IP4 127.0.0.1\r\n"
       "t=0 0\r\n"
       "m=audio 6000 RTP/AVP 0\r\n"
       "a=rtpmap:0 PCMU/8000\r\n"},
      {"SIPp ACK, captured",
       "ACK sip:service@127.0.0.1:5070 SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK-4053-1-5\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5071>;tag=4053SIPpTag001\r\n"
       "To: service <sip:service@127.0.0.1:5070>;tag=3947SIPpTag011\r\n"
       "Call-ID: 1-4053@127.0.0.1\r\n"
       "CSeq: 1 ACK\r\n"
       "Contact: sip:sipp@127.0.0.1:5071\r\n"
       "Max-Forwards: 70\r\n"
       "Subject: Performance Test\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"SIPp BYE, captured",
       "BYE sip:service@127.0.0.1:5070 SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK-4053-1-7\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5071>;tag=4053SIPpTag001\r\n"
       "To: service <sip:service@127.0.0.1:5070>;tag=3947SIPpTag011\r\n"
       "Call-ID: 1-4053@127.0.0.1\r\n"
       "CSeq: 2 BYE\r\n"
       "Contact: sip:sipp@127.0.0.1:5071\r\n"
       "Max-Forwards: 70\r\n"
       "Subject: Performance Test\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"SIPp 200 OK to BYE, captured",
       "SIP/2.0 200 OK\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK-4053-1-7\r\n"
       "From: sipp <sip:sipp@127.0.0.1:5071>;tag=4053SIPpTag001\r\n"
       "To: service <sip:service@127.0.0.1:5070>;tag=3947SIPpTag011\r\n"
       "Call-ID: 1-4053@127.0.0.1\r\n"
       "CSeq: 2 BYE\r\n"
       "Contact: <sip:127.0.0.1:5070;transport=UDP>\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
  };
  // The same const vector is returned on each call and never grows, so references to its elements
  // stay valid until static destruction at program exit.
  return all;
}

}  // namespace morvane::sip_test
