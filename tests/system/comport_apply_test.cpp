// ctest-labels: comport device
// The virtual COM ports follow the configuration: the driver builds one for
// every top-level port record at its start and rebuilds them at every
// apply; a port removed by an apply while a program has it open hangs up
// and completes the program's requests.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "morvane/system/initwdm.h"
#include "morvane/system/ntport.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/support/wide_path.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using platform::Hive;
using platform::RegistryKey;

// Load stores its block under this key before it calls DriverEntry, so the ports are already
// configured when the driver starts.
constexpr const char* kClassPath = "System\\CurrentControlSet\\Control\\Class\\VELMORA";

// The name is stored counted, not terminated: one length byte, then the characters. "ModemA"
// becomes 6 followed by six letters. The count is cast to a single byte, so keep names to 255
// characters at most.
Bytes PortRecord(uint32_t port, const std::string& name) {
  Bytes text{static_cast<uint8_t>(name.size())};
  text.insert(text.end(), name.begin(), name.end());
  return Container(CFG_COMPORT, {Record(cfgkey::Name, text), Dword(cfgkey::Port, port)});
}

class ComPortApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::ScratchDir();
    ASSERT_EQ(platform::RegistryInit(dir_ + "/state", dir_ + "/user"), platform::STATUS_SUCCESS);
    platform::TestClock::Install(10000000);
  }
  void TearDown() override {
    // Queued work runs out first, so that no work item is left to touch ports which the unload
    // below takes down. The unload is repeated until the load count is zero, as DriverUnload
    // counts loads.
    platform::FlushWorkItems();
    while (LoadCount() > 0) DriverUnload(&driver_);
    EXPECT_EQ(ComPortCount(), 0u) << "unloading takes the ports down";
    platform::TestClock::Uninstall();
    platform::RegistryShutdown();
  }
  void Load(const Bytes& block) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, kClassPath, &key), platform::STATUS_SUCCESS);
    // The value has to be in the registry before DriverEntry runs; a block stored later would only
    // take effect through SetConfiguration.
    key.SetValue("Configuration", platform::RegType::Binary, block.data(), uint32_t(block.size()));
    ASSERT_EQ(DriverEntry(&driver_, path_.get()), platform::STATUS_SUCCESS);
  }
  // Gives two different texts on failure, "(no key)" and "(none)", so a failed expectation shows
  // whether the whole map or just this device's entry is absent.
  static std::string SerialComm(const char* deviceName) {
    RegistryKey key;
    if (RegistryKey::Open(Hive::LocalMachine, "HARDWARE\\DEVICEMAP\\SERIALCOMM", &key) != platform::STATUS_SUCCESS)
      return "(no key)";
    char value[32] = {};
    platform::RegType type;
    uint32_t length = 0;
    if (key.QueryValue(deviceName, &type, value, sizeof value, &length) != platform::STATUS_SUCCESS) return "(none)";
    // Built from the returned length, so a terminator stored in the value stays in the string and
    // takes part in the comparison.
    return std::string(value, length);
  }
  // Closes the file again at once, so the probe leaves no open handle that would turn a later
  // apply into the open-port case.
  static bool Opens(const char* link) {
    platform::FILE_OBJECT* file = nullptr;
    if (platform::IoOpenDevice(link, &file) != platform::STATUS_SUCCESS) return false;
    platform::IoCloseFileObject(file);
    return true;
  }

  std::string dir_;
  testing_support::WidePath path_{"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane"};
  DRIVER_OBJECT driver_;
};

TEST_F(ComPortApplyTest, PortsAreBuiltAtStartAndRebuiltAtEveryApply) {
  // Port 0 names no device; a second record for port 3 is not built twice.
  Load(Cat({PortRecord(3, "ModemA"), PortRecord(0, "Nobody"), PortRecord(3, "Again"), PortRecord(7, "ModemB")}));
  EXPECT_EQ(ComPortCount(), 2u);
  ASSERT_NE(FindComPort(3), nullptr);
  // The device number is one below the port number, while the link keeps the port number: port 3
  // is CapiPort2 behind COM3, and port 7 is CapiPort6.
  EXPECT_EQ(FindComPort(3)->DeviceObject()->Header.Name, "\\Device\\CapiPort2");
  EXPECT_TRUE(Opens("\\DosDevices\\COM3"));
  // Five characters: the four letters and the terminating null that the map entry includes.
  EXPECT_EQ(SerialComm("\\Device\\CapiPort2"), std::string("COM3", 5));
  EXPECT_EQ(SerialComm("\\Device\\CapiPort6"), std::string("COM7", 5));

  // The new block names neither 3 nor 7, so both old ports must go and one new port must come: the
  // count falls from 2 to 1.
  const Bytes next = PortRecord(5, "ModemC");
  TheMorvaneDriver()->SetConfiguration(next.data(), uint32_t(next.size()));
  EXPECT_EQ(ComPortCount(), 1u);
  EXPECT_FALSE(Opens("\\DosDevices\\COM3"));
  EXPECT_EQ(SerialComm("\\Device\\CapiPort2"), "(none)");
  EXPECT_TRUE(Opens("\\DosDevices\\COM5"));
  EXPECT_EQ(SerialComm("\\Device\\CapiPort4"), std::string("COM5", 5));
}

