// ctest-labels: adapter
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// Words of blocks and event data, little-endian as they are laid out.
using testing_support::U16;
using testing_support::U32;

// Each test feeds a byte block to Apply and then reads the result back through global lookups such
// as FindAdapter, FindLine and CurrentConfigBlock. Those globals outlive a fixture, so what a test
// leaves behind would show up in the next one. Each test runs twice, once for either value of the
// parameter.
class ApplyTest : public ::testing::TestWithParam<bool> {
 protected:
  // Without a parameter the test runs the worker's work itself; with it,
  // WorkerThread runs beside the apply.
  ApplyTest() : runtime_(RuntimeOptions{1000, 3, GetParam()}) {}
  // The body runs before the members are destroyed, so the runtime is still there to drain.
  // Shutdown comes first because switching adapters off can post deferred calls that hold the last
  // references. Counting before the worker is idle would report those adapters as alive. The
  // conformance flag and the build limits are globals and go back to their defaults for the next
  // test.
  ~ApplyTest() override {
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    EXPECT_EQ(LiveAdapters(), 0);
    EXPECT_EQ(LiveLines(), 0);
    ConformanceTest = 0;
    BuildLimits() = TestBuildLimits{};
  }

  bool Apply(const Bytes& block) { return ApplyConfiguration(block.data(), block.size()); }
  // Reads from the block the driver holds now, not from the bytes a test passed in, so it shows
  // what binding wrote into it. The offset must lie inside the block, or the remaining length
  // wraps around. A leading Dword record takes 8 bytes, so the record after it is at offset 8.
  static AdapterRecord RecordAt(size_t offset) {
    return AdapterRecord::From(CurrentConfigBlock().Start() + offset, CurrentConfigBlock().Length() - offset);
  }

  // Declared first, so it is built before the factories and destroyed after them.
  ScopedDriverRuntime runtime_;
  ScopedFactories factories_;
};

// ---------------------------------------------------------------------------
// Blocks to adapters, lines and CAPI controllers

struct LineExpect {
  uint32_t adapter;  // adapter number
  uint32_t capi;     // CAPI controller number, 0 none
  uint32_t ntMode;
  uint32_t channels;  // Channels of the CAPI service
  uint32_t dChanProt;
};

// One block with everything expected after applying it. The position in lines is the line number
// less one, so a line that should not exist is simply left out.
struct BlockCase {
  const char* name;
  Bytes block;
  // Expected both as the number of configured adapters and as the number of live objects, which
  // shows that nothing of the previous case survives.
  uint32_t adapters;
  std::vector<LineExpect> lines;  // by line number from 1
  uint32_t capiFlag;
  uint32_t rasFlag;
};

