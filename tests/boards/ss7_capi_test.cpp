// ctest-labels: boards boards-e1 capi
// The SS7 signalling link as a CAPI application sees it: a D-channel call
// with B1 protocol 128 on each of two QuadFALC lines joined by an E1 line,
// the link commanded by MANUFACTURER_REQ through the PLCI, its state told by
// MANUFACTURER_IND function 23, and message signal units carried as
// DATA_B3 both ways. Time moves on the settable clock.
#include <gtest/gtest.h>

#include <vector>

#include "morvane/boards/falc.h"
#include "tests/boards/falc_env.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using capitest::AddressAndStruct;
using capitest::AddressOnly;
using capitest::AdditionalInfo;
using capitest::AllocatedChannelInfo;
using capitest::BProtocolStruct;
using capitest::CapiMsg;
using capitest::Commands;
using capitest::ConnectReq;
using capitest::DataB3Req;
using capitest::DataB3Resp;
using capitest::Fetched;
using capitest::FetchAll;
using capitest::Join;
using capitest::Le16;
using capitest::Le32;
using capitest::Put;
using capitest::ReadDataInd;
using capitest::S;
using capitest::WithCommand;
using morvane::testing::Bytes;
using testing_falc::FalcTest;
using testing_falc::LineSetup;
using testing_falc::SimFalcAdapter;

constexpr uint32_t kHlv = 'H' | 'L' << 8 | 'V' << 16;
constexpr uint16_t kManufacturerReqCommand = 0x80FF;
constexpr uint16_t kManufacturerInd = 0x82FF;
constexpr uint16_t kDataB3Conf = 0x8186;

// MANUFACTURER_REQ function 23 to the link: the struct holds the command.
Bytes LinkCommand(uint16_t applId, uint16_t number, uint32_t plci, const Bytes& structContents) {
  return CapiMsg(applId, kManufacturerReqCommand, number,
                 Join({Le32(plci), Le32(kHlv), Le16(23), S(structContents)}));
}

// The answer word of MANUFACTURER_CONF "ddww(w)".
uint16_t AnswerOf(const Fetched& conf) { return conf.Word(8 + 12 + 1); }

class Ss7CapiTest : public FalcTest {
 protected:
  struct End {
    Application20* app = nullptr;
    uint32_t plci = 0;
    uint32_t ncci = 0;
  };

  void SetUp() override {
    FalcTest::SetUp();
    InstallCapi20Connections();
  }
  void TearDown() override {
    for (Application20* app : apps_) {
      app->CapiRelease();
      app->Release();
    }
    apps_.clear();
    RunWorkerUntilIdle();
    FalcTest::TearDown();
  }

  // Two lines left free of LAPD (HighZ 2), so that a signalling link may
  // take them.
  void BuildLines() {
    LineSetup user{0, 2, 2};
    user.more = {{cfgkey::HighZ, 2}};
    LineSetup network{1, 2, 2};
    network.more = {{cfgkey::HighZ, 2}};
    adapter = Build(user, network);
    ASSERT_NE(adapter, nullptr);
  }

