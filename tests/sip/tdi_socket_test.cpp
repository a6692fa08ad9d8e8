// ctest-labels: tdi voip
// The socket layer under the SIP library on loopback: notifications queued
// and run on the worker, buffers kept until read, datagrams too long for a
// buffer dropped whole, stream bytes never lost, the prepared accept
// endpoints and the bound on accepted connections, close with a queued
// callback, and teardown.
#include "morvane/sip/tdi_socket.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/sip/socket_env.h"

namespace morvane {
namespace {

using sip_test::LoopbackAddress;
using sip_test::RawConnect;
using sip_test::RawSendTo;
using sip_test::RawSocket;
using sip_test::RunUntil;
using sip_test::SocketTest;
using sip_test::WaitUntil;

// Drives the socket layer from both ends: raw loopback sockets play the peer, while the layer's
// UDP, listener and stream sockets are used through their function tables. Arriving traffic is
// first queued by the transport, and the user's callbacks run only when the worker does. Tests
// therefore wait for the transport, then run the worker, then read the counts kept in a User, and
// can look at the state between those steps. The fixtures start the layer before each test and
// tear it down afterwards, so a test that closes a socket early must also take it out of the
// fixture's hands.
struct User {
  int data = 0;
  int disconnects = 0;
  int connectedOk = 0;
  int connectedFailed = 0;
  std::vector<TdiWrapper*> accepted;
};

// The lambdas capture nothing, so they reach their User only through the pointer given at open or
// attach. The connected callback serves both outcomes, told apart by ok. A wrapper handed to
// accept is from then on the test's to close.
TdiUserCallbacks UserCallbacks() {
  TdiUserCallbacks c;
  c.data = [](void* u) { ++static_cast<User*>(u)->data; };
  c.disconnect = [](void* u) { ++static_cast<User*>(u)->disconnects; };
  c.connected = [](void* u, uint32_t ok) { ++(ok ? static_cast<User*>(u)->connectedOk : static_cast<User*>(u)->connectedFailed); };
  c.accept = [](void* u, void* w) { static_cast<User*>(u)->accepted.push_back(static_cast<TdiWrapper*>(w)); };
  return c;
}

class TdiSocketTest : public SocketTest {
 protected:
  TdiWrapper* OpenUdp(User* user) {
    TdiUserCallbacks c = UserCallbacks();
    // Port 0 lets the system choose, so Local has to ask for the real port before a peer can send.
    sip_Address local = LoopbackAddress();
    TdiWrapper* w = UdpSocketOpen(user, &c, &local);
    EXPECT_TRUE(TdiUdp(w)->isOpen(w));
    return w;
  }
  sip_Address Local(TdiWrapper* w) {
    sip_Address a{};
    EXPECT_TRUE(TdiLocalAddress(w, &a));
    return a;
  }
  // Sends datagrams and waits until the transport has raised them.
  void SendAndWait(int fd, TdiWrapper* w, const std::vector<std::string>& datagrams) {
    // Read before sending, because the transport may raise a datagram before the wait begins. The
    // worker is not run here, so callbacks are still queued on return.
    uint64_t before = platform::tdi::DispatchCount();
    for (const auto& d : datagrams) RawSendTo(fd, Local(w), d.data(), d.size());
    ASSERT_TRUE(platform::tdi::WaitForDispatches(before + datagrams.size()));
  }
};

TEST_F(TdiSocketTest, TwoDatagramsOneCallbackTwoReadsInOrder) {
  User user;
  TdiWrapper* w = OpenUdp(&user);
  uint16_t peerPort;
  int peer = RawSocket(SOCK_DGRAM, &peerPort);
  SendAndWait(peer, w, {"first", "second"});
  RunWorkerUntilIdle();
  // Both datagrams arrived before the worker ran and share one callback, so a reader has to go on
  // reading until it gets 0.
  EXPECT_EQ(user.data, 1);
  char buf[64];
  sip_Address from{};
  ASSERT_EQ(TdiUdp(w)->receiveDatagram(w, &from, buf, sizeof(buf)), 5u);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(from.port, peerPort);
  EXPECT_EQ(from.length, 4);
  EXPECT_EQ(from.address[0], 127);
  ASSERT_EQ(TdiUdp(w)->receiveDatagram(w, &from, buf, sizeof(buf)), 6u);
  EXPECT_EQ(std::string(buf, 6), "second");
  EXPECT_EQ(TdiUdp(w)->receiveDatagram(w, &from, buf, sizeof(buf)), 0u);
  // Empty again: the next datagram is announced again.
  SendAndWait(peer, w, {"third"});
  RunWorkerUntilIdle();
  // The count rises to 2 only because the reads above emptied the queue; data left waiting would
  // have kept the socket from announcing anew.
  EXPECT_EQ(user.data, 2);
  TdiUdp(w)->close(w);
  ::close(peer);
}

TEST_F(TdiSocketTest, DatagramReadWithSmallerBufferLosesTheRest) {
  User user;
  TdiWrapper* w = OpenUdp(&user);
  int peer = RawSocket(SOCK_DGRAM);
  SendAndWait(peer, w, {std::string(100, 'a'), "next"});
  char buf[64];
  sip_Address from{};
  // Reading works without running the worker. Of the 100 bytes 50 are delivered and the other 50
  // are gone: the next read starts with the next datagram.
  EXPECT_EQ(TdiUdp(w)->receiveDatagram(w, &from, buf, 50), 50u);
  EXPECT_EQ(TdiUdp(w)->receiveDatagram(w, &from, buf, 50), 4u);
  EXPECT_EQ(std::string(buf, 4), "next");
  TdiUdp(w)->close(w);
  ::close(peer);
}

TEST_F(TdiSocketTest, OversizedDatagramIsDroppedWholeAndCounted) {
  User user;
  TdiWrapper* w = OpenUdp(&user);
  int peer = RawSocket(SOCK_DGRAM);
  uint64_t dropped = TdiGetCounters().oversizeDropped;
  // One byte over the limit and exactly at it. The long one goes first, so a leftover piece of it
  // would be read before the 'y' datagram. Both count as dispatches, which is why the wait for two
  // still ends.
  SendAndWait(peer, w, {std::string(kTdiBufferSize + 1, 'x'), std::string(kTdiBufferSize, 'y')});
  RunWorkerUntilIdle();
  EXPECT_EQ(TdiGetCounters().oversizeDropped, dropped + 1);
  std::vector<char> buf(4096);
  sip_Address from{};
  // Only the one that fits is read; nothing of the long one, cut or whole.
  EXPECT_EQ(TdiUdp(w)->receiveDatagram(w, &from, buf.data(), buf.size()), kTdiBufferSize);
  EXPECT_EQ(buf[0], 'y');
  EXPECT_EQ(TdiUdp(w)->receiveDatagram(w, &from, buf.data(), buf.size()), 0u);
  TdiUdp(w)->close(w);
  ::close(peer);
}

TEST_F(TdiSocketTest, DatagramsBeyondWhatTheReaderKeepsAreDroppedAndCounted) {
  User user;
  TdiWrapper* w = OpenUdp(&user);
  int peer = RawSocket(SOCK_DGRAM);
  uint64_t flooded = TdiGetCounters().floodDropped;
  // In batches the kernel's own buffer takes whole.
  const uint32_t total = kTdiMaxDatagrams + 10;
  for (uint32_t first = 0; first < total; first += 10) {
    std::vector<std::string> batch;
    // Each datagram carries its own number, which lets the reads below show both which ones were
    // kept and in what order.
    for (uint32_t i = first; i < first + 10 && i < total; ++i) batch.push_back(std::to_string(i));
    SendAndWait(peer, w, batch);
  }
  EXPECT_EQ(TdiSocketCounters(w).waitingBuffers, kTdiMaxDatagrams);
  EXPECT_EQ(TdiGetCounters().floodDropped, flooded + 10);
  // The oldest are kept, in order.
  char buf[16];
  sip_Address from{};
  for (uint32_t i = 0; i < kTdiMaxDatagrams; ++i) {
    size_t n = TdiUdp(w)->receiveDatagram(w, &from, buf, sizeof(buf));
    ASSERT_EQ(std::string(buf, n), std::to_string(i));
  }
  EXPECT_EQ(TdiUdp(w)->receiveDatagram(w, &from, buf, sizeof(buf)), 0u);
  TdiUdp(w)->close(w);
  ::close(peer);
}

TEST_F(TdiSocketTest, CloseWithAQueuedCallbackDiscardsItAndClosesAfterTheRun) {
  User user;
  TdiWrapper* w = OpenUdp(&user);
  int peer = RawSocket(SOCK_DGRAM);
  SendAndWait(peer, w, {"pending"});
  // Taken while the socket is open and its callback queued, as the base for both checks below.
  uint32_t live = TdiGetCounters().liveSockets;
  TdiUdp(w)->close(w);
  // The queue run still owns the socket record.
  EXPECT_EQ(TdiGetCounters().liveSockets, live);
  RunWorkerUntilIdle();
  // The queued callback is discarded, since a user that has closed its socket may already be gone.
  // Only the worker's run then releases the record.
  EXPECT_EQ(user.data, 0);
  EXPECT_EQ(TdiGetCounters().liveSockets, live - 1);
  ::close(peer);
}

TEST_F(TdiSocketTest, UdpSendReachesThePeer) {
  User user;
  TdiWrapper* w = OpenUdp(&user);
  uint16_t peerPort;
  int peer = RawSocket(SOCK_DGRAM, &peerPort);
  sip_Address to = LoopbackAddress(peerPort);
  EXPECT_EQ(TdiUdp(w)->sendDatagram(w, &to, "hello", 5), 5u);
  char buf[8];
  EXPECT_EQ(::recv(peer, buf, sizeof(buf), 0), 5);
  TdiUdp(w)->close(w);
  ::close(peer);
}

class TdiListenerTest : public TdiSocketTest {
 protected:
  void SetUp() override {
    TdiSocketTest::SetUp();
    // The base fixture must have started the layer before the listener can be opened.
    TdiUserCallbacks c = UserCallbacks();
    sip_Address local = LoopbackAddress();
    listener_ = TcpListenerOpen(&user_, &c, &local);
    ASSERT_EQ(TdiSocketStage(listener_), uint32_t(kTdiStageAssociated));
    address_ = Local(listener_);
  }
  void TearDown() override {
    // Clients, accepted connections and the listener are closed while the layer still runs; the
    // base class tears it down last. Tests that close one of the layer's sockets themselves erase
    // it from accepted or set listener_ to null, so that it is not closed twice here.
    for (int fd : clients_) ::close(fd);
    for (TdiWrapper* w : user_.accepted) TdiTcp(w)->close(w);
    if (listener_) TdiListener(listener_)->close(listener_);
    TdiSocketTest::TearDown();
  }
  // Connects one client and waits until the listener has taken or refused it.
  int Connect() {
    // Either outcome raises this sum by one. It is read afresh for each client because
    // acceptedEndpoints falls again when a connection is closed.
    uint64_t offered = TdiGetCounters().connectionsRefused + TdiListenerCounters(listener_).acceptedEndpoints;
    int fd = RawConnect(address_);
    // Succeeds for a refused client too: the system completes the handshake before the layer
    // resets the connection.
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(WaitUntil([&] {
      TdiCounters c = TdiListenerCounters(listener_);
      return c.connectionsRefused + c.acceptedEndpoints > offered;
    }));
    clients_.push_back(fd);
    return fd;
  }
  static bool WasReset(int fd) {
    char c;
    // An orderly close makes recv return 0 and does not count; only a reset does. The call blocks
    // until the other side has acted.
    return ::recv(fd, &c, 1, 0) == -1 && errno == ECONNRESET;
  }
  User user_;
  TdiWrapper* listener_ = nullptr;
  sip_Address address_{};
  std::vector<int> clients_;
};

TEST_F(TdiListenerTest, NinthConnectionRefusedUntilAnAcceptCompletes) {
  EXPECT_EQ(TdiListenerCounters(listener_).preparedEndpoints, kTdiPreparedEndpoints);
  // The worker is not run in between, so each connection uses up one prepared endpoint and none is
  // replaced.
  for (uint32_t i = 0; i < kTdiPreparedEndpoints; ++i) Connect();
  EXPECT_EQ(TdiListenerCounters(listener_).preparedEndpoints, 0u);
  int ninth = Connect();
  EXPECT_TRUE(WasReset(ninth));
  EXPECT_EQ(TdiGetCounters().connectionsRefused, 1u);
  // Running the queued accepts hands the connections to the user and prepares new endpoints, so
  // the next client is taken again.
  RunWorkerUntilIdle();
  EXPECT_EQ(user_.accepted.size(), kTdiPreparedEndpoints);
  EXPECT_EQ(TdiListenerCounters(listener_).preparedEndpoints, kTdiPreparedEndpoints);
  Connect();
  RunWorkerUntilIdle();
  EXPECT_EQ(user_.accepted.size(), kTdiPreparedEndpoints + 1);
}

TEST_F(TdiListenerTest, AcceptedConnectionsAreBoundedPerListener) {
  while (user_.accepted.size() < kTdiMaxAcceptedPerListener) {
    Connect();
    // Refills the prepared endpoints after each client, so that only the bound on accepted
    // connections can stop the next one.
    RunWorkerUntilIdle();
  }
  EXPECT_EQ(TdiListenerCounters(listener_).acceptedEndpoints, kTdiMaxAcceptedPerListener);
  int beyond = Connect();
  EXPECT_TRUE(WasReset(beyond));
  // One closed: room for one more.
  TdiWrapper* first = user_.accepted.front();
  // Removed from the list before closing, so that TearDown does not close it a second time.
  user_.accepted.erase(user_.accepted.begin());
  TdiTcp(first)->close(first);
  Connect();
  RunWorkerUntilIdle();
  EXPECT_EQ(user_.accepted.size(), kTdiMaxAcceptedPerListener);
}

TEST_F(TdiListenerTest, ListenerClosedBeforeItsAcceptRanClosesTheConnection) {
  // Accepted by the transport, but the hand-over to the user is still queued because the worker
  // has not run.
  int client = Connect();
  uint32_t live = TdiGetCounters().liveSockets;
  TdiListener(listener_)->close(listener_);
  RunWorkerUntilIdle();
  // The user, which may be gone with its listener, hears nothing; the
  // connection is not left open.
  EXPECT_TRUE(user_.accepted.empty());
  // Two records go: the listener and the connection it had not yet handed over.
  EXPECT_EQ(TdiGetCounters().liveSockets, live - 2);
  char c;
  // Either an orderly end (0) or a reset (-1) shows the connection was closed.
  EXPECT_LE(::recv(client, &c, 1, 0), 0);
  listener_ = nullptr;
}

TEST_F(TdiListenerTest, StreamReaderFarBehindPausesThePeerAndLosesNothing) {
  int client = Connect();
  RunWorkerUntilIdle();
  ASSERT_EQ(user_.accepted.size(), 1u);
  TdiWrapper* w = user_.accepted[0];
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(11);
  std::string payload(1 << 20, 0);
  for (auto& ch : payload) ch = char(random());
  // Sending needs its own thread: once the layer stops reading and the system's buffers are full,
  // send blocks until the main thread reads.
  std::thread writer([&] {
    size_t at = 0;
    while (at < payload.size()) {
      ssize_t sent = ::send(client, payload.data() + at, payload.size() - at, 0);
      if (sent <= 0) break;
      at += size_t(sent);
    }
  });
  // Nobody reads: the socket keeps its share and stops reading.
  ASSERT_TRUE(WaitUntil([&] { return TdiSocketCounters(w).receivePaused; }));
  EXPECT_EQ(TdiSocketCounters(w).waitingBuffers, kTdiMaxStreamBuffers);
  std::string received;
  char buf[1000];
  ASSERT_TRUE(WaitUntil([&] {
    // Draining the waiting buffers has to make the socket read again; otherwise the writer would
    // stay blocked and the full megabyte would not arrive.
    for (size_t n; (n = TdiTcp(w)->receive(w, buf, sizeof(buf))) > 0;) received.append(buf, n);
    return received.size() >= payload.size();
  }));
  writer.join();
  // Compared with EXPECT_TRUE so that a mismatch does not print a megabyte of random bytes.
  EXPECT_TRUE(received == payload);
  EXPECT_FALSE(TdiSocketCounters(w).receivePaused);
}

TEST_F(TdiListenerTest, StreamKeepsEveryByteAcrossSmallReads) {
  int client = Connect();
  RunWorkerUntilIdle();
  ASSERT_EQ(user_.accepted.size(), 1u);
  TdiWrapper* w = user_.accepted[0];
  sip_Address peer{};
  ASSERT_TRUE(TdiTcp(w)->remoteAddress(w, &peer));
  EXPECT_EQ(peer.address[0], 127);
  User reader;
  TdiUserCallbacks c = UserCallbacks();
  // From here on events go to reader instead of the listener's user, which is why the counts below
  // are read from reader.
  TdiTcp(w)->attachUser(w, &reader, &c);
  EXPECT_EQ(TdiSocketStage(w), uint32_t(kTdiStageUser));

  // 100 bytes read with 50: the other 50 come with the next read.
  std::string hundred(100, 0);
  for (int i = 0; i < 100; ++i) hundred[i] = char(i);
  ASSERT_EQ(::send(client, hundred.data(), 100, 0), 100);
  ASSERT_TRUE(RunUntil([&] { return reader.data == 1; }));
  char buf[64];
  std::string got;
  ASSERT_EQ(TdiTcp(w)->receive(w, buf, 50), 50u);
  got.append(buf, 50);
  ASSERT_TRUE(RunUntil([&] {
    size_t n = TdiTcp(w)->receive(w, buf, 50);
    got.append(buf, n);
    return got.size() >= 100;
  }));
  EXPECT_EQ(got, hundred);

  // 1 MB in random segment sizes, read with small buffers, byte for byte.
  std::mt19937 random(7);
  std::string payload(1 << 20, 0);
  for (auto& ch : payload) ch = char(random());
  // The payload is filled before the thread starts; after that only the writer draws from random,
  // so the generator is not shared between threads.
  std::thread writer([&] {
    size_t at = 0;
    while (at < payload.size()) {
      // Segments of 1 to 3000 bytes, cut to what is left at the end.
      size_t n = std::min<size_t>(payload.size() - at, 1 + random() % 3000);
      ssize_t sent = ::send(client, payload.data() + at, n, 0);
      if (sent <= 0) break;
      at += size_t(sent);
    }
  });
  std::string received;
  ASSERT_TRUE(RunUntil([&] {
    for (;;) {
      // Read sizes run from 1 to 37 and shift with the bytes already received, so reads end at
      // many different places within the layer's buffers. A result of 0 means nothing is waiting
      // right now; RunUntil then runs the worker and tries again.
      size_t n = TdiTcp(w)->receive(w, buf, 1 + received.size() % 37);
      if (n == 0) break;
      received.append(buf, n);
    }
    return received.size() >= payload.size();
  }));
  writer.join();
  EXPECT_TRUE(received == payload);
  // And back.
  EXPECT_EQ(TdiTcp(w)->send(w, "pong", 4), 4u);
  EXPECT_EQ(::recv(client, buf, 4, MSG_WAITALL), 4);
  ::shutdown(client, SHUT_RDWR);
  EXPECT_TRUE(RunUntil([&] { return reader.disconnects == 1; }));
}

TEST_F(TdiSocketTest, ClientConnectDoesNotWaitAndKeepsEarlySends) {
  uint16_t port;
  int listener = RawSocket(SOCK_STREAM, &port);
  ::listen(listener, 4);
  // An all-zero address with port 0 leaves the choice of local address and port to the system.
  sip_Address any{};
  any.length = 4;
  TdiWrapper* w = TcpSocketOpen(&any);
  // Already true before connect is called, so it does not mean that a peer has been reached; the
  // connected callback reports that.
  ASSERT_TRUE(TdiTcp(w)->isConnected(w));
  User user;
  TdiUserCallbacks c = UserCallbacks();
  TdiTcp(w)->attachUser(w, &user, &c);
  sip_Address to = LoopbackAddress(port);
  ASSERT_TRUE(TdiTcp(w)->connect(w, &to));
  // The five bytes are taken before the user has heard of the connection. The layer has to keep
  // them and send them once it is up, as the peer's read below checks.
  EXPECT_EQ(TdiTcp(w)->send(w, "early", 5), 5u);
  EXPECT_TRUE(RunUntil([&] { return user.connectedOk == 1; }));
  int peer = ::accept(listener, nullptr, nullptr);
  char buf[5];
  EXPECT_EQ(::recv(peer, buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "early");
  TdiTcp(w)->close(w);
  ::close(peer);
  ::close(listener);
}

TEST_F(TdiSocketTest, TeardownClosesLiveSocketsAndRunsWhatIsQueued) {
  User user;
  TdiWrapper* w = OpenUdp(&user);
  int peer = RawSocket(SOCK_DGRAM);
  SendAndWait(peer, w, {"x"});
  TdiTeardown();
  // Unlike a close by the user, which discards the queued callback, teardown runs it, so user has
  // to live until teardown returns.
  EXPECT_EQ(user.data, 1);
  // Started again so that the counters can be read and the fixture's TearDown finds a running
  // layer.
  ASSERT_TRUE(TdiStartup());
  EXPECT_EQ(TdiGetCounters().liveSockets, 0u);
  ::close(peer);
}

TEST_F(TdiSocketTest, TeardownWithAListenerAndItsConnectionsLeavesNothing) {
  User user;
  TdiUserCallbacks c = UserCallbacks();
  sip_Address local = LoopbackAddress();
  TdiWrapper* listener = TcpListenerOpen(&user, &c, &local);
  sip_Address address{};
  ASSERT_TRUE(TdiLocalAddress(listener, &address));
  int first = RawConnect(address);
  ASSERT_TRUE(WaitUntil([&] { return TdiListenerCounters(listener).acceptedEndpoints == 1; }));
  // Hands the first connection to the user, so teardown meets one connection in each state along
  // with the open listener.
  RunWorkerUntilIdle();
  ASSERT_EQ(user.accepted.size(), 1u);
  int second = RawConnect(address);  // accepted, its hand-over still queued
  ASSERT_TRUE(WaitUntil([&] { return TdiListenerCounters(listener).acceptedEndpoints == 2; }));
  // The test closes none of the layer's sockets itself; teardown has to close the listener and
  // both connections.
  TdiTeardown();
  char ch;
  EXPECT_LE(::recv(first, &ch, 1, 0), 0);
  EXPECT_LE(::recv(second, &ch, 1, 0), 0);
  ASSERT_TRUE(TdiStartup());
  EXPECT_EQ(TdiGetCounters().liveSockets, 0u);
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace morvane
