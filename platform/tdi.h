// The transport stand-in: UDP address objects, TCP connection endpoints and
// TCP listeners on non-blocking AF_INET sockets, served by one epoll I/O
// thread. The I/O thread plays the transport at raised level: it reads what
// arrives and raises the owner's event handlers (datagram, receive, connect
// outcome, disconnect, incoming connection), and it completes queued sends.
// It only moves bytes; the handlers queue work for the driver, and they must
// not wait on anything the driver's worker holds while it calls in here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::tdi {

// An IPv4 transport address: the address in network byte order, the port as
// a host-order number.
struct Address {
  uint32_t ip = 0;
  uint16_t port = 0;
};

struct Endpoint;
struct AddressChange;  // platform/tdi_netlink.h

// One read of a stream endpoint hands on at most this many bytes.
constexpr size_t kStreamChunk = 2048;
// Datagrams are read whole up to this size; the length handed on is the
// datagram's real length even when larger (the owner decides what to drop).
constexpr size_t kDatagramRoom = 65536;

struct Handlers {
  void* context = nullptr;
  // A datagram arrived (address objects).
  void (*datagram)(void* context, const Address& from, const uint8_t* data, size_t length) = nullptr;
  // Stream bytes arrived, in order, at most kStreamChunk per call.
  void (*receive)(void* context, const uint8_t* data, size_t length) = nullptr;
  // The outcome of Connect: 0, or the errno that ended it.
  void (*connected)(void* context, int error) = nullptr;
  // The peer closed or reset the connection (once per endpoint).
  void (*disconnect)(void* context, int error) = nullptr;
  // Listener: a connection from `from` arrived on `accepted`. The handler
  // fills `out` (the accepted endpoint's handlers) and returns true, or
  // returns false and the connection is refused with a reset.
  bool (*incoming)(void* context, const Address& from, Endpoint* accepted, Handlers* out) = nullptr;
  // Address watcher: an IPv4 address arrived or left.
  void (*address)(void* context, const AddressChange& change) = nullptr;
};

// The I/O thread starts with the first open endpoint's Start and stops with
// the matching Stop; both are counted.
bool Start();
void Stop();

// Each returns null on failure with the errno in `error`.
Endpoint* OpenUdp(const Address& local, const Handlers& handlers, int* error);
// A stream endpoint bound to `local` (port 0: any), not yet connected.
Endpoint* OpenTcp(const Address& local, const Handlers& handlers, int* error);
Endpoint* OpenListener(const Address& local, int backlog, const Handlers& handlers, int* error);

// Starts a non-blocking connect; 0 when it is under way (the outcome comes
// through `connected`), else the errno. Never waits.
int Connect(Endpoint* endpoint, const Address& to);
// One datagram; its length, or -errno.
long SendTo(Endpoint* endpoint, const Address& to, const void* data, size_t length);
// Stream bytes: written at once where the socket takes them, the rest (and
// everything sent while the connect is under way) kept in order on the
// endpoint and written when the socket can take it. Returns `length`, or
// -errno when the endpoint cannot send any more.
long Send(Endpoint* endpoint, const void* data, size_t length);
// Stops or resumes reading a stream endpoint: while paused its bytes wait
// in the kernel and the peer is slowed by the window. From any thread,
// handlers included.
void PauseReceive(Endpoint* endpoint, bool paused);
// Ends both directions without waiting.
void Disconnect(Endpoint* endpoint);
// After Close returns no handler of the endpoint runs any more. From a
// handler of the same endpoint it does not wait for itself.
void Close(Endpoint* endpoint);

Address LocalAddress(const Endpoint* endpoint);
// Bytes still waiting to be written (tests, diagnostics).
size_t PendingSendBytes(const Endpoint* endpoint);

// How many events the I/O thread has dispatched so far. Tests wait on it
// for traffic they caused to have been handled, with a bound of real time
// that only keeps a broken run from hanging.
uint64_t DispatchCount();
bool WaitForDispatches(uint64_t count, uint32_t boundMs = 10000);
// Waits until the I/O thread has finished a whole pass after this call
// (everything readable at the time has been handled once).
bool WaitForPass(uint32_t boundMs = 10000);

}  // namespace platform::tdi
