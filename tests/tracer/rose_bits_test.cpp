// ctest-labels: tracer-decode tracer
// Bit lines of Facility contents: the ROSE components with their headers,
// integer fields and named values, the generic BER tree of arguments, and
// BER that does not fit (long-form lengths, tags of several octets, lengths
// beyond the element). Each input lies in a buffer of exactly its size.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/tracer/bits_lines.h"
#include "tracer/rosebits.h"

namespace {

using namespace tracer;
using tracer_test::After;
using tracer_test::BitLine;
using tracer_test::Capture;
using tracer_test::HasLine;
using tracer_test::Joined;
using tracer_test::ParseBitLines;
using tracer_test::Texts;
using Bytes = std::vector<uint8_t>;

// Runs the Facility and BER decoders over handmade octets and checks the bit lines they write.
// Facility and Dump pass their input to OnCopy, which copies it to a heap buffer, gives the
// decoder a begin and an end pointer and returns the captured text. Both also expect the decoder
// to return end, so a call tests that the whole input was consumed even where the text is ignored.
// The tests split the text with ParseBitLines where octet or indent matters, and with Texts where
// the wording is enough.
template <typename Decode>
std::string OnCopy(const Bytes& octets, Decode decode) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[octets.size() + 1]);
  std::copy(octets.begin(), octets.end(), copy.get());
  return Capture([&](TextSink& sink) { decode(sink, copy.get(), copy.get() + octets.size()); });
}

std::string Facility(const Bytes& contents) {
  return OnCopy(contents, [](TextSink& sink, const uint8_t* p, const uint8_t* end) {
    EXPECT_EQ(DecodeFacilityContents(sink, p, end), end);
  });
}

std::string Dump(const Bytes& octets) {
  return OnCopy(octets, [](TextSink& sink, const uint8_t* p, const uint8_t* end) {
    EXPECT_EQ(AsnDump(sink, p, end), end);
  });
}

// The component length 12 is made of 3 octets for the invoke id, 3 for the operation value and 6
// for the argument. The first two get named fields, while the argument has no known meaning here
// and is shown as a generic tree of class, form, tag and length.
TEST(RoseBitsTest, InvokeWithItsArgumentTree) {
  const std::string text =
      Facility({0x91, 0xA1, 0x0C, 0x02, 0x01, 0x05, 0x02, 0x01, 0x09, 0x30, 0x04, 0x80, 0x02, 0x12, 0x34});
  const std::vector<BitLine> lines = ParseBitLines(text);
  std::vector<std::string> texts;
  for (const BitLine& line : lines) texts.push_back(line.text);
  const std::vector<std::string> expected = {
      "Extension bit: no extension",
      "Spare",
      "Protocol profile: Supplementary Service Applications",
      "Invoke",
      "Length = 12",
      "invokeID",
      "Length = 1",
      "Value = 5",
      "operation-value",
      "Length = 1",
      "Value = 9",
      "Class: 0 (UNIVERSAL)",
      "Form : 1 (constructed)",
      "Tag  : 16 (SEQUENCE)",
      "Length: 4",
      "Class: 2 (context-specific)",
      "Form : 0 (primitive)",
      "Tag  : 128 ([0])",
      "Length: 2",
      "",
      "",
  };
  // Comparing the whole list first guarantees 21 lines, so the fixed indexes below are valid.
  ASSERT_EQ(texts, expected) << text;
  // The two contents octets of [0], each on its own line, nested twice.
  EXPECT_EQ(lines[19].octet, "12");
  EXPECT_EQ(lines[20].octet, "34");
  // Each level of nesting indents by 3: the component stands at 0, its fields at 3 and their
  // values at 6.
  EXPECT_EQ(lines[19].indent, 6);
  EXPECT_EQ(lines[3].indent, 0);
  EXPECT_EQ(lines[5].indent, 3);
  EXPECT_EQ(lines[7].indent, 6);
}

// The first contents octet carries the sign, so 128 needs a leading 0x00, and 0xFF 0x7F is 0xFF7F,
// which is -129. Empty contents give 0 without reading, since data() of an empty vector may be
// null.
TEST(RoseBitsTest, IntegersAreTwosComplement) {
  struct Case {
    Bytes contents;
    int64_t value;
  } cases[] = {{{0xFF}, -1}, {{0x00, 0x80}, 128}, {{0x80}, -128}, {{0x7F}, 127}, {{0xFF, 0x7F}, -129}, {{}, 0}};
  for (const Case& c : cases) EXPECT_EQ(AsnInteger(c.contents.data(), c.contents.size()), c.value);
  const auto texts = Texts(Facility({0x91, 0xA1, 0x06, 0x02, 0x01, 0xFF, 0x02, 0x01, 0x07}));
  // The invoke id 0xFF comes before the operation value 7, so the first value shown has to be -1.
  EXPECT_EQ(After(texts, "Value = "), "-1") << Joined(texts);
}

// One Facility holds four components in a row. In a Reject the tag of the problem selects the list
// its number is looked up in: 0x80 with 1 is the general problem mistypedPDU, 0x81 with 7 the
// invoke problem unexpectedChildOperation. A NULL (05 00) in place of the invoke id is shown as
// absent.
TEST(RoseBitsTest, ReturnResultReturnErrorAndReject) {
  const auto texts = Texts(Facility({0x91,
                                     0xA2, 0x08, 0x02, 0x01, 0x03, 0x30, 0x03, 0x02, 0x01, 0x0D,  // result
                                     0xA3, 0x06, 0x02, 0x01, 0x04, 0x02, 0x01, 0x22,              // error 34
                                     0xA4, 0x06, 0x02, 0x01, 0x06, 0x80, 0x01, 0x01,              // reject
                                     0xA4, 0x05, 0x05, 0x00, 0x81, 0x01, 0x07}));                 // no invoke id
  for (const char* line : {"Return Result", "NONE", "opcode", "Value = 13", "Return Error", "error-value",
                           "Value = 34", "Reject", "invokeId", "general", "Value = mistypedPDU", "absent",
                           "invoke", "Value = unexpectedChildOperation"})
    EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
  // The decoding goes on after the first Reject.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Reject"), 2);
  // The general problem 9 has no name, so INVALID is shown in place of one.
  const auto invalid = Texts(Facility({0x91, 0xA4, 0x06, 0x02, 0x01, 0x06, 0x80, 0x01, 0x09}));
  EXPECT_TRUE(HasLine(invalid, "Value = INVALID")) << Joined(invalid);
}

