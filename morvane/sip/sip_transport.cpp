/*
 * Carries messages between the connections and the transaction layer. Received text, a datagram or
 * a framed piece of a stream, becomes a message bound to its connection, is parsed and checked,
 * and goes up to sip_TransactionReceive. A message to send uses its bound connection, else the
 * addresses already found, else a name resolution whose result resumes the sending; when no
 * address is left, sip_TransactionTransportError is told. A bound message owns a reference on its
 * connection. Server and stream records are reused through free lists under one lock, which the
 * module's init must create first.
 */
#include "morvane/sip/sip_transport.h"

#include <cstring>
#include <new>

#include "morvane/sip/sip_dns.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_registrar.h"
#include "morvane/sip/sip_transaction.h"
#include "morvane/sip/sip_ua.h"

namespace morvane {

namespace {

constexpr uint32_t kResolutionStarted = 1;
constexpr int kDropCodes = 8;

// The addresses a message's next hop resolved to, in the message's pool.
struct Targets {
  // Three letters and a closing zero. ConnectionFor takes "TCP" as TCP and everything else as UDP.
  char transport[4];
  uint32_t count;
  // The first address not tried yet. It only moves forward, so an address that failed is not tried
  // again for this message.
  uint32_t next;
  sip_Address address[kSipMaxTargets];
};

sip_Lock g_freeLock = nullptr;
sip_Ring g_freeUdpServers;
sip_Ring g_freeTcpServers;
sip_Ring g_freeClients;
uint64_t g_drops[kDropCodes];
uint64_t g_resolutions = 0;
sip_TransportTap g_tap = nullptr;
// The connection objects' own end, run after a stream record is returned.
sip_ObjectDestroy g_tcpSocketDestroy = nullptr;

template <typename T>
T* Container(sip_Ring* link) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offsetof(T, link));
}

template <typename T>
T* TakeRecord(sip_Ring* freeList) {
  T* record = nullptr;
  sip_LockAcquire(g_freeLock);
  if (!sip_RingIsEmpty(freeList)) {
    sip_Ring* r = freeList->next;
    sip_RingRemove(r);
    record = Container<T>(r);
  }
  sip_LockRelease(g_freeLock);
  if (!record) record = static_cast<T*>(sip_PoolAlloc(sip_GlobalPool(), sizeof(T)));
  if (!record) return nullptr;
  // A reused record still holds its former contents. Its link becomes a ring of its own, so that
  // PutRecord can unlink it even if it was never put in a list.
  std::memset(static_cast<void*>(record), 0, sizeof(T));
  sip_RingInit(&record->link);
  return record;
}

template <typename T>
void PutRecord(sip_Ring* freeList, T* record) {
  sip_LockAcquire(g_freeLock);
  // A stream record is still in its server's clients ring here, and has to leave it before the
  // same link can serve the free list.
  sip_RingRemove(&record->link);
  sip_RingInsertBefore(freeList, &record->link);
  sip_LockRelease(g_freeLock);
}

void Drop(int code) {
  sip_Trace(1, "Error %d", code);
  // Codes outside 0 to 7 share the last slot: 12 and -1 both count under 7. Parse results, framing
  // codes and missing headers use the same counters.
  ++g_drops[code >= 0 && code < kDropCodes ? code : kDropCodes - 1];
}

sip_Socket* BoundSocket(const sip_Message* m) { return reinterpret_cast<sip_Socket*>(m->socket); }

// Takes over a reference the caller already has, and Unbind gives it back. The message must not be
// bound at the time, or the earlier reference would be lost.
void Bind(sip_Message* m, sip_Socket* socket) { m->socket = &socket->object; }

void Unbind(sip_Message* m) {
  SocketRelease(BoundSocket(m));
  m->socket = nullptr;
}

sip_Via* TopVia(const sip_Message* m) {
  return sip_RingIsEmpty(&m->via) ? nullptr : reinterpret_cast<sip_Via*>(m->via.next);
}

