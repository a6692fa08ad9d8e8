// ctest-labels: dss1 suppserv
// The network's supplementary-service messages into the user role's calls
// in every call state: two calls stand in the states bytes 1 and 2 pick on
// the line byte 0 picks (ETSI, QSIG by object identifier or by local value,
// VN4; ECTType 0, 1 or 2). The rest is a script: Facility elements around
// any contents and NOTIFY with any notification for either call, any
// message for either call, the PLCIs' supplementary-service requests (hold,
// retrieve, suspend, transfer of the two calls, three-party, MCID,
// deflection, the conference requests, the CCBS call), time passing and
// link events.
// Whatever comes, nothing crashes or reads past what it was given, and once
// the link is lost and every holder lets go no call, transfer, dispatcher,
// descriptor or container node is left.
#include <cstdint>
#include <vector>

#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/extdss1.h"
#include "tests/fuzz/dss1_fuzz_env.h"
#include "tests/fuzz/extdss1_fuzz_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::dss1fuzz;

const ModelTableRow kRow{nullptr, 0x1111, 0, MODEL_BUS_VIRTUAL, 0, 0x0003, 0x81, 1, 2};
const std::vector<std::vector<testing::Bytes>>& Choices() {
  static const std::vector<std::vector<testing::Bytes>> choices = {
      {Dword(cfgkey::ECTType, 0)},
      {Dword(cfgkey::ECTType, 2), Dword(cfgkey::DChanProt, 2)},
      {Dword(cfgkey::DChanProt, 9), Dword(cfgkey::ECTType, 0)},
      {Dword(cfgkey::DChanProt, 9), Dword(cfgkey::QSIGStandard, 1), Dword(cfgkey::ECTType, 2)},
      {Dword(cfgkey::DChanProt, 9), Dword(cfgkey::ECTType, 1)},
      {Dword(cfgkey::DChanProt, 17)},
  };
  return choices;
}

// A message to the call: its call reference as the network sends it.
void Deliver(DispatchDSS1* dispatcher, StateCall* call, uint8_t type, const std::vector<uint8_t>& elements) {
  std::vector<uint8_t> frame = NetworkHeaderOf(call);
  frame.push_back(type);
  frame.insert(frame.end(), elements.begin(), elements.end());
  dispatcher->ReceiveFrame(frame.data(), frame.size());
}

FacDescriptor* Descriptor(uint16_t function) { return new (MORVANE_HERE) FacDescriptor(3, function, 0, 0, 0); }

// A supplementary-service request of the call's PLCI.
void Request(StateCall* call, StateCall* other, FuzzPlci* plci, uint8_t which, uint8_t value) {
  PlciRequest request(plci);
  request.FillFrom(value);
  const uint8_t number[] = {4, 0x00, '4', '5', uint8_t('0' + value % 10)};
  const uint8_t subaddress[] = {0};
  BProtocol protocol;
  protocol.SetDefault();
  switch (which % 15) {
    case 0: call->HoldReq(Descriptor(2), request.params); break;
    case 1: call->RetrieveReq(Descriptor(3), request.params); break;
    case 2: call->SuspendReq(Descriptor(4), number); break;
    case 3: call->EctReq(other, Descriptor(6)); break;
    case 4: call->ThreePartyBeginReq(Descriptor(7)); break;
    case 5: call->ThreePartyEndReq(Descriptor(8)); break;
    case 6: call->CallDeflectionReq(Descriptor(0x0D), number, subaddress, value & 1, 0); break;
    case 7: call->McidReq(Descriptor(0x0E)); break;
    case 8: call->ConfBeginReq(Descriptor(0x17), value); break;
    case 9: call->ConfAddReq(Descriptor(0x18), value); break;
    case 10: call->ConfDropReq(Descriptor(0x1A), value); break;
    case 11: call->ConfIsolateReq(Descriptor(0x1B), value); break;
    case 12: call->ConfReattachReq(Descriptor(0x1C), value); break;
    case 13: call->ReleaseCall(request.params); break;
    // On a new call: the CCBS call, answered by whatever the script sends.
    case 14: call->CcbsCallReq(Descriptor(0x12), value, request.service, protocol, request.params); break;
  }
}

}  // namespace
}  // namespace morvane