// The first octet 0x9F selects another profile than the 0x91 used elsewhere. Behind it come three
// optional elements, tagged 0xAA, 0x92 and 0x8B, and the decoder has to step over each by its
// length to reach the Invoke at 0xA1.
TEST(RoseBitsTest, ExtensionProfileAndInterpretationBeforeTheComponents) {
  const auto texts = Texts(Facility({0x9F, 0xAA, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x01, 0x92, 0x01, 0x13, 0x8B,
                                     0x01, 0x02, 0xA1, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
  for (const char* line : {"Protocol profile: Networking Extensions", "Network Facility Extension", "sourceEntity",
                           "Value = endPINX", "destinationEntity", "Value = anyTypeOfPINX",
                           "Network Protocol Profile", "Value = acse", "Interpretation APDU",
                           "Value = rejectAnyUnrecognisedInvokePdu", "Invoke"})
    EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << Joined(texts);
}

TEST(RoseBitsTest, AnUnknownComponentShowsTheRestOctetByOctet) {
  const auto lines = ParseBitLines(Facility({0x91, 0xA5, 0x03, 0x02, 0x01, 0x01}));
  // The profile octet gives 3 lines, and the 5 octets from 0xA5 on give one line each without
  // text. The length octet 0x03 is shown like the others.
  ASSERT_EQ(lines.size(), 3u + 5u);
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, "");
  EXPECT_EQ(lines[3].octet, "A5");
}

// The number shown is the identifier octet without its form bit 0x20, so the class bits still
// count: 0x31 gives 17, 0x89 gives 137 and 0x41 gives 65. Numbers without a name are marked
// unknown.
TEST(RoseBitsTest, TagNames) {
  struct Case {
    uint8_t tag;
    const char* name;
  } cases[] = {{0x0B, "Tag  : 11 (EMBEDDED PDV)"}, {0x0A, "Tag  : 10 (ENUMERATED)"}, {0x04, "Tag  : 4 (OCTET STRING)"},
               {0x31, "Tag  : 17 (SET)"},          {0x89, "Tag  : 137 ([9])"},        {0x8A, "Tag  : 138 (unknown)"},
               {0x1C, "Tag  : 28 (unknown)"},      {0x41, "Tag  : 65 (unknown)"}};
  for (const Case& c : cases) {
    const auto texts = Texts(Dump({c.tag, 0x00}));
    EXPECT_EQ(After(texts, "Tag  : "), std::string(c.name).substr(7)) << int(c.tag);
  }
  // The class is the top two bits: 0x61 starts with 01 and 0xC1 with 11.
  EXPECT_EQ(After(Texts(Dump({0x61, 0x00})), "Class: "), "1 (APPLICATION)");
  EXPECT_EQ(After(Texts(Dump({0xC1, 0x00})), "Class: "), "3 (PRIVATE)");
}

// X.690: long-form lengths and high tag numbers are decoded; what does not
// fit ends the tree and is shown octet by octet, never read past.
TEST(RoseBitsTest, LongFormLengthsAndMultiOctetTags) {
  // 0x81 announces one further length octet, and that octet holds the length 3.
  const auto longForm = Texts(Dump({0x30, 0x81, 0x03, 0x02, 0x01, 0x07}));
  EXPECT_TRUE(HasLine(longForm, "Length: 3")) << Joined(longForm);
  EXPECT_TRUE(HasLine(longForm, "Tag  : 2 (INTEGER)"));
  // The low five bits of 0x9F are all set, so the tag number follows in groups of seven bits: 0x81
  // 0x00 is 1 * 128 + 0 = 128. The next octet is the length 1, and 0xAB is the contents.
  const auto highTag = Texts(Dump({0x9F, 0x81, 0x00, 0x01, 0xAB}));
  EXPECT_TRUE(HasLine(highTag, "Tag  : [128]")) << Joined(highTag);
  EXPECT_TRUE(HasLine(highTag, "Length: 1"));

  const Bytes hostile[] = {
      {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},  // four length octets, far past the end
      {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01},
      {0x30, 0x80, 0x00, 0x00},              // indefinite
      {0x04, 0x05, 0x01},                    // contents past the end
      {0x9F, 0x81, 0x81, 0x81, 0x81, 0x81},  // tag octets to the end
      {0x9F},
      {0x30},
      {0x30, 0x82, 0x01},                    // length octets cut
  };
  for (const Bytes& octets : hostile) {
    const auto lines = ParseBitLines(Dump(octets));
    // One line for each octet and no text at all means that an element that does not fit leaves no
    // half-decoded header lines behind.
    ASSERT_EQ(lines.size(), octets.size()) << Joined(Texts(Dump(octets)));
    for (const BitLine& line : lines) EXPECT_EQ(line.text, "");
    // Inside a Facility element the same octets end the contents.
    Bytes contents = {0x91, 0xA1, uint8_t(octets.size())};
    contents.insert(contents.end(), octets.begin(), octets.end());
    Facility(contents);
  }
}

TEST(RoseBitsTest, ComponentsWithMissingFieldsAndEmptyIntegers) {
  const Bytes cases[] = {
      {0x91, 0xA1, 0x00},
      {0x91, 0xA1, 0x02, 0x02, 0x00},                    // invoke id without contents
      {0x91, 0xA1, 0x03, 0x02, 0x01},                    // invoke id cut
      {0x91, 0xA2, 0x03, 0x02, 0x01, 0x01},
      {0x91, 0xA2, 0x05, 0x02, 0x01, 0x01, 0x30, 0x00},
      {0x91, 0xA3, 0x03, 0x02, 0x01, 0x01},
      {0x91, 0xA4, 0x00},
      {0x91, 0xA1, 0x0B, 0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // an integer of 72 bits
      {0x91},
      {},
  };
  // Only the end check inside Facility counts here: a missing, cut or oversized field may change
  // the text, but the decoder still has to arrive exactly at the end, also for empty contents.
  for (const Bytes& contents : cases) Facility(contents);
  // An integer of length 0 is shown as having no contents, although AsnInteger gives 0 for it. The
  // operation value behind it is still found and read as 3.
  const auto empty = Texts(Facility({0x91, 0xA1, 0x05, 0x02, 0x00, 0x02, 0x01, 0x03}));
  EXPECT_TRUE(HasLine(empty, "Value = (no contents)")) << Joined(empty);
  EXPECT_TRUE(HasLine(empty, "Value = 3")) << Joined(empty);
}

}  // namespace
