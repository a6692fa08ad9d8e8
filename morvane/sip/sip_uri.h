// The decoded SIP or SIPS URI: scheme, user, password, host, port, the
// parameters the stack routes by (transport, maddr, ttl, lr) and the other
// parameters in order. Strings point into a message's text or a pool.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_abnf.h"
#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_UriParam {
  sip_Ring ring;
  sip_String name;
  sip_String value;  // empty when the parameter has no value
};

struct sip_Uri {
  sip_String host;
  uint32_t port;  // 0 when absent; a written port above 65,535 stays above it
  sip_String transport;
  uint32_t hostIsNumeric;
  sip_String scheme;  // "sip" or "sips", empty for other schemes
  sip_String user;
  sip_String password;
  sip_String maddr;
  uint32_t ttl;
  uint8_t lr;
  uint8_t maddrIsNumeric;
  sip_Ring params;
};

void sip_UriClear(sip_Uri* uri);
// From a "SIP-URI" or "SIPS-URI" node; any other node leaves the URI empty.
// The strings point into the node's text. A "tag" parameter with a value is
// left to the header around an address written without angle brackets,
// unless `keepTag` says the URI stood inside them. False only when the pool
// refused a parameter record (the URI then lacks that parameter).
bool sip_UriDecode(sip_Uri* uri, sip_Pool* pool, const ParseNode* node, bool keepTag = false);
// Parses a Request-URI text; a text that does not parse and a URI of
// another scheme (tel:) leave the URI empty. The strings point into `text`.
void sip_UriParse(sip_Uri* uri, sip_Pool* pool, const char* text, size_t length);
// Deep copy, every string and parameter duplicated into the pool.
bool sip_UriCopy(sip_Uri* target, sip_Pool* pool, const sip_Uri* source);
bool sip_UriAddParam(sip_Uri* uri, sip_Pool* pool, sip_String name, sip_String value);
// The URI's text; the position after it, or none when it does not fit
// before `end` (nothing past the piece that did not fit is written). An
// empty URI (another scheme) has no text: none.
char* sip_UriFormat(const sip_Uri* uri, char* out, const char* end);
// The port of the URI's own scheme that its text leaves out: 5061 for
// "sips", else 5060.
uint32_t sip_UriDefaultPort(const sip_Uri* uri);
// A sip or sips URI with a host and a port that fits a transport address.
bool sip_UriUsableAsTarget(const sip_Uri* uri);

// Whether every byte is a token character (a tag or parameter value that
// can stand after a header's angle brackets).
bool sip_IsToken(sip_String text);

// Decimal text of a parsed number that stops at the largest value of the
// field instead of wrapping: a header's 4294967297 must not read as 1.
uint32_t sip_DecimalSaturating(sip_String text);
int32_t sip_DecimalSaturatingSigned(sip_String text);

// Rule numbers of the SIP grammar the decoders look for, found by name once.
struct SipRules {
  uint32_t request, response, requestLine, statusLine, statusCode, reasonPhrase;
  uint32_t sipUri, sipsUri, absoluteUri, user, password, hostname, ipv4, ipv6ref, port;
  uint32_t transportParam, ttlParam, ttl, maddrParam, lrParam, pname, pvalue;
  uint32_t methodFirst, methodLast, extensionMethod;  // INVITEm..REFERm, extension-method
  uint32_t viaParm, transport, sentBy, viaBranch, viaReceived, viaMaddr, viaTtl, viaExtension, genericParam,
      genName, genValue;
  uint32_t displayName, tagValue, deltaSeconds, contactParam, recRoute, routeParam;
  uint32_t cseqNum, callid, toTag, fromTag, earlyFlag, challenge, digestCln, realm, realmValue, nonce,
      nonceValue;
  uint32_t extMessageHeader, headerName, headerValue;
  uint32_t hCallId, hContentType, hContentLength, hCSeq, hFrom, hTo, hContact, hVia, hRecordRoute, hRoute,
      hReplaces, hWwwAuthenticate, hProxyAuthenticate;
};
extern const SipRules sip_RuleNumbers;
inline const SipRules& sip_Rules() { return sip_RuleNumbers; }
// Rule number by name, 0 when the grammar has none.
uint32_t sip_RuleByName(const char* name);

}  // namespace morvane
