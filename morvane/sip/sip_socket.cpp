/*
 * Gives the SIP code its UDP and TCP sockets and a reference-counted connection object for each
 * peer. Layer notifications enter through callback tables, are dropped once the wrapper they
 * concern has been cleared, and otherwise reach the callbacks users stored. Servers find
 * connection objects by address text in a hash table, and an object holds a reference on its
 * server until it is destroyed. Finished objects go to free lists for reuse. sip_SocketModuleInit
 * must run before connection objects are made, because it creates the locks they share.
 */
#include "morvane/sip/sip_socket.h"

#include <time.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "morvane/sip/sip_random.h"

namespace morvane {

namespace {

// Guards reference counts and the link ring in sip_SocketAddRef and SocketRelease; g_freeLock
// guards just the two free lists.
sip_Lock g_socketLock = nullptr;
sip_Lock g_freeLock = nullptr;
sip_Ring g_freeUdpPeers;
sip_Ring g_freeTcpClients;

uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingResponse = 0x0101;
constexpr uint16_t kStunMappedAddress = 0x0001;
constexpr uint16_t kStunChangeRequest = 0x0003;
// Type (2 bytes), length (2) and transaction id (16); attributes start at offset 20.
constexpr size_t kStunHeader = 20;

// Both addresses must be 4 bytes long, so a server address still cleared to length 0 matches no
// sender.
bool SameEndpoint(const sip_Address* a, const sip_Address* b) {
  return a->port == b->port && a->length == 4 && b->length == 4 && std::memcmp(a->address, b->address, 4) == 0;
}

// ---- UDP record ----

void UdpData(void* user) {
  // A notification that arrives after sip_UdpSocketClose has cleared the socket is dropped here,
  // but the record itself must still exist.
  auto* record = static_cast<sip_UdpSocket*>(user);
  if (record->socket && record->receiveCallback) record->receiveCallback(record);
}

// Used for the first request and for keep-alives, both with the record's stored transaction id.
// The timer starts even without a socket, so a request that could not go out still ends through
// StunTimer. The state picks the delay: 2,000 ms while waiting for the first answer, 30,000 ms
// once mapped.
void StunSend(sip_UdpSocket* record) {
  uint8_t request[kStunRequestLength];
  sip_StunBuildRequest(record, request);
  if (record->socket) TdiUdp(record->socket)->sendDatagram(record->socket, &record->stunServer, request, sizeof(request));
  sip_TimerStart(&record->stunTimer, record->stunState == kStunMapped ? kStunKeepAliveMs : kStunAnswerMs);
}

// Callers set stunState, and on success ownAddress, before this call, because the callback reads
// the result from the record.
void StunEnd(sip_UdpSocket* record) {
  if (record->stunCallback) record->stunCallback(record, record->stunUser);
}

void StunTimer(sip_Timer*, void* user) {
  auto* record = static_cast<sip_UdpSocket*>(user);
  if (record->stunState == kStunRequestSent) {
    // A silent server ends the request: the waiting party goes on with the
    // address it has.
    record->stunState = kStunNone;
    StunEnd(record);
  } else if (record->stunState == kStunMapped) {
    StunSend(record);  // keep-alive of the binding
  }
}

// Ordinary traffic also keeps the binding open, so each send or receive pushes the next keep-alive
// back by the full 30 seconds. Before the mapping exists the timer is left alone, as it then
// measures the wait for the answer.
void KeepAliveRestart(sip_UdpSocket* record) {
  if (record->stunState == kStunMapped) sip_TimerStart(&record->stunTimer, kStunKeepAliveMs);
}

// The MAPPED-ADDRESS of an answer, when it is a well-formed IPv4 one.
bool TakeMappedAddress(sip_Address* mapped, const uint8_t* data, size_t length) {
  size_t at = kStunHeader;
  // The loop condition guarantees the 4-byte attribute header and keeps length - at - 4 below from
  // wrapping. In a 32-byte answer with one address attribute, at is 20 and the value may be up to
  // 8 bytes, which is exactly what is needed.
  while (at + 4 <= length) {
    uint16_t type = Be16(data + at);
    size_t valueLength = Be16(data + at + 2);
    if (valueLength > length - at - 4) return false;  // claims more than the datagram holds
    const uint8_t* value = data + at + 4;
    if (type == kStunMappedAddress) {
      // Family 1 (IPv4) with its 4 address bytes; anything else is no
      // address this socket can use.
      if (valueLength != 8 || value[1] != 0x01) return false;
      // The value holds a zero byte, the family, the port at offset 2 and the address at offset 4,
      // both in network order. The address bytes go over unchanged.
      mapped->port = Be16(value + 2);
      mapped->length = 4;
      std::memset(mapped->address, 0, sizeof(mapped->address));
      std::memcpy(mapped->address, value + 4, 4);
      return true;
    }
    // Attributes are padded to four bytes (a no-op for the classic ones).
    at += 4 + ((valueLength + 3) & ~size_t(3));
  }
  return false;
}

// ---- sip_Socket ----

sip_Socket* TakeSocketRecord(sip_Ring* freeList) {
  // Reuses a record from the free list or takes a new one from the pool, which is asked only after
  // the lock is dropped. Null means both were empty.
  sip_Socket* s = nullptr;
  sip_LockAcquire(g_freeLock);
  if (!sip_RingIsEmpty(freeList)) {
    sip_Ring* r = freeList->next;
    sip_RingRemove(r);
    s = reinterpret_cast<sip_Socket*>(reinterpret_cast<char*>(r) - offsetof(sip_Socket, link));
  }
  sip_LockRelease(g_freeLock);
  if (!s) s = static_cast<sip_Socket*>(sip_PoolAlloc(sip_GlobalPool(), sizeof(sip_Socket)));
  if (!s) return nullptr;
  // A reused record still holds its last connection's callbacks, state and pointers. Clearing it
  // gives state 0, no wrapper and no server, so makers set only what differs.
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  sip_ObjectInit(&s->object);
  s->object.refCount = 1;  // the maker's
  sip_RingInit(&s->link);
  sip_HashNodeInit(&s->node);
  sip_TimerInit(&s->connectTimer);
  return s;
}

// The record goes to the tail while TakeSocketRecord takes from the head. Its link is reused for
// this, so it must already be out of any other ring; SocketRelease sees to that.
void PutSocketRecord(sip_Ring* freeList, sip_Socket* s) {
  sip_LockAcquire(g_freeLock);
  sip_RingInsertBefore(freeList, &s->link);
  sip_LockRelease(g_freeLock);
}

// Stores the peer and the text its table entry is found by. Without a key the text comes from
// sip_IpPortFormat, as in FindOrMake, so an accepted connection can later be found by address.
void SetKey(sip_Socket* s, const sip_Address* address, const char* key, size_t keyLength) {
  s->peer = *address;
  if (!key) {
    char text[kSipSocketKeyRoom + 2];
    keyLength = size_t(sip_IpPortFormat(text, address));
    key = text;
    if (keyLength > kSipSocketKeyRoom) keyLength = kSipSocketKeyRoom;
    std::memcpy(s->key, key, keyLength);
  } else {
    if (keyLength > kSipSocketKeyRoom) keyLength = kSipSocketKeyRoom;
    std::memcpy(s->key, key, keyLength);
  }
  // The key refers to the record's own bytes, since the caller's text may be a stack buffer that
  // is gone after the call. The bytes carry no terminator, so the length must go along.
  s->node.key = sip_StringSet(s->key, keyLength);
}

// ---- UDP peers ----

size_t UdpPeerSend(sip_Socket* s, const void* data, size_t length) {
  sip_UdpServerSocket* server = s->udpServer;
  // UdpServerDestroy clears this pointer in peers that are still listed; such a peer stays valid
  // for its holders but sends nothing.
  if (!server) return 0;
  KeepAliveRestart(&server->udp);
  if (!server->udp.socket) return 0;
  return TdiUdp(server->udp.socket)->sendDatagram(server->udp.socket, &s->peer, data, length);
}

bool CopyPeer(sip_Socket* s, sip_Address* out) {
  *out = s->peer;
  return true;
}

void UdpPeerDestroy(sip_Object* object) {
  auto* s = reinterpret_cast<sip_Socket*>(object);
  sip_UdpServerSocket* server = s->udpServer;
  if (server) {
    // The node must leave the table before the server reference is given up: that release may be
    // the last one and destroy both the table's lock and the socket.
    sip_LockAcquire(server->lock);
    sip_HashRemove(&server->peers, &s->node);
    sip_LockRelease(server->lock);
    s->udpServer = nullptr;
    sip_UdpServerRelease(server);
  }
  PutSocketRecord(&g_freeUdpPeers, s);
}

// Runs when the last reference goes. The socket closes first so no new datagrams come in while the
// table is emptied. The struct's own memory is not freed here.
void UdpServerDestroy(sip_UdpServerSocket* server) {
  sip_UdpSocketClose(&server->udp);
  sip_LockAcquire(server->lock);
  // Peers still listed lose their server; their holders release them later.
  while (sip_HashNode* root = sip_HashRoot(&server->peers)) {
    sip_HashRemove(&server->peers, root);
    auto* s = reinterpret_cast<sip_Socket*>(reinterpret_cast<char*>(root) - offsetof(sip_Socket, node));
    s->udpServer = nullptr;
  }
  sip_LockRelease(server->lock);
  sip_LockDestroy(&server->lock);
}

// ---- TCP clients ----

void TcpDestroy(sip_Object* object);

// Clears s->tcp before closing, so a notification raised during or after the close finds no
// wrapper and does nothing. It may be called with no wrapper, and it leaves state to the caller.
void CloseWrapper(sip_Socket* s) {
  sip_TimerStop(&s->connectTimer);
  s->connecting = false;
  if (s->tcp) {
    TdiWrapper* w = s->tcp;
    s->tcp = nullptr;
    TdiTcp(w)->close(w);
  }
}

// The callback comes last, when the object is already marked lost and has no wrapper, so it sees
// the final state. Nothing here touches the object after it.
void LostConnection(sip_Socket* s) {
  s->state = kSipSocketLost;
  CloseWrapper(s);
  if (s->lostCallback) s->lostCallback(s);
}

void TcpData(void* user) {
  auto* s = static_cast<sip_Socket*>(user);
  if (s->tcp && s->receiveCallback) s->receiveCallback(s);
}

void TcpDisconnected(void* user) {
  auto* s = static_cast<sip_Socket*>(user);
  if (s->tcp) LostConnection(s);
}

void TcpConnected(void* user, uint32_t ok) {
  auto* s = static_cast<sip_Socket*>(user);
  // A result that comes after the attempt was given up or closed no longer counts.
  if (!s->tcp || !s->connecting) return;
  if (!ok) {
    LostConnection(s);
    return;
  }
  s->connecting = false;
  sip_TimerStop(&s->connectTimer);
}

void ConnectGiveUp(sip_Timer*, void* user) {
  auto* s = static_cast<sip_Socket*>(user);
  // No answer: the connection is made again at the next send.
  if (s->connecting) LostConnection(s);
}

const TdiUserCallbacks kTcpClientCallbacks = {TcpData, TcpDisconnected, TcpConnected, nullptr};

// A lost connection is started again to the stored peer. The connect does not wait, so the data
// goes to the new wrapper while it may still be connecting. If the start fails, the state stays
// lost and the next send tries again.
size_t TcpSend(sip_Socket* s, const void* data, size_t length) {
  if (s->state == kSipSocketLost && !sip_TCPClientConnect(s, &s->peer)) return 0;
  if (!s->tcp) return 0;
  return TdiTcp(s->tcp)->send(s->tcp, data, length);
}

bool TcpPeerAddress(sip_Socket* s, sip_Address* out) {
  if (s->tcp) return TdiTcp(s->tcp)->remoteAddress(s->tcp, out);
  *out = s->peer;
  return true;
}

void TcpDestroy(sip_Object* object) {
  auto* s = reinterpret_cast<sip_Socket*>(object);
  sip_Trace(3, "%p: Destructing sip_TCPClientSocket", static_cast<void*>(s));
  // The wrapper has this record as its user, so it must be closed before the record can be reused.
  // The lost callback is not called on this path.
  CloseWrapper(s);
  sip_TcpServerSocket* server = s->tcpServer;
  if (server) {
    sip_LockAcquire(server->lock);
    sip_HashRemove(&server->connections, &s->node);
    sip_LockRelease(server->lock);
    s->tcpServer = nullptr;
    sip_TcpServerRelease(server);
  }
  PutSocketRecord(&g_freeTcpClients, s);
}

// sip_TCPClientSocket without a wrapper neither sets a key nor enters the table, so both happen
// here; it has already taken the server reference. The lost state makes TcpSend connect to the
// peer set by SetKey.
sip_Socket* TcpFactory(sip_TcpServerSocket* server, const sip_Address* address, const char* key, size_t keyLength) {
  sip_Socket* s = sip_TCPClientSocket(server, nullptr);
  if (!s) return nullptr;
  // Made by its first send.
  s->state = kSipSocketLost;
  SetKey(s, address, key, keyLength);
  sip_LockAcquire(server->lock);
  // When the table does not take the node, it is reset to its initial form. The object still works
  // for its holder, but lookups do not find it.
  if (!sip_HashInsert(&server->connections, &s->node)) sip_HashNodeInit(&s->node);
  sip_LockRelease(server->lock);
  return s;
}

void TcpAccept(void* user, void* wrapper) {
  auto* server = static_cast<sip_TcpServerSocket*>(user);
  auto* w = static_cast<TdiWrapper*>(wrapper);
  if (server->listener && server->acceptCallback) {
    // From here the accepted wrapper belongs to the callback.
    server->acceptCallback(server, w);
  } else {
    TdiTcp(w)->close(w);  // nobody takes it: not left open
  }
}

const TdiUserCallbacks kUdpCallbacks = {UdpData, nullptr, nullptr, nullptr};
const TdiUserCallbacks kListenerCallbacks = {nullptr, nullptr, nullptr, TcpAccept};

// Returns one reference to the caller either way: a found object gets one added, a new one starts
// with its maker's. The server lock is dropped before the factory runs because the factory takes
// it itself. Another thread may add the same peer in between, which is why factories check the
// insert result.
template <typename Server>
sip_Socket* FindOrMake(Server* server, sip_Hash* table, const sip_Address* address,
                       sip_Socket* (*factory)(Server*, const sip_Address*, const char*, size_t)) {
  char key[kSipSocketKeyRoom + 2];
  size_t keyLength = size_t(sip_IpPortFormat(key, address));
  if (keyLength > kSipSocketKeyRoom) keyLength = kSipSocketKeyRoom;
  sip_LockAcquire(server->lock);
  sip_HashNode* node = sip_HashFind(table, key, keyLength);
  sip_Socket* found = nullptr;
  if (node) {
    found = reinterpret_cast<sip_Socket*>(reinterpret_cast<char*>(node) - offsetof(sip_Socket, node));
    // This takes g_socketLock inside the server lock. SocketRelease drops g_socketLock before
    // destroy takes the server lock, so the two are never held in the opposite order.
    sip_SocketAddRef(found);
  }
  sip_LockRelease(server->lock);
  return found ? found : factory(server, address, key, keyLength);
}

}  // namespace

// ---- UDP record ----

void sip_UdpSocketInit(sip_UdpSocket* record) {
  record->socket = nullptr;
  record->receiveCallback = nullptr;
  record->owner = nullptr;
  record->stunState = kStunNone;
  record->stunCallback = nullptr;
  record->stunUser = nullptr;
  sip_AddressInit(&record->ownAddress);
  sip_AddressInit(&record->stunServer);
  record->ownAddress.port = record->ownAddress.length = 0;
  record->stunServer.port = record->stunServer.length = 0;
  std::memset(record->stunTransactionId, 0, sizeof(record->stunTransactionId));
  sip_TimerInit(&record->stunTimer);
  sip_TimerSetup(&record->stunTimer, StunTimer, record);
}

bool sip_UdpSocketOpen(sip_UdpSocket* record, const sip_Address* local) {
  // This clears the callbacks and owner, so users must set them after opening, not before.
  sip_UdpSocketInit(record);
  record->ownAddress = *local;
  TdiWrapper* w = UdpSocketOpen(record, &kUdpCallbacks, local);
  if (!w) return false;
  // A wrapper can exist without being open; it is closed here and the record's socket stays null,
  // which the send and receive paths test.
  if (!TdiUdp(w)->isOpen(w)) {
    TdiUdp(w)->close(w);
    return false;
  }
  record->socket = w;
  // A port chosen by the system is the one peers see.
  sip_Address bound;
  if (record->ownAddress.port == 0 && TdiLocalAddress(w, &bound)) record->ownAddress.port = bound.port;
  return true;
}

void sip_UdpSocketClose(sip_UdpSocket* record) {
  // The socket is cleared before the close so that late notifications are dropped. Stopping the
  // timer also ends keep-alives, and a request still waiting will not be reported by a timeout.
  if (record->socket) {
    TdiWrapper* w = record->socket;
    record->socket = nullptr;
    TdiUdp(w)->close(w);
  }
  sip_TimerStop(&record->stunTimer);
}

size_t sip_UdpSocketSend(sip_UdpSocket* record, const sip_Address* to, const void* data, size_t length) {
  KeepAliveRestart(record);
  if (!record->socket) return 0;
  return TdiUdp(record->socket)->sendDatagram(record->socket, to, data, length);
}

size_t sip_UdpSocketReceive(sip_UdpSocket* record, sip_Address* from, void* buffer, size_t size) {
  if (!record->socket) return 0;
  sip_Address sender;
  // STUN datagrams are used up inside the loop, so a return of 0 means nothing is left to read,
  // not that a STUN answer came in. The sender is written out only for a datagram that is handed
  // on.
  for (;;) {
    size_t n = TdiUdp(record->socket)->receiveDatagram(record->socket, &sender, buffer, size);
    if (n == 0) return 0;
    if (sip_StunFilter(record, &sender, static_cast<const uint8_t*>(buffer), n) == sip_StunVerdict::kConsumed) continue;
    if (from) *from = sender;
    KeepAliveRestart(record);
    return n;
  }
}

void sip_StunBuildRequest(const sip_UdpSocket* record, uint8_t out[kStunRequestLength]) {
  PutBe16(out, kStunBindingRequest);
  // The length field leaves out the 20-byte header: 4 bytes of attribute header plus a 4-byte
  // value make 8, and 28 bytes in all.
  PutBe16(out + 2, 8);
  std::memcpy(out + 4, record->stunTransactionId, 16);
  PutBe16(out + 20, kStunChangeRequest);
  PutBe16(out + 22, 4);
  // Zero flags ask the server to answer from the address and port it was asked on, which the
  // sender check in sip_StunFilter relies on.
  std::memset(out + 24, 0, 4);
}

void sip_StunRequest(sip_UdpSocket* record, sip_String server, uint16_t port, sip_StunCallback callback,
                     void* user) {
  // While a request is running or a mapping is held, the call changes nothing and the new callback
  // is not called.
  if (record->stunState != kStunNone) return;
  record->stunCallback = callback;
  record->stunUser = user;
  record->stunState = kStunRequestSent;
  record->stunServer.port = port;
  sip_TimerSetup(&record->stunTimer, StunTimer, record);
  sip_Address address;
  // The id is what tells our answers from forged ones: fresh system bytes.
  if (!sip_RandomBytes(record->stunTransactionId, sizeof(record->stunTransactionId)) ||
      !sip_IpParse(&address, server)) {
    record->stunState = kStunNone;
    // The callback runs before sip_StunRequest returns, so callers must have their own state ready
    // before they ask.
    StunEnd(record);
    return;
  }
  address.port = port;
  record->stunServer = address;
  // The id, server and state must all be set by now: the request is built from the id, the timer
  // delay from the state, and the answer is checked against all three.
  StunSend(record);
}

sip_StunAnswer sip_StunReadAnswer(const uint8_t* data, size_t length, const uint8_t id[16], sip_Address* mapped) {
  // The size test comes first because the others read the 20 header bytes. The length field must
  // match exactly: a value of 12 needs a datagram of 32 bytes.
  if (length < kStunHeader || length != kStunHeader + Be16(data + 2) || std::memcmp(data + 4, id, 16) != 0) {
    return sip_StunAnswer::kNotOurs;
  }
  if (Be16(data) == kStunBindingResponse && TakeMappedAddress(mapped, data, length)) return sip_StunAnswer::kMapped;
  return sip_StunAnswer::kOther;
}

sip_StunVerdict sip_StunFilter(sip_UdpSocket* record, const sip_Address* from, const uint8_t* data, size_t length) {
  if (record->stunState == kStunNone) return sip_StunVerdict::kNotStun;
  sip_Address mapped;
  sip_StunAnswer answer = sip_StunReadAnswer(data, length, record->stunTransactionId, &mapped);
  // Only the server we asked answers: the same bytes from anyone else are
  // not our STUN traffic.
  if (answer == sip_StunAnswer::kNotOurs || !SameEndpoint(from, &record->stunServer)) {
    return sip_StunVerdict::kNotStun;
  }
  // Only the first usable answer ends the request. Answers to keep-alives and repeats are consumed
  // without changing the address or calling back. An answer without a usable address is consumed
  // too, and the 2,000 ms timer runs on.
  if (record->stunState == kStunRequestSent && answer == sip_StunAnswer::kMapped) {
    record->ownAddress = mapped;
    record->stunState = kStunMapped;
    sip_TimerStart(&record->stunTimer, kStunKeepAliveMs);
    StunEnd(record);
  }
  return sip_StunVerdict::kConsumed;
}

// ---- sip_Socket ----

void sip_SocketModuleInit() {
  sip_LockCreate(&g_socketLock);
  sip_LockCreate(&g_freeLock);
  sip_RingInit(&g_freeUdpPeers);
  sip_RingInit(&g_freeTcpClients);
}

// The locks are gone after this, so no connection object may be made, referenced or released any
// more.
void sip_SocketModuleExit() {
  sip_LockDestroy(&g_socketLock);
  sip_LockDestroy(&g_freeLock);
}

void sip_SocketAddRef(sip_Socket* socket) {
  sip_LockAcquire(g_socketLock);
  sip_ObjectAddRef(&socket->object);
  // Taking a reference also pulls the object out of whatever ring its link is in.
  sip_RingRemove(&socket->link);
  sip_LockRelease(g_socketLock);
}

void SocketRelease(sip_Socket* socket) {
  if (!socket) return;
  sip_LockAcquire(g_socketLock);
  bool last = sip_AtomicDecrement(&socket->object.refCount) == 0;
  if (last) {
    sip_Trace(3, "SocketRelease(%08X)", unsigned(reinterpret_cast<uintptr_t>(socket)));
    sip_RingRemove(&socket->link);
  }
  sip_LockRelease(g_socketLock);
  // destroy runs outside g_socketLock because it takes the server and free-list locks and may
  // release the server as well.
  if (last) socket->object.destroy(&socket->object);
}

// ---- UDP server ----

bool sip_UdpServerSocketInit(sip_UdpServerSocket* server, const sip_Address* local) {
  // The remaining fields are set even when opening fails, so the caller can end the server with
  // sip_UdpServerRelease in both cases.
  bool open = sip_UdpSocketOpen(&server->udp, local);
  sip_HashInit(&server->peers);
  server->lock = nullptr;
  sip_LockCreate(&server->lock);
  server->peerFactory = sip_UdpPeerCreate;
  server->refCount = 1;
  server->destroy = UdpServerDestroy;
  return open;
}

sip_Socket* sip_UdpServerFindPeer(sip_UdpServerSocket* server, const sip_Address* address) {
  return FindOrMake(server, &server->peers, address, server->peerFactory);
}

void sip_UdpServerRelease(sip_UdpServerSocket* server) {
  if (sip_AtomicDecrement(&server->refCount) == 0) server->destroy(server);
}

sip_Socket* sip_UdpPeerCreate(sip_UdpServerSocket* server, const sip_Address* address, const char* key,
                              size_t keyLength) {
  sip_Socket* s = TakeSocketRecord(&g_freeUdpPeers);
  if (!s) return nullptr;
  s->object.destroy = UdpPeerDestroy;
  s->kind = kSipSocketUdp;
  s->transport = sip_StringSet("UDP", 3);
  SetKey(s, address, key, keyLength);
  s->send = UdpPeerSend;
  s->peerAddress = CopyPeer;
  s->udpServer = server;
  sip_LockAcquire(server->lock);
  if (!sip_HashInsert(&server->peers, &s->node)) sip_HashNodeInit(&s->node);
  sip_LockRelease(server->lock);
  // Balanced by sip_UdpServerRelease in UdpPeerDestroy; it keeps the server's table and lock alive
  // as long as the peer.
  sip_AtomicIncrement(&server->refCount);
  return s;
}

// ---- TCP server ----

bool sip_TcpServerSocketInit(sip_TcpServerSocket* server, const sip_Address* local) {
  sip_HashInit(&server->connections);
  server->lock = nullptr;
  sip_LockCreate(&server->lock);
  // Until the user stores a callback after this call, TcpAccept closes incoming connections.
  server->acceptCallback = nullptr;
  server->close = sip_TcpServerSocketClose;
  server->connectionFactory = TcpFactory;
  server->local = *local;
  server->refCount = 1;
  // The table, lock and counters are ready before the listener opens, since accepts can be
  // reported from then on.
  server->listener = TcpListenerOpen(server, &kListenerCallbacks, local);
  if (server->listener && TdiSocketStage(server->listener) < kTdiStageAssociated) {
    TdiListener(server->listener)->close(server->listener);
    server->listener = nullptr;
  }
  sip_Address bound;
  if (server->listener && server->local.port == 0 && TdiLocalAddress(server->listener, &bound)) {
    server->local.port = bound.port;
  }
  return server->listener != nullptr;
}

sip_Socket* sip_TcpServerFindConnection(sip_TcpServerSocket* server, const sip_Address* address) {
  return FindOrMake(server, &server->connections, address, server->connectionFactory);
}

// Stops accepting but leaves existing connections open. A second call does nothing, so users may
// close early and sip_TcpServerRelease can still call it.
void sip_TcpServerSocketClose(sip_TcpServerSocket* server) {
  if (server->listener) {
    TdiWrapper* w = server->listener;
    server->listener = nullptr;
    TdiListener(w)->close(w);
  }
}

void sip_TcpServerRelease(sip_TcpServerSocket* server) {
  if (sip_AtomicDecrement(&server->refCount) == 0) {
    server->close(server);
    sip_LockDestroy(&server->lock);
  }
}

sip_Socket* sip_TCPClientSocket(sip_TcpServerSocket* server, TdiWrapper* wrapper) {
  sip_Socket* s = TakeSocketRecord(&g_freeTcpClients);
  // On failure the wrapper has not been touched and remains the caller's to close.
  if (!s) return nullptr;
  sip_Trace(3, "%p: Constructing sip_TCPClientSocket", static_cast<void*>(s));
  s->object.destroy = TcpDestroy;
  s->kind = kSipSocketTcp;
  s->transport = sip_StringSet("TCP", 3);
  s->tcpServer = server;
  s->send = TcpSend;
  s->peerAddress = TcpPeerAddress;
  sip_TimerSetup(&s->connectTimer, ConnectGiveUp, s);
  if (wrapper) {
    // Set before attachUser, because the notification handlers ignore an object without a wrapper.
    s->tcp = wrapper;
    TdiTcp(wrapper)->attachUser(wrapper, s, &kTcpClientCallbacks);
    sip_Address peer{};
    TdiTcp(wrapper)->remoteAddress(wrapper, &peer);
    SetKey(s, &peer, nullptr, 0);
    if (server) {
      sip_LockAcquire(server->lock);
      if (!sip_HashInsert(&server->connections, &s->node)) sip_HashNodeInit(&s->node);
      sip_LockRelease(server->lock);
    }
  }
  // Taken for both kinds of connection, with or without a wrapper, and given back in TcpDestroy.
  if (server) sip_AtomicIncrement(&server->refCount);
  return s;
}

bool sip_TCPClientConnect(sip_Socket* s, const sip_Address* address) {
  CloseWrapper(s);
  // TcpSend passes the object's own peer here, so this may copy a value onto itself. The table key
  // is not changed.
  s->peer = *address;
  sip_Address any{};
  any.length = 4;
  TdiWrapper* w = TcpSocketOpen(&any);
  if (!w) return false;
  TdiTcp(w)->attachUser(w, s, &kTcpClientCallbacks);
  if (!TdiTcp(w)->connect(w, address)) {
    // s->tcp is not yet set, so the failed wrapper is closed directly and the object is left
    // without one.
    TdiTcp(w)->close(w);
    return false;
  }
  s->tcp = w;
  s->state = 0;
  s->connecting = true;
  // Stopped by TcpConnected or CloseWrapper; otherwise ConnectGiveUp treats the attempt as lost
  // after 2,000 ms.
  sip_TimerStart(&s->connectTimer, kSipConnectGiveUpMs);
  return true;
}

size_t sip_TCPClientReceive(sip_Socket* s, void* buffer, size_t size) {
  if (!s->tcp) return 0;
  return TdiTcp(s->tcp)->receive(s->tcp, buffer, size);
}

void sip_TCPClientClose(sip_Socket* s) {
  s->state = kSipSocketLost;
  CloseWrapper(s);
}

void GetNtpTime(uint32_t out[2]) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // 2,208,988,800 s from 1900 to 1970.
  out[0] = uint32_t(uint64_t(now.tv_sec) + 2208988800ull);
  // Scales nanoseconds to units of 1/2^32 s: 500,000,000 ns gives 2147483648, one half. The
  // shifted value stays below 2^62, so 64 bits hold it.
  out[1] = uint32_t((uint64_t(now.tv_nsec) << 32) / 1000000000ull);
}

}  // namespace morvane
