// ctest-labels: facility signalling dss1
// The supplementary services an application asks for without a call,
// against an independent stack: Debian's libpri is the Euro-ISDN network on
// a basic-rate bus at the far end of the bridged D channel, above our own
// LAPD, and a CAPI 2.0 application on our line sends FACILITY_REQ of
// selector 3. libpri keeps completion of calls itself: after a busy call
// (whose DISCONNECT brings the call linkage id) a CCBS or CCNR request gets
// its recall mode and reference, an interrogation lists it and a
// deactivation ends it. Call forwarding and message waiting libpri decodes
// (its ROSE trace names each operation) but never answers: a result the
// test hands to the dispatcher completes the request with 0, silence with
// 0x3303 after a second of the test clock. On a QSIG primary-rate line
// libpri (QSIG, local-value coding) takes the message-waiting call, decodes
// its invoke with every argument and clears the call it has no use for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane/capi/applic20.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "tests/signalling/dss1_libpri_env.h"
#include "tests/support/capi_bytes.h"

namespace morvane::testing {
namespace {

using testing_support::CapiMsg;
using testing_support::Put16;
using testing_support::Put32;
using testing_support::U16;
using testing_support::U32;

Frame Le16(uint32_t v) {
  Frame b;
  Put16(&b, v);
  return b;
}
Frame Le32(uint32_t v) {
  Frame b;
  Put32(&b, v);
  return b;
}
Frame S(const Frame& contents) { return Concat({{uint8_t(contents.size())}, contents}); }

Frame SsRequest(uint16_t function, const Frame& service) {
  return Concat({Le32(1), Le16(3), S(Concat({Le16(function), S(service)}))});
}

// A FACILITY_IND of selector 3 as read back.
struct Indication {
  uint16_t function = 0;
  Frame service;  // the contents of the service struct
};

class FacilityAgainstLibpri : public Dss1AgainstLibpri {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    SetInvokeIdCounter(0);
    line = MakeLine({Dword(cfgkey::TEIValue, 0), Dword(cfgkey::Layer2State, 2)}, 2, false, pipe_.Near());
    peer_.emplace(pipe_.Far(), PRI_NETWORK, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRateBus);
    ASSERT_NE(peer_->Pri(), nullptr);
    pri_set_debug(peer_->Pri(), PRI_DEBUG_APDU);
    pri_cc_enable(peer_->Pri(), 1);
    Exchange();
    dispatcher = DispatchDSS1::ForController(line);
    ASSERT_NE(dispatcher, nullptr) << Log();
    Pass(500);
    const Register20Result r = Application20::Register20(nullptr, nullptr, 1024, 2, 7, 2048);
    ASSERT_NE(r.application, nullptr);
    application_ = r.application;
    // Every notification and result wanted.
    Request(1, Le32(0xFFFF));
  }

  void TearDown() override {
    if (application_) {
      application_->CapiRelease();
      application_->Release();
      application_ = nullptr;
    }
    Dss1AgainstLibpri::TearDown();
  }

  bool PumpPeers() override { return peer_ && peer_->Pump(); }

  // Puts a FACILITY_REQ of selector 3 to line 1 and answers its SS info.
  uint16_t Request(uint16_t function, const Frame& service) {
    const Frame message = CapiMsg(application_->ApplId(), 0x8080, ++number_, SsRequest(function, service));
    EXPECT_EQ(application_->PutMessage(message), 0);
    const MessageOrInfo got = application_->GetMessage();
    EXPECT_NE(got.message, nullptr);
    if (!got.message) return 0xFFFF;
    EXPECT_EQ(U16(got.message + 4), 0x8180);
    EXPECT_EQ(U16(got.message + 12), 0) << "Info";
    // address, Info, selector, (function, (SS info))
    return U16(got.message + 20);
  }

  // The FACILITY_INDs queued so far.
  std::vector<Indication> Indications() {
    std::vector<Indication> all;
    for (;;) {
      const MessageOrInfo got = application_->GetMessage();
      if (!got.message) return all;
      const uint8_t* m = got.message;
      // address, selector, (function, (service))
      if (U16(m + 4) != 0x8280 || U16(m + 12) != 3) continue;
      Indication ind;
      ind.function = U16(m + 15);
      // The network's own notifications (libpri erases the call linkage
      // once completion is accepted) are not results.
      if (ind.function >= 0x8000) continue;
      const uint8_t* service = m + 17;
      ind.service.assign(service + 1, service + 1 + service[0]);
      all.push_back(ind);
    }
  }

