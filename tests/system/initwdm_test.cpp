// ctest-labels: device mainroad
// The concrete driver in-process: the stored or default block applied at
// start, a new block stored and applied, the CAPI controllers published,
// the enumerator found by its hardware id with its control device, boards
// by their description, and the WAN children confirmed, reported missing
// and named as the plug-and-play manager sees them.
#include "morvane/system/initwdm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/event.h"
#include "morvane/system/ioctlnt.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/host_process.h"
#include "tests/support/wide_path.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using platform::Hive;
using platform::RegistryKey;

// The driver's class key: the tests put the stored block and the device name here before a load,
// and read back here what the driver stored.
constexpr const char* kClassPath = "System\\CurrentControlSet\\Control\\Class\\VELMORA";

using testing_support::ScratchDir;
using testing_support::WidePath;

// The line carries both services with the same channel count, so it is published as a CAPI
// controller and also gets a WAN child. A CapiLine gives the controller without the child.
Bytes RasLine(uint32_t channels) {
  return Record(CFG_LINE, Cat({Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, channels)}),
                               Container(CFG_RAS_SERVICE, {Dword(cfgkey::Channels, channels)})}));
}

// Taken from the model table, so the tests keep matching if the code in that row changes.
uint16_t LoopbackCode() { return ModelTable[kModelRowLoopbackBri].modelCode; }

class InitWdmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir();
    ASSERT_EQ(platform::RegistryInit(dir_ + "/state", dir_ + "/user"), platform::STATUS_SUCCESS);
    platform::TestClock::Install(10000000);
  }
  void TearDown() override {
    // The order matters: pending work finishes, the driver unloads and gives up its devices, and
    // only then are the physical devices beneath them deleted. The registry goes last because the
    // driver may use it until it is unloaded.
    platform::FlushWorkItems();
    while (LoadCount() > 0) DriverUnload(&driver_);
    for (DEVICE_OBJECT* pdo : physicals_) {
      // The manager's properties are keyed by the device object, so they are dropped while the
      // pointer is still valid.
      platform::PnpForgetDevice(pdo);
      platform::IoDeleteDevice(pdo);
    }
    platform::TestClock::Uninstall();
    platform::RegistryShutdown();
  }

  void Load() { ASSERT_EQ(DriverEntry(&driver_, path_.get()), platform::STATUS_SUCCESS); }
  // Create also opens a key that exists already, so this serves both for storing values before a
  // load and for reading them afterwards.
  RegistryKey ClassKey() {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, kClassPath, &key), platform::STATUS_SUCCESS);
    return key;
  }
  // Returns 0xDEAD when the key or the value is absent, so an expected 0 proves that the driver
  // really wrote a zero.
  uint32_t RegDword(const std::string& path, const char* name) {
    RegistryKey key;
    if (RegistryKey::Open(Hive::LocalMachine, path, &key) != platform::STATUS_SUCCESS) return 0xDEAD;
    uint32_t value = 0xDEAD;
    key.QueryDword(name, &value);
    return value;
  }
  // Copies the block out, so the result stays usable after a later SetConfiguration replaces the
  // driver's own.
  Bytes Current() {
    const uint8_t* start = TheMorvaneDriver()->ConfigurationBlock();
    return Bytes(start, start + TheMorvaneDriver()->ConfigurationLength());
  }

  // A physical device object of the test's own bus with its properties.
  DEVICE_OBJECT* Physical(const char* description, const char* hardwareId) {
    DEVICE_OBJECT* pdo = nullptr;
    EXPECT_EQ(platform::IoCreateDevice(&bus_, 0, "", platform::FILE_DEVICE_UNKNOWN, 0, false, &pdo),
              platform::STATUS_SUCCESS);
    // AddDevice recognises a device by these properties: the tests find a board by its description
    // and the enumerator by its hardware id.
    platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyDeviceDescription, description);
    platform::PnpSetDeviceProperty(pdo, platform::DevicePropertyHardwareID, hardwareId);
    // Remembered for TearDown, which deletes the device after the unload; a test must not delete
    // it itself.
    physicals_.push_back(pdo);
    return pdo;
  }

  std::string dir_;
  WidePath path_{"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane"};
  DRIVER_OBJECT driver_;
  DRIVER_OBJECT bus_;
  std::vector<DEVICE_OBJECT*> physicals_;
};

