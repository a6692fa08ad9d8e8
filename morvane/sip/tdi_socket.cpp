/*
 * Runs UDP, TCP and listening sockets over platform::tdi. Transport handlers copy what arrives
 * into pooled buffers on the socket and queue a callback record; the first record on an idle
 * socket queue also puts a runner on the global queue, which one deferred call drains. Reads take
 * the buffers off the socket through the operation tables. Live list, pools, queues and counters
 * are shared under DriverLock. A close marks the socket's queue closing, and the record returns to
 * its pool once the transport side is shut. TdiStartup has to come before the first open, because
 * it initializes the rings.
 */
#include "morvane/sip/tdi_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/sip/sip_list.h"
#include "platform/ntstatus.h"
#include "platform/tdi.h"

namespace morvane {

namespace {

// The ring has to stay the first member: TakeRecord hands out a pooled ring pointer as the record
// itself, and FreeList frees it as the allocation. from is filled for datagrams but left alone for
// stream data.
struct TdiBuffer {
  sip_Ring ring;
  sip_Address from;
  size_t length;
  size_t offset;  // bytes of a stream buffer already read
  uint8_t data[kTdiBufferSize];
};

enum : uint32_t { kCall0 = 0, kCall1 = 1, kCall2 = 2, kCall3 = 3 };

// function is stored with its type erased, so kind must match its real signature when Invoke casts
// it back. The ring comes first for the same pooling reason as in TdiBuffer.
struct TdiCallback {
  sip_Ring ring;
  uint32_t kind;
  void (*function)();
  void* first;
  void* second;
  uint32_t third;
};

// Pending lasts from the first Append until RunQueue has emptied the ring, including the time a
// callback is running. Closing is final until NewSocket or TdiStartup sets the queue up anew.
enum : uint32_t { kQueueIdle = 0, kQueuePending = 1, kQueueClosing = 2 };

struct TdiCallbackQueue {
  sip_Ring ring;
  uint32_t state;
};

enum : uint8_t { kKindUdp = 0, kKindTcp = 1, kKindListener = 2 };

}  // namespace

// link comes first because the pool treats its address as the address of the record. Prepared
// endpoints are linked through it but not listed, so they do not count as live.
struct TdiSocket {
  sip_Ring link;  // live list, free list, or its listener's prepared ring
  sip_Ring received;
  TdiCallbackQueue queue;
  // A kTdiStage value; the operations compare it with >=, so the numeric order of the stages
  // matters.
  uint32_t stage;
  uint8_t kind;
  bool accepted;        // an endpoint of a listener (closes without its own address object)
  bool delivered;       // accepted endpoint: handed to the listener's user
  bool listed;          // in the live list
  void* user;
  TdiUserCallbacks callbacks;
  sip_Ring prepared;    // listener
  sip_Ring inUse;       // listener
  sip_Ring endpointLink;  // accepted endpoint: in its listener's in-use ring
  uint32_t preparedCount;
  uint32_t inUseCount;
  uint32_t waiting;     // buffers in the received ring
  bool paused;          // stream reading stopped until the reader catches up
  // Set while an accepted endpoint counts against its listener; cleared when either of the two
  // closes.
  TdiSocket* listener;
  platform::tdi::Endpoint* endpoint;
  sip_Address peer;
  TdiWrapper wrapper;
};

namespace {

constexpr uint16_t kTraceText = 6;

// The transport's errno as the status the traces of this layer show.
uint32_t StatusOf(int error) {
  switch (error) {
    case 0: return uint32_t(platform::STATUS_SUCCESS);
    case EADDRINUSE: return 0xC000020Au;     // address already exists
    case EADDRNOTAVAIL: return 0xC0000141u;  // invalid address
    case ECONNREFUSED: return 0xC0000236u;   // connection refused
    case ENETUNREACH: return 0xC000023Cu;    // network unreachable
    case EHOSTUNREACH: return 0xC000023Du;   // host unreachable
    case EACCES:
    case EPERM: return uint32_t(platform::STATUS_ACCESS_DENIED);
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE: return uint32_t(platform::STATUS_INSUFFICIENT_RESOURCES);
    default: return uint32_t(platform::STATUS_UNSUCCESSFUL);
  }
}

// Steps back from an embedded ring to the record around it; offset must belong to the ring that
// was followed, hence the two socket variants below.
template <typename T>
T* RecordOf(sip_Ring* ring, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(ring) - offset);
}
TdiSocket* SocketOfLink(sip_Ring* r) { return RecordOf<TdiSocket>(r, offsetof(TdiSocket, link)); }
TdiSocket* SocketOfEndpointLink(sip_Ring* r) { return RecordOf<TdiSocket>(r, offsetof(TdiSocket, endpointLink)); }
TdiBuffer* BufferOf(sip_Ring* r) { return RecordOf<TdiBuffer>(r, offsetof(TdiBuffer, ring)); }
TdiCallback* CallbackOf(sip_Ring* r) { return RecordOf<TdiCallback>(r, offsetof(TdiCallback, ring)); }

// Module state, under DriverLock.
sip_Ring g_liveSockets;
sip_Ring g_freeSockets;
sip_Ring g_freeBuffers;
sip_Ring g_freeCallbacks;
TdiCallbackQueue g_globalQueue;
alignas(DeferredCall) unsigned char g_callStorage[sizeof(DeferredCall)];
DeferredCall* g_globalCall = nullptr;
bool g_started = false;
uint64_t g_oversizeDropped = 0;
uint64_t g_refused = 0;
uint64_t g_flooded = 0;
uint32_t g_live = 0;

// A record from a free list, or new memory (taken without holding the
// lock where the caller does not).
void* TakeRecord(sip_Ring* freeList, size_t size) {
  {
    DriverLockGuard lock;
    if (!sip_RingIsEmpty(freeList)) {
      sip_Ring* r = freeList->next;
      sip_RingRemove(r);
      return r;
    }
  }
  return AllocateSystemMemory(size, true);
}

void FreeList(sip_Ring* list) {
  while (!sip_RingIsEmpty(list)) {
    sip_Ring* r = list->next;
    sip_RingRemove(r);
    FreeSystemMemory(r);
  }
}

// Under DriverLock.
void ReturnBuffers(TdiSocket* s) {
  s->waiting = 0;
  while (!sip_RingIsEmpty(&s->received)) {
    sip_Ring* r = s->received.next;
    sip_RingRemove(r);
    sip_RingInsertBefore(&g_freeBuffers, r);
  }
}

// Drops the records without calling them and leaves the queue state alone. The caller holds
// DriverLock.
void DiscardCallbacks(TdiCallbackQueue* q) {
  while (!sip_RingIsEmpty(&q->ring)) {
    sip_Ring* r = q->ring.next;
    sip_RingRemove(r);
    sip_RingInsertBefore(&g_freeCallbacks, r);
  }
}

void RunGlobalQueue(void*);
void RunSocketQueue(void* socket);

// Sets pending whatever the state was, so callers rule out kQueueClosing first; otherwise a
// closing queue would come back to life.
void Append(TdiCallbackQueue* q, TdiCallback* cb) {
  sip_RingInsertBefore(&q->ring, &cb->ring);
  q->state = kQueuePending;
}

using Call1 = void (*)(void*);
using Call2 = void (*)(void*, void*);
using Call3 = void (*)(void*, uint32_t);

// Queues a call on a socket's queue (null: the global queue). Possible from
// any thread, with or without DriverLock. The record that runs a socket's
// queue from the global queue is taken before the lock, like the call's.
void QueueCallback(TdiSocket* s, uint32_t kind, void (*function)(), void* first, void* second = nullptr,
                   uint32_t third = 0) {
  auto* cb = static_cast<TdiCallback*>(TakeRecord(&g_freeCallbacks, sizeof(TdiCallback)));
  auto* runner = s ? static_cast<TdiCallback*>(TakeRecord(&g_freeCallbacks, sizeof(TdiCallback))) : nullptr;
  DriverLockGuard lock;
  if (!cb || (s && !runner)) {
    // No memory: the notification is lost like a dropped packet.
    if (cb) sip_RingInsertBefore(&g_freeCallbacks, reinterpret_cast<sip_Ring*>(cb));
    if (runner) sip_RingInsertBefore(&g_freeCallbacks, reinterpret_cast<sip_Ring*>(runner));
    return;
  }
  *cb = TdiCallback{{&cb->ring, &cb->ring}, kind, function, first, second, third};
  TdiCallbackQueue* q = s ? &s->queue : &g_globalQueue;
  if (q->state == kQueueClosing) {
    sip_RingInsertBefore(&g_freeCallbacks, &cb->ring);
    if (runner) sip_RingInsertBefore(&g_freeCallbacks, reinterpret_cast<sip_Ring*>(runner));
    return;
  }
  // Read before Append changes it. Three notifications on an idle socket, before its queue runs,
  // leave three records but one runner: the second and third find the queue pending.
  bool wasIdle = q->state == kQueueIdle;
  Append(q, cb);
  if (s && wasIdle && g_globalQueue.state != kQueueClosing) {
    *runner = TdiCallback{{&runner->ring, &runner->ring}, kCall1, reinterpret_cast<void (*)()>(RunSocketQueue), s,
                          nullptr, 0};
    // The same rule one level up: the deferred call is posted when the global queue leaves idle,
    // since a run in progress picks up later records itself.
    bool globalIdle = g_globalQueue.state == kQueueIdle;
    Append(&g_globalQueue, runner);
    runner = nullptr;
    if (globalIdle && g_globalCall) PostDeferredCall(g_globalCall, RunGlobalQueue, nullptr, 0);
  } else if (!s && wasIdle && g_globalCall) {
    PostDeferredCall(g_globalCall, RunGlobalQueue, nullptr, 0);
  }
  if (runner) sip_RingInsertBefore(&g_freeCallbacks, &runner->ring);
}

void Invoke(const TdiCallback& cb) {
  switch (cb.kind) {
    case kCall0: cb.function(); break;
    case kCall1: reinterpret_cast<Call1>(cb.function)(cb.first); break;
    case kCall2: reinterpret_cast<Call2>(cb.function)(cb.first, cb.second); break;
    case kCall3: reinterpret_cast<Call3>(cb.function)(cb.first, cb.third); break;
  }
}

void RunCloseHandler(TdiSocket* s);

// Runs a queue's records one at a time with DriverLock released around
// each call. True when the queue ended closing.
bool RunQueue(TdiCallbackQueue* q) {
  LockRecord held;
  AcquireDriverLock(&held);
  while (!sip_RingIsEmpty(&q->ring)) {
    TdiCallback* cb = CallbackOf(q->ring.next);
    sip_RingRemove(&cb->ring);
    // Copied so that the record is back in the pool before the call, where a callback that queues
    // something can reuse it.
    TdiCallback copy = *cb;
    sip_RingInsertBefore(&g_freeCallbacks, &cb->ring);
    {
      DriverLockRelease unlocked(&held);
      Invoke(copy);
    }
  }
  // A callback may have closed its own socket; CloseSocket then leaves the close to this run. The
  // state is settled under the same hold of the lock that found the ring empty, so no record can
  // slip in between and be left without a runner.
  bool closing = q->state == kQueueClosing;
  if (!closing) q->state = kQueueIdle;
  ReleaseDriverLock(&held);
  return closing;
}

void RunGlobalQueue(void*) { RunQueue(&g_globalQueue); }

void RunSocketQueue(void* socket) {
  auto* s = static_cast<TdiSocket*>(socket);
  if (RunQueue(&s->queue)) RunCloseHandler(s);
}

// ---- Records ----

TdiSocket* NewSocket(uint8_t kind) {
  auto* s = static_cast<TdiSocket*>(TakeRecord(&g_freeSockets, sizeof(TdiSocket)));
  if (!s) return nullptr;
  // Wipes what the previous socket left in a pooled record. It has to come before the rings are
  // initialized, as it overwrites them too.
  new (s) TdiSocket{};
  sip_RingInit(&s->link);
  sip_RingInit(&s->received);
  sip_RingInit(&s->queue.ring);
  sip_RingInit(&s->prepared);
  sip_RingInit(&s->inUse);
  sip_RingInit(&s->endpointLink);
  s->kind = kind;
  s->wrapper.socket = s;
  return s;
}

// Called before the transport is opened, so TdiTeardown finds and closes a socket whose open
// failed as well.
void ListLive(TdiSocket* s) {
  DriverLockGuard lock;
  sip_RingInsertBefore(&g_liveSockets, &s->link);
  s->listed = true;
  ++g_live;
}

sip_Address ToSip(const platform::tdi::Address& a) {
  sip_Address out{};
  out.port = a.port;
  out.length = 4;
  std::memcpy(out.address, &a.ip, 4);
  return out;
}

// A null address gives port 0, and null or fewer than 4 address bytes leave ip at its default.
platform::tdi::Address ToPlatform(const sip_Address* a) {
  platform::tdi::Address out;
  if (a && a->length >= 4) std::memcpy(&out.ip, a->address, 4);
  out.port = a ? a->port : 0;
  return out;
}

// ---- Event handlers (the I/O thread) ----

TdiBuffer* FillBuffer(const uint8_t* data, size_t length) {
  auto* b = static_cast<TdiBuffer*>(TakeRecord(&g_freeBuffers, sizeof(TdiBuffer)));
  if (!b) return nullptr;
  sip_RingInit(&b->ring);
  std::memcpy(b->data, data, length);
  b->length = length;
  b->offset = 0;
  return b;
}

void OnDatagram(void* context, const platform::tdi::Address& from, const uint8_t* data, size_t length) {
  auto* s = static_cast<TdiSocket*>(context);
  if (length > kTdiBufferSize) {
    // Handed on cut it would read as another message; dropped whole.
    DriverLockGuard lock;
    ++g_oversizeDropped;
    return;
  }
  TdiBuffer* b = FillBuffer(data, length);
  if (!b) return;
  b->from = ToSip(from);
  bool notify = false;
  {
    DriverLockGuard lock;
    // A datagram that arrives before UdpSocketOpen has raised the stage is dropped, as is one for
    // a closing socket.
    if (s->stage < kTdiStageAddress || s->queue.state == kQueueClosing) {
      sip_RingInsertBefore(&g_freeBuffers, &b->ring);
      return;
    }
    if (s->waiting >= kTdiMaxDatagrams) {
      // A reader this far behind loses the newest, not the memory of the host.
      ++g_flooded;
      sip_RingInsertBefore(&g_freeBuffers, &b->ring);
      return;
    }
    // Notifies just on the change from empty to waiting. Three datagrams before the reader runs
    // give one data callback, so the reader has to empty the ring; a leftover datagram would keep
    // the next arrival from being announced.
    notify = sip_RingIsEmpty(&s->received);
    sip_RingInsertBefore(&s->received, &b->ring);
    ++s->waiting;
  }
  if (notify && s->callbacks.data) QueueCallback(s, kCall1, reinterpret_cast<void (*)()>(s->callbacks.data), s->user);
}

void OnReceive(void* context, const uint8_t* data, size_t length) {
  auto* s = static_cast<TdiSocket*>(context);
  TdiBuffer* b = FillBuffer(data, length);
  if (!b) return;
  DriverLockGuard lock;
  if (s->stage < kTdiStageAssociated || s->queue.state == kQueueClosing) {
    sip_RingInsertBefore(&g_freeBuffers, &b->ring);
    return;
  }
  bool notify = sip_RingIsEmpty(&s->received) && s->stage == kTdiStageUser && s->callbacks.data;
  sip_RingInsertBefore(&s->received, &b->ring);
  // The 64th waiting buffer pauses the transport; TcpReceive resumes it at 32.
  if (++s->waiting >= kTdiMaxStreamBuffers && !s->paused) {
    // Every byte is kept: the rest waits in the kernel, the peer in its window.
    s->paused = true;
    platform::tdi::PauseReceive(s->endpoint, true);
  }
  if (notify) QueueCallback(s, kCall1, reinterpret_cast<void (*)()>(s->callbacks.data), s->user);
}

// The stage stays as it is, so bytes still waiting can be read after the disconnect, and the user
// still has to close the socket.
void OnDisconnect(void* context, int) {
  auto* s = static_cast<TdiSocket*>(context);
  Trace(kTraceText, "%s %d %p", "siptdi", __LINE__, static_cast<void*>(s));
  DriverLockGuard lock;
  if (s->stage == kTdiStageUser && s->callbacks.disconnect) {
    QueueCallback(s, kCall1, reinterpret_cast<void (*)()>(s->callbacks.disconnect), s->user);
  }
}

void OnConnected(void* context, int error) {
  auto* s = static_cast<TdiSocket*>(context);
  DriverLockGuard lock;
  if (s->stage == kTdiStageUser && s->callbacks.connected) {
    QueueCallback(s, kCall3, reinterpret_cast<void (*)()>(s->callbacks.connected), s->user, nullptr,
                  error == 0 ? 1u : 0u);
  }
}

platform::tdi::Handlers StreamHandlers(TdiSocket* s) {
  platform::tdi::Handlers h;
  h.context = s;
  h.receive = OnReceive;
  h.disconnect = OnDisconnect;
  h.connected = OnConnected;
  return h;
}

extern const TdiTcpOperations kTcpOperations;

void PrepareEndpoints(void* listener);
void CloseSocket(TdiWrapper* w);

// Hands an accepted endpoint to the listener's user (run from the
// listener's queue); without a user to take it, it is closed.
void DeliverAccepted(void* endpoint) {
  auto* e = static_cast<TdiSocket*>(endpoint);
  TdiSocket* l;
  {
    // Marked under the lock: from then on the endpoint belongs to the listener's user, and closing
    // the listener closes just the endpoints without the mark.
    DriverLockGuard lock;
    l = e->listener;
    if (l && l->callbacks.accept) e->delivered = true;
  }
  if (e->delivered) {
    l->callbacks.accept(l->user, &e->wrapper);
  } else {
    CloseSocket(&e->wrapper);
  }
}

bool OnIncoming(void* context, const platform::tdi::Address& from, platform::tdi::Endpoint* accepted,
                platform::tdi::Handlers* out) {
  auto* l = static_cast<TdiSocket*>(context);
  DriverLockGuard lock;
  // Refuses until TcpListenerOpen has raised the stage, while the listener closes, when no
  // endpoint is prepared, and when 64 accepted ones are still in use.
  if (l->stage < kTdiStageAssociated || l->queue.state == kQueueClosing || l->preparedCount == 0 ||
      l->inUseCount >= kTdiMaxAcceptedPerListener) {
    ++g_refused;
    return false;
  }
  TdiSocket* e = SocketOfLink(l->prepared.next);
  sip_RingRemove(&e->link);
  --l->preparedCount;
  sip_RingInsertBefore(&l->inUse, &e->endpointLink);
  ++l->inUseCount;
  e->listener = l;
  e->endpoint = accepted;
  e->peer = ToSip(from);
  // Associated at once, so OnReceive keeps bytes that arrive before the user attaches.
  e->stage = kTdiStageAssociated;
  e->wrapper.operations = &kTcpOperations;
  sip_RingInsertBefore(&g_liveSockets, &e->link);
  e->listed = true;
  ++g_live;
  *out = StreamHandlers(e);
  // Both on the listener's own queue: closing the listener discards them,
  // so nothing runs into a listener user that has gone.
  QueueCallback(l, kCall1, reinterpret_cast<void (*)()>(DeliverAccepted), e);
  QueueCallback(l, kCall1, reinterpret_cast<void (*)()>(PrepareEndpoints), l);
  return true;
}

void PrepareEndpoints(void* listener) {
  auto* l = static_cast<TdiSocket*>(listener);
  // The lock is dropped around NewSocket, so the count is checked again on each round. Without
  // memory the stock stays short until the next accept tries again.
  for (;;) {
    {
      DriverLockGuard lock;
      if (l->preparedCount >= kTdiPreparedEndpoints || l->queue.state == kQueueClosing) return;
    }
    TdiSocket* e = NewSocket(kKindTcp);
    if (!e) return;
    e->accepted = true;
    DriverLockGuard lock;
    sip_RingInsertBefore(&l->prepared, &e->link);
    ++l->preparedCount;
  }
}

// ---- Closing ----

void ReleaseRecord(TdiSocket* s) {
  // The memory stays in the pool until TdiTeardown, with the queue state still closing until
  // NewSocket resets it.
  DriverLockGuard lock;
  ReturnBuffers(s);
  DiscardCallbacks(&s->queue);
  if (s->listed) {
    --g_live;
    s->listed = false;
  }
  sip_RingRemove(&s->link);
  sip_RingInsertBefore(&g_freeSockets, &s->link);
}

// Its callers have marked the queue closing and let go of DriverLock. It shuts the transport,
// undoes the ties between listener and endpoints from either side, and ends by returning the
// record to the pool.
void RunCloseHandler(TdiSocket* s) {
  sip_Ring undelivered;
  sip_RingInit(&undelivered);
  // The transport first: after this no handler of the socket runs.
  platform::tdi::Close(s->endpoint);
  s->endpoint = nullptr;
  {
    DriverLockGuard lock;
    // An accepted endpoint gives its place back: with 64 in use the listener refuses, and after
    // this brings it to 63 it can accept again.
    if (s->accepted && s->listener) {
      sip_RingRemove(&s->endpointLink);
      --s->listener->inUseCount;
      s->listener = nullptr;
    }
    if (s->kind == kKindListener) {
      while (!sip_RingIsEmpty(&s->prepared)) {
        sip_Ring* r = s->prepared.next;
        sip_RingRemove(r);
        sip_RingInsertBefore(&g_freeSockets, r);
      }
      s->preparedCount = 0;
      while (!sip_RingIsEmpty(&s->inUse)) {
        // Delivered endpoints outlive their listener; clearing the pointer keeps their own close
        // from touching a listener record that may have been reused.
        TdiSocket* e = SocketOfEndpointLink(s->inUse.next);
        sip_RingRemove(&e->endpointLink);
        e->listener = nullptr;
        // Accepted but never handed on: nobody else would close it.
        if (!e->delivered) sip_RingInsertBefore(&undelivered, &e->endpointLink);
      }
      s->inUseCount = 0;
    }
    s->stage = kTdiStageNone;
  }
  // Closed after the lock is released, since each close shuts a transport endpoint of its own.
  // Their listener is already null, so they skip the in-use count.
  while (!sip_RingIsEmpty(&undelivered)) {
    TdiSocket* e = SocketOfEndpointLink(undelivered.next);
    sip_RingRemove(&e->endpointLink);
    CloseSocket(&e->wrapper);
  }
  ReleaseRecord(s);
}

void CloseSocket(TdiWrapper* w) {
  if (!w || !w->socket) return;
  TdiSocket* s = w->socket;
  bool now;
  {
    DriverLockGuard lock;
    if (s->queue.state == kQueueClosing) return;
    // Idle means no run is due or under way, so the close can happen right here. Otherwise it is
    // left to the run: a user callback that closes its own socket returns to RunQueue, which
    // reports closing, and RunSocketQueue calls RunCloseHandler. A runner that has not started yet
    // finds the ring empty and does the same.
    now = s->queue.state == kQueueIdle;
    // Queued notifications are dropped, not run. For a listener this includes DeliverAccepted,
    // which is why RunCloseHandler looks for undelivered endpoints.
    DiscardCallbacks(&s->queue);
    s->queue.state = kQueueClosing;
  }
  // A pending queue run closes it when it finishes.
  if (now) RunCloseHandler(s);
}

// ---- UDP operations ----

size_t UdpSend(TdiWrapper* w, const sip_Address* to, const void* data, size_t length) {
  TdiSocket* s = w ? w->socket : nullptr;
  if (!s || s->stage < kTdiStageAddress || !s->endpoint) return 0;
  // A negative result is the negated errno, which StatusOf takes as a positive number; the caller
  // sees 0.
  long n = platform::tdi::SendTo(s->endpoint, ToPlatform(to), data, length);
  if (n < 0) {
    Trace(kTraceText, "  %D", StatusOf(int(-n)));
    return 0;
  }
  return size_t(n);
}

size_t UdpReceive(TdiWrapper* w, sip_Address* from, void* buffer, size_t size) {
  TdiSocket* s = w ? w->socket : nullptr;
  if (!s || s->stage < kTdiStageAddress) return 0;
  TdiBuffer* b;
  {
    DriverLockGuard lock;
    if (sip_RingIsEmpty(&s->received)) return 0;
    b = BufferOf(s->received.next);
    // Off the ring the buffer belongs to this call alone, so the copy below needs no lock.
    sip_RingRemove(&b->ring);
    --s->waiting;
  }
  if (from) *from = b->from;
  // A datagram is a whole message: what does not fit the reader is lost.
  size_t n = b->length < size ? b->length : size;
  std::memcpy(buffer, b->data, n);
  DriverLockGuard lock;
  sip_RingInsertBefore(&g_freeBuffers, &b->ring);
  return n;
}

bool UdpIsOpen(TdiWrapper* w) { return w && w->socket && w->socket->stage >= kTdiStageAddress; }

const TdiUdpOperations kUdpOperations = {CloseSocket, UdpSend, UdpReceive, UdpIsOpen};

// ---- TCP operations ----

void TcpAttachUser(TdiWrapper* w, void* user, const TdiUserCallbacks* callbacks) {
  TdiSocket* s = w->socket;
  DriverLockGuard lock;
  s->user = user;
  s->callbacks = callbacks ? *callbacks : TdiUserCallbacks{};
  if (s->stage >= kTdiStageAssociated) s->stage = kTdiStageUser;
  // Bytes that came before the user was attached would otherwise never be
  // announced: a later arrival finds the ring not empty.
  if (s->stage == kTdiStageUser && !sip_RingIsEmpty(&s->received) && s->callbacks.data) {
    QueueCallback(s, kCall1, reinterpret_cast<void (*)()>(s->callbacks.data), s->user);
  }
}

bool TcpConnect(TdiWrapper* w, const sip_Address* to) {
  TdiSocket* s = w ? w->socket : nullptr;
  Trace(kTraceText, "%s %d %p", "siptdi", __LINE__, static_cast<void*>(s));
  if (!s || s->stage < kTdiStageAssociated || !s->endpoint) return false;
  s->peer = *to;
  int error = platform::tdi::Connect(s->endpoint, ToPlatform(to));
  if (error != 0) Trace(kTraceText, "_tcp_connect returns %D", StatusOf(error));
  return error == 0;
}

size_t TcpSend(TdiWrapper* w, const void* data, size_t length) {
  TdiSocket* s = w ? w->socket : nullptr;
  if (!s || s->stage < kTdiStageAssociated || !s->endpoint) return 0;
  long n = platform::tdi::Send(s->endpoint, data, length);
  return n < 0 ? 0 : size_t(n);
}

size_t TcpReceive(TdiWrapper* w, void* buffer, size_t size) {
  TdiSocket* s = w ? w->socket : nullptr;
  if (!s || s->stage < kTdiStageAssociated) return 0;
  // Held during the copy because the buffer stays on the ring until it is read to the end.
  DriverLockGuard lock;
  if (sip_RingIsEmpty(&s->received)) return 0;
  TdiBuffer* b = BufferOf(s->received.next);
  // One buffer per call. From 2,048 waiting bytes a reader with room for 1,500 gets 1,500, then
  // 548 on the next call, after which the buffer goes back to the pool.
  size_t left = b->length - b->offset;
  size_t n = left < size ? left : size;
  std::memcpy(buffer, b->data + b->offset, n);
  b->offset += n;
  // A stream keeps every byte: the rest waits for the next read.
  if (b->offset == b->length) {
    sip_RingRemove(&b->ring);
    sip_RingInsertBefore(&g_freeBuffers, &b->ring);
    --s->waiting;
    // Resumes at 32 waiting buffers rather than at 63, so a slow reader does not switch the
    // transport off and on with each buffer.
    if (s->paused && s->waiting <= kTdiMaxStreamBuffers / 2 && s->endpoint) {
      s->paused = false;
      platform::tdi::PauseReceive(s->endpoint, false);
    }
  }
  return n;
}

bool TcpDisconnect(TdiWrapper* w) {
  TdiSocket* s = w ? w->socket : nullptr;
  Trace(kTraceText, "%s %d %p", "siptdi", __LINE__, static_cast<void*>(s));
  if (!s || s->stage < kTdiStageAssociated || !s->endpoint) return false;
  platform::tdi::Disconnect(s->endpoint);
  return true;
}

// peer is the source address for an accepted endpoint and the last connect target for an outgoing
// one.
bool TcpRemoteAddress(TdiWrapper* w, sip_Address* out) {
  if (!w || !w->socket) return false;
  *out = w->socket->peer;
  return true;
}

// True as soon as the open has succeeded; the outcome of a connect does not show here but comes
// through the connected callback.
bool TcpIsConnected(TdiWrapper* w) { return w && w->socket && w->socket->stage >= kTdiStageAssociated; }

const TdiTcpOperations kTcpOperations = {TcpAttachUser, TcpConnect, TcpSend, TcpReceive, TcpDisconnect,
                                         CloseSocket,   TcpRemoteAddress, TcpIsConnected};

const TdiListenerOperations kListenerOperations = {CloseSocket};

}  // namespace

