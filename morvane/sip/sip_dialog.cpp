#include "morvane/sip/sip_dialog.h"

#include <cstring>

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_random.h"
#include "morvane/sip/sip_registrar.h"
#include "morvane/sip/sip_socket.h"
#include "morvane/sip/sip_transaction.h"
#include "morvane/sip/sip_transport.h"

namespace morvane {

namespace {

struct MethodRow {
  const char* name;
  size_t length;
  sip_SessionHandler handler;
};

// The methods a session takes inside a dialog; the Allow text of every
// message lists them in this order.
const MethodRow InDialogTable[] = {
    {"INVITE", 6, sip_SessionOnInvite}, {"ACK", 3, sip_SessionOnAck},       {"CANCEL", 6, sip_SessionOnCancel},
    {"BYE", 3, sip_SessionOnBye},       {"REFER", 5, sip_SessionOnRefer},   {"NOTIFY", 6, sip_SessionOnNotify},
    {"UPDATE", 6, sip_SessionOnUpdate},
};

sip_Dialog* DialogOf(sip_HashNode* node) {
  return reinterpret_cast<sip_Dialog*>(reinterpret_cast<char*>(node) - offsetof(sip_Dialog, node));
}

void DialogFree(sip_Object* object) {
  auto* d = reinterpret_cast<sip_Dialog*>(object);
  sip_Trace(3, "%p: Destructing sip_Dialog", static_cast<void*>(d));
  if (d->socket) SocketRelease(d->socket);
  d->socket = nullptr;
  sip_PoolFree(&d->pool);
  sip_Free(d);
}

// A SIP URI names a host (RFC 3261 19.1.1). A party of another scheme, or
// without a host, is not kept in a form this library can write back.
bool PartyWritable(const sip_NameAddr* party) {
  if (!party || !party->address.host.length) return false;
  const sip_String scheme = party->address.scheme;
  return sip_StringCompare(scheme, "sip", 3) == 0 || sip_StringCompare(scheme, "sips", 4) == 0;
}

bool IsHeaderName(const char* name, size_t length, const char* full, char compact) {
  if (length == 1) return (name[0] | 0x20) == compact;
  const size_t fullLength = std::strlen(full);
  if (length != fullLength) return false;
  for (size_t i = 0; i < length; ++i)
    if ((name[i] | 0x20) != (full[i] | 0x20)) return false;
  return true;
}

}  // namespace

sip_String sip_MessageReceivedValue(const sip_Message* m, const char* full, char compact) {
  const char* p = m->text.data;
  const char* end = p + m->text.length;
  if (!p) return sip_StringEmpty();
  auto lineEnd = [&](const char* from) {
    const char* e = static_cast<const char*>(std::memchr(from, '\n', size_t(end - from)));
    return e ? e : end;
  };
  p = lineEnd(p);  // past the start line
  while (p < end) {
    const char* line = p + 1;
    const char* e = lineEnd(line);
    if (line >= end || *line == '\r' || *line == '\n') break;  // the blank line ends the head
    const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t(e - line)));
    if (colon && *line != ' ' && *line != '\t') {
      const char* nameEnd = colon;
      while (nameEnd > line && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
      if (IsHeaderName(line, size_t(nameEnd - line), full, compact)) {
        // The value runs on over continuation lines.
        while (e + 1 < end && (e[1] == ' ' || e[1] == '\t')) e = lineEnd(e + 1);
        const char* v = colon + 1;
        const char* vEnd = e;
        while (v < vEnd && (*v == ' ' || *v == '\t' || *v == '\r' || *v == '\n')) ++v;
        while (vEnd > v && (vEnd[-1] == '\r' || vEnd[-1] == ' ' || vEnd[-1] == '\t')) --vEnd;
        return sip_StringSet(v, size_t(vEnd - v));
      }
    }
    p = e;
  }
  return sip_StringEmpty();
}

