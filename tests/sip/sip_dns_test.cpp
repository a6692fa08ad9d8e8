// ctest-labels: siptxn voip
// The DNS stub: the response reader on a table of hostile datagrams, the
// query id from the system generator, an answer taken only from the queried
// server with the query's id and question, three sends 5,000 ms apart and a
// failed server left out for 30,000 ms (settable clock), RFC 2782 ordering,
// and dnsmasq as a real server for SRV, additional records and A fallback,
// with tshark reading what went to it and came back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/sip/sip_dns.h"
#include "morvane/sip/sip_random.h"
#include "tests/sip/socket_env.h"
#include "tests/support/tshark_ports.h"
#include "tests/support/udp_pcap.h"

namespace morvane {
namespace {

using sip_test::LoopbackAddress;
using sip_test::RunUntil;
using sip_test::SocketTest;

using Bytes = std::vector<uint8_t>;

// Network byte order, high byte first: 5070 becomes 0x13 0xCE.
void Put16(Bytes& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

// Writes a name as length-prefixed labels closed by a zero byte: "a.test" becomes 1 'a' 4 't' 'e'
// 's' 't' 0, 8 bytes. Labels must stay below 64 characters, because the top two bits of a length
// byte mark pointers and other label types.
void PutName(Bytes& v, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    v.push_back(uint8_t(dot - start));
    v.insert(v.end(), name.begin() + ptrdiff_t(start), name.begin() + ptrdiff_t(dot));
    start = dot + 1;
  }
  v.push_back(0);
}

// A response header and question.
Bytes Header(uint16_t id, uint16_t flags, uint16_t an, uint16_t ns, uint16_t ar, const std::string& name,
             uint16_t type) {
  // The fixed part is 12 bytes: id at 0, flags at 2, then the four counts at 4, 6, 8 and 10. The
  // question name therefore starts at offset 12, which PutRecord's pointer and the byte patches in
  // the tests rely on. The counts are written as given, not checked against the records that
  // follow.
  Bytes v;
  Put16(v, id);
  Put16(v, flags);
  Put16(v, 1);
  Put16(v, an);
  Put16(v, ns);
  Put16(v, ar);
  PutName(v, name);
  Put16(v, type);
  Put16(v, 1);
  return v;
}

// A record whose owner is the question name (pointer to offset 12).
void PutRecord(Bytes& v, uint16_t type, const Bytes& data) {
  v.push_back(0xC0);
  v.push_back(12);
  Put16(v, type);
  Put16(v, 1);
  // The two halves of the 32-bit time to live, 60 seconds.
  Put16(v, 0);
  Put16(v, 60);
  Put16(v, uint16_t(data.size()));
  v.insert(v.end(), data.begin(), data.end());
}

// The address length is not checked, so a test can build an A record of 5 or 16 bytes whose length
// field still agrees with its data. Flags 0x8180 mean a response without error, with recursion
// desired and available.
Bytes AnswerA(uint16_t id, const std::string& name, const Bytes& address) {
  Bytes v = Header(id, 0x8180, 1, 0, 0, name, kDnsTypeA);
  PutRecord(v, kDnsTypeA, address);
  return v;
}

// ---- Reader ----

struct ReaderCase {
  const char* what;
  Bytes datagram;
  // What sip_DnsParse must return; `hasAddress` is the result of sip_DnsFirstAddress. They differ
  // where the message is well formed but holds no usable address, such as an error answer.
  bool parses;
  bool hasAddress;
};

std::vector<ReaderCase> ReaderCases() {
  std::vector<ReaderCase> cases;
  cases.push_back({"a plain A answer", AnswerA(7, "a.test", {10, 0, 0, 1}), true, true});
  {
    Bytes v = Header(7, 0x8180, 1, 0, 0, "a.test", 1);
    v.push_back(0xC0);  // owner name points at itself
    // The header, name, type and class take 24 bytes, so the 0xC0 sits at offset 24 and this byte
    // makes it point to 24 again.
    v.push_back(uint8_t(v.size() - 1));
    Put16(v, 1), Put16(v, 1), Put16(v, 0), Put16(v, 0), Put16(v, 4);
    v.insert(v.end(), {1, 2, 3, 4});
    cases.push_back({"a pointer to itself", v, false, false});
  }
  {
    Bytes v = Header(7, 0x8180, 1, 0, 0, "a.test", 1);
    size_t first = v.size();
    // The label at offset 24 is followed by a pointer back to 24. Every round adds a label, so a
    // check for pointers to themselves alone would not end this loop.
    v.insert(v.end(), {0x01, 'x', 0xC0, uint8_t(first)});  // label, then back to its own start
    Put16(v, 1), Put16(v, 1), Put16(v, 0), Put16(v, 0), Put16(v, 4);
    v.insert(v.end(), {1, 2, 3, 4});
    cases.push_back({"a two-step pointer loop", v, false, false});
  }
  {
    Bytes v = Header(7, 0x8180, 1, 0, 0, "a.test", 1);
    // Points to offset 255 in a datagram of 40 bytes.
    v.insert(v.end(), {0xC0, 0xFF});
    Put16(v, 1), Put16(v, 1), Put16(v, 0), Put16(v, 0), Put16(v, 4);
    v.insert(v.end(), {1, 2, 3, 4});
    cases.push_back({"a pointer beyond the datagram", v, false, false});
  }
  {
    Bytes v = Header(7, 0x8180, 1, 0, 0, "a.test", 1);
    // The top bits announce a two-byte pointer, but the datagram ends before its second byte.
    v.insert(v.end(), {0xFF});
    cases.push_back({"a pointer cut at the end", v, false, false});
  }
  {
    Bytes v = AnswerA(7, "a.test", {10, 0, 0, 1});
    // Low byte of the answer count at offset 6.
    v[7] = 3;  // three answers, one present
    cases.push_back({"an answer count beyond the length", v, false, false});
  }
  {
    Bytes v = AnswerA(7, "a.test", {10, 0, 0, 1});
    v[11] = 1;  // an additional record that is not there
    cases.push_back({"an additional count beyond the length", v, false, false});
  }
  {
    Bytes v = AnswerA(7, "a.test", {10, 0, 0, 1});
    v.back() = 0;
    // Low byte of the record's length field, which sits just before the 4 address bytes: 40 are
    // claimed and 4 are there.
    v[v.size() - 5] = 40;  // record data longer than the datagram
    cases.push_back({"record data beyond the length", v, false, false});
  }
  cases.push_back({"an A record of 5 bytes", AnswerA(7, "a.test", {10, 0, 0, 1, 9}), true, false});
  cases.push_back({"an A record of 16 bytes", AnswerA(7, "a.test", Bytes(16, 1)), true, false});
  {
    Bytes v = AnswerA(7, "a.test", {10, 0, 0, 1});
    // RCODE 3 with an A record still attached: the message parses, yet its address must not be
    // used.
    v[3] = 0x83;
    cases.push_back({"RCODE 3", v, true, false});
  }
  // One byte short of the fixed header.
  cases.push_back({"eleven bytes", Bytes(11, 0x81), false, false});
  {
    Bytes v = AnswerA(7, "a.test", {10, 0, 0, 1});
    v[2] = 0x01;  // a query, not a response
    cases.push_back({"the QR bit clear", v, false, false});
  }
  {
    Bytes v = Header(7, 0x8180, 0, 0, 0, "a.test", 1);
    // Replaces the first length byte of the question name. The top bits 10 are neither a plain
    // label (00) nor a pointer (11).
    v[12] = 0x80;  // an extended label type
    cases.push_back({"a label of type 10", v, false, false});
  }
  return cases;
}

TEST(DnsReader, HostileResponsesStayInsideTheDatagram) {
  for (const ReaderCase& c : ReaderCases()) {
    SCOPED_TRACE(c.what);
    // Exact-size heap copies: a read beyond them shows under the sanitizers.
    std::vector<uint8_t> copy(c.datagram);
    sip_DnsMessage message;
    EXPECT_EQ(sip_DnsParse(copy.data(), copy.size(), &message), c.parses);
    sip_Address address;
    sip_AddressInit(&address);
    // A port set beforehand must survive, because an A record carries none and the reader may fill
    // in only the address.
    address.port = 777;
    EXPECT_EQ(sip_DnsFirstAddress(&address, copy.data(), copy.size()), c.hasAddress);
    if (c.hasAddress) {
      EXPECT_EQ(address.length, 4);
      EXPECT_EQ(address.port, 777);
      EXPECT_EQ(address.address[0], 10);
      EXPECT_EQ(address.address[3], 1);
    }
  }
}

TEST(DnsReader, TruncatedAnswerIsReadWithItsFlag) {
  Bytes v = AnswerA(7, "a.test", {10, 0, 0, 1});
  // Sets the TC bit, 0x0200 in the flags word. The parser must pass it on; rejecting the truncated
  // answer is left to the stub.
  v[2] |= 0x02;
  sip_DnsMessage message;
  ASSERT_TRUE(sip_DnsParse(v.data(), v.size(), &message));
  EXPECT_TRUE(message.flags & 0x0200);
}

TEST(DnsReader, CompressedSrvTargetAndNameCase) {
  Bytes v = Header(1, 0x8180, 1, 0, 0, "_sip._udp.Example.test", kDnsTypeSrv);
  Bytes data;
  Put16(data, 10), Put16(data, 5), Put16(data, 5070);
  // The question name starts at 12, and "_sip" and "_udp" take 5 bytes each with their lengths, so
  // "Example" begins at 22. The letter case there must come through unchanged in the target.
  data.insert(data.end(), {3, 'p', 'b', 'x', 0xC0, 22});  // "pbx." + "Example.test" of the question
  PutRecord(v, kDnsTypeSrv, data);
  sip_DnsMessage message;
  ASSERT_TRUE(sip_DnsParse(v.data(), v.size(), &message));
  ASSERT_EQ(message.answers.size(), 1u);
  sip_DnsSrv srv;
  ASSERT_TRUE(sip_DnsRecordSrv(v.data(), v.size(), message.answers[0], &srv));
  EXPECT_EQ(srv.target, "pbx.Example.test");
  EXPECT_EQ(srv.port, 5070);
  EXPECT_EQ(srv.weight, 5);
}

// ---- RFC 2782 ordering ----

TEST(DnsOrder, PriorityTwentyLastAndWeightZeroFirstRarely) {
  // A fixed seed makes the count of draws the same on every run.
  sip_RandomSeed(4242);
  int zeroFirst = 0;
  const int runs = 10100;
  for (int i = 0; i < runs; ++i) {
    // The input is in the wrong order on purpose. Priority 10 goes before 20, and within priority
    // 10 the weights 0 and 100 decide by a draw; 10,100 runs at 1 in 101 give about 100 wins for
    // "a".
    std::vector<sip_DnsSrv> r = {{20, 0, 3, "c"}, {10, 100, 2, "b"}, {10, 0, 1, "a"}};
    sip_DnsOrderSrv(&r);
    ASSERT_EQ(r[2].target, "c");
    if (r[0].target == "a") ++zeroFirst;
  }
  // About 1 in 101; the bounds only catch a draw that never or always
  // prefers the weight-0 record.
  EXPECT_GT(zeroFirst, 30);
  EXPECT_LT(zeroFirst, 300);
}

// ---- The stub against a scripted server ----

struct Delivered {
  int calls = 0;
  Bytes response;
};

// Query callback; `user` is the test's Delivered, which must outlive the query. The bytes are
// copied so that the test can read them after the callback has returned.
void Collect(const uint8_t* response, size_t length, void* user) {
  auto* d = static_cast<Delivered*>(user);
  ++d->calls;
  d->response.assign(response, response + length);
}

// The whole 16-bit flags word, not just the RCODE; mask with 0x000F for that. A response under 4
// bytes gives 0.
uint16_t RcodeFlags(const Bytes& v) { return v.size() >= 4 ? uint16_t(v[2] << 8 | v[3]) : 0; }

// A UDP socket on 127.0.0.`last` that reads queries and answers as told.
class ScriptedServer {
 public:
  explicit ScriptedServer(uint8_t last = 1) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s = sip_test::ToSockaddr(LoopbackAddress(0, last));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof(s));
    // The socket was bound to port 0, so the kernel picked a free one; it is read back for
    // address().
    socklen_t len = sizeof(s);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    address_ = LoopbackAddress(ntohs(s.sin_port), last);
    timeval tv{5, 0};  // bounds a broken run only
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~ScriptedServer() { ::close(fd_); }
  const sip_Address& address() const { return address_; }
  // Remembers the sender in peer_, which is where Reply sends, so a reply needs a Receive before
  // it. A timeout gives an empty vector.
  Bytes Receive() {
    Bytes buf(2048);
    socklen_t len = sizeof(peer_);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
    buf.resize(n < 0 ? 0 : size_t(n));
    return buf;
  }
  // Does not wait. If a datagram is there, the check takes it off the socket.
  bool HasNothing() {
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) < 0;
  }
  void Reply(const Bytes& datagram) {
    // Read before sending, so that a dispatch arriving at once is still counted. Waiting for it
    // and then running the worker means the stub has dealt with the datagram when Reply returns; a
    // call count still at 0 then means refused, not late.
    uint64_t before = platform::tdi::DispatchCount();
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof(peer_));
    ASSERT_TRUE(platform::tdi::WaitForDispatches(before + 1));
    RunWorkerUntilIdle();
  }
  int fd() const { return fd_; }
  const sockaddr_in& peer() const { return peer_; }

 private:
  int fd_;
  sip_Address address_;
  sockaddr_in peer_{};
};

