/*
 * Serves IPv4 sockets, and a netlink socket for address changes, from one epoll thread. Start must
 * come first: opening builds a socket, and Register wraps it in an Endpoint whose pointer is the
 * epoll event data. IoLoop fetches a batch of events, marks the endpoint in g_dispatching, and
 * Dispatch picks the work by kind and calls the owner's handlers. Callers' sends go straight to
 * the socket; what it refuses waits in outQueue for EPOLLOUT. Close waits out a running dispatch
 * and leaves the memory to the end of the pass, because the batch may still hold the pointer.
 */
#include "platform/tdi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tdi_netlink.h"
#include "platform/thread.h"

namespace platform::tdi {

enum class Kind : uint8_t { kUdp, kTcp, kListener, kAddressWatch };

struct Endpoint {
  int fd = -1;
  Kind kind = Kind::kUdp;
  Handlers handlers;
  // Set by Connect, cleared by HandleStreamWrite once the outcome is known. In between, Send only
  // queues and Dispatch does not read.
  bool connecting = false;
  bool peerGone = false;    // disconnect raised, reading stopped
  // Set under g_mutex and not cleared again. IoLoop tests it before each dispatch, so an event
  // fetched before the close is dropped.
  bool closed = false;
  bool wantWrite = false;   // EPOLLOUT registered
  bool registered = false;  // in the epoll set
  bool paused = false;      // reading stopped by the owner
  std::string outQueue;     // stream bytes waiting for the socket
  Address local;
};

namespace {

// Guards the endpoint fields the I/O thread and the callers share, the
// epoll set and the dispatch marker. Handlers run without it.
std::mutex g_mutex;
// Notified after each dispatch and at the end of each pass; Close, WaitForDispatches and
// WaitForPass all sleep on it with their own conditions.
std::condition_variable g_changed;
int g_users = 0;
int g_epoll = -1;
int g_wake = -1;
bool g_stopping = false;
std::unique_ptr<SystemThread> g_thread;
// Lets Close recognise a call made from inside a handler, where waiting for the dispatch to end
// would wait for itself.
std::thread::id g_ioThread;
// The endpoint whose handlers may be running now, null between dispatches.
Endpoint* g_dispatching = nullptr;
std::vector<Endpoint*> g_graveyard;  // closed, freed by the I/O thread between passes
uint64_t g_dispatches = 0;
uint64_t g_wakeAsked = 0;  // WaitForPass requests
uint64_t g_wakeSeen = 0;   // the request the current pass took up
uint64_t g_wakeDone = 0;   // the request whose pass has ended

// Only the port changes byte order; the address is in network order already.
sockaddr_in ToSockaddr(const Address& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  s.sin_addr.s_addr = a.ip;
  return s;
}

Address FromSockaddr(const sockaddr_in& s) { return Address{s.sin_addr.s_addr, ntohs(s.sin_port)}; }

// May be 0, for a paused endpoint with nothing to write; epoll still reports errors and hang-ups
// then.
uint32_t InterestOf(const Endpoint* e) {
  uint32_t events = 0;
  if (!e->peerGone && !e->paused) events |= EPOLLIN;
  if (e->wantWrite) events |= EPOLLOUT;
  return events;
}

// A stream whose peer has gone leaves the set: a reset socket reports
// hang-up whatever the interest, and would keep the thread spinning.
void UpdateInterestLocked(Endpoint* e) {
  if (e->fd < 0 || g_epoll < 0) return;
  if (e->kind == Kind::kTcp && e->peerGone) {
    if (e->registered) epoll_ctl(g_epoll, EPOLL_CTL_DEL, e->fd, nullptr);
    e->registered = false;
    return;
  }
  epoll_event ev{};
  ev.events = InterestOf(e);
  ev.data.ptr = e;
  // An endpoint from OpenTcp is first added here, by its Connect. The flag turns true only on
  // success, so after a failed add the next update tries ADD again, not MOD.
  if (epoll_ctl(g_epoll, e->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e->fd, &ev) == 0) e->registered = true;
}

// Writes what the socket takes of the queue; false on a hard error.
bool FlushLocked(Endpoint* e) {
  while (!e->outQueue.empty()) {
    ssize_t n = ::send(e->fd, e->outQueue.data(), e->outQueue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // The unsent bytes are dropped, and marking the endpoint as gone is left to the caller: Send
      // does it itself, HandleStreamWrite through RaiseDisconnect.
      e->outQueue.clear();
      return false;
    }
    // A partial write keeps the tail in order: of 5000 queued bytes with 3000 taken, 2000 move to
    // the front for the next round.
    e->outQueue.erase(0, size_t(n));
  }
  // EPOLLOUT stays on only while there is something to wait for. The set is level-triggered, so an
  // idle writable socket left with it would wake the thread on each pass.
  bool want = !e->outQueue.empty() || e->connecting;
  if (want != e->wantWrite) {
    e->wantWrite = want;
    UpdateInterestLocked(e);
  }
  return true;
}

// An unconnected stream socket is kept out of the set until its connect:
// it would report hang-up at once.
Endpoint* Register(int fd, Kind kind, const Handlers& handlers, int* error, bool watch = true) {
  // Takes over fd: on failure it is closed here, and the caller must not close it again.
  auto* e = new Endpoint;
  e->fd = fd;
  e->kind = kind;
  e->handlers = handlers;
  sockaddr_in s{};
  socklen_t len = sizeof(s);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) == 0) e->local = FromSockaddr(s);
  // An event may fire as soon as the socket is added, but IoLoop needs this lock before it
  // dispatches, so it finds the endpoint complete.
  std::lock_guard<std::mutex> lock(g_mutex);
  epoll_event ev{};
  ev.events = InterestOf(e);
  ev.data.ptr = e;
  if (g_epoll < 0 || (watch && epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)) {
    // Read before the close below, which may overwrite errno. ENOTCONN means that no Start is in
    // effect.
    if (error) *error = g_epoll < 0 ? ENOTCONN : errno;
    ::close(fd);
    delete e;
    return nullptr;
  }
  e->registered = watch;
  return e;
}

