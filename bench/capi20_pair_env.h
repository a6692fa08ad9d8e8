// What the DATA_B3 benchmarks share: the in-process runtime with a virtual
// CAPI adapter, and CAPI 2.0 applications in-process, each with a call on a
// virtual channel of a line, whose messages are answered as an application
// would (CONNECT_B3_IND accepted, DATA_B3_IND answered with DATA_B3_RESP).
#pragma once
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/plci20.h"
#include "morvane/orlune/trace.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/capi_calls.h"
#include "tests/support/inline_runtime.h"

// A broken set-up is a broken benchmark: it stops with the failing line.
#define Check(ok) MORVANE_CHECK(ok)

namespace morvane::bench_capi20 {

using testing::Bytes;
using testing_support::Put16;
using testing_support::Put32;
using testing_support::RunTasksUntilIdle;
using testing_support::U16;
using testing_support::U32;

inline constexpr uint16_t kConnectB3Conf = 0x8182;
inline constexpr uint16_t kConnectB3Ind = 0x8282;
inline constexpr uint16_t kConnectB3ActiveInd = 0x8283;
inline constexpr uint16_t kDataB3Ind = 0x8286;

inline void EnsureRuntime() {
  static const bool ready = [] {
    testing_support::StartInlineRuntime({.heapChunk = 8u << 20});
    Check(testing::ApplyVirtualCapiAdapter());
    InstallCapi20Connections();
    SetTraceFlags(0);
    return true;
  }();
  (void)ready;
}

inline Bytes Message(const Application* app, uint16_t command, const Bytes& params) {
  return testing_support::CapiMsg(app->ApplId(), command, 1, params);
}

// One application with its call and B3 connection.
struct Side {
  Application20* app = nullptr;
  uint32_t plci = 0;
  uint32_t ncci = 0;
  bool active = false;
  BChannel* channel = nullptr;
  uint64_t confirmations = 0;
  uint64_t indications = 0;

  // Answers what is queued: CONNECT_B3_IND with its acceptance, DATA_B3_IND
  // with DATA_B3_RESP; notes the addresses of the connection and whether
  // it is active.
  void Serve() {
    for (;;) {
      const MessageOrInfo got = app->GetMessage();
      if (!got.message) return;
      const uint16_t command = U16(got.message + 4);
      const uint32_t address = U32(got.message + 8);
      if (command == kConnectConf) plci = address;
      if (command == kConnectB3Ind || command == kConnectB3Conf) ncci = address;
      if (command == kConnectB3ActiveInd) active = true;
      if (command == kConnectB3Ind) {
        Check(app->PutMessage(Message(app, kConnectB3Resp, testing_support::AcceptB3Params(address))) == 0);
      }
      if (command == kDataB3Conf) ++confirmations;
      if (command == kDataB3Ind) {
        ++indications;
        const Bytes p = testing_support::DataB3RespParams(address, U16(got.message + 18));
        Check(app->PutMessage(Message(app, kDataB3Resp, p)) == 0);
      }
    }
  }

  // The B channel of the side's call.
  BChannel* CallChannel() const {
    auto* connection = dynamic_cast<PLCI20*>(app->FindConnection(plci & 0xFFFF));
    Check(connection);
    return dynamic_cast<BChannel*>(connection->GetChannel(0));
  }
};

// A new application for blocks of `length` whose CONNECT_REQ (with
// `connectParams`) has gone out and been confirmed.
inline Side Open(const Bytes& connectParams, uint32_t length) {
  Side s;
  const Register20Result r = Application20::Register20(nullptr, nullptr, 65536, 2, 7, length);
  Check(r.application != nullptr);
  s.app = r.application;
  Check(s.app->PutMessage(Message(s.app, kConnectReq, connectParams)) == 0);
  RunTasksUntilIdle();
  s.Serve();
  return s;
}

// CONNECT_B3_REQ on the side's call.
inline void ConnectB3(const Side& s) {
  Bytes connectB3;
  Put32(&connectB3, s.plci);
  connectB3.push_back(0);
  Check(s.app->PutMessage(Message(s.app, kConnectB3Req, connectB3)) == 0);
}

// DATA_B3_REQ of the `length` octets at `data` on the side's connection.
inline Bytes DataRequest(const Side& s, const uint8_t* data, uint16_t length) {
  Bytes request;
  Put32(&request, s.ncci);
  Put32(&request, 0);
  Put16(&request, length);
  Put16(&request, 0);  // handle
  Put16(&request, 0);  // flags
  const uint64_t pointer = reinterpret_cast<uintptr_t>(data);
  Put32(&request, uint32_t(pointer));
  Put32(&request, uint32_t(pointer >> 32));
  return Message(s.app, kDataB3Req, request);
}

}  // namespace morvane::bench_capi20