  // A D-channel call with B1 protocol 128 (its default configuration) and
  // the transparent B2 and B3 protocols on line `i`, up to the B3
  // connection; the line then runs as a signalling link.
  End Open(int i) {
    End e;
    const Register20Result r = Application20::Register20(nullptr, nullptr, 1024, 2, 7, 512);
    EXPECT_NE(r.application, nullptr);
    if (!r.application) return e;
    apps_.push_back(r.application);
    e.app = r.application;
    const uint32_t controller = adapter->lines[i]->CapiNumber();
    EXPECT_EQ(Put(e.app, ConnectReq(e.app->ApplId(), 1, controller, BProtocolStruct(128, 1, 0),
                                    AdditionalInfo(AllocatedChannelInfo(0)))),
              0);
    RunWorkerUntilIdle();
    const std::vector<Fetched> connect = FetchAll(e.app);
    EXPECT_EQ(Commands(connect), (std::vector<uint16_t>{kConnectConf, capitest::kConnectActiveInd}));
    if (connect.size() < 2) return e;
    e.plci = connect[0].Address();
    EXPECT_EQ(Put(e.app, AddressAndStruct(e.app->ApplId(), kConnectB3Req, 2, e.plci)), 0);
    RunWorkerUntilIdle();
    const std::vector<Fetched> b3 = FetchAll(e.app);
    EXPECT_EQ(Commands(b3), (std::vector<uint16_t>{capitest::kConnectB3Conf, capitest::kConnectB3ActiveInd}));
    if (b3.empty()) return e;
    e.ncci = b3[0].Address();
    EXPECT_EQ(Put(e.app, AddressOnly(e.app->ApplId(), kConnectB3ActiveResp, 3, e.ncci)), 0);
    RunWorkerUntilIdle();
    return e;
  }

  // The answer word of the link's confirmation to `request`.
  uint16_t Command(const End& e, const Bytes& request) {
    EXPECT_EQ(Put(e.app, request), 0);
    RunWorkerUntilIdle();
    const std::vector<Fetched> confs = WithCommand(FetchAll(e.app), capitest::kManufacturerConf);
    EXPECT_EQ(confs.size(), 1u);
    if (confs.empty()) return 0xFFFF;
    EXPECT_EQ(confs[0].Address(), e.plci);
    EXPECT_EQ(confs[0].Dword(12), kHlv);
    EXPECT_EQ(confs[0].Word(16), 0);   // Info
    EXPECT_EQ(confs[0].Word(18), 23);  // function
    return AnswerOf(confs[0]);
  }

  // The link statuses of the MANUFACTURER_INDs in `all`, each checked for
  // the PLCI, the id and function 23.
  static std::vector<uint8_t> LinkStatuses(const std::vector<Fetched>& all, uint32_t plci) {
    std::vector<uint8_t> statuses;
    for (const Fetched& ind : WithCommand(all, kManufacturerInd)) {
      EXPECT_EQ(ind.bytes.size(), 8u + 12u);
      if (ind.bytes.size() < 20) continue;
      EXPECT_EQ(ind.Address(), plci);
      EXPECT_EQ(ind.Dword(12), kHlv);
      EXPECT_EQ(ind.Word(16), 23);
      EXPECT_EQ(ind.bytes[18], 1);  // the struct's length
      statuses.push_back(ind.bytes[19]);
    }
    return statuses;
  }

  // The data of the DATA_B3_INDs in `all`, each answered.
  static std::vector<Bytes> DataOf(Application20* app, const std::vector<Fetched>& all) {
    std::vector<Bytes> data;
    for (const Fetched& f : WithCommand(all, capitest::kDataB3Ind)) {
      const capitest::DataInd ind = ReadDataInd(f);
      data.emplace_back(ind.data, ind.data + ind.length);
      EXPECT_EQ(Put(app, DataB3Resp(app->ApplId(), 9, ind.ncci, ind.handle)), 0);
    }
    return data;
  }

  SimFalcAdapter* adapter = nullptr;
  std::vector<Application20*> apps_;
};

