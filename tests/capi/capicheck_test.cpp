// ctest-labels: capi mainroad
#include "morvane/capi/capicheck.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Every area lives in its own exact-size heap block, so that a read behind
// its end is caught by the sanitizers. -1 stands for a null result.
constexpr long kNull = -1;

// The start of an area; an empty area still gets a real address, because
// the walkers treat a null start as no area at all.
const uint8_t* StartOf(const Bytes& area) {
  static const uint8_t kNowhere = 0;
  return area.empty() ? &kNowhere : area.data();
}

long Offset(const uint8_t* result, const Bytes& area) { return result ? result - StartOf(area) : kNull; }

struct WalkCase {
  const char* name;
  Bytes area;
  const char* format;
  bool checkAccepts;  // CheckParams returns start
  long skipOffset;    // SkipParams: offset of the result, or kNull
};

std::vector<WalkCase> WalkCases() {
  return {
      // The rules at the ends of the area.
      {"empty format, empty area", {}, "", true, kNull},
      {"empty format, one byte", {0x11}, "", true, 0},
      {"word on one byte", {0x11}, "w", false, kNull},
      {"word and empty struct exactly", {0x01, 0x02, 0x00}, "ws", true, kNull},
      {"trailing bytes are ignored", {0x01, 0x02, 0x00, 0x33}, "ws", true, 3},
      {"parameters ending at the end", {1, 2, 3, 4}, "ww", true, kNull},
      {"area ends before a letter", {1, 2, 3, 4}, "wwb", false, kNull},
      {"dword", {1, 2, 3, 4, 5}, "d", true, 4},
      {"dword on three bytes", {1, 2, 3}, "d", false, kNull},
      // Struct forms.
      {"escaped struct counts six bytes", {0xFF, 0x03, 0x00, 0xA, 0xB, 0xC}, "s", true, kNull},
      {"escaped struct then a byte", {0xFF, 0x03, 0x00, 0xA, 0xB, 0xC, 0xD}, "sb", true, kNull},
      {"escaped struct, byte behind", {0xFF, 0x03, 0x00, 0xA, 0xB, 0xC, 0xD}, "s", true, 6},
      {"escaped struct with a short length", {0xFF, 0x02, 0x00, 0xA, 0xB}, "s", true, kNull},
      {"escaped struct cut short", {0xFF, 0x03, 0x00, 0xA, 0xB}, "s", false, kNull},
      {"escape without its length", {0xFF}, "s", false, kNull},
      {"escape with half its length", {0xFF, 0x01}, "s", false, kNull},
      {"escape at the end after a byte", {0x00, 0xFF}, "bs", false, kNull},
      {"escape with the largest length", {0xFF, 0xFF, 0xFF, 0x00}, "s", false, kNull},
      {"short struct running past", {0x05, 0x01, 0x02}, "s", false, kNull},
      {"short struct running past, more letters", {0x05, 0x01, 0x02}, "sbb", false, kNull},
      {"struct of 254 bytes claimed on 3", {0xFE, 0x01, 0x02}, "s", false, kNull},
      {"empty struct", {0x00}, "s", true, kNull},
      {"two empty structs and a word", {0x00, 0x00, 0x01, 0x02}, "ss", true, 2},
      // p counts in CheckParams only.
      {"p on eight bytes", {1, 2, 3, 4, 5, 6, 7, 8}, "p", true, 0},
      {"p on seven bytes", {1, 2, 3, 4, 5, 6, 7}, "p", false, 0},
      {"p before a word", {1, 2, 3, 4, 5, 6, 7, 8}, "pw", false, 2},
      // Characters that are no parameter letters count nothing.
      {"blanks and parentheses count nothing", {1, 2, 3, 4}, " w(x) w", true, kNull},
      // Every character, even one that counts nothing, needs the area not to
      // have ended yet.
      {"a blank after the area ended", {1, 2, 3, 4}, "ww ", false, kNull},
      {"builder letters count nothing", {1, 2}, "SmMw", true, kNull},
      // Bytes above 0x7F are no letters either, whatever their sign as char.
      {"bytes above 0x7F count nothing", {1, 2, 3, 4}, "\xE2" "w" "\xFF" "b" "\x80", true, 3},
      {"bytes above 0x7F on an ended area", {1, 2}, "w\xF3", false, kNull},
      // Message shapes of the request handlers.
      {"CONNECT_REQ from the controller on",
       {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "dwsssssssss", true, kNull},
      {"CONNECT_REQ missing its last struct",
       {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
       "dwsssssssss", false, kNull},
      {"DTMF with trailing characteristics", {0x01, 0x00, 0x28, 0x00, 0x28, 0x00, 0x00, 0x02, 0xAA, 0xBB},
       "wwws", true, 7},
  };
}

TEST(CapiCheckTest, CheckAndSkipFollowTheAreaRules) {
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.name);
    const Bytes area = c.area;
    const uint8_t* start = StartOf(area);
    const uint8_t* end = start + area.size();
    const uint8_t* checked = CheckParams(start, end, c.format);
    EXPECT_EQ(checked != nullptr, c.checkAccepts);
    if (checked) {
      EXPECT_EQ(checked, start);
    }
    EXPECT_EQ(Offset(SkipParams(start, end, c.format), area), c.skipOffset);
  }
}

