// ctest-labels: tarnel host
// Two remote clients call each other through Tarnel over the host's
// loopback adapter (line 0 user side, line 1 network side): each one's
// CAPI messages travel only as Tarnel frames. The call carries 64 KB each
// way in HDLC blocks, compared byte for byte; then the caller's socket
// closes mid-call and the host is left with the callee's application only,
// and with none once the callee has gone too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/system/ioctlnt.h"
#include "platform/capi20app.h"
#include "platform/ctlclient.h"
#include "tarnel/netframe.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/tarnel/loopback_call.h"
#include "tests/tarnel/tarnel_process.h"

namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;
using morvane::testing_support::WaitUntil;
using namespace tarnel_test;

constexpr size_t kBytesEachWay = 64 * 1024;

TEST(RemoteCall, TwoRemoteClientsCallEachOtherThroughTarnel) {
  std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  {
    platform::Capi20App admin;
    ASSERT_EQ(admin.OpenSocket(host.Socket()), platform::STATUS_SUCCESS);
    ASSERT_EQ(admin.SetConfiguration(LoopbackConfiguration()), platform::STATUS_SUCCESS);
    Bytes controllers;
    ASSERT_TRUE(WaitUntil([&] {
      return admin.ListControllers(&controllers) == platform::STATUS_SUCCESS && controllers.size() == 24;
    })) << "the loopback lines did not come up";
  }
  TarnelProcess tarnel(host.Root(), scratch);
  ASSERT_TRUE(tarnel.WaitListening()) << tarnel.Stderr();

  RemoteParty caller(tarnel.Port());
  RemoteParty callee(tarnel.Port());
  ASSERT_TRUE(caller.Connected() && callee.Connected());
  ASSERT_TRUE(caller.Register());
  ASSERT_TRUE(callee.Register());
  ASSERT_TRUE(Listen(&callee));

  const Bytes toCallee = RandomBytes(kBytesEachWay, 1);
  const Bytes toCaller = RandomBytes(kBytesEachWay, 2);
  Bytes atCaller;
  Bytes atCallee;
  std::string calleeResult;
  std::thread calleeThread([&] { calleeResult = CalleeSide(&callee, toCaller, &atCallee); });
  std::string callerResult = CallerSide(&caller, toCallee, &atCaller);
  calleeThread.join();
  EXPECT_EQ(callerResult, "");
  EXPECT_EQ(calleeResult, "");
  EXPECT_TRUE(atCallee == toCallee) << atCallee.size() << " bytes arrived at the callee";
  EXPECT_TRUE(atCaller == toCaller) << atCaller.size() << " bytes arrived at the caller";

  // The caller vanishes mid-call: its application goes, the callee's stays.
  int both = ApplicationCount(host.Socket());
  EXPECT_GT(both, 0);
  caller.Close();
  EXPECT_TRUE(WaitUntil([&] {
    int n = ApplicationCount(host.Socket());
    return n > 0 && n < both;
  })) << ApplicationCount(host.Socket());
  callee.Close();
  EXPECT_TRUE(WaitUntil([&] { return ApplicationCount(host.Socket()) == 0; }));
  EXPECT_EQ(tarnel.Stop(), 0) << tarnel.Stderr();
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace
