// ctest-labels: runtime
// Driver entry and unload in-process: the debug values of the service key,
// the global constructors and ExitFuncs, nested loads, the dispatch routine
// and the concrete driver's values of the device class key.
#include "morvane/orlune/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/inifile.h"
#include "morvane/orlune/trace.h"
#include "platform/registry.h"
#include "tests/platform/platform_test_util.h"
#include "tests/support/host_process.h"
#include "tests/support/wide_path.h"

namespace morvane {
namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::RegType;

constexpr const char* kServicePath = "System\\CurrentControlSet\\Services\\Morvane";
constexpr const char* kClassPath = "System\\CurrentControlSet\\Control\\Class\\VELMORA";
// Exit functions of the runtime itself, of the driver-wide registries and of
// the concrete driver object.
constexpr int kRuntimeExitFuncs = 8;

using testing_support::ScratchDir;
using testing_support::WidePath;

// ---------------------------------------------------------------------------
// A driver whose behaviour the test chooses, and the record of what it saw.

struct Record {
  int constructed = 0;
  int inits = 0;
  int exits = 0;
  bool unloadingInExit = false;
  int extraExitFuncs = 0;
  bool initResult = true;
  bool postInExit = false;
  bool leakInExit = false;
  int delivered = 0;
  bool listenerGone = false;
  bool listenerGoneBeforeExitFuncs = false;
  std::vector<int> exitOrder;
  DRIVER_OBJECT* addDriver = nullptr;
  DEVICE_OBJECT* addPhysical = nullptr;
};
Record g_record;

// A layer that the driver's shut-down tells of the end and lets go of at
// once: only the message holds it then. Each delivery posts the next
// message to itself, as work that keeps posting does.
class ShutDownListener : public MsgTarget {
 public:
  ShutDownListener() : RefObject("ShutDownListener"), MsgTarget(nullptr, 0, 0) {}
  ~ShutDownListener() override {
    g_record.listenerGone = true;
    g_record.listenerGoneBeforeExitFuncs = g_record.exitOrder.empty();
  }
  void MessageProc(Message*) override {
    if (++g_record.delivered < 100000) PostMessage(this, nullptr, MSG_DISCONNECT_IND, 0);
  }
};

class TestDriver : public Driver {
 public:
  bool Init() override {
    ++g_record.inits;
    return g_record.initResult;
  }
  void Exit(DRIVER_OBJECT*) override {
    ++g_record.exits;
    g_record.unloadingInExit = Driver::Unloading();
    if (g_record.postInExit) {
      HoldDriverTask();
      RefPtr<ShutDownListener> listener(new (MORVANE_HERE) ShutDownListener);
      PostMessage(listener.get(), nullptr, MSG_DISCONNECT_IND, 0);
      ReleaseDriverTask();
    }
    if (g_record.leakInExit) (new (MORVANE_HERE) ShutDownListener)->AddRef();
  }
  NTSTATUS AddDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physical) override {
    g_record.addDriver = driverObject;
    g_record.addPhysical = physical;
    return 0x1234;
  }
};

alignas(TestDriver) unsigned char g_testDriverStorage[sizeof(TestDriver)];
TestDriver* g_testDriver = nullptr;

void DestroyTestDriver() {
  g_record.exitOrder.push_back(0);
  g_testDriver->~TestDriver();
  g_testDriver = nullptr;
}
void FirstExtraExit() { g_record.exitOrder.push_back(1); }
void SecondExtraExit() { g_record.exitOrder.push_back(2); }

void ConstructTestDriver() {
  ++g_record.constructed;
  g_testDriver = new (g_testDriverStorage) TestDriver;
  RegisterExitFunc(DestroyTestDriver);
  if (g_record.extraExitFuncs > 0) RegisterExitFunc(FirstExtraExit);
  if (g_record.extraExitFuncs > 1) RegisterExitFunc(SecondExtraExit);
}

// A device object of the driver with its DeviceMap entry.
class TestDevice : public WdmDevice, public HeapObject {
 public:
  TestDevice(DRIVER_OBJECT* driverObject, int* destroyed) : destroyed_(destroyed) {
    deviceObject_.DriverObject = driverObject;
    DeviceMap.Insert(Key(), static_cast<WdmDevice*>(this));
  }
  ~TestDevice() override {
    DeviceMap.Remove(Key());
    ++*destroyed_;
  }
  NTSTATUS Dispatch(IRP* irp) override {
    lastIrp = irp;
    return platform::STATUS_PENDING;
  }
  DEVICE_OBJECT* Object() { return &deviceObject_; }
  uint64_t Key() const { return uint64_t(uintptr_t(&deviceObject_)); }

