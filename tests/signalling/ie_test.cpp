// ctest-labels: lapd dss1 mainroad
// The information-element toolkit: the walk with its codeset shifts, the
// readers on complete, truncated and hostile areas, building and replacing
// elements, numbers and the channel identification.
#include "morvane/signalling/ie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/signalling/dss1common.h"
#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using IETest = testing_support::ContainerHeapTest;

// Copies by pointer and length, so zero octets inside the string survive and EXPECT_EQ compares
// and prints every octet.
Bytes Of(const XString& s) { return Bytes(s.Data(), s.Data() + s.Length()); }
XString X(const Bytes& b) { return XString::FromBytes(b.data(), b.size()); }
std::string Text(const XString& s) { return std::string(s.Data(), s.Data() + s.Length()); }

// The keys the walk hands out, and whether it ended on a truncated element.
struct Walk {
  // The low byte of a key is the element identifier and the high byte its codeset: 0x601 is
  // identifier 0x01 in codeset 6. A single-octet element uses its whole octet, as 0xA1 does.
  std::vector<uint16_t> keys;
  bool truncated;
};
// Runs the walker to its end before asking Truncated(), because false from Next() means either a
// clean end or an incomplete element, and only the flag tells the two apart.
Walk WalkOf(const Bytes& area) {
  Walk walk{{}, false};
  ElementWalker walker(area.data(), area.size());
  ElementView element;
  while (walker.Next(&element)) walk.keys.push_back(element.key);
  walk.truncated = walker.Truncated();
  return walk;
}

// The low three bits of a shift octet name the codeset, and bit 4 makes it non-locking: 0x96 locks
// codeset 6, 0x9E selects it for one element. In 9D 96 01 00 04 00 the locking shift follows a
// pending non-locking one, so codeset 6 covers just identifier 0x01 and 0x04 is back in codeset 0.
TEST_F(IETest, WalkFollowsShifts) {
  struct Case {
    const char* name;
    Bytes area;
    std::vector<uint16_t> keys;
    // Set only when an element was begun and could not be completed. Shift octets with nothing
    // behind them end the walk cleanly, without a key.
    bool truncated;
  } cases[] = {
      {"plain elements", {0x04, 0x01, 0x80, 0xA1, 0x18, 0x01, 0x89}, {0x04, 0xA1, 0x18}, false},
      {"non-locking shift covers one element", {0x9E, 0x01, 0x02, 0xAA, 0xBB, 0x01, 0x01, 0xCC}, {0x601, 0x001}, false},
      {"locking shift covers the rest", {0x96, 0x01, 0x00, 0x7E, 0x00, 0xA1}, {0x601, 0x67E, 0x6A1}, false},
      {"single octet after a non-locking shift", {0x9E, 0xA1, 0x18, 0x01, 0x81}, {0x6A1, 0x018}, false},
      {"locking shift after a non-locking one keeps the return",
       {0x9D, 0x96, 0x01, 0x00, 0x04, 0x00},
       {0x601, 0x004},
       false},
      {"two non-locking shifts return to the first codeset",
       {0x9E, 0x9D, 0x01, 0x00, 0x04, 0x00},
       {0x501, 0x004},
       false},
      {"non-locking inside a locked codeset returns to it",
       {0x96, 0x9D, 0x01, 0x00, 0x02, 0x00},
       {0x501, 0x602},
       false},
      {"shift octets alone", {0x96, 0x9E}, {}, false},
      {"content runs past the end", {0x04, 0x01, 0x80, 0x18, 0x03, 0x89}, {0x04}, true},
      {"length octet missing", {0xA1, 0x70}, {0xA1}, true},
      {"length 255 with nothing behind", {0x7E, 0xFF}, {}, true},
      {"empty area", {}, {}, false},
  };
  for (const Case& c : cases) {
    const Walk walk = WalkOf(c.area);
    EXPECT_EQ(walk.keys, c.keys) << c.name;
    EXPECT_EQ(walk.truncated, c.truncated) << c.name;
  }
}

