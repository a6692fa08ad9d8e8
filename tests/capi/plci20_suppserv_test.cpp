// ctest-labels: capi suppserv
// PLCI20's supplementary services of a call: every check of FACILITY_REQ
// selector 3 on a PLCI as a table (the state and partners it starts from,
// the request, the confirmation's Info and SS Info, what the call was
// asked), every result as a table (the state it moves to, the indication),
// the three-party pair that never outlives either PLCI, the NCCIs a held
// call loses and gets back, and the terminal's Suspend and Resume answered
// by the application.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvane/capi/plci20.h"
#include "morvane/core/context.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/dispatch.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using namespace capitest;

// Exercises PLCI20's supplementary services with scripted calls in place of real signalling. A
// test puts a CAPI message into an application; the PLCI checks it and asks its SsCall, which logs
// the request and, when it accepts, keeps the descriptor. Completing that descriptor later plays
// the network's result, which comes back through the PLCI as a state change and a FACILITY_IND.
// The steps share the application's message queue and the call's log, so setup must drain the one
// and clear the other before anything is measured. A request has to be accepted before Complete
// finds a descriptor to finish.
constexpr uint16_t kNone = 0xFFFF;

// A call that records every supplementary-service request with its
// arguments, keeps the descriptors and answers `answer`.
class SsCall : public RecordingCall {
 public:
  // RefObject is named here because the most derived class has to initialise a virtual base
  // itself. The answer is copied at construction, so changing answerForNewCalls later leaves
  // existing calls as they were.
  explicit SsCall(Controller* line) : RefObject("SsCall"), RecordingCall(line), answer(answerForNewCalls) {}

  // Like the other requests below that take a descriptor, this one hands its reference to Keep,
  // which either stores the descriptor or lets it go; the override must not touch d afterwards.
  uint32_t HoldReq(FacDescriptor* d, CallParams&) override { return Keep(d, "HoldReq"); }
  uint32_t RetrieveReq(FacDescriptor* d, CallParams&) override { return Keep(d, "RetrieveReq"); }
  // The identity is a CAPI struct whose first octet is its length, and only that length is logged:
  // {2, 'i', 'd'} gives "SuspendReq 2". A null pointer logs 999, which no length octet can reach,
  // so it stays distinct from an empty struct.
  uint32_t SuspendReq(FacDescriptor* d, const uint8_t* identity) override {
    return Keep(d, "SuspendReq " + std::to_string(identity ? identity[0] : 999));
  }
  // Logs the other call by its name, so a test that has renamed the partner can tell it from the
  // requesting call. A null pointer or a call of another class logs "none".
  uint32_t EctReq(CallRef* other, FacDescriptor* d) override {
    auto* named = dynamic_cast<SsCall*>(other);
    return Keep(d, "EctReq " + (named ? named->name : std::string("none")));
  }
  uint32_t ThreePartyBeginReq(FacDescriptor* d) override { return Keep(d, "ThreePartyBeginReq"); }
  uint32_t ThreePartyEndReq(FacDescriptor* d) override { return Keep(d, "ThreePartyEndReq"); }
  // Logs the two length octets and then both words. A number of three octets, an empty subaddress,
  // first 1 and no last word in the request give "CallDeflectionReq 3 0 1 0".
  uint32_t CallDeflectionReq(FacDescriptor* d, const uint8_t* number, const uint8_t* subaddress, uint16_t first,
                             uint16_t last) override {
    return Keep(d, "CallDeflectionReq " + std::to_string(number ? number[0] : 999) + " " +
                       std::to_string(subaddress ? subaddress[0] : 999) + " " + std::to_string(first) + " " +
                       std::to_string(last));
  }
  uint32_t McidReq(FacDescriptor* d) override { return Keep(d, "McidReq"); }
  // Logs the length octet as well as the contents, because the loop runs up to and including index
  // identity[0]: {2, 0x11, 0x22} gives "ResumeReq struct 0002 0011 0022". The null test in the
  // loop condition keeps a missing identity from being read.
  uint32_t ResumeReq(FacDescriptor* d, const uint8_t* identity) override {
    std::string text = "ResumeReq";
    for (size_t i = 0; identity && i <= identity[0]; ++i) text += (i ? " " : " struct ") + Hex(identity[i]);
    return Keep(d, identity ? text : "ResumeReq none");
  }
  // Picks one value from each decoded record, enough to show that the CIP and the B protocol of
  // the request arrived in their own arguments.
  uint32_t CcbsCallReq(FacDescriptor* d, uint8_t reference, ServiceRecord& service, BProtocol& protocol,
                       CallParams&) override {
    return Keep(d, "CcbsCallReq " + std::to_string(reference) + " cip " + std::to_string(service.cip) + " b2 " +
                       std::to_string(protocol.b2Protocol));
  }
  uint32_t ConfBeginReq(FacDescriptor* d, uint8_t size) override {
    return Keep(d, "ConfBeginReq " + std::to_string(size));
  }
  uint32_t ConfAddReq(FacDescriptor* d, uint8_t party) override {
    return Keep(d, "ConfAddReq " + std::to_string(party));
  }
  uint32_t ConfDropReq(FacDescriptor* d, uint8_t party) override {
    return Keep(d, "ConfDropReq " + std::to_string(party));
  }
  uint32_t ConfIsolateReq(FacDescriptor* d, uint8_t party) override {
    return Keep(d, "ConfIsolateReq " + std::to_string(party));
  }
  uint32_t ConfReattachReq(FacDescriptor* d, uint8_t party) override {
    return Keep(d, "ConfReattachReq " + std::to_string(party));
  }
  // The answers to a terminal carry no descriptor, so they go through Say and succeed whatever
  // `answer` holds.
  uint32_t SuspendAck(CallParams&) override { return Say("SuspendAck"); }
  uint32_t SuspendReject(CauseRecord cause, CallParams&) override { return Say("SuspendReject " + Hex(cause.value)); }
  uint32_t ResumeAck(CallParams&) override { return Say("ResumeAck"); }
  uint32_t ResumeReject(CauseRecord cause, CallParams&) override { return Say("ResumeReject " + Hex(cause.value)); }

  // The answer of the calls made from now on.
  static inline uint32_t answerForNewCalls = 0;
  // Zero accepts the descriptor requests; any other value refuses them and becomes the return
  // value. Helpers such as Held need an accepted Hold, so a test sets a refusal only after its
  // setup.
  uint32_t answer = 0;
  // Appears in the log of another call's EctReq; it has no influence on behaviour.
  std::string name = "call";

 private:
  // Takes over the caller's reference to d. The request is logged even when it is refused, so a
  // test can tell "asked and refused" from "not asked".
  uint32_t Keep(FacDescriptor* d, const std::string& what) {
    log.push_back(what);
    if (answer == 0) {
      // RefPtr adds a reference of its own, and this has to happen before the Release below, which
      // could otherwise free the descriptor while it is being stored.
      descriptors.push_back(RefPtr<FacDescriptor>(d));
    }
    // Runs for accepted and refused requests alike. After a refusal no reference is left on this
    // side, which is what the caller relies on when it sees a value other than 0.
    if (d) d->Release();  // the reference handed over
    return answer;
  }
  uint32_t Say(const std::string& what) {
    log.push_back(what);
    return 0;
  }
};

// The confirmation of a selector 3 request: Info and SS Info.
struct Conf {
  // Both fields start at kNone so that a confirmation that did not arrive differs from one that
  // reports success with 0.
  uint16_t info = kNone;
  uint16_t ssInfo = kNone;
};

