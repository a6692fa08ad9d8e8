// Synthetic CPLD program streams for the tests of the boards that program
// their CPLD over JTAG: records are added one by one, or a whole program is
// made for the TAP model (platform/sim_jtagtap.h) that writes cells and a
// user code and reads each back with a compare.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/sim_jtagtap.h"

namespace morvane::testing {

class CpldStreamBuilder {
 public:
  CpldStreamBuilder& RunTest(uint32_t clocks) {
    Header(1, 0);
    for (int i = 0; i < 4; ++i) records_.push_back(uint8_t(clocks >> (8 * i)));
    return *this;
  }
  CpldStreamBuilder& Instruction(uint8_t value) { return Shift(2, 8, {value}); }
  CpldStreamBuilder& Data32(uint32_t value) { return Shift(3, 32, Le32(value)); }
  CpldStreamBuilder& Shift(uint8_t kind, uint8_t bits, const std::vector<uint8_t>& bytes) {
    Header(kind, bits);
    records_.insert(records_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  CpldStreamBuilder& Compare32(uint32_t expected, uint32_t mask = 0xFFFFFFFF) {
    return Compare(32, Le32(expected), Le32(mask));
  }
  CpldStreamBuilder& Compare(uint8_t bits, const std::vector<uint8_t>& expected, const std::vector<uint8_t>& mask) {
    Header(4, bits);
    records_.insert(records_.end(), expected.begin(), expected.end());
    records_.insert(records_.end(), mask.begin(), mask.end());
    return *this;
  }
  CpldStreamBuilder& Other(uint8_t kind, uint8_t bits = 0) {
    Header(kind, bits);
    return *this;
  }
  // Run-test records of no clocks up to `records` in all.
  CpldStreamBuilder& PadTo(uint16_t records) {
    while (count_ < records) RunTest(0);
    return *this;
  }
  // Writes a word into the cells, waits, reads it back and compares.
  CpldStreamBuilder& WriteCell(uint32_t value, uint32_t clocks) {
    Instruction(platform::SimJtagTap::kWriteCells).Data32(value).RunTest(clocks);
    return Instruction(platform::SimJtagTap::kReadCells).Data32(0).Compare32(value);
  }
  CpldStreamBuilder& WriteUserCode(uint32_t code, uint32_t clocks) {
    Instruction(platform::SimJtagTap::kWriteUserCode).Data32(code).RunTest(clocks);
    return Instruction(platform::SimJtagTap::kUserCode).Data32(0xFFFFFFFF).Compare32(code);
  }

  uint16_t Count() const { return count_; }
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> stream{uint8_t(count_), uint8_t(count_ >> 8), 0, 0};
    stream.insert(stream.end(), records_.begin(), records_.end());
    return stream;
  }

  static std::vector<uint8_t> Le32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  }

 private:
  void Header(uint8_t kind, uint8_t bits) {
    records_.push_back(kind);
    records_.push_back(bits);
    ++count_;
  }
  std::vector<uint8_t> records_;
  uint16_t count_ = 0;
};

// A program for the TAP model: a few cells, then the user code, every
// store given `clocks` run-test clocks (times the attempt's multiplier).
inline std::vector<uint8_t> SyntheticCpldProgram(uint32_t userCode, uint32_t clocks, uint16_t padTo = 0) {
  CpldStreamBuilder builder;
  for (uint32_t cell : {0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu}) builder.WriteCell(cell, clocks);
  builder.WriteUserCode(userCode, clocks);
  if (padTo) builder.PadTo(padTo);
  return builder.Build();
}

}  // namespace morvane::testing
