// What the in-process tests of the E1 boards share: a state directory with
// a firmware folder for the test, a board model on a PCI function of the
// simulated bus, the driver's adapter built for it from a configuration
// block and started through plug and play, a simulated E1 line between two
// of its framer channels, and time moved one millisecond at a time (line
// frames, bus, worker). `Board` is the driver's adapter class, `Chip` the
// board model. The express boards, without a DSP program, use all but the
// state directory (PciBoardTest).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/lock.h"
#include "platform/paths.h"
#include "platform/sim_e1line.h"
#include "tests/adapter/loopback_env.h"
#include "tests/system/bus_env.h"

namespace morvane::testing {

// A variant a model-table factory builds for a PCI subsystem id (null for
// none), held for the test.
inline RefPtr<Adapter> BuildVariant(AdapterFactory factory, size_t row, uint32_t subsystem) {
  AdapterContext context;
  context.Location1 = subsystem;
  context.row = &ModelTable[row];
  return RefPtr<Adapter>(factory(context));
}

// A PCI subsystem id and the variant the factory must build for it: its
// name and line count, or no adapter at all where `name` is null.
struct VariantCase {
  uint32_t id;
  const char* name;
  size_t lines;
};
inline void ExpectVariants(AdapterFactory factory, size_t row, std::span<const VariantCase> cases) {
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    const RefPtr<Adapter> built = BuildVariant(factory, row, c.id);
    if (!c.name) {
      EXPECT_FALSE(built);
      continue;
    }
    ASSERT_TRUE(built);
    EXPECT_STREQ(built->Name(), c.name);
    EXPECT_EQ(built->ControllerCount(), c.lines);
    built->Shutdown();
  }
}

// A board model `Chip` (made by the test, or handed to the constructor) on
// a PCI function of the simulated bus, the driver's adapter `Board` started
// for it through plug and play from a configuration block, a simulated E1
// line between two of its framer channels, and time moved one millisecond
// at a time.
template <class Board, class Chip>
class PciBoardTest : public BusDriverTest {
 protected:
  explicit PciBoardTest(std::unique_ptr<Chip> chip = nullptr) : chip_(std::move(chip)) {}

  void TearDown() override {
    line_.Attach(0, nullptr);
    line_.Attach(1, nullptr);
    if (pdo_) Remove(pdo_);
    BusDriverTest::TearDown();
  }

  // Applies `block`, puts the model on a PCI function of `identity` with
  // `bars` and starts it as `model` with the subsystem id in its hardware
  // id; the adapter the driver built for it, or null.
  Board* Plug(const Bytes& block, const char* model, uint32_t subsystem, const platform::sim::PciIdentity& identity,
              const std::vector<platform::sim::BarLayout>& bars) {
    EXPECT_TRUE(ApplyConfiguration(block.data(), block.size()));
    function_ = bus_->AddPciFunction(identity, bars, chip_.get());
    chip_->SetFunction(function_);
    pdo_ = function_->Pdo();
    char hardwareId[64];
    std::snprintf(hardwareId, sizeof hardwareId, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", unsigned(identity.vendor),
                  unsigned(identity.device), subsystem);
    AddAndStart(pdo_, function_->Resources(), model, hardwareId);
    Settle();
    return Find();
  }

  static Board* Find() {
    DriverLockGuard lock;
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<Board*>(static_cast<Adapter*>(it->value))) return adapter;
    }
    return nullptr;
  }

  // Two framer channels of the board on the two ends of the line.
  void Join(platform::sim::E1Endpoint* a, platform::sim::E1Endpoint* b) {
    line_.Attach(0, a);
    line_.Attach(1, b);
  }
  // `ms` milliseconds: frames, interrupts and the driver's work.
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      line_.RunFrames(8);
      Settle();
      Advance(1);
    }
  }

  // Declared before the line: the line goes (and lets go of it) first.
  std::unique_ptr<Chip> chip_;
  platform::sim::SimPciFunction* function_ = nullptr;
  platform::DEVICE_OBJECT* pdo_ = nullptr;
  platform::sim::E1Line line_;
};

// The E1 boards with a DSP program: a PciBoardTest whose model is there
// from the start, on a state directory with a firmware folder of its own.
template <class Board, class Chip>
class E1BoardTest : public PciBoardTest<Board, Chip> {
 protected:
  explicit E1BoardTest(const char* stateName)
      : PciBoardTest<Board, Chip>(std::make_unique<Chip>()), stateName_(stateName) {}

  void SetUp() override {
    state_ = testing_support::ScratchDir() + "/" + stateName_;
    std::filesystem::create_directories(Firmware());
    platform::SetStateDirectory(state_);
    BusDriverTest::SetUp();
  }
  void TearDown() override {
    PciBoardTest<Board, Chip>::TearDown();
    platform::SetStateDirectory("");
    std::filesystem::remove_all(state_);
  }

  std::string Firmware() const { return state_ + "/firmware"; }

  // Applies a block with the board at the subsystem id and the lines'
  // options, puts the model on a PCI function of `identity` and starts it;
  // the adapter the driver built for it, or null.
  Board* AddBoard(const char* model, uint32_t subsystem, std::initializer_list<Bytes> lines,
                  const platform::sim::PciIdentity& identity) {
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(ComputeModelCode(model), 0xFFFF, subsystem, lines)});
    return this->Plug(block, model, subsystem, identity, Chip::Bars());
  }

  const char* stateName_;
  std::string state_;
};

}  // namespace morvane::testing