TEST_F(InitWdmTest, WithoutStoredBlockTheDefaultIsAppliedAndNothingPublished) {
  Load();
  EXPECT_EQ(Current(), (Bytes{11, 0, 8, 0, 1, 0, 0, 0, 12, 0, 8, 0, 1, 0, 0, 0}));
  // The count is written even with no controllers. A driver that skipped the key would give 0xDEAD
  // here.
  EXPECT_EQ(RegDword("Software\\CAPI20\\1", "NumberOfControllers"), 0u);
}

TEST_F(InitWdmTest, StoredBlockIsAppliedAndControllersPublished) {
  // One adapter with two lines: the first with 2 channels and both services, the second with 1
  // channel and CAPI only. They come back below as controllers 1 and 2 with 2 and 1 channels.
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(LoopbackCode(), 0, 0, {RasLine(2), CapiLine({}, 1)})});
  {
    // The inner scope ends the key's life before the driver starts and opens it for itself.
    RegistryKey key = ClassKey();
    key.SetValue("Configuration", platform::RegType::Binary, block.data(), uint32_t(block.size()));
    key.SetString("DeviceName", "CAPI207");
    key.SetString("ConformanceTest", "0");
  }
  Load();
  EXPECT_EQ(Current().size(), block.size());
  EXPECT_EQ(LineCount(), 2u);
  // The digit at the end of the device name picks the subkey: CAPI207 publishes under CAPI20\7,
  // where the default name CAPI201 leads to CAPI20\1.
  EXPECT_EQ(RegDword("Software\\CAPI20\\7", "NumberOfControllers"), 2u);
  EXPECT_EQ(RegDword("Software\\CAPI20\\7\\1", "Channels"), 2u);
  EXPECT_EQ(RegDword("Software\\CAPI20\\7\\2", "Channels"), 1u);
}

struct StoredCase {
  const char* name;
  Bytes stored;
};

// Reuses the fixture, so each damaged value meets a fresh registry and a fresh load and cannot
// profit from a block left by another case.
class DamagedStoredBlockTest : public InitWdmTest, public ::testing::WithParamInterface<StoredCase> {};

// A damaged or oversized stored value never reaches the adapters: the
// default block serves instead.
TEST_P(DamagedStoredBlockTest, FallsBackToTheDefault) {
  {
    RegistryKey key = ClassKey();
    const Bytes& stored = GetParam().stored;
    key.SetValue("Configuration", platform::RegType::Binary, stored.data(), uint32_t(stored.size()));
  }
  Load();
  EXPECT_EQ(Current(), (Bytes{11, 0, 8, 0, 1, 0, 0, 0, 12, 0, 8, 0, 1, 0, 0, 0}));
}