  // A call of ours to libpri, which finds the number busy and keeps
  // completion available; the call linkage id its DISCONNECT brought.
  uint16_t BusyCall() {
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
    EXPECT_TRUE(call);
    if (!call) return 0xFFFF;
    ConnectRequest request;
    request.service.SetCIP(line->GetBearerVariant(), 1);
    request.numbers.numbers[NumberRecord::kCalledNumber] = X({0x81, '4', '2', '1', '1'});
    request.numbers.numbers[NumberRecord::kCallingNumber] = X({0x01, 0x80, '5', '5', '5'});
    request.params.sendingComplete = 1;
    Connect(plci.get(), call.get(), request);
    const LibpriEvent* ring = peer_->Find(PRI_EVENT_RING);
    EXPECT_NE(ring, nullptr) << Log();
    if (!ring) return 0xFFFF;
    q931_call* network = ring->call;
    EXPECT_EQ(pri_proceeding(peer_->Pri(), network, 1, 0), 0);
    Exchange();
    EXPECT_GE(pri_cc_available(peer_->Pri(), network), 0) << Log();
    EXPECT_EQ(pri_hangup(peer_->Pri(), network, PRI_CAUSE_USER_BUSY), 0);
    Exchange();
    uint16_t linkage = 0xFFFF;
    for (const PlciLog::Event& e : plci->log.events)
      if (e.function == 0x8013 && e.data.size() == 2) linkage = U16(e.data.data());
    CallParams params;
    params.Init();
    For(plci.get(), [&] { call->ReleaseCall(params); });
    params.Free();
    AnswerHangups(*peer_, network);
    peer_->events.clear();
    LibpriLog().clear();
    return linkage;
  }

  // The completion request libpri's application was asked for; it accepts.
  void AcceptCompletionRequest(int mode) {
    const pri_subcommand* request = nullptr;
    for (const LibpriEvent& e : peer_->events)
      if (const pri_subcommand* sub = e.Subcommand(PRI_SUBCMD_CC_REQ)) request = sub;
    ASSERT_NE(request, nullptr) << Log();
    EXPECT_EQ(request->u.cc_request.mode, mode);
    EXPECT_EQ(pri_cc_req_rsp(peer_->Pri(), request->u.cc_request.cc_id, 0), 0);
    Exchange();
  }

  // A general interrogation (no reference: every request of this user)
  // for the application: what a CAPI request cannot ask, since it always
  // names one reference.
  void InterrogateAll(uint16_t index, uint16_t function) {
    const OperationEntry& operation = OperationTable[index];
    Frame component = {0x02, 0x01, 0x7E};
    component.insert(component.end(), operation.value, operation.value + operation.length);
    component.insert(component.end(), {0x30, 0x00});
    component = Ie(0xA1, component);
    const Frame element = Ie(0x1C, Concat({{0x91}, component}));
    const Frame built = Concat({{uint8_t(element.size())}, element});
    EXPECT_EQ(dispatcher->SendInvoke(built.data(), FacDescriptor::CreateOwned(3, function, 0x77, application_)), 0u);
    Exchange();
  }

  // Hands the dispatcher a FACILITY from the network, below libpri: the
  // answer libpri itself never gives.
  void NetworkAnswers(const uint8_t* built) {
    ASSERT_NE(built, nullptr);
    const Frame frame = Concat({{0x08, 0x00, 0x62}, Frame(built + 1, built + 1 + built[0])});
    dispatcher->ReceiveFrame(frame.data(), frame.size());
    RunWorkerUntilIdle();
  }

  // The invoke id of the last FACILITY with the dummy call reference libpri got.
  int LastInvokeId() const {
    for (auto it = peer_->received.rbegin(); it != peer_->received.rend(); ++it) {
      const Frame& f = *it;
      // I frame: address (2), control (2), then 08 00 62.
      if (f.size() < 8 || f[4] != 0x08 || f[5] != 0x00 || f[6] != 0x62) continue;
      ComponentIterator iterator;
      ComponentIterator::InitOnMessage(&iterator, f.data() + 7, f.size() - 7);
      if (iterator.Next()) return iterator.invokeId;
    }
    return -1;
  }

