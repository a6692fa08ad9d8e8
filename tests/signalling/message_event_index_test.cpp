// ctest-labels: dss1 mainroad
// The one-step index of a call class's message events must answer every
// key exactly as the walk of its rows does: the first row of a key wins,
// keys of another discriminator and types without a row find nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "morvane/signalling/dss1common.h"

namespace morvane {
namespace {

using dss1::Key;
using dss1::LookupMessageEvent;
using dss1::MessageEventIndex;
using dss1::MessageEventRow;
using dss1::kNoEvent;

constexpr uint8_t kOtherDiscriminator = 0x40;

// Rows with the cases a direct table gets wrong: a key twice (the first
// row counts), event 0 (a real event, not "none"), the extreme message
// types 0x00 and 0xFF, a single row.
constexpr MessageEventRow kRepeated[] = {{Key(0x05), 70}, {Key(0x4D), 66}, {Key(0x05), 12}, {Key(0x5A), 0}};
constexpr MessageEventRow kExtremes[] = {{Key(0x00), 1}, {Key(0xFF), 254}, {Key(0x7B), 28}};
constexpr MessageEventRow kSingle[] = {{Key(0x01), 22}};

struct IndexCase {
  const char* name;
  std::span<const MessageEventRow> rows;
  const MessageEventIndex* index;
};

constexpr MessageEventIndex kRepeatedIndex(kRepeated);
constexpr MessageEventIndex kExtremesIndex(kExtremes);
constexpr MessageEventIndex kSingleIndex(kSingle);

const IndexCase kCases[] = {
    {"repeated key and event 0", kRepeated, &kRepeatedIndex},
    {"types 0x00 and 0xFF", kExtremes, &kExtremesIndex},
    {"one row", kSingle, &kSingleIndex},
};

TEST(MessageEventIndexTest, AnswersEveryKeyAsTheWalkOfItsRows) {
  for (const IndexCase& c : kCases) {
    for (unsigned type = 0; type <= 0xFF; ++type) {
      const auto own = Key(static_cast<uint8_t>(type));
      const auto other = MessageKey(kOtherDiscriminator, static_cast<uint8_t>(type));
      EXPECT_EQ(c.index->Find(own), LookupMessageEvent(c.rows, own)) << c.name << ", type " << type;
      EXPECT_EQ(c.index->Find(other), kNoEvent) << c.name << ", other discriminator, type " << type;
    }
  }
}

TEST(MessageEventIndexTest, FirstRowOfARepeatedKeyWins) {
  EXPECT_EQ(kRepeatedIndex.Find(Key(0x05)), 70u);
  EXPECT_EQ(kRepeatedIndex.Find(Key(0x5A)), 0u);
  EXPECT_EQ(kRepeatedIndex.Find(Key(0x06)), kNoEvent);
}

}  // namespace
}  // namespace morvane