// Each case breaks the block in another way: a length of 12 with only 8 bytes there, a length of 0
// that would keep a reader on the same record, 32772 bytes in total, and 3 bytes that are too few
// for a record.
INSTANTIATE_TEST_SUITE_P(Values, DamagedStoredBlockTest,
                         ::testing::Values(StoredCase{"RecordPastTheEnd", Bytes{11, 0, 12, 0, 1, 0, 0, 0}},
                                           StoredCase{"ZeroLength", Bytes{11, 0, 0, 0, 1, 0, 0, 0}},
                                           StoredCase{"Oversized", Cat({Bytes(32772, 0)})},
                                           StoredCase{"Garbage", Bytes{1, 2, 3}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(InitWdmTest, SetConfigurationStoresAppliesAndRefusesBrokenBlocks) {
  Load();
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(LoopbackCode(), 0, 0, {CapiLine({}, 2)})});
  TheMorvaneDriver()->SetConfiguration(block.data(), uint32_t(block.size()));
  EXPECT_EQ(LineCount(), 2u);  // the loopback adapter always has its two lines
  // Two lines but one controller: only the line given a CAPI service in the block is published.
  EXPECT_EQ(RegDword("Software\\CAPI20\\1", "NumberOfControllers"), 1u);
  RegistryKey key = ClassKey();
  uint32_t stored = 0;
  // Asking with no buffer returns the needed size together with STATUS_BUFFER_TOO_SMALL, so that
  // status is the expected answer here and not a failure.
  EXPECT_EQ(key.QueryValue("Configuration", nullptr, nullptr, 0, &stored), platform::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(stored, block.size());

  // The same damage as RecordPastTheEnd: the length says 40 and the block has 8 bytes.
  const Bytes broken{11, 0, 40, 0, 1, 0, 0, 0};
  TheMorvaneDriver()->SetConfiguration(broken.data(), uint32_t(broken.size()));
  // A refused block must leave three things as they were: the running lines, the current block and
  // the stored value. The checks up to the end of the test cover them in that order.
  EXPECT_EQ(LineCount(), 2u);
  EXPECT_EQ(Current().size(), block.size());
  EXPECT_EQ(key.QueryValue("Configuration", nullptr, nullptr, 0, &stored), platform::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(stored, block.size());
}

TEST_F(InitWdmTest, EnumeratorByHardwareIdCreatesTheControlDeviceOnce) {
  {
    RegistryKey key = ClassKey();
    // Stored before the load, because the name is wanted when the enumerator creates its control
    // device.
    key.SetString("DeviceName", "../evil");
  }
  Load();
  // Neither the description nor the hardware id is known to the driver, so AddDevice has nothing
  // to bind and must refuse.
  DEVICE_OBJECT* unknown = Physical("Some Other Board", "PCI\\VEN_1234&DEV_5678");
  EXPECT_EQ(driver_.DriverExtension->AddDevice(&driver_, unknown), platform::STATUS_UNSUCCESSFUL);
  DEVICE_OBJECT* root = Physical("CAPI Device Enumerator", kEnumeratorHardwareId);
  EXPECT_EQ(driver_.DriverExtension->AddDevice(&driver_, root), platform::STATUS_SUCCESS);
  ASSERT_NE(TheMorvaneDriver()->Enumerator(), nullptr);
  ASSERT_NE(TheMorvaneDriver()->Enumerator()->ControlDevice(), nullptr);
  // An unsafe name is not taken: the default one is.
  EXPECT_STREQ(TheMorvaneDriver()->Enumerator()->ControlDevice()->LinkName(), "\\DosDevices\\CAPI201");
  // It carries the same hardware id as the first, so the refusal can only come from the enumerator
  // that is already there.
  DEVICE_OBJECT* second = Physical("CAPI Device Enumerator", kEnumeratorHardwareId);
  EXPECT_EQ(driver_.DriverExtension->AddDevice(&driver_, second), platform::STATUS_UNSUCCESSFUL);
}

TEST_F(InitWdmTest, BoardByDescriptionBindsItsRecordAndIsStored) {
  Load();
  // The default block applied by Load has no record for this board, so AddDevice has to append
  // one.
  DEVICE_OBJECT* board = Physical("Loopback BRI", "ROOT\\SIMULATED");
  EXPECT_EQ(driver_.DriverExtension->AddDevice(&driver_, board), platform::STATUS_SUCCESS);
  EXPECT_EQ(OSDeviceSet.Count(), 1);
  // The record appended for the board went to the registry too.
  RegistryKey key = ClassKey();
  uint32_t stored = 0;
  EXPECT_EQ(key.QueryValue("Configuration", nullptr, nullptr, 0, &stored), platform::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(stored, Current().size());
  // The default block is 16 bytes long, so anything above that shows that the board's record was
  // added.
  EXPECT_GT(stored, 16u);
}

// A board as its driver uses the bus: it keeps the resources it is given
// and connects its interrupt while it has a bus.
class InterruptBoard : public TestBoardAdapter {
 public:
  using TestBoardAdapter::TestBoardAdapter;
  static Adapter* Build(const AdapterContext& context) { return new (MORVANE_HERE) InterruptBoard(context); }
  // Set by SetBusAccess; it is how the test reaches an adapter that the driver built through the
  // factory. Nothing resets it, so use it only while that adapter exists.
  static InterruptBoard* last;

  // Called with a bus when the board starts and with null when it stops. The old interrupt is
  // disconnected first, because after the base class call BusAccess() no longer gives the old bus.
  void SetBusAccess(DeviceBase* bus, const BusResources* resources) override {
    if (BusAccess() && connected) BusAccess()->DisconnectInterrupt(0);
    connected = false;
    TestBoardAdapter::SetBusAccess(bus, resources);
    // Copied, so the test can look at the resources after the start has returned. A call without
    // resources keeps the previous copy.
    if (resources) given = *resources;
    // Without a bus the flag stays false from above, which is what the test sees after the stop.
    if (bus) connected = bus->ConnectInterrupt(ADAPTER_ON);
    last = this;
  }
  uint32_t OnInterrupt() override {
    ++interrupts;
    return 1;
  }
  BusResources given;
  bool connected = false;
  int interrupts = 0;
};
InterruptBoard* InterruptBoard::last = nullptr;

// Everything the manager hands a started board reaches its adapter: the
// interrupt, both ports and all three memory windows mapped; the board's
// interrupt routine runs when the bus raises its vector, and no longer once
// the board is stopped.
TEST_F(InitWdmTest, AStartedBoardGetsAllItsResourcesAndItsInterrupt) {
  // Installed before the load and before AddDevice, so that the adapter built for the loopback row
  // is an InterruptBoard.
  ScopedFactories factories({kModelRowLoopbackBri}, &InterruptBoard::Build);
  Load();
  DEVICE_OBJECT* board = Physical("Loopback BRI", "ROOT\\SIMULATED");
  ASSERT_EQ(driver_.DriverExtension->AddDevice(&driver_, board), platform::STATUS_SUCCESS);
  // The driver's own device sits on top of the board's; the requests below are sent there and not
  // to the physical device.
  ASSERT_NE(board->AttachedDevice, nullptr);
  // Plays the bus at the bottom of the stack: a request the driver passes down is completed here
  // with success, which lets the driver go on with the start.
  bus_.MajorFunction[platform::IRP_MJ_PNP] = [](DEVICE_OBJECT*, platform::IRP* irp) {
    irp->IoStatus.Status = platform::STATUS_SUCCESS;
    platform::IoCompleteRequest(irp, 0);
    return platform::STATUS_SUCCESS;
  };

  std::vector<uint8_t> windows[3] = {std::vector<uint8_t>(256), std::vector<uint8_t>(64), std::vector<uint8_t>(32)};
  const uint64_t bases[3] = {0xFE000000, 0xFE100000, 0xFE200000};
  // Ties each bus address to a buffer of the test, so mapping the address yields a pointer the
  // test can compare.
  for (int i = 0; i < 3; ++i) platform::PnpRegisterDeviceMemory(bases[i], windows[i].data(), uint32_t(windows[i].size()));
  constexpr uint32_t kVector = 0x3B;
  // The descriptors are deliberately mixed by type. The driver has to sort them by type and keep
  // their order within a type, so 0xD000 becomes the first port and 0xD400 the second although
  // three entries lie between them.
  platform::CM_RESOURCE_LIST resources{};
  auto add = [&](platform::CM_PARTIAL_RESOURCE_DESCRIPTOR d) { resources.Descriptors[resources.Count++] = d; };
  add({platform::CmResourceTypePort, 0, 0, 0xD000, 32, 0, 0, 0});
  add({platform::CmResourceTypeMemory, 0, 0, bases[0], 256, 0, 0, 0});
  add({platform::CmResourceTypeInterrupt, platform::CmResourceShareShared, 0, 0, 0, kVector, 5, 1});
  add({platform::CmResourceTypePort, 0, 0, 0xD400, 8, 0, 0, 0});
  add({platform::CmResourceTypeMemory, 0, 0, bases[1], 64, 0, 0, 0});
  add({platform::CmResourceTypeMemory, 0, 0, bases[2], 32, 0, 0, 0});
  add({platform::CmResourceTypePort, 0, 0, 0xD800, 8, 0, 0, 0});  // a third port is not passed on

  auto pnp = [&](uint8_t minor, platform::CM_RESOURCE_LIST* list) {
    // The IRP needs one stack location for each device it passes, so its size is taken from the
    // top of the stack.
    platform::IRP* irp = platform::IoAllocateIrp(board->AttachedDevice->StackSize);
    platform::IO_STACK_LOCATION* next = platform::IoGetNextIrpStackLocation(irp);
    next->MajorFunction = platform::IRP_MJ_PNP;
    next->MinorFunction = minor;
    // A start request carries two lists, the raw and the translated resources. Bus and processor
    // addresses are the same here, so one list serves as both.
    next->Parameters.Others.Argument1 = list;
    next->Parameters.Others.Argument2 = list;
    platform::IoCallDriver(board->AttachedDevice, irp);
    // The start or stop may be finished by a work item, so the queue is emptied before the IRP is
    // freed.
    platform::FlushWorkItems();
    platform::IoFreeIrp(irp);
  };
  pnp(platform::IRP_MN_START_DEVICE, &resources);

  InterruptBoard* adapter = InterruptBoard::last;
  ASSERT_NE(adapter, nullptr);
  const BusResources& got = adapter->given;
  EXPECT_EQ(got.interrupt, kVector);
  EXPECT_EQ(got.portBase, 0xD000);
  EXPECT_EQ(got.portBase1, 0xD400);
  EXPECT_EQ(got.memory0Bus, bases[0]);
  EXPECT_EQ(got.memory1Bus, bases[1]);
  EXPECT_EQ(got.memory2Bus, bases[2]);
  // The pointers match the test's own buffers, which shows that the windows were mapped and their
  // addresses not merely copied.
  EXPECT_EQ(got.memory0, windows[0].data());
  EXPECT_EQ(got.memory1, windows[1].data());
  EXPECT_EQ(got.memory2, windows[2].data());

  ASSERT_TRUE(adapter->connected);
  // Compared with a starting count, so an interrupt taken during the start would not spoil the
  // result.
  const int before = adapter->interrupts;
  EXPECT_TRUE(RaiseInterrupt(kVector));
  EXPECT_EQ(adapter->interrupts, before + 1);
  // Nothing is connected to vector 0x3C, so the raise reports false and the board's count stays.
  EXPECT_FALSE(RaiseInterrupt(kVector + 1));
  EXPECT_EQ(adapter->interrupts, before + 1);

  // Stopping takes the bus away from the adapter, and its SetBusAccess drops the interrupt; the
  // same vector then finds no routine.
  pnp(platform::IRP_MN_STOP_DEVICE, nullptr);
  EXPECT_FALSE(adapter->connected);
  EXPECT_FALSE(RaiseInterrupt(kVector));
  EXPECT_EQ(adapter->interrupts, before + 1);
  // The windows are locals of this test, so their addresses are withdrawn before the buffers are
  // destroyed.
  for (uint64_t base : bases) platform::PnpUnregisterDeviceMemory(base);
}

// The children as the plug-and-play manager sees them: created for every
// line with a RAS service, named by adapter ordinal and line, reported
// missing once their RAS record is gone.
TEST_F(InitWdmTest, WanChildrenFollowTheConfiguration) {
  Load();
  DEVICE_OBJECT* root = Physical("CAPI Device Enumerator", kEnumeratorHardwareId);
  ASSERT_EQ(driver_.DriverExtension->AddDevice(&driver_, root), platform::STATUS_SUCCESS);
  EnumeratorDevice* enumerator = TheMorvaneDriver()->Enumerator();
  ASSERT_NE(enumerator, nullptr);

  // Started: the manager's start request, answered by the test's bus.
  bus_.MajorFunction[platform::IRP_MJ_PNP] = [](DEVICE_OBJECT*, platform::IRP* irp) {
    irp->IoStatus.Status = platform::STATUS_SUCCESS;
    platform::IoCompleteRequest(irp, 0);
    return platform::STATUS_SUCCESS;
  };
  platform::IRP* start = platform::IoAllocateIrp(enumerator->DeviceObject()->StackSize);
  platform::IO_STACK_LOCATION* next = platform::IoGetNextIrpStackLocation(start);
  next->MajorFunction = platform::IRP_MJ_PNP;
  next->MinorFunction = platform::IRP_MN_START_DEVICE;
  platform::IoCallDriver(enumerator->DeviceObject(), start);
  platform::FlushWorkItems();
  // The children are only asked for once the enumerator is started, so the rest of the test rests
  // on this state.
  ASSERT_EQ(enumerator->State(), kPnpStarted);
  platform::IoFreeIrp(start);

  // Two adapters of the same model with three RAS lines between them; the CapiLine has no RAS
  // service and gets no child, hence 3 children for 4 lines.
  const Bytes two = Cat({AdapterRec(LoopbackCode(), 0, 0, {RasLine(2), RasLine(1)}),
                         AdapterRec(LoopbackCode(), 0, 0, {RasLine(1), CapiLine({}, 2)})});
  TheMorvaneDriver()->SetConfiguration(two.data(), uint32_t(two.size()));
  ASSERT_EQ(enumerator->Children().Count(), 3);
  ChildDevice* first = enumerator->FindChild(ChildKey(LoopbackCode(), 1, 2));
  ChildDevice* second = enumerator->FindChild(ChildKey(LoopbackCode(), 2, 1));
  ChildDevice* other = enumerator->FindChild(ChildKey(LoopbackCode(), 1, 1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(other, nullptr);
  // The number in brackets is the adapter's ordinal, which the key does not hold; it shows that
  // each child was tied to the right adapter.
  EXPECT_TRUE(std::string(first->DisplayName()).ends_with(" [1] Line 1")) << first->DisplayName();
  EXPECT_TRUE(std::string(second->DisplayName()).ends_with(" [1] Line 2")) << second->DisplayName();
  EXPECT_TRUE(std::string(other->DisplayName()).ends_with(" [2] Line 1")) << other->DisplayName();
  EXPECT_EQ(second->Presence(), kChildPresent);

  // The second line loses its RAS service: unconfirmed, then missing at the
  // next relations query.
  const Bytes one = AdapterRec(LoopbackCode(), 0, 0, {RasLine(2), CapiLine({}, 1)});
  TheMorvaneDriver()->SetConfiguration(one.data(), uint32_t(one.size()));
  // The apply only marks the child. It stays an object until the manager has been told, so the
  // pointer can still be used here and after the query.
  EXPECT_EQ(second->Presence(), kChildUnconfirmed);
  platform::IRP* query = platform::IoAllocateIrp(enumerator->DeviceObject()->StackSize);
  next = platform::IoGetNextIrpStackLocation(query);
  next->MajorFunction = platform::IRP_MJ_PNP;
  next->MinorFunction = platform::IRP_MN_QUERY_DEVICE_RELATIONS;
  // The relation type is a plain number carried in a pointer-sized argument, not an address.
  next->Parameters.Others.Argument1 = reinterpret_cast<void*>(uintptr_t(platform::BusRelations));
  platform::IoCallDriver(enumerator->DeviceObject(), query);
  // The answer comes back as a pointer in the Information field, read as soon as the call returns;
  // this query has to be completed within it.
  auto* relations = reinterpret_cast<platform::DEVICE_RELATIONS*>(uintptr_t(query->IoStatus.Information));
  ASSERT_NE(relations, nullptr);
  ASSERT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], first->DeviceObject());
  EXPECT_EQ(second->Presence(), kChildMissing);
  EXPECT_EQ(other->Presence(), kChildMissing);
  // Each object in the answer carries a reference for the asker, which must be released before the
  // list itself is freed.
  platform::ObDereferenceObject(relations->Objects[0]);
  platform::FreePnpAnswer(relations);
  platform::IoFreeIrp(query);
}

TEST_F(InitWdmTest, ChildInstanceIdClearsTheChannels) {
  Load();
  DEVICE_OBJECT* deviceObject = nullptr;
  ASSERT_EQ(platform::IoCreateDevice(&driver_, 0, "", 0x17, 0, false, &deviceObject), platform::STATUS_SUCCESS);
  // Built directly on a device object with no parent, so the id answers are tested without an
  // enumerator or a configuration.
  auto* child = new (MORVANE_HERE) WanLineDevice(deviceObject, nullptr, ChildKey(0x1234, 2, 2));
  struct IdCase {
    platform::BUS_QUERY_ID_TYPE type;
    std::u16string expected;
  };
  for (const IdCase& c : {IdCase{platform::BusQueryInstanceID, u"12340200"},
                          IdCase{platform::BusQueryHardwareIDs, u"CAPIENUM\\ISDNWANXX"},
                          IdCase{platform::BusQueryDeviceID, u"CAPIENUM\\ISDNWANXX"}}) {
    platform::IRP* irp = platform::IoAllocateIrp(deviceObject->StackSize);
    platform::IO_STACK_LOCATION* next = platform::IoGetNextIrpStackLocation(irp);
    next->MajorFunction = platform::IRP_MJ_PNP;
    next->MinorFunction = platform::IRP_MN_QUERY_ID;
    next->Parameters.Others.Argument1 = reinterpret_cast<void*>(uintptr_t(c.type));
    platform::IoCallDriver(deviceObject, irp);
    EXPECT_EQ(irp->IoStatus.Status, platform::STATUS_SUCCESS);
    auto* text = reinterpret_cast<char16_t*>(uintptr_t(irp->IoStatus.Information));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), c.expected);
    // The text belongs to the asker, so each round frees its answer and then the IRP.
    platform::FreePnpAnswer(text);
    platform::IoFreeIrp(irp);
  }
  delete child;
}

}  // namespace
}  // namespace morvane
