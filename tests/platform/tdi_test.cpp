// ctest-labels: tdi platform
// The transport stand-in on loopback: datagrams with their sender, stream
// bytes in order with sends made during the connect kept, refused incoming
// connections reset, a failed connect reported, and no handler after Close.
#include "platform/tdi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace platform::tdi {
namespace {

// The address is in network byte order but the port in host order. Port 0 lets the system choose a
// free one, which LocalAddress then tells.
Address Loopback(uint16_t port = 0) { return Address{htonl(INADDR_LOOPBACK), port}; }

// Polls a condition the I/O thread makes true; the bound only keeps a
// broken run from hanging.
template <typename Pred>
bool WaitUntil(Pred pred) {
  // Sleeps at least 1 ms between tries, so a condition that stays false gives up after ten seconds
  // or somewhat more.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Catches a condition that came true during the last sleep.
  return pred();
}

// Filled by the handlers on the I/O thread and read by the test. The mutex guards the string and
// the vector, while the atomics can be polled without it. A recorder must outlive its endpoint's
// Close, since the handlers hold a bare pointer to it.
struct Recorder {
  std::mutex mutex;
  std::string bytes;
  std::vector<std::pair<Address, std::string>> datagrams;
  // -1 means no outcome yet, 0 a connection made, and a positive value the errno of the failure.
  std::atomic<int> connected{-1};
  std::atomic<int> disconnects{0};
  std::atomic<int> calls{0};
};

// The lambdas capture nothing and find their recorder through the context pointer. The incoming
// handler is left as Handlers sets it up, as only a listener needs one.
Handlers RecorderHandlers(Recorder* r) {
  Handlers h;
  h.context = r;
  h.datagram = [](void* c, const Address& from, const uint8_t* data, size_t length) {
    auto* r = static_cast<Recorder*>(c);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->datagrams.emplace_back(from, std::string(reinterpret_cast<const char*>(data), length));
    // Counted after the datagram is stored, so a test that has seen calls reach 2 finds both
    // entries in the vector.
    ++r->calls;
  };
  h.receive = [](void* c, const uint8_t* data, size_t length) {
    auto* r = static_cast<Recorder*>(c);
    // Holds every delivery to the chunk limit, whatever amount the peer sent at once.
    EXPECT_LE(length, kStreamChunk);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->bytes.append(reinterpret_cast<const char*>(data), length);
    ++r->calls;
  };
  h.connected = [](void* c, int error) { static_cast<Recorder*>(c)->connected = error; };
  h.disconnect = [](void* c, int) { ++static_cast<Recorder*>(c)->disconnects; };
  return h;
}

class TdiTest : public ::testing::Test {
 protected:
  // Start comes before any endpoint is opened. If it fails, the fatal assertion skips the test
  // body, but TearDown still calls Stop.
  void SetUp() override { ASSERT_TRUE(Start()); }
  void TearDown() override { Stop(); }
};

// Binds to port 0 on loopback and reads the chosen port back in host order. A stream socket is
// only bound here: the caller makes it listen, and closes it in the end.
int PeerSocket(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s));
  socklen_t len = sizeof(s);
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  *port = ntohs(s.sin_port);
  return fd;
}

TEST_F(TdiTest, DatagramsArriveWithTheirSenderAndWholeLength) {
  Recorder r;
  int error = 0;
  Endpoint* e = OpenUdp(Loopback(), RecorderHandlers(&r), &error);
  ASSERT_NE(e, nullptr) << error;
  uint16_t peerPort;
  int peer = PeerSocket(SOCK_DGRAM, &peerPort);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // LocalAddress gives the port in host order, so it has to be swapped for the sockaddr.
  to.sin_port = htons(LocalAddress(e).port);
  std::string big(5000, 'x');  // longer than any owner's buffer: the real length is reported
  ::sendto(peer, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  ::sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  ASSERT_TRUE(WaitUntil([&] { return r.calls >= 2; }));
  {
    // The I/O thread may still touch the recorder, so the vector is read under the lock even after
    // the wait.
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.datagrams[0].second, "hello");
    EXPECT_EQ(r.datagrams[0].first.port, peerPort);
    EXPECT_EQ(r.datagrams[0].first.ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(r.datagrams[1].second.size(), big.size());
  }
  // And back to the peer.
  EXPECT_EQ(SendTo(e, Address{htonl(INADDR_LOOPBACK), peerPort}, "ok", 2), 2);
  char buf[8];
  // The peer's socket blocks, so this waits for the datagram. A result of 2 also shows that
  // nothing was added to it.
  EXPECT_EQ(::recv(peer, buf, sizeof(buf), 0), 2);
  Close(e);
  ::close(peer);
}

TEST_F(TdiTest, StreamKeepsBytesSentDuringConnectAndOrder) {
  uint16_t listenPort;
  int listener = PeerSocket(SOCK_STREAM, &listenPort);
  ::listen(listener, 4);
  Recorder r;
  int error = 0;
  Endpoint* e = OpenTcp(Loopback(), RecorderHandlers(&r), &error);
  ASSERT_NE(e, nullptr);
  // Zero only says that the attempt has begun. The outcome comes later through the connected
  // handler.
  ASSERT_EQ(Connect(e, Loopback(listenPort)), 0);
  // Sent before the outcome is known: it waits on the endpoint.
  std::string payload;
  // The letters repeat every 26 bytes, so bytes lost or out of order show up: a gap of 4096 bytes
  // shifts the pattern by 14 letters.
  for (int i = 0; i < 300000; ++i) payload.push_back(char('a' + i % 26));
  // The full count comes back although the peer has not accepted yet, so the endpoint must keep
  // what the socket cannot take.
  ASSERT_EQ(Send(e, payload.data(), payload.size()), long(payload.size()));
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string got;
  char buf[65536];
  // A stream may return the bytes in pieces of any size. A result of 0 or -1 fails the test
  // instead of looping forever.
  while (got.size() < payload.size()) {
    ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, payload);
  EXPECT_TRUE(WaitUntil([&] { return r.connected == 0; }));
  ASSERT_EQ(::send(peer, "back", 4, 0), 4);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.bytes == "back";
  }));
  ::close(peer);
  // The peer has read everything before closing. Waiting for the disconnect first makes the next
  // Send meet a connection known to be gone, which it reports as a negative errno.
  EXPECT_TRUE(WaitUntil([&] { return r.disconnects == 1; }));
  EXPECT_EQ(Send(e, "x", 1), -EPIPE);
  Close(e);
  ::close(listener);
}

