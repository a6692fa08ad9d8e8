// The adapter models the system knows, shared by the driver, the
// configuration tool and the trace viewer. A model is identified everywhere
// by its ModelCode, the CRC-16 of its name: the configuration block stores
// the code in every adapter record, the driver keys its table of supported
// models by it, and the tools name adapters through this table.
//
// This header and models.cpp depend on nothing of the driver (only the
// constant-expression CRC of morvane/core/x75.h), so a program can compile
// the one source file on its own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/core/x75.h"

namespace morvane {

using ModelCode = uint16_t;

// CRC-16/MCRF4XX of the name's bytes as stored, without the terminating
// zero. A name must never change: its code is what stored configurations
// and the driver's table match on.
constexpr ModelCode ComputeModelCode(const char* name) { return Crc16Text(name); }

// Bus types of a model.
enum AdapterBus : uint16_t {
  ADAPTER_BUS_ISA = 0,
  ADAPTER_BUS_ISA_PNP = 1,
  ADAPTER_BUS_PCI = 2,
  ADAPTER_BUS_PC_CARD = 3,
  ADAPTER_BUS_SERIAL = 4,  // serial or other external device
  ADAPTER_BUS_USB = 5,
  ADAPTER_BUS_VIRTUAL = 6,  // no hardware
  ADAPTER_BUS_END = 0xFFFF,  // marks the end row of the table
};

// Feature bits: what the configuration tool offers for a model's lines.
enum AdapterFeature : uint32_t {
  MODEL_LAYER2_STATE = 0x001,     // Layer2State may be edited
  MODEL_MULTIPOINT = 0x002,       // point-to-multipoint access, MSN numbers
  MODEL_POINT_TO_POINT = 0x004,   // PABX access, DDI range, NT2Mode, TEIValue
  MODEL_PRIMARY_RATE = 0x008,     // primary-rate defaults, framing, coding, V.110
  MODEL_DEVICE_MODE = 0x010,      // HighZ may be edited
  MODEL_FEATURE_20 = 0x020,       // carried in the table only
  MODEL_NT_MODE = 0x040,          // NTMode and MasterMode may be edited
  MODEL_LATENCY = 0x080,          // Latency may be edited
  MODEL_BUS_MASTER = 0x100,       // BusMaster may be edited
  MODEL_BUS_MASTER_OFF = 0x200,   // bus mastering off by default
  MODEL_SIP = 0x400,              // SIP adapter: channels only by CountB, no default RAS
};

// One row of AdapterModelTable.
struct AdapterModel {
  const char* name;    // 8-bit text whose ModelCode identifies the model
  const char* family;  // vendor or product family; may be empty, never null
  uint16_t bus;        // AdapterBus
  uint8_t lines;       // ISDN accesses of the adapter
  uint8_t channels;    // B channels per line
  uint32_t features;   // AdapterFeature bits
  // PCI: vendor id high, device id low; USB: vendor id high, product id low;
  // ISA plug and play: the EISA id; 0xFFFFFFFF where none applies.
  uint32_t hardwareId1;
  // PCI: the board's subsystem id; 0 for USB; 0xFFFFFFFF where none applies.
  uint32_t hardwareId2;
  uint32_t reserved;   // 0 in every row
};

// The rows in table order, followed by the end row (bus ADAPTER_BUS_END, empty
// name and family). The adapter-add menu marks rows in a 256-bit set, so the
// table stays below 256 rows.
extern const AdapterModel AdapterModelTable[];
inline constexpr size_t kAdapterModelCount = 109;  // rows before the end row

// The row at `index`, or null at and beyond the end row.
const AdapterModel* AdapterModelAt(size_t index);

// The first row whose name has this code, or null. Two rows may share a name
// (the same board with two subsystem ids); the lookup yields the first.
const AdapterModel* FindAdapterModel(ModelCode code);

inline ModelCode CodeOf(const AdapterModel& model) { return ComputeModelCode(model.name); }

}  // namespace morvane
