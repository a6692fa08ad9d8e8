/*
 * Decodes parse-tree nodes of the SIP grammar into URI records and writes such records back as
 * text. sip_UriParse runs the matcher over a text and hands the tree to sip_UriDecode, whose
 * strings point into that text and which takes pool memory just for parameter records; sip_UriCopy
 * is the step that detaches a URI from its text. The decoder recognises nodes by comparing their
 * rule numbers with a table filled in during compilation. Clearing comes first in decoding,
 * parsing and copying, because the parameter ring must be linked before anything walks it.
 */
#include "morvane/sip/sip_uri.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "sip/sip_grammar_rules.h"

namespace morvane {

uint32_t sip_RuleByName(const char* name) {
  // Rule numbers start at 1, which leaves 0 free as the answer for an unknown name. Entries
  // without a name are stepped over, since strcmp must not see null.
  for (uint32_t r = 1; r <= SipGrammar.ruleCount; ++r)
    if (SipGrammar.ruleNames[r] && std::strcmp(SipGrammar.ruleNames[r], name) == 0) return r;
  return 0;
}

namespace {

// A rule's number by its name while compiling; a name the grammar lacks
// stops the build.
consteval uint32_t RuleNumber(std::string_view name) {
  for (uint32_t r = 1; r < std::size(kSipGrammarRuleNames); ++r)
    if (kSipGrammarRuleNames[r] == name) return r;
  // A throw reached during constant evaluation is not a constant expression, so the compiler
  // reports an error here; nothing is thrown at run time.
  throw "the SIP grammar has no such rule";
}

consteval SipRules FindRules() {
  // The fields start at 0, which is no rule's number. A field added to SipRules needs its own line
  // below: a misspelt rule name stops the build, but a forgotten field just stays 0 and matches no
  // named rule.
  SipRules r{};
  auto n = RuleNumber;
  r.request = n("Request");
  r.response = n("Response");
  r.requestLine = n("Request-Line");
  r.statusLine = n("Status-Line");
  r.statusCode = n("Status-Code");
  r.reasonPhrase = n("Reason-Phrase");
  r.sipUri = n("SIP-URI");
  r.sipsUri = n("SIPS-URI");
  r.absoluteUri = n("absoluteURI");
  r.user = n("user");
  r.password = n("password");
  r.hostname = n("hostname");
  r.ipv4 = n("IPv4address");
  r.ipv6ref = n("IPv6reference");
  r.port = n("port");
  r.transportParam = n("transport-param");
  r.ttlParam = n("ttl-param");
  r.ttl = n("ttl");
  r.maddrParam = n("maddr-param");
  r.lrParam = n("lr-param");
  r.pname = n("pname");
  r.pvalue = n("pvalue");
  r.methodFirst = n("INVITEm");
  r.methodLast = n("REFERm");
  r.extensionMethod = n("extension-method");
  r.viaParm = n("via-parm");
  r.transport = n("transport");
  r.sentBy = n("sent-by");
  r.viaBranch = n("via-branch");
  r.viaReceived = n("via-received");
  r.viaMaddr = n("via-maddr");
  r.viaTtl = n("via-ttl");
  r.viaExtension = n("via-extension");
  r.genericParam = n("generic-param");
  r.genName = n("gen-name");
  r.genValue = n("gen-value");
  r.displayName = n("display-name");
  r.tagValue = n("tag-value");
  r.deltaSeconds = n("delta-seconds");
  r.contactParam = n("contact-param");
  r.recRoute = n("rec-route");
  r.routeParam = n("route-param");
  r.cseqNum = n("CSeq-Num");
  r.callid = n("callid");
  r.toTag = n("to-tag");
  r.fromTag = n("from-tag");
  r.earlyFlag = n("early-flag");
  r.challenge = n("challenge");
  r.digestCln = n("digest-cln");
  r.realm = n("realm");
  r.realmValue = n("realm-value");
  r.nonce = n("nonce");
  r.nonceValue = n("nonce-value");
  r.extMessageHeader = n("ext-message-header");
  r.headerName = n("header-name");
  r.headerValue = n("header-value");
  r.hCallId = n("Call-ID");
  r.hContentType = n("Content-Type");
  r.hContentLength = n("Content-Length");
  r.hCSeq = n("CSeq");
  r.hFrom = n("From");
  r.hTo = n("To");
  r.hContact = n("Contact");
  r.hVia = n("Via");
  r.hRecordRoute = n("Record-Route");
  r.hRoute = n("Route");
  r.hReplaces = n("Replaces");
  r.hWwwAuthenticate = n("WWW-Authenticate");
  r.hProxyAuthenticate = n("Proxy-Authenticate");
  return r;
}

// Compares exact bytes, which is enough because sip_UriDecode stores the scheme from a lower-case
// literal. It is no prefix test: "sips" does not pass as "sip".
bool IsScheme(const sip_Uri* uri, const char* text) {
  return sip_StringCompare(uri->scheme, text, std::strlen(text)) == 0;
}

bool EqualsNoCase(sip_String s, const char* text) {
  const size_t length = std::strlen(text);
  if (s.length != length) return false;
  // The casts to uint8_t keep bytes from 0x80 up from becoming negative table indexes where char
  // is signed.
  for (size_t i = 0; i < length; ++i)
    if (CaseFoldTable[uint8_t(s.data[i])] != CaseFoldTable[uint8_t(text[i])]) return false;
  return true;
}

// None in gives none out, so sip_UriFormat can chain these writers and let the first piece that
// does not fit decide the result.
char* Put(char* out, const char* end, const char* text) {
  return out ? sip_StringCopyOut(out, end, text, std::strlen(text)) : nullptr;
}

char* Put(char* out, const char* end, sip_String s) { return out ? sip_StringCopyOut(out, end, s) : nullptr; }

char* PutDecimal(char* out, const char* end, uint32_t value) {
  return out ? sip_FormatDecimalBounded(out, end, value) : nullptr;
}

// A ttl or maddr parameter whose value is not of its type ("ttl=1234",
// "maddr=a_b") routes nothing, but it is the sender's text: it stays in the
// parameter list as name=value and is written back as it came. `nameLength`:
// the length of the name before the "=".
bool KeepUntyped(sip_Uri* uri, sip_Pool* pool, const ParseNode* param, size_t nameLength) {
  const sip_String text = sip_NodeText(param);
  // With nothing after the "=" there is no value to keep, and that counts as success: "ttl=" has
  // length 4, which is not above 3 + 1.
  if (text.length <= nameLength + 1) return true;
  auto* kept = static_cast<sip_UriParam*>(sip_PoolAlloc(pool, sizeof(sip_UriParam)));
  if (!kept) return false;
  kept->name = {text.data, nameLength};
  // For "ttl=1234" and nameLength 3 the value starts at offset 4 and has 8 - 3 - 1 = 4 bytes. Both
  // strings point into the node's text, so that text must outlive the URI.
  kept->value = {text.data + nameLength + 1, text.length - nameLength - 1};
  // Inserting before the ring's head appends at the tail, which keeps the parameters in the order
  // they were written.
  sip_RingInsertBefore(&uri->params, &kept->ring);
  return true;
}

}  // namespace

// Found while compiling: the decoders read the numbers with no start-up
// step and no guard.
constinit const SipRules sip_RuleNumbers = FindRules();

bool sip_IsToken(sip_String text) {
  // An empty text is no token. sip_UriDecode relies on this to keep a "tag" without a value among
  // the URI's parameters.
  if (!text.length) return false;
  for (size_t i = 0; i < text.length; ++i) {
    const char c = text.data[i];
    const bool alphanum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanum && !std::strchr("-.!%*_+`'~", c)) return false;
  }
  return true;
}