TEST_F(TdiTest, ConnectToAClosedPortReportsTheError) {
  uint16_t port;
  // Binding finds a port that was free a moment ago. The socket never listens, and closing it
  // leaves the port without an owner.
  int unused = PeerSocket(SOCK_STREAM, &port);
  ::close(unused);  // nobody listens there now
  Recorder r;
  Endpoint* e = OpenTcp(Loopback(), RecorderHandlers(&r), nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(Connect(e, Loopback(port)), 0);
  // Waiting for a value above 0 passes over the initial -1 and would not accept a success.
  EXPECT_TRUE(WaitUntil([&] { return r.connected > 0; }));
  EXPECT_EQ(r.connected, ECONNREFUSED);
  Close(e);
}

TEST_F(TdiTest, RefusedIncomingConnectionIsReset) {
  struct Gate {
    std::atomic<bool> take{false};
    std::atomic<int> offered{0};
    Recorder accepted;
    Endpoint* endpoint = nullptr;
  } gate;
  Handlers h;
  h.context = &gate;
  // Returning false turns the connection down. Returning true keeps it and requires *out to hold
  // the handlers for the accepted endpoint, which have their own context.
  h.incoming = [](void* c, const Address&, Endpoint* accepted, Handlers* out) {
    auto* g = static_cast<Gate*>(c);
    ++g->offered;
    if (!g->take) return false;
    g->endpoint = accepted;
    *out = RecorderHandlers(&g->accepted);
    return true;
  };
  Endpoint* l = OpenListener(Loopback(), 4, h, nullptr);
  ASSERT_NE(l, nullptr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(LocalAddress(l).port);
  int refused = ::socket(AF_INET, SOCK_STREAM, 0);
  // The connect succeeds even for the connection to be refused, because the kernel completes the
  // handshake for a listening socket before the handler is asked.
  ASSERT_EQ(::connect(refused, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_TRUE(WaitUntil([&] { return gate.offered == 1; }));
  char c;
  // A reset makes recv fail, whereas an ordinary close would return 0.
  EXPECT_EQ(::recv(refused, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(refused);

  gate.take = true;
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(taken, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_TRUE(WaitUntil([&] { return gate.offered == 2; }));
  ASSERT_EQ(::send(taken, "abc", 3, 0), 3);
  // This wait also makes gate.endpoint usable below: offered goes up before the pointer is stored,
  // but "abc" can only arrive through handlers handed over after it.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(gate.accepted.mutex);
    return gate.accepted.bytes == "abc";
  }));
  EXPECT_EQ(Send(gate.endpoint, "xyz", 3), 3);
  char buf[3];
  // MSG_WAITALL gathers the three bytes even if they come in pieces.
  EXPECT_EQ(::recv(taken, buf, 3, MSG_WAITALL), 3);
  Close(gate.endpoint);
  Close(l);
  ::close(taken);
}

TEST_F(TdiTest, NoHandlerRunsAfterClose) {
  // A flood keeps the I/O thread in the handler while Close is called.
  struct Slow {
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
  } slow;
  Handlers h;
  h.context = &slow;
  h.datagram = [](void* c, const Address&, const uint8_t*, size_t) {
    auto* s = static_cast<Slow*>(c);
    ++s->calls;
    // Counts only calls that see the flag, which the test sets after Close has returned. Calls
    // running while Close is still at work are allowed.
    if (s->closed) ++s->late;
  };
  Endpoint* e = OpenUdp(Loopback(), h, nullptr);
  ASSERT_NE(e, nullptr);
  uint16_t peerPort;
  int peer = PeerSocket(SOCK_DGRAM, &peerPort);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(LocalAddress(e).port);
  // With 200 datagrams sent in a row, some may still be queued when Close is called.
  for (int i = 0; i < 200; ++i) ::sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  ASSERT_TRUE(WaitUntil([&] { return slow.calls > 0; }));
  Close(e);
  slow.closed = true;
  // Gives the I/O thread the chance to make a late call before the count is read.
  EXPECT_TRUE(WaitForPass());
  EXPECT_EQ(slow.late, 0);
  ::close(peer);
}

}  // namespace
}  // namespace platform::tdi