class Plci20SuppServTest : public ConnectionTest {
 protected:
  // Replaces the factory for outgoing DSS1 calls, so a CONNECT_REQ in these tests gets an SsCall
  // whose log and descriptors can be inspected. It has to be installed before the first Outgoing,
  // since CallOf returns null for a call of another class.
  Plci20SuppServTest() {
    GetLineSignalling().createCallDSS1 = [](Controller* line, const LinkAddress&, uint32_t) -> TargetOrInfo {
      // MadeCalls holds the call, and the factory returns a plain pointer to it; the PLCI and the
      // test then work on the same object.
      MadeCalls().emplace_back(new (MORVANE_HERE) SsCall(line));
      return MadeCalls().back().get();
    };
  }

  // Draining the queue here removes the confirmation of LISTEN_REQ. Later helpers look at the
  // first message they fetch, so leftovers from setup would mislead them.
  Application20* NewApp() {
    Application20* app = Register(4, 7, 512);
    EXPECT_EQ(Put(app, ListenReq(app->ApplId(), 1, 0, 0x1FFF03FF)), 0);
    FetchAll(app);
    return app;
  }

  // An outgoing call of the application: the PLCI in state 1.
  PLCI20* Outgoing(Application20* app) {
    EXPECT_EQ(Put(app, ConnectReq(app->ApplId(), 7, 1, Empty(), Empty())), 0);
    const std::vector<Fetched> all = FetchAll(app);
    if (all.empty() || all[0].Command() != kConnectConf) return nullptr;
    return Plci(app, all[0].Address());
  }
  // The PLCI connected (state 7).
  PLCI20* Connected(Application20* app) {
    PLCI20* plci = Outgoing(app);
    if (plci) CallOf(plci)->Connected();
    FetchAll(app);
    return plci;
  }
  // The PLCI held (state 8) through an accepted Hold and its result.
  PLCI20* Held(Application20* app) {
    PLCI20* plci = Connected(app);
    if (!plci) return nullptr;
    Conf c = Request(app, plci->Address(), 2, Empty());
    EXPECT_EQ(c.ssInfo, 0);
    Complete(plci, 0);
    FetchAll(app);
    EXPECT_EQ(plci->State(), PLCI20::kHeld);
    return plci;
  }
  // A call offered to the application (state 2).
  PLCI20* Offered(Application20* app) {
    MadeCalls().emplace_back(new (MORVANE_HERE) SsCall(line1));
    PLCI20* plci = Offer(app, MadeCalls().back().get());
    FetchAll(app);
    return plci;
  }

  // Null when there is no PLCI, when the PLCI has no call, or when the call is not an SsCall. Most
  // tests use the result unchecked, because their setup has just given the PLCI such a call.
  static SsCall* CallOf(PLCI20* plci) { return plci ? dynamic_cast<SsCall*>(plci->GetCallRef()) : nullptr; }

  // Builds address, selector 3 and the facility parameter {function, parameter}; `behind` follows
  // outside that parameter's struct. `parameter` must bring its own length octet, since passing
  // nothing means the service struct itself is missing, which one of the rows tests.
  static Bytes FacilityReq(uint16_t applId, uint32_t address, uint16_t function, const Bytes& parameter,
                           const Bytes& behind = {}) {
    return CapiMsg(applId, kFacilityReq, 0x42,
                   Join({Le32(address), Le16(3), S(Join({Le16(function), parameter})), behind}));
  }

  // Sends the request (parameter: the supplementary-service struct, whole)
  // and reads its confirmation.
  static Conf Request(Application20* app, uint32_t address, uint16_t function, const Bytes& parameter,
                      const Bytes& behind = {}) {
    // Put returns 0 for refused services too: the refusal is carried by the confirmation, not by
    // the result of putting the message.
    EXPECT_EQ(Put(app, FacilityReq(app->ApplId(), address, function, parameter, behind)), 0);
    return ReadConf(app);
  }
  // Empties the whole queue and drops whatever is not a FACILITY_CONF. A test that wants an
  // indication must therefore fetch it before sending its next Request.
  static Conf ReadConf(Application20* app) {
    Conf c;
    for (const Fetched& f : FetchAll(app)) {
      // Info occupies octets 12 and 13, so shorter messages are passed over instead of being read
      // beyond their end.
      if (f.Command() != kFacilityConf || f.bytes.size() < 16) continue;
      EXPECT_EQ(f.Number(), 0x42);
      c.info = f.Word(12);
      // SS Info occupies octets 20 and 21, which needs 22 octets. A confirmation without it yields
      // 0, which is why the row for a missing parameter struct expects Info 0x2007 together with
      // SS Info 0.
      c.ssInfo = f.bytes.size() >= 22 ? f.Word(20) : 0;
    }
    return c;
  }

  // Completes the oldest descriptor the PLCI's call kept.
  static void Complete(PLCI20* plci, uint32_t info, const Bytes& data = {}) {
    // Descriptors are finished in the order in which the call accepted them. For three-party
    // requests the held partner's call keeps the descriptor, so that PLCI has to be passed, not
    // the requesting one.
    SsCall* call = CallOf(plci);
    ASSERT_NE(call, nullptr);
    ASSERT_FALSE(call->descriptors.empty());
    // This copy keeps the descriptor alive once the list has dropped it, and taking it out of the
    // list first means that the next Complete finds the next request.
    RefPtr<FacDescriptor> d = call->descriptors.front();
    call->descriptors.erase(call->descriptors.begin());
    // Complete uses up one reference. Without this extra one it would consume the reference that d
    // still has to release.
    d->AddRef();  // the completion's reference
    d->Complete(plci->GetController(), info, data);
  }

  // The FACILITY_IND messages of selector `selector` among `all`.
  static std::vector<Fetched> FacilityInds(const std::vector<Fetched>& all) {
    // Returns FACILITY_IND messages of any selector; tests that care about the selector check word
    // 12 themselves.
    return WithCommand(all, kFacilityInd);
  }
};

// ---------------------------------------------------------------------------
// The checks of the requests

struct World {
  // The pointers are borrowed. Partner stays null in rows that need none, so the parameter
  // functions may use it only in rows that ask for one.
  Application20* app = nullptr;
  Application20* stranger = nullptr;
  PLCI20* plci = nullptr;     // the requesting PLCI
  PLCI20* partner = nullptr;  // another PLCI of the same application
  PLCI20* foreign = nullptr;  // a PLCI of another application
};

// Where the requesting PLCI starts. kConferenced is a connected PLCI given a party id by hand;
// kPaired runs a real 3PTY Begin and therefore needs PartnerIs::kHeld in the same row.
enum class From { kConnected, kHeld, kOffered, kOutgoing, kConferenced, kPaired };
enum class PartnerIs { kNone, kHeld, kConnected };

struct RequestCase {
  const char* name;
  From from;
  PartnerIs partner;
  uint16_t function;
  // A function instead of bytes, because some rows name a PLCI address that exists only after the
  // row's setup has run.
  std::function<Bytes(const World&)> parameter;  // the supplementary-service struct
  // Additional Info lies here, outside the facility parameter, so a row can leave it out or break
  // it without changing the service's own struct.
  Bytes behind;                                  // bytes behind the facility parameter
  uint16_t info;
  uint16_t ssInfo;
  std::string asked;  // what the requesting PLCI's call was asked ("" nothing)
  // Has a default so that rows whose partner must not be asked can leave it out; a partner that is
  // present is still checked for an empty log.
  std::string partnerAsked = "";
};