void Tap(bool sent, sip_Socket* socket, const char* text, size_t length) {
  // Read once, so that the test and the call use the same pointer.
  sip_TransportTap tap = g_tap;
  if (!tap) return;
  sip_Address peer{};
  if (!socket->peerAddress(socket, &peer)) peer = sip_Address{};
  tap(sent, socket->kind == kSipSocketTcp, &peer, text, length);
}

// ---- Receiving ----

// RFC 3261 18.2.1 and RFC 3581: the server notes where the request really
// came from, so that its responses find their way back through a NAT.
void StampVia(sip_Message* m) {
  sip_Via* via = TopVia(m);
  sip_Socket* socket = BoundSocket(m);
  sip_Address peer;
  if (!via || !socket || !socket->peerAddress(socket, &peer) || peer.length != 4) return;
  sip_Address named;
  // A sent-by that is a host name does not parse as an address, so it counts as different and
  // received is added.
  const bool same = sip_IpParse(&named, via->host) && std::memcmp(named.address, peer.address, 4) == 0;
  // An rport asks for received even when the addresses agree, because ResponseHop uses the rport
  // only together with received. A request from source port 40000 whose Via says 5060 gets rport
  // 40000.
  if (!same || via->rport >= 0) {
    char text[16];
    const int length = sip_IpFormat(&peer, text);
    via->received = sip_PoolStrdup(&m->pool, text, size_t(length));
  }
  if (via->rport >= 0) via->rport = peer.port;
}

bool HasTransactionHeaders(const sip_Message* m) {
  // A method may be known by its index or only by its name; either will do. Key and response are
  // made from these headers, so a message without them is of no use above.
  const bool method = m->cseq.method.index != 0 || m->cseq.method.name.length != 0;
  return !sip_RingIsEmpty(&m->via) && m->from && m->to && m->callId.length && method;
}

// One received text as a message of the user agent, bound to the
// connection it came over.
void ReceiveText(sip_UserAgent* userAgent, sip_Socket* socket, const char* text, size_t length) {
  // Tapped before the parse, so the tap also sees text that is dropped afterwards.
  Tap(false, socket, text, length);
  sip_Message* m = sip_MessageCreate(userAgent);
  if (!m) return;
  sip_ObjectAddRef(&m->object);
  const int result = sip_MessageParse(m, text, length, true);
  // The message needs its own reference, because it may outlive this call while the caller drops
  // the one it holds.
  sip_SocketAddRef(socket);
  Bind(m, socket);
  sip_TransportReceive(m, result);
  sip_ObjectRelease(&m->object);
}

void UdpReceive(sip_UdpSocket* record) {
  auto* server = static_cast<sip_UDPTransportServer*>(record->owner);
  if (!server) return;
  // Handling a message may lead the user to stop this server; the reference keeps the record and
  // its buffer until the loop is done.
  sip_AtomicIncrement(&server->socket.refCount);
  sip_Address from;
  for (;;) {
    // Datagrams share the server's one buffer, so each is handled to the end before the next is
    // read. Reading goes on until nothing is left.
    const size_t n = sip_UdpSocketReceive(record, &from, server->buffer, sizeof(server->buffer));
    if (n == 0) break;
    if (server->buffer[0] == 0) continue;
    sip_Socket* peer = sip_UdpServerFindPeer(&server->socket, &from);
    if (!peer) continue;
    ReceiveText(server->userAgent, peer, server->buffer, n);
    SocketRelease(peer);
  }
  sip_UdpServerRelease(&server->socket);
}

void UdpServerDestroyed(sip_UdpServerSocket* socket) {
  auto* server = reinterpret_cast<sip_UDPTransportServer*>(socket);
  sip_Trace(3, "%p: Destructing sip_UDPTransportServer", static_cast<void*>(server));
  // The socket's own end runs while the record still belongs to it; once it is in the free list,
  // another thread may take and clear it.
  server->socketDestroy(socket);
  PutRecord(&g_freeUdpServers, server);
}

// ---- TCP streams ----

sip_TCPTransportClient* ClientOf(sip_Socket* socket) { return static_cast<sip_TCPTransportClient*>(socket->owner); }

void DropOwnReference(sip_TCPTransportClient* client) {
  // Only an accepted connection has this reference, as no one asked for it and holds one. The flag
  // is cleared before the release, which may recycle the client record; a second call does
  // nothing.
  if (!client->ownReference) return;
  client->ownReference = false;
  SocketRelease(client->socket);
}

void Framed(void* user, const char* text, size_t length, int code) {
  auto* socket = static_cast<sip_Socket*>(user);
  if (code != kSipFrameOk) {
    Drop(code);
    return;
  }
  sip_TCPTransportClient* client = ClientOf(socket);
  ReceiveText(client->server->userAgent, socket, text, length);
}

void StreamReceive(sip_Socket* socket) {
  if (!ClientOf(socket)) return;
  // Keeps the socket, and with it the client record, through the loop even if handling a message
  // drops the other references.
  sip_SocketAddRef(socket);
  char chunk[kTdiBufferSize];
  for (;;) {
    const size_t n = sip_TCPClientReceive(socket, chunk, sizeof(chunk));
    if (n == 0) break;
    sip_TCPTransportClient* client = ClientOf(socket);
    if (!sip_TcpFramerFeed(&client->framer, chunk, n, Framed, socket)) {
      // The stream no longer says where a message ends: nothing after this
      // point can be framed, so the connection goes.
      sip_TCPClientClose(socket);
      sip_TcpFramerInit(&client->framer);
      DropOwnReference(client);
      break;
    }
  }
  SocketRelease(socket);
}

void StreamLost(sip_Socket* socket) {
  sip_TCPTransportClient* client = ClientOf(socket);
  if (!client) return;
  sip_TcpFramerInit(&client->framer);  // a connection made again is a new stream
  DropOwnReference(client);
}

void ClientSocketDestroyed(sip_Object* object) {
  auto* socket = reinterpret_cast<sip_Socket*>(object);
  if (sip_TCPTransportClient* client = ClientOf(socket)) {
    sip_Trace(3, "%p: Destructing sip_TCPTransportClient", static_cast<void*>(client));
    // The link to the record is cut before the record goes back, since another connection may take
    // it at once. The socket's original end comes last.
    socket->owner = nullptr;
    PutRecord(&g_freeClients, client);
  }
  g_tcpSocketDestroy(object);
}

sip_TCPTransportClient* AttachClient(sip_Socket* socket, sip_TCPTransportServer* server, bool own) {
  auto* client = TakeRecord<sip_TCPTransportClient>(&g_freeClients);
  if (!client) return nullptr;
  sip_Trace(3, "%p: Constructing sip_TCPTransportClient", static_cast<void*>(client));
  sip_TcpFramerInit(&client->framer);
  client->socket = socket;
  client->server = server;
  client->ownReference = own;
  sip_RingInsertBefore(&server->clients, &client->link);
  socket->owner = client;
  socket->receiveCallback = StreamReceive;
  socket->lostCallback = StreamLost;
  // Saved at the first connection, before the replacement below, and used for the later ones too.
  // Saving it from a socket that already has ClientSocketDestroyed would make that function call
  // itself.
  if (!g_tcpSocketDestroy) g_tcpSocketDestroy = socket->object.destroy;
  socket->object.destroy = ClientSocketDestroyed;
  return client;
}

sip_Socket* ConnectFactory(sip_TcpServerSocket* socketServer, const sip_Address* address, const char* key,
                           size_t keyLength) {
  auto* server = static_cast<sip_TCPTransportServer*>(socketServer->owner);
  sip_Socket* socket = server->socketFactory(socketServer, address, key, keyLength);
  // Without a client record the stream could not be framed, so the new socket is given up and the
  // caller sees a failed connection. The asker holds the reference here, hence false.
  if (socket && !AttachClient(socket, server, false)) {
    SocketRelease(socket);
    return nullptr;
  }
  return socket;
}

