// ctest-labels: siptxn voip
// The transports on loopback: received and rport stamped on a request's top
// Via and its response sent where RFC 3261 18.2.2 and RFC 3581 say, TCP
// responses over the connection the request came on, two messages in one
// segment and one split into single bytes, a too large message skipped with
// the next one kept, a head without Content-Length closing the connection,
// a TCP connection reused for a second request, retransmissions without a
// new resolution, the outbound proxy and the first Route as next hop, and a
// request that reaches no target answered by the local 408.
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sip/sip_transaction_env.h"

namespace morvane {
namespace {

using sip_test::HeaderOf;
using sip_test::LoopbackAddress;
using sip_test::RawConnect;
using sip_test::RawSocket;
using sip_test::Receive;
using sip_test::ResponseTo;
using sip_test::RunUntil;
using sip_test::StartLine;
using sip_test::Str;
using sip_test::TransactionTest;

std::string Options(const std::string& via, const std::string& callId = "t-1", const std::string& body = "") {
  return "OPTIONS sip:line@127.0.0.1 SIP/2.0\r\nVia: " + via + "\r\nFrom: <sip:p@x>;tag=pf\r\nTo: <sip:line@y>\r\n" +
         "Call-ID: " + callId + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

sip_Via* TopVia(sip_Message* m) { return reinterpret_cast<sip_Via*>(m->via.next); }

class TransportTest : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    // The test user answers every OPTIONS with 200.
    onRequest_ = [](sip_Message* request) {
      if (request->start.method.index == kMethodOptions)
        sip_TransactionSendResponse(sip_MessageCreateResponse(request, 200));
    };
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    TransactionTest::TearDown();
  }
  int Keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // A TCP connection from a raw peer to the user agent, taken by it.
  int ConnectToUa() {
    const size_t before = ua_.tcp ? RingSize(&ua_.tcp->clients) : 0;
    int fd = Keep(RawConnect(UaAddress()));
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(RunUntil([&] { return RingSize(&ua_.tcp->clients) == before + 1; }));
    return fd;
  }
  static size_t RingSize(const sip_Ring* ring) {
    size_t n = 0;
    for (const sip_Ring* p = ring->next; p != ring; p = p->next) ++n;
    return n;
  }
  static void SendAll(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // Reads one whole response (head and an empty body) from a stream.
  static std::string ReadResponse(int fd) {
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return text;
      text += c;
    }
    return text;
  }
  std::vector<int> fds_;
};

TEST_F(TransportTest, RequestViaIsStampedAndTheResponseGoesWhereRfc3581Says) {
  const std::string peer = std::to_string(peerPort_);
  struct Case {
    std::string via;
    std::string received;  // "" none
    int32_t rport;         // -1 none
  };
  const Case cases[] = {
      // A name in the Via: the source address is noted; the sent-by port is used.
      {"SIP/2.0/UDP host.invalid:" + peer + ";branch=z9hG4bKv1", "127.0.0.1", -1},
      // The Via names where the request came from: nothing to note.
      {"SIP/2.0/UDP 127.0.0.1:" + peer + ";branch=z9hG4bKv2", "", -1},
      // rport: the source port, and received with it even where the address agrees.
      {"SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKv3;rport", "127.0.0.1", peerPort_},
      {"SIP/2.0/UDP host.invalid;rport;branch=z9hG4bKv4", "127.0.0.1", peerPort_},
  };
  int call = 0;
  for (const Case& c : cases) {
    PeerSends(Options(c.via, "via-" + std::to_string(++call)));
    ASSERT_EQ(dispatched_.size(), size_t(call)) << c.via;
    sip_Via* via = TopVia(dispatched_.back());
    EXPECT_EQ(Str(via->received), c.received) << c.via;
    EXPECT_EQ(via->rport, c.rport) << c.via;
    // Every case's answer reaches the peer's own port.
    const std::string response = PeerReceives();
    EXPECT_EQ(StartLine(response), "SIP/2.0 200 OK") << c.via;
    const std::string responseVia = HeaderOf(response, "Via");
    EXPECT_EQ(responseVia.find(";received=127.0.0.1") != std::string::npos, !c.received.empty()) << responseVia;
    EXPECT_EQ(responseVia.find(";rport=" + peer) != std::string::npos, c.rport > 0) << responseVia;
  }
}

TEST_F(TransportTest, TcpTwoMessagesInOneSegmentAreBothAnsweredOverTheirConnection) {
  int fd = ConnectToUa();
  // The Via names a port nobody listens on: the answers still take the connection.
  const std::string via = "SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bKt";
  SendAll(fd, Options(via + "1", "tcp-1") + Options(via + "2", "tcp-2"));
  ASSERT_TRUE(RunUntil([&] { return dispatched_.size() == 2; }));
  EXPECT_EQ(Str(dispatched_[0]->callId), "tcp-1");
  EXPECT_EQ(Str(dispatched_[1]->callId), "tcp-2");
  const std::string first = ReadResponse(fd);
  const std::string second = ReadResponse(fd);
  EXPECT_EQ(HeaderOf(first, "Call-ID"), "tcp-1");
  EXPECT_EQ(HeaderOf(second, "Call-ID"), "tcp-2");
  EXPECT_EQ(StartLine(second), "SIP/2.0 200 OK");
}

TEST_F(TransportTest, TcpMessageSentByteByByteIsFramedWhole) {
  int fd = ConnectToUa();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const std::string text = Options("SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bKbytes", "bytes", "body!");
  for (char c : text) {
    SendAll(fd, std::string(1, c));
    RunWorkerUntilIdle();
  }
  ASSERT_TRUE(RunUntil([&] { return dispatched_.size() == 1; }));
  EXPECT_EQ(Str(dispatched_[0]->body), "body!");
  EXPECT_EQ(HeaderOf(ReadResponse(fd), "Call-ID"), "bytes");
}

TEST_F(TransportTest, TcpMessageLargerThanTheBufferIsSkippedAndTheNextOneKept) {
  int fd = ConnectToUa();
  const uint64_t tooLarge = sip_TransportDropCount(kSipFrameTooLarge);
  SendAll(fd, Options("SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bKbig", "big", std::string(3000, 'b')) +
                  Options("SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bKnext", "next"));
  ASSERT_TRUE(RunUntil([&] { return dispatched_.size() == 1; }));
  EXPECT_EQ(Str(dispatched_[0]->callId), "next");
  EXPECT_EQ(sip_TransportDropCount(kSipFrameTooLarge), tooLarge + 1);
  EXPECT_EQ(HeaderOf(ReadResponse(fd), "Call-ID"), "next");
}

TEST_F(TransportTest, TcpHeadWithoutContentLengthClosesTheConnection) {
  int fd = ConnectToUa();
  const uint64_t missing = sip_TransportDropCount(kSipFrameNoContentLength);
  SendAll(fd, "OPTIONS sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKn\r\n\r\n" +
                  Options("SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bKafter", "after"));
  ASSERT_TRUE(RunUntil([&] { return sip_TransportDropCount(kSipFrameNoContentLength) == missing + 1; }));
  EXPECT_TRUE(dispatched_.empty());
  // The peer sees the end of the stream.
  char c;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  EXPECT_TRUE(RunUntil([&] { return RingSize(&ua_.tcp->clients) == 0; }));
}

TEST_F(TransportTest, TcpResponseAfterTheConnectionWentOpensOneToTheViaAddress) {
  onRequest_ = nullptr;  // the user answers later
  uint16_t viaPort;
  int listener = Keep(RawSocket(SOCK_STREAM, &viaPort));
  ASSERT_EQ(::listen(listener, 4), 0);
  int fd = ConnectToUa();
  SendAll(fd, Options("SIP/2.0/TCP 127.0.0.1:" + std::to_string(viaPort) + ";branch=z9hG4bKgone", "gone"));
  ASSERT_TRUE(RunUntil([&] { return dispatched_.size() == 1; }));
  ::close(fd);
  fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  auto* connection = reinterpret_cast<sip_Socket*>(dispatched_[0]->socket);
  ASSERT_TRUE(RunUntil([&] { return connection->state == kSipSocketLost; }));
  EXPECT_TRUE(sip_TransactionSendResponse(sip_MessageCreateResponse(dispatched_[0], 200)));
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "no connection to the Via's address";
  int accepted = Keep(::accept(listener, nullptr, nullptr));
  ASSERT_GE(accepted, 0);
  const std::string response = ReadResponse(accepted);
  EXPECT_EQ(StartLine(response), "SIP/2.0 200 OK");
  EXPECT_EQ(HeaderOf(response, "Call-ID"), "gone");
}

TEST_F(TransportTest, SecondRequestToATcpPeerReusesItsConnection) {
  uint16_t port;
  int listener = Keep(RawSocket(SOCK_STREAM, &port));
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string uri = "sip:b@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
  ASSERT_TRUE(sip_TransactionCreateClient(Request("OPTIONS", "", uri), OnResponse, this));
  int accepted = Keep(::accept(listener, nullptr, nullptr));
  ASSERT_GE(accepted, 0);
  const std::string first = ReadResponse(accepted);
  EXPECT_EQ(StartLine(first), "OPTIONS " + uri + " SIP/2.0");
  EXPECT_EQ(HeaderOf(first, "Via").rfind("SIP/2.0/TCP ", 0), 0u);
  ASSERT_TRUE(sip_TransactionCreateClient(Request("OPTIONS", "", uri), OnResponse, this));
  const std::string second = ReadResponse(accepted);
  EXPECT_EQ(StartLine(second), "OPTIONS " + uri + " SIP/2.0");
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // no second connection
  // The answers come back over it to their transactions.
  SendAll(accepted, ResponseTo(first, "200 OK") + ResponseTo(second, "200 OK"));
  ASSERT_TRUE(RunUntil([&] { return responses_.size() == 2; }));
  EXPECT_EQ(responses_[1]->start.statusCode, 200);
}

TEST_F(TransportTest, UdpRetransmissionsUseTheFirstResolution) {
  const uint64_t before = sip_TransportResolveCount();
  ASSERT_TRUE(sip_TransactionCreateClient(Request("OPTIONS"), OnResponse, this));
  EXPECT_EQ(SendSeconds(3500).size(), 3u);  // 0, 1 and 3 s
  EXPECT_EQ(sip_TransportResolveCount(), before + 1);
}

TEST_F(TransportTest, OutboundProxyAndFirstRouteAreTheNextHop) {
  sip_UserAgentSetProxy(&ua_, sip_StringSet("127.0.0.1", 9), peerPort_);
  ASSERT_TRUE(sip_TransactionCreateClient(Request("OPTIONS", "", "sip:b@far.invalid"), OnResponse, this));
  EXPECT_EQ(StartLine(PeerReceives()), "OPTIONS sip:b@far.invalid SIP/2.0");
  // A Route comes before the proxy.
  uint16_t routePort;
  int routed = Keep(RawSocket(SOCK_DGRAM, &routePort));
  const std::string route = "Route: <sip:127.0.0.1:" + std::to_string(routePort) + ";lr>\r\n";
  ASSERT_TRUE(sip_TransactionCreateClient(Request("OPTIONS", route, "sip:b@far.invalid"), OnResponse, this));
  EXPECT_EQ(StartLine(Receive(routed, 2000)), "OPTIONS sip:b@far.invalid SIP/2.0");
  EXPECT_EQ(PeerNothing(), "");
}

TEST_F(TransportTest, RequestThatReachesNoTargetGetsTheLocal408) {
  // No name server: the name does not resolve.
  ASSERT_TRUE(sip_TransactionCreateClient(Request("OPTIONS", "", "sip:b@name.invalid"), OnResponse, this));
  RunWorkerUntilIdle();
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0]->start.statusCode, 408);
  EXPECT_EQ(responseTimes_[0], 0u);
  EXPECT_EQ(sip_TransactionCount(), 0u);
}

TEST_F(TransportTest, HostileDatagramsAreDroppedWithoutAnAnswer) {
  std::string shortBody = Options("SIP/2.0/UDP h;branch=z9hG4bKshort");
  shortBody.replace(shortBody.find("Content-Length: 0"), 17, "Content-Length: 9");  // claims more than it has
  const std::string cases[] = {
      std::string("\0OPTIONS sip:x SIP/2.0\r\n\r\n", 26),
      "garbage\r\n\r\n",
      "OPTIONS sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\n\r\n",  // no From, To, ...
      shortBody,
      Options("SIP/2.0/UDP h;branch=z9hG4bK" + std::string(200, 'L')),
  };
  for (const std::string& text : cases) PeerSends(text);
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_EQ(PeerNothing(), "");
  EXPECT_EQ(sip_TransactionCount(), 0u);
}

}  // namespace
}  // namespace morvane