// ---- Opening ----

TdiWrapper* UdpSocketOpen(void* user, const TdiUserCallbacks* callbacks, const sip_Address* local) {
  // Null means no memory. A failed transport open still returns the wrapper, with the stage left
  // at kTdiStageDevice, and the caller has to close it to give the record back.
  TdiSocket* s = NewSocket(kKindUdp);
  if (!s) return nullptr;
  s->wrapper.operations = &kUdpOperations;
  s->user = user;
  if (callbacks) s->callbacks = *callbacks;
  ListLive(s);
  s->stage = kTdiStageDevice;
  platform::tdi::Handlers h;
  h.context = s;
  h.datagram = OnDatagram;
  int error = 0;
  s->endpoint = platform::tdi::OpenUdp(ToPlatform(local), h, &error);
  if (s->endpoint) {
    DriverLockGuard lock;
    s->stage = kTdiStageAddress;
  } else {
    Trace(kTraceText, "%s %d %D", "siptdi", __LINE__, StatusOf(error));
  }
  return &s->wrapper;
}

TdiWrapper* TcpSocketOpen(const sip_Address* local) {
  TdiSocket* s = NewSocket(kKindTcp);
  if (!s) return nullptr;
  s->wrapper.operations = &kTcpOperations;
  ListLive(s);
  s->stage = kTdiStageDevice;
  int error = 0;
  s->endpoint = platform::tdi::OpenTcp(ToPlatform(local), StreamHandlers(s), &error);
  if (s->endpoint) {
    DriverLockGuard lock;
    s->stage = kTdiStageAssociated;
  } else {
    Trace(kTraceText, "%s %d %D", "siptdi", __LINE__, StatusOf(error));
  }
  return &s->wrapper;
}

