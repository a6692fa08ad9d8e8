// ctest-labels: adapter
#include "morvane/adapter/adapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "morvane/adapter/controller.h"
#include "morvane/adapter/models.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/core/context.h"
#include "morvane/orlune/event.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// Words of blocks and event data, little-endian as they are laid out.
using testing_support::U16;
using testing_support::U32;

// A registered application as the line model sees it.
class TestApp : public ApplicationEvents {
 public:
  // Serves both lists below. In `words`, `kind` holds the prefix and `length` the access word, so
  // the D-channel checks read 0x0480 from `kind`.
  struct Event {
    Controller* line;
    uint32_t kind;
    uint32_t length;
  };
  // RefObject is a virtual base, so the most derived class has to construct it.
  explicit TestApp(uint32_t flags = 0) : RefObject("TestApp"), flags_(flags) {}
  void LineEventInd(Controller* line, uint32_t kind, const void*, uint32_t length) override {
    events.push_back({line, kind, length});
  }
  void DChannelRxInd(Controller* line, uint16_t prefix, uint16_t access, Packet*) override {
    words.push_back({line, prefix, access});
  }
  void DChannelTxInd(Controller* line, uint16_t prefix, uint16_t access, Packet*) override {
    words.push_back({line, prefix, access});
  }
  uint32_t OptionFlags() const override { return flags_; }
  int CountOf(uint32_t kind) const {
    int n = 0;
    for (const Event& e : events) n += e.kind == kind;
    return n;
  }

  std::vector<Event> events;
  std::vector<Event> words;  // {line, prefix, access}

 private:
  uint32_t flags_;
};

// Gives each test a driver runtime of its own and checks after it that no adapter or line is left
// alive.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() : runtime_(RuntimeOptions{1000, 3, false}) {}
  // The order matters: adapters are shut down first, applications leave the map before their
  // reference is dropped, and the worker then finishes what both left queued. Only after that do
  // the live counts have to be 0, so a leak in any test fails here. BuildLimits is static and
  // would carry over into the next test if it were not reset.
  ~AdapterTest() override {
    ShutdownAllAdapters();
    for (TestApp* app : apps_) {
      ApplicationMap.Remove(uintptr_t(app));
      app->Release();
    }
    RunWorkerUntilIdle();
    EXPECT_EQ(LiveAdapters(), 0);
    EXPECT_EQ(LiveLines(), 0);
    BuildLimits() = TestBuildLimits{};
  }

  // The object's address is its map key, the same one the destructor removes. The reference taken
  // here belongs to the fixture and keeps the returned raw pointer valid until then.
  TestApp* Register(uint32_t flags = 0) {
    TestApp* app = new (MORVANE_HERE) TestApp(flags);
    app->AddRef();
    ApplicationMap.Insert(uintptr_t(app), static_cast<ApplicationEvents*>(app));
    apps_.push_back(app);
    return app;
  }

  bool Apply(const Bytes& block) { return ApplyConfiguration(block.data(), block.size()); }

  // Declared first and therefore destroyed last: the factories are reset and the list of
  // applications goes while the runtime still exists.
  ScopedDriverRuntime runtime_;
  ScopedFactories factories_;
  std::vector<TestApp*> apps_;
};

// ---------------------------------------------------------------------------
// The model table

