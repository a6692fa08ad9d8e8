// ctest-labels: tdi voip
// The STUN client of the UDP socket record: the binding request on the
// wire, the answer taken only from the server with our transaction id, a
// silent server ending the request after 2,000 ms, the keep-alive after
// 30,000 ms of silence and none while traffic flows (settable clock), a
// table of hostile answers, and coturn as a real server with tshark reading
// both sides.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/sip/sip_socket.h"
#include "tests/sip/socket_env.h"
#include "tests/support/tshark_ports.h"
#include "tests/support/udp_pcap.h"

namespace morvane {
namespace {

using sip_test::LoopbackAddress;
using sip_test::RawSendTo;
using sip_test::RawSocket;
using sip_test::RunUntil;
using sip_test::SocketTest;
using sip_test::WaitUntil;

// Takes ints so that plain literals can be written without casts; each is cut to its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(uint8_t(b));
  return v;
}

// Network byte order: 4567 is 0x11D7 and goes in as 0x11, 0xD7.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

// A STUN message: type, the 16-byte id, then the attributes as given.
std::vector<uint8_t> Message(uint16_t type, const uint8_t* id, const std::vector<uint8_t>& attributes) {
  // The length field counts the attributes alone, without the 20 bytes of header. `id` must point
  // to 16 bytes. Nothing is checked here, so broken attributes can be passed in on purpose.
  std::vector<uint8_t> m;
  Put16(m, type);
  Put16(m, uint16_t(attributes.size()));
  m.insert(m.end(), id, id + 16);
  m.insert(m.end(), attributes.begin(), attributes.end());
  return m;
}

// The length field holds the size of the value without padding, while `padTo` is the size of the
// whole attribute with its 4-byte header. A value of 5 bytes with `padTo` 12 gets 3 zeros and
// still says 5.
std::vector<uint8_t> Attribute(uint16_t type, const std::vector<uint8_t>& value, size_t padTo = 0) {
  std::vector<uint8_t> a;
  Put16(a, type);
  Put16(a, uint16_t(value.size()));
  a.insert(a.end(), value.begin(), value.end());
  while (a.size() < padTo) a.push_back(0);
  return a;
}

// The value is a zero byte, the family, the port and the address, so 8 bytes with an IPv4 address.
// The address may have any length, which the filter cases use.
std::vector<uint8_t> Mapped(uint8_t family, uint16_t port, std::vector<uint8_t> address) {
  std::vector<uint8_t> v = {0, family};
  Put16(v, port);
  v.insert(v.end(), address.begin(), address.end());
  return Attribute(0x0001, v);
}

// What the record told its owner. `returned` holds the datagrams handed to the reader, so a
// datagram the STUN client consumed shows by its absence. The 99 stands until the callback has
// run.
struct Seen {
  int stunCallbacks = 0;
  uint32_t stateAtCallback = 99;
  std::vector<std::string> returned;
};

// Reads until nothing is left, since one callback may stand for several datagrams. `owner` must
// point to a `Seen` before the first one arrives.
void ReadAll(sip_UdpSocket* record) {
  auto* seen = static_cast<Seen*>(record->owner);
  char buf[2048];
  sip_Address from;
  for (;;) {
    size_t n = sip_UdpSocketReceive(record, &from, buf, sizeof(buf));
    if (n == 0) return;
    seen->returned.emplace_back(buf, n);
  }
}

void StunDone(sip_UdpSocket* record, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->stunCallbacks;
  // The state is copied at the moment of the call, which lets a test prove that it had changed
  // before the callback ran.
  seen->stateAtCallback = record->stunState;
}

// A raw UDP socket plays the STUN server for one real socket record. Requests are read at
// `server_`, and answers go back through `Deliver`, which lets the worker handle them before the
// test looks at the record.
class StunTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    server_ = RawSocket(SOCK_DGRAM, &serverPort_);
    sip_Address local = LoopbackAddress();
    ASSERT_TRUE(sip_UdpSocketOpen(&record_, &local));
    record_.owner = &seen_;
    record_.receiveCallback = ReadAll;
    // The bound address is kept apart, because a STUN answer overwrites `ownAddress` with the
    // mapped one. Datagrams must still be sent to the bound one.
    local_ = record_.ownAddress;
  }
  void TearDown() override {
    sip_UdpSocketClose(&record_);
    ::close(server_);
    SocketTest::TearDown();
  }
  // Starts the request and reads it at the server.
  std::vector<uint8_t> Request() {
    sip_StunRequest(&record_, sip_StringSet("127.0.0.1", 9), serverPort_, StunDone, &seen_);
    return ServerReceive();
  }
  std::vector<uint8_t> ServerReceive() {
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(server_, buf.data(), buf.size(), 0);
    // A failed read gives an empty vector, which then fails the caller's comparison.
    buf.resize(n < 0 ? 0 : size_t(n));
    return buf;
  }
  bool ServerHasNothing() {
    uint8_t b;
    // Doesn't wait, so it says only what is there now. If a datagram is waiting, this read takes
    // it off the socket.
    return ::recv(server_, &b, 1, MSG_DONTWAIT) < 0;
  }
  // Sends from `fd` to the record and waits until the worker has read it.
  void Deliver(int fd, const std::vector<uint8_t>& datagram) {
    // The count is taken before sending. Read afterwards, it might already include this datagram,
    // and the wait would be for one more that doesn't come.
    uint64_t before = platform::tdi::DispatchCount();
    RawSendTo(fd, local_, datagram.data(), datagram.size());
    ASSERT_TRUE(platform::tdi::WaitForDispatches(before + 1));
    RunWorkerUntilIdle();
  }
  std::vector<uint8_t> Answer(uint16_t port, std::vector<uint8_t> address) {
    // Uses the id the record holds now, so a request must have been made first.
    return Message(0x0101, record_.stunTransactionId, Mapped(1, port, address));
  }
  sip_UdpSocket record_{};
  Seen seen_;
  int server_ = -1;
  uint16_t serverPort_ = 0;
  sip_Address local_{};
};

