// ctest-labels: facility capi
// Arbitrary FACILITY_REQ of selector 3 into a CAPI 2.0 application on a
// DSS1 line with a dispatcher (ETSI, or QSIG in either operation coding),
// mixed with arbitrary answers of the network in FACILITY with the dummy
// call reference and with time passing. Every request gets exactly one
// FACILITY_CONF with its number; every invocation ends within its second;
// at the end nothing is left: no pending invocation, no call, no target, no
// map or queue node.
//
// The script: byte 0 picks the line; then operations of one byte each,
// followed by their bytes:
//   0 a FACILITY_REQ: address choice, function, n, then n bytes of the
//     service parameter (the facility parameter is {function, (them)})
//   1 the same with n bytes as the whole facility parameter
//   2 a FACILITY from the network: n, then n bytes of elements
//   3 a return result, error or reject for the newest invoke: kind, n, then
//     n bytes behind the invoke id
//   4 time passes: byte * 20 ms
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvane/capi/applic20.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/signalling/extdss1.h"
#include "morvane/signalling/faccodec.h"
#include "tests/fuzz/dss1_fuzz_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::dss1fuzz;

const ModelTableRow kRow{nullptr, 0x1111, 0, MODEL_BUS_VIRTUAL, 0, 0x0003, 0x81, 1, 2};

const std::vector<std::vector<testing::Bytes>>& FacLineOptions() {
  static const std::vector<std::vector<testing::Bytes>> choices = {
      {},
      {Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 1)},
      {Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 1), Dword(cfgkey::QSIGStandard, 1)},
  };
  return choices;
}

void PutWord(std::vector<uint8_t>* b, uint32_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}

void PutStruct(std::vector<uint8_t>* b, const std::vector<uint8_t>& contents) {
  if (contents.size() < 255) {
    b->push_back(uint8_t(contents.size()));
  } else {
    b->push_back(0xFF);
    PutWord(b, uint32_t(contents.size()));
  }
  b->insert(b->end(), contents.begin(), contents.end());
}

// A FACILITY_REQ of selector 3 with the facility parameter's contents.
std::vector<uint8_t> FacilityRequest(uint16_t applId, uint16_t number, uint32_t address,
                                     const std::vector<uint8_t>& parameter) {
  std::vector<uint8_t> params;
  PutWord(&params, address);
  PutWord(&params, address >> 16);
  PutWord(&params, 3);
  PutStruct(&params, parameter);
  std::vector<uint8_t> m;
  PutWord(&m, uint32_t(params.size() + 8));
  PutWord(&m, applId);
  PutWord(&m, 0x8080);
  PutWord(&m, number);
  m.insert(m.end(), params.begin(), params.end());
  return m;
}

// Reads what the application queued: counts the FACILITY_CONFs and checks
// each answers a request that is still unanswered.
void Drain(Application20* app, std::vector<uint16_t>* unanswered) {
  for (;;) {
    const MessageOrInfo got = app->GetMessage();
    if (!got.message) {
      Check(got.info == 0x1104 || got.info == 0x1105);
      if (got.info == 0x1104) return;
      continue;
    }
    const uint8_t* m = got.message;
    const uint16_t length = uint16_t(m[0] | m[1] << 8);
    Check(length >= 12);
    Check(uint16_t(m[2] | m[3] << 8) == app->ApplId());
    const uint16_t command = uint16_t(m[4] | m[5] << 8);
    if (command != 0x8180) continue;
    const uint16_t number = uint16_t(m[6] | m[7] << 8);
    bool found = false;
    for (auto it = unanswered->begin(); it != unanswered->end(); ++it) {
      if (*it != number) continue;
      unanswered->erase(it);
      found = true;
      break;
    }
    Check(found);  // answered once, never twice
  }
}