int NewSocket(int type, const Address& local, int* error) {
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno;
    return -1;
  }
  // Lets a stream socket bind to a port whose earlier connections still linger in TIME_WAIT.
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in s = ToSockaddr(local);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

void Reset(int fd) {
  // Linger switched on with zero seconds makes the close send a reset and discard unsent data
  // instead of closing in order.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd);
}

// ---- The I/O thread's handling of one ready endpoint, without g_mutex ----

void HandleDatagram(Endpoint* e, std::vector<uint8_t>& scratch) {
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t n = ::recvfrom(e->fd, scratch.data(), scratch.size(), MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &len);
  // The failing read also takes a pending error off the socket; left there, EPOLLERR would be
  // reported again on each pass.
  if (n < 0) return;
  // The room holds any IPv4 datagram whole; the owner decides what is too
  // long for its buffers.
  if (e->handlers.datagram) e->handlers.datagram(e->handlers.context, FromSockaddr(from), scratch.data(), size_t(n));
}

void RaiseDisconnect(Endpoint* e, int error) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Test and set share one lock, so the handler runs at most once. A failed connect or a failed
    // Send has set the flag itself, and its owner learns of the end from that call's own result
    // instead.
    if (e->peerGone) return;
    e->peerGone = true;
    UpdateInterestLocked(e);
  }
  if (e->handlers.disconnect) e->handlers.disconnect(e->handlers.context, error);
}