uint32_t sip_DecimalSaturating(sip_String text) {
  uint64_t value = 0;
  for (size_t i = 0; i < text.length; ++i) {
    // The sum cannot overflow 64 bits, as the value before this step is at most 4294967295. The
    // remainder limits what a byte that is no digit can add to 0-9. "4294967296" passes the limit
    // at its last digit and yields 4294967295; an empty text yields 0.
    value = value * 10 + uint32_t(uint8_t(text.data[i]) - '0') % 10;
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return uint32_t(value);
}

int32_t sip_DecimalSaturatingSigned(sip_String text) {
  const uint32_t value = sip_DecimalSaturating(text);
  // 2147483648 becomes 2147483647, so the result is never negative.
  return value > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(value);
}

void sip_UriClear(sip_Uri* uri) {
  uri->host = uri->transport = uri->scheme = uri->user = uri->password = uri->maddr = sip_StringEmpty();
  uri->port = 0;
  uri->hostIsNumeric = 0;
  uri->ttl = 0;
  uri->lr = 0;
  uri->maddrIsNumeric = 0;
  // Links the empty ring to itself. sip_UriFormat and sip_UriCopy stop when they are back at the
  // head, so a URI that was never cleared must not reach them.
  sip_RingInit(&uri->params);
}

// Walks the direct children of the URI node and sorts them by rule number. A refused parameter
// record only lowers the result to false; the walk goes on, so the fields after it are still
// filled in.
bool sip_UriDecode(sip_Uri* uri, sip_Pool* pool, const ParseNode* node, bool keepTag) {
  sip_UriClear(uri);
  if (!node) return true;
  const SipRules& r = sip_Rules();
  const uint32_t rule = AbnfNodeRule(node);
  if (rule == r.sipUri) {
    // The scheme comes from a literal and not from the text, so the sender's spelling cannot
    // disturb the byte comparison in IsScheme.
    uri->scheme = {"sip", 3};
  } else if (rule == r.sipsUri) {
    uri->scheme = {"sips", 4};
  } else {
    // Another scheme is no failure. The empty scheme is what later makes sip_UriFormat and
    // sip_UriUsableAsTarget refuse the URI.
    return true;
  }
  bool complete = true;
  for (const ParseNode* c = node->child; c; c = c->next) {
    const uint32_t cr = AbnfNodeRule(c);
    if (cr == r.user) {
      uri->user = sip_NodeText(c);
    } else if (cr == r.password) {
      uri->password = sip_NodeText(c);
    } else if (cr == r.hostname || cr == r.ipv6ref) {
      uri->host = sip_NodeText(c);
      // Numeric means dotted IPv4 here; an IPv6 reference counts as not numeric, like a name.
      uri->hostIsNumeric = 0;
    } else if (cr == r.ipv4) {
      uri->host = sip_NodeText(c);
      uri->hostIsNumeric = 1;
    } else if (cr == r.port) {
      // Saturating matters for routing: 4294967301 would wrap to port 5, but is stored as
      // 4294967295, which sip_UriUsableAsTarget refuses.
      uri->port = sip_DecimalSaturating(sip_NodeText(c));
    } else if (cr == r.transportParam) {
      const sip_String text = sip_NodeText(c);
      // "transport=" has 10 characters, so "transport=tcp" leaves the 3 bytes "tcp". With nothing
      // after the "=" the transport stays empty.
      uri->transport = text.length > 10 ? sip_String{text.data + 10, text.length - 10} : sip_StringEmpty();
    } else if (cr == r.ttlParam) {
      const ParseNode* value = c->child;
      while (value && AbnfNodeRule(value) != r.ttl) value = value->next;
      if (value) {
        uri->ttl = sip_DecimalSaturating(sip_NodeText(value));
      } else if (!KeepUntyped(uri, pool, c, 3)) {
        complete = false;
      }
    } else if (cr == r.maddrParam) {
      const ParseNode* host = c->child;
      // A parameter node without children gives 0, which equals none of the three host rules, so
      // its text goes to KeepUntyped; 5 is the length of "maddr".
      const uint32_t hostRule = host ? AbnfNodeRule(host) : 0;
      if (hostRule == r.hostname || hostRule == r.ipv4 || hostRule == r.ipv6ref) {
        uri->maddr = sip_NodeText(host);
        uri->maddrIsNumeric = hostRule == r.ipv4;
      } else if (!KeepUntyped(uri, pool, c, 5)) {
        complete = false;
      }
    } else if (cr == r.lrParam) {
      uri->lr = 1;
    } else if (cr == r.pname) {
      const sip_String name = sip_NodeText(c);
      sip_String value = sip_StringEmpty();
      // The value is the sibling right after the name. The rule check keeps a parameter without a
      // value from taking the next parameter's name for one.
      if (c->next && AbnfNodeRule(c->next) == r.pvalue) {
        // Moves the walk onto the value, so the loop's own step continues behind it.
        c = c->next;
        value = sip_NodeText(c);
      }
      // "lr" is read whatever follows it ("lr=on" from peers that write
      // it so); the grammar takes it as a plain parameter.
      if (EqualsNoCase(name, "lr")) {
        uri->lr = 1;
        continue;
      }
      // A tag with a value belongs to the header around an address given
      // without angle brackets; its decoder takes it.
      // One that is no token could not stand there and stays in the URI.
      if (!keepTag && sip_IsToken(value) && sip_StringCompare(name, "tag", 3) == 0) continue;
      auto* param = static_cast<sip_UriParam*>(sip_PoolAlloc(pool, sizeof(sip_UriParam)));
      if (!param) {
        // Goes on after a refusal, so later parameters, among them "lr", are still read.
        complete = false;
        continue;
      }
      param->name = name;
      param->value = value;
      sip_RingInsertBefore(&uri->params, &param->ring);
    }
  }
  return complete;
}

void sip_UriParse(sip_Uri* uri, sip_Pool* pool, const char* text, size_t length) {
  // Cleared first, so each way out below leaves at least a valid empty URI.
  sip_UriClear(uri);
  AbnfMatcher matcher;
  if (!AbnfMatcherInit(&matcher, &SipGrammar, nullptr, kAbnfNodeCount)) return;
  ParseNode* tree;
  // The match may cover just the front of the text, hence the comparison with the full length. A
  // matcher that ran out of nodes is refused as well, because its tree may lack parts.
  const int64_t matched = AbnfParseLength(&matcher, text, length, kSipRuleRequestUri, &tree);
  // The whole text must be the URI.
  if (matched == int64_t(length) && tree && !matcher.outOfNodes) sip_UriDecode(uri, pool, tree);
  // Comes after decoding, which reads the nodes. The URI itself keeps pointers into `text` and the
  // pool, not to nodes.
  AbnfMatcherFree(&matcher);
}

bool sip_UriCopy(sip_Uri* target, sip_Pool* pool, const sip_Uri* source) {
  // Clears the target before the source is read, so the two must be different records.
  sip_UriClear(target);
  target->host = sip_StringDup(pool, source->host);
  target->port = source->port;
  target->transport = sip_StringDup(pool, source->transport);
  target->hostIsNumeric = source->hostIsNumeric;
  target->scheme = sip_StringDup(pool, source->scheme);
  target->user = sip_StringDup(pool, source->user);
  target->password = sip_StringDup(pool, source->password);
  target->maddr = sip_StringDup(pool, source->maddr);
  target->ttl = source->ttl;
  target->lr = source->lr;
  target->maddrIsNumeric = source->maddrIsNumeric;
  // sip_StringDup returns an empty string when the pool refuses, so a length that differs from the
  // source's reveals a failed copy, while an empty source string compares equal.
  bool complete = (target->host.length == source->host.length) && (target->scheme.length == source->scheme.length) &&
                  (target->user.length == source->user.length);
  for (const sip_Ring* p = source->params.next; p != &source->params; p = p->next) {
    // The cast from ring to parameter holds because `ring` is the first member of sip_UriParam.
    const auto* param = reinterpret_cast<const sip_UriParam*>(p);
    // The call stands before the "&&" so that it runs even after an earlier failure; the other way
    // round, one refusal would drop the remaining parameters.
    complete = sip_UriAddParam(target, pool, param->name, param->value) && complete;
  }
  return complete;
}

bool sip_UriAddParam(sip_Uri* uri, sip_Pool* pool, sip_String name, sip_String value) {
  auto* param = static_cast<sip_UriParam*>(sip_PoolAlloc(pool, sizeof(sip_UriParam)));
  if (!param) return false;
  param->name = sip_StringDup(pool, name);
  param->value = sip_StringDup(pool, value);
  if (param->name.length != name.length || param->value.length != value.length) return false;
  // Linked only once both strings are copied, so the ring never holds a parameter with a missing
  // name or value. A name already present is not looked for; the new one is appended after it.
  sip_RingInsertBefore(&uri->params, &param->ring);
  return true;
}

uint32_t sip_UriDefaultPort(const sip_Uri* uri) { return IsScheme(uri, "sips") ? 5061 : 5060; }

bool sip_UriUsableAsTarget(const sip_Uri* uri) {
  // Port 0 passes because it means that no port was written. A port such as 70000 survives
  // decoding and fails here.
  return (IsScheme(uri, "sip") || IsScheme(uri, "sips")) && uri->host.length > 0 && uri->port <= 65535;
}

char* sip_UriFormat(const sip_Uri* uri, char* out, const char* end) {
  // A URI of another scheme decoded to nothing: writing ":" would put a
  // text on the wire that no peer parses.
  if (!uri->scheme.length) return nullptr;
  // From here on a piece that does not fit turns `out` into none, and the later writers pass that
  // on. The buffer may then hold the front of the text, so callers must go by the returned
  // position. No terminating zero is written.
  out = Put(out, end, uri->scheme);
  out = Put(out, end, ":");
  if (uri->user.length) {
    out = Put(out, end, uri->user);
    if (uri->password.length) {
      out = Put(out, end, ":");
      out = Put(out, end, uri->password);
    }
    out = Put(out, end, "@");
  }
  out = Put(out, end, uri->host);
  // A port equal to the scheme's default is left out: 5060 disappears from a "sip" URI but is
  // written for "sips", whose default is 5061.
  if (uri->port != 0 && uri->port != sip_UriDefaultPort(uri)) {
    out = Put(out, end, ":");
    out = PutDecimal(out, end, uri->port);
  }
  // sip_UriDecode reads "lr=on" back into the same flag, so the text survives a round trip.
  if (uri->lr) out = Put(out, end, ";lr=on");
  // Compares exact bytes: "UDP" is left out as the default, while a lower-case "udp" is written.
  if (uri->transport.length && sip_StringCompare(uri->transport, "UDP", 3) != 0) {
    out = Put(out, end, ";transport=");
    out = Put(out, end, uri->transport);
  }
  if (uri->ttl) {
    out = Put(out, end, ";ttl=");
    out = PutDecimal(out, end, uri->ttl);
  }
  // Testing `out` ends the walk as soon as a piece did not fit.
  for (const sip_Ring* p = uri->params.next; p != &uri->params && out; p = p->next) {
    const auto* param = reinterpret_cast<const sip_UriParam*>(p);
    out = Put(out, end, ";");
    out = Put(out, end, param->name);
    if (param->value.length) {
      out = Put(out, end, "=");
      out = Put(out, end, param->value);
    }
  }
  return out;
}

}  // namespace morvane