// The completion routine may run on another thread than the one polling, hence the atomic counter.
// It counts instead of setting a flag so that a request completed twice is noticed.
struct Done {
  std::atomic<int> calls{0};
  platform::NTSTATUS status = 0;
};
void RecordDone(platform::IRP* irp, void* context) {
  auto* done = static_cast<Done*>(context);
  // The status is written before the counter rises, so a thread that has seen the count at 1 also
  // reads the right status.
  done->status = irp->IoStatus.Status;
  done->calls.fetch_add(1);
}

TEST_F(ComPortApplyTest, AnApplyRemovingAnOpenPortCompletesItsRequests) {
  Load(PortRecord(2, "Modem"));
  // With each major function pointing at DispatchIrp, the create, read and control requests below
  // enter the driver by the same routine.
  for (auto& dispatch : driver_.MajorFunction) dispatch = DispatchIrp;
  platform::FILE_OBJECT* file = nullptr;
  ASSERT_EQ(platform::IoOpenDevice("\\DosDevices\\COM2", &file), platform::STATUS_SUCCESS);
  std::vector<platform::IRP*> irps;
  Done create, read, wait;
  // Sends one request on the open file and keeps its IRP for the end of the test. The read and the
  // wait stay pending after this returns, so their Done records and output buffers must outlive
  // them and must not be shared or resized meanwhile.
  const auto send = [&](uint8_t major, uint32_t code, const void* input, uint32_t inputLength, uint32_t outputLength,
                        Done* done, std::vector<uint8_t>* output) {
    output->assign(outputLength, 0);
    platform::IRP* irp =
        platform::IoBuildHandleRequest(file, major, code, input, inputLength, output->data(), outputLength);
    // Set before the call, because the request may complete before IoCallHandleDevice returns.
    irp->CompletionRoutine = RecordDone;
    irp->CompletionContext = done;
    platform::IoCallHandleDevice(file, irp);
    irps.push_back(irp);
    platform::FlushWorkItems();
  };
  std::vector<uint8_t> none, readBuffer, waitBuffer, maskBuffer;
  send(platform::IRP_MJ_CREATE, 0, nullptr, 0, 0, &create, &none);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return create.calls.load() == 1; }));
  EXPECT_EQ(create.status, platform::STATUS_SUCCESS);
  send(platform::IRP_MJ_READ, 0, nullptr, 0, 100, &read, &readBuffer);  // time-outs 0: waits for its bytes
  const uint32_t mask = SERIAL_EV_RLSD;
  Done maskDone;
  // The mask goes first so that the wait has an event to wait for. The test causes no change of
  // that signal, so only the apply can end the wait.
  send(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, 0, &maskDone, &maskBuffer);
  send(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4, &wait, &waitBuffer);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return maskDone.calls.load() == 1; }));
  // Both requests must still be pending here; otherwise their completion further down would say
  // nothing about the apply.
  EXPECT_EQ(read.calls.load(), 0);
  EXPECT_EQ(wait.calls.load(), 0);

  // The block is not empty in spite of its name: it holds port 9. What counts is that port 2 is
  // absent from it.
  const Bytes empty = PortRecord(9, "Other");
  TheMorvaneDriver()->SetConfiguration(empty.data(), uint32_t(empty.size()));
  platform::FlushWorkItems();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return read.calls.load() == 1 && wait.calls.load() == 1; }));
  // Repeated after the wait so that a failure reports the actual count of each request.
  EXPECT_EQ(read.calls.load(), 1);
  EXPECT_EQ(read.status, platform::STATUS_CANCELLED);
  EXPECT_EQ(wait.calls.load(), 1);
  EXPECT_EQ(wait.status, platform::STATUS_CANCELLED);
  EXPECT_EQ(FindComPort(2), nullptr);
  // The program's handle outlives its port and is closed only now; the IRPs are freed last, after
  // their completions have been awaited.
  platform::IoCloseFileObject(file);
  for (platform::IRP* irp : irps) platform::IoFreeIrp(irp);
}

}  // namespace
}  // namespace morvane
