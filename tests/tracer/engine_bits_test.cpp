// ctest-labels: tracer-decode tracer
// The bit-level engine: the bit line layout, field values, value lists and
// the decode-program interpreter, each operation family on a small program
// and octets chosen to show what the operation does at its edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tracer/bits_lines.h"
#include "tracer/bitdecoder.h"

namespace {

using namespace tracer;
using namespace tracer::ops;
using tracer_test::After;
using tracer_test::Capture;
using tracer_test::HasLine;
using tracer_test::Joined;
using tracer_test::ParseBitLines;
using tracer_test::Texts;
using Bytes = std::vector<uint8_t>;

// Runs a program over the octets and returns the text it wrote. With the default continueValue and
// mask, a clear bit 8 means that another octet of the group follows. The count handed on equals
// the size, narrowed to 16 bits, so keep inputs below 65536 octets. The pointer stored in stopped
// points into the caller's vector: pass a named vector, not a temporary, when asking for it.
std::string RunProgram(DecodeProgram program, const Bytes& octets, uint8_t continueValue = 0x00, uint8_t mask = 0x80,
                const uint8_t** stopped = nullptr) {
  return Capture([&](TextSink& sink) {
    const uint8_t* at = RunDecodeProgram(sink, octets.data(), octets.data() + octets.size(), program,
                                         uint16_t(octets.size()), continueValue, mask);
    if (stopped) *stopped = at;
  });
}

// Bits outside the mask appear as dashes, and the octet's hex digits give way to two blanks when
// the mask lacks 0x80. Several fields of one octet thus show its value once. The indent adds
// blanks after the separating one: indent 3 ends the line with four.
TEST(BitLineTest, ShowsTheOctetOnlyOnTheLineOfBitSevenAndMarksTheFieldsBits) {
  struct Case {
    uint8_t octet, mask;
    int indent;
    const char* expected;
  } cases[] = {
      {0xC3, 0xF0, 0, "C3|1100---- "},
      {0xC3, 0x0F, 0, "  |----0011 "},
      {0x02, 0xFF, 3, "02|00000010    "},
      {0xFF, 0x00, 0, "  |-------- "},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBits(c.octet, c.mask, c.indent), c.expected);
}

// The masked value moves right until the mask's lowest set bit is bit 0: 0xFC under 0xFC gives 63,
// and 0xAB under 0xF0 gives 0xA0, then 0A. An empty mask has no lowest bit and must still give 0.
TEST(BitLineTest, FieldValuesAreShiftedDownByTheMask) {
  EXPECT_EQ(FieldDecimal(0xFC, 0xFC), "63");
  EXPECT_EQ(FieldDecimal(0x60, 0x60), "3");
  EXPECT_EQ(FieldHex(0xAB, 0xF0), "0A");
  EXPECT_EQ(FieldDecimal(0xFF, 0x00), "0");
}

// The text already in the string is kept, and the first line gets its line feed and blanks just
// like the later ones.
TEST(TraceTextBufferTest, EveryLineStartsWithALineFeedAndFifteenBlanks) {
  std::string text = "prefix";
  TraceTextBuffer sink(text);
  sink.PutText("ab");
  sink.PutChar('c');
  sink.EndLine();
  sink.PutText("d");
  EXPECT_EQ(text, "prefix\n               abc\n               d");
  // Indentation never goes below zero.
  sink.LowerIndent();
  EXPECT_EQ(sink.Indent(), 0);
  sink.RaiseIndent();
  // One step is three columns. The LowerIndent at zero above is not remembered as a debt, or this
  // raise would end at 0.
  EXPECT_EQ(sink.Indent(), 3);
  // A buffer with no text attached discards.
  TraceTextBuffer detached;
  detached.PutText("x");
  detached.EndLine();
}

// Rows are tried in order, so the special rows stand before the general ones: 127 also satisfies
// the 0x40 row, and the last row, with mask 0, matches any value.
TEST(ValueListTest, FirstMatchAndNames) {
  static constexpr DecodeRow kRows[] = {
      {0, 0x7F, 0x7F, {}, "group"}, {0, 0x40, 0x40, {}, "automatic"}, {0, 0, 0, {}, "fixed"}};
  EXPECT_STREQ(ValueName(kRows, 127), "group");
  EXPECT_STREQ(ValueName(kRows, 64), "automatic");
  EXPECT_STREQ(ValueName(kRows, 3), "fixed");
  EXPECT_EQ(NumberWithName(kRows, 64), "64 (automatic)");
  // The field is cut out before the lookup: 0x81 under 0x7F is 1, which falls through to the last
  // row.
  EXPECT_EQ(FieldValueName(kRows, 0x81, 0x7F), "1 (fixed)");
  // A list without a row for the value names it "unknown".
  static constexpr DecodeRow kOne[] = {{0, 1, 0xFF, {}, "one"}};
  EXPECT_STREQ(ValueName(kOne, 2), "unknown");
}

// Unlike ValueName, a named field lets a later match replace an earlier one, so a catch-all Val
// with mask 0 goes first. For 0x28 the coding bits are 0x20, which neither Val has, hence
// "reserved"; the capability bits are 0x08, where "digital" replaces "anything".
TEST(DecodeProgramTest, NamedFieldTakesTheLastMatchingValueOrReserved) {
  static constexpr auto kProgram =
      Ops(Read("Octet 3"), Named(0x60, "coding: "), Val(0x00, 0x60, "CCITT"), Val(0x40, 0x60, "national"),
          Named(0x1F, "capability: "), Val(0x00, 0x00, "anything"), Val(0x08, 0x1F, "digital"));
  const auto texts = Texts(RunProgram(kProgram, {0x28}));
  EXPECT_TRUE(HasLine(texts, "coding: reserved")) << Joined(texts);
  EXPECT_TRUE(HasLine(texts, "capability: digital")) << Joined(texts);
  const auto lines = ParseBitLines(RunProgram(kProgram, {0x28}));
  // Two fields give two lines; Read and the Val rows add none of their own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].bits, "-01-----");
  EXPECT_EQ(lines[0].octet, "  ");
  EXPECT_EQ(lines[1].bits, "---01000");
}

TEST(DecodeProgramTest, OptionalOctetAtTheEndOfAGroupSkipsItsFieldsAndReadsNothing) {
  static constexpr auto kProgram = Ops(Read("Octet 3"), Dec(0x7F, "first: "), Optional("Octet 3a"),
                                       Dec(0x7F, "optional: "), Flag(0x01, "flag"), RestUnknown());
  // 0x81: bit 8 set, the group ends; the next octet is no 3a.
  const uint8_t* stopped = nullptr;
  const Bytes element = {0x81, 0x05};
  const auto texts = Texts(RunProgram(kProgram, element, 0x00, 0x80, &stopped));
  // The skipped Optional leaves 0x05 unread, so RestUnknown reports it and the run still stops at
  // the end of the element.
  EXPECT_EQ(texts, (std::vector<std::string>{"first: 1", "unknown"}));
  EXPECT_EQ(stopped, element.data() + element.size());
  // 0x01: bit 8 clear, 3a follows.
  const auto continued = Texts(RunProgram(kProgram, {0x01, 0x85}));
  EXPECT_EQ(continued, (std::vector<std::string>{"first: 1", "optional: 5", "flag: true"}));
}

TEST(DecodeProgramTest, TextOperations) {
  // The octets are taken from last to first, and the blanks that then trail the number are
  // dropped. Each of the six octets keeps its own line, with the text on the first.
  static constexpr auto kReversed = Ops(Reversed("Number digits: "));
  EXPECT_EQ(Texts(RunProgram(kReversed, {' ', ' ', '4', '3', '2', '1'})),
            (std::vector<std::string>{"Number digits: '1234'", "", "", "", "", ""}));
  static constexpr auto kText = Ops(Text("Display: "));
  EXPECT_EQ(Texts(RunProgram(kText, {'h', '\n', 'i'}))[0], "Display: 'h.i'");
  // The hex digits come first and the readable form after them; 0x01 is not printable and becomes
  // a dot.
  static constexpr auto kHexText = Ops(HexText("Info: "));
  EXPECT_EQ(Texts(RunProgram(kHexText, {0x41, 0x01}))[0], "Info: '41 01   'A.''");
}

TEST(DecodeProgramTest, LengthBoundsASubFieldAndTheTextResumesTheRestAfterIt) {
  static constexpr auto kProgram =
      Ops(Length("Length of part"), Text("Part: "), EndLength(), Text("Rest: "));
  const auto texts = Texts(RunProgram(kProgram, {5, 'a', 'b', 'c', 'd', 'e', 'x', 'y'}));
  EXPECT_EQ(After(texts, "Part: "), "'abcde'") << Joined(texts);
  EXPECT_EQ(After(texts, "Rest: "), "'xy'") << Joined(texts);
  // A length of 0 skips to the end of the sub-field.
  const auto empty = Texts(RunProgram(kProgram, {0, 'x'}));
  EXPECT_EQ(After(empty, "Rest: "), "'x'") << Joined(empty);
  EXPECT_EQ(After(empty, "Part: "), "");
  // A length beyond the element is bounded by it.
  const Bytes overlong = {200, 'a', 'b'};
  const uint8_t* stopped = nullptr;
  const auto bounded = Texts(RunProgram(kProgram, overlong, 0, 0x80, &stopped));
  EXPECT_EQ(After(bounded, "Part: "), "'ab'");
  EXPECT_EQ(stopped, overlong.data() + overlong.size());
}

// For 0xC3 the second choice holds, its field 0x30 gives 0, and the run jumps past LastChoice,
// which would match too. 0x13 fails all three tests and reaches "none". The label behind
// LastChoice runs on each path.
TEST(DecodeProgramTest, SelectTakesTheFirstChoiceThatHoldsAndSkipsTheOthers) {
  static constexpr auto kProgram =
      Ops(Read("Octet"), Select(0x00, 0xFF, "zero"), Choice(0xC0, 0xC0, "two high bits"), Dec(0x30, "inner: "),
          Choice(0xA0, 0xE0, "a"), Dec(0x0F, "other: "), LastChoice(0xFF, "none"), Label(0x01, "after"));
  EXPECT_EQ(Texts(RunProgram(kProgram, {0xC3})), (std::vector<std::string>{"two high bits", "inner: 0", "after"}));
  EXPECT_EQ(Texts(RunProgram(kProgram, {0x13})), (std::vector<std::string>{"none", "after"}));
  EXPECT_EQ(Texts(RunProgram(kProgram, {0x00})), (std::vector<std::string>{"zero", "after"}));
}

// The 1 in If looks one octet back, at "a" and not at the current "b"; Or and ElseIf go on testing
// that same octet. As "b" is 0x00 here, testing it instead would give "other" in all four cases.
TEST(DecodeProgramTest, ConditionsOnTheHistoryPickOneBranch) {
  static constexpr auto kProgram =
      Ops(Read("a"), Read("b"), If(1, 0x01, 0xFF), Or(0x02, 0xFF), Label(0xFF, "one or two"), ElseIf(0x08, 0xFF),
          Label(0xFF, "eight"), Else(), Label(0xFF, "other"), EndIf(), Label(0xFF, "end"));
  struct Case {
    uint8_t first;
    const char* branch;
  } cases[] = {{1, "one or two"}, {2, "one or two"}, {8, "eight"}, {9, "other"}};
  for (const Case& c : cases)
    EXPECT_EQ(Texts(RunProgram(kProgram, {c.first, 0x00})), (std::vector<std::string>{c.branch, "end"})) << int(c.first);
}

TEST(DecodeProgramTest, GroupsMarksAndRepeats) {
  // T.30 convention: bit 8 set means another octet of the group follows.
  static constexpr auto kProgram = Ops(Read("Octet 1"), SetMark(), Dec(0x7F, "n: "), Repeat(), NextGroup("Octet 2"),
                                       Dec(0xFF, "next: "));
  // Repeat fetches the next octet itself, which is why the mark stands behind Read. 0x81 and 0x82
  // have bit 8 set and go round again, 0x03 ends the group, and NextGroup then reads 0x44, which
  // is 68.
  EXPECT_EQ(Texts(RunProgram(kProgram, {0x81, 0x82, 0x03, 0x44}, 0x80, 0x80)),
            (std::vector<std::string>{"n: 1", "n: 2", "n: 3", "next: 68"}));
  // Octets of a group that a program does not know are shown as such.
  static constexpr auto kGroups = Ops(Read("Octet 3"), NextGroup("Octet 4"), Dec(0xFF, "octet 4: "));
  // Here a clear bit 8 continues the group: 0x02 and 0x83 still belong to octet 3, and NextGroup
  // passes over them before it reads 0x07.
  EXPECT_EQ(Texts(RunProgram(kGroups, {0x01, 0x02, 0x83, 0x07})),
            (std::vector<std::string>{"unknown extension octet", "unknown extension octet", "octet 4: 7"}));
}

// A program that loops without reading ends; the reads of a loop that does
// read end with the element.
TEST(DecodeProgramTest, ALoopWithoutReadsStopsAfterABoundedNumberOfSteps) {
  // Loop jumps back without a condition and nothing is read, so just the interpreter's own step
  // limit can end this run.
  static constexpr auto kSpin = Ops(SetMark(), Label(0x00, "spin"), Loop());
  const auto lines = Texts(RunProgram(kSpin, {0x01}));
  EXPECT_LT(lines.size(), 16u);
  static constexpr auto kBackToMark = Ops(MarkNextGroup("x"), Repeat(), Loop());
  // The result does not matter here; the check is that the call returns.
  RunProgram(kBackToMark, {0x00, 0x00});
  // The mark stands before Read, so each round takes a fresh octet, and the Read that finds none
  // left ends the program.
  static constexpr auto kReading = Ops(SetMark(), Read("x"), Dec(0xFF, "v: "), Loop());
  EXPECT_EQ(Texts(RunProgram(kReading, {1, 2, 3})), (std::vector<std::string>{"v: 1", "v: 2", "v: 3"}));
  static constexpr auto kNothing = Ops(Label(0, "a"), Return(), Label(0, "b"));
  EXPECT_EQ(Texts(RunProgram(kNothing, {7})), (std::vector<std::string>{"a"}));
}

// Whichever of count and end comes first stops the reading: count 2 of four octets stops at the
// third, while count 100 with an end after three octets stops at that end.
TEST(DecodeProgramTest, CountAndEndBoundEveryRead) {
  static constexpr auto kProgram = Ops(RestUnknown());
  const Bytes octets = {1, 2, 3, 4};
  std::string text = Capture([&](TextSink& sink) {
    const uint8_t* at = RunDecodeProgram(sink, octets.data(), octets.data() + 4, kProgram, 2, 0, 0x80);
    EXPECT_EQ(at, octets.data() + 2);
  });
  EXPECT_EQ(Texts(text).size(), 2u);
  text = Capture([&](TextSink& sink) {
    const uint8_t* at = RunDecodeProgram(sink, octets.data(), octets.data() + 3, kProgram, 100, 0, 0x80);
    EXPECT_EQ(at, octets.data() + 3);
  });
  EXPECT_EQ(Texts(text).size(), 3u);
  TextSink discard;
  // An empty range given by null pointers comes back as null, even though the count claims five
  // octets.
  EXPECT_EQ(RunDecodeProgram(discard, nullptr, nullptr, kProgram, 5, 0, 0x80), nullptr);
}

}  // namespace
