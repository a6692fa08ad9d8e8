// ctest-labels: sipxfer sip voip
// The line's own registrar against a raw UDP peer on loopback, on the
// settable clock: the Digest challenge and the credentials it takes, the
// bindings with their lifetimes (the default, a contact's own, the
// wildcard), the bounds per line and per user, and the target look-up of
// the call set-up and of the transports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morvane/sip/sip_connection.h"
#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_digest.h"
#include "morvane/sip/sip_registrar.h"
#include "morvane/sip/sip_session.h"
#include "tests/sip/sip_transaction_env.h"

namespace morvane {
namespace {

using sip_test::HeaderOf;
using sip_test::StartLine;
using sip_test::ChallengeParam;
using sip_test::TransactionTest;

// The domain the line is registrar for, and at the same time the realm of its challenges.
constexpr char kDomain[] = "pbx.test";
constexpr char kPassword[] = "Se3ret-pw";

// Collects the values in the order of the message, which the tests compare with the order of
// binding. `at` stands on the line break before the header, and "\r\nContact: " is 11 characters
// long, hence the two elevens; searching from at + 2 finds the break that ends the value.
std::vector<std::string> ContactsOf(const std::string& text) {
  std::vector<std::string> contacts;
  for (size_t at = text.find("\r\nContact: "); at != std::string::npos; at = text.find("\r\nContact: ", at + 1))
    contacts.push_back(text.substr(at + 11, text.find("\r\n", at + 2) - at - 11));
  return contacts;
}

// How a REGISTER answers the challenge.
struct Credentials {
  // The defaults are the right answer, so a test changes just the field it is about. This is the
  // line's account name, not the user whose contact is registered: alice registers with the user
  // name "line".
  std::string user = "line";
  std::string password = kPassword;
  std::string realm = kDomain;
  std::string uri;  // empty: the Request-URI
  std::string nonce;  // empty: the challenge's
  // The nonce count; a nonce that is used again needs a higher one.
  uint32_t count = 1;
  bool qop = true;
};

// The call layer of the tests: it records how its calls end.
struct TestCall final : sip_CallUser {
  // Set by PlaceCall() together with a reference of the test's own, which TearDown() gives back.
  sip_Connection* connection = nullptr;
  std::vector<std::string> events;
  void OnConnectInd(sip_Connection*, sip_Message*) override { events.push_back("connect"); }
  void OnInfoInd(sip_Message*, uint32_t) override {}
  // The text tells how the call ended: "disconnect 486" for a response with that status,
  // "disconnect request" when a request is handed up, and plain "disconnect" without a message.
  // Tests of calls that find no contact expect the second form.
  void OnDisconnectInd(sip_Message* m) override {
    std::string what = "disconnect";
    if (m && m->kind == kSipResponse) what += " " + std::to_string(m->start.statusCode);
    if (m && m->kind == kSipRequest) what += " request";
    events.push_back(what);
  }
};

// Here the line is the registrar and the peer the phone. REGISTERs are written as raw text, while
// calls are placed through the connection layer, so both the filling of the table and its use for
// look-ups are exercised.
class RegistrarTest : public TransactionTest {
 protected:
  void ConfigureUserAgent() override {
    ua_.localDomain = sip_StringSet(kDomain, sizeof kDomain - 1);
    ua_.password = sip_StringSet(kPassword, sizeof kPassword - 1);
    // Spreads the RTP ranges of test processes that run side by side. Process 12345 gets 345 * 4 +
    // 44000 = 45380 as its low port and 45580 as its high one; the factor 4 keeps the low port
    // even.
    ua_.rtpPortLow = ua_.rtpPortNext = 44000 + uint32_t(getpid() % 2000) * 4;
    ua_.rtpPortHigh = ua_.rtpPortLow + 200;
  }
  void SetUp() override {
    TransactionTest::SetUp();
    // The base comes up first and goes down last; TearDown() exits the two modules in the reverse
    // order.
    sip_ConnectionModuleInit();
    sip_SessionModuleInit();
  }
  void TearDown() override {
    // The calls' transactions run out on the settable clock, their users
    // still listening.
    AdvanceClockAndRun(40000);
    for (auto& call : calls_)
      if (call->connection) sip_ConnectionRelease(call->connection);
    // A connection points to its TestCall as its user, so the calls may be destroyed only after
    // the connections have been released.
    calls_.clear();
    sip_SessionModuleExit();
    sip_ConnectionModuleExit();
    TransactionTest::TearDown();
  }
  void Dispatched(sip_Message* m) override { sip_SessionDispatch(m); }

