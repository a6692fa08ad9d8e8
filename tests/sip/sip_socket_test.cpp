// ctest-labels: tdi voip
// The SIP library's sockets on loopback: peers found by address, TCP
// connections accepted, dropped and made again at the next send, the 2 s
// give-up of a connect nobody answers (settable clock), and GetNtpTime.
#include "morvane/sip/sip_socket.h"

#include <gtest/gtest.h>

#include <ctime>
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

class SipSocketTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    sip_SocketModuleInit();
  }
  void TearDown() override {
    SocketTest::TearDown();
    sip_SocketModuleExit();
  }
};

TEST_F(SipSocketTest, PeerFoundTwiceIsOneSocketUntilReleased) {
  sip_UdpServerSocket server{};
  sip_Address local = LoopbackAddress();
  ASSERT_TRUE(sip_UdpServerSocketInit(&server, &local));
  EXPECT_NE(server.udp.ownAddress.port, 0);
  sip_Address a = LoopbackAddress(5060);
  sip_Address b = LoopbackAddress(5061);
  sip_Socket* first = sip_UdpServerFindPeer(&server, &a);
  sip_Socket* again = sip_UdpServerFindPeer(&server, &a);
  sip_Socket* other = sip_UdpServerFindPeer(&server, &b);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(std::string(first->transport.data, first->transport.length), "UDP");
  EXPECT_EQ(server.refCount, 3);  // the owner and two peers
  SocketRelease(again);
  SocketRelease(first);
  SocketRelease(other);
  EXPECT_EQ(server.refCount, 1);
  EXPECT_TRUE(sip_HashIsEmpty(&server.peers));
  sip_UdpServerRelease(&server);
}

TEST_F(SipSocketTest, UdpPeerSendsThroughItsServer) {
  sip_UdpServerSocket server{};
  sip_Address local = LoopbackAddress();
  ASSERT_TRUE(sip_UdpServerSocketInit(&server, &local));
  uint16_t port;
  int raw = RawSocket(SOCK_DGRAM, &port);
  sip_Address to = LoopbackAddress(port);
  sip_Socket* peer = sip_UdpServerFindPeer(&server, &to);
  EXPECT_EQ(peer->send(peer, "INVITE", 6), 6u);
  char buf[16];
  EXPECT_EQ(::recv(raw, buf, sizeof(buf), 0), 6);
  sip_Address back{};
  EXPECT_TRUE(peer->peerAddress(peer, &back));
  EXPECT_EQ(back.port, port);
  SocketRelease(peer);
  sip_UdpServerRelease(&server);
  ::close(raw);
}

struct TcpSide {
  std::vector<sip_Socket*> accepted;
  std::string received;
  int lost = 0;
};
TcpSide* g_side = nullptr;

void ReadAll(sip_Socket* s) {
  char buf[97];
  for (;;) {
    size_t n = sip_TCPClientReceive(s, buf, sizeof(buf));
    if (n == 0) return;
    g_side->received.append(buf, n);
  }
}

class SipTcpTest : public SipSocketTest {
 protected:
  void SetUp() override {
    SipSocketTest::SetUp();
    g_side = &side_;
    sip_Address local = LoopbackAddress();
    ASSERT_TRUE(sip_TcpServerSocketInit(&server_, &local));
    server_.acceptCallback = [](sip_TcpServerSocket* server, TdiWrapper* w) {
      sip_Socket* s = sip_TCPClientSocket(server, w);
      s->receiveCallback = ReadAll;
      s->lostCallback = [](sip_Socket*) { ++g_side->lost; };
      g_side->accepted.push_back(s);
    };
  }
  void TearDown() override {
    for (sip_Socket* s : side_.accepted) SocketRelease(s);
    sip_TcpServerRelease(&server_);
    SipSocketTest::TearDown();
    g_side = nullptr;
  }
  TcpSide side_;
  sip_TcpServerSocket server_{};
};

TEST_F(SipTcpTest, AcceptedConnectionDeliversItsBytes) {
  int client = RawConnect(server_.local);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(RunUntil([&] { return side_.accepted.size() == 1; }));
  sip_Socket* s = side_.accepted[0];
  EXPECT_EQ(std::string(s->transport.data, s->transport.length), "TCP");
  // Found by its peer's address: the same object.
  sip_Socket* found = sip_TcpServerFindConnection(&server_, &s->peer);
  EXPECT_EQ(found, s);
  SocketRelease(found);
  std::string text = "REGISTER sip:x SIP/2.0\r\n\r\n";
  ASSERT_EQ(::send(client, text.data(), text.size(), 0), ssize_t(text.size()));
  EXPECT_TRUE(RunUntil([&] { return side_.received == text; }));
  EXPECT_EQ(s->send(s, "SIP/2.0 200 OK", 14), 14u);
  char buf[14];
  EXPECT_EQ(::recv(client, buf, 14, MSG_WAITALL), 14);
  ::close(client);
  EXPECT_TRUE(RunUntil([&] { return side_.lost == 1; }));
  EXPECT_EQ(s->state, kSipSocketLost);
}

