// ctest-labels: 1tr6
// A 1TR6 frame stream into a line in the user or the network role. Byte 0
// picks the line (user basic rate, user primary rate, network with NTMode 1
// or 2, with AutoReject); byte 1 the state of a call that is there from the
// start (user role); the rest is a script: frames for that call or for any
// call reference (on the network line from one of two terminals), time
// passing, requests of the PLCIs, link events and new outgoing calls.
// Whatever comes, nothing crashes, no frame is read past its end, and once
// every call is released and every holder lets go no call, leg, timer,
// channel or container node is left.
#include <cstdint>
#include <vector>

#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/ext1tr6.h"
#include "morvane/signalling/int1tr6.h"
#include "tests/fuzz/dss1_fuzz_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::dss1fuzz;

class StateCall : public External1TR6 {
 public:
  StateCall(Controller* line, Dispatch* dispatcher) : External1TR6(line, dispatcher, -1) {}
  void Enter(uint8_t state, FuzzPlci* plci, Controller* line) {
    ContextFrame frame;
    PushContextPLCI(&frame, plci);
    BindContextPLCI();
    PopContext(&frame);
    SetChannelObject(line->AllocateBChannel(1));
    SetChannelNumber(1);
    state_ = state;
    if (state == uint8_t(External1tr6Machine::State::Released)) Finish();
  }
};

const ModelTableRow kRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};

struct LineChoice {
  std::vector<testing::Bytes> options;
  uint32_t channels;
  bool network;
};
const std::vector<LineChoice>& Choices() {
  static const std::vector<LineChoice> choices = {
      {{Dword(cfgkey::DChanProt, 4)}, 2, false},
      {{Dword(cfgkey::DChanProt, 4), Dword(cfgkey::LineType, 1), Dword(cfgkey::AutoReject, 3)}, 30, false},
      {{Dword(cfgkey::DChanProt, 4), Dword(cfgkey::NTMode, 1)}, 2, true},
      {{Dword(cfgkey::DChanProt, 4), Dword(cfgkey::NTMode, 2), Dword(cfgkey::AutoReject, 5)}, 2, true},
  };
  return choices;
}

void Request(CallRef* call, FuzzPlci* plci, uint8_t which, uint8_t value) {
  if (call == nullptr || plci == nullptr) return;
  PlciRequest request(plci);
  request.FillFrom(value);
  CallParams& params = request.params;
  params.chargeType = value & 7;
  params.chargeAmount = value * 37u;
  params.chargeMultiplier = value & 7;
  const CauseRecord cause{kCoding1tr6, uint16_t(0x3480 | value)};
  switch (which % 14) {
    case 0: call->AlertReq(params); break;
    case 1: call->AcceptCall(request.service, request.numbers, params); break;
    case 2: call->IgnoreCall(uint16_t(0x3300 | value)); break;
    case 3: call->RejectCall(cause); break;
    case 4: call->DisconnectReq(cause, params); break;
    case 5: call->ReleaseCall(params); break;
    case 6: call->InfoReq(request.numbers, params); break;
    case 7: call->HoldReq(nullptr, params); break;
    case 8: call->RetrieveReq(nullptr, params); break;
    case 9: call->SuspendAck(params); break;
    case 10: call->ResumeReject(cause, params); break;
    case 11: call->NetworkAck2(params); break;
    case 12: call->NetworkReject2(cause, params); break;
    case 13: call->GetChannel(1); break;
  }
}

// The REL that ends a call in every state but the released one.
void Release(Dispatch1TR6* dispatcher, CallRef* call) {
  const uint8_t* header = call->Header();
  std::vector<uint8_t> frame(header + 1, header + 1 + header[0]);
  if (frame.size() > 2) frame[2] ^= 0x80;
  frame.push_back(tr6::kRel);
  if (auto* leg = dynamic_cast<Manager1TR6*>(call); leg && leg->GetDispatcher() == dispatcher) {
    dispatcher->ReceiveFrame(frame.data(), frame.size());
  } else {
    call->OnMessage(tr6::Key(tr6::kRel), frame.data(), uint16_t(frame.size()));
  }
}

}  // namespace
}  // namespace morvane