using namespace morvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dss1fuzz::InstallDss1FuzzDriver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const InUse before;
  Script script(data, size);
  const std::vector<testing::Bytes>& options = Choices()[script.Byte() % Choices().size()];
  const uint8_t states[2] = {uint8_t(script.Byte() % 21), uint8_t(script.Byte() % 21)};

  RunLine run(kRow, options, 2);
  FuzzLine* const line = run.line.get();

  DispatchDSS1* const dispatcher = UserDispatcher<DispatchDSS1>(line);
  RefPtr<FuzzLink> link = FuzzLinkOf(dispatcher);
  RefPtr<FuzzApp> app(new (MORVANE_HERE) FuzzApp(line));
  RefPtr<FuzzPlci> plcis[2] = {RefPtr<FuzzPlci>(new (MORVANE_HERE) FuzzPlci(line)),
                               RefPtr<FuzzPlci>(new (MORVANE_HERE) FuzzPlci(line))};
  RefPtr<StateCall> standing[2];
  for (int i = 0; i < 2; ++i) {
    standing[i] = new (MORVANE_HERE) StateCall(line, dispatcher);
    standing[i]->Enter(states[i], plcis[i].get(), line, uint16_t(i + 1));
  }
  PostMessage(dispatcher, link.get(), MSG_CONNECT_IND, 0);
  RunWorker();

  while (script.More()) {
    const uint8_t op = script.Byte();
    StateCall* call = standing[(op >> 7) & 1].get();
    StateCall* other = standing[((op >> 7) & 1) ^ 1].get();
    FuzzPlci* plci = plcis[(op >> 7) & 1].get();
    switch (op % 6) {
      case 0: {  // FACILITY (or, by the next byte, DISCONNECT/CONNECT...) with a Facility element around the contents
        const uint8_t type = script.Byte();
        const std::vector<uint8_t> contents = script.Bytes(script.Byte());
        std::vector<uint8_t> elements{0x1C, uint8_t(contents.size())};
        elements.insert(elements.end(), contents.begin(), contents.end());
        static const uint8_t kTypes[] = {0x62, 0x62, 0x62, 0x62, 0x07, 0x01, 0x45, 0x4D, 0x6E, 0x02};
        Deliver(dispatcher, call, kTypes[type % sizeof kTypes], elements);
        break;
      }
      case 1: {  // NOTIFY: the notification indicator, then any elements
        const uint8_t description = script.Byte();
        std::vector<uint8_t> elements{0x27, 0x01, description};
        const std::vector<uint8_t> rest = script.Bytes(script.Byte());
        elements.insert(elements.end(), rest.begin(), rest.end());
        Deliver(dispatcher, call, 0x6E, elements);
        break;
      }
      case 2: {  // any message
        const uint8_t type = script.Byte();
        Deliver(dispatcher, call, type, script.Bytes(script.Byte()));
        break;
      }
      case 3: {
        const uint8_t which = script.Byte();
        Request(call, other, plci, which, script.Byte());
        break;
      }
      case 4:
        Advance(uint64_t(script.Byte()) * 50);
        break;
      case 5: {
        const uint8_t event = script.Byte();
        const uint16_t code = (event & 1) == 0 ? MSG_CONNECT_IND : MSG_DISCONNECT_IND;
        PostMessage(dispatcher, link.get(), code, 0x3300 | (event >> 2));
        break;
      }
    }
    RunWorker();
  }

  // The link comes, then goes: every call ends, and with them every
  // transfer between them. Then everyone lets go.
  PostMessage(dispatcher, link.get(), MSG_CONNECT_IND, 0);
  RunWorker();
  PostMessage(dispatcher, link.get(), MSG_DISCONNECT_IND, 0x3302);
  RunWorker();
  for (RefPtr<StateCall>& call : standing) {
    Check(call->CallState() == uint8_t(ExternalDss1Machine::State::Released));
    Check(call->Interceptor() == nullptr);
    call.Reset();
  }
  std::vector<RefPtr<CallRef>> calls;
  RefPtr<FuzzPlci> plci = plcis[0];
  plcis[0].Reset();
  plcis[1].Reset();
  LetGoOfLine(&app, &calls, &plci, line);
  RunWorker();
  Advance(60000);  // the invocations' supervision ends
  Check(Dispatch::LivingCount() == 0);
  link.Reset();
  run.Shut();
  Advance(60000);
  before.CheckAll();
  return 0;
}
