// A SIP user agent with its UDP and TCP transports and the transaction
// layer on loopback, on the settable clock with the worker run by the test,
// and a raw UDP peer that sees every datagram the user agent sends. A small
// test user stands in for the dialog layer: it keeps every message handed
// up and may answer it. Every message the transports send or receive is
// kept, so that a run can be handed to tshark whole.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>


#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_socket.h"
#include "morvane/sip/sip_transaction.h"
#include "morvane/sip/sip_transport.h"
#include "morvane/sip/sip_ua.h"
#include "platform/tdi.h"
#include "tests/sip/socket_env.h"
#include "tests/support/port_reservation.h"
#include "tests/support/tshark_ports.h"
#include "tests/support/udp_pcap.h"

namespace morvane::sip_test {

// A port that is free for both UDP and TCP on 127.0.0.1 when asked,
// reserved for this test process: a test restarts its line on it while the
// port is briefly unbound, and no test beside it may pick it meanwhile.
inline uint16_t FreePort() { return test_support::ReserveLoopbackPorts(1, false); }

// The next datagram within `waitMs` of real time, or "".
inline std::string Receive(int fd, int waitMs = 0) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return "";
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, size_t(n)) : "";
}

// The value of the first header line `name` ("Via", "CSeq", ...) of a text.
inline std::string HeaderOf(const std::string& text, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return text.substr(start, text.find("\r\n", start) - start);
}

inline int CountHeader(const std::string& text, const std::string& name) {
  int n = 0;
  for (size_t at = text.find("\r\n" + name + ": "); at != std::string::npos;
       at = text.find("\r\n" + name + ": ", at + 1))
    ++n;
  return n;
}

inline std::string StartLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The parameter `name` of a WWW-Authenticate value ("" when absent).
inline std::string ChallengeParam(const std::string& challenge, const std::string& name) {
  const size_t at = challenge.find(name + "=");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 1;
  if (challenge[start] == '"') {
    ++start;
    return challenge.substr(start, challenge.find('"', start) - start);
  }
  return challenge.substr(start, challenge.find_first_of(", \r", start) - start);
}


// A response to a received request text, as a peer writes it.
inline std::string ResponseTo(const std::string& request, const std::string& status, const std::string& toTag = "") {
  std::string r = "SIP/2.0 " + status + "\r\n";
  for (size_t at = request.find("\r\nVia: "); at != std::string::npos; at = request.find("\r\nVia: ", at + 1))
    r += "Via: " + request.substr(at + 7, request.find("\r\n", at + 2) - at - 7) + "\r\n";
  r += "From: " + HeaderOf(request, "From") + "\r\n";
  r += "To: " + HeaderOf(request, "To") + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
  r += "Call-ID: " + HeaderOf(request, "Call-ID") + "\r\n";
  r += "CSeq: " + HeaderOf(request, "CSeq") + "\r\n";
  r += "Content-Length: 0\r\n\r\n";
  return r;
}

class TransactionTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    sip_SocketModuleInit();
    sip_TransportModuleInit();
    sip_TransactionModuleInit();
    current_ = this;
    sip_TransportSetTap(Tapped);
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    sip_UserAgentInit(&ua_);
    ua_.userName = sip_StringSet("line", 4);
    ASSERT_TRUE(sip_UserAgentSetOwnAddress(&ua_, sip_StringSet("127.0.0.1", 9), port_, sip_StringSet("UDP", 3)));
    ua_.dispatch = [](sip_UserAgent*, sip_Message* m) { current_->Dispatched(m); };
    peer_ = RawSocket(SOCK_DGRAM, &peerPort_);
    start_ = sip_GetTickCount();
    ConfigureUserAgent();
    ASSERT_TRUE(sip_UserAgentStart(&ua_));
  }
  void TearDown() override {
    sip_TransactionModuleExit();
    for (sip_Message* m : held_) sip_ObjectRelease(&m->object);
    held_.clear();
    sip_UserAgentStop(&ua_);
    RunWorkerUntilIdle();
    sip_UserAgentDestroy(&ua_);
    if (peer_ >= 0) ::close(peer_);
    SocketTest::TearDown();
    sip_TransportModuleExit();
    sip_SocketModuleExit();
    sip_TransportSetTap(nullptr);
    current_ = nullptr;
  }

  // Everything the transports carried in this run, ours as from port 5060
  // and the peer's as from 5070, TCP messages as whole datagrams; tshark
  // must read each as SIP, none malformed, with no expert entry of warning
  // or above.
  void ExpectCleanSipDecode() {
    std::vector<test_support::UdpDatagram> wire;
    {
      std::lock_guard<std::mutex> lock(tapLock_);
      wire = tapped_;
    }
    ExpectCleanSipDecode(wire);
  }
  // The texts of the run's messages we sent (or received), in order.
  std::vector<std::string> RunMessages(bool sent) {
    std::lock_guard<std::mutex> lock(tapLock_);
    std::vector<std::string> texts;
    for (const test_support::UdpDatagram& d : tapped_)
      if ((d.from == 5060) == sent) texts.emplace_back(d.payload.begin(), d.payload.end());
    return texts;
  }
  // Whether any message of the run carries `text` (a password must not).
  bool RunCarries(const std::string& text) {
    std::lock_guard<std::mutex> lock(tapLock_);
    for (const test_support::UdpDatagram& d : tapped_)
      if (std::string(d.payload.begin(), d.payload.end()).find(text) != std::string::npos) return true;
    return false;
  }
  static void ExpectCleanSipDecode(const std::vector<test_support::UdpDatagram>& wire) {
    if (!test_support::HaveTshark()) GTEST_SKIP() << "tshark is not installed: scripts/setup installs it";
    ASSERT_FALSE(wire.empty());
    test_support::CaptureDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string pcap = dir.File("run.pcap");
    ASSERT_TRUE(test_support::WriteUdpPcap(pcap, wire));
    const auto rows = test_support::TsharkRows(
        pcap, {"frame.number", "sip.Method", "sip.Status-Code", "_ws.malformed", "_ws.expert.severity"},
        test_support::TsharkPorts().Carry(5060, "sip").Carry(5070, "sip").Options(pcap));
    EXPECT_EQ(rows.size(), wire.size());
    for (const auto& cells : rows) {
      const size_t index = size_t(std::atoi(cells[0].c_str()));
      ASSERT_GE(index, 1u);
      ASSERT_LE(index, wire.size());
      const std::string text(wire[index - 1].payload.begin(), wire[index - 1].payload.end());
      EXPECT_FALSE(cells[1].empty() && cells[2].empty()) << "not SIP: frame " << index << "\n" << text;
      EXPECT_TRUE(cells[3].empty()) << "malformed: frame " << index << "\n" << text;
      EXPECT_FALSE(test_support::HasWarning(cells[4])) << "expert entry " << cells[4] << ": frame " << index << "\n"
                                                       << text;
    }
  }

  // Line settings before the user agent starts.
  virtual void ConfigureUserAgent() {}

  // The test user: keeps what is handed up and runs the answer it was given.
  virtual void Dispatched(sip_Message* m) {
    Hold(m);
    dispatched_.push_back(m);
    if (onRequest_) onRequest_(m);
  }
  static void OnResponse(sip_Message* response, void* user) {
    auto* self = static_cast<TransactionTest*>(user);
    self->Hold(response);
    self->responses_.push_back(response);
    self->responseTimes_.push_back(self->Elapsed());
  }

  sip_Message* Hold(sip_Message* m) {
    sip_ObjectAddRef(&m->object);
    held_.push_back(m);
    return m;
  }
  // A message of the user agent parsed from a text; held by the test.
  sip_Message* Parsed(const std::string& text) {
    sip_Message* m = sip_MessageCreate(&ua_);
    if (!m) return nullptr;
    Hold(m);
    EXPECT_EQ(sip_MessageParse(m, text.data(), text.size(), true), kSipParseOk) << text;
    return m;
  }
  // A request of the user agent to the peer (no Via: the layer gives it one).
  sip_Message* Request(const std::string& method, const std::string& extra = "", const std::string& uri = "",
                       std::string callId = "") {
    const std::string target = uri.empty() ? "sip:b@127.0.0.1:" + std::to_string(peerPort_) : uri;
    if (callId.empty()) callId = "call-" + std::to_string(++calls_);
    std::string text = method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP placeholder\r\n" +
                       "From: <sip:line@127.0.0.1>;tag=f1\r\nTo: <sip:b@example.org>\r\nCall-ID: " + callId +
                       "\r\nCSeq: 1 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    sip_Message* m = Parsed(text);
    if (m) sip_RingInit(&m->via);  // the parser insists on a Via; the layer makes ours
    return m;
  }

  sip_Address UaAddress() const { return LoopbackAddress(port_); }
  // Sends a text from the peer to the user agent and runs what it causes.
  void PeerSends(const std::string& text, int fd = -1) {
    const uint64_t before = platform::tdi::DispatchCount();
    RawSendTo(fd < 0 ? peer_ : fd, UaAddress(), text.data(), text.size());
    ASSERT_TRUE(platform::tdi::WaitForDispatches(before + 1));
    RunWorkerUntilIdle();
  }
  std::string PeerReceives(int waitMs = 2000) { return Receive(peer_, waitMs); }
  std::string PeerNothing() { return Receive(peer_, 0); }

  uint32_t Elapsed() const { return sip_GetTickCount() - start_; }
  // Whole seconds of a moment seen after a clock step: a timer due at t
  // fires 1 ms after it.
  static uint32_t Seconds(uint32_t ms) { return ms == 0 ? 0 : (ms - 1) / 1000; }

  // Advances the clock to `untilMs` in steps, noting the second of every
  // datagram the peer receives.
  std::vector<uint32_t> SendSeconds(uint32_t untilMs, uint32_t stepMs = 250) {
    std::vector<uint32_t> seconds;
    for (;;) {
      for (std::string text = PeerNothing(); !text.empty(); text = PeerNothing()) {
        seconds.push_back(Seconds(Elapsed()));
        sent_.push_back(text);
      }
      if (Elapsed() >= untilMs) return seconds;
      AdvanceClockAndRun(stepMs);
    }
  }

  static void Tapped(bool sent, bool, const sip_Address*, const char* text, size_t length) {
    if (!current_) return;
    std::lock_guard<std::mutex> lock(current_->tapLock_);
    const std::string message(text, length);
    current_->tapped_.push_back(sent ? test_support::Datagram(5060, 5070, message)
                                     : test_support::Datagram(5070, 5060, message));
  }

  static inline TransactionTest* current_ = nullptr;
  std::mutex tapLock_;
  std::vector<test_support::UdpDatagram> tapped_;
  sip_UserAgent ua_{};
  uint16_t port_ = 0;
  int peer_ = -1;
  uint16_t peerPort_ = 0;
  uint32_t start_ = 0;
  int calls_ = 0;
  std::vector<std::string> sent_;  // what SendSeconds saw
  std::vector<sip_Message*> held_;
  std::vector<sip_Message*> dispatched_;
  std::vector<sip_Message*> responses_;
  std::vector<uint32_t> responseTimes_;
  std::function<void(sip_Message*)> onRequest_;
};

inline std::string Str(sip_String s) { return s.length ? std::string(s.data, s.length) : std::string(); }

}  // namespace morvane::sip_test