TdiWrapper* TcpListenerOpen(void* user, const TdiUserCallbacks* callbacks, const sip_Address* local) {
  TdiSocket* s = NewSocket(kKindListener);
  if (!s) return nullptr;
  s->wrapper.operations = &kListenerOperations;
  s->user = user;
  if (callbacks) s->callbacks = *callbacks;
  ListLive(s);
  s->stage = kTdiStageDevice;
  // Has to come before the listener opens; with no endpoint prepared, OnIncoming would refuse the
  // first connection.
  PrepareEndpoints(s);
  platform::tdi::Handlers h;
  h.context = s;
  h.incoming = OnIncoming;
  int error = 0;
  // The kernel's backlog holds what the listener has not taken yet; the
  // prepared endpoints decide what is accepted.
  s->endpoint = platform::tdi::OpenListener(ToPlatform(local), 16, h, &error);
  if (s->endpoint) {
    DriverLockGuard lock;
    s->stage = kTdiStageAssociated;
  } else {
    Trace(kTraceText, "%s %d %D", "siptdi", __LINE__, StatusOf(error));
  }
  return &s->wrapper;
}

uint32_t TdiSocketStage(const TdiWrapper* wrapper) {
  if (!wrapper || !wrapper->socket) return kTdiStageNone;
  DriverLockGuard lock;
  return wrapper->socket->stage;
}