  IRP* lastIrp = nullptr;

 private:
  DEVICE_OBJECT deviceObject_;
  int* destroyed_;
};

class DriverEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    g_record = Record();
    dir_ = ScratchDir();
    ASSERT_EQ(platform::RegistryInit(dir_ + "/state", dir_ + "/user"), platform::STATUS_SUCCESS);
  }
  void TearDown() override {
    while (LoadCount() > 0) DriverUnload(&driver_);
    SetDriverConstructorForTesting(nullptr);
    SetDebugPrint(true);
    platform::RegistryShutdown();
  }

  void UseTestDriver() { SetDriverConstructorForTesting(ConstructTestDriver); }

  RegistryKey Key(const char* path) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, path, &key), platform::STATUS_SUCCESS);
    return key;
  }
  void SetServiceDword(const char* name, uint32_t value) { Key(kServicePath).SetDword(name, value); }

  NTSTATUS Load(DRIVER_OBJECT* driverObject) { return DriverEntry(driverObject, path_.get()); }

  size_t Logged(const std::string& text) const { return log_.CountContaining(text); }
  bool LeaksReported() const { return Logged("Memory leaks detected") != 0; }

  std::string dir_;
  WidePath path_{"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane"};
  DRIVER_OBJECT driver_;
  platform::testing::LogCapture log_;
};

TEST_F(DriverEntryTest, FirstLoadRunsStartUpAndUnloadTearsDown) {
  SetServiceDword("HeapDebug", 3);
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  EXPECT_EQ(LoadCount(), 1);
  EXPECT_EQ(HeapDebugValue(), 3u);
  EXPECT_EQ(Logged("MORVANE Calling global constructors (heapDbg=3)"), 1u);
  EXPECT_EQ(Logged("MORVANE Finished global constructors (9)"), 1u);
  EXPECT_EQ(Logged("MORVANE   Registry = \\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane"), 1u);
  EXPECT_EQ(Logged("MORVANE   OSMajor = "), 1u);
  EXPECT_EQ(TheDriverObject(), &driver_);
  EXPECT_EQ(NarrowRegistryName(RegistryPath()), "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane");

  // The routines: the 14 major functions and nothing else.
  const std::vector<int> served = {0, 2, 3, 4, 5, 6, 9, 14, 15, 16, 18, 22, 23, 27};
  for (int major = 0; major <= platform::IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    const bool expected = std::find(served.begin(), served.end(), major) != served.end();
    EXPECT_EQ(driver_.MajorFunction[major] == DispatchIrp, expected) << "major " << major;
  }
  EXPECT_EQ(driver_.DriverUnload, DriverUnload);
  EXPECT_EQ(driver_.DriverExtension->AddDevice, DriverAddDevice);

  DriverUnload(&driver_);
  EXPECT_EQ(LoadCount(), 0);
  EXPECT_EQ(Logged("MORVANE DriverUnload"), 1u);
  EXPECT_EQ(Logged("MORVANE Calling global destructors"), 1u);
  EXPECT_EQ(Logged("MORVANE Finished global destructors"), 1u);
  EXPECT_EQ(Logged("LocalHeap: Size"), 1u);  // the report ran ...
  EXPECT_FALSE(LeaksReported());              // ... and found nothing
}

// What the driver's shut-down leaves posted runs before the exit functions
// hold the driver task and stop the worker; what still keeps posting after
// a bounded number of passes is freed. Either way the objects that only
// messages held are gone before the heap's leak report.
TEST_F(DriverEntryTest, UnloadDeliversOrFreesWhatTheShutDownLeftPosted) {
  UseTestDriver();
  g_record.postInExit = true;
  SetServiceDword("HeapDebug", 1);
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  DriverUnload(&driver_);
  EXPECT_GE(g_record.delivered, 1);
  EXPECT_TRUE(g_record.listenerGone);
  EXPECT_TRUE(g_record.listenerGoneBeforeExitFuncs);
  EXPECT_EQ(Logged("still in use"), 0u);
  EXPECT_FALSE(LeaksReported());
}

// A target nobody released is a leak the heap's report lists; the map of
// live targets is emptied all the same inside the unload, and names it.
TEST_F(DriverEntryTest, UnloadNamesAndForgetsATargetStillAlive) {
  UseTestDriver();
  g_record.leakInExit = true;
  SetServiceDword("HeapDebug", 1);
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  DriverUnload(&driver_);
  EXPECT_EQ(Logged("MORVANE ShutDownListener ("), 1u);
  EXPECT_EQ(Logged(") still alive at unload"), 1u);
  EXPECT_EQ(MsgTarget::LiveTargets(), 0);
  EXPECT_EQ(Logged("still in use"), 0u);
  EXPECT_TRUE(LeaksReported());
}

// "EnableDebugTrace" decides whether type-6 texts also reach the kernel
// debugger; they are kept in the trace ring either way.
struct DebugTraceCase {
  const char* name;
  RegType type;
  std::vector<uint8_t> data;  // empty: no value
  bool reachesDebugger;
};

class DebugTraceTest : public DriverEntryTest, public testing::WithParamInterface<DebugTraceCase> {};

TEST_P(DebugTraceTest, ChoosesTheDebuggerCopy) {
  const DebugTraceCase& c = GetParam();
  if (!c.data.empty()) Key(kServicePath).SetValue("EnableDebugTrace", c.type, c.data.data(), uint32_t(c.data.size()));
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  EXPECT_EQ(Logged("Calling global constructors") != 0, c.reachesDebugger);
  Trace(TRACE_TEXT, "a line of the test");
  EXPECT_EQ(Logged("a line of the test") != 0, c.reachesDebugger);

  std::vector<char> ring(kTraceFirstChunkSize);
  const size_t n = TraceRing::Read(ring.data(), ring.size());
  EXPECT_NE(std::string(ring.data(), n).find("Calling global constructors (heapDbg=0)"), std::string::npos);
  DriverUnload(&driver_);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DebugTraceTest,
    testing::Values(DebugTraceCase{"Missing", RegType::Dword, {}, true},
                    DebugTraceCase{"Zero", RegType::Dword, {0, 0, 0, 0}, false},
                    DebugTraceCase{"One", RegType::Dword, {1, 0, 0, 0}, true},
                    DebugTraceCase{"HighBitsOnly", RegType::Dword, {0, 0, 0, 0x80}, true},
                    DebugTraceCase{"ZeroAsBinary", RegType::Binary, {0, 0, 0, 0, 9}, false},
                    DebugTraceCase{"TooShortForAWord", RegType::Binary, {0, 0}, true},
                    DebugTraceCase{"LongerThanThePartialRead", RegType::Binary, std::vector<uint8_t>(53, 0), true}),
    [](const testing::TestParamInfo<DebugTraceCase>& info) { return std::string(info.param.name); });

