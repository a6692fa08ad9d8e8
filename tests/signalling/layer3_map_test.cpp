// ctest-labels: dss1 mainroad
// The layer-3 maps find a key through an index by its low octet: every key
// must get the row the plain walk would give, this map's first row with the
// key before its parent's, also where keys share a low octet (the codesets
// of one identifier), where a key is repeated, and in a map longer than an
// octet can count.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "morvane/signalling/callref.h"

namespace morvane {
namespace {

uint32_t Answer(Layer3Object&, uint16_t, const void*, uint16_t) { return 0; }

ActionMapRow Row(int32_t key, int32_t sub) {
  return ActionMapRow{layer3_detail::RowKey(key), layer3_detail::RowKey(sub), &Answer};
}

// The row the walk gives: own rows in order, then the parent's.
const ActionMapRow* Walk(const ActionMap* map, uint16_t key) {
  for (; map; map = map->parent) {
    for (const ActionMapRow& row : map->rows) {
      if (static_cast<uint16_t>(row.key) == key) return &row;
    }
  }
  return nullptr;
}

// Keys of one low octet in several codesets, in and out of order; a key
// twice; the octets 0x00 and 0xFF; a negative key.
const std::vector<ActionMapRow> kParentRows = {Row(0x0608, 1), Row(0x08, 2), Row(0x70, 3), Row(0xFF, 4),
                                               Row(0x00, 5)};
const std::vector<ActionMapRow> kOwnRows = {Row(0x0570, 11), Row(0x08, 12), Row(0x70, 13), Row(0x08, 14),
                                            Row(-1, 15),     Row(0x0100, 16)};

// More rows than the index can name: the first row of octet 0xFF lies
// past the last position it can hold, and the rows behind share their low
// octets with the first ones.
std::vector<ActionMapRow> LongRows() {
  std::vector<ActionMapRow> rows;
  for (int32_t i = 0; i < 300; ++i) rows.push_back(Row(i < 299 ? i : 0x7FFE, i));
  return rows;
}

TEST(Layer3MapTest, EveryKeyFindsTheRowTheWalkFinds) {
  const std::vector<ActionMapRow> longRows = LongRows();
  const ActionMap parent{nullptr, kParentRows};
  const ActionMap own{&parent, kOwnRows};
  const ActionMap empty{&parent, {}};
  const ActionMap longMap{nullptr, longRows};
  const struct {
    const char* name;
    const ActionMap* map;
  } cases[] = {{"own over parent", &own}, {"parent alone", &parent}, {"empty over parent", &empty},
               {"300 rows", &longMap}};
  for (const auto& c : cases) {
    for (uint32_t key = 0; key <= 0xFFFF; ++key) {
      const auto k = static_cast<uint16_t>(key);
      ASSERT_EQ(c.map->Find(k), Walk(c.map, k)) << c.name << ", key " << key;
    }
  }
}

TEST(Layer3MapTest, FirstOwnRowWinsAndCodesetsStayApart) {
  const ActionMap parent{nullptr, kParentRows};
  const ActionMap own{&parent, kOwnRows};
  const struct {
    uint16_t key;
    int16_t sub;  // 0: no row
  } cases[] = {{0x08, 12}, {0x70, 13}, {0x0570, 11}, {0x0608, 1}, {0xFF, 4},
               {0xFFFF, 15}, {0x0100, 16}, {0x00, 5}, {0x0408, 0}, {0x71, 0}};
  for (const auto& c : cases) {
    const ActionMapRow* row = own.Find(c.key);
    if (c.sub == 0) {
      EXPECT_EQ(row, nullptr) << "key " << c.key;
    } else {
      ASSERT_NE(row, nullptr) << "key " << c.key;
      EXPECT_EQ(row->sub, c.sub) << "key " << c.key;
    }
  }
}

}  // namespace
}  // namespace morvane