struct LocateCase {
  const char* name;
  Bytes area;
  const char* format;
  std::vector<long> structs;  // the offset of each struct; empty: refused
};

// The walk that checks a request and finds its structs at once: it accepts
// what CheckParams accepts, and the places it gives are those of the structs.
TEST(CapiCheckTest, CheckingFindsTheStructs) {
  const std::vector<LocateCase> cases = {
      {"a word and an empty struct", {0x01, 0x02, 0x00}, "ws", {2}},
      {"CONNECT_REQ structs one behind the other",
       {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "dwsssssssss",
       {6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"an escaped struct, then a short one", {0xFF, 0x02, 0x00, 0xA, 0xB, 0x01, 0xC}, "ss", {0, 5}},
      {"a struct with contents after the fixed fields",
       {1, 0, 0, 0, 5, 0, 0x02, 0xAA, 0xBB},
       "dws",
       {6}},
      {"characters that count nothing between them", {0x01, 0xAA, 1, 2, 0x00}, " s(w) s", {0, 4}},
      {"the second struct runs past the end", {0x00, 0x05, 0x01}, "ss", {}},
      {"the area ends before the last struct", {0x00, 0x00}, "sss", {}},
  };
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* start = StartOf(c.area);
    const uint8_t* end = start + c.area.size();
    // Room for every struct of the format, as a caller gives.
    std::vector<const uint8_t*> found(std::string(c.format).find_last_of('s') + 1, nullptr);
    const bool accepted = CheckParams(start, end, c.format, found) != nullptr;
    ASSERT_EQ(accepted, !c.structs.empty());
    for (size_t i = 0; i < c.structs.size(); ++i) EXPECT_EQ(Offset(found[i], c.area), c.structs[i]) << i;
  }
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.name);
    const uint8_t* start = StartOf(c.area);
    const uint8_t* end = start + c.area.size();
    const uint8_t* found[16];
    EXPECT_EQ(CheckParams(start, end, c.format, found), CheckParams(start, end, c.format));
  }
  // Less room than the format has structs: refused, and nothing is written
  // past the room given, however well formed the area.
  const Bytes area = {0x00, 0x00, 0x00};
  const uint8_t guard = 0;
  const uint8_t* room[3] = {nullptr, nullptr, &guard};
  EXPECT_EQ(CheckParams(StartOf(area), StartOf(area) + area.size(), "sss", std::span(room, 2)), nullptr);
  EXPECT_EQ(room[2], &guard);
  EXPECT_NE(CheckParams(StartOf(area), StartOf(area) + area.size(), "sss", room), nullptr);
}

struct NthCase {
  const char* name;
  Bytes area;
  uint16_t n;
  long offset;  // kNull: not inside the area
};

