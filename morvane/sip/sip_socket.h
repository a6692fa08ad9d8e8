// The SIP library's sockets over the driver's socket layer: the UDP socket
// record (DNS, RTP, RTCP, the UDP transport) with its STUN client, the UDP
// server socket with one connection object per peer, the TCP listener with
// its connections, and the connection object the transports bind messages
// to. The layer's deferred notifications arrive here on the worker and are
// passed to the callbacks the users stored.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_hash.h"
#include "morvane/sip/sip_pool.h"
#include "morvane/sip/sip_util.h"
#include "morvane/sip/tdi_socket.h"

namespace morvane {

// ---- UDP socket record and STUN ----

constexpr uint32_t kStunNone = 0;
constexpr uint32_t kStunRequestSent = 1;
constexpr uint32_t kStunMapped = 2;
constexpr uint32_t kStunAnswerMs = 2000;
constexpr uint32_t kStunKeepAliveMs = 30000;
constexpr size_t kStunRequestLength = 28;

struct sip_UdpSocket;
using sip_UdpReceiveCallback = void (*)(sip_UdpSocket* record);
// Called when the request ends: with the state kStunMapped and the public
// address in the record's own address, or with kStunNone (no server, no
// answer within 2,000 ms) and the own address unchanged.
using sip_StunCallback = void (*)(sip_UdpSocket* record, void* user);

struct sip_UdpSocket {
  TdiWrapper* socket;
  sip_UdpReceiveCallback receiveCallback;
  void* owner;
  sip_Address ownAddress;
  sip_Address stunServer;
  uint8_t stunTransactionId[16];
  uint32_t stunState;
  sip_StunCallback stunCallback;
  void* stunUser;
  sip_Timer stunTimer;
};

void sip_UdpSocketInit(sip_UdpSocket* record);
// False when the address could not be opened (the record has no socket).
bool sip_UdpSocketOpen(sip_UdpSocket* record, const sip_Address* local);
void sip_UdpSocketClose(sip_UdpSocket* record);
size_t sip_UdpSocketSend(sip_UdpSocket* record, const sip_Address* to, const void* data, size_t length);
// The first waiting datagram that is not this record's STUN traffic; 0 when
// none waits.
size_t sip_UdpSocketReceive(sip_UdpSocket* record, sip_Address* from, void* buffer, size_t size);

// Asks `server` (dotted IPv4 text; a name the library cannot resolve here
// ends the request at once) at `port` for the record's public address.
void sip_StunRequest(sip_UdpSocket* record, sip_String server, uint16_t port, sip_StunCallback callback,
                     void* user);

// The receive filter on one datagram: not this record's STUN traffic (hand
// it on), or consumed (a copy, another answer, a malformed answer).
enum class sip_StunVerdict { kNotStun, kConsumed };
sip_StunVerdict sip_StunFilter(sip_UdpSocket* record, const sip_Address* from, const uint8_t* data, size_t length);
// One datagram read as an answer to transaction `id`: not ours (too short,
// lengths that disagree, another id), ours without a usable address, or a
// Binding Response whose MAPPED-ADDRESS (IPv4, 8 bytes) is in `mapped`.
enum class sip_StunAnswer { kNotOurs, kOther, kMapped };
sip_StunAnswer sip_StunReadAnswer(const uint8_t* data, size_t length, const uint8_t id[16], sip_Address* mapped);
// The binding request of the record's transaction.
void sip_StunBuildRequest(const sip_UdpSocket* record, uint8_t out[kStunRequestLength]);

// ---- Connection objects ----

struct sip_UdpServerSocket;
struct sip_TcpServerSocket;

constexpr uint8_t kSipSocketUdp = 0;
constexpr uint8_t kSipSocketTcp = 1;
constexpr uint32_t kSipSocketLost = 1;
constexpr uint32_t kSipConnectGiveUpMs = 2000;
constexpr size_t kSipSocketKeyRoom = 22;

struct sip_Socket {
  sip_Object object;
  uint32_t state;  // TCP: kSipSocketLost, made again before the next send
  sip_Ring link;
  uint8_t kind;
  sip_String transport;
  sip_Address peer;
  sip_HashNode node;
  char key[kSipSocketKeyRoom];
  size_t (*send)(sip_Socket* socket, const void* data, size_t length);
  bool (*peerAddress)(sip_Socket* socket, sip_Address* out);
  // UDP
  sip_UdpServerSocket* udpServer;
  // TCP
  TdiWrapper* tcp;
  sip_TcpServerSocket* tcpServer;
  void (*receiveCallback)(sip_Socket* socket);
  void (*lostCallback)(sip_Socket* socket);
  void* owner;
  bool connecting;
  sip_Timer connectTimer;
};

void sip_SocketModuleInit();
void sip_SocketModuleExit();

void sip_SocketAddRef(sip_Socket* socket);
void SocketRelease(sip_Socket* socket);

// ---- UDP server socket ----

struct sip_UdpServerSocket {
  sip_UdpSocket udp;
  int32_t refCount;
  void (*destroy)(sip_UdpServerSocket* server);
  sip_Socket* (*peerFactory)(sip_UdpServerSocket* server, const sip_Address* address, const char* key,
                             size_t keyLength);
  sip_Hash peers;
  sip_Lock lock;
};

bool sip_UdpServerSocketInit(sip_UdpServerSocket* server, const sip_Address* local);
// The peer's connection object with a reference for the caller: the one in
// the table, or a new one. Null when no record could be had.
sip_Socket* sip_UdpServerFindPeer(sip_UdpServerSocket* server, const sip_Address* address);
void sip_UdpServerRelease(sip_UdpServerSocket* server);
sip_Socket* sip_UdpPeerCreate(sip_UdpServerSocket* server, const sip_Address* address, const char* key,
                              size_t keyLength);

// ---- TCP listener and connections ----

struct sip_TcpServerSocket {
  TdiWrapper* listener;
  void (*acceptCallback)(sip_TcpServerSocket* server, TdiWrapper* wrapper);
  void (*close)(sip_TcpServerSocket* server);
  int32_t refCount;
  sip_Address local;
  sip_Hash connections;
  sip_Lock lock;
  sip_Socket* (*connectionFactory)(sip_TcpServerSocket* server, const sip_Address* address, const char* key,
                                   size_t keyLength);
  void* owner;
};

bool sip_TcpServerSocketInit(sip_TcpServerSocket* server, const sip_Address* local);
sip_Socket* sip_TcpServerFindConnection(sip_TcpServerSocket* server, const sip_Address* address);
void sip_TcpServerSocketClose(sip_TcpServerSocket* server);
void sip_TcpServerRelease(sip_TcpServerSocket* server);

// A connection of `server`: over an accepted wrapper, or (none) made at
// its first send. Enters the server's table when its peer has no entry yet.
sip_Socket* sip_TCPClientSocket(sip_TcpServerSocket* server, TdiWrapper* wrapper);
// Closes the old connection and starts a new one to `address` without
// waiting; false when it could not be started.
bool sip_TCPClientConnect(sip_Socket* socket, const sip_Address* address);
// Reads the connection's waiting bytes; 0 when none wait.
size_t sip_TCPClientReceive(sip_Socket* socket, void* buffer, size_t size);
// Closes the connection without telling its lost callback (its user chose
// to); a later send makes it again.
void sip_TCPClientClose(sip_Socket* socket);

// The current time in NTP form: seconds since 1900 and a 32-bit fraction.
void GetNtpTime(uint32_t out[2]);

}  // namespace morvane
