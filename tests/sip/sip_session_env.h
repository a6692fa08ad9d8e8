// The calls fixture of the session tests: the user agent of the
// transaction tests with the session and connection modules, a test call
// layer that records what the connection tells it, and the peer's requests
// and answers as text.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morvane/sip/sip_connection.h"
#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_session.h"
#include "tests/sip/sip_transaction_env.h"

namespace morvane::sip_test {

// The call layer of the tests: it records what the connection tells it.
struct TestCall final : sip_CallUser {
  // Set when a call comes in or is placed. The call layer holds one reference to it, which
  // TearDown gives back; null means there is nothing to release.
  sip_Connection* connection = nullptr;
  // In the order of arrival, as in "incoming", "info 180", "connect", "disconnect BYE".
  std::vector<std::string> events;
  void OnConnectInd(sip_Connection*, sip_Message*) override { events.push_back("connect"); }
  void OnInfoInd(sip_Message*, uint32_t code) override { events.push_back("info " + std::to_string(code)); }
  void OnDisconnectInd(sip_Message* m) override {
    std::string what = "disconnect";
    // The cause is added only if there is a message: a 486 response gives "disconnect 486", a BYE
    // request "disconnect BYE", and null plain "disconnect".
    if (m && m->kind == kSipResponse) what += " " + std::to_string(m->start.statusCode);
    if (m && m->kind == kSipRequest) what += " " + sip_test::Str(sip_MethodText(&m->start.method));
    events.push_back(what);
  }
};

inline std::string Body(const std::string& text) {
  const size_t at = text.find("\r\n\r\n");
  return at == std::string::npos ? "" : text.substr(at + 4);
}

// The address goes into the c= line only; the o= line stays at 127.0.0.1. Lines in extra need
// their own CR LF.
inline std::string Sdp(const std::string& formats, const std::string& extra = "", const std::string& address = "127.0.0.1",
                int port = 40000) {
  return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP " + formats + "\r\n" + extra;
}

class SessionTest : public TransactionTest {
 protected:
  void ConfigureUserAgent() override {
    // For pid 12345, 12345 % 2000 is 345, times 4 is 1380, so the range is 43380 to 43580.
    ua_.rtpPortLow = ua_.rtpPortNext = 42000 + uint32_t(getpid() % 2000) * 4;
    ua_.rtpPortHigh = ua_.rtpPortLow + 200;
    ua_.incomingCall = Incoming;
  }
  void SetUp() override {
    TransactionTest::SetUp();
    // The connection module starts before the session module, and TearDown ends them in the
    // opposite order.
    sip_ConnectionModuleInit();
    sip_SessionModuleInit();
    self_ = this;
  }
  void TearDown() override {
    // The references of the call layer are given back while both modules still run.
    for (auto& call : calls_)
      if (call->connection) sip_ConnectionRelease(call->connection);
    sip_SessionModuleExit();
    sip_ConnectionModuleExit();
    self_ = nullptr;
    TransactionTest::TearDown();
  }
  void Dispatched(sip_Message* m) override { sip_SessionDispatch(m); }

  // A plain callback without a pointer to the fixture, hence the way through self_. The reference
  // taken here is the one TearDown releases.
  static void Incoming(sip_UserAgent*, sip_Connection* c, sip_Message*) {
    auto call = std::make_unique<TestCall>();
    call->connection = c;
    call->events.push_back("incoming");
    sip_ConnectionAddRef(c);
    sip_ConnectionSetUser(c, call.get());
    // Moving the pointer leaves the TestCall where it is, so the address given to the connection
    // stays valid as calls_ grows.
    self_->calls_.push_back(std::move(call));
  }

