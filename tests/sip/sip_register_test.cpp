// ctest-labels: siptxn voip
// Registration against a raw registrar on the settable clock: a challenge
// answered once per attempt (RFC 2617 with qop "auth" and opaque), the
// refresh after 95 % of the granted interval with the same Call-ID, the
// next CSeq and the same rinstance (also after a restart), the back-off of
// failed attempts, a grant of 0 s, the interval of our own binding, a
// Request-URI longer than 63 characters, the proxy's account for a 407, a
// STUN-mapped Contact, and sip_Init and sip_Exit counting their calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "morvane/sip/sip_digest.h"
#include "morvane/sip/sip_dns.h"
#include "morvane/sip/sip_init.h"
#include "morvane/sip/sip_md5.h"
#include "morvane/sip/sip_register.h"
#include "tests/sip/sip_transaction_env.h"

namespace morvane {
namespace {

using sip_test::FreePort;
using sip_test::HeaderOf;
using sip_test::Receive;
using sip_test::ResponseTo;
using sip_test::StartLine;
using sip_test::TransactionTest;

const char kPassword[] = "S3cret-pw";

// Hashes a whole string in one go and gives 32 lower-level hex characters back as a string. It
// runs on the stack's own sip_Md5, so the comparisons made with it check which fields go into a
// response and in what order, and are no independent check of MD5.
std::string Md5Hex(const std::string& text) {
  sip_Md5 md5;
  sip_Md5Init(&md5);
  sip_Md5Update(&md5, text.data(), text.size());
  // 32 hex digits and one byte for a terminator, which the returned string leaves out.
  char out[33];
  sip_Md5Hex(&md5, out);
  return std::string(out, 32);
}

// The value of a Digest parameter in a credentials line, without quotes.
std::string Param(const std::string& line, const std::string& name) {
  // The separator in front of the name is part of the search: looking for "nonce" must not stop
  // inside cnonce="...", where the character before "nonce" is a "c". The second try takes lists
  // written with a comma and no space.
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) at = line.find("," + name + "=");
  if (at == std::string::npos) return "";
  // Steps over the separator, the name and the "=". For " qop=auth" the match is at the space, so
  // 3 + 2 characters on stands the "a".
  at += name.size() + 2;
  // A quoted value runs to the next quote, so commas and spaces inside it are kept, as in
  // opaque="a b,c".
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  // An unquoted value ends at a comma or space. For the last parameter of the line nothing is
  // found, and the huge count that results is cut by substr at the end of the string.
  return line.substr(at, line.find_first_of(", ", at) - at);
}

// RFC 2617 3.2.2, computed here from the header's own fields.
std::string ExpectedResponse(const std::string& credentials, const std::string& password,
                             const std::string& method = "REGISTER") {
  // Only the password and the method come from the test; user, realm, uri, nonce and the rest are
  // read from the credentials as sent. A field that was hashed in one form and written in another
  // therefore gives a different response.
  const std::string ha1 = Md5Hex(Param(credentials, "username") + ":" + Param(credentials, "realm") + ":" + password);
  const std::string ha2 = Md5Hex(method + ":" + Param(credentials, "uri"));
  // Without a qop in the answer the hash covers just ha1, nonce and ha2; nc and cnonce have no
  // part in it.
  if (Param(credentials, "qop").empty()) return Md5Hex(ha1 + ":" + Param(credentials, "nonce") + ":" + ha2);
  return Md5Hex(ha1 + ":" + Param(credentials, "nonce") + ":" + Param(credentials, "nc") + ":" +
                Param(credentials, "cnonce") + ":" + Param(credentials, "qop") + ":" + ha2);
}

// Puts the line directly before Content-Length, so with nested calls the inner line comes first in
// the message. The response must have a Content-Length header: without one, insert would throw on
// the position npos.
std::string WithHeader(std::string response, const std::string& line) {
  response.insert(response.find("Content-Length:"), line + "\r\n");
  return response;
}

// The peer socket of the base fixture plays the registrar. The line sends its first REGISTER on
// its own once started, so the tests begin by taking it with Register() and then answer with
// Challenge() or Ok().
class RegisterTest : public TransactionTest {
 protected:
  // Sets the line up before it starts, since the first REGISTER already uses these values. Derived
  // fixtures call this one first and then override single fields.
  void ConfigureUserAgent() override {
    ua_.domain = sip_StringSet("127.0.0.1", 9);
    ua_.registrarPort = peerPort_;
    ua_.password = sip_StringSet(kPassword, sizeof(kPassword) - 1);
    // Used when a 200 names no interval (refresh at 95 s), and as the longest wait between failed
    // attempts.
    ua_.registrationExpiry = 100;
  }
  // Each call raises the counter first, so the nonces are n0nce1, n0nce2 and so on, and no
  // challenge repeats an earlier one. `params` is appended as it stands and has to begin with its
  // own comma. For a 407 both the status and the header name must be given.
  std::string Challenge(const std::string& request, const std::string& params = "",
                        const std::string& status = "401 Unauthorized", const std::string& header = "WWW-Authenticate") {
    return WithHeader(ResponseTo(request, status, "reg"),
                      header + ": Digest realm=\"morvane.test\", nonce=\"n0nce" + std::to_string(++nonces_) + "\"" +
                          params);
  }
  // `extra` is one complete header line; an empty one gives a 200 that grants no interval at all.
  std::string Ok(const std::string& request, const std::string& extra = "Expires: 20") {
    return extra.empty() ? ResponseTo(request, "200 OK", "reg") : WithHeader(ResponseTo(request, "200 OK", "reg"), extra);
  }
  // Advances the clock in 250 ms steps to the next datagram; its second.
  uint32_t NextSend(std::string& text) {
    // 4,000 steps of 250 ms are the 1,000 s named in the failure below. The peer is looked at
    // before the clock moves, so a datagram already waiting is reported at the present second.
    // Seconds count from the start of the test, not from this call, which is why later
    // expectations are sums.
    for (int step = 0; step < 4000; ++step) {
      text = PeerNothing();
      if (!text.empty()) return Seconds(Elapsed());
      AdvanceClockAndRun(250);
    }
    // The test goes on after this failure with an empty text and second 0, so the checks that
    // follow in the caller fail too.
    ADD_FAILURE() << "nothing sent within 1,000 s";
    return 0;
  }
  // A REGISTER the peer receives now.
  std::string Register() {
    // A wrong or missing datagram is a non-fatal failure here, and the text is stored and returned
    // all the same.
    std::string text = PeerReceives();
    EXPECT_EQ(StartLine(text).rfind("REGISTER ", 0), 0u) << text;
    all_.push_back(text);
    return text;
  }
  int nonces_ = 0;
  // The REGISTERs later searched for the password. Register() adds to it by itself; a text
  // obtained from NextSend() has to be pushed by the test.
  std::vector<std::string> all_;
};

// Follows one registration through its three requests: bare, with credentials, and the refresh.
// The clock stands still until NextSend(), so the grant falls on second 0 and the refresh on 95 %
// of 20 s, which is second 19.
TEST_F(RegisterTest, ChallengeAnsweredThenRefreshAt19SecondsWithSameCallIdNextCSeqAndSameRinstance) {
  const std::string first = Register();
  EXPECT_EQ(StartLine(first), "REGISTER sip:127.0.0.1:" + std::to_string(peerPort_) + " SIP/2.0");
  // Before a challenge there is no nonce to answer, so the first request must go out bare.
  EXPECT_EQ(HeaderOf(first, "Authorization"), "");
  EXPECT_EQ(HeaderOf(first, "CSeq"), "1 REGISTER");
  const std::string contact = HeaderOf(first, "Contact");
  EXPECT_NE(contact.find("sip:line@127.0.0.1:" + std::to_string(port_)), std::string::npos) << contact;
  EXPECT_NE(contact.find(";rinstance="), std::string::npos) << contact;
  EXPECT_EQ(HeaderOf(first, "Expires"), "");
  EXPECT_NE(HeaderOf(first, "From").find(";tag="), std::string::npos);

  // Offers two protection levels in one quoted list. The answer has to name one of them, "auth",
  // and not copy the list.
  PeerSends(Challenge(first, ", qop=\"auth,auth-int\", opaque=\"0paque\", algorithm=MD5"));
  const std::string second = Register();
  const std::string credentials = HeaderOf(second, "Authorization");
  EXPECT_EQ(credentials.rfind("Digest ", 0), 0u) << credentials;
  EXPECT_EQ(Param(credentials, "username"), "line");
  EXPECT_EQ(Param(credentials, "uri"), "sip:127.0.0.1:" + std::to_string(peerPort_));
  EXPECT_EQ(Param(credentials, "qop"), "auth");
  // The nonce is used for the first time, hence count 1, written as eight digits.
  EXPECT_EQ(Param(credentials, "nc"), "00000001");
  EXPECT_FALSE(Param(credentials, "cnonce").empty());
  EXPECT_EQ(Param(credentials, "opaque"), "0paque");
  EXPECT_EQ(Param(credentials, "response"), ExpectedResponse(credentials, kPassword)) << credentials;
  EXPECT_EQ(HeaderOf(second, "CSeq"), "2 REGISTER");
  EXPECT_EQ(HeaderOf(second, "Call-ID"), HeaderOf(first, "Call-ID"));
  // Comparing the whole header also covers the rinstance, by which the registrar's binding is
  // replaced and not doubled.
  EXPECT_EQ(HeaderOf(second, "Contact"), contact);

  PeerSends(Ok(second));
  EXPECT_EQ(ua_.registrationState, kSipRegistered);
  std::string refresh;
  EXPECT_EQ(NextSend(refresh), 19u);
  EXPECT_EQ(HeaderOf(refresh, "CSeq"), "3 REGISTER");
  EXPECT_EQ(HeaderOf(refresh, "Call-ID"), HeaderOf(first, "Call-ID"));
  EXPECT_EQ(HeaderOf(refresh, "Contact"), contact);
  // The refresh starts bare again: it does not reuse the nonce answered before, so a registrar may
  // challenge it anew.
  EXPECT_EQ(HeaderOf(refresh, "Authorization"), "");
  for (const std::string& text : all_) EXPECT_EQ(text.find(kPassword), std::string::npos);
}

// Every attempt is one bare REGISTER and one with credentials, both refused. The second challenge
// carries a new nonce, yet must not be answered, or a wrong password would make the two sides
// exchange messages without end.
TEST_F(RegisterTest, RefusedCredentialsCostOneAttemptPerBackOffStep) {
  // Back-off 30 s, 60 s, then the 100 s expiry: attempts at 0, 30, 90, 190.
  std::vector<uint32_t> attempts = {0};
  std::string request = Register();
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      // Attempt 0 was already taken by Register() above; the later ones are awaited on the clock,
      // which yields their second as well.
      attempts.push_back(NextSend(request));
      all_.push_back(request);
      EXPECT_EQ(HeaderOf(request, "Authorization"), "") << "attempt " << attempt;
    }
    PeerSends(Challenge(request));
    const std::string withCredentials = Register();
    EXPECT_NE(HeaderOf(withCredentials, "Authorization"), "");
    // This challenge ends the attempt: the line falls back to not registered and only the back-off
    // timer brings the next request.
    PeerSends(Challenge(withCredentials));
    EXPECT_EQ(PeerNothing(), "") << "a second answer within one attempt";
    EXPECT_EQ(ua_.registrationState, kSipNotRegistered);
  }
  EXPECT_EQ(attempts, (std::vector<uint32_t>{0, 30, 90, 190}));
  for (const std::string& text : all_) EXPECT_EQ(text.find(kPassword), std::string::npos);
}