  std::string PeerAt() const { return "127.0.0.1:" + std::to_string(peerPort_); }
  // Always writes the port, even 5060. A contact without a port has to be spelled out by the test.
  std::string ContactUri(const std::string& user, uint16_t port) const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(port);
  }

  // A REGISTER of `user` in `domain` from the peer; `headers` are its
  // Contact, Expires and credential lines.
  std::string RegisterText(const std::string& user, const std::string& headers, const std::string& domain = kDomain) {
    // One counter feeds both CSeq and branch. Each text is thus a new transaction, and the CSeq
    // rises under the Call-ID, which stays the same for a user. A text sent twice would be a
    // retransmission instead.
    const int cseq = ++cseq_;
    return "REGISTER sip:" + domain + " SIP/2.0\r\nVia: SIP/2.0/UDP " + PeerAt() + ";branch=z9hG4bKreg" +
           std::to_string(cseq) + "\r\nFrom: <sip:" + user + "@" + domain + ">;tag=r" + user +
           "\r\nTo: <sip:" + user + "@" + domain + ">\r\nCall-ID: reg-" + user + "\r\nCSeq: " +
           std::to_string(cseq) + " REGISTER\r\nMax-Forwards: 70\r\n" + headers + "Content-Length: 0\r\n\r\n";
  }
  // The line's answer to a request text from the peer.
  std::string Exchange(const std::string& text) {
    // Passes over a provisional 100 and returns the first other message, or "" once the peer
    // receives nothing more.
    PeerSends(text);
    for (std::string got = PeerReceives(); !got.empty(); got = PeerReceives())
      if (StartLine(got) != "SIP/2.0 100 Trying") return got;
    return "";
  }
  std::string Authorization(const std::string& challenge, const Credentials& c, const std::string& domain = kDomain) {
    // Takes the nonce from the challenge unless the case brings its own, so a test can answer with
    // one that was never issued.
    const std::string nonce = c.nonce.empty() ? ChallengeParam(HeaderOf(challenge, "WWW-Authenticate"), "nonce") : c.nonce;
    const std::string uri = c.uri.empty() ? "sip:" + domain : c.uri;
    char nc[9];
    // Eight digits and the terminator; the same text goes into the header below, while the hash
    // input takes the number.
    sip_DigestNonceCount(c.count, nc);
    sip_DigestInput in{};
    in.user = sip_StringSet(c.user.data(), c.user.size());
    in.realm = sip_StringSet(c.realm.data(), c.realm.size());
    in.password = sip_StringSet(c.password.data(), c.password.size());
    in.method = sip_StringSet("REGISTER", 8);
    in.uri = sip_StringSet(uri.data(), uri.size());
    in.nonce = sip_StringSet(nonce.data(), nonce.size());
    // Without qop these three fields stay zero from the initialisation and the header names none
    // of them, which gives the older form of the response.
    if (c.qop) {
      in.qop = sip_StringSet("auth", 4);
      in.cnonce = sip_StringSet("c0ffee", 6);
      in.nonceCount = c.count;
    }
    char response[33];
    sip_DigestResponse(&in, response);
    // The header is written from the same values that were hashed. A case with a wrong realm or
    // user is therefore consistent in itself, and is refused for that value and not for a broken
    // hash.
    std::string line = "Authorization: Digest username=\"" + c.user + "\", realm=\"" + c.realm + "\", nonce=\"" +
                       nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\", algorithm=MD5";
    if (c.qop) line += std::string(", qop=auth, cnonce=\"c0ffee\", nc=") + nc;
    return line + "\r\n";
  }
  // The whole exchange: REGISTER, 401, REGISTER with credentials; the
  // final answer.
  std::string Register(const std::string& user, const std::string& headers, const Credentials& c = {},
                       const std::string& domain = kDomain) {
    // Anything but a 401 is returned as the final answer, so a refusal before the challenge
    // reaches the caller. The second request repeats the headers with credentials added and has
    // the next CSeq.
    const std::string challenge = Exchange(RegisterText(user, headers, domain));
    if (StartLine(challenge) != "SIP/2.0 401 Unauthorized") return challenge;
    return Exchange(RegisterText(user, headers + Authorization(challenge, c, domain), domain));
  }
  // `extra` follows the closing bracket and so becomes a parameter of the contact, as in
  // ";expires=60"; a header line does not belong here.
  std::string Bind(const std::string& user, uint16_t port, const std::string& extra = "") {
    return Register(user, "Contact: <" + ContactUri(user, port) + ">" + extra + "\r\n");
  }
  // Reads the line's table directly, without a REGISTER that could change it.
  uint32_t Bound(const std::string& user) {
    return sip_RegistrarContactCount(&ua_, sip_StringSet(user.data(), user.size()));
  }

