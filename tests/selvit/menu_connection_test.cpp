// ctest-labels: selvit-menu selvit host
// Selvit's connection test: every row of the result table; the call's
// handling of the driver's messages (a refused CONNECT_CONF sends no
// DISCONNECT_REQ, the first call-control INFO_IND clears the call once,
// foreign PLCIs and short messages change nothing, every indication is
// answered with its number); the bound on the wait (the call cleared, the
// unknown-error text) and a host that goes away; the controller of a line;
// the screen around the test; and the test against a started host: the
// success text on a loopback line, CONNECT_CONF 0x2002 on an adapter whose
// board is absent, and controller 0x84 in the driver's trace for the second
// line of a second adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/models.h"
#include "morvane/system/ioctlnt.h"
#include "platform/capi20app.h"
#include "platform/paths.h"
#include "selvit/connection_test.h"
#include "selvit/text_menu.h"
#include "tests/selvit/menu_peer.h"
#include "tests/selvit/menu_screen.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"

namespace selvit {
namespace {

using morvane::ComputeModelCode;
using Bytes = std::vector<uint8_t>;

const char kSuccess[] = "Der Verbindungstest wurde erfolgreich abgeschlossen";
const char kAdapterText[] =
    "Der ISDN Adapter ist noch nicht richtig konfiguriert und kann daher nicht verwendet werden.\n"
    "Bitte beheben Sie das Problem und starten Sie den Test erneut";

// A message as the driver hands it out: header, PLCI (or controller), a u16.
Bytes Message(uint16_t command, uint16_t number, uint32_t plci, uint16_t value) {
  Bytes m = {14, 0, 1, 0, uint8_t(command), uint8_t(command >> 8), uint8_t(number), uint8_t(number >> 8)};
  for (int i = 0; i < 4; ++i) m.push_back(uint8_t(plci >> (8 * i)));
  m.push_back(uint8_t(value));
  m.push_back(uint8_t(value >> 8));
  return m;
}

struct Sent {
  uint16_t number;
  uint16_t command;
  Bytes parameters;
};

// A driver scripted message by message; what the test sends is kept.
class ScriptedChannel : public CapiChannel {
 public:
  bool registers = true;
  std::deque<Bytes> incoming;
  Fetch afterScript = Fetch::kNone;
  std::vector<Sent> sent;
  int registrations = 0;
  int releases = 0;

  bool Register(uint32_t, uint32_t, uint32_t) override {
    ++registrations;
    return registers;
  }
  void Put(uint16_t number, uint16_t command, const char* format, std::initializer_list<CapiArg> args) override {
    Bytes parameters(kMaxCapiParameters);
    const auto n = BuildCapiMessage(parameters.data(), parameters.size(), format,
                                    std::span<const CapiArg>(args.begin(), args.size()));
    parameters.resize(n.value_or(0));
    sent.push_back({number, command, parameters});
  }
  Fetch Get(uint8_t* destination, size_t size, size_t* length) override {
    if (incoming.empty()) return afterScript;
    const Bytes m = incoming.front();
    incoming.pop_front();
    *length = std::min(size, m.size());
    std::copy(m.begin(), m.begin() + std::ptrdiff_t(*length), destination);
    return Fetch::kMessage;
  }
  void Release() override { ++releases; }