TEST_F(RegisterTest, UnansweredRegisterIsRetriedAfterItsLocal408) {
  Register();
  // The gaps between retransmissions are 1, 2 and then 4 s each, and the first sending is missing
  // from the list because Register() took it. The second attempt starts at 32 + 30 = 62 and
  // repeats the pattern: 63, 65, 69.
  const std::vector<uint32_t> seconds = SendSeconds(70000);
  // Retransmissions until the local 408 at 32 s, then the next attempt 30 s later.
  EXPECT_EQ(seconds, (std::vector<uint32_t>{1, 3, 7, 11, 15, 19, 23, 27, 31, 62, 63, 65, 69}));
  // Nine retransmissions fill the places 0 to 8, so place 9 is the new attempt. Retransmissions
  // repeat their request unchanged; only a new request takes the next CSeq.
  EXPECT_EQ(HeaderOf(sent_.at(9), "CSeq"), "2 REGISTER");
}

// 95 % of 0 s is 0, so treating this grant like others would send REGISTER after REGISTER with no
// pause. It waits for the first back-off step of 30 s instead.
TEST_F(RegisterTest, GrantOfZeroSecondsDoesNotRegisterAgainAtOnce) {
  PeerSends(Ok(Register(), "Expires: 0"));
  EXPECT_EQ(SendSeconds(29000), std::vector<uint32_t>{});
  EXPECT_EQ(SendSeconds(31000), std::vector<uint32_t>{30});
}