TEST_F(StunTest, RequestOnTheWireAndMappedAddressTakenOnce) {
  std::vector<uint8_t> request = Request();
  // The header of 20 bytes and one attribute of 8; the length field below therefore says 8.
  ASSERT_EQ(request.size(), kStunRequestLength);
  EXPECT_EQ(request[0], 0x00);
  EXPECT_EQ(request[1], 0x01);
  EXPECT_EQ(request[2], 0x00);
  EXPECT_EQ(request[3], 0x08);
  EXPECT_EQ(std::memcmp(request.data() + 4, record_.stunTransactionId, 16), 0);
  // The one attribute has type 3 and a 4-byte value of zero: a CHANGE-REQUEST that asks for no
  // other address or port.
  EXPECT_EQ(std::vector<uint8_t>(request.begin() + 20, request.end()), Bytes({0, 3, 0, 4, 0, 0, 0, 0}));
  EXPECT_EQ(record_.stunState, kStunRequestSent);

  std::vector<uint8_t> answer = Answer(4567, {10, 1, 2, 3});
  Deliver(server_, answer);
  EXPECT_EQ(record_.stunState, kStunMapped);
  EXPECT_EQ(seen_.stunCallbacks, 1);
  EXPECT_EQ(record_.ownAddress.port, 4567);
  EXPECT_EQ(record_.ownAddress.length, 4);
  EXPECT_EQ(std::vector<uint8_t>(record_.ownAddress.address, record_.ownAddress.address + 4), Bytes({10, 1, 2, 3}));
  // A second copy is consumed without a word.
  Deliver(server_, answer);
  // The record is already mapped when the copy arrives, so the callback doesn't run again and the
  // reader doesn't get the datagram.
  EXPECT_EQ(seen_.stunCallbacks, 1);
  EXPECT_TRUE(seen_.returned.empty());
}

TEST_F(StunTest, AnswerFromAnotherSenderIsNotTaken) {
  Request();
  uint16_t otherPort;
  int forger = RawSocket(SOCK_DGRAM, &otherPort);
  // The id is right and only the sender's port is wrong, so the sender alone must be enough to
  // refuse it.
  Deliver(forger, Answer(666, {6, 6, 6, 6}));
  EXPECT_EQ(record_.stunState, kStunRequestSent);
  EXPECT_EQ(seen_.stunCallbacks, 0);
  EXPECT_EQ(record_.ownAddress.port, local_.port);
  // It is not our STUN traffic: the reader gets it like any datagram.
  EXPECT_EQ(seen_.returned.size(), 1u);
  // The refused answer left the request open: the server's own answer is still taken.
  Deliver(server_, Answer(4567, {10, 1, 2, 3}));
  EXPECT_EQ(record_.stunState, kStunMapped);
  ::close(forger);
}

TEST_F(StunTest, ShortDatagramWithAnotherIdReachesTheReader) {
  Request();
  uint8_t id[16] = {};
  // A bare header without attributes, from the right server: the id is the one thing that sets it
  // apart.
  std::vector<uint8_t> m = Message(0x0101, id, {});
  ASSERT_EQ(m.size(), 20u);
  Deliver(server_, m);
  EXPECT_EQ(seen_.returned.size(), 1u);
  EXPECT_EQ(record_.stunState, kStunRequestSent);
}

