// ctest-labels: capi11 capi
// Arbitrary messages into PUT_MESSAGE of a registered CAPI 1.1 application
// on a line with a CAPI controller. Byte 0 chooses how the header is
// treated: bit 0 writes the application's id, bit 1 the real total length,
// bit 2 installs PLCI11 and NCCI11 handlers that only check what they get
// (so the lookups and the checks in front of them run), bit 3 gives the
// application a PLCI 0x0001 and an NCCI 0x0101, bit 4 makes the listen
// record first, bit 5 installs the real PLCI11 and NCCI11 handlers instead
// (but for those that would start a call on the line) and offers
// a call whose PLCI the next input byte brings into one of the states 2-6
// (the message then starts one byte later). PUT_MESSAGE answers 0, 0x1003 or 0x1004; a handler never
// sees a message shorter than its command's fixed fields; every queued
// answer is a whole message of this application; release leaves nothing.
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
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class FuzzPlci : public PLCI {
 public:
  explicit FuzzPlci(Controller* line) : RefObject("FuzzPlci"), PLCI("FuzzPlci", line, nullptr) {}
};

class FuzzNcci : public ConnectionID {
 public:
  FuzzNcci() : RefObject("FuzzNcci"), ConnectionID("FuzzNcci") {}
};

// A layer-3 call that takes whatever the PLCI asks and binds it on accept.
class FuzzCall : public CallRef {
 public:
  explicit FuzzCall(Controller* line) : RefObject("FuzzCall"), CallRef(line, "FuzzCall") {}
  uint32_t AcceptCall(ServiceRecord&, NumberRecord&, CallParams&) override {
    BindCurrentPLCI(kCauseAnotherApplication);
    return 0;
  }
};

void Put11(Application11* app, uint16_t command, std::vector<uint8_t> params) {
  std::vector<uint8_t> m = {0, 0, uint8_t(app->ApplId()), uint8_t(app->ApplId() >> 8), uint8_t(command),
                            uint8_t(command >> 8), 1, 0};
  m.insert(m.end(), params.begin(), params.end());
  m[0] = uint8_t(m.size());
  Check(app->PutMessage(m) == 0);
}

// An offered call's PLCI11 brought into `state` (2-6).
PLCI11* OfferedPlci(Application11* app, Controller* line, FuzzCall* call, int state) {
  ServiceRecord service;
  service.Init(kServiceHas1tr6);
  service.service1tr6 = 1;
  const uint8_t channel = 0x89;
  service.channelId = XString::FromBytes(&channel, 1);
  NumberRecord numbers;
  numbers.Init(0);
  numbers.leadingDigit = '0';
  CallParams params;
  params.Init();
  auto* plci = dynamic_cast<PLCI11*>(app->ConnectInd(line, call, &service, &numbers, &params));
  service.Free();
  numbers.Free();
  params.Free();
  Check(plci != nullptr);
  const uint8_t n = uint8_t(plci->Address());
  if (state >= 3) Put11(app, kConnectResp11, {n, 0, 0});
  if (state >= 4) Put11(app, kConnectActiveResp11, {n, 0});
  if (state >= 5) Put11(app, kDisconnectReq11, {n, 0, 0});
  Check(plci->State() == (state == 5 ? PLCI11::kDown : state));
  if (state == 6) plci->DisconnectInd(1, {kCodingEtsi, 0x3490});
  while (app->GetMessage().message) {
  }
  return plci;
}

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
    // The real links, except those that would start calls on the line: a
    // call of the line runs on its own timers and could outlive the input.
    const Capi11Handlers checking = Capi11RequestHandlers();
    InstallPlci11Handlers();
    InstallNcci11Handlers();
    Capi11RequestHandlers().connectReq = checking.connectReq;
    Capi11RequestHandlers().manufacturerCallReq = checking.manufacturerCallReq;
  }
  const Register11Result r = Application11::Register11(nullptr, nullptr, 100, 2, 7, 256);
  Check(r.application != nullptr);
  Application11* app = r.application;

  RefPtr<FuzzPlci> plci;
  RefPtr<FuzzNcci> ncci;
  if ((mode & 8) && !real) {  // its numbers would meet the real PLCI's
    ContextFrame frame;
    PushContextApplication(&frame, app);
    plci = new (MORVANE_HERE) FuzzPlci(FindLine(1));
    plci->SetAddress(0x0001);
    app->AddConnection(plci.get());
    ncci = new (MORVANE_HERE) FuzzNcci();
    ncci->SetAddress(0x0101);
    app->AddNcci(ncci.get());
    PopContext(&frame);
  }
  if ((mode & 16) || real) Check(app->Listen(7, FindCapiController(1), 0xFF, 0x0002, 0x0001) == 0);
  RefPtr<FuzzCall> call;
  RefPtr<PLCI11> plci11;
  if (real) {
    ContextFrame frame;
    PushContextApplication(&frame, app);
    call = new (MORVANE_HERE) FuzzCall(FindLine(1));
    plci11 = OfferedPlci(app, FindLine(1), call.get(), 2 + data[1] % 5);
    PopContext(&frame);
    ++data;
    --size;
  }

  // The message in a buffer of exactly its size, so reads past it show.
  std::vector<uint8_t> message(data + 1, data + size);
  if ((mode & 1) && message.size() >= 4) {
    message[2] = uint8_t(app->ApplId());
    message[3] = uint8_t(app->ApplId() >> 8);
  }
  if ((mode & 2) && message.size() >= 2 && message.size() <= 0xFFFF) {
    message[0] = uint8_t(message.size());
    message[1] = uint8_t(message.size() >> 8);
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

  if (ncci) app->RemoveNcci(ncci.get());
  if (plci) app->RemoveConnection(plci.get());
  app->CapiRelease();
  app->Release();
  // The line ends the call: a PLCI of a released application goes with it.
  if (plci11) {
    if (plci11->Call()) plci11->DisconnectInd(1, {kCodingEtsi, 0x3490});
    Check(plci11->Call() == nullptr);
    const uint32_t number = plci11->Address();
    plci11.Reset();
    Check(!PLCI11::NumberInUse(number));
  }
  call.Reset();
  Check(ApplicationMap.Count() == 0);
  InstallHandlers(false);
  return 0;
}