namespace {

// A response must carry the request's From and To as they came: a party
// that cannot be written from its parsed form travels as received text.
bool EchoReceivedParty(sip_Message* response, const sip_Message* request, sip_NameAddr** party, const char* full,
                       char compact) {
  if (!*party || PartyWritable(*party)) return true;
  const sip_String value = sip_MessageReceivedValue(request, full, compact);
  if (!value.length) return false;
  *party = nullptr;
  return sip_MessageAddHeaderCopy(response, sip_StringSet(full, std::strlen(full)), value) != nullptr;
}

// Answers a request that no session takes.
void Refuse(sip_Message* request, int32_t status) {
  sip_Message* response = sip_MessageCreateResponse(request, status);
  if (!response) return;
  if (!EchoReceivedParty(response, request, &response->from, "From", 'f') ||
      !EchoReceivedParty(response, request, &response->to, "To", 't')) {
    sip_ObjectAddRef(&response->object);
    sip_ObjectRelease(&response->object);
    return;
  }
  sip_ObjectAddRef(&response->object);
  sip_RingInit(&response->route);
  const bool echoed = !response->from != !request->from || !response->to != !request->to;
  // The transaction could not send its 100 with such a party and has
  // ended; the refusal then goes out without it.
  if (!sip_TransactionSendResponse(response) && echoed) {
    sip_TransportFollow(response, request);
    sip_TransportSend(response);
  }
  sip_ObjectRelease(&response->object);
}

// The registrar step: the line binds phones of its own-registrar domain,
// and refuses every other REGISTER with 403.
void AnswerRegister(sip_Message* request) {
  sip_Message* response = sip_RegistrarAnswer(request->userAgent, request);
  if (!response) return;
  sip_RingInit(&response->route);
  sip_TransactionSendResponse(response);
  sip_ObjectRelease(&response->object);
}

bool CopyRoutes(sip_Dialog* d, const sip_Ring* recordRoute, bool reverse) {
  for (const sip_Ring* r = reverse ? recordRoute->prev : recordRoute->next; r != recordRoute;
       r = reverse ? r->prev : r->next) {
    sip_Route* copy = sip_RouteCopy(&d->pool, reinterpret_cast<const sip_Route*>(r));
    if (!copy) return false;
    copy->row = sip_HeaderRow(kRowRoute);
    sip_RingInsertBefore(&d->routeSet, &copy->base.ring);
  }
  return true;
}

// Fills a new dialog from a message and enters it into the session.
bool FillDialog(sip_Session* s, sip_Dialog* d, const sip_NameAddr* party, const sip_Message* m, bool reverse) {
  d->remoteParty = sip_NameAddrCopy(&d->pool, party);
  const sip_NameAddr* contact =
      sip_RingIsEmpty(&m->contact) ? nullptr : reinterpret_cast<const sip_NameAddr*>(m->contact.next);
  d->remoteTarget = contact ? sip_NameAddrCopy(&d->pool, contact) : nullptr;
  if (!d->remoteParty || (contact && !d->remoteTarget) || !CopyRoutes(d, &m->recordRoute, reverse)) return false;
  if (m->socket) {
    d->socket = reinterpret_cast<sip_Socket*>(m->socket);
    sip_SocketAddRef(d->socket);
  }
  if (!sip_HashInsert(&s->dialogTable, &d->node)) return false;
  d->inTable = true;
  sip_RingInsertBefore(&s->dialogs, &d->link);
  return true;
}

sip_String TagOrNull(const sip_NameAddr* party) {
  return party && party->tag.length ? party->tag : sip_StringSet("null", 4);
}

sip_Dialog* DialogFromRequest(sip_Session* s, sip_Message* r) {
  const sip_String tag = r->from->tag;
  sip_Dialog* d = sip_DialogCreate(tag.data, tag.length);
  if (!d) return nullptr;
  d->remoteCSeq = r->cseq.number;
  d->remoteCSeqKnown = true;
  if (!FillDialog(s, d, r->from, r, false)) {
    sip_DialogDestroy(d, s);
    return nullptr;
  }
  return d;
}

bool IsMethodText(const sip_Message* m, const char* name, size_t length) {
  return sip_StringCompare(sip_MethodText(&m->start.method), name, length) == 0;
}

// RFC 3261 12.2.2: a request of the dialog that is not newer than the last
// one is out of order; a replayed BYE or re-INVITE must change nothing. The
// one exception is the INVITE whose 2xx is still unacknowledged, sent
// again: it gets that 2xx again.
bool InOrder(sip_Session* s, sip_Dialog* d, sip_Message* r, bool created) {
  if (created || IsMethodText(r, "ACK", 3) || IsMethodText(r, "CANCEL", 6)) return true;
  const uint32_t number = r->cseq.number;
  if (d->remoteCSeqKnown && number <= d->remoteCSeq) {
    return number == d->remoteCSeq && IsMethodText(r, "INVITE", 6) && s->pending2xx &&
           s->pending2xx->cseq.number == number;
  }
  d->remoteCSeq = number;
  d->remoteCSeqKnown = true;
  return true;
}

bool TakeInviteKey(sip_Session* s, const sip_Message* invite) {
  char key[kSipTransactionKeyMax + 1];
  const size_t length = sip_TransactionInviteKey(invite, key);
  s->inviteKey = length ? sip_PoolStrdup(&s->pool, key, length) : sip_StringEmpty();
  return s->inviteKey.length != 0;
}

// A new session for an INVITE without To tag.
sip_Session* NewIncomingSession(sip_Message* m) {
  sip_UserAgent* ua = m->userAgent;
  sip_Session* s = sip_SessionCreate(ua, nullptr);
  if (!s) return nullptr;
  sip_LockAcquire(s->lock);
  bool ok = false;
  s->callId = sip_StringDup(&s->pool, m->callId);
  const sip_String tag = [&] {
    char text[12];
    const int n = sip_FormatDecimal(text, sip_Random());
    return sip_PoolStrdup(&s->pool, text, size_t(n));
  }();
  s->localParty = sip_NameAddrCopy(&s->pool, m->to);
  s->localContact = sip_NameAddrCopy(&s->pool, &ua->ownAddress);
  if (s->callId.length == m->callId.length && tag.length && s->localParty && s->localContact) {
    s->localParty->tag = tag;
    s->localContact->address.user = s->localParty->address.user;
    ok = TakeInviteKey(s, m) && sip_SessionEnterKey(&s->remoteKey, m->callId, 'R', m->from->tag) &&
         sip_SessionEnterKey(&s->localKey, m->callId, 'L', tag);
  }
  if (!ok) {
    sip_SessionDestroy(s);
    sip_LockRelease(s->lock);
    return nullptr;
  }
  sip_SessionAddRef(s);  // as a lookup would
  sip_LockRelease(s->lock);
  return s;
}

bool KeyFits(sip_String callId, sip_String tag) { return callId.length + 2 + tag.length <= kSipSessionKeyMax; }

void DispatchInDialog(sip_Session* s, sip_Message* m) {
  sip_LockAcquire(s->lock);
  if (!s->destroyed) sip_DialogDispatch(s, m);
  sip_LockRelease(s->lock);
  sip_SessionRelease(s);
}

// An INVITE or CANCEL without To tag that finds a call made by another
// INVITE transaction: a proxy forked the caller's INVITE to more than one
// contact of this line. The fork is a merged request, refused with 482
// (RFC 3261 8.2.2.2), and a CANCEL of it, answered already, changes
// nothing (9.2); the call goes on untouched either way.
bool AnsweredAsAFork(sip_Session* s, sip_Message* m) {
  char key[kSipTransactionKeyMax + 1];
  const size_t length = sip_TransactionInviteKey(m, key);
  if (sip_StringCompare(s->inviteKey, key, length) == 0) return false;
  const int32_t status = m->start.method.index != kMethodCancel ? 482
                         : sip_TransactionExists(key, length)    ? 200
                                                                 : 481;
  sip_LockAcquire(s->lock);
  sip_SessionSendResponse(s, m, status);
  sip_LockRelease(s->lock);
  sip_SessionRelease(s);
  return true;
}

void DispatchRequest(sip_Message* m) {
  // No call can answer, or place a request back to, a party it cannot
  // name: such a request is refused at once, never left unanswered.
  if (!PartyWritable(m->from) || !PartyWritable(m->to)) {
    if (m->start.method.index != kMethodAck) Refuse(m, 400);
    return;
  }
  const sip_String fromTag = m->from->tag;
  const bool cancel = m->start.method.index == kMethodCancel;
  const bool inDialog = !cancel && m->to && m->to->tag.length;
  const sip_String tag = inDialog ? m->to->tag : fromTag;
  // A key that does not fit is refused, never cut into another call's.
  if (!KeyFits(m->callId, tag) || fromTag.length > kSipDialogKeyMax) {
    Refuse(m, 400);
    return;
  }
  if (cancel || inDialog) {
    sip_Session* s = sip_SessionFind(m->callId, inDialog ? 'L' : 'R', tag);
    if (!s) {
      Refuse(m, 481);
      return;
    }
    if (cancel && AnsweredAsAFork(s, m)) return;
    DispatchInDialog(s, m);
    return;
  }
  switch (m->start.method.index) {
    case kMethodInvite: {
      sip_Session* s = sip_SessionFind(m->callId, 'R', fromTag);
      if (s && AnsweredAsAFork(s, m)) return;
      if (!s) s = NewIncomingSession(m);
      if (!s) {
        Refuse(m, 500);
        return;
      }
      // A new call's RTP sockets learn their public address before the
      // offer is taken, so that the answer names it.
      sip_LockAcquire(s->lock);
      const bool gated = !s->destroyed && sip_SessionStunGate(s, m, sip_DialogDispatch);
      sip_LockRelease(s->lock);
      if (gated) {
        sip_SessionRelease(s);
        return;
      }
      DispatchInDialog(s, m);
      return;
    }
    case kMethodRegister:
      AnswerRegister(m);
      return;
    default:
      sip_Trace(3, "Oops %s %d", __FILE__, __LINE__);
      Refuse(m, 405);
      return;
  }
}

}  // namespace

