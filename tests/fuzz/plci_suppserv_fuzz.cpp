// ctest-labels: capi suppserv
// Arbitrary supplementary-service traffic on the PLCIs of a CAPI 2.0
// application with two connected channel-only calls: FACILITY_REQ of
// selector 3 with any function and parameter bytes, FACILITY_RESP of
// selector 0x83, and results, notifications and terminal indications that
// layer 3 completes for either PLCI with any function, info and result
// bytes (the hostile result data the PLCI reads its conference integers
// from), mixed with clearing and time passing, so that the requests meet
// the PLCIs in every state they reach. Every FACILITY_REQ gets exactly one
// FACILITY_CONF; releasing the application leaves no connection and no
// message target behind.
//
// Records: op, then op-specific bytes:
//   op % 5 == 0  FACILITY_REQ on PLCI (op >> 7), or on controller 1 when
//                bit 5 is set (Resume, CCBS Call, CONF Begin and the
//                services without a call): function byte f (functions
//                f % 0x20), n, n bytes of the supplementary-service struct
//   op % 5 == 1  the same with n bytes as the whole facility parameter
//   op % 5 == 2  FACILITY_RESP selector 0x83: function (4 or 5), n, n bytes
//   op % 5 == 3  a completion for PLCI (op >> 7): selector bit, function
//                byte, info byte, n, n bytes of result data
//   op % 5 == 4  DISCONNECT_REQ of PLCI (op >> 7) when bit 6, else time
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/ncci.h"
#include "morvane/capi/plci20.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/capi_calls.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using testing::Bytes;

#define Check(ok) MORVANE_CHECK(ok)

using testing_support::Put32;
using testing_support::RunTasksUntilIdle;
using testing_support::U16;
using testing_support::U32;

constexpr uint16_t kNumber = 0x42;

Bytes CapiMsg(uint16_t applId, uint16_t command, const Bytes& params) {
  return testing_support::CapiMsg(applId, command, kNumber, params);
}

void PutWord(Bytes* b, uint32_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}

