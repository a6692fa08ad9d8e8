// ctest-labels: capi
// Arbitrary connection messages into a CAPI 2.0 application that has two
// connected calls with active transparent B3 connections, their virtual
// channels wired back to back. The input is a series of records {selector,
// length, parameter bytes}: the selector picks the command word and the
// address the parameters go behind (controller 1, either PLCI or NCCI, or
// the record's own); DATA_B3_REQ always carries a pointer to real data.
// Between records the driver runs and the wire moves. Every answer is a
// whole message of the application, PUT_MESSAGE answers 0 or 0x1102, and
// releasing the application leaves no connection, NCCI number or message
// target behind.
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

namespace morvane {
namespace {

using testing::Bytes;

constexpr uint32_t kMaxLength = 256;

// A broken invariant stops the run with its line.
#define Check(ok) MORVANE_CHECK(ok)

using testing_support::Put32;
using testing_support::RunTasksUntilIdle;
using testing_support::U16;
using testing_support::U32;

// Every message of the run carries the same message number.
Bytes CapiMsg(uint16_t applId, uint16_t command, const Bytes& params) {
  return testing_support::CapiMsg(applId, command, 0x42, params);
}

// CONNECT_REQ with B protocol {0, 1, 0}, the DCE side when asked.
Bytes ConnectReq(uint16_t applId, bool dce) {
  return CapiMsg(applId, kConnectReq, testing_support::VirtualConnectParams(0, dce));
}

// The commands the selector's low five bits pick.
constexpr uint16_t kCommands[] = {
    kConnectReq,       kAlertReq,        kConnectResp,       kInfoReq,        kDisconnectReq,
    kDisconnectResp,   kSelectBProtocolReq, kConnectB3Req,   kConnectB3Resp,  kDataB3Req,
    kDataB3Resp,       kResetB3Req,      kDisconnectB3Req,   kDisconnectB3Resp, kConnectActiveResp,
    kConnectB3ActiveResp, kInfoResp,     kResetB3Resp,       kFacilityReq,
};

struct Session {
  Application20* app = nullptr;
  uint32_t plci[2] = {};
  uint32_t ncci[2] = {};
  RefPtr<BChannel> channel[2];  // counted: a call that ends lets go of its channel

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
};

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  testing_support::StartInlineRuntime();
  Check(testing::ApplyVirtualCapiAdapter());
  InstallCapi20Connections();
  // Only channel-only calls: a signalled call would need a D channel.
  GetLineSignalling() = LineSignalling();
  SetTraceFlags(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  static uint8_t payload[kMaxLength];
  const int32_t targets = MsgTarget::LiveTargets();

  const Register20Result r = Application20::Register20(nullptr, nullptr, 4096, 4, 3, kMaxLength);
  Check(r.application != nullptr);
  Session s;
  s.app = r.application;
  const uint16_t id = s.app->ApplId();
  for (int side = 0; side < 2; ++side) {
    Check(s.app->PutMessage(ConnectReq(id, side == 1)) == 0);
    // CONNECT_CONF first, then CONNECT_ACTIVE_IND of the channel-only call.
    const MessageOrInfo conf = s.app->GetMessage();
    Check(conf.message && U16(conf.message + 4) == kConnectConf && U16(conf.message + 12) == 0);
    s.plci[side] = U32(conf.message + 8);
    auto* plci = dynamic_cast<PLCI20*>(s.app->FindConnection(s.plci[side]));
    Check(plci != nullptr);
    s.channel[side] = dynamic_cast<BChannel*>(plci->GetChannel(0));
    Check(s.channel[side] != nullptr);
    s.Drain();
  }
  RunTasksUntilIdle();
  s.Drain();
  Bytes b3;
  Put32(&b3, s.plci[0]);
  b3.push_back(0);
  Check(s.app->PutMessage(CapiMsg(id, kConnectB3Req, b3)) == 0);
  RunTasksUntilIdle();
  s.Drain();
  for (int side = 0; side < 2; ++side) {
    if (auto* plci = dynamic_cast<PLCI20*>(s.app->FindConnection(s.plci[side]))) {
      const OrderedMap& nccis = plci->Nccis();
      if (!OrderedMap::IsEnd(nccis.First())) s.ncci[side] = uint32_t(nccis.First()->key);
    }
  }

  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t selector = data[at];
    const size_t length = data[at + 1];
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    Bytes params;
    const uint32_t addresses[] = {1, s.plci[selector >> 7 & 1], s.ncci[selector >> 7 & 1], 0};
    const uint32_t address = addresses[selector >> 5 & 3];
    if ((selector >> 5 & 3) != 3) Put32(&params, address);
    params.insert(params.end(), data + at, data + at + take);
    at += take;
    const uint16_t command = kCommands[(selector & 0x1F) % (sizeof kCommands / sizeof kCommands[0])];
    // DATA_B3_REQ: the data pointer the control device would have set.
    if (command == kDataB3Req && params.size() >= 22) {
      const uint64_t pointer = reinterpret_cast<uintptr_t>(payload);
      std::memcpy(params.data() + 14, &pointer, sizeof pointer);
    }
    const uint16_t result = s.app->PutMessage(CapiMsg(id, command, params));
    Check(result == 0 || result == 0x1102);
    RunTasksUntilIdle();
    s.Drain();
    s.Wire();
  }

  s.app->CapiRelease();
  for (int i = 0; i < 8; ++i) s.Wire(false);
  s.channel[0].Reset();
  s.channel[1].Reset();
  RunTasksUntilIdle();
  Check(s.app->ConnectionCount() == 0);
  s.app->Release();
  Check(ApplicationMap.Count() == 0);
  Check(NcciNumbersInUse() == 0);
  Check(MsgTarget::LiveTargets() == targets);
  return 0;
}