// The caller makes sure that at least two bytes are there.
uint16_t QueryId(const Bytes& q) { return uint16_t(q[0] << 8 | q[1]); }

// The stub starts after the socket environment and stops before it, since it works on top of it.
class DnsStubTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    ASSERT_TRUE(sip_DnsStart());
  }
  void TearDown() override {
    sip_DnsStop();
    SocketTest::TearDown();
  }
};

bool FixedRandom(void* out, size_t length) {
  std::memset(out, 0xA5, length);
  return true;
}

TEST_F(DnsStubTest, QueryIdComesFromTheSystemGenerator) {
  ScriptedServer server;
  sip_DnsAddServer(&server.address());
  // Has to be in place before the query, which draws its id from it; bytes of 0xA5 give the id
  // 0xA5A5.
  sip_SetRandomSource(FixedRandom);
  Delivered d;
  sip_DnsQuery(sip_StringSet("host.test", 9), kDnsTypeA, Collect, &d);
  Bytes q = server.Receive();
  ASSERT_GE(q.size(), 12u);
  EXPECT_EQ(QueryId(q), 0xA5A5);
  // A query with only the recursion-desired bit set.
  EXPECT_EQ(RcodeFlags(q), 0x0100);
  // No NAPTR and no other question: exactly the name, type A, class IN.
  Bytes expected = Header(0xA5A5, 0x0100, 0, 0, 0, "host.test", kDnsTypeA);
  // Comparing the whole packet also rules out extra questions or records behind the expected ones.
  EXPECT_EQ(q, expected);
}