TEST_F(StunTest, SilentServerEndsTheRequestAfter2000Ms) {
  Request();
  // One step short of the limit nothing may happen. The 2 ms that follow carry the clock to 1 ms
  // past the limit, as a timer runs only once its deadline has passed.
  AdvanceClockAndRun(kStunAnswerMs - 1);
  EXPECT_EQ(record_.stunState, kStunRequestSent);
  EXPECT_EQ(seen_.stunCallbacks, 0);
  AdvanceClockAndRun(2);
  EXPECT_EQ(record_.stunState, kStunNone);
  EXPECT_EQ(seen_.stunCallbacks, 1);
  EXPECT_EQ(seen_.stateAtCallback, kStunNone);
  // Without an answer the record keeps the address it was bound to.
  EXPECT_EQ(record_.ownAddress.port, local_.port);
  EXPECT_EQ(std::memcmp(record_.ownAddress.address, local_.address, 4), 0);
}

TEST_F(StunTest, ServerNameThatIsNoAddressEndsAtOnce) {
  // The worker isn't run between this call and the checks, so the callback must come from within
  // the call itself, and no request may leave.
  sip_StunRequest(&record_, sip_StringSet("stun.invalid", 12), 3478, StunDone, &seen_);
  EXPECT_EQ(record_.stunState, kStunNone);
  EXPECT_EQ(seen_.stunCallbacks, 1);
  EXPECT_TRUE(ServerHasNothing());
}

TEST_F(StunTest, KeepAliveOnlyAfter30000MsOfSilence) {
  std::vector<uint8_t> request = Request();
  Deliver(server_, Answer(4567, {10, 1, 2, 3}));
  ASSERT_EQ(record_.stunState, kStunMapped);
  uint16_t peerPort;
  int peer = RawSocket(SOCK_DGRAM, &peerPort);
  sip_Address to = LoopbackAddress(peerPort);
  // Traffic every 10 s, sent and received in turn: no keep-alive.
  for (int i = 0; i < 6; ++i) {
    // Six steps make 60 s, twice the keep-alive time, so a timer that traffic didn't restart would
    // have fired. Even rounds receive and odd ones send, which shows that either direction counts.
    AdvanceClockAndRun(10000);
    if (i % 2) {
      EXPECT_EQ(sip_UdpSocketSend(&record_, &to, "rtp", 3), 3u);
    } else {
      Deliver(peer, Bytes({1, 2, 3}));
    }
  }
  EXPECT_TRUE(ServerHasNothing());
  // The last round sent a datagram, and the silence is counted from there: nothing at 29,999 ms,
  // the keep-alive at 30,001 ms.
  AdvanceClockAndRun(kStunKeepAliveMs - 1);
  EXPECT_TRUE(ServerHasNothing());
  AdvanceClockAndRun(2);
  std::vector<uint8_t> keepAlive = ServerReceive();
  EXPECT_EQ(keepAlive, request);  // the same transaction
  // Its answer is consumed; the state stays.
  Deliver(server_, Answer(4567, {10, 1, 2, 3}));
  EXPECT_EQ(record_.stunState, kStunMapped);
  // The callback reports the first answer only, not those to keep-alives.
  EXPECT_EQ(seen_.stunCallbacks, 1);
  ::close(peer);
}

// ---- Hostile answers, straight into the receive filter ----

struct HostileCase {
  const char* name;
  std::vector<uint8_t> datagram;  // built with id 0x11..
  bool fromServer;
  // The verdict and `mapped` are separate expectations: an answer can be consumed, and so kept
  // from the reader, without its address being taken.
  sip_StunVerdict verdict;
  bool mapped;
};

class StunFilterTest : public sip_test::SipTest {};

