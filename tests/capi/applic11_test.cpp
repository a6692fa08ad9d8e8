// ctest-labels: capi11 capi
// Application11: registration and its limits, the checks of PUT_MESSAGE
// (header, request numbers, fixed fields), the dispatch of every command
// word with its not-found answers, LISTEN by EAZ digit and service, the
// controller-level manufacturer functions, call offers by the two masks and
// INFO_IND. Every answer is compared byte for byte with the message layout
// of its command word.
#include "morvane/capi/applic11.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "morvane/capi/capiinfo.h"
#include "tests/capi/capi_env.h"

namespace morvane {
namespace {

using namespace capitest;

// ---------------------------------------------------------------------------
// Registration

struct RegisterCase {
  const char* name;
  // Together these size the memory pool. The rows with Info 0 fit max(buffer, 192) * 180 +
  // connections * blocks * length, so buffer 100 with 2 connections, 7 blocks and 2048 bytes gives
  // 34560 + 28672 = 63232.
  uint32_t buffer, connections, blocks, length;
  uint16_t info;
  uint64_t pool;  // when info is 0
};

// The rows sit on both sides of each limit: buffer 1 is refused and 2 taken, length 127 refused
// and 128 taken, 257 connections refused with their own Info 0x1005 and 256 taken. The last row
// comes to 256 * 255 * 65535 + 34560 = 4278159360, which still fits 32 bits, so the bound it
// breaks lies below that value.
const RegisterCase kRegisterCases[] = {
    {"buffer 1", 1, 2, 7, 2048, 0x1001, 0},
    {"no blocks", 100, 2, 0, 2048, 0x1001, 0},
    {"data length 127", 100, 2, 7, 127, 0x1001, 0},
    {"257 connections", 100, 257, 7, 2048, 0x1005, 0},
    {"small buffer counts 192 messages", 100, 2, 7, 2048, 0, 192 * 180 + 2 * 7 * 2048},
    {"large buffer", 1000, 1, 1, 128, 0, 1000 * 180 + 128},
    {"256 connections", 2, 256, 1, 128, 0, 192 * 180 + 256 * 128},
    // 256 x 65536 x 65535 wraps to a small number in 32 bits.
    {"pool beyond 32 bits", 2, 256, 65536, 65535, 0x1001, 0},
    {"pool beyond the bound", 2, 256, 255, 65535, 0x1001, 0},
};

class Register11Test : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(Register11Test, PoolAndInfo) {
  const RegisterCase& c = GetParam();
  // The start value is one that no row expects, so a PoolSize that forgets to write Info on
  // success fails instead of passing as 0.
  uint16_t info = 0xFFFF;
  const uint64_t pool = Application11::PoolSize(c.buffer, c.connections, c.blocks, c.length, &info);
  EXPECT_EQ(info, c.info);
  // The comparison also runs for refused registrations, where the table holds 0: PoolSize must
  // return 0 along with an error Info, not a partly computed size.
  EXPECT_EQ(pool, c.pool);
}

// Each row becomes a test of its own, named by the function below.
INSTANTIATE_TEST_SUITE_P(Cases, Register11Test, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and the names must differ from each other. "buffer 1"
                           // becomes "buffer_1"; two row names that differ only in punctuation
                           // would collide. The cast is needed because isalnum is undefined for
                           // negative char values.
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// ---------------------------------------------------------------------------

class Application11Test : public OwnConnectionsTest {
 protected:
  // The handlers installed below capture nothing, so they count into this one static map. It
  // outlives each test, which is why InstallHandlers clears it. Reading a count with [] inserts a
  // zero entry and makes empty() false; checks that no handler ran need a map that has not been
  // read that way since the last clear.
  static std::map<std::string, int>& Calls() {
    static std::map<std::string, int> calls;
    return calls;
  }
  // The handler table is global to the process. Resetting it here keeps one test's stubs out of
  // the next, which CommandsWithoutHandlersAreNotServed depends on.
  ~Application11Test() override { Capi11RequestHandlers() = Capi11Handlers(); }

  // Fills the table with stubs that only count. They put no confirmation in the queue, so whatever
  // a test fetches was built by Application11 itself.
  void InstallHandlers() {
    Calls().clear();
    Capi11Handlers& h = Capi11RequestHandlers();
    h.connectReq = [](Controller*, const CapiMessage&) { ++Calls()["connect"]; };
    h.disconnectReq = [](PLCI*, const CapiMessage&) { ++Calls()["disconnect"]; };
    h.getParamsReq = [](PLCI*, const CapiMessage&) { ++Calls()["getparams"]; };
    h.infoReq = [](PLCI*, const CapiMessage&) { ++Calls()["info"]; };
    h.dataReq = [](PLCI*, const CapiMessage&) { ++Calls()["data"]; };
    h.connectInfoReq = [](PLCI*, const CapiMessage&) { ++Calls()["connectinfo"]; };
    h.selectB2ProtocolReq = [](PLCI*, const CapiMessage&) { ++Calls()["selectb2"]; };
    h.selectB3ProtocolReq = [](PLCI*, const CapiMessage&) { ++Calls()["selectb3"]; };
    h.listenB3Req = [](PLCI*, const CapiMessage&) { ++Calls()["listenb3"]; };
    h.connectB3Req = [](PLCI*, const CapiMessage&) { ++Calls()["connectb3"]; };
    h.connectResp = [](PLCI*, const CapiMessage&) { ++Calls()["connectresp"]; };
    h.connectActiveResp = [](PLCI*, const CapiMessage&) { ++Calls()["connectactiveresp"]; };
    h.disconnectResp = [](PLCI*, const CapiMessage&) { ++Calls()["disconnectresp"]; };
    h.resetB3Req = [](ConnectionID*, const CapiMessage&) { ++Calls()["resetb3"]; };
    h.disconnectB3Req = [](ConnectionID*, const CapiMessage&) { ++Calls()["disconnectb3"]; };
    h.getB3ParamsReq = [](ConnectionID*, const CapiMessage&) { ++Calls()["getb3params"]; };
    h.dataB3Req = [](ConnectionID*, const CapiMessage&) { ++Calls()["datab3"]; };
    h.connectB3Resp = [](ConnectionID*, const CapiMessage&) { ++Calls()["connectb3resp"]; };
    h.disconnectB3Resp = [](ConnectionID*, const CapiMessage&) { ++Calls()["disconnectb3resp"]; };
    h.dataB3Resp = [](ConnectionID*, const CapiMessage&) { ++Calls()["datab3resp"]; };
    // The returned value becomes the Info of the confirmation: a request for NCCI 0x0101 with
    // value 0 is answered with Le16(0) in ManufacturerFunctionsOfTheController.
    h.ncciManufacturerReq = [](ConnectionID*, uint8_t value) -> uint16_t {
      ++Calls()["ncciman"];
      return value;
    };
    h.plciManufacturerReq = [](PLCI*, const CapiMessage&) { ++Calls()["plciman"]; };
    h.manufacturerCallReq = [](Controller*, const CapiMessage&) { ++Calls()["callman"]; };
    // Returns no PLCI, so ConnectInd gives null whether or not the call was offered. The tests
    // tell the two apart by the "incoming" count and find the info mask that was passed in
    // "infomask".
    h.createIncoming = [](Controller*, MsgTarget*, uint32_t infoMask, ServiceRecord*, NumberRecord*,
                          CallParams*) -> PLCI* {
      ++Calls()["incoming"];
      Calls()["infomask"] = int(infoMask);
      return nullptr;
    };
  }

  // The values are those of the 192-message row in the table above. A failure is only recorded
  // here and null returned, so each caller has to assert the pointer before using it.
  Application11* Register11() {
    const Register11Result r = Application11::Register11(nullptr, nullptr, 100, 2, 7, 2048);
    EXPECT_NE(r.application, nullptr) << "Info " << r.info;
    if (r.application) registered_.push_back(r.application);
    return r.application;
  }

  // A PLCI numbered 0x0001 and an NCCI numbered 0x0101 (NCCI 1 of PLCI 1).
  void AddConnections(Application11* app) { AddConnectionsAt(app, 0x0001, 0x0101); }

  // The default number 5 lies in the range allowed for requests, which ends at 0x7FFF. Tests that
  // check the number pass their own.
  Bytes Msg(Application11* app, uint16_t command, const Bytes& params, uint16_t number = 5) {
    return CapiMsg(app->ApplId(), command, number, params);
  }
};

TEST_F(Application11Test, RegistersWithItsPoolAndReleases) {
  // Buffer 1 is refused by the same rule as in the pool table; the result then carries no
  // application, only the Info.
  const Register11Result r = Application11::Register11(nullptr, nullptr, 1, 2, 7, 2048);
  EXPECT_EQ(r.application, nullptr);
  EXPECT_EQ(r.info, 0x1001);
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  EXPECT_NE(app->ApplId(), 0);
  const MessageOrInfo got = app->GetMessage();
  EXPECT_EQ(got.message, nullptr);
  EXPECT_EQ(got.info, 0x1006) << "an empty queue";
}

// A CAPI 1.1 application takes every information element: the first test
// before WantsInfo, made without a call, refuses none of them.
TEST_F(Application11Test, EveryInformationElementPassesTheFirstTest) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  // The range goes past both ends of a 32-bit mask, so -2, -1, 32 and 33 must be accepted as well
  // as bits 0 to 31.
  for (int16_t bit = -2; bit <= 33; ++bit) {
    EXPECT_TRUE(app->WantsInfo(nullptr, bit)) << bit;
    EXPECT_TRUE(app->MayWantInfoBit(bit)) << bit;
  }
}

// The header checks come before any command is looked at.
TEST_F(Application11Test, RefusesBadHeadersWith0x1003AndUnknownCommandsWith0x1004) {
  InstallHandlers();
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* name;
    Bytes message;
    uint16_t info;
  };
  // The buffer is cut to 7 bytes and the length byte set to 7 as well. Both agree, so only the
  // minimum of 8 header bytes can cause the refusal.
  Bytes shortHeader = Msg(app, kListenReq11, {});
  shortHeader.resize(7);
  shortHeader[0] = 7;
  Bytes foreign = Msg(app, kResetB3Resp11, Le16(1));
  // Byte 2 is the low byte of the application id. Flipping one bit gives an id that differs from
  // the real one whatever that was.
  foreign[2] ^= 0x40;
  Bytes longer = Msg(app, kResetB3Resp11, Le16(1));
  // The message holds 8 + 2 = 10 bytes and now claims 11, one more than the buffer that is handed
  // over.
  longer[0] = uint8_t(longer.size() + 1);
  // Requests must be numbered below 0x8000, while responses repeat the number of an indication,
  // which has the top bit set. That is why INFO_RESP with 0x8000 is taken and the two requests are
  // not.
  const std::vector<Case> cases = {
      {"total length below 8", shortHeader, 0x1003},
      {"total length beyond the buffer", longer, 0x1003},
      {"foreign application id", foreign, 0x1003},
      {"request numbered 0x8000", Msg(app, kResetB3Req11, Le16(0x0101), 0x8000), 0x1003},
      {"request numbered 0xFFFF", Msg(app, kListenReq11, Bytes(9, 0), 0xFFFF), 0x1003},
      {"response numbered 0x8000", Msg(app, kInfoResp11, Le16(1), 0x8000), 0},
      {"unknown command 0x0010", Msg(app, 0x0010, Le16(1)), 0x1004},
      {"CAPI 2.0 command", Msg(app, 0x8005, Bytes(20, 0)), 0x1004},
      {"indication put by the application", Msg(app, kConnectInd11, Le16(1)), 0x1004},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Put(app, c.message), c.info) << c.name;
    // A refusal is told by the return value alone. No confirmation may be queued for it, nor for
    // the accepted INFO_RESP.
    EXPECT_TRUE(FetchAll(app).empty()) << c.name;
  }
  EXPECT_TRUE(Calls().empty());
}

// A message cut anywhere inside the fixed fields of its command is refused
// with 0x1003 before anything reads them; at its full length it is taken.
TEST_F(Application11Test, MessagesCutInsideTheirFixedFieldsAreRefused) {
  InstallHandlers();
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  AddConnections(app);
  struct Case {
    uint16_t command;
    // Counts the 8 header bytes too: DISCONNECT_REQ needs 8 + 2 + 1 = 11.
    size_t fixed;  // total length that holds the fixed fields
    Bytes params;  // the whole parameters, at least fixed - 8 bytes
  };
  // A trailing struct mostly lies outside the fixed length, as in DATA_REQ with 10 bytes fixed and
  // 11 sent. Manufacturer function 17 is different: its 12 bytes include the struct's length byte.
  const std::vector<Case> cases = {
      {kResetB3Req11, 10, Le16(0x0101)},
      {kConnectReq11, 17, Join({Bytes{0, 0}, Le32(0), Bytes{1, 0, '0'}, S({'1'})})},
      {kDisconnectReq11, 11, Join({Le16(1), Bytes{0}})},
      {kListenReq11, 17, Join({Bytes{0}, Le32(0), Le16(1), Le16(2)})},
      {kGetParamsReq11, 10, Le16(1)},
      {kInfoReq11, 14, Join({Le16(1), Le32(1)})},
      {kDataReq11, 10, Join({Le16(1), S({})})},
      {kConnectInfoReq11, 10, Join({Le16(1), S({})})},
      {kSelectB2ProtocolReq11, 11, Join({Le16(1), Bytes{2}, S({})})},
      {kSelectB3ProtocolReq11, 11, Join({Le16(1), Bytes{4}, S({})})},
      {kListenB3Req11, 10, Le16(1)},
      {kConnectB3Req11, 10, Join({Le16(1), S({})})},
      {kDisconnectB3Req11, 10, Join({Le16(0x0101), S({})})},
      {kGetB3ParamsReq11, 10, Le16(0x0101)},
      {kDataB3Req11, 27, Join({Le16(0x0101), Le16(4), Le32(0), Bytes{7}, Le16(0), Le32(0x1000), Le32(0)})},
      {kConnectResp11, 11, Join({Le16(1), Bytes{0}})},
      {kConnectActiveResp11, 10, Le16(1)},
      {kDisconnectResp11, 10, Le16(1)},
      {kConnectB3Resp11, 11, Join({Le16(0x0101), Bytes{0}, S({})})},
      {kDisconnectB3Resp11, 10, Le16(0x0101)},
      {kDataB3Resp11, 11, Join({Le16(0x0101), Bytes{7}})},
      {kManufacturerReq11, 12, Join({Bytes{1}, Le16(0x0101), Bytes{9}})},
      {kManufacturerReq11, 11, Bytes{16, 0, '3'}},
      {kManufacturerReq11, 12, Join({Bytes{17, 0, '3'}, S({})})},
      {kManufacturerReq11, 11, Join({Bytes{24}, Le16(1)})},
      {kManufacturerReq11, 10, Bytes{25, 0}},
  };
  for (const Case& c : cases) {
    // Starts with the bare header and ends one byte short of the fixed fields. DATA_B3_REQ, with
    // 27 bytes, is refused at each of the 19 lengths from 8 to 26.
    for (size_t cut = 8; cut < c.fixed; ++cut) {
      // Msg writes a total length that matches the cut, so the header checks pass and the check of
      // the fixed fields is what refuses. The params of a row must hold at least fixed - 8 bytes,
      // or the end iterator would lie past the vector.
      Bytes m = Msg(app, c.command, Bytes(c.params.begin(), c.params.begin() + ptrdiff_t(cut - 8)));
      EXPECT_EQ(Put(app, m), 0x1003) << std::hex << c.command << " cut at " << std::dec << cut;
      EXPECT_TRUE(FetchAll(app).empty()) << std::hex << c.command << " cut at " << std::dec << cut;
    }
    EXPECT_EQ(Put(app, Msg(app, c.command, c.params)), 0) << std::hex << c.command << " whole";
    // Some commands, such as LISTEN, are confirmed by the application itself. The queue is emptied
    // here so that the next row's check for silence starts clean.
    FetchAll(app);
  }
  // count() looks without inserting, which [] would do.
  EXPECT_TRUE(Calls().count("datab3")) << "the whole DATA_B3_REQ reached the NCCI";
  // A struct of function 17 that runs past the end.
  EXPECT_EQ(Put(app, Msg(app, kManufacturerReq11, Bytes{17, 0, '3', 4, '1'})), 0x1003);
}

// Every request reaches its handler with the PLCI or NCCI it names; one
// that names nothing is confirmed with 0x2002 or 0x2003 in its own layout.
TEST_F(Application11Test, NotFoundAnswersHaveTheirLayouts) {
  InstallHandlers();
  // No connection is added in this test, so PLCI 2 and NCCI 0x0202 name nothing.
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  struct Case {
    uint16_t command;
    Bytes params;
    uint16_t confirmation;
    Bytes answer;  // the confirmation's parameters
  };
  // The INFO_REQ rows show the order of the checks: masks 0x40 and 0x40000000 get 0x3102 although
  // PLCI 2 does not exist, so the mask is tested before the PLCI is looked up. Masks 0x3F and
  // 0x80000000 pass that test and get 0x2002. DATA_B3_CONF repeats the block number 0x5A between
  // NCCI and Info.
  const std::vector<Case> cases = {
      {kResetB3Req11, Le16(0x0202), 0x0101, Join({Le16(0x0202), Le16(0x2003)})},
      {kDisconnectReq11, Join({Le16(2), Bytes{0}}), 0x0104, Join({Le16(2), Le16(0x2002)})},
      {kGetParamsReq11, Le16(2), 0x0106, Join({Le16(2), Bytes{0, 0}, Le16(0x2002), Bytes{0, 0, 0, 0, 0}})},
      {kInfoReq11, Join({Le16(2), Le32(0x3F)}), 0x0107, Join({Le16(2), Le16(0x2002)})},
      {kInfoReq11, Join({Le16(2), Le32(0x40)}), 0x0107, Join({Le16(2), Le16(0x3102)})},
      {kInfoReq11, Join({Le16(2), Le32(0x40000000)}), 0x0107, Join({Le16(2), Le16(0x3102)})},
      {kInfoReq11, Join({Le16(2), Le32(0x80000000)}), 0x0107, Join({Le16(2), Le16(0x2002)})},
      {kDataReq11, Join({Le16(2), S({})}), 0x0108, Join({Le16(2), Le16(0x2002)})},
      {kConnectInfoReq11, Join({Le16(2), S({})}), 0x0109, Join({Le16(2), Le16(0x2002)})},
      {kSelectB2ProtocolReq11, Join({Le16(2), Bytes{2}, S({})}), 0x0140, Join({Le16(2), Le16(0x2002)})},
      {kSelectB3ProtocolReq11, Join({Le16(2), Bytes{4}, S({})}), 0x0180, Join({Le16(2), Le16(0x2002)})},
      {kListenB3Req11, Le16(2), 0x0181, Join({Le16(2), Le16(0x2002)})},
      {kConnectB3Req11, Join({Le16(2), S({})}), 0x0182, Join({Le16(2), Le16(0), Le16(0x2002)})},
      {kDisconnectB3Req11, Join({Le16(0x0202), S({})}), 0x0184, Join({Le16(0x0202), Le16(0x2003)})},
      {kGetB3ParamsReq11, Le16(0x0202), 0x0185, Join({Le16(0x0202), Le16(0), Le16(0x2003)})},
      {kDataB3Req11, Join({Le16(0x0202), Le16(4), Le32(0), Bytes{0x5A}, Le16(0), Le32(0), Le32(0)}), 0x0186,
       Join({Le16(0x0202), Bytes{0x5A}, Le16(0x2003)})},
      {kConnectReq11, Join({Bytes{7, 0}, Le32(0), Bytes{1, 0, '0'}, S({'1'})}), 0x0102, Join({Le16(0), Le16(0x2001)})},
  };
  for (const Case& c : cases) {
    // A request for a missing connection is still well formed, so PUT_MESSAGE returns 0 and the
    // error travels in the confirmation, which must carry the request's number 9.
    EXPECT_EQ(Put(app, Msg(app, c.command, c.params, 9)), 0) << std::hex << c.command;
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u) << std::hex << c.command;
    EXPECT_EQ(got[0].Command(), c.confirmation);
    EXPECT_EQ(got[0].Number(), 9);
    EXPECT_EQ(got[0].Params(), c.answer) << std::hex << c.command;
  }
  // Responses that name nothing are dropped without an answer.
  for (uint16_t response : {kConnectResp11, kConnectActiveResp11, kDisconnectResp11, kConnectB3Resp11,
                            kDisconnectB3Resp11, kDataB3Resp11}) {
    // One parameter block serves all six responses: its 4 bytes cover the longest fixed part among
    // them, 3 bytes, so none is refused for its length.
    EXPECT_EQ(Put(app, Msg(app, response, Join({Le16(2), Bytes{0}, S({})}))), 0) << std::hex << response;
    EXPECT_TRUE(FetchAll(app).empty()) << std::hex << response;
  }
  // The streamed text is evaluated only when the check fails, and then the map has a first entry;
  // begin() is not dereferenced on an empty map.
  EXPECT_TRUE(Calls().empty()) << Calls().begin()->first;
}

TEST_F(Application11Test, FoundConnectionsReachTheirHandlers) {
  InstallHandlers();
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  AddConnections(app);
  struct Case {
    uint16_t command;
    Bytes params;
    const char* handler;
  };
  // INFO_REQ uses 0x8000003F, the two accepted masks of the not-found table joined. DATA_B3_REQ is
  // not listed here; its way to the handler is checked in the test of cut messages.
  const std::vector<Case> cases = {
      {kResetB3Req11, Le16(0x0101), "resetb3"},
      {kConnectReq11, Join({Bytes{0, 0}, Le32(0), Bytes{1, 0, '0'}, S({'1'})}), "connect"},
      {kDisconnectReq11, Join({Le16(1), Bytes{0}}), "disconnect"},
      {kGetParamsReq11, Le16(1), "getparams"},
      {kInfoReq11, Join({Le16(1), Le32(0x8000003F)}), "info"},
      {kDataReq11, Join({Le16(1), S({})}), "data"},
      {kConnectInfoReq11, Join({Le16(1), S({})}), "connectinfo"},
      {kSelectB2ProtocolReq11, Join({Le16(1), Bytes{2}, S({})}), "selectb2"},
      {kSelectB3ProtocolReq11, Join({Le16(1), Bytes{4}, S({})}), "selectb3"},
      {kListenB3Req11, Le16(1), "listenb3"},
      {kConnectB3Req11, Join({Le16(1), S({})}), "connectb3"},
      {kDisconnectB3Req11, Join({Le16(0x0101), S({})}), "disconnectb3"},
      {kGetB3ParamsReq11, Le16(0x0101), "getb3params"},
      {kConnectResp11, Join({Le16(1), Bytes{0}}), "connectresp"},
      {kConnectActiveResp11, Le16(1), "connectactiveresp"},
      {kDisconnectResp11, Le16(1), "disconnectresp"},
      {kConnectB3Resp11, Join({Le16(0x0101), Bytes{0}, S({})}), "connectb3resp"},
      {kDisconnectB3Resp11, Le16(0x0101), "disconnectb3resp"},
      {kDataB3Resp11, Join({Le16(0x0101), Bytes{1}}), "datab3resp"},
      {kManufacturerReq11, Join({Bytes{24}, Le16(1)}), "plciman"},
      {kManufacturerReq11, Bytes{25, 0}, "callman"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the expected count of 1 can only come from this row's message.
    Calls().clear();
    EXPECT_EQ(Put(app, Msg(app, c.command, c.params)), 0) << c.handler;
    EXPECT_EQ(Calls()[c.handler], 1) << c.handler;
    EXPECT_TRUE(FetchAll(app).empty()) << c.handler;
  }
  // A PLCI's number never reaches an NCCI handler, nor an NCCI's a PLCI's.
  Calls().clear();
  // 0x0001 exists as a PLCI and 0x0101 as an NCCI, and each is sent where the other kind is
  // expected. Both requests must end in a not-found confirmation, hence the two messages fetched
  // below.
  EXPECT_EQ(Put(app, Msg(app, kResetB3Req11, Le16(1))), 0);
  EXPECT_EQ(Put(app, Msg(app, kListenB3Req11, Le16(0x0101))), 0);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(FetchAll(app).size(), 2u);
}

// Without the PLCI11 and NCCI11 handlers a command is not served.
TEST_F(Application11Test, CommandsWithoutHandlersAreNotServed) {
  // InstallHandlers is deliberately not called; the table is as the previous fixture's destructor
  // left it.
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  // This application has no PLCI 1 either, yet the answer is 0x1004 and not a confirmation with
  // 0x2002: the missing handler is noticed before the connection is looked up.
  EXPECT_EQ(Put(app, Msg(app, kListenB3Req11, Le16(1))), 0x1004);
  EXPECT_EQ(Put(app, Msg(app, kManufacturerReq11, Join({Bytes{1}, Le16(0x0101), Bytes{0}}))), 0x1004);
  EXPECT_EQ(Put(app, Msg(app, kManufacturerReq11, Join({Bytes{24}, Le16(1)}))), 0x1004);
  EXPECT_EQ(Put(app, Msg(app, kManufacturerReq11, Bytes{25, 0})), 0x1004);
  EXPECT_EQ(Put(app, Msg(app, kConnectReq11, Join({Bytes{0, 0}, Le32(0), Bytes{1, 0, '0'}, S({})}))), 0x1004);
  // LISTEN and the controller's manufacturer functions need none.
  EXPECT_EQ(Put(app, Msg(app, kListenReq11, Join({Bytes{0}, Le32(0), Le16(1), Le16(2)}))), 0);
  EXPECT_EQ(Put(app, Msg(app, kManufacturerReq11, Bytes{16, 0, '3'})), 0);
  EXPECT_EQ(FetchAll(app).size(), 2u);
}

TEST_F(Application11Test, ListenTakesEazAndServiceMasks) {
  InstallHandlers();
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* name;
    uint8_t controller;
    uint16_t eazMask, serviceMask;
    uint16_t info;
    // The rows run in order on one application, so a refused LISTEN shows true here: it leaves the
    // record of an earlier row in place.
    bool listening;  // a ListenInfo11 for line 1 afterwards
  };
  // EAZ bits 0 to 9 stand for the digits, so 0x03FF is the widest mask allowed. 0x1840 is bits 6,
  // 11 and 12, the three services refused one by one further down. Removing a record that is
  // already gone succeeds, and one non-zero mask is enough to make a new record.
  const Case cases[] = {
      {"EAZ 0, service 1", 0, 0x0001, 0x0002, 0, true},
      {"all digits, all allowed services", 0, 0x03FF, uint16_t(0xFFFF & ~0x1840), 0, true},
      {"EAZ bit 10", 0, 0x0400, 0x0002, 0x3103, true},
      {"EAZ bit 15", 0, 0x8000, 0x0002, 0x3103, true},
      {"service 6", 0, 0x0001, 0x0040, 0x3104, true},
      {"service 11", 0, 0x0001, 0x0800, 0x3104, true},
      {"service 12", 0, 0x0001, 0x1000, 0x3104, true},
      {"controller 1 has no CAPI number 2", 1, 0x0001, 0x0002, 0x2001, true},
      {"controller 0xFF", 0xFF, 0x0001, 0x0002, 0x2001, true},
      {"both masks 0 remove the record", 0, 0, 0, 0, false},
      {"both masks 0 again", 0, 0, 0, 0, false},
      {"only the EAZ mask", 0, 0x0004, 0, 0, true},
  };
  for (const Case& c : cases) {
    // The return value is 0 in every row, also for the refused masks and controllers; their Info
    // comes in LISTEN_CONF.
    EXPECT_EQ(Put(app, Msg(app, kListenReq11, Join({Bytes{c.controller}, Le32(0x12), Le16(c.eazMask),
                                                    Le16(c.serviceMask)}))),
              0)
        << c.name;
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Command(), kListenConf11);
    EXPECT_EQ(got[0].Params(), Join({Bytes{c.controller}, Le16(c.info)})) << c.name;
    EXPECT_EQ(app->FindListenInfo(line1) != nullptr, c.listening) << c.name;
  }
  // The last row created this record after the removal, so its masks must be that row's alone,
  // with nothing kept from earlier ones.
  ListenInfo11* listen = app->FindListenInfo(line1);
  ASSERT_NE(listen, nullptr);
  EXPECT_EQ(listen->eazMask, 0x0004);
  EXPECT_EQ(listen->serviceMask, 0);
  EXPECT_EQ(listen->infoMask, 0x12u);
}

TEST_F(Application11Test, ManufacturerFunctionsOfTheController) {
  InstallHandlers();
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  AddConnections(app);
  struct Case {
    const char* name;
    Bytes params;
    Bytes answer;  // empty: none
  };
  // '/' is the character just below '0' and '9' the last digit, so they mark both ends of the
  // accepted range. Function 1 reports a missing NCCI with Info 1, not 0x2003. Function 25 puts a
  // zero word before its Info, and function 24 repeats the PLCI.
  const std::vector<Case> cases = {
      {"16 with 'x'", Bytes{16, 0, 'x'}, Join({Bytes{16, 0, 'x'}, Le16(0x2007), Bytes{0}})},
      {"16 with '3'", Bytes{16, 0, '3'}, Join({Bytes{16, 0, '3'}, Le16(0), Bytes{0}})},
      {"16 on no controller", Bytes{16, 5, '3'}, Join({Bytes{16, 5, '3'}, Le16(0x2001), Bytes{0}})},
      {"17 with '/'", Join({Bytes{17, 0, '/'}, S({'5'})}), Join({Bytes{17, 0, '/'}, Le16(0x2007)})},
      {"17 with '9'", Join({Bytes{17, 0, '9'}, S({'5'})}), Join({Bytes{17, 0, '9'}, Le16(0)})},
      {"17 on no controller", Join({Bytes{17, 3, '9'}, S({})}), Join({Bytes{17, 3, '9'}, Le16(0x2001)})},
      {"1 on an NCCI", Join({Bytes{1}, Le16(0x0101), Bytes{0}}), Join({Bytes{1}, Le16(0)})},
      {"1 on no NCCI", Join({Bytes{1}, Le16(0x0202), Bytes{0}}), Join({Bytes{1}, Le16(1)})},
      {"24 on no PLCI", Join({Bytes{24}, Le16(7)}), Join({Bytes{24}, Le16(7), Le16(0x2002)})},
      {"25 on no controller", Bytes{25, 9}, Join({Bytes{25}, Le16(0), Le16(0x2001)})},
      {"unknown function", Bytes{77, 1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Put(app, Msg(app, kManufacturerReq11, c.params)), 0) << c.name;
    const std::vector<Fetched> got = FetchAll(app);
    // Function 77 is accepted by PUT_MESSAGE but gets no confirmation at all, unlike an unknown
    // command word, which is refused with 0x1004.
    if (c.answer.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Command(), kManufacturerConf11);
    EXPECT_EQ(got[0].Params(), c.answer) << c.name;
  }
}

// A call is offered only when its 1TR6 service and its EAZ digit are both
// in the masks of the listen record.
TEST_F(Application11Test, CallsAreOfferedByServiceAndEazMasks) {
  InstallHandlers();
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  // The masks follow the info mask 0x44 in the order service, then EAZ, the reverse of LISTEN_REQ.
  // 0x0002 admits service 1 and 0x0001 admits digit 0.
  ASSERT_EQ(app->Listen(7, line1, 0x44, 0x0002, 0x0001), 0);
  struct Case {
    const char* name;
    uint8_t service;
    uint8_t digit;
    bool offered;
  };
  // Bit numbers are taken modulo 32: service 33 selects bit 1, and the digit '0' - 32 = 16 lies 32
  // below '0' and selects bit 0. Both therefore match the masks.
  const Case cases[] = {
      {"service 1, EAZ 0", 1, '0', true},
      {"service 1, EAZ 1", 1, '1', false},
      {"service 7, EAZ 0", 7, '0', false},
      {"service 33 wraps to 1", 33, '0', true},
      {"digit below '0' wraps", 1, uint8_t('0' - 32), true},
  };
  for (const Case& c : cases) {
    Calls().clear();
    ServiceRecord service;
    service.Init(0);
    service.flags |= kServiceHas1tr6;
    service.service1tr6 = c.service;
    NumberRecord numbers;
    numbers.Init(0);
    numbers.leadingDigit = c.digit;
    CallParams params;
    EXPECT_EQ(app->ConnectInd(line1, nullptr, &service, &numbers, &params), nullptr);
    // Reading a missing count inserts 0, which is the value expected for a call that was not
    // offered.
    EXPECT_EQ(Calls()["incoming"], c.offered ? 1 : 0) << c.name;
    if (c.offered) {
      EXPECT_EQ(Calls()["infomask"], 0x44) << c.name;
    }
  }
  // No listen record on the line: nothing offered.
  Calls().clear();
  ServiceRecord service;
  service.Init(0);
  NumberRecord numbers;
  numbers.Init(0);
  CallParams params;
  // The application listens on line1 only, so a call on line2 must stop before createIncoming.
  EXPECT_EQ(app->ConnectInd(line2, nullptr, &service, &numbers, &params), nullptr);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Application11Test, InfoIndicationHasItsLayout) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  InfoRecord info;
  info.coding = kCoding1tr6;
  info.infoNumber = 0x0008;
  const uint8_t cause[] = {0x80};
  info.contents = XString::FromBytes(cause, sizeof cause);
  // The application has no PLCI 3. InfoInd puts the number it is given into the message without
  // looking for a connection.
  app->InfoInd(line1, 0x0003, &info);
  const std::vector<Fetched> got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command(), kInfoInd11);
  // Indications are numbered with the top bit set, which keeps them apart from the numbers of
  // requests.
  EXPECT_EQ(got[0].Number() & 0x8000, 0x8000);
  EXPECT_EQ(got[0].Params(), Join({Le16(3), Le16(8), S({0x80})}));
}

}  // namespace
}  // namespace morvane