void Accept(sip_TcpServerSocket* socketServer, TdiWrapper* wrapper) {
  auto* server = static_cast<sip_TCPTransportServer*>(socketServer->owner);
  sip_Socket* socket = sip_TCPClientSocket(socketServer, wrapper);
  if (!socket) {
    // No socket object has taken the wrapper over, so it is closed directly; the failure below
    // releases the socket instead.
    TdiTcp(wrapper)->close(wrapper);
    return;
  }
  if (!AttachClient(socket, server, true)) {
    SocketRelease(socket);
    return;
  }
  StreamReceive(socket);  // bytes may have come with the connection
}

void TcpServerClosed(sip_TcpServerSocket* socketServer) {
  auto* server = static_cast<sip_TCPTransportServer*>(socketServer->owner);
  sip_Trace(3, "%p: Destructing sip_TCPTransportServer", static_cast<void*>(server));
  sip_TcpServerSocketClose(socketServer);
  PutRecord(&g_freeTcpServers, server);
}

// ---- Sending ----

Targets* TargetsOf(const sip_Message* m) { return static_cast<Targets*>(m->targets); }

bool SendOver(sip_Message* m) {
  sip_Socket* socket = BoundSocket(m);
  // RFC 3261 18.2.2: once the connection a request came on is gone, its
  // response opens one to the Via's address; making the old one again
  // would call the peer's own ephemeral port.
  if (m->kind == kSipResponse && !m->targets && socket->kind == kSipSocketTcp && socket->state == kSipSocketLost)
    return false;
  if (m->kind == kSipRequest) {
    // The transport may be known only after the resolution, so the Via is corrected for the
    // connection in use before the text is built.
    if (sip_Via* via = TopVia(m)) via->transport = socket->transport;
  }
  char text[kSipSendBufferSize];
  const char* end = sip_MessageBuild(m, text, sizeof(text), false);
  if (!end) return false;  // does not fit: not sendable anywhere
  const size_t length = size_t(end - text);
  // A partial send counts as a failure, and the caller moves on to the next way.
  if (socket->send(socket, text, length) != length) return false;
  Tap(true, socket, text, length);
  return true;
}

sip_Socket* ConnectionFor(sip_Message* m, const Targets* targets, const sip_Address* address) {
  // A connection comes back with a reference, which Bind passes to the message. Null, also when
  // the user agent has no server for the transport, makes TryTargets pass over the address.
  sip_UserAgent* ua = m->userAgent;
  if (!ua) return nullptr;
  if (std::strcmp(targets->transport, "TCP") == 0) {
    return ua->tcp ? sip_TcpServerFindConnection(&ua->tcp->socket, address) : nullptr;
  }
  return ua->udp ? sip_UdpServerFindPeer(&ua->udp->socket, address) : nullptr;
}

void TryTargets(sip_Message* m) {
  Targets* targets = TargetsOf(m);
  while (targets->next < targets->count) {
    // next moves on before the attempt. If the first of three addresses fails and the second takes
    // the message, next is 2: retransmissions stay on the bound second, and should it fail only
    // the third is left.
    const sip_Address* address = &targets->address[targets->next++];
    sip_Socket* socket = ConnectionFor(m, targets, address);
    if (!socket) continue;
    Bind(m, socket);
    if (SendOver(m)) return;
    Unbind(m);
  }
  // This may end the transaction and drop its references on m, so the callers keep one of their
  // own.
  sip_TransactionTransportError(m);
}

void Resolved(const sip_Target* result, void* user) {
  auto* m = static_cast<sip_Message*>(user);
  auto* targets = static_cast<Targets*>(sip_PoolAlloc(&m->pool, sizeof(Targets)));
  if (targets) {
    std::memset(targets, 0, sizeof(*targets));
    // At most three characters are copied, so the zero from the memset closes the text.
    for (size_t i = 0; i < 3 && i < result->transport.size(); ++i) targets->transport[i] = result->transport[i];
    for (const sip_Address& address : result->addresses) {
      // Addresses beyond the limit are ignored. With no address at all, TryTargets reports the
      // failure at once.
      if (targets->count == kSipMaxTargets) break;
      targets->address[targets->count++] = address;
    }
    m->targets = targets;
    TryTargets(m);
  } else {
    sip_TransactionTransportError(m);
  }
  sip_ObjectRelease(&m->object);
}