  // A call placed by the call layer to `target`.
  TestCall* PlaceCall(const std::string& target) {
    // Builds the INVITE as a call layer would and hands it to a new outgoing connection. The
    // worker has run when this returns, so a call that ends at once already shows it in `events`.
    auto call = std::make_unique<TestCall>();
    call->connection = sip_ConnectionCreateOutgoing(&ua_);
    sip_ConnectionSetUser(call->connection, call.get());
    // The test's own reference: it keeps the connection valid for aborting and for TearDown() even
    // after the call has ended.
    sip_ConnectionAddRef(call->connection);
    sip_Message* invite = sip_MessageCreate(&ua_);
    // Held across the connect request and given back after it, so the message stays valid while
    // this function uses it.
    sip_ObjectAddRef(&invite->object);
    invite->from = sip_UserAgentNameAddr(invite, &ua_, sip_HeaderRow(kRowFrom));
    invite->to = sip_NameAddrCreate(&invite->pool, sip_HeaderRow(kRowTo));
    // Parsed from a copy in the message's pool, so the URI does not depend on the caller's string.
    const sip_String text = sip_PoolStrdup(&invite->pool, target.data(), target.size());
    sip_UriParse(&invite->to->address, &invite->pool, text.data, text.length);
    // At first the Request-URI is the address of record, as in To. The look-up later replaces it
    // by the contact, which InviteTarget() makes visible.
    sip_UriCopy(&invite->requestUri, &invite->pool, &invite->to->address);
    // Taken before the move, which empties `call`. The object itself stays where it is, so the
    // pointer given to the connection remains good.
    TestCall* raw = call.get();
    calls_.push_back(std::move(call));
    sip_ConnectionConnectReq(raw->connection, invite);
    sip_ObjectRelease(&invite->object);
    RunWorkerUntilIdle();
    return raw;
  }
  // The Request-URI of the next INVITE the peer gets ("" when none).
  std::string InviteTarget() {
    // Skips other datagrams until an INVITE comes. The URI lies between the 7 characters of
    // "INVITE " and the last space: in "INVITE sip:a SIP/2.0" that space is at 12, which leaves 5
    // characters, "sip:a".
    for (std::string got = PeerReceives(); !got.empty(); got = PeerReceives()) {
      const std::string line = StartLine(got);
      if (line.rfind("INVITE ", 0) == 0) return line.substr(7, line.rfind(' ') - 7);
    }
    return "";
  }

