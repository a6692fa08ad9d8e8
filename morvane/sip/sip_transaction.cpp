/*
 * Runs the RFC 3261 transactions between the users of the stack and the transport, as state
 * machines driven by messages, timers and transport failures. A key made from the message finds
 * its transaction in one table, and the transaction's kind supplies the function for the event.
 * These functions run under the transaction's lock with a reference taken by the caller, because
 * ending a transaction drops its own reference. Client transactions report through a callback,
 * server ones through the user agent's dispatch function. The module's init must come before other
 * calls and its exit after the last one.
 */
#include "morvane/sip/sip_transaction.h"

#include <cstring>

#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_random.h"
#include "morvane/sip/sip_transport.h"
#include "morvane/sip/sip_ua.h"
#include "morvane/system/ioctlsvc.h"

namespace morvane {

const char kSipAllowText[] = "INVITE, ACK, CANCEL, BYE, REFER, NOTIFY, UPDATE";

// Each function runs with the transaction's lock held and a reference beyond the transaction's
// own, so it may call Terminate and still use t afterwards. Server kinds have no start and client
// kinds no sendResponse; the latter is tested for null before use, receive and timer are not.
struct sip_TransactionKind {
  const char* name;
  void (*start)(sip_Transaction* t);  // client kinds
  void (*receive)(sip_Transaction* t, sip_Message* message);
  bool (*sendResponse)(sip_Transaction* t, sip_Message* response);  // server kinds
  void (*timer)(sip_Transaction* t, sip_Timer* timer);
  void (*transportError)(sip_Transaction* t);
};

namespace {

constexpr char kBranchCookie[] = "z9hG4bK";
constexpr size_t kBranchCookieLength = 7;

// Guards the table and the free list together. Destroy takes it, so it must not be held where a
// last reference can be released.
sip_Lock g_tableLock = nullptr;
sip_Hash g_table;
sip_Ring g_freeList;

sip_String Text(const char* text) { return sip_StringSet(text, std::strlen(text)); }

// The table links a node embedded in the transaction, so the record is found by stepping back over
// the node's offset. The node must be one that sits inside a sip_Transaction.
sip_Transaction* FromNode(sip_HashNode* node) {
  return reinterpret_cast<sip_Transaction*>(reinterpret_cast<char*>(node) - offsetof(sip_Transaction, node));
}

sip_Via* TopVia(const sip_Message* m) {
  // In an empty ring next is not a Via but the head itself, so that case is tested first and gives
  // null.
  return sip_RingIsEmpty(&m->via) ? nullptr : reinterpret_cast<sip_Via*>(m->via.next);
}

int32_t Status(const sip_Message* m) { return m->start.statusCode; }

bool IsMethod(const sip_Method& method, int index) { return method.index == index; }

sip_String MethodName(const sip_Method& method) {
  // A name in the message wins over the table. The table is read only for indexes 1 to
  // kSipMethodCount; index 0 without a name gives an empty text.
  if (method.name.length) return method.name;
  if (method.index >= 1 && method.index <= kSipMethodCount) return MethodTable[method.index];
  return sip_StringEmpty();
}

// ---- Life of a transaction ----

void Destroy(sip_Transaction* t) {
  sip_Trace(3, "%p: Destructing sip_Transaction (%p,%d)", static_cast<void*>(t), static_cast<void*>(t->last),
            t->state);
  // Timers stop first, so that none is left running while the messages and the lock go. The record
  // does not return to the global pool: it joins the free list, from which Create takes it again.
  sip_TimerStop(&t->timer1);
  sip_TimerStop(&t->timer2);
  sip_ObjectRelease(t->last ? &t->last->object : nullptr);
  sip_ObjectRelease(t->request ? &t->request->object : nullptr);
  t->last = t->request = nullptr;
  sip_PoolFree(&t->pool);
  sip_LockDestroy(&t->lock);
  sip_LockAcquire(g_tableLock);
  sip_HashRemove(&g_table, &t->node);
  sip_RingInsertBefore(&g_freeList, &t->link);
  sip_LockRelease(g_tableLock);
}

void AddRef(sip_Transaction* t) { sip_AtomicIncrement(&t->refCount); }

void Release(sip_Transaction* t) {
  // The caller that brings the count to zero destroys the transaction's lock too, so that lock
  // must be released before this call.
  if (sip_AtomicDecrement(&t->refCount) == 0) Destroy(t);
}

// Ends the transaction: its own reference goes; holders of a look-up keep
// it until they are done.
void Terminate(sip_Transaction* t) {
  // A repeated call does nothing, so the own reference is dropped once. A function may therefore
  // end a transaction that a failed send has already ended within the same call.
  if (t->state == kSipTransactionTerminated) return;
  sip_TimerStop(&t->timer1);
  sip_TimerStop(&t->timer2);
  t->state = kSipTransactionTerminated;
  Release(t);
}

sip_Transaction* Find(const char* key, size_t length) {
  sip_LockAcquire(g_tableLock);
  sip_HashNode* node = sip_HashFind(&g_table, key, length);
  sip_Transaction* t = node ? FromNode(node) : nullptr;
  // The caller gets a reference before the table is unlocked, and owes one Release for each
  // non-null result.
  if (t) AddRef(t);
  sip_LockRelease(g_tableLock);
  return t;
}

void TimerFired(sip_Timer* timer, void* user) {
  auto* t = static_cast<sip_Transaction*>(user);
  // The timer function may drop the transaction's own reference; this one keeps the record and its
  // lock until after the unlock. The state is tested under the lock, as the transaction may have
  // ended while this thread waited for it.
  AddRef(t);
  sip_LockAcquire(t->lock);
  if (t->state != kSipTransactionTerminated) t->kind->timer(t, timer);
  sip_LockRelease(t->lock);
  Release(t);
}

sip_Transaction* Create(const sip_TransactionKind* kind, sip_Message* message, const char* key, size_t keyLength) {
  sip_Transaction* t = nullptr;
  sip_LockAcquire(g_tableLock);
  // A used record is preferred to a new one. Either is zeroed below, so last, request, callback
  // and user are null until the caller fills them in.
  if (!sip_RingIsEmpty(&g_freeList)) {
    t = reinterpret_cast<sip_Transaction*>(reinterpret_cast<char*>(g_freeList.next) - offsetof(sip_Transaction, link));
    sip_RingRemove(&t->link);
  }
  sip_LockRelease(g_tableLock);
  if (!t) t = static_cast<sip_Transaction*>(sip_PoolAlloc(sip_GlobalPool(), sizeof(sip_Transaction)));
  if (!t) return nullptr;
  std::memset(static_cast<void*>(t), 0, sizeof(*t));
  sip_RingInit(&t->link);
  t->refCount = 1;  // its own, dropped by Terminate
  sip_LockCreate(&t->lock);
  sip_HashNodeInit(&t->node);
  t->state = kSipTransactionNew;
  sip_TimerInit(&t->timer1);
  sip_TimerInit(&t->timer2);
  sip_TimerSetup(&t->timer1, TimerFired, t);
  sip_TimerSetup(&t->timer2, TimerFired, t);
  t->interval = kSipT1Ms;
  sip_PoolInit(&t->pool);
  t->userAgent = message->userAgent;
  // Callers build the key on their stack, while the table entry needs it for the transaction's
  // whole life, hence the copy. A key of 143 characters and its closing zero just fill the 144
  // bytes.
  std::memcpy(t->key, key, keyLength);
  t->key[keyLength] = 0;
  t->node.key = sip_StringSet(t->key, keyLength);
  t->kind = kind;
  sip_LockAcquire(g_tableLock);
  // A duplicate key is refused here, under the table lock. Two threads that both missed the key in
  // Find therefore still end up with one transaction.
  const bool entered = sip_HashInsert(&g_table, &t->node);
  sip_LockRelease(g_tableLock);
  if (!entered) {
    // Another transaction has this key: the message cannot have its own.
    Release(t);
    return nullptr;
  }
  sip_Trace(3, "%p: Constructing %s", static_cast<void*>(t), kind->name);
  return t;
}

void Hold(sip_Message** slot, sip_Message* m) {
  // The new reference is taken before the old one is dropped, so holding the message that is
  // already in the slot cannot bring its count to zero.
  if (m) sip_ObjectAddRef(&m->object);
  if (*slot) sip_ObjectRelease(&(*slot)->object);
  *slot = m;
}

// ---- What the layer adds and hands up ----

void SetHeader(sip_Message* m, sip_HeaderRowIndex row, const char* value) {
  sip_MessageSetHeader(m, sip_HeaderRow(row), Text(value));
}

void SetRequestHeaders(sip_Message* m) {
  if (IsMethod(m->start.method, kMethodInvite)) SetHeader(m, kRowSupported, "replaces");
  SetHeader(m, kRowMaxForwards, "70");
  SetHeader(m, kRowUserAgent, kDriverBanner);
  SetHeader(m, kRowAllow, kSipAllowText);
}

void SetResponseHeaders(sip_Message* m) {
  SetHeader(m, kRowUserAgent, kDriverBanner);
  SetHeader(m, kRowAllow, kSipAllowText);
}

void Deliver(sip_Transaction* t, sip_Message* response) {
  // The callback runs with the transaction's lock held, unlike dispatch. After
  // sip_TransactionDetach it is null and responses end here.
  if (!t->callback || !response) return;
  sip_ObjectAddRef(&response->object);
  t->callback(response, t->user);
  sip_ObjectRelease(&response->object);
}

// The local 408 of a time-out or of a request no target took.
void DeliverTimeout(sip_Transaction* t) {
  // The 408 is built from the request as if the peer had sent it, so a user handles failures like
  // any refusal. If it cannot be created, the user hears nothing.
  sip_Message* response = sip_MessageCreateResponse(t->request, 408);
  if (!response) return;
  sip_ObjectAddRef(&response->object);
  Deliver(t, response);
  sip_ObjectRelease(&response->object);
}

// A request of a new server transaction goes to the user with the
// transaction unlocked: the user may answer through this layer at once.
void DispatchUp(sip_Transaction* t, sip_Message* m) {
  // Without a user agent or a dispatch function the message is dropped. A caller with a
  // transaction needs its lock and a reference: the user may answer or even end it during the
  // call, so state read before it is out of date afterwards.
  sip_UserAgent* ua = m->userAgent;
  if (!ua || !ua->dispatch) return;
  if (t) sip_LockRelease(t->lock);
  ua->dispatch(ua, m);
  if (t) sip_LockAcquire(t->lock);
}

// RFC 3261 17.1.1.3: the ACK of a non-2xx final response has the INVITE's
// Request-URI, Call-ID, From, CSeq number and Route headers, its top Via
// only, the response's To; it goes where the INVITE went.
sip_Message* MakeAck(const sip_Message* invite, const sip_Message* response) {
  // ok gathers the results of the copies, and a half-built ACK is released, not returned. The
  // copied Via keeps the INVITE's branch, so a transport failure of this ACK leads back to the
  // INVITE's transaction.
  const sip_Via* inviteVia = TopVia(invite);
  if (!inviteVia || !invite->from || !response->to) return nullptr;
  sip_Message* ack = sip_MessageCreate(invite->userAgent);
  if (!ack) return nullptr;
  sip_ObjectAddRef(&ack->object);
  sip_Pool* pool = &ack->pool;
  ack->kind = kSipRequest;
  sip_MethodSet(&ack->start.method, kMethodAck);
  bool ok = sip_UriCopy(&ack->requestUri, pool, &invite->requestUri);
  ack->callId = sip_StringDup(pool, invite->callId);
  // sip_StringDup returns a string, not a pointer, so a failed copy has to be seen from its
  // length.
  ok = ok && ack->callId.length == invite->callId.length;
  ok = ok && (ack->from = sip_NameAddrCopy(pool, invite->from)) != nullptr;
  ok = ok && (ack->to = sip_NameAddrCopy(pool, response->to)) != nullptr;
  sip_Via* via = ok ? sip_ViaCopy(pool, inviteVia) : nullptr;
  if (via) sip_RingInsertBefore(&ack->via, &via->base.ring);
  ok = ok && via && sip_RouteCopyList(&ack->route, pool, &invite->route);
  ack->cseq.number = invite->cseq.number;
  sip_MethodSet(&ack->cseq.method, kMethodAck);
  if (!ok) {
    sip_ObjectRelease(&ack->object);
    return nullptr;
  }
  SetRequestHeaders(ack);
  // Gives the ACK the INVITE's connection and resolved addresses, where it has them, so that the
  // ACK need not resolve a name again.
  sip_TransportFollow(ack, invite);
  return ack;  // with the caller's reference
}

// ---- Client INVITE ----

void UacInviteStart(sip_Transaction* t) {
  // State and timers are set before the send, because a send can fail inside the call and come
  // back through transportError, whose Terminate then stops them.
  t->state = kSipTransactionCalling;
  sip_TimerStart(&t->timer1, t->interval);
  sip_TimerStart(&t->timer2, kSipTransactionLimitMs);
  SetRequestHeaders(t->request);
  // last and request now hold the same message with a reference each. The ACK may later replace
  // last, while request stays for building the ACK or a 408.
  Hold(&t->last, t->request);
  sip_TransportSend(t->last);
}

void UacInviteReceive(sip_Transaction* t, sip_Message* response) {
  if (response->kind != kSipResponse) return;
  const int32_t code = Status(response);
  // If MakeAck gave nothing, last is still the INVITE, and the comparison with request keeps it
  // from going out in place of the ACK. Other responses are dropped in this state.
  if (t->state == kSipTransactionCompleted) {
    // A retransmitted final response: our ACK was lost; it is not news.
    if (code >= 300 && t->last != t->request) sip_TransportSend(t->last);
    return;
  }
  if (t->state != kSipTransactionCalling && t->state != kSipTransactionProceeding) return;
  // Even a 1xx stops both timers, so from then on nothing here limits the wait for the final
  // response.
  sip_TimerStop(&t->timer1);
  sip_TimerStop(&t->timer2);
  if (code < 200) {
    t->state = kSipTransactionProceeding;
  } else if (code >= 300) {
    t->state = kSipTransactionCompleted;
    // The transaction stays another 32 s to meet repeated final responses with the ACK kept in
    // last.
    sip_TimerStart(&t->timer1, kSipTransactionLimitMs);
    if (sip_Message* ack = MakeAck(t->request, response)) {
      Hold(&t->last, ack);
      sip_ObjectRelease(&ack->object);
      sip_TransportSend(t->last);
    }
  } else {
    Terminate(t);  // the user acknowledges its 2xx itself
  }
  // The ACK is handed to the transport before the user hears of a refusal. After a 2xx, t is still
  // valid through the reference held by sip_TransactionReceive.
  Deliver(t, response);
}

void UacInviteTimer(sip_Transaction* t, sip_Timer* timer) {
  if (t->state == kSipTransactionCompleted) {
    Terminate(t);
  } else if (timer == &t->timer1) {
    // Doubling has no cap: waits of 1, 2, 4, 8 and 16 s send the INVITE again at 1, 3, 7, 15 and
    // 31 s, and timer2 gives up at 32 s.
    t->interval *= 2;
    sip_TimerStart(&t->timer1, t->interval);
    sip_TransportSend(t->last);
  } else {
    DeliverTimeout(t);
    Terminate(t);
  }
}

void UacTransportError(sip_Transaction* t) {
  // After the final response the user has its answer; a lost ACK is
  // answered by the server's retransmission.
  if (t->state != kSipTransactionCompleted) DeliverTimeout(t);
  Terminate(t);
}

// ---- Client non-INVITE ----

void UacOtherStart(sip_Transaction* t) {
  t->state = kSipTransactionCalling;
  sip_TimerStart(&t->timer1, t->interval);
  sip_TimerStart(&t->timer2, kSipTransactionLimitMs);
  SetRequestHeaders(t->request);
  Hold(&t->last, t->request);
  sip_TransportSend(t->last);
}

void UacOtherReceive(sip_Transaction* t, sip_Message* response) {
  if (response->kind != kSipResponse) return;
  if (t->state != kSipTransactionCalling && t->state != kSipTransactionProceeding) return;
  // A 1xx ends the retransmissions but leaves timer2 running, so the final response must still
  // come within 32 s of the start. Copies of a final response find the state Completed and never
  // reach the user.
  sip_TimerStop(&t->timer1);
  if (Status(response) < 200) {
    t->state = kSipTransactionProceeding;
  } else {
    sip_TimerStop(&t->timer2);
    sip_TimerStart(&t->timer1, kSipTransactionLimitMs);
    t->state = kSipTransactionCompleted;
  }
  Deliver(t, response);
}

void UacOtherTimer(sip_Transaction* t, sip_Timer* timer) {
  if (t->state == kSipTransactionCompleted) {
    Terminate(t);
  } else if (timer == &t->timer1) {
    // The test comes before the doubling, so the interval goes 1,000, 2,000, 4,000 and stays
    // there. Copies leave at 1, 3, 7 and 11 s and then every 4 s up to 31 s.
    if (t->interval < kSipT2Ms) t->interval *= 2;
    sip_TimerStart(&t->timer1, t->interval);
    sip_TransportSend(t->last);
  } else {
    DeliverTimeout(t);
    Terminate(t);
  }
}

// ---- Client ACK (of a 2xx) ----

void UacAckStart(sip_Transaction* t) {
  // An ACK gets no response, so there is nothing to wait for and no timer is started. If the send
  // has failed inside the call, the Terminate below finds the transaction already ended.
  SetRequestHeaders(t->request);
  Hold(&t->last, t->request);
  sip_TransportSend(t->last);
  Terminate(t);
}

// The empty functions are needed because sip_TransactionReceive and TimerFired call these entries
// without a test for null.
void Ignore(sip_Transaction*, sip_Message*) {}
void IgnoreTimer(sip_Transaction*, sip_Timer*) {}

void UacAckTransportError(sip_Transaction* t) {
  DeliverTimeout(t);
  Terminate(t);
}

// ---- Server INVITE ----

void SendLast(sip_Transaction* t) {
  // last is null if the 100 could not be created and the user has not answered yet; a repeated
  // INVITE then gets nothing.
  if (t->last) sip_TransportSend(t->last);
}

bool UasInviteSendResponse(sip_Transaction* t, sip_Message* response);

// The layer's own final answer for a user that gives none; it is sent,
// retransmitted and acknowledged like the user's own.
void AnswerForTheUser(sip_Transaction* t, int32_t code) {
  // The answer takes the path of a user's response, so the state must be Proceeding. If no
  // response can be created, the transaction ends without an answer.
  sip_Message* response = sip_MessageCreateResponse(t->request, code);
  if (!response) {
    Terminate(t);
    return;
  }
  sip_ObjectAddRef(&response->object);
  UasInviteSendResponse(t, response);
  sip_ObjectRelease(&response->object);
}

void UasInviteReceive(sip_Transaction* t, sip_Message* request) {
  if (request->kind != kSipRequest) return;
  if (t->state == kSipTransactionNew) {
    // The state moves on before anything is sent, so a further INVITE with this key is taken as a
    // copy and gets last again.
    t->state = kSipTransactionProceeding;
    Hold(&t->request, request);
    if (sip_Message* trying = sip_MessageCreateResponse(request, 100)) {
      SetResponseHeaders(trying);
      sip_TransportFollow(trying, request);
      Hold(&t->last, trying);
      sip_TransportSend(trying);
    }
    // Our 100 stops the caller's own time-out, so a user that never says
    // a word must not keep it waiting, nor this transaction, for ever: it
    // has 64*T1 for its first response.
    sip_TimerStart(&t->timer2, kSipTransactionLimitMs);
    sip_UserAgent* ua = request->userAgent;
    if (!ua || !ua->dispatch) {
      AnswerForTheUser(t, 500);  // nobody here takes calls
      return;
    }
    DispatchUp(t, request);
  } else if (IsMethod(request->start.method, kMethodAck)) {
    if (t->state != kSipTransactionCompleted) return;
    // Only the first ACK counts, as a repeated one finds the state Confirmed. The 5 s that follow
    // keep the transaction in the table, so that late copies end here and are not dispatched as
    // the ACK of a 2xx.
    sip_TimerStop(&t->timer1);
    sip_TimerStop(&t->timer2);
    sip_TimerStart(&t->timer1, kSipAckWaitMs);
    t->state = kSipTransactionConfirmed;
  } else {
    SendLast(t);  // a retransmitted INVITE: the answer it missed
  }
}

bool UasInviteSendResponse(sip_Transaction* t, sip_Message* response) {
  // No other state takes a response: once a final one is out, a second gives false.
  if (t->state != kSipTransactionProceeding) return false;
  sip_TimerStop(&t->timer1);
  sip_TimerStop(&t->timer2);  // the user is alive: a call may ring for minutes
  SetResponseHeaders(response);
  sip_TransportFollow(response, t->request);
  Hold(&t->last, response);
  const int32_t code = Status(response);
  // A refusal is repeated until its ACK comes. After a 1xx both timers stay stopped and the
  // transaction waits for the user alone.
  if (code >= 300) {
    sip_TimerStart(&t->timer1, t->interval);
    sip_TimerStart(&t->timer2, kSipTransactionLimitMs);
    t->state = kSipTransactionCompleted;
  }
  sip_TransportSend(response);
  if (code >= 200 && code < 300) Terminate(t);  // the user retransmits its 2xx itself
  return true;
}

void UasInviteTimer(sip_Transaction* t, sip_Timer* timer) {
  if (t->state == kSipTransactionConfirmed) {
    Terminate(t);
  } else if (t->state == kSipTransactionCompleted) {
    if (timer == &t->timer2) {
      Terminate(t);  // never acknowledged: ends without telling the user
      return;
    }
    // The answer is sent again at 1, 3, 7 and 11 s and then every 4 s up to 31 s, unless an ACK
    // stops it; timer2 ends the transaction at 32 s.
    if (t->interval < kSipT2Ms) t->interval *= 2;
    sip_TimerStart(&t->timer1, t->interval);
    SendLast(t);
  } else if (timer == &t->timer2) {
    AnswerForTheUser(t, 500);  // the user said nothing within 64*T1
  } else {
    SendLast(t);
  }
}

void TerminateOnly(sip_Transaction* t) { Terminate(t); }

// ---- Server non-INVITE ----

void UasOtherReceive(sip_Transaction* t, sip_Message* request) {
  if (request->kind != kSipRequest) return;
  if (t->state == kSipTransactionNew) {
    // No 100 is sent for these methods. Copies that arrive before the user's first response are
    // dropped, since there is nothing to repeat yet.
    t->state = kSipTransactionCalling;
    Hold(&t->request, request);
    // A request its user never answers does not keep its transaction for
    // ever: its peer has given up after 32 s anyway.
    sip_TimerStart(&t->timer2, kSipTransactionLimitMs);
    DispatchUp(t, request);
  } else if (t->state == kSipTransactionProceeding || t->state == kSipTransactionCompleted) {
    SendLast(t);
  }
}

bool UasOtherSendResponse(sip_Transaction* t, sip_Message* response) {
  if (t->state != kSipTransactionCalling && t->state != kSipTransactionProceeding) return false;
  SetResponseHeaders(response);
  sip_TransportFollow(response, t->request);
  Hold(&t->last, response);
  // A 1xx leaves timer2 counting from the request's arrival. A final response replaces it with a
  // fresh 32 s in timer1, during which copies of the request are answered from last.
  if (Status(response) < 200) {
    t->state = kSipTransactionProceeding;
  } else {
    sip_TimerStop(&t->timer2);
    sip_TimerStart(&t->timer1, kSipTransactionLimitMs);
    t->state = kSipTransactionCompleted;
  }
  sip_TransportSend(response);
  return true;
}

// Either timer means the end: timer2 when the user gave no final response, timer1 when the time
// for answering copies is over.
void UasOtherTimer(sip_Transaction* t, sip_Timer*) { Terminate(t); }

const sip_TransactionKind kUacInvite = {"sip_TransactionUacInvite", UacInviteStart, UacInviteReceive, nullptr,
                                        UacInviteTimer, UacTransportError};
const sip_TransactionKind kUacOther = {"sip_TransactionUacOther", UacOtherStart, UacOtherReceive, nullptr,
                                       UacOtherTimer, UacTransportError};
const sip_TransactionKind kUacAck = {"sip_TransactionUacAck", UacAckStart, Ignore, nullptr, IgnoreTimer,
                                     UacAckTransportError};
const sip_TransactionKind kUasInvite = {"sip_TransactionUasInvite", nullptr, UasInviteReceive,
                                        UasInviteSendResponse, UasInviteTimer, TerminateOnly};
const sip_TransactionKind kUasOther = {"sip_TransactionUasOther", nullptr, UasOtherReceive, UasOtherSendResponse,
                                       UasOtherTimer, TerminateOnly};

// ---- Keys ----

char* PutText(char* out, const char* end, sip_String text) {
  // Null passes through, so KeyAs can chain its pieces and test once at the end whether all of
  // them fitted.
  return out ? sip_StringCopyOut(out, end, text) : nullptr;
}

char* PutNumber(char* out, const char* end, uint32_t value) {
  return out ? sip_FormatDecimalBounded(out, end, value) : nullptr;
}

bool HasCookie(sip_String branch) {
  // The branch must be longer than the cookie: a bare cookie identifies nothing, and such a
  // message is keyed by its other fields.
  return branch.length > kBranchCookieLength && std::memcmp(branch.data, kBranchCookie, kBranchCookieLength) == 0;
}

// A top Via with the user agent's sent-by, a fresh branch and rport.
bool PrepareVia(sip_Message* m) {
  sip_Via* via = TopVia(m);
  if (!via) {
    sip_UserAgent* ua = m->userAgent;
    if (!ua) return false;
    via = sip_ViaCreate(&m->pool);
    if (!via) return false;
    const sip_Uri& own = ua->ownAddress.address;
    via->host = own.host;
    via->port = int32_t(own.port);
    via->transport = own.transport.length ? own.transport : Text("UDP");
    via->hostIsNumeric = uint8_t(own.hostIsNumeric);
    sip_RingInsertBefore(m->via.next, &via->base.ring);
  }
  if (!via->branch.length) {
    char id[kBranchCookieLength + kSipRandomIdRoom];
    std::memcpy(id, kBranchCookie, kBranchCookieLength);
    const size_t n = sip_RandomId(id + kBranchCookieLength);
    // Without a random part the branch would be the cookie alone and the same for each request, so
    // the request fails instead.
    if (n == 0) return false;
    via->branch = sip_PoolStrdup(&m->pool, id, kBranchCookieLength + n);
    if (!via->branch.length) return false;
  }
  // Below zero means that the parameter is absent. Zero asks for it without a value, for the
  // server to fill in as RFC 3581 describes.
  if (via->rport < 0) via->rport = 0;
  return true;
}

// The key of the message's transaction as if its method were `method`.
size_t KeyAs(const sip_Message* m, char side, const sip_Method& method, char out[kSipTransactionKeyMax + 1]) {
  const sip_Via* via = TopVia(m);
  if (!via) return 0;
  const char* end = out + kSipTransactionKeyMax;
  const char head[2] = {side, '&'};
  char* p = sip_StringCopyOut(out, end, head, 2);
  // The ACK of a non-2xx final response shares its INVITE's key.
  if (!IsMethod(method, kMethodInvite) && !IsMethod(method, kMethodAck)) {
    p = PutText(p, end, MethodName(method));
    p = PutText(p, end, Text("&"));
  }
  if (HasCookie(via->branch)) {
    p = PutText(p, end, via->branch);
  } else {
    // An RFC 2543 peer: the request's own fields tell its transaction.
    p = PutNumber(p, end, m->cseq.number);
    p = PutText(p, end, Text("&"));
    p = PutText(p, end, m->from ? m->from->tag : sip_StringEmpty());
    p = PutText(p, end, Text("&"));
    p = PutText(p, end, m->callId);
    p = PutText(p, end, Text("&"));
    p = PutText(p, end, via->host);
    p = PutText(p, end, Text(":"));
    // A missing port is written as 0. CSeq 7, From tag t1, Call-ID c1 and host pbx give
    // 7&t1&c1&pbx:0 after the side and method.
    p = PutNumber(p, end, via->port > 0 ? uint32_t(via->port) : 0);
  }
  if (!p) return 0;
  *p = 0;
  return size_t(p - out);
}

}  // namespace

size_t sip_TransactionKey(const sip_Message* m, char side, char out[kSipTransactionKeyMax + 1]) {
  // A response has no method in its start line, so the one in its CSeq is used; that brings it to
  // the key of its request.
  return KeyAs(m, side, m->kind == kSipRequest ? m->start.method : m->cseq.method, out);
}

size_t sip_TransactionInviteKey(const sip_Message* request, char out[kSipTransactionKeyMax + 1]) {
  // Putting INVITE in place of the method turns S&CANCEL&z9hG4bKa1 into S&z9hG4bKa1, the key the
  // INVITE was entered under.
  sip_Method invite{};
  sip_MethodSet(&invite, kMethodInvite);
  return KeyAs(request, 'S', invite, out);
}

bool sip_TransactionExists(const char* key, size_t length) {
  // The answer holds for the moment of the look-up; the transaction may end right after it.
  sip_Transaction* t = Find(key, length);
  if (!t) return false;
  Release(t);
  return true;
}

void sip_TransactionModuleInit() {
  sip_LockCreate(&g_tableLock);
  sip_HashInit(&g_table);
  sip_RingInit(&g_freeList);
}

void sip_TransactionModuleExit() {
  // Destroy takes the table lock itself and removes the node, so the lock is let go first and each
  // pass finds another root. References are not looked at: no one may still be using a
  // transaction.
  for (;;) {
    sip_LockAcquire(g_tableLock);
    sip_HashNode* root = sip_HashRoot(&g_table);
    sip_LockRelease(g_tableLock);
    if (!root) break;
    Destroy(FromNode(root));
  }
  sip_LockDestroy(&g_tableLock);
}

size_t sip_TransactionCount() {
  size_t n = 0;
  sip_LockAcquire(g_tableLock);
  // Count by walking down: the tree is small in every caller.
  sip_HashNode* stack[128];
  // At most one sibling per level waits on the stack, so its depth follows the height of the tree
  // and not the number of transactions. A missing child is sip_HashNil, not null.
  size_t depth = 0;
  if (sip_HashNode* root = sip_HashRoot(&g_table)) stack[depth++] = root;
  while (depth) {
    sip_HashNode* node = stack[--depth];
    ++n;
    if (node->left != &sip_HashNil && depth < 128) stack[depth++] = node->left;
    if (node->right != &sip_HashNil && depth < 128) stack[depth++] = node->right;
  }
  sip_LockRelease(g_tableLock);
  return n;
}

bool sip_TransactionCreateClient(sip_Message* request, sip_TransactionCallback callback, void* user) {
  sip_ObjectAddRef(&request->object);
  bool made = false;
  char key[kSipTransactionKeyMax + 1];
  size_t keyLength = 0;
  // The Via must be complete before the key is made, as the key contains its branch. A message
  // that is not a request keeps length 0 and gets no transaction.
  if (request->kind == kSipRequest && PrepareVia(request)) keyLength = sip_TransactionKey(request, 'C', key);
  const sip_TransactionKind* kind = IsMethod(request->start.method, kMethodInvite) ? &kUacInvite
                                    : IsMethod(request->start.method, kMethodAck)  ? &kUacAck
                                                                                  : &kUacOther;
  sip_Transaction* t = keyLength ? Create(kind, request, key, keyLength) : nullptr;
  if (t) {
    made = true;
    // Set before start, which can already deliver the 408 of a send that fails inside it. The
    // result is true even then, because the transaction was made.
    t->callback = callback;
    t->user = user;
    Hold(&t->request, request);
    AddRef(t);  // while it starts
    sip_LockAcquire(t->lock);
    kind->start(t);
    sip_LockRelease(t->lock);
    Release(t);
  }
  sip_ObjectRelease(&request->object);
  return made;
}

void sip_TransactionDetach(sip_Message* request) {
  char key[kSipTransactionKeyMax + 1];
  const size_t keyLength = sip_TransactionKey(request, 'C', key);
  sip_Transaction* t = keyLength ? Find(key, keyLength) : nullptr;
  if (!t) return;
  sip_LockAcquire(t->lock);
  // The key may belong to another request, as when sip_TransactionCreateClient refused this one,
  // and that request's user must keep its callback. The transaction itself runs on, silently.
  if (t->request == request) t->callback = nullptr;
  sip_LockRelease(t->lock);
  Release(t);
}

void sip_TransactionReceive(sip_Message* m) {
  const bool request = m->kind == kSipRequest;
  char key[kSipTransactionKeyMax + 1];
  // A received request belongs to the server side and a received response to the client side.
  // sip_TransactionTransportError deals with sent messages and so takes the sides the other way
  // round.
  const size_t keyLength = sip_TransactionKey(m, request ? 'S' : 'C', key);
  if (!keyLength) {
    sip_Trace(1, "Error %d", 400);  // no key of its own: refused, never matched by a shorter one
    return;
  }
  if (sip_Transaction* t = Find(key, keyLength)) {
    sip_LockAcquire(t->lock);
    if (t->state != kSipTransactionTerminated) t->kind->receive(t, m);
    sip_LockRelease(t->lock);
    Release(t);
    return;
  }
  if (!request) {
    const int32_t code = Status(m);
    // The first 2xx ended the INVITE's transaction, so a repeated one arrives here. The user has
    // to see it, since sending the ACK again is its task.
    if (code >= 200 && code < 300 && IsMethod(m->cseq.method, kMethodInvite)) DispatchUp(nullptr, m);
    return;
  }
  if (IsMethod(m->start.method, kMethodAck)) {
    DispatchUp(nullptr, m);  // the ACK of a 2xx belongs to the dialog
    return;
  }
  const sip_TransactionKind* kind = IsMethod(m->start.method, kMethodInvite) ? &kUasInvite : &kUasOther;
  sip_Transaction* t = Create(kind, m, key, keyLength);
  // Without a transaction the request is dropped unanswered, also when another thread has just
  // entered the same key.
  if (!t) return;
  AddRef(t);  // while it is fed
  sip_LockAcquire(t->lock);
  kind->receive(t, m);
  sip_LockRelease(t->lock);
  Release(t);
}

bool sip_TransactionSendResponse(sip_Message* response) {
  sip_ObjectAddRef(&response->object);
  char key[kSipTransactionKeyMax + 1];
  const size_t keyLength = response->kind == kSipResponse ? sip_TransactionKey(response, 'S', key) : 0;
  sip_Transaction* t = keyLength ? Find(key, keyLength) : nullptr;
  bool sent = false;
  if (t) {
    sip_LockAcquire(t->lock);
    if (t->state != kSipTransactionTerminated && t->kind->sendResponse) sent = t->kind->sendResponse(t, response);
    sip_LockRelease(t->lock);
    Release(t);
  }
  sip_ObjectRelease(&response->object);
  return sent;
}

void sip_TransactionTransportError(sip_Message* m) {
  char key[kSipTransactionKeyMax + 1];
  const size_t keyLength = sip_TransactionKey(m, m->kind == kSipRequest ? 'C' : 'S', key);
  sip_Transaction* t = keyLength ? Find(key, keyLength) : nullptr;
  if (!t) return;
  sip_LockAcquire(t->lock);
  if (t->state != kSipTransactionTerminated) t->kind->transportError(t);
  sip_LockRelease(t->lock);
  Release(t);
}

}  // namespace morvane
