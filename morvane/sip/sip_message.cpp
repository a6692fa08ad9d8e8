/*
 * Turns received SIP text into message records and message records back into SIP text, and
 * recycles the records. Parsing stores a private copy of the text, matches it against the grammar,
 * then walks the tree and fills fields and rings whose entries come from the message's own pool.
 * Building writes the same fields in a fixed order into the caller's buffer, whether they were
 * parsed, copied from a request or added by hand. Live and recycled records sit on two rings under
 * one lock, so the module start must run before a message is created.
 */
#include "morvane/sip/sip_message.h"

#include <cstring>

namespace morvane {

// Rows must stay in ascending code order: sip_StatusFind halves the range on each step and would
// miss a row that is out of place.
const sip_Status StatusTable[kSipStatusCount] = {
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call Is Being Forwarded"},
    {182, "Queued"},
    {183, "Session Progress"},
    {200, "OK"},
    {202, "Accepted"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {305, "Use Proxy"},
    {380, "Alternative Service"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentification Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"},
    {420, "Bad Extension"},
    {421, "Extension Required"},
    {422, "Session Timer Too Small"},
    {423, "Interval Too Brief"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {482, "Loop Detected"},
    {483, "Too Many Hops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {489, "Bad Event"},
    {490, "Request Updated"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Server Timeout"},
    {505, "Version Not Supported"},
    {513, "Message Too Large"},
    {580, "Precondition Failure"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does Not Exist Anywhere"},
    {606, "Not Acceptable"},
    {701, "No Response From Destination Server"},
    {702, "Unable To Resolve Destination Server"},
    {703, "Error Sending Message To Destination Server"},
};

namespace {

// Guards both rings below. It is held for ring work alone; pool allocation and the release of a
// message's storage happen outside it.
sip_Lock g_messageLock = nullptr;
sip_Ring g_freeList;
sip_Ring g_liveList;
bool g_started = false;

// The rings link the node embedded in the message, so the record's start is found by subtracting
// that node's offset.
sip_Message* FromLink(sip_Ring* link) {
  return reinterpret_cast<sip_Message*>(reinterpret_cast<char*>(link) - offsetof(sip_Message, link));
}

// Walks the whole ring, so the caller must hold g_messageLock or another thread could relink a
// node under the walk.
size_t RingCount(const sip_Ring* ring) {
  size_t n = 0;
  for (const sip_Ring* p = ring->next; p != ring; p = p->next) ++n;
  return n;
}

// A null position means an earlier write did not fit. The Put helpers pass it on, so a chain of
// writes needs one check at its end.
char* Put(char* out, const char* end, const char* text) {
  return out ? sip_StringCopyOut(out, end, text, std::strlen(text)) : nullptr;
}
char* Put(char* out, const char* end, sip_String s) { return out ? sip_StringCopyOut(out, end, s) : nullptr; }
char* PutDecimal(char* out, const char* end, uint32_t value) {
  return out ? sip_FormatDecimalBounded(out, end, value) : nullptr;
}
char* PutLine(char* out, const char* end, const sip_HeaderName* row, bool compact, sip_String value) {
  out = Put(out, end, sip_HeaderRowName(row, compact));
  out = Put(out, end, ": ");
  out = Put(out, end, value);
  return Put(out, end, "\r\n");
}

// Looks at direct children only and returns the first match. A null node gives null, which lets
// lookups be chained without a check between them.
const ParseNode* ChildOf(const ParseNode* node, uint32_t rule) {
  for (const ParseNode* c = node ? node->child : nullptr; c; c = c->next)
    if (AbnfNodeRule(c) == rule) return c;
  return nullptr;
}

// The rule of every header the message grammar names, mapped to its row:
// the header rules carry the names of HeaderNameTable.
struct CaptureHeaderTable {
  // Rule numbers from this limit up get no entry, and Row answers null for them just as for a rule
  // without a row.
  static constexpr uint32_t kMaxRules = 512;
  int8_t rowOfRule[kMaxRules];
  CaptureHeaderTable() {
    // -1 marks a rule without a row; zero cannot serve because it is a valid row index.
    for (int8_t& row : rowOfRule) row = -1;
    for (int row = 0; row < kHeaderRowCount; ++row) {
      const uint32_t rule = sip_RuleByName(HeaderNameTable[row].name);
      // A zero rule is treated as a name the grammar does not have, and such a row gets no
      // mapping.
      if (rule && rule < kMaxRules) rowOfRule[rule] = int8_t(row);
    }
  }
  const sip_HeaderName* Row(uint32_t rule) const {
    if (rule >= kMaxRules || rowOfRule[rule] < 0) return nullptr;
    return &HeaderNameTable[rowOfRule[rule]];
  }
};
const CaptureHeaderTable& Captures() {
  // Built on the first call, because the constructor looks up every row by name; later calls reuse
  // the finished table.
  static const CaptureHeaderTable table;
  return table;
}

// True when the name equals the row's full or compact form without regard to case. A row without a
// compact form has a null there, which matches nothing.
bool NameIs(sip_String name, const sip_HeaderName* row) {
  auto equal = [&](const char* text, size_t length) {
    if (!text || name.length != length) return false;
    // The cast to uint8_t keeps bytes above 127 from becoming negative table indexes where char is
    // signed.
    for (size_t i = 0; i < length; ++i)
      if (CaseFoldTable[uint8_t(name.data[i])] != CaseFoldTable[uint8_t(text[i])]) return false;
    return true;
  };
  return equal(row->name, row->length) || equal(row->compact, row->compactLength);
}

// A header the stack decodes whose value did not match its rule: the
// message cannot be framed or matched to a transaction, so it is refused
// rather than carried on with the field missing.
bool IsMalformedKeyHeader(sip_String name) {
  static const sip_HeaderRowIndex kKey[] = {kRowContentLength, kRowCSeq, kRowVia, kRowFrom, kRowTo, kRowCallId};
  for (sip_HeaderRowIndex row : kKey)
    if (NameIs(name, sip_HeaderRow(row))) return true;
  return false;
}

// Puts the decoded fields back to an empty request. It frees nothing: old entries stay in the pool
// until DestroyStorage, and the kept text, socket and targets are left alone, so a parse can call
// it after KeepText.
void ResetFields(sip_Message* m) {
  m->kind = kSipRequest;
  m->start.method.index = 0;
  m->start.method.name = sip_StringEmpty();
  m->start.statusCode = 0;
  m->start.reason = sip_StringEmpty();
  sip_UriClear(&m->requestUri);
  sip_RingInit(&m->via);
  m->from = m->to = nullptr;
  sip_RingInit(&m->contact);
  sip_RingInit(&m->replaces);
  m->credentials = nullptr;
  m->callId = m->contentType = sip_StringEmpty();
  sip_CSeqInit(&m->cseq);
  m->receivedContentLength = kSipNoContentLength;
  m->contentLengthReceived = false;
  sip_RingInit(&m->recordRoute);
  sip_RingInit(&m->route);
  m->starContact = 0;
  sip_RingInit(&m->others.ring);
  m->others.format = sip_FormatNothing;
  m->body = sip_StringEmpty();
}

// Gives back what the message holds but not the record itself, which is reused or goes with the
// global pool. Decoded headers live in the message's pool, so fields that point to them must not
// be read afterwards.
void DestroyStorage(sip_Message* m) {
  sip_ObjectRelease(m->socket);
  m->socket = nullptr;
  sip_PoolFree(&m->pool);
  if (m->textBlock) sip_Free(m->textBlock);
  m->textBlock = nullptr;
  sip_ObjectReleaseChildren(&m->object);
}

// The received text with a terminating zero: in the pool when it fits a
// block, else in a block of the size classes (rounded to a power of two so
// that datagrams of every size share a few classes).
const char* KeepText(sip_Message* m, const char* text, size_t length) {
  char* copy = nullptr;
  if (length + 1 <= kSipPoolBlockSpace) {
    copy = static_cast<char*>(sip_PoolAlloc(&m->pool, length + 1));
  } else {
    // Doubles from 4,096 until text and zero fit: 5,000 bytes need 5,001 and take 8,192, and 4,096
    // bytes also take 8,192 because of the zero.
    size_t size = 4096;
    while (size < length + 1) size *= 2;
    copy = static_cast<char*>(sip_Alloc(size));
    // A message parsed a second time still holds the block of its earlier text, which would
    // otherwise be lost when the pointer is overwritten.
    if (m->textBlock) sip_Free(m->textBlock);
    m->textBlock = copy;
  }
  if (!copy) return nullptr;
  // An empty text skips the copy, since memcpy requires valid pointers even for a count of zero.
  if (length) std::memcpy(copy, text, length);
  copy[length] = 0;
  m->text = {copy, length};
  return copy;
}

const sip_HeaderName kAuth = {"auth", 4, nullptr, 0};

// The opaque value, echoed in the answer, and whether "auth" is among the
// qop options.
void DecodeDigestOption(sip_Credentials* c, const ParseNode* param) {
  // The rule numbers are looked up by name once. The extra test for a nonzero rule below keeps a
  // name that was not found from matching a node numbered zero.
  static const uint32_t opaqueRule = sip_RuleByName("opaque");
  static const uint32_t qopRule = sip_RuleByName("qop-options");
  static const uint32_t qopValueRule = sip_RuleByName("qop-value");
  const uint32_t rule = AbnfNodeRule(param);
  if (rule == opaqueRule && opaqueRule) {
    sip_String text = sip_NodeText(param);
    const char* equal = static_cast<const char*>(std::memchr(text.data, '=', text.length));
    if (!equal) return;
    const char* first = static_cast<const char*>(std::memchr(equal, '"', size_t(text.data + text.length - equal)));
    // Both quotes must be present and distinct, or the value is left unset.
    if (!first || text.data[text.length - 1] != '"' || first == text.data + text.length - 1) return;
    // Takes what lies between the quotes: in opaque="a1" the first quote is at 7 and the last at
    // 10, so the value starts at 8 and is 2 long. Backslash escapes stay as they came, which suits
    // a value that is only echoed.
    c->opaque = sip_StringSet(first + 1, size_t(text.data + text.length - 1 - (first + 1)));
  } else if (rule == qopRule && qopRule) {
    // Tokens compare without regard to case.
    for (const ParseNode* v = param->child; v; v = v->next) {
      const sip_String value = sip_NodeText(v);
      // The whole token has to match, so "auth-int" does not count as "auth".
      if (AbnfNodeRule(v) == qopValueRule && value.length == 4 && NameIs(value, &kAuth)) c->qopAuth = 1;
    }
  }
}

// False means that no credentials were set, and DecodeHeader then keeps the header as plain text.
// When several Digest challenges arrive, the last one decoded is the one that stays in the
// message.
bool DecodeChallenge(sip_Message* m, const ParseNode* value, const sip_HeaderName* row) {
  const SipRules& r = sip_Rules();
  const ParseNode* challenge = ChildOf(value, r.challenge);
  // The scheme is judged by the first child: a challenge that does not open with a Digest
  // parameter belongs to another scheme.
  if (!challenge || !challenge->child || AbnfNodeRule(challenge->child) != r.digestCln) return false;
  sip_Credentials* c = sip_CredentialsCreate(&m->pool, row);
  if (!c) return false;
  for (const ParseNode* cln = challenge->child; cln; cln = cln->next) {
    // Skips children that are not parameters, such as separators, and parameters without content.
    if (AbnfNodeRule(cln) != r.digestCln || !cln->child) continue;
    const ParseNode* param = cln->child;
    if (AbnfNodeRule(param) == r.realm) c->realm = sip_NodeUnquoted(ChildOf(param, r.realmValue));
    if (AbnfNodeRule(param) == r.nonce) c->nonce = sip_NodeUnquoted(ChildOf(param, r.nonceValue));
    DecodeDigestOption(c, param);
  }
  m->credentials = c;
  return true;
}

// One header node; false when the pool refused storage or the header makes
// the message unusable.
bool DecodeHeader(sip_Message* m, const ParseNode* h) {
  const SipRules& r = sip_Rules();
  sip_Pool* pool = &m->pool;
  const uint32_t rule = AbnfNodeRule(h);
  if (rule == r.hCallId) {
    m->callId = sip_NodeText(h);
  } else if (rule == r.hContentType) {
    m->contentType = sip_NodeText(h);
  } else if (rule == r.hContentLength) {
    m->receivedContentLength = sip_DecimalSaturating(sip_NodeText(h));
    m->contentLengthReceived = true;
  } else if (rule == r.hCSeq) {
    const ParseNode* num = ChildOf(h, r.cseqNum);
    m->cseq.number = sip_DecimalSaturating(sip_NodeText(num));
    // The method is the sibling right after the number. Without it the name is not filled in here,
    // and the final check in sip_MessageParse looks for that.
    if (num && num->next) sip_MethodDecode(&m->cseq.method, num->next);
  } else if (rule == r.hFrom || rule == r.hTo) {
    // From and To share this path and differ in row and target field. A repeated header replaces
    // the pointer, so the last one counts.
    sip_NameAddr* n = sip_NameAddrCreate(pool, sip_HeaderRow(rule == r.hFrom ? kRowFrom : kRowTo));
    if (!n || !sip_NameAddrDecode(n, pool, h)) return false;
    (rule == r.hFrom ? m->from : m->to) = n;
  } else if (rule == r.hContact) {
    bool any = false;
    for (const ParseNode* c = h->child; c; c = c->next) {
      if (AbnfNodeRule(c) != r.contactParam) continue;
      any = true;
      sip_NameAddr* n = sip_NameAddrCreate(pool, sip_HeaderRow(kRowContact));
      if (!n || !sip_NameAddrDecode(n, pool, c)) return false;
      // Inserting before the ring head appends, so entries keep the order they had in the text
      // across several headers of the same kind.
      sip_RingInsertBefore(&m->contact, &n->base.ring);
    }
    // A Contact header without a single address entry is the "*" form, which has no record and is
    // remembered as a flag.
    if (!any) m->starContact = 1;
  } else if (rule == r.hVia) {
    for (const ParseNode* c = h->child; c; c = c->next) {
      sip_Via* v = sip_ViaCreate(pool);
      if (!v) return false;
      sip_ViaDecode(v, c);
      sip_RingInsertBefore(&m->via, &v->base.ring);
    }
  } else if (rule == r.hRecordRoute || rule == r.hRoute) {
    const bool record = rule == r.hRecordRoute;
    for (const ParseNode* c = h->child; c; c = c->next) {
      // The children also include nodes that are not route entries; those are passed over.
      if (AbnfNodeRule(c) != (record ? r.recRoute : r.routeParam)) continue;
      sip_Route* route = sip_RouteCreate(pool, sip_HeaderRow(record ? kRowRecordRoute : kRowRoute));
      if (!route || !sip_RouteDecode(route, pool, c)) return false;
      sip_RingInsertBefore(record ? &m->recordRoute : &m->route, &route->base.ring);
    }
  } else if (rule == r.hReplaces) {
    sip_Replaces* rep = sip_ReplacesCreate(pool);
    if (!rep) return false;
    for (const ParseNode* c = h->child; c; c = c->next) {
      const uint32_t cr = AbnfNodeRule(c);
      if (cr == r.callid) rep->callId = sip_NodeText(c);
      if (cr == r.toTag) rep->toTag = sip_NodeText(c);
      if (cr == r.fromTag) rep->fromTag = sip_NodeText(c);
      // The flag carries no value, so its presence is enough.
      if (cr == r.earlyFlag) rep->earlyOnly = 1;
    }
    sip_RingInsertBefore(&m->replaces, &rep->base.ring);
  } else {
    sip_Header* other = sip_HeaderCreate(pool);
    if (!other) return false;
    if (rule == r.extMessageHeader) {
      other->name = sip_NodeText(ChildOf(h, r.headerName));
      other->value = sip_NodeText(ChildOf(h, r.headerValue));
      // A known header lands in the generic rule when its value did not fit its own rule; for the
      // key headers that ends the parse.
      if (IsMalformedKeyHeader(other->name)) return false;
    } else {
      // A Digest challenge is decoded; any other scheme is kept as it came.
      if ((rule == r.hWwwAuthenticate || rule == r.hProxyAuthenticate) &&
          DecodeChallenge(m, h, sip_HeaderRow(rule == r.hWwwAuthenticate ? kRowWwwAuthenticate
                                                                         : kRowProxyAuthenticate)))
        return true;
      // Headers with a known rule are stored by row, and no name is set here, so they are to be
      // looked up with sip_MessageFindHeaderByRow.
      other->row = Captures().Row(rule);
      if (!other->row) return true;  // a rule the table does not know: nothing to keep
      other->value = sip_NodeText(h);
    }
    sip_RingInsertBefore(&m->others.ring, &other->base.ring);
  }
  return true;
}

// Chooses the error code for a text that was not accepted by matching just a request line at its
// start. A valid first line followed by broken headers gives kSipParseRequestLineOnly; a broken
// response gives kSipParseNotSip, as does a matcher that cannot be set up.
int Refuse(const char* text, size_t length) {
  AbnfMatcher matcher;
  if (!AbnfMatcherInit(&matcher, &SipGrammar, nullptr, kAbnfNodeCount)) return kSipParseNotSip;
  ParseNode* tree;
  const int64_t matched = AbnfParseLength(&matcher, text, length, kSipRuleRequestLine, &tree);
  AbnfMatcherFree(&matcher);
  return matched >= 0 ? kSipParseRequestLineOnly : kSipParseNotSip;
}

}  // namespace

void sip_MessageModuleStart() {
  // An empty ring points to itself, so the heads must be set before the first insert; zeroed heads
  // would lead to a null pointer.
  sip_RingInit(&g_freeList);
  sip_RingInit(&g_liveList);
  sip_LockCreate(&g_messageLock);
  g_started = true;
}

// Releases the storage of messages still alive whatever their reference counts, so nobody may use
// a message once this begins. A stop without a start, or a second stop, does nothing.
void sip_MessageModuleStop() {
  if (!g_started) return;
  while (!sip_RingIsEmpty(&g_liveList)) {
    sip_Message* m = FromLink(g_liveList.next);
    DestroyStorage(m);
    sip_RingRemove(&m->link);
  }
  // The recycled records belong to the global pool, so forgetting them is enough; their own
  // storage went when they were destroyed.
  sip_RingInit(&g_freeList);
  sip_LockDestroy(&g_messageLock);
  g_started = false;
}

size_t sip_MessageLiveCount() {
  sip_LockAcquire(g_messageLock);
  const size_t n = RingCount(&g_liveList);
  sip_LockRelease(g_messageLock);
  return n;
}

size_t sip_MessageFreeCount() {
  sip_LockAcquire(g_messageLock);
  const size_t n = RingCount(&g_freeList);
  sip_LockRelease(g_messageLock);
  return n;
}

// Takes a recycled record if there is one, else a new one from the global pool, and returns null
// when that has no memory. A recycled record still carries old values, which is why the fields are
// all set again below.
sip_Message* sip_MessageCreate(sip_UserAgent* userAgent) {
  sip_LockAcquire(g_messageLock);
  sip_Message* m = nullptr;
  if (!sip_RingIsEmpty(&g_freeList)) {
    m = FromLink(g_freeList.next);
    sip_RingRemove(&m->link);
  }
  sip_LockRelease(g_messageLock);
  if (!m) m = static_cast<sip_Message*>(sip_PoolAlloc(sip_GlobalPool(), sizeof(sip_Message)));
  if (!m) return nullptr;
  sip_ObjectInit(&m->object);
  m->object.destroy = sip_MessageDestroy;
  ResetFields(m);
  sip_PoolInit(&m->pool);
  m->userAgent = userAgent;
  m->socket = nullptr;
  m->text = sip_StringEmpty();
  m->textBlock = nullptr;
  m->targets = nullptr;
  m->targetFlags = 0;
  sip_RingInit(&m->link);
  sip_LockAcquire(g_messageLock);
  // Joins the live ring last, when the record is complete, because sip_MessageModuleStop tears
  // down whatever it finds there.
  sip_RingInsertBefore(&g_liveList, &m->link);
  sip_LockRelease(g_messageLock);
  return m;
}

// Destroy hook set by sip_MessageCreate. The cast relies on the object being the first member of
// the message.
void sip_MessageDestroy(sip_Object* object) {
  auto* m = reinterpret_cast<sip_Message*>(object);
  // Must come before the record reaches the free ring: from then on another thread may take it and
  // set up a new pool in it.
  DestroyStorage(m);
  sip_LockAcquire(g_messageLock);
  sip_RingRemove(&m->link);
  // The next create takes from the same end, so the record used last is reused first.
  sip_RingInsertBefore(g_freeList.next, &m->link);  // at the head
  sip_LockRelease(g_messageLock);
}

// On kSipParseOk the fields are filled. With `datagram` false the body stays empty, and the
// received content length tells the caller what the header announced. A refused text leaves the
// fields empty, though the kept copy remains in the message.
int sip_MessageParse(sip_Message* m, const char* input, size_t length, bool datagram) {
  const char* text = KeepText(m, input, length);
  if (!text) return kSipParseNotSip;
  const SipRules& r = sip_Rules();
  AbnfMatcher matcher;
  if (!AbnfMatcherInit(&matcher, &SipGrammar, nullptr, kAbnfNodeCount)) return kSipParseNotSip;
  ParseNode* root;
  // The matched length covers the start line and headers, so it is also the offset at which the
  // body begins.
  const int64_t head = AbnfParseLength(&matcher, text, length, kSipRuleMessage, &root);
  // A header that found the node pool empty may have matched in a shorter
  // form (as an unparsed line): the tree would not say what the text says.
  if (head < 0 || !root || matcher.outOfNodes) {
    AbnfMatcherFree(&matcher);
    return Refuse(text, length);
  }
  ResetFields(m);
  bool ok = true;
  for (const ParseNode* n = root->child; n && ok; n = n->next) {
    const uint32_t rule = AbnfNodeRule(n);
    if (rule == r.requestLine) {
      m->kind = kSipRequest;
      sip_MethodDecode(&m->start.method, n->child);
      // The request line's children are the method and then the URI.
      if (n->child) ok = sip_UriDecode(&m->requestUri, &m->pool, n->child->next);
    } else if (rule == r.statusLine) {
      m->kind = kSipResponse;
      m->start.statusCode = int32_t(sip_DecimalSaturating(sip_NodeText(ChildOf(n, r.statusCode))));
      m->start.reason = sip_NodeText(ChildOf(n, r.reasonPhrase));
    } else {
      ok = DecodeHeader(m, n);
    }
  }
  // Freed after the loop and not earlier, because the tree walked above came from this matcher.
  AbnfMatcherFree(&matcher);
  // Without these no transaction or dialog can take the message.
  if (ok) ok = !sip_RingIsEmpty(&m->via) && m->from && m->to && m->callId.length && m->cseq.method.name.length;
  if (!ok) {
    // Drops half-decoded fields so the caller cannot mistake them for a message; their storage
    // stays in the pool until the message is destroyed.
    ResetFields(m);
    return Refuse(text, length);
  }
  if (datagram) {
    // With 500 bytes received and 420 matched, 80 remain. No Content-Length makes all 80 the body,
    // a length of 60 takes 60 and ignores the other 20, and a length of 100 returns
    // kSipParseShortDatagram with the headers decoded and the body empty.
    const size_t rest = length - size_t(head);
    if (!m->contentLengthReceived) {
      m->receivedContentLength = uint32_t(rest);
      m->body = {text + head, rest};
    } else {
      if (rest < m->receivedContentLength) return kSipParseShortDatagram;
      m->body = {text + head, m->receivedContentLength};
    }
  }
  return kSipParseOk;
}

// Returns the position of the terminating zero, so the text length is the result minus `output`.
// Null means that the buffer was too small or a response had no usable status line; the buffer may
// then hold a partial text.
char* sip_MessageBuild(const sip_Message* m, char* output, size_t size, bool compact) {
  char* out = output;
  const char* end = output + size;
  const bool request = m->kind == kSipRequest;
  const sip_Route* firstRoute =
      sip_RingIsEmpty(&m->route) ? nullptr : reinterpret_cast<const sip_Route*>(m->route.next);
  // A first route entry without the lr parameter is a strict router. For entries A and B and
  // target T the request line then names A, and the Route headers carry B and then T.
  const bool strict = request && firstRoute && !firstRoute->address.lr;
  if (request) {
    out = out ? sip_MethodFormat(&m->start.method, out, end) : nullptr;
    out = Put(out, end, " ");
    const sip_Uri* target = strict ? &firstRoute->address : &m->requestUri;
    out = out ? sip_UriFormat(target, out, end) : nullptr;
    out = Put(out, end, " SIP/2.0\r\n");
  } else {
    // The message's own reason text wins; the table is asked only when there is none, and a code
    // it cannot answer for stops the build.
    const char* reason = m->start.reason.length ? nullptr : sip_StatusReason(m->start.statusCode);
    if (!m->start.reason.length && !reason) return nullptr;
    // A status code is three digits on the wire, whatever its value.
    const int32_t code = m->start.statusCode;
    if (code < 0 || code > 999) return nullptr;
    // For 486 the digits are 4, then 48 % 10 = 8, then 6.
    const char digits[4] = {char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), 0};
    out = Put(out, end, "SIP/2.0 ");
    out = Put(out, end, digits);
    out = Put(out, end, " ");
    out = reason ? Put(out, end, reason) : Put(out, end, m->start.reason);
    out = Put(out, end, "\r\n");
  }
  out = out ? sip_FormatHeaderRing(&m->via, out, end, compact) : nullptr;
  if (m->from && out) out = m->from->base.format(&m->from->base, out, end, compact);
  if (m->to && out) out = m->to->base.format(&m->to->base, out, end, compact);
  if (!sip_RingIsEmpty(&m->contact) && out) {
    // Here the first entry alone is asked to write itself, while Via and the route rings are
    // written as whole rings.
    const auto* first = reinterpret_cast<const sip_HeaderBase*>(m->contact.next);
    out = first->format(first, out, end, compact);
  }
  if (m->starContact) {
    out = Put(out, end, sip_HeaderRowName(sip_HeaderRow(kRowContact), compact));
    out = Put(out, end, ": *\r\n");
  }
  if (m->callId.length) out = PutLine(out, end, sip_HeaderRow(kRowCallId), compact, m->callId);
  if (m->contentType.length) out = PutLine(out, end, sip_HeaderRow(kRowContentType), compact, m->contentType);
  if (out) out = m->cseq.base.format(&m->cseq.base, out, end, compact);
  if (!sip_RingIsEmpty(&m->replaces) && out) {
    const auto* first = reinterpret_cast<const sip_HeaderBase*>(m->replaces.next);
    out = first->format(first, out, end, compact);
  }
  if (m->credentials && out) out = m->credentials->base.format(&m->credentials->base, out, end, compact);
  out = out ? sip_FormatHeaderRing(&m->recordRoute, out, end, compact) : nullptr;
  if (!strict) {
    // A loose router finds itself in the first entry and removes it there
    // (RFC 3261 16.4), so every entry travels.
    out = out ? sip_FormatHeaderRing(&m->route, out, end, compact) : nullptr;
  } else {
    // A strict router reads its own address from the Request-URI: the rest
    // of the route set follows, the remote target last (RFC 3261 12.2.1.1).
    for (const sip_Ring* p = m->route.next->next; p != &m->route && out; p = p->next) {
      const auto* record = reinterpret_cast<const sip_HeaderBase*>(p);
      out = record->format(record, out, end, compact);
    }
    out = Put(out, end, sip_HeaderRowName(sip_HeaderRow(kRowRoute), compact));
    out = Put(out, end, ": <");
    out = out ? sip_UriFormat(&m->requestUri, out, end) : nullptr;
    out = Put(out, end, ">\r\n");
  }
  out = out ? sip_FormatHeaderRing(&m->others.ring, out, end, compact) : nullptr;
  out = Put(out, end, sip_HeaderRowName(sip_HeaderRow(kRowContentLength), compact));
  out = Put(out, end, ": ");
  // Counts the body actually attached, not the length once received, so an empty body is announced
  // as 0.
  out = PutDecimal(out, end, uint32_t(m->body.length));
  out = Put(out, end, "\r\n\r\n");
  out = Put(out, end, m->body);
  // The zero needs a place of its own: a text of 100 bytes requires a size of at least 101.
  if (!out || out >= end) return nullptr;
  *out = 0;
  return out;
}

// Copies into the response's own pool what ties it to the request, so it does not depend on the
// request's storage. Contact, body and reason are left for the caller.
sip_Message* sip_MessageCreateResponse(const sip_Message* request, int32_t statusCode) {
  sip_Message* m = sip_MessageCreate(request->userAgent);
  if (!m) return nullptr;
  sip_Pool* pool = &m->pool;
  m->kind = kSipResponse;
  m->start.statusCode = statusCode;
  m->callId = sip_StringDup(pool, request->callId);
  // A copy shorter than its source is how a failed duplication shows.
  bool ok = m->callId.length == request->callId.length;
  // The copy stands before `&& ok` so that it runs even after an earlier failure, and an earlier
  // failure is not overwritten by a later success.
  if (request->from) ok = (m->from = sip_NameAddrCopy(pool, request->from)) != nullptr && ok;
  if (request->to) ok = (m->to = sip_NameAddrCopy(pool, request->to)) != nullptr && ok;
  ok = sip_ViaCopyList(&m->via, pool, &request->via) && ok;
  sip_CSeqCopy(&m->cseq, pool, &request->cseq);
  ok = sip_RouteCopyList(&m->recordRoute, pool, &request->recordRoute) && ok;
  ok = sip_RouteCopyList(&m->route, pool, &request->route) && ok;
  if (!ok) {
    // A response missing what it was made from must not be sent.
    sip_ObjectAddRef(&m->object);
    // Taking and dropping a reference runs the destroy hook, which frees the partial copies and
    // recycles the record.
    sip_ObjectRelease(&m->object);
    return nullptr;
  }
  return m;
}

// Overwrites the first header stored under this row, or appends one. The value is stored as given,
// so its characters must last as long as the message uses them.
sip_Header* sip_MessageSetHeader(sip_Message* m, const sip_HeaderName* row, sip_String value) {
  sip_Header* h = sip_MessageFindHeaderByRow(m, row);
  if (!h) {
    h = sip_HeaderCreate(&m->pool);
    if (!h) return nullptr;
    h->row = row;
    sip_RingInsertBefore(&m->others.ring, &h->base.ring);
  }
  h->value = value;
  return h;
}

// Appends without looking for an existing header of that name, so repeated calls give repeated
// lines. Name and value are not duplicated; sip_MessageAddHeaderCopy does that for text that will
// not last.
sip_Header* sip_MessageAddHeader(sip_Message* m, sip_String name, sip_String value) {
  sip_Header* h = sip_HeaderCreate(&m->pool);
  if (!h) return nullptr;
  h->name = name;
  h->value = value;
  sip_RingInsertBefore(&m->others.ring, &h->base.ring);
  return h;
}

sip_Header* sip_MessageAddHeaderCopy(sip_Message* m, sip_String name, sip_String value) {
  const sip_String n = sip_StringDup(&m->pool, name);
  const sip_String v = sip_StringDup(&m->pool, value);
  // Both lengths are checked before the header is added, so a failed copy does not leave a
  // truncated line in the message.
  if (n.length != name.length || v.length != value.length) return nullptr;
  return sip_MessageAddHeader(m, n, v);
}

sip_Replaces* sip_MessageAddReplaces(sip_Message* m, sip_String callId, sip_String toTag, sip_String fromTag,
                                     bool earlyOnly) {
  sip_Replaces* r = sip_ReplacesCreate(&m->pool);
  if (!r) return nullptr;
  r->callId = sip_StringDup(&m->pool, callId);
  r->toTag = sip_StringDup(&m->pool, toTag);
  r->fromTag = sip_StringDup(&m->pool, fromTag);
  r->earlyOnly = earlyOnly;
  if (r->callId.length != callId.length || r->toTag.length != toTag.length || r->fromTag.length != fromTag.length)
    return nullptr;
  // Linked after the copies were checked, so a record with a missing tag does not reach the ring
  // and is not sent.
  sip_RingInsertBefore(&m->replaces, &r->base.ring);
  return r;
}

// Compares row addresses, not names, so the row must be the same table entry the header was stored
// with. Headers that parsing puts in fields of their own, such as Via or Call-ID, are not on this
// ring.
sip_Header* sip_MessageFindHeaderByRow(const sip_Message* m, const sip_HeaderName* row) {
  for (sip_Ring* p = m->others.ring.next; p != &m->others.ring; p = p->next) {
    auto* h = reinterpret_cast<sip_Header*>(p);
    if (h->row == row) return h;
  }
  return nullptr;
}

// Compares the stored name, which suits headers added by name or parsed as extensions. The first
// match is returned.
sip_Header* sip_MessageFindHeader(const sip_Message* m, sip_String name) {
  for (sip_Ring* p = m->others.ring.next; p != &m->others.ring; p = p->next) {
    auto* h = reinterpret_cast<sip_Header*>(p);
    if (sip_StringCompare(h->name, name) == 0) return h;
  }
  return nullptr;
}

const sip_Status* sip_StatusFind(int32_t code) {
  int low = 0, high = kSipStatusCount - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    if (StatusTable[mid].code == code) return &StatusTable[mid];
    if (StatusTable[mid].code < code) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return nullptr;
}

// A code without a row borrows the text of its class: 499 becomes 400 and gives "Bad Request".
// Since there is no row for 700, an unknown code such as 799 gives null.
const char* sip_StatusReason(int32_t code) {
  if (const sip_Status* s = sip_StatusFind(code)) return s->reason;
  if (const sip_Status* s = sip_StatusFind(code / 100 * 100)) return s->reason;
  return nullptr;
}

}  // namespace morvane