// RFC 3261 18.2.2 with RFC 3581: maddr, else the received address (at the
// rport port over UDP), else the sent-by; the default port when none.
bool ResponseHop(sip_Message* m, sip_Uri* uri) {
  const sip_Via* via = TopVia(m);
  if (!via) return false;
  sip_UriClear(uri);
  uri->scheme = sip_StringSet("sip", 3);
  uri->transport = via->transport;
  uri->port = via->port > 0 ? uint32_t(via->port) : 0;
  const bool reliable = sip_StringCompare(via->transport, "TCP", 3) == 0;
  if (via->maddr.length) {
    uri->host = via->maddr;
  } else if (via->received.length) {
    uri->host = via->received;
    // With a Via port of 5060 and rport 40000, a UDP response goes to 40000. Over TCP it stays
    // 5060, because 40000 is only the port the lost connection came from.
    if (!reliable && via->rport > 0) uri->port = uint32_t(via->rport);
  } else {
    uri->host = via->host;
  }
  sip_Address parsed;
  uri->hostIsNumeric = sip_IpParse(&parsed, uri->host) ? 1 : 0;
  return uri->host.length != 0;
}

const sip_Uri* NextHop(sip_Message* m, sip_Uri* scratch) {
  if (m->kind == kSipResponse) return ResponseHop(m, scratch) ? scratch : nullptr;
  const sip_Uri* uri = &m->requestUri;
  // A Route wins over the proxy, and the proxy over the Request-URI. The registrar look-up is then
  // made for whichever was chosen.
  if (!sip_RingIsEmpty(&m->route)) {
    uri = &reinterpret_cast<const sip_Route*>(m->route.next)->address;
  } else if (m->userAgent && m->userAgent->proxySet) {
    uri = &m->userAgent->proxyUri;
  }
  // A user of the line's own-registrar domain is reached at its registered
  // contact; without one the target stays as it is.
  if (sip_RegistrarLookup(m->userAgent, uri, scratch, &m->pool) == kSipTargetFound) return scratch;
  return uri->host.length ? uri : nullptr;
}

void Send(sip_Message* m) {
  if (sip_Socket* socket = BoundSocket(m)) {
    // Over UDP a message without its own resolution goes where its
    // addresses say, not where it came from.
    if (!m->targets && socket->kind != kSipSocketTcp) {
      Unbind(m);
    } else {
      if (SendOver(m)) return;
      // The failed connection is let go, and the message goes on to its remaining addresses or, if
      // it has none, to its first resolution.
      Unbind(m);
    }
  }
  if (m->targets) {
    TryTargets(m);
    return;
  }
  // A retransmission during the resolution stops here: Resolved will send the message, and a
  // second resolution would send it twice.
  if (m->targetFlags & kResolutionStarted) return;
  m->targetFlags |= kResolutionStarted;
  sip_Uri scratch;
  const sip_Uri* hop = NextHop(m, &scratch);
  if (!hop) {
    sip_TransactionTransportError(m);
    return;
  }
  ++g_resolutions;
  sip_ObjectAddRef(&m->object);  // until the resolution ends
  sip_DnsResolve(hop, Resolved, m);
}

}  // namespace

void sip_TransportModuleInit() {
  sip_LockCreate(&g_freeLock);
  sip_RingInit(&g_freeUdpServers);
  sip_RingInit(&g_freeTcpServers);
  sip_RingInit(&g_freeClients);
  std::memset(g_drops, 0, sizeof(g_drops));
  g_resolutions = 0;
}

void sip_TransportModuleExit() { sip_LockDestroy(&g_freeLock); }

sip_UDPTransportServer* sip_UDPTransportServerCreate(const sip_Address* local, sip_UserAgent* userAgent) {
  auto* server = TakeRecord<sip_UDPTransportServer>(&g_freeUdpServers);
  if (!server) return nullptr;
  sip_Trace(3, "%p: Constructing sip_UDPTransportServer", static_cast<void*>(server));
  const bool open = sip_UdpServerSocketInit(&server->socket, local);
  // The original end is saved and replaced before the result of the open is looked at, so that a
  // failed start also returns its record through UdpServerDestroyed.
  server->socketDestroy = server->socket.destroy;
  server->socket.destroy = UdpServerDestroyed;
  server->socket.udp.receiveCallback = UdpReceive;
  server->socket.udp.owner = server;
  server->userAgent = userAgent;
  if (!open) {
    sip_UdpServerRelease(&server->socket);
    return nullptr;
  }
  return server;
}