  std::optional<LibpriPeer> peer_;
  FramePipe pipe_;
  Application20* application_ = nullptr;
  uint16_t number_ = 0;
};

// The list entry of a completion request for our call to 4211: reference,
// CIP 1 (speech), BC, no LLC or HLC, B's number as libpri codes it, no
// subaddress.
Frame CallEntry(uint16_t reference) {
  return S(Concat({Le16(reference), Le16(1), S({0x80, 0x90, 0xA3}), S({}), S({}),
                   S({0x01, 0x81, 0x80, '4', '2', '1', '1'}), S({})}));
}

TEST_F(FacilityAgainstLibpri, CcbsRequestInterrogateAndDeactivateWithLibpri) {
  const uint16_t linkage = BusyCall();
  ASSERT_NE(linkage, 0xFFFF) << Log();

  EXPECT_EQ(Request(15, Concat({Le32(0xAB), Le16(linkage)})), 0);
  Exchange();
  EXPECT_NE(Log().find("ROSE_ETSI_CCBSRequest"), std::string::npos) << Log();
  AcceptCompletionRequest(0);
  std::vector<Indication> got = Indications();
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].function, 15);
  ASSERT_EQ(got[0].service.size(), 10u);
  EXPECT_EQ(Frame(got[0].service.begin(), got[0].service.begin() + 6), Concat({Le16(0), Le32(0xAB)}));
  const uint16_t recallMode = U16(got[0].service.data() + 6);
  const uint16_t reference = U16(got[0].service.data() + 8);
  EXPECT_EQ(recallMode, 0);  // libpri's default: global recall

  // Interrogation by reference reaches libpri as such; libpri refuses to
  // look one up by reference and answers its error, which the application
  // gets as the result.
  LibpriLog().clear();
  EXPECT_EQ(Request(17, Concat({Le32(0xAC), Le16(reference), S({})})), 0);
  Exchange();
  EXPECT_NE(Log().find("ROSE_ETSI_CCBSInterrogate"), std::string::npos) << Log();
  got = Indications();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].function, 17);
  EXPECT_EQ(Frame(got[0].service.begin() + 2, got[0].service.begin() + 6), Le32(0xAC));
  // The general interrogation lists the request.
  InterrogateAll(kOpCcbsInterrogate, 17);
  got = Indications();
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].service, Concat({Le16(0), Le32(0x77), Le16(0), S(CallEntry(reference))}));

  EXPECT_EQ(Request(16, Concat({Le32(0xAD), Le16(reference)})), 0);
  Exchange();
  got = Indications();
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].function, 16);
  EXPECT_EQ(got[0].service, Concat({Le16(0), Le32(0xAD)}));
  bool cancelled = false;
  for (const LibpriEvent& e : peer_->events) cancelled |= e.Subcommand(PRI_SUBCMD_CC_CANCEL) != nullptr;
  EXPECT_TRUE(cancelled) << "libpri's request ended";
  InterrogateAll(kOpCcbsInterrogate, 17);
  got = Indications();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].service, Concat({Le16(0), Le32(0x77), Le16(0), S({})})) << "nothing left to list";
  EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
}

TEST_F(FacilityAgainstLibpri, CcnrRequestInterrogateAndDeactivateWithLibpri) {
  const uint16_t linkage = BusyCall();
  ASSERT_NE(linkage, 0xFFFF) << Log();
  EXPECT_EQ(Request(21, Concat({Le32(0xBA), Le16(linkage)})), 0);
  Exchange();
  EXPECT_NE(Log().find("ROSE_ETSI_CCNRRequest"), std::string::npos) << Log();
  AcceptCompletionRequest(1);
  std::vector<Indication> got = Indications();
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].function, 21);
  ASSERT_EQ(got[0].service.size(), 10u);
  EXPECT_EQ(Frame(got[0].service.begin(), got[0].service.begin() + 6), Concat({Le16(0), Le32(0xBA)}));
  const uint16_t reference = U16(got[0].service.data() + 8);

  InterrogateAll(kOpCcnrInterrogate, 22);
  got = Indications();
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].function, 22);
  EXPECT_EQ(got[0].service, Concat({Le16(0), Le32(0x77), Le16(0), S(CallEntry(reference))}));

  // CCNR requests end as CCBS requests do.
  EXPECT_EQ(Request(16, Concat({Le32(0xBB), Le16(reference)})), 0);
  Exchange();
  got = Indications();
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].service, Concat({Le16(0), Le32(0xBB)}));
}