// The pointer returned depends on the kind of element. For one with a length it is the length
// octet, so 0x04 at index 0 is found at offset 1; for a single octet such as 0xA1 it is the octet
// itself. A shift is stepped over: 9E 01 01 55 from index 4 gives offset 6 for key 0x601, while
// plain 0x01 is not found.
TEST_F(IETest, FindIEPointsAtCompleteElementsOnly) {
  const Bytes area{0x04, 0x01, 0x80, 0xA1, 0x9E, 0x01, 0x01, 0x55, 0x18, 0x05, 0x89};
  const uint8_t* base = area.data();
  struct Case {
    uint16_t key;
    int offset;  // -1: not found
  } cases[] = {
      {0x04, 1}, {0xA1, 3}, {0x601, 6}, {0x01, -1}, {0x18, -1} /* truncated */, {0x70, -1},
  };
  for (const Case& c : cases) {
    const uint8_t* found = FindIE(base, area.size(), c.key);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr) << std::hex << c.key;
    } else {
      EXPECT_EQ(found, base + c.offset) << std::hex << c.key;
    }
  }
  // A null area yields null even with a nonzero length, so the pointer must be tested before the
  // length is believed.
  EXPECT_EQ(FindIE(nullptr, 10, 0x04), nullptr);
  // Nothing behind the length given is looked at.
  EXPECT_EQ(FindIE(base, 2, 0x04), nullptr);
}

// One walk for many keys finds what a walk per key finds: the first
// complete element of each, across shifts, repeats and a truncated end, and
// for a key it was not asked for a walk of its own.
template <uint16_t... Keys>
void ExpectFirstElementsAsFindIE(const Bytes& area) {
  // An empty area is passed as a null pointer explicitly, since data() of an empty vector may or
  // may not be null.
  const uint8_t* base = area.empty() ? nullptr : area.data();
  const FirstElements<Keys...> first(base, area.size());
  // The list goes beyond each key pack on purpose: a key outside the pack exercises the fallback
  // walk, a key inside it the result gathered at construction.
  for (uint16_t key : {0x04, 0x18, 0x70, 0x7E, 0xA1, 0x01, 0x02, 0x501, 0x601, 0x67E, 0x6A1, 0x602}) {
    // Addresses are compared, not contents, so returning a later repeat of an element fails even
    // if its octets are the same as those of the first.
    EXPECT_EQ(first.Find(key), FindIE(base, area.size(), key))
        << "key " << std::hex << key << " of " << sizeof...(Keys) << " asked, area of " << std::dec << area.size();
  }
}

// The packs cover a single key, a few keys, a key named twice and a long list. None names a key
// with a codeset, so 0x501, 0x601 and the like go through the fallback in each run.
TEST_F(IETest, FirstElementsFindWhatFindIEFinds) {
  const Bytes areas[] = {
      {0x04, 0x01, 0x80, 0xA1, 0x9E, 0x01, 0x01, 0x55, 0x18, 0x05, 0x89},
      {0x7E, 0x01, 0x11, 0x04, 0x01, 0x80, 0x7E, 0x02, 0x22, 0x33, 0x9E, 0x7E, 0x01, 0x44, 0xA1},
      {0x96, 0x9D, 0x01, 0x00, 0x02, 0x00, 0xA1},
      {0x9E, 0xA1, 0x18, 0x01, 0x81, 0xA1, 0x18, 0x01, 0x82},
      {0x04, 0x01, 0x80, 0x18, 0x03, 0x89},
      {0xA1, 0x70},
      {},
  };
  for (const Bytes& area : areas) {
    ExpectFirstElementsAsFindIE<0x04>(area);
    ExpectFirstElementsAsFindIE<0x04, 0x18, 0x7E>(area);
    ExpectFirstElementsAsFindIE<0xA1, 0xA1, 0x70, 0x01, 0x02>(area);
    ExpectFirstElementsAsFindIE<0x70, 0x71, 0x6C, 0x6D, 0x74, 0x04, 0x7C, 0x7D, 0x2C, 0x7E, 0xA1, 0x18>(area);
  }
}

// Unlike FindIE, GetIE returns whole elements, identifier and length included, joined in the order
// of the area. For a key in another codeset the result starts with a locking shift, even where the
// area had a non-locking one: 9E 7E 01 44 comes back as 96 7E 01 44.
TEST_F(IETest, GetIECollectsEveryElementOfTheKey) {
  const Bytes area{0x7E, 0x01, 0x11, 0x04, 0x01, 0x80, 0x7E, 0x02, 0x22, 0x33, 0x9E, 0x7E, 0x01, 0x44, 0xA1};
  EXPECT_EQ(Of(GetIE(area.data(), area.size(), 0x7E)), (Bytes{0x7E, 0x01, 0x11, 0x7E, 0x02, 0x22, 0x33}));
  EXPECT_EQ(Of(GetIE(area.data(), area.size(), 0x67E)), (Bytes{0x96, 0x7E, 0x01, 0x44}));
  EXPECT_EQ(Of(GetIE(area.data(), area.size(), 0xA1)), (Bytes{0xA1}));
  EXPECT_TRUE(GetIE(area.data(), area.size(), 0x70).IsEmpty());
  // A truncated element of the key is not collected.
  const Bytes cut{0x7E, 0x01, 0x11, 0x7E, 0x05, 0x22};
  // The second 0x7E announces five octets and has one, so only the complete first element comes
  // back.
  EXPECT_EQ(Of(GetIE(cut.data(), cut.size(), 0x7E)), (Bytes{0x7E, 0x01, 0x11}));
}