void HandleStreamRead(Endpoint* e, std::vector<uint8_t>& scratch) {
  // One read per dispatch keeps a busy stream from holding up the others. With 5000 bytes waiting,
  // the owner gets 2048, 2048 and 904 over three passes, since epoll reports the socket again
  // while bytes remain.
  ssize_t n = ::recv(e->fd, scratch.data(), kStreamChunk, MSG_DONTWAIT);
  if (n > 0) {
    if (e->handlers.receive) e->handlers.receive(e->handlers.context, scratch.data(), size_t(n));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  RaiseDisconnect(e, n == 0 ? 0 : errno);
}

void HandleStreamWrite(Endpoint* e) {
  bool finishedConnect = false;
  int error = 0;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (e->connecting) {
      socklen_t len = sizeof(error);
      // SO_ERROR gives the outcome of the non-blocking connect: 0 for success, else the errno.
      getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &error, &len);
      // Cleared before FlushLocked runs, which would otherwise keep EPOLLOUT on for a connect that
      // is already over.
      e->connecting = false;
      finishedConnect = true;
      if (error != 0) {
        e->outQueue.clear();
        e->peerGone = true;
      }
    }
    // Sends what Send queued during the connect, and drops the write interest if nothing is left.
    if (error == 0) failed = !FlushLocked(e);
    else {
      e->wantWrite = false;
      UpdateInterestLocked(e);
    }
  }
  // Raised before a possible disconnect: when the connect succeeds but the first flush fails, the
  // owner sees connected with 0, then disconnect with EPIPE.
  if (finishedConnect && e->handlers.connected) e->handlers.connected(e->handlers.context, error);
  if (failed) RaiseDisconnect(e, EPIPE);
}

void HandleIncoming(Endpoint* listener) {
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Registered without handlers first, so a send made as soon as the owner
  // has queued its accept work finds the endpoint; only this thread raises
  // its events, and it does so after the handlers are filled in below.
  Endpoint* accepted = Register(fd, Kind::kTcp, Handlers{}, nullptr);
  // Register has closed the socket already.
  if (!accepted) return;
  Handlers handlers;
  bool taken = listener->handlers.incoming &&
               listener->handlers.incoming(listener->handlers.context, FromSockaddr(from), accepted, &handlers);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (taken) {
    accepted->handlers = handlers;
    return;
  }
  // Undone by hand, not through Close: g_mutex is held here and Close would lock it again, and the
  // refusal has to end in a reset.
  epoll_ctl(g_epoll, EPOLL_CTL_DEL, accepted->fd, nullptr);
  accepted->registered = false;
  Reset(accepted->fd);
  accepted->fd = -1;
  accepted->closed = true;
  g_graveyard.push_back(accepted);
}

void HandleAddressMessages(Endpoint* e, std::vector<uint8_t>& scratch) {
  ssize_t n = ::recv(e->fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
  if (n <= 0 || !e->handlers.address) return;
  // Adapts the parser's plain function and context to the endpoint's address handler. It lives on
  // the stack, as the parser calls it before returning.
  struct Forward {
    Endpoint* e;
    static void Change(void* context, const AddressChange& change) {
      auto* f = static_cast<Forward*>(context);
      AddressChange named = change;
      // The interface's own name where the kernel still knows it.
      char name[IF_NAMESIZE];
      if (named.name[0] == '\0' && if_indextoname(change.interfaceIndex, name)) {
        std::memcpy(named.name, name, IF_NAMESIZE);
      }
      f->e->handlers.address(f->e->handlers.context, named);
    }
  } forward{e};
  ParseAddressMessages(scratch.data(), size_t(n), Forward::Change, &forward);
}

void Dispatch(Endpoint* e, uint32_t events, std::vector<uint8_t>& scratch) {
  switch (e->kind) {
    case Kind::kAddressWatch:
      if (events & EPOLLIN) HandleAddressMessages(e, scratch);
      break;
    case Kind::kUdp:
      if (events & (EPOLLIN | EPOLLERR)) HandleDatagram(e, scratch);
      break;
    case Kind::kListener:
      if (events & EPOLLIN) HandleIncoming(e);
      break;
    case Kind::kTcp:
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        bool connecting;
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          connecting = e->connecting;
        }
        // A refused connect may arrive as an error or hang-up without EPOLLOUT, and must still
        // reach the connected handler. On an established stream such events go to the read below,
        // which finds the cause.
        if ((events & EPOLLOUT) || connecting) HandleStreamWrite(e);
      }
      if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        bool reading;
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          // Looked up afresh, because the handlers just called may have closed the endpoint, and
          // its fd is then -1.
          reading = !e->peerGone && !e->connecting && !e->closed;
        }
        if (reading) HandleStreamRead(e, scratch);
      }
      break;
  }
}

void IoLoop() {
  SetCurrentThreadName("tdi-io");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ioThread = std::this_thread::get_id();
  }
  std::vector<uint8_t> scratch(kDatagramRoom);
  epoll_event events[64];
  for (;;) {
    int count = epoll_wait(g_epoll, events, 64, -1);
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      // Null event data marks g_wake. One read resets its counter, so several wakes may merge into
      // one; taking over the latest g_wakeAsked answers them all.
      if (events[i].data.ptr == nullptr) {
        uint64_t value;
        [[maybe_unused]] ssize_t r = ::read(g_wake, &value, sizeof(value));
        std::lock_guard<std::mutex> lock(g_mutex);
        g_wakeSeen = g_wakeAsked;
        continue;
      }
      auto* e = static_cast<Endpoint*>(events[i].data.ptr);
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Check and marker share one lock: either Close sees the marker and waits, or this loop
        // sees the closed flag and skips.
        if (e->closed) continue;
        g_dispatching = e;
      }
      Dispatch(e, events[i].events, scratch);
      std::lock_guard<std::mutex> lock(g_mutex);
      g_dispatching = nullptr;
      ++g_dispatches;
      g_changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // The batch is used up, so no fetched event points at these endpoints any more.
    for (Endpoint* dead : g_graveyard) delete dead;
    g_graveyard.clear();
    g_wakeDone = g_wakeSeen;
    g_changed.notify_all();
    if (g_stopping) break;
  }
}

void Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(g_wake, &one, sizeof(one));
}

}  // namespace

bool Start() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users++ > 0) return true;
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  g_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g_epoll < 0 || g_wake < 0) {
    if (g_epoll >= 0) ::close(g_epoll);
    if (g_wake >= 0) ::close(g_wake);
    g_epoll = g_wake = -1;
    --g_users;
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(g_epoll, EPOLL_CTL_ADD, g_wake, &ev);
  g_stopping = false;
  // Created with g_mutex held, so the new thread cannot pass its first lock before g_thread is
  // set.
  g_thread = SystemThread::Create(IoLoop, "tdi-io");
  if (!g_thread) {
    ::close(g_epoll);
    ::close(g_wake);
    g_epoll = g_wake = -1;
    --g_users;
    return false;
  }
  return true;
}

void Stop() {
  std::unique_ptr<SystemThread> thread;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_users == 0 || --g_users > 0) return;
    g_stopping = true;
    // Moved out under the lock but joined without it: the I/O thread needs g_mutex to finish its
    // last pass.
    thread = std::move(g_thread);
  }
  Wake();
  thread->Join();
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Endpoint* dead : g_graveyard) delete dead;
  g_graveyard.clear();
  ::close(g_epoll);
  ::close(g_wake);
  g_epoll = g_wake = -1;
}

Endpoint* OpenUdp(const Address& local, const Handlers& handlers, int* error) {
  int fd = NewSocket(SOCK_DGRAM, local, error);
  return fd < 0 ? nullptr : Register(fd, Kind::kUdp, handlers, error);
}

Endpoint* OpenTcp(const Address& local, const Handlers& handlers, int* error) {
  int fd = NewSocket(SOCK_STREAM, local, error);
  if (fd < 0) return nullptr;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return Register(fd, Kind::kTcp, handlers, error, false);
}

Endpoint* OpenListener(const Address& local, int backlog, const Handlers& handlers, int* error) {
  int fd = NewSocket(SOCK_STREAM, local, error);
  if (fd < 0) return nullptr;
  // Must precede Register: a stream socket that is not listening would report hang-up as soon as
  // it is in the set.
  if (::listen(fd, backlog) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return nullptr;
  }
  return Register(fd, Kind::kListener, handlers, error);
}

