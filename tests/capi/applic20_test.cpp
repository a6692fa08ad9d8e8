// ctest-labels: capi mainroad
// Application20: registration and its limits, the checks of PUT_MESSAGE,
// the dispatch of every command word, LISTEN, call-independent INFO_REQ,
// FACILITY routing, DATA_B3_REQ checks, call offers by CIP mask, INFO_IND,
// line events and D-channel frames, and libcapi20 as an independent codec.
#include "morvane/capi/applic20.h"

#include <capiutils.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "morvane/capi/capicheck.h"
#include "morvane/core/msgmap.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/trace.h"
#include "tests/capi/capi_env.h"
#include "tests/capi/libcapi20_env.h"

namespace morvane {
namespace {

using namespace capitest;

// Fixture for the tests below. Tests that install stub handlers read Calls() to learn what the
// application dispatched. plci_ and ncci_ are the objects that AddConnections makes, and
// applications in registered_ belong to the fixture.
class Application20Test : public OwnConnectionsTest {
 protected:
  // Counts the calls of every installed request handler.
  static std::map<std::string, int>& Calls() {
    // Static because the handlers are lambdas without captures and can reach only static storage.
    // The map therefore outlives a test, and counts left by an earlier one stay until
    // InstallHandlers clears them.
    static std::map<std::string, int> calls;
    return calls;
  }
  void InstallHandlers() {
    // Tests compare with absolute counts, and one requires the map to be empty. Reading
    // Calls()["x"] already inserts a zero entry, so a test that checks for emptiness must not look
    // up a name first.
    Calls().clear();
    Capi20Handlers& h = Capi20RequestHandlers();
    h.connectReq = [](Controller*, const CapiMessage&, const ConnectReqStructs&) { ++Calls()["connect"]; };
    h.alertReq = [](PLCI*, const CapiMessage&) { ++Calls()["alert"]; };
    h.disconnectReq = [](PLCI*, const CapiMessage&) { ++Calls()["disconnect"]; };
    h.infoReq = [](PLCI*, const CapiMessage&) { ++Calls()["info"]; };
    h.selectBProtocolReq = [](PLCI*, const CapiMessage&) { ++Calls()["selectb"]; };
    h.connectB3Req = [](PLCI*, const CapiMessage&) { ++Calls()["connectb3"]; };
    h.connectResp = [](PLCI*, const CapiMessage&) { ++Calls()["connectresp"]; };
    h.disconnectResp = [](PLCI*, const CapiMessage&) { ++Calls()["disconnectresp"]; };
    h.disconnectB3Req = [](ConnectionID*, const CapiMessage&) { ++Calls()["disconnectb3"]; };
    h.dataB3Req = [](ConnectionID*, const CapiMessage&) { ++Calls()["datab3"]; };
    h.resetB3Req = [](ConnectionID*, const CapiMessage&) { ++Calls()["resetb3"]; };
    h.connectB3Resp = [](ConnectionID*, const CapiMessage&) { ++Calls()["connectb3resp"]; };
    h.disconnectB3Resp = [](ConnectionID*, const CapiMessage&) { ++Calls()["disconnectb3resp"]; };
    h.dataB3Resp = [](ConnectionID*, const CapiMessage&) { ++Calls()["datab3resp"]; };
    // Returning no PLCI keeps the offer from going any further, so ConnectInd returns null whether
    // or not the call was offered. Tests tell the two apart by the "incoming" count. The "cip"
    // entry is no count: it holds the CIP the service record carried on the last offer.
    h.createIncoming = [](Controller*, MsgTarget*, ServiceRecord* service, NumberRecord*, CallParams*) -> PLCI* {
      ++Calls()["incoming"];
      Calls()["cip"] = service->cip;
      return nullptr;
    };
  }

  // A PLCI (0x0101) and an NCCI (0x010101) of the application.
  void AddConnections(Application20* app) { AddConnectionsAt(app, 0x0101, 0x010101); }
};

// ---------------------------------------------------------------------------
// Registration

struct RegisterCase {
  const char* name;
  uint32_t buffer, connections, blocks, length;
  uint16_t info;      // 0: accepted
  size_t poolSize;    // when accepted
};

// The pool is the larger of the message buffer and 32768 bytes, plus four bytes for each word of
// each block. A block has length / 4 + 2 words: 2048 bytes give 514, so one connection with 7
// blocks needs 32768 + 4 * 514 * 7 = 47160 bytes.
TEST_F(Application20Test, RegistrationSizesAndLimits) {
  // The bit cases add up the widths of connections, blocks and words per block, plus 2. For 255,
  // 255 and 514 words that is 8 + 8 + 10 + 2 = 28, which is refused; 1000 bytes make 252 words,
  // which fit in 8 bits, so the sum is 26 and passes. A data length below 8 has its own code,
  // 0x1002, while the other refusals in the table give 0x1003.
  const RegisterCase cases[] = {
      {"2048-byte blocks are 514 words, not rounded", 1024, 1, 7, 2048, 0, 32768 + 4 * 514 * 7},
      {"128-byte blocks: 34 words rounded to 40", 0, 1, 1, 128, 0, 32768 + 4 * 40},
      {"a large message buffer counts itself", 100000, 2, 7, 2048, 0, 100000 + 4 * 514 * 2 * 7},
      {"no connections and no blocks", 1024, 0, 0, 2048, 0, 32768},
      {"data length below 8", 1024, 1, 7, 7, 0x1002, 0},
      {"bits 8 + 8 + 10 + 2 reach 28", 1024, 255, 255, 2048, 0x1003, 0},
      {"bits 8 + 8 + 8 + 2 stay below", 1024, 255, 255, 1000, 0, 32768 + size_t(4) * 252 * 255 * 255},
      {"a data length beyond 16 bits", 1024, 1, 1, 0x10000, 0x1003, 0},
      {"more blocks than handles can count", 1024, 1, 256, 2048, 0x1003, 0},
      {"more connections than PLCI numbers", 1024, 256, 1, 2048, 0x1003, 0},
      {"a message buffer beyond 1 MiB", (1u << 20) + 1, 1, 1, 2048, 0x1003, 0},
      {"values that overflow 32-bit products", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x1003, 0},
  };
  for (const RegisterCase& c : cases) {
    // Starts at a value no case expects, so a PoolSize that leaves info unwritten on success fails
    // the comparison with 0.
    uint16_t info = 0xFFFF;
    const size_t pool = Application20::PoolSize(c.buffer, c.connections, c.blocks, c.length, &info);
    EXPECT_EQ(info, c.info) << c.name;
    EXPECT_EQ(pool, c.info ? 0 : c.poolSize) << c.name;
    // Refused cases have nothing to register. The accepted case with 255 connections and 255
    // blocks would need 65577968 bytes, far above the 16 MiB limit here, so only its computed size
    // is compared.
    if (c.info || c.poolSize > (1u << 24)) continue;
    const Register20Result r = Application20::Register20(nullptr, nullptr, c.buffer, c.connections, c.blocks,
                                                         c.length);
    ASSERT_NE(r.application, nullptr) << c.name;
    EXPECT_EQ(r.info, 0) << c.name;
    // Register20 hands out a reference; putting the application in registered_ passes that
    // reference to the fixture.
    registered_.push_back(r.application);
  }
  // The table covers PoolSize for a length of 7; here the same refusal has to come out of
  // Register20, as a null application together with the Info.
  const Register20Result refused = Application20::Register20(nullptr, nullptr, 1024, 1, 7, 7);
  EXPECT_EQ(refused.application, nullptr);
  EXPECT_EQ(refused.info, 0x1002);
}

TEST_F(Application20Test, RunningOutOfIdsRefusesAndNeverRegistersIdZero) {
  std::vector<Application20*> apps;
  // Register takes connections, blocks and data length first and the message buffer last, while
  // Register20 takes the buffer before the connections.
  for (int i = 0; i < 255; ++i) apps.push_back(Register(1, 1, 128, 0));
  ASSERT_EQ(ApplicationMap.Count(), 255);
  const Register20Result r = Application20::Register20(nullptr, nullptr, 0, 1, 1, 128);
  EXPECT_EQ(r.application, nullptr);
  // The arguments are the ones that succeeded 255 times, so the refusal can only come from the
  // ids. The failed attempt must leave the map as it was, with nothing filed under id 0.
  EXPECT_EQ(r.info, 0x1001);
  EXPECT_EQ(ApplicationMap.Count(), 255);
  EXPECT_EQ(ApplicationMap.Find(0), nullptr);
  // A freed id is handed out again.
  const uint16_t freed = apps[100]->ApplId();
  Unregister(apps[100]);
  Application20* again = Register(1, 1, 128, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ApplId(), freed);
}

TEST_F(Application20Test, ReleaseEndsListeningAndEmptiesTheMap) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  // Taken as a baseline because the line may already have users of its own; the listen must add
  // exactly one and the release must take it away again.
  const int32_t users = line1->Applications().Count();
  // The parameters are controller 1, info mask 0x10, CIP mask 0x2, an empty second CIP mask and
  // two empty structs. Non-zero masks are needed: with all masks 0 no listen record would be made
  // and the line would gain no user.
  EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kListenReq, 1, Join({Le32(1), Le32(0x10), Le32(0x2), Le32(0),
                                                                   S({}), S({})}))),
            0);
  EXPECT_EQ(line1->Applications().Count(), users + 1);
  // The id is kept apart from the object because the look-up after Unregister must not touch the
  // application.
  const uint16_t id = app->ApplId();
  Unregister(app);
  EXPECT_EQ(line1->Applications().Count(), users);
  EXPECT_EQ(FindApplication(id), nullptr);
}