TEST_F(AdapterTest, ModelTableAgreesWithTheToolsTable) {
  ASSERT_EQ(std::size(ModelTable), 67u);
  std::set<uint16_t> codes;
  for (size_t i = 0; i < kModelTableRows; ++i) {
    const ModelTableRow& row = ModelTable[i];
    SCOPED_TRACE(i);
    // insert reports false in `second` for a code that an earlier row already put into the set.
    EXPECT_TRUE(codes.insert(row.modelCode).second) << "every row has a code of its own";
    // Compares addresses: the lookup has to return the table's own row, and a duplicate code would
    // lead to the wrong one.
    EXPECT_EQ(FindModelRow(row.modelCode), &row);
    EXPECT_EQ(row.reserved, 0);
    // Ten or more channels mean 0x8001 and fewer mean 0x0081; the SIP row keeps 0x0081 whatever
    // its channel count.
    EXPECT_EQ(row.channelFlags, row.channels >= 10 && i != kModelRowSip ? 0x8001 : 0x0081);
    const AdapterModel* model = FindAdapterModel(row.modelCode);
    if (i == kModelRowDspBoard || i == kModelRowDummy || i == kModelRowDummyII) {
      EXPECT_EQ(model, nullptr) << "the tools do not offer this model";
      continue;
    }
    // The other 64 models: the same lines, channels and bus as the tools'.
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(row.lines, model->lines) << model->name;
    EXPECT_EQ(row.channels, model->channels) << model->name;
    EXPECT_EQ(row.bus, model->bus) << model->name;
  }
  // Codes are computed from model names, so a row that moves without its index constant fails
  // here.
  EXPECT_EQ(ModelTable[kModelRowDummy].modelCode, ComputeModelCode("Dummy Adapter"));
  EXPECT_EQ(ModelTable[kModelRowDummyII].modelCode, ComputeModelCode("Dummy Adapter II"));
  EXPECT_EQ(ModelTable[kModelRowLoopbackBri].modelCode, ComputeModelCode("Loopback BRI"));
  EXPECT_EQ(ModelTable[kModelRowLoopbackPri].modelCode, ComputeModelCode("Loopback PRI"));
  EXPECT_EQ(ModelTable[kModelRowSip].modelCode, ComputeModelCode("Velmora SIP Adapter"));
  EXPECT_EQ(ModelTable[kModelRowSip].lines * ModelTable[kModelRowSip].channels, 120);
  EXPECT_EQ(FindModelRow(ComputeModelCode("Lumo Card")), nullptr) << "ISA models have no driver row";
}

TEST_F(AdapterTest, RowsWithoutFactoryBuildNothingAndTestFactoriesAreRestored) {
  const AdapterContext context = TestDevice::ContextFor(25, kNoLocation, 0);
  EXPECT_EQ(BuildAdapter(&ModelTable[25], context), nullptr);
  EXPECT_EQ(BuildAdapter(nullptr, context), nullptr);
  {
    // The destructor at the end of this scope sets the test factory of every row to null, which is
    // why the build after it finds row 25 without one again.
    ScopedFactories scoped({25}, VirtualTestFactory);
    Adapter* adapter = BuildAdapter(&ModelTable[25], context);
    ASSERT_NE(adapter, nullptr);
    // The test never drops this reference itself. The fixture's check for zero live adapters
    // therefore relies on Shutdown to let the adapter go.
    adapter->AddRef();
    adapter->Shutdown();
  }
  EXPECT_EQ(BuildAdapter(&ModelTable[25], context), nullptr);
}

// ---------------------------------------------------------------------------
// The status area

TEST_F(AdapterTest, StatusRecordsArePaddedClosedAndBounded) {
  ASSERT_TRUE(Apply({}));  // a fresh half
  uint8_t* a = AllocStatusRecord(StatusHeader(7, 6));
  uint8_t* b = AllocStatusRecord(StatusHeader(8, 12));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b - a, 8) << "6 bytes padded to 8";
  EXPECT_EQ(U32(a), StatusHeader(7, 6));
  EXPECT_EQ(U32(b + 12), 0u) << "the record after the last holds a zero header";

  // Filled with 0xAA so that the zero header expected at offset 20 must come from the copy.
  std::vector<uint8_t> copy(64, 0xAA);
  // 8 bytes for the padded first record, 12 for the second and 4 for the closing zero header make
  // 24.
  EXPECT_EQ(ReadStatusArea(copy.data(), copy.size()), 24u);
  EXPECT_EQ(U32(copy.data() + 8), StatusHeader(8, 12));
  EXPECT_EQ(U32(copy.data() + 20), 0u);
  // Ten bytes end in the middle of the second record's header, which starts at offset 8: the copy
  // is cut by bytes, not by records.
  EXPECT_EQ(ReadStatusArea(copy.data(), 10), 10u) << "never more than the caller's buffer";

  // Filling the half: every record fits wholly with its closing header, and
  // then none is handed out any more.
  size_t used = 20;
  // Starts from the 20 bytes already taken and adds 64 per record until the allocator returns
  // null. `r - a` is the record's offset in the half, as `a` was the first record in it.
  while (uint8_t* r = AllocStatusRecord(StatusHeader(3, 64))) {
    EXPECT_LE(size_t(r - a) + 64 + 4, kStatusHalfSize);
    used += 64;
  }
  EXPECT_EQ(AllocStatusRecord(StatusHeader(3, 0)), nullptr) << "a record shorter than its header";
  EXPECT_EQ(AllocStatusRecord(StatusHeader(3, 0xFFFF)), nullptr);
  // Twice the size of a half, so that the count returned is bounded by the area and not by this
  // buffer.
  std::vector<uint8_t> all(2 * kStatusHalfSize);
  const size_t n = ReadStatusArea(all.data(), all.size());
  EXPECT_EQ(n, used + 4);
  EXPECT_LE(n, kStatusHalfSize);
  EXPECT_EQ(U32(all.data() + n - 4), 0u);
}