TEST_F(StunFilterTest, HostileAnswers) {
  uint8_t id[16];
  // The bytes run 0x11, 0x22 up to 0xFF; the last product, 0x110, is cut to 0x10.
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(0x11 * (i + 1));
  uint8_t other[16];
  std::memcpy(other, id, 16);
  // One bit in the last byte differs, so a comparison that stopped short of all 16 bytes would be
  // caught.
  other[15] ^= 1;
  auto valid = Mapped(1, 4567, {10, 1, 2, 3});
  // The address itself is well formed, so a filter that ignored the false length would map it and
  // fail the case.
  auto lengthBeyond = Attribute(0x0001, {0, 1, 0x11, 0xD7, 10, 1, 2, 3});
  lengthBeyond[3] = 40;  // claims 40 value bytes, 8 follow
  auto software = Attribute(0x8022, {'c', 'o', 't', 'u', 'r'}, 12);  // 5 bytes padded to 8
  std::vector<uint8_t> padded = software;
  // The mapped address starts at offset 12. A walk that went on by the unpadded 9 bytes would land
  // in the padding and miss it.
  padded.insert(padded.end(), valid.begin(), valid.end());
  auto tooLong = Mapped(1, 4567, std::vector<uint8_t>(20, 9));  // 24 value bytes
  std::vector<uint8_t> badLength = Message(0x0101, id, valid);
  // The field goes from 12 to 16 while 12 bytes follow the header.
  badLength[3] += 4;  // the length field says more than the datagram holds
  // The cases draw one line. A datagram that fails on size, length field, sender or id isn't ours
  // and goes to the reader. One that passes these is consumed, even if it is an error response or
  // its attributes are unusable, and then the address stays as it was.
  const HostileCase cases[] = {
      {"well-formed answer", Message(0x0101, id, valid), true, sip_StunVerdict::kConsumed, true},
      {"attribute length beyond the datagram", Message(0x0101, id, lengthBeyond), true, sip_StunVerdict::kConsumed,
       false},
      {"MAPPED-ADDRESS shorter than 8", Message(0x0101, id, Attribute(0x0001, {0, 1, 0x11, 0xD7})), true,
       sip_StunVerdict::kConsumed, false},
      {"MAPPED-ADDRESS longer than 20", Message(0x0101, id, tooLong), true, sip_StunVerdict::kConsumed, false},
      {"IPv6 family", Message(0x0101, id, Mapped(2, 4567, std::vector<uint8_t>(16, 1))), true,
       sip_StunVerdict::kConsumed, false},
      {"another transaction id", Message(0x0101, other, valid), true, sip_StunVerdict::kNotStun, false},
      {"padded attribute before MAPPED-ADDRESS", Message(0x0101, id, padded), true, sip_StunVerdict::kConsumed, true},
      {"length field disagrees", badLength, true, sip_StunVerdict::kNotStun, false},
      {"from another sender", Message(0x0101, id, valid), false, sip_StunVerdict::kNotStun, false},
      {"error response", Message(0x0111, id, valid), true, sip_StunVerdict::kConsumed, false},
      {"shorter than a header", Bytes({1, 1, 0, 0}), true, sip_StunVerdict::kNotStun, false},
      {"header with a cut attribute header", Message(0x0101, id, Bytes({0, 1, 0})), true,
       sip_StunVerdict::kConsumed, false},
  };
  sip_Address server = LoopbackAddress(3478);
  // Same host, another port: the port has to be compared too.
  sip_Address stranger = LoopbackAddress(3479);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new record for each case, since an accepted answer changes its state and address. No
    // socket is opened; the fields set below stand in for a request already sent.
    sip_UdpSocket record;
    sip_UdpSocketInit(&record);
    record.stunState = kStunRequestSent;
    record.stunServer = server;
    record.ownAddress = LoopbackAddress(5060);
    std::memcpy(record.stunTransactionId, id, 16);
    EXPECT_EQ(sip_StunFilter(&record, tc.fromServer ? &server : &stranger, tc.datagram.data(), tc.datagram.size()),
              tc.verdict);
    EXPECT_EQ(record.stunState == kStunMapped, tc.mapped);
    if (tc.mapped) {
      EXPECT_EQ(record.ownAddress.port, 4567);
      EXPECT_EQ(record.ownAddress.address[0], 10);
    } else {
      EXPECT_EQ(record.ownAddress.port, 5060);
      EXPECT_EQ(record.ownAddress.address[0], 127);
    }
    // The filter may have started the timer, which lies inside the record. It has to be stopped
    // before the record goes out of scope, or the timer list would point to dead stack memory.
    sip_TimerStop(&record.stunTimer);
  }
}

// ---- coturn ----

