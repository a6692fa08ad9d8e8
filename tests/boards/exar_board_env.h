// The Exar E1 board in-process above the simulated bus: the board model
// (C6205 port and DSP, Exar framer, CPLD behind JTAG) on a PCI function,
// the driver's adapter built for it from a configuration block, and the
// firmware files a start needs written into the state directory's firmware
// folder: a synthetic DSP program of the board's size and a synthetic CPLD
// stream of 6,617 records that programs the model's CPLD.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/boards/exar.h"
#include "morvane/orlune/lock.h"
#include "platform/paths.h"
#include "platform/sim_e1line.h"
#include "platform/sim_exarboard.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/cpld_stream_builder.h"
#include "tests/boards/trace_texts.h"
#include "tests/system/bus_env.h"

namespace morvane::testing {

// The firmware files of the board, synthetic: the DSP program's words (any
// content; the model checks where they go, not what they say) and a CPLD
// stream for the model's CPLD (three cells and the user code, each written
// and read back, padded to the board's record count).
inline Bytes SyntheticExarDspProgram(size_t words = exar::kDspPartOne + exar::kDspPartTwo) {
  Bytes image(words * 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 29 + 7);
  return image;
}
// Every store of the stream waits this many clocks times the attempt's
// multiplier (4 on the first attempt, 8 on the second).
inline constexpr uint32_t kExarCpldClocks = 4;
inline Bytes SyntheticExarCpldStream(uint32_t userCode = exar::kUserCode, uint16_t records = exar::kCpldRecords) {
  return SyntheticCpldProgram(userCode, kExarCpldClocks, records);
}
inline void WriteFirmwareFile(const std::string& folder, const char* name, const Bytes& bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
inline void WriteExarFirmware(const std::string& stateDir) {
  WriteFirmwareFile(stateDir + "/firmware", exar::kDspFile, SyntheticExarDspProgram());
  WriteFirmwareFile(stateDir + "/firmware", exar::kCpldFile, SyntheticExarCpldStream());
}

class ExarBoardTest : public BusDriverTest {
 protected:
  void SetUp() override {
    state_ = testing_support::ScratchDir() + "/exar-state";
    std::filesystem::create_directories(state_ + "/firmware");
    platform::SetStateDirectory(state_);
    BusDriverTest::SetUp();
  }
  void TearDown() override {
    line_.Attach(0, nullptr);
    line_.Attach(1, nullptr);
    if (pdo_) Remove(pdo_);
    BusDriverTest::TearDown();
    platform::SetStateDirectory("");
    std::filesystem::remove_all(state_);
  }

  std::string Firmware() const { return state_ + "/firmware"; }

  // Adds the board with the subsystem id and the lines' options and starts
  // it; the adapter the driver built for it, or null.
  ExarAdapter* AddBoard(const char* model, uint32_t subsystem, std::initializer_list<Bytes> lines) {
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                             AdapterRec(ComputeModelCode(model), 0xFFFF, subsystem, lines)});
    EXPECT_TRUE(ApplyConfiguration(block.data(), block.size()));
    function_ = bus_->AddPciFunction(platform::sim::SimC6205::Identity(subsystem), platform::sim::SimC6205::Bars(),
                                     board_.get());
    board_->SetFunction(function_);
    pdo_ = function_->Pdo();
    char hardwareId[64];
    std::snprintf(hardwareId, sizeof hardwareId, "PCI\\VEN_104C&DEV_A106&SUBSYS_%08X", subsystem);
    AddAndStart(pdo_, function_->Resources(), model, hardwareId);
    Settle();
    return Find();
  }
  // "Velmora Dorne 2": line 0 the user side, line 1 the network side.
  ExarAdapter* AddDorne2() {
    return AddBoard("Velmora Dorne 2", platform::sim::SimExarBoard::kSubsystemDorne2,
                    {CapiLine({Dword(cfgkey::NTMode, 0)}, 30), CapiLine({Dword(cfgkey::NTMode, 1)}, 30)});
  }

  static ExarAdapter* Find() {
    DriverLockGuard lock;
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<ExarAdapter*>(static_cast<Adapter*>(it->value))) return adapter;
    }
    return nullptr;
  }

  // The board's two first lines on one E1 line.
  void Join() {
    line_.Attach(0, &board_->LineChannel(0));
    line_.Attach(1, &board_->LineChannel(1));
  }
  // `ms` milliseconds: frames, interrupts and the driver's work.
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      line_.RunFrames(8);
      Settle();
      Advance(1);
    }
  }

  std::string state_;
  // Declared before the line: the line goes (and lets go of it) first.
  std::unique_ptr<platform::sim::SimExarBoard> board_ = std::make_unique<platform::sim::SimExarBoard>(2);
  platform::sim::SimPciFunction* function_ = nullptr;
  platform::DEVICE_OBJECT* pdo_ = nullptr;
  platform::sim::E1Line line_;
};

}  // namespace morvane::testing