// ---------------------------------------------------------------------------
// Hardware adapters and their devices

TEST_F(AdapterTest, InterruptFollowsTheOnState) {
  factories_.Set({40}, BoardTestFactory);
  // The record's locations 0x10 and 0x20 are the ones the device is created with below; the device
  // finds its adapter through them.
  ASSERT_TRUE(Apply(AdapterRec(CodeOfRow(40), 0x10, 0x20, {CapiLine({}, 2)})));
  TestDevice* device = new (MORVANE_HERE) TestDevice(40, 0x10, 0x20);
  // The constructor has already bound the device. The cast holds because row 40 builds its adapter
  // with BoardTestFactory.
  auto* adapter = static_cast<TestBoardAdapter*>(device->BoundAdapter());
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->State(), ADAPTER_OFF);
  // Set before the second bind, which passes the device's state on: the adapter was off until now,
  // and the first step below starts from standby.
  device->SetDeviceState(ADAPTER_STANDBY);
  device->BindAdapter();  // the device starts
  EXPECT_EQ(adapter->BusAccess(), device);

  // The expected counts are running totals over the whole table, not changes per step. Two
  // switch-ons from another state give connects 2, and the repeated ADAPTER_ON leaves it at 2.
  struct Step {
    uint16_t to;
    int connects;
    int disconnects;
    int switchedOn;
  } steps[] = {
      {ADAPTER_OFF, 0, 0, 0},      // 1 to 0
      {ADAPTER_STANDBY, 0, 0, 0},  // 0 to 1: neither
      {ADAPTER_ON, 1, 0, 1},       // 1 to 2 connects
      {ADAPTER_STANDBY, 1, 1, 1},  // 2 to 1 disconnects
      {ADAPTER_OFF, 1, 1, 1},      // 1 to 0
      {ADAPTER_ON, 2, 1, 2},       // 0 to 2 connects
      {ADAPTER_ON, 2, 1, 2},       // 2 to 2
      {ADAPTER_OFF, 2, 2, 2},      // 2 to 0 disconnects
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.to);
    adapter->SetState(step.to);
    EXPECT_EQ(adapter->State(), step.to);
    EXPECT_EQ(device->connects, step.connects);
    EXPECT_EQ(device->disconnects, step.disconnects);
    EXPECT_EQ(adapter->switchedOn, step.switchedOn);
    EXPECT_EQ(adapter->ControllerAt(0)->ControllerState(), step.to) << "the line follows";
  }
  // A failing connection is traced; the adapter goes on all the same.
  device->connectResult = false;
  // The last step left the adapter off, so this is a real switch-on that asks the device to
  // connect.
  adapter->SetState(ADAPTER_ON);
  EXPECT_EQ(adapter->State(), ADAPTER_ON);

  // The device's end switches the adapter off and unbinds the record.
  const uint8_t* record = device->BoundRecord();
  // The record's address is fetched before this because the device cannot be asked afterwards; the
  // record itself lies in the configuration block and stays readable.
  delete device;
  EXPECT_EQ(adapter->State(), ADAPTER_OFF);
  // Tag and size take 4 bytes and the model code 2, which puts the AdapterID at offset 6.
  EXPECT_EQ(U16(record + 6), kUnboundAdapterID);
}