// A 200 lists all bindings of the address, also those of other devices, so the line must find its
// own by its Contact before it reads an interval.
TEST_F(RegisterTest, IntervalIsThatOfOurOwnBindingElseTheConfiguredExpiry) {
  const std::string request = Register();
  const std::string ours = HeaderOf(request, "Contact");
  // Were this binding's 3,600 s taken, the refresh would come at 3,420 s, beyond what NextSend()
  // waits for.
  const std::string other = "Contact: <sip:line@192.0.2.9:5060>;expires=3600";
  // Our binding listed second with 600 s: the refresh comes at 570 s.
  PeerSends(WithHeader(WithHeader(ResponseTo(request, "200 OK", "reg"), other), "Contact: " + ours + ";expires=600"));
  std::string refresh;
  EXPECT_EQ(NextSend(refresh), 570u) << refresh;
  // No interval at all: the line's 100 s, refreshed at 95 s.
  PeerSends(Ok(refresh, ""));
  std::string next;
  // 95 s are 95 % of the configured 100 s, counted from the refresh at second 570.
  EXPECT_EQ(NextSend(next), 570u + 95u);
}

// Stop and start act on the same user agent, which carries its rinstance, Call-ID and CSeq across.
// The CSeq must go on from 1 to 2, because under one Call-ID a registrar expects it to rise.
TEST_F(RegisterTest, RinstanceAndCallIdSurviveARestart) {
  const std::string before = Register();
  sip_UserAgentStop(&ua_);
  ASSERT_TRUE(sip_UserAgentStart(&ua_));
  const std::string after = Register();
  EXPECT_EQ(HeaderOf(after, "Contact"), HeaderOf(before, "Contact"));
  EXPECT_EQ(HeaderOf(after, "Call-ID"), HeaderOf(before, "Call-ID"));
  EXPECT_EQ(HeaderOf(after, "CSeq"), "2 REGISTER");
  // The stopped line's transaction no longer answers to it.
  PeerSends(Ok(before));
  // The new REGISTER is still unanswered, so a 200 for the old one must not count as its grant.
  EXPECT_EQ(ua_.registrationState, kSipNotRegistered);
}

