// ctest-labels: boards boards-e1 host
// Line alarms of the simulated E1 line as an application sees them through
// the host: the two lines of a "Velmora Karst 2 NT" joined by a cable come
// into frame alignment (the line-status record of line 0, HLV
// MANUFACTURER_REQ function 23, shows no alarm bit); when the far end sends
// all ones (AIS, set at run time through the host's test-only line control
// file) the trace reads "Blue alarm" while the record shows neither loss of
// signal nor of frame alignment (its byte 1 keeps only those and the remote
// alarm); unplugging shows loss of signal in the record and the trace;
// plugging in again clears them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "morvane/adapter/models.h"
#include "morvane/orlune/tracerecord.h"
#include "platform/capi20app.h"
#include "morvane/system/ioctlnt.h"
#include "tests/adapter/adapter_env.h"
#include "tests/boards/e1_host_call.h"
#include "tests/host/capi_application.h"

namespace morvane::testing {
namespace {

using testing_support::CapiApplication;
using testing_support::CapiMsg;
using testing_support::U16;

constexpr uint32_t kHlv = 0x00564C48;
constexpr uint32_t kKarst2Nt = 0x12340106;
// FRS0 as the record shows it: loss of signal, AIS, loss of frame alignment.
constexpr uint8_t kLos = 0x80;
constexpr uint8_t kAis = 0x40;
constexpr uint8_t kLfa = 0x20;
constexpr uint8_t kRemote = 0x10;

// Line 0 the user side, line 1 the network side; the trace on.
bool ConfigureBoard(platform::Capi20App& admin) {
  const Bytes block =
      Cat({Dword(CFG_CAPI_SERVICE, 1),
           AdapterRec(Crc16Text("Velmora Karst 2 NT"), kNoLocation, kKarst2Nt,
                      {CapiLine({Dword(cfgkey::NTMode, 0)}, 30), CapiLine({Dword(cfgkey::NTMode, 1)}, 30)})});
  return admin.SetConfiguration(block) == platform::STATUS_SUCCESS &&
         admin.SetTraceLevel(1) == platform::STATUS_SUCCESS;
}

// Reads the trace until a text ends in `wanted` (within 20 seconds).
bool WaitForTraceText(platform::Capi20App& admin, const std::string& wanted, std::string* seen) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < giveUp) {
    std::vector<uint8_t> records;
    if (admin.ReadTrace(&records) != platform::STATUS_SUCCESS) return false;
    TraceRecordReader reader(records.data(), records.size());
    TraceRecordView view;
    while (reader.Next(&view)) {
      if ((view.header.type & 0x7FFF) != TRACE_TEXT) continue;
      std::string text(view.payload, view.payload + view.header.length);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      *seen += text + "\n";
      if (text.size() >= wanted.size() && text.compare(text.size() - wanted.size(), wanted.size(), wanted) == 0)
        return true;
    }
    if (records.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The line-status record of controller 1 (16 bytes), empty when no answer
// came within a second.
Bytes LineStatus(CapiApplication& app) {
  static uint16_t number = 1;
  Bytes p;
  Put32(&p, 1);
  Put32(&p, kHlv);
  Put16(&p, 23);
  p.push_back(0);
  Bytes input(4, 0);
  const Bytes message = CapiMsg(app.applId, 0x80FF, number++, p);
  input.insert(input.end(), message.begin(), message.end());
  uint8_t info[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t got = 0;
  if (app.handle->DeviceIoControl(IOCTL_CAPI_PUT_MESSAGE, input.data(), uint32_t(input.size()), info, 4, &got) !=
      platform::STATUS_SUCCESS)
    return {};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < giveUp) {
    const uint32_t zero = 0;
    Bytes out(4096);
    uint32_t length = 0;
    if (app.handle->DeviceIoControl(IOCTL_CAPI_GET_MESSAGE, &zero, 4, out.data(), 4096, &length) ==
            platform::STATUS_SUCCESS &&
        length >= 8 && U16(out.data() + 4) == 0x81FF) {
      const size_t size = U16(out.data());
      // The record is the answer's last 16 bytes; its first says 15 follow.
      if (size >= 16 + 20 && out[size - 16] == 15) return Bytes(out.begin() + ptrdiff_t(size - 16), out.begin() + ptrdiff_t(size));
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// Asks for the record until its FRS0 byte, under `mask`, reads `want`
// (within 20 seconds); the last byte seen.
int WaitForStatus(CapiApplication& app, uint8_t mask, uint8_t want) {
  int last = -1;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < giveUp) {
    const Bytes record = LineStatus(app);
    if (record.size() == 16) {
      last = record[1];
      if ((record[1] & mask) == want) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

// One command for the host's cable control: written aside, then renamed
// into place, and taken by the host within a few milliseconds.
void SetControl(const std::string& path, const std::string& command) {
  { std::ofstream(path + ".new", std::ios::trunc) << command << "\n"; }
  std::rename((path + ".new").c_str(), path.c_str());
}

TEST(E1HostAlarms, AisAndLossOfSignalShowInTheLineStatusRecordAndClear) {
  const std::string scratch = testing_support::ScratchDir();
  WriteSyntheticDspProgram(scratch + "/state");
  const std::string control = scratch + "/line-control";
  testing_support::HostProcess host(
      scratch, {"--root", scratch + "/state", "--board", "Velmora Karst 2 NT", "--cable", "0:0-0:1"},
      {{"MORVANE_CABLE_CONTROL", control}});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  platform::Capi20App admin;
  ASSERT_EQ(admin.OpenSocket(host.Socket()), platform::STATUS_SUCCESS);
  ASSERT_TRUE(ConfigureBoard(admin));
  CapiApplication app(host.Socket());
  ASSERT_EQ(app.status, platform::STATUS_SUCCESS);
  ASSERT_TRUE(app.Register());

  const uint8_t alarms = kLos | kAis | kLfa | kRemote;
  EXPECT_EQ(WaitForStatus(app, alarms, 0) & alarms, 0) << "the line never came into frame alignment";
  std::string trace;
  SetControl(control, "ais 0:1");
  EXPECT_TRUE(WaitForTraceText(admin, ": Blue alarm", &trace)) << trace;
  const Bytes during = LineStatus(app);
  ASSERT_EQ(during.size(), 16u);
  EXPECT_EQ(during[1] & (kLos | kLfa), 0) << int(during[1]);
  SetControl(control, "noais 0:1\npull 0:0");
  EXPECT_TRUE(WaitForTraceText(admin, ": Loss of signal", &trace)) << trace;
  const int los = WaitForStatus(app, kLos, kLos);
  EXPECT_EQ(los & kLos, kLos) << los;
  SetControl(control, "plug 0:0");
  EXPECT_TRUE(WaitForTraceText(admin, ": No alarms", &trace)) << trace;
  EXPECT_EQ(WaitForStatus(app, alarms, 0) & alarms, 0) << "the alarms did not clear";

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  EXPECT_EQ(host.Stderr().find("Memory leaks detected"), std::string::npos) << host.Stderr();
}

}  // namespace
}  // namespace morvane::testing