TEST_F(AdapterTest, BusAccessGoesThroughTheDevice) {
  // Reads fill the buffer with the offset asked for, so the value returned shows that the offset
  // arrived: ReadByte(0x2C) gives 0x2C. Writes are kept for comparison.
  class ConfigSpaceDevice : public TestDevice {
   public:
    using TestDevice::TestDevice;
    void ReadConfigSpace(void* buffer, uint32_t offset, uint32_t length) override {
      std::memset(buffer, int(offset), length);
    }
    void WriteConfigSpace(const void* buffer, uint32_t offset, uint32_t length) override {
      written.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
      lastOffset = offset;
    }
    std::vector<uint8_t> written;
    uint32_t lastOffset = 0;
  };
  factories_.Set({40}, BoardTestFactory);
  ASSERT_TRUE(Apply(AdapterRec(CodeOfRow(40), 1, 2, {})));
  // With the top bit set the number is that of an adapter, without it that of a line.
  Adapter* adapter = FindAdapter(0x80000001);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->ReadByte(0x2C), 0xFF) << "no device yet";

  ConfigSpaceDevice* device = new (MORVANE_HERE) ConfigSpaceDevice(40, 1, 2);
  device->SetDeviceState(ADAPTER_ON);
  device->BindAdapter();
  EXPECT_EQ(adapter->ReadByte(0x2C), 0x2C);
  adapter->WriteByte(0x40, 0x5A);
  EXPECT_EQ(device->written, std::vector<uint8_t>{0x5A});
  EXPECT_EQ(device->lastOffset, 0x40u);
  delete device;
}

// ---------------------------------------------------------------------------
// Virtual devices

TEST_F(AdapterTest, VirtualDevicesNumberTheirRecords) {
  factories_.Set({kModelRowLoopbackBri}, VirtualTestFactory);
  const uint16_t code = CodeOfRow(kModelRowLoopbackBri);
  // The count belongs to the class and not to a configuration, so earlier tests may have raised
  // it; expectations are relative to this starting value.
  const uint32_t h = VirtualDevice::HighestNumber();
  Bytes block = Cat({AdapterRec(code, kNoLocation, 0, {}), AdapterRec(code, kNoLocation, 0, {})});
  ASSERT_TRUE(Apply(block));
  // A record without children is 16 bytes: tag and size, model code and AdapterID, then two
  // locations of 4 bytes each. The second record therefore starts at offset 16.
  const AdapterRecord first = AdapterRecord::From(CurrentConfigBlock().Start(), 16);
  const AdapterRecord second = AdapterRecord::From(CurrentConfigBlock().Start() + 16, 16);
  EXPECT_EQ(first.GetLocation0(), h + 1);
  EXPECT_EQ(second.GetLocation0(), h + 2);
  EXPECT_EQ(first.GetAdapterID(), 1) << "bound during the apply";
  EXPECT_EQ(second.GetAdapterID(), 2);
  EXPECT_EQ(FindAdapter(0x80000001)->State(), ADAPTER_ON);

  // The stored block binds again by its exact locations; a record that holds
  // a higher number raises the count, so that the next new one follows it.
  Bytes stored(CurrentConfigBlock().Start(), CurrentConfigBlock().End());
  // The stored records hold h+1 and h+2. The third names h+5 itself, so the fourth, which has no
  // location, gets h+6 and not h+3.
  stored = Cat({stored, AdapterRec(code, h + 5, 0, {}), AdapterRec(code, kNoLocation, 0, {})});
  ASSERT_TRUE(Apply(stored));
  // Fetched anew, since the second apply has made another block current.
  uint8_t* start = CurrentConfigBlock().Start();
  EXPECT_EQ(AdapterRecord::From(start, 16).GetLocation0(), h + 1);
  EXPECT_EQ(AdapterRecord::From(start + 16, 16).GetLocation0(), h + 2);
  EXPECT_EQ(AdapterRecord::From(start + 32, 16).GetLocation0(), h + 5);
  EXPECT_EQ(AdapterRecord::From(start + 48, 16).GetLocation0(), h + 6);
  for (uint32_t n = 1; n <= 4; ++n) EXPECT_EQ(FindAdapter(0x80000000 | n)->State(), ADAPTER_ON) << n;
}

// ---------------------------------------------------------------------------
// Numbers, profiles and serial numbers