  std::vector<uint16_t> Commands() const {
    std::vector<uint16_t> commands;
    for (const Sent& s : sent) commands.push_back(s.command);
    return commands;
  }
};

constexpr uint16_t kListenReq = 0x8005, kConnectReq = 0x8002, kDisconnectReq = 0x8004, kDisconnectResp = 0x8304,
                   kInfoResp = 0x8308, kConnectConf = 0x8102, kListenConf = 0x8105, kDisconnectInd = 0x8204,
                   kInfoInd = 0x8208;

TEST(MenuConnection, EveryResultHasItsText) {
  struct Case {
    int32_t result;
    std::string text;
  };
  const std::string unknown = "Ein unbekannter Fehler ist aufgetreten (Code 0x";
  const std::vector<Case> cases = {
      {0x2002, kAdapterText},
      {0x3301,
       "Ihr ISDN Anschluss kann nicht aktiviert werden. Dies kann mehrere Gründe haben:\n\n"
       "    - Der Adapter ist nicht bzw. nicht richtig angeschlossen\n"
       "    - Die Kabelverbindung ist unterbrochen\n"
       "    - Bei mehreren angeschlossenen Geräten sind die Kabel unterschiedlich gedreht\n"
       "    - Ihr ISDN Anschluss ist nicht richtig installiert"},
      {0x3302,
       "Es war kein Zugang zum ISDN-Netz möglich. Dies kann mehrere Gründe haben:\n\n"
       "    - Die Kabelverbindung ist beschädigt\n"
       "    - Ihr ISDN-Anschluss ist zur Zeit überlastet"},
      {0x3303, "Mit dem eingestellten Protokoll ist kein Zugang zum ISDN-Netz möglich"},
      {-1, "Die Anmeldung beim CAPI ist fehlgeschlagen"},
      {0, kSuccess},
      {0x3400, kSuccess},
      {0x3490, kSuccess},
      {0x34FF, kSuccess},
      {0x3304, unknown + "3304)"},
      {0x3500, unknown + "3500)"},
      {0x2001, unknown + "2001)"},
      {0x0001, unknown + "0001)"},
      {kNoAnswer, unknown + "FFFF)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionTestText(c.result), c.text) << std::hex << c.result;
}

TEST(MenuConnection, ARefusedConnectSendsNoDisconnect) {
  ScriptedChannel channel;
  channel.incoming = {Message(kListenConf, 0, 0x84, 0), Message(kConnectConf, 1, 0x184, 0x2002),
                      Message(kListenConf, 2, 0x84, 0)};
  ConnectionTestRun run(channel, 0x84);
  EXPECT_EQ(run.Run(), 0x2002);
  EXPECT_EQ(channel.Commands(), (std::vector<uint16_t>{kListenReq, kConnectReq, kListenReq}));
  // The first LISTEN_REQ takes every Info to the controller, the last none.
  EXPECT_EQ(channel.sent[0].parameters, (Bytes{0x84, 0, 0, 0, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(channel.sent[2].parameters, (Bytes{0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // CONNECT_REQ: controller, speech, empty numbers, the B protocol, empty rest.
  EXPECT_EQ(channel.sent[1].parameters,
            (Bytes{0x84, 0, 0, 0, 1, 0, 0, 0, 0, 0, 9, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(channel.releases, 1);
}

TEST(MenuConnection, TheNetworksAnswerClearsTheCallOnce) {
  ScriptedChannel channel;
  channel.incoming = {
      Message(kListenConf, 0, 0x81, 0),
      Message(kConnectConf, 1, 0x101, 0),
      Message(kInfoInd, 0x10, 0x202, 0x8001),        // a foreign PLCI: answered only
      Message(kInfoInd, 0x11, 0x101, 0x0018),        // not a call-control message
      Message(kInfoInd, 0x12, 0x101, 0x8002),        // the network answered: clear
      Message(kInfoInd, 0x13, 0x101, 0x8005),        // no second DISCONNECT_REQ
      Message(kDisconnectInd, 0x14, 0x202, 0x3301),  // foreign: result untouched
      Message(kDisconnectInd, 0x15, 0x101, 0x3490),
      Message(kListenConf, 3, 0x81, 0),
      Message(kInfoInd, 0x16, 0x101, 0x8001),  // after the end: not read
  };
  ConnectionTestRun run(channel, 0x81);
  EXPECT_EQ(run.Run(), 0x3490);
  EXPECT_EQ(ConnectionTestText(run.Result()), kSuccess);
  EXPECT_EQ(channel.Commands(),
            (std::vector<uint16_t>{kListenReq, kConnectReq, kInfoResp, kInfoResp, kDisconnectReq, kInfoResp, kInfoResp,
                                   kDisconnectResp, kDisconnectResp, kListenReq}));
  // Responses carry the numbers of their indications and the PLCIs.
  EXPECT_EQ(channel.sent[2].number, 0x10);
  EXPECT_EQ(channel.sent[2].parameters, (Bytes{0x02, 0x02, 0, 0}));
  EXPECT_EQ(channel.sent[4].parameters, (Bytes{0x01, 0x01, 0, 0, 0}));  // DISCONNECT_REQ: PLCI, empty info
  EXPECT_EQ(channel.sent[7].number, 0x14);
  EXPECT_EQ(channel.sent[8].number, 0x15);
  EXPECT_EQ(channel.incoming.size(), 1u);
}

TEST(MenuConnection, ShortAndUnknownMessagesChangeNothing) {
  ScriptedChannel channel;
  Bytes shortConf = Message(kConnectConf, 1, 0x101, 0x2002);
  shortConf.resize(13);
  shortConf[0] = 13;
  channel.incoming = {Bytes{8, 0, 1, 0}, shortConf, Message(0x8186, 0, 0x101, 0x3301),
                      Message(0x1234, 0, 0x101, 0x3301), Message(kDisconnectInd, 0, 0x101, 0x3301)};
  ConnectionTestRun run(channel, 0x81);
  EXPECT_EQ(run.Run(), kNoResult);  // the PLCI was never learnt: the indication is foreign
  EXPECT_EQ(channel.Commands(), (std::vector<uint16_t>{kListenReq, kConnectReq, kDisconnectResp}));
}

TEST(MenuConnection, TheBoundClearsTheCallAndReleases) {
  ScriptedChannel channel;
  channel.incoming = {Message(kListenConf, 0, 0x81, 0), Message(kConnectConf, 1, 0x101, 0)};
  channel.afterScript = CapiChannel::Fetch::kTimedOut;
  ConnectionTestRun run(channel, 0x81);
  EXPECT_EQ(run.Run(), kNoAnswer);
  EXPECT_EQ(channel.Commands(), (std::vector<uint16_t>{kListenReq, kConnectReq, kDisconnectReq, kListenReq}));
  EXPECT_EQ(channel.releases, 1);
  EXPECT_EQ(ConnectionTestText(run.Result()), "Ein unbekannter Fehler ist aufgetreten (Code 0xFFFF)");

  // A bound that runs out before CONNECT_CONF has no call to clear.
  ScriptedChannel early;
  early.afterScript = CapiChannel::Fetch::kTimedOut;
  ConnectionTestRun none(early, 0x81);
  EXPECT_EQ(none.Run(), kNoAnswer);
  EXPECT_EQ(early.Commands(), (std::vector<uint16_t>{kListenReq, kConnectReq, kListenReq}));
}

TEST(MenuConnection, NoMessagesOrNoRegistrationGiveNoResult) {
  ScriptedChannel gone;  // the host went away: the first fetch ends the wait
  ConnectionTestRun run(gone, 0x81);
  EXPECT_EQ(run.Run(), kNoResult);
  EXPECT_EQ(gone.releases, 1);
  ScriptedChannel refused;
  refused.registers = false;
  ConnectionTestRun none(refused, 0x81);
  EXPECT_EQ(none.Run(), kNoResult);
  EXPECT_TRUE(refused.sent.empty());
}

TEST(MenuConnection, ALineIsAddressedByItsPositionAmongAllLines) {
  ConfigModel model;
  const auto* bri = morvane::FindAdapterModel(ComputeModelCode("Loopback BRI"));
  model.adapters.push_back(std::make_unique<AdapterConfig>(*bri, model));
  model.adapters.push_back(std::make_unique<AdapterConfig>(*bri, model));
  EXPECT_EQ(LineController(model, *model.adapters[0]->lines[0]), 0x81u);
  EXPECT_EQ(LineController(model, *model.adapters[0]->lines[1]), 0x82u);
  EXPECT_EQ(LineController(model, *model.adapters[1]->lines[1]), 0x84u);
}

TEST(MenuConnection, TheScreenAroundTheTest) {
  for (bool modified : {false, true}) {
    ConfigModel model;
    const auto* bri = morvane::FindAdapterModel(ComputeModelCode("Loopback BRI"));
    model.adapters.push_back(std::make_unique<AdapterConfig>(*bri, model));
    model.modified = modified;
    selvit_test::ScreenIo io;
    int activations = 0;
    bool activatedBeforeTheCall = false;
    Console console(
        io, model, [] { return std::string("Morvane"); },
        [&](ConfigModel& m) {
          ++activations;
          m.modified = false;
          return std::string();
        });
    io.Keys(" ");
    ConnectionTest(console, *model.adapters[0]->lines[1], [&] {
      activatedBeforeTheCall = activations == 1;
      auto channel = std::make_unique<ScriptedChannel>();
      channel->incoming = {Message(kConnectConf, 1, 0x101, 0x2002), Message(kListenConf, 0, 0x82, 0),
                           Message(kListenConf, 0, 0x82, 0)};
      return channel;
    });
    EXPECT_EQ(activations, modified ? 1 : 0);
    EXPECT_EQ(activatedBeforeTheCall, modified);
    EXPECT_FALSE(model.modified);
    // The first line is wider than the screen: the second starts below
    // the row it wrapped into.
    EXPECT_EQ(io.Row(6) + io.Row(7),
              "Der ISDN Adapter ist noch nicht richtig konfiguriert und kann daher nicht verwendet werden.");
    EXPECT_EQ(io.Row(8), "Bitte beheben Sie das Problem und starten Sie den Test erneut");
    EXPECT_EQ(io.CursorRow(), 22);
    EXPECT_EQ(io.CursorColumn(), 0);
  }
}

// --- Against a started host -------------------------------------------------------------

class MenuConnectionHost : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = morvane::testing_support::ScratchDir();
    host_ = std::make_unique<morvane::testing_support::HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
    platform::SetStateDirectory(host_->Root());
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
    }
    platform::SetStateDirectory(std::string());
  }
  AdapterConfig& Add(const char* name) {
    model_.adapters.push_back(
        std::make_unique<AdapterConfig>(*morvane::FindAdapterModel(ComputeModelCode(name)), model_));
    return *model_.adapters.back();
  }
  // Sends the model; `up` lines are waited for (an absent board has none).
  void Send(size_t up) {
    Bytes block;
    ASSERT_TRUE(model_.SerializeConfigBlock(&block));
    CapiAccess capi;
    ASSERT_TRUE(capi.WriteConfiguration(block));
    platform::Capi20App admin;
    ASSERT_EQ(admin.OpenSocket(host_->Socket()), platform::STATUS_SUCCESS);
    std::vector<uint8_t> controllers;
    ASSERT_TRUE(morvane::testing_support::WaitUntil([&] {
      return admin.ListControllers(&controllers) == platform::STATUS_SUCCESS && controllers.size() == 12 * up;
    })) << controllers.size();
  }
  int32_t Test(const LineConfig& line, std::chrono::milliseconds bound = kConnectionTestBound) {
    AccessChannel channel(std::chrono::steady_clock::now() + bound);
    ConnectionTestRun run(channel, LineController(model_, line));
    return run.Run();
  }

  std::string scratch_;
  std::unique_ptr<morvane::testing_support::HostProcess> host_;
  ConfigModel model_;
};

TEST_F(MenuConnectionHost, ALoopbackLineReachesTheNetwork) {
  model_.capiService = std::make_unique<GlobalCapiService>();
  AdapterConfig& loop = Add("Loopback BRI");
  loop.lines[1]->NTMode = 1;
  Send(2);
  selvit_test::BusyPeer peer(2);
  ASSERT_TRUE(peer.Listening());
  const int32_t result = Test(*loop.lines[0]);
  EXPECT_EQ(result >> 8, 0x34) << std::hex << result;
  EXPECT_EQ(ConnectionTestText(result), kSuccess);
  EXPECT_EQ(peer.Calls(), 1);
}

TEST_F(MenuConnectionHost, AnUnansweredCallEndsAtTheBoundAndIsCleared) {
  model_.capiService = std::make_unique<GlobalCapiService>();
  AdapterConfig& loop = Add("Loopback BRI");
  loop.lines[1]->NTMode = 1;
  Send(2);
  selvit_test::BusyPeer peer(2, true);
  ASSERT_TRUE(peer.Listening());
  // A short bound in place of the program's 120 s: the pending wait is
  // cancelled, the call cleared and the application released.
  EXPECT_EQ(Test(*loop.lines[0], std::chrono::milliseconds(300)), kNoAnswer);
}

TEST_F(MenuConnectionHost, AHostThatGoesAwayEndsTheWaitAtOnce) {
  model_.capiService = std::make_unique<GlobalCapiService>();
  AdapterConfig& loop = Add("Loopback BRI");
  loop.lines[1]->NTMode = 1;
  Send(2);
  int32_t result = 0;
  std::atomic<bool> done{false};
  {
    selvit_test::BusyPeer peer(2, true);
    ASSERT_TRUE(peer.Listening());
    std::thread test([&] {
      result = Test(*loop.lines[0]);
      done = true;
    });
    ASSERT_TRUE(morvane::testing_support::WaitUntil([&] { return peer.Calls() == 1; }));
    EXPECT_EQ(host_->Stop(SIGKILL), 128 + SIGKILL);
    host_.reset();
    // Far below the 120 s bound: the wait ends with the connection.
    EXPECT_TRUE(morvane::testing_support::WaitUntil([&] { return done.load(); }));
    test.join();
  }
  EXPECT_EQ(result, kNoResult);
}

TEST_F(MenuConnectionHost, AnAdapterWithoutItsBoardIsNotConfigured) {
  model_.capiService = std::make_unique<GlobalCapiService>();
  Add("Calder PCI");
  Send(0);
  const int32_t result = Test(*model_.adapters[0]->lines[0]);
  EXPECT_EQ(result, 0x2002);
  EXPECT_EQ(ConnectionTestText(result), kAdapterText);
}

TEST_F(MenuConnectionHost, TheSecondLineOfTheSecondAdapterIsController0x84) {
  model_.capiService = std::make_unique<GlobalCapiService>();
  AdapterConfig& first = Add("Loopback BRI");
  first.lines[1]->NTMode = 1;
  AdapterConfig& second = Add("Loopback BRI");
  second.lines[0]->NTMode = 1;
  Send(4);
  CapiAccess capi;
  const uint32_t all = 0xFFFFFFFF;
  capi.DeviceControl(morvane::IOCTL_CAPI_SET_TRACE_LEVEL, &all, sizeof all, nullptr, 0);
  selvit_test::BusyPeer peer(3);
  ASSERT_TRUE(peer.Listening());
  EXPECT_EQ(ConnectionTestText(Test(*second.lines[1])), kSuccess);
  EXPECT_EQ(peer.Calls(), 1);
  Bytes trace(32768);
  trace.resize(capi.DeviceControl(morvane::IOCTL_CAPI_READ_TRACE, nullptr, 0, trace.data(), uint32_t(trace.size())));
  // The CONNECT_REQ as the driver traced it: command, subcommand, number,
  // then the controller.
  const Bytes connect = {0x02, 0x80, 1, 0, 0x84, 0, 0, 0, 1, 0};
  EXPECT_NE(std::search(trace.begin(), trace.end(), connect.begin(), connect.end()), trace.end())
      << trace.size() << " bytes of trace";
}

}  // namespace
}  // namespace selvit