// A struct with one little-endian dword: Dword(0x1205) is the octets 04 05 12 00 00.
Bytes Dword(uint32_t v) { return S(Le32(v)); }
// The lambda captures the bytes by value because it outlives the locals of RequestCases that are
// passed in.
std::function<Bytes(const World&)> Fixed(const Bytes& b) {
  return [b](const World&) { return b; };
}
std::function<Bytes(const World&)> PartnerAddress() {
  return [](const World& w) { return Dword(w.partner->Address()); };
}
// The foreign PLCI is held, so a 3PTY Begin naming it has a partner in the right state and can
// fail only over whose PLCI it is.
std::function<Bytes(const World&)> ForeignAddress() {
  return [](const World& w) { return Dword(w.foreign->Address()); };
}

std::vector<RequestCase> RequestCases() {
  // An empty struct is still one octet, the length 0. That differs from Fixed({}), which supplies
  // no struct at all.
  const Bytes none = S({});
  const Bytes number = S({0x80, '5', '5'});
  // Five empty structs inside one struct: 05 00 00 00 00 00. The broken variant in the table, 09
  // 01, announces nine octets and brings one.
  const Bytes goodAdditional = S(Join({S({}), S({}), S({}), S({}), S({})}));
  // Rows also pin the order of the checks. A held PLCI asking for Hold with broken Additional Info
  // gets 0x2007, not the 0x3010 its state would give. The conference rows show that just the low
  // byte is passed on: 0x1205 becomes 5 and 0x304 becomes 4. CONF Add logs 255, not the
  // requester's own party id 9. In the three-party rows the held partner's call is asked while the
  // requester's log stays empty.
  return {
      {"Hold in state 7", From::kConnected, PartnerIs::kNone, 2, Fixed(none), {}, 0, 0, "HoldReq"},
      {"Hold in state 8", From::kHeld, PartnerIs::kNone, 2, Fixed(none), {}, 0, 0x3010, ""},
      {"Hold in state 2", From::kOffered, PartnerIs::kNone, 2, Fixed(none), {}, 0, 0x3010, ""},
      {"Hold with Additional Info", From::kConnected, PartnerIs::kNone, 2, Fixed(Join({none, S({})})),
       goodAdditional, 0, 0, "HoldReq"},
      {"Hold with a broken Additional Info, before the state check", From::kHeld, PartnerIs::kNone, 2,
       Fixed(Join({none, S({})})), Bytes{0x09, 0x01}, 0, 0x2007, ""},
      {"Hold naming Additional Info that is not there", From::kConnected, PartnerIs::kNone, 2,
       Fixed(Join({none, S({})})), {}, 0, 0x2007, ""},
      {"Hold without its parameter struct", From::kConnected, PartnerIs::kNone, 2, Fixed({}), {}, 0x2007, 0, ""},
      {"Retrieve in state 8", From::kHeld, PartnerIs::kNone, 3, Fixed(none), {}, 0, 0, "RetrieveReq"},
      {"Retrieve in state 7", From::kConnected, PartnerIs::kNone, 3, Fixed(none), {}, 0, 0x3010, ""},
      {"Suspend in state 7 passes the call identity", From::kConnected, PartnerIs::kNone, 4, Fixed(S({'i', 'd'})),
       {}, 0, 0, "SuspendReq 2"},
      {"Suspend in state 1", From::kOutgoing, PartnerIs::kNone, 4, Fixed(none), {}, 0, 0x3010, ""},
      {"ECT with the other call of the application", From::kConnected, PartnerIs::kHeld, 6, PartnerAddress(), {}, 0,
       0, "EctReq partner"},
      {"ECT without a dword", From::kConnected, PartnerIs::kHeld, 6, Fixed(S({1, 2})), {}, 0, 0x2007, ""},
      {"ECT naming no PLCI", From::kConnected, PartnerIs::kNone, 6, Fixed(Dword(0x7F01)), {}, 0, 0x3010, ""},
      {"ECT naming another application's PLCI", From::kConnected, PartnerIs::kNone, 6, ForeignAddress(), {}, 0,
       0x3010, ""},
      {"ECT naming another controller", From::kConnected, PartnerIs::kHeld, 6,
       [](const World& w) { return Dword((w.partner->Address() & 0xFF00) | 2); }, {}, 0, 0x3010, ""},
      {"3PTY Begin with the held call", From::kConnected, PartnerIs::kHeld, 7, PartnerAddress(), {}, 0, 0, "",
       "ThreePartyBeginReq"},
      {"3PTY Begin with a call that is not held", From::kConnected, PartnerIs::kConnected, 7, PartnerAddress(), {}, 0,
       0x3010, ""},
      {"3PTY Begin from a held PLCI", From::kHeld, PartnerIs::kHeld, 7, PartnerAddress(), {}, 0, 0x3010, ""},
      {"3PTY Begin with another application's held call", From::kConnected, PartnerIs::kNone, 7, ForeignAddress(),
       {}, 0, 0x3010, ""},
      {"3PTY Begin while already paired", From::kPaired, PartnerIs::kHeld, 7, PartnerAddress(), {}, 0, 0x3010, ""},
      {"3PTY End without a partner", From::kConnected, PartnerIs::kHeld, 8, PartnerAddress(), {}, 0, 0x3010, ""},
      {"3PTY End of the pair", From::kPaired, PartnerIs::kHeld, 8, PartnerAddress(), {}, 0, 0, "",
       "ThreePartyEndReq"},
      {"Call Deflection of an offered call", From::kOffered, PartnerIs::kNone, 0x0D,
       Fixed(S(Join({Le16(1), number, S({})}))), {}, 0, 0, "CallDeflectionReq 3 0 1 0"},
      {"Call Deflection with its last word", From::kOffered, PartnerIs::kNone, 0x0D,
       Fixed(S(Join({Le16(0), number, S({}), Le16(7)}))), {}, 0, 0, "CallDeflectionReq 3 0 0 7"},
      {"Call Deflection without the number", From::kOffered, PartnerIs::kNone, 0x0D, Fixed(S(Le16(1))), {}, 0,
       0x2007, ""},
      {"Call Deflection of a connected call", From::kConnected, PartnerIs::kNone, 0x0D,
       Fixed(S(Join({Le16(1), number, S({})}))), {}, 0, 0x3010, ""},
      {"MCID", From::kConnected, PartnerIs::kNone, 0x0E, Fixed(none), {}, 0, 0, "McidReq"},
      {"CONF Begin passes the low byte", From::kConnected, PartnerIs::kNone, 0x17, Fixed(Dword(0x1205)), {}, 0, 0,
       "ConfBeginReq 5"},
      {"CONF Begin without a dword", From::kConnected, PartnerIs::kNone, 0x17, Fixed(none), {}, 0, 0x2007, ""},
      {"CONF Begin in a conference", From::kConferenced, PartnerIs::kNone, 0x17, Fixed(Dword(5)), {}, 0, 0x3010,
       ""},
      {"CONF Add of the application's other call", From::kConferenced, PartnerIs::kHeld, 0x18, PartnerAddress(), {},
       0, 0, "ConfAddReq 255"},
      {"CONF Add of another application's call", From::kConferenced, PartnerIs::kNone, 0x18, ForeignAddress(), {},
       0, 0x3010, ""},
      {"CONF Drop", From::kConferenced, PartnerIs::kNone, 0x1A, Fixed(Dword(0x304)), {}, 0, 0, "ConfDropReq 4"},
      {"CONF Isolate", From::kConferenced, PartnerIs::kNone, 0x1B, Fixed(Dword(6)), {}, 0, 0, "ConfIsolateReq 6"},
      {"CONF Reattach", From::kConferenced, PartnerIs::kNone, 0x1C, Fixed(Dword(7)), {}, 0, 0, "ConfReattachReq 7"},
      {"CONF Reattach without a dword", From::kConferenced, PartnerIs::kNone, 0x1C, Fixed(S({1})), {}, 0, 0x2007,
       ""},
  };
}