// Calls sip_DigestResponse directly with parsed messages, with no traffic: it reads the challenge
// and adds credentials to the request. The table covers forms a raw registrar test would need many
// runs for.
TEST_F(RegisterTest, DigestAnswerFollowsWhatTheChallengeOffers) {
  // Ends after CSeq without the blank line, so that each row can append its own challenge header
  // and Content-Length.
  const std::string head = "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKd\r\n"
                           "From: <sip:line@x>;tag=1\r\nTo: <sip:line@x>;tag=2\r\nCall-ID: d\r\nCSeq: 1 REGISTER\r\n";
  struct Case {
    std::string challenge;
    bool answered;
    std::string row;  // the credentials' header
    std::string qop;
    std::string opaque;
  };
  // Header and hash must use the same nonce: if a copy for either of them were cut, the recomputed
  // response would differ.
  const std::string longNonce(300, 'n');
  // The rows vary one thing each: qop missing, in capitals (answered in lower case), or without
  // "auth"; opaque empty or with a comma inside; a long nonce; the proxy's header pair; and, last,
  // a scheme and a header that must be left unanswered.
  const Case cases[] = {
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", true, "Authorization", "", ""},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"AUTH\"", true, "Authorization", "auth", ""},
      // auth-int alone is not offered to us: the RFC 2069 form.
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", true, "Authorization", "", ""},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", opaque=\"\"", true, "Authorization", "", ""},
      {"WWW-Authenticate: Digest realm=\"r\", opaque=\"a b,c\", nonce=\"n\"", true, "Authorization", "", "a b,c"},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"" + longNonce + "\", qop=\"auth\"", true, "Authorization",
       "auth", ""},
      {"Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\", qop=\"auth\"", true, "Proxy-Authorization", "auth",
       ""},
      {"WWW-Authenticate: Basic realm=\"r\"", false, "", "", ""},
      {"X-Other: Digest realm=\"r\", nonce=\"n\"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    sip_Message* challenge = Parsed(head + c.challenge + "\r\nContent-Length: 0\r\n\r\n");
    sip_Message* request = Parsed(
        "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKr\r\nFrom: <sip:line@x>;tag=1\r\n"
        "To: <sip:line@x>\r\nCall-ID: d\r\nCSeq: 2 REGISTER\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(challenge && request) << c.challenge;
    EXPECT_EQ(sip_DigestResponse(&ua_, request, challenge), c.answered) << c.challenge;
    // A challenge that is not answered must leave the request untouched, not with half-made
    // credentials.
    if (!c.answered) {
      EXPECT_EQ(request->credentials, nullptr) << c.challenge;
      continue;
    }
    char text[kSipSendBufferSize];
    ASSERT_NE(sip_MessageBuild(request, text, sizeof(text), false), nullptr) << c.challenge;
    const std::string line = HeaderOf(text, c.row);
    // Param() returns "" for a parameter that is missing as well as for an empty one, so the rows
    // that expect "" accept both.
    EXPECT_EQ(Param(line, "qop"), c.qop) << line;
    EXPECT_EQ(Param(line, "opaque"), c.opaque) << line;
    EXPECT_EQ(Param(line, "response"), ExpectedResponse(line, kPassword)) << line;
  }
}