// The cases run in this order on one runtime, so each block also has to replace the one before it.
std::vector<BlockCase> BlockCases() {
  const uint16_t nebb = CodeOfRow(25);     // 1 line x 2, no NT flag
  const uint16_t nebb2 = CodeOfRow(26);    // 2 lines x 2
  const uint16_t nebbNt = CodeOfRow(29);   // 1 line x 2, NT flag
  const uint16_t dorne = CodeOfRow(2);     // 1 line x 30
  const Bytes capiOn = Dword(CFG_CAPI_SERVICE, 1);
  const Bytes rasOn = Dword(CFG_RAS_SERVICE, 1);
  // A line record whose one service is RAS. It tells a line with a record but no CAPI service
  // apart from a line with no record at all.
  const Bytes rasOnly = Record(CFG_LINE, Container(CFG_RAS_SERVICE, {Dword(cfgkey::Channels, 2)}));
  return {
      {"the default block builds nothing", Cat({capiOn, rasOn}), 0, {}, 1, 1},
      {"lines numbered over adapters, CAPI only with a service",
       Cat({AdapterRec(nebb2, kNoLocation, 1, {CapiLine({}, 2), PlainLine({})}),
            AdapterRec(nebb, kNoLocation, 2, {CapiLine({}, 1)})}),
       2,
       {{1, 1, 0, 2, 2}, {1, 0, 0, 2, 2}, {2, 2, 0, 1, 2}},
       0,
       0},
      {"the global CAPI flag serves lines without record, after it only",
       Cat({AdapterRec(nebb2, kNoLocation, 1, {CapiLine({}, 2)}), capiOn,
            AdapterRec(nebb2, kNoLocation, 2, {CapiLine({}, 2)})}),
       2,
       {{1, 1, 0, 2, 2}, {1, 0, 0, 2, 2}, {2, 2, 0, 2, 2}, {2, 3, 0, 2, 2}},
       1,
       0},
      {"a line record without CAPI service has no controller even with the flag",
       Cat({capiOn, AdapterRec(nebb, kNoLocation, 1, {rasOnly})}), 1, {{1, 0, 0, 2, 2}}, 1, 0},
      {"NTMode needs the model's network-side flag",
       Cat({AdapterRec(nebb, kNoLocation, 1, {CapiLine({Dword(cfgkey::NTMode, 1)}, 2)}),
            AdapterRec(nebbNt, kNoLocation, 2, {CapiLine({Dword(cfgkey::NTMode, 1)}, 2)})}),
       2,
       {{1, 1, 0, 2, 2}, {2, 2, 1, 2, 2}},
       0,
       0},
      {"an unknown model builds nothing and takes no number",
       Cat({AdapterRec(0x4711, kNoLocation, 1, {CapiLine({}, 2)}),
            AdapterRec(nebb, kNoLocation, 2, {CapiLine({Dword(cfgkey::DChanProt, 4)}, 2)})}),
       1,
       {{1, 1, 0, 2, 4}},
       0,
       0},
      {"Channels clipped to the line's channels; QSIG read",
       Cat({AdapterRec(dorne, kNoLocation, 1, {CapiLine({Dword(cfgkey::DChanProt, 9)}, 45)}),
            AdapterRec(nebb, kNoLocation, 2, {CapiLine({}, 30)})}),
       2,
       {{1, 1, 0, 30, 9}, {2, 2, 0, 2, 2}},
       0,
       0},
  };
}

// No shutdown stands between the cases, so the apply itself must remove the old adapters before
// the counts can match.
TEST_P(ApplyTest, BlocksBuildTheirAdaptersLinesAndControllers) {
  // Every model row builds a virtual adapter, so the cases differ by their blocks alone and need
  // no device.
  factories_.SetAll(VirtualTestFactory);
  for (const BlockCase& c : BlockCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Apply(c.block));
    EXPECT_EQ(AdapterCount(), c.adapters);
    EXPECT_EQ(LiveAdapters(), c.adapters) << "the adapters of the case before are gone";
    EXPECT_EQ(LineCount(), c.lines.size());
    EXPECT_EQ(LiveLines(), c.lines.size());
    EXPECT_EQ(CurrentConfigGlobals().capiService, c.capiFlag);
    EXPECT_EQ(CurrentConfigGlobals().rasService, c.rasFlag);
    uint32_t capiCount = 0;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const LineExpect& e = c.lines[i];
      SCOPED_TRACE(i + 1);
      Controller* line = FindLine(uint32_t(i + 1));
      // Both lookups are asserted, because the checks below dereference them and a null would end
      // the whole run.
      ASSERT_NE(line, nullptr);
      ASSERT_NE(FindAdapter(uint32_t(i + 1)), nullptr);
      EXPECT_EQ(FindAdapter(uint32_t(i + 1))->Number(), e.adapter);
      EXPECT_EQ(line->CapiNumber(), e.capi);
      EXPECT_EQ(line->Options().NTMode, e.ntMode);
      EXPECT_EQ(line->Options().capi.Channels, e.channels);
      EXPECT_EQ(line->Options().DChanProt, e.dChanProt);
      EXPECT_EQ(line->ControllerState(), ADAPTER_ON) << "virtual adapters go on when their device binds";
      if (e.capi) {
        ++capiCount;
        // The reverse lookup must give the same object, or a CAPI number would lead to another
        // line.
        EXPECT_EQ(FindCapiController(e.capi), line);
      }
    }
    // Catches a controller that was registered without being expected on a line, which the loop
    // above would not see.
    EXPECT_EQ(CapiControllerCount(), capiCount);
    EXPECT_EQ(FindLine(uint32_t(c.lines.size() + 1)), nullptr);
  }
}

// Latency appears twice, as 8 and then 16, to fix which of two records with one key wins. The
// second adapter has no option records and so shows the defaults.
TEST_P(ApplyTest, AdapterOptionsComeFromTheRecord) {
  factories_.SetAll(VirtualTestFactory);
  ASSERT_TRUE(Apply(Cat({
      AdapterRec(CodeOfRow(25), kNoLocation, 1,
                 {Dword(cfgkey::MasterMode, 1), Dword(cfgkey::Latency, 8), Dword(cfgkey::SerialPort, 3),
                  Dword(cfgkey::BusMaster, 0), Dword(cfgkey::Latency, 16)}),
      AdapterRec(CodeOfRow(25), kNoLocation, 2, {}),
  })));
  // The top bit asks for the adapter by its own number instead of by a line number.
  Adapter* first = FindAdapter(0x80000001);
  EXPECT_EQ(first->MasterMode, 1u);
  EXPECT_EQ(first->Latency, 8u) << "the first record of a key counts";
  EXPECT_EQ(first->SerialPort, 3u);
  EXPECT_EQ(first->BusMaster, 0u);
  Adapter* second = FindAdapter(0x80000002);
  EXPECT_EQ(second->MasterMode, 0u);
  EXPECT_EQ(second->Latency, 2u);
  EXPECT_EQ(second->SerialPort, 1u);
  EXPECT_EQ(second->BusMaster, 1u);
  // Without a record the serial number reads as all bits set, not as zero.
  EXPECT_EQ(second->SerialNumber, 0xFFFFFFFFu);
}

// The flag starts at 0, so the 1 can only come from the first block. The second block must clear
// it again, which shows that the value is assigned and not merely switched on.
TEST_P(ApplyTest, TheBlocksTestFlagSetsTheDriversFlag) {
  ConformanceTest = 0;
  ASSERT_TRUE(Apply(Dword(CFG_GLOBAL, 1)));
  EXPECT_EQ(ConformanceTest, 1u);
  ASSERT_TRUE(Apply(Dword(CFG_GLOBAL, 0)));
  EXPECT_EQ(ConformanceTest, 0u);
}

// ---------------------------------------------------------------------------
// The status area

TEST_P(ApplyTest, StatusAreaShowsOnlyTheLastApply) {
  factories_.SetAll(VirtualTestFactory);
  ASSERT_TRUE(Apply(Cat({AdapterRec(CodeOfRow(26), kNoLocation, 1, {}), AdapterRec(CodeOfRow(25), kNoLocation, 2, {})})));
  std::vector<uint8_t> area(kStatusHalfSize);
  EXPECT_EQ(ReadStatusArea(area.data(), area.size()), 8u + 2 * 20 + 8 + 20 + 4);

  ASSERT_TRUE(Apply(AdapterRec(CodeOfRow(29), kNoLocation, 1, {})));
  // Asserted, because the reads below use fixed offsets that hold only for one adapter with one
  // line: adapter header at 0, model code at 4, state at 6, line header at 8.
  ASSERT_EQ(ReadStatusArea(area.data(), area.size()), 8u + 20 + 4);
  EXPECT_EQ(U32(area.data()), StatusHeader(kStatusAdapter, 8));
  EXPECT_EQ(U16(area.data() + 4), CodeOfRow(29));
  EXPECT_EQ(U16(area.data() + 6), ADAPTER_ON);
  EXPECT_EQ(U32(area.data() + 8), StatusHeader(kStatusLine, 20));
  // The closing zero word follows the line record, at 8 + 20 = 28. Without it a reader would run
  // on into bytes left from the longer first read.
  EXPECT_EQ(U32(area.data() + 28), 0u);

  ShutdownAllAdapters();
  // Shutdown leaves the record in the area at its full length and only its state changes.
  ASSERT_EQ(ReadStatusArea(area.data(), area.size()), 32u);
  EXPECT_EQ(U16(area.data() + 6), ADAPTER_OFF) << "the record follows the adapter's state";
}