TEST_F(Ss7CapiTest, AnApplicationBringsTheLinkIntoServiceAndExchangesMsusAsData) {
  BuildLines();
  End end[2] = {Open(0), Open(1)};
  ASSERT_NE(end[0].ncci, 0u);
  ASSERT_NE(end[1].ncci, 0u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(adapter->lines[i]->SignallingMode()) << "line " << i;
    // The default B1 configuration (01 10) names time slot 16: RTR3 bit 7.
    const auto& writes = adapter->lines[i]->writes;
    EXPECT_NE(std::find(writes.begin(), writes.end(), testing_falc::RegisterWrite{0x0E, 0x80}), writes.end());
    EXPECT_EQ(adapter->lines[i]->Link().LscState(), 1);
  }

  EXPECT_EQ(Command(end[0], LinkCommand(end[0].app->ApplId(), 4, end[0].plci, {0})), 0);
  EXPECT_EQ(Command(end[1], LinkCommand(end[1].app->ApplId(), 4, end[1].plci, {0})), 0);
  Run(9000);  // alignment, 8.2 s of proving, aligned ready, in service
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(adapter->lines[i]->Link().LscState(), 5) << "line " << i;
    EXPECT_EQ(LinkStatuses(FetchAll(end[i].app), end[i].plci), std::vector<uint8_t>{1}) << "line " << i;
  }

  // An MSU each way: service information octet and signalling information.
  const Bytes msu[2] = {{0x81, 0x22, 0x00, 0x00, 0x40, 0x11, 0x10, 'p', 'i', 'n', 'g'},
                        {0x83, 0x01, 0x80, 0x00, 0x00, 0x21, 0x10, 'p', 'o', 'n', 'g', '!'}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Put(end[i].app, DataB3Req(end[i].app->ApplId(), 7, end[i].ncci, msu[i].data(),
                                        uint16_t(msu[i].size()), uint16_t(0x40 + i), 0)),
              0);
  }
  RunWorkerUntilIdle();
  Run(50);
  for (int i = 0; i < 2; ++i) {
    const std::vector<Fetched> all = FetchAll(end[i].app);
    EXPECT_EQ(DataOf(end[i].app, all), std::vector<Bytes>{msu[1 - i]}) << "line " << i;
    const std::vector<Fetched> conf = WithCommand(all, kDataB3Conf);
    ASSERT_EQ(conf.size(), 1u) << "line " << i;
    EXPECT_EQ(conf[0].Word(12), 0x40 + i);  // the handle
    EXPECT_EQ(conf[0].Word(14), 0);         // Info
  }
  RunWorkerUntilIdle();

  // Unplugged, the link fails: status 0 reaches the application.
  line_.SetPlugged(false);
  Run(20);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(adapter->lines[i]->Link().LscState(), 1) << "line " << i;
    EXPECT_EQ(LinkStatuses(FetchAll(end[i].app), end[i].plci), std::vector<uint8_t>{0}) << "line " << i;
  }
}

// Requests the link refuses with 1 and that change nothing: one too short to
// hold the command byte (19 bytes: the struct is empty, and it would read as
// command 0, start, were it padded), and commands from 8 up.
TEST_F(Ss7CapiTest, ARequestWithoutAKnownCommandIsAnsweredOneAndChangesNothing) {
  BuildLines();
  const End e = Open(0);
  ASSERT_NE(e.ncci, 0u);
  struct Case {
    const char* what;
    Bytes request;
  };
  const uint16_t id = e.app->ApplId();
  const Case cases[] = {
      {"no command byte (19 bytes)", LinkCommand(id, 5, e.plci, {})},
      {"command 8", LinkCommand(id, 6, e.plci, {8})},
      {"command 0xFF", LinkCommand(id, 7, e.plci, {0xFF, 0x00})},
  };
  ASSERT_EQ(cases[0].request.size(), 19u);
  for (const Case& c : cases) {
    EXPECT_EQ(Command(e, c.request), 1) << c.what;
    Run(20);
    EXPECT_EQ(adapter->lines[0]->Link().LscState(), 1) << c.what;  // out of service
    EXPECT_EQ(adapter->lines[0]->Link().IacState(), 0) << c.what;
    EXPECT_TRUE(LinkStatuses(FetchAll(e.app), e.plci).empty()) << c.what;
  }
  // The same link does take a real start.
  EXPECT_EQ(Command(e, LinkCommand(id, 8, e.plci, {0})), 0);
  EXPECT_EQ(adapter->lines[0]->Link().LscState(), 2);
}

}  // namespace
}  // namespace morvane