TEST(CapiCheckTest, NthStructWithAnEnd) {
  const std::vector<NthCase> cases = {
      {"struct 0 is the start", {0x02, 0xAA, 0xBB}, 0, 0},
      {"struct 0 of an empty area", {}, 0, kNull},
      {"struct 2 over 02 aa bb 00 01 cc", {0x02, 0xAA, 0xBB, 0x00, 0x01, 0xCC}, 2, 4},
      {"struct 2 over 02 aa bb 00", {0x02, 0xAA, 0xBB, 0x00}, 2, kNull},
      {"behind an escaped struct", {0xFF, 0x01, 0x00, 0xAA, 0x05}, 1, 4},
      {"escape without its length", {0xFF}, 1, kNull},
      {"escape with half its length", {0xFF, 0x00}, 1, kNull},
      {"first struct runs past", {0x09, 0x00, 0x00}, 1, kNull},
      {"more structs than the area holds", {0x00, 0x00}, 5, kNull},
      {"the largest count over empty structs", Bytes(300, 0x00), 0xFFFF, kNull},
      {"count stops inside a long list", Bytes(300, 0x00), 299, 299},
  };
  for (const NthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes area = c.area;
    const uint8_t* start = StartOf(area);
    EXPECT_EQ(Offset(NthStruct(start, c.n, start + area.size()), area), c.offset);
    // On an area the bounded walk accepts, the unbounded one agrees.
    if (c.offset != kNull) {
      EXPECT_EQ(Offset(NthStruct(start, c.n), area), c.offset);
    }
  }
}

// The cursor answers struct after struct what NthStruct answers for each,
// on every area of the table above and on hostile ones, and stays null once
// the list has ended.
TEST(CapiCheckTest, StructCursorAgreesWithNthStruct) {
  const std::vector<Bytes> areas = {
      {},
      {0x02, 0xAA, 0xBB, 0x00, 0x01, 0xCC},
      {0xFF, 0x01, 0x00, 0xAA, 0x05},
      {0xFF},
      {0xFF, 0x00},
      {0x09, 0x00, 0x00},
      {0x00, 0xFF, 0x02, 0x00, 1, 2, 0x00},
      {0x00, 0xFE, 0x00},
      Bytes(40, 0x00),
  };
  for (const Bytes& area : areas) {
    SCOPED_TRACE(::testing::PrintToString(area));
    const uint8_t* start = StartOf(area);
    const uint8_t* end = start + area.size();
    StructCursor cursor(start, end);
    for (uint16_t n = 0; n < 45; ++n) EXPECT_EQ(cursor.Next(), NthStruct(start, n, end)) << n;
  }
  const Bytes area = {0x00};
  StructCursor backwards(StartOf(area) + 1, StartOf(area));
  EXPECT_EQ(backwards.Next(), nullptr) << "an end before the start is no area";
  StructCursor none(nullptr, nullptr);
  EXPECT_EQ(none.Next(), nullptr);
}

// Hostile parameter lists: a struct that begins must end inside the area,
// whatever comes before it; a list that stops early, or in a fixed-size
// field, leaves the judging to the reader's own check.
TEST(CapiCheckTest, PresentStructsMustEndInsideTheArea) {
  struct Case {
    const char* name;
    Bytes area;
    const char* format;
    bool fits;
  };
  const Case cases[] = {
      {"empty area", {}, "ddddss", true},
      {"ends after the dwords", {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, "ddds", true},
      {"ends inside a dword", {1, 0, 0, 0, 2, 0}, "dds", true},
      {"LISTEN_REQ with empty structs", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "ddddss", true},
      {"LISTEN_REQ calling party runs past the end",
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x31, 0x32}, "ddddss", false},
      {"second struct runs past the end", {1, 0, 0, 0, 0, 3, 0xAA}, "dss", false},
      {"struct ends exactly at the end", {1, 0, 0, 0, 2, 0xAA, 0xBB}, "ds", true},
      {"escape without its 16-bit length", {1, 0, 0, 0, 0xFF, 0x01}, "ds", false},
      {"escape length runs past the end", {1, 0, 0, 0, 0xFF, 0x04, 0x00, 1, 2, 3}, "ds", false},
      {"escape length 0xFFFF", {0xFF, 0xFF, 0xFF, 1}, "s", false},
      {"escape that fits", {0xFF, 0x02, 0x00, 1, 2}, "s", true},
      {"length byte 0xFE past a short area", {0xFE, 0}, "s", false},
      {"bytes behind the last parameter are ignored", {0, 9, 9, 9}, "s", true},
      {"a byte above 0x7F before a struct that fits", {1, 0}, "\xC3" "s", true},
      {"a byte above 0x7F before a struct running past", {5, 0}, "\xC3" "s", false},
      {"CONNECT_REQ with its tenth struct cut",
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x80}, "dwssssssssss", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes area = c.area;  // exact-size block: an overread is caught
    const uint8_t* start = StartOf(area);
    EXPECT_EQ(PresentStructsFit(start, start + area.size(), c.format), c.fits);
  }
  EXPECT_FALSE(PresentStructsFit(nullptr, nullptr, "s")) << "no area at all";
}