bool TdiStartup() {
  {
    DriverLockGuard lock;
    if (g_started) return true;
  }
  if (!platform::tdi::Start()) return false;
  DriverLockGuard lock;
  sip_RingInit(&g_liveSockets);
  sip_RingInit(&g_freeSockets);
  sip_RingInit(&g_freeBuffers);
  sip_RingInit(&g_freeCallbacks);
  sip_RingInit(&g_globalQueue.ring);
  g_globalQueue.state = kQueueIdle;
  g_globalCall = new (g_callStorage) DeferredCall;
  g_oversizeDropped = 0;
  g_refused = 0;
  g_live = 0;
  g_started = true;
  return true;
}

void TdiTeardown() {
  {
    DriverLockGuard lock;
    if (!g_started) return;
    // Closed first so that no new runner is queued and no deferred call posted while the rest is
    // shut down.
    g_globalQueue.state = kQueueClosing;
    CancelDeferredCall(g_globalCall);
  }
  // What was queued before still runs, here on the calling thread. The global state stays closing,
  // as RunQueue sets idle just for queues that are not.
  RunQueue(&g_globalQueue);
  for (;;) {
    TdiSocket* s;
    {
      DriverLockGuard lock;
      if (sip_RingIsEmpty(&g_liveSockets)) break;
      // Takes the head afresh each round, because RunCloseHandler unlinks this socket and may
      // close a listener's undelivered endpoints along with it.
      s = SocketOfLink(g_liveSockets.next);
      DiscardCallbacks(&s->queue);
      // Set directly instead of through CloseSocket, which would leave a pending queue to a runner
      // that no longer comes.
      s->queue.state = kQueueClosing;
    }
    RunCloseHandler(s);
  }
  platform::tdi::Stop();
  DriverLockGuard lock;
  // The pools go last because the closes above returned their records to them.
  FreeList(&g_freeSockets);
  FreeList(&g_freeBuffers);
  FreeList(&g_freeCallbacks);
  g_globalCall->~DeferredCall();
  g_globalCall = nullptr;
  g_started = false;
}

