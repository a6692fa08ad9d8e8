// The facts behind the problem report's system block, free of the toolkit:
// the firmware's SMBIOS structure table, the processors (from the table, or
// asked through CPUID with the clock measured against the monotonic
// clock), and the adapters of a configuration block.
//
// Firmware data and configuration blocks are read as hostile input: no
// walk or string read leaves the bytes it was given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pemtra {

// One structure of the table: its type, its formatted part (at least the
// 4-byte header, wholly inside the table) and the table end that bounds its
// string set.
struct SmbiosStructure {
  const uint8_t* data = nullptr;
  uint8_t type = 0;
  uint8_t length = 0;  // of the formatted part
  const uint8_t* tableEnd = nullptr;

  explicit operator bool() const { return data != nullptr; }
  // The byte at `offset` of the formatted part; 0 when the part is shorter.
  uint8_t Byte(size_t offset) const { return offset < length ? data[offset] : 0; }
  uint16_t Word(size_t offset) const {
    return offset + 1 < length ? uint16_t(data[offset] | data[offset + 1] << 8) : 0;
  }
};

class SmbiosTable {
 public:
  SmbiosTable() = default;
  SmbiosTable(const uint8_t* begin, size_t length) : begin_(begin), end_(begin + length) {}

  // The structure at `at`, or none when its header or formatted part does
  // not lie in the table or claims fewer than 4 bytes.
  SmbiosStructure At(const uint8_t* at) const;
  // The structure behind `structure` (past its string set and the set's
  // terminating zero), or none at the end or after a set without its end.
  SmbiosStructure After(const SmbiosStructure& structure) const;
  // The structures are taken as ordered by type: the walk stops at the first
  // structure whose type is at least `type` and gives it only when it is of
  // that type.
  SmbiosStructure Find(uint8_t type) const;

 private:
  const uint8_t* begin_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// String number `index` (1-based) of the structure's set, white space
// stripped at both ends; empty for index 0, an index past the set, or a
// set that runs out of the table.
std::string GetSmbiosString(uint8_t index, const SmbiosStructure& structure);

struct ProcessorRecord {
  std::string vendor;
  std::string model;
  std::string serial;
  int speed = 0;  // MHz
};

// The populated and enabled sockets (status 0x41) of the first type-4
// structure and the type-4 structures directly behind it.
std::vector<ProcessorRecord> FirmwareProcessors(const SmbiosTable& table, bool* found);

// One record per physical package, asked through CPUID on each processor in
// turn; empty when the processor has no CPUID.
std::vector<ProcessorRecord> CpuidProcessors();
bool HasCpuid();

// The display name of a CPUID vendor id, or the id itself; and the model
// name of the old model table (empty where it has none).
std::string CpuVendorName(const std::string& vendorId);
std::string CpuModelName(const std::string& vendorId, unsigned family, unsigned model);

// The model names of the CFG_ADAPTER records at the top level of a
// configuration block, in block order; records of unknown models add
// nothing. The walk ends at a record whose length is below 4 or runs past
// the bytes.
std::vector<std::string> AdapterNamesOfConfig(const uint8_t* block, size_t length);

}  // namespace pemtra