using namespace morvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dss1fuzz::InstallDss1FuzzDriver();
  Install1tr6();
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

  // The user line's one dispatcher, or two terminals of the network line.
  RefPtr<Dispatch1TR6> dispatchers[2];
  RefPtr<FuzzLink> dispatcherLinks[2];
  for (int i = 0; i < 2; ++i) {
    const LinkAddress address = choice.network ? TeiAddress(uint8_t(64 + i)) : LinkAddress();
    dispatchers[i] = !choice.network && i == 1 ? dispatchers[0]
                                               : DispatcherAt<Dispatch1TR6>(line, address, &FindOrCreateDispatch1TR6);
    dispatcherLinks[i] = FuzzLinkOf(dispatchers[i].get());
  }
  RefPtr<FuzzApp> app(new (MORVANE_HERE) FuzzApp(line));
  dispatchers[0]->AddListener(app.get());
  RefPtr<FuzzPlci> plci(new (MORVANE_HERE) FuzzPlci(line));
  std::vector<RefPtr<CallRef>> calls;
  RefPtr<StateCall> standing;
  if (!choice.network && startState <= 18) {
    standing = new (MORVANE_HERE) StateCall(line, dispatchers[0].get());
    standing->Enter(startState, plci.get(), line);
  }
  for (int i = 0; i < 2; ++i) PostMessage(dispatchers[i].get(), dispatcherLinks[i].get(), MSG_CONNECT_IND, 0);
  Advance(Dispatch1TR6::kLinkUpDelayMs);

  while (script.More()) {
    const uint8_t op = script.Byte();
    const int t = (op >> 3) & 1;
    switch (op % 6) {
      case 0: {  // a message of the standing or the newest call, with the peer's flag
        const std::vector<uint8_t> body = script.Bytes(script.Byte());
        CallRef* call = standing ? standing.get() : (calls.empty() ? nullptr : calls.back().get());
        if (call == nullptr) break;
        std::vector<uint8_t> frame{0x41, 0x01, uint8_t(call->CallRefKey())};
        frame.insert(frame.end(), body.begin(), body.end());
        DeliverFrame(dispatchers[t].get(), dispatcherLinks[t].get(), frame);
        break;
      }
      case 1: {  // any frame
        const std::vector<uint8_t> frame = script.Bytes(script.Byte());
        DeliverFrame(dispatchers[t].get(), dispatcherLinks[t].get(), frame);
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
        } else if (standing && (which & 0x40)) {
          Request(standing.get(), plci.get(), which, value);
        } else if (!calls.empty()) {
          Request(calls.back().get(), plci.get(), which, value);
        }
        break;
      }
      case 4: {
        const uint8_t event = script.Byte();
        const uint16_t code = (event & 1) == 0 ? MSG_CONNECT_IND : MSG_DISCONNECT_IND;
        PostMessage(dispatchers[t].get(), dispatcherLinks[t].get(), code, 0x3300 | (event >> 2));
        break;
      }
      case 5: {
        const uint8_t value = script.Byte();
        if (calls.size() >= 4) break;
        RefPtr<CallRef> call(dynamic_cast<CallRef*>(line->CreateCall(LinkAddress()).target));
        DialOut(call, plci.get(),
                [value](PlciRequest& request) {
                  request.service.service1tr6 = uint16_t(0x0100 | (value % 8));
                  request.params.sendingComplete = value & 1;
                },
                &calls);
        break;
      }
    }
    RunWorker();
  }

  // The links go, every call still standing is released by its peer, and
  // every timer runs out.
  for (int i = 0; i < 2; ++i) PostMessage(dispatchers[i].get(), dispatcherLinks[i].get(), MSG_DISCONNECT_IND, 0x3302);
  RunWorker();
  std::vector<RefPtr<CallRef>> all = calls;
  all.insert(all.end(), app->calls.begin(), app->calls.end());
  if (standing) all.emplace_back(standing.get());
  for (RefPtr<CallRef>& call : all) Release(dispatchers[0].get(), call.get());
  RunWorker();
  Advance(Internal1TR6::kT77Ms + 60000);
  for (RefPtr<CallRef>& call : all) {
    if (auto* user = dynamic_cast<External1TR6*>(call.get())) {
      Check(user->CallState() == uint8_t(External1tr6Machine::State::Released));
      Check(!user->AnyTimerRunning());
    } else if (auto* network = dynamic_cast<Internal1TR6*>(call.get())) {
      Check(network->CallState() == uint8_t(Internal1tr6Machine::State::Released));
      Check(!network->AnyTimerRunning());
      Check(network->LegCount() == 0);
    }
  }
  all.clear();
  dispatchers[0]->RemoveListener(app.get());
  standing.Reset();
  LetGoOfLine(&app, &calls, &plci, line);
  LetGoOfTerminals(dispatchers, dispatcherLinks, &run);
  Check(Dispatch::LivingCount() == 0);
  before.CheckTargetsAndMaps();
  return 0;
}