// The newest invoke id the dispatcher holds, or -1.
int NewestInvoke(DispatchDSS1* dispatcher, int last) {
  for (int id = last; id >= 0; --id)
    if (dispatcher->PendingInvoke(uint16_t(id))) return id;
  for (int id = int(DispatchDSS1::kInvokeSlots) - 1; id > last; --id)
    if (dispatcher->PendingInvoke(uint16_t(id))) return id;
  return -1;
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
  const dss1fuzz::InUse before;
  dss1fuzz::Script script(data, size);
  const auto& options = FacLineOptions()[script.Byte() % FacLineOptions().size()];
  SetInvokeIdCounter(0);

  dss1fuzz::RunLine run(kRow, options, 2);
  dss1fuzz::FuzzLine* const line = run.line.get();
  DispatchDSS1* const dispatcher = dss1fuzz::UserDispatcher<DispatchDSS1>(line);
  RefPtr<DispatchDSS1> holdDispatcher(dispatcher);
  RefPtr<dss1fuzz::FuzzLink> link = dss1fuzz::FuzzLinkOf(dispatcher);
  PostMessage(dispatcher, link.get(), MSG_CONNECT_IND, 0);
  dss1fuzz::RunWorker();

  const Register20Result r = Application20::Register20(nullptr, nullptr, 1024, 2, 7, 256);
  dss1fuzz::Check(r.application != nullptr);
  Application20* app = r.application;
  std::vector<uint16_t> unanswered;
  uint16_t number = 0;
  // Every result wanted, so the result handlers run.
  {
    std::vector<uint8_t> parameter = {1, 0};
    PutStruct(&parameter, {0xFF, 0xFF, 0, 0});
    unanswered.push_back(++number);
    dss1fuzz::Check(app->PutMessage(FacilityRequest(app->ApplId(), number, 1, parameter)) == 0);
  }

  int lastInvoke = 0;
  while (script.More()) {
    const uint8_t op = script.Byte();
    switch (op % 5) {
      case 0:
      case 1: {
        const uint8_t choice = script.Byte();
        const uint32_t address = choice % 4 == 0 ? 0 : choice % 4 == 1 ? 1 : choice % 4 == 2 ? 0x81 : choice;
        std::vector<uint8_t> parameter;
        if (op % 5 == 0) {
          const uint8_t function = script.Byte();
          PutWord(&parameter, function % 24);
          PutStruct(&parameter, script.Bytes(script.Byte()));
        } else {
          parameter = script.Bytes(script.Byte());
        }
        unanswered.push_back(++number);
        dss1fuzz::Check(app->PutMessage(FacilityRequest(app->ApplId(), number, address, parameter)) == 0);
        break;
      }
      case 2: {
        std::vector<uint8_t> frame = {0x08, 0x00, 0x62};
        const std::vector<uint8_t> elements = script.Bytes(script.Byte());
        frame.insert(frame.end(), elements.begin(), elements.end());
        dispatcher->ReceiveFrame(frame.data(), frame.size());
        break;
      }
      case 3: {
        lastInvoke = NewestInvoke(dispatcher, lastInvoke);
        const uint8_t kind = script.Byte();
        const std::vector<uint8_t> tail = script.Bytes(script.Byte() % 100);
        std::vector<uint8_t> component = {uint8_t(0xA2 + kind % 3), uint8_t(3 + tail.size()), 0x02, 0x01,
                                          uint8_t(lastInvoke < 0 ? 0 : lastInvoke)};
        component.insert(component.end(), tail.begin(), tail.end());
        std::vector<uint8_t> frame = {0x08, 0x00, 0x62, 0x1C, uint8_t(component.size() + 1), 0x91};
        frame.insert(frame.end(), component.begin(), component.end());
        dispatcher->ReceiveFrame(frame.data(), frame.size());
        break;
      }
      case 4:
        dss1fuzz::Advance(uint64_t(script.Byte()) * 20);
        break;
    }
    dss1fuzz::RunWorker();
    Drain(app, &unanswered);
  }
  dss1fuzz::Check(unanswered.empty());

  // Every invocation ends within its second; the dummy calls of QSIG
  // message waiting end with the link.
  dss1fuzz::Advance(DispatchDSS1::kInvokeSupervisionMs);
  dss1fuzz::Check(dispatcher->PendingInvokeCount() == 0);
  dss1fuzz::Check(!dispatcher->InvokeTimerRunning());
  Drain(app, &unanswered);
  PostMessage(dispatcher, link.get(), MSG_DISCONNECT_IND, 0x3302);
  dss1fuzz::RunWorker();
  dss1fuzz::Advance(60000);
  dss1fuzz::Check(dispatcher->CallCount() == 0);
  app->CapiRelease();
  app->Release();
  holdDispatcher.Reset();
  line->DropDispatcher();
  line->SetControllerState(0);
  dss1fuzz::RunWorker();
  dss1fuzz::Check(Dispatch::LivingCount() == 0);
  link.Reset();
  run.Shut();
  dss1fuzz::Advance(60000);
  before.CheckAll();
  return 0;
}
