// ctest-labels: mainroad host
// The driver host stops cleanly whatever a client left behind: on a
// configuration of one loopback adapter (line 0 user side, line 1 network
// side) a client registers, listens on controller 1 and releases, and the
// host is stopped with SIGTERM at every step of that road. Each stop ends
// with exit code 0 and an empty leak report: what the lines, the data links
// and their messages hold is given back inside the driver's unload, not left
// for the process's exit handlers.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/models.h"
#include "platform/capi20app.h"
#include "platform/registry.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/host_process.h"

namespace morvane {
namespace {

using platform::Capi20App;
using testing_support::HostProcess;
using namespace morvane::testing;

constexpr auto kBound = std::chrono::seconds(60);
constexpr uint16_t kListenReq = 0x8005;
constexpr uint16_t kListenConf = 0x8105;

// The configuration the loopback demonstration sets: the global CAPI and
// RAS services and one loopback adapter whose line 0 runs the user side and
// line 1 the network side, two channels each with a CAPI service.
Bytes LoopbackDemoBlock() {
  const uint16_t model = ModelTable[kModelRowLoopbackBri].modelCode;
  return Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
              AdapterRec(model, kNoLocation, 0,
                         {CapiLine({Dword(cfgkey::NTMode, 0)}, 2), CapiLine({Dword(cfgkey::NTMode, 1)}, 2)})});
}

Bytes ListenBody(uint32_t controller) {
  Bytes b;
  Put32(&b, controller);
  Put32(&b, 0x202);       // info mask: cause and progress
  Put32(&b, 0x1FFF03FF);  // CIP mask
  b.push_back(0);         // calling party number
  b.push_back(0);         // calling party subaddress
  return b;
}

// How far the client goes before the host is stopped.
enum class Reached { kStarted, kConfigured, kRegistered, kListening, kReleased };

struct StopCase {
  const char* name;
  Reached reached;
};

class StopTest : public ::testing::TestWithParam<StopCase> {};

// Heap blocks with their source file and line, so that a leak report names
// what was left.
void SetHeapDebug(const std::string& scratch, const std::string& state, uint32_t level) {
  ASSERT_EQ(platform::RegistryInit(state, scratch + "/inspect-user"), platform::STATUS_SUCCESS);
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine,
                                          "System\\CurrentControlSet\\Services\\Morvane", &key),
            platform::STATUS_SUCCESS);
  EXPECT_EQ(key.SetDword("HeapDebug", level), platform::STATUS_SUCCESS);
  key.Close();
  platform::RegistryShutdown();
}

// The heap's use at its release, from the last "LocalHeap: maxUse = ...,
// curUse = ..." line of the log: the bytes still allocated ("" without one).
std::string CurUseAtRelease(const std::string& log) {
  const std::string mark = "curUse = ";
  const size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  return log.substr(at + mark.size(), log.find_first_of(" \n", at + mark.size()) - at - mark.size());
}

void SetLoopbackConfiguration(const std::string& socket) {
  Capi20App admin;
  ASSERT_EQ(admin.OpenSocket(socket), platform::STATUS_SUCCESS);
  ASSERT_EQ(admin.SetConfiguration(LoopbackDemoBlock()), platform::STATUS_SUCCESS);
  Bytes controllers;
  for (const auto giveUp = std::chrono::steady_clock::now() + kBound;
       std::chrono::steady_clock::now() < giveUp; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    ASSERT_EQ(admin.ListControllers(&controllers), platform::STATUS_SUCCESS);
    if (controllers.size() == 2 * 12) break;
  }
  ASSERT_EQ(controllers.size(), 2 * 12u) << "the loopback lines did not come up";
}

void ListenOnControllerOne(Capi20App* app) {
  uint32_t info = 0xFFFF;
  const Bytes listen = testing_support::CapiMsg(app->ApplId(), kListenReq, 1, ListenBody(1));
  ASSERT_EQ(app->Put(listen, &info), platform::STATUS_SUCCESS);
  ASSERT_EQ(info, 0u);
  ASSERT_EQ(app->WaitForSignal(std::chrono::duration_cast<std::chrono::milliseconds>(kBound)),
            platform::STATUS_SUCCESS);
  Bytes conf, data;
  ASSERT_EQ(app->Get(&conf, &data, &info), platform::STATUS_SUCCESS);
  ASSERT_EQ(info, 0u);
  ASSERT_GE(conf.size(), 14u);
  EXPECT_EQ(testing_support::U16(conf.data() + 4), kListenConf);
  EXPECT_EQ(testing_support::U16(conf.data() + 12), 0u) << "LISTEN_CONF info";
}

TEST_P(StopTest, SigtermEndsWithExitZeroAndNoLeaks) {
  const StopCase& c = GetParam();
  const std::string scratch = testing_support::ScratchDir();
  SetHeapDebug(scratch, scratch + "/state", 1);
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();

  Capi20App app;
  if (c.reached >= Reached::kConfigured) {
    SetLoopbackConfiguration(host.Socket());
    ASSERT_EQ(app.OpenSocket(host.Socket()), platform::STATUS_SUCCESS);
  }
  if (c.reached >= Reached::kRegistered) {
    uint32_t info = 0xFFFF;
    ASSERT_EQ(app.Register(2, 7, 2048, &info), platform::STATUS_SUCCESS);
    ASSERT_EQ(info, 0u);
  }
  if (c.reached >= Reached::kListening) ListenOnControllerOne(&app);
  if (c.reached >= Reached::kReleased) {
    uint32_t info = 0xFFFF;
    ASSERT_EQ(app.Release(&info), platform::STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);
    // The lines keep running meanwhile: their D channels come up, the data
    // links post their messages, timers run.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  ASSERT_TRUE(host.Alive()) << host.Stderr();
  const int exitCode = host.Stop(SIGTERM);
  const std::string log = host.Stderr();
  const std::string tail = log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  EXPECT_EQ(exitCode, 0) << tail;
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << tail;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
  EXPECT_EQ(CurUseAtRelease(log), "00000000") << tail;
  EXPECT_EQ(log.find("still in use"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR: LeakSanitizer"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Road, StopTest,
    ::testing::Values(StopCase{"RightAfterStart", Reached::kStarted},
                      StopCase{"WithTheLoopbackConfiguration", Reached::kConfigured},
                      StopCase{"AfterRegisterWithoutRelease", Reached::kRegistered},
                      StopCase{"WithAListenActive", Reached::kListening},
                      StopCase{"AfterListenAndReleaseAndASecond", Reached::kReleased}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