TEST_F(Plci20SuppServTest, EveryCheckOfTheRequests) {
  for (const RequestCase& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    World w;
    w.app = NewApp();
    w.stranger = NewApp();
    // Present in each row, so that the check at the end can show that a request never reaches a
    // call of a different application.
    w.foreign = Held(w.stranger);
    ASSERT_NE(w.foreign, nullptr);
    // The partner comes before the requesting PLCI because the kPaired branch needs it to exist.
    if (c.partner == PartnerIs::kHeld) w.partner = Held(w.app);
    if (c.partner == PartnerIs::kConnected) w.partner = Connected(w.app);
    switch (c.from) {
      case From::kConnected: w.plci = Connected(w.app); break;
      case From::kHeld: w.plci = Held(w.app); break;
      case From::kOffered: w.plci = Offered(w.app); break;
      case From::kOutgoing: w.plci = Outgoing(w.app); break;
      case From::kConferenced:
        w.plci = Connected(w.app);
        // Written directly instead of running a CONF Begin. The value 9 only has to differ from
        // the -1 of a PLCI outside a conference.
        if (w.plci) w.plci->conferencePartyId = 9;
        break;
      case From::kPaired:
        w.plci = Connected(w.app);
        ASSERT_NE(w.partner, nullptr);
        // Function 7 is the 3PTY Begin. Its descriptor ends up with the held partner's call, hence
        // Complete on the partner in the next step.
        ASSERT_EQ(Request(w.app, w.plci->Address(), 7, Dword(w.partner->Address())).ssInfo, 0);
        Complete(w.partner, 0);
        FetchAll(w.app);
        ASSERT_EQ(w.plci->threePartyPartner, w.partner);
        break;
    }
    ASSERT_NE(w.plci, nullptr);
    // Renamed after setup and before the request, so "EctReq partner" proves that the PLCI passed
    // the other call and not its own.
    if (w.partner) CallOf(w.partner)->name = "partner";
    // Setup leaves entries such as "HoldReq" behind; without clearing, the exact comparison of the
    // logs below would fail.
    CallOf(w.plci)->log.clear();
    CallOf(w.foreign)->log.clear();
    if (w.partner) CallOf(w.partner)->log.clear();
    const int32_t state = w.plci->State();

    // The parameter is computed only now, when the addresses of partner and foreign PLCI are
    // known.
    const Conf conf = Request(w.app, w.plci->Address(), c.function, c.parameter(w), c.behind);
    EXPECT_EQ(conf.info, c.info);
    EXPECT_EQ(conf.ssInfo, c.ssInfo);
    // An empty `asked` means an empty log, so a refusal must happen before the call is asked, not
    // merely be reported afterwards.
    EXPECT_EQ(CallOf(w.plci)->log, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    if (w.partner) {
      EXPECT_EQ(CallOf(w.partner)->log,
                c.partnerAsked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.partnerAsked});
    }
    EXPECT_EQ(w.plci->State(), state) << "a request leaves the state to its result";
    EXPECT_TRUE(CallOf(w.foreign)->log.empty()) << "another application's call is never touched";
  }
}

// Whatever the call answers is the SS Info; a refused request leaves no
// descriptor behind and no three-party link.
TEST_F(Plci20SuppServTest, TheCallsOwnAnswerIsTheSsInfo) {
  // Two different answers show that the value is passed through and not replaced by a fixed code.
  for (uint32_t answer : {0x300Eu, 0x3011u}) {
    SCOPED_TRACE(answer);
    Application20* app = NewApp();
    PLCI20* held = Held(app);
    PLCI20* active = Connected(app);
    ASSERT_TRUE(held && active);
    // Set after Held and Connected, since a refusing call could not have been brought into the
    // held state. Both calls need it: Hold asks the active PLCI's call, 3PTY Begin the held one's.
    CallOf(active)->answer = answer;
    CallOf(held)->answer = answer;
    EXPECT_EQ(Request(app, active->Address(), 2, S({})).ssInfo, answer);
    EXPECT_EQ(Request(app, active->Address(), 7, Dword(held->Address())).ssInfo, answer);
    // The links are set before the result arrives, so a refusal has to take back both directions,
    // or the PLCIs would look paired for the next request.
    EXPECT_EQ(active->threePartyPartner, nullptr);
    EXPECT_EQ(held->threePartyBackLink, nullptr);
    EXPECT_TRUE(CallOf(active)->descriptors.empty());
  }
}

// ---------------------------------------------------------------------------
// The results

struct ResultCase {
  const char* name;
  From from;
  // The function the result is delivered under. It may differ from requestFunction: the ECT row
  // sends an MCID request, which needs no second call, and then delivers a result for function 6.
  uint16_t function;
  uint16_t requestFunction;  // what the PLCI asks first (with `request`)
  Bytes request;
  uint32_t info;
  Bytes data;
  // An accepted Suspend ends in kClearing, while a failed one leaves the call connected.
  int32_t state;       // the state afterwards
  Bytes indication;    // the facility parameter of the FACILITY_IND (empty: none)
  // The expected conferencePartyId afterwards: -1 means none was stored, and rows starting from
  // kConferenced expect the 9 they began with.
  int16_t partyId = -1;
};

// A CONF result as layer 3 delivers it: byte 3 gives the offset of the
// integers' area (less the skip), the byte before the area its length.
Bytes ConfResult(size_t skip, const Bytes& integers) {
  // With skip 6 this is ten zero octets, indices 0 to 9, and the integers start at index 10. Skip
  // must be at least 1, otherwise the length written below would overwrite the offset in data[3].
  Bytes data(4 + skip, 0);
  data[3] = 4;  // area at 4 + skip
  // The length goes into the octet just before the area: for skip 6 and seven octets of integers,
  // data[9] = 7. Being a single octet, it can describe at most 255.
  data[4 + skip - 1] = uint8_t(integers.size());
  data.insert(data.end(), integers.begin(), integers.end());
  return data;
}

