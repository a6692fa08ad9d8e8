/*
 * Builds, decodes, copies and writes the header records of a SIP message. An Init function gives a
 * record its ring node, its format operation and the values that mean "absent"; a Create function
 * does the same on storage taken from a pool. Decoders then fill the record from parse-tree nodes,
 * or a copy function fills it from another record, and sip_FormatHeaderRing writes a ring through
 * the records' format operations. The writers hand on an output position that becomes null when
 * text does not fit and stays null, so single steps go unchecked. Records are cast to and from
 * their ring node, so base must stay the first member.
 */
#include "morvane/sip/sip_header.h"

#include <cstring>

namespace morvane {

// sip_HeaderRow indexes this table by sip_HeaderRowIndex, so the rows must keep the order of that
// enum; a row added to only one of them shifts the names of the headers behind it. The lengths are
// used as they stand and leave out the terminator: "CSeq" has 4.
const sip_HeaderName HeaderNameTable[kHeaderRowCount] = {
    {"Accept", 6, nullptr, 0},
    {"Accept-Encoding", 15, nullptr, 0},
    {"Accept-Language", 15, nullptr, 0},
    {"Alert-Info", 10, nullptr, 0},
    {"Allow", 5, nullptr, 0},
    {"Authentication-Info", 19, nullptr, 0},
    {"Authorization", 13, nullptr, 0},
    {"Call-ID", 7, "i", 1},
    {"Call-Info", 9, nullptr, 0},
    {"Contact", 7, "m", 1},
    {"Content-Disposition", 19, nullptr, 0},
    {"Content-Encoding", 16, "e", 1},
    {"Content-Language", 16, nullptr, 0},
    {"Content-Length", 14, "l", 1},
    {"Content-Type", 12, "c", 1},
    {"CSeq", 4, nullptr, 0},
    {"Date", 4, nullptr, 0},
    {"Error-Info", 10, nullptr, 0},
    {"Expires", 7, nullptr, 0},
    {"From", 4, "f", 1},
    {"In-Reply-To", 11, nullptr, 0},
    {"Max-Forwards", 12, nullptr, 0},
    {"MIME-Version", 12, nullptr, 0},
    {"Min-Expires", 11, nullptr, 0},
    {"Organization", 12, nullptr, 0},
    {"Priority", 8, nullptr, 0},
    {"Proxy-Authenticate", 18, nullptr, 0},
    {"Proxy-Authorization", 19, nullptr, 0},
    {"Proxy-Require", 13, nullptr, 0},
    {"Record-Route", 12, nullptr, 0},
    {"Replaces", 8, nullptr, 0},
    {"Reply-To", 8, nullptr, 0},
    {"Require", 7, nullptr, 0},
    {"Retry-After", 11, nullptr, 0},
    {"Route", 5, nullptr, 0},
    {"Server", 6, nullptr, 0},
    {"Subject", 7, "s", 1},
    {"Supported", 9, "k", 1},
    {"Timestamp", 9, nullptr, 0},
    {"To", 2, "t", 1},
    {"Unsupported", 11, nullptr, 0},
    {"User-Agent", 10, nullptr, 0},
    {"Via", 3, "v", 1},
    {"Warning", 7, nullptr, 0},
    {"WWW-Authenticate", 16, nullptr, 0},
};

// The position is the method number, so the order must follow sip_MethodIndexValue: MethodTable[5]
// is CANCEL and kMethodCancel is 5.
const sip_String MethodTable[kSipMethodCount + 1] = {
    {"", 0},         {"INVITE", 6}, {"ACK", 3},    {"OPTIONS", 7},   {"BYE", 3}, {"CANCEL", 6},
    {"REGISTER", 8}, {"REFER", 5},  {"NOTIFY", 6}, {"SUBSCRIBE", 9}, {"INFO", 4}, {"MESSAGE", 7},
};

namespace {

// A null position passes through untouched. That lets a caller chain writes and look only at the
// last result, since one failure makes the later calls do nothing.
char* Put(char* out, const char* end, const char* text) {
  return out ? sip_StringCopyOut(out, end, text, std::strlen(text)) : nullptr;
}
char* Put(char* out, const char* end, sip_String s) { return out ? sip_StringCopyOut(out, end, s) : nullptr; }
char* PutDecimal(char* out, const char* end, uint32_t value) {
  return out ? sip_FormatDecimalBounded(out, end, value) : nullptr;
}
// Writes the name and the separator, "v: " for a compact Via and "Via: " otherwise.
char* PutName(char* out, const char* end, const sip_HeaderName* row, bool compact) {
  out = Put(out, end, sip_HeaderRowName(row, compact));
  return Put(out, end, ": ");
}

// Looks only at direct children and returns the first match. A null node gives null, so a lookup
// can start from the result of another one without a check between them.
const ParseNode* ChildOf(const ParseNode* node, uint32_t rule) {
  for (const ParseNode* c = node ? node->child : nullptr; c; c = c->next)
    if (AbnfNodeRule(c) == rule) return c;
  return nullptr;
}

// The storage is raw: the matching Init function must run before the record is read or linked into
// a ring.
template <typename T>
T* Alloc(sip_Pool* pool) {
  return static_cast<T*>(sip_PoolAlloc(pool, sizeof(T)));
}

// A duplicate that lost bytes to a refusing pool.
bool Lost(sip_String copy, sip_String source) { return copy.length != source.length; }

// A record with a row is written under the table's name and its own name field is ignored; the
// name field counts only when row is null.
char* FormatHeader(const sip_HeaderBase* record, char* out, const char* end, bool compact) {
  const auto* h = reinterpret_cast<const sip_Header*>(record);
  if (h->row) {
    out = PutName(out, end, h->row, compact);
  } else {
    out = Put(out, end, h->name);
    out = Put(out, end, ": ");
  }
  out = Put(out, end, h->value);
  return Put(out, end, "\r\n");
}

// Writes, for example, "Via: SIP/2.0/UDP host:5060;branch=x;rport". Optional parts are left out by
// their absent value: 0 for the port, -1 for ttl and rport, an empty string for the others.
char* FormatVia(const sip_HeaderBase* record, char* out, const char* end, bool compact) {
  const auto* v = reinterpret_cast<const sip_Via*>(record);
  out = PutName(out, end, sip_HeaderRow(kRowVia), compact);
  out = Put(out, end, "SIP/2.0/");
  out = Put(out, end, v->transport);
  out = Put(out, end, " ");
  out = Put(out, end, v->host);
  if (v->port != 0) {
    out = Put(out, end, ":");
    out = PutDecimal(out, end, uint32_t(v->port));
  }
  if (v->branch.length) {
    out = Put(out, end, ";branch=");
    out = Put(out, end, v->branch);
  }
  if (v->maddr.length) {
    out = Put(out, end, ";maddr=");
    out = Put(out, end, v->maddr);
  }
  // Zero is a real ttl and is written as ";ttl=0"; only -1 drops the parameter.
  if (v->ttl != -1) {
    out = Put(out, end, ";ttl=");
    out = PutDecimal(out, end, uint32_t(v->ttl));
  }
  if (v->received.length) {
    out = Put(out, end, ";received=");
    out = Put(out, end, v->received);
  }
  // rport has three states: 0 writes a bare ";rport", 5060 writes ";rport=5060", and -1 writes
  // nothing.
  if (v->rport == 0) {
    out = Put(out, end, ";rport");
  } else if (v->rport != -1) {
    out = Put(out, end, ";rport=");
    out = PutDecimal(out, end, uint32_t(v->rport));
  }
  return Put(out, end, "\r\n");
}

// The angle brackets are written even without a display name. They keep parameters that follow,
// such as a tag, with the header instead of letting them be read as part of the URI.
char* FormatAddress(char* out, const char* end, sip_String displayName, const sip_Uri* address) {
  if (displayName.length) {
    out = Put(out, end, "\"");
    out = Put(out, end, displayName);
    out = Put(out, end, "\" ");
  }
  out = Put(out, end, "<");
  // sip_UriFormat is called directly and not through Put, so the null position has to be caught
  // here.
  out = out ? sip_UriFormat(address, out, end) : nullptr;
  return Put(out, end, ">");
}

char* FormatNameAddr(const sip_HeaderBase* record, char* out, const char* end, bool compact) {
  const auto* n = reinterpret_cast<const sip_NameAddr*>(record);
  out = PutName(out, end, n->row, compact);
  out = FormatAddress(out, end, n->displayName, &n->address);
  if (n->tag.length) {
    out = Put(out, end, ";tag=");
    out = Put(out, end, n->tag);
  }
  // An expiry of 0 must reach the wire, because in SIP it asks for a contact to be removed; hence
  // -1 stands for absent.
  if (n->expires != -1) {
    out = Put(out, end, ";expires=");
    out = PutDecimal(out, end, uint32_t(n->expires));
  }
  return Put(out, end, "\r\n");
}

char* FormatRoute(const sip_HeaderBase* record, char* out, const char* end, bool compact) {
  const auto* r = reinterpret_cast<const sip_Route*>(record);
  out = PutName(out, end, r->row, compact);
  out = FormatAddress(out, end, r->displayName, &r->address);
  return Put(out, end, "\r\n");
}

// Writes, for example, "CSeq: 1 INVITE". A method that sip_MethodFormat cannot write makes the
// position null, and with it the whole header ring fails.
char* FormatCSeq(const sip_HeaderBase* record, char* out, const char* end, bool compact) {
  const auto* c = reinterpret_cast<const sip_CSeq*>(record);
  out = PutName(out, end, sip_HeaderRow(kRowCSeq), compact);
  out = PutDecimal(out, end, c->number);
  out = Put(out, end, " ");
  out = out ? sip_MethodFormat(&c->method, out, end) : nullptr;
  return Put(out, end, "\r\n");
}

char* FormatReplaces(const sip_HeaderBase* record, char* out, const char* end, bool compact) {
  const auto* r = reinterpret_cast<const sip_Replaces*>(record);
  out = PutName(out, end, sip_HeaderRow(kRowReplaces), compact);
  out = Put(out, end, r->callId);
  if (r->toTag.length) {
    out = Put(out, end, ";to-tag=");
    out = Put(out, end, r->toTag);
  }
  if (r->fromTag.length) {
    out = Put(out, end, ";from-tag=");
    out = Put(out, end, r->fromTag);
  }
  if (r->earlyOnly) out = Put(out, end, ";early-only");
  return Put(out, end, "\r\n");
}

// Each written parameter ends in a comma and a space, so something must always follow the last
// one. An empty value returns the position as it came, which also preserves an earlier failure.
char* PutDigestParam(char* out, const char* end, const char* name, sip_String value) {
  if (!value.length) return out;
  out = Put(out, end, name);
  out = Put(out, end, "=\"");
  out = Put(out, end, value);
  return Put(out, end, "\", ");
}

}  // namespace

// Falls back to the full name when the row has no compact form. The row itself must not be null.
sip_String sip_HeaderRowName(const sip_HeaderName* row, bool compact) {
  if (compact && row->compact) return {row->compact, row->compactLength};
  return {row->name, row->length};
}

// The search starts at 1 to pass over the placeholder entry. A name not in the table gives
// kSipMethodOther, so the result is never 0, the value sip_CSeqInit uses for a method not yet set.
int sip_MethodIndex(sip_String name) {
  for (int i = 1; i <= kSipMethodCount; ++i)
    if (sip_StringCompare(name, MethodTable[i]) == 0) return i;
  return kSipMethodOther;
}

// The name refers to the static table, so no pool storage is needed. An index outside 1 to 11
// leaves the name empty, and such a method cannot be written until its text is set.
void sip_MethodSet(sip_Method* method, int index) {
  method->index = index;
  method->name = index >= 1 && index <= kSipMethodCount ? MethodTable[index] : sip_StringEmpty();
}

// Keeps the received text beside the index, so that a method outside the table can still be
// written back.
void sip_MethodDecode(sip_Method* method, const ParseNode* node) {
  method->name = sip_NodeText(node);
  method->index = sip_MethodIndex(method->name);
}

// The text wins over the index: changing only the index of a method that has a name does not
// change what is written.
char* sip_MethodFormat(const sip_Method* method, char* out, const char* end) {
  if (method->name.length) return sip_StringCopyOut(out, end, method->name);
  if (method->index >= 1 && method->index <= kSipMethodCount)
    return sip_StringCopyOut(out, end, MethodTable[method->index]);
  return nullptr;  // another method without its text cannot be written
}

// Starts behind the head, so the head's own format operation is not called. An empty ring returns
// the position unchanged, which counts as success; null means that a record failed, and text
// written before it may remain in the buffer.
char* sip_FormatHeaderRing(const sip_Ring* ring, char* out, const char* end, bool compact) {
  for (const sip_Ring* p = ring->next; p != ring && out; p = p->next) {
    const auto* record = reinterpret_cast<const sip_HeaderBase*>(p);
    out = record->format(record, out, end, compact);
  }
  return out;
}

// Returns the position instead of null, because null would tell sip_FormatHeaderRing to stop.
char* sip_FormatNothing(const sip_HeaderBase*, char* out, const char*, bool) { return out; }

// The parameters come out as a comma-separated list, such as username="u", realm="r", and so on.
// The fixed algorithm at the end has no comma after it and closes the list whichever parameters
// were empty.
char* sip_FormatDigest(const sip_HeaderBase* record, char* out, const char* end, bool compact) {
  const auto* c = reinterpret_cast<const sip_Credentials*>(record);
  out = PutName(out, end, c->row, compact);
  out = Put(out, end, "Digest ");
  out = PutDigestParam(out, end, "username", c->userName);
  out = PutDigestParam(out, end, "realm", c->realm);
  out = PutDigestParam(out, end, "nonce", c->nonce);
  out = PutDigestParam(out, end, "uri", c->uri);
  out = PutDigestParam(out, end, "response", c->response);
  out = PutDigestParam(out, end, "opaque", c->opaque);
  if (c->qop.length) {
    // qop and nc are tokens, not quoted strings.
    out = Put(out, end, "qop=");
    out = Put(out, end, c->qop);
    // qop was written without a separator, so the comma behind it travels in this parameter's
    // name: qop=auth, cnonce="x". cnonce therefore has to be set whenever qop is.
    out = PutDigestParam(out, end, ", cnonce", c->cnonce);
    char nc[12];
    // Digest wants the count as exactly eight lower-case hex digits. The highest four bits go
    // first: a count of 26 gives "0000001a". No terminator is stored, which is why the length 8 is
    // passed below.
    for (int i = 7; i >= 0; --i) nc[7 - i] = "0123456789abcdef"[(c->nonceCount >> (4 * i)) & 0xF];
    out = Put(out, end, "nc=");
    out = Put(out, end, sip_StringSet(nc, 8));
    out = Put(out, end, ", ");
  }
  return Put(out, end, "algorithm=MD5\r\n");
}

// With row null, FormatHeader uses the name field; set row for a header the table knows.
void sip_HeaderInit(sip_Header* header) {
  sip_RingInit(&header->base.ring);
  header->base.format = FormatHeader;
  header->row = nullptr;
  header->name = header->value = sip_StringEmpty();
}

// The decoder sets only the fields it finds, so these values are what a missing parameter looks
// like afterwards. rport cannot start at 0, since that means the parameter is present without a
// value.
void sip_ViaInit(sip_Via* via) {
  sip_RingInit(&via->base.ring);
  via->base.format = FormatVia;
  via->host = via->transport = via->branch = via->maddr = via->received = sip_StringEmpty();
  via->port = 0;
  via->hostIsNumeric = 0;
  via->rport = -1;
  via->ttl = -1;
}

void sip_NameAddrInit(sip_NameAddr* nameAddr, const sip_HeaderName* row) {
  sip_RingInit(&nameAddr->base.ring);
  nameAddr->base.format = FormatNameAddr;
  nameAddr->row = row;
  nameAddr->displayName = nameAddr->tag = sip_StringEmpty();
  sip_UriClear(&nameAddr->address);
  nameAddr->expires = -1;
}

void sip_RouteInit(sip_Route* route, const sip_HeaderName* row) {
  sip_RingInit(&route->base.ring);
  route->base.format = FormatRoute;
  route->row = row;
  route->displayName = sip_StringEmpty();
  sip_UriClear(&route->address);
}

// Index 0 is no method, so sip_MethodFormat refuses the record until a method has been set.
void sip_CSeqInit(sip_CSeq* cseq) {
  sip_RingInit(&cseq->base.ring);
  cseq->base.format = FormatCSeq;
  cseq->method.index = 0;
  cseq->method.name = sip_StringEmpty();
  cseq->number = 0;
}

void sip_ReplacesInit(sip_Replaces* replaces) {
  sip_RingInit(&replaces->base.ring);
  replaces->base.format = FormatReplaces;
  replaces->callId = replaces->toTag = replaces->fromTag = sip_StringEmpty();
  replaces->earlyOnly = 0;
}

// qopAuth is state for the caller only; sip_FormatDigest does not write it and looks at the qop
// string alone.
void sip_CredentialsInit(sip_Credentials* credentials, const sip_HeaderName* row) {
  sip_RingInit(&credentials->base.ring);
  credentials->base.format = sip_FormatDigest;
  credentials->row = row;
  credentials->realm = credentials->nonce = credentials->userName = credentials->uri = credentials->response =
      sip_StringEmpty();
  credentials->opaque = credentials->qop = credentials->cnonce = sip_StringEmpty();
  credentials->nonceCount = 0;
  credentials->qopAuth = 0;
}

// This and the Create functions below return null when the pool gives no storage, and otherwise a
// record that is ready to be filled and linked.
sip_Header* sip_HeaderCreate(sip_Pool* pool) {
  auto* h = Alloc<sip_Header>(pool);
  if (h) sip_HeaderInit(h);
  return h;
}
sip_Via* sip_ViaCreate(sip_Pool* pool) {
  auto* v = Alloc<sip_Via>(pool);
  if (v) sip_ViaInit(v);
  return v;
}
sip_NameAddr* sip_NameAddrCreate(sip_Pool* pool, const sip_HeaderName* row) {
  auto* n = Alloc<sip_NameAddr>(pool);
  if (n) sip_NameAddrInit(n, row);
  return n;
}
sip_Route* sip_RouteCreate(sip_Pool* pool, const sip_HeaderName* row) {
  auto* r = Alloc<sip_Route>(pool);
  if (r) sip_RouteInit(r, row);
  return r;
}
sip_Replaces* sip_ReplacesCreate(sip_Pool* pool) {
  auto* r = Alloc<sip_Replaces>(pool);
  if (r) sip_ReplacesInit(r);
  return r;
}
sip_Credentials* sip_CredentialsCreate(sip_Pool* pool, const sip_HeaderName* row) {
  auto* c = Alloc<sip_Credentials>(pool);
  if (c) sip_CredentialsInit(c, row);
  return c;
}

// If the URI cannot be copied the caller gets null, and the record already allocated is not
// returned to the pool here.
sip_Route* sip_RouteFromUri(sip_Pool* pool, const sip_HeaderName* row, const sip_Uri* uri) {
  sip_Route* route = sip_RouteCreate(pool, row);
  if (!route || !sip_UriCopy(&route->address, pool, uri)) return nullptr;
  return route;
}

// Expects an initialised record, because it overwrites only what the node contains. It takes no
// pool and so has no failure to report; a repeated parameter leaves the last value.
void sip_ViaDecode(sip_Via* via, const ParseNode* viaParm) {
  const SipRules& r = sip_Rules();
  if (!viaParm || AbnfNodeRule(viaParm) != r.viaParm) return;
  for (const ParseNode* c = viaParm->child; c; c = c->next) {
    const uint32_t rule = AbnfNodeRule(c);
    if (rule == r.transport) {
      via->transport = sip_NodeText(c);
    } else if (rule == r.sentBy) {
      const ParseNode* host = c->child;
      // The host is taken to be the first child of the sent-by node. Only the IPv4 rule marks it
      // as numeric, so any other form counts as not numeric.
      via->host = sip_NodeText(host);
      via->hostIsNumeric = host && AbnfNodeRule(host) == r.ipv4;
      if (const ParseNode* port = ChildOf(c, r.port)) via->port = sip_DecimalSaturatingSigned(sip_NodeText(port));
    } else if (rule == r.viaBranch) {
      via->branch = sip_NodeText(c);
    } else if (rule == r.viaReceived) {
      via->received = sip_NodeText(c);
    } else if (rule == r.viaMaddr) {
      via->maddr = sip_NodeText(c);
    } else if (rule == r.viaTtl) {
      via->ttl = sip_DecimalSaturatingSigned(sip_NodeText(c));
    } else if (rule == r.viaExtension) {
      // rport has no rule of its own here and arrives as a generic extension. A bare ";rport"
      // becomes 0 and ";rport=5060" becomes 5060; other extensions are skipped.
      const ParseNode* param = ChildOf(c, r.genericParam);
      const ParseNode* name = ChildOf(param, r.genName);
      if (sip_NodeCompare(name, "rport", 5) != 0) continue;
      const ParseNode* value = ChildOf(param, r.genValue);
      via->rport = value ? sip_DecimalSaturatingSigned(sip_NodeText(value)) : 0;
    }
  }
}

// Fills an initialised record from the node's children in their order. A null node counts as
// success and changes nothing; false means that decoding the URI failed, though the remaining
// children were still read.
bool sip_NameAddrDecode(sip_NameAddr* nameAddr, sip_Pool* pool, const ParseNode* node) {
  const SipRules& r = sip_Rules();
  if (!node) return true;
  // The display name is captured (even empty) only in the form with angle
  // brackets; without them a tag parameter belongs to the header.
  const bool brackets = ChildOf(node, r.displayName) != nullptr;
  bool complete = true;
  for (const ParseNode* c = node->child; c; c = c->next) {
    const uint32_t rule = AbnfNodeRule(c);
    if (rule == r.sipUri || rule == r.sipsUri) {
      // The call stands left of && so that it runs even after an earlier failure, while that
      // failure is still kept in the result.
      complete = sip_UriDecode(&nameAddr->address, pool, c, brackets) && complete;
      if (brackets) continue;
      // In "sip:host;tag=abc" without brackets the parser attaches the tag to the URI, so it is
      // looked for among the URI's children. There a parameter is two neighbouring nodes, name
      // then value, and the value is accepted only if it is a token.
      for (const ParseNode* p = c->child; p; p = p->next) {
        if (AbnfNodeRule(p) != r.pname || sip_NodeCompare(p, "tag", 3) != 0) continue;
        if (p->next && AbnfNodeRule(p->next) == r.pvalue && sip_IsToken(sip_NodeText(p->next)))
          nameAddr->tag = sip_NodeText(p->next);
      }
    } else if (rule == r.displayName) {
      nameAddr->displayName = sip_NodeUnquoted(c);
    } else if (rule == r.deltaSeconds) {
      nameAddr->expires = sip_DecimalSaturatingSigned(sip_NodeText(c));
    } else if (rule == r.tagValue) {
      nameAddr->tag = sip_NodeText(c);
    } else if (rule == r.genericParam) {
      // A Contact has no tag rule of its own: a "tag" parameter after the
      // angle brackets is the one that stood bare after an address without
      // them (and that this record writes back there).
      const ParseNode* value = ChildOf(c, r.genValue);
      if (value && sip_NodeCompare(ChildOf(c, r.genName), "tag", 3) == 0) nameAddr->tag = sip_NodeText(value);
    }
  }
  return complete;
}

// Unlike sip_NameAddrDecode this always decodes the URI as bracketed, since SIP's grammar requires
// the angle brackets in Route and Record-Route.
bool sip_RouteDecode(sip_Route* route, sip_Pool* pool, const ParseNode* node) {
  const SipRules& r = sip_Rules();
  if (!node) return true;
  bool complete = true;
  for (const ParseNode* c = node->child; c; c = c->next) {
    const uint32_t rule = AbnfNodeRule(c);
    if (rule == r.sipUri || rule == r.sipsUri) {
      complete = sip_UriDecode(&route->address, pool, c, true) && complete;
    } else if (rule == r.displayName) {
      route->displayName = sip_NodeUnquoted(c);
    }
  }
  return complete;
}

// Strings are duplicated first and checked together at the end. On failure null is returned, and
// what was allocated so far is left to the pool.
sip_Via* sip_ViaCopy(sip_Pool* pool, const sip_Via* source) {
  sip_Via* via = sip_ViaCreate(pool);
  if (!via) return nullptr;
  via->host = sip_StringDup(pool, source->host);
  via->port = source->port;
  via->transport = sip_StringDup(pool, source->transport);
  via->hostIsNumeric = source->hostIsNumeric;
  via->branch = sip_StringDup(pool, source->branch);
  via->maddr = sip_StringDup(pool, source->maddr);
  via->received = sip_StringDup(pool, source->received);
  via->rport = source->rport;
  via->ttl = source->ttl;
  // A refused duplicate shows as a shorter string: "UDP" copied as length 0 is lost. An empty
  // source has equal lengths and passes.
  if (Lost(via->host, source->host) || Lost(via->transport, source->transport) ||
      Lost(via->branch, source->branch) || Lost(via->maddr, source->maddr) || Lost(via->received, source->received))
    return nullptr;
  return via;
}

// Inserting before the head appends, so the order of the Via headers, which SIP relies on for
// routing responses, is kept. Target must be initialised and must not be the source ring, or the
// walk would keep meeting its own copies. After false, the copies made so far remain linked in
// target.
bool sip_ViaCopyList(sip_Ring* target, sip_Pool* pool, const sip_Ring* source) {
  for (const sip_Ring* p = source->next; p != source; p = p->next) {
    sip_Via* via = sip_ViaCopy(pool, reinterpret_cast<const sip_Via*>(p));
    if (!via) return false;
    sip_RingInsertBefore(target, &via->base.ring);
  }
  return true;
}

// The row pointer is shared and not copied, so it has to outlive both records, as the rows of
// HeaderNameTable do.
sip_NameAddr* sip_NameAddrCopy(sip_Pool* pool, const sip_NameAddr* source) {
  sip_NameAddr* n = sip_NameAddrCreate(pool, source->row);
  if (!n) return nullptr;
  n->displayName = sip_StringDup(pool, source->displayName);
  n->tag = sip_StringDup(pool, source->tag);
  n->expires = source->expires;
  if (!sip_UriCopy(&n->address, pool, &source->address) || Lost(n->displayName, source->displayName) ||
      Lost(n->tag, source->tag))
    return nullptr;
  return n;
}

sip_Route* sip_RouteCopy(sip_Pool* pool, const sip_Route* source) {
  sip_Route* r = sip_RouteCreate(pool, source->row);
  if (!r) return nullptr;
  r->displayName = sip_StringDup(pool, source->displayName);
  if (!sip_UriCopy(&r->address, pool, &source->address) || Lost(r->displayName, source->displayName))
    return nullptr;
  return r;
}

// Appends behind whatever target already holds, with the same conditions and the same partial
// result on failure as sip_ViaCopyList.
bool sip_RouteCopyList(sip_Ring* target, sip_Pool* pool, const sip_Ring* source) {
  for (const sip_Ring* p = source->next; p != source; p = p->next) {
    sip_Route* route = sip_RouteCopy(pool, reinterpret_cast<const sip_Route*>(p));
    if (!route) return false;
    sip_RingInsertBefore(target, &route->base.ring);
  }
  return true;
}

// Fills a record the caller has already initialised: the ring node and format operation of target
// are left alone, so it may already be linked.
void sip_CSeqCopy(sip_CSeq* target, sip_Pool* pool, const sip_CSeq* source) {
  target->number = source->number;
  target->method.index = source->method.index;
  target->method.name = sip_StringDup(pool, source->method.name);
}

}  // namespace morvane
