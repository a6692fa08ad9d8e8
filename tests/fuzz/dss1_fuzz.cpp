// ctest-labels: dss1
// A DSS1 message stream into a user-side line whose calls may stand in any
// call state. Byte 0 picks the line (basic or primary rate, ETSI, QSIG with
// two-octet call references, National ISDN with SPID registration, DDI
// overlap receiving), byte 1 the state of a call that is there from the
// start; the rest is a script: frames for that call or for any call
// reference, time passing, requests of the PLCIs, link events and new
// outgoing calls. Whatever comes, nothing crashes, and once the link is lost
// and every holder lets go no call, dispatcher or container node is left.
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/signalling/extdss1.h"
#include "tests/fuzz/dss1_fuzz_env.h"
#include "tests/fuzz/extdss1_fuzz_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::dss1fuzz;

testing::Bytes Str(uint16_t key, const char* text) {
  testing::Bytes payload{uint8_t(std::strlen(text))};
  payload.insert(payload.end(), text, text + std::strlen(text));
  return Record(key, payload);
}

// The lines the first byte chooses.
const ModelTableRow kRow{nullptr, 0x1111, 0, MODEL_BUS_VIRTUAL, 0, 0x0003, 0x81, 1, 2};
struct LineChoice {
  std::vector<testing::Bytes> options;
  uint32_t channels;
};
const std::vector<LineChoice>& Choices() {
  static const std::vector<LineChoice> choices = {
      {{Dword(cfgkey::ProgressMode, 1)}, 2},
      {{Dword(cfgkey::AutoReject, 0)}, 30},
      {{Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 2)}, 30},
      {{Dword(cfgkey::DChanProt, 15), Dword(cfgkey::SPIDMode, 2), Str(cfgkey::SPID, "0123")}, 2},
      {{Dword(cfgkey::NumberType, 2), Str(cfgkey::DDILow, "4200"), Str(cfgkey::DDIHigh, "4299")}, 2},
  };
  return choices;
}

void Request(ExternalDSS1* call, FuzzPlci* plci, uint8_t which, uint8_t value) {
  if (call == nullptr || plci == nullptr) return;
  PlciRequest request(plci);
  request.FillFrom(value);
  CallParams& params = request.params;
  switch (which % 11) {
    case 0: call->AlertReq(params); break;
    case 1: call->AcceptCall(request.service, request.numbers, params); break;
    case 2: call->IgnoreCall(uint16_t(0x3300 | value)); break;
    case 3: call->RejectCall({kCodingEtsi, uint16_t(0x3480 | value)}); break;
    case 4: call->DisconnectReq({kCodingEtsi, uint16_t(0x3400 | value)}, params); break;
    case 5: call->ReleaseCall(params); break;
    case 6: call->InfoReq(request.numbers, params); break;
    case 7: call->SetupAckReq(); break;
    case 8: call->ProceedingReq(); break;
    case 9: call->FacilityReq(params); break;
    case 10: call->GetChannel(1); break;
  }
}

void Dial(DispatchDSS1* dispatcher, Controller* line, FuzzPlci* plci, std::vector<RefPtr<CallRef>>* calls) {
  const auto fill = [line](PlciRequest& request) { request.service.SetCIP(line->GetBearerVariant(), 1); };
  DialOut(dispatcher->CreateCallRef(), plci, fill, calls);
}

}  // namespace
}  // namespace morvane

using namespace morvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dss1fuzz::InstallDss1FuzzDriver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const InUse before;
  Script script(data, size);
  const LineChoice& choice = Choices()[script.Byte() % Choices().size()];
  const uint8_t startState = script.Byte();

  RunLine run(kRow, choice.options, choice.channels);
  FuzzLine* const line = run.line.get();

  DispatchDSS1* const dispatcher = UserDispatcher<DispatchDSS1>(line);
  RefPtr<FuzzLink> link = FuzzLinkOf(dispatcher);
  RefPtr<FuzzApp> app(new (MORVANE_HERE) FuzzApp(line));
  dispatcher->AddListener(app.get());
  RefPtr<FuzzPlci> plci(new (MORVANE_HERE) FuzzPlci(line));
  std::vector<RefPtr<CallRef>> calls;
  RefPtr<StateCall> standing;
  if (startState <= 20) {
    standing = new (MORVANE_HERE) StateCall(line, dispatcher);
    standing->Enter(startState, plci.get(), line);
  }
  PostMessage(dispatcher, link.get(), MSG_CONNECT_IND, 0);
  RunWorker();

  while (script.More()) {
    const uint8_t op = script.Byte();
    switch (op % 6) {
      case 0: {  // a message of the standing call (flag as the network sends it)
        const std::vector<uint8_t> body = script.Bytes(script.Byte());
        if (!standing) break;
        std::vector<uint8_t> frame = NetworkHeaderOf(standing.get());
        frame.insert(frame.end(), body.begin(), body.end());
        dispatcher->ReceiveFrame(frame.data(), frame.size());
        break;
      }
      case 1: {  // any frame
        const std::vector<uint8_t> frame = script.Bytes(script.Byte());
        DeliverFrame(dispatcher, link.get(), frame);
        break;
      }
      case 2:
        Advance(uint64_t(script.Byte()) * 50);
        break;
      case 3: {
        const uint8_t which = script.Byte();
        const uint8_t value = script.Byte();
        if (standing && (which & 0x80) == 0) {
          Request(standing.get(), plci.get(), which, value);
        } else if (!app->calls.empty()) {
          Request(dynamic_cast<ExternalDSS1*>(app->calls.back().get()), app->plcis.back().get(), which, value);
        }
        break;
      }
      case 4: {
        const uint8_t event = script.Byte();
        const uint16_t code = (event & 3) == 0 ? MSG_CONNECT_IND : (event & 3) == 1 ? MSG_DISCONNECT_IND : MSG_DISCONNECT_REQ;
        PostMessage(dispatcher, link.get(), code, 0x3300 | (event >> 2));
        break;
      }
      case 5:
        if (calls.size() < 4) Dial(dispatcher, line, plci.get(), &calls);
        break;
    }
    RunWorker();
  }

  // The link comes (ready after the wait of a primary-rate line or the
  // SPID registration), then goes: every call ends. Then everyone lets go.
  PostMessage(dispatcher, link.get(), MSG_CONNECT_IND, 0);
  Advance(DispatchDSS1::kSpidRepeatMs * (DispatchDSS1::kSpidSends + 1));
  PostMessage(dispatcher, link.get(), MSG_DISCONNECT_IND, 0x3302);
  RunWorker();
  Check(dispatcher->GetLinkState() == Dispatch::kIdle);
  if (standing) {
    Check(standing->CallState() == uint8_t(ExternalDss1Machine::State::Released));
    Check(!standing->AnyTimerRunning());
  }
  dispatcher->RemoveListener(app.get());
  standing.Reset();
  LetGoOfLine(&app, &calls, &plci, line);
  RunWorker();
  Check(Dispatch::LivingCount() == 0);
  link.Reset();
  run.Shut();
  Advance(60000);  // every timer of the run is gone by now
  before.CheckAll();
  return 0;
}