TEST_F(IETest, MakeIEWritesCodesetShiftAndRefusesWhatALengthOctetCannotSay) {
  // The high byte of the key becomes a locking shift in front of the element: codeset 6 gives 0x90
  // + 6 = 0x96.
  EXPECT_EQ(Of(MakeIE(0x0601, X({0xAB, 0xCD}))), (Bytes{0x96, 0x01, 0x02, 0xAB, 0xCD}));
  EXPECT_EQ(Of(MakeIE(0x18, X({0x89}))), (Bytes{0x18, 0x01, 0x89}));
  // Empty contents give no element at all, not one of length 0. ReplaceIE's removal by empty
  // contents fits the same convention.
  EXPECT_TRUE(MakeIE(0x18, XString()).IsEmpty());
  const XString longest = X(Bytes(255, 0x31));
  const XString element = MakeIE(0x70, longest);
  // 257 is one identifier octet, one length octet and 255 octets of contents, the most a one-octet
  // length can announce. The assertion stops the test here so that CharAt(1) is not read from a
  // short string.
  ASSERT_EQ(element.Length(), 257u);
  EXPECT_EQ(element.CharAt(1), 255);
  // 256 octets would have been written with length 0.
  EXPECT_TRUE(MakeIE(0x70, X(Bytes(256, 0x31))).IsEmpty());
  // 1000 modulo 256 is 232, so a length octet cut to eight bits would look plausible here, where
  // 256 would have given 0.
  EXPECT_TRUE(MakeIE(0x70, X(Bytes(1000, 0x31))).IsEmpty());
}

// The gathered area is byte for byte what joining MakeIE's elements gives,
// in a message small enough for one copy and in one too large for it, with
// shifted, empty and over-long contents among the pieces.
TEST_F(IETest, ElementGatherWritesWhatJoiningMakeIEWrites) {
  struct Case {
    const char* name;
    size_t rawLength;
  };
  // The elements add 5 + 257 + 4 = 266 octets to the raw part, which makes 269 octets in the first
  // case and 966 in the second.
  const Case cases[] = {{"small", 3}, {"beyond the stack copy", 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XString raw = X(Bytes(c.rawLength, 0x1C));
    const XString shifted = X({0xAB, 0xCD});
    const XString longest = X(Bytes(255, 0x31));
    const XString tooLong = X(Bytes(256, 0x32));
    ElementGather gather;
    // Bytes() appends octets as they stand, for parts that are already encoded, while Element()
    // adds shift, identifier and length itself.
    gather.Bytes(raw);
    gather.Element(0x0601, shifted);
    // Empty contents must leave no trace, which is why the joined list below has no counterpart
    // for this call.
    gather.Element(0x18, XString());
    gather.Element(0x70, longest);
    // Contents of 256 octets must be skipped without disturbing the pieces after them; MakeIE
    // gives an empty string for the same input, so the joined side stays equal.
    gather.Element(0x71, tooLong);
    gather.Bytes(XString());
    gather.Element(0x18, shifted);
    const XString joined = XString::ConcatAll(
        {raw, MakeIE(0x0601, shifted), MakeIE(0x70, longest), MakeIE(0x71, tooLong), MakeIE(0x18, shifted)});
    EXPECT_EQ(Of(gather.Take()), Of(joined));
  }
  // Taking from a gather that was given nothing is allowed and yields an empty string.
  EXPECT_TRUE(ElementGather().Take().IsEmpty());
}

// ReplaceIE removes the old element, then puts the new one before the first larger key, or at the
// end. Single octets do not count as larger keys: 0x18 still goes behind 0xA1. A codeset 0 element
// is placed before any shift, since behind a locking shift it would be read in the wrong codeset,
// and behind a non-locking one it would take the shift meant for its neighbour.
TEST_F(IETest, ReplaceIEKeepsOrderAndCodesets) {
  const Bytes bc{0x04, 0x02, 0x80, 0x90};
  const Bytes channel{0x18, 0x01, 0x89};
  const Bytes called{0x70, 0x02, 0x81, 0x31};
  const Bytes oldCalling{0x6C, 0x01, 0x81};
  // Joins element pieces into one area, so that each case shows the order of elements rather than
  // a flat run of octets.
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    Bytes area;
    uint16_t key;
    // Contents only, without identifier and length. An empty value asks for removal.
    Bytes contents;
    Bytes expected;
  } cases[] = {
      {"inserted in key order", cat({bc, channel, called}), 0x6C, {0x81, 0x32},
       cat({bc, channel, {0x6C, 0x02, 0x81, 0x32}, called})},
      {"old element replaced", cat({bc, oldCalling, channel, called}), 0x6C, {0x81, 0x32},
       cat({bc, channel, {0x6C, 0x02, 0x81, 0x32}, called})},
      {"empty contents only remove", cat({bc, oldCalling, channel, called}), 0x6C, {}, cat({bc, channel, called})},
      {"appended behind smaller keys", cat({bc, channel}), 0x70, {0x81}, cat({bc, channel, {0x70, 0x01, 0x81}})},
      {"single octets are kept", cat({bc, {0xA1}, channel}), 0x18, {0x8A}, cat({bc, {0xA1, 0x18, 0x01, 0x8A}})},
      {"locked codeset kept", cat({bc, {0x96, 0x01, 0x01, 0x55, 0x02, 0x00}}), 0x18, {0x8A},
       cat({bc, {0x18, 0x01, 0x8A, 0x96, 0x01, 0x01, 0x55, 0x02, 0x00}})},
      {"non-locking codeset kept", cat({bc, {0x9E, 0x01, 0x01, 0x55}, channel}), 0x70, {0x81},
       cat({bc, {0x70, 0x01, 0x81, 0x9E, 0x01, 0x01, 0x55}, channel})},
      {"codeset element inserted with its shift", cat({bc, channel}), 0x601, {0x55},
       cat({bc, channel, {0x96, 0x01, 0x01, 0x55}})},
      {"codeset element replaced in its codeset", cat({bc, {0x96, 0x01, 0x01, 0x55, 0x02, 0x00}}), 0x601, {0x66},
       cat({bc, {0x96, 0x01, 0x01, 0x66, 0x02, 0x00}})},
      {"truncated tail dropped", cat({bc, {0x18, 0x05, 0x89}}), 0x70, {0x81}, cat({bc, {0x70, 0x01, 0x81}})},
  };
  for (const Case& c : cases) {
    const XString result = ReplaceIE(c.area.data(), c.area.size(), c.key, X(c.contents));
    EXPECT_EQ(Of(result), c.expected) << c.name;
  }
}