struct Session {
  Application20* app = nullptr;
  uint32_t plci[2] = {};
  RefPtr<BChannel> channel[2];  // counted, as a channel-only call's channel outlives the call a moment
  int confirmations = 0;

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
      const uint16_t command = U16(got.message + 4);
      if (command == 0x8180) {
        Check(U16(got.message + 6) == kNumber);
        ++confirmations;
      }
      if (command == 0x8204) {  // DISCONNECT_IND: answered
        Bytes p;
        Put32(&p, U32(got.message + 8));
        Check(app->PutMessage(testing_support::CapiMsg(app->ApplId(), kDisconnectResp, U16(got.message + 6), p)) == 0);
      }
      if (command == 0x8284) {  // DISCONNECT_B3_IND: answered
        Bytes p;
        Put32(&p, U32(got.message + 8));
        Check(app->PutMessage(testing_support::CapiMsg(app->ApplId(), kDisconnectB3Resp, U16(got.message + 6), p)) == 0);
      }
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
  GetLineSignalling() = LineSignalling();
  SetTraceFlags(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  const int32_t targets = MsgTarget::LiveTargets();
  const Register20Result r = Application20::Register20(nullptr, nullptr, 4096, 4, 3, 256);
  Check(r.application != nullptr);
  Session s;
  s.app = r.application;
  const uint16_t id = s.app->ApplId();
  // Every notification class.
  // A line without a dispatcher may refuse the listen; the requests run either way.
  (void)s.app->SetListen(8, s.app->LookupController(1), 0, 0, false, 0, 0xFFFF, 0);
  for (int side = 0; side < 2; ++side) {
    Check(s.app->PutMessage(CapiMsg(id, kConnectReq, testing_support::VirtualConnectParams(0, false))) == 0);
    const MessageOrInfo conf = s.app->GetMessage();
    Check(conf.message && U16(conf.message + 4) == kConnectConf && U16(conf.message + 12) == 0);
    s.plci[side] = U32(conf.message + 8);
    auto* made = dynamic_cast<PLCI20*>(s.app->FindConnection(s.plci[side]));
    Check(made != nullptr);
    s.channel[side] = dynamic_cast<BChannel*>(made->GetChannel(0));
    s.Drain();
  }
  RunTasksUntilIdle();
  s.Drain();

  int requests = 0;
  auto byte = [&](size_t& at) -> uint8_t { return at < size ? data[at++] : 0; };
  for (size_t at = 0; at < size;) {
    const uint8_t op = byte(at);
    const uint32_t plci = s.plci[op >> 7 & 1];
    switch (op % 5) {
      case 0:
      case 1: {
        const uint8_t function = byte(at) % 0x20;
        const size_t n = byte(at);
        const size_t take = n < size - at ? n : size - at;
        const Bytes inner(data + at, data + at + take);
        at += take;
        Bytes params;
        Put32(&params, (op & 0x20) ? 1u : plci);
        PutWord(&params, 3);
        Bytes facility;
        if (op % 5 == 0) {
          PutWord(&facility, function);
          facility.push_back(uint8_t(inner.size()));
        }
        facility.insert(facility.end(), inner.begin(), inner.end());
        params.push_back(uint8_t(facility.size() < 255 ? facility.size() : 254));
        params.insert(params.end(), facility.begin(), facility.begin() + (facility.size() < 255 ? facility.size() : 254));
        // Sometimes a struct behind the facility parameter (Additional Info).
        if (op & 0x40) params.insert(params.end(), inner.begin(), inner.end());
        const uint16_t result = s.app->PutMessage(CapiMsg(id, kFacilityReq, params));
        Check(result == 0 || result == 0x1102);
        if (result == 0) ++requests;
        break;
      }
      case 2: {
        const uint8_t function = (byte(at) & 1) ? 5 : 4;
        const size_t n = byte(at);
        const size_t take = n < size - at ? n : size - at;
        Bytes params;
        Put32(&params, plci);
        PutWord(&params, 0x83);
        Bytes facility;
        PutWord(&facility, function);
        facility.insert(facility.end(), data + at, data + at + take);
        at += take;
        params.push_back(uint8_t(facility.size() < 255 ? facility.size() : 254));
        params.insert(params.end(), facility.begin(), facility.begin() + (facility.size() < 255 ? facility.size() : 254));
        const uint16_t result = s.app->PutMessage(CapiMsg(id, kFacilityResp, params));
        Check(result == 0 || result == 0x1102);
        break;
      }
      case 3: {
        const uint16_t selector = (byte(at) & 1) ? 0x83 : 3;
        const uint8_t f = byte(at);
        const uint16_t function = (f & 0x80) ? uint16_t(0x8000 | (f & 0x1F)) : uint16_t(f & 0x1F);
        const uint8_t info = byte(at);
        const size_t n = byte(at);
        const size_t take = n < size - at ? n : size - at;
        const std::vector<uint8_t> result(data + at, data + at + take);  // its own block: reads past it are seen
        at += take;
        auto* target = dynamic_cast<PLCI20*>(s.app->FindConnection(plci & 0xFFFF));
        if (target == nullptr) break;
        // A suspend that succeeds ends the call in layer 3, which a
        // channel-only call never reports: only its failures are played.
        const bool suspend = selector == 3 && function == 4;
        const uint32_t value = info || suspend ? uint32_t(0x3300 | info) : 0;
        if (FacDescriptor* d = FacDescriptor::CreateOwned(selector, function, 0, target))
          d->Complete(target->GetController(), value, result);
        break;
      }
      default: {
        if (op & 0x40) {
          Bytes params;
          Put32(&params, plci);
          params.push_back(0);
          Check(s.app->PutMessage(CapiMsg(id, kDisconnectReq, params)) == 0);
        } else {
          testing_support::AdvanceClockInline(20u * (op >> 3 & 7));
        }
        break;
      }
    }
    RunTasksUntilIdle();
    s.Drain();
    Check(s.confirmations == requests);
  }

  s.app->CapiRelease();
  for (int i = 0; i < 8; ++i) {
    RunTasksUntilIdle();
    testing_support::AdvanceClockInline(20);
    s.Drain();
  }
  s.channel[0].Reset();
  s.channel[1].Reset();
  RunTasksUntilIdle();
  if (s.app->ConnectionCount() != 0) {
    std::fprintf(stderr, "left: %u\n", unsigned(s.app->ConnectionCount()));
    for (int side = 0; side < 2; ++side)
      if (auto* p = dynamic_cast<PLCI20*>(s.app->FindConnection(s.plci[side])))
        std::fprintf(stderr, "plci %x state %d\n", unsigned(s.plci[side]), int(p->State()));
  }
  Check(s.app->ConnectionCount() == 0);
  s.app->Release();
  RunTasksUntilIdle();
  Check(ApplicationMap.Count() == 0);
  Check(MsgTarget::LiveTargets() == targets);
  return 0;
}
