/*
 * Links the user of a call to the SIP session that carries it: requests go down to the current
 * session, and session events come back up to the user. A connection outlives its session when a
 * redirect is followed, since the call is then placed again on a new session without the user
 * being told. Connections are reference counted; the creation's reference lasts until the end of
 * the call is reported. Up-calls enter and leave with the session's lock held but drop it around
 * user code. Destroyed connections go to a free ring for reuse, and the module must be initialised
 * before any can be created.
 */
#include "morvane/sip/sip_connection.h"

#include <cstring>

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_registrar.h"
#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_ua.h"

namespace morvane {

namespace {

// Guards both rings below; a connection's own fields are not covered by it.
sip_Lock g_lock = nullptr;
sip_Ring g_live;
sip_Ring g_free;
bool g_started = false;

struct GlobalLock {
  GlobalLock() { sip_LockAcquire(g_lock); }
  ~GlobalLock() { sip_LockRelease(g_lock); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};

// Steps back from the embedded ring link to the connection that contains it; the ring heads are
// bare links and must not be passed.
sip_Connection* ConnectionOf(sip_Ring* link) {
  return reinterpret_cast<sip_Connection*>(reinterpret_cast<char*>(link) - offsetof(sip_Connection, link));
}

// Runs through object.destroy once the last reference is gone. The cast from the object requires
// it to be the first member of sip_Connection.
void ConnectionDestroy(sip_Object* object) {
  auto* c = reinterpret_cast<sip_Connection*>(object);
  sip_Trace(3, "%p: Destructing sip_Connection", static_cast<void*>(c));
  sip_Session* session = c->session;
  // Cleared before the release, so code reached through that release does not find the session
  // here.
  c->session = nullptr;
  sip_SessionRelease(session);
  if (c->invite) sip_ObjectRelease(&c->invite->object);
  c->invite = nullptr;
  c->user = nullptr;
  // Taken only now, so that the session and message releases above run outside the global lock.
  // The memory is kept for sip_ConnectionCreate to reuse.
  GlobalLock guard;
  sip_RingRemove(&c->link);
  sip_RingInsertBefore(&g_free, &c->link);
}

// The text of a URI as a target; empty when it does not fit.
size_t TargetText(const sip_Uri* uri, char* out, size_t size) {
  // One byte is held back for the terminating zero.
  char* end = sip_UriFormat(uri, out, out + size - 1);
  if (!end) return 0;
  *end = '\0';
  return size_t(end - out);
}

// The tried targets lie end to end, each with its zero: "a" and "bc" take 5 bytes, so the scan
// visits offsets 0 and 2 and stops at 5. Comparing lengths first keeps a mere prefix from
// matching.
bool Tried(const sip_Connection* c, const char* text, size_t length) {
  for (size_t at = 0; at < c->triedLength;) {
    const size_t n = std::strlen(c->tried + at);
    if (n == length && std::memcmp(c->tried + at, text, length) == 0) return true;
    at += n + 1;
  }
  return false;
}

void NoteTarget(sip_Connection* c, const sip_Uri* uri) {
  char text[512] = {};
  const size_t n = TargetText(uri, text, sizeof text);
  // A target that does not fit is left out of the list; kSipMaxRedirects still bounds the number
  // of redirects.
  if (n == 0 || Tried(c, text, n) || c->triedLength + n + 1 > sizeof c->tried) return;
  std::memcpy(c->tried + c->triedLength, text, n + 1);
  c->triedLength += n + 1;
}

// The INVITE that places a redirected call again, or none when the
// redirect is not followed: no Contact, the limit reached, or a target
// this call has tried already (a loop of redirects).
sip_Message* RedirectedInvite(sip_Connection* c, const sip_Message* response) {
  const sip_Message* old = c->invite;
  const int32_t status = response->start.statusCode;
  if ((status != 301 && status != 302) || !old || sip_RingIsEmpty(&response->contact)) return nullptr;
  // With a limit of N, redirects 0 to N-1 pass, so one call sends at most N+1 INVITEs.
  if (c->redirects >= kSipMaxRedirects) return nullptr;
  // Only the first Contact is considered.
  const auto* contact = reinterpret_cast<const sip_NameAddr*>(response->contact.next);
  sip_Message* m = sip_MessageCreate(old->userAgent);
  if (!m) return nullptr;
  // This reference belongs to the caller, who drops it once the call has been placed again.
  sip_ObjectAddRef(&m->object);
  sip_Pool* pool = &m->pool;
  m->kind = kSipRequest;
  // Copied into the new message's pool, because placing the call again releases the connection's
  // hold on the old INVITE.
  m->from = old->from ? sip_NameAddrCopy(pool, old->from) : nullptr;
  m->to = sip_NameAddrCopy(pool, contact);
  bool ok = m->from && m->to;
  if (ok) {
    // The tags belong to the earlier attempt; an INVITE that opens a new dialog must not carry a
    // To tag.
    m->from->tag = sip_StringEmpty();
    // The To header was copied from a Contact, so its header row and expiry have to be reset.
    m->to->row = sip_HeaderRow(kRowTo);
    m->to->tag = sip_StringEmpty();
    m->to->expires = -1;
    // A Contact that names only a host keeps the user part originally called.
    if (!m->to->address.user.length && old->to) m->to->address.user = sip_StringDup(pool, old->to->address.user);
    ok = sip_UriCopy(&m->requestUri, pool, &m->to->address);
  }
  char text[512] = {};
  // A target too long for the buffer also gives 0 and is refused, as it could not be checked for a
  // loop.
  const size_t n = ok ? TargetText(&m->requestUri, text, sizeof text) : 0;
  if (n == 0 || Tried(c, text, n)) ok = false;
  if (!ok) {
    sip_ObjectRelease(&m->object);
    return nullptr;
  }
  return m;
}

void ReleaseCreation(sip_Connection* c) { sip_ConnectionRelease(c); }

// The user is told before the creation's reference is dropped, because that may destroy the
// connection. A caller without a reference of its own must not use c afterwards.
void TellEnd(sip_Connection* c, sip_Message* message) {
  if (c->user) c->user->OnDisconnectInd(message);
  ReleaseCreation(c);
}

}  // namespace

void sip_ConnectionModuleInit() {
  if (g_started) return;
  sip_LockCreate(&g_lock);
  sip_RingInit(&g_live);
  sip_RingInit(&g_free);
  g_started = true;
}

// With the flag cleared, creating returns null and the live count is 0, so neither uses the
// destroyed lock.
void sip_ConnectionModuleExit() {
  if (!g_started) return;
  sip_LockDestroy(&g_lock);
  g_started = false;
}

size_t sip_ConnectionLiveCount() {
  if (!g_started) return 0;
  GlobalLock guard;
  size_t n = 0;
  for (sip_Ring* r = g_live.next; r != &g_live; r = r->next) ++n;
  return n;
}

sip_Connection* sip_ConnectionCreate() {
  if (!g_started) return nullptr;
  sip_Connection* c = nullptr;
  {
    GlobalLock guard;
    if (!sip_RingIsEmpty(&g_free)) {
      c = ConnectionOf(g_free.next);
      sip_RingRemove(&c->link);
    }
  }
  if (!c) c = static_cast<sip_Connection*>(sip_PoolAlloc(sip_GlobalPool(), sizeof(sip_Connection)));
  if (!c) return nullptr;
  // A reused connection still holds its last call's redirect count and tried targets; clearing
  // them keeps them out of the new call.
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  sip_ObjectInit(&c->object);
  c->object.destroy = ConnectionDestroy;
  // The creation's reference, which TellEnd drops when the call ends.
  sip_ObjectAddRef(&c->object);
  sip_RingInit(&c->link);
  {
    GlobalLock guard;
    sip_RingInsertBefore(&g_live, &c->link);
  }
  sip_Trace(3, "%p: Constructing sip_Connection", static_cast<void*>(c));
  return c;
}

sip_Connection* sip_ConnectionCreateOutgoing(sip_UserAgent*) { return sip_ConnectionCreate(); }

void sip_ConnectionAddRef(sip_Connection* c) {
  if (c) sip_ObjectAddRef(&c->object);
}

void sip_ConnectionRelease(sip_Connection* c) {
  if (c) sip_ObjectRelease(&c->object);
}

void sip_ConnectionSetUser(sip_Connection* c, sip_CallUser* user) {
  if (c) c->user = user;
}

sip_CallUser* sip_ConnectionGetUser(const sip_Connection* c) { return c ? c->user : nullptr; }

void sip_ConnectionSetSession(sip_Connection* c, sip_Session* s) {
  if (!c || c->session == s) return;
  sip_Session* old = c->session;
  // The old session may already point to another connection, and that link must stay.
  if (old && old->connection == c) old->connection = nullptr;
  if (s) {
    s->connection = c;
    // The new session is referenced before the old one is released.
    sip_SessionAddRef(s);
  }
  c->session = s;
  sip_SessionRelease(old);
}

void sip_ConnectionConnectReq(sip_Connection* c, sip_Message* invite) {
  // A user of the line's own-registrar domain is called at the contact it
  // registered last; one without a contact ends the call at once, with
  // nothing sent.
  if (sip_RegistrarLookup(invite->userAgent, &invite->requestUri, &invite->requestUri, &invite->pool) ==
      kSipTargetNone) {
    // The invite has not been stored yet, so no reference to it needs undoing.
    TellEnd(c, invite);
    return;
  }
  // Referenced before the previous one is released, so passing the stored INVITE again does not
  // destroy it.
  sip_ObjectAddRef(&invite->object);
  if (c->invite) sip_ObjectRelease(&c->invite->object);
  c->invite = invite;
  // Noted after the registrar lookup, so the list holds the address really called.
  NoteTarget(c, &invite->requestUri);
  sip_Session* s = sip_SessionCreate(invite->userAgent, c);
  if (!s) {
    TellEnd(c, invite);
    return;
  }
  sip_Session* old = c->session;
  c->session = s;  // the creation's reference of the session stays its own
  sip_SessionAddRef(s);
  sip_SessionRelease(old);
  sip_SessionConnectReq(s, invite);
}

void sip_ConnectionAlertReq(sip_Connection* c) {
  if (c && c->session) sip_SessionAlertReq(c->session);
}

void sip_ConnectionAcceptReq(sip_Connection* c) {
  if (c && c->session) sip_SessionAcceptReq(c->session);
}

void sip_ConnectionDeflectReq(sip_Connection* c, const sip_NameAddr* target) {
  sip_Trace(3, "sip_ConnectionDeflectReq(%p,%p)", static_cast<void*>(c), static_cast<const void*>(target));
  if (c && c->session) sip_SessionDeflectReq(c->session, target);
}

void sip_ConnectionHangupReq(sip_Connection* c, int32_t status) {
  sip_Trace(3, "sip_ConnectionHangupReq(%p,%p)", static_cast<void*>(c), reinterpret_cast<void*>(intptr_t(status)));
  if (!c) return;
  if (c->session) {
    sip_SessionHangupReq(c->session, status);
  } else {
    // With no session to report the end later, the user is told here, with a null message.
    TellEnd(c, nullptr);
  }
}

void sip_ConnectionAbortReq(sip_Connection* c, int32_t status) {
  sip_Trace(3, "sip_ConnectionAbortReq(%p,%p)", static_cast<void*>(c), reinterpret_cast<void*>(intptr_t(status)));
  if (!c) return;
  if (c->session) {
    sip_SessionAbortReq(c->session, status);
  } else {
    TellEnd(c, nullptr);
  }
}

void sip_ConnectionHoldReq(sip_Connection* c) {
  if (c && c->session) sip_SessionHoldReq(c->session);
}

void sip_ConnectionRetrieveReq(sip_Connection* c) {
  if (c && c->session) sip_SessionRetrieveReq(c->session);
}

// Both calls need a session; false means that nothing was started.
bool sip_ConnectionTransferReq(sip_Connection* c, sip_Connection* other) {
  if (!c || !other || !c->session || !other->session) return false;
  return sip_SessionTransferReq(c->session, other->session);
}

void sip_ConnectionSendAudio(sip_Connection* c, const int16_t* samples, size_t count) {
  if (c && c->session) sip_SessionSendAudio(c->session, samples, count);
}

void sip_ConnectionReceiveAudio(sip_Connection* c, int16_t* buffer, size_t count) {
  if (c && c->session) sip_SessionReceiveAudio(c->session, buffer, count);
}

// ---- Up-calls ----

void sip_ConnectionOnIncoming(sip_Session* s, sip_Message* invite) {
  sip_Connection* c = sip_ConnectionCreate();
  if (!c) return;
  c->session = s;
  sip_SessionAddRef(s);
  s->connection = c;  // the creation reference goes to the session
  sip_UserAgent* ua = s->userAgent;
  // Dropped so that the user can make requests on the new connection from inside the callback.
  sip_LockRelease(s->lock);
  if (ua && ua->incomingCall) ua->incomingCall(ua, c, invite);
  sip_LockAcquire(s->lock);
}

void sip_ConnectionOnConnected(sip_Session* s, sip_Message* message) {
  sip_Connection* c = s->connection;
  if (!c || !c->user) return;
  // With the lock released, the call may end during the callback; this reference keeps the
  // connection alive until the callback returns.
  sip_ConnectionAddRef(c);
  sip_LockRelease(s->lock);
  c->user->OnConnectInd(c, message);
  sip_LockAcquire(s->lock);
  sip_ConnectionRelease(c);
}

void sip_ConnectionOnInfo(sip_Session* s, sip_Message* message, uint32_t code) {
  sip_Connection* c = s->connection;
  if (!c || !c->user) return;
  sip_ConnectionAddRef(c);
  sip_LockRelease(s->lock);
  c->user->OnInfoInd(message, code);
  sip_LockAcquire(s->lock);
  sip_ConnectionRelease(c);
}

void sip_ConnectionOnDisconnect(sip_Session* s, sip_Message* message) {
  sip_Connection* c = s->connection;
  if (!c) return;
  // Later up-calls from this session now find no connection and return, so its end is reported
  // once.
  s->connection = nullptr;
  sip_LockRelease(s->lock);
  // Only a response can redirect; a request or a null message ends the call.
  sip_Message* again = message && message->kind == kSipResponse ? RedirectedInvite(c, message) : nullptr;
  if (again) {
    // The call layer sees nothing of the redirect.
    ++c->redirects;
    // This replaces the connection's session and drops its reference to s, so the caller must hold
    // its own for the lock to be taken again below.
    sip_ConnectionConnectReq(c, again);
    sip_ObjectRelease(&again->object);
  } else {
    TellEnd(c, message);
  }
  sip_LockAcquire(s->lock);
}

}  // namespace morvane
