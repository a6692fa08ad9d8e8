#include "morvane/sip/sip_session.h"

#include <cstdio>
#include <cstring>

#include "morvane/sip/sip_connection.h"
#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_digest.h"
#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_random.h"
#include "morvane/sip/sip_sdp.h"
#include "morvane/sip/sip_socket.h"
#include "morvane/sip/sip_transaction.h"
#include "morvane/sip/sip_transport.h"

namespace morvane {

namespace {

// ---- The global session table and list ----

sip_Lock g_lock = nullptr;
sip_Hash g_table;
sip_Ring g_sessions;
bool g_started = false;

struct GlobalLock {
  GlobalLock() { sip_LockAcquire(g_lock); }
  ~GlobalLock() { sip_LockRelease(g_lock); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};

// A session operation: one reference and the session's lock for its time.
struct SessionUse {
  sip_Session* s;
  explicit SessionUse(sip_Session* session) : s(session) {
    sip_SessionAddRef(s);
    sip_LockAcquire(s->lock);
  }
  ~SessionUse() {
    sip_LockRelease(s->lock);
    sip_SessionRelease(s);
  }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
};

// Builds Call-ID '$' kind tag; 0 when it does not fit.
size_t MakeKey(char* out, sip_String callId, char kind, sip_String tag) {
  const size_t length = callId.length + 2 + tag.length;
  if (length > kSipSessionKeyMax) return 0;
  if (callId.length) std::memcpy(out, callId.data, callId.length);
  out[callId.length] = '$';
  out[callId.length + 1] = kind;
  if (tag.length) std::memcpy(out + callId.length + 2, tag.data, tag.length);
  return length;
}

void Hold(sip_Message** slot, sip_Message* m) {
  if (m) sip_ObjectAddRef(&m->object);
  if (*slot) sip_ObjectRelease(&(*slot)->object);
  *slot = m;
}

sip_String Text(const char* text) { return sip_StringSet(text, std::strlen(text)); }

bool IsMethod(const sip_Method& method, int index) { return method.index == index; }

int32_t Status(const sip_Message* m) { return m->start.statusCode; }

sip_String DecimalText(sip_Pool* pool, uint32_t value) {
  char text[12];
  const int n = sip_FormatDecimal(text, value);
  return sip_PoolStrdup(pool, text, size_t(n));
}

sip_NameAddr* CopyAs(sip_Pool* pool, const sip_NameAddr* source, sip_HeaderRowIndex row) {
  if (!source) return nullptr;
  sip_NameAddr* copy = sip_NameAddrCopy(pool, source);
  if (copy) copy->row = sip_HeaderRow(row);
  return copy;
}

bool AddContact(sip_Message* m, const sip_NameAddr* contact) {
  sip_NameAddr* copy = CopyAs(&m->pool, contact, kRowContact);
  if (!copy) return false;
  sip_RingInsertBefore(&m->contact, &copy->base.ring);
  return true;
}

void BindSocket(sip_Message* m, sip_Socket* socket) {
  if (!socket || m->socket) return;
  sip_SocketAddRef(socket);
  m->socket = &socket->object;
}

bool IsAcceptedState(uint32_t state) {
  return state == kSessionAccepted || state == kSessionReplaceAccepted || state == kSessionRemoteResumeAccepted ||
         state == kSessionRemoteHoldAccepted || state == kSessionReplaceRetrieveAccepted;
}

void Terminate(sip_Session* s, sip_Message* message) {
  s->state = kSessionTerminated;
  sip_ConnectionOnDisconnect(s, message);
  sip_SessionDestroy(s);
}

// Sends a made response through its request's server transaction.
bool SendMade(sip_Message* response) {
  if (!response) return false;
  sip_ObjectAddRef(&response->object);
  const bool sent = sip_TransactionSendResponse(response);
  sip_ObjectRelease(&response->object);
  return sent;
}

// A 200 with the SDP answer of the given direction, kept as the pending
// 2xx and retransmitted until its ACK. False when it could not be made (no
// RTP port, no memory): the request is then answered 500.
bool AnswerWith2xx(sip_Session* s, sip_Message* request, uint32_t direction) {
  sip_Message* ok = sip_SessionCreateResponse(s, request, 200);
  if (ok) sip_ObjectAddRef(&ok->object);
  const bool made = ok && sip_SessionBuildSDP(s, ok, direction);
  if (made) {
    Hold(&s->pending2xx, ok);
    sip_TransactionSendResponse(ok);
    s->interval2xx = kSip2xxFirstMs;
    s->total2xx = 0;
    sip_TimerStart(&s->timer2xx, s->interval2xx);
  } else {
    sip_SessionSendResponse(s, request, 500);
  }
  if (ok) sip_ObjectRelease(&ok->object);
  return made;
}

// The ACK of a 2xx (RFC 3261 13.2.2.4): in the dialog, the INVITE's CSeq
// number, the dialog's route set and a branch of its own; it is kept and
// sent again for every retransmission of the 2xx.
void SendAck(sip_Session* s, sip_Dialog* dialog, const sip_Message* response) {
  sip_Message* ack = sip_SessionSendRequest(s, dialog, kMethodAck, int32_t(response->cseq.number));
  if (!ack) return;
  sip_ObjectAddRef(&ack->object);
  Hold(&s->ack, ack);
  sip_TransactionCreateClient(ack, nullptr, nullptr);
  sip_ObjectRelease(&ack->object);
}

void ResendAck(sip_Session* s) {
  if (s->ack) sip_TransportSend(s->ack);
}

// A new INVITE in the session's dialog carrying an offer (hold, retrieve).
bool StartReinvite(sip_Session* s, uint32_t direction) {
  sip_Message* invite = sip_SessionSendRequest(s, s->dialog, kMethodInvite, s->localCSeq);
  if (!invite) return false;
  sip_ObjectAddRef(&invite->object);
  bool ok = sip_SessionBuildSDP(s, invite, direction);
  if (ok) {
    ++s->localCSeq;
    Hold(&s->currentRequest, invite);
    ok = sip_TransactionCreateClient(invite, sip_SessionTransactionResponse, nullptr);
  }
  sip_ObjectRelease(&invite->object);
  return ok;
}

void SendCancel(sip_Session* s) {
  sip_Message* invite = s->currentRequest;
  if (!invite) return;
  sip_Message* cancel = sip_SessionSendRequest(s, nullptr, kMethodCancel, int32_t(invite->cseq.number));
  if (!cancel) return;
  sip_ObjectAddRef(&cancel->object);
  // Its branch is the INVITE's, so the peer finds what it cancels.
  sip_ViaCopyList(&cancel->via, &cancel->pool, &invite->via);
  Hold(&s->currentRequest, cancel);
  sip_TransactionCreateClient(cancel, sip_SessionTransactionResponse, nullptr);
  sip_ObjectRelease(&cancel->object);
}

bool SameText(sip_String a, sip_String b) {
  if (a.length != b.length) return false;
  for (size_t i = 0; i < a.length; ++i)
    if (CaseFoldTable[uint8_t(a.data[i])] != CaseFoldTable[uint8_t(b.data[i])]) return false;
  return true;
}

// The line's credentials are for its own domain: the call a peer's REFER
// places answers a challenge with them only when it goes to that domain or
// through the line's outbound proxy, never to whatever host a REFER names.
bool CredentialsGoTo(const sip_UserAgent* ua, const sip_Message* request) {
  return ua->proxySet || (ua->domain.length && SameText(request->requestUri.host, ua->domain));
}

// 401 or 407: the request goes again with credentials, once. A second
// challenge (whatever its nonce) means they were refused: false, and the
// response counts as the request's failure.
bool AnswerChallenge(sip_Session* s, sip_Message* response) {
  sip_Message* request = s->currentRequest;
  if (!request || request->cseq.number != response->cseq.number) return false;
  if (s->placedForRefer && !CredentialsGoTo(s->userAgent, request)) return false;
  if (s->credentialsCSeq != 0 && uint32_t(s->credentialsCSeq) == response->cseq.number) return false;
  request->cseq.number = uint32_t(s->localCSeq++);
  if (!sip_RingIsEmpty(&request->via)) reinterpret_cast<sip_Via*>(request->via.next)->branch = sip_StringEmpty();
  if (!sip_DigestResponse(s->userAgent, request, response)) return false;
  s->credentialsCSeq = int32_t(request->cseq.number);
  sip_TransactionCreateClient(request, sip_SessionTransactionResponse, nullptr);
  return true;
}

void TakeDialog(sip_Session* s, sip_Dialog* dialog) {
  if (!dialog || s->dialog == dialog) return;
  sip_ObjectAddRef(&dialog->object);
  if (s->dialog) sip_ObjectRelease(&s->dialog->object);
  s->dialog = dialog;
}

// A 2xx that answers the session's INVITE: the call stands when its SDP is
// taken, else it is cleared with 415.
void Connected2xx(sip_Session* s, sip_Dialog* dialog, sip_Message* response) {
  s->state = kSessionConnected;
  TakeDialog(s, dialog);
  SendAck(s, dialog, response);
  if (sip_SessionProcessSDP(s, response->body)) {
    s->lastMediaTime = sip_GetTickCount();
    sip_ConnectionOnConnected(s, response);
  } else {
    sip_SessionHangupReq(s, 415);
  }
}

void OnProceeding(sip_Session* s, sip_Dialog* dialog, sip_Message* r, int32_t status) {
  if (status < 200) {
    sip_ConnectionOnInfo(s, r, kInfoProgress);
    if (r->body.length) sip_SessionProcessSDP(s, r->body);
  } else if (status < 300) {
    Connected2xx(s, dialog, r);
  } else {
    Terminate(s, r);
  }
}

// ---- Transfer ----

// A request in the session's dialog with the next local CSeq, filled by
// `fill`, made the current request and sent in a client transaction.
template <typename Fill>
bool StartInDialog(sip_Session* s, int method, Fill fill) {
  if (!s->dialog) return false;
  sip_Message* m = sip_SessionSendRequest(s, s->dialog, method, s->localCSeq);
  if (!m) return false;
  sip_ObjectAddRef(&m->object);
  bool ok = fill(m);
  if (ok) {
    ++s->localCSeq;
    Hold(&s->currentRequest, m);
    ok = sip_TransactionCreateClient(m, sip_SessionTransactionResponse, nullptr);
  }
  sip_ObjectRelease(&m->object);
  return ok;
}

// NOTIFY of the refer event: the status line of the new call as sipfrag.
// The subscription the REFER made ends with a final status.
bool SendNotify(sip_Session* s, int32_t status) {
  return StartInDialog(s, kMethodNotify, [&](sip_Message* m) {
    const char* reason = sip_StatusReason(status);
    if (!reason) reason = "Unknown";
    char frag[64];
    const int n = std::snprintf(frag, sizeof frag, "SIP/2.0 %d %s\r\n", int(status), reason);
    if (n <= 0 || size_t(n) >= sizeof frag) return false;
    m->body = sip_PoolStrdup(&m->pool, frag, size_t(n));
    m->contentType = Text("message/sipfrag;version=2.0");
    const char* state = status < 200 ? "active;expires=60" : "terminated;reason=noresource";
    return m->body.length == size_t(n) && sip_MessageAddHeader(m, Text("Event"), Text("refer")) &&
           sip_MessageAddHeader(m, Text("Subscription-State"), Text(state));
  });
}

// Ends the link of a transfer pair; both references go.
void Unlink(sip_Session* s) {
  sip_Session* other = s->linked;
  if (!other) return;
  s->linked = nullptr;
  if (other->linked == s) {
    other->linked = nullptr;
    sip_SessionRelease(s);
  }
  sip_SessionRelease(other);
}

// The final answer to the INVITE a received REFER placed. A 2xx whose SDP
// is taken takes over the call layer's connection from the REFER's session
// and clears that call with BYE; any failure is told to the transferor by
// NOTIFY with its status.
void TransferAnswered(sip_Session* s, sip_Dialog* dialog, sip_Message* r, int32_t status) {
  sip_Session* partner = s->linked;
  sip_SessionAddRef(partner);
  if (status >= 300) {
    if (partner) {
      sip_LockAcquire(partner->lock);
      if (!partner->destroyed) SendNotify(partner, status);
      sip_LockRelease(partner->lock);
      Unlink(s);
    }
    sip_SessionRelease(partner);
    // A connection that a BYE moved here hears the end of its call.
    Terminate(s, r);
    return;
  }
  s->state = kSessionConnected;
  TakeDialog(s, dialog);
  SendAck(s, dialog, r);
  const bool media = sip_SessionProcessSDP(s, r->body);
  if (media) s->lastMediaTime = sip_GetTickCount();
  if (partner) {
    sip_LockAcquire(partner->lock);
    if (media && partner->connection) sip_ConnectionSetSession(partner->connection, s);
    if (!partner->destroyed) SendNotify(partner, media ? 200 : 415);
    sip_LockRelease(partner->lock);
    Unlink(s);
    if (media) sip_SessionHangupReq(partner, 200);
  }
  sip_SessionRelease(partner);
  // Not taken, or no call layer left to carry the call: it is cleared.
  if (!media) {
    sip_SessionHangupReq(s, 415);
  } else if (!s->connection) {
    sip_SessionHangupReq(s, 200);
  }
}

// Escapes a Replaces value for the headers part of a URI: everything but
// the unreserved characters, so that no Call-ID or tag can end the URI,
// the header or the angle brackets early.
char* Escape(char* out, const char* end, sip_String text) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.length; ++i) {
    const auto c = uint8_t(text.data[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("-_.!~*'()", c) != nullptr;
    if (plain && c != 0) {
      if (out >= end) return nullptr;
      *out++ = char(c);
      continue;
    }
    if (end - out < 3) return nullptr;
    *out++ = '%';
    *out++ = kHex[c >> 4];
    *out++ = kHex[c & 15];
  }
  return out;
}

char* Put(char* out, const char* end, const char* text) {
  return out ? sip_StringCopyOut(out, end, text, std::strlen(text)) : nullptr;
}

// "<target?Replaces=callid%3bto-tag%3d...%3bfrom-tag%3d...>" of the other
// call; its length, or 0 when it does not fit `room`.
size_t ReferToText(const sip_Session* other, char* text, size_t room) {
  const sip_Dialog* d = other->dialog;
  if (!d || !other->localParty || !d->remoteParty) return 0;
  const sip_NameAddr* target = d->remoteTarget ? d->remoteTarget : d->remoteParty;
  const char* end = text + room;
  char* out = Put(text, end, "<");
  out = out ? sip_UriFormat(&target->address, out, end) : nullptr;
  out = Put(out, end, "?Replaces=");
  out = out ? Escape(out, end, other->callId) : nullptr;
  out = Put(out, end, "%3bto-tag%3d");
  out = out ? Escape(out, end, d->remoteParty->tag) : nullptr;
  out = Put(out, end, "%3bfrom-tag%3d");
  out = out ? Escape(out, end, other->localParty->tag) : nullptr;
  out = Put(out, end, ">");
  return out ? size_t(out - text) : 0;
}

// The first header of a name in its long or compact form.
const sip_Header* HeaderNamed(const sip_Message* m, const char* name, const char* compact) {
  for (sip_Ring* p = m->others.ring.next; p != &m->others.ring; p = p->next) {
    auto* h = reinterpret_cast<const sip_Header*>(p);
    if (SameText(h->name, Text(name)) || SameText(h->name, Text(compact))) return h;
  }
  return nullptr;
}

bool HasLineBreakOrNul(sip_String text) {
  for (size_t i = 0; i < text.length; ++i)
    if (text.data[i] == '\r' || text.data[i] == '\n' || text.data[i] == '\0') return true;
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %-unescapes a piece of a URI's headers part into the pool; false for a
// '%' without two hexadecimal digits or when the pool refused.
bool Unescape(sip_Pool* pool, const char* first, const char* end, sip_String* out) {
  const size_t length = size_t(end - first);
  char* text = static_cast<char*>(sip_PoolAlloc(pool, length + 1));
  if (!text) return false;
  size_t n = 0;
  for (const char* p = first; p < end; ++p) {
    if (*p != '%') {
      text[n++] = *p;
      continue;
    }
    if (end - p < 3) return false;
    const int high = HexValue(p[1]);
    const int low = HexValue(p[2]);
    if (high < 0 || low < 0) return false;
    text[n++] = char(high * 16 + low);
    p += 2;
  }
  text[n] = 0;
  *out = sip_StringSet(text, n);
  return true;
}

struct ReplacesParts {
  sip_String callId, toTag, fromTag;
  bool earlyOnly;
};

void CollectReplaces(const ParseNode* n, ReplacesParts* parts) {
  const SipRules& r = sip_Rules();
  for (; n; n = n->next) {
    const uint32_t rule = AbnfNodeRule(n);
    if (rule == r.callid && !parts->callId.length) {
      parts->callId = sip_NodeText(n);
    } else if (rule == r.toTag) {
      parts->toTag = sip_NodeText(n);
    } else if (rule == r.fromTag) {
      parts->fromTag = sip_NodeText(n);
    } else if (rule == r.earlyFlag) {
      parts->earlyOnly = true;
    } else {
      CollectReplaces(n->child, parts);
    }
  }
}

// Adds the Replaces a Refer-To's header value names; false when the value
// is no Replaces with Call-ID, to-tag and from-tag.
bool AddReplacesFrom(sip_Message* m, sip_String value) {
  const uint32_t rule = sip_Rules().hReplaces;
  AbnfMatcher matcher{};
  if (!rule || !value.length || !AbnfMatcherInit(&matcher, &SipGrammar, nullptr, kAbnfNodeCount)) return false;
  ParseNode* tree = nullptr;
  const int64_t matched = AbnfParseLength(&matcher, value.data, value.length, rule, &tree);
  ReplacesParts parts{sip_StringEmpty(), sip_StringEmpty(), sip_StringEmpty(), false};
  bool ok = matched == int64_t(value.length) && tree && !matcher.outOfNodes;
  if (ok) CollectReplaces(tree, &parts);
  ok = ok && parts.callId.length && parts.toTag.length && parts.fromTag.length &&
       sip_MessageAddReplaces(m, parts.callId, parts.toTag, parts.fromTag, parts.earlyOnly) != nullptr;
  AbnfMatcherFree(&matcher);
  return ok;
}

// The headers part of a Refer-To URI ("?name=value&..."): only Replaces is
// taken into the new INVITE (a peer must not plant other headers in a call
// the line places); every value is checked whether taken or not.
bool TakeReferHeaders(sip_Message* m, const char* first, const char* end) {
  bool replaced = false;
  while (first < end) {
    const char* stop = static_cast<const char*>(std::memchr(first, '&', size_t(end - first)));
    if (!stop) stop = end;
    const char* eq = static_cast<const char*>(std::memchr(first, '=', size_t(stop - first)));
    sip_String name, value = sip_StringEmpty();
    if (!Unescape(&m->pool, first, eq ? eq : stop, &name)) return false;
    if (eq && !Unescape(&m->pool, eq + 1, stop, &value)) return false;
    if (HasLineBreakOrNul(name) || HasLineBreakOrNul(value)) return false;
    if (SameText(name, Text("Replaces"))) {
      if (replaced || !AddReplacesFrom(m, value)) return false;
      replaced = true;
    }
    first = stop + 1;
  }
  return true;
}

// The headers part of a URI's text: from the '?' after the host, or none.
// The user part may hold a '?' of its own, the host part never.
const char* HeadersPart(sip_String uri) {
  const char* p = uri.data;
  const char* end = uri.data + uri.length;
  if (const void* at = std::memchr(p, '@', uri.length)) p = static_cast<const char*>(at) + 1;
  const void* q = std::memchr(p, '?', size_t(end - p));
  return static_cast<const char*>(q);
}

const ParseNode* FindUriNode(const ParseNode* n) {
  const SipRules& r = sip_Rules();
  for (; n; n = n->next) {
    const uint32_t rule = AbnfNodeRule(n);
    if (rule == r.sipUri || rule == r.sipsUri) return n;
    if (const ParseNode* below = FindUriNode(n->child)) return below;
  }
  return nullptr;
}

void SessionFree(sip_Object* object) {
  auto* s = reinterpret_cast<sip_Session*>(object);
  sip_Trace(3, "%p: Destructing sip_Session", static_cast<void*>(s));
  sip_PoolFree(&s->pool);
  sip_LockDestroy(&s->lock);
  sip_Free(s);
}

}  // namespace

// ---- Module, table ----

void sip_SessionModuleInit() {
  if (g_started) return;
  sip_LockCreate(&g_lock);
  sip_HashInit(&g_table);
  sip_RingInit(&g_sessions);
  g_started = true;
}

void sip_SessionModuleExit() {
  if (!g_started) return;
  // Sessions still alive end here, without telling a call layer that is
  // going away as well.
  for (;;) {
    sip_Session* s = nullptr;
    {
      GlobalLock guard;
      if (!sip_RingIsEmpty(&g_sessions)) {
        s = reinterpret_cast<sip_Session*>(reinterpret_cast<char*>(g_sessions.next) - offsetof(sip_Session, link));
        sip_SessionAddRef(s);
      }
    }
    if (!s) break;
    sip_LockAcquire(s->lock);
    sip_Connection* c = s->connection;
    s->connection = nullptr;
    sip_SessionDestroy(s);
    sip_LockRelease(s->lock);
    sip_ConnectionRelease(c);  // the reference the call gave its session
    sip_SessionRelease(s);
  }
  sip_LockDestroy(&g_lock);
  g_started = false;
}

size_t sip_SessionCount() {
  if (!g_started) return 0;
  GlobalLock guard;
  size_t n = 0;
  for (sip_Ring* r = g_sessions.next; r != &g_sessions; r = r->next) ++n;
  return n;
}

bool sip_SessionEnterKey(sip_SessionKey* key, sip_String callId, char kind, sip_String tag) {
  GlobalLock guard;
  if (key->length != 0) {
    sip_HashRemove(&g_table, &key->node);
    key->length = 0;
  }
  const size_t length = MakeKey(key->text, callId, kind, tag);
  if (length == 0) return false;
  sip_HashNodeInit(&key->node);
  key->node.key = sip_StringSet(key->text, length);
  if (!sip_HashInsert(&g_table, &key->node)) return false;
  key->length = length;
  return true;
}

void sip_SessionRemoveKey(sip_SessionKey* key) {
  GlobalLock guard;
  if (key->length == 0) return;
  sip_HashRemove(&g_table, &key->node);
  key->length = 0;
}

sip_Session* sip_SessionFind(sip_String callId, char kind, sip_String tag) {
  char text[kSipSessionKeyMax];
  const size_t length = MakeKey(text, callId, kind, tag);
  if (length == 0 || !g_started) return nullptr;
  GlobalLock guard;
  sip_HashNode* node = sip_HashFind(&g_table, text, length);
  if (!node) return nullptr;
  auto* key = reinterpret_cast<sip_SessionKey*>(node);
  sip_Session* s = nullptr;
  // The node lies in one of the two keys of a session.
  auto* asLocal = reinterpret_cast<sip_Session*>(reinterpret_cast<char*>(key) - offsetof(sip_Session, localKey));
  auto* asRemote = reinterpret_cast<sip_Session*>(reinterpret_cast<char*>(key) - offsetof(sip_Session, remoteKey));
  s = kind == 'L' ? asLocal : asRemote;
  sip_SessionAddRef(s);
  return s;
}

// ---- Lifetime ----

void sip_SessionInitMedia(sip_Session* s, sip_UserAgent* ua) {
  s->state = kSessionIdle;
  s->userAgent = ua;
  s->localCSeq = 1;
  s->remoteDirection = kSipSendRecv;
  s->lastMediaTime = sip_GetTickCount();
  s->sdpSessionId = s->sdpVersion = sip_Random();
  rtp_SessionInit(&s->rtp);
  s->voiceFmtp = s->eventFmtp = s->silenceSupp = sip_StringEmpty();
  s->textStoreUsed = 0;
  std::memcpy(s->codecList, ua->codecList, sizeof s->codecList);
  std::memcpy(s->codecNumbers, ua->codecList, sizeof s->codecNumbers);
}

void sip_SessionCloseMedia(sip_Session* s) { rtp_Close(&s->rtp); }

sip_Session* sip_SessionCreate(sip_UserAgent* ua, sip_Connection* connection) {
  auto* s = static_cast<sip_Session*>(sip_Alloc(sizeof(sip_Session)));
  if (!s) return nullptr;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  if (!sip_LockCreate(&s->lock)) {
    sip_Free(s);
    return nullptr;
  }
  sip_ObjectInit(&s->object);
  s->object.destroy = SessionFree;
  sip_ObjectAddRef(&s->object);  // the session's own
  sip_PoolInit(&s->pool);
  sip_SessionInitMedia(s, ua);
  s->connection = connection;
  sip_HashInit(&s->dialogTable);
  sip_RingInit(&s->dialogs);
  sip_HashNodeInit(&s->localKey.node);
  sip_HashNodeInit(&s->remoteKey.node);
  sip_TimerInit(&s->timer2xx);
  sip_TimerSetup(&s->timer2xx, sip_SessionTimeout, s);
  sip_RingInit(&s->link);
  if (g_started) {
    GlobalLock guard;
    sip_RingInsertBefore(&g_sessions, &s->link);
  }
  sip_Trace(3, "%p: Constructing sip_Session", static_cast<void*>(s));
  return s;
}

void sip_SessionAddRef(sip_Session* s) {
  if (s) sip_ObjectAddRef(&s->object);
}

void sip_SessionRelease(sip_Session* s) {
  if (s) sip_ObjectRelease(&s->object);
}

void sip_SessionDestroy(sip_Session* s) {
  if (s->destroyed) return;
  s->destroyed = true;
  sip_Trace(3, "%p: sip_SessionDestroy, ref=%d", static_cast<void*>(s), s->object.refCount);
  s->state = kSessionTerminated;
  s->remoteDirection = kSipInactive;
  sip_TimerStop(&s->timer2xx);
  sip_SessionCloseMedia(s);  // also ends the STUN gate's requests
  if (s->stunPending) {
    s->stunPending = 0;
    Hold(&s->stunInvite, nullptr);
    sip_ObjectRelease(&s->object);  // the gate's
  }
  if (s->dialog) {
    sip_Dialog* d = s->dialog;
    s->dialog = nullptr;
    sip_ObjectRelease(&d->object);
  }
  while (!sip_RingIsEmpty(&s->dialogs)) {
    auto* d = reinterpret_cast<sip_Dialog*>(reinterpret_cast<char*>(s->dialogs.next) - offsetof(sip_Dialog, link));
    sip_DialogDestroy(d, s);
  }
  Hold(&s->currentRequest, nullptr);
  Hold(&s->pending2xx, nullptr);
  Hold(&s->ack, nullptr);
  if (s->linked) {
    // The partner forgets this session too: a transfer whose other half
    // is gone goes on (or ends) alone.
    sip_Session* other = s->linked;
    s->linked = nullptr;
    if (other->linked == s) {
      other->linked = nullptr;
      sip_SessionRelease(s);
    }
    sip_SessionRelease(other);
  }
  sip_SessionRemoveKey(&s->localKey);
  sip_SessionRemoveKey(&s->remoteKey);
  if (g_started) {
    GlobalLock guard;
    sip_RingRemove(&s->link);
  }
  sip_ObjectRelease(&s->object);
}

// ---- Messages ----

sip_String sip_MethodText(const sip_Method* method) {
  if (method->name.length) return method->name;
  if (method->index >= 1 && method->index <= kSipMethodCount) return MethodTable[method->index];
  return sip_StringEmpty();
}

sip_Message* sip_SessionSendRequest(sip_Session* s, sip_Dialog* dialog, int method, int32_t cseq) {
  const sip_Message* current = s->currentRequest;
  if (!dialog && !current) return nullptr;
  sip_Message* m = sip_MessageCreate(s->userAgent);
  if (!m) return nullptr;
  sip_Pool* pool = &m->pool;
  m->kind = kSipRequest;
  sip_MethodSet(&m->start.method, method);
  sip_MethodSet(&m->cseq.method, method);
  m->cseq.number = uint32_t(cseq);
  m->callId = sip_StringDup(pool, s->callId);
  m->from = CopyAs(pool, s->localParty, kRowFrom);
  bool ok = m->callId.length == s->callId.length && m->from && AddContact(m, s->localContact);
  if (dialog) {
    m->to = CopyAs(pool, dialog->remoteParty, kRowTo);
    const sip_NameAddr* target = dialog->remoteTarget ? dialog->remoteTarget : dialog->remoteParty;
    ok = ok && m->to && sip_UriCopy(&m->requestUri, pool, &target->address);
    ok = ok && sip_RouteCopyList(&m->route, pool, &dialog->routeSet);
    BindSocket(m, dialog->socket);
  } else {
    m->to = CopyAs(pool, current->to, kRowTo);
    ok = ok && m->to && sip_UriCopy(&m->requestUri, pool, &current->requestUri);
    ok = ok && sip_RouteCopyList(&m->route, pool, &current->route);
    sip_TransportFollow(m, current);
  }
  if (!ok) {
    sip_ObjectAddRef(&m->object);
    sip_ObjectRelease(&m->object);
    return nullptr;
  }
  return m;
}

bool sip_SessionStartRequest(sip_Session* s, sip_Dialog* dialog, int method) {
  sip_Message* m = sip_SessionSendRequest(s, dialog, method, s->localCSeq);
  if (!m) return false;
  ++s->localCSeq;
  sip_ObjectAddRef(&m->object);
  Hold(&s->currentRequest, m);
  const bool ok = sip_TransactionCreateClient(m, sip_SessionTransactionResponse, nullptr);
  sip_ObjectRelease(&m->object);
  return ok;
}

sip_Message* sip_SessionCreateResponse(sip_Session* s, sip_Message* request, int32_t status) {
  sip_Message* m = sip_MessageCreateResponse(request, status);
  if (!m) return nullptr;
  sip_RingInit(&m->route);  // a response carries no Route
  sip_NameAddr* to = s->localParty ? CopyAs(&m->pool, s->localParty, kRowTo) : nullptr;
  if (to) m->to = to;
  if (status > 100 && s->localContact) AddContact(m, s->localContact);
  return m;
}

bool sip_SessionSendResponse(sip_Session* s, sip_Message* request, int32_t status) {
  return SendMade(sip_SessionCreateResponse(s, request, status));
}

// ---- Requests of the call layer ----

namespace {

// The outgoing call's INVITE goes out (after the STUN gate, if any).
void PlaceCall(sip_Session* s, sip_Message* invite) {
  sip_UserAgent* ua = s->userAgent;
  char id[kSipRandomIdRoom + 1 + 256];
  size_t n = sip_RandomId(id);
  const sip_String host = ua->ownAddress.address.host;
  if (n != 0 && n + 1 + host.length <= sizeof id) {
    id[n++] = '@';
    if (host.length) std::memcpy(id + n, host.data, host.length);
    n += host.length;
  } else {
    n = 0;
  }
  s->callId = sip_PoolStrdup(&s->pool, id, n);
  const sip_String tag = DecimalText(&s->pool, sip_Random());
  s->state = s->placedForRefer ? kSessionTransferCalling : kSessionCalling;
  s->localParty = invite->from ? CopyAs(&s->pool, invite->from, kRowFrom) : nullptr;
  s->localContact = CopyAs(&s->pool, &ua->ownAddress, kRowContact);
  bool ok = s->callId.length && tag.length && s->localParty && s->localContact;
  if (ok) {
    s->localParty->tag = tag;
    s->localContact->address.user = s->localParty->address.user;
    ok = sip_SessionEnterKey(&s->localKey, s->callId, 'L', tag);
  }
  if (ok) {
    sip_Pool* pool = &invite->pool;
    invite->kind = kSipRequest;
    sip_MethodSet(&invite->start.method, kMethodInvite);
    sip_MethodSet(&invite->cseq.method, kMethodInvite);
    invite->cseq.number = uint32_t(s->localCSeq++);
    invite->callId = sip_StringDup(pool, s->callId);
    invite->from->tag = sip_StringDup(pool, tag);
    ok = invite->callId.length && invite->from->tag.length && AddContact(invite, s->localContact) &&
         sip_SessionBuildSDP(s, invite, kSipSendRecv);
  }
  if (ok) {
    Hold(&s->currentRequest, invite);
    s->credentialsCSeq = 0;
    ok = sip_TransactionCreateClient(invite, sip_SessionTransactionResponse, nullptr);
  }
  if (!ok) Terminate(s, nullptr);
}

// One STUN answer (or its end without one) of the gate; the session goes
// on once both sockets know their public address.
void StunGateDone(sip_UdpSocket*, void* user) {
  auto* s = static_cast<sip_Session*>(user);
  SessionUse use(s);
  if (s->stunPending == 0 || --s->stunPending != 0) return;
  sip_Message* invite = s->stunInvite;
  s->stunInvite = nullptr;
  if (!s->destroyed && s->stunNext) s->stunNext(s, invite);
  if (invite) sip_ObjectRelease(&invite->object);
  sip_SessionRelease(s);  // the gate's
}

}  // namespace

bool sip_SessionStunGate(sip_Session* s, sip_Message* invite, sip_SessionGateNext next) {
  sip_UserAgent* ua = s->userAgent;
  if (!ua->stunServer.length || s->rtp.open || s->stunPending || !rtp_Open(&s->rtp, ua)) return false;
  sip_ObjectAddRef(&invite->object);
  s->stunInvite = invite;
  s->stunNext = next;
  s->stunPending = 2;
  sip_SessionAddRef(s);  // the gate's, until both have answered
  const uint16_t port = uint16_t(ua->stunPort);
  sip_StunRequest(&s->rtp.rtp, ua->stunServer, port, StunGateDone, s);
  sip_StunRequest(&s->rtp.rtcp, ua->stunServer, port, StunGateDone, s);
  return true;
}

void sip_SessionConnectReq(sip_Session* s, sip_Message* invite) {
  SessionUse use(s);
  // With a STUN server the RTP and RTCP sockets learn their public address
  // first, so that the offer names it.
  if (!sip_SessionStunGate(s, invite, PlaceCall)) PlaceCall(s, invite);
}

void sip_SessionAlertReq(sip_Session* s) {
  SessionUse use(s);
  if (s->state != kSessionOffered || !s->currentRequest) return;
  sip_SessionSendResponse(s, s->currentRequest, 180);
  s->state = kSessionAlerting;
}

void sip_SessionAcceptReq(sip_Session* s) {
  SessionUse use(s);
  if ((s->state != kSessionOffered && s->state != kSessionAlerting) || !s->currentRequest) return;
  s->state = kSessionAccepted;
  if (!AnswerWith2xx(s, s->currentRequest, kSipSendRecv)) Terminate(s, nullptr);
}

void sip_SessionDeflectReq(sip_Session* s, const sip_NameAddr* target) {
  SessionUse use(s);
  if ((s->state != kSessionOffered && s->state != kSessionAlerting) || !s->currentRequest) return;
  s->state = kSessionTerminated;
  sip_Message* moved = sip_SessionCreateResponse(s, s->currentRequest, 302);
  if (moved) {
    sip_RingInit(&moved->contact);
    AddContact(moved, target);
    SendMade(moved);
  }
  sip_ConnectionOnDisconnect(s, nullptr);
  sip_SessionDestroy(s);
}

void sip_SessionHangupReq(sip_Session* s, int32_t status) {
  SessionUse use(s);
  sip_Trace(2, "%p: sip_SessionHangupReq called with status %d", static_cast<void*>(s), status);
  switch (s->state) {
    case kSessionIdle:
      Terminate(s, nullptr);
      break;
    case kSessionOffered:
    case kSessionAlerting:
      s->state = kSessionTerminated;
      // Only a final refusal ends an offered call: a 2xx would accept it,
      // and anything else is no status at all.
      if (status < 300 || status > 699) status = 480;
      if (s->currentRequest) sip_SessionSendResponse(s, s->currentRequest, status);
      Terminate(s, nullptr);
      break;
    case kSessionCalling:
    case kSessionHolding:
    case kSessionRetrieving:
      s->state = kSessionHangupPending;
      break;
    case kSessionProceeding:
      s->state = kSessionCancelling;
      SendCancel(s);
      break;
    case kSessionConnected:
    case kSessionHeld:
      s->state = kSessionByeSent;
      if (!sip_SessionStartRequest(s, s->dialog, kMethodBye)) Terminate(s, nullptr);
      break;
    case kSessionAccepted:
    case kSessionReplaceAccepted:
    case kSessionRemoteResumeAccepted:
    case kSessionRemoteHoldAccepted:
    case kSessionReplaceRetrieveAccepted:
      s->state = kSessionHangupAfterAck;
      break;
    default:
      break;
  }
}

void sip_SessionAbortReq(sip_Session* s, int32_t status) {
  SessionUse use(s);
  sip_ConnectionOnDisconnect(s, nullptr);
  sip_SessionHangupReq(s, status);
}

namespace {

// Hold or retrieve refused: 406 to an unanswered INVITE (its transaction
// sends it only while it waits) and the failure code.
void RefuseHoldChange(sip_Session* s, uint32_t code) {
  sip_Message* refusal = s->currentRequest ? sip_SessionCreateResponse(s, s->currentRequest, 406) : nullptr;
  if (refusal) sip_ObjectAddRef(&refusal->object);
  if (refusal) sip_TransactionSendResponse(refusal);
  sip_ConnectionOnInfo(s, refusal, code);
  if (refusal) sip_ObjectRelease(&refusal->object);
}

}  // namespace

void sip_SessionHoldReq(sip_Session* s) {
  SessionUse use(s);
  if (s->state == kSessionConnected && s->dialog && StartReinvite(s, kSipSendOnly)) {
    s->state = kSessionHolding;
    return;
  }
  RefuseHoldChange(s, kInfoHoldFailed);
}

void sip_SessionRetrieveReq(sip_Session* s) {
  SessionUse use(s);
  if (s->state == kSessionHeld && s->dialog && StartReinvite(s, kSipSendRecv)) {
    s->state = kSessionRetrieving;
    return;
  }
  RefuseHoldChange(s, kInfoRetrieveFailed);
}

void sip_SessionSendAudio(sip_Session* s, const int16_t* samples, size_t count) {
  SessionUse use(s);
  if (s->remoteDirection == kSipRecvOnly || s->remoteDirection == kSipSendRecv)
    rtp_SendAudio(&s->rtp, samples, count);
}

void sip_SessionReceiveAudio(sip_Session* s, int16_t* buffer, size_t count) {
  SessionUse use(s);
  if (s->remoteDirection != kSipSendOnly && s->remoteDirection != kSipSendRecv) {
    std::memset(buffer, 0, count * sizeof *buffer);
    return;
  }
  rtp_ReceiveAudio(&s->rtp, buffer, count);
  const uint32_t now = sip_GetTickCount();
  if (s->rtp.playout) {
    s->lastMediaTime = now;
    return;
  }
  if (now - s->lastMediaTime > kSipRtpTimeoutMs && s->state != kSessionTerminated && !s->destroyed) {
    sip_Trace(2, "%p: Abort due to RTP timeout %d %d", static_cast<void*>(s), int(now), int(s->lastMediaTime));
    sip_ConnectionOnDisconnect(s, nullptr);
    sip_SessionHangupReq(s, 408);
  }
}

// ---- Responses ----

void sip_SessionOnResponse(sip_Session* s, sip_Message* r) {
  const int32_t status = Status(r);
  if ((status == 401 || status == 407) && AnswerChallenge(s, r)) return;
  const sip_String tag = r->to && r->to->tag.length ? r->to->tag : Text("null");
  sip_Dialog* dialog = sip_DialogFind(s, tag);
  if (!dialog && status >= 200) dialog = sip_DialogFromResponse(s, r);
  const bool ofInvite = IsMethod(r->cseq.method, kMethodInvite);
  switch (s->state) {
    case kSessionCalling:
      if (status == 100) break;
      s->state = kSessionProceeding;
      OnProceeding(s, dialog, r, status);
      break;
    case kSessionProceeding:
      OnProceeding(s, dialog, r, status);
      break;
    case kSessionConnected:
    case kSessionHeld:
      if (IsMethod(r->cseq.method, kMethodRefer) && status >= 300 && s->referring) {
        // The peer refused the transfer itself: no NOTIFY will come.
        s->referring = false;
        sip_ConnectionOnInfo(s, r, kInfoTransferFailed);
        if (s->destroyed) break;
      }
      if (status == 408) {
        sip_SessionHangupReq(s, 489);
      } else if (status >= 200 && status < 300 && ofInvite) {
        ResendAck(s);
      }
      break;
    case kSessionHolding:
      if (status >= 200 && status < 300) {
        s->state = kSessionHeld;
        SendAck(s, dialog, r);
        sip_ConnectionOnInfo(s, r, kInfoHoldDone);
      } else if (status >= 300) {
        s->state = kSessionConnected;
        sip_ConnectionOnInfo(s, r, kInfoHoldFailed);
      }
      break;
    case kSessionRetrieving:
      if (status >= 200 && status < 300) {
        s->state = kSessionConnected;
        SendAck(s, dialog, r);
        sip_ConnectionOnInfo(s, r, kInfoRetrieveDone);
      } else if (status >= 300) {
        s->state = kSessionHeld;
        sip_ConnectionOnInfo(s, r, kInfoRetrieveFailed);
      }
      break;
    case kSessionHangupPending:
      if (status < 200) {
        s->state = kSessionCancelling;
        SendCancel(s);
      } else if (status < 300) {
        SendAck(s, dialog, r);
        s->state = kSessionByeSent;
        if (!sip_SessionStartRequest(s, dialog, kMethodBye)) Terminate(s, nullptr);
      } else {
        Terminate(s, nullptr);
      }
      break;
    case kSessionCancelling:
      if (IsMethod(r->cseq.method, kMethodCancel) && status >= 200) Terminate(s, nullptr);
      break;
    case kSessionByeSent:
      if (IsMethod(r->cseq.method, kMethodBye) && status >= 200) Terminate(s, nullptr);
      break;
    case kSessionTransferCalling:
      if (!ofInvite || status < 200) break;
      TransferAnswered(s, dialog, r, status);
      break;
    default:
      break;
  }
}

void sip_SessionTimeout(sip_Timer*, void* user) {
  auto* s = static_cast<sip_Session*>(user);
  SessionUse use(s);
  sip_Trace(3, "sip_SessionTimeout %p", static_cast<void*>(s));
  if (s->destroyed) return;
  if (!IsAcceptedState(s->state) && s->state != kSessionHangupAfterAck) return;
  s->total2xx += s->interval2xx;
  if (s->total2xx > kSip2xxLimitMs) {
    Terminate(s, nullptr);
    return;
  }
  if (s->interval2xx < kSip2xxMaxIntervalMs) s->interval2xx *= 2;
  if (s->pending2xx) sip_TransportSend(s->pending2xx);
  sip_TimerStart(&s->timer2xx, s->interval2xx);
}

// ---- Requests received ----

namespace {

// The state a replacing INVITE takes by the state of the call it replaces,
// and whether it is answered 200 at once; false for a call that cannot be
// taken over (clearing, not yet or no longer offered to the call layer).
bool ReplacingState(const sip_Session* old, sip_Session* s, bool* answer) {
  *answer = true;
  switch (old->state) {
    case kSessionOffered:
    case kSessionAlerting:
      // The call layer has not answered yet; it answers the new INVITE.
      s->state = old->state;
      *answer = false;
      return true;
    case kSessionAccepted:
      s->state = kSessionAccepted;
      return true;
    case kSessionConnected:
    case kSessionRemoteResumeAccepted:
    case kSessionRemoteHoldAccepted:
      s->state = s->remoteDirection == kSipSendRecv ? kSessionRemoteResumeAccepted : kSessionRemoteHoldAccepted;
      return true;
    case kSessionHolding:
    case kSessionHeld:
      s->state = kSessionReplaceAccepted;
      s->remoteDirection = old->remoteDirection;
      return true;
    case kSessionRetrieving:
      s->state = kSessionReplaceRetrieveAccepted;
      return true;
    default:
      return false;
  }
}

// An INVITE with Replaces: it takes over the call layer's connection of
// the call it names, and that call is cleared.
void ReplaceCall(sip_Session* s, sip_Message* r) {
  const auto* replaces = reinterpret_cast<const sip_Replaces*>(r->replaces.next);
  sip_Session* old = sip_SessionFindReplaced(replaces, s);
  if (!old) {
    s->state = kSessionTerminated;
    sip_SessionSendResponse(s, r, 481);
    sip_SessionDestroy(s);
    return;
  }
  bool answer = false;
  bool ok = old->connection && ReplacingState(old, s, &answer);
  if (!ok) {
    sip_SessionSendResponse(s, r, 500);
  } else if (answer) {
    ok = AnswerWith2xx(s, r, sip_SdpAnswerDirection(s->remoteDirection));
  } else {
    Hold(&s->currentRequest, r);
  }
  if (!ok) {
    sip_LockRelease(old->lock);
    sip_SessionRelease(old);
    s->state = kSessionTerminated;
    sip_SessionDestroy(s);
    return;
  }
  sip_ConnectionSetSession(old->connection, s);
  sip_LockRelease(old->lock);
  sip_SessionHangupReq(old, 488);
  sip_SessionRelease(old);
  sip_ConnectionOnInfo(s, r, kInfoReplaced);
}

}  // namespace

void sip_SessionOnInvite(sip_Session* s, sip_Dialog* dialog, sip_Message* r) {
  if (!s->dialog) {
    TakeDialog(s, dialog);
  } else if (s->dialog != dialog) {
    sip_SessionSendResponse(s, r, 482);
    sip_DialogDestroy(dialog, s);
    return;
  }
  if (s->state == kSessionIdle) {
    if (!sip_SessionProcessSDP(s, r->body)) {
      s->state = kSessionTerminated;
      sip_SessionSendResponse(s, r, 415);
      sip_SessionDestroy(s);
      return;
    }
    if (!sip_RingIsEmpty(&r->replaces)) {
      ReplaceCall(s, r);
      return;
    }
    s->state = kSessionOffered;
    Hold(&s->currentRequest, r);
    sip_ConnectionOnIncoming(s, r);
    // Nobody took the call: it is refused rather than left ringing.
    if (!s->destroyed && (s->state == kSessionOffered || s->state == kSessionAlerting) &&
        (!s->connection || !sip_ConnectionGetUser(s->connection)))
      sip_SessionHangupReq(s, 480);
    return;
  }
  if (IsAcceptedState(s->state)) {
    // A retransmission: its new transaction carries the 2xx again.
    if (s->pending2xx && !sip_TransactionSendResponse(s->pending2xx)) sip_TransportSend(s->pending2xx);
    sip_TimerStart(&s->timer2xx, s->interval2xx);
    return;
  }
  if (s->state == kSessionConnected || s->state == kSessionHeld) {
    sip_Trace(2, "Re-INVITE");
    if (!sip_SessionProcessSDP(s, r->body)) {
      sip_SessionSendResponse(s, r, 415);
      return;
    }
    const uint32_t before = s->state;
    s->state = s->remoteDirection == kSipSendRecv ? kSessionRemoteResumeAccepted : kSessionRemoteHoldAccepted;
    if (!AnswerWith2xx(s, r, sip_SdpAnswerDirection(s->remoteDirection))) s->state = before;
  }
}

void sip_SessionOnAck(sip_Session* s, sip_Dialog* dialog, sip_Message* r) {
  if (dialog != s->dialog) {
    sip_DialogDestroy(dialog, s);
    return;
  }
  sip_TimerStop(&s->timer2xx);
  Hold(&s->pending2xx, nullptr);
  // The remote key stays: a fork of the INVITE that comes after the ACK
  // must still find this call, not offer another.
  switch (s->state) {
    case kSessionAccepted:
      s->state = kSessionConnected;
      s->lastMediaTime = sip_GetTickCount();
      sip_ConnectionOnConnected(s, r);
      break;
    case kSessionReplaceAccepted:
      s->state = kSessionConnected;
      break;
    case kSessionRemoteResumeAccepted:
      s->state = kSessionConnected;
      sip_ConnectionOnInfo(s, r, kInfoRemoteResume);
      break;
    case kSessionRemoteHoldAccepted:
      s->state = kSessionConnected;
      sip_ConnectionOnInfo(s, r, kInfoRemoteHold);
      break;
    case kSessionReplaceRetrieveAccepted:
      s->state = kSessionConnected;
      sip_ConnectionOnInfo(s, r, kInfoRetrieveDone);
      break;
    case kSessionHangupAfterAck:
      s->state = kSessionByeSent;
      if (!sip_SessionStartRequest(s, s->dialog, kMethodBye)) Terminate(s, nullptr);
      break;
    default:
      break;
  }
}

namespace {

// A CANCEL of an incoming INVITE still at the STUN gate: the call was never
// offered, so it ends here and the call layer never hears of it.
bool CancelAtTheGate(sip_Session* s, sip_Message* r) {
  const sip_Message* invite = s->stunInvite;
  if (!s->stunPending || !invite || invite->kind != kSipRequest || invite->start.method.index != kMethodInvite ||
      invite->cseq.number != r->cseq.number)
    return false;
  sip_SessionSendResponse(s, r, 200);
  sip_Message* terminated = sip_SessionCreateResponse(s, s->stunInvite, 487);
  if (terminated) {
    sip_ObjectAddRef(&terminated->object);
    sip_TransactionSendResponse(terminated);
    sip_ObjectRelease(&terminated->object);
  }
  s->state = kSessionTerminated;
  sip_SessionDestroy(s);  // ends the gate and its STUN requests
  return true;
}

}  // namespace

void sip_SessionOnCancel(sip_Session* s, sip_Dialog* dialog, sip_Message* r) {
  if (CancelAtTheGate(s, r)) return;
  if (dialog != s->dialog) {
    sip_SessionSendResponse(s, r, 200);
    sip_DialogDestroy(dialog, s);
    return;
  }
  if ((s->state != kSessionOffered && s->state != kSessionAlerting) || !s->currentRequest) {
    sip_SessionSendResponse(s, r, 481);
    return;
  }
  sip_SessionSendResponse(s, r, 200);
  sip_Message* terminated = sip_SessionCreateResponse(s, s->currentRequest, 487);
  if (terminated) sip_ObjectAddRef(&terminated->object);
  if (terminated) sip_TransactionSendResponse(terminated);
  s->state = kSessionTerminated;
  sip_ConnectionOnDisconnect(s, terminated);
  sip_SessionDestroy(s);
  if (terminated) sip_ObjectRelease(&terminated->object);
}

void sip_SessionOnBye(sip_Session* s, sip_Dialog* dialog, sip_Message* r) {
  sip_SessionSendResponse(s, r, 200);
  if (dialog != s->dialog) {
    sip_DialogDestroy(dialog, s);
    return;
  }
  s->state = kSessionTerminated;
  if (sip_Session* next = s->linked) {
    // The call is being transferred away: the call layer keeps its call on
    // the new session that the REFER placed.
    sip_SessionAddRef(next);
    sip_LockAcquire(next->lock);
    if (s->connection && !next->destroyed && !next->connection) sip_ConnectionSetSession(s->connection, next);
    sip_LockRelease(next->lock);
    Unlink(s);
    sip_SessionRelease(next);
  }
  Terminate(s, r);
}

sip_Message* sip_SessionReferInvite(sip_Session* s, const sip_Message* refer, int32_t* refusal) {
  *refusal = 400;
  const sip_Header* referTo = HeaderNamed(refer, "Refer-To", "r");
  if (!referTo || !referTo->value.length || !s->localParty) return nullptr;
  sip_Message* m = sip_MessageCreate(s->userAgent);
  if (!m) {
    *refusal = 500;
    return nullptr;
  }
  sip_ObjectAddRef(&m->object);
  sip_Pool* pool = &m->pool;
  m->kind = kSipRequest;
  const sip_String value = sip_StringDup(pool, referTo->value);
  AbnfMatcher matcher{};
  bool ready = value.length == referTo->value.length && AbnfMatcherInit(&matcher, &SipGrammar, nullptr, kAbnfNodeCount);
  bool ok = ready;
  if (ok) {
    ParseNode* tree = nullptr;
    const int64_t matched = AbnfParseLength(&matcher, value.data, value.length, kSipRuleReferTo, &tree);
    ok = matched == int64_t(value.length) && tree && !matcher.outOfNodes;
    m->to = ok ? sip_NameAddrCreate(pool, sip_HeaderRow(kRowTo)) : nullptr;
    ok = m->to && sip_NameAddrDecode(m->to, pool, tree) && sip_UriUsableAsTarget(&m->to->address);
    const ParseNode* uri = ok ? FindUriNode(tree) : nullptr;
    const sip_String uriText = sip_NodeText(uri);
    const char* headers = uri ? HeadersPart(uriText) : nullptr;
    if (ok && headers) ok = TakeReferHeaders(m, headers + 1, uriText.data + uriText.length);
  }
  if (ready) AbnfMatcherFree(&matcher);
  if (ok) {
    m->to->tag = sip_StringEmpty();
    m->to->expires = -1;
    m->from = CopyAs(pool, s->localParty, kRowFrom);
    ok = m->from && sip_UriCopy(&m->requestUri, pool, &m->to->address);
    if (m->from) m->from->tag = sip_StringEmpty();
  }
  const sip_Header* by = ok ? HeaderNamed(refer, "Referred-By", "b") : nullptr;
  if (by && by->value.length && !HasLineBreakOrNul(by->value))
    ok = sip_MessageAddHeaderCopy(m, Text("Referred-By"), by->value) != nullptr;
  if (!ok) {
    sip_ObjectRelease(&m->object);
    return nullptr;
  }
  *refusal = 0;
  return m;
}

void sip_SessionOnRefer(sip_Session* s, sip_Dialog*, sip_Message* r) {
  if (s->linked || (s->state != kSessionConnected && s->state != kSessionHeld)) {
    // One transfer at a time, and only of a call that stands.
    sip_SessionSendResponse(s, r, s->linked ? 400 : 403);
    return;
  }
  int32_t refusal = 0;
  sip_Message* invite = sip_SessionReferInvite(s, r, &refusal);
  if (!invite) {
    sip_SessionSendResponse(s, r, refusal);
    return;
  }
  sip_Session* next = sip_SessionCreate(s->userAgent, nullptr);
  if (!next) {
    sip_SessionSendResponse(s, r, 500);
    sip_ObjectRelease(&invite->object);
    return;
  }
  sip_SessionSendResponse(s, r, 202);
  next->placedForRefer = true;
  sip_SessionAddRef(next);
  s->linked = next;
  sip_SessionAddRef(s);
  next->linked = s;
  sip_SessionAddRef(next);
  sip_SessionConnectReq(next, invite);
  sip_ObjectRelease(&invite->object);
  if (!s->destroyed) SendNotify(s, s->linked == next ? 100 : 500);
  sip_SessionRelease(next);
}

void sip_SessionOnNotify(sip_Session* s, sip_Dialog*, sip_Message* r) {
  sip_SessionSendResponse(s, r, 200);
  const sip_Header* event = HeaderNamed(r, "Event", "o");
  if (!s->referring || !event) return;
  sip_String type = event->value;
  for (size_t i = 0; i < type.length; ++i)
    if (type.data[i] == ';' || type.data[i] == ' ' || type.data[i] == '\t') type.length = i;
  if (!SameText(type, Text("refer"))) return;
  // A fragment of the status line alone may lack its CR LF.
  char line[kSipReferToMax];
  size_t length = 0;
  while (length < r->body.length && length + 2 < sizeof line && r->body.data[length] != '\r' &&
         r->body.data[length] != '\n') {
    line[length] = r->body.data[length];
    ++length;
  }
  line[length++] = '\r';
  line[length++] = '\n';
  AbnfMatcher matcher{};
  if (!r->body.length || !AbnfMatcherInit(&matcher, &SipGrammar, nullptr, kAbnfNodeCount)) return;
  ParseNode* tree = nullptr;
  const int64_t matched = AbnfParseLength(&matcher, line, length, kSipRuleStatusLine, &tree);
  AbnfMatcherFree(&matcher);
  // "SIP/2.0 " and three digits begin every status line.
  if (matched != int64_t(length)) return;
  uint32_t status = 0;
  sip_ParseDecimal(&status, line + 8, 3);
  if (status >= 200 && status < 300) {
    s->referring = false;
    sip_ConnectionOnInfo(s, r, kInfoTransferDone);
    if (!s->destroyed) sip_SessionHangupReq(s, 200);
  } else if (status >= 300) {
    s->referring = false;
    sip_ConnectionOnInfo(s, r, kInfoTransferFailed);
  }
}

void sip_SessionOnUpdate(sip_Session* s, sip_Dialog*, sip_Message* r) { sip_SessionSendResponse(s, r, 200); }

// ---- Attended transfer and replacement ----

bool sip_SessionTransferReq(sip_Session* s, sip_Session* other) {
  if (!s || !other || s == other) return false;
  SessionUse use(s);
  char referTo[kSipReferToMax];
  size_t length = 0;
  {
    SessionUse peer(other);
    if (!other->destroyed) length = ReferToText(other, referTo, sizeof referTo);
  }
  if (length == 0 || s->destroyed || !s->dialog) {
    sip_Trace(2, "%p: transfer refused: no dialog or the Refer-To does not fit", static_cast<void*>(s));
    return false;
  }
  const bool sent = StartInDialog(s, kMethodRefer, [&](sip_Message* m) {
    char by[kSipReferToMax];
    char* end = by;
    end = Put(end, by + sizeof by, "<");
    end = end ? sip_UriFormat(&s->userAgent->ownAddress.address, end, by + sizeof by) : nullptr;
    end = Put(end, by + sizeof by, ">");
    return end && sip_MessageAddHeaderCopy(m, Text("Refer-To"), sip_StringSet(referTo, length)) &&
           sip_MessageAddHeaderCopy(m, Text("Referred-By"), sip_StringSet(by, size_t(end - by)));
  });
  if (sent) s->referring = true;
  return sent;
}

sip_Session* sip_SessionFindReplaced(const sip_Replaces* replaces, const sip_Session* replacing) {
  if (!replaces) return nullptr;
  sip_Session* old = sip_SessionFind(replaces->callId, 'L', replaces->toTag);
  if (!old) return nullptr;
  if (old == replacing || (replacing && old->userAgent != replacing->userAgent)) {
    // Only a call of the same line is taken over.
    sip_SessionRelease(old);
    return nullptr;
  }
  sip_LockAcquire(old->lock);
  const sip_Dialog* d = old->dialog;
  if (!old->destroyed && d && sip_StringCompare(sip_StringSet(d->key, d->keyLength), replaces->fromTag) == 0)
    return old;
  sip_LockRelease(old->lock);
  sip_SessionRelease(old);
  return nullptr;
}

}  // namespace morvane