sip_Dialog* sip_DialogCreate(const char* key, size_t length) {
  if (length > kSipDialogKeyMax) return nullptr;
  auto* d = static_cast<sip_Dialog*>(sip_Alloc(sizeof(sip_Dialog)));
  if (!d) return nullptr;
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  sip_ObjectInit(&d->object);
  d->object.destroy = DialogFree;
  sip_ObjectAddRef(&d->object);
  sip_PoolInit(&d->pool);
  sip_RingInit(&d->routeSet);
  sip_RingInit(&d->link);
  sip_HashNodeInit(&d->node);
  if (length) std::memcpy(d->key, key, length);
  d->keyLength = length;
  d->node.key = sip_StringSet(d->key, length);
  sip_Trace(3, "%p: Constructing sip_Dialog", static_cast<void*>(d));
  return d;
}

void sip_DialogDestroy(sip_Dialog* d, sip_Session* s) {
  if (!d) return;
  sip_Trace(3, "%p: sip_DialogDestroy, ref=%d", static_cast<void*>(d), d->object.refCount);
  if (d->inTable) sip_HashRemove(&s->dialogTable, &d->node);
  d->inTable = false;
  sip_RingRemove(&d->link);
  if (d->socket) SocketRelease(d->socket);
  d->socket = nullptr;
  if (s->dialog == d) {
    s->dialog = nullptr;
    sip_ObjectRelease(&d->object);
  }
  sip_ObjectRelease(&d->object);
}

