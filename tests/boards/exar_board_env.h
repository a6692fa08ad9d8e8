// The Exar E1 board in-process above the simulated bus: the board model
// (C6205 port and DSP, Exar framer, CPLD behind JTAG) on a PCI function,
// the driver's adapter built for it from a configuration block, and the
// firmware files a start needs written into the state directory's firmware
// folder: a synthetic DSP program of the board's size and a synthetic CPLD
// stream of 6,617 records that programs the model's CPLD.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "morvane/boards/exar.h"
#include "platform/sim_exarboard.h"
#include "tests/boards/cpld_stream_builder.h"
#include "tests/boards/e1_board_env.h"
#include "tests/boards/trace_texts.h"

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

class ExarBoardTest : public E1BoardTest<ExarAdapter, platform::sim::SimExarBoard> {
 protected:
  ExarBoardTest() : E1BoardTest("exar-state") {}

  ExarAdapter* AddBoard(const char* model, uint32_t subsystem, std::initializer_list<Bytes> lines) {
    return E1BoardTest::AddBoard(model, subsystem, lines, platform::sim::SimC6205::Identity(subsystem));
  }
  // "Velmora Dorne 2": line 0 the user side, line 1 the network side.
  ExarAdapter* AddDorne2() {
    return AddBoard("Velmora Dorne 2", platform::sim::SimExarBoard::kSubsystemDorne2,
                    {CapiLine({Dword(cfgkey::NTMode, 0)}, 30), CapiLine({Dword(cfgkey::NTMode, 1)}, 30)});
  }
  // The board's two first lines on one E1 line.
  void Join() { E1BoardTest::Join(&chip_->LineChannel(0), &chip_->LineChannel(1)); }
  // A board model with `lines` lines instead (before AddBoard).
  void UseLines(unsigned lines) { chip_ = std::make_unique<platform::sim::SimExarBoard>(lines); }
};

}  // namespace morvane::testing