int Connect(Endpoint* e, const Address& to) {
  sockaddr_in s = ToSockaddr(to);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (e->closed || e->kind != Kind::kTcp) return EBADF;
  int r = ::connect(e->fd, reinterpret_cast<sockaddr*>(&s), sizeof(s));
  if (r != 0 && errno != EINPROGRESS) return errno;
  // Also when it finished at once (loopback): the outcome is raised by the
  // I/O thread like any other, never from inside this call.
  e->connecting = true;
  // The kernel signals the end of a connect as writability, so EPOLLOUT is needed even with an
  // empty queue.
  e->wantWrite = true;
  UpdateInterestLocked(e);
  return 0;
}

long SendTo(Endpoint* e, const Address& to, const void* data, size_t length) {
  sockaddr_in s = ToSockaddr(to);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (e->closed) return -EBADF;
  // Datagrams are not queued: when the socket buffer is full the caller gets -EAGAIN and the
  // datagram is not kept.
  ssize_t n = ::sendto(e->fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&s), sizeof(s));
  return n < 0 ? -long(errno) : long(n);
}

long Send(Endpoint* e, const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (e->closed || e->peerGone) return -EPIPE;
  // Queued behind older bytes before anything is written, which keeps the order. If the socket
  // takes 1000 of 3000 bytes, the call still returns 3000 and PendingSendBytes shows 2000.
  e->outQueue.append(static_cast<const char*>(data), length);
  if (!e->connecting && !FlushLocked(e)) {
    e->peerGone = true;
    UpdateInterestLocked(e);
    return -EPIPE;
  }
  if (e->connecting && !e->wantWrite) {
    e->wantWrite = true;
    UpdateInterestLocked(e);
  }
  return long(length);
}

void PauseReceive(Endpoint* e, bool paused) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (e->closed || e->paused == paused) return;
  e->paused = paused;
  // Before Connect only the flag is kept; InterestOf applies it when the endpoint joins the set.
  if (e->registered) UpdateInterestLocked(e);
}

void Disconnect(Endpoint* e) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (e->closed) return;
  ::shutdown(e->fd, SHUT_RDWR);
}

void Close(Endpoint* e) {
  if (!e) return;
  std::unique_lock<std::mutex> lock(g_mutex);
  if (e->closed) return;
  e->closed = true;
  if (std::this_thread::get_id() != g_ioThread) {
    // The wait releases g_mutex, but closed is already set, so no new dispatch of this endpoint
    // can begin. The caller must hold no lock that the running handler needs.
    g_changed.wait(lock, [e] { return g_dispatching != e; });
  }
  if (g_epoll >= 0 && e->registered) epoll_ctl(g_epoll, EPOLL_CTL_DEL, e->fd, nullptr);
  e->registered = false;
  ::close(e->fd);
  e->fd = -1;
  // With an I/O thread the memory waits for the end of its pass; without one it is freed at once.
  if (g_thread) {
    g_graveyard.push_back(e);
  } else {
    delete e;
  }
}

Endpoint* WatchAddresses(const Handlers& handlers, int* error) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Subscribes to the kernel's notices of IPv4 addresses added or removed.
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return nullptr;
  }
  return Register(fd, Kind::kAddressWatch, handlers, error);
}

Address LocalAddress(const Endpoint* e) { return e->local; }

size_t PendingSendBytes(const Endpoint* e) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return e->outQueue.size();
}

uint64_t DispatchCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_dispatches;
}

bool WaitForDispatches(uint64_t count, uint32_t boundMs) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The count is absolute: to wait for two more events after DispatchCount returned 7, pass 9.
  // False means the time ran out first.
  return g_changed.wait_for(lock, std::chrono::milliseconds(boundMs), [count] { return g_dispatches >= count; });
}

bool WaitForPass(uint32_t boundMs) {
  uint64_t asked;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_thread) return false;
    // If g_wakeAsked was 4, this caller waits for 5: the pass that reads the wake sets g_wakeSeen
    // to 5, and its end sets g_wakeDone to 5. Called from a handler it would run out its time, as
    // the pass cannot end meanwhile.
    asked = ++g_wakeAsked;
  }
  Wake();
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::milliseconds(boundMs), [asked] { return g_wakeDone >= asked; });
}

}  // namespace platform::tdi