sip_TCPTransportServer* sip_TCPTransportServerCreate(const sip_Address* local, sip_UserAgent* userAgent) {
  auto* server = TakeRecord<sip_TCPTransportServer>(&g_freeTcpServers);
  if (!server) return nullptr;
  sip_Trace(3, "%p: Constructing sip_TCPTransportServer", static_cast<void*>(server));
  sip_RingInit(&server->clients);
  const bool open = sip_TcpServerSocketInit(&server->socket, local);
  server->socket.owner = server;
  // Read after the init, which sets it, and before it is replaced: ConnectFactory calls it to make
  // the socket.
  server->socketFactory = server->socket.connectionFactory;
  server->socket.connectionFactory = ConnectFactory;
  server->socket.acceptCallback = Accept;
  server->socket.close = TcpServerClosed;
  server->userAgent = userAgent;
  if (!open) {
    sip_TcpServerRelease(&server->socket);
    return nullptr;
  }
  return server;
}

void sip_UDPTransportServerStop(sip_UDPTransportServer* server) {
  if (!server) return;
  // The port is free at once for the line's next start; peers still held
  // by messages send nothing more.
  sip_UdpSocketClose(&server->socket.udp);
  sip_UdpServerRelease(&server->socket);
}

void sip_TCPTransportServerStop(sip_TCPTransportServer* server) {
  if (!server) return;
  // Listening ends first, so that no newly accepted connection joins the ring while it is walked.
  sip_TcpServerSocketClose(&server->socket);
  sip_Ring* r = server->clients.next;
  while (r != &server->clients) {
    // Read ahead, because dropping the reference may move this record to the free list and relink
    // r.
    sip_Ring* next = r->next;
    sip_TCPTransportClient* client = Container<sip_TCPTransportClient>(r);
    sip_TCPClientClose(client->socket);
    DropOwnReference(client);
    r = next;
  }
  sip_TcpServerRelease(&server->socket);
}

void sip_TransportSend(sip_Message* message) {
  if (!message) return;
  // A failure may end the transaction that holds the message; this reference keeps it to the end
  // of Send.
  sip_ObjectAddRef(&message->object);
  Send(message);
  sip_ObjectRelease(&message->object);
}

void sip_TransportFollow(sip_Message* message, const sip_Message* model) {
  // A message that already has a connection keeps it, and a model without one has nothing to give.
  if (message->socket || !model->socket) return;
  sip_SocketAddRef(BoundSocket(model));
  message->socket = model->socket;
  if (const Targets* targets = TargetsOf(model)) {
    // Copied because the model's list lives in the model's pool and each message moves its own
    // next. The flag goes with it, so the message starts no resolution itself. A received request
    // has no list, and its response gets the connection only.
    auto* copy = static_cast<Targets*>(sip_PoolAlloc(&message->pool, sizeof(Targets)));
    if (copy) {
      *copy = *targets;
      message->targets = copy;
      message->targetFlags |= kResolutionStarted;
    }
  }
}

void sip_TransportReceive(sip_Message* message, int parseResult) {
  if (parseResult != kSipParseOk) {
    Drop(parseResult);
    return;
  }
  if (!HasTransactionHeaders(message)) {
    Drop(kSipReceiveMissingHeaders);
    return;
  }
  // Stamped before it goes up, because responses find their way by what this Via says.
  if (message->kind == kSipRequest) StampVia(message);
  sip_TransactionReceive(message);
}

void sip_TransportSetTap(sip_TransportTap tap) { g_tap = tap; }

uint64_t sip_TransportDropCount(int code) { return code >= 0 && code < kDropCodes ? g_drops[code] : 0; }

uint64_t sip_TransportResolveCount() { return g_resolutions; }

}  // namespace morvane