// Call forwarding and message waiting: libpri names the operation and keeps
// silent; a result the test hands in within the second completes with 0,
// silence ends with 0x3303.
TEST_F(FacilityAgainstLibpri, ForwardingAndMessageWaitingWithLibprisDecoder) {
  const Frame served = {0x01, 0x21, 0x80, '5', '5', '5'};
  const Frame number = {0x00, '7', '7'};
  struct Row {
    uint16_t function;
    Frame service;
    const char* libpriName;
    uint16_t operation;
    Frame withHandle;  // the result's service struct after the result word: the handle, or nothing
  };
  const Row rows[] = {
      {9, Concat({Le32(0xC9), Le16(0), Le16(0), S(served), S(number), S({})}), "ROSE_ETSI_ActivationDiversion",
       kOpActivationDiversion, Le32(0xC9)},
      {10, Concat({Le32(0xCA), Le16(0), Le16(0), S(served)}), "ROSE_ETSI_DeactivationDiversion",
       kOpDeactivationDiversion, Le32(0xCA)},
      {19, Concat({Le16(1), Le32(2), Le16(0xFFFF), Le16(0), Le16(0xFFFF), S(served), S(number), S({}), S({})}),
       "ROSE_ETSI_MWIActivate", kOpMwiActivate, {}},
      {20, Concat({Le16(1), Le16(0xFFFF), S(served), S(number)}), "ROSE_ETSI_MWIDeactivate", kOpMwiDeactivate, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.libpriName);
    for (const bool answered : {true, false}) {
      LibpriLog().clear();
      const size_t frames = peer_->sent.size();
      EXPECT_EQ(Request(row.function, row.service), 0);
      Exchange();
      EXPECT_NE(Log().find(row.libpriName), std::string::npos) << Log();
      const int id = LastInvokeId();
      ASSERT_GE(id, 0);
      Pass(500);
      EXPECT_TRUE(Indications().empty());
      const uint16_t expected = answered ? 0 : 0x3303;
      if (answered) {
        NetworkAnswers(EncodeResultOrErrorFor(row.operation, uint16_t(id), 0));
      } else {
        Pass(500);
      }
      const std::vector<Indication> got = Indications();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].function, row.function);
      EXPECT_EQ(got[0].service, Concat({Le16(expected), row.withHandle}));
      // libpri sent nothing but layer-2 acknowledgements meanwhile.
      for (size_t i = frames; i < peer_->sent.size(); ++i) EXPECT_LT(peer_->sent[i].size(), 5u);
    }
  }
  EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
}


// QSIG message waiting through its own call, against libpri as a QSIG
// peer on a primary-rate line: libpri takes the SETUP as a call and names
// the invoke; its CONNECT makes us release at once.
class QsigMwiAgainstLibpri : public FacilityAgainstLibpri {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    SetInvokeIdCounter(0);
    line = MakeLine({Dword(cfgkey::DChanProt, 9), Dword(cfgkey::QSIGStandard, 1), Dword(cfgkey::CRLength, 2), Dword(cfgkey::LineType, 1),
                     Dword(cfgkey::TEIValue, 1), Dword(cfgkey::Layer2State, 2)},
                    30, false, pipe_.Near());
    peer_.emplace(pipe_.Far(), PRI_NETWORK, PRI_SWITCH_QSIG, LibpriLine::kPrimaryRate);
    ASSERT_NE(peer_->Pri(), nullptr);
    pri_set_debug(peer_->Pri(), PRI_DEBUG_APDU);
    Exchange();
    dispatcher = DispatchDSS1::ForController(line);
    ASSERT_NE(dispatcher, nullptr) << Log();
    Pass(DispatchDSS1::kLinkReadyWaitMs);
    const Register20Result r = Application20::Register20(nullptr, nullptr, 1024, 2, 7, 2048);
    ASSERT_NE(r.application, nullptr);
    application_ = r.application;
    Request(1, Le32(0xFFFF));
  }
};

TEST_F(QsigMwiAgainstLibpri, MessageWaitingRidesACallOfItsOwnWithLibpri) {
  struct Row {
    uint16_t function;
    Frame service;
    std::vector<std::string> libpriSays;
  };
  const Row rows[] = {
      {19, Concat({Le16(1), Le32(2), Le16(0xFFFF), Le16(0), Le16(0xFFFF), S({0x00, '2', '0', '1'}), S({0x00, '9', '9'}),
                   S({}), S({})}),
       {"ROSE_QSIG_MWIActivate", "= \"201\"", "basicService Enumerated(10 0x0A) = 1", "= \"99\"",
        "nbOfMessages Context Specific [3 0x03] = 2"}},
      {20, Concat({Le16(1), Le16(0xFFFF), S({0x00, '2', '0', '1'}), S({0x00, '9', '9'})}),
       {"ROSE_QSIG_MWIDeactivate", "= \"201\"", "= \"99\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    LibpriLog().clear();
    peer_->events.clear();
    EXPECT_EQ(Request(row.function, row.service), 0);
    Exchange();
    for (const std::string& said : row.libpriSays) EXPECT_NE(Log().find(said), std::string::npos) << said << Log();
    // libpri has no use for the call and clears it; the invocation waits
    // on for its second.
    EXPECT_EQ(dispatcher->CallCount(), 0) << Log();
    EXPECT_EQ(dispatcher->PendingInvokeCount(), 1u);
    EXPECT_TRUE(Indications().empty());
    Pass(DispatchDSS1::kInvokeSupervisionMs);
    const std::vector<Indication> got = Indications();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].function, row.function);
    EXPECT_EQ(got[0].service, Le16(0x3303));
  }
}

}  // namespace
}  // namespace morvane::testing