std::vector<ResultCase> ResultCases() {
  const Bytes none = S({});
  // ind(2, 0x3301) gives 02 00 02 01 33: the function word, then a struct of two octets with the
  // result's info.
  auto ind = [](uint16_t function, uint16_t info) { return Join({Le16(function), S(Le16(info))}); };
  auto confInd = [](uint16_t function, uint16_t info, uint32_t value) {
    // The conference form adds a dword after the info, so its struct is six octets long, also when
    // the result failed and the value is 0.
    return Join({Le16(function), S(Join({Le16(info), Le32(value)}))});
  };
  // Two integers: 0x21 and 0x0304; a third that is outside the area.
  const Bytes beginIntegers = {0x02, 0x01, 0x21, 0x02, 0x02, 0x03, 0x04};
  // Integers are coded as tag 02, length, and value with the high octet first: 02 01 21 is 0x21
  // and 02 02 03 04 is 0x0304. A successful CONF Begin takes the first as party id and reports the
  // second. CONF Add reports its first, 02 02 01 07 as 0x0107, and leaves the party id alone. An
  // offset of 200 in a result of four octets yields zeros, so the party id becomes 0 rather than
  // staying -1.
  return {
      {"Hold accepted", From::kConnected, 2, 2, none, 0, {}, PLCI20::kHeld, ind(2, 0)},
      {"Hold failed", From::kConnected, 2, 2, none, 0x3301, {}, PLCI20::kConnected, ind(2, 0x3301)},
      {"Retrieve accepted", From::kHeld, 3, 3, none, 0, {}, PLCI20::kConnected, ind(3, 0)},
      {"Retrieve failed", From::kHeld, 3, 3, none, 0x3302, {}, PLCI20::kHeld, ind(3, 0x3302)},
      {"Suspend accepted", From::kConnected, 4, 4, none, 0, {}, PLCI20::kClearing, ind(4, 0)},
      {"Suspend failed", From::kConnected, 4, 4, none, 0x3303, {}, PLCI20::kConnected, ind(4, 0x3303)},
      {"ECT result", From::kConnected, 6, 0x0E, none, 0x3304, {}, PLCI20::kConnected, ind(6, 0x3304)},
      {"MCID result", From::kConnected, 0x0E, 0x0E, none, 0, {}, PLCI20::kConnected, ind(0x0E, 0)},
      {"CONF Begin: the first integer is the party id, the second the indication's value", From::kConnected, 0x17,
       0x17, Dword(3), 0, ConfResult(6, beginIntegers), PLCI20::kConnected, confInd(0x17, 0, 0x0304), 0x21},
      {"CONF Begin failed reads nothing", From::kConnected, 0x17, 0x17, Dword(3), 0x3305,
       ConfResult(6, beginIntegers), PLCI20::kConnected, confInd(0x17, 0x3305, 0), -1},
      {"CONF Begin with its area cut short by the result's end", From::kConnected, 0x17, 0x17, Dword(3), 0,
       [] {
         // The last integer announces two octets and has one. The reader must keep the complete
         // 0x21 and report 0 for the cut one instead of a partial value.
         Bytes d = ConfResult(6, {0x02, 0x01, 0x21, 0x02, 0x02, 0x03});
         // Index 9 is the length octet for skip 6. It now claims 40 octets where six follow, so
         // the reader has to limit the area by the actual end of the data.
         d[9] = 40;  // names an area longer than the result
         return d;
       }(),
       PLCI20::kConnected, confInd(0x17, 0, 0), 0x21},
      {"CONF Begin whose offset lies past the result", From::kConnected, 0x17, 0x17, Dword(3), 0,
       Bytes{0, 0, 0, 200}, PLCI20::kConnected, confInd(0x17, 0, 0), 0},
      {"CONF Add: the first integer", From::kConferenced, 0x18, 0x1A, Dword(1), 0,
       ConfResult(4, {0x02, 0x02, 0x01, 0x07}), PLCI20::kConnected, confInd(0x18, 0, 0x0107), 9},
      {"CONF Drop result", From::kConferenced, 0x1A, 0x1A, Dword(1), 0x3306, {}, PLCI20::kConnected,
       ind(0x1A, 0x3306), 9},
  };
}

TEST_F(Plci20SuppServTest, EveryResultAndItsStateChange) {
  for (const ResultCase& c : ResultCases()) {
    SCOPED_TRACE(c.name);
    Application20* app = NewApp();
    // Rows starting from kConferenced also take the connected branch and get their party id just
    // below.
    PLCI20* plci = c.from == From::kHeld ? Held(app) : Connected(app);
    ASSERT_NE(plci, nullptr);
    if (c.from == From::kConferenced) plci->conferencePartyId = 9;
    // The request must be accepted first; besides checking the confirmation, this empties the
    // queue, so the later fetch sees only what the result produced.
    ASSERT_EQ(Request(app, plci->Address(), c.requestFunction, c.request).ssInfo, 0);
    // The result comes back under the function it names.
    SsCall* call = CallOf(plci);
    ASSERT_EQ(call->descriptors.size(), 1u);
    // The descriptor of the request is dropped unfinished. A fresh one carrying the row's function
    // delivers the result, which lets that function differ from the one requested.
    call->descriptors.clear();
    RefPtr<FacDescriptor> d(FacDescriptor::CreateOwned(3, c.function, 0, plci));
    // Complete uses up the reference that came with CreateOwned, while d keeps the descriptor
    // valid until the end of the row.
    d->Complete(line1, c.info, c.data);
    const std::vector<Fetched> inds = FacilityInds(FetchAll(app));
    ASSERT_EQ(inds.size(), c.indication.empty() ? 0u : 1u);
    if (!inds.empty()) {
      EXPECT_EQ(inds[0].Address(), plci->Address());
      EXPECT_EQ(inds[0].Word(12), 3);
      // Octet 14 is the length of the facility parameter; from 15 on come the function and its
      // struct, which is exactly what `ind` and `confInd` build.
      EXPECT_EQ(Bytes(inds[0].bytes.begin() + 15, inds[0].bytes.end()), c.indication);
    }
    EXPECT_EQ(plci->State(), c.state);
    EXPECT_EQ(plci->conferencePartyId, c.partyId);
  }
}

// A result that arrives after the call was cleared changes no state.
TEST_F(Plci20SuppServTest, AResultCrossingTheClearingChangesNothing) {
  Application20* app = NewApp();
  PLCI20* plci = Connected(app);
  ASSERT_NE(plci, nullptr);
  // Keeps the PLCI alive through the clearing, as the test still reads its state and its call
  // afterwards.
  RefPtr<PLCI20> hold(plci);
  ASSERT_EQ(Request(app, plci->Address(), 2, S({})).ssInfo, 0);
  CallOf(plci)->Disconnected(0x3490);
  FetchAll(app);
  // Taken after the disconnect, so the comparison below shows the effect of the late Hold result
  // alone. Had it been applied, the state would have become kHeld.
  const int32_t state = plci->State();
  Complete(plci, 0);
  EXPECT_EQ(plci->State(), state);
  EXPECT_TRUE(FacilityInds(FetchAll(app)).empty());
}

// ---------------------------------------------------------------------------
// The three-party pair