// Contents that cannot be encoded must not act like empty contents: the old 0x6C element stays,
// where an empty string would have removed it.
TEST_F(IETest, ReplaceIEWithContentsTooLongForAnElementLeavesTheArea) {
  const Bytes area{0x04, 0x01, 0x80, 0x6C, 0x01, 0x81};
  EXPECT_EQ(Of(ReplaceIE(area.data(), area.size(), 0x6C, X(Bytes(300, 0x31)))), area);
}

TEST_F(IETest, ReplacedAreaStillReadsTheSameElements) {
  // Every element of another key keeps its key through a replace.
  const Bytes area{0x04, 0x01, 0x80, 0x9E, 0x01, 0x01, 0x55, 0x18, 0x01, 0x89, 0x96, 0x7E, 0x01, 0x44, 0xA1};
  const XString out = ReplaceIE(area.data(), area.size(), 0x18, X({0x8A}));
  Walk before = WalkOf(area);
  Walk after = WalkOf(Of(out));
  // The new 0x18 may land at another place than the old one, so only the collection of keys is
  // compared. Each key occurs once in the area, so a lost element or one that slipped into another
  // codeset still shows.
  std::sort(before.keys.begin(), before.keys.end());
  std::sort(after.keys.begin(), after.keys.end());
  EXPECT_EQ(after.keys, before.keys);
  const uint8_t* channel = FindIE(out.Data(), out.Length(), 0x18);
  ASSERT_NE(channel, nullptr);
  // FindIE points at the length octet, so index 1 is the first octet of the contents.
  EXPECT_EQ(channel[1], 0x8A);
}

