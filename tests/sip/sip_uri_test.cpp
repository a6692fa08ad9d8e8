// ctest-labels: sipparse voip
// URIs and header records: parse and format tables, deep copies that do not
// share the source's bytes, the default port of each scheme, ports and
// numbers that stop at their field's limit, and every record's line.
#include "morvane/sip/sip_uri.h"

#include <gtest/gtest.h>

#include <string>

#include "morvane/sip/sip_header.h"
#include "tests/sip/sip_env.h"

namespace morvane {
namespace {

// The length is tested first, so data is not touched for an empty string, and an unset field
// compares equal to the "" of a table row.
std::string Str(sip_String s) { return s.length ? std::string(s.data, s.length) : std::string(); }
// The result borrows the text without its terminating zero and copies nothing, so the text must
// outlive it. Every caller passes a string literal.
sip_String S(const char* text) { return {text, std::strlen(text)}; }

// Joins the parameter ring into one comparable text: ";foo;bar=baz" gives "foo,bar=baz". A
// parameter with an empty value shows its name alone, so this text cannot tell "x" from "x=".
std::string Params(const sip_Uri& uri) {
  std::string all;
  // The ring is circular and uri.params is its head, not a parameter: the walk starts after it and
  // ends on coming back to it. An empty ring points to itself and yields "".
  for (const sip_Ring* p = uri.params.next; p != &uri.params; p = p->next) {
    // The link is cast to the whole parameter without an offset, which holds only while the ring
    // link is the first member of sip_UriParam.
    const auto* param = reinterpret_cast<const sip_UriParam*>(p);
    all += (all.empty() ? "" : ",") + Str(param->name) + (param->value.length ? "=" + Str(param->value) : "");
  }
  return all;
}

// Gives each test its own pool for what parsing, copying and adding parameters allocate.
// HeaderTest builds on it for the header records.
class UriTest : public sip_test::SipTest {
 protected:
  void SetUp() override {
    SipTest::SetUp();
    sip_PoolInit(&pool_);
  }
  void TearDown() override { sip_PoolFree(&pool_); }
  std::string Format(const sip_Uri& uri, size_t room = 512) {
    std::string out(room, '\0');
    char* end = sip_UriFormat(&uri, out.data(), out.data() + room);
    if (!end) return "<none>";
    // The formatter returns the position after its last byte and that alone gives the length; the
    // rest of the buffer is still filled with zeros.
    out.resize(size_t(end - out.data()));
    return out;
  }
  // Parsed URIs and copies may hold memory from this pool, so they are valid only until TearDown
  // frees it.
  sip_Pool pool_;
};

struct UriRow {
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  uint32_t port;
  // True for a dotted IPv4 address only; the bracketed IPv6 reference in the table is expected as
  // false.
  bool numeric;
  const char* transport;
  const char* maddr;
  uint32_t ttl;
  bool lr;
  // Parameters without a field of their own, in source order and joined as Params does it.
  // transport, maddr, ttl and lr have fields, and user=phone shows up neither here nor in the
  // formatted text.
  const char* params;
  const char* formatted;  // what sip_UriFormat writes back
};

// Formatting is not a full inverse of parsing. In the h.example.com row maddr is read into its
// field but not written, user=phone is lost, and ttl moves ahead of foo and bar, giving
// "sip:h.example.com;ttl=15;foo;bar=baz".
const UriRow kUris[] = {
    {"sip:bob@biloxi.com", "sip", "bob", "", "biloxi.com", 0, false, "", "", 0, false, "", "sip:bob@biloxi.com"},
    // The default port of the scheme is left out, another is kept.
    {"sip:bob@biloxi.com:5060", "sip", "bob", "", "biloxi.com", 5060, false, "", "", 0, false, "",
     "sip:bob@biloxi.com"},
    {"sips:bob@biloxi.com:5061", "sips", "bob", "", "biloxi.com", 5061, false, "", "", 0, false, "",
     "sips:bob@biloxi.com"},
    {"sips:bob@biloxi.com:5060", "sips", "bob", "", "biloxi.com", 5060, false, "", "", 0, false, "",
     "sips:bob@biloxi.com:5060"},
    {"sip:bob@biloxi.com:5061", "sip", "bob", "", "biloxi.com", 5061, false, "", "", 0, false, "",
     "sip:bob@biloxi.com:5061"},
    {"sip:alice:secret@10.0.0.1:5070;transport=TCP", "sip", "alice", "secret", "10.0.0.1", 5070, true, "TCP", "", 0,
     false, "", "sip:alice:secret@10.0.0.1:5070;transport=TCP"},
    // Transport UDP is the default and not written.
    {"sip:10.0.0.1;transport=UDP", "sip", "", "", "10.0.0.1", 0, true, "UDP", "", 0, false, "", "sip:10.0.0.1"},
    {"sip:proxy.example.com;lr", "sip", "", "", "proxy.example.com", 0, false, "", "", 0, true, "",
     "sip:proxy.example.com;lr=on"},
    // Some peers write the flag with a value; it reads the same.
    {"sip:proxy.example.com;lr=on;ftag=abc", "sip", "", "", "proxy.example.com", 0, false, "", "", 0, true,
     "ftag=abc", "sip:proxy.example.com;lr=on;ftag=abc"},
    {"sip:h.example.com;maddr=239.255.255.1;ttl=15;user=phone;foo;bar=baz", "sip", "", "", "h.example.com", 0, false,
     "", "239.255.255.1", 15, false, "foo,bar=baz", "sip:h.example.com;ttl=15;foo;bar=baz"},
    {"sip:+4930123@gw.example.com;user=phone", "sip", "+4930123", "", "gw.example.com", 0, false, "", "", 0, false,
     "", "sip:+4930123@gw.example.com"},
    {"sip:[2001:db8::10]:5070", "sip", "", "", "[2001:db8::10]", 5070, false, "", "", 0, false, "",
     "sip:[2001:db8::10]:5070"},
    {"sip:%61lice@atlanta.com", "sip", "%61lice", "", "atlanta.com", 0, false, "", "", 0, false, "",
     "sip:%61lice@atlanta.com"},
    // A tag parameter of a bare URI belongs to the header around it.
    {"sip:carol@chicago.com;tag=887s", "sip", "carol", "", "chicago.com", 0, false, "", "", 0, false, "",
     "sip:carol@chicago.com"},
    // Other schemes and texts that are no URI decode to nothing.
    {"tel:+358-555-1234567", "", "", "", "", 0, false, "", "", 0, false, "", "<none>"},
    {"mailto:bob@example.com", "", "", "", "", 0, false, "", "", 0, false, "", "<none>"},
    {"sip:bob@biloxi.com junk", "", "", "", "", 0, false, "", "", 0, false, "", "<none>"},
    {"", "", "", "", "", 0, false, "", "", 0, false, "", "<none>"},
};

TEST_F(UriTest, ParseAndFormatTable) {
  for (const UriRow& row : kUris) {
    SCOPED_TRACE(row.text);
    sip_Uri uri;
    // The parser's outcome is read from the record alone: an empty scheme marks a text that was
    // refused, and the round trip below is skipped for it.
    sip_UriParse(&uri, &pool_, row.text, std::strlen(row.text));
    EXPECT_EQ(Str(uri.scheme), row.scheme);
    EXPECT_EQ(Str(uri.user), row.user);
    EXPECT_EQ(Str(uri.password), row.password);
    EXPECT_EQ(Str(uri.host), row.host);
    EXPECT_EQ(uri.port, row.port);
    EXPECT_EQ(uri.hostIsNumeric != 0, row.numeric);
    EXPECT_EQ(Str(uri.transport), row.transport);
    EXPECT_EQ(Str(uri.maddr), row.maddr);
    EXPECT_EQ(uri.ttl, row.ttl);
    EXPECT_EQ(uri.lr != 0, row.lr);
    EXPECT_EQ(Params(uri), row.params);
    EXPECT_EQ(Format(uri), row.formatted);
    // What is written parses to the same URI.
    if (uri.scheme.length) {
      const std::string again = Format(uri);
      sip_Uri second;
      sip_UriParse(&second, &pool_, again.data(), again.size());
      EXPECT_EQ(Format(second), again);
      EXPECT_EQ(Str(second.host), row.host);
    }
  }
}

// A port above 65,535 does not wrap to another valid port: it stays above
// the limit and the URI is refused as a target.
TEST_F(UriTest, PortAboveTheLimitIsNoTarget) {
  // The port keeps the number read as long as it fits 32 bits, so 65536 is stored as 65536 and
  // only the target check refuses it. 4294972356 is beyond 32 bits and saturates; cut to 32 bits
  // it would be 5060 and look usable. Leading zeros do not count towards the limit.
  const struct {
    const char* text;
    uint32_t port;
    bool usable;
  } rows[] = {
      {"sip:a@example.com:65535", 65535, true},
      {"sip:a@example.com:65536", 65536, false},
      {"sip:a@example.com:99999", 99999, false},
      // 2^32 + 5060 must not read as 5060.
      {"sip:a@example.com:4294972356", 0xFFFFFFFFu, false},
      {"sip:a@example.com:000000000000000000005060", 5060, true},
      {"tel:+1234", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    sip_Uri uri;
    sip_UriParse(&uri, &pool_, row.text, std::strlen(row.text));
    EXPECT_EQ(uri.port, row.port);
    EXPECT_EQ(sip_UriUsableAsTarget(&uri), row.usable);
  }
}

TEST_F(UriTest, CopyOwnsItsBytesAndAddParamAppends) {
  // A string of its own and not a literal, because the test overwrites these bytes later.
  std::string text = "sips:u:p@example.com:7000;transport=TLS;maddr=10.1.1.1;x=1;y";
  sip_Uri source;
  sip_UriParse(&source, &pool_, text.data(), text.size());
  sip_Uri copy;
  ASSERT_TRUE(sip_UriCopy(&copy, &pool_, &source));
  // Adding to the copy and not to the source shows that each has its own ring: "z" must appear in
  // the copy only.
  ASSERT_TRUE(sip_UriAddParam(&copy, &pool_, S("z"), S("2")));
  // Taken before the text is overwritten, so that the comparison after it reveals any field of the
  // copy that still points into the source's bytes.
  const std::string before = Format(copy);
  EXPECT_EQ(Params(source), "x=1,y");  // the source's ring is untouched
  std::fill(text.begin(), text.end(), '#');  // the source's text is gone
  EXPECT_EQ(Format(copy), before);
  EXPECT_EQ(before, "sips:u:p@example.com:7000;transport=TLS;x=1;y;z=2");
  // maddr is not part of the formatted text, so the comparison above would miss a shared maddr; it
  // is checked on its own.
  EXPECT_EQ(Str(copy.maddr), "10.1.1.1");
}

TEST_F(UriTest, FormatStopsWhereTheOutputEnds) {
  const char* text = "sip:alice@atlanta.example.com:5070;transport=TCP;x=1";
  sip_Uri uri;
  sip_UriParse(&uri, &pool_, text, std::strlen(text));
  const std::string full = Format(uri);
  // The text must come back unchanged, so that user, host, port, transport and parameter are all
  // written and the loop below cuts the output inside each of them.
  ASSERT_EQ(full, text);
  for (size_t room = 0; room < full.size(); ++room) {
    // The buffer has one byte more than the formatter is told of. That byte, at index room, must
    // still be '!' afterwards; with room 0 the output begins and ends at the same place.
    std::string out(room + 1, '!');
    EXPECT_EQ(sip_UriFormat(&uri, out.data(), out.data() + room), nullptr) << room;
    EXPECT_EQ(out[room], '!') << "wrote past the end with room " << room;
  }
  // An output of exactly the full length is enough: the formatter needs no extra byte for a
  // terminator.
  EXPECT_EQ(Format(uri, full.size()), full);
}

// The unsigned form stops at 0xFFFFFFFF and the signed one at 0x7FFFFFFF. 2147483648 still fits
// the first but not the second, 4294967297 would wrap to 1, and the row of nines is too large even
// for 64 bits.
TEST(DecimalTest, SaturatesInsteadOfWrapping) {
  const struct {
    const char* text;
    uint32_t value;
    int32_t signedValue;
  } rows[] = {
      {"0", 0, 0},
      {"4294967295", 0xFFFFFFFFu, 0x7FFFFFFF},
      {"4294967296", 0xFFFFFFFFu, 0x7FFFFFFF},
      {"4294967297", 0xFFFFFFFFu, 0x7FFFFFFF},
      {"2147483648", 0x80000000u, 0x7FFFFFFF},
      {"99999999999999999999999", 0xFFFFFFFFu, 0x7FFFFFFF},
      {"3600", 3600, 3600},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sip_DecimalSaturating(S(row.text)), row.value) << row.text;
    EXPECT_EQ(sip_DecimalSaturatingSigned(S(row.text)), row.signedValue) << row.text;
  }
}

// ---- Header records ----

std::string Line(const sip_HeaderBase* record, bool compact = false, size_t room = 512) {
  std::string out(room, '\0');
  // The call goes through the function pointer in the record's base, so this one helper serves
  // every record type. compact asks for the short header name, such as "v" for Via.
  char* end = record->format(record, out.data(), out.data() + room, compact);
  if (!end) return "<none>";
  out.resize(size_t(end - out.data()));
  return out;
}

// Decodes one header value with the grammar rule of that header.
class HeaderTest : public UriTest {
 protected:
  const ParseNode* Parse(const char* rule, const std::string& value) {
    // The value is kept in the fixture because decoded fields may point into it. The next call
    // replaces it, so a tree or an uncopied record must not be used beyond that.
    text_ = value;
    // The matcher is set up on the first call and reused by later ones; its grammar pointer tells
    // whether that has happened.
    if (!matcher_.grammar) AbnfMatcherInit(&matcher_, &SipGrammar, nullptr, kAbnfNodeCount);
    ParseNode* tree;
    const int64_t n = AbnfParseLength(&matcher_, text_.data(), text_.size(), sip_RuleByName(rule), &tree);
    EXPECT_EQ(n, int64_t(text_.size())) << rule << ": " << value;
    // A match of only the beginning of the value counts as a failure too. The null result lets the
    // caller's assertion stop before it decodes a partial tree.
    return n == int64_t(text_.size()) ? tree : nullptr;
  }
  void TearDown() override {
    // A test that never calls Parse has no matcher to free.
    if (matcher_.grammar) AbnfMatcherFree(&matcher_);
    UriTest::TearDown();
  }
  // The braces zero the matcher. Parse and TearDown both rely on grammar being null until it is
  // set up.
  AbnfMatcher matcher_{};
  std::string text_;
};

TEST_F(HeaderTest, ViaTable) {
  const struct {
    const char* value;
    const char* host;
    // 0 when no port is given. Unlike in a URI, an explicit 5060 is written back: the IPv6 row
    // keeps ":5060".
    int32_t port;
    const char* transport;
    bool numeric;
    const char* branch;
    const char* received;
    // Three states: -1 when the parameter is absent, 0 when it stands without a value as a request
    // to fill it in, otherwise the port it carries.
    int32_t rport;
    // The line is rebuilt from the fields, so spacing and order are normalized and unknown
    // parameters vanish: " ; branch = z9hG4bKz ; alias" comes out as ";branch=z9hG4bKz".
    const char* line;
  } rows[] = {
      {"SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds", "pc33.atlanta.com", 0, "UDP", false,
       "z9hG4bK776asdhds", "", -1, "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds\r\n"},
      // rport without value before the branch: written after it.
      {"SIP/2.0/UDP 192.0.2.4:5062;rport;branch=z9hG4bKx", "192.0.2.4", 5062, "UDP", true, "z9hG4bKx", "", 0,
       "Via: SIP/2.0/UDP 192.0.2.4:5062;branch=z9hG4bKx;rport\r\n"},
      {"SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKy;received=198.51.100.7;rport=40123", "192.0.2.4", 0, "UDP", true,
       "z9hG4bKy", "198.51.100.7", 40123, "Via: SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKy;received=198.51.100.7;rport=40123\r\n"},
      {"SIP / 2.0 / TCP  client.example.com:5070 ; branch = z9hG4bKz ; alias", "client.example.com", 5070, "TCP",
       false, "z9hG4bKz", "", -1, "Via: SIP/2.0/TCP client.example.com:5070;branch=z9hG4bKz\r\n"},
      {"SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bKv6", "[2001:db8::9]", 5060, "UDP", false, "z9hG4bKv6", "", -1,
       "Via: SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bKv6\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const ParseNode* tree = Parse("Via", row.value);
    ASSERT_NE(tree, nullptr);
    sip_Via via;
    sip_ViaInit(&via);
    sip_ViaDecode(&via, tree->child);
    EXPECT_EQ(Str(via.host), row.host);
    EXPECT_EQ(via.port, row.port);
    EXPECT_EQ(Str(via.transport), row.transport);
    EXPECT_EQ(via.hostIsNumeric != 0, row.numeric);
    EXPECT_EQ(Str(via.branch), row.branch);
    EXPECT_EQ(Str(via.received), row.received);
    EXPECT_EQ(via.rport, row.rport);
    EXPECT_EQ(Line(&via.base), row.line);
    // Only the name is checked here, since the line above has already compared the rest in its
    // long form.
    EXPECT_EQ(Line(&via.base, true).substr(0, 3), "v: ");
  }
}

TEST_F(HeaderTest, NameAddrTable) {
  const struct {
    const char* rule;
    const char* value;
    const char* display;
    const char* uri;
    const char* tag;
    // -1 when the header has no expires parameter.
    int32_t expires;
    // The address is put in angle brackets even if it came bare, which keeps header parameters
    // apart from those of the URI. Parameters without a field, such as foo=bar or q=0.7, are not
    // written.
    const char* line;
  } rows[] = {
      {"From", "\"Alice A.\" <sip:alice@atlanta.com>;tag=1928301774", "Alice A.", "sip:alice@atlanta.com",
       "1928301774", -1, "From: \"Alice A.\" <sip:alice@atlanta.com>;tag=1928301774\r\n"},
      // A display name of tokens is written quoted.
      {"From", "Alice Smith <sip:alice@atlanta.com>;tag=x", "Alice Smith", "sip:alice@atlanta.com", "x", -1,
       "From: \"Alice Smith\" <sip:alice@atlanta.com>;tag=x\r\n"},
      // Without angle brackets the tag is the header's, not the URI's.
      {"To", "sip:bob@biloxi.com;tag=a6c85cf", "", "sip:bob@biloxi.com", "a6c85cf", -1,
       "To: <sip:bob@biloxi.com>;tag=a6c85cf\r\n"},
      // Inside angle brackets a tag stays a URI parameter.
      {"To", "<sip:bob@biloxi.com;tag=inner>;tag=outer", "", "sip:bob@biloxi.com;tag=inner", "outer", -1,
       "To: <sip:bob@biloxi.com;tag=inner>;tag=outer\r\n"},
      {"To", "<sip:bob@biloxi.com>;foo=bar", "", "sip:bob@biloxi.com", "", -1, "To: <sip:bob@biloxi.com>\r\n"},
      // A tag after a bare Contact address is written after the brackets
      // and read back from there.
      {"Contact", "sip:alice@192.0.2.4;tag=c1", "", "sip:alice@192.0.2.4", "c1", -1,
       "Contact: <sip:alice@192.0.2.4>;tag=c1\r\n"},
      // A tag value that is no token stays in the URI.
      {"Contact", "sip:alice@192.0.2.4;tag=a&b", "", "sip:alice@192.0.2.4;tag=a&b", "", -1,
       "Contact: <sip:alice@192.0.2.4;tag=a&b>\r\n"},
      {"Contact", "<sip:alice@192.0.2.4>;tag=c1", "", "sip:alice@192.0.2.4", "c1", -1,
       "Contact: <sip:alice@192.0.2.4>;tag=c1\r\n"},
      {"Contact", "<sip:alice@192.0.2.4:5062;transport=tcp>;expires=3600;q=0.7", "", "sip:alice@192.0.2.4:5062;transport=tcp",
       "", 3600, "Contact: <sip:alice@192.0.2.4:5062;transport=tcp>;expires=3600\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const ParseNode* tree = Parse(row.rule, row.value);
    ASSERT_NE(tree, nullptr);
    const bool contact = std::string(row.rule) == "Contact";
    // A Contact value can be a list, so its record is decoded from the first child of the tree,
    // while From and To are decoded from the tree itself.
    const ParseNode* node = contact ? tree->child : tree;
    // The record does not learn its header from the parsed value; the row given here supplies the
    // name that Line prints.
    sip_NameAddr* n = sip_NameAddrCreate(&pool_, sip_HeaderRow(contact ? kRowContact
                                                               : std::string(row.rule) == "From" ? kRowFrom
                                                                                                 : kRowTo));
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(sip_NameAddrDecode(n, &pool_, node));
    EXPECT_EQ(Str(n->displayName), row.display);
    EXPECT_EQ(Format(n->address), row.uri);
    EXPECT_EQ(Str(n->tag), row.tag);
    EXPECT_EQ(n->expires, row.expires);
    EXPECT_EQ(Line(&n->base), row.line);
    sip_NameAddr* copy = sip_NameAddrCopy(&pool_, n);
    ASSERT_NE(copy, nullptr);
    // Overwriting with the same length changes the bytes in place, so a copy that still pointed
    // into the parsed text would print '#'.
    text_.assign(text_.size(), '#');
    EXPECT_EQ(Line(&copy->base), row.line);
  }
}

TEST_F(HeaderTest, OtherRecordsAndCompactNames) {
  sip_CSeq cseq;
  sip_CSeqInit(&cseq);
  cseq.number = 4711;
  sip_MethodSet(&cseq.method, kMethodRegister);
  EXPECT_EQ(Line(&cseq.base), "CSeq: 4711 REGISTER\r\n");
  // A method outside the known ones carries its name as text, and that text is what gets written.
  cseq.method = {kSipMethodOther, S("UPDATE")};
  EXPECT_EQ(Line(&cseq.base), "CSeq: 4711 UPDATE\r\n");

  sip_Replaces replaces;
  sip_ReplacesInit(&replaces);
  replaces.callId = S("425928@bobster.example.org");
  replaces.toTag = S("7743");
  replaces.fromTag = S("6472");
  replaces.earlyOnly = 1;
  EXPECT_EQ(Line(&replaces.base), "Replaces: 425928@bobster.example.org;to-tag=7743;from-tag=6472;early-only\r\n");

  sip_Credentials credentials;
  sip_CredentialsInit(&credentials, sip_HeaderRow(kRowProxyAuthorization));
  credentials.userName = S("alice");
  credentials.realm = S("atlanta.com");
  credentials.nonce = S("845a2ae1fab4832ef19a949005517547");
  credentials.uri = S("sip:bob@biloxi.com");
  credentials.response = S("75d169ae0fd5098def3351a495ed574c");
  // The test sets no algorithm, yet algorithm=MD5 is expected at the end. Apart from it, each
  // value is quoted.
  EXPECT_EQ(Line(&credentials.base),
            "Proxy-Authorization: Digest username=\"alice\", realm=\"atlanta.com\", "
            "nonce=\"845a2ae1fab4832ef19a949005517547\", uri=\"sip:bob@biloxi.com\", "
            "response=\"75d169ae0fd5098def3351a495ed574c\", algorithm=MD5\r\n");

  sip_Header h;
  sip_HeaderInit(&h);
  h.row = sip_HeaderRow(kRowSupported);
  h.value = S("replaces, timer");
  EXPECT_EQ(Line(&h.base), "Supported: replaces, timer\r\n");
  EXPECT_EQ(Line(&h.base, true), "k: replaces, timer\r\n");
  // Without a row the name comes from h.name. There is no short form then, so asking for the
  // compact line still prints the full name.
  h.row = nullptr;
  h.name = S("X-Custom");
  EXPECT_EQ(Line(&h.base, true), "X-Custom: replaces, timer\r\n");

  sip_Uri uri;
  // 21 is the length of the literal: 4 for "sip:", 14 for the host and 3 for ";lr".
  sip_UriParse(&uri, &pool_, "sip:p1.example.com;lr", 21);
  sip_Route* route = sip_RouteFromUri(&pool_, sip_HeaderRow(kRowRecordRoute), &uri);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(Line(&route->base), "Record-Route: <sip:p1.example.com;lr=on>\r\n");

  // Every record stops cleanly on a short output.
  const sip_HeaderBase* records[] = {&cseq.base, &replaces.base, &credentials.base, &h.base, &route->base};
  // h is tested in its last state, as X-Custom without a row. Each room from 0 to one byte too few
  // must give no result at all, not a truncated line.
  for (const sip_HeaderBase* record : records) {
    const std::string full = Line(record);
    for (size_t room = 0; room < full.size(); ++room) EXPECT_EQ(Line(record, false, room), "<none>");
  }
}

TEST(HeaderNameTableTest, RowsMethodsAndRules) {
  EXPECT_EQ(std::string(HeaderNameTable[kRowAccept].name), "Accept");
  EXPECT_EQ(std::string(HeaderNameTable[kRowWwwAuthenticate].name), "WWW-Authenticate");
  for (const sip_HeaderName& row : HeaderNameTable) {
    // The length is stored beside the name in the table, so a name edited without its length is
    // caught here.
    EXPECT_EQ(std::strlen(row.name), row.length);
    // Every row names a header rule of the grammar.
    EXPECT_NE(sip_RuleByName(row.name), 0u) << row.name;
    // compact is null for a header that has no short form.
    if (row.compact) {
      EXPECT_EQ(std::strlen(row.compact), row.compactLength);
    }
  }
  EXPECT_EQ(sip_MethodIndex(S("INVITE")), kMethodInvite);
  EXPECT_EQ(sip_MethodIndex(S("MESSAGE")), kMethodMessage);
  // Method names are case-sensitive in SIP, so the lower-case spelling is a different, unknown
  // method.
  EXPECT_EQ(sip_MethodIndex(S("invite")), kSipMethodOther);
  EXPECT_EQ(sip_MethodIndex(S("UPDATE")), 12);
}

}  // namespace
}  // namespace morvane