TEST_F(DriverEntryTest, FinishedConstructorsCountsExitFunctionsAndUnloadRunsThemMostRecentFirst) {
  UseTestDriver();
  g_record.extraExitFuncs = 2;
  SetServiceDword("HeapDebug", 1);
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  // One constructor for the driver object registered three exit functions.
  EXPECT_EQ(g_record.constructed, 1);
  EXPECT_EQ(Logged("Finished global constructors (" + std::to_string(kRuntimeExitFuncs + 3) + ")"), 1u);
  EXPECT_EQ(g_record.inits, 1);

  DriverUnload(&driver_);
  EXPECT_EQ(g_record.exits, 1);
  EXPECT_TRUE(g_record.unloadingInExit);
  EXPECT_EQ(g_record.exitOrder, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(Driver::Instance(), nullptr);
  EXPECT_FALSE(LeaksReported());
}

TEST_F(DriverEntryTest, SecondEntryOnlyInstallsRoutinesAndItsUnloadOnlyDestroysItsDevices) {
  UseTestDriver();
  SetServiceDword("HeapDebug", 3);
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  DRIVER_OBJECT second;
  ASSERT_EQ(Load(&second), platform::STATUS_SUCCESS);
  EXPECT_EQ(LoadCount(), 2);
  EXPECT_EQ(g_record.constructed, 1);
  EXPECT_EQ(g_record.inits, 1);
  EXPECT_EQ(Logged("Calling global constructors"), 1u);
  EXPECT_EQ(second.MajorFunction[platform::IRP_MJ_DEVICE_CONTROL], DispatchIrp);
  EXPECT_EQ(second.DriverUnload, DriverUnload);
  EXPECT_EQ(TheDriverObject(), &driver_);

  int firstDestroyed = 0;
  int secondDestroyed = 0;
  new (MORVANE_HERE) TestDevice(&driver_, &firstDestroyed);
  new (MORVANE_HERE) TestDevice(&second, &secondDestroyed);
  new (MORVANE_HERE) TestDevice(&driver_, &firstDestroyed);
  new (MORVANE_HERE) TestDevice(&second, &secondDestroyed);

  DriverUnload(&second);
  EXPECT_EQ(secondDestroyed, 2);
  EXPECT_EQ(firstDestroyed, 0);
  EXPECT_EQ(DeviceMap.Count(), 2);
  EXPECT_EQ(LoadCount(), 1);
  EXPECT_EQ(g_record.exits, 0);
  EXPECT_EQ(Logged("Calling global destructors"), 0u);

  DriverUnload(&driver_);
  EXPECT_EQ(firstDestroyed, 2);
  EXPECT_TRUE(DeviceMap.IsEmpty());
  EXPECT_EQ(g_record.exits, 1);
  EXPECT_EQ(Logged("Finished global destructors"), 1u);
  EXPECT_FALSE(LeaksReported());
}

TEST_F(DriverEntryTest, FailingOnDriverEntryUnloadsEverythingAndInstallsNothing) {
  UseTestDriver();
  g_record.initResult = false;
  g_record.extraExitFuncs = 1;
  SetServiceDword("HeapDebug", 3);
  EXPECT_EQ(Load(&driver_), platform::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Logged("MORVANE OnDriverEntry returned C000009A"), 1u);
  EXPECT_EQ(LoadCount(), 0);
  EXPECT_EQ(g_record.exits, 1);
  EXPECT_EQ(g_record.exitOrder, (std::vector<int>{1, 0}));
  EXPECT_EQ(Logged("Finished global destructors"), 1u);
  EXPECT_FALSE(LeaksReported());
  EXPECT_EQ(driver_.DriverUnload, nullptr);
  EXPECT_EQ(driver_.DriverExtension->AddDevice, nullptr);
  for (auto routine : driver_.MajorFunction) EXPECT_EQ(routine, nullptr);

  // Nothing of the failed start is left over: the next load starts afresh.
  g_record.initResult = true;
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  EXPECT_EQ(g_record.constructed, 2);
  EXPECT_EQ(Logged("Calling global constructors"), 2u);
  DriverUnload(&driver_);
  EXPECT_FALSE(LeaksReported());
}

TEST_F(DriverEntryTest, ExitFuncsHold128AndRefuseThe129th) {
  static int runs;
  runs = 0;
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  const int free = kExitFuncSlots - (kRuntimeExitFuncs + 1);
  for (int i = 0; i < free; ++i) ASSERT_EQ(RegisterExitFunc([] { ++runs; }), 0) << i;
  EXPECT_EQ(Logged("Oops, ExitFuncs too small"), 0u);
  EXPECT_EQ(RegisterExitFunc([] { runs += 1000; }), -1);
  EXPECT_EQ(Logged("MORVANE Oops, ExitFuncs too small"), 1u);

  DriverUnload(&driver_);
  EXPECT_EQ(runs, free);
}

struct CompletionRecord {
  int calls = 0;
  NTSTATUS status = 0;
};

void RecordCompletion(IRP* irp, void* context) {
  auto* record = static_cast<CompletionRecord*>(context);
  ++record->calls;
  record->status = irp->IoStatus.Status;
}

TEST_F(DriverEntryTest, DispatchIrpPassesKnownDevicesOnAndCompletesOthersAsTheyCame) {
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  int destroyed = 0;
  auto* device = new (MORVANE_HERE) TestDevice(&driver_, &destroyed);

  struct Case {
    uint8_t major;
    NTSTATUS incoming;
  };
  for (const Case& c : {Case{platform::IRP_MJ_CREATE, platform::STATUS_SUCCESS},
                        Case{platform::IRP_MJ_DEVICE_CONTROL, platform::STATUS_INVALID_DEVICE_REQUEST},
                        Case{platform::IRP_MJ_POWER, platform::STATUS_NOT_IMPLEMENTED},
                        Case{platform::IRP_MJ_PNP, platform::STATUS_PENDING}}) {
    SCOPED_TRACE(int(c.major));
    CompletionRecord completion;
    IRP irp;
    irp.IoStatus.Status = c.incoming;
    irp.Stack.MajorFunction = c.major;
    irp.CompletionRoutine = RecordCompletion;
    irp.CompletionContext = &completion;
    DEVICE_OBJECT stranger;
    stranger.DriverObject = &driver_;
    EXPECT_EQ(driver_.MajorFunction[c.major](&stranger, &irp), c.incoming);
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.status, c.incoming);

    // The driver's own device gets the request and owns it from then on.
    CompletionRecord owned;
    IRP mine;
    mine.Stack.MajorFunction = c.major;
    mine.CompletionRoutine = RecordCompletion;
    mine.CompletionContext = &owned;
    EXPECT_EQ(DispatchIrp(device->Object(), &mine), platform::STATUS_PENDING);
    EXPECT_EQ(device->lastIrp, &mine);
    EXPECT_EQ(owned.calls, 0);
  }

  DriverUnload(&driver_);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(DriverEntryTest, AddDeviceRoutineReachesTheDriver) {
  UseTestDriver();
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  DEVICE_OBJECT physical;
  EXPECT_EQ(driver_.DriverExtension->AddDevice(&driver_, &physical), 0x1234);
  EXPECT_EQ(g_record.addDriver, &driver_);
  EXPECT_EQ(g_record.addPhysical, &physical);
  DriverUnload(&driver_);
}

// ---------------------------------------------------------------------------
// The concrete driver's values of the device class key.

struct ClassKeyCase {
  const char* name;
  const char* multiUsb;         // null: no value
  const char* conformanceTest;  // null: no value
  uint32_t blockSize;           // 0: no "Configuration" value
  uint32_t expectedMultiUsb;
  uint32_t expectedConformance;
  bool keepsStoredBlock;
};

class ClassKeyTest : public DriverEntryTest, public testing::WithParamInterface<ClassKeyCase> {};

// A configuration block of exactly `size` bytes: both global service flags
// and, to fill it up, one record of a tag the driver skips, with a pattern
// that shows whether the block was kept as stored. Sizes below 16 give
// bytes that are no valid block.
std::vector<uint8_t> MakeBlock(uint32_t size) {
  std::vector<uint8_t> block(size);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 1);
  if (size < 16 || (size > 16 && size < 20)) return block;
  const uint8_t flags[16] = {11, 0, 8, 0, 1, 0, 0, 0, 12, 0, 8, 0, 1, 0, 0, 0};
  std::copy(flags, flags + 16, block.begin());
  if (size > 16) {
    const uint32_t filler = size - 16;
    block[16] = 99;  // no tag of the block format
    block[17] = 0;
    block[18] = uint8_t(filler);
    block[19] = uint8_t(filler >> 8);
  }
  return block;
}

