// ctest-labels: sipparse voip
// The torture messages of RFC 4475, one row per case as the RFC describes
// it (written from its text here), and a table of hostile datagrams: each
// gives the parse result and, when accepted, the decoded fields that
// matter; every accepted message must write and read back. A valid case
// that the message grammar refuses names the reason in its row.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvane/sip/sip_message.h"
#include "tests/sip/sip_message_env.h"

namespace morvane {
namespace {

using sip_test::MessageTest;
using sip_test::Str;

// Turns a short field name from a table row into the text of that field in a parsed message, so
// that rows can list expectations as plain string pairs. Numbers come back in decimal. A missing
// header reads as "none", while a header that is present but lacks the part reads as an empty
// string: the inv2543 row has a From without a tag and expects "". A new name used in a row needs
// its branch here first.
std::string Field(const sip_Message* m, const std::string& name) {
  // Lists in the message are circular rings whose head is a bare link and not an element. The walk
  // starts after the head and stops when it is back at it, so an empty ring, whose head points to
  // itself, gives "0".
  auto count = [](const sip_Ring* ring) {
    size_t n = 0;
    for (const sip_Ring* p = ring->next; p != ring; p = p->next) ++n;
    return std::to_string(n);
  };
  // The first Via of the message, or null when there is none. The emptiness test must come first,
  // because in an empty ring next is the head itself and the cast would read the message as a Via.
  // The cast also relies on the ring link lying at the very start of sip_Via; a member put before
  // it would break this and the other ring casts below.
  const auto* via = sip_RingIsEmpty(&m->via) ? nullptr : reinterpret_cast<const sip_Via*>(m->via.next);
  // Name and index are joined so that one expectation covers both. The rows expect INVITE#1,
  // OPTIONS#3, REGISTER#6 and MESSAGE#11, and 12 for a method the parser does not know, whose text
  // is still kept: NEWMETHOD gives "NEWMETHOD#12". Reordering the method table changes these
  // numbers.
  if (name == "method") return Str(m->start.method.name) + "#" + std::to_string(m->start.method.index);
  // The code is held as a number, so leading zeros are lost in the text: a status line with 099
  // reads as "99" and one with 000 as "0".
  if (name == "status") return std::to_string(m->start.statusCode);
  if (name == "reason") return Str(m->start.reason);
  if (name == "uri") return sip_test::UriText(m->requestUri);
  if (name == "uri.user") return Str(m->requestUri.user);
  // For an IPv6 literal the brackets belong to the host text: the rows expect "[2001:db8::1]" and
  // not the bare address.
  if (name == "uri.host") return Str(m->requestUri.host);
  // The port is not held to 16 bits by the parser: the row with port 99999 expects exactly that
  // number back.
  if (name == "uri.port") return std::to_string(m->requestUri.port);
  // From and To are pointers and stay null when the header was not decoded, hence the guard here
  // and in the four lines below. Call-ID and CSeq are members of the message itself and need none.
  if (name == "from.tag") return m->from ? Str(m->from->tag) : "none";
  // The name comes without its surrounding quotes and without the white space before the angle
  // bracket, but is otherwise as sent: "%Z%45" in quotes gives %Z%45, with nothing unescaped.
  if (name == "from.display") return m->from ? Str(m->from->displayName) : "none";
  if (name == "from.uri") return m->from ? sip_test::UriText(m->from->address) : "none";
  if (name == "to.tag") return m->to ? Str(m->to->tag) : "none";
  if (name == "to.uri") return m->to ? sip_test::UriText(m->to->address) : "none";
  // When a message repeats the header, the last one is what remains here; the multi01 row sends
  // two and expects the value ending in 192.0.2.2.
  if (name == "call-id") return Str(m->callId);
  // Built from the decoded parts, so the spacing and zeros of the wire are gone: "0009", a folded
  // line and "INVITE" read as "9 INVITE". A number too large for the field reads as 4294967295.
  if (name == "cseq") return std::to_string(m->cseq.number) + " " + Str(m->cseq.method.name);
  if (name == "via.count") return count(&m->via);
  if (name == "via.host") return via ? Str(via->host) : "none";
  // An overlarge Via port stops at 2147483647 instead of wrapping, as the row with the port of
  // twelve digits expects.
  if (name == "via.port") return via ? std::to_string(via->port) : "none";
  if (name == "via.branch") return via ? Str(via->branch) : "none";
  // Joins the transports of all Vias with commas, in ring order, which the rows expect to be
  // message order. In the wsinv row one Via line is followed by a compact "v:" line with two
  // values, and the result is "UDP,TCP,UDP": both spellings and the comma list end up in the same
  // ring.
  if (name == "via.transports") {
    std::string all;
    for (const sip_Ring* p = m->via.next; p != &m->via; p = p->next)
      all += (all.empty() ? "" : ",") + Str(reinterpret_cast<const sip_Via*>(p)->transport);
    return all;
  }
  if (name == "contact.count") return count(&m->contact);
  // Looks at the first Contact only. The scalar02 row sends expires=280297596632815 and expects
  // 2147483647, the largest signed 32-bit value, so the number is held at the limit and does not
  // wrap to something small or negative.
  if (name == "contact.expires")
    return sip_RingIsEmpty(&m->contact) ? "none"
                                        : std::to_string(reinterpret_cast<const sip_NameAddr*>(m->contact.next)->expires);
  if (name == "route.count") return count(&m->route);
  // Counts the header lines the parser keeps without decoding. Max-Forwards is among them, which
  // is easy to miss when writing a row: baddate expects 2, one for Max-Forwards and one for Date.
  // An escaped header name also lands here, as C%6Fntact does in the esc02 row.
  if (name == "others") return count(&m->others.ring);
  // This is the length that was settled on for the body, not always one that was sent: the inv2543
  // row has no Content-Length at all and expects the size of everything after the head.
  if (name == "content-length") return std::to_string(m->receivedContentLength);
  // The body is cut to Content-Length and octets after it are ignored. In the dblreq row the
  // length is 0 and a whole second request follows; the expected body length is still "0".
  if (name == "body.length") return std::to_string(m->body.length);
  if (name == "star") return std::to_string(m->starContact);
  // A misspelt name must fail the test by itself. Without this, a row that expects an empty string
  // would pass on the return value below while checking nothing.
  ADD_FAILURE() << "no field " << name;
  return "";
}

// One table entry, filled by position, so the order of the members is part of how the tables are
// written and new members belong at the end. Members with a default can be left out from the
// right; a row that needs a note but has no fields writes {} to get past them.
struct Row {
  const char* name;
  // A std::string and not a char pointer, because some datagrams contain zero bytes and the length
  // has to be carried along with the text.
  std::string text;
  // The expected return value of sip_MessageParse, compared for accepted and refused rows alike.
  int result;
  // Pairs of a name understood by Field and the expected text. They are looked at only when the
  // parse succeeds, so pairs in a row that expects a refusal would never be compared.
  std::vector<std::pair<std::string, std::string>> fields = {};
  // Check reads the first character to see whether there is a note, so this must be an empty
  // string and never null.
  const char* note = "";  // why the result differs from what the RFC expects of a full implementation
  // Whether the accepted message can be written: a URI of another scheme
  // decodes empty and has no text, so a message holding one is not sendable.
  bool writable = true;
};

// Gives the session description used as the body of many rows. It is 150 bytes long, counting each
// CRLF as two, and the rows derive their Content-Length from it through Len, so the text can be
// edited without touching them.
std::string Sdp(size_t* length = nullptr) {
  const std::string sdp =
      "v=0\r\no=mhandley 29739 7272939 IN IP4 192.0.2.3\r\ns=-\r\nc=IN IP4 192.0.2.4\r\nt=0 0\r\n"
      "m=audio 49217 RTP/AVP 0 12\r\nm=video 3227 RTP/AVP 31\r\na=rtpmap:31 LPC\r\n";
  // The size is handed out only to callers that pass a pointer; the default of null skips it.
  if (length) *length = sdp.size();
  return sdp;
}

// Decimal byte count of a body, for pasting into a Content-Length line. For the text from Sdp it
// gives "150". Rows that are meant to carry a wrong length write the number by hand instead.
std::string Len(const std::string& body) { return std::to_string(body.size()); }

// Adds to the message fixture the one routine that the table tests share. Creating messages, and
// the Parse helper used by the last test, come from the base class.
class TortureTest : public MessageTest {
 protected:
  // Runs one row in up to three steps: parse and compare the result, compare the listed fields,
  // then write the message out and parse the written text. It must return void because the ASSERT
  // macros use a plain return. They leave only this function, so a fatal failure in one row still
  // lets the caller's loop go on to the next.
  void Check(const Row& row) {
    // Puts the row's name, and its note if it has one, on each failure reported below. All rows
    // share the same source lines, so without this a failure would not tell which message caused
    // it.
    SCOPED_TRACE(std::string(row.name) + (row.note[0] ? std::string(" (") + row.note + ")" : ""));
    // The text in a block of exactly its size: a read past it shows under
    // the sanitizers.
    std::vector<char> exact(row.text.begin(), row.text.end());
    // Each row asks the fixture for a message of its own, so that a field expected by one row
    // cannot be satisfied by what an earlier row decoded.
    sip_Message* m = Create();
    ASSERT_NE(m, nullptr);
    // Pointer and length are all the parser is told about the extent of the text; there is no
    // terminating zero after it. For the "empty" row the length is 0 and the pointer may be null,
    // since an empty vector need not have storage, and the expected answer is kSipParseNotSip.
    const int result = sip_MessageParse(m, exact.data(), exact.size(), true);
    EXPECT_EQ(result, row.result);
    // A refused message has no fields worth comparing and nothing to write. This also ends the
    // check when the result differs from the row's, after the mismatch has been recorded above.
    if (result != kSipParseOk) return;
    // EXPECT and not ASSERT, so that all wrong fields of a row show up in one run, each labelled
    // with its name.
    for (const auto& [field, value] : row.fields) EXPECT_EQ(Field(m, field), value) << field;
    // What was accepted is written and read back.
    std::vector<char> out(65536);
    // Returns the position just past the last byte written, or null when the message cannot be
    // written. The longest accepted row is a few kilobytes, so 65536 bytes leave ample room and a
    // null here is not caused by the buffer's size.
    char* end = sip_MessageBuild(m, out.data(), out.size(), false);
    // An unwritable row demands a null result; it does not skip the step. If the builder learns to
    // write such a message, the row fails here and its flag has to be changed.
    if (!row.writable) {
      EXPECT_EQ(end, nullptr);
      return;
    }
    // Fatal, because the size of the written text is computed from this pointer in the lines
    // below.
    ASSERT_NE(end, nullptr);
    // The written text is read into a second message, so that nothing left from the first reading
    // can help it. The question asked is whether the builder's output is accepted by the parser;
    // the fields are not compared a second time. On failure the written text itself is printed.
    sip_Message* again = Create();
    EXPECT_EQ(sip_MessageParse(again, out.data(), size_t(end - out.data()), true), kSipParseOk)
        << std::string(out.data(), size_t(end - out.data()));
  }
};

// ---- RFC 4475, valid messages ----

TEST_F(TortureTest, ValidMessages) {
  // Body and Content-Length in the rows both come from this one string, so they agree wherever a
  // row does not want them to differ.
  const std::string sdp = Sdp();
  // In intmeth the zero byte is added as a one-character std::string, because a literal holding it
  // would be cut there on conversion. The esc02 row shows that percent escapes are not undone in
  // names: RE%47IST%45R stays an unknown method (12, not 6), and of its four contact-like lines
  // C%6Fntact is not counted as a Contact, leaving two plus the escaped one among the others.
  const std::vector<Row> rows = {
      {"wsinv: a short tortuous INVITE",
       "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\r\n"
       "TO :\r\n sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n"
       "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\r\n  ;\r\n  tag = 98asjd8\r\n"
       "MaX-fOrWaRdS: 0068\r\n"
       "Call-ID: wsinv.ndaksdj@192.0.2.1\r\n"
       "Content-Length   : " + Len(sdp) + "\r\n"
       "cseq: 0009\r\n  INVITE\r\n"
       "Via  : SIP  /   2.0\r\n /UDP\r\n    192.0.2.2;branch=390skdjuw\r\n"
       "s :\r\n"
       "NewFangledHeader:   newfangled value\r\n continued newfangled value\r\n"
       "UnknownHeaderWithUnusualValue: ;;,,;;,;\r\n"
       "Content-Type: application/sdp\r\n"
       "Route:\r\n <sip:services.example.com;lr;unknownwith=value;unknown-no-value>\r\n"
       "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\r\n  branch  =   z9hG4bK9ikj8  ,\r\n"
       " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\r\n z9hG4bK30239\r\n"
       "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\r\n      newvalue ;\r\n"
       "  secondparam ; q = 0.33\r\n\r\n" + sdp,
       kSipParseOk,
       {{"method", "INVITE#1"},
        {"to.tag", "1918181833n"},
        {"from.tag", "98asjd8"},
        {"cseq", "9 INVITE"},
        {"via.count", "3"},
        {"via.transports", "UDP,TCP,UDP"},
        {"contact.count", "1"},
        {"route.count", "1"},
        {"body.length", Len(sdp)}}},
      {"intmeth: a wide range of valid characters",
       "!interesting-Method0123456789_*+`.%indeed'~ "
       "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)"
       "@example.com SIP/2.0\r\n"
       "Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bK-.!%66*_+`'~\r\n"
       "To: \"BEL:\\\x07 NUL:\\" + std::string(1, '\0') + " DEL:\\\x7F\" "
       "<sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com>\r\n"
       "From: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>;fromParam''~+*_!.-%="
       "\"\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0\xD1\x8E\xD1\x89\xD0\xB8\xD0\xB9\";tag=_token~1'+`*%!-.\r\n"
       "Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\r\n"
       "CSeq: 139122385 !interesting-Method0123456789_*+`.%indeed'~\r\n"
       "Max-Forwards: 255\r\n"
       "extensionHeader-!.%*+_`'~:\xEF\xBB\xBF\xE5\xA4\xA7\xE5\x81\x9C\xE9\x9B\xBB\r\n"
       "Content-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"method", "!interesting-Method0123456789_*+`.%indeed'~#12"},
        {"uri.user", "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*"},
        {"from.tag", "_token~1'+`*%!-."},
        {"from.display", "token1~` token2'+_ token3*%!.-"},
        {"call-id", "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{"},
        {"cseq", "139122385 !interesting-Method0123456789_*+`.%indeed'~"},
        {"via.branch", "z9hG4bK-.!%66*_+`'~"}}},
      {"esc01: escaped characters in URIs",
       "INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0\r\n"
       "To: sip:%75se%72@example.com\r\n"
       "From: <sip:I%20have%20spaces@example.net>;tag=938\r\n"
       "Max-Forwards: 87\r\n"
       "i: esc01.239409asdfakjkn23onasd0-3234\r\n"
       "CSeq: 234234 INVITE\r\n"
       "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bKkdjuw\r\n"
       "C: application/sdp\r\n"
       "Contact:\r\n  <sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>\r\n"
       "Content-Length: " + Len(sdp) + "\r\n\r\n" + sdp,
       kSipParseOk,
       {{"uri.user", "sips%3Auser%40example.com"},
        {"uri.host", "example.net"},
        {"to.uri", "sip:%75se%72@example.com"},
        {"from.tag", "938"},
        {"call-id", "esc01.239409asdfakjkn23onasd0-3234"},
        {"body.length", Len(sdp)}}},
      {"escnull: escaped nulls in URIs",
       "REGISTER sip:example.com SIP/2.0\r\n"
       "To: sip:null-%00-null@example.com\r\n"
       "From: sip:null-%00-null@example.com;tag=839923423\r\n"
       "Max-Forwards: 70\r\n"
       "Call-ID: escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd\r\n"
       "CSeq: 14398234 REGISTER\r\n"
       "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bKkdjuw\r\n"
       "Contact: <sip:%00@host5.example.com>\r\n"
       "Contact: <sip:%00%00@host5.example.com>\r\n"
       "L:0\r\n\r\n",
       kSipParseOk,
       {{"to.uri", "sip:null-%00-null@example.com"}, {"from.tag", "839923423"}, {"contact.count", "2"}}},
      {"esc02: a percent sign that escapes nothing",
       "RE%47IST%45R sip:registrar.example.com SIP/2.0\r\n"
       "To: \"%Z%45\" <sip:resource@example.com>\r\n"
       "From: \"%Z%45\" <sip:resource@example.com>;tag=f232jadfj23\r\n"
       "Call-ID: esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf\r\n"
       "Via: SIP/2.0/TCP host.example.com;branch=z9hG4bK209%fzsnel234\r\n"
       "CSeq: 29344 RE%47IST%45R\r\n"
       "Max-Forwards: 70\r\n"
       "Contact: <sip:alias1@host1.example.com>\r\n"
       "C%6Fntact: <sip:alias2@host2.example.com>\r\n"
       "Contact: <sip:alias3@host3.example.com>\r\n"
       "l: 0\r\n\r\n",
       kSipParseOk,
       {{"method", "RE%47IST%45R#12"}, {"contact.count", "2"}, {"others", "2"}, {"from.display", "%Z%45"}}},
      {"lwsdisp: no white space between display name and <",
       "OPTIONS sip:user@example.com SIP/2.0\r\n"
       "To: sip:user@example.com\r\n"
       "From: caller<sip:caller@example.com>;tag=323\r\n"
       "Max-Forwards: 70\r\n"
       "Call-ID: lwsdisp.1234abcd@funky.example.com\r\n"
       "CSeq: 60 OPTIONS\r\n"
       "Via: SIP/2.0/UDP funky.example.com;branch=z9hG4bKkdjuw\r\n"
       "l: 0\r\n\r\n",
       kSipParseOk,
       {{"from.display", "caller"}, {"from.tag", "323"}, {"method", "OPTIONS#3"}}},
      {"longreq: long values in header fields",
       "INVITE sip:user@example.com SIP/2.0\r\n"
       "To: \"I have a user name of " + std::string(300, 'e') + " proportion\" <sip:user@example.com:6000;"
       "unknownparam1=verylonguvalue" + std::string(200, 'u') + ";longparamnamenamename" + std::string(100, 'n') +
           "=shortvalue;verylongParameterNameWithNoValue" + std::string(100, 'v') + ">\r\n"
       "F: sip:" + std::string(200, 'a') + "@example.com;tag=12982" + std::string(400, '4') + "\r\n"
       "Call-ID: longreq.one" + std::string(500, 'r') + "\r\n"
       "Max-Forwards: 70\r\n"
       "CSeq: 3882340 INVITE\r\n"
       "Via: SIP/2.0/TCP sip33.example.com\r\n"
       "v: SIP/2.0/TCP sip32.example.com\r\n"
       "V: SIP/2.0/TCP sip31.example.com\r\n"
       "Via: SIP/2.0/TCP sip30.example.com\r\n"
       "ViA: SIP/2.0/TCP sip29.example.com\r\n"
       "VIa: SIP/2.0/TCP sip28.example.com\r\n"
       "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK" + std::string(400, 'b') + "\r\n"
       "Contact: <sip:amazinglylongcallername" + std::string(200, 'c') + "@host5.example.net>\r\n"
       "Content-Type: application/sdp\r\n"
       "l: " + Len(sdp) + "\r\n\r\n" + sdp,
       kSipParseOk,
       {{"via.count", "7"}, {"from.tag", "12982" + std::string(400, '4')}, {"to.uri",
         "sip:user@example.com:6000;unknownparam1=verylonguvalue" + std::string(200, 'u') + ";longparamnamenamename" +
             std::string(100, 'n') + "=shortvalue;verylongParameterNameWithNoValue" + std::string(100, 'v')}}},
      {"dblreq: extra octets after the message in a datagram",
       "REGISTER sip:example.com SIP/2.0\r\n"
       "To: sip:j.user@example.com\r\n"
       "From: sip:j.user@example.com;tag=43251j3j324\r\n"
       "Max-Forwards: 8\r\n"
       "I: dblreq.0ha0isndaksdj99sdfafnl3lk233412\r\n"
       "Contact: sip:j.user@host.example.com\r\n"
       "CSeq: 8 REGISTER\r\n"
       "Via: SIP/2.0/UDP 192.0.2.125;branch=z9hG4bKkdjuw23492\r\n"
       "Content-Length: 0\r\n\r\n"
       "INVITE sip:joe@example.com SIP/2.0\r\n"
       "t: sip:joe@example.com\r\n"
       "From: sip:caller@example.net;tag=141334\r\n"
       "Max-Forwards: 8\r\n"
       "Call-ID: dblreq.0ha0isnda977644900765@192.0.2.15\r\n"
       "CSeq: 8 INVITE\r\n"
       "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw380234\r\n"
       "Content-Type: application/sdp\r\n"
       "Content-Length: " + Len(sdp) + "\r\n\r\n" + sdp,
       kSipParseOk,
       {{"method", "REGISTER#6"}, {"body.length", "0"}, {"cseq", "8 REGISTER"}}},
      {"semiuri: semicolon-separated parameters in the user part",
       "OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0\r\n"
       "To: sip:j_user@example.com\r\n"
       "From: sip:caller@example.org;tag=33242\r\n"
       "Max-Forwards: 3\r\n"
       "Call-ID: semiuri.0ha0isndaksdj\r\n"
       "CSeq: 8 OPTIONS\r\n"
       "Accept: application/sdp, application/pkcs7-mime,\r\n"
       "        multipart/mixed, multipart/signed,\r\n"
       "        message/sip, message/sipfrag\r\n"
       "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKkdjuw\r\n"
       "l: 0\r\n\r\n",
       kSipParseOk,
       {{"uri.user", "user;par=u%40example.net"}, {"uri.host", "example.com"}}},
      {"transports: varied and unknown transport types",
       "OPTIONS sip:user@example.com SIP/2.0\r\n"
       "To: sip:user@example.com\r\n"
       "From: <sip:caller@example.com>;tag=323\r\n"
       "Max-Forwards: 70\r\n"
       "Call-ID:  transports.kijh4akdnaqjkwendsasfdj\r\n"
       "Accept: application/sdp\r\n"
       "CSeq: 60 OPTIONS\r\n"
       "Via: SIP/2.0/UDP t1.example.com;branch=z9hG4bKkdjuw\r\n"
       "Via: SIP/2.0/SCTP t2.example.com;branch=z9hG4bKklasjdhf\r\n"
       "Via: SIP/2.0/TLS t3.example.com;branch=z9hG4bK2980unddj\r\n"
       "Via: SIP/2.0/UNKNOWN t4.example.com;branch=z9hG4bKasd0f3en\r\n"
       "Via: SIP/2.0/TCP t5.example.com;branch=z9hG4bK0a9idfnee\r\n"
       "l: 0\r\n\r\n",
       kSipParseOk,
       {{"via.transports", "UDP,SCTP,TLS,UNKNOWN,TCP"}, {"call-id", "transports.kijh4akdnaqjkwendsasfdj"}}},
      {"mpart01: a multipart body",
       "MESSAGE sip:kumiko@example.org SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-d87543-4dade06d0bdb11ee-1--d87543-;rport\r\n"
       "Max-Forwards: 70\r\n"
       "Route: <sip:127.0.0.1:5080>\r\n"
       "Identity: r5mwreLuyDRYBi/0TiPwEsY3rEVsk/G2WxhgTV1PF7hHuLIK0YWVKZhKv9Mj8UeXqkMVbnVq37CD+813gvYjcBUaZngQmXc9WNZSDNGCzA+fWl9MEUHWIZo1CeJebdY/XlgKeTa0Olvq0rt70Q5jiSfbqMJmQFteeivUhkMWYUA=\r\n"
       "Contact: <sip:fluffy@127.0.0.1:5070>\r\n"
       "To: <sip:kumiko@example.org>\r\n"
       "From: <sip:fluffy@example.com>;tag=2fb0dcc9\r\n"
       "Call-ID: 3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..\r\n"
       "CSeq: 1 MESSAGE\r\n"
       "Content-Transfer-Encoding: binary\r\n"
       "Content-Type: multipart/mixed;boundary=7a9cbec02ceef655\r\n"
       "Date: Sat, 15 Oct 2005 04:44:56 GMT\r\n"
       "User-Agent: SIPimp.org/0.2.5 (curses)\r\n"
       "Content-Length: 80\r\n\r\n"
       "--7a9cbec02ceef655\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\nHello\r\n",
       kSipParseOk,
       {{"method", "MESSAGE#11"}, {"body.length", "80"}, {"route.count", "1"}}},
      {"unreason: an unusual reason phrase",
       "SIP/2.0 200 = 2**3 * 5**2 \xD0\xBD\xD0\xBE \xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD0\xBD\xD0"
       "\xBE\xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD1\x82\xD1\x8C - \xD0\xBF\xD1\x80\xD0\xBE\xD1\x81"
       "\xD1\x82\xD0\xBE\xD0\xB5\r\n"
       "Via: SIP/2.0/UDP 192.0.2.198;branch=z9hG4bK1324923\r\n"
       "Call-ID: unreason.1234ksdfak3j2erwedfsASdf\r\n"
       "CSeq: 35 INVITE\r\n"
       "From: sip:user@example.com;tag=11141343\r\n"
       "To: sip:user@example.edu;tag=2229\r\n"
       "Content-Length: " + Len(sdp) + "\r\n"
       "Content-Type: application/sdp\r\n"
       "Contact: <sip:user@host198.example.com>\r\n\r\n" + sdp,
       kSipParseOk,
       {{"status", "200"}, {"to.tag", "2229"}, {"body.length", Len(sdp)}}},
      {"noreason: an empty reason phrase",
       "SIP/2.0 100 \r\n"
       "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe\r\n"
       "Call-ID: noreason.asndj203insdf99223ndf\r\n"
       "CSeq: 35 INVITE\r\n"
       "From: <sip:user@example.com>;tag=39ansfi3\r\n"
       "To: <sip:user@example.edu>;tag=902jndnke3\r\n"
       "Content-Length: 0\r\n"
       "Contact: <sip:user@host105.example.com>\r\n\r\n",
       kSipParseOk,
       {{"status", "100"}, {"reason", ""}}},
  };
  // The rows do not depend on each other and can be added, removed or reordered freely.
  for (const Row& row : rows) Check(row);
}

// ---- RFC 4475, invalid messages and the layers above ----

TEST_F(TortureTest, InvalidMessages) {
  const std::string sdp = Sdp();
  // Header lines shared by the short rows. From, To and the blank line that ends the head are
  // absent, so a row has to add them. The CSeq method is INVITE even where a row sends OPTIONS;
  // this is not what gets such a row refused, as the mismatch rows show that differing methods are
  // accepted.
  const std::string common =
      "Max-Forwards: 70\r\nCall-ID: inv.1234@192.0.2.1\r\nCSeq: 1 INVITE\r\n"
      "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw\r\n";
  // The result tells how far parsing got. A request line that does not match, as with two spaces
  // in lwsstart, gives kSipParseNotSip. A good request line followed by a header that is refused
  // gives kSipParseRequestLineOnly, and a Content-Length beyond the received bytes, 9999 against
  // 150 in clerr, gives kSipParseShortDatagram. The rest is accepted and left to the layers above,
  // with the fields showing what they will see, such as a CSeq of 2^65 held at 4294967295.
  const std::vector<Row> rows = {
      {"badinv01: extraneous header field separators",
       "INVITE sip:user@example.com SIP/2.0\r\n"
       "To: sip:j.user@example.com\r\n"
       "From: sip:caller@example.net;tag=134161461246\r\n"
       "Max-Forwards: 7\r\n"
       "Call-ID: badinv01.0ha0isndaksdjasdf3234nas\r\n"
       "CSeq: 8 INVITE\r\n"
       "Via: SIP/2.0/UDP 192.0.2.15;;,;,,\r\n"
       "Contact: \"Joe\" <sip:joe@example.org>;;;;\r\n"
       "Content-Length: " + Len(sdp) + "\r\n"
       "Content-Type: application/sdp\r\n\r\n" + sdp,
       kSipParseRequestLineOnly, {}, "the malformed Via is refused with the request line intact"},
      {"clerr: Content-Length larger than the datagram",
       "INVITE sip:user@example.com SIP/2.0\r\n"
       "Max-Forwards: 80\r\n"
       "To: sip:j.user@example.com\r\n"
       "From: sip:caller@example.net;tag=93942939o2\r\n"
       "Contact: <sip:caller@hungry.example.net>\r\n"
       "Call-ID: clerr.0ha0isndaksdjweiafasdk3\r\n"
       "CSeq: 8 INVITE\r\n"
       "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bK-39234-23523\r\n"
       "Content-Type: application/sdp\r\n"
       "Content-Length: 9999\r\n\r\n" + sdp,
       kSipParseShortDatagram},
      {"ncl: negative Content-Length",
       "INVITE sip:user@example.com SIP/2.0\r\n"
       "Max-Forwards: 254\r\n"
       "To: sip:j.user@example.com\r\n"
       "From: sip:caller@example.net;tag=32394234\r\n"
       "Call-ID: ncl.0ha0isndaksdj2193423r542w35\r\n"
       "CSeq: 0 INVITE\r\n"
       "Via: SIP/2.0/UDP 192.0.2.53;branch=z9hG4bKkdjuw\r\n"
       "Contact: <sip:caller@example53.example.net>\r\n"
       "Content-Type: application/sdp\r\n"
       "Content-Length: -999\r\n\r\n" + sdp,
       kSipParseRequestLineOnly},
      {"scalar02: overlarge values in request scalar fields",
       "REGISTER sip:example.com SIP/2.0\r\n"
       "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bK342sdfoi3\r\n"
       "To: <sip:user@example.com>\r\n"
       "From: <sip:user@example.com>;tag=239232jh3\r\n"
       "CSeq: 36893488147419103232 REGISTER\r\n"
       "Call-ID: scalar02.23o0pd9vanlq3wnrlnewofjas9ui32\r\n"
       "Max-Forwards: 300\r\n"
       "Expires: 1" + std::string(30, '0') + "\r\n"
       "Contact: <sip:user@host129.example.com>\r\n  ;expires=280297596632815\r\n"
       "Content-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"cseq", "4294967295 REGISTER"}, {"contact.expires", "2147483647"}},
       "accepted; the numbers stop at their field's limit instead of wrapping, the layers above answer 400"},
      {"scalarlg: overlarge values in response scalar fields",
       "SIP/2.0 503 Service Unavailable\r\n"
       "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bKzzxdiwo34sw;received=192.0.2.129\r\n"
       "To: <sip:user@example.com>\r\n"
       "From: <sip:other@example.net>;tag=2easdjfejw\r\n"
       "CSeq: 9292394834772304023312 OPTIONS\r\n"
       "Call-ID: scalarlg.noase0of0234hn2qofoaf0232aewf2394r\r\n"
       "Retry-After: 949302838503028349304023988\r\n"
       "Warning: 1812 overture \"In Progress\"\r\n"
       "Content-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"cseq", "4294967295 OPTIONS"}, {"others", "2"}},
       "accepted with saturated numbers; the four-digit warn-code is kept as an unparsed header"},
      {"quotbal: unterminated quoted string in a display name",
       "INVITE sip:user@example.com SIP/2.0\r\n"
       "To: \"Mr. J. User <sip:j.user@example.com>\r\n"
       "From: sip:caller@example.net;tag=93334\r\n" + common + "Content-Length: 0\r\n\r\n",
       kSipParseRequestLineOnly},
      {"ltgtruri: <> around the Request-URI",
       "INVITE <sip:user@example.com> SIP/2.0\r\nTo: sip:user@example.com\r\n"
       "From: sip:caller@example.net;tag=39291\r\n" + common + "Content-Length: 0\r\n\r\n",
       kSipParseNotSip},
      {"lwsruri: white space inside the Request-URI",
       "INVITE sip:user@example.com; lr SIP/2.0\r\nTo: sip:user@example.com;tag=3xfe-9921883-z9f\r\n"
       "From: sip:caller@example.net;tag=231413434\r\n" + common + "Content-Length: 0\r\n\r\n",
       kSipParseNotSip},
      {"lwsstart: several spaces between request line elements",
       "INVITE  sip:user@example.com  SIP/2.0\r\nTo: sip:user@example.com\r\n"
       "From: sip:caller@example.net;tag=8814\r\n" + common + "Content-Length: 0\r\n\r\n",
       kSipParseNotSip},
      {"trws: spaces at the end of the request line",
       "OPTIONS sip:remote-target@example.com SIP/2.0  \r\nTo: <sip:remote-target@example.com>\r\n"
       "From: <sip:local-resource@example.com>;tag=329429089\r\n" + common + "Content-Length: 0\r\n\r\n",
       kSipParseNotSip},
      {"escruri: escaped headers in the Request-URI",
       "INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0\r\nTo: sip:user@example.com\r\n"
       "From: sip:caller@example.net;tag=341518\r\n" + common + "Content-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"uri", "sip:user@example.com"}},
       "accepted by the grammar; the URI headers are not kept, so nothing of them is routed by"},
      {"baddate: invalid time zone in Date",
       "INVITE sip:user@example.com SIP/2.0\r\nTo: sip:user@example.com\r\n"
       "From: sip:caller@example.net;tag=2234923\r\n" + common +
           "Date: Fri, 01 Jan 2010 16:00:00 EST\r\nContent-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"others", "2"}},
       "the Date line is kept as an unparsed header"},
      {"regbadct: name-addr URI with headers not in <>",
       "REGISTER sip:example.com SIP/2.0\r\nTo: sip:user@example.com\r\n"
       "From: sip:user@example.com;tag=998332\r\nMax-Forwards: 70\r\nCall-ID: regbadct.k345asrl3fdbv@10.0.0.1\r\n"
       "CSeq: 1 REGISTER\r\nVia: SIP/2.0/UDP 135.180.130.133:5060;branch=z9hG4bKkdjuw\r\n"
       "Contact: sip:user@example.com?Route=%3Csip:sip.example.com%3E\r\nl: 0\r\n\r\n",
       kSipParseOk,
       {{"contact.count", "1"}},
       "the grammar reads the headers as part of the URI; they are not kept"},
      {"badaspec: spaces inside an addr-spec",
       "OPTIONS sip:user@example.org SIP/2.0\r\nVia: SIP/2.0/UDP host4.example.com:5060;branch=z9hG4bKkdju43234\r\n"
       "Max-Forwards: 70\r\nFrom: \"Bell, Alexander\" <sip:a.g.bell@example.com>;tag=433423\r\n"
       "To: \"Watson, Thomas\" < sip:t.watson@example.org >\r\nCall-ID: badaspec.sdf0234n2nds0a099u23h3hnnw009cdkne3\r\n"
       "Accept: application/sdp\r\nCSeq: 3923239 OPTIONS\r\nl: 0\r\n\r\n",
       kSipParseRequestLineOnly},
      {"baddn: non-token characters in a display name",
       "OPTIONS sip:t.watson@example.org SIP/2.0\r\nVia: SIP/2.0/UDP c.example.com:5060;branch=z9hG4bKkdjw\r\n"
       "Max-Forwards: 70\r\nFrom: Bell, Alexander <sip:a.g.bell@example.com>;tag=43\r\n"
       "To: Watson, Thomas <sip:t.watson@example.org>\r\nCall-ID: baddn.31415@c.example.com\r\n"
       "Accept: application/sdp\r\nCSeq: 3923239 OPTIONS\r\nl: 0\r\n\r\n",
       kSipParseRequestLineOnly},
      {"badvers: unknown protocol version",
       "OPTIONS sip:t.watson@example.org SIP/7.0\r\nVia: SIP/7.0/UDP c.example.com;branch=z9hG4bKkdjw\r\n"
       "Max-Forwards: 70\r\nFrom: A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe\r\n"
       "To: T. Watson <sip:t.watson@example.org>\r\nCall-ID: badvers.31417@c.example.com\r\nCSeq: 1 OPTIONS\r\n"
       "l: 0\r\n\r\n",
       kSipParseOk,
       {{"method", "OPTIONS#3"}},
       "the grammar takes any version; the layers above answer 505"},
      {"mismatch01: request line and CSeq methods differ",
       "OPTIONS sip:user@example.com SIP/2.0\r\nTo: sip:j.user@example.com\r\n"
       "From: sip:caller@example.net;tag=34525\r\nMax-Forwards: 6\r\nCall-ID: mismatch01.dj0234sxdfl3\r\n"
       "CSeq: 8 INVITE\r\nVia: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\r\nl: 0\r\n\r\n",
       kSipParseOk,
       {{"method", "OPTIONS#3"}, {"cseq", "8 INVITE"}},
       "parsing does not compare the two; the transactions answer 400"},
      {"mismatch02: unknown method with a CSeq method mismatch",
       "NEWMETHOD sip:user@example.com SIP/2.0\r\nTo: sip:j.user@example.com\r\n"
       "From: sip:caller@example.net;tag=34525\r\nMax-Forwards: 6\r\nCall-ID: mismatch02.dj0234sxdfl3\r\n"
       "CSeq: 8 INVITE\r\nContact: <sip:caller@host.example.net>\r\n"
       "Via: SIP/2.0/UDP host.example.net;branch=z9hG4bKkdjuw\r\nContent-Type: application/sdp\r\nl: " + Len(sdp) +
           "\r\n\r\n" + sdp,
       kSipParseOk,
       {{"method", "NEWMETHOD#12"}, {"cseq", "8 INVITE"}},
       "parsing does not compare the two"},
      {"bigcode: overlarge response code",
       "SIP/2.0 4294967301 better not break the receiver\r\n"
       "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe\r\nCall-ID: bigcode.asdof3uj203asdnf3429uasdhfas3ehjasdfas9i\r\n"
       "CSeq: 353494 INVITE\r\nFrom: <sip:user@example.com>;tag=39ansfi3\r\nTo: <sip:user@example.edu>;tag=902jndnke3\r\n"
       "Content-Length: 0\r\n\r\n",
       kSipParseNotSip},
      {"badbranch: a branch that is only the magic cookie",
       "OPTIONS sip:user@example.com SIP/2.0\r\nTo: sip:user@example.com\r\n"
       "From: sip:caller@example.org;tag=33242\r\nMax-Forwards: 3\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK\r\n"
       "Accept: application/sdp\r\nCall-ID: badbranch.sadonfo23i420jv0as0derf3j3n\r\nCSeq: 8 OPTIONS\r\nl: 0\r\n\r\n",
       kSipParseOk,
       {{"via.branch", "z9hG4bK"}}},
      {"insuf: required header fields missing",
       "INVITE sip:user@example.com SIP/2.0\r\nCSeq: 193942 INVITE\r\n"
       "Via: SIP/2.0/UDP 192.0.2.95;branch=z9hG4bKkdj.insuf\r\nContent-Type: application/sdp\r\nl: " + Len(sdp) +
           "\r\n\r\n" + sdp,
       kSipParseRequestLineOnly,
       {},
       "refused: without Call-ID, From and To no transaction or dialog can take it"},
      {"unkscm: Request-URI of an unknown scheme",
       "OPTIONS nobodyKnowsThisScheme:totallyopaquecontent SIP/2.0\r\nTo: sip:user@example.com\r\n"
       "From: sip:caller@example.net;tag=384\r\nMax-Forwards: 3\r\nCall-ID: unkscm.nasdfasser0q239nwsdfasdkl34\r\n"
       "CSeq: 3923423 OPTIONS\r\nVia: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234\r\nContent-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"uri", "<none>"}},
       "the URI decodes empty; the layers above answer 416",
       false},
      {"novelsc: Request-URI of a known but atypical scheme",
       "OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0\r\nTo: sip:user@example.com\r\n"
       "From: sip:caller@example.net;tag=384\r\nMax-Forwards: 3\r\nCall-ID: novelsc.asdfasser0q239nwsdfasdkl34\r\n"
       "CSeq: 3923423 OPTIONS\r\nVia: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234\r\nContent-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"uri", "<none>"}},
       "the URI decodes empty",
       false},
      {"unksm2: unknown URI schemes in header fields",
       "REGISTER sip:example.com SIP/2.0\r\nTo: isbn:2983792873\r\nFrom: <http://www.example.com>;tag=3234233\r\n"
       "Call-ID: unksm2.daksdj@hyphenated-host.example.com\r\nCSeq: 234902 REGISTER\r\nMax-Forwards: 70\r\n"
       "Via: SIP/2.0/UDP 192.0.2.21:5060;branch=z9hG4bKkdjuw\r\nContact: <name:John_Smith>\r\nl: 0\r\n\r\n",
       kSipParseOk,
       {{"to.uri", "<none>"}, {"from.tag", "3234233"}, {"contact.count", "1"}},
       "the URIs decode empty",
       false},
      {"bext01: unknown authorization scheme",
       "OPTIONS sip:user@example.com SIP/2.0\r\nTo: sip:j_user@example.com\r\n"
       "From: sip:caller@example.net;tag=242etr\r\nMax-Forwards: 6\r\nCall-ID: bext01.0ha0isndaksdj\r\n"
       "Require: nothingSupportsThis, nothingSupportsThisEither\r\nProxy-Require: noProxiesSupportThis\r\n"
       "CSeq: 8 OPTIONS\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKkdjuw\r\n"
       "Authorization: NoOneKnowsThisScheme opaque-data=here\r\nl: 0\r\n\r\n",
       kSipParseOk,
       {{"others", "4"}}},
      {"multi01: several values in single-value required fields",
       "INVITE sip:user@company.com SIP/2.0\r\nContact: <sip:caller@host25.example.net>\r\n"
       "Via: SIP/2.0/UDP 192.0.2.25;branch=z9hG4bKkdjuw\r\nMax-Forwards: 70\r\nCSeq: 5 INVITE\r\n"
       "Call-ID: multi01.98asdh@192.0.2.1\r\nCSeq: 59 INVITE\r\nCall-ID: multi01.98asdh@192.0.2.2\r\n"
       "From: sip:caller@example.com;tag=3413415\r\nTo: sip:user@example.com\r\nTo: sip:other@example.net\r\n"
       "From: sip:caller@example.net;tag=2923420123\r\nContent-Type: application/sdp\r\nl: " + Len(sdp) +
           "\r\n\r\n" + sdp,
       kSipParseOk,
       {{"call-id", "multi01.98asdh@192.0.2.2"}, {"cseq", "59 INVITE"}, {"from.tag", "2923420123"},
        {"to.uri", "sip:other@example.net"}},
       "the last of each wins; the layers above answer 400"},
      {"mcl01: several Content-Length values",
       "OPTIONS sip:user@example.com SIP/2.0\r\nVia: SIP/2.0/UDP host5.example.net;branch=z9hG4bK293423\r\n"
       "To: sip:user@example.com\r\nFrom: sip:other@example.net;tag=3923942\r\nCall-ID: mcl01.fhn2323orihawfdoa3o4r52o3irsdf\r\n"
       "CSeq: 15932 OPTIONS\r\nContent-Length: 13\r\nMax-Forwards: 60\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain\r\n\r\nThere's no way to know how many octets are supposed to be here.",
       kSipParseOk,
       {{"content-length", "5"}, {"body.length", "5"}},
       "the last value frames the body"},
      {"bcast: 200 OK with a broadcast Via",
       "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.198;branch=z9hG4bK1324923\r\n"
       "Via: SIP/2.0/UDP 255.255.255.255;branch=z9hG4bK1saber23\r\nCall-ID: bcast.0384840201234ksdfak3j2erwedfsASdf\r\n"
       "CSeq: 35 INVITE\r\nFrom: sip:user@example.com;tag=11141343\r\nTo: sip:user@example.edu;tag=2229\r\n"
       "Content-Length: 0\r\nContact: <sip:user@host28.example.com>\r\n\r\n",
       kSipParseOk,
       {{"via.count", "2"}}},
      {"zeromf: Max-Forwards 0",
       "OPTIONS sip:user@example.com SIP/2.0\r\nCall-ID: zeromf.5.7.2.6@192.0.2.1\r\nCSeq: 39234321 OPTIONS\r\n"
       "From: <sip:caller@example.net>;tag=29832\r\nTo: <sip:user@example.com>\r\nMax-Forwards: 0\r\n"
       "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK28938\r\nContent-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"others", "1"}}},
      {"inv2543: an RFC 2543 INVITE",
       "INVITE sip:UserB@example.com SIP/2.0\r\nVia: SIP/2.0/UDP iftgw.example.com\r\n"
       "From: <sip:+13035551111@ift.client.example.net;user=phone>\r\n"
       "Record-Route: <sip:UserB@example.com;maddr=ss1.example.com>\r\n"
       "To: sip:+16505552222@ss1.example.net;user=phone\r\nCall-ID: inv2543.1717@ift.client.example.com\r\n"
       "CSeq: 56 INVITE\r\nContent-Type: application/sdp\r\n\r\n" + sdp,
       kSipParseOk,
       {{"via.branch", ""}, {"from.tag", ""}, {"body.length", Len(sdp)}, {"content-length", Len(sdp)}}},
  };
  // Accepted rows go through writing and reading back here as well, so an odd message that the
  // grammar lets in, such as one with a saturated CSeq, must still produce text that parses.
  for (const Row& row : rows) Check(row);
}

// ---- Hostile datagrams ----

std::string Request(const std::string& headers, const std::string& tail = "Content-Length: 0\r\n\r\n") {
  // The headers are pasted in as they are, so each must end with its own CRLF. The default tail
  // supplies both Content-Length and the blank line that closes the head; a row that passes its
  // own tail takes over both, which is how the rows with a cut head or a false length are made.
  return "INVITE sip:bob@example.com SIP/2.0\r\n" + headers + tail;
}

// This and the next four constants are whole header lines including their CRLF, so they can be
// strung together, or taken out again by Without, and leave a well-formed head.
const char kVia[] = "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKh\r\n";
const char kFrom[] = "From: <sip:a@example.com>;tag=f\r\n";
const char kTo[] = "To: <sip:bob@example.com>\r\n";
const char kCallId[] = "Call-ID: hostile@example.com\r\n";
// The method has to stay in step with the request line that Request writes, so that the base
// message is consistent and a row differs from it only in what it tests.
const char kCSeq[] = "CSeq: 1 INVITE\r\n";

// The five headers without which a request is refused, as the "missing" rows below show. The first
// is made a std::string because two char arrays cannot be added.
std::string All() { return std::string(kVia) + kFrom + kTo + kCallId + kCSeq; }
// Gives the same headers with one line taken out, either to test its absence or to make room for a
// variant that the row appends at the end. The argument must be one of the five constants above.
std::string Without(const char* line) {
  std::string all = All();
  // A line that is not in the text would make find return npos, and erase then throws
  // std::out_of_range, so a wrong argument stops the test instead of quietly leaving the headers
  // whole.
  all.erase(all.find(line), std::strlen(line));
  return all;
}

// Starts from a request known to be accepted and changes one thing per row, so that a refusal can
// be traced to that change. The row "complete" is the control: if it fails, the refusals in the
// other rows prove nothing.
TEST_F(TortureTest, HostileDatagrams) {
  std::string manyHeaders = All();
  // With the five base headers and the Content-Length from Request this makes 306 header lines,
  // more than the 256 tree nodes, so the message has to be refused rather than accepted with some
  // lines lost.
  for (int i = 0; i < 300; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  std::string manyVias = All();
  // Together with the Via from All there are 201, which is fewer than 256 and is still expected to
  // be refused. Whether a message fits therefore cannot be judged by counting its lines.
  for (int i = 0; i < 200; ++i) manyVias += "Via: SIP/2.0/UDP h" + std::to_string(i) + ";branch=z9hG4bK" + std::to_string(i) + "\r\n";
  // Used as Call-ID, tag and branch in turn. Each time the whole 1,000 bytes are expected back, so
  // shortening a long value would be noticed.
  const std::string longText(1000, 'k');
  std::string withNul = Request(All());
  // "Call-ID: " is nine characters long, so this overwrites the first character of the value, the
  // h of "hostile", and leaves the length of the message unchanged.
  withNul[withNul.find("Call-ID") + 9] = '\0';
  // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, match the single body byte and be
  // accepted, so kSipParseShortDatagram shows that the length does not wrap. The boundary is also
  // tested closely, with 10 announced and 9 sent. The "binary" row gives its size because
  // construction from a char pointer would stop at the first zero byte, after four bytes. A
  // response with a bad header gives kSipParseNotSip, since it has no request line to keep.
  const std::vector<Row> rows = {
      {"complete", Request(All()), kSipParseOk, {{"call-id", "hostile@example.com"}}},
      {"NUL byte in the head", withNul, kSipParseRequestLineOnly},
      {"NUL byte in the request line", std::string("INVITE sip:bob@exa\0mple.com SIP/2.0\r\n", 38) + All(),
       kSipParseNotSip},
      {"no final CRLF", Request(All(), "Content-Length: 0\r\n"), kSipParseRequestLineOnly},
      {"head cut inside a line", Request(All(), "Content-Len"), kSipParseRequestLineOnly},
      {"only the request line", "INVITE sip:bob@example.com SIP/2.0\r\n", kSipParseRequestLineOnly},
      {"empty", "", kSipParseNotSip},
      // Written back as three digits, or the text would not parse.
      {"status code 000", "SIP/2.0 000 OK\r\n" + All() + "Content-Length: 0\r\n\r\n", kSipParseOk,
       {{"status", "0"}, {"reason", "OK"}}},
      {"status code 099 without reason", "SIP/2.0 099 \r\n" + All() + "Content-Length: 0\r\n\r\n", kSipParseOk,
       {{"status", "99"}}, "written with the reason of its hundred, which is none: not sendable", false},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), kSipParseNotSip},
      {"Content-Length negative", Request(All(), "Content-Length: -1\r\n\r\nx"), kSipParseRequestLineOnly},
      {"Content-Length above 2^32", Request(All(), "Content-Length: 4294967297\r\n\r\nx"), kSipParseShortDatagram},
      {"Content-Length of twenty digits", Request(All(), "Content-Length: 99999999999999999999\r\n\r\nx"),
       kSipParseShortDatagram},
      {"Content-Length larger than the datagram", Request(All(), "Content-Length: 10\r\n\r\n123456789"),
       kSipParseShortDatagram},
      {"Content-Length smaller than the datagram", Request(All(), "Content-Length: 2\r\n\r\n123456789"), kSipParseOk,
       {{"body.length", "2"}}},
      {"compact Content-Length malformed", Request(All(), "l: 12a\r\n\r\n"), kSipParseRequestLineOnly},
      {"missing Call-ID", Request(Without(kCallId)), kSipParseRequestLineOnly},
      {"missing From", Request(Without(kFrom)), kSipParseRequestLineOnly},
      {"missing To", Request(Without(kTo)), kSipParseRequestLineOnly},
      {"missing Via", Request(Without(kVia)), kSipParseRequestLineOnly},
      {"missing CSeq", Request(Without(kCSeq)), kSipParseRequestLineOnly},
      {"response missing Via", "SIP/2.0 200 OK\r\n" + Without(kVia) + "Content-Length: 0\r\n\r\n", kSipParseNotSip},
      {"malformed CSeq", Request(Without(kCSeq) + "CSeq: INVITE 1\r\n"), kSipParseRequestLineOnly},
      {"1,000-byte Call-ID", Request(Without(kCallId) + "Call-ID: " + longText + "\r\n"), kSipParseOk,
       {{"call-id", longText}}},
      {"1,000-byte tag", Request(Without(kFrom) + "From: <sip:a@example.com>;tag=" + longText + "\r\n"), kSipParseOk,
       {{"from.tag", longText}}},
      {"1,000-byte branch", Request(Without(kVia) + "Via: SIP/2.0/UDP 192.0.2.1;branch=" + longText + "\r\n"),
       kSipParseOk, {{"via.branch", longText}}},
      {"IPv6 Via and Request-URI",
       "INVITE sip:bob@[2001:db8::1]:5070 SIP/2.0\r\nVia: SIP/2.0/UDP [2001:db8::2]:5062;branch=z9hG4bK6;"
       "received=2001:db8::3\r\n" + Without(kVia) + "Content-Length: 0\r\n\r\n",
       kSipParseOk,
       {{"uri.host", "[2001:db8::1]"}, {"uri.port", "5070"}, {"via.host", "[2001:db8::2]"}, {"via.port", "5062"}}},
      {"tel: URIs",
       "INVITE tel:+1-201-555-0123 SIP/2.0\r\n" + Without(kTo) + "To: <tel:+1-201-555-0123>\r\nContent-Length: 0\r\n\r\n",
       kSipParseOk, {{"uri", "<none>"}, {"to.uri", "<none>"}}, "an empty URI", false},
      {"port 99999", "INVITE sip:bob@example.com:99999 SIP/2.0\r\n" + All() + "Content-Length: 0\r\n\r\n", kSipParseOk,
       {{"uri.port", "99999"}}},
      {"Via port of twelve digits",
       Request(Without(kVia) + "Via: SIP/2.0/UDP 192.0.2.1:999999999999;branch=z9hG4bKp\r\n"), kSipParseOk,
       {{"via.port", "2147483647"}}},
      {"more headers than 256 tree nodes hold", Request(manyHeaders), kSipParseRequestLineOnly},
      {"200 Vias", Request(manyVias), kSipParseRequestLineOnly},
      {"folded header lines",
       Request(std::string(kVia) + "From:\r\n <sip:a@example.com>\r\n\t;tag=f\r\n" + kTo + kCallId +
               "CSeq: 1\r\n INVITE\r\nSubject: first\r\n second\r\n"),
       kSipParseOk, {{"from.tag", "f"}, {"cseq", "1 INVITE"}}},
      {"a fold at the end of the head", Request(All(), "Content-Length: 0\r\n \r\n\r\n"), kSipParseRequestLineOnly,
       {}, "white space after a decimal value is not part of the value's rule"},
      {"LF line ends only",
       "INVITE sip:bob@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nContent-Length: 0\n\n", kSipParseNotSip},
      {"header line without a colon", Request(All() + "NoColonHere\r\n"), kSipParseRequestLineOnly},
      {"deep comment nesting", Request(All() + "Server: " + std::string(5000, '(') + "\r\n"),
       kSipParseRequestLineOnly},
  };
  for (const Row& row : rows) Check(row);
}

// Near the 256 tree nodes a header whose value needs more nodes than are
// left could still match as an unparsed line; such a message is refused
// instead, so that a Route is never carried as an unknown header.
TEST_F(TortureTest, NodePoolRunningOutRefusesInsteadOfDowngrading) {
  // Both outcomes are counted so that the end of the test can show that the loop really crossed
  // the limit.
  int accepted = 0, refused = 0;
  // A message here has the filler lines plus seven others: five from All, the Route and the
  // Content-Length. The range thus runs from 207 to 266 header lines and passes 256 without the
  // test having to know at which count the nodes run out.
  for (int fillers = 200; fillers < 260; ++fillers) {
    std::string headers = All();
    // Max-Forwards serves as filler because it may be repeated and is kept as an unparsed line, so
    // it uses up nodes without touching the Route ring that is checked below.
    for (int i = 0; i < fillers; ++i) headers += "Max-Forwards: 70\r\n";
    // The Route comes after the fillers, so it is parsed when few nodes are left. Placed before
    // them it would get its nodes while there are plenty, and the case this test is about would
    // not arise.
    headers += "Route: <sip:p1.example.com;lr>\r\n";
    sip_Message* m = nullptr;
    const int result = Parse(Request(headers), &m);
    // The trace lasts until the end of this pass, so a failure below names the filler count at
    // which it happened.
    SCOPED_TRACE(fillers);
    if (result == kSipParseOk) {
      ++accepted;
      // This is the central check. A Route downgraded to an unknown header would still give
      // kSipParseOk, but the count would be "0", and whoever forwards the message would not see
      // the hop.
      EXPECT_EQ(Field(m, "route.count"), "1");
    } else {
      ++refused;
      // Running out of nodes must look like any other refused header: the request line was read
      // before the fillers and stays available.
      EXPECT_EQ(result, kSipParseRequestLineOnly);
    }
  }
  // If no pass was accepted, the Route check above never ran; if none was refused, as could happen
  // after the node limit is raised, the limit was never reached. In either case the loop range has
  // to be moved to lie across the limit again.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace morvane
