// Shared by the CAPI connection fuzz targets: a CAPI 2.0 application with
// two channel-only calls on the virtual adapter, their B channels wired back
// to back and a transparent B3 connection up; every message the application
// gets is checked and answered (CONNECT_B3_IND accepted, DATA_B3_IND read
// and given back), FACILITY_CONFs are counted, and releasing it must leave
// nothing behind.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/ncci.h"
#include "morvane/capi/plci20.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/trace.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/capi_calls.h"
#include "tests/support/inline_runtime.h"

// A broken invariant stops the run with its line.
#define Check(ok) MORVANE_CHECK(ok)

namespace morvane {
namespace capi_session_fuzz {

using testing::Bytes;
using testing_support::Put32;
using testing_support::RunTasksUntilIdle;
using testing_support::U16;
using testing_support::U32;

constexpr uint32_t kMaxLength = 256;

// Every message of the run carries the same message number.
inline Bytes CapiMsg(uint16_t applId, uint16_t command, const Bytes& params) {
  return testing_support::CapiMsg(applId, command, 0x42, params);
}

// CONNECT_REQ with B protocol {0, 1, 0}, the DCE side when asked.
inline Bytes ConnectReq(uint16_t applId, bool dce) {
  return CapiMsg(applId, kConnectReq, testing_support::VirtualConnectParams(0, dce));
}

struct Session {
  Application20* app = nullptr;
  uint32_t plci[2] = {};
  uint32_t ncci[2] = {};
  RefPtr<BChannel> channel[2];  // counted: a call that ends lets go of its channel
  uint32_t facilityConfs = 0;
  int32_t targetsBefore = 0;

  // Answers to the messages of the set-up, and every check on what the
  // application gets.
  void Drain() {
    for (int i = 0; i < 4096; ++i) {
      const MessageOrInfo got = app->GetMessage();
      if (!got.message) {
        Check(got.info == 0x1104 || got.info == 0x1105);
        if (got.info == 0x1104) return;
        continue;
      }
      const uint16_t length = U16(got.message);
      Check(length >= 12);
      Check(U16(got.message + 2) == app->ApplId());
      const uint16_t command = U16(got.message + 4);
      const uint32_t address = U32(got.message + 8);
      if (command == 0x8180) ++facilityConfs;
      if (command == 0x8282) {  // CONNECT_B3_IND: accepted
        Check(app->PutMessage(CapiMsg(app->ApplId(), kConnectB3Resp, testing_support::AcceptB3Params(address))) == 0);
      }
      if (command == 0x8286) {  // DATA_B3_IND: its block is readable and given back
        Check(length >= 30);
        const uint16_t dataLength = U16(got.message + 16);
        Check(dataLength <= kMaxLength);
        uint64_t pointer = 0;
        std::memcpy(&pointer, got.message + 22, sizeof pointer);
        const auto* bytes = reinterpret_cast<const volatile uint8_t*>(uintptr_t(pointer));
        uint8_t sum = 0;
        for (uint16_t k = 0; k < dataLength; ++k) sum = uint8_t(sum + bytes[k]);
        (void)sum;
        const Bytes p = testing_support::DataB3RespParams(address, U16(got.message + 18));
        Check(app->PutMessage(CapiMsg(app->ApplId(), kDataB3Resp, p)) == 0);
      }
    }
  }

  void Wire(bool drain = true) {
    for (int round = 0; round < 4; ++round) {
      bool moved = false;
      for (int side = 0; side < 2; ++side) {
        if (!channel[side] || !channel[1 - side]) continue;
        uint8_t block[256];
        LineBlock line{block, sizeof block, 0};
        const uint16_t n = channel[side]->ReadTx(&line);
        if (n) channel[1 - side]->QueueRx(block, n, 0);
        moved = moved || n;
      }
      RunTasksUntilIdle();
      if (drain) Drain();
      if (!moved) return;
    }
  }

  // Registers the application and makes two channel-only calls whose
  // channels are wired back to back, with a transparent B3 connection.
  void Open() {
    targetsBefore = MsgTarget::LiveTargets();
    const Register20Result r = Application20::Register20(nullptr, nullptr, 4096, 4, 3, kMaxLength);
    Check(r.application != nullptr);
    app = r.application;
    const uint16_t id = app->ApplId();
    for (int side = 0; side < 2; ++side) {
      Check(app->PutMessage(ConnectReq(id, side == 1)) == 0);
      // CONNECT_CONF first, then CONNECT_ACTIVE_IND of the channel-only call.
      const MessageOrInfo conf = app->GetMessage();
      Check(conf.message && U16(conf.message + 4) == kConnectConf && U16(conf.message + 12) == 0);
      plci[side] = U32(conf.message + 8);
      auto* call = dynamic_cast<PLCI20*>(app->FindConnection(plci[side]));
      Check(call != nullptr);
      channel[side] = dynamic_cast<BChannel*>(call->GetChannel(0));
      Check(channel[side] != nullptr);
      Drain();
    }
    RunTasksUntilIdle();
    Drain();
    Bytes b3;
    Put32(&b3, plci[0]);
    b3.push_back(0);
    Check(app->PutMessage(CapiMsg(id, kConnectB3Req, b3)) == 0);
    RunTasksUntilIdle();
    Drain();
    for (int side = 0; side < 2; ++side) {
      if (auto* call = dynamic_cast<PLCI20*>(app->FindConnection(plci[side]))) {
        const OrderedMap& nccis = call->Nccis();
        if (!OrderedMap::IsEnd(nccis.First())) ncci[side] = uint32_t(nccis.First()->key);
      }
    }

  }

  // Releases the application: no connection, NCCI number or message target
  // may be left behind.
  void CloseAndCheck() {
    app->CapiRelease();
    for (int i = 0; i < 8; ++i) Wire(false);
    channel[0].Reset();
    channel[1].Reset();
    RunTasksUntilIdle();
    Check(app->ConnectionCount() == 0);
    app->Release();
    Check(ApplicationMap.Count() == 0);
    Check(NcciNumbersInUse() == 0);
    Check(MsgTarget::LiveTargets() == targetsBefore);
  }
};

// The driver set-up of a run: the virtual adapter, CAPI 2.0 connections and
// only channel-only calls (a signalled call would need a D channel).
inline void InitializeChannelOnlyDriver() {
  testing_support::StartInlineRuntime();
  Check(testing::ApplyVirtualCapiAdapter());
  InstallCapi20Connections();
  GetLineSignalling() = LineSignalling();
  SetTraceFlags(5);
}

}  // namespace capi_session_fuzz
}  // namespace morvane