// The registrar's name is never resolved: requests go to the outbound proxy, which is the test's
// peer. It answers first as registrar and then as proxy.
class LongDomainRegisterTest : public RegisterTest {
 protected:
  void ConfigureUserAgent() override {
    RegisterTest::ConfigureUserAgent();
    ua_.domain = sip_StringSet(kDomain, sizeof(kDomain) - 1);
    // The default port is not written into the Request-URI, so the expected uri is just "sip:" and
    // the domain.
    ua_.registrarPort = 5060;
    ua_.outboundProxyHost = sip_StringSet("127.0.0.1", 9);
    ua_.outboundProxyPort = peerPort_;
    ua_.proxyUserName = sip_StringSet("proxy-account", 13);
    ua_.proxyPassword = sip_StringSet("proxy-pw", 8);
  }
  static constexpr char kDomain[] = "registrar.with-a-name-well-beyond-sixty-three-characters.example.org";
};

TEST_F(LongDomainRegisterTest, LongRequestUriIsAnsweredWholeAndA407UsesTheProxyAccount) {
  const std::string first = Register();
  PeerSends(Challenge(first));
  const std::string answered = Register();
  const std::string credentials = HeaderOf(answered, "Authorization");
  const std::string uri = std::string("sip:") + kDomain;
  // Guards the premise of the test: should someone shorten kDomain, it would no longer reach past
  // 63 characters. It now has 68, and 72 with "sip:".
  ASSERT_GT(uri.size(), 63u);
  EXPECT_EQ(Param(credentials, "uri"), uri);
  EXPECT_EQ(Param(credentials, "qop"), "");  // not offered: the RFC 2069 form
  EXPECT_EQ(Param(credentials, "response"), ExpectedResponse(credentials, kPassword));
  PeerSends(Ok(answered));
  // The refresh meets the proxy's challenge.
  SendSeconds(20000);
  // The 20 s granted above bring one refresh at 19 s, and that is the request the proxy
  // challenges.
  ASSERT_EQ(sent_.size(), 1u);
  PeerSends(Challenge(sent_[0], "", "407 Proxy Authentication Required", "Proxy-Authenticate"));
  const std::string proxied = Register();
  const std::string proxyCredentials = HeaderOf(proxied, "Proxy-Authorization");
  EXPECT_EQ(Param(proxyCredentials, "username"), "proxy-account");
  EXPECT_EQ(Param(proxyCredentials, "response"), ExpectedResponse(proxyCredentials, "proxy-pw"));
  // The registrar's challenge belonged to the earlier attempt; its credentials must not travel
  // along with the proxy's.
  EXPECT_EQ(HeaderOf(proxied, "Authorization"), "");
}