// ---------------------------------------------------------------------------
// PUT_MESSAGE checks

TEST_F(Application20Test, InvalidMessagesAreRefusedAfterTheirTraceRecord) {
  // Each message must come back as 0x1102 from PUT_MESSAGE itself, with nothing queued as an
  // answer. The trace must show the raw message before the complaint about it, so that a refused
  // message can still be found in the trace.
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  const uint16_t id = app->ApplId();
  struct Case {
    const char* name;
    Bytes message;
  };
  // The header takes 8 bytes, so three parameter bytes make 11, one short of the 12 that a header
  // and an address need.
  Bytes shortMessage = CapiMsg(id, kListenReq, 1, Bytes{1, 0, 0});  // 11 bytes
  Bytes lying = CapiMsg(id, kListenReq, 1, Le32(1));
  // The first byte is the low byte of the little-endian total length. The message has 8 + 4 = 12
  // bytes but now announces 40.
  lying[0] = 40;  // claims more than the buffer holds
  const Case cases[] = {
      {"11 bytes", shortMessage},
      {"length beyond the buffer", lying},
      {"foreign application id", CapiMsg(uint16_t(id + 1), kListenReq, 1, Join({Le32(1), Le32(0), Le32(0)}))},
      {"unknown command word", CapiMsg(id, 0x8099, 1, Le32(1))},
      {"a CAPI 1.1 command word", CapiMsg(id, 0x0005, 1, Le32(1))},
      {"empty buffer", Bytes{}},
      {"one byte", Bytes{12}},
  };
  for (const Case& c : cases) {
    // Drain the ring, then look for the record of this message.
    std::vector<uint8_t> drained(1 << 16);
    // Reading empties the ring, so looping until nothing comes back leaves only the records of the
    // next Put to be examined.
    while (TraceRing::Read(drained.data(), drained.size()) > 0) {
    }
    EXPECT_EQ(Put(app, c.message), 0x1102) << c.name;
    EXPECT_EQ(app->QueuedMessages(), 0u) << c.name;
    std::vector<uint8_t> ring(1 << 16);
    const size_t n = TraceRing::Read(ring.data(), ring.size());
    TraceRecordReader reader(ring.data(), n);
    TraceRecordView record;
    bool capiFirst = false;
    bool sawInvalid = false;
    bool first = true;
    while (reader.Next(&record)) {
      // Only the very first record decides capiFirst; a TRACE_CAPI record that came after the
      // complaint would not count.
      if (first && record.header.type == TRACE_CAPI) capiFirst = true;
      first = false;
      // The payload is used with the length from its header, as nothing here promises a
      // terminating zero.
      const std::string text(reinterpret_cast<const char*>(record.payload), record.header.length);
      if (text.find("Invalid message") != std::string::npos || text.find("Oops, message was") != std::string::npos)
        sawInvalid = true;
    }
    // An empty buffer has no bytes to record, so it alone is expected to start with something
    // other than a CAPI record. The complaint itself is expected for it as well.
    EXPECT_EQ(capiFirst, !c.message.empty()) << c.name;
    EXPECT_TRUE(sawInvalid) << c.name;
  }
}

TEST_F(Application20Test, CommandsWithoutTheirHandlersAreNotServed) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  const uint16_t id = app->ApplId();
  // No handlers are installed and no PLCI 0x0101 exists in this test. The answer is 0x1102 from
  // PUT_MESSAGE and not a confirmation with 0x2002, which shows that the handler is checked before
  // the addressee is looked up.
  const uint16_t unserved[] = {kAlertReq, kConnectReq, kDisconnectReq, kSelectBProtocolReq, kConnectB3Req,
                               kDisconnectB3Req, kDataB3Req, kResetB3Req, kManufacturerReq, kConnectResp,
                               kDisconnectResp, kConnectB3Resp, kDisconnectB3Resp, kDataB3Resp, kManufacturerResp};
  for (uint16_t command : unserved)
    EXPECT_EQ(Put(app, CapiMsg(id, command, 1, Join({Le32(0x0101), Le32(0), Le32(0), Le32(0), Le32(0)}))), 0x1102)
        << std::hex << command;
  EXPECT_EQ(app->QueuedMessages(), 0u);
  // Served without handlers: responses that need nothing, INFO_REQ to a
  // controller, LISTEN, FACILITY.
  const uint16_t served[] = {kConnectActiveResp, kInfoResp, kConnectB3ActiveResp, kResetB3Resp,
                             kConnectB3T90ActiveResp};
  // These five responses are accepted although nothing has the address 0x0101, and being responses
  // they leave the queue empty.
  for (uint16_t command : served) EXPECT_EQ(Put(app, CapiMsg(id, command, 1, Le32(0x0101))), 0) << command;
  EXPECT_EQ(app->QueuedMessages(), 0u);
}

struct NotFoundCase {
  uint16_t command;
  uint32_t address;
  uint16_t confirmation;  // 0: no answer
  const char* handler;    // not to be called
};

// A missing addressee is no error of PUT_MESSAGE: Put returns 0. A request is answered by its
// confirmation with Info 0x2002, a response is dropped silently, and in neither case may the
// handler run.
TEST_F(Application20Test, MissingTargetsAreAnsweredWith0x2002) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  InstallHandlers();
  AddConnections(app);
  // The connections present are PLCI 0x0101 and NCCI 0x010101. LISTEN_REQ has no installable
  // handler in this test, so its rows name "none", a key no handler counts under.
  const NotFoundCase cases[] = {
      {kAlertReq, 0x0201, 0x8101, "alert"},
      {kDisconnectReq, 0x0201, 0x8104, "disconnect"},
      {kSelectBProtocolReq, 0x0201, 0x8141, "selectb"},
      {kConnectB3Req, 0x0001, 0x8182, "connectb3"},  // a controller is no PLCI
      {kInfoReq, 0x0201, 0x8108, "info"},
      {kDisconnectB3Req, 0x020101, 0x8184, "disconnectb3"},
      {kDisconnectB3Req, 0x0101, 0x8184, "disconnectb3"},  // a PLCI is no NCCI
      {kResetB3Req, 0x020101, 0x8187, "resetb3"},
      {kListenReq, 0x05, 0x8105, "none"},
      {kListenReq, 0x82 + 0x7D, 0x8105, "none"},  // 0xFF: line 127 does not exist
      {kConnectResp, 0x0201, 0, "connectresp"},
      {kDisconnectResp, 0x0201, 0, "disconnectresp"},
      {kConnectB3Resp, 0x020101, 0, "connectb3resp"},
      {kDisconnectB3Resp, 0x020101, 0, "disconnectb3resp"},
      {kDataB3Resp, 0x020101, 0, "datab3resp"},
  };
  for (const NotFoundCase& c : cases) {
    // One parameter layout serves every command: the address, zeros and empty structs. Zero bytes
    // also read as empty structs, so no row is turned away for its coding before the look-up of
    // the address.
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), c.command, 0x77, Join({Le32(c.address), Le32(0), Le32(0), Le32(0),
                                                                      S({}), S({})}))),
              0);
    const std::vector<Fetched> all = FetchAll(app);
    EXPECT_EQ(Calls()[c.handler], 0) << std::hex << c.command;
    if (c.confirmation == 0) {
      EXPECT_TRUE(all.empty()) << std::hex << c.command;
      continue;
    }
    ASSERT_EQ(all.size(), 1u) << std::hex << c.command;
    // A confirmation word is the request word with 0x0100 added, for example 0x8001 for ALERT_REQ
    // and 0x8101 for ALERT_CONF.
    EXPECT_EQ(all[0].Command(), c.confirmation);
    EXPECT_EQ(all[0].Number(), 0x77);
    // The address is returned as it was sent, although nothing was found under it, and the Info
    // word follows directly.
    EXPECT_EQ(all[0].Params(), Join({Le32(c.address), Le16(0x2002)})) << std::hex << c.command;
  }
}