// Areas for comparing the walks with a fixed format to those with a format
// text: the tables above, every cut of request-shaped lists with short and
// escaped structs, and random lists built from the bytes that matter (empty
// and short lengths, the escape, lengths running past).
std::vector<Bytes> AreasToCompare() {
  std::vector<Bytes> areas;
  for (const WalkCase& c : WalkCases()) areas.push_back(c.area);
  const Bytes shapes[] = {
      {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x03, 0x80, 0x31, 0x32, 0x00, 0xFF, 0x02, 0x00, 0xA1, 0xA2, 0x00,
       0x00, 0x02, 0x04, 0x05, 0x00, 0x00, 0x00, 0x01, 0x09, 0x00},
      {0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
       0x06, 0x07, 0x08, 0x00, 0x00},
      {0xFF, 0x01, 0x00, 0xAA, 0xFF, 0x00, 0x00, 0x02, 0xBB, 0xCC, 0x00},
  };
  for (const Bytes& shape : shapes)
    for (size_t cut = 0; cut <= shape.size(); ++cut) areas.emplace_back(shape.begin(), shape.begin() + long(cut));
  std::mt19937 random(21);
  const uint8_t telling[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0xFE, 0xFF, 0x10};
  for (int n = 0; n < 3000; ++n) {
    Bytes area(random() % 28);
    for (uint8_t& byte : area) byte = telling[random() % sizeof telling];
    areas.push_back(area);
  }
  return areas;
}

// The fixed-format walks answer what the walks over the text answer, struct
// places included.
template <CapiFormatText kFormat>
void ExpectFixedWalksAgree(const std::vector<Bytes>& areas) {
  const char* format = kFormat.letters;
  SCOPED_TRACE(::testing::PrintToString(std::string(format)));
  for (const Bytes& area : areas) {
    SCOPED_TRACE(::testing::PrintToString(area));
    const Bytes exact = area;  // an exact-size block: an overread is caught
    const uint8_t* start = StartOf(exact);
    const uint8_t* end = start + exact.size();
    ASSERT_EQ(CheckParams<kFormat>(start, end), CheckParams(start, end, format));
    const uint8_t* expected[16] = {};
    const uint8_t* found[16] = {};
    const uint8_t* accepted = CheckParams(start, end, format, expected);
    ASSERT_EQ(CheckParams<kFormat>(start, end, found), accepted);
    if (accepted) {
      for (size_t i = 0; i < 16; ++i) EXPECT_EQ(found[i], expected[i]) << i;
    }
    ASSERT_EQ(PresentStructsFit<kFormat>(start, end), PresentStructsFit(start, end, format));
  }
  const Bytes area = {1, 2, 3, 4};
  EXPECT_EQ(CheckParams<kFormat>(area.data() + 4, area.data()), nullptr) << "an end before the start";
  EXPECT_EQ(CheckParams<kFormat>(nullptr, area.data()), nullptr);
  EXPECT_FALSE(PresentStructsFit<kFormat>(area.data(), nullptr));
}

TEST(CapiCheckTest, FixedFormatsWalkLikeFormatTexts) {
  const std::vector<Bytes> areas = AreasToCompare();
  ExpectFixedWalksAgree<"">(areas);
  ExpectFixedWalksAgree<"w">(areas);
  ExpectFixedWalksAgree<"d">(areas);
  ExpectFixedWalksAgree<"s">(areas);
  ExpectFixedWalksAgree<"p">(areas);
  ExpectFixedWalksAgree<"pw">(areas);
  ExpectFixedWalksAgree<"sb">(areas);
  ExpectFixedWalksAgree<"bs">(areas);
  ExpectFixedWalksAgree<"sbb">(areas);
  ExpectFixedWalksAgree<"sss">(areas);
  ExpectFixedWalksAgree<"wwb">(areas);
  ExpectFixedWalksAgree<"ww ">(areas);
  ExpectFixedWalksAgree<" w(x) w">(areas);
  ExpectFixedWalksAgree<"SmMw">(areas);
  ExpectFixedWalksAgree<"\xE2" "w" "\xFF" "b" "\x80">(areas);
  ExpectFixedWalksAgree<"ds">(areas);
  ExpectFixedWalksAgree<"dss">(areas);
  ExpectFixedWalksAgree<"dws">(areas);
  ExpectFixedWalksAgree<"wwws">(areas);
  ExpectFixedWalksAgree<"ddddss">(areas);
  ExpectFixedWalksAgree<"ddwwwp">(areas);
  ExpectFixedWalksAgree<"dwsssss">(areas);
  ExpectFixedWalksAgree<"dwsssssssss">(areas);
  ExpectFixedWalksAgree<"dwssssssssss">(areas);
}