  // ---- The peer's messages ----
  std::string PeerUri() const { return "sip:peer@127.0.0.1:" + std::to_string(peerPort_); }
  // A request repeated with the same branch belongs to the same transaction, so a new request
  // needs a new one.
  std::string Via(const std::string& branch) const {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort_) + ";branch=z9hG4bK" + branch + "\r\n";
  }
  // An empty toTag makes a request outside a dialog. Content-Type is written only with a body,
  // Content-Length in every case; lines in extra need their own CR LF.
  std::string Request(const std::string& method, const std::string& branch, int cseq, const std::string& toTag,
                      const std::string& body = "", const std::string& extra = "",
                      const std::string& callId = "in-1", const std::string& fromTag = "p1") const {
    std::string text = method + " sip:line@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n" + Via(branch) +
                       "From: <sip:peer@127.0.0.1>;tag=" + fromTag + "\r\nTo: <sip:line@127.0.0.1>" +
                       (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
                       std::to_string(cseq) + " " + method + "\r\nContact: <" + PeerUri() +
                       ">\r\nMax-Forwards: 70\r\n" + extra;
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The peer's next message that is not a 100.
  std::string Next(int waitMs = 2000) {
    // Ends on an empty text, which means nothing came in time. The wait starts anew after each 100
    // that is skipped.
    for (;;) {
      std::string text = PeerReceives(waitMs);
      if (text.empty() || StartLine(text) != "SIP/2.0 100 Trying") return text;
    }
  }
  std::string ToTagOf(const std::string& response) {
    const std::string to = HeaderOf(response, "To");
    const size_t at = to.find(";tag=");
    // Takes all that follows ";tag=", so the tag has to be the last parameter.
    return at == std::string::npos ? "" : to.substr(at + 5);
  }

  // An incoming call offered to the call layer and answered; the tag of
  // our side.
  std::string AnsweredCall(const std::string& offer = Sdp("0 8")) {
    PeerSends(Request("INVITE", "inv1", 1, "", offer));
    EXPECT_EQ(calls_.size(), 1u);
    // The check above does not stop the test, so this keeps calls_[0] from being read in an empty
    // list. The count of one also means that this must be the test's first call.
    if (calls_.empty()) return "";
    sip_ConnectionAcceptReq(calls_[0]->connection);
    const std::string ok = Next();
    EXPECT_EQ(StartLine(ok), "SIP/2.0 200 OK");
    return ToTagOf(ok);
  }
  std::string ConnectedCall(const std::string& offer = Sdp("0 8")) {
    const std::string tag = AnsweredCall(offer);
    // The ACK for a 200 has the CSeq number of the INVITE but a branch of its own.
    PeerSends(Request("ACK", "ack1", 1, tag));
    return tag;
  }

  // An outgoing call placed by the call layer to the peer.
  TestCall* PlaceCall(const std::string& target = "") {
    auto call = std::make_unique<TestCall>();
    call->connection = sip_ConnectionCreateOutgoing(&ua_);
    sip_ConnectionSetUser(call->connection, call.get());
    sip_ConnectionAddRef(call->connection);  // the call layer's own
    sip_Message* invite = sip_MessageCreate(&ua_);
    // This extra reference keeps the invite valid until the release below, after the connection
    // has been given it.
    sip_ObjectAddRef(&invite->object);
    invite->from = sip_UserAgentNameAddr(invite, &ua_, sip_HeaderRow(kRowFrom));
    invite->to = sip_NameAddrCreate(&invite->pool, sip_HeaderRow(kRowTo));
    const std::string uri = target.empty() ? PeerUri() : target;
    // The URI's strings point into the text: it lives in the message.
    const sip_String text = sip_PoolStrdup(&invite->pool, uri.data(), uri.size());
    sip_UriParse(&invite->to->address, &invite->pool, text.data, text.length);
    // Replaces the user of any target by "peer". It comes before the copy, so the request URI and
    // the To address agree.
    invite->to->address.user = sip_PoolStrdup(&invite->pool, "peer", 4);
    sip_UriCopy(&invite->requestUri, &invite->pool, &invite->to->address);
    // Taken before the move, which leaves call empty.
    TestCall* raw = call.get();
    calls_.push_back(std::move(call));
    sip_ConnectionConnectReq(raw->connection, invite);
    sip_ObjectRelease(&invite->object);
    RunWorkerUntilIdle();
    return raw;
  }
  // The peer's response to a request text of ours.
  void Answer(const std::string& request, const std::string& status, const std::string& toTag = "u1",
              const std::string& body = "", const std::string& extra = "") {
    std::string r = "SIP/2.0 " + status + "\r\n";
    // Copies every Via in its order, as a response must. The 7 is the length of CR LF and "Via: ",
    // and the search from at + 2 finds the end of that line rather than its start.
    for (size_t at = request.find("\r\nVia: "); at != std::string::npos; at = request.find("\r\nVia: ", at + 1))
      r += "Via: " + request.substr(at + 7, request.find("\r\n", at + 2) - at - 7) + "\r\n";
    // Pass an empty toTag if the To of the request already has a tag, or it would get a second
    // one. A Contact in extra replaces the default one.
    r += "From: " + HeaderOf(request, "From") + "\r\nTo: " + HeaderOf(request, "To") +
         (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + HeaderOf(request, "Call-ID") +
         "\r\nCSeq: " + HeaderOf(request, "CSeq") + "\r\n" +
         (extra.find("Contact:") == std::string::npos ? "Contact: <" + PeerUri() + ">\r\n" : "") + extra;
    if (!body.empty()) r += "Content-Type: application/sdp\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    PeerSends(r);
  }

  // Two proxies on the way, both the peer itself.
  std::string RecordRoutes() const {
    const std::string at = "127.0.0.1:" + std::to_string(peerPort_);
    // The r parameter tells the two routes apart, so a test can check their order.
    return "Record-Route: <sip:" + at + ";lr;r=1>\r\nRecord-Route: <sip:" + at + ";lr;r=2>\r\n";
  }

  // Valid only between SetUp and TearDown, as one fixture runs at a time.
  static inline SessionTest* self_ = nullptr;
  std::vector<std::unique_ptr<TestCall>> calls_;
};

using Events = std::vector<std::string>;

}  // namespace morvane::sip_test
