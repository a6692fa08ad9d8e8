// ctest-labels: dss1
// A DSS1 message stream from the terminals of a basic-rate bus into a line in
// the network role. Byte 0 picks the line's options; the rest is a script:
// frames from one of two terminals (for the network's own call reference or
// any other), time passing, requests of the PLCIs, the terminals' links
// coming and going, and new calls of an application to the terminals.
// Whatever comes, nothing crashes, and once the links are lost and the
// timers have run out every call has ended with no leg listed, no timer
// running and its B channel given back.
#include <cstdint>
#include <vector>

#include "morvane/signalling/intdss1.h"
#include "tests/fuzz/dss1_fuzz_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::dss1fuzz;

const ModelTableRow kRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};

const std::vector<testing::Bytes>& Choice(uint8_t byte) {
  static const std::vector<std::vector<testing::Bytes>> choices = {
      {Dword(cfgkey::NTMode, 1)},
      {Dword(cfgkey::NTMode, 2)},
      {Dword(cfgkey::NTMode, 1), Dword(cfgkey::AutoReject, 3)},
      {Dword(cfgkey::NTMode, 1), Dword(cfgkey::ToneSequence, 1)},
  };
  return choices[byte % choices.size()];
}

void Request(CallRef* call, FuzzPlci* plci, uint8_t which, uint8_t value) {
  if (call == nullptr || plci == nullptr) return;
  PlciRequest request(plci);
  request.FillFrom(value);
  CallParams& params = request.params;
  if (value & 0x20) {
    const uint8_t facility[] = {0x1C, 0x03, 0x91, 0xA1, 0x00};
    params.facilityDataArray = XString::FromBytes(facility, sizeof facility);
  }
  const CauseRecord cause{kCodingEtsi, uint16_t(0x3480 | value)};
  switch (which % 16) {
    case 0: call->AlertReq(params); break;
    case 1: call->AcceptCall(request.service, request.numbers, params); break;
    case 2: call->IgnoreCall(uint16_t(0x3300 | value)); break;
    case 3: call->RejectCall(cause); break;
    case 4: call->DisconnectReq(cause, params); break;
    case 5: call->ReleaseCall(params); break;
    case 6: call->InfoReq(request.numbers, params); break;
    case 7: call->FacilityReq(params); break;
    case 8: call->SuspendAck(params); break;
    case 9: call->SuspendReject(cause, params); break;
    case 10: call->ResumeAck(params); break;
    case 11: call->ResumeReject(cause, params); break;
    case 12: call->NetworkAck1(params); break;
    case 13: call->NetworkReject1(cause, params); break;
    case 14: call->NetworkAck2(params); break;
    case 15: call->NetworkReject2(cause, params); break;
  }
}

void Dial(Controller* line, FuzzPlci* plci, uint8_t value, std::vector<RefPtr<CallRef>>* calls) {
  const auto fill = [value](PlciRequest& request) {
    const uint8_t speech[] = {0x80, 0x90, 0xA3};
    const uint8_t data[] = {0x88, 0x90};
    request.service.bc =
        (value & 1) ? XString::FromBytes(data, sizeof data) : XString::FromBytes(speech, sizeof speech);
    request.params.sendingComplete = (value >> 1) & 1;
  };
  DialOut(dynamic_cast<CallRef*>(line->CreateCall(LinkAddress()).target), plci, fill, calls);
}

}  // namespace
}  // namespace morvane

using namespace morvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dss1fuzz::InstallDss1FuzzDriver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Script script(data, size);
  const std::vector<testing::Bytes>& choice = Choice(script.Byte());

  RunLine run(kRow, choice, 2);
  FuzzLine* const line = run.line.get();

  // Two terminals, each on a data link of its own.
  RefPtr<DispatchDSS1> terminals[2];
  RefPtr<FuzzLink> terminalLinks[2];
  for (int i = 0; i < 2; ++i) {
    terminals[i] = DispatcherAt<DispatchDSS1>(line, TeiAddress(uint8_t(64 + i)), &FindOrCreateDispatchDSS1);
    terminalLinks[i] = FuzzLinkOf(terminals[i].get());
    PostMessage(terminals[i].get(), terminalLinks[i].get(), MSG_CONNECT_IND, 0);
  }
  RefPtr<FuzzApp> app(new (MORVANE_HERE) FuzzApp(line));
  for (RefPtr<DispatchDSS1>& t : terminals) t->AddListener(app.get());
  RefPtr<FuzzPlci> plci(new (MORVANE_HERE) FuzzPlci(line));
  std::vector<RefPtr<CallRef>> calls;
  RunWorker();

  while (script.More()) {
    const uint8_t op = script.Byte();
    const int t = (op >> 3) & 1;
    switch (op % 6) {
      case 0: {  // a message for the newest outgoing call (the terminal's flag set)
        const std::vector<uint8_t> body = script.Bytes(script.Byte());
        if (calls.empty()) break;
        std::vector<uint8_t> frame{0x08, 0x01, uint8_t(calls.back()->CallRefKey())};
        frame.insert(frame.end(), body.begin(), body.end());
        DeliverFrame(terminals[t].get(), terminalLinks[t].get(), frame);
        break;
      }
      case 1: {  // any frame
        const std::vector<uint8_t> frame = script.Bytes(script.Byte());
        DeliverFrame(terminals[t].get(), terminalLinks[t].get(), frame);
        break;
      }
      case 2:
        Advance(uint64_t(script.Byte()) * 200);
        break;
      case 3: {
        const uint8_t which = script.Byte();
        const uint8_t value = script.Byte();
        if ((which & 0x80) && !app->calls.empty()) {
          Request(app->calls.back().get(), app->plcis.back().get(), which, value);
        } else if (!calls.empty()) {
          Request(calls.back().get(), plci.get(), which, value);
        }
        break;
      }
      case 4: {
        const uint8_t event = script.Byte();
        const uint16_t code = (event & 1) == 0 ? MSG_CONNECT_IND : MSG_DISCONNECT_IND;
        PostMessage(terminals[t].get(), terminalLinks[t].get(), code, 0x3300 | (event >> 2));
        break;
      }
      case 5:
        if (calls.size() < 4) Dial(line, plci.get(), script.Byte(), &calls);
        break;
    }
    RunWorker();
  }

  // The links go and every timer runs out: every call and leg ends.
  for (int i = 0; i < 2; ++i) PostMessage(terminals[i].get(), terminalLinks[i].get(), MSG_DISCONNECT_IND, 0x3302);
  RunWorker();
  Advance(InternalDSS1::kT301Ms + 60000);
  for (RefPtr<CallRef>& call : calls) {
    auto* network = dynamic_cast<InternalDSS1*>(call.get());
    Check(network != nullptr);
    Check(network->CallState() == uint8_t(InternalDss1Machine::State::Released));
    Check(!network->AnyTimerRunning());
    Check(network->LegCount() == 0);
  }
  for (RefPtr<DispatchDSS1>& t : terminals) t->RemoveListener(app.get());
  LetGoOfLine(&app, &calls, &plci, line);
  LetGoOfTerminals(terminals, terminalLinks, &run);
  return 0;
}
