// ctest-labels: facility dss1
// Supplementary-service invocations without a call: a stream of FACILITY
// messages with the dummy call reference into a DSS1 line in the user or
// the network role, each element broadcast and its invokes turned into
// indications for a registered CAPI 2.0 application, interleaved with that
// application's FACILITY_RESP of selectors 3 and 0x83 (to the indications
// it got, or to any number) and its network-side requests. Byte 0 picks the
// line; the rest is a script. Whatever comes, nothing crashes or reads past
// what it was given, and once everyone lets go no message target,
// dispatcher, container node or pending answer is left.
#include <cstdint>
#include <vector>

#include "morvane/capi/applic20.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "tests/fuzz/dss1_fuzz_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::dss1fuzz;

const ModelTableRow kRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};
const std::vector<std::vector<testing::Bytes>>& Choices() {
  static const std::vector<std::vector<testing::Bytes>> choices = {
      {},
      {Dword(cfgkey::DChanProt, 9), Dword(cfgkey::QSIGStandard, 1)},
      {Dword(cfgkey::NTMode, 1)},
      {Dword(cfgkey::NTMode, 1), Dword(cfgkey::RejectPDUs, 1)},
  };
  return choices;
}

void Put16(std::vector<uint8_t>* out, uint32_t value) {
  out->push_back(uint8_t(value));
  out->push_back(uint8_t(value >> 8));
}

// FACILITY_REQ or _RESP of the application to the line: header, address,
// selector and the facility parameter as the script gives it.
std::vector<uint8_t> FacilityMessage(Application20* app, uint16_t command, uint16_t number, uint32_t address,
                                     uint16_t selector, const std::vector<uint8_t>& parameter) {
  std::vector<uint8_t> m;
  Put16(&m, 0);
  Put16(&m, app->ApplId());
  Put16(&m, command);
  Put16(&m, number);
  Put16(&m, address);
  Put16(&m, address >> 16);
  Put16(&m, selector);
  m.insert(m.end(), parameter.begin(), parameter.end());
  m[0] = uint8_t(m.size());
  m[1] = uint8_t(m.size() >> 8);
  return m;
}

// The numbers of the FACILITY_INDs fetched so far.
void FetchIndications(Application20* app, std::vector<uint16_t>* numbers) {
  for (int i = 0; i < 64; ++i) {
    const MessageOrInfo got = app->GetMessage();
    if (got.message == nullptr) {
      if (got.info == 0x1006) return;
      continue;
    }
    if (CapiReadU16(got.message + 4) == 0x8280 && numbers->size() < 32)
      numbers->push_back(CapiReadU16(got.message + 6));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dss1fuzz::InstallDss1FuzzDriver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const InUse before;
  Script script(data, size);
  const std::vector<testing::Bytes>& options = Choices()[script.Byte() % Choices().size()];

  RunLine run(kRow, options, 2);
  FuzzLine* const line = run.line.get();
  DispatchDSS1* const dispatcher = UserDispatcher<DispatchDSS1>(line);
  RefPtr<FuzzLink> link = FuzzLinkOf(dispatcher);
  PostMessage(dispatcher, link.get(), MSG_CONNECT_IND, 0);
  Advance(DispatchDSS1::kLinkReadyWaitMs);

  const Register20Result registered = Application20::Register20(nullptr, nullptr, 64, 2, 7, 2048);
  Check(registered.application != nullptr);
  RefPtr<Application20> app(registered.application);
  registered.application->Release();
  app->SetListen(8, line, 0xFFFF, 0, false, 0, 0xFFFF, 0);
  const uint32_t address = line->CapiNumber();
  std::vector<uint16_t> numbers;

  while (script.More()) {
    const uint8_t op = script.Byte();
    switch (op % 5) {
      case 0: {  // FACILITY with the dummy call reference, elements as given
        std::vector<uint8_t> frame{0x08, 0x00, 0x62};
        const std::vector<uint8_t> elements = script.Bytes(script.Byte());
        frame.insert(frame.end(), elements.begin(), elements.end());
        DeliverFrame(dispatcher, link.get(), frame);
        break;
      }
      case 1: {  // one Facility element around the given contents
        const std::vector<uint8_t> contents = script.Bytes(script.Byte());
        std::vector<uint8_t> frame{0x08, 0x00, 0x62, 0x1C, uint8_t(contents.size())};
        frame.insert(frame.end(), contents.begin(), contents.end());
        DeliverFrame(dispatcher, link.get(), frame);
        break;
      }
      case 2: {  // FACILITY_RESP: to an indication it got, or to any number
        const uint8_t pick = script.Byte();
        const uint16_t selector = (pick & 1) ? 0x83 : 3;
        uint16_t number = uint16_t(0x8000 | script.Byte());
        if ((pick & 2) && !numbers.empty()) number = numbers[pick % numbers.size()];
        const std::vector<uint8_t> parameter = script.Bytes(script.Byte());
        app->PutMessage(FacilityMessage(app.get(), 0x8380, number, address, selector, parameter));
        break;
      }
      case 3: {  // a network-side request of selector 0x83
        const std::vector<uint8_t> parameter = script.Bytes(script.Byte());
        app->PutMessage(FacilityMessage(app.get(), 0x8080, 1, address, 0x83, parameter));
        break;
      }
      case 4:
        Advance(uint64_t(script.Byte()) * 20);
        break;
    }
    RunWorker();
    FetchIndications(app.get(), &numbers);
  }

  app->CapiRelease();
  app.Reset();
  PostMessage(dispatcher, link.get(), MSG_DISCONNECT_IND, 0x3302);
  RunWorker();
  line->DropDispatcher();
  line->SetControllerState(0);
  RunWorker();
  Check(Dispatch::LivingCount() == 0);
  link.Reset();
  run.Shut();
  Advance(60000);
  before.CheckAll();
  return 0;
}

}  // namespace morvane
