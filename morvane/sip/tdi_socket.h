// The driver's socket layer under the SIP library: UDP address objects, TCP
// connection endpoints and listeners on the transport stand-in. The
// transport raises its events on its own I/O thread, where the SIP library
// may not run (its locks are mutexes, and the thread stands for raised
// level): every notification is queued on the socket as a deferred callback
// and run later on WorkerThread with DriverLock released. Received data waits
// on the socket in pooled 2,048-byte buffers until the library reads it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_util.h"

namespace morvane {

struct TdiSocket;

constexpr size_t kTdiBufferSize = 2048;
constexpr uint32_t kTdiPreparedEndpoints = 8;
// Accepted connections a listener keeps at once; newcomers beyond are
// refused so a flood of peers cannot take every descriptor of the host.
constexpr uint32_t kTdiMaxAcceptedPerListener = 64;

// Received data a socket keeps for its reader: a stream stops being read
// beyond this many buffers (the peer waits), datagrams beyond it are
// dropped and counted.
constexpr uint32_t kTdiMaxStreamBuffers = 64;
constexpr uint32_t kTdiMaxDatagrams = 256;

// Open stages.
enum : uint32_t {
  kTdiStageNone = 0,
  kTdiStageDevice = 2,
  kTdiStageAddress = 3,
  kTdiStageEndpoint = 4,
  kTdiStageAssociated = 5,
  kTdiStageUser = 6,
};

// What the socket's user is told, each run from the socket's queue on
// WorkerThread without DriverLock.
struct TdiUserCallbacks {
  void (*data)(void* user) = nullptr;                           // data waits (was none)
  void (*disconnect)(void* user) = nullptr;                     // the connection is gone
  void (*connected)(void* user, uint32_t ok) = nullptr;         // a connect ended (1 ok, 0 failed)
  void (*accept)(void* user, void* wrapper) = nullptr;          // listener: a new TdiWrapper
};

struct TdiWrapper {
  const void* operations;
  TdiSocket* socket;
};

struct TdiUdpOperations {
  void (*close)(TdiWrapper* wrapper);
  size_t (*sendDatagram)(TdiWrapper* wrapper, const sip_Address* to, const void* data, size_t length);
  size_t (*receiveDatagram)(TdiWrapper* wrapper, sip_Address* from, void* buffer, size_t size);
  bool (*isOpen)(TdiWrapper* wrapper);
};

struct TdiTcpOperations {
  void (*attachUser)(TdiWrapper* wrapper, void* user, const TdiUserCallbacks* callbacks);
  // Starts the connect and returns at once: true when it is under way.
  // Sends made meanwhile wait on the socket; the outcome comes through the
  // user's connected callback.
  bool (*connect)(TdiWrapper* wrapper, const sip_Address* to);
  size_t (*send)(TdiWrapper* wrapper, const void* data, size_t length);
  // Bytes of the oldest waiting buffer; what does not fit stays for the
  // next read.
  size_t (*receive)(TdiWrapper* wrapper, void* buffer, size_t size);
  bool (*disconnect)(TdiWrapper* wrapper);
  void (*close)(TdiWrapper* wrapper);
  bool (*remoteAddress)(TdiWrapper* wrapper, sip_Address* out);
  bool (*isConnected)(TdiWrapper* wrapper);
};

struct TdiListenerOperations {
  void (*close)(TdiWrapper* wrapper);
};

inline const TdiUdpOperations* TdiUdp(TdiWrapper* w) { return static_cast<const TdiUdpOperations*>(w->operations); }
inline const TdiTcpOperations* TdiTcp(TdiWrapper* w) { return static_cast<const TdiTcpOperations*>(w->operations); }
inline const TdiListenerOperations* TdiListener(TdiWrapper* w) {
  return static_cast<const TdiListenerOperations*>(w->operations);
}

// Start of the layer (the first SIP adapter) and its teardown (the last):
// the global queue closes, what is still queued runs, every live socket is
// closed and the pools are freed.
bool TdiStartup();
void TdiTeardown();

// Each returns the wrapper, also when opening failed part-way: callers look
// at the stage (is open / is connected).
TdiWrapper* UdpSocketOpen(void* user, const TdiUserCallbacks* callbacks, const sip_Address* local);
TdiWrapper* TcpSocketOpen(const sip_Address* local);
TdiWrapper* TcpListenerOpen(void* user, const TdiUserCallbacks* callbacks, const sip_Address* local);

uint32_t TdiSocketStage(const TdiWrapper* wrapper);

// Diagnostics and tests.
struct TdiCounters {
  uint64_t oversizeDropped;     // datagrams longer than a buffer, dropped whole
  uint64_t connectionsRefused;  // incoming connections refused by a listener
  uint64_t floodDropped;        // datagrams dropped because the reader kept too many
  uint32_t liveSockets;
  uint32_t preparedEndpoints;   // of the listener given to TdiListenerCounters
  uint32_t acceptedEndpoints;
  uint32_t waitingBuffers;      // of the socket given to TdiSocketCounters
  bool receivePaused;
};
TdiCounters TdiSocketCounters(TdiWrapper* wrapper);
TdiCounters TdiGetCounters();
TdiCounters TdiListenerCounters(TdiWrapper* listener);
// The bound local address of an open socket.
bool TdiLocalAddress(TdiWrapper* wrapper, sip_Address* out);

}  // namespace morvane