// Either PLCI of the pair going clears both links, also before the Begin
// result came (the held PLCI used to leave a dangling link behind).
TEST_F(Plci20SuppServTest, TheThreePartyLinksNeverOutliveEitherPlci) {
  struct Case {
    const char* name;
    // False leaves the Begin unanswered while one side clears, which covers the time when the
    // links exist but the conference is not yet confirmed.
    bool completed;      // the Begin result came
    bool heldGoesFirst;  // else the active one
  };
  const Case cases[] = {
      {"held clears after the result", true, true},
      {"active clears after the result", true, false},
      {"held clears before the result", false, true},
      {"active clears before the result", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application20* app = NewApp();
    PLCI20* held = Held(app);
    PLCI20* active = Connected(app);
    ASSERT_TRUE(held && active);
    // One of the two PLCIs is cleared below and its links are still read afterwards, so the test
    // holds references to both.
    RefPtr<PLCI20> keepHeld(held), keepActive(active);
    ASSERT_EQ(Request(app, active->Address(), 7, Dword(held->Address())).ssInfo, 0);
    if (c.completed) Complete(held, 0);
    // Checked in all four rows: the links already exist once the Begin is accepted, not only after
    // its result.
    EXPECT_EQ(active->threePartyPartner, held);
    EXPECT_EQ(held->threePartyBackLink, active);
    // In the rows without a result the Begin descriptor is still waiting here. Dropping it
    // unanswered makes sure that the clearing, and not a late result, removes the links.
    CallOf(held)->descriptors.clear();
    PLCI20* gone = c.heldGoesFirst ? held : active;
    PLCI20* stays = c.heldGoesFirst ? active : held;
    CallOf(gone)->Disconnected(0x3490);
    FetchAll(app);
    // Both fields are checked on both PLCIs, because the active one points through
    // threePartyPartner and the held one through threePartyBackLink.
    EXPECT_EQ(stays->threePartyPartner, nullptr);
    EXPECT_EQ(stays->threePartyBackLink, nullptr);
    EXPECT_EQ(gone->threePartyPartner, nullptr);
    EXPECT_EQ(gone->threePartyBackLink, nullptr);
  }
}

// A failed Begin unlinks the pair; an accepted End result unlinks it too.
TEST_F(Plci20SuppServTest, ThreePartyResultsSetAndClearTheLinks) {
  Application20* app = NewApp();
  PLCI20* held = Held(app);
  PLCI20* active = Connected(app);
  ASSERT_TRUE(held && active);
  ASSERT_EQ(Request(app, active->Address(), 7, Dword(held->Address())).ssInfo, 0);
  // Any info other than 0 is a failure. Begin already linked the pair, so the result has to undo
  // it, and the second Begin below would get 0x3010 if a link were left.
  Complete(held, 0x3307);
  EXPECT_EQ(active->threePartyPartner, nullptr);
  EXPECT_EQ(held->threePartyBackLink, nullptr);
  // Removes the indication of the failed Begin so that it is not counted at the end.
  FetchAll(app);
  ASSERT_EQ(Request(app, active->Address(), 7, Dword(held->Address())).ssInfo, 0);
  Complete(held, 0);
  // Reading this confirmation also discards the indication of the successful Begin, which is why
  // exactly one FACILITY_IND, that of End, is left for the check below.
  ASSERT_EQ(Request(app, active->Address(), 8, Dword(held->Address())).ssInfo, 0);
  Complete(held, 0);
  EXPECT_EQ(active->threePartyPartner, nullptr);
  EXPECT_EQ(held->threePartyBackLink, nullptr);
  // End's results came back to the active PLCI.
  const std::vector<Fetched> inds = FacilityInds(FetchAll(app));
  ASSERT_EQ(inds.size(), 1u);
  // The held PLCI's call kept the descriptor, yet the result belongs to the PLCI that made the
  // request.
  EXPECT_EQ(inds[0].Address(), active->Address());
  EXPECT_EQ(inds[0].Word(15), 8);
}

// ---------------------------------------------------------------------------
// NCCIs of a held call

class Plci20HoldDataTest : public Plci20SuppServTest {};

// Hold's result releases every NCCI and the B3 link; Retrieve's creates the
// link again, and a new B3 connection comes up on it.
TEST_F(Plci20HoldDataTest, HoldDropsTheNccisAndRetrieveBringsTheLinkBack) {
  Application20* app = Register(4, 7, 256);
  ASSERT_EQ(Put(app, ConnectReq(app->ApplId(), 1, 1, BProtocolStruct(0, 1, 0), AdditionalInfo(VirtualChannelInfo()))),
            0);
  // Connecting is left to the worker here: the test does not call Connected() itself, and the PLCI
  // must have reached kConnected once the worker is idle.
  RunWorkerUntilIdle();
  std::vector<Fetched> all = FetchAll(app);
  ASSERT_FALSE(all.empty());
  PLCI20* plci = Plci(app, all[0].Address());
  ASSERT_NE(plci, nullptr);
  ASSERT_EQ(plci->State(), PLCI20::kConnected);
  ASSERT_EQ(Put(app, AddressAndStruct(app->ApplId(), kConnectB3Req, 2, plci->Address())), 0);
  RunWorkerUntilIdle();
  all = FetchAll(app);
  ASSERT_EQ(Commands(all), (std::vector<uint16_t>{kConnectB3Conf, kConnectB3ActiveInd}));
  // The confirmation carries the new NCCI's address, which the DISCONNECT_B3_IND caused by Hold
  // has to name again.
  const uint32_t ncci = all[0].Address();

  // Delivers an accepted Hold result straight to the PLCI, without a request before it. The
  // temporary RefPtr keeps the descriptor alive until the whole statement is done.
  RefPtr<FacDescriptor>(FacDescriptor::CreateOwned(3, 2, 0, plci))->Complete(line1, 0, {});
  RunWorkerUntilIdle();
  all = FetchAll(app);
  EXPECT_EQ(plci->State(), PLCI20::kHeld);
  EXPECT_EQ(WithCommand(all, kDisconnectB3Ind).size(), 1u);
  EXPECT_EQ(WithCommand(all, kFacilityInd).size(), 1u);
  for (const Fetched& f : WithCommand(all, kDisconnectB3Ind)) {
    EXPECT_EQ(f.Address(), ncci);
    // Each disconnect is answered under its own message number and NCCI address. This has to come
    // before the HasNcci check, as the application still owes its response until then.
    Put(app, AddressOnly(app->ApplId(), kDisconnectB3Resp, f.Number(), f.Address()));
  }
  RunWorkerUntilIdle();
  FetchAll(app);
  EXPECT_FALSE(plci->HasNcci());
  // A B3 connection while held has no link to run on.
  ASSERT_EQ(Put(app, AddressAndStruct(app->ApplId(), kConnectB3Req, 3, plci->Address())), 0);
  all = FetchAll(app);
  ASSERT_EQ(WithCommand(all, kConnectB3Conf).size(), 1u);
  EXPECT_NE(WithCommand(all, kConnectB3Conf)[0].Word(12), 0);

  // Function 3 with info 0 is an accepted Retrieve. The worker has to run before the next
  // CONNECT_B3_REQ so that the link is in place.
  RefPtr<FacDescriptor>(FacDescriptor::CreateOwned(3, 3, 0, plci))->Complete(line1, 0, {});
  RunWorkerUntilIdle();
  FetchAll(app);
  EXPECT_EQ(plci->State(), PLCI20::kConnected);
  ASSERT_EQ(Put(app, AddressAndStruct(app->ApplId(), kConnectB3Req, 4, plci->Address())), 0);
  RunWorkerUntilIdle();
  all = FetchAll(app);
  // The same two messages as for the first connection, in the same order, show that the recreated
  // link is fully usable and not merely present.
  EXPECT_EQ(Commands(all), (std::vector<uint16_t>{kConnectB3Conf, kConnectB3ActiveInd}));
  if (!all.empty()) {
    EXPECT_EQ(all[0].Word(12), 0);
  }
}

// ---------------------------------------------------------------------------
// Notification 0x800E and the terminal's invocations

TEST_F(Plci20SuppServTest, PendingNotificationWaitsForTheResponse) {
  Application20* app = NewApp();
  // Bit 0x0080 is the class that lets 0x800E through; the second half of the test sets 0x0001
  // instead and expects silence.
  ASSERT_EQ(app->SetListen(8, line1, 0, 0, false, 0, 0x0080, 0), 0);
  PLCI20* plci = Connected(app);
  ASSERT_NE(plci, nullptr);
  RefPtr<FacDescriptor> d(FacDescriptor::CreateOwned(3, 0x800E, 0, plci));
  d->Complete(line1, 0, Bytes{1, 2});
  const std::vector<Fetched> inds = FacilityInds(FetchAll(app));
  ASSERT_EQ(inds.size(), 1u);
  EXPECT_EQ(inds[0].Word(15), 0x800E);
  // The indication's message number is the key under which the application finds the descriptor
  // again when the response arrives.
  EXPECT_EQ(app->FindPendingFacility(inds[0].Number()), d.get());
  // Without the class in the mask nothing is kept.
  ASSERT_EQ(app->SetListen(8, line1, 0, 0, false, 0, 0x0001, 0), 0);
  // A second descriptor, since the first is still pending with the application.
  RefPtr<FacDescriptor> quiet(FacDescriptor::CreateOwned(3, 0x800E, 0, plci));
  quiet->Complete(line1, 0, {});
  EXPECT_TRUE(FacilityInds(FetchAll(app)).empty());
}

struct TerminalCase {
  const char* name;
  bool resumed;     // the PLCI of a terminal's Resume (else a connected call asked to suspend)
  uint16_t function;
  Bytes parameter;  // the supplementary-service struct of FACILITY_RESP
  std::vector<std::string> asked;
  int32_t state;    // kNone: unchanged
};

TEST_F(Plci20SuppServTest, TheApplicationAnswersTheTerminalsSuspendAndResume) {
  // Five empty structs stand for Additional Info without content. The struct must still be there:
  // the row that leaves it out gets no reaction at all.
  const Bytes ai = S(Join({S({}), S({}), S({}), S({}), S({})}));
  // The first word decides: 0 accepts, and any other value rejects with that value as the cause,
  // so 0x3496 is logged as "SuspendReject 3496". An answer for Resume to a connected call is
  // ignored even though a Suspend is waiting there.
  const TerminalCase cases[] = {
      {"Suspend accepted", false, 4, S(Join({Le16(0), ai})), {"SuspendAck"}, -1},
      {"Suspend rejected", false, 4, S(Join({Le16(0x3496), ai})), {"SuspendReject 3496"}, -1},
      {"Resume accepted", true, 5, S(Join({Le16(0), ai})), {"ResumeAck"}, PLCI20::kAccepted},
      {"Resume rejected", true, 5, S(Join({Le16(0x34A9), ai})), {"ResumeReject 34A9"}, PLCI20::kClearing},
      {"Resume answered without the Additional Info", true, 5, S(Le16(0)), {}, PLCI20::kOffered},
      {"Resume answered on a connected call", false, 5, S(Join({Le16(0), ai})), {}, -1},
  };
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Application20* app = NewApp();
    PLCI20* plci = nullptr;
    if (c.resumed) {
      MadeCalls().emplace_back(new (MORVANE_HERE) SsCall(line1));
      static const uint8_t identity[] = {1, 'x'};
      ContextFrame frame;
      // CreateResumed takes no application argument, so the owner comes from the pushed context.
      // The frame must be popped again before the test goes on, or later work would run under this
      // application.
      PushContextApplication(&frame, app);
      plci = PLCI20::CreateResumed(line1, MadeCalls().back().get(), identity);
      PopContext(&frame);
      FetchAll(app);
    } else {
      plci = Connected(app);
      RefPtr<FacDescriptor> d(FacDescriptor::CreateOwned(0x83, 4, 0, plci));
      // Selector 0x83 marks a service invoked by the terminal; here it asks to suspend, with the
      // identity given as length 1 and 'y'.
      d->Complete(line1, 0, Bytes{1, 'y'});
      const std::vector<Fetched> inds = FacilityInds(FetchAll(app));
      ASSERT_EQ(inds.size(), 1u);
      EXPECT_EQ(inds[0].Word(12), 0x83);
      EXPECT_EQ(inds[0].Word(15), 4);
    }
    ASSERT_NE(plci, nullptr);
    // Read after the setup, so that rows with -1 can demand that the response changed nothing.
    const int32_t before = plci->State();
    CallOf(plci)->log.clear();
    // Uses the fixed message number 9 and not the indication's number: Suspend and Resume are
    // answered through the PLCI's address. Call Deflection, tested further down, also depends on
    // the number.
    Put(app, CapiMsg(app->ApplId(), kFacilityResp, 9,
                     Join({Le32(plci->Address()), Le16(0x83), S(Join({Le16(c.function), c.parameter}))})));
    EXPECT_TRUE(FetchAll(app).empty()) << "responses are never answered";
    EXPECT_EQ(CallOf(plci)->log, c.asked);
    // Here -1 stands for "unchanged" and is replaced by the state read before the response; other
    // values are compared as they are.
    EXPECT_EQ(plci->State(), c.state == -1 ? before : c.state);
  }
}