sip_Dialog* sip_DialogFind(sip_Session* s, sip_String tag) {
  sip_HashNode* node = sip_HashFind(&s->dialogTable, tag.data, tag.length);
  return node ? DialogOf(node) : nullptr;
}

sip_Dialog* sip_DialogFromResponse(sip_Session* s, sip_Message* r) {
  if (!r->to) return nullptr;
  const sip_String tag = TagOrNull(r->to);
  sip_Dialog* d = sip_DialogCreate(tag.data, tag.length);
  if (!d) return nullptr;
  if (!FillDialog(s, d, r->to, r, true)) {
    sip_DialogDestroy(d, s);
    return nullptr;
  }
  return d;
}

void sip_DialogDispatch(sip_Session* s, sip_Message* r) {
  const sip_String tag = r->from->tag;
  sip_Dialog* d = sip_DialogFind(s, tag);
  const bool created = d == nullptr;
  if (!d) d = DialogFromRequest(s, r);
  if (!d) {
    sip_SessionSendResponse(s, r, 500);
    return;
  }
  sip_ObjectAddRef(&d->object);
  if (!InOrder(s, d, r, created)) {
    sip_SessionSendResponse(s, r, 500);
  } else {
    const sip_String method = sip_MethodText(&r->start.method);
    const MethodRow* row = nullptr;
    for (const MethodRow& candidate : InDialogTable)
      if (sip_StringCompare(method, candidate.name, candidate.length) == 0) row = &candidate;
    if (row) {
      row->handler(s, d, r);
    } else {
      sip_SessionSendResponse(s, r, 488);
    }
  }
  sip_ObjectRelease(&d->object);
}

void sip_SessionDispatch(sip_Message* m) {
  if (!m || !m->from || !m->callId.length) return;
  sip_ObjectAddRef(&m->object);
  if (m->kind == kSipResponse) {
    sip_Session* s = sip_SessionFind(m->callId, 'L', m->from->tag);
    if (s) {
      sip_LockAcquire(s->lock);
      if (!s->destroyed) sip_SessionOnResponse(s, m);
      sip_LockRelease(s->lock);
      sip_SessionRelease(s);
    }
  } else {
    DispatchRequest(m);
  }
  sip_ObjectRelease(&m->object);
}

void sip_SessionDispatchUserAgent(sip_UserAgent*, sip_Message* m) { sip_SessionDispatch(m); }

void sip_SessionTransactionResponse(sip_Message* response, void*) {
  sip_SessionDispatch(response);
}

}  // namespace morvane