class NumberingTest : public AdapterTest {
 protected:
  // Adapter 1: two lines, CAPI on line 1 only (Channels 1), line 2 without
  // record; adapter 2: one line with CAPI (Channels 2, CountB 2).
  void SetUp() override {
    factories_.Set({26, 25}, VirtualTestFactory);
    ASSERT_TRUE(Apply(Cat({
        AdapterRec(CodeOfRow(26), kNoLocation, 7, {CapiLine({}, 1)}),
        AdapterRec(CodeOfRow(25), kNoLocation, 8, {CapiLine({}, 2)}),
    })));
    // A fatal failure in SetUp keeps the test body from running; the bodies dereference FindLine
    // and FindAdapter results without checking them.
    ASSERT_EQ(LineCount(), 3u);
    ASSERT_EQ(CapiControllerCount(), 2u);
  }
};

TEST_F(NumberingTest, LinesAndCapiControllersAreNumberedInBlockOrder) {
  EXPECT_EQ(FindLine(1)->CapiNumber(), 1u);
  EXPECT_EQ(FindLine(2)->CapiNumber(), 0u) << "no line record, no global CAPI flag";
  EXPECT_EQ(FindLine(3)->CapiNumber(), 2u);
  EXPECT_EQ(CapiControllerTable[1], 1u);
  EXPECT_EQ(CapiControllerTable[2], 3u);
  EXPECT_EQ(FindCapiController(2), FindLine(3));
  EXPECT_EQ(FindCapiController(3), nullptr);

  Adapter* first = FindAdapter(0x80000001);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FindAdapter(1), first);
  EXPECT_EQ(FindAdapter(2), first);
  EXPECT_EQ(FindAdapter(3), FindAdapter(0x80000002));
  EXPECT_EQ(FindAdapter(4), nullptr);
  EXPECT_EQ(FindAdapter(0x80000003), nullptr);
  EXPECT_EQ(FindAdapter(0), nullptr);
}

TEST_F(NumberingTest, ApplicationsWithLineNumberFlagSeeLineNumbers) {
  ContextFrame frame;
  // Pushed before an application is made current and popped at the end, ahead of the fixture's
  // release of the applications.
  PushContext(&frame);
  EXPECT_EQ(GetControllerNumber(FindLine(3)), 2u) << "no current application";
  TestApp* plain = Register(0);
  TestApp* byLine = Register(kAppFlagLineNumbers);
  SetContextApplication(plain);
  EXPECT_EQ(GetControllerNumber(FindLine(3)), 2u);
  EXPECT_EQ(GetControllerNumber(FindLine(2)), 0u);
  SetContextApplication(byLine);
  EXPECT_EQ(GetControllerNumber(FindLine(3)), 0x83u);
  EXPECT_EQ(GetControllerNumber(FindLine(2)), 0x82u);
  PopContext(&frame);
}