  int cseq_ = 0;
  std::vector<std::unique_ptr<TestCall>> calls_;
};

// ---- the challenge and the credentials --------------------------------------------

TEST_F(RegistrarTest, AChallengedRegisterWithTheLinesCredentialsBindsItsContactForTheDefaultTime) {
  const std::string contact = "Contact: <" + ContactUri("alice", 5090) + ">\r\n";
  const std::string challenge = Exchange(RegisterText("alice", contact));
  ASSERT_EQ(StartLine(challenge), "SIP/2.0 401 Unauthorized") << challenge;
  const std::string offer = HeaderOf(challenge, "WWW-Authenticate");
  EXPECT_EQ(offer.rfind("Digest ", 0), 0u) << offer;
  EXPECT_EQ(ChallengeParam(offer, "realm"), kDomain);
  EXPECT_EQ(ChallengeParam(offer, "qop"), "auth");
  EXPECT_EQ(ChallengeParam(offer, "algorithm"), "MD5");
  const std::string nonce = ChallengeParam(offer, "nonce");
  EXPECT_EQ(nonce.size(), kSipRegistrarNonceLength);
  EXPECT_EQ(Bound("alice"), 0u) << "nothing is bound before the credentials";

  // Empty braces are the default Credentials, the right ones.
  const std::string ok = Exchange(RegisterText("alice", contact + Authorization(challenge, {})));
  ASSERT_EQ(StartLine(ok), "SIP/2.0 200 OK") << ok;
  // Neither the contact nor an Expires header names a time, so the binding gets the default of 120
  // s.
  EXPECT_EQ(ContactsOf(ok), std::vector<std::string>{"<" + ContactUri("alice", 5090) + ">;expires=120"});
  EXPECT_NE(HeaderOf(ok, "To").find(";tag="), std::string::npos) << ok;
  EXPECT_EQ(Bound("alice"), 1u);

  // Every challenge has a nonce of its own.
  const std::string again = Exchange(RegisterText("bob", contact));
  EXPECT_NE(ChallengeParam(HeaderOf(again, "WWW-Authenticate"), "nonce"), nonce);
  EXPECT_FALSE(RunCarries(kPassword)) << "the password never travels";
  ExpectCleanSipDecode();
}

TEST_F(RegistrarTest, CredentialsOtherThanTheLinesAreRefusedAndBindNothing) {
  const std::string contact = "Contact: <" + ContactUri("alice", 5090) + ">\r\n";
  struct Case {
    const char* name;
    Credentials credentials;
    const char* status;
  };
  // From here on each set starts from the right defaults and differs in one field, so the status
  // in the table can be put down to that field.
  Credentials wrongPassword;
  wrongPassword.password = "guess";
  Credentials wrongUser;
  // A user of the domain is not an account: only the line's own user name is accepted, even when
  // alice registers herself.
  wrongUser.user = "alice";
  Credentials wrongRealm;
  wrongRealm.realm = "other.test";
  Credentials wrongUri;
  wrongUri.uri = "sip:elsewhere.test";
  Credentials unknownNonce;
  // Has the length of a real nonce, so it is turned down for being unknown and not for its form.
  // It gets a 401 and not a 403, as the client may simply hold an old one.
  unknownNonce.nonce = std::string(kSipRegistrarNonceLength, 'a');
  Credentials noQop;
  noQop.qop = false;
  // A proxy may have rewritten the Request-URI: the line's own address
  // names this registrar as well (SIPp answers with it).
  Credentials ownAddress;
  ownAddress.uri = "sip:127.0.0.1:" + std::to_string(port_);
  // The two accepted rows stand last and have to stay there: they bind alice, and the refused rows
  // expect to find her without a binding.
  const Case cases[] = {
      {"wrong password", wrongPassword, "SIP/2.0 403 Forbidden"},
      {"another user", wrongUser, "SIP/2.0 403 Forbidden"},
      {"another realm", wrongRealm, "SIP/2.0 403 Forbidden"},
      {"a uri that is not the request's", wrongUri, "SIP/2.0 400 Bad Request"},
      {"a nonce we never gave", unknownNonce, "SIP/2.0 401 Unauthorized"},
      {"the right ones without qop", noQop, "SIP/2.0 200 OK"},
      {"the right ones for the line's own address", ownAddress, "SIP/2.0 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh challenge for every row, so that count 1 is right each time and no row is refused as
    // a replay of the one before.
    const std::string challenge = Exchange(RegisterText("alice", contact));
    const std::string answer = Exchange(RegisterText("alice", contact + Authorization(challenge, c.credentials)));
    EXPECT_EQ(StartLine(answer), c.status) << answer;
    if (std::string(c.status) != "SIP/2.0 200 OK") {
      EXPECT_EQ(Bound("alice"), 0u);
    }
  }
  // A nonce that is not ours is answered with a fresh one, marked stale.
  const std::string challenge = Exchange(RegisterText("alice", contact));
  const std::string stale = Exchange(RegisterText("alice", contact + Authorization(challenge, unknownNonce)));
  EXPECT_EQ(ChallengeParam(HeaderOf(stale, "WWW-Authenticate"), "stale"), "true") << stale;
}

TEST_F(RegistrarTest, HostileRegistersAreRefusedWithoutBinding) {
  const std::string contact = "Contact: <" + ContactUri("alice", 5090) + ">\r\n";
  // The nonce in the rows is a real one from this challenge, so a refusal comes from the defect
  // the row names.
  const std::string challenge = Exchange(RegisterText("alice", contact));
  const std::string nonce = ChallengeParam(HeaderOf(challenge, "WWW-Authenticate"), "nonce");
  const struct {
    const char* name;
    std::string headers;
    const char* status;
  } cases[] = {
      {"another domain", contact, "SIP/2.0 403 Forbidden"},
      {"an Authorization of another scheme", contact + "Authorization: Basic bGluZTpTZTNyZXQ=\r\n",
       "SIP/2.0 400 Bad Request"},
      {"a quoted value with an escape",
       contact + "Authorization: Digest username=\"li\\ne\", realm=\"pbx.test\", nonce=\"" + nonce +
           "\", uri=\"sip:pbx.test\", response=\"00000000000000000000000000000000\"\r\n",
       "SIP/2.0 400 Bad Request"},
      {"a parameter given twice",
       contact + "Authorization: Digest username=\"line\", username=\"line\", realm=\"pbx.test\", nonce=\"" + nonce +
           "\", uri=\"sip:pbx.test\", response=\"00000000000000000000000000000000\"\r\n",
       "SIP/2.0 400 Bad Request"},
      {"no response", contact + "Authorization: Digest username=\"line\", realm=\"pbx.test\", nonce=\"" + nonce +
                          "\", uri=\"sip:pbx.test\"\r\n",
       "SIP/2.0 400 Bad Request"},
      {"a guessed response", contact + "Authorization: Digest username=\"line\", realm=\"pbx.test\", nonce=\"" + nonce +
                                 "\", uri=\"sip:pbx.test\", response=\"00000000000000000000000000000000\"\r\n",
       "SIP/2.0 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name selects the domain. Renaming that row would turn it into an ordinary
    // REGISTER, which is challenged.
    const std::string domain = std::string(c.name) == "another domain" ? "other.test" : kDomain;
    // A single exchange, not Register(): the first answer to these headers is what counts.
    const std::string answer = Exchange(RegisterText("alice", c.headers, domain));
    EXPECT_EQ(StartLine(answer), c.status) << answer;
    EXPECT_EQ(HeaderOf(answer, "WWW-Authenticate"), "") << "no challenge for a refusal";
    EXPECT_EQ(Bound("alice"), 0u);
  }
}

TEST_F(RegistrarTest, AnsweredChallengesCannotBeReplayedAndNoncesExpire) {
  const std::string contact = "Contact: <" + ContactUri("alice", 5090) + ">\r\n";
  const std::string challenge = Exchange(RegisterText("alice", contact));
  // Kept as text so that the same nonce, count and response can be sent twice, in requests that
  // are otherwise new.
  const std::string credentials = Authorization(challenge, {});
  ASSERT_EQ(StartLine(Exchange(RegisterText("alice", contact + credentials))), "SIP/2.0 200 OK");
  // The same nonce count again is a replay.
  EXPECT_EQ(StartLine(Exchange(RegisterText("alice", contact + credentials))), "SIP/2.0 403 Forbidden");
  // The nonce itself is still good after the refused replay; a higher count is enough to use it
  // again.
  Credentials next;
  next.count = 2;
  EXPECT_EQ(StartLine(Exchange(RegisterText("alice", contact + Authorization(challenge, next)))), "SIP/2.0 200 OK");
  // Past its lifetime the nonce is stale: a new challenge, nothing bound anew.
  AdvanceClockAndRun((kSipRegistrarNonceSeconds + 1) * 1000ull);
  // 3 would be the next valid count, so only the nonce's age can bring the 401.
  next.count = 3;
  const std::string late = Exchange(RegisterText("alice", contact + Authorization(challenge, next)));
  EXPECT_EQ(StartLine(late), "SIP/2.0 401 Unauthorized") << late;
  EXPECT_EQ(ChallengeParam(HeaderOf(late, "WWW-Authenticate"), "stale"), "true");
}

TEST_F(RegistrarTest, ALineWithoutAPasswordBindsNobody) {
  // Refused before any challenge: with no password there is nothing an answer could be checked
  // against.
  ua_.password = sip_StringEmpty();
  const std::string answer = Exchange(RegisterText("alice", "Contact: <" + ContactUri("alice", 5090) + ">\r\n"));
  EXPECT_EQ(StartLine(answer), "SIP/2.0 403 Forbidden") << answer;
}

// ---- the bindings --------------------------------------------------------------------

TEST_F(RegistrarTest, ContactsKeepTheirOwnExpiresAgeAndAreComparedWithTheirPort) {
  ASSERT_EQ(StartLine(Bind("alice", 5090, ";expires=60")), "SIP/2.0 200 OK");
  // The same address on another port is another phone; the default port
  // written out is the same contact as none written.
  const std::string two = Register(
      "alice", "Contact: <" + ContactUri("alice", 5091) + ">\r\nContact: <sip:alice@127.0.0.1>;expires=30\r\n");
  // Contacts are listed in the order in which they were bound. The clock has not moved, so the
  // first still shows its full 60 s, and the second has the default of 120 s.
  EXPECT_EQ(ContactsOf(two), (std::vector<std::string>{"<" + ContactUri("alice", 5090) + ">;expires=60",
                                                        "<" + ContactUri("alice", 5091) + ">;expires=120",
                                                        "<sip:alice@127.0.0.1>;expires=30"}))
      << two;
  // Updates the entry bound without a port: the count stays at three, the time becomes 40 s, and
  // the listed URI keeps its first spelling.
  const std::string same = Register("alice", "Contact: <sip:alice@127.0.0.1:5060>;expires=40\r\n");
  EXPECT_EQ(ContactsOf(same).size(), 3u) << same;
  EXPECT_NE(same.find("<sip:alice@127.0.0.1>;expires=40"), std::string::npos) << same;

  // The time since the last update comes off every contact; a REGISTER
  // without Contact lists what is left; an Expires above the limit is cut.
  AdvanceClockAndRun(45000);
  const std::string listed = Register("alice", "");
  // After 45 s, 60 leaves 15 and 120 leaves 75; the contact with 40 s has run out and is gone from
  // the list.
  EXPECT_EQ(ContactsOf(listed), (std::vector<std::string>{"<" + ContactUri("alice", 5090) + ">;expires=15",
                                                           "<" + ContactUri("alice", 5091) + ">;expires=75"}))
      << listed;
  // The contact has no time of its own, so the Expires header applies to it.
  const std::string capped = Register("alice", "Contact: <" + ContactUri("alice", 5091) + ">\r\nExpires: 999999\r\n");
  EXPECT_NE(capped.find(";expires=" + std::to_string(kSipRegistrarMaxExpires)), std::string::npos) << capped;
}

TEST_F(RegistrarTest, TheWildcardWithExpiresZeroEmptiesTheRecord) {
  ASSERT_EQ(StartLine(Bind("alice", 5090)), "SIP/2.0 200 OK");
  ASSERT_EQ(StartLine(Bind("alice", 5091)), "SIP/2.0 200 OK");
  ASSERT_EQ(Bound("alice"), 2u);
  // The wildcard stands for all contacts of the user, and the answer then lists none.
  const std::string cleared = Register("alice", "Contact: *\r\nExpires: 0\r\n");
  EXPECT_EQ(StartLine(cleared), "SIP/2.0 200 OK") << cleared;
  EXPECT_TRUE(ContactsOf(cleared).empty()) << cleared;
  EXPECT_EQ(Bound("alice"), 0u);
  // A call to the user now ends at once: nothing is sent.
  TestCall* call = PlaceCall("sip:alice@" + std::string(kDomain));
  // With no contact left the call layer hears of the end at once, without any wait for a
  // transaction to time out.
  EXPECT_EQ(call->events, std::vector<std::string>{"disconnect request"});
  EXPECT_EQ(PeerNothing(), "");
}

TEST_F(RegistrarTest, BindingsAreBoundedPerUserAndPerLine) {
  for (uint32_t i = 0; i < kSipRegistrarMaxContacts; ++i)
    ASSERT_EQ(StartLine(Bind("alice", uint16_t(6000 + i))), "SIP/2.0 200 OK") << i;
  // One contact beyond the bound is refused whole, and the ones already there keep their places.
  const std::string full = Bind("alice", 6100);
  EXPECT_EQ(StartLine(full), "SIP/2.0 503 Service Unavailable") << full;
  EXPECT_EQ(Bound("alice"), kSipRegistrarMaxContacts);
  // A contact that goes makes room for another.
  ASSERT_EQ(StartLine(Register("alice", "Contact: <" + ContactUri("alice", 6000) + ">;expires=0\r\n")),
            "SIP/2.0 200 OK");
  EXPECT_EQ(StartLine(Bind("alice", 6100)), "SIP/2.0 200 OK");

  // Starts at 1 because alice already holds one of the user places; the loop fills the rest.
  for (uint32_t i = 1; i < kSipRegistrarMaxUsers; ++i)
    ASSERT_EQ(StartLine(Bind("u" + std::to_string(i), 7000)), "SIP/2.0 200 OK") << i;
  const std::string crowded = Bind("late", 7000);
  EXPECT_EQ(StartLine(crowded), "SIP/2.0 503 Service Unavailable") << crowded;
  EXPECT_EQ(Bound("late"), 0u);
  // The users already bound still refresh.
  EXPECT_EQ(StartLine(Bind("u1", 7001)), "SIP/2.0 200 OK");
}

TEST_F(RegistrarTest, ARegisterFloodStaysWithinTheBounds) {
  // Many users and contacts, every one with a right answer, and as many
  // without credentials: the table never grows past its bounds.
  for (int i = 0; i < 3 * int(kSipRegistrarMaxUsers); ++i) {
    // There are twice as many names as places. In the last third of the rounds the names start
    // again at f0, so users already bound come back with new contacts.
    const std::string user = "f" + std::to_string(i % (2 * kSipRegistrarMaxUsers));
    std::string contacts;
    // i * 3 + k differs in every round, so a returning user brings three new ports and presses on
    // the bound per user, too.
    for (int k = 0; k < 3; ++k) contacts += "Contact: <" + ContactUri(user, uint16_t(8000 + i * 3 + k)) + ">\r\n";
    const std::string answer = Register(user, contacts);
    const std::string line = StartLine(answer);
    EXPECT_TRUE(line == "SIP/2.0 200 OK" || line == "SIP/2.0 503 Service Unavailable") << answer;
    Exchange(RegisterText(user, contacts));  // a challenge nobody answers
    EXPECT_LE(ContactsOf(answer).size(), kSipRegistrarMaxContacts);
  }
  uint32_t users = 0;
  for (uint32_t i = 0; i < 2 * kSipRegistrarMaxUsers; ++i) {
    const uint32_t n = Bound("f" + std::to_string(i));
    EXPECT_LE(n, kSipRegistrarMaxContacts);
    users += n > 0;
  }
  // Exactly full, not just within the bound: the clock is not moved, so no binding runs out and
  // frees a place.
  EXPECT_EQ(users, kSipRegistrarMaxUsers);
  EXPECT_EQ(ua_.registrar.users, kSipRegistrarMaxUsers);
}

// ---- the target look-up --------------------------------------------------------------

TEST_F(RegistrarTest, ACallToAUserOfTheDomainGoesToItsLastContactWithTimeLeft) {
  ASSERT_EQ(StartLine(Bind("alice", peerPort_, ";expires=100")), "SIP/2.0 200 OK");
  ASSERT_EQ(StartLine(Bind("alice", 5099, ";expires=10")), "SIP/2.0 200 OK");
  // The last contact in list order with time left: 5099 first.
  TestCall* first = PlaceCall("sip:alice@" + std::string(kDomain));
  EXPECT_EQ(PeerNothing(), "") << "the call went to the other contact";
  EXPECT_EQ(Bound("alice"), 2u);
  // Ends the first call before the clock moves on, so its INVITE does not run on beside the second
  // one.
  sip_ConnectionAbortReq(first->connection, 487);
  RunWorkerUntilIdle();
  // Once that one ran out, the peer's own.
  AdvanceClockAndRun(11000);
  // Empties the peer's socket of whatever has come so far, so that InviteTarget() sees only the
  // second call.
  while (!PeerNothing().empty()) {
  }
  PlaceCall("sip:alice@" + std::string(kDomain));
  // 11 s used up the 10 s of port 5099, while the peer's contact has 89 of its 100 s left and is
  // now the last with time.
  EXPECT_EQ(InviteTarget(), ContactUri("alice", peerPort_));
}

TEST_F(RegistrarTest, ACallToAContactWhoseTimeRanOutEndsAtOnceAndSendsNothing) {
  // The clock then moves by exactly these 5 s: a binding with 0 s left already counts as run out.
  ASSERT_EQ(StartLine(Bind("alice", peerPort_, ";expires=5")), "SIP/2.0 200 OK");
  AdvanceClockAndRun(5000);
  TestCall* call = PlaceCall("sip:alice@" + std::string(kDomain));
  EXPECT_EQ(call->events, std::vector<std::string>{"disconnect request"});
  EXPECT_EQ(PeerNothing(), "");
  // The record of a user goes with its last contact, which gives the place back under the bound of
  // users.
  EXPECT_EQ(ua_.registrar.users, 0u) << "the empty record is gone";
  // A user never bound, the same.
  EXPECT_EQ(PlaceCall("sip:nobody@" + std::string(kDomain))->events, std::vector<std::string>{"disconnect request"});
}

TEST_F(RegistrarTest, OtherRequestsToAUserOfTheDomainAreSentToItsContact) {
  ASSERT_EQ(StartLine(Bind("alice", peerPort_)), "SIP/2.0 200 OK");
  // The Request-URI names the domain, which no name server knows: only
  // the binding can bring the request to the peer, its URI unchanged.
  sip_Message* options = Request("OPTIONS", "", "sip:alice@" + std::string(kDomain));
  ASSERT_NE(options, nullptr);
  // Goes straight to the transaction layer, without a connection, so it is the transport's look-up
  // that finds the contact here.
  ASSERT_TRUE(sip_TransactionCreateClient(options, OnResponse, this));
  RunWorkerUntilIdle();
  const std::string got = PeerReceives();
  // Unlike an INVITE from the call layer, whose Request-URI becomes the contact, this request
  // keeps its URI, and only its destination is looked up.
  EXPECT_EQ(StartLine(got), "OPTIONS sip:alice@" + std::string(kDomain) + " SIP/2.0") << got;
}

}  // namespace
}  // namespace morvane