class StunRegisterTest : public RegisterTest {
 protected:
  void ConfigureUserAgent() override {
    RegisterTest::ConfigureUserAgent();
    // The test's own socket plays the STUN server. It exists before the line starts, so the line's
    // query finds it open and waits there until the test reads it.
    stun_ = sip_test::RawSocket(SOCK_DGRAM, &stunPort_);
    ua_.stunServer = sip_StringSet("127.0.0.1", 9);
    ua_.stunPort = stunPort_;
  }
  void TearDown() override {
    RegisterTest::TearDown();
    if (stun_ >= 0) ::close(stun_);
  }
  int stun_ = -1;
  uint16_t stunPort_ = 0;
};

TEST_F(StunRegisterTest, ContactNamesTheMappedAddressAndRegisteringWaitsForIt) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  uint8_t request[64];
  pollfd p{stun_, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  // `from` receives the line's address, to which the answer is sent back. The 28 bytes are the
  // 20-byte STUN header and 8 bytes behind it.
  ASSERT_EQ(::recvfrom(stun_, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 28);
  EXPECT_EQ(PeerNothing(), "");  // no REGISTER before the answer
  // A Binding Response mapping us to 192.0.2.7:4242.
  std::vector<uint8_t> answer = {0x01, 0x01, 0x00, 0x0C};
  // Bytes 4 to 19 are the request's transaction ID; the answer must repeat them to be matched. The
  // length 0x000C in front is the 12 bytes of the attribute that follows.
  answer.insert(answer.end(), request + 4, request + 20);
  // MAPPED-ADDRESS with 8 bytes of value: family 1 for IPv4, port 0x1092 = 4242, then the four
  // address bytes.
  const std::vector<uint8_t> mapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x10, 0x92, 192, 0, 2, 7};
  answer.insert(answer.end(), mapped.begin(), mapped.end());
  // Read before sending: a count taken afterwards could already include the answer, and the wait
  // would then be for a dispatch that never comes.
  const uint64_t before = platform::tdi::DispatchCount();
  ASSERT_EQ(::sendto(stun_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength),
            ssize_t(answer.size()));
  ASSERT_TRUE(platform::tdi::WaitForDispatches(before + 1));
  RunWorkerUntilIdle();
  const std::string text = Register();
  EXPECT_NE(HeaderOf(text, "Contact").find("sip:line@192.0.2.7:4242"), std::string::npos) << text;
}

// ---- The registrar found by DNS ----

