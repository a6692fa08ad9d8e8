// ctest-labels: sipcore voip
// The parse engine and the two compiled grammars: the rule directory against
// the published rule lists, the table's words, and texts that must match
// (with the length matched and the tree they give) or must not.
#include "morvane/sip/sip_abnf.h"
#include "morvane/sip/sip_uri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/sip/sip_abnf_oracle.h"
#include "tests/sip/sip_env.h"
#include "tests/sip/sip_fixtures.h"

namespace morvane {
namespace {

using sip_test::SipTest;
using sip_test::WithoutLookahead;

// The rule lists as the grammar's documentation gives them, by number.
const char* const kSipRuleNames[] = {
    "SIP-message", "Request", "Request-Line", "SIP-Version", "INVITEm", "ACKm", "OPTIONSm", "BYEm", "CANCELm",
    "REGISTERm", "REFERm", "Method", "extension-method", "Response", "Status-Line", "Status-Code",
    "Reason-Phrase", "SIP-URI", "SIP-Base", "SIPS-URI", "SIPS-Base", "userinfo", "user", "user-unreserved",
    "password", "hostport", "host", "hostname", "domainlabel", "toplabel", "port", "uri-parameters",
    "uri-parameter", "transport-param", "other-transport", "user-param", "other-user", "method-param",
    "ttl-param", "maddr-param", "lr-param", "other-param", "pname", "pvalue", "paramchar", "param-unreserved",
    "headers", "header", "hname", "hvalue", "hnv-unreserved", "Request-URI", "absoluteURI", "hier-part",
    "net-path", "abs-path", "opaque-part", "uric", "uric-no-slash", "path-segments", "segment", "param",
    "pchar", "scheme", "authority", "srvr", "reg-name", "query", "IPv4address", "IPv6reference",
    "IPv6address", "message-header", "ext-message-header", "Accept", "accept-range", "media-range",
    "accept-param", "qvalue", "generic-param", "gen-name", "gen-value", "Accept-Encoding", "encoding",
    "codings", "content-coding", "Accept-Language", "language", "language-range", "Alert-Info", "alert-param",
    "Allow", "Authorization", "credentials", "digest-response", "dig-resp", "username", "username-value",
    "digest-uri", "digest-uri-value", "message-qop", "cnonce", "cnonce-value", "nonce-count", "nc-value",
    "dresponse", "request-digest", "auth-param", "auth-param-name", "other-response", "auth-scheme",
    "Authentication-Info", "ainfo", "nextnonce", "response-auth", "response-digest", "Call-ID", "callid",
    "Call-Info", "info", "info-param", "Contact", "contact-param", "name-addr", "addr-spec", "display-name",
    "d-name", "contact-params", "c-p-q", "c-p-expires", "contact-extension", "delta-seconds",
    "Content-Disposition", "disp-type", "disp-param", "handling-param", "other-handling",
    "disp-extension-token", "Content-Encoding", "Content-Language", "language-tag", "primary-tag", "subtag",
    "Content-Length", "Content-Type", "media-type", "m-type", "discrete-type", "composite-type",
    "extension-token", "ietf-token", "x-token", "m-subtype", "iana-token", "m-parameter", "m-attribute",
    "m-value", "CSeq", "CSeq-Num", "Date", "SIP-date", "rfc1123-date", "date1", "time", "wkday", "month",
    "Error-Info", "error-uri", "Expires", "From", "from-spec", "from-param", "tag-param", "tag-value",
    "History-Info", "hi-entry", "hi-targeted-to-uri", "hi-param", "hi-index", "hi-extension", "In-Reply-To",
    "Max-Forwards", "MIME-Version", "Min-Expires", "Organization", "Priority", "priority-value",
    "other-priority", "Proxy-Authenticate", "challenge", "other-challenge", "digest-cln", "realm",
    "realm-value", "domain", "URI", "nonce", "nonce-value", "opaque", "stale", "algorithm", "qop-options",
    "qop-value", "Proxy-Authorization", "Proxy-Require", "option-tag", "Record-Route", "rec-route",
    "rr-param", "Refer-To", "Replaces", "replaces-param", "to-tag", "from-tag", "early-flag", "Reply-To",
    "rplyto-spec", "rplyto-param", "Require", "Retry-After", "retry-param", "Route", "route-param", "Server",
    "server-val", "product", "product-version", "Subject", "Supported", "Timestamp", "delay", "To",
    "to-param", "Unsupported", "User-Agent", "Via", "via-parm", "via-params", "via-ttl", "via-maddr",
    "via-received", "via-branch", "via-extension", "sent-protocol", "protocol-name", "protocol-version",
    "transport", "sent-by", "ttl", "Warning", "warning-value", "warn-code", "warn-agent", "warn-text",
    "pseudonym", "WWW-Authenticate", "extension-header", "header-name", "header-value",
    "telephone-subscriber", "global-phone-number", "base-phone-number", "local-phone-number",
    "isdn-subaddress", "post-dial", "area-specifier", "phone-context-tag", "phone-context-ident",
    "network-prefix", "global-network-prefix", "local-network-prefix", "private-prefix", "service-provider",
    "provider-tag", "provider-hostname", "future-extension", "token-char", "tel-quoted-string", "phonedigit",
    "visual-separator", "pause-character", "one-second-pause", "wait-for-dial-tone", "dtmf-digit",
    "RFC1035domain", "RFC1035subdomain", "RFC1035label", "alphanum", "reserved", "unreserved", "mark",
    "escaped", "TEXT-UTF8-TRIM", "TEXT-UTF8char", "UTF8-NONASCII", "UTF8-CONT", "token", "word", "HCOLON",
    "LHEX", "STAR", "SLASH", "EQUAL", "LPAREN", "RPAREN", "RAQUOT", "LAQUOT", "COMMA", "SEMI", "COLON",
    "LDQUOT", "RDQUOT", "comment", "ctext", "quoted-string", "q-string", "qdtext", "quoted-pair", "LWS",
    "SWS", "WSP", "ALPHA", "CHAR", "CR", "CRLF", "DIGIT", "DQUOTE", "HEXDIG", "LF", "SP", "DOT",
    "digit-label",
};

const char* const kSipUncaptured[] = {
    "SIP-message", "Method", "SIP-Base", "SIPS-Base", "userinfo", "hostport", "host", "domainlabel",
    "toplabel", "uri-parameters", "uri-parameter", "other-param", "Request-URI", "message-header",
    "name-addr", "addr-spec", "d-name", "contact-params", "c-p-q", "c-p-expires", "contact-extension",
    "media-type", "m-type", "discrete-type", "extension-token", "ietf-token", "m-subtype", "from-spec",
    "from-param", "tag-param", "replaces-param", "to-param", "via-params", "sent-protocol",
    "extension-header", "alphanum", "reserved", "unreserved", "mark", "escaped", "TEXT-UTF8-TRIM",
    "TEXT-UTF8char", "UTF8-NONASCII", "UTF8-CONT", "token", "word", "HCOLON", "LHEX", "STAR", "SLASH",
    "EQUAL", "LPAREN", "RPAREN", "RAQUOT", "LAQUOT", "COMMA", "SEMI", "COLON", "LDQUOT", "RDQUOT", "comment",
    "ctext", "quoted-string", "q-string", "qdtext", "quoted-pair", "LWS", "SWS", "WSP", "ALPHA", "CHAR", "CR",
    "CRLF", "DIGIT", "DQUOTE", "HEXDIG", "LF", "SP", "digit-label",
};

const char* const kSdpRuleNames[] = {
    "announcement", "session-section", "proto-version", "origin-field", "session-name-field",
    "information-field", "uri-field", "email-field", "phone-field", "connection-field", "bandwidth-field",
    "time-fields", "repeat-fields", "zone-adjustments", "key-field", "attribute-field", "media-section",
    "media-field", "media", "fmt", "proto", "MediaPort", "PortCount", "username", "sess-id", "sess-version",
    "nettype", "addrtype", "email-address", "address-and-comment", "dispname-and-address", "phone-number",
    "phone", "bwtype", "bandwidth", "start-time", "stop-time", "time", "repeat-interval", "typed-time",
    "fixed-len-time-unit", "key-type", "base64", "base64-unit", "base64-pad", "base64-char", "attribute",
    "att-field", "att-value", "connection-type", "any-connection", "FQDN", "extn-addr", "IPv4Connection",
    "IPv4Type", "IPv4MultiCon", "ttl", "AddressCount", "IPv6Connection", "IPv6Type", "IPv6MultCon", "text",
    "byte-string", "non-ws-string", "token-char", "token", "email-safe", "alpha-numeric", "URI-reference",
    "dec-octet", "IPv4Multicast", "IPv4Unicast", "INT224", "IPv6Multicast", "IPv6Unicast", "addr-spec",
    "local-part", "domain", "domain-literal", "dcontent", "dtext", "NO-WS-CTL", "atext", "atom", "dot-atom",
    "dot-atom-text", "qtext", "qcontent", "quoted-string", "quoted-pair", "obs-qp", "obs-local-part",
    "obs-domain", "word", "FWS", "ctext", "ccontent", "comment", "CFWS", "obs-FWS", "SP", "HTAB", "DQUOTE",
    "CRLF", "ALPHA", "DIGIT", "VCHAR", "WSP", "HEXDIG", "POS-DIGIT",
};

const char* const kSdpCaptured[] = {
    "announcement", "session-section", "origin-field", "connection-field", "attribute-field", "media-section",
    "media-field", "media", "fmt", "proto", "MediaPort", "PortCount", "addrtype", "att-field", "att-value",
    "FQDN", "extn-addr", "IPv4Type", "AddressCount", "IPv6Type", "URI-reference", "IPv4Multicast",
    "IPv4Unicast", "IPv6Multicast", "IPv6Unicast",
};

std::string NodeName(const GrammarTable& g, const ParseNode* n) { return g.ruleNames[AbnfNodeRule(n)]; }

std::string Text(const ParseNode* n) {
  const sip_String s = sip_NodeText(n);
  return std::string(s.data ? s.data : "", s.length);
}

// "name(text)[children]" for the whole sibling list.
std::string Describe(const GrammarTable& g, const ParseNode* n) {
  std::string out;
  for (; n; n = n->next) {
    if (!out.empty()) out += " ";
    out += NodeName(g, n) + "(" + Text(n) + ")";
    if (n->child) out += "[" + Describe(g, n->child) + "]";
  }
  return out;
}

void Collect(const GrammarTable& g, const ParseNode* n, const std::string& name, std::vector<const ParseNode*>* out) {
  for (; n; n = n->next) {
    if (NodeName(g, n) == name) out->push_back(n);
    Collect(g, n->child, name, out);
  }
}

std::vector<std::string> Texts(const GrammarTable& g, const ParseNode* tree, const std::string& name) {
  std::vector<const ParseNode*> nodes;
  Collect(g, tree, name, &nodes);
  std::vector<std::string> out;
  for (const ParseNode* n : nodes) out.push_back(Text(n));
  return out;
}

uint32_t RuleNumber(const GrammarTable& g, const std::string& name) {
  for (uint32_t r = 1; r <= g.ruleCount; ++r)
    if (name == g.ruleNames[r]) return r;
  ADD_FAILURE() << "no rule " << name;
  return 0;
}

// The grammar as the table engine runs it, without the matcher code
// grammarc writes beside the table: the reference that code must equal.
GrammarTable TablesOnly(const GrammarTable& g) {
  GrammarTable tables = g;
  tables.compiledRule = nullptr;
  return tables;
}
const GrammarTable kSipTables = TablesOnly(SipGrammar);
const GrammarTable kSdpTables = TablesOnly(SdpGrammar);

// Everything a parse leaves: the length, the tree by rule and offsets, how
// many pool nodes it used, and whether it gave up for depth or nodes.
std::string Outcome(const GrammarTable& g, const AbnfMatcher& m, const char* text, int64_t length,
                    const ParseNode* tree) {
  std::string out = std::to_string(length) + " nodes " + std::to_string(m.poolNext - m.poolStart) +
                    (m.tooDeep ? " too deep" : "") + (m.outOfNodes ? " out of nodes" : "") + ":";
  struct Walk {
    static void Tree(std::string* out, const GrammarTable& g, const char* text, const ParseNode* n) {
      for (; n; n = n->next) {
        *out += " " + NodeName(g, n) + "@" + std::to_string(n->first - text) + "," + std::to_string(n->last - text);
        if (n->child) {
          *out += " {";
          Tree(out, g, text, n->child);
          *out += " }";
        }
      }
    }
  };
  Walk::Tree(&out, g, text, tree);
  return out;
}

// Rule `rule` on `text` (in a block of its size) with the grammar's matcher
// code and with its table, each with a pool of `nodes` nodes: the outcomes,
// which must be the same.
std::pair<std::string, std::string> BothEngines(const GrammarTable& g, const std::vector<char>& text, uint32_t rule,
                                                std::vector<ParseNode>* pool, size_t nodes) {
  const GrammarTable tables = TablesOnly(g);
  pool->resize(2 * nodes);
  std::string outcome[2];
  const GrammarTable* grammars[2] = {&g, &tables};
  for (int i = 0; i < 2; ++i) {
    AbnfMatcher m;
    EXPECT_TRUE(AbnfMatcherInit(&m, grammars[i], pool->data() + i * nodes, nodes));
    ParseNode* tree;
    const int64_t length = AbnfParseLength(&m, text.data(), text.size(), rule, &tree);
    outcome[i] = Outcome(g, m, text.data(), length, tree);
    AbnfMatcherFree(&m);
  }
  return {outcome[0], outcome[1]};
}

class AbnfTest : public SipTest {
 protected:
  void SetUp() override {
    SipTest::SetUp();
    ASSERT_TRUE(AbnfMatcherInit(&sip_, &SipGrammar, nullptr, kAbnfNodeCount));
    ASSERT_TRUE(AbnfMatcherInit(&sdp_, &SdpGrammar, nullptr, kAbnfNodeCount));
    ASSERT_TRUE(AbnfMatcherInit(&sipTables_, &kSipTables, nullptr, kAbnfNodeCount));
    ASSERT_TRUE(AbnfMatcherInit(&sdpTables_, &kSdpTables, nullptr, kAbnfNodeCount));
  }
  void TearDown() override {
    AbnfMatcherFree(&sip_);
    AbnfMatcherFree(&sdp_);
    AbnfMatcherFree(&sipTables_);
    AbnfMatcherFree(&sdpTables_);
  }
  // The text sits in a block of exactly its size, so a read past its end
  // shows under the sanitizers. Every parse of the SIP and SDP matchers is
  // repeated by the table engine, which must give the same outcome.
  int64_t Parse(AbnfMatcher* m, const std::string& text, uint32_t rule) {
    exact_.assign(text.begin(), text.end());
    const int64_t length = AbnfParseLength(m, exact_.data(), exact_.size(), rule, &tree_);
    AbnfMatcher* twin = m == &sip_ ? &sipTables_ : m == &sdp_ ? &sdpTables_ : nullptr;
    if (twin && rule >= 1 && rule <= m->grammar->ruleCount) {
      ParseNode* tree;
      const int64_t twinLength = AbnfParseLength(twin, exact_.data(), exact_.size(), rule, &tree);
      EXPECT_EQ(Outcome(*m->grammar, *m, exact_.data(), length, tree_),
                Outcome(*m->grammar, *twin, exact_.data(), twinLength, tree))
          << m->grammar->ruleNames[rule] << " on " << text.substr(0, 200);
    }
    return length;
  }
  int64_t Sip(const std::string& rule, const std::string& text) {
    return Parse(&sip_, text, RuleNumber(SipGrammar, rule));
  }
  int64_t Sdp(const std::string& rule, const std::string& text) {
    return Parse(&sdp_, text, RuleNumber(SdpGrammar, rule));
  }
  AbnfMatcher sip_;
  AbnfMatcher sdp_;
  AbnfMatcher sipTables_;
  AbnfMatcher sdpTables_;
  std::vector<char> exact_;
  ParseNode* tree_ = nullptr;
};

// ---- The compiled tables ----

void ExpectDirectory(const GrammarTable& g, const char* const* names, size_t count, const std::set<std::string>& flip,
                     bool capturedUnlessListed) {
  ASSERT_EQ(g.ruleCount, count);
  uint32_t nextCapture = 1;
  for (uint32_t r = 1; r <= count; ++r) {
    EXPECT_STREQ(g.ruleNames[r], names[r - 1]) << "rule " << r;
    const uint32_t* entry = g.words + 3 * (r - 1);
    EXPECT_EQ(entry[1], r);
    const bool captured = capturedUnlessListed != (flip.count(names[r - 1]) != 0);
    if (captured) {
      EXPECT_EQ(entry[2], nextCapture++) << names[r - 1];
    } else {
      EXPECT_EQ(entry[2], 0u) << names[r - 1];
    }
  }
}

TEST(AbnfGrammar, SipRuleNumbersAndCapturedRules) {
  const std::set<std::string> uncaptured(std::begin(kSipUncaptured), std::end(kSipUncaptured));
  ASSERT_EQ(uncaptured.size(), 79u);
  ExpectDirectory(SipGrammar, kSipRuleNames, std::size(kSipRuleNames), uncaptured, true);
}

// The decoders' rule numbers are found by name while the library compiles;
// they are the numbers the grammar table gives the same names.
TEST(AbnfGrammar, DecoderRuleNumbersAreTheTableRules) {
  const SipRules& r = sip_Rules();
  const std::pair<uint32_t, const char*> rows[] = {
      {r.request, "Request"},          {r.statusLine, "Status-Line"},   {r.sipUri, "SIP-URI"},
      {r.hostname, "hostname"},        {r.ipv4, "IPv4address"},         {r.port, "port"},
      {r.methodFirst, "INVITEm"},      {r.methodLast, "REFERm"},        {r.viaParm, "via-parm"},
      {r.genericParam, "generic-param"}, {r.cseqNum, "CSeq-Num"},       {r.nonceValue, "nonce-value"},
      {r.headerValue, "header-value"}, {r.hCallId, "Call-ID"},          {r.hProxyAuthenticate, "Proxy-Authenticate"},
  };
  for (const auto& [number, name] : rows) {
    EXPECT_NE(number, 0u) << name;
    EXPECT_EQ(number, sip_RuleByName(name)) << name;
  }
}

TEST(AbnfGrammar, SdpRuleNumbersAndCapturedRules) {
  const std::set<std::string> captured(std::begin(kSdpCaptured), std::end(kSdpCaptured));
  ASSERT_EQ(captured.size(), 25u);
  ExpectDirectory(SdpGrammar, kSdpRuleNames, std::size(kSdpRuleNames), captured, false);
}

// Every node reachable from the directory has a known opcode, operands
// inside the table, and a lookahead table that lies inside it.
void ExpectWellFormed(const GrammarTable& g) {
  std::set<uint32_t> seen;
  std::vector<uint32_t> work;
  for (uint32_t r = 0; r < g.ruleCount; ++r) work.push_back(g.words[3 * r]);
  auto inside = [&](uint32_t index, uint32_t words) { return index >= 3 * g.ruleCount && index + words <= g.wordCount; };
  while (!work.empty()) {
    const uint32_t n = work.back();
    work.pop_back();
    if (!seen.insert(n).second) continue;
    ASSERT_TRUE(inside(n, 3)) << n;
    const uint32_t* w = g.words + n;
    if (w[1] != 0) {
      ASSERT_TRUE(inside(w[1], 16)) << n;
    }
    switch (w[0]) {
      case kAbnfRange:
        EXPECT_LE(w[2] & 0xFFFF, w[2] >> 16);
        break;
      case kAbnfLiteral:
      case kAbnfLiteralCase: {
        ASSERT_GT(w[2], 0u);
        ASSERT_TRUE(inside(w[3], (w[2] + 3) / 4)) << n;
        for (uint32_t i = 0; i < w[2]; ++i) {
          const uint8_t c = uint8_t(g.words[w[3] + i / 4] >> (8 * (i % 4)));
          EXPECT_NE(c, 0);
          if (w[0] == kAbnfLiteral) {
            EXPECT_EQ(CaseFoldTable[c], c) << "literal stored unfolded at " << n;
          }
        }
        break;
      }
      case kAbnfRule:
        ASSERT_EQ(w[2] % 3, 0u);
        ASSERT_LT(w[2] / 3, g.ruleCount);
        break;
      case kAbnfRepeat:
        EXPECT_LE(w[2] & 0xFFFF, w[2] >> 16);
        work.push_back(w[3]);
        break;
      case kAbnfAlternation:
      case kAbnfConcatenation:
        work.push_back(w[2]);
        work.push_back(w[3]);
        break;
      case kAbnfNot:
        // Matches the empty text: never a lookahead table of its own.
        EXPECT_EQ(w[1], 0u) << n;
        work.push_back(w[2]);
        break;
      default:
        ADD_FAILURE() << "opcode " << w[0] << " at " << n;
    }
    // Code 3 is never used.
    if (w[1] != 0) {
      for (int c = 0; c < 256; ++c) EXPECT_NE((g.words[w[1] + c / 16] >> (2 * (c % 16))) & 3, 3u);
    }
  }
}

TEST(AbnfGrammar, TablesAreWellFormed) {
  ExpectWellFormed(SipGrammar);
  ExpectWellFormed(SdpGrammar);
}

// A node with a nesting bound is matched without tree bookkeeping, so it
// must hold no captured rule, and its bound must exceed every bound below
// it (a recursion has none); a captured rule marked so would lose its
// nodes, a bound too small would let a deep text pass the nesting limit.
void ExpectNestingBounds(const GrammarTable& g) {
  ASSERT_NE(g.entryDepth, nullptr);
  size_t bounded = 0;
  for (uint32_t r = 0; r < g.ruleCount; ++r) {
    std::vector<uint32_t> work{g.words[3 * r]};
    std::set<uint32_t> seen;
    while (!work.empty()) {
      const uint32_t n = work.back();
      work.pop_back();
      if (!seen.insert(n).second) continue;
      const uint32_t* w = g.words + n;
      std::vector<uint32_t> below;
      if (w[0] == kAbnfRule) below.push_back(g.words[w[2]]);
      if (w[0] == kAbnfRepeat || w[0] == kAbnfNot) below.push_back(w[0] == kAbnfRepeat ? w[3] : w[2]);
      // What a not-followed-by tries leaves no node: it holds no captured rule.
      if (w[0] == kAbnfNot) {
        EXPECT_GT(g.entryDepth[w[2]], 0u) << "not-followed-by at " << n;
      }
      if (w[0] == kAbnfAlternation || w[0] == kAbnfConcatenation) below = {w[2], w[3]};
      for (uint32_t b : below) work.push_back(b);
      const uint32_t bound = g.entryDepth[n];
      if (bound == 0) continue;
      ++bounded;
      if (w[0] == kAbnfRule) {
        EXPECT_EQ(g.words[w[2] + 2], 0u) << "captured rule " << g.ruleNames[g.words[w[2] + 1]] << " at " << n;
      }
      for (uint32_t b : below) {
        EXPECT_GT(g.entryDepth[b], 0u) << "node " << n << " holds unbounded " << b;
        EXPECT_LT(g.entryDepth[b], bound) << "node " << n;
      }
    }
  }
  EXPECT_GT(bounded, 0u);
  // The rules that nest without end have no bound.
  EXPECT_EQ(g.entryDepth[g.words[3 * (RuleNumber(g, "comment") - 1)]], 0u);
}

TEST(AbnfGrammar, NestingBoundsHoldNoCapturedRule) {
  ExpectNestingBounds(SipGrammar);
  ExpectNestingBounds(SdpGrammar);
}

// Texts with something of every part of the grammars.
const std::string kSipSamples[] = {
    "INVITE sip:bob@biloxi.com SIP/2.0\r\nVia: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK77\r\n"
    "To: \"Bob\" <sip:bob@biloxi.com>;tag=x\r\nCall-ID: a@b\r\nCSeq: 1 INVITE\r\nExpires: 3600\r\n"
    "Contact: <sip:a@[::1]:5060;transport=tcp>;q=0.5;expires=60\r\nUser-Agent: M/1 (x)\r\n\r\n",
    "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"a\", nonce=\"b\", algorithm=MD5-sess, "
    "qop=\"auth,auth-int\"\r\nDate: Sat, 13 Nov 2010 23:29:00 GMT\r\nReplaces: a@b;to-tag=1;early-only\r\n\r\n",
    "tel:+1-201-555-0123;isub=1;postd=pp22;phone-context=+1;tsp=a.b.c sips:%41@x.y:1?h=v&i=w",
    "Retry-After: 18000;duration=3600 (x (y) \\\" z) Accept: text/*;q=0.1, */*, application/sdp;level=1",
    "\xC3\xA9 \xE2\x82\xAC \x80 \t\r\n \r\n\t0123456789abcdefABCDEF-_.!~*'()%20;/?:@&=+$,<>[]{}\"\\`|^",
};
const std::string kSdpSamples[] = {
    "v=0\r\no=alice 2890844526 2890844526 IN IP4 host.atlanta.com\r\ns=\r\ne=\"J D\" <j@x.y>\r\n"
    "p=+1 617 555-6011\r\nc=IN IP6 FF15::101/3\r\nb=AS:64\r\nt=0 0\r\nk=base64:QUJDRA==\r\n"
    "m=audio 49170/2 RTP/AVP 0 97\r\nc=IN IP4 224.2.36.42/127/2\r\na=rtpmap:97 iLBC/8000\r\n",
    "e=a.b@[1.2.3.4] (c) x@y.z <\"q\\\"\" @ d>\r\nt=2873397496 2873404696r=7d 1h 0 25h z=2882844526 -1h 0\r\n",
};

// Lookahead codes 0 and 2 are promises about a node's first byte; a wrong
// one changes what matches. Every rule on every sample text, at every start
// position, matches the same length with and without the tables.
TEST_F(SipTest, LookaheadNeverChangesWhatMatches) {
  struct Grammar {
    const GrammarTable* table;
    const std::string* samples;
    size_t count;
  };
  const Grammar grammars[] = {{&SipGrammar, kSipSamples, std::size(kSipSamples)},
                              {&SdpGrammar, kSdpSamples, std::size(kSdpSamples)}};
  std::vector<ParseNode> nodes(20000);
  for (const Grammar& g : grammars) {
    const std::vector<uint32_t> plainWords = WithoutLookahead(*g.table);
    const GrammarTable plain{plainWords.data(), plainWords.size(), g.table->ruleCount, g.table->ruleNames};
    AbnfMatcher fast, slow;
    ASSERT_TRUE(AbnfMatcherInit(&fast, g.table, nodes.data(), nodes.size() / 2));
    ASSERT_TRUE(AbnfMatcherInit(&slow, &plain, nodes.data() + nodes.size() / 2, nodes.size() / 2));
    for (size_t s = 0; s < g.count; ++s) {
      const std::string& text = g.samples[s];
      for (size_t start = 0; start < text.size(); ++start) {
        std::vector<char> exact(text.begin() + long(start), text.end());
        for (uint32_t rule = 1; rule <= g.table->ruleCount; ++rule) {
          ParseNode* tree;
          const int64_t a = AbnfParseLength(&fast, exact.data(), exact.size(), rule, &tree);
          const int64_t b = AbnfParseLength(&slow, exact.data(), exact.size(), rule, &tree);
          ASSERT_EQ(a, b) << g.table->ruleNames[rule] << " at " << start << " of sample " << s;
        }
      }
    }
  }
}

// The matcher code grammarc writes must decide exactly as the table engine:
// every rule at every start position of the samples, the captured messages,
// pools too small for the tree (where a shorter alternative may win) and
// nesting around the depth bound (where the plain way and entering differ)
// give the same length, tree, pool use and reason for giving up.
TEST_F(SipTest, CompiledMatcherDecidesAsTheTableEngine) {
  struct Grammar {
    const GrammarTable* table;
    const std::string* samples;
    size_t count;
  };
  const Grammar grammars[] = {{&SipGrammar, kSipSamples, std::size(kSipSamples)},
                              {&SdpGrammar, kSdpSamples, std::size(kSdpSamples)}};
  std::vector<ParseNode> pool;
  for (const Grammar& g : grammars) {
    ASSERT_NE(g.table->compiledRule, nullptr);
    for (size_t s = 0; s < g.count; ++s) {
      const std::string& text = g.samples[s];
      for (size_t start = 0; start < text.size(); ++start) {
        const std::vector<char> exact(text.begin() + long(start), text.end());
        for (uint32_t rule = 1; rule <= g.table->ruleCount; ++rule) {
          const auto [code, table] = BothEngines(*g.table, exact, rule, &pool, kAbnfNodeCount);
          ASSERT_EQ(code, table) << g.table->ruleNames[rule] << " at " << start << " of sample " << s;
        }
      }
    }
  }
  for (const sip_test::MessageFixture& f : sip_test::Fixtures()) {
    const std::vector<char> exact(f.text.begin(), f.text.end());
    for (size_t nodes : {size_t(0), size_t(1), size_t(7), size_t(20), size_t(41), kAbnfNodeCount}) {
      const auto [code, table] = BothEngines(SipGrammar, exact, kSipRuleMessage, &pool, nodes);
      ASSERT_EQ(code, table) << nodes << " nodes: " << f.text.substr(0, 60);
    }
  }
  // Comments nested from well below to just past the bound, in a SIP header
  // and in an SDP e= line, whole and cut off.
  for (size_t depth = 120; depth <= 420; depth += (depth >= 180 && depth < 380) ? 20 : 1) {
    const std::string nested = std::string(depth, '(') + "x" + std::string(depth, ')');
    const std::string sip = "OPTIONS sip:b@c SIP/2.0\r\nServer: M " + nested + "\r\nMax-Forwards: 70\r\n\r\n";
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\ne=a@b " + nested + "\r\nt=0 0\r\n";
    for (const auto& [g, text, rule] : {std::tuple{&SipGrammar, sip, kSipRuleMessage},
                                        std::tuple{&SdpGrammar, sdp, kSdpRuleAnnouncement}}) {
      for (size_t cut : {text.size(), text.size() / 2}) {
        const std::vector<char> exact(text.begin(), text.begin() + long(cut));
        const auto [code, table] = BothEngines(*g, exact, rule, &pool, kAbnfNodeCount);
        ASSERT_EQ(code, table) << "depth " << depth << " cut at " << cut;
      }
    }
  }
}

// A repetition of a character class is matched as one run of bytes; the
// engine counts items up to the repetition's maximum (65,535 where the
// grammar gives none). Runs just below, at and past each bound, ending at
// the end of the text and before a byte outside the class, give the same
// outcome both ways.
TEST_F(SipTest, ClassRunsStopAtTheirBoundAsTheTableEngine) {
  struct Run {
    const char* rule;
    std::string prefix;
    char fill;
    std::vector<size_t> lengths;
  };
  const std::vector<size_t> unbounded = {1, 2, 65534, 65535, 65536, 70000};
  const Run runs[] = {
      {"token", "", 'a', unbounded},
      {"Call-ID", "", 'x', unbounded},
      {"message-header", "X-Long: ", 'v', unbounded},
      {"message-header", "Call-ID: ", '7', unbounded},
      {"Max-Forwards", "", '7', unbounded},
      {"ttl", "", '1', {0, 1, 2, 3, 4, 5}},
      {"IPv4address", "1.2.3.", '4', {0, 1, 3, 4}},
      {"nc-value", "", 'a', {0, 7, 8, 9}},
      {"primary-tag", "", 'e', {7, 8, 9}},
      {"Status-Code", "", '2', {2, 3, 4}},
  };
  std::vector<ParseNode> pool;
  for (const Run& run : runs) {
    const uint32_t rule = RuleNumber(SipGrammar, run.rule);
    for (size_t length : run.lengths) {
      for (const char* tail : {"", "\r\n", " ", ";a"}) {
        const std::string text = run.prefix + std::string(length, run.fill) + tail;
        const std::vector<char> exact(text.begin(), text.end());
        const auto [code, table] = BothEngines(SipGrammar, exact, rule, &pool, kAbnfNodeCount);
        ASSERT_EQ(code, table) << run.rule << " with " << length << " bytes, tail of " << std::strlen(tail);
      }
    }
  }
}

// The matcher code compares literals several bytes at a time; the table
// engine folds byte by byte. Every byte value at every position of header
// names and the version (letters, hyphens, digits, the slash, the dot) gives
// the same outcome both ways.
TEST_F(SipTest, CompiledLiteralsFoldAsTheTableEngine) {
  const std::string lines[] = {
      "Proxy-Authorization: Digest username=\"a\"\r\n", "Content-Disposition: session\r\n",
      "WWW-Authenticate: Digest realm=\"r\"\r\n",        "Accept-Encoding: gzip\r\n",
      "Max-Forwards: 70\r\n",                             "CSeq: 1 INVITE\r\n",
      "Via: SIP/2.0/UDP a.b\r\n",                          "Call-ID: x@y\r\n",
  };
  std::vector<ParseNode> pool;
  const uint32_t header = RuleNumber(SipGrammar, "message-header");
  for (const std::string& line : lines) {
    // The name, and the "SIP/2.0/" of the Via.
    const size_t via = line.find("SIP/2.0/");
    std::vector<size_t> positions;
    for (size_t i = 0; i < line.find(':'); ++i) positions.push_back(i);
    for (size_t i = 0; via != std::string::npos && i < 8; ++i) positions.push_back(via + i);
    for (size_t at : positions) {
      for (int byte = 0; byte < 256; ++byte) {
        std::vector<char> text(line.begin(), line.end());
        text[at] = char(byte);
        const auto [code, table] = BothEngines(SipGrammar, text, header, &pool, kAbnfNodeCount);
        ASSERT_EQ(code, table) << line << " with byte " << byte << " at " << at;
      }
    }
  }
}

TEST(AbnfGrammar, CaseFoldTable) {
  for (int c = 0; c < 256; ++c) {
    const int expected = (c >= 'a' && c <= 'z') ? c - 32 : c;
    EXPECT_EQ(CaseFoldTable[c], expected) << c;
  }
}

// ---- Rules on their own ----

struct RuleCase {
  const char* rule;
  const char* text;
  int64_t length;  // -1: no match
};

TEST_F(AbnfTest, SipRulesMatchWithTheirLength) {
  const RuleCase cases[] = {
      {"SIP-Version", "SIP/2.0", 7},
      {"SIP-Version", "sip/2.0 ", 7},
      {"SIP-Version", "SIP/2", -1},
      {"Method", "INVITE", 6},
      {"Method", "REFER", 5},
      {"Method", "SUBSCRIBE", 9},
      {"Method", "invite", 6},  // an extension method, see below
      {"Request-URI", "sip:alice@atlanta.com", 21},
      {"Request-URI", "sips:bob@192.0.2.4:5061;transport=tls x", 37},
      {"Request-URI", "sip:[2001:db8::1]:5060", 22},
      {"Request-URI", "sip:+12125551212@gw.example.com;user=phone", 42},
      {"Request-URI", "tel:+1-201-555-0123", 19},
      {"Request-URI", "sip:carol@chicago.com?Subject=next%20meeting", 44},
      {"Request-URI", "sip:a-@b-.c-", 12},  // labels may end in a hyphen
      {"Request-URI", "<sip:a@b>", -1},
      {"Request-Line", "INVITE sip:bob@biloxi.com SIP/2.0\r\n", 35},
      {"Request-Line", "INVITE sip:bob@biloxi.com SIP/2.0\n", -1},
      {"Status-Line", "SIP/2.0 180 Ringing\r\n", 21},
      {"Status-Line", "SIP/2.0 200 \r\n", 14},
      {"Status-Line", "SIP/2.0 20 OK\r\n", -1},
      {"Status-Line", "SIP/2.0 2000 OK\r\n", -1},
      {"Contact", "*", 1},
      {"Contact", "<sip:alice@pc33.atlanta.com>;expires=3600", 41},
      {"Contact", "\"Mr. Watson\" <sip:watson@worcester.bell-telephone.com>;q=0.7, sip:w@b.com", 73},
      {"From", "Alice <sip:alice@atlanta.com>;tag=1928301774", 44},
      {"From", "sip:+12125551212@server.phone2net.com;tag=887s", 46},
      {"From", "<sip:a@b", -1},
      {"To", "Bob <sip:bob@biloxi.com>", 24},
      {"To", " <sip:bob@biloxi.com>", 21},  // empty display name
      {"Refer-To", "<sip:carol@cleveland.example.org?Replaces=abc%40x%3Bto-tag%3D1>", 63},
      {"Refer-To", "sip:carol@cleveland.example.org", 31},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(Sip(c.rule, c.text), c.length) << c.rule << ": " << c.text;
}

TEST_F(AbnfTest, MethodsAreCaseSensitive) {
  ASSERT_EQ(Sip("Request-Line", "INVITE sip:b@c SIP/2.0\r\n"), 24);
  EXPECT_EQ(Texts(SipGrammar, tree_, "INVITEm"), (std::vector<std::string>{"INVITE"}));
  ASSERT_EQ(Sip("Request-Line", "invite sip:b@c SIP/2.0\r\n"), 24);
  EXPECT_TRUE(Texts(SipGrammar, tree_, "INVITEm").empty());
  EXPECT_EQ(Texts(SipGrammar, tree_, "extension-method"), (std::vector<std::string>{"invite"}));
}

// DOT is captured, but its one character is accepted by lookahead inside
// SIP-Version and makes no node there; parsed on its own it does.
TEST_F(AbnfTest, SingleCharacterCapturedRuleMakesNoNodeInside) {
  ASSERT_EQ(Sip("SIP-Version", "SIP/2.0"), 7);
  EXPECT_EQ(Describe(SipGrammar, tree_), "SIP-Version(SIP/2.0)");
  ASSERT_EQ(Sip("DOT", "."), 1);
  EXPECT_EQ(Describe(SipGrammar, tree_), "DOT(.)");
}

TEST_F(AbnfTest, UriNodesHangUnderTheUri) {
  ASSERT_EQ(Sip("Request-URI", "sip:alice:secret@atlanta.com:5060;transport=tcp;lr;foo=bar"), 58);
  EXPECT_EQ(Describe(SipGrammar, tree_),
            "SIP-URI(sip:alice:secret@atlanta.com:5060;transport=tcp;lr;foo=bar)[user(alice) password(secret) "
            "hostname(atlanta.com) port(5060) transport-param(transport=tcp) pname(lr) "
            "pname(foo) pvalue(bar)]");
}

// A matched alternative is never given up, so a parameter that only begins
// like a known one, or a host name ending in a dot, must still be taken
// whole by the grammar's shape: otherwise the URI ends early and the
// message around it fails.
// A host that is an IPv4 address is taken as the address at once only when
// no host name could go on after it; otherwise a host name is tried first,
// as the grammar has always done, and the address is the fallback.
TEST_F(AbnfTest, HostsThatAreOrBeginLikeIpv4Addresses) {
  struct Row {
    const char* text;
    int64_t length;
    const char* node;  // the host's node; none when it does not match
  };
  const Row rows[] = {
      {"127.0.0.1", 9, "IPv4address"},
      {"127.0.0.1:5060", 9, "IPv4address"},
      {"127.0.0.1;lr", 9, "IPv4address"},
      {"127.0.0.1>", 9, "IPv4address"},
      {"127.0.0.1 ", 9, "IPv4address"},
      {"127.0.0.1a.com", 14, "hostname"},
      {"127.0.0.1.example.com", 21, "hostname"},
      {"1.2.3.4-x.com", 13, "hostname"},
      {"1.2.3.4.a", 9, "hostname"},
      {"1.2.3.4.", 7, "IPv4address"},
      {"1.2.3.4-", 7, "IPv4address"},
      {"1.2.3.4a", 7, "IPv4address"},
      {"1.2.3.4_", 7, "IPv4address"},
      {"999.1.1.1", 9, "IPv4address"},
      {"1234.5.6.7", -1, nullptr},
      {"1.2.3", -1, nullptr},
      {"example.com", 11, "hostname"},
      {"[::1]", 5, "IPv6reference"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Sip("host", row.text), row.length);
    if (row.node) {
      ASSERT_NE(tree_, nullptr);
      EXPECT_EQ(NodeName(SipGrammar, tree_), row.node);
      EXPECT_EQ(tree_->next, nullptr);
    }
  }
  // In a URI and a Via, too.
  EXPECT_EQ(Sip("SIP-URI", "sip:127.0.0.1:5060;lr"), 21);
  EXPECT_EQ(Sip("sent-by", "10.0.0.1a.example:5061"), 22);
}

TEST_F(AbnfTest, ParametersAndHostsThatOnlyBeginLikeKnownForms) {
  struct Case {
    const char* text;
    int64_t length;
    const char* rule;  // nodes of this rule in the tree...
    std::vector<std::string> texts;  // ...with these texts
  };
  const Case cases[] = {
      {"sip:a@b.com;lrx", 15, "pname", {"lrx"}},
      {"sip:a@b.com;lrx;lr>", 18, "pname", {"lrx", "lr"}},
      {"sip:a@b.com;lr=on", 17, "lr-param", {"lr=on"}},
      {"sip:a@b.com;lr", 14, "pname", {"lr"}},
      {"sip:a@b.com;lr=", 14, "pname", {"lr"}},
      {"sip:a@b.com;transport=tlsx", 26, "transport-param", {"transport=tlsx"}},
      {"sip:a@b.com;transport=udp;lr", 28, "transport-param", {"transport=udp"}},
      {"sip:a@b.com;transportx=1", 24, "pname", {"transportx"}},
      {"sip:a@example.com.", 18, "hostname", {"example.com."}},
      {"sip:a@example.com.:5070;lr", 26, "port", {"5070"}},
      {"sip:a@example.com.:5070;lr", 26, "hostname", {"example.com."}},
      {"sip:a@1a.b-2.c.", 15, "hostname", {"1a.b-2.c."}},
      {"sip:a@10.0.0.1.nip.io", 21, "hostname", {"10.0.0.1.nip.io"}},
      {"sip:a@10.0.0.1", 14, "IPv4address", {"10.0.0.1"}},
      {"sip:a@10.0.0.1", 14, "hostname", {}},
      {"sip:a@x.1", 9, "hostname", {"x.1"}},  // looser than a letter for the last label
      {"sip:a@1.2.3.x", 13, "hostname", {"1.2.3.x"}},
      {"sip:a@example..com", 14, "hostname", {"example."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sip("Request-URI", c.text), c.length) << c.text;
    EXPECT_EQ(Texts(SipGrammar, tree_, c.rule), c.texts) << c.text;
  }
  // In a whole message the URI, the Via and the Route take them too.
  const std::string message =
      "INVITE sip:bob@biloxi.example.com.;transport=tlsx SIP/2.0\r\n"
      "Via: SIP/2.0/UDP pc33.atlanta.example.com.:5060;branch=z9hG4bK776\r\n"
      "Route: <sip:p1.example.com;lrx>, <sip:p2.example.com.;lr>\r\n\r\n";
  ASSERT_EQ(Sip("SIP-message", message), int64_t(message.size()));
  EXPECT_EQ(Texts(SipGrammar, tree_, "hostname"),
            (std::vector<std::string>{"biloxi.example.com.", "pc33.atlanta.example.com.", "p1.example.com",
                                      "p2.example.com."}));
}

// A value or method name that only begins with a known word goes on as a
// plain value or an extension method instead of ending the URI or the line
// early (which failed the message); the known word alone still gives its
// own node.
TEST_F(AbnfTest, ValuesAndMethodsThatOnlyBeginWithAKnownWord) {
  struct Case {
    const char* rule;
    const char* text;
    int64_t length;
    const char* node;                // nodes of this rule in the tree...
    std::vector<std::string> texts;  // ...with these texts
  };
  const Case cases[] = {
      {"Request-URI", "sip:a@b.com;user=phonex", 23, "other-user", {"phonex"}},
      {"Request-URI", "sip:a@b.com;user=ipv4;lr", 24, "other-user", {"ipv4"}},
      {"Request-URI", "sip:a@b.com;user=phone;lr", 25, "other-user", {"phone"}},
      {"Request-URI", "sip:a@b.com;method=INVITEX", 26, "extension-method", {"INVITEX"}},
      {"Request-URI", "sip:a@b.com;method=REGISTER;lr", 30, "extension-method", {"REGISTER"}},
      {"Request-URI", "sip:a@b.com;ttl=15", 18, "ttl", {"15"}},
      {"Request-URI", "sip:a@b.com;ttl=1234", 20, "ttl-param", {"ttl=1234"}},
      {"Request-URI", "sip:a@b.com;ttl=1234", 20, "ttl", {}},
      {"Request-URI", "sip:a@b.com;ttl=15x;lr", 22, "ttl", {}},
      {"Request-URI", "sip:a@b.com;ttl=x1", 18, "pvalue", {"x1"}},
      {"Request-URI", "sip:a@b.com;maddr=239.1.1.1", 27, "IPv4address", {"239.1.1.1"}},
      {"Request-URI", "sip:a@b.com;maddr=239.1.1.1x;lr", 31, "maddr-param", {"maddr=239.1.1.1x"}},
      {"Request-URI", "sip:a@b.com;maddr=239.1.1.1x;lr", 31, "IPv4address", {}},
      {"Request-URI", "sip:a@b.com;maddr=mc_x.example", 30, "hostname", {"b.com"}},
      {"Request-URI", "sip:a@b.com;maddr=mc.example.", 29, "hostname", {"b.com", "mc.example."}},
      {"Request-URI", "sip:a@b.com;maddr=[2001:db8::1]", 31, "IPv6reference", {"[2001:db8::1]"}},
      {"Request-URI", "sip:a@b.com;maddr=[2001:db8::1]x", 32, "IPv6reference", {}},
      {"Request-Line", "INVITEX sip:a@b SIP/2.0\r\n", 25, "extension-method", {"INVITEX"}},
      {"Request-Line", "INVITEX sip:a@b SIP/2.0\r\n", 25, "INVITEm", {}},
      {"Request-Line", "ACKNOWLEDGE sip:a@b SIP/2.0\r\n", 29, "extension-method", {"ACKNOWLEDGE"}},
      {"Request-Line", "BYE sip:a@b SIP/2.0\r\n", 21, "BYEm", {"BYE"}},
      {"Request-Line", "REFERRAL sip:a@b SIP/2.0\r\n", 26, "extension-method", {"REFERRAL"}},
      {"Request-Line", "INVITE\tsip:a@b SIP/2.0\r\n", -1, "INVITEm", {}},
      {"CSeq", "7 INVITEX", 9, "extension-method", {"INVITEX"}},
      {"CSeq", "7 BYE", 5, "extension-method", {"BYE"}},
      {"Allow", "INVITE, ACKX, CANCEL", 20, "extension-method", {"INVITE", "ACKX", "CANCEL"}},
      {"Via", "SIP/2.0/UDPX a.b;branch=z9hG4bK1, SIP/2.0/TCP c.d", 49, "transport", {"UDPX", "TCP"}},
      {"Via", "SIP/2.0/UDPX a.b", 16, "other-transport", {"UDPX"}},
      {"Via", "SIPX/2.0/SCTPX a.b", 18, "protocol-name", {"SIPX"}},
      {"Via", "SIP/2.0/TLS a.b", 15, "protocol-name", {"SIP"}},
      {"WWW-Authenticate", "Digest realm=\"r\", algorithm=MD5x, qop=\"auth-intx,auth\", stale=truex", 67, "qop-value",
       {"auth-intx", "auth"}},
      {"WWW-Authenticate", "Digest realm=\"r\", algorithm=MD5x, stale=FALSE", 45, "algorithm", {"algorithm=MD5x"}},
      {"WWW-Authenticate", "Digest realm=\"r\", algorithm=MD5x, stale=FALSE", 45, "stale", {"stale=FALSE"}},
      {"Authorization", "Digest username=\"a\", algorithm=MD5-sessx, qop=authx", 51, "qop-value", {"authx"}},
      {"Via", "SIP/2.0/UDP a.b;received=192.0.2.1", 34, "via-received", {"192.0.2.1"}},
      {"Via", "SIP/2.0/UDP a.b;received=2001:db8::1", 36, "via-received", {"2001:db8::1"}},
      {"Via", "SIP/2.0/UDP a.b;received=example.net;rport", 42, "via-received", {}},
      {"Via", "SIP/2.0/UDP a.b;received=example.net;rport", 42, "via-extension", {"rport"}},
      {"Via", "SIP/2.0/UDP a.b;received=192.0.2.1x", 35, "via-received", {}},
      {"Via", "SIP/2.0/UDP a.b;received=zz", 27, "via-extension", {"received=zz"}},
      {"Via", "SIP/2.0/UDP a.b;ttl=16", 22, "via-ttl", {"16"}},
      {"Via", "SIP/2.0/UDP a.b;ttl=1234, SIP/2.0/UDP c.d", 41, "via-ttl", {}},
      {"Via", "SIP/2.0/UDP a.b;ttl=1234, SIP/2.0/UDP c.d", 41, "sent-by", {"a.b", "c.d"}},
      {"Via", "SIP/2.0/UDP a.b;maddr=224.0.1.75", 32, "via-maddr", {"224.0.1.75"}},
      {"Via", "SIP/2.0/UDP a.b;maddr=mc_x;branch=z9hG4bK1", 42, "via-maddr", {}},
      {"Via", "SIP/2.0/UDP a.b;maddr=mc_x;branch=z9hG4bK1", 42, "via-branch", {"z9hG4bK1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sip(c.rule, c.text), c.length) << c.rule << ": " << c.text;
    EXPECT_EQ(Texts(SipGrammar, tree_, c.node), c.texts) << c.rule << ": " << c.text << " -> " << c.node;
  }
  // In a whole message they no longer turn the line into an unparsed one.
  const std::string message =
      "INVITEX sip:bob@biloxi.example.com;user=phonex;ttl=1234;maddr=a_b;method=BYEBYE SIP/2.0\r\n"
      "Via: SIP/2.0/UDP pc33.atlanta.example.com;received=example.net;branch=z9hG4bK776\r\n"
      "CSeq: 1 INVITEX\r\n\r\n";
  ASSERT_EQ(Sip("SIP-message", message), int64_t(message.size()));
  EXPECT_TRUE(Texts(SipGrammar, tree_, "ext-message-header").empty());
  EXPECT_EQ(Texts(SipGrammar, tree_, "extension-method"), (std::vector<std::string>{"INVITEX", "BYEBYE", "INVITEX"}));
  EXPECT_EQ(Texts(SipGrammar, tree_, "via-branch"), (std::vector<std::string>{"z9hG4bK776"}));
}

// ---- Whole messages ----

const char kInvite[] =
    "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.com>\r\n"
    "From: Alice <sip:alice@atlanta.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.com>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 142\r\n"
    "\r\n";

std::string WithHeader(const std::string& header) {
  std::string m = kInvite;
  m.insert(m.size() - 2, header + "\r\n");
  return m;
}

TEST_F(AbnfTest, MatchEndsAfterTheBlankLine) {
  const std::string head = kInvite;
  // The body is not examined, whatever it holds.
  const std::string message = head + std::string("v=0\r\n\0\xff garbage", 16);
  ASSERT_EQ(Sip("SIP-message", message), int64_t(head.size()));
  EXPECT_EQ(Texts(SipGrammar, tree_, "Call-ID"), (std::vector<std::string>{"a84b4c76e66710@pc33.atlanta.com"}));
  EXPECT_EQ(Texts(SipGrammar, tree_, "CSeq-Num"), (std::vector<std::string>{"314159"}));
  EXPECT_EQ(Texts(SipGrammar, tree_, "tag-value"), (std::vector<std::string>{"1928301774"}));
  EXPECT_EQ(Texts(SipGrammar, tree_, "via-branch"), (std::vector<std::string>{"z9hG4bK776asdhds"}));
  EXPECT_EQ(Texts(SipGrammar, tree_, "Content-Length"), (std::vector<std::string>{"142"}));
  EXPECT_EQ(Texts(SipGrammar, tree_, "Content-Type"), (std::vector<std::string>{"application/sdp"}));
  // Every prefix of the head fails: nothing is matched beyond the text.
  for (size_t length = 0; length < head.size(); ++length)
    ASSERT_EQ(Sip("SIP-message", head.substr(0, length)), -1) << length;
}

TEST_F(AbnfTest, CallIdWithAtSignIsOneNode) {
  ASSERT_GT(Sip("SIP-message", kInvite), 0);
  std::vector<const ParseNode*> ids;
  Collect(SipGrammar, tree_, "Call-ID", &ids);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0]->child, nullptr);
  EXPECT_EQ(Text(ids[0]), "a84b4c76e66710@pc33.atlanta.com");
}

struct MessageCase {
  const char* header;
  bool matches;
  const char* node;  // a node the header gives, or ""
  const char* text;
};

TEST_F(AbnfTest, HeaderLines) {
  const MessageCase cases[] = {
      // Names in any case and in compact form.
      {"VIA: SIP/2.0/TCP a.b;received=192.0.2.9", true, "via-received", "192.0.2.9"},
      {"v: SIP/2.0/UDP c.d", true, "Via", "SIP/2.0/UDP c.d"},
      {"cOnTaCt: <sip:x@y>", true, "Contact", "<sip:x@y>"},
      {"m: <sip:x@y>", true, "Contact", "<sip:x@y>"},
      {"i: abc@def", true, "Call-ID", "abc@def"},
      {"l: 0", true, "Content-Length", "0"},
      {"c: text/plain", true, "Content-Type", "text/plain"},
      {"k: replaces", true, "option-tag", "replaces"},
      {"s: hello there", true, "Subject", "hello there"},
      {"f: <sip:z@y>;tag=9", true, "tag-value", "9"},
      {"t: <sip:z@y>", true, "To", "<sip:z@y>"},
      {"e: gzip", true, "Content-Encoding", "gzip"},
      {"Expires : 3600", true, "Expires", "3600"},
      // A value that does not fit its rule at all is an extension header.
      {"Expires: soon", true, "ext-message-header", "Expires: soon"},
      {"X-Custom: anything at all", true, "header-name", "X-Custom"},
      {"Refer-To: <sip:c@d>", true, "ext-message-header", "Refer-To: <sip:c@d>"},
      {"History-Info: <sip:a@b>;index=1", true, "ext-message-header", "History-Info: <sip:a@b>;index=1"},
      {"Allow-Events: talk", true, "header-name", "Allow-Events"},
      // A value that fits only in part fails the message.
      {"Expires: 3600abc", false, "", ""},
      {"Max-Forwards: 70 hops", false, "", ""},
      {"User-Agent: Morvane/1.0 (Linux)", true, "User-Agent", "Morvane/1.0 (Linux)"},
      {"User-Agent: say \"hello\"", false, "", ""},
      {"Via: SIP/2.0/UDP a.b;branch=z9hG4bK1, SIP/2.0/TCP c.d;rport", true, "via-extension", "rport"},
      {"Authorization: Digest username=\"bob\", realm=\"biloxi.com\", nonce=\"dcd98b\", "
       "uri=\"sip:bob@biloxi.com\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
       "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c\"",
       true, "nc-value", "00000001"},
      {"WWW-Authenticate: Digest realm=\"atlanta.com\", qop=\"auth-int,auth\", nonce=\"84a4cc\", "
       "stale=FALSE, algorithm=MD5-sess",
       true, "algorithm", "algorithm=MD5-sess"},
      {"Replaces: 98732@sip.example.com;from-tag=r33th4x0r;to-tag=ff87ff;early-only", true, "early-flag",
       "early-only"},
      {"Server: Morvane/1.0 (comment (nested) here)", true, "product", "Morvane/1.0"},
      {"Via: SIP/2.0/UDP a.b\n", false, "", ""},  // a bare line feed
      {"Date: Sat, 13 Nov 2010 23:29:00 GMT", true, "time", "23:29:00"},
      {"Contact: <sip:a@192.0.2.4:5060;ob>;+sip.instance=\"<urn:uuid:f81d4fae>\"", true, "gen-name",
       "+sip.instance"},
      {"Content-Type: application/sdp; charset=utf-8", true, "m-value", "utf-8"},
      {"Record-Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>", true, "rec-route",
       "<sip:p2.example.com;lr>"},
      {"Session-Expires: 1800;refresher=uac", true, "header-name", "Session-Expires"},
      {"CSeq: 2 invite", true, "extension-method", "invite"},
      // White space before the line end.
      {"Max-Forwards: ", true, "header-name", "Max-Forwards"},
      {"Subject: \t", true, "Subject", ""},
      {"Folded: first\r\n second", true, "ext-message-header", "Folded: first\r\n second"},
  };
  for (const MessageCase& c : cases) {
    const std::string message = WithHeader(c.header);
    const int64_t length = Sip("SIP-message", message);
    if (!c.matches) {
      EXPECT_EQ(length, -1) << c.header;
      continue;
    }
    ASSERT_EQ(length, int64_t(message.size())) << c.header;
    const std::vector<std::string> texts = Texts(SipGrammar, tree_, c.node);
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.text), texts.end()) << c.header << " -> " << c.node;
  }
}

TEST_F(AbnfTest, ResponseWithManyHeadersWithinThePool) {
  std::string message = "SIP/2.0 200 OK\r\n";
  for (int i = 0; i < 40; ++i) message += "Max-Forwards: 70\r\n";
  message += "\r\n";
  ASSERT_EQ(Sip("SIP-message", message), int64_t(message.size()));
  EXPECT_EQ(Texts(SipGrammar, tree_, "Max-Forwards").size(), 40u);
}

// More nodes than the pool holds: the message is refused, not cut short.
TEST_F(AbnfTest, MessageNeedingMoreThanTheNodePoolFails) {
  std::string message = "SIP/2.0 200 OK\r\n";
  for (int i = 0; i < 300; ++i) message += "Max-Forwards: 70\r\n";
  message += "\r\n";
  EXPECT_EQ(Sip("SIP-message", message), -1);
  EXPECT_EQ(tree_, nullptr);
  EXPECT_TRUE(sip_.outOfNodes);
  // The matcher is whole again for the next message.
  EXPECT_EQ(Sip("SIP-message", kInvite), int64_t(sizeof kInvite - 1));
}

// A comment nested 100,000 times, or any text that would nest deeper than
// the bound, fails the parse instead of running the stack out.
TEST_F(AbnfTest, DeepNestingFailsTheParse) {
  for (size_t depth : {size_t(20), size_t(100000)}) {
    std::string value = "Morvane " + std::string(depth, '(') + "x" + std::string(depth, ')');
    const std::string message = WithHeader("Server: " + value);
    const int64_t length = Sip("SIP-message", message);
    if (depth == 20) {
      EXPECT_EQ(length, int64_t(message.size()));
    } else {
      EXPECT_EQ(length, -1);
      EXPECT_EQ(tree_, nullptr);
    }
  }
  // Unbalanced, too.
  EXPECT_EQ(Sip("SIP-message", WithHeader("Server: " + std::string(100000, '('))), -1);
  EXPECT_EQ(Sip("SIP-message", kInvite), int64_t(sizeof kInvite - 1));
}

// A captured rule that finds the pool empty fails, and with it the rules
// around it, unless an alternative with fewer nodes matches.
TEST_F(AbnfTest, CallerBufferServesAsPool) {
  ParseNode nodes[6];
  const std::string uri = "sip:a@b:5;x=y";
  struct Case {
    size_t nodes;
    const char* tree;  // "" for no match
  };
  const Case cases[] = {
      {6, "SIP-URI(sip:a@b:5;x=y)[user(a) hostname(b) port(5) pname(x) pvalue(y)]"},
      // Optional parts give way first: the URI is cut short, and a message
      // around it would fail at the character after it.
      {5, "SIP-URI(sip:a@b:5;x)[user(a) hostname(b) port(5) pname(x)]"},
      {3, "SIP-URI(sip:a@b)[user(a) hostname(b)]"},
      {1, ""},
  };
  for (const Case& c : cases) {
    AbnfMatcher small;
    ASSERT_TRUE(AbnfMatcherInit(&small, &SipGrammar, nodes, c.nodes));
    std::vector<char> exact(uri.begin(), uri.end());
    ParseNode* tree = AbnfParse(&small, exact.data(), exact.size(), kSipRuleRequestUri);
    EXPECT_EQ(tree ? Describe(SipGrammar, tree) : "", c.tree) << c.nodes << " nodes";
    if (tree) {
      EXPECT_EQ(tree, &nodes[0]);
    }
    EXPECT_EQ(AbnfParse(&small, exact.data(), exact.size(), 0), nullptr);
    EXPECT_EQ(AbnfParse(&small, exact.data(), exact.size(), 331), nullptr);
    AbnfMatcherFree(&small);
  }
}

TEST_F(AbnfTest, OwnedPoolGoesBackToItsSizeClass) {
  AbnfMatcher m;
  ASSERT_TRUE(AbnfMatcherInit(&m, &SipGrammar, nullptr, kAbnfNodeCount));
  ParseNode* pool = m.poolStart;
  EXPECT_EQ(sip_AllocBlockSize(pool), 10272u);  // 256 nodes of 40 bytes and the header
  AbnfMatcherFree(&m);
  ASSERT_TRUE(AbnfMatcherInit(&m, &SipGrammar, nullptr, kAbnfNodeCount));
  EXPECT_EQ(m.poolStart, pool);
  AbnfMatcherFree(&m);
}

TEST_F(AbnfTest, RefusedPoolFailsTheInit) {
  AbnfMatcher m;
  // A pool bigger than a 16,000-byte chunk is a block of its own.
  platform::InjectPoolFailure(0);
  EXPECT_FALSE(AbnfMatcherInit(&m, &SipGrammar, nullptr, 1000));
  platform::InjectPoolFailure(-1);
}

// ---- SDP ----

const char kOffer[] =
    "v=0\r\n"
    "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
    "s=SDP Seminar\r\n"
    "i=A Seminar on the session description protocol\r\n"
    "u=http://www.example.com/seminars/sdp.pdf\r\n"
    "e=j.doe@example.com (Jane Doe)\r\n"
    "c=IN IP4 224.2.17.12/127\r\n"
    "t=2873397496 2873404696\r\n"
    "a=recvonly\r\n"
    "m=audio 49170 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "m=video 51372/2 RTP/AVP 99\r\n"
    "c=IN IP6 FF1E:03AD::7F2E:172A:1E24/3\r\n"
    "a=rtpmap:99 h263-1998/90000\r\n";

TEST_F(AbnfTest, SdpOfferGivesItsNodes) {
  ASSERT_EQ(Sdp("announcement", kOffer), int64_t(sizeof kOffer - 1));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "media"), (std::vector<std::string>{"audio", "video"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "fmt"), (std::vector<std::string>{"0", "8", "101", "99"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "MediaPort"), (std::vector<std::string>{"49170", "51372"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "PortCount"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "IPv4Multicast"), (std::vector<std::string>{"224.2.17.12"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "IPv4Unicast"), (std::vector<std::string>{"10.47.16.5"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "IPv6Multicast"), (std::vector<std::string>{"FF1E:03AD::7F2E:172A:1E24"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "AddressCount"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "att-value"),
            (std::vector<std::string>{"101 telephone-event/8000", "101 0-15", "99 h263-1998/90000"}));
  EXPECT_EQ(Texts(SdpGrammar, tree_, "media-section").size(), 2u);
  EXPECT_EQ(Texts(SdpGrammar, tree_, "URI-reference"),
            (std::vector<std::string>{"http://www.example.com/seminars/sdp.pdf"}));
}

TEST_F(AbnfTest, SdpEdgeCases) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
  const std::string media = "m=audio 4000 RTP/AVP 0\r\n";
  struct Case {
    std::string text;
    int64_t length;
  };
  const Case cases[] = {
      {head + media, int64_t(head.size() + media.size())},
      // Bare line feeds do not parse.
      {"v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\n", -1},
      // Line types are case-sensitive.
      {"V=0\r\n" + head.substr(5), -1},
      // An r= line after the t= line ends the match there: the media
      // section is not seen.
      {head + "r=604800 3600 0 90000\r\n" + media, int64_t(head.size())},
      // r= inside the t= line.
      {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=2873397496 2873404696r=604800 3600 0 90000\r\n",
       int64_t(std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=2873397496 2873404696r=604800 3600 0 90000\r\n")
                   .size())},
      // The origin's address may be a name.
      {"v=0\r\no=- 1 1 IN IP4 host.example.com\r\ns=\r\nt=0 0\r\n", 49},
      // No t= line.
      {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Sdp("announcement", c.text), c.length) << c.text;
  ASSERT_EQ(Sdp("announcement", "v=0\r\no=- 1 1 IN IP4 host.example.com\r\ns=\r\nt=0 0\r\n"), 49);
  EXPECT_EQ(Texts(SdpGrammar, tree_, "FQDN"), (std::vector<std::string>{"host.example.com"}));
}

TEST_F(AbnfTest, SdpDeepCommentFailsTheParse) {
  const std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\ne=a@b (" + std::string(100000, '(') +
                           std::string(100000, ')') + ")\r\nt=0 0\r\n";
  EXPECT_EQ(Sdp("announcement", text), -1);
  EXPECT_EQ(Sdp("announcement", "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\ne=a@b (Jane (J) Doe)\r\nt=0 0\r\n"), 65);
}

TEST(AbnfNodes, Accessors) {
  const char text[] = "\"quoted\" 123";
  ParseNode quoted{nullptr, nullptr, text, text + 7, nullptr};
  ParseNode number{nullptr, nullptr, text + 9, text + 11, nullptr};
  ParseNode empty{nullptr, nullptr, text + 9, text + 8, nullptr};
  ParseNode one{nullptr, nullptr, text, text, nullptr};
  EXPECT_EQ(Text(&quoted), "\"quoted\"");
  const sip_String unquoted = sip_NodeUnquoted(&quoted);
  EXPECT_EQ(std::string(unquoted.data, unquoted.length), "quoted");
  EXPECT_EQ(sip_NodeUnquoted(&one).length, 0u);
  EXPECT_EQ(sip_NodeText(&empty).length, 0u);
  EXPECT_EQ(sip_NodeText(nullptr).length, 0u);
  uint32_t value = 0;
  sip_NodeDecimal(&value, &number, 7);
  EXPECT_EQ(value, 123u);
  sip_NodeDecimal(&value, &empty, 7);
  EXPECT_EQ(value, 7u);
  sip_NodeDecimal(&value, nullptr, 9);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(sip_NodeCompare(&number, "123", 3), 0);
  EXPECT_LT(sip_NodeCompare(&number, "1234", 4), 0);
  EXPECT_LT(sip_NodeCompare(nullptr, "", 0), 0);
}

}  // namespace
}  // namespace morvane
