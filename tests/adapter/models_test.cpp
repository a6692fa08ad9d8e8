// ctest-labels: adapter
#include "morvane/adapter/models.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace morvane {
namespace {

// CRC-16/MCRF4XX bit by bit, independent of the table-driven code.
uint16_t BitwiseCrc(const std::string& text) {
  // There is no final inversion, so an empty text returns this start value unchanged; the 0xFFFF
  // expected for "" below rests on that.
  uint16_t crc = 0xFFFF;
  // Taken as unsigned, so a character above 0x7F can't sign-extend and flip the high byte of the
  // CRC too.
  for (unsigned char byte : text) {
    crc ^= byte;
    // Low bit first, with the polynomial 0x1021 bit-reversed to 0x8408. For '1' (0x31) the XOR
    // gives 0xFFCE; its low bit is 0, so it becomes 0x7FE7, whose low bit is 1, so the next step
    // gives 0x3FF3 ^ 0x8408 = 0xBBFB.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

TEST(ModelsTest, CodeIsTheCrc16OfTheName) {
  // The published check value of this CRC, which ties the result to the standard and not just to
  // BitwiseCrc.
  EXPECT_EQ(ComputeModelCode("123456789"), 0x6F91);
  EXPECT_EQ(ComputeModelCode(""), 0xFFFF);
  static_assert(ComputeModelCode("123456789") == 0x6F91, "usable in constant tables");
  for (size_t i = 0; i < kAdapterModelCount; ++i) {
    const AdapterModel& model = *AdapterModelAt(i);
    EXPECT_EQ(CodeOf(model), BitwiseCrc(model.name)) << model.name;
  }
}

TEST(ModelsTest, DistinctNamesHaveDistinctCodesAndLookupYieldsTheFirstRow) {
  std::map<uint16_t, std::string> names;
  for (size_t i = 0; i < kAdapterModelCount; ++i) {
    const AdapterModel& model = *AdapterModelAt(i);
    // emplace leaves an existing entry alone, so each code keeps the name of the first row that
    // had it.
    const auto [it, inserted] = names.emplace(CodeOf(model), model.name);
    // Only the one board listed with two subsystem ids shares its name.
    if (!inserted) {
      EXPECT_EQ(it->second, model.name) << "code collision";
    }
    // Comparing names can't tell two rows of the same name apart; the pointer comparison with row
    // 19 below does.
    EXPECT_EQ(FindAdapterModel(CodeOf(model))->name, it->second);
  }
  // One repeated name in the whole table: another row that reuses a name breaks this count.
  EXPECT_EQ(names.size(), kAdapterModelCount - 1);

  const AdapterModel* karst = FindAdapterModel(ComputeModelCode("Velmora Karst 1"));
  ASSERT_NE(karst, nullptr);
  EXPECT_EQ(karst, AdapterModelAt(19));
  EXPECT_EQ(karst->hardwareId2, 0xEFBEADDEu);
  EXPECT_EQ(AdapterModelAt(20)->hardwareId2, 0x12340101u);

  // Not in the table: the driver's dummy adapters, and the end row's code.
  EXPECT_EQ(FindAdapterModel(ComputeModelCode("Dummy Adapter")), nullptr);
  // The end row's empty name has code 0xFFFF, so the lookup must not match that row.
  EXPECT_EQ(FindAdapterModel(ComputeModelCode("")), nullptr);
  EXPECT_EQ(FindAdapterModel(ComputeModelCode("velmora karst 1")), nullptr);
}

TEST(ModelsTest, TableShape) {
  static_assert(kAdapterModelCount < 256);
  // Read from the array itself, since AdapterModelAt answers null for this index.
  const AdapterModel& end = AdapterModelTable[kAdapterModelCount];
  EXPECT_EQ(end.bus, ADAPTER_BUS_END);
  EXPECT_STREQ(end.name, "");
  EXPECT_EQ(end.hardwareId1, 0xFFFFFFFFu);
  EXPECT_EQ(AdapterModelAt(kAdapterModelCount), nullptr);
  for (size_t i = 0; i < kAdapterModelCount; ++i) {
    const AdapterModel& m = AdapterModelTable[i];
    SCOPED_TRACE(m.name);
    // An empty family is allowed, as in row 2, but not a null one.
    EXPECT_NE(m.family, nullptr);
    EXPECT_LE(m.bus, ADAPTER_BUS_VIRTUAL);
    EXPECT_GE(m.lines, 1);
    EXPECT_LE(m.lines, 8);  // an adapter has at most eight lines
    EXPECT_EQ(m.reserved, 0u);
    EXPECT_GT(std::strlen(m.name), 0u);
  }

  struct Row {
    size_t index;
    const char* name;
    const char* family;
    uint16_t bus;
    uint8_t lines, channels;
    uint32_t features, id1, id2;
  };
  // Rows are pinned by position, so inserting a model earlier in the table shifts these indexes.
  const Row rows[] = {
      {0, "Loopback BRI", "Loopback", ADAPTER_BUS_VIRTUAL, 2, 2, 0x057, 0xFFFFFFFF, 0xFFFFFFFF},
      {2, "Velmora SIP Adapter", "", ADAPTER_BUS_VIRTUAL, 1, 120, MODEL_SIP, 0xFFFFFFFF, 0xFFFFFFFF},
      {3, "Lumo Card", "Halvern AG", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x60009621, 0xFFFFFFFF},
      {22, "Velmora Karst 4", "Velmora Karst", ADAPTER_BUS_PCI, 4, 30, 0x1DD, 0x104CA106, 0x12340109},
      {80, "Dr. Neuhaus NICCY FLASH@", "Dr. Neuhaus GmbH", ADAPTER_BUS_ISA_PNP, 1, 2, 0x007, 0x622AD411, 0xFFFFFFFF},
      {83, "NICCY Card 2000 plus", "Dr. Neuhaus GmbH", ADAPTER_BUS_PC_CARD, 1, 2, 0x007, 0x0000BFB2, 0xFFFFFFFF},
      {108, "HFC-S-USB", "Diverse", ADAPTER_BUS_USB, 1, 2, 0x077, 0x07B00007, 0x00000000},
  };
  for (const Row& r : rows) {
    const AdapterModel& m = *AdapterModelAt(r.index);
    SCOPED_TRACE(r.index);
    EXPECT_STREQ(m.name, r.name);
    EXPECT_STREQ(m.family, r.family);
    EXPECT_EQ(m.bus, r.bus);
    EXPECT_EQ(m.lines, r.lines);
    EXPECT_EQ(m.channels, r.channels);
    EXPECT_EQ(m.features, r.features);
    EXPECT_EQ(m.hardwareId1, r.id1);
    EXPECT_EQ(m.hardwareId2, r.id2);
  }
}

}  // namespace
}  // namespace morvane
