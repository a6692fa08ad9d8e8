// ctest-labels: capi11 capi
// Arbitrary messages into PUT_MESSAGE of a registered CAPI 1.1 application
// on a line with a CAPI controller. Byte 0 chooses how the header is
// treated: bit 0 writes the application's id, bit 1 the real total length,
// bit 2 installs PLCI11 and NCCI11 handlers that only check what they get
// (so the lookups and the checks in front of them run), bit 3 gives the
// application a PLCI 0x0001 and an NCCI 0x0101, bit 4 makes the listen
// record first, bit 5 installs the real PLCI11 and NCCI11 handlers instead
// and brings a call into the scene the next input byte names (the message
// then starts one byte later): its PLCI in one of the states 1-6, or an
// active PLCI with its NCCI in one of the states 1-5 (tests/capi/
// capi11_states.h). Calls that CONNECT_REQ starts are stand-ins the input
// ends; a resume finds no dispatcher on this line. As the control device
// does, a DATA_B3_REQ gets the address of a buffer of 64 KB at offset 19.
// PUT_MESSAGE answers 0, 0x1003 or 0x1004; a handler never sees a message
// shorter than its command's fixed fields; every queued answer is a whole
// message of this application; release and the calls' end leave no PLCI
// or NCCI number taken.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/capi/applic11.h"
#include "morvane/capi/plci.h"
#include "morvane/capi/ncci11.h"
#include "morvane/capi/plci11.h"
#include "morvane/signalling/callref.h"
#include "morvane/core/context.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"
#include "tests/adapter/adapter_env.h"
#include "tests/capi/capi11_states.h"
#include "tests/fuzz/capi_put_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The scenes of the real mode, by the input's second byte: PLCI states
// 2-6 and 1, then NCCI states 1-5 of an active PLCI.
struct SceneChoice {
  int plci;
  int ncci;
};
constexpr SceneChoice kScenes[] = {{2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {1, 0},
                                   {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}};

// The calls CONNECT_REQ makes on the line during one input.
std::vector<RefPtr<capi11states::StandInCall>>& MadeCalls() {
  static std::vector<RefPtr<capi11states::StandInCall>> calls;
  return calls;
}
TargetOrInfo MakeCall(Controller* line, const LinkAddress&, uint32_t) {
  if (MadeCalls().size() >= 8) return TargetOrInfo::Info(0x2001);
  MadeCalls().emplace_back(new (MORVANE_HERE) capi11states::StandInCall(line));
  return MadeCalls().back().get();
}

// Where the control device would have put a DATA_B3_REQ's data.
uint8_t gData[0x10000];

void Whole(const CapiMessage& m) { Check(m.Length() >= FixedLength11(m.Command())); }

void InstallHandlers(bool on) {
  Capi11Handlers& h = Capi11RequestHandlers();
  h = Capi11Handlers();
  if (!on) return;
  h.connectReq = h.manufacturerCallReq = [](Controller* controller, const CapiMessage& m) {
    Check(controller != nullptr);
    if (m.Command() == kManufacturerReq11) {
      Check(m.Length() >= ManufacturerFixedLength11(m.Data()[8]));
    } else {
      Whole(m);
    }
  };
  h.disconnectReq = h.getParamsReq = h.infoReq = h.dataReq = h.connectInfoReq = h.selectB2ProtocolReq =
      h.selectB3ProtocolReq = h.listenB3Req = h.connectB3Req = h.connectResp = h.connectActiveResp =
          h.disconnectResp = [](PLCI* plci, const CapiMessage& m) {
            Check(plci != nullptr);
            Whole(m);
          };
  h.plciManufacturerReq = [](PLCI* plci, const CapiMessage& m) {
    Check(plci != nullptr);
    Check(m.Length() >= ManufacturerFixedLength11(24));
  };
  h.resetB3Req = h.disconnectB3Req = h.getB3ParamsReq = h.dataB3Req = h.connectB3Resp = h.disconnectB3Resp =
      h.dataB3Resp = [](ConnectionID* ncci, const CapiMessage& m) {
        Check(ncci != nullptr);
        Whole(m);
      };
  h.ncciManufacturerReq = [](ConnectionID* ncci, uint8_t) -> uint16_t {
    Check(ncci != nullptr);
    return 0;
  };
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  testing_support::StartInlineRuntime();
  Check(testing::ApplyVirtualCapiAdapter());
  // No dispatcher: a resume is refused by the line; calls are stand-ins.
  LineSignalling& signalling = GetLineSignalling();
  signalling = LineSignalling();
  signalling.createCallDSS1 = signalling.createCall1TR6 = &MakeCall;
  SetTraceFlags(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool real = mode & 32;
  if (real && size < 2) return 0;
  InstallHandlers(real || (mode & 4));
  if (real) {
    InstallPlci11Handlers();
    InstallNcci11Handlers();
  }
  const Register11Result r = Application11::Register11(nullptr, nullptr, 100, 2, 7, 256);
  Check(r.application != nullptr);
  Application11* app = r.application;

  capiputfuzz::Numbers numbers;
  if ((mode & 8) && !real) numbers.Give(app, FindLine(1), 0x0001, 0x0101);  // they would meet the real PLCI's
  if ((mode & 16) || real) Check(app->Listen(7, FindCapiController(1), 0x3F, 0x0002, 0x0001) == 0);
  capi11states::Scene scene;
  if (real) {
    const SceneChoice& choice = kScenes[data[1] % (sizeof kScenes / sizeof kScenes[0])];
    Check(capi11states::Drive(app, FindLine(1), choice.plci, choice.ncci, &scene));
    ++data;
    --size;
  }

  std::vector<uint8_t> message = capiputfuzz::PutBuffer(data + 1, size - 1, mode, app->ApplId());
  if (message.size() >= 27 && message[4] == 0x86 && message[5] == 0x00) {
    const uint64_t address = reinterpret_cast<uintptr_t>(gData);
    for (int i = 0; i < 8; ++i) message[19 + size_t(i)] = uint8_t(address >> (8 * i));
  }
  const uint16_t result = app->PutMessage(message);
  Check(result == 0 || result == 0x1003 || result == 0x1004);

  for (int i = 0; i < 16; ++i) {
    const MessageOrInfo got = app->GetMessage();
    if (!got.message) {
      Check(got.info == 0x1006 || got.info == 0x1007);
      if (got.info == 0x1006) break;
      continue;
    }
    const uint16_t length = uint16_t(got.message[0] | got.message[1] << 8);
    Check(length >= 11);
    Check(uint16_t(got.message[2] | got.message[3] << 8) == app->ApplId());
    // Only confirmations answer a put, but a real call may end at once.
    Check(got.message[5] == 1 || (real && got.message[5] == 2));
  }

  numbers.Drop(app);
  app->CapiRelease();
  app->Release();
  // The line ends the calls: a PLCI of a released application goes with
  // its call, an NCCI with its PLCI.
  if (real) Check(capi11states::End(&scene));
  for (auto& call : MadeCalls()) call->Ended();
  MadeCalls().clear();
  for (uint32_t number = 1; number <= 0xFF; ++number) {
    Check(!PLCI11::NumberInUse(number));
    Check(!NCCI11::NumberInUse(number << 8));
  }
  Check(ApplicationMap.Count() == 0);
  InstallHandlers(false);
  return 0;
}