// What the CONNECT_REQ handler takes from the walk that checks the request:
// the walk accepts what PresentStructsFit accepts; when it finds the nine
// structs that must be there, the request is what CheckParams over the nine
// accepts, at the same places; a tenth found is the second calling party
// number that NthStruct finds behind Additional Info.
TEST(CapiCheckTest, LocatedStructsAreTheOnesTheWalksFind) {
  std::vector<Bytes> areas = AreasToCompare();
  const Bytes request = {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x80, 0x31, 0x00, 0x00, 0x00, 0xFF, 0x01,
                         0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x31, 0x01, 0xAA};
  for (size_t cut = 0; cut <= request.size(); ++cut) areas.emplace_back(request.begin(), request.begin() + long(cut));
  for (const Bytes& area : areas) {
    SCOPED_TRACE(::testing::PrintToString(area));
    const Bytes exact = area;  // an exact-size block: an overread is caught
    const uint8_t* start = StartOf(exact);
    const uint8_t* end = start + exact.size();
    const uint8_t* found[10] = {};
    size_t present = 99;
    const bool fits = LocatePresentStructs<"dwssssssssss">(start, end, found, &present);
    ASSERT_EQ(fits, PresentStructsFit(start, end, "dwssssssssss"));
    if (!fits) {
      EXPECT_EQ(present, 0u);
      continue;
    }
    ASSERT_LE(present, 10u);
    const uint8_t* nine[9] = {};
    const bool complete = CheckParams(start, end, "dwsssssssss", nine) != nullptr;
    ASSERT_EQ(present >= 9, complete);
    if (!complete) continue;
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(found[i], nine[i]) << i;
    EXPECT_EQ(present == 10 ? found[9] : nullptr, NthStruct(nine[8], 1, end));
  }
  const uint8_t* room[9];
  size_t present = 99;
  EXPECT_FALSE(LocatePresentStructs<"dwssssssssss">(request.data(), request.data() + request.size(), room, &present))
      << "less room than the format has structs";
  EXPECT_EQ(present, 0u);
}

// Less room than the format has structs: refused, nothing written.
TEST(CapiCheckTest, FixedFormatWithTooLittleRoom) {
  const Bytes area = {0x00, 0x00, 0x00};
  const uint8_t guard = 0;
  const uint8_t* room[3] = {&guard, &guard, &guard};
  EXPECT_EQ(CheckParams<"sss">(area.data(), area.data() + area.size(), std::span(room, 2)), nullptr);
  EXPECT_EQ(room[0], &guard);
  EXPECT_EQ(room[2], &guard);
  EXPECT_EQ(CheckParams<"sss">(area.data(), area.data() + area.size(), room), area.data());
  EXPECT_EQ(room[2], area.data() + 2);
}

TEST(CapiCheckTest, MalformedAreasGiveNull) {
  const Bytes area = {1, 2, 3, 4};
  const uint8_t* start = area.data();
  const uint8_t* end = start + area.size();
  // An end before the start is no area at all.
  EXPECT_EQ(CheckParams(end, start, ""), nullptr);
  EXPECT_EQ(SkipParams(end, start, ""), nullptr);
  EXPECT_EQ(NthStruct(end, 0, start), nullptr);
  EXPECT_EQ(CheckParams(nullptr, end, "w"), nullptr);
  EXPECT_EQ(SkipParams(start, nullptr, "w"), nullptr);
  EXPECT_EQ(NthStruct(nullptr, 0, end), nullptr);
  EXPECT_EQ(NthStruct(nullptr, 1), nullptr);
  // A null format is the empty format.
  EXPECT_EQ(CheckParams(start, end, nullptr), start);
  EXPECT_EQ(SkipParams(start, end, nullptr), start);
}

}  // namespace
}  // namespace morvane
