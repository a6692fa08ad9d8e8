// The driver loaded in-process above the simulated bus: a board found by
// its description gets a test adapter, is started with the resources the
// bus assigned, and reaches its hardware through its OSDevice.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/system/initwdm.h"
#include "morvane/system/usbpipe.h"
#include "platform/bus_sim.h"
#include "platform/clock.h"
#include "platform/irql.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/host_process.h"
#include "tests/support/wide_path.h"

namespace morvane::testing {

// A board as its driver uses the bus: it keeps its resources, connects its
// interrupt while it has a bus, and asks for its deferred call from the
// service routine.
class BusBoard : public TestBoardAdapter {
 public:
  explicit BusBoard(const AdapterContext& context) : RefObject("BusBoard"), TestBoardAdapter(context) {}
  static Adapter* Build(const AdapterContext& context) { return last = new (MORVANE_HERE) BusBoard(context); }
  static inline BusBoard* last = nullptr;

  void SetBusAccess(DeviceBase* bus, const BusResources* resources) override {
    TestBoardAdapter::SetBusAccess(bus, resources);
    if (resources) given = *resources;
  }
  // Service routine: what it saw, and its deferred call.
  uint32_t OnInterrupt() override {
    const platform::KIRQL level = platform::KeGetCurrentIrql();
    if (level <= platform::DISPATCH_LEVEL) return 1;  // the switch-on call of SetState
    isrLevel = level;
    ++interrupts;
    dpcPendingAtIsrEnd = dpcs.load();
    platform::RequestInterruptDpc(&BusBoard::Dpc, this);
    return claim ? 1 : 0;
  }
  static void Dpc(void* context) {
    auto* board = static_cast<BusBoard*>(context);
    board->dpcLevel = platform::KeGetCurrentIrql();
    ++board->dpcs;
  }

  BusResources given;
  bool claim = true;
  std::atomic<int> interrupts{0};
  std::atomic<int> dpcs{0};
  int dpcPendingAtIsrEnd = -1;
  platform::KIRQL isrLevel = 0;
  platform::KIRQL dpcLevel = 0;
};

class BusDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::ScratchDir();
    ASSERT_EQ(platform::RegistryInit(dir_ + "/state", dir_ + "/user"), platform::STATUS_SUCCESS);
    platform::TestClock::Install(10000000);
    bus_ = std::make_unique<platform::sim::SimBus>();
    factories_.Set({kModelRowLoopbackBri}, &BusBoard::Build);
    BusBoard::last = nullptr;
    ASSERT_EQ(DriverEntry(&driver_, path_.get()), platform::STATUS_SUCCESS);
  }
  void TearDown() override {
    for (DEVICE_OBJECT* pdo : started_) Pnp(pdo, platform::IRP_MN_REMOVE_DEVICE, nullptr);
    platform::FlushWorkItems();
    bus_->Settle();
    while (LoadCount() > 0) DriverUnload(&driver_);
    bus_.reset();
    platform::TestClock::Uninstall();
    platform::RegistryShutdown();
  }

  // Adds the board of a physical device object of the bus and starts it.
  // The description names the model; the hardware id carries the ids.
  OSDevice* AddAndStart(DEVICE_OBJECT* pdo, const platform::CM_RESOURCE_LIST& resources,
                        const char* description = "Loopback BRI", const char* hardwareId = "ROOT\\SIMULATED") {
    platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyDeviceDescription, description);
    platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyHardwareID, hardwareId);
    EXPECT_EQ(driver_.DriverExtension->AddDevice(&driver_, pdo), platform::STATUS_SUCCESS);
    if (!pdo->AttachedDevice) return nullptr;
    platform::CM_RESOURCE_LIST list = resources;
    Pnp(pdo, platform::IRP_MN_START_DEVICE, &list);
    started_.push_back(pdo);
    return static_cast<OSDevice*>(FindDriverDevice(pdo->AttachedDevice));
  }
  void Pnp(DEVICE_OBJECT* pdo, uint8_t minor, platform::CM_RESOURCE_LIST* list) {
    if (!pdo->AttachedDevice) return;
    platform::IRP* irp = platform::IoAllocateIrp(pdo->AttachedDevice->StackSize);
    platform::IO_STACK_LOCATION* next = platform::IoGetNextIrpStackLocation(irp);
    next->MajorFunction = platform::IRP_MJ_PNP;
    next->MinorFunction = minor;
    next->Parameters.Others.Argument1 = list;
    next->Parameters.Others.Argument2 = list;
    platform::IoCallDriver(pdo->AttachedDevice, irp);
    platform::FlushWorkItems();
    platform::IoFreeIrp(irp);
  }
  void Remove(DEVICE_OBJECT* pdo) {
    Pnp(pdo, platform::IRP_MN_REMOVE_DEVICE, nullptr);
    std::erase(started_, pdo);
  }

  // Until neither the work items nor the bus have anything left to do at
  // the current frame.
  void Settle() {
    uint64_t before;
    do {
      before = bus_->UrbsCompleted();
      platform::FlushWorkItems();
      bus_->Settle();
      platform::FlushWorkItems();
      WaitForWorker();
    } while (bus_->UrbsCompleted() != before);
  }
  // What a deferred call queued for the driver's worker (a channel's
  // received blocks, say) runs on that thread: on a loaded machine it can
  // still be pending when the bus is quiet. Bounded, so a worker that never
  // idles fails the test's own checks instead of hanging it.
  static void WaitForWorker() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!WorkerIdle() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // Moves the clock in steps of `step` ms, settling after each.
  void Advance(uint64_t ms, uint64_t step = 1) {
    for (uint64_t done = 0; done < ms; done += step) {
      platform::TestClock::AdvanceMs(step);
      Settle();
    }
  }

  std::unique_ptr<platform::sim::SimBus> bus_;

 private:
  std::string dir_;
  testing_support::WidePath path_{"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane"};
  DRIVER_OBJECT driver_;
  ScopedFactories factories_;
  std::vector<DEVICE_OBJECT*> started_;
};

}  // namespace morvane::testing