// ---------------------------------------------------------------------------
// Shutting the old adapters down

// An adapter whose switching off leaves deferred work behind that holds it,
// as the lines' disconnect messages do.
int g_lingeringAlive = 0;
class LingeringAdapter : public VirtualAdapter {
 public:
  // RefObject is a virtual base, so this most derived class has to initialise it itself. The
  // counter goes up here and down in the destructor, so it tells whether deferred work still keeps
  // an object alive.
  explicit LingeringAdapter(const AdapterContext& context)
      : RefObject("LingeringAdapter"), VirtualAdapter(context, "LingeringAdapter") {
    AddTestLines(this, context);
    ++g_lingeringAlive;
  }
  void SetState(uint16_t state) override {
    // The old state must be read before the base class changes it. Only the step from another
    // state to off takes a reference, so a repeated off does not queue the single call_ again.
    if (State() != ADAPTER_OFF && state == ADAPTER_OFF) {
      // The queued call lives inside this object, so the reference has to be taken before posting.
      // Finish gives it back.
      AddRef();
      PostDeferredCall(&call_, Finish, this, 0);
    }
    VirtualAdapter::SetState(state);
  }

 private:
  // Private, so outside code cannot delete the object and its end comes through Release.
  ~LingeringAdapter() override { --g_lingeringAlive; }
  // Release may destroy the object, so nothing may touch it afterwards.
  static void Finish(void* self) { static_cast<LingeringAdapter*>(self)->Release(); }
  DeferredCall call_;
};

Adapter* LingeringFactory(const AdapterContext& context) { return new (MORVANE_HERE) LingeringAdapter(context); }

// Starts at -1 so that a factory that never ran is not mistaken for one that saw 0 adapters alive.
int g_aliveAtBuild = -1;
Adapter* RecordingFactory(const AdapterContext& context) {
  // Taken before the new adapter is built, at the moment when the old ones must already be gone.
  g_aliveAtBuild = g_lingeringAlive;
  return VirtualTestFactory(context);
}

TEST_P(ApplyTest, OldAdaptersAreGoneBeforeTheNewOnesAreBuilt) {
  // Old and new block use different model rows, so the old adapters linger and the new one records
  // the count.
  factories_.Set({kModelRowLoopbackBri}, LingeringFactory);
  factories_.Set({kModelRowLoopbackPri}, RecordingFactory);
  const Bytes oldBlock = Cat({AdapterRec(CodeOfRow(kModelRowLoopbackBri), kNoLocation, 0, {CapiLine({}, 2)}),
                              AdapterRec(CodeOfRow(kModelRowLoopbackBri), kNoLocation, 0, {CapiLine({}, 2)})});
  const Bytes newBlock = AdapterRec(CodeOfRow(kModelRowLoopbackPri), kNoLocation, 0, {CapiLine({}, 30)});
  ASSERT_TRUE(Apply(oldBlock));
  ASSERT_EQ(g_lingeringAlive, 2);

  // As the driver's request handlers do: the caller holds the driver task
  // around the apply, so the apply's own release of it lets nothing run.
  HoldDriverTask();
  // Reset after the first apply, so the value checked below can only come from the second one.
  g_aliveAtBuild = -1;
  ASSERT_TRUE(Apply(newBlock));
  ReleaseDriverTask();
  // A build started before the deferred releases had run would have recorded 2 here.
  EXPECT_EQ(g_aliveAtBuild, 0) << "the shut-down ran to its end first";
  EXPECT_EQ(g_lingeringAlive, 0);
  EXPECT_EQ(LiveAdapters(), 1);
  // The block has one line record, but the model brings two lines and both are built.
  EXPECT_EQ(LiveLines(), 2);
  EXPECT_EQ(FindCapiController(1)->BChannelCount(), 0u);
  EXPECT_EQ(FindAdapter(0x80000001)->State(), ADAPTER_ON);
}