TdiCounters TdiGetCounters() {
  DriverLockGuard lock;
  // The last four stay zero or false here; TdiListenerCounters and TdiSocketCounters fill in two
  // each.
  return TdiCounters{g_oversizeDropped, g_refused, g_flooded, g_live, 0, 0, 0, false};
}

TdiCounters TdiListenerCounters(TdiWrapper* listener) {
  TdiCounters c = TdiGetCounters();
  if (!listener || !listener->socket) return c;
  DriverLockGuard lock;
  c.preparedEndpoints = listener->socket->preparedCount;
  c.acceptedEndpoints = listener->socket->inUseCount;
  return c;
}

TdiCounters TdiSocketCounters(TdiWrapper* wrapper) {
  TdiCounters c = TdiGetCounters();
  if (!wrapper || !wrapper->socket) return c;
  DriverLockGuard lock;
  c.waitingBuffers = wrapper->socket->waiting;
  c.receivePaused = wrapper->socket->paused;
  return c;
}

bool TdiLocalAddress(TdiWrapper* wrapper, sip_Address* out) {
  if (!wrapper || !wrapper->socket || !wrapper->socket->endpoint) return false;
  *out = ToSip(platform::tdi::LocalAddress(wrapper->socket->endpoint));
  return true;
}

}  // namespace morvane