// Octets are numbered as in Q.931, with the identifier as octet 1 and the length as octet 2, so
// contents start at octet 3. A group runs up to and including the first octet with bit 8 set. In
// 03 A9 83 81 each octet closes its own group, giving octets 3, 4 and 5; in the calling number no
// octet has bit 8 set, so all four belong to group 3.
TEST_F(IETest, IEOctetCountsOctetGroups) {
  const Bytes channelId{0x03, 0xA9, 0x83, 0x81};
  const Bytes calling{0x04, 0x01, 0x23, 0x31, 0x32};  // octet 3 ext clear, 3a 0x23 ext clear too
  struct Case {
    const Bytes* element;
    unsigned octet;
    // Position inside the octet group, counted from 0: index 1 of octet 3 is octet 3a.
    unsigned index;
    uint8_t expected;
  } cases[] = {
      {&channelId, 3, 0, 0xA9}, {&channelId, 4, 0, 0x83}, {&channelId, 5, 0, 0x81},
      {&channelId, 3, 1, 0xEE},  // 0xA9 ends its group
      {&channelId, 6, 0, 0xEE},  {&channelId, 2, 0, 0xEE}, {&calling, 3, 0, 0x01},
      {&calling, 3, 1, 0x23},    {&calling, 3, 3, '2'}, {&calling, 3, 4, 0xEE},  // the group runs to the end
  };
  for (const Case& c : cases) {
    // 0xEE is the fallback for an octet that is absent. It occurs in neither element, so it cannot
    // be mistaken for a value that was read.
    EXPECT_EQ(IEOctet(c.element->data(), c.octet, c.index, 0xEE), c.expected) << c.octet << "." << c.index;
  }
  EXPECT_EQ(IEOctet(nullptr, 3, 0, 0x42), 0x42);
}

// The result is a length to cut the area to. A shift octet counts as complete by itself, so it is
// kept even when the element behind it is dropped: 9E 70 gives 1.
TEST_F(IETest, TruncateElementsKeepsTheCompletePart) {
  struct Case {
    Bytes area;
    size_t expected;
  } cases[] = {
      {{0x04, 0x01, 0x80, 0xA1}, 4},
      {{0x04, 0x01, 0x80, 0x96, 0xA1, 0x18, 0x02, 0x89}, 5},
      {{0x04, 0x01, 0x80, 0x18}, 3},
      {{0x04, 0x01, 0x80, 0x96}, 4},
      {{0x9E, 0x70}, 1},
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateElements(c.area.data(), c.area.size()), c.expected);
}

// Identifiers whose upper four bits are zero demand comprehension, so the unknown 0x0C fails the
// check. The rule is applied in codeset 0 only: 0x01 behind 0x96 and 0x02 behind 0x9E have the
// same form and pass.
TEST_F(IETest, CheckComprehensionRejectsUnknownMandatoryElements) {
  const Bytes withUnknown{0x04, 0x01, 0x80, 0x0C, 0x01, 0x00};
  const Bytes known{0x04, 0x01, 0x80, 0x08, 0x02, 0x80, 0x90, 0x96, 0x01, 0x01, 0x00};
  const Bytes nonLockedCodeset{0x9E, 0x02, 0x00, 0x18, 0x01, 0x89};
  EXPECT_FALSE(CheckComprehension(withUnknown.data(), withUnknown.size()));
  EXPECT_TRUE(CheckComprehension(known.data(), known.size()));
  EXPECT_TRUE(CheckComprehension(nonLockedCodeset.data(), nonLockedCodeset.size()));
}

// The top two bits of the contents are the coding standard, and 00 stands for ITU coding. 0x4A has
// 01 there and is refused, although its lower six bits are the same state 0x0A. 255 reports any
// unusable element and cannot collide with a six-bit state.
TEST_F(IETest, CallStateReadsOnlyItuCodedValues) {
  const Bytes state{0x14, 0x01, 0x0A};
  const Bytes national{0x14, 0x01, 0x4A};
  const Bytes empty{0x14, 0x00};
  const Bytes cut{0x14, 0x01};
  EXPECT_EQ(GetCallState(state.data(), state.size()), 0x0A);
  EXPECT_EQ(GetCallState(national.data(), national.size()), 255);
  EXPECT_EQ(GetCallState(empty.data(), empty.size()), 255);
  EXPECT_EQ(GetCallState(cut.data(), cut.size()), 255);
  EXPECT_EQ(GetCallState(nullptr, 0), 255);
}

TEST_F(IETest, TemplatesAreCopiedNeverWritten) {
  // The first octet of a template is the count of octets behind it and is not copied to the
  // message. The template ends in a cause element whose last octet is the place for the cause
  // value.
  static const uint8_t kDisconnect[] = {0x05, 0x45, 0x08, 0x02, 0x80, 0x00};
  const XString first = TemplateWithCause(kDisconnect, 0x3490);
  // Of the 16-bit cause only the low byte reaches the message, 0x95 here. A second call on the
  // same template shows that the first left nothing behind in it.
  const XString second = TemplateWithCause(kDisconnect, 0x3495);
  EXPECT_EQ(Of(first), (Bytes{0x45, 0x08, 0x02, 0x80, 0x90}));
  EXPECT_EQ(Of(second), (Bytes{0x45, 0x08, 0x02, 0x80, 0x95}));
  EXPECT_EQ(kDisconnect[5], 0x00);
  static const uint8_t kSetup[] = {0x01, 0x05};
  // A template without a cause element at its end is copied unchanged.
  EXPECT_EQ(Of(TemplateWithCause(kSetup, 0x3490)), (Bytes{0x05}));
  EXPECT_EQ(Of(CopyTemplate(kSetup)), (Bytes{0x05}));
  // Bit 8 of the cause octet is set by the builder: the low byte 0x10 is written as 0x90.
  EXPECT_EQ(Of(MakeCauseIE(0x80, 0x3410)), (Bytes{0x08, 0x02, 0x80, 0x90}));
}

// Bits 5 to 7 of the first octet choose the prefix: 0xA1 holds type 2 and gives "0", 0x91 holds
// type 1 and gives "00". Digits start behind the first octet with bit 8 set. Without digits there
// is no prefix either, so a bare 0xA1 gives an empty string.
TEST_F(IETest, NumbersToDialStrings) {
  struct Case {
    Bytes number;
    std::string dial;
  } cases[] = {
      {{0xA1, '1', '2'}, "012"},            // national, ISDN plan
      {{0x91, '1', '2'}, "0012"},           // international
      {{0x81, '1', '2'}, "12"},             // unknown type
      {{0x21, 0x83, '5'}, "05"},            // with octet 3a
      {{0x21, 0x03, '5', '6'}, ""},         // no octet with bit 8 set: no digits
      {{0xA1}, ""},                          // no digits
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(NumberToDialString(X(c.number))), c.dial);
  }
  EXPECT_TRUE(NumberDigits(X({0x21, 0x03, '5'})).IsEmpty());
  EXPECT_EQ(Text(NumberDigits(X({0x21, 0x83, '5', '6'}))), "56");
}

TEST_F(IETest, NumbersToFacilityPartyAndFiltered) {
  // Bit 8 of the type octet is cleared and a presentation octet of 0x80 is put in when the number
  // has none, so 0xA1 becomes 0x21 0x80. A presentation octet that is there, such as 0xA3, is
  // passed on.
  EXPECT_EQ(Of(NumberToFacilityParty(X({0xA1, '1'}))), (Bytes{0x01, 0x21, 0x80, '1'}));
  EXPECT_EQ(Of(NumberToFacilityParty(X({0x21, 0xA3, '1'}))), (Bytes{0x01, 0x21, 0xA3, '1'}));
  EXPECT_EQ(Of(NumberToFacilityParty(XString())), (Bytes{0x01, 0x00, 0x80}));
  EXPECT_EQ(Of(NumberToFacilityParty(X({0x21}))), (Bytes{0x01, 0x21, 0x80}));
  struct Case {
    Bytes number;
    // Digits, '*' and '#' stay and other characters are skipped, but 0x40 ends the number: the '9'
    // behind it is lost. The octets of group 3 are kept as they are.
    Bytes filtered;
  } cases[] = {
      {{0x21, 0x83, '1', '-', '2', '*', '#', 'x', 0x40, '9'}, {0x21, 0x83, '1', '2', '*', '#'}},
      {{0x21, 0x83, '1', '2', '*', '#'}, {0x21, 0x83, '1', '2', '*', '#'}},
      {{0xA1, '0', '9'}, {0xA1, '0', '9'}},
      {{0xA1, '1', '2', '-'}, {0xA1, '1', '2'}},
      {{0xA1, '1', 0x40}, {0xA1, '1'}},
      {{0xA1, '+', '1'}, {0xA1, '1'}},
      {{0xA1}, {0xA1}},
      // Without an octet that ends octet group 3 there are no digits.
      {{0x21, '-', 'x'}, {0x21, '-', 'x'}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Of(FilterNumber(X(c.number))), c.filtered);
  }
}