// dnsmasq on 127.0.0.2 names the registrar of "morvane.test" by SRV only.
class DnsRegisterTest : public RegisterTest {
 protected:
  void SetUp() override {
    // Checked before the base set-up, so a skipped test has started no line; TearDown() leaves out
    // the base's part to match.
    if (std::system("command -v dnsmasq >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "dnsmasq is not installed: scripts/setup installs dnsmasq-base";
    RegisterTest::SetUp();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The server process is reaped by now and the line is taken down next; the directory goes
    // last, when nobody reads the configuration any more.
    sip_DnsStop();
    if (!IsSkipped()) RegisterTest::TearDown();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void ConfigureUserAgent() override {
    RegisterTest::ConfigureUserAgent();
    ua_.domain = sip_StringSet("morvane.test", 12);
    ua_.registrarPort = kSipDefaultPort;
    char dir[] = "/tmp/morvane-dnsmasq-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const uint16_t dnsPort = FreePortOn2();
    // The SRV record gives target, port, priority and weight; the domain itself has no address
    // record, so only the way over SRV leads to the peer. The temporary stream closes at the end
    // of the statement, which puts the file on disk before the fork.
    std::ofstream(dir_ + "/dnsmasq.conf")
        << "no-resolv\nno-hosts\nno-poll\nbind-interfaces\nlisten-address=127.0.0.2\nport=" << dnsPort << "\n"
        << "srv-host=_sip._udp.morvane.test,registrar.morvane.test," << peerPort_ << ",10,0\n"
        << "host-record=registrar.morvane.test,127.0.0.1\n";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string conf = "--conf-file=" + dir_ + "/dnsmasq.conf";
      ::execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", conf.c_str(), "--user=root", "--pid-file=",
               static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit ends the child without running the test program's exit
      // handlers a second time.
      _exit(127);
    }
    // Listening once its port is bound.
    for (int i = 0; i < 2000 && !Bound(dnsPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(Bound(dnsPort));
    // The resolver and its server must be in place before the line starts, because its first
    // REGISTER already needs the look-up.
    ASSERT_TRUE(sip_DnsStart());
    sip_Address server = sip_test::LoopbackAddress(dnsPort, 2);
    sip_DnsAddServer(&server);
  }
  // The DNS server binds it after the pick; reserved so no test beside
  // this one picks it meanwhile.
  static uint16_t FreePortOn2() { return morvane::test_support::ReserveLoopbackPorts(1, false, 2); }
  // Probes by binding the port itself: a failed bind means it is taken, and a successful one is
  // given up at once so that dnsmasq can have it.
  static bool Bound(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s = sip_test::ToSockaddr(sip_test::LoopbackAddress(port, 2));
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) != 0;
    ::close(fd);
    return taken;
  }
  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(DnsRegisterTest, RegistrarIsFoundBySrvAndItsAdditionalAddress) {
  std::string text;
  // The DNS exchange runs over real sockets, so the loop polls in real time: the worker handles
  // what has arrived, then the peer is given a short chance to receive.
  for (int i = 0; i < 2000 && text.empty(); ++i) {
    RunWorkerUntilIdle();
    text = Receive(peer_, 1);
  }
  ASSERT_FALSE(text.empty()) << "no REGISTER reached the SRV target";
  // The look-up decides only where the datagram goes; the Request-URI keeps the domain and not the
  // SRV target.
  EXPECT_EQ(StartLine(text), "REGISTER sip:morvane.test SIP/2.0");
  EXPECT_NE(HeaderOf(text, "To").find("sip:line@morvane.test"), std::string::npos) << text;
}

// ---- Start and stop of the library ----

TEST(SipInitTest, UseCountKeepsTheLibraryUntilTheLastExit) {
  // No fixture here: the test owns the runtime and calls init and exit itself, with no worker
  // thread running beside it.
  ScopedDriverRuntime runtime(RuntimeOptions{.startMs = 1000, .heapDebug = 3, .startWorker = false});
  ASSERT_TRUE(TdiStartup());
  EXPECT_TRUE(sip_Init());
  EXPECT_TRUE(sip_Init());
  EXPECT_EQ(sip_InitCount(), 2);
  sip_Exit();
  EXPECT_EQ(sip_InitCount(), 1);
  // Left unreleased on purpose, so that the last exit has a block to return.
  sip_Message* m = sip_MessageCreate(nullptr);  // still running: a message can be made
  EXPECT_NE(m, nullptr);
  EXPECT_GT(sip_MemBlockCount(), 0u);
  sip_Exit();
  EXPECT_EQ(sip_InitCount(), 0);
  EXPECT_EQ(sip_MemBlockCount(), 0u);  // every block returned, the message with them
  // One exit too many must leave the count at 0 and not take it below, or the next init would not
  // count as the first.
  sip_Exit();
  EXPECT_EQ(sip_InitCount(), 0);
  RunWorkerUntilIdle();
  TdiTeardown();
}

}  // namespace
}  // namespace morvane
