// The header records a SIP message decodes (Via, From, To, Contact, Route,
// Record-Route, CSeq, Replaces, Digest credentials) and the record of every
// other header, with the tables of header names and methods. Each record
// is a ring node with a format operation that writes its whole line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_abnf.h"
#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_uri.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_HeaderName {
  const char* name;
  uint32_t length;
  const char* compact;  // null when the header has no compact form
  uint32_t compactLength;
};

enum sip_HeaderRowIndex : int {
  kRowAccept, kRowAcceptEncoding, kRowAcceptLanguage, kRowAlertInfo, kRowAllow, kRowAuthenticationInfo,
  kRowAuthorization, kRowCallId, kRowCallInfo, kRowContact, kRowContentDisposition, kRowContentEncoding,
  kRowContentLanguage, kRowContentLength, kRowContentType, kRowCSeq, kRowDate, kRowErrorInfo, kRowExpires,
  kRowFrom, kRowInReplyTo, kRowMaxForwards, kRowMimeVersion, kRowMinExpires, kRowOrganization, kRowPriority,
  kRowProxyAuthenticate, kRowProxyAuthorization, kRowProxyRequire, kRowRecordRoute, kRowReplaces,
  kRowReplyTo, kRowRequire, kRowRetryAfter, kRowRoute, kRowServer, kRowSubject, kRowSupported, kRowTimestamp,
  kRowTo, kRowUnsupported, kRowUserAgent, kRowVia, kRowWarning, kRowWwwAuthenticate,
  kHeaderRowCount
};
extern const sip_HeaderName HeaderNameTable[kHeaderRowCount];
inline const sip_HeaderName* sip_HeaderRow(sip_HeaderRowIndex index) { return &HeaderNameTable[index]; }

// Methods: 1-11 by the table, 12 for any other (its name kept as text).
constexpr int kSipMethodCount = 11;
constexpr int kSipMethodOther = 12;
enum sip_MethodIndexValue : int {
  kMethodInvite = 1, kMethodAck, kMethodOptions, kMethodBye, kMethodCancel, kMethodRegister, kMethodRefer,
  kMethodNotify, kMethodSubscribe, kMethodInfo, kMethodMessage
};
extern const sip_String MethodTable[kSipMethodCount + 1];  // [0] unused

struct sip_Method {
  int32_t index;
  sip_String name;  // the received or set text; empty means the table's name
};
int sip_MethodIndex(sip_String name);
void sip_MethodSet(sip_Method* method, int index);
void sip_MethodDecode(sip_Method* method, const ParseNode* node);
char* sip_MethodFormat(const sip_Method* method, char* out, const char* end);

// Every record begins with this: its ring node and its line writer.
struct sip_HeaderBase;
using sip_FormatOp = char* (*)(const sip_HeaderBase* record, char* out, const char* end, bool compact);
struct sip_HeaderBase {
  sip_Ring ring;
  sip_FormatOp format;
};
// Writes every record of a ring in order; none as soon as one does not fit.
char* sip_FormatHeaderRing(const sip_Ring* ring, char* out, const char* end, bool compact);
// A ring head whose format operation writes nothing.
char* sip_FormatNothing(const sip_HeaderBase* record, char* out, const char* end, bool compact);

struct sip_Header {
  sip_HeaderBase base;
  const sip_HeaderName* row;  // none for a header the table does not name
  sip_String name;
  sip_String value;
};

struct sip_Via {
  sip_HeaderBase base;
  sip_String host;
  int32_t port;
  sip_String transport;
  uint8_t hostIsNumeric;
  sip_String branch;
  sip_String maddr;
  sip_String received;
  int32_t rport;  // -1 absent, 0 without value
  int32_t ttl;    // -1 absent
};

struct sip_NameAddr {
  sip_HeaderBase base;
  const sip_HeaderName* row;
  sip_String displayName;  // without quotes
  sip_Uri address;
  sip_String tag;
  int32_t expires;  // -1 absent
};

struct sip_Route {
  sip_HeaderBase base;
  const sip_HeaderName* row;
  sip_String displayName;
  sip_Uri address;
};

struct sip_CSeq {
  sip_HeaderBase base;
  sip_Method method;
  uint32_t number;
};

struct sip_Replaces {
  sip_HeaderBase base;
  sip_String callId;
  sip_String toTag;
  sip_String fromTag;
  uint8_t earlyOnly;
};

struct sip_Credentials {
  sip_HeaderBase base;
  const sip_HeaderName* row;
  sip_String realm;
  sip_String nonce;
  sip_String userName;
  sip_String uri;
  sip_String response;
  // RFC 2617: echoed from the challenge; with qop "auth" (a challenge
  // offers it in qopAuth) the answer carries its client nonce and count.
  sip_String opaque;
  sip_String qop;
  sip_String cnonce;
  uint32_t nonceCount;
  uint8_t qopAuth;
};

void sip_HeaderInit(sip_Header* header);
void sip_ViaInit(sip_Via* via);
void sip_NameAddrInit(sip_NameAddr* nameAddr, const sip_HeaderName* row);
void sip_RouteInit(sip_Route* route, const sip_HeaderName* row);
void sip_CSeqInit(sip_CSeq* cseq);
void sip_ReplacesInit(sip_Replaces* replaces);
void sip_CredentialsInit(sip_Credentials* credentials, const sip_HeaderName* row);

// Allocators: an initialised record from the pool, or none.
sip_Header* sip_HeaderCreate(sip_Pool* pool);
sip_Via* sip_ViaCreate(sip_Pool* pool);
sip_NameAddr* sip_NameAddrCreate(sip_Pool* pool, const sip_HeaderName* row);
sip_Route* sip_RouteCreate(sip_Pool* pool, const sip_HeaderName* row);
sip_Replaces* sip_ReplacesCreate(sip_Pool* pool);
sip_Credentials* sip_CredentialsCreate(sip_Pool* pool, const sip_HeaderName* row);
// A route to `uri` (copied).
sip_Route* sip_RouteFromUri(sip_Pool* pool, const sip_HeaderName* row, const sip_Uri* uri);

// Decoders from a parse-tree node; a node of an unexpected rule leaves the
// record as initialised. False when the pool refused storage.
void sip_ViaDecode(sip_Via* via, const ParseNode* viaParm);
bool sip_NameAddrDecode(sip_NameAddr* nameAddr, sip_Pool* pool, const ParseNode* node);
bool sip_RouteDecode(sip_Route* route, sip_Pool* pool, const ParseNode* node);

// Deep copies into a pool (every string duplicated); none when the pool refused.
sip_Via* sip_ViaCopy(sip_Pool* pool, const sip_Via* source);
bool sip_ViaCopyList(sip_Ring* target, sip_Pool* pool, const sip_Ring* source);
sip_NameAddr* sip_NameAddrCopy(sip_Pool* pool, const sip_NameAddr* source);
sip_Route* sip_RouteCopy(sip_Pool* pool, const sip_Route* source);
bool sip_RouteCopyList(sip_Ring* target, sip_Pool* pool, const sip_Ring* source);
void sip_CSeqCopy(sip_CSeq* target, sip_Pool* pool, const sip_CSeq* source);

// The name a record is written under.
sip_String sip_HeaderRowName(const sip_HeaderName* row, bool compact);
char* sip_FormatDigest(const sip_HeaderBase* record, char* out, const char* end, bool compact);

}  // namespace morvane