TEST_F(NumberingTest, ProfilesSumControllersOrLines) {
  // One application, so that the count at offset 48 is 1.
  Register();
  uint8_t p[kCapiProfileSize];
  // Controller 0: the two CAPI controllers and their Channels.
  ASSERT_EQ(GetCapiProfile(p, 0), 0);
  EXPECT_EQ(U16(p + 0), 2);
  EXPECT_EQ(U16(p + 2), 1 + 2);
  EXPECT_EQ(U32(p + 4), 0x0ED9u);
  EXPECT_EQ(U32(p + 8), 0x1Fu);
  EXPECT_EQ(U32(p + 12), 0x105Bu);
  EXPECT_EQ(U32(p + 16), 0x37u);
  // The meaning of offsets 44 to 48 depends on the number asked for: totals of the driver here,
  // details of one line and its adapter further down.
  EXPECT_EQ(U16(p + 44), 2) << "live adapters";
  EXPECT_EQ(U16(p + 46), 3) << "live lines";
  EXPECT_EQ(U16(p + 48), 1) << "registered applications";

  // 128: every line, with its CountB as channels.
  ASSERT_EQ(GetCapiProfile(p, 128), 0);
  EXPECT_EQ(U16(p + 0), 3);
  EXPECT_EQ(U16(p + 2), 2 + 2 + 2);

  // One CAPI controller: the count of CAPI controllers, its Channels, and
  // the manufacturer part of its line.
  FindAdapter(3)->BoardWord = 0x0102;
  // 3 is a line number here, so this sets the second adapter, the one behind CAPI controller 2.
  FindAdapter(3)->SerialNumber = 0x12345678;
  ASSERT_EQ(GetCapiProfile(p, 2), 0);
  EXPECT_EQ(U16(p + 0), 2);
  EXPECT_EQ(U16(p + 2), 2);
  EXPECT_EQ(U16(p + 44), 4) << "TE line of a bound adapter record";
  EXPECT_EQ(U16(p + 46), CodeOfRow(25));
  EXPECT_EQ(U16(p + 48), 0x0102);
  EXPECT_EQ(U32(p + 50), 0x12345678u);

  // A number above the CAPI count addresses the line of that number.
  ASSERT_EQ(GetCapiProfile(p, 3), 0);
  EXPECT_EQ(U16(p + 0), 3) << "line count";
  EXPECT_EQ(U16(p + 2), 2) << "its CountB";
  ASSERT_EQ(GetCapiProfile(p, 0x82), 0);
  EXPECT_EQ(U16(p + 2), 2);

  // A controller that does not exist: 0x1108, the profile untouched.
  for (uint32_t missing : {4u, 0x84u, 127u, 0xFFu, 0x7FFFFFFFu}) {
    // The pattern reveals a write to any byte of the profile on the error path. 4 and 0x84 are
    // both one past the last line.
    std::memset(p, 0xAA, sizeof(p));
    EXPECT_EQ(GetCapiProfile(p, missing), kInfoIllegalController) << missing;
    for (uint8_t byte : p) ASSERT_EQ(byte, 0xAA);
  }
}

TEST_F(NumberingTest, ProfileWithoutCapiControllersCarriesOnlyTheMasks) {
  // An empty block replaces the layout from SetUp and leaves no line or controller behind.
  ASSERT_TRUE(Apply({}));
  uint8_t p[kCapiProfileSize];
  ASSERT_EQ(GetCapiProfile(p, 0), 0);
  EXPECT_EQ(U16(p + 0), 0);
  EXPECT_EQ(U16(p + 2), 0);
  EXPECT_EQ(U32(p + 4), 0x0ED9u);
  EXPECT_EQ(U32(p + 16), 0x37u);
  EXPECT_EQ(GetCapiProfile(p, 1), kInfoIllegalController);
  EXPECT_EQ(GetCapiProfile(p, 128), 0) << "128 is all lines, even none";
  EXPECT_EQ(U16(p + 0), 0);
}

TEST_F(NumberingTest, SerialNumbersByCapiNumberOrLineNumber) {
  // Eight digits on purpose: the buffer holds seven digits and a zero byte, so 12345678 comes out
  // as its last seven, while 42 is padded with zeros on the left.
  FindAdapter(1)->SerialNumber = 12345678;
  FindAdapter(3)->SerialNumber = 42;
  struct Case {
    uint32_t number;
    std::string serial;
  } cases[] = {
      {1, "2345678"},  // CAPI controller 1 = line 1 of adapter 1
      {2, "0000042"},  // CAPI controller 2 = line 3
      {3, ""},         // between the CAPI count and 128: nothing
      {127, ""},
      {128, ""},
      {129, "2345678"},  // line 1
      {130, "2345678"},  // line 2 (no CAPI controller, still a line)
      {131, "0000042"},
      {132, ""},
      {0, ""},
  };
  for (const Case& c : cases) {
    uint8_t buffer[8];
    std::memset(buffer, 0xAA, sizeof(buffer));
    GetCapiSerialNumber(buffer, c.number);
    // strnlen stops after 8 bytes even if no zero byte was written.
    std::string got(reinterpret_cast<char*>(buffer), strnlen(reinterpret_cast<char*>(buffer), 8));
    EXPECT_EQ(got, c.serial) << c.number;
    // The rest of the buffer has to be zero too; for an unknown number that is all 8 bytes.
    for (size_t i = c.serial.size(); i < 8; ++i) EXPECT_EQ(buffer[i], 0) << c.number;
  }
  // This value marks an adapter without a serial number, so it must not be printed as digits.
  FindAdapter(1)->SerialNumber = 0xFFFFFFFF;
  uint8_t none[8];
  GetCapiSerialNumber(none, 1);
  for (uint8_t byte : none) EXPECT_EQ(byte, 0) << "no serial number";
}

// ---------------------------------------------------------------------------
// Broadcasts

TEST_F(AdapterTest, BroadcastsReachEveryApplicationInMapOrder) {
  TestApp* a = Register();
  TestApp* b = Register();
  BroadcastConfigChanged();
  ASSERT_EQ(a->events.size(), 1u);
  EXPECT_EQ(a->events[0].line, nullptr);
  EXPECT_EQ(a->events[0].kind, 4u);
  EXPECT_EQ(a->events[0].length, 0u);
  ASSERT_EQ(b->events.size(), 1u);

  // TestApp ignores the data pointer and records just the kind and the length.
  BroadcastLineEvent(nullptr, 3, "x", 14);
  EXPECT_EQ(a->events.back().kind, 3u);
  EXPECT_EQ(b->events.back().length, 14u);

  BroadcastDChannelRx(nullptr, nullptr);
  BroadcastDChannelTx(nullptr, nullptr);
  ASSERT_EQ(a->words.size(), 2u);
  // `kind` is the prefix and `length` the access word; receive and transmit differ in the prefix,
  // 0x0480 against 0x0880.
  EXPECT_EQ(a->words[0].kind, 0x0480u);
  EXPECT_EQ(a->words[0].length, 0x0C80u);
  EXPECT_EQ(a->words[1].kind, 0x0880u);
  EXPECT_EQ(b->words.size(), 2u);
}

// A few applications are listed on the stack for a broadcast, more on the
// heap: on both sides of that bound every application hears it once and
// the list's memory goes back.
TEST_F(AdapterTest, BroadcastsReachEveryApplicationOnceHoweverManyThereAre) {
  // The counts must rise, because the loop below only adds applications to those of the round
  // before.
  for (const size_t count : {1u, 16u, 17u, 40u}) {
    while (apps_.size() < count) Register();
    // Measured after registering, so the applications' own memory does not enter the comparison.
    const uint32_t heapBefore = LocalHeap.CurUse();
    BroadcastLineEvent(nullptr, 2, nullptr, 0);
    EXPECT_EQ(LocalHeap.CurUse(), heapBefore) << count << " applications";
    for (size_t i = 0; i < apps_.size(); ++i)
      ASSERT_EQ(apps_[i]->CountOf(2), 1) << "application " << i << " of " << count;
    // Emptied so that the next round again expects exactly one event per application.
    for (TestApp* app : apps_) app->events.clear();
  }
}

TEST_F(AdapterTest, BindsOfOneApplyFoldIntoOneBroadcast) {
  factories_.Set({kModelRowLoopbackBri}, VirtualTestFactory);
  TestApp* app = Register();
  const uint16_t code = CodeOfRow(kModelRowLoopbackBri);
  ASSERT_TRUE(Apply(Cat({AdapterRec(code, kNoLocation, 0, {}), AdapterRec(code, kNoLocation, 0, {})})));
  EXPECT_EQ(app->CountOf(4), 0) << "later, on the driver task";
  // The broadcast waits on the worker: two records were bound, yet one event of kind 4 arrives.
  RunWorkerUntilIdle();
  EXPECT_EQ(app->CountOf(4), 1);
  EXPECT_EQ(ApplyCounter(), 0u);

  // A bind outside an apply broadcasts on its own.
  factories_.Set({40}, BoardTestFactory);
  // A board adapter waits for its device, so this apply binds nothing and the count stays at 1.
  ASSERT_TRUE(Apply(AdapterRec(CodeOfRow(40), 1, 2, {})));
  RunWorkerUntilIdle();
  EXPECT_EQ(app->CountOf(4), 1) << "nothing bound during this apply";
  // Constructing the device binds it to the waiting adapter, which brings the count to 2 once the
  // worker has run.
  TestDevice* device = new (MORVANE_HERE) TestDevice(40, 1, 2);
  RunWorkerUntilIdle();
  EXPECT_EQ(app->CountOf(4), 2);
  delete device;
}

}  // namespace
}  // namespace morvane