// The counterpart of the test above: with the PLCI and NCCI in place the same commands must reach
// their handlers. The stubs answer nothing, so any queued message would come from the dispatcher.
TEST_F(Application20Test, FoundTargetsReachTheirHandlersAsCurrentObjects) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  InstallHandlers();
  AddConnections(app);
  struct Case {
    uint16_t command;
    uint32_t address;
    const char* handler;
  };
  const Case cases[] = {
      {kAlertReq, 0x0101, "alert"},           {kAlertReq, 0x7F0101, "alert"},  // PLCI by the low 16 bits
      {kDisconnectReq, 0x0101, "disconnect"}, {kSelectBProtocolReq, 0x0101, "selectb"},
      {kConnectB3Req, 0x0101, "connectb3"},   {kInfoReq, 0x0101, "info"},
      {kDisconnectB3Req, 0x010101, "disconnectb3"}, {kResetB3Req, 0x010101, "resetb3"},
      {kConnectResp, 0x0101, "connectresp"},  {kDisconnectResp, 0x0101, "disconnectresp"},
      {kConnectB3Resp, 0x010101, "connectb3resp"}, {kDisconnectB3Resp, 0x010101, "disconnectb3resp"},
      {kDataB3Resp, 0x010101, "datab3resp"},  {kConnectReq, 0x0001, "connect"},
      {kConnectReq, 0x0009, "connect"},       // no such controller: the handler answers
  };
  for (const Case& c : cases) {
    // Compared as a difference because "alert" and "connect" each occur in two rows and their
    // counts add up over the loop.
    const int before = Calls()[c.handler];
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), c.command, 1, Join({Le32(c.address), Le32(0), Le32(0), Le32(0)}))),
              0);
    EXPECT_EQ(Calls()[c.handler], before + 1) << std::hex << c.command << " " << c.address;
    EXPECT_EQ(app->QueuedMessages(), 0u) << std::hex << c.command;
  }
}

// What the handlers saw current while they ran.
struct SeenContext {
  // Plain pointers that hold no reference. They are used for comparison only, which keeps the
  // reference counts checked by the test undisturbed.
  RefObject* application;
  ContextPlci* plci;
  ContextNcci* ncci;
  int calls;
};
// Static storage for the same reason as Calls(): the handlers that write here capture nothing.
SeenContext& Seen() {
  static SeenContext seen;
  return seen;
}
void SeeContext() {
  // The right side is built completely before the assignment, so the old call count is read,
  // raised by one and carried over while the pointers are replaced.
  Seen() = {PeekContextApplication(), PeekContextPLCI(), PeekContextNCCI(), Seen().calls + 1};
}

// Each message's handler runs with the application and the PLCI or NCCI
// the address names current (an NCCI with its PLCI); whatever the outcome
// (handled, refused for a cut struct, addressee missing, nothing to do),
// the context afterwards is what it was before and no object keeps a count
// the message took.
TEST_F(Application20Test, MessagesRunWithTheirAddresseeCurrentAndLeaveTheContextAsItWas) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  AddConnections(app);
  // The handlers are set directly and not by InstallHandlers, because here they have to record the
  // context instead of counting names.
  Capi20Handlers& h = Capi20RequestHandlers();
  auto plciHandler = [](PLCI*, const CapiMessage&) { SeeContext(); };
  auto ncciHandler = [](ConnectionID*, const CapiMessage&) { SeeContext(); };
  h.alertReq = h.disconnectReq = h.selectBProtocolReq = h.connectB3Req = plciHandler;
  h.connectResp = h.disconnectResp = h.infoReq = plciHandler;
  h.disconnectB3Req = h.resetB3Req = h.dataB3Req = ncciHandler;
  h.connectB3Resp = h.disconnectB3Resp = h.dataB3Resp = ncciHandler;
  // What the handler of a row is expected to find: not called at all, called with a PLCI and no
  // NCCI, or called with an NCCI and the PLCI it belongs to.
  enum Sees { kNoHandler, kPlci, kNcci };
  struct Case {
    const char* name;
    uint16_t command;
    Bytes params;
    Sees sees;
  };
  // The length byte announces 5 bytes but only 2 follow.
  const Bytes cut = {5, '1', '2'};
  // The fields are the NCCI, a zero dword, data length 8, handle 1 and flags 0, followed by eight
  // zero bytes. The cut variant in the table stops after the zero dword, before the length.
  const Bytes dataB3 = Join({Le32(0x010101), Le32(0), Le16(8), Le16(1), Le16(0), Bytes(8, 0)});
  const Case cases[] = {
      {"ALERT_REQ", kAlertReq, Join({Le32(0x0101), S({})}), kPlci},
      {"DISCONNECT_REQ", kDisconnectReq, Join({Le32(0x0101), S({})}), kPlci},
      {"SELECT_B_PROTOCOL_REQ", kSelectBProtocolReq, Join({Le32(0x0101), S({})}), kPlci},
      {"CONNECT_B3_REQ", kConnectB3Req, Join({Le32(0x0101), S({})}), kPlci},
      {"INFO_REQ to a PLCI", kInfoReq, Join({Le32(0x0101), S({}), S({})}), kPlci},
      {"CONNECT_RESP", kConnectResp, Le32(0x0101), kPlci},
      {"DISCONNECT_RESP", kDisconnectResp, Le32(0x0101), kPlci},
      {"DISCONNECT_B3_REQ", kDisconnectB3Req, Join({Le32(0x010101), S({})}), kNcci},
      {"RESET_B3_REQ", kResetB3Req, Join({Le32(0x010101), S({})}), kNcci},
      {"DATA_B3_REQ", kDataB3Req, dataB3, kNcci},
      {"CONNECT_B3_RESP", kConnectB3Resp, Le32(0x010101), kNcci},
      {"DISCONNECT_B3_RESP", kDisconnectB3Resp, Le32(0x010101), kNcci},
      {"DATA_B3_RESP", kDataB3Resp, Join({Le32(0x010101), Le16(1)}), kNcci},
      {"ALERT_REQ cut short", kAlertReq, Join({Le32(0x0101), cut}), kNoHandler},
      {"RESET_B3_REQ cut short", kResetB3Req, Join({Le32(0x010101), cut}), kNoHandler},
      {"DATA_B3_REQ cut short", kDataB3Req, Join({Le32(0x010101), Le32(0)}), kNoHandler},
      {"ALERT_REQ to a missing PLCI", kAlertReq, Join({Le32(0x0201), S({})}), kNoHandler},
      {"DISCONNECT_B3_REQ to a PLCI", kDisconnectB3Req, Join({Le32(0x0101), S({})}), kNoHandler},
      {"CONNECT_B3_RESP to a missing NCCI", kConnectB3Resp, Le32(0x020101), kNoHandler},
      {"CONNECT_ACTIVE_RESP", kConnectActiveResp, Le32(0x0101), kNoHandler},
      {"CONNECT_B3_ACTIVE_RESP", kConnectB3ActiveResp, Le32(0x010101), kNoHandler},
  };
  // The context stores the application as a RefObject, so the pointer is converted once here and
  // then compared in that type.
  RefObject* const application = app;
  // The baselines are taken after AddConnections, because making the connections may itself take
  // references. From here on each message must give back whatever it took.
  const int32_t appCount = app->RefCount(), plciCount = plci_->RefCount(), ncciCount = ncci_->RefCount(),
                lineCount = line1->RefCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so calls is exactly 0 or 1 and pointers seen by an earlier row cannot
    // satisfy this one.
    Seen() = {};
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), c.command, 3, c.params)), 0);
    // Refused requests leave a confirmation in the queue. It is removed here, as its content is
    // the subject of other tests.
    FetchAll(app);
    // Put returns 0 for the rows without a handler call too, so the count is what separates a
    // handled message from one that was refused or needed nothing.
    EXPECT_EQ(Seen().calls, c.sees == kNoHandler ? 0 : 1);
    if (c.sees != kNoHandler) {
      EXPECT_EQ(Seen().application, application);
      EXPECT_EQ(Seen().plci, static_cast<ContextPlci*>(plci_.get()));
      // The cast turns the object's pointer into the base type the context uses, as the address of
      // a base part may differ from that of the whole object. For messages addressed to a PLCI the
      // NCCI must be null and not a leftover.
      EXPECT_EQ(Seen().ncci, c.sees == kNcci ? static_cast<ContextNcci*>(ncci_.get()) : nullptr);
    }
    // Nothing was current before the Put, so restoring the context means that all four pointers
    // are null again, including the controller, which the handlers do not record.
    EXPECT_EQ(PeekContextApplication(), nullptr);
    EXPECT_EQ(PeekContextPLCI(), nullptr);
    EXPECT_EQ(PeekContextNCCI(), nullptr);
    EXPECT_EQ(PeekContextController(), nullptr);
    EXPECT_EQ(app->RefCount(), appCount);
    EXPECT_EQ(plci_->RefCount(), plciCount);
    EXPECT_EQ(ncci_->RefCount(), ncciCount);
    EXPECT_EQ(line1->RefCount(), lineCount);
  }
}