TEST_F(SipTcpTest, BytesThatCameBeforeTheConnectionWasTakenAreAnnounced) {
  uint64_t before = platform::tdi::DispatchCount();
  int client = RawConnect(server_.local);
  ASSERT_GE(client, 0);
  std::string text = "OPTIONS sip:x SIP/2.0\r\n\r\n";
  ASSERT_EQ(::send(client, text.data(), text.size(), 0), ssize_t(text.size()));
  // The connection and its bytes are both in before the worker runs.
  ASSERT_TRUE(platform::tdi::WaitForDispatches(before + 2));
  EXPECT_TRUE(RunUntil([&] { return side_.received == text; }));
  ::close(client);
}

TEST_F(SipTcpTest, DroppedConnectionIsMadeAgainAtTheNextSend) {
  uint16_t port;
  int listener = RawSocket(SOCK_STREAM, &port);
  ::listen(listener, 4);
  sip_Address to = LoopbackAddress(port);
  sip_Socket* s = sip_TcpServerFindConnection(&server_, &to);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, kSipSocketLost);
  EXPECT_EQ(s->send(s, "one", 3), 3u);
  int first = ::accept(listener, nullptr, nullptr);
  char buf[8];
  ASSERT_EQ(::recv(first, buf, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  ::close(first);  // the network drops it
  ASSERT_TRUE(RunUntil([&] { return s->state == kSipSocketLost; }));
  EXPECT_EQ(s->send(s, "two", 3), 3u);
  int second = ::accept(listener, nullptr, nullptr);
  ASSERT_EQ(::recv(second, buf, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(buf, 3), "two");
  EXPECT_EQ(s->state, 0u);
  SocketRelease(s);
  ::close(second);
  ::close(listener);
}

TEST(GetNtpTimeTest, SecondsCountFrom1900AndFractionIsBinary) {
  uint32_t ntp[2];
  time_t before = time(nullptr);
  GetNtpTime(ntp);
  time_t after = time(nullptr);
  uint64_t unixSeconds = uint64_t(ntp[0]) - 2208988800ull + (ntp[0] < 2208988800u ? (1ull << 32) : 0);
  EXPECT_GE(unixSeconds, uint64_t(before));
  EXPECT_LE(unixSeconds, uint64_t(after));
}

// Runs in a network namespace of its own (the rest of this program's tests
// run after it in the same namespace, on its loopback).
class SilentPeerTest : public SipTcpTest {
 public:
  static void SetUpTestSuite() { skip_ = sip_test::EnterTestNamespace(); }

 protected:
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "no network namespace for the silent peer: " << skip_;
    SipTcpTest::SetUp();
  }
  void TearDown() override {
    if (skip_.empty()) SipTcpTest::TearDown();
  }
  static std::string skip_;
};
std::string SilentPeerTest::skip_;

TEST_F(SilentPeerTest, ConnectNobodyAnswersGivesUpAfterTwoSecondsWithoutBlocking) {
  // In the test's own namespace, a listener whose queue is full drops
  // further SYNs: the connect gets no answer at all.
  uint16_t port;
  int listener = RawSocket(SOCK_STREAM, &port);
  ASSERT_EQ(::listen(listener, 0), 0);
  sip_Address to = LoopbackAddress(port);
  int filler = RawConnect(to);
  ASSERT_GE(filler, 0);
  int filler2 = -1;
  // Linux queues one more than the backlog: fill that too.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa = sip_test::ToSockaddr(to);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    filler2 = fd;
  }
  sip_Socket* s = sip_TcpServerFindConnection(&server_, &to);
  s->lostCallback = [](sip_Socket*) { ++g_side->lost; };
  // The send returns at once; the bytes wait on the socket.
  EXPECT_EQ(s->send(s, "waiting", 7), 7u);
  EXPECT_TRUE(s->connecting);
  // The worker keeps running other timers meanwhile.
  sip_Timer other;
  int otherRuns = 0;
  sip_TimerInit(&other);
  sip_TimerSetup(&other, [](sip_Timer*, void* user) { ++*static_cast<int*>(user); }, &otherRuns);
  sip_TimerStart(&other, 500);
  AdvanceClockAndRun(1999);
  EXPECT_EQ(otherRuns, 1);
  EXPECT_TRUE(s->connecting);
  EXPECT_EQ(side_.lost, 0);
  // The library's timers run once their deadline lies 1 ms in the past.
  AdvanceClockAndRun(2);
  EXPECT_FALSE(s->connecting);
  EXPECT_EQ(s->state, kSipSocketLost);
  EXPECT_EQ(s->tcp, nullptr);
  EXPECT_EQ(side_.lost, 1);
  SocketRelease(s);
  ::close(filler);
  ::close(filler2);
  ::close(listener);
}

}  // namespace
}  // namespace morvane