// A terminal's Call Deflection stays pending with the application until its
// FACILITY_RESP.
TEST_F(Plci20SuppServTest, TerminalDeflectionIsKeptPending) {
  Application20* app = NewApp();
  PLCI20* plci = Offered(app);
  ASSERT_NE(plci, nullptr);
  RefPtr<FacDescriptor> d(FacDescriptor::CreateOwned(0x83, 0x0D, 0, plci));
  // The data starts with its own length octet: 3, followed by 0x80 '4' '4'.
  d->Complete(line1, 0, Bytes{3, 0x80, '4', '4'});
  const std::vector<Fetched> inds = FacilityInds(FetchAll(app));
  ASSERT_EQ(inds.size(), 1u);
  EXPECT_EQ(inds[0].Word(12), 0x83);
  EXPECT_EQ(inds[0].Word(15), 0x0D);
  // Comparing the pointer shows that the application kept this very descriptor, so a later
  // response can complete it.
  EXPECT_EQ(app->FindPendingFacility(inds[0].Number()), d.get());
}

// The application's FACILITY_RESP to a terminal's Call Deflection completes
// the descriptor kept for that indication with the answer word, once; a
// response that is malformed or answers another indication completes
// nothing, and responses are never answered.
class AnswerRecorder : public FacDescriptor {
 public:
  explicit AnswerRecorder(std::vector<uint32_t>* answers) : FacDescriptor(0x83, 0x0D, 7, 0, 0), answers_(answers) {}
  // Stands in for the real completion and, like it, gives up one reference, so the owner must not
  // use that reference again after completing.
  void Complete(Controller*, uint32_t value, std::span<const uint8_t>) override {
    answers_->push_back(value);
    Release();
  }

 private:
  // Belongs to the test, which must keep the vector alive for as long as Complete can be called.
  std::vector<uint32_t>* answers_;
};