// Numbers longer than the octets gathered at a time (256) come out whole;
// digits that cannot follow their prefix within a string's limit leave the
// prefix alone, as they always did.
TEST_F(IETest, LongNumbersKeepEveryDialableOctet) {
  Bytes number{0x21, 0x83};
  std::string dialable;
  // Six of every eight octets are dialable, so 700 octets leave 525, enough to fill the 256-octet
  // gathering buffer twice and start a third round.
  for (int i = 0; i < 700; ++i) {
    const auto octet = static_cast<uint8_t>("12-3*4#x"[i % 8]);
    number.push_back(octet);
    if (octet != '-' && octet != 'x') dialable.push_back(static_cast<char>(octet));
  }
  Bytes filtered{0x21, 0x83};
  filtered.insert(filtered.end(), dialable.begin(), dialable.end());
  EXPECT_EQ(Of(FilterNumber(X(number))), filtered);

  PresentedNumber record;
  AppendDialDigits(&record, X(number));
  // The second call has to append to the digits of the first, not replace them.
  AppendDialDigits(&record, X(number));
  EXPECT_EQ(Text(record.number.digits.string), dialable + dialable);

  struct Case {
    uint8_t typeOctet;
    size_t digits;
    std::string prefix;
    bool digitsKept;
  } cases[] = {
      {0xA1, 600, "0", true},
      {0xA1, XString::kMaxLength - 1, "0", true},    // exactly the limit
      {0x91, XString::kMaxLength - 1, "00", false},  // one octet beyond it
      {0x81, XString::kMaxLength - 1, "", true},
  };
  for (const Case& c : cases) {
    Bytes element(c.digits + 1, '7');
    element[0] = c.typeOctet;
    const std::string dial = Text(NumberToDialString(X(element)));
    EXPECT_EQ(dial, c.digitsKept ? c.prefix + std::string(c.digits, '7') : c.prefix) << c.digits;
  }
}

TEST_F(IETest, PresentedNumbers) {
  PresentedNumber record;
  record.Init();
  EXPECT_EQ(record.party.numberType, 4u);
  // Appending skips the blank, stops at 0x40 and adds no national prefix, which leaves "12"; the
  // next call makes it "12#".
  AppendDialDigits(&record, X({0xA1, '1', ' ', '2', 0x40, '3'}));
  AppendDialDigits(&record, X({0x81, '#'}));
  EXPECT_EQ(Text(record.number.digits.string), "12#");
  EXPECT_EQ(record.number.digits.decoded, 1);

  // 0x29 holds type 2 and plan 9, 0xA1 presentation 1 and screening 1. Setting a number replaces
  // the digits gathered before, so "12#" is gone afterwards.
  SetPresentedNumberPlain(&record, X({0x29, 0xA1, '4', '5'}));  // private plan, restricted, screened
  EXPECT_EQ(record.number.kind, PartyNumberRecord::kPrivate);
  EXPECT_EQ(record.number.typeOfNumber.value, 2);
  EXPECT_EQ(record.number.presentation.value, 1);
  EXPECT_EQ(record.number.screening.value, 1);
  EXPECT_EQ(Text(record.number.digits.string), "45");
  EXPECT_EQ(record.party.filled, 1u);
  EXPECT_EQ(Text(PartyNumberToDialString(record.number)), "045");

  PartyRecord party;
  party.Init();
  party.hostFlag = 1;
  party.host = X({'h', 'o', 's', 't'});
  // Init() leaves 4 here, so the 0 found in the record afterwards proves that the party was taken
  // over.
  party.numberType = 0;
  SetPresentedNumber(&record, X({0x91, '9'}), party);
  EXPECT_EQ(record.number.kind, PartyNumberRecord::kPublic);
  EXPECT_EQ(Text(PartyNumberToDialString(record.number)), "009");
  EXPECT_EQ(Text(record.party.host), "host");
  EXPECT_EQ(record.party.numberType, 0u);

  PartyNumberRecord empty;
  NumberElementToPartyNumber(&empty, nullptr, 0);
  // An absent element still counts as decoded; callers must look at the digits to learn that there
  // is no number.
  EXPECT_EQ(empty.decoded, 1);
  EXPECT_TRUE(PartyNumberToDialString(empty).IsEmpty());
  record.Free();
}

// Only the international and national types put a prefix before a party's
// digits; a dial string without one may share the digits, and writing into
// it leaves the party's own digits as they were.
TEST_F(IETest, PartyDialStringsByTypeOfNumber) {
  struct Case {
    uint8_t typeOctet;
    std::string dial;
  } cases[] = {
      {0x81, "4711"}, {0x91, "004711"}, {0xA1, "04711"}, {0xB1, "4711"},
      {0xC1, "4711"}, {0xE1, "4711"},   {0xF1, "4711"},
  };
  for (const Case& c : cases) {
    PartyNumberRecord record;
    const XString element = X({c.typeOctet, '4', '7', '1', '1'});
    NumberElementToPartyNumber(&record, element.Data(), element.Length());
    // Not const because the test writes into it next, to show that a dial string sharing its
    // storage is separated before the write.
    XString dial = PartyNumberToDialString(record);
    EXPECT_EQ(Text(dial), c.dial) << int(c.typeOctet);
    *dial.GetWritable(0) = 'x';
    EXPECT_EQ(Text(record.digits.string), "4711") << int(c.typeOctet);
  }
}