TEST_P(ApplyTest, AnAdapterHeldElsewhereIsShutDownAndLeftToItsHolder) {
  factories_.SetAll(VirtualTestFactory);
  const Bytes block = AdapterRec(CodeOfRow(26), kNoLocation, 0, {CapiLine({}, 2), CapiLine({}, 2)});
  ASSERT_TRUE(Apply(block));
  // These references keep the old adapter and its second line alive through the next apply, which
  // uses the same block and so hands out the same numbers again.
  RefPtr<Adapter> held(FindAdapter(0x80000001));
  RefPtr<Controller> heldLine(FindLine(2));
  ASSERT_TRUE(Apply(block));

  EXPECT_EQ(held->State(), ADAPTER_OFF);
  // Shutdown takes the lines away from the adapter even while someone holds it, so a holder must
  // not expect to reach them through it.
  EXPECT_EQ(held->ControllerCount(), 0u);
  EXPECT_EQ(heldLine->ControllerState(), ADAPTER_OFF);
  Adapter* fresh = FindAdapter(0x80000001);
  EXPECT_NE(fresh, held.get()) << "the number belongs to the new adapter";
  EXPECT_EQ(FindLine(2)->GetAdapter(), fresh);
  EXPECT_EQ(LiveAdapters(), 2);
  EXPECT_EQ(LiveLines(), 3) << "the old line that is held, and the two new ones";

  // Dropping the last references destroys the old objects after their successors have taken over
  // the numbers. Clearing the lookup by number alone at that point would remove the new adapter.
  heldLine.Reset();
  held.Reset();
  EXPECT_EQ(LiveAdapters(), 1);
  EXPECT_EQ(LiveLines(), 2);
  EXPECT_EQ(FindAdapter(0x80000001), fresh) << "the old adapter's end leaves its successor alone";
  EXPECT_EQ(FindLine(2)->GetAdapter(), fresh);
}

// ---------------------------------------------------------------------------
// Binding devices