// ---------------------------------------------------------------------------
// LISTEN

Bytes ListenParams(uint32_t controller, uint32_t infoMask, uint32_t cipMask) {
  // The order is controller, info mask, CIP mask, second CIP mask, calling party number and
  // subaddress. The last three are left zero or empty, since the tests using this vary only the
  // first two masks.
  return Join({Le32(controller), Le32(infoMask), Le32(cipMask), Le32(0), S({}), S({})});
}

// The rows build on each other, because the same application keeps its record from row to row. The
// deletion in the third row is what makes the fourth a request without a record, and the two
// malformed rows must not create one.
TEST_F(Application20Test, ListenCreatesChangesAndDeletesTheRecord) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* name;
    Bytes params;
    uint16_t info;
    bool listening;
    uint32_t infoMask, cipMask;
  };
  // After the address, two dwords are required. Address only, or an info mask followed by 2 of the
  // 4 bytes of the CIP mask, is answered with 0x2007; controller, info mask and CIP mask without
  // anything behind them are accepted.
  const Case cases[] = {
      {"masks set a record", ListenParams(1, 0x200, 0x12), 0, true, 0x200, 0x12},
      {"masks change it", ListenParams(1, 0x1, 0x2), 0, true, 0x1, 0x2},
      {"all masks 0 delete it, Info still 0", ListenParams(1, 0, 0), 0, false, 0, 0},
      {"all masks 0 without a record do nothing", ListenParams(1, 0, 0), 0, false, 0, 0},
      {"only the address: no masks to read", Le32(1), 0x2007, false, 0, 0},
      {"an info mask without its CIP mask", Join({Le32(1), Le32(1), Bytes{1, 2}}), 0x2007, false, 0, 0},
      {"the three dwords are enough", Join({Le32(1), Le32(0x4), Le32(0x2)}), 0, true, 0x4, 0x2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kListenReq, 9, c.params)), 0) << c.name;
    const std::vector<Fetched> all = FetchAll(app);
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].Command(), kListenConf) << c.name;
    EXPECT_EQ(all[0].Params(), Join({Le32(1), Le16(c.info)})) << c.name;
    // The record is looked up after the confirmation has been read, so both the answer and the
    // lasting state are checked for each row.
    ListenInfo* listen = app->FindListenInfo(line1);
    EXPECT_EQ(listen != nullptr, c.listening) << c.name;
    if (!listen) continue;
    EXPECT_EQ(listen->infoMask, c.infoMask) << c.name;
    EXPECT_EQ(listen->cipMask, c.cipMask) << c.name;
  }
  EXPECT_EQ(app->EarlyB3Enabled(line1), 0);
  // The first argument of SetListen selects what changes: the tests pass 4 with an info mask, 2
  // with a CIP mask, 1 with the line-event values and 0x10 with the D-channel access word. The
  // table left info mask 0x4, so early B3 was off; 0x200, bit 9, turns it on.
  app->SetListen(4, line1, 0x200, 0, false, 0, 0, 0);
  EXPECT_EQ(app->EarlyB3Enabled(line1), 1);
}

// A request in which a struct runs past the end of the message is answered
// by its confirmation with the coding Info and reaches no handler, whichever
// fields that handler reads.
TEST_F(Application20Test, RequestsWithAStructPastTheEndAreRefusedBeforeAnyHandler) {
  // Clears the counts as well, which the check for an empty map at the end relies on.
  InstallHandlers();
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  AddConnections(app);
  const Bytes cut = {5, '1', '2'};      // a struct of 5 bytes with 2 of them
  const Bytes escaped = {0xFF, 0x20};   // the escape without its length
  struct Case {
    const char* name;
    uint16_t command;
    Bytes params;
    Bytes answer;  // the confirmation's parameters
  };
  // Most refusals carry Info 0x2007, but CONNECT_B3_REQ answers 0x3008. FACILITY_CONF also repeats
  // the selector and ends with an empty struct, so its answer is longer. In the escaped B
  // protocol, 0xFF is followed by the 16-bit length 0x0010: 16 bytes announced, 2 present.
  const Case cases[] = {
      {"LISTEN_REQ calling party number", kListenReq, Join({Le32(1), Le32(0x10), Le32(2), Le32(0), cut}),
       Join({Le32(1), Le16(0x2007)})},
      {"LISTEN_REQ calling party subaddress", kListenReq, Join({Le32(1), Le32(0x10), Le32(2), Le32(0), S({}), cut}),
       Join({Le32(1), Le16(0x2007)})},
      {"ALERT_REQ Additional Info", kAlertReq, Join({Le32(0x101), escaped}), Join({Le32(0x101), Le16(0x2007)})},
      {"CONNECT_REQ called party number", kConnectReq, Join({Le32(1), Le16(1), cut}), Join({Le32(1), Le16(0x2007)})},
      {"CONNECT_REQ second calling party number", kConnectReq,
       Join({Le32(1), Le16(1), S({}), S({}), S({}), S({}), S({}), S({}), S({}), S({}), S({}), cut}),
       Join({Le32(1), Le16(0x2007)})},
      {"CONNECT_REQ B protocol with its escaped length past the end", kConnectReq,
       Join({Le32(1), Le16(1), S({}), S({}), S({}), S({}), Bytes{0xFF, 0x10, 0x00, 1, 2}}),
       Join({Le32(1), Le16(0x2007)})},
      {"DISCONNECT_REQ Additional Info", kDisconnectReq, Join({Le32(0x101), cut}), Join({Le32(0x101), Le16(0x2007)})},
      {"INFO_REQ to a controller", kInfoReq, Join({Le32(1), S({}), cut}), Join({Le32(1), Le16(0x2007)})},
      {"INFO_REQ to a PLCI", kInfoReq, Join({Le32(0x101), cut}), Join({Le32(0x101), Le16(0x2007)})},
      {"SELECT_B_PROTOCOL_REQ", kSelectBProtocolReq, Join({Le32(0x101), cut}), Join({Le32(0x101), Le16(0x2007)})},
      {"FACILITY_REQ parameter", kFacilityReq, Join({Le32(1), Le16(3), cut}),
       Join({Le32(1), Le16(0x2007), Le16(3), S({})})},
      {"CONNECT_B3_REQ NCPI", kConnectB3Req, Join({Le32(0x101), cut}), Join({Le32(0x101), Le16(0x3008)})},
      {"DISCONNECT_B3_REQ NCPI", kDisconnectB3Req, Join({Le32(0x10101), cut}),
       Join({Le32(0x10101), Le16(0x2007)})},
      {"RESET_B3_REQ NCPI", kResetB3Req, Join({Le32(0x10101), escaped}), Join({Le32(0x10101), Le16(0x2007)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), c.command, 0x42, c.params)), 0);
    const std::vector<Fetched> all = FetchAll(app);
    ASSERT_EQ(all.size(), 1u);
    // Setting bit 0x0100 turns the request word into its confirmation, so the table needs no
    // column for it.
    EXPECT_EQ(all[0].Command(), uint16_t(c.command | 0x0100));
    EXPECT_EQ(all[0].Number(), 0x42);
    EXPECT_EQ(all[0].Params(), c.answer);
  }
  // Holds only because nothing above reads Calls() by name, which would insert an entry. The
  // message is evaluated on failure alone, when the map has a first element to name.
  EXPECT_TRUE(Calls().empty()) << Calls().begin()->first;
  EXPECT_EQ(app->FindListenInfo(line1), nullptr) << "the refused LISTEN_REQ made no record";
  // The same LISTEN_REQ with its structs whole, and the short form without
  // the second CIP mask that clients send, are taken.
  for (const Bytes& params : {Join({Le32(1), Le32(0x10), Le32(2), Le32(0), S({'1', '2'}), S({})}),
                              Join({Le32(1), Le32(0x10), Le32(2), S({}), S({})})}) {
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kListenReq, 1, params)), 0);
    EXPECT_EQ(FetchAll(app)[0].Params(), Join({Le32(1), Le16(0)}));
    // On the second pass the record of the first is still there, so it is Info 0 in the
    // confirmation that shows the short form was taken.
    EXPECT_NE(app->FindListenInfo(line1), nullptr);
  }
}

