// Loss of signal in the middle of a PRI call through the host, for any
// two-line E1 board model: two CAPI 2.0 applications call from line 0 to
// line 1 of the board, its two lines joined by the simulated E1 line; when
// the line is unplugged (the host's test-only line control file) the user
// side hears DISCONNECT_IND with reason 0x3301 (layer 1 gone) and the
// network side loses its B3 connection; after plugging in again the network
// side clears the call it kept and a new call is set up.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/models.h"
#include "tests/adapter/adapter_env.h"
#include "tests/host/capi11_call.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"

namespace morvane::testing::pri_unplug {

using Bytes = std::vector<uint8_t>;
using capi11host::Client20;
using capi11host::D;
using capi11host::Got;
using capi11host::Join;
using capi11host::Struct;
using capi11host::W;
using testing_support::CapiMsg;

inline constexpr uint16_t kListenReq = 0x8005, kListenConf = 0x8105;
inline constexpr uint16_t kConnectReq = 0x8002, kConnectConf = 0x8102, kConnectInd = 0x8202, kConnectResp = 0x8302;
inline constexpr uint16_t kConnectActiveInd = 0x8203, kConnectActiveResp = 0x8303;
inline constexpr uint16_t kDisconnectReq = 0x8004, kDisconnectInd = 0x8204, kDisconnectResp = 0x8304;
inline constexpr uint16_t kDisconnectB3Ind = 0x8284, kDisconnectB3Resp = 0x8384;
inline constexpr uint16_t kInfoInd = 0x8208, kInfoResp = 0x8308;

inline void Put(Client20* client, uint16_t command, const Bytes& params) {
  ASSERT_EQ(client->PutMessage(CapiMsg(client->applId, command, ++client->number, params), {}), 0u)
      << std::hex << command;
}

// The next message of `command`, answering INFO_IND on the way; false when
// none came within 15 seconds.
inline bool Take(Client20* client, uint16_t command, Got* got) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < giveUp) {
    const int read = client->GetMessage(got);
    if (read < 0) return false;
    if (read == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (got->Command() == command) return true;

    if (got->Command() == kInfoInd)
      client->PutMessage(CapiMsg(client->applId, kInfoResp, got->Word(6), D(got->Dword(8))), {});
  }
  return false;
}

// Transparent on B1, B2 and B3.
inline Bytes Transparent() { return Struct(Join({W(1), W(1), W(0), Bytes{0, 0, 0}})); }

// Sets up a call from controller 1 to the listener on controller 2; the two
// PLCIs.
inline void Call(Client20* caller, Client20* callee, uint32_t* callerPlci, uint32_t* calleePlci) {
  Got got;
  Put(caller, kConnectReq,
      Join({D(1), W(2), Struct({0x80, '2', '0'}), Struct({0x00, 0x80, '1', '5'}), Bytes{0, 0}, Transparent(),
            Bytes{0, 0, 0, 0}}));
  ASSERT_TRUE(Take(caller, kConnectConf, &got));
  ASSERT_EQ(got.Word(12), 0) << "CONNECT_CONF Info";
  *callerPlci = got.Dword(8);
  ASSERT_TRUE(Take(callee, kConnectInd, &got)) << "no CONNECT_IND";
  *calleePlci = got.Dword(8);
  Put(callee, kConnectResp, Join({D(*calleePlci), W(0), Transparent(), Bytes{0, 0, 0, 0}}));
  ASSERT_TRUE(Take(caller, kConnectActiveInd, &got)) << "the caller's call never became active";
  Put(caller, kConnectActiveResp, D(*callerPlci));
  ASSERT_TRUE(Take(callee, kConnectActiveInd, &got)) << "the callee's call never became active";
  Put(callee, kConnectActiveResp, D(*calleePlci));
}

// One command for the host's cable control, renamed into place whole.
inline void SendControl(const std::string& path, const std::string& command) {
  { std::ofstream(path + ".new", std::ios::trunc) << command << "\n"; }
  std::rename((path + ".new").c_str(), path.c_str());
}

// The board `model` (subsystem id `subsystem`) with its firmware written by
// `prepare` into the host's state directory.
inline void RunPriUnplug(const char* model, uint32_t subsystem, const std::function<void(const std::string&)>& prepare) {
  const std::string scratch = testing_support::ScratchDir();
  prepare(scratch + "/state");
  const std::string control = scratch + "/line-control";
  testing_support::HostProcess host(
      scratch, {"--root", scratch + "/state", "--board", model, "--cable", "0:0-0:1"},
      {{"MORVANE_CABLE_CONTROL", control}});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  {
    platform::Capi20App admin;
    ASSERT_EQ(admin.OpenSocket(host.Socket()), platform::STATUS_SUCCESS);
    const Bytes block =
        Cat({Dword(CFG_CAPI_SERVICE, 1),
             AdapterRec(Crc16Text(model), kNoLocation, subsystem,
                        {CapiLine({Dword(cfgkey::NTMode, 0)}, 30), CapiLine({Dword(cfgkey::NTMode, 1)}, 30)})});
    ASSERT_EQ(admin.SetConfiguration(block), platform::STATUS_SUCCESS);
    std::vector<uint8_t> controllers;
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return admin.ListControllers(&controllers) == platform::STATUS_SUCCESS && controllers.size() == 24;
    }));
  }
  Client20 caller(host.Socket()), callee(host.Socket());
  ASSERT_TRUE(caller.opened && callee.opened);
  ASSERT_EQ(caller.Register(), 0u);
  ASSERT_EQ(callee.Register(), 0u);
  Got got;
  // The lines come up after the configuration: listen until it is taken.
  Put(&callee, kListenReq, Join({D(2), D(0), D(0x1FFF03FF), D(0), Bytes{0, 0}}));
  ASSERT_TRUE(Take(&callee, kListenConf, &got));
  ASSERT_EQ(got.Word(12), 0) << "LISTEN_CONF Info";

  uint32_t callerPlci = 0, calleePlci = 0;
  ASSERT_NO_FATAL_FAILURE(Call(&caller, &callee, &callerPlci, &calleePlci));
  SendControl(control, "pull 0:0");
  // The user side clears at once; the network side loses the B3 connection
  // at once and keeps the call while it waits for the link to come back.
  ASSERT_TRUE(Take(&caller, kDisconnectInd, &got)) << "the caller heard no DISCONNECT_IND";
  EXPECT_EQ(got.Dword(8), callerPlci);
  EXPECT_EQ(got.Word(12), 0x3301) << std::hex << "reason 0x" << got.Word(12);
  Put(&caller, kDisconnectResp, D(callerPlci));
  ASSERT_TRUE(Take(&callee, kDisconnectB3Ind, &got)) << "the callee heard no DISCONNECT_B3_IND";
  Put(&callee, kDisconnectB3Resp, D(got.Dword(8)));
  // Plugged in again, the callee clears what it kept and the line carries a
  // new call.
  SendControl(control, "plug 0:0");
  Put(&callee, kDisconnectReq, Join({D(calleePlci), Bytes{0}}));
  ASSERT_TRUE(Take(&callee, kDisconnectInd, &got)) << "the callee's call did not clear";
  Put(&callee, kDisconnectResp, D(calleePlci));
  ASSERT_NO_FATAL_FAILURE(Call(&caller, &callee, &callerPlci, &calleePlci));

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  EXPECT_EQ(host.Stderr().find("Memory leaks detected"), std::string::npos) << host.Stderr();
}

}  // namespace morvane::testing::pri_unplug