TEST_P(ApplyTest, DevicesBindRecordsByLocationOrAppendOne) {
  // With this factory the adapter is built by the apply but stays unbound until a matching device
  // appears.
  factories_.Set({40}, BoardTestFactory);
  const uint16_t code = CodeOfRow(40);
  ASSERT_TRUE(Apply(Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(code, kNoLocation, 0x77, {})})));
  // An appended record starts at the old end of the block, so this length is also its offset.
  const size_t length = CurrentConfigBlock().Length();
  EXPECT_EQ(RecordAt(8).GetAdapterID(), kUnboundAdapterID) << "unbound until its device comes";
  ASSERT_NE(FindAdapter(0x80000001), nullptr) << "built by the apply";

  // The record names only the second location, 0x77, so this device matches it and fills in its
  // own first location, 0x11.
  TestDevice* first = new (MORVANE_HERE) TestDevice(40, 0x11, 0x77);
  // It shares 0x77, but the only such record now belongs to the first device.
  TestDevice* second = new (MORVANE_HERE) TestDevice(40, 0x22, 0x77);
  EXPECT_EQ(first->BoundAdapter(), FindAdapter(0x80000001));
  EXPECT_EQ(RecordAt(8).GetLocation0(), 0x11u) << "the device's locations written into the record";
  EXPECT_EQ(RecordAt(8).GetAdapterID(), 1);

  // The second finds no record left and appends a default one with a line
  // that offers CAPI (the global flag is set).
  ASSERT_EQ(CurrentConfigBlock().Length(), length + 16 + 16);
  const AdapterRecord added = RecordAt(length);
  EXPECT_EQ(added.GetModelCode(), code);
  EXPECT_EQ(added.GetLocation0(), 0x22u);
  EXPECT_EQ(added.GetLocation1(), 0x77u);
  EXPECT_EQ(added.GetAdapterID(), 2);
  ASSERT_NE(second->BoundAdapter(), nullptr);
  EXPECT_EQ(second->BoundAdapter()->Number(), 2u);
  EXPECT_EQ(FindLine(2)->CapiNumber(), 2u);

  // A device that may not append a record stays unbound.
  class NoAddDevice : public DeviceBase {
   public:
    // The last argument, false, forbids appending a record.
    explicit NoAddDevice(const AdapterContext& c) : DeviceBase(c, ADAPTER_ON, false) {}
  };
  // The locations 0x33 and 0x78 match no record, so binding could succeed only by appending one.
  NoAddDevice* lonely = new (MORVANE_HERE) NoAddDevice(TestDevice::ContextFor(40, 0x33, 0x78));
  EXPECT_EQ(lonely->BoundAdapter(), nullptr);
  EXPECT_EQ(CurrentConfigBlock().Length(), length + 32);

  // A new apply: every record unbound, then the devices bind again by
  // their exact locations.
  Bytes stored(CurrentConfigBlock().Start(), CurrentConfigBlock().End());
  // The bytes are a copy, so the apply does not read from the very block it replaces. Both records
  // now carry full locations, 0x11 and 0x22 with 0x77, so each device finds its own again.
  ASSERT_TRUE(Apply(stored));
  EXPECT_EQ(first->BoundAdapter(), FindAdapter(0x80000001));
  EXPECT_EQ(second->BoundAdapter(), FindAdapter(0x80000002));
  EXPECT_EQ(CurrentConfigBlock().Length(), stored.size()) << "nothing appended this time";
  // The test owns its devices and deletes them before the fixture's destructor shuts the adapters
  // down and counts.
  delete lonely;
  delete second;
  delete first;
}

// A block is checked as a whole before anything is shut down. An apply that worked record by
// record would fail here, since one of the refused blocks begins with a valid adapter.
TEST_P(ApplyTest, RefusedBlocksChangeNothing) {
  factories_.SetAll(VirtualTestFactory);
  const Bytes good = AdapterRec(CodeOfRow(25), kNoLocation, 1, {CapiLine({}, 2)});
  ASSERT_TRUE(Apply(good));
  Adapter* adapter = FindAdapter(0x80000001);
  const Bytes before(CurrentConfigBlock().Start(), CurrentConfigBlock().End());

  Bytes tooLong = good;
  // Keeps the valid record at the front and pads with zeros to 4 bytes over the limit.
  tooLong.resize(kConfigBlockSize + 4, 0);
  const Bytes refused[] = {
      {0x0A, 0x00, 0x02, 0x00},                   // a record shorter than its header
      Cat({good, Bytes{0x0E, 0x00, 0x40, 0x00}}),  // runs past the block
      Record(CFG_ADAPTER, {1, 2, 3}),             // an adapter without its header
      tooLong,
  };
  for (const Bytes& block : refused) {
    EXPECT_FALSE(Apply(block));
    // The same pointer, still on, shows that the adapter was neither rebuilt nor switched off and
    // on.
    EXPECT_EQ(FindAdapter(0x80000001), adapter);
    EXPECT_EQ(adapter->State(), ADAPTER_ON);
    EXPECT_EQ(Bytes(CurrentConfigBlock().Start(), CurrentConfigBlock().End()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Worker, ApplyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // GoogleTest puts this into the test name, so the two texts must differ
                           // and hold only letters, digits or underscores.
                           return info.param ? std::string("WithWorker") : std::string("Inline");
                         });

}  // namespace
}  // namespace morvane