TEST_F(Application20Test, ListenConfirmationReportsARecordThatCouldNotBeMade) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  // Warm the queue's node pool, then take every block the driver heap has.
  for (int i = 0; i < 4; ++i) app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  // Fetching hands the nodes back to the queue's pool. The confirmation below has to be queued
  // while the heap is exhausted, and it can use one of these.
  FetchAll(app);
  std::vector<void*> taken;
  // Sizes are halved from 4096 down to 16, and each size is taken until it fails, so the gaps too
  // small for one size are filled by the next.
  for (size_t size = 4096; size >= 16; size /= 2)
    while (void* block = AllocHeap(size, __FILE__, __LINE__)) taken.push_back(block);
  EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kListenReq, 4, ListenParams(1, 0x10, 0x2))), 0);
  // The blocks are returned before the results are looked at, so that the heap is usable again for
  // the checks and the rest of the test.
  for (void* block : taken) FreeMemory(block);
  EXPECT_EQ(app->FindListenInfo(line1), nullptr);
  const std::vector<Fetched> all = FetchAll(app);
  ASSERT_EQ(all.size(), 1u);
  // The request as such was well formed, so Put returned 0 and the shortage is reported in the
  // confirmation as 0x2005.
  EXPECT_EQ(all[0].Params(), Join({Le32(1), Le16(0x2005)}));
}

TEST_F(Application20Test, LineNumbersSwitchTheApplicationForGood) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->OptionFlags() & kAppFlagLineNumbers, 0u);
  EXPECT_EQ(app->ControllerNumberOf(line1), 1u);
  // Line 2 has no CAPI number: only 0x82 reaches it.
  Put(app, CapiMsg(app->ApplId(), kListenReq, 1, ListenParams(2, 1, 1)));
  // Offset 12 is the Info word: 8 bytes of header and 4 bytes of address come before it.
  EXPECT_EQ(FetchAll(app)[0].Word(12), 0x2002);
  Put(app, CapiMsg(app->ApplId(), kListenReq, 1, ListenParams(0x82, 1, 1)));
  EXPECT_EQ(FetchAll(app)[0].Word(12), 0);
  EXPECT_NE(app->FindListenInfo(line2), nullptr);
  EXPECT_EQ(app->OptionFlags() & kAppFlagLineNumbers, kAppFlagLineNumbers);
  EXPECT_EQ(app->ControllerNumberOf(line1), 0x81u);
  // From now on 2 is line 2.
  Put(app, CapiMsg(app->ApplId(), kListenReq, 1, ListenParams(2, 0, 0)));
  EXPECT_EQ(FetchAll(app)[0].Word(12), 0);
  EXPECT_EQ(app->FindListenInfo(line2), nullptr);
}

// ---------------------------------------------------------------------------
// Call-independent INFO_REQ

TEST_F(Application20Test, ControllerInfoRequest) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  // Additional Info: B channel info, keypad, user-user, facility data array.
  const Bytes facilityInfo = S(Join({S({}), S({}), S({}), S({0x1C, 0x02, 0x91, 0xA1})}));
  struct Case {
    const char* name;
    Bytes params;
    uint16_t info;
  };
  // With both structs present and empty there is nothing to do and Info is 0. Leaving the second
  // struct out altogether is a coding error, not an empty one.
  const Case cases[] = {
      {"nothing to send", Join({Le32(1), S({}), S({})}), 0},
      {"no Additional Info struct", Join({Le32(1), S({})}), 0x2007},
      {"Additional Info running past the end", Join({Le32(1), S({}), Bytes{9, 0, 0}}), 0x2007},
      {"facility data without a dispatcher", Join({Le32(1), S({}), facilityInfo}), 0x2007},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kInfoReq, 3, c.params)), 0) << c.name;
    const std::vector<Fetched> all = FetchAll(app);
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].Command(), kInfoConf);
    EXPECT_EQ(all[0].Params(), Join({Le32(1), Le16(c.info)})) << c.name;
  }
}

// ---------------------------------------------------------------------------
// DATA_B3_REQ

TEST_F(Application20Test, DataB3RequestChecksComeFirst) {
  // Registered with 2 connections, 7 blocks and 256-byte data blocks. The table uses that limit:
  // 256 is handed on, 257 is answered with 0x300C.
  Application20* app = Register(2, 7, 256);
  ASSERT_NE(app, nullptr);
  InstallHandlers();
  AddConnections(app);
  struct Case {
    const char* name;
    Bytes params;
    uint16_t info;  // 0: handed to the NCCI
    uint16_t handle;
  };
  // A refused request gets its data handle back so the client can tell which block failed. The
  // handle is reported only if both its bytes are there: with the single byte 0x34 the answer
  // carries 0, not a partial value.
  const Case cases[] = {
      {"to the NCCI", Join({Le32(0x010101), Le32(0), Le16(256), Le16(0xBEEF), Le16(0), Bytes(8, 0)}), 0, 0},
      {"no such NCCI", Join({Le32(0x020101), Le32(0), Le16(10), Le16(0xBEEF), Le16(0)}), 0x2002, 0xBEEF},
      {"a PLCI address", Join({Le32(0x0101), Le32(0), Le16(10), Le16(0x1234), Le16(0)}), 0x2002, 0x1234},
      {"longer than registered", Join({Le32(0x010101), Le32(0), Le16(257), Le16(0xBEEF), Le16(0)}), 0x300C, 0xBEEF},
      {"cut before the handle", Join({Le32(0x010101), Le32(0), Le16(10)}), 0x2007, 0},
      {"cut inside the handle", Join({Le32(0x010101), Le32(0), Le16(10), Bytes{0x34}}), 0x2007, 0},
  };
  for (const Case& c : cases) {
    // The count is taken per row, as the stub adds to the same entry for the whole loop.
    const int before = Calls()["datab3"];
    EXPECT_EQ(Put(app, CapiMsg(app->ApplId(), kDataB3Req, 5, c.params)), 0) << c.name;
    const std::vector<Fetched> all = FetchAll(app);
    if (c.info == 0) {
      EXPECT_EQ(Calls()["datab3"], before + 1) << c.name;
      EXPECT_TRUE(all.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(Calls()["datab3"], before) << c.name;
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].Command(), kDataB3Conf);
    // Address, handle and Info follow each other in this confirmation. The expected address is
    // read from the request itself, and the size check keeps that read within the parameters.
    EXPECT_EQ(all[0].Params(), Join({Le32(uint32_t(c.params.size() >= 4 ? U32(c.params.data()) : 0)),
                                     Le16(c.handle), Le16(c.info)}))
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// FACILITY

// An application whose map binds selector 1 (requests) and the response of
// selector 3, as the facility services do.
class MappedApplication : public Application20 {
 public:
  // RefObject is a virtual base, so the most derived class has to construct it itself, and the
  // name given here is the one that counts.
  MappedApplication() : RefObject("Application20"), Application20(nullptr, 2048, 7, 2, nullptr, 65536) {}
  // Replaces the map the application dispatches through. kMap links to the map of Application20 by
  // its first member and adds the two rows below.
  const MessageMap* GetMessageMap() const override { return &kMap; }

  void OnDtmf(MessageMapBase*, std::span<const uint8_t> message, const MessageMapRow&) {
    // Peeked while the handler runs, because the current PLCI is taken out of the context again
    // when the message is done. The pointer holds no reference.
    lastConnection = PeekContextPLCI();
    CapiMessage m{message};
    // SendConf puts the function word and an inner struct around the values given. For function 1
    // the parameter becomes length 5, the word 1, length 2 and the word 0, as the first row of the
    // routing test spells out.
    SendConf(m, 0, "w", 0);
  }
  // Counts and answers nothing; the test using it requires an empty queue after each response.
  void OnResponse(MessageMapBase*, std::span<const uint8_t>, const MessageMapRow&) { ++responses; }

  static const MessageMapRow kRows[];
  static const MessageMap kMap;
  ContextPlci* lastConnection = nullptr;
  int responses = 0;
};
// A selector has separate keys for requests and responses. Row 1 serves requests with selector 1,
// while FacilityResponseKey(3) matches only the response to selector 3.
const MessageMapRow MappedApplication::kRows[] = {
    FacilityRow<&MappedApplication::OnDtmf>(1),
    FacilityRow<&MappedApplication::OnResponse>(FacilityResponseKey(3)),
};
const MessageMap MappedApplication::kMap{&Application20::kMessageMap, kRows};

TEST_F(Application20Test, FacilityRequestsAreCheckedAndRouted) {
  // The application is built directly and not by Register20, since Register20 would make a plain
  // Application20 without the extra rows. The constructor alone already gives it an id.
  RefPtr<MappedApplication> app(new (MORVANE_HERE) MappedApplication());
  ASSERT_NE(app->ApplId(), 0);
  AddConnections(app.get());
  // Two owners now exist, the RefPtr here and the fixture, so the fixture needs a count of its
  // own, taken on the next line.
  registered_.push_back(app.get());
  app->AddRef();  // the fixture's, as Register20 gives it
  struct Case {
    const char* name;
    Bytes params;
    Bytes answer;  // FACILITY_CONF parameters
  };
  // What a refusal returns depends on how far the request could be read. With a readable function
  // word the parameter is length 3, the word and an empty struct; without one it is a single zero
  // byte, and a missing selector is reported as 0. The escaped length 0xFF, 2, 0 also means 2
  // bytes, so function 4 behind it is served.
  const Case cases[] = {
      {"DTMF to a PLCI reaches the application's map", Join({Le32(0x0101), Le16(1), S(Le16(1))}),
       Join({Le32(0x0101), Le16(0), Le16(1), Bytes{5}, Le16(1), Bytes{2}, Le16(0)})},
      {"the function word behind an escaped length", Join({Le32(0x0101), Le16(1), Bytes{0xFF, 2, 0}, Le16(4)}),
       Join({Le32(0x0101), Le16(0), Le16(1), Bytes{5}, Le16(4), Bytes{2}, Le16(0)})},
      {"a selector nobody serves", Join({Le32(0x0101), Le16(0x77), S(Le16(2))}),
       Join({Le32(0x0101), Le16(0x300B), Le16(0x77), Bytes{3}, Le16(2), Bytes{0}})},
      {"an unknown PLCI", Join({Le32(0x0301), Le16(1), S(Le16(1))}),
       Join({Le32(0x0301), Le16(0x2002), Le16(1), Bytes{3}, Le16(1), Bytes{0}})},
      {"an unknown NCCI", Join({Le32(0x050101), Le16(1), S(Le16(1))}),
       Join({Le32(0x050101), Le16(0x2002), Le16(1), Bytes{3}, Le16(1), Bytes{0}})},
      {"no function word", Join({Le32(0x0101), Le16(1), S({})}),
       Join({Le32(0x0101), Le16(0x2007), Le16(1), Bytes{0}})},
      {"half a function word", Join({Le32(0x0101), Le16(1), S({7})}),
       Join({Le32(0x0101), Le16(0x2007), Le16(1), Bytes{0}})},
      {"no parameter struct", Join({Le32(0x0101), Le16(1)}), Join({Le32(0x0101), Le16(0x2007), Le16(1), Bytes{0}})},
      {"no selector", Le32(0x0101), Join({Le32(0x0101), Le16(0x2007), Le16(0), Bytes{0}})},
      {"a struct running past the end", Join({Le32(0x0101), Le16(1), Bytes{5, 1, 0}}),
       Join({Le32(0x0101), Le16(0x2007), Le16(1), Bytes{0}})},
  };
  for (const Case& c : cases) {
    // Reset so that a row which never reaches OnDtmf cannot leave an older pointer behind.
    app->lastConnection = nullptr;
    EXPECT_EQ(Put(app.get(), CapiMsg(app->ApplId(), kFacilityReq, 0x42, c.params)), 0) << c.name;
    const std::vector<Fetched> all = FetchAll(app.get());
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].Command(), kFacilityConf) << c.name;
    EXPECT_EQ(all[0].Number(), 0x42) << c.name;
    EXPECT_EQ(all[0].Params(), c.answer) << c.name;
  }
  // The first case ran with the PLCI as the current connection.
  Put(app.get(), CapiMsg(app->ApplId(), kFacilityReq, 1, Join({Le32(0x0101), Le16(1), S(Le16(1))})));
  EXPECT_EQ(app->lastConnection, static_cast<ContextPlci*>(plci_.get()));
  FetchAll(app.get());
}

// A response ends the wait for its indication whatever it contains. Even when the parameter is
// missing or the PLCI is unknown, so that no handler runs, the record filed under the message
// number must go, or it would stay referenced.
TEST_F(Application20Test, FacilityResponsesDropTheirPendingRecordInEveryCase) {
  RefPtr<MappedApplication> app(new (MORVANE_HERE) MappedApplication());
  AddConnections(app.get());
  registered_.push_back(app.get());
  app->AddRef();  // the fixture's, as Register20 gives it
  struct Case {
    const char* name;
    Bytes params;
    int dispatched;
  };
  const Case cases[] = {
      {"well formed", Join({Le32(0x0101), Le16(3), S(Join({Le16(0x800E), S({})}))}), 1},
      {"no function word", Join({Le32(0x0101), Le16(3), S({})}), 0},
      {"no parameter", Join({Le32(0x0101), Le16(3)}), 0},
      {"unknown PLCI", Join({Le32(0x0301), Le16(3), S(Le16(0x800E))}), 0},
  };
  for (const Case& c : cases) {
    RefPtr<RefObject> record(new (MORVANE_HERE) RefObject("PendingRecord"));
    // QueueMessage returns the number it gave the indication, and the record is filed under that
    // number. The response must repeat it to find the record.
    app->AddPendingFacility(app->QueueMessage(nullptr, kFacilityInd, "dw", 0x0101, 3), record.get());
    // Taking the indication out supplies the number for the response and empties the queue, so the
    // check at the end of the loop sees only what the response caused.
    const Fetched indication = Fetch(app.get());
    // One count belongs to the RefPtr here and one to the pending entry. After the response only
    // the first may be left.
    EXPECT_EQ(record->RefCount(), 2) << c.name;
    ASSERT_EQ(app->FindPendingFacility(indication.Number()), record.get()) << c.name;
    const int before = app->responses;
    EXPECT_EQ(Put(app.get(), CapiMsg(app->ApplId(), kFacilityResp, indication.Number(), c.params)), 0) << c.name;
    EXPECT_EQ(app->responses - before, c.dispatched) << c.name;
    EXPECT_EQ(app->FindPendingFacility(indication.Number()), nullptr) << c.name;
    EXPECT_EQ(record->RefCount(), 1) << c.name;
    EXPECT_EQ(app->QueuedMessages(), 0u) << c.name;  // responses are never answered
  }
}

// ---------------------------------------------------------------------------
// Offers and indications from layer 3

struct OfferCase {
  const char* name;
  uint16_t callCip;
  uint32_t cipMask;
  bool offered;
  uint16_t cipSeen;
};

// The handler sees the call's own CIP if the mask has a bit for it, and 0 if only bit 0 matched. A
// telephony call, CIP 16, is also offered to a listener for speech, bit 1, and keeps 16; 3.1 kHz
// audio, CIP 4, has no such second way in.
TEST_F(Application20Test, CallsAreOfferedByCipMask) {
  const OfferCase cases[] = {
      {"telephony reaches a speech listener", 16, 1u << 1, true, 16},
      {"telephony reaches a telephony listener", 16, 1u << 16, true, 16},
      {"3.1 kHz audio is not speech", 4, 1u << 1, false, 0},
      {"3.1 kHz audio with its own bit", 4, 1u << 4, true, 4},
      {"3.1 kHz audio with bit 0", 4, 1u, true, 0},
      {"unrestricted digital, bit 0 and its own", 2, (1u << 2) | 1u, true, 2},
      {"no listen mask for it", 2, 1u << 1, false, 0},
  };
  for (const OfferCase& c : cases) {
    Application20* app = Register();
    ASSERT_NE(app, nullptr);
    // Called for each row because it clears the counts, which are then compared with 0 or 1 and
    // not with a running total.
    InstallHandlers();
    app->SetListen(2, line1, 0, c.cipMask, false, 0, 0, 0);
    ServiceRecord service;
    service.Init(0);
    ASSERT_EQ(service.SetCIP(line1->GetBearerVariant(), c.callCip), 0) << c.name;
    NumberRecord numbers;
    numbers.Init(0);
    CallParams params;
    params.Init();
    // The result is null in each row, as the stub creates no PLCI; the count below tells whether
    // the call was offered.
    EXPECT_EQ(app->ConnectInd(line1, nullptr, &service, &numbers, &params), nullptr);
    EXPECT_EQ(Calls()["incoming"], c.offered ? 1 : 0) << c.name;
    if (c.offered) {
      EXPECT_EQ(Calls()["cip"], c.cipSeen) << c.name;
    }
    // Another line: not listened to.
    EXPECT_EQ(app->ConnectInd(line2, nullptr, &service, &numbers, &params), nullptr);
    EXPECT_EQ(Calls()["incoming"], c.offered ? 1 : 0) << c.name;
    service.Free();
    numbers.Free();
    params.Free();
    Unregister(app);
  }
}

TEST_F(Application20Test, ApplicationThatLostAMessageIsNotOfferedCalls) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  InstallHandlers();
  // CIP mask 1 is bit 0 and takes calls without a bit of their own, so the mask cannot be the
  // reason for the missing offer below.
  app->SetListen(2, line1, 0, 1, false, 0, 0, 0);
  while (!app->Overflowed()) app->QueueMessage(nullptr, kFacilityConf, "dwm", 1, 0, 500, nullptr);
  ServiceRecord service;
  service.Init(0);
  service.SetCIP(line1->GetBearerVariant(), 1);
  NumberRecord numbers;
  numbers.Init(0);
  CallParams params;
  params.Init();
  app->ConnectInd(line1, nullptr, &service, &numbers, &params);
  // The listen record is still there; the lost message alone keeps the call away.
  EXPECT_EQ(Calls()["incoming"], 0);
  // A single fetch reports the overflow and ends the state, although the queued messages have not
  // been read. The same call is then offered, and a count of 1 shows that the first attempt added
  // nothing.
  EXPECT_EQ(Fetch(app).info, INFO_QUEUE_OVERFLOW);
  app->ConnectInd(line1, nullptr, &service, &numbers, &params);
  EXPECT_EQ(Calls()["incoming"], 1);
  service.Free();
  numbers.Free();
  params.Free();
}

TEST_F(Application20Test, InfoIndicationsFollowTheInfoMask) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  app->SetListen(4, line1, 1u << 4, 0, false, 0, 0, 0);
  struct Case {
    int16_t bit;
    bool delivered;
  };
  // Bits 32 and -1 lie outside the 32-bit mask and must be refused before any shift, since
  // shifting by such an amount is undefined.
  const Case cases[] = {{4, true}, {5, false}, {32, false}, {-1, false}};
  for (const Case& c : cases) {
    InfoRecord info;
    info.coding = kCodingEtsi;
    info.maskBit = c.bit;
    info.infoNumber = 0x0028;
    info.contents = XString::FromBytes("\x81\x82", 2);
    app->InfoInd(line1, 0x0101, &info);
    app->InfoInd(line2, 0x0102, &info);  // no listen on line 2
    const std::vector<Fetched> all = FetchAll(app);
    ASSERT_EQ(all.size(), c.delivered ? 1u : 0u) << c.bit;
    if (!c.delivered) continue;
    EXPECT_EQ(all[0].Command(), kInfoInd);
    // The indication carries the PLCI address, the info number and the contents as a struct, so a
    // length of 2 goes in front of the two bytes.
    EXPECT_EQ(all[0].Params(), Join({Le32(0x0101), Le16(0x0028), Bytes{2, 0x81, 0x82}}));
  }
}

// Whether an element is wanted follows every change of every line's info
// mask: a bit one line drops stays wanted while another line keeps it.
TEST_F(Application20Test, WantedInfoFollowsEachLinesMask) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  struct Step {
    const char* name;
    Controller* line;
    uint32_t infoMask;
    bool line1Bit4, line1Bit5, line2Bit5;
  };
  const Step steps[] = {
      {"line 1 asks for bit 4", line1, 1u << 4, true, false, false},
      {"line 2 asks for bit 5", line2, 1u << 5, true, false, true},
      {"line 1 moves to bit 5", line1, 1u << 5, false, true, true},
      {"line 2 drops its mask", line2, 0, false, true, false},
      {"line 1 drops its mask", line1, 0, false, false, false},
  };
  // The test without a call never refuses a bit that WantsInfo takes.
  auto expectFirstTestPasses = [&](const char* name) {
    for (int16_t bit = -2; bit <= 33; ++bit)
      for (Controller* line : {line1, line2})
        if (app->WantsInfo(line, bit)) {
          EXPECT_TRUE(app->MayWantInfoBit(bit)) << name << ", bit " << bit;
        }
  };
  expectFirstTestPasses("no listen yet");
  for (const Step& s : steps) {
    app->SetListen(4, s.line, s.infoMask, 0, false, 0, 0, 0);
    EXPECT_EQ(app->WantsInfo(line1, 4), s.line1Bit4) << s.name;
    EXPECT_EQ(app->WantsInfo(line1, 5), s.line1Bit5) << s.name;
    EXPECT_EQ(app->WantsInfo(line2, 5), s.line2Bit5) << s.name;
    EXPECT_FALSE(app->WantsInfo(line1, -1)) << s.name;
    expectFirstTestPasses(s.name);
  }
  // No line asks for anything: every element is refused before the look-up.
  for (int16_t bit = -1; bit <= 32; ++bit) EXPECT_FALSE(app->MayWantInfoBit(bit)) << bit;
  app->SetListen(4, line1, 1u << 4, 0, false, 0, 0, 0);
  EXPECT_TRUE(app->WantsInfo(line1, 4));
  EXPECT_TRUE(app->MayWantInfoBit(4));
  EXPECT_FALSE(app->MayWantInfoBit(5));
  // Releasing must clear the masks at once, because the object itself still exists and can still
  // be asked.
  app->CapiRelease();
  EXPECT_FALSE(app->WantsInfo(line1, 4)) << "a released application listens to nothing";
  EXPECT_FALSE(app->MayWantInfoBit(4));
}

TEST_F(Application20Test, LineEventsAndDChannelFrames) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  const uint8_t data[] = {1, 2, 3};
  app->LineEventInd(line1, 0, data, 3);  // not asked for
  EXPECT_EQ(app->QueuedMessages(), 0u);
  // Selector 1 sets the line-event values: events enabled, with only bit 0 in the event mask.
  app->SetListen(1, line1, 0, 0, true, 0x01, 0, 0);
  app->LineEventInd(line1, 0, data, 3);
  app->LineEventInd(line1, 1, data, 3);  // bit 1 not set
  app->LineEventInd(line1, 9, data, 3);  // no such kind
  app->LineEventInd(nullptr, 4, nullptr, 0);  // line-event flag not set
  // Events without a line are governed by this flag and not by a listen record, so the same call
  // that was ignored just before is now delivered.
  app->SetLineEventFlag(1);
  app->LineEventInd(nullptr, 4, nullptr, 0);
  std::vector<Fetched> all = FetchAll(app);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Command(), kManufacturerInd);
  EXPECT_EQ(all[0].Params(), Join({Le32(1), Le32(kManufacturerHlv), Le16(17), Bytes{3, 1, 2, 3}}));
  // Without a line the controller is 0, and without data the struct is a single zero byte.
  EXPECT_EQ(all[1].Params(), Join({Le32(0), Le32(kManufacturerHlv), Le16(25), Bytes{0}}));

  uint8_t frame[] = {0x02, 0x01, 0x7F};
  RefPtr<Packet> packet(MakePacket(nullptr, frame, sizeof frame));
  app->DChannelRxInd(line1, 0x0480, 0x0C80, packet.get());  // no access word yet
  EXPECT_EQ(app->QueuedMessages(), 0u);
  // Selector 0x10 sets the access word, the last argument; the same frame was dropped before it
  // was set.
  app->SetListen(0x10, line1, 0, 0, false, 0, 0, 0x0C80);
  app->DChannelRxInd(line1, 0x0480, 0x0C80, packet.get());
  app->DChannelTxInd(line1, 0x0880, 0x0C80, packet.get());
  all = FetchAll(app);
  ASSERT_EQ(all.size(), 2u);
  // The struct begins with the first word passed to the call, low byte first, followed by the
  // frame: 0x0480 gives 0x80, 0x04, and with three frame bytes the length is 5. The sent frame
  // differs only in its word, 0x0880.
  EXPECT_EQ(all[0].Params(), Join({Le32(1), Le32(kManufacturerAvm), Le32(0), Le32(1), Bytes{5, 0x80, 0x04, 2, 1, 0x7F}}));
  EXPECT_EQ(all[1].Params(), Join({Le32(1), Le32(kManufacturerAvm), Le32(0), Le32(1), Bytes{5, 0x80, 0x08, 2, 1, 0x7F}}));
}

TEST_F(Application20Test, PartyNamesFollowTheLineOptionAndInfoMaskBit13) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  // The literal is split because a hex escape takes in every hex digit that follows; written in
  // one piece, 123 would become part of \x80.
  const XString number = XString::FromBytes("\x01\x80" "123", 5);
  PartyRecord named;
  named.Init();
  named.host = XString::FromBytes("Anna", 4);
  PartyRecord plain;
  plain.Init();
  auto text = [](const XString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); };
  // The expected text is 2 + 3 + 1 + 4 = 10 bytes: the two leading bytes, the digits, the
  // separator and the name. Without a name the number comes back unchanged.
  EXPECT_EQ(text(app->AppendPartyName(line1, number, named)), std::string("\x01\x80" "123@Anna", 10));
  EXPECT_EQ(text(app->AppendPartyName(line1, number, plain)), text(number));
  EXPECT_EQ(text(app->AppendPartyName(line2, number, named)), text(number));  // 'Y' is 0 there
  app->SetListen(4, line1, 1u << 13, 0, false, 0, 0, 0);
  EXPECT_EQ(text(app->AppendPartyName(line1, number, named)), text(number));
}

// ---------------------------------------------------------------------------
// libcapi20 as an independent codec

TEST_F(Application20Test, MessagesWeBuildDecodeWithLibcapi20) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  const uint16_t id = app->ApplId();
  // Controller 7 does not exist, so the confirmation has a non-zero Info for the decoder to find
  // in the right place.
  Put(app, CapiMsg(id, kListenReq, 0x11, ListenParams(7, 0, 0)));
  Fetched conf = Fetch(app);
  _cmsg c = Decode(conf);
  EXPECT_EQ(c.ApplId, id);
  // The library splits the command word: 0x8105 is command 0x05 in the low byte and subcommand
  // 0x81 in the high byte.
  EXPECT_EQ(c.Command, 0x05);
  EXPECT_EQ(c.Subcommand, 0x81);
  EXPECT_EQ(c.Messagenumber, 0x11);
  EXPECT_EQ(c.adr.adrController, 7u);
  EXPECT_EQ(c.Info, 0x2002);

  Put(app, CapiMsg(id, kFacilityReq, 0x12, Join({Le32(0x0301), Le16(3), S(Join({Le16(9), S({})}))})));
  c = Decode(Fetch(app));
  EXPECT_EQ(c.Command, 0x80);
  EXPECT_EQ(c.Subcommand, 0x81);
  EXPECT_EQ(c.adr.adrPLCI, 0x0301u);
  EXPECT_EQ(c.Info, 0x2002);
  EXPECT_EQ(c.FacilitySelector, 3);
  // StructBytes is compared without the length byte: function word 9 and an empty struct, the form
  // a refusal takes when the function word could be read.
  EXPECT_EQ(StructBytes(c.FacilityConfirmationParameter), Join({Le16(9), Bytes{0}}));

  app->SetListen(4, line1, 1u << 4, 0, false, 0, 0, 0);
  InfoRecord info;
  info.maskBit = 4;
  info.infoNumber = 0x0070;
  info.contents = XString::FromBytes("\x80" "4711", 5);
  app->InfoInd(line1, 0x0101, &info);
  const Fetched infoInd = Fetch(app);
  EXPECT_EQ(infoInd.Params(), Join({Le32(0x0101), Le16(0x0070), Bytes{5, 0x80, '4', '7', '1', '1'}}));
  c = Decode(infoInd);
  EXPECT_EQ(c.Command, 0x08);
  EXPECT_EQ(c.Subcommand, 0x82);
  // Confirmations repeat the number of their request, while indications are numbered by the
  // application. This is its first one, and it starts at 0x8000.
  EXPECT_EQ(c.Messagenumber, 0x8000);
  EXPECT_EQ(c.adr.adrPLCI, 0x0101u);
  EXPECT_EQ(c.InfoNumber, 0x0070);
  EXPECT_EQ(StructBytes(c.InfoElement), Bytes({0x80, '4', '7', '1', '1'}));

  // Queued directly, with no request behind it, to check the format string: "dww" writes a dword
  // and two words, here NCCI, handle and Info, and the library must read them in that order.
  app->QueueMessage(MessageNumber(0x13), kDataB3Conf, "dww", 0x010101, 0xBEEF, 0x300C);
  c = Decode(Fetch(app));
  EXPECT_EQ(c.Command, 0x86);
  EXPECT_EQ(c.adr.adrNCCI, 0x010101u);
  EXPECT_EQ(c.DataHandle, 0xBEEF);
  EXPECT_EQ(c.Info, 0x300C);

  app->SetListen(0x10, line1, 0, 0, false, 0, 0, 0x0C80);
  uint8_t frame[] = {0x02, 0x01};
  RefPtr<Packet> packet(MakePacket(nullptr, frame, sizeof frame));
  app->DChannelRxInd(line1, 0x0480, 0x0C80, packet.get());
  c = Decode(Fetch(app));
  EXPECT_EQ(c.Command, 0xFF);
  EXPECT_EQ(c.Subcommand, 0x82);
  EXPECT_EQ(c.ManuID, kManufacturerAvm);
  EXPECT_EQ(c.Class, 0u);
  EXPECT_EQ(c.Function, 1u);
  // The decoder strips the length and returns the word 0x0480, low byte first, followed by the two
  // frame bytes.
  EXPECT_EQ(StructBytes(c.ManuData), Bytes({0x80, 0x04, 0x02, 0x01}));
}

// Builds a request with libcapi20.
Bytes Encode(_cmsg* cmsg) {
  Bytes buffer(2048);
  capi_cmsg2message(cmsg, buffer.data());
  // The buffer is larger than any message built here; the library writes the true length into the
  // first word, and the rest is cut off so the size matches what the message claims.
  buffer.resize(U16(buffer.data()));
  return buffer;
}

TEST_F(Application20Test, RequestsBuiltByLibcapi20PassOurChecks) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  InstallHandlers();
  AddConnections(app);
  const uint16_t id = app->ApplId();
  _cmsg cmsg;

  // The arguments after the id are command, subcommand, message number and address. The call also
  // clears the structure, so nothing set for one request leaks into the next, and structs left
  // unset are encoded as empty.
  capi_cmsg_header(&cmsg, id, 0x05, 0x80, 0x21, 1);
  cmsg.InfoMask = 0x10;
  // Bits 0 to 9 and 16 to 28 are set. A mask with bits in both halves shows that the dword arrives
  // whole and in the right byte order.
  cmsg.CIPmask = 0x1FFF03FF;
  Bytes listen = Encode(&cmsg);
  EXPECT_EQ(Put(app, listen), 0);
  Fetched f = Fetch(app);
  EXPECT_EQ(f.Word(12), 0);
  ASSERT_NE(app->FindListenInfo(line1), nullptr);
  EXPECT_EQ(app->FindListenInfo(line1)->cipMask, 0x1FFF03FFu);

  capi_cmsg_header(&cmsg, id, 0x08, 0x80, 0x22, 1);
  EXPECT_EQ(Put(app, Encode(&cmsg)), 0);
  f = Fetch(app);
  EXPECT_EQ(f.Command(), kInfoConf);
  EXPECT_EQ(f.Word(12), 0);

  // The library expects structs with their length byte in front: 2 bytes follow, the function word
  // 1.
  unsigned char facilityParam[] = {2, 0x01, 0x00};
  capi_cmsg_header(&cmsg, id, 0x80, 0x80, 0x23, 0x0101);
  cmsg.FacilitySelector = 0x77;
  cmsg.FacilityRequestParameter = facilityParam;
  EXPECT_EQ(Put(app, Encode(&cmsg)), 0);
  f = Fetch(app);
  EXPECT_EQ(f.Word(12), 0x300B);  // well formed, just not served

  uint8_t data[64] = {};
  capi_cmsg_header(&cmsg, id, 0x86, 0x80, 0x24, 0x010101);
  cmsg.Data = data;
  cmsg.DataLength = sizeof data;
  cmsg.DataHandle = 0x4321;
  EXPECT_EQ(Put(app, Encode(&cmsg)), 0);
  // The structure is addressed to the existing NCCI, so the request passes the checks and reaches
  // the stub instead of being answered.
  EXPECT_EQ(Calls()["datab3"], 1);

  capi_cmsg_header(&cmsg, id, 0x02, 0x80, 0x25, 1);
  cmsg.CIPValue = 16;
  Bytes connect = Encode(&cmsg);
  // The 8 header bytes are skipped, and a non-null result means that the address, the CIP value
  // and all nine structs fit inside the message. The same request must then also pass PUT_MESSAGE
  // and reach the connect handler once.
  EXPECT_NE(CheckParams(connect.data() + 8, connect.data() + connect.size(), "dwsssssssss"), nullptr);
  EXPECT_EQ(Put(app, connect), 0);
  EXPECT_EQ(Calls()["connect"], 1);
}

}  // namespace
}  // namespace morvane