TEST_F(Plci20SuppServTest, TheApplicationsAnswerToATerminalDeflectionReachesItsDescriptor) {
  struct Case {
    const char* name;
    int numberShift;   // added to the indication's number
    Bytes parameter;   // the FACILITY_RESP's facility parameter
    // A list and not a flag, so that an answer of 0 differs from no answer and a second completion
    // would show up as an extra entry.
    std::vector<uint32_t> answers;
  };
  const Case cases[] = {
      {"accepted", 0, S(Join({Le16(0x0D), S(Le16(0))})), {0}},
      {"refused", 0, S(Join({Le16(0x0D), S(Le16(0x3403))})), {0x3403}},
      {"answer word missing", 0, S(Join({Le16(0x0D), S({})})), {}},
      {"answer word cut short", 0, S(Join({Le16(0x0D), S({0x01})})), {}},
      {"no service parameter", 0, S(Le16(0x0D)), {}},
      {"another indication's number", 1, S(Join({Le16(0x0D), S(Le16(0))})), {}},
      {"the Suspend's function", 0, S(Join({Le16(4), S(Join({Le16(0), S({})}))})), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application20* app = NewApp();
    PLCI20* plci = Offered(app);
    ASSERT_NE(plci, nullptr);
    std::vector<uint32_t> answers;
    auto* recorder = new (MORVANE_HERE) AnswerRecorder(&answers);
    RefPtr<FacDescriptor> d(recorder);
    recorder->Release();  // the creator's reference: d holds the test's
    // Hands the recorder to the PLCI as a terminal's deflection without going through Complete,
    // which here would only record a value instead of raising the indication.
    plci->DispatchEvent(d.get(), 0x83, 0x0D, line1, 0, Bytes{0x01, 0x00, 0x00, 0x00});
    const std::vector<Fetched> inds = FacilityInds(FetchAll(app));
    ASSERT_EQ(inds.size(), 1u);
    // With a shift of 1 the response names an indication that has no descriptor waiting, so
    // nothing may be completed.
    const uint16_t number = uint16_t(inds[0].Number() + c.numberShift);
    Put(app, CapiMsg(app->ApplId(), kFacilityResp, number, Join({Le32(plci->Address()), Le16(0x83), c.parameter})));
    EXPECT_TRUE(FetchAll(app).empty()) << "responses are never answered";
    EXPECT_EQ(answers, c.answers);
  }
}

// ---------------------------------------------------------------------------
// Resume, CONF Begin and CCBS Call addressed to the controller: each needs a
// call from the line's dispatcher. Line 1 of this fixture has no D channel,
// hence no dispatcher: every well-formed request is refused with 0x300E,
// and no request leaves a PLCI behind.

struct ControllerCase {
  const char* name;
  uint16_t function;
  Bytes parameter;  // the supplementary-service struct, whole
  uint16_t ssInfo;  // of FACILITY_CONF
};

TEST_F(Plci20SuppServTest, ControllerRequestsWithoutACallAreRefused) {
  const Bytes identity = S({0x11, 0x22});
  const Bytes badLink = S(Join({Le32(9), S({})}));
  // {reference, CIP, word, B protocol, BC, LLC, HLC, Additional Info}
  auto ccbs = [](uint16_t cip, const Bytes& bProtocol) {
    // Eight fields in a fixed order; the row that stops after the three words lacks the structs
    // and is refused as malformed.
    return S(Join({Le16(0x107), Le16(cip), Le16(0), bProtocol, S({}), S({}), S({}), S({})}));
  };
  // Only the first word, the B1 protocol 99, is meant to be refused; the B2 and B3 words and the
  // three empty configurations are filled in so that the struct is complete.
  const Bytes unknownB1 = S(Join({Le16(99), Le16(1), Le16(0), S({}), S({}), S({})}));
  // Wrong parameters get their own codes, 0x2007, 0x300A or 0x3001, although this line could not
  // supply a call anyway. The parameters are thus checked before a call is asked for, and 0x300E
  // shows that a request passed those checks.
  const ControllerCase cases[] = {
      {"Resume", 5, S(identity), 0x300E},
      {"Resume with a bad link", 5, S(Join({identity, badLink})), 0x2007},
      {"Resume without a call identity", 5, S({}), 0x2007},
      {"CONF Begin", 0x17, S(Le32(4)), 0x300E},
      {"CONF Begin with a bad link", 0x17, S(Join({Le32(4), badLink})), 0x2007},
      {"CONF Begin without its dword", 0x17, S({1, 2}), 0x2007},
      {"CCBS Call", 0x12, ccbs(1, S({})), 0x300E},
      {"CCBS Call with an unknown CIP", 0x12, ccbs(99, S({})), 0x300A},
      {"CCBS Call with an unknown B1 protocol", 0x12, ccbs(1, unknownB1), 0x3001},
      {"CCBS Call missing its structs", 0x12, S(Join({Le16(1), Le16(1), Le16(0)})), 0x2007},
  };
  Application20* app = NewApp();
  for (const ControllerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t callsBefore = MadeCalls().size();
    // The address is plain controller 1 with no PLCI in it, and the confirmation must return it
    // unchanged.
    ASSERT_EQ(Put(app, FacilityReq(app->ApplId(), 1, c.function, c.parameter)), 0);
    const std::vector<Fetched> all = FetchAll(app);
    ASSERT_EQ(all.size(), 1u);
    const Fetched& conf = all[0];
    ASSERT_EQ(conf.Command(), kFacilityConf);
    EXPECT_EQ(conf.Word(12), 0) << "Info";
    EXPECT_EQ(conf.Word(17), c.function);
    // A confirmation too short for SS Info becomes kNone here and so fails the row, whereas
    // ReadConf would turn it into 0.
    EXPECT_EQ(conf.bytes.size() >= 22 ? conf.Word(20) : kNone, c.ssInfo);
    EXPECT_EQ(conf.Address(), 1u) << "no PLCI in the confirmation";
    EXPECT_EQ(app->ConnectionCount(), 0u);
    // No PLCI and no call may be created even for a moment that leaves a trace, so the list of
    // made calls must not have grown.
    EXPECT_EQ(MadeCalls().size(), callsBefore);
  }
}

// The PLCI that Resume and CONF Begin make with their call: the call gets
// the call identity alone (never the B channel extension behind it) or the
// conference size; a call that does not take the request clears the PLCI
// with its answer instead of leaving it waiting.
struct FacilityCallCase {
  const char* name;
  uint16_t function;
  Bytes parameter;
  uint32_t callAnswer;
  std::vector<std::string> asked;
  int32_t state;
  std::vector<uint16_t> after;  // commands behind FACILITY_CONF
};

TEST_F(Plci20SuppServTest, FacilityCallPlciAsksItsCallOnce) {
  const Bytes identity = S({0x11, 0x22});
  // Names the link by an identifier: dword 1, then a struct holding dword 5. It sits directly
  // behind the identity, so logging too much would show up in the ResumeReq entry.
  const Bytes byLinkId = S(Join({Le32(1), S(Le32(5))}));
  // A refused Resume yields FACILITY_IND and then DISCONNECT_IND, while a refused CONF Begin
  // yields DISCONNECT_IND alone. The conference size is the low byte: 0x204 is passed on as 4.
  const FacilityCallCase cases[] = {
      {"Resume", 5, S(identity), 0, {"ResumeReq struct 0002 0011 0022"}, PLCI20::kResumeRequested, {}},
      {"Resume on a named link", 5, S(Join({identity, byLinkId})), 0, {"ResumeReq struct 0002 0011 0022"},
       PLCI20::kResumeRequested, {}},
      {"Resume the call refuses", 5, S(identity), 0x300E, {"ResumeReq struct 0002 0011 0022"}, PLCI20::kFinal,
       {kFacilityInd, kDisconnectInd}},
      {"CONF Begin", 0x17, S(Le32(0x204)), 0, {"ConfBeginReq 4"}, PLCI20::kOutgoing, {}},
      {"CONF Begin the call refuses", 0x17, S(Le32(3)), 0x300E, {"ConfBeginReq 3"}, PLCI20::kFinal,
       {kDisconnectInd}},
  };
  for (const FacilityCallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Application20* app = NewApp();
    // Set just for the one construction that follows and reset right after it, because the static
    // value would otherwise carry over into later rows and tests.
    SsCall::answerForNewCalls = c.callAnswer;
    MadeCalls().emplace_back(new (MORVANE_HERE) SsCall(line1));
    SsCall::answerForNewCalls = 0;
    auto* call = dynamic_cast<SsCall*>(MadeCalls().back().get());
    const Bytes request = FacilityReq(app->ApplId(), 1, c.function, c.parameter);
    ContextFrame frame;
    // The new PLCI belongs to the application in the current context, so the frame has to surround
    // the creation and be popped before messages are fetched.
    PushContextApplication(&frame, app);
    PLCI20* plci = PLCI20::CreateFacilityCall(line1, call, 0x300E, CapiMessage{request});
    PopContext(&frame);
    const std::vector<Fetched> all = FetchAll(app);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].Command(), kFacilityConf);
    // SS Info is 0 even in the rows where the call refuses: the request is confirmed first, and
    // the refusal follows as a clearing of the PLCI.
    EXPECT_EQ(all[0].bytes.size() >= 22 ? all[0].Word(20) : kNone, 0);
    std::vector<uint16_t> after;
    for (size_t i = 1; i < all.size(); ++i) after.push_back(all[i].Command());
    EXPECT_EQ(after, c.after);
    // The log must match exactly, which also proves that the call was not asked a second time.
    EXPECT_EQ(call->log, c.asked);
    ASSERT_NE(plci, nullptr);
    EXPECT_EQ(plci->State(), c.state);
    if (!c.after.empty()) {
      // Word 12 of the final DISCONNECT_IND is its reason.
      EXPECT_EQ(all.back().Word(12), 0x300E) << "the reason is the call's answer";
    }
  }
}

}  // namespace
}  // namespace morvane