TEST_F(DnsStubTest, AnswerCountsOnlyWithTheQueryIdAndQuestion) {
  ScriptedServer server;
  sip_DnsAddServer(&server.address());
  Delivered d;
  sip_DnsQuery(sip_StringSet("host.test", 9), kDnsTypeA, Collect, &d);
  Bytes q = server.Receive();
  ASSERT_GE(q.size(), 12u);
  const uint16_t id = QueryId(q);
  struct Stray {
    const char* what;
    Bytes datagram;
  } strays[] = {
      {"another id", AnswerA(uint16_t(id + 1), "host.test", {9, 9, 9, 9})},
      {"another name", AnswerA(id, "other.test", {9, 9, 9, 9})},
      {"another type", [&] {
         // Right id and name but type SRV in the question, with no records.
         Bytes v = Header(id, 0x8180, 0, 0, 0, "host.test", kDnsTypeSrv);
         return v;
       }()},
      {"another class", [&] {
         Bytes v = AnswerA(id, "host.test", {9, 9, 9, 9});
         // 12 header bytes, 11 for the encoded "host.test", 2 of QTYPE, then the low byte of
         // QCLASS: offset 26.
         v[12 + 11 + 3] = 3;  // QCLASS CH
         return v;
       }()},
  };
  for (const Stray& s : strays) {
    SCOPED_TRACE(s.what);
    server.Reply(s.datagram);
    // The query must stay open as well: the right answer is still accepted after all of these.
    EXPECT_EQ(d.calls, 0);
  }
  // The same answer from a socket the query did not go to.
  {
    ScriptedServer other;
    // Id and question are both right, so only the sender's address can be the ground for refusing
    // it.
    Bytes right = AnswerA(id, "HOST.test", {10, 1, 2, 3});
    uint64_t before = platform::tdi::DispatchCount();
    sockaddr_in to = server.peer();
    ::sendto(other.fd(), right.data(), right.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ASSERT_TRUE(platform::tdi::WaitForDispatches(before + 1));
    RunWorkerUntilIdle();
    EXPECT_EQ(d.calls, 0);
  }
  // Sent from the queried server this time. "HOST" against "host" shows that the question name is
  // compared without regard to case.
  server.Reply(AnswerA(id, "HOST.test", {10, 1, 2, 3}));
  ASSERT_EQ(d.calls, 1);
  sip_Address a;
  sip_AddressInit(&a);
  ASSERT_TRUE(sip_DnsFirstAddress(&a, d.response.data(), d.response.size()));
  EXPECT_EQ(a.address[1], 1);
  // A late copy of that answer does not land on the next query.
  Delivered next;
  sip_DnsQuery(sip_StringSet("host.test", 9), kDnsTypeA, Collect, &next);
  Bytes q2 = server.Receive();
  // Carries the id of the finished query, so it matches neither that one, which is closed, nor the
  // new one.
  server.Reply(AnswerA(id, "host.test", {10, 1, 2, 3}));
  EXPECT_EQ(next.calls, 0);
  server.Reply(AnswerA(QueryId(q2), "host.test", {10, 4, 5, 6}));
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(d.calls, 1);
}

TEST_F(DnsStubTest, NameOverTheLimitFailsAtOnce) {
  ScriptedServer server;
  sip_DnsAddServer(&server.address());
  std::string name;
  while (name.size() < kDnsMaxNameLength + 1) name += "abcdefg.";
  // One character over the limit, cut from repeated 8-character labels.
  name.resize(kDnsMaxNameLength + 1);
  const uint64_t sent = sip_DnsSentCount();
  Delivered d;
  sip_DnsQuery(sip_StringSet(name.data(), name.size()), kDnsTypeA, Collect, &d);
  // The callback has already run when sip_DnsQuery returns. It gets RCODE 3, no such name, and the
  // count of sent packets does not move.
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(RcodeFlags(d.response) & 0x000F, 3);
  EXPECT_EQ(sip_DnsSentCount(), sent);
  // 238 characters still go out.
  name.resize(kDnsMaxNameLength);
  // A cut right behind a label would leave a trailing dot. With 238 characters, 29 * 8 + 6, it
  // falls inside a label, so this matters only for another limit.
  if (name.back() == '.') name.back() = 'x';
  sip_DnsQuery(sip_StringSet(name.data(), name.size()), kDnsTypeA, Collect, &d);
  EXPECT_EQ(sip_DnsSentCount(), sent + 1);
}

TEST_F(DnsStubTest, SilentServerIsTriedThreeTimesThenLeftOutFor30Seconds) {
  ScriptedServer silent;
  sip_DnsAddServer(&silent.address());
  Delivered d;
  sip_DnsQuery(sip_StringSet("host.test", 9), kDnsTypeA, Collect, &d);
  Bytes first = silent.Receive();
  // The library's timers run once their deadline lies 1 ms in the past.
  AdvanceClockAndRun(4999);
  // With the step of 2 below, the clock stands at 5,001 ms when the second send is due. The next
  // comes at 10,002 ms and the failure at 15,003 ms, each wait being counted from when the timer
  // before it ran.
  EXPECT_TRUE(silent.HasNothing());
  AdvanceClockAndRun(2);
  EXPECT_EQ(silent.Receive(), first);  // the same packet, the same id
  AdvanceClockAndRun(4999);
  EXPECT_TRUE(silent.HasNothing());
  AdvanceClockAndRun(2);
  EXPECT_EQ(silent.Receive(), first);
  AdvanceClockAndRun(4999);
  EXPECT_EQ(d.calls, 0);
  // At 15,001 ms all three sends are out, but the last wait has not ended.
  EXPECT_EQ(sip_DnsServerState(&silent.address()), kDnsServerQueried);
  AdvanceClockAndRun(2);
  EXPECT_EQ(d.calls, 1);
  // No server answered, so the stub makes up a response whose flags tell the caller so.
  EXPECT_EQ(RcodeFlags(d.response), kDnsFailureFlags);
  EXPECT_EQ(sip_DnsServerState(&silent.address()), kDnsServerFailed);
  EXPECT_TRUE(silent.HasNothing());
  // Within 30 s: failed at once, nothing sent.
  AdvanceClockAndRun(29999);
  Delivered again;
  sip_DnsQuery(sip_StringSet("host.test", 9), kDnsTypeA, Collect, &again);
  // With its only server left out, the query fails inside the call, before sip_DnsQuery returns.
  EXPECT_EQ(again.calls, 1);
  EXPECT_TRUE(silent.HasNothing());
  // After 30 s it is asked again.
  AdvanceClockAndRun(1);
  Delivered third;
  sip_DnsQuery(sip_StringSet("host.test", 9), kDnsTypeA, Collect, &third);
  // Still open, because it was sent and now waits for the server.
  EXPECT_EQ(third.calls, 0);
  EXPECT_FALSE(silent.Receive().empty());
}

TEST_F(DnsStubTest, ErrorAnswerFlagsReachTheCallerWhenEveryServerFails) {
  ScriptedServer a;
  ScriptedServer b;
  sip_DnsAddServer(&a.address());
  sip_DnsAddServer(&b.address());
  Delivered d;
  sip_DnsQuery(sip_StringSet("host.test", 9), kDnsTypeA, Collect, &d);
  // The query goes to both servers at once, and each packet's own id is used for its reply.
  Bytes qa = a.Receive();
  Bytes qb = b.Receive();
  Bytes refused = Header(QueryId(qa), 0x8185, 0, 0, 0, "host.test", kDnsTypeA);
  a.Reply(refused);
  // One refusal, RCODE 5 in 0x8185, does not finish the query while the other server may still
  // answer.
  EXPECT_EQ(d.calls, 0);
  Bytes truncated = AnswerA(QueryId(qb), "host.test", {10, 0, 0, 1});
  truncated[2] |= 0x02;  // TC: unusable without TCP, counts as an error answer
  b.Reply(truncated);
  ASSERT_EQ(d.calls, 1);
  // The flags of the last error answer are handed on, so the caller sees the truncation bit rather
  // than a general failure.
  EXPECT_TRUE(RcodeFlags(d.response) & 0x0200);
  sip_Address addr;
  sip_AddressInit(&addr);
  EXPECT_FALSE(sip_DnsFirstAddress(&addr, d.response.data(), d.response.size()) &&
               d.response == truncated);
}

struct Resolved {
  bool done = false;
  sip_Target target;
};

// Copies the result so that it can be read after the callback. `done` is set for an empty address
// list too, which is how a failed resolution shows.
void KeepResult(const sip_Target* result, void* user) {
  auto* r = static_cast<Resolved*>(user);
  r->done = true;
  r->target = *result;
}

TEST_F(DnsStubTest, NumericHostsResolveWithoutDns) {
  // Port 0 means the default 5060, and an empty transport means UDP. 70000 does not fit in 16
  // bits; cutting it down would give port 4464, so the result must hold no address at all.
  struct Case {
    const char* host;
    uint32_t port;
    const char* transport;
    const char* expectTransport;
    size_t addresses;
    uint16_t expectPort;
  } cases[] = {
      {"192.0.2.7", 0, "", "UDP", 1, 5060},
      {"192.0.2.7", 5070, "tcp", "TCP", 1, 5070},
      {"192.0.2.7", 70000, "", "UDP", 0, 0},  // no transport address carries this port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    sip_Uri uri{};
    uri.host = sip_StringSet(c.host, std::strlen(c.host));
    uri.port = c.port;
    uri.transport = sip_StringSet(c.transport, std::strlen(c.transport));
    uri.hostIsNumeric = 1;
    const uint64_t sent = sip_DnsSentCount();
    Resolved r;
    sip_DnsResolve(&uri, KeepResult, &r);
    // No waiting is needed: a numeric host is answered before sip_DnsResolve returns.
    ASSERT_TRUE(r.done);
    EXPECT_EQ(sip_DnsSentCount(), sent);
    EXPECT_EQ(r.target.transport, c.expectTransport);
    ASSERT_EQ(r.target.addresses.size(), c.addresses);
    if (c.addresses) {
      EXPECT_EQ(r.target.addresses[0].port, c.expectPort);
      EXPECT_EQ(r.target.addresses[0].address[0], 192);
      EXPECT_EQ(r.target.addresses[0].address[3], 7);
    }
  }
}

// ---- dnsmasq ----

class DnsmasqTest : public DnsStubTest {
 protected:
  void SetUp() override {
    // Skips before the base class is set up, which is why TearDown leaves the base alone for a
    // skipped test.
    if (std::system("command -v dnsmasq >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "dnsmasq is not installed: scripts/setup installs dnsmasq-base";
    }
    DnsStubTest::SetUp();
    // A free port on 127.0.0.2, handed to dnsmasq once closed.
    {
      ScriptedServer probe(2);
      server_ = probe.address();
    }
    // The process id keeps test processes running side by side out of each other's directories.
    dir_ = std::string(std::getenv("MORVANE_TEST_TMP") ? std::getenv("MORVANE_TEST_TMP") : "/tmp") +
           "/dnsmasq." + std::to_string(getpid());
    std::system(("mkdir -p '" + dir_ + "'").c_str());
    std::ofstream conf(dir_ + "/dnsmasq.conf");
    // dnsmasq answers from these records alone, without upstream servers or the hosts file. In
    // srv-host the numbers are port, priority and weight, so a and b share priority 10 with
    // weights 0 and 100, and c follows with priority 20.
    conf << "no-resolv\nno-hosts\nno-poll\nbind-interfaces\nlisten-address=127.0.0.2\n"
         << "port=" << server_.port << "\n"
         << "log-queries\nlog-facility=" << dir_ << "/log\n"
         << "srv-host=_sip._udp.prio.test,a.prio.test,5071,10,0\n"
         << "srv-host=_sip._udp.prio.test,b.prio.test,5072,10,100\n"
         << "srv-host=_sip._udp.prio.test,c.prio.test,5073,20,0\n"
         << "host-record=a.prio.test,10.0.0.1\n"
         << "host-record=b.prio.test,10.0.0.2\n"
         << "host-record=c.prio.test,10.0.0.3\n"
         << "host-record=plain.test,10.0.0.9\n"
         << "host-record=prio.test,10.0.0.8\n";
    // Flushes the file before dnsmasq is started to read it.
    conf.close();
    // dnsmasq runs under the account that owns the directory and so can write its log there.
    const passwd* pw = getpwuid(getuid());
    std::string user = std::string("--user=") + (pw ? pw->pw_name : "root");
    std::string confArg = "--conf-file=" + dir_ + "/dnsmasq.conf";
    pid_ = fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // Staying in the foreground keeps pid_ the server's own process, which TearDown signals and
      // waits for.
      execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", confArg.c_str(), user.c_str(), "--pid-file=", nullptr);
      // Reached only if dnsmasq could not be started. _exit ends the child without running the
      // test program's exit handlers or flushing its copied buffers.
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(Ready()) << "dnsmasq did not answer on 127.0.0.2:" << server_.port;
    sip_DnsAddServer(&server_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits until dnsmasq has ended, so its log is complete when printed and the directory is no
      // longer in use when removed.
      waitpid(pid_, nullptr, 0);
    }
    if (HasFailure() && !dir_.empty()) std::system(("cat '" + dir_ + "/log'").c_str());
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    if (!IsSkipped()) DnsStubTest::TearDown();
  }
  // Asks from a socket of the test's own until dnsmasq listens, so that the
  // stub's server record starts fresh.
  bool Ready() {
    ScriptedServer probe;
    Bytes query = Header(1, 0x0100, 0, 0, 0, "plain.test", kDnsTypeA);
    query[2] = 0x01;
    query[3] = 0x00;
    sockaddr_in to = sip_test::ToSockaddr(server_);
    // 100 ms per try instead of the usual 5 s; 100 tries bound the wait to about 10 s.
    timeval tv{0, 100000};
    setsockopt(probe.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    for (int i = 0; i < 100; ++i) {
      ::sendto(probe.fd(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      if (!probe.Receive().empty()) return true;
    }
    return false;
  }
  Resolved Resolve(const char* host, uint32_t port, const char* transport) {
    Resolved r;
    sip_DnsResolveHost(sip_StringSet(host, strlen(host)), port, sip_StringSet(transport, strlen(transport)), false,
                       KeepResult, &r);
    // The server answers over a real socket, so the result comes later and the stub has to be
    // driven until the callback has run.
    EXPECT_TRUE(RunUntil([&] { return r.done; }));
    return r;
  }
  sip_Address server_{};
  std::string dir_;
  pid_t pid_ = -1;
};

std::string Dotted(const sip_Address& a) {
  return std::to_string(a.address[0]) + "." + std::to_string(a.address[1]) + "." + std::to_string(a.address[2]) +
         "." + std::to_string(a.address[3]) + ":" + std::to_string(a.port);
}

// Keeps the order of the target list, because the SRV order is what the tests compare.
std::vector<std::string> Listed(const sip_Target& t) {
  std::vector<std::string> v;
  for (const sip_Address& a : t.addresses) v.push_back(Dotted(a));
  return v;
}

TEST_F(DnsmasqTest, SrvOrderWithAdditionalAddressesNeedsOneQuery) {
  sip_RandomSeed(1);
  int weightZeroFirst = 0;
  for (int i = 0; i < 20; ++i) {
    const uint64_t sent = sip_DnsSentCount();
    Resolved r = Resolve("prio.test", 0, "");
    // The count rises by one in each round, so a repeated lookup is sent again and not answered
    // from an earlier result.
    EXPECT_EQ(sip_DnsSentCount(), sent + 1) << "the additional A records answer the targets";
    EXPECT_EQ(r.target.transport, "UDP");
    std::vector<std::string> got = Listed(r.target);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], "10.0.0.3:5073");
    // Within priority 10 either target may come first; c with priority 20 must always be last.
    if (got[0] == "10.0.0.1:5071") ++weightZeroFirst;
    else EXPECT_EQ(got[0], "10.0.0.2:5072");
  }
  // The weight-0 target wins about 1 draw in 101, so 20 wins out of 20 would mean the weights are
  // ignored.
  EXPECT_LT(weightZeroFirst, 20);
}

TEST_F(DnsmasqTest, NoSrvGivesARecordsAndPort5060) {
  const uint64_t sent = sip_DnsSentCount();
  Resolved r = Resolve("plain.test", 0, "");
  EXPECT_EQ(sip_DnsSentCount(), sent + 2);  // SRV, then A
  EXPECT_EQ(r.target.transport, "UDP");
  EXPECT_EQ(Listed(r.target), std::vector<std::string>{"10.0.0.9:5060"});
  // A name with neither SRV nor A records still ends in a callback, with no addresses.
  Resolved none = Resolve("missing.test", 0, "");
  EXPECT_TRUE(none.target.addresses.empty());
}

TEST_F(DnsmasqTest, TransportOrPortInTheUriSkipsSrv) {
  struct Case {
    const char* transport;
    uint32_t port;
    const char* expectTransport;
    const char* expectAddress;
  } cases[] = {
      {"tcp", 0, "TCP", "10.0.0.8:5060"},
      {"", 5080, "UDP", "10.0.0.8:5080"},
      {"udp", 5090, "UDP", "10.0.0.8:5090"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectAddress);
    const uint64_t sent = sip_DnsSentCount();
    Resolved r = Resolve("prio.test", c.port, c.transport);
    EXPECT_EQ(sip_DnsSentCount(), sent + 1);  // the A query alone
    EXPECT_EQ(r.target.transport, c.expectTransport);
    EXPECT_EQ(Listed(r.target), std::vector<std::string>{c.expectAddress});
  }
}

TEST_F(DnsmasqTest, SilentSecondServerFailsAfter15sAndIsSkipped30s) {
  ScriptedServer silent(3);
  sip_DnsAddServer(&silent.address());
  Resolved r;
  // Called directly instead of through Resolve, which would wait for the result, while here the
  // clock must be moved by hand with the query still open.
  sip_DnsResolveHost(sip_StringSet("plain.test", 10), 0, sip_StringSet("", 0), false, KeepResult, &r);
  // The SRV query went to both; dnsmasq's "no such record" waits for the
  // silent server, which gives up after three sends, 5,000 ms apart.
  EXPECT_FALSE(silent.Receive().empty());
  ASSERT_TRUE(RunUntil([&] { return sip_DnsServerState(&server_) == kDnsServerAnswered; }));
  EXPECT_FALSE(r.done);
  AdvanceClockAndRun(14999);
  EXPECT_EQ(sip_DnsServerState(&silent.address()), kDnsServerQueried);
  // Together 15,003 ms: three waits of 5,000 ms, each ending 1 ms after its deadline.
  AdvanceClockAndRun(4);
  EXPECT_EQ(sip_DnsServerState(&silent.address()), kDnsServerFailed);
  // The failure frees dnsmasq's waiting answer. The A query that follows goes to dnsmasq and
  // completes the result.
  ASSERT_TRUE(RunUntil([&] { return r.done; }));
  EXPECT_EQ(Listed(r.target), std::vector<std::string>{"10.0.0.9:5060"});
  while (!silent.HasNothing()) silent.Receive();
  // Within 30 s the silent server is not asked.
  AdvanceClockAndRun(10000);
  // The port makes this a single A query. It finishes without moving the clock, which it could not
  // do if the silent server were still waited for.
  Resolved quick = Resolve("prio.test", 5080, "");
  EXPECT_EQ(Listed(quick.target), std::vector<std::string>{"10.0.0.8:5080"});
  EXPECT_TRUE(silent.HasNothing());
}

// What the stub sent and read in a run, as datagrams between its port and
// the server's port 53.
std::vector<test_support::UdpDatagram> g_dnsWire;

void DnsTapped(bool sent, const sip_Address*, const uint8_t* data, size_t length) {
  constexpr uint16_t kStubPort = 40000;
  constexpr uint16_t kServerPort = 53;
  g_dnsWire.push_back({sent ? kStubPort : kServerPort, sent ? kServerPort : kStubPort, Bytes(data, data + length)});
}

TEST_F(DnsmasqTest, TsharkSeesSrvThenAQueriesAndNoNaptr) {
  if (!test_support::HaveTshark()) GTEST_SKIP() << "tshark is not installed: scripts/setup installs it";
  g_dnsWire.clear();
  sip_DnsSetTap(DnsTapped);
  Resolved fallback = Resolve("plain.test", 0, "");
  Resolved srv = Resolve("prio.test", 0, "");
  // Removed before the checks, so g_dnsWire no longer grows while it is written out and counted.
  sip_DnsSetTap(nullptr);
  EXPECT_EQ(Listed(fallback.target), std::vector<std::string>{"10.0.0.9:5060"});
  EXPECT_EQ(srv.target.addresses.size(), 3u);

  test_support::CaptureDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string pcap = dir.File("dns.pcap");
  ASSERT_TRUE(test_support::WriteUdpPcap(pcap, g_dnsWire));
  const auto rows = test_support::TsharkRows(
      pcap, {"dns.flags.response", "dns.qry.type", "dns.qry.name", "_ws.malformed", "_ws.expert.severity"},
      test_support::TsharkPorts().Carry(53, "dns").Options(pcap));
  // One row per datagram, so tshark has dropped or merged none of them. The cells follow the field
  // list above: response flag, type, name, malformed mark, severity.
  ASSERT_EQ(rows.size(), g_dnsWire.size());
  std::vector<std::string> queries;
  size_t answers = 0;
  for (const auto& cells : rows) {
    SCOPED_TRACE(cells[2]);
    EXPECT_TRUE(cells[3].empty()) << "malformed";
    EXPECT_FALSE(test_support::HasWarning(cells[4])) << "expert entry " << cells[4];
    // 35 is the NAPTR record type; in the list below 33 is SRV and 1 is A.
    EXPECT_NE(cells[1], "35") << "a NAPTR query";
    // tshark prints a boolean field as 1 or as True, depending on its version.
    if (cells[0] == "1" || cells[0] == "True") {
      ++answers;
    } else {
      queries.push_back(cells[1] + " " + cells[2]);
    }
  }
  // SRV first; A only where no SRV record exists; the SRV answer's
  // additional records need no A query of their own.
  EXPECT_EQ(queries, (std::vector<std::string>{"33 _sip._udp.plain.test", "1 plain.test", "33 _sip._udp.prio.test"}));
  // Each of the three queries has its answer, so none was sent twice or left open.
  EXPECT_EQ(answers, queries.size());
}

}  // namespace
}  // namespace morvane