class CoturnTest : public StunTest {
 protected:
  void SetUp() override {
    if (std::system("command -v turnserver >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "coturn (turnserver) is not installed: scripts/setup installs it";
    }
    StunTest::SetUp();
    // The raw server socket's port is free for coturn once it is closed.
    ::close(server_);
    // From here on `server_` is the probe's socket, while `serverPort_` still names the port that
    // coturn takes over. `Request` would therefore read from the wrong end in these tests.
    server_ = RawSocket(SOCK_DGRAM, &probePort_);
    // Made before the fork, so that the child has little to do but redirect its output and start
    // the program.
    std::string port = std::to_string(serverPort_);
    pid_ = fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("turnserver", "turnserver", "--stun-only", "-L", "127.0.0.1", "-p", port.c_str(), "--no-cli",
             "--no-tls", "--no-dtls", "-n", "--no-stdout-log", "--log-file", "/dev/null", "-z", nullptr);
      // Reached only if the program could not be started. _exit leaves at once, without running
      // the test program's exit handlers in the child.
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    // The check matters: `pid_` is -1 if nothing was started, and kill with -1 would signal every
    // process the user may reach. The wait afterwards reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!IsSkipped()) StunTest::TearDown();
  }
  // coturn's answer to `request`, from the probe socket; waits until it
  // listens.
  std::vector<uint8_t> Probe(const std::vector<uint8_t>& request) {
    sip_Address to = LoopbackAddress(serverPort_);
    std::vector<uint8_t> answer;
    WaitUntil([&] {
      // Sent anew in each round, because a datagram that arrives before coturn listens is lost.
      // The first answer ends the loop; if none comes in time, the result is empty.
      RawSendTo(server_, to, request.data(), request.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::vector<uint8_t> buf(2048);
      ssize_t n = ::recv(server_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return false;
      buf.resize(size_t(n));
      answer = buf;
      return true;
    });
    return answer;
  }
  pid_t pid_ = -1;
  uint16_t probePort_ = 0;
};

TEST_F(CoturnTest, CoturnAnswersAndItsMappedAddressBecomesOurs) {
  // The same request bytes as the record sends, from the probe socket.
  uint8_t request[kStunRequestLength];
  // Never opened: it only carries the transaction id into the function that builds the request.
  sip_UdpSocket probe{};
  for (int i = 0; i < 16; ++i) probe.stunTransactionId[i] = uint8_t(0xA0 + i);
  sip_StunBuildRequest(&probe, request);
  // This also waits for coturn to be up. The record's own request below is then not lost to a
  // server that is still starting.
  std::vector<uint8_t> probeAnswer = Probe(std::vector<uint8_t>(request, request + kStunRequestLength));
  ASSERT_FALSE(probeAnswer.empty()) << "coturn did not answer on 127.0.0.1:" << serverPort_;

  sip_StunRequest(&record_, sip_StringSet("127.0.0.1", 9), serverPort_, StunDone, &seen_);
  // A timeout leaves this state too, so the check that follows tells an answer from a failure.
  ASSERT_TRUE(RunUntil([&] { return record_.stunState != kStunRequestSent; }));
  EXPECT_EQ(record_.stunState, kStunMapped);
  EXPECT_EQ(seen_.stunCallbacks, 1);
  // Seen from coturn on loopback, our public address is our own.
  EXPECT_EQ(record_.ownAddress.port, local_.port);
  EXPECT_EQ(std::vector<uint8_t>(record_.ownAddress.address, record_.ownAddress.address + 4),
            Bytes({127, 0, 0, 1}));

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::string dir = std::getenv("MORVANE_TEST_TMP") ? std::getenv("MORVANE_TEST_TMP") : "/tmp";
  std::system(("mkdir -p '" + dir + "'").c_str());
  std::string pcap = dir + "/stun.pcap";
  // The capture is built from the probe's two datagrams, not recorded from the network. The
  // server's side is written as 3478, the standard STUN port, whatever port coturn really used.
  test_support::WriteUdpPcap(pcap, {{probePort_, 3478, std::vector<uint8_t>(request, request + kStunRequestLength)},
                                    {3478, probePort_, probeAnswer}});
  // tshark's error output is read along with the decode, so it appears in the text of a failed
  // check.
  std::string command =
      "tshark -r '" + pcap + "' -V" + test_support::TsharkPorts().Carry(3478, "stun").Options(pcap) + "2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  pclose(p);
  // Both decoded as classic STUN (no magic cookie on either side).
  size_t first = text.find("Simple Traversal of UDP Through NAT");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching on from behind the first match demands a second one, so the request and the answer
  // must both be decoded this way.
  EXPECT_NE(text.find("Simple Traversal of UDP Through NAT", first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("Session Traversal Utilities"), std::string::npos) << text;
  EXPECT_NE(text.find("Message Type: Binding Request (0x0001)"), std::string::npos) << text;
  EXPECT_NE(text.find("Message Type: Binding Response (0x0101)"), std::string::npos) << text;
  EXPECT_NE(text.find("MAPPED-ADDRESS"), std::string::npos) << text;
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
  EXPECT_EQ(text.find("Expert Info (Warning"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvane
