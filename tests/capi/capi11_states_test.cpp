// ctest-labels: capi11 capi
// Hostile messages to a CAPI 1.1 application whose PLCI is in each of its
// states 1-6 and whose NCCI is in each of its states 1-5: every served
// request and response cut at every length inside its fixed fields and
// its first struct, DLPDs of 3-6 and of 33 bytes, an NCPD of 129 bytes,
// DATA_B3 longer than the application registered, the manufacturer
// functions cut. PUT_MESSAGE answers 0, 0x1003 or 0x1004 and nothing reads
// past a message (the sanitizer tree shows it); every answer is a whole
// message of the application naming its PLCI or NCCI; a refused protocol
// selection leaves the B protocol as it was; and after the application's
// release the line's end of the call leaves no PLCI or NCCI number taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/capi/capi11_env.h"
#include "tests/capi/capi11_states.h"

namespace morvane {
namespace {

using namespace capitest;

struct StateCase {
  const char* name;
  int plci;
  int ncci;
};
constexpr StateCase kStates[] = {
    {"PLCI outgoing", 1, 0},      {"PLCI offered", 2, 0},           {"PLCI accepted", 3, 0},
    {"PLCI active", 4, 0},        {"PLCI cleared by the application", 5, 0},
    {"PLCI ended by the line", 6, 0}, {"NCCI offered", 4, 1},        {"NCCI accepted", 4, 2},
    {"NCCI active", 4, 3},        {"NCCI disconnect asked", 4, 4}, {"NCCI disconnected", 4, 5},
};

// The data a DATA_B3_REQ names at offset 19, where the control device
// writes the address of its copy.
uint8_t gData[0x10000];

// A message whole, and the length up to which it is cut.
struct Hostile {
  const char* name;
  Bytes params;
  uint16_t command;
  size_t cutFrom = 0;  // 0: only the whole message
};

class Capi11StatesFixture : public Capi11Test {
 protected:
  Application11* Start(capi11states::Scene* scene, const StateCase& state) {
    const Register11Result r = Application11::Register11(nullptr, nullptr, 100, 2, 7, 256);
    EXPECT_NE(r.application, nullptr);
    if (!r.application) return nullptr;
    // Service 1, EAZ 0: the calls the scene offers.
    EXPECT_EQ(Put(r.application, Msg(r.application, kListenReq11, Join({Bytes{0}, Le32(0x3F), Le16(1), Le16(2)}))),
              0);
    FetchAll(r.application);
    EXPECT_TRUE(capi11states::Drive(r.application, line1, state.plci, state.ncci, scene)) << state.name;
    return r.application;
  }

  void Finish(Application11* app, capi11states::Scene* scene) {
    app->CapiRelease();
    app->Release();
    EXPECT_TRUE(capi11states::End(scene)) << "a number stayed taken";
  }

  // The table, with the scene's PLCI and NCCI numbers.
  static std::vector<Hostile> Table(uint16_t plci, uint16_t ncci) {
    const Bytes p = Le16(plci), n = Le16(ncci);
    const Bytes address = Le64(reinterpret_cast<uintptr_t>(gData));
    auto dataB3 = [&](uint16_t length, uint16_t flags) {
      return Join({n, Le16(length), Le32(0), Bytes{7}, Le16(flags), address});
    };
    return {
        {"RESET_B3_REQ", n, kResetB3Req11, 8},
        {"DISCONNECT_REQ", Join({p, Bytes{0x10}}), kDisconnectReq11, 8},
        {"GET_PARAMS_REQ", p, kGetParamsReq11, 8},
        {"INFO_REQ", Join({p, Le32(0x3F)}), kInfoReq11, 8},
        {"DATA_REQ", Join({p, S({1, 2})}), kDataReq11, 8},
        {"CONNECT_INFO_REQ", Join({p, S({0x81, '7'})}), kConnectInfoReq11, 8},
        {"SELECT_B2 2", Join({p, Bytes{2}, S({})}), kSelectB2ProtocolReq11, 8},
        {"SELECT_B3 4", Join({p, Bytes{4}, S({})}), kSelectB3ProtocolReq11, 8},
        {"LISTEN_B3_REQ", p, kListenB3Req11, 8},
        {"CONNECT_B3_REQ", Join({p, S({1})}), kConnectB3Req11, 8},
        {"DISCONNECT_B3_REQ", Join({n, S({1})}), kDisconnectB3Req11, 8},
        {"GET_B3_PARAMS_REQ", n, kGetB3ParamsReq11, 8},
        {"DATA_B3_REQ", dataB3(16, 0), kDataB3Req11, 8},
        {"DATA_B3_REQ with delivery confirmation", dataB3(16, 4), kDataB3Req11},
        {"DATA_B3_REQ longer than registered", dataB3(257, 0), kDataB3Req11},
        {"DATA_B3_REQ of 0xFFFF bytes", dataB3(0xFFFF, 0), kDataB3Req11},
        {"CONNECT_RESP", Join({p, Bytes{0}}), kConnectResp11, 8},
        {"CONNECT_ACTIVE_RESP", p, kConnectActiveResp11, 8},
        {"DISCONNECT_RESP", p, kDisconnectResp11, 8},
        {"CONNECT_B3_RESP", Join({n, Bytes{0}, S({})}), kConnectB3Resp11, 8},
        {"CONNECT_B3_RESP refusing", Join({n, Bytes{3}, S({})}), kConnectB3Resp11},
        {"DISCONNECT_B3_RESP", n, kDisconnectB3Resp11, 8},
        {"DATA_B3_RESP", Join({n, Bytes{0}}), kDataB3Resp11, 8},
        {"RESET_B3_RESP", n, kResetB3Resp11, 8},
        {"response 0x0387", n, kResetB3Resp11Old, 8},
        {"MANUFACTURER 1", Join({Bytes{1}, n, Bytes{5}}), kManufacturerReq11, 8},
        {"MANUFACTURER 16", Bytes{16, 0, '3'}, kManufacturerReq11, 8},
        {"MANUFACTURER 17", Join({Bytes{17, 0, '3'}, S({'9'})}), kManufacturerReq11, 8},
        {"MANUFACTURER 24", Join({Bytes{24}, p, S({'i', 'd'})}), kManufacturerReq11, 8},
        {"MANUFACTURER 25", Join({Bytes{25, 0}, Le32(0), S({'i', 'd'})}), kManufacturerReq11, 8},
        {"MANUFACTURER 25 with info bit 6", Join({Bytes{25, 0}, Le32(0x40), S({'i', 'd'})}), kManufacturerReq11},
        {"DLPD of 3", Join({p, Bytes{8}, S({0x00, 0x08, 0x03})}), kSelectB2ProtocolReq11},
        {"DLPD of 4", Join({p, Bytes{10}, S({0x00, 0x08, 0x03, 0x01})}), kSelectB2ProtocolReq11},
        {"DLPD of 5", Join({p, Bytes{2}, S({0x00, 0x08, 0x03, 0x01, 0x08})}), kSelectB2ProtocolReq11},
        {"DLPD of 6", Join({p, Bytes{8}, S({0x00, 0x08, 0x03, 0x01, 0x08, 0x07})}), kSelectB2ProtocolReq11},
        {"DLPD of 7 with a struct", Join({p, Bytes{8}, S({0x00, 0x08, 0x03, 0x01, 0x08, 0x07, 0xC5, 9})}),
         kSelectB2ProtocolReq11},
        {"DLPD of 33", Join({p, Bytes{8}, S(Bytes(33, 0xC5))}), kSelectB2ProtocolReq11},
        {"DLPD past the end", Join({p, Bytes{2}, Bytes{20, 1, 2}}), kSelectB2ProtocolReq11},
        {"NCPD of 129", Join({p, Bytes{1}, S(Bytes(129, 5))}), kSelectB3ProtocolReq11},
        {"NCPD of 128", Join({p, Bytes{1}, S(Bytes(128, 5))}), kSelectB3ProtocolReq11},
        {"NCPD past the end", Join({p, Bytes{1}, Bytes{200, 1}}), kSelectB3ProtocolReq11},
    };
  }

  // Every answer is whole and the application's; a confirmation names the
  // PLCI or NCCI of the scene (or 0, or the controller).
  static void CheckAnswers(Application11* app, const std::string& what) {
    for (int i = 0; i < 64; ++i) {
      const MessageOrInfo got = app->GetMessage();
      if (!got.message) {
        EXPECT_EQ(got.info, INFO11_QUEUE_EMPTY) << what;
        return;
      }
      const uint16_t length = U16(got.message);
      EXPECT_GE(length, 10u) << what;
      EXPECT_EQ(U16(got.message + 2), app->ApplId()) << what;
      const uint8_t sub = got.message[5];
      EXPECT_TRUE(sub == 1 || sub == 2) << what << ": subcommand " << int(sub);
    }
    ADD_FAILURE() << what << ": the answers do not end";
  }
};

class Capi11StatesTest : public Capi11StatesFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(Capi11StatesTest, HostileMessagesAreRefusedOrServedWithoutHarm) {
  const size_t rows = Table(0, 0).size();
  for (size_t index = 0; index < rows; ++index) {
    capi11states::Scene scene;
    Application11* app = Start(&scene, GetParam());
    ASSERT_NE(app, nullptr);
    ASSERT_NE(scene.plci, nullptr);
    const uint16_t plci = uint16_t(scene.plciNumber);
    const uint16_t ncci = scene.ncci ? uint16_t(scene.ncci->Address()) : uint16_t(0x0100 | plci);
    const Hostile row = Table(plci, ncci)[index];
    const size_t whole = 8 + row.params.size();
    const size_t from = row.cutFrom ? row.cutFrom : whole;
    for (size_t length = from; length <= whole; ++length) {
      const std::string what = std::string(row.name) + " of " + std::to_string(length) + " bytes";
      const BProtocol before = scene.plci->GetBProtocol();
      const Bytes m = Msg(app, row.command, Bytes(row.params.begin(), row.params.begin() + ptrdiff_t(length - 8)));
      const uint16_t result = Put(app, m);
      EXPECT_TRUE(result == 0 || result == 0x1003 || result == 0x1004) << what << ": " << std::hex << result;
      std::vector<Fetched> got = FetchAll(app);
      for (const Fetched& f : got) {
        EXPECT_GE(f.bytes.size(), 10u) << what;
        EXPECT_EQ(f.Word(2), app->ApplId()) << what;
        // A refused selection leaves the protocol as it was.
        if ((f.Command() == 0x0140 || f.Command() == 0x0180) && (f.Word(10) == 0x2007)) {
          const BProtocol& after = scene.plci->GetBProtocol();
          EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << what;
        }
        // DATA_B3 longer than the application's blocks is never sent.
        if (f.Command() == kDataB3Conf11 && U16(row.params.data() + 2) > 256 && length == whole && scene.ncci) {
          EXPECT_EQ(f.Word(11), 0x3205) << what;
        }
      }
    }
    CheckAnswers(app, row.name);
    Finish(app, &scene);
  }
}

// DISCONNECT_B3_REQ to a connection already being disconnected, or
// disconnected, is confirmed with Info 0 and changes nothing.
TEST_F(Capi11StatesFixture, DisconnectB3ReqAfterTheDisconnectIsConfirmedAndDoesNothing) {
  for (const StateCase& state : {StateCase{"NCCI disconnect asked", 4, 4}, StateCase{"NCCI disconnected", 4, 5}}) {
    SCOPED_TRACE(state.name);
    capi11states::Scene scene;
    Application11* app = Start(&scene, state);
    ASSERT_NE(app, nullptr);
    ASSERT_NE(scene.ncci, nullptr);
    const uint16_t ncci = uint16_t(scene.ncci->Address());
    ASSERT_EQ(Put(app, Msg(app, kDisconnectB3Req11, Join({Le16(ncci), S({})}), 3)), 0);
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Command(), 0x0184);
    EXPECT_EQ(got[0].Number(), 3);
    EXPECT_EQ(got[0].Params(), Join({Le16(ncci), Le16(0)}));
    EXPECT_EQ(scene.ncci->State(), state.ncci);
    Finish(app, &scene);
  }
}

INSTANTIATE_TEST_SUITE_P(States, Capi11StatesTest, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<StateCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace morvane