// A received number element as CAPI carries it: the type octet without its
// extension bit, the presentation octet (0x80 when the element has none),
// then the digits.
TEST_F(IETest, ReceivedNumbersInCapiForm) {
  struct Case {
    // This is the form FindIE points at, so a found element can be handed to CapiNumber directly,
    // and a null from a failed search gives an empty number.
    Bytes element;  // length octet first
    Bytes capi;
  } cases[] = {
      {{3, 0xA1, '1', '2'}, {0x21, 0x80, '1', '2'}},            // no presentation octet
      {{4, 0x21, 0xA3, '1', '2'}, {0x21, 0xA3, '1', '2'}},      // with one
      {{1, 0x21}, {0x21, 0x80}},                                // ends before it
      {{2, 0x21, 0x83}, {0x21, 0x83}},                          // no digits
      {{1, 0x81}, {0x01, 0x80}},
      {{0}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Of(dss1::CapiNumber(c.element.data())), c.capi);
  }
  EXPECT_TRUE(dss1::CapiNumber(nullptr).IsEmpty());
  // The longest element keeps every digit.
  Bytes longest(256, '5');
  // 255 octets of contents are the type octet and 254 digits. The inserted presentation octet
  // makes the result 256 octets long, one more than a length octet can express.
  longest[0] = 0xFF;
  longest[1] = 0x91;
  Bytes capi(256, '5');
  capi[0] = 0x11;
  capi[1] = 0x80;
  EXPECT_EQ(Of(dss1::CapiNumber(longest.data())), capi);
}

TEST_F(IETest, ChannelIdentificationBuiltAndRead) {
  // The second argument selects the primary-rate form (0x20), not exclusivity: 0x8A has the
  // exclusive bit 0x08 set although false is passed. Without a channel number that bit stays
  // clear, as in 0x80 and 0xA0.
  EXPECT_EQ(Of(BuildChannelIdContents(2, false, 0)), (Bytes{0x8A}));
  EXPECT_EQ(Of(BuildChannelIdContents(kNoChannelNumber, true, 0)), (Bytes{0xA0}));
  EXPECT_EQ(Of(BuildChannelIdContents(kNoChannelNumber, false, 0)), (Bytes{0x80}));
  // The last octet is 0x80 + 17, so a nonzero third argument, not the channel number 5, is what
  // goes out.
  EXPECT_EQ(Of(BuildChannelIdContents(5, true, 17)), (Bytes{0xA9, 0x83, 0x91}));

  struct Case {
    Bytes contents;
    ChannelSelection::Kind kind;
    uint16_t number;
    bool exclusive;
  } cases[] = {
      {{0x89}, ChannelSelection::kIndicated, 1, true},
      {{0x82}, ChannelSelection::kIndicated, 2, false},
      {{0x83}, ChannelSelection::kAny, 0, false},
      {{0x80}, ChannelSelection::kNothing, 0, false},
      {{0xA9, 0x83, 0x85}, ChannelSelection::kIndicated, 5, true},
      {{0xA1, 0x83}, ChannelSelection::kIndicated, 1, false},
      {{}, ChannelSelection::kNothing, 0, false},
  };
  // In the basic-rate form the low two bits select: 1 and 2 are channels, 3 is any channel, 0 is
  // none. The primary-rate form reads the channel from the third octet, 0x85 giving 5, and A1 83
  // without that octet counts as channel 1.
  for (const Case& c : cases) {
    const ChannelSelection s = InterpretChannelId(c.contents.data(), c.contents.size());
    EXPECT_EQ(s.kind, c.kind);
    // The number means something only for an indicated channel, and the exclusive flag only when a
    // channel or any channel was asked for; the other table values are fillers and are not
    // compared.
    if (c.kind == ChannelSelection::kIndicated) {
      EXPECT_EQ(s.number, c.number);
    }
    if (c.kind != ChannelSelection::kNothing) {
      EXPECT_EQ(s.exclusive, c.exclusive);
    }
  }
  // A null pointer with a nonzero length must be answered without reading.
  EXPECT_EQ(InterpretChannelId(nullptr, 3).kind, ChannelSelection::kNothing);
}

}  // namespace
}  // namespace morvane