TEST_P(ClassKeyTest, InitReadsAndKeepsTheValues) {
  const ClassKeyCase& c = GetParam();
  SetServiceDword("HeapDebug", 3);
  const std::vector<uint8_t> block = MakeBlock(c.blockSize);
  {
    RegistryKey key = Key(kClassPath);
    if (c.multiUsb) key.SetString("MultiUSB", c.multiUsb);
    if (c.conformanceTest) key.SetString("ConformanceTest", c.conformanceTest);
    if (c.blockSize) key.SetValue("Configuration", RegType::Binary, block.data(), c.blockSize);
  }
  ConformanceTest = 77;
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  auto* driver = dynamic_cast<MorvaneDriver*>(Driver::Instance());
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->MultiUsb(), c.expectedMultiUsb);
  EXPECT_EQ(ConformanceTest, c.expectedConformance);
  const std::vector<uint8_t> kept(driver->ConfigurationBlock(),
                                  driver->ConfigurationBlock() + driver->ConfigurationLength());
  if (c.keepsStoredBlock) {
    EXPECT_EQ(kept, block);
  } else {
    EXPECT_EQ(kept, (std::vector<uint8_t>{11, 0, 8, 0, 1, 0, 0, 0, 12, 0, 8, 0, 1, 0, 0, 0}));
  }
  DriverUnload(&driver_);
  EXPECT_FALSE(LeaksReported());
}

INSTANTIATE_TEST_SUITE_P(
    Values, ClassKeyTest,
    // Applying a block leaves the test flag at 0 or 1; a stored block that
    // is no valid block (too large, or bytes that are no records) is
    // refused for the default block.
    testing::Values(ClassKeyCase{"NothingStored", nullptr, nullptr, 0, 0, 0, false},
                    ClassKeyCase{"StoredBlock", "1", "1", 20, 1, 1, true},
                    ClassKeyCase{"LargestBlock", "0", "3x", 32768, 0, 1, true},
                    ClassKeyCase{"OversizedBlockRefused", "2", "", 32769, 2, 0, false},
                    ClassKeyCase{"MalformedBlockRefused", nullptr, "0", 1, 0, 0, false}),
    [](const testing::TestParamInfo<ClassKeyCase>& info) { return std::string(info.param.name); });

TEST_F(DriverEntryTest, InitCreatesAMissingClassKey) {
  ASSERT_EQ(Load(&driver_), platform::STATUS_SUCCESS);
  RegistryKey key;
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, kClassPath, &key), platform::STATUS_SUCCESS);
  DriverUnload(&driver_);
}

}  // namespace
}  // namespace morvane
