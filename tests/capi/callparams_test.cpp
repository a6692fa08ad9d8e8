// ctest-labels: capi mainroad
#include "morvane/capi/callparams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using CallParamsTest = testing_support::ContainerHeapTest;

// Copies the octets out, so a comparison looks at contents rather than buffers, and gtest can
// print both sides when they differ. An empty string gives an empty vector.
Bytes Of(const XString& s) { return Bytes(s.Data(), s.Data() + s.Length()); }

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in the order given. An empty part adds nothing, so the builders below can pass
// an empty contents vector without a special case.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A CAPI struct in the short form (contents below 255 bytes).
Bytes S(const Bytes& contents) { return Cat({{static_cast<uint8_t>(contents.size())}, contents}); }

// The same in the escaped long form.
Bytes L(const Bytes& contents) {
  // The length follows the 0xFF escape with its low octet first. Two octets of contents 88 90
  // become FF 02 00 88 90, and 300 octets would start FF 2C 01. Unlike S, this form also carries
  // 255 octets and more, up to 65535.
  return Cat({{0xFF, static_cast<uint8_t>(contents.size()), static_cast<uint8_t>(contents.size() >> 8)}, contents});
}

// Words and double words go low octet first, as CAPI messages carry them: W(9600) is 80 25, since
// 9600 is 0x2580.
Bytes W(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes D(uint32_t v) {
  // The same order for four octets: D(1234) is D2 04 00 00, since 1234 is 0x4D2.
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A struct handed to a parser the way a request handler does: inside an
// exact-size message copy, bounded by the message end. An empty optional
// passes the absent (null) struct.
class Message {
 public:
  // Absence is kept in its own flag because value_or turns a missing struct into an empty vector,
  // which could no longer be told from a vector that was given empty. value_or copies here, so the
  // argument still answers the test for absent_ afterwards.
  explicit Message(std::optional<Bytes> capiStruct) : bytes_(capiStruct.value_or(Bytes{})), absent_(!capiStruct) {}
  // For an absent struct both bounds are null. Otherwise they point into bytes_, so the Message
  // has to outlive the parser call that uses them.
  const uint8_t* Struct() const { return absent_ ? nullptr : bytes_.data(); }
  const uint8_t* End() const { return absent_ ? nullptr : bytes_.data() + bytes_.size(); }

 private:
  Bytes bytes_;
  bool absent_;
};

// The argument is usually a temporary that is gone once the statement ends, so the strings built
// here must not refer back to it.
XString Str(const Bytes& bytes) { return XString::FromBytes(bytes.data(), bytes.size()); }

// ---------------------------------------------------------------------------
// CIP <-> BC, LLC, HLC

constexpr uint16_t kEtsi = kBearerVariantEtsi;
constexpr uint16_t kNational = kBearerVariantNational;

// One row of the CIP table in both bearer variants. The two BC columns differ only for CIPs 1, 4,
// 16 and 17, where the last octet is A3 in the ETSI column and A2 in the national one.
struct CipCase {
  uint16_t cip;
  Bytes etsiBc;
  Bytes nationalBc;
  // There are three states: nullopt leaves the HLC alone, an empty vector empties it (CIP 0 does
  // this), and anything else replaces it.
  std::optional<Bytes> hlc;  // nullopt: HLC is left as it was
};

// Several rows share a BC: CIPs 2, 18 to 25 and 28 all have 88 90, and 9, 26 and 27 all have 91 90
// A5. Only the HLC tells these apart on the way back. The values 10 to 15 have no row and are
// tested as unsupported.
std::vector<CipCase> CipCases() {
  // The names ending in A hold the A-law octets and those ending in U the mu-law ones; only the
  // third octet differs, A3 against A2.
  const Bytes speechA = {0x80, 0x90, 0xA3}, speechU = {0x80, 0x90, 0xA2};
  const Bytes audioA = {0x90, 0x90, 0xA3}, audioU = {0x90, 0x90, 0xA2};
  const Bytes udi = {0x88, 0x90}, audio7 = {0x91, 0x90, 0xA5};
  return {
      {0, {}, {}, Bytes{}},
      {1, speechA, speechU, std::nullopt},
      {2, udi, udi, std::nullopt},
      {3, {0x89, 0x90}, {0x89, 0x90}, std::nullopt},
      {4, audioA, audioU, std::nullopt},
      {5, {0x91, 0x90}, {0x91, 0x90}, std::nullopt},
      {6, {0x98, 0x90}, {0x98, 0x90}, std::nullopt},
      {7, {0x88, 0xC0, 0xC6, 0xE6}, {0x88, 0xC0, 0xC6, 0xE6}, std::nullopt},
      {8, {0x88, 0x90, 0x21, 0x8F}, {0x88, 0x90, 0x21, 0x8F}, std::nullopt},
      {9, audio7, audio7, std::nullopt},
      {16, speechA, speechU, Bytes{0x91, 0x81}},
      {17, audioA, audioU, Bytes{0x91, 0x84}},
      {18, udi, udi, Bytes{0x91, 0xA1}},
      {19, udi, udi, Bytes{0x91, 0xA4}},
      {20, udi, udi, Bytes{0x91, 0xA8}},
      {21, udi, udi, Bytes{0x91, 0xB1}},
      {22, udi, udi, Bytes{0x91, 0xB2}},
      {23, udi, udi, Bytes{0x91, 0xB5}},
      {24, udi, udi, Bytes{0x91, 0xB8}},
      {25, udi, udi, Bytes{0x91, 0xC1}},
      {26, audio7, audio7, Bytes{0x91, 0x81}},
      {27, audio7, audio7, Bytes{0x91, 0xE0, 0x01}},
      {28, udi, udi, Bytes{0x91, 0xE0, 0x02}},
  };
}

// Goes through each row in both directions and both variants. CIP 16 in the ETSI variant must
// write BC 80 90 A3 and HLC 91 81, and a second record that holds just those elements must derive
// 16 again.
TEST_F(CallParamsTest, EveryCipMapsToItsElementsAndBack) {
  // No row has this HLC, so finding it after SetCIP proves that the call left the element alone.
  const Bytes earlierHlc = {0x91, 0xEE};
  for (const CipCase& c : CipCases()) {
    for (uint16_t variant : {kEtsi, kNational}) {
      SCOPED_TRACE("CIP " + std::to_string(c.cip) + " variant " + std::to_string(variant));
      const Bytes& bc = variant == kEtsi ? c.etsiBc : c.nationalBc;
      ServiceRecord service;
      service.Init(2);
      service.hlc = Str(earlierHlc);
      // An LLC is put in first so that the check for an empty one below shows that SetCIP cleared
      // it, not that it was empty from the start.
      service.llc = Str({0x88, 0x90, 0x21, 0x83});
      ASSERT_EQ(service.SetCIP(variant, c.cip), 0);
      EXPECT_EQ(service.cip, c.cip);
      EXPECT_EQ(Of(service.bc), bc);
      EXPECT_EQ(Of(service.hlc), c.hlc.value_or(earlierHlc));
      EXPECT_TRUE(service.llc.IsEmpty());

      ServiceRecord incoming;
      incoming.Init(0);
      // 0xEE is no CIP of the table, so a DeriveCIP that writes nothing fails on each row,
      // including the one that expects 0.
      incoming.cip = 0xEE;
      incoming.bc = Str(bc);
      // Rows that leave the HLC alone go back with an empty one. That is what separates CIP 2 from
      // 18, whose BCs are equal.
      incoming.hlc = Str(c.hlc.value_or(Bytes{}));
      incoming.DeriveCIP(variant);
      EXPECT_EQ(incoming.cip, c.cip);
    }
  }
}

// The values cover the gap from 10 to 15, the first number after the last row (29) and two far
// outside. The record starts as CIP 16 because that one fills both BC and HLC, so a refusal that
// had already changed either of them, or the cip field, would show.
TEST_F(CallParamsTest, UnsupportedCipChangesNothing) {
  for (uint16_t cip : {10, 11, 12, 13, 14, 15, 29, 255, 0xFFFF}) {
    SCOPED_TRACE(cip);
    ServiceRecord service;
    service.Init(2);
    ASSERT_EQ(service.SetCIP(kEtsi, 16), 0);
    EXPECT_EQ(service.SetCIP(kEtsi, cip), INFO_CIP_NOT_SUPPORTED);
    EXPECT_EQ(service.cip, 16);
    EXPECT_EQ(Of(service.bc), (Bytes{0x80, 0x90, 0xA3}));
    EXPECT_EQ(Of(service.hlc), (Bytes{0x91, 0x81}));
  }
}

// ApplyCIP takes the CIP from the record's own field, where SetCIP gets it as an argument. CIP 17
// in the national variant gives the mu-law octets 90 90 A2.
TEST_F(CallParamsTest, ApplyCipMapsTheStoredValue) {
  ServiceRecord service;
  service.Init(2);
  service.cip = 17;
  service.ApplyCIP(kNational);
  EXPECT_EQ(Of(service.bc), (Bytes{0x90, 0x90, 0xA2}));
  EXPECT_EQ(Of(service.hlc), (Bytes{0x91, 0x84}));
  // A value no table row has maps to nothing instead of reading past the table.
  service.cip = 200;
  // The variant changes to ETSI here on purpose. Had the call still mapped 17, the last octet
  // would now be A3; finding A2 shows that the unknown value 200 wrote nothing.
  service.ApplyCIP(kEtsi);
  EXPECT_EQ(Of(service.bc), (Bytes{0x90, 0x90, 0xA2}));
}

// A row matches when its BC and HLC are prefixes of the record's elements, and a row without an
// HLC does not look at the HLC at all. Among the matches the highest CIP wins: 80 90 A3 with 91 81
// fits both 1 and 16, and the result is 16. If nothing else fits, the result is 0.
TEST_F(CallParamsTest, DeriveCipPicksTheHighestPrefixMatch) {
  struct Case {
    const char* name;
    uint16_t variant;
    Bytes bc, hlc;
    uint16_t cip;
  };
  // The near misses fix the direction of the prefix test. BC 88 90 21 8E fails row 8, which needs
  // 8F in the fourth octet, and falls back to 2. HLC 91 A1 fails row 16 and leaves 1. A BC of only
  // 80 is shorter than the entries that start with it, so they do not match and the result is 0.
  const std::vector<Case> cases = {
      {"speech without HLC", kEtsi, {0x80, 0x90, 0xA3}, {}, 1},
      {"speech with telephony", kEtsi, {0x80, 0x90, 0xA3}, {0x91, 0x81}, 16},
      {"longer BC starting 88 90", kEtsi, {0x88, 0x90, 0x21, 0x8E}, {}, 2},
      {"empty BC", kEtsi, {}, {0x91, 0x81}, 0},
      {"7 kHz bearer with telephony", kEtsi, {0x91, 0x90, 0xA5}, {0x91, 0x81}, 26},
      {"HLC longer than the table entry", kEtsi, {0x80, 0x90, 0xA3}, {0x91, 0x81, 0x44}, 16},
      {"fax HLC over a speech bearer", kEtsi, {0x80, 0x90, 0xA3}, {0x91, 0xA1}, 1},
      {"A-law speech on a mu-law line", kNational, {0x80, 0x90, 0xA3}, {}, 0},
      {"mu-law speech with telephony", kNational, {0x80, 0x90, 0xA2}, {0x91, 0x81}, 16},
      {"unknown variant reads as ETSI", 7, {0x80, 0x90, 0xA3}, {}, 1},
      {"BC shorter than every entry", kEtsi, {0x80}, {}, 0},
      {"7 kHz bearer without HLC", kEtsi, {0x91, 0x90, 0xA5}, {}, 9},
      {"7 kHz bearer with an HLC no CIP names", kEtsi, {0x91, 0x90, 0xA5}, {0x91, 0xEE}, 9},
      {"UDI with an empty HLC", kEtsi, {0x88, 0x90}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRecord service;
    service.Init(0);
    service.bc = Str(c.bc);
    service.hlc = Str(c.hlc);
    service.DeriveCIP(c.variant);
    EXPECT_EQ(service.cip, c.cip);
  }
}

// BC, LLC and HLC share one rule: up to seven octets of contents are taken, eight are refused. An
// absent or empty struct counts as success but keeps the element that was there, so these setters
// cannot be used to clear one.
TEST_F(CallParamsTest, ElementSettersTakeShortContentsOnly) {
  struct Case {
    const char* name;
    std::optional<Bytes> message;  // the struct with whatever follows it in the message
    uint16_t info;
    std::optional<Bytes> element;  // nullopt: the earlier element stays
  };
  // The last two rows are cut in different places. In 03 88 90 the length claims three octets and
  // only two follow; in FF 02 the escape needs two length octets and the message ends after one. A
  // struct followed by more octets is fine, as its own length ends it.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 0, std::nullopt},
      {"empty", S({}), 0, std::nullopt},
      {"seven octets", S({1, 2, 3, 4, 5, 6, 7}), 0, Bytes{1, 2, 3, 4, 5, 6, 7}},
      {"eight octets", S({1, 2, 3, 4, 5, 6, 7, 8}), INFO_ILLEGAL_PARAMETER, std::nullopt},
      {"long form with a short length", L({0x88, 0x90}), 0, Bytes{0x88, 0x90}},
      {"followed by more of the message", Cat({S({0x88, 0x90}), {0x00, 0x00}}), 0, Bytes{0x88, 0x90}},
      {"running past the message", Bytes{0x03, 0x88, 0x90}, INFO_ILLEGAL_PARAMETER, std::nullopt},
      {"escape cut short", Bytes{0xFF, 0x02}, INFO_ILLEGAL_PARAMETER, std::nullopt},
  };
  using Setter = uint16_t (ServiceRecord::*)(const uint8_t*, const uint8_t*);
  // Member pointers pair each setter with the field it writes, so the same cases run against all
  // three without being copied.
  struct Target {
    const char* name;
    Setter set;
    XString ServiceRecord::*element;
  };
  const Target targets[] = {{"BC", &ServiceRecord::SetBC, &ServiceRecord::bc},
                            {"LLC", &ServiceRecord::SetLLC, &ServiceRecord::llc},
                            {"HLC", &ServiceRecord::SetHLC, &ServiceRecord::hlc}};
  // No case contains these octets, so a kept element cannot be mistaken for one that was written.
  const Bytes earlier = {0xE0, 0xE1};
  for (const Target& target : targets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(target.name) + ": " + c.name);
      ServiceRecord service;
      service.Init(2);
      service.*target.element = Str(earlier);
      const Message message(c.message);
      EXPECT_EQ((service.*target.set)(message.Struct(), message.End()), c.info);
      EXPECT_EQ(Of(service.*target.element), c.element.value_or(earlier));
    }
  }
}

// ---------------------------------------------------------------------------
// 1TR6 services

uint16_t Service(uint8_t indicator, uint8_t additional) { return static_cast<uint16_t>(indicator | additional << 8); }

// The service word holds the indicator in its low octet and the additional octet in the high one,
// so Service(7, 0xC5) is 0xC507. The conversion turns that word into the three elements of a
// record that Init(1) has marked as not having them yet.
TEST_F(CallParamsTest, From1tr6ServiceBuildsTheElements) {
  struct Case {
    const char* name;
    uint16_t service;
    Bytes bc, hlc, llc;
  };
  const Bytes udi = {0x88, 0x90};
  // All three elements start with this octet, which keeps two results apart: {} in a row means the
  // conversion emptied the element, old means it did not touch it.
  const Bytes old = {0x01};  // what an unknown service leaves in place
  // Service 7 works in two ways. With additional octet 00 it sets BC and empties the other two
  // elements. With A0, B3, C5 or FF it sets BC and LLC but leaves the HLC as it was, and with 55
  // it sets BC alone. Service 16 empties all three, while indicator 0 and the unknown 99 change
  // none.
  const std::vector<Case> cases = {
      {"telephony", Service(1, 0x01), {0x80, 0x90, 0xA3}, {0x91, 0x81}, {}},
      {"7 kHz telephony", Service(1, 0x03), {0x91, 0x90, 0xA5}, {0x91, 0x81}, {}},
      {"fax group 3", Service(2, 0x02), {0x90, 0x90, 0xA3}, {0x91, 0x84}, {}},
      {"data 3, 0C", Service(3, 0x0C), udi, {}, {0x88, 0x90, 0x21, 0x90}},
      {"fax group 4", Service(4, 0x00), udi, {0x91, 0xA1}, {0x88, 0x90, 0xD1, 0xE7}},
      {"data 8, 06", Service(8, 0x06), udi, {}, {0x88, 0x90, 0x21, 0x8B, 0xC6, 0xE6}},
      {"videotex", Service(15, 0x00), udi, {0x91, 0xB2}, {0x88, 0x90, 0xD1, 0xE7}},
      {"service 16 empties all", Service(16, 0x03), {}, {}, {}},
      {"service 7 from the table", Service(7, 0x00), udi, {}, {}},
      {"service 7, C5: LLC with rate", Service(7, 0xC5), udi, old, {0x88, 0x90, 0x21, 0x48, 0x00, 0xB8}},
      {"service 7, A0: first template", Service(7, 0xA0), udi, old, {0x88, 0x90, 0x21, 0x02}},
      {"service 7, B3", Service(7, 0xB3), udi, old, {0x88, 0x90, 0x28, 0x83, 0x80}},
      {"service 7, FF: last template, rate 28", Service(7, 0xFF), udi, old, {0x88, 0x90, 0x21, 0x68, 0x00, 0xF0}},
      {"service 7, 55: bearer only", Service(7, 0x55), udi, old, old},
      {"unknown service keeps all", Service(99, 0x01), old, old, old},
      {"no 1TR6 service keeps all", Service(0, 0x00), old, old, old},
      {"indicator 0 with an additional octet keeps all", Service(0, 0xC5), old, old, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRecord service;
    service.Init(1);
    service.bc = service.hlc = service.llc = Str(old);
    service.service1tr6 = c.service;
    // The answer is 1 on each row, also where nothing was converted, so it does not tell whether
    // the service was known.
    EXPECT_EQ(service.From1tr6Service(), 1);
    EXPECT_EQ(Of(service.bc), c.bc);
    EXPECT_EQ(Of(service.hlc), c.hlc);
    EXPECT_EQ(Of(service.llc), c.llc);
    // The flag is set even when an unknown service left the old elements in place.
    EXPECT_TRUE(service.flags & kServiceHasElements);
  }
}

// Converting Service(1, 0x01) would write 80 90 A3. BC staying at 88 90 shows that elements
// already marked valid take precedence over the service word.
TEST_F(CallParamsTest, From1tr6ServiceLeavesValidElements) {
  ServiceRecord service;
  service.Init(2);  // a CAPI 2.0 description: the elements are valid
  service.bc = Str({0x88, 0x90});
  service.service1tr6 = Service(1, 0x01);
  EXPECT_EQ(service.From1tr6Service(), 1);
  EXPECT_EQ(Of(service.bc), (Bytes{0x88, 0x90}));
}

// Rows are tried in a fixed order and the first match decides, so the special ones have to come
// before the general ones. BC 88 90 alone gives Service(7, 0x00); with HLC 91 A1 it gives
// Service(4, 0x00), and with LLC 88 90 21 90 it gives Service(3, 0x0C).
TEST_F(CallParamsTest, To1tr6ServiceMatchesTheFirstRowInOrder) {
  struct Case {
    const char* name;
    Bytes bc, hlc, llc;
    std::optional<uint16_t> service;  // nullopt: no row matches
  };
  const Bytes udi = {0x88, 0x90};
  // The last row has a BC of the single octet 00. Its bit 8 is clear, which says that the octet
  // group goes on, yet nothing follows. The matcher has to stop at the end of the string there and
  // report no match.
  const std::vector<Case> cases = {
      {"speech", {0x80, 0x90, 0xA3}, {}, {}, Service(1, 0x01)},
      {"speech with telephony", {0x80, 0x90, 0xA3}, {0x91, 0x81}, {}, Service(1, 0x01)},
      {"BC octets 5 and 5a", {0x88, 0x90, 0x21, 0x8F}, {}, {}, Service(7, 0x00)},
      {"BC octet 5a 03", {0x88, 0x90, 0x21, 0x83}, {}, {}, Service(3, 0x04)},
      {"fax group 4 HLC", udi, {0x91, 0xA1}, {}, Service(4, 0x00)},
      {"videotex HLC", udi, {0x91, 0xB2}, {}, Service(15, 0x00)},
      {"LLC 5a with a rate", udi, {}, {0x88, 0x90, 0x21, 0x58}, Service(7, 0xA1)},
      {"LLC 5c rows: first", udi, {}, {0x88, 0x90, 0x21, 0x02, 0x00, 0xBB}, Service(7, 0xC0)},
      {"LLC 5c rows: last", udi, {}, {0x88, 0x90, 0x21, 0x0B, 0x00, 0xF2}, Service(7, 0xFF)},
      {"LLC octet 5 = 8 rows", udi, {}, {0x88, 0x90, 0x28, 0x8F}, Service(7, 0xB9)},
      {"LLC octets 6 and 7", udi, {}, {0x88, 0x90, 0xA1, 0x8D, 0x8A}, Service(5, 0x00)},
      {"LLC octet 5a 10", udi, {}, {0x88, 0x90, 0x21, 0x90}, Service(3, 0x0C)},
      {"LLC octet 5a masked 5F", udi, {}, {0x88, 0x90, 0x21, 0x62}, Service(7, 0xA0)},
      {"unrestricted digital only", udi, {}, {}, Service(7, 0x00)},
      {"3.1 kHz audio", {0x90, 0x90, 0xA3}, {}, {}, Service(2, 0x01)},
      {"3.1 kHz audio with fax", {0x90, 0x90, 0xA3}, {0x91, 0x84}, {}, Service(2, 0x02)},
      {"7 kHz with telephony", {0x91, 0x90, 0xA5}, {0x91, 0x81}, {}, Service(1, 0x03)},
      {"7 kHz with video telephony", {0x91, 0x90, 0xA5}, {0x91, 0xE0, 0x01}, {}, Service(16, 0x01)},
      {"restricted digital has no service", {0x89, 0x90}, {}, {}, std::nullopt},
      {"no elements", {}, {}, {}, std::nullopt},
      {"BC octet 3 with its group unfinished", {0x00}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRecord service;
    service.Init(2);
    service.bc = Str(c.bc);
    service.hlc = Str(c.hlc);
    service.llc = Str(c.llc);
    // No row gives 0x1234, so the word shows whether a match was written. Without a match it has
    // to stay.
    service.service1tr6 = 0x1234;
    EXPECT_EQ(service.To1tr6Service(), c.service ? 1 : 0);
    EXPECT_EQ(service.service1tr6, c.service.value_or(0x1234));
    // The flag is set on the rows without a match too. Whether a service was found can therefore
    // be told from the return value of this call, not from the flag.
    EXPECT_TRUE(service.flags & kServiceHas1tr6);
  }
}

// The speech BC would convert to Service(1, 0x01). With the 1TR6 flag already set, the stored
// Service(7, 0x00) stays and the answer is still 1.
TEST_F(CallParamsTest, To1tr6ServiceLeavesAValidService) {
  ServiceRecord service;
  service.Init(kServiceHas1tr6);
  service.bc = Str({0x80, 0x90, 0xA3});
  service.service1tr6 = Service(7, 0x00);
  EXPECT_EQ(service.To1tr6Service(), 1);
  EXPECT_EQ(service.service1tr6, Service(7, 0x00));
}

// ---------------------------------------------------------------------------
// Numbers

struct NumberCase {
  const char* name;
  std::optional<Bytes> message;
  uint16_t info;
  // What the number holds afterwards, type octets included. For a refused struct this is the octet
  // EE that the test put there beforehand.
  Bytes number;
  std::optional<Bytes> host;  // nullopt: no host part
};

// The type octets run up to and including the first one with bit 8 set, and only a 0x40 after them
// splits off a host. In 00 40 80 '1' the 0x40 comes before the closing 80, so nothing is split.
// Without any octet that has bit 8 set, the digits start at the last octet: '1' 40 '2' stays
// whole, but '1' '2' 40 loses its final 0x40.
std::vector<NumberCase> NumberCases() {
  // 0x40 is the at sign. Where it splits, it goes to neither part: 81 "123" 40 "host" gives the
  // number 81 "123" and the host "host".
  const Bytes at = {0x40};
  return {
      {"absent", std::nullopt, 0, {}, std::nullopt},
      {"empty", S({}), 0, {}, std::nullopt},
      {"only the type octet", S({0x81}), 0, {0x81}, std::nullopt},
      {"only a type octet without bit 8", S({0x01}), 0, {0x01}, std::nullopt},
      {"type, presentation and digits", S(Cat({{0x21, 0x83}, Text("0301234")})), 0, Cat({{0x21, 0x83}, Text("0301234")}),
       std::nullopt},
      {"national number", S(Cat({{0xA1}, Text("30123")})), 0, Cat({{0xA1}, Text("30123")}), std::nullopt},
      {"digits, 0x40 and a host", S(Cat({{0x81}, Text("123"), at, Text("host")})), 0, Cat({{0x81}, Text("123")}),
       Text("host")},
      {"digits and a bare 0x40", S(Cat({{0x81}, Text("123"), at})), 0, Cat({{0x81}, Text("123")}), std::nullopt},
      {"sip URI is never split", S(Cat({{0x81}, Text("sip:bob"), at, Text("example.org")})), 0,
       Cat({{0x81}, Text("sip:bob"), at, Text("example.org")}), std::nullopt},
      {"sips URI is never split", S(Cat({{0x81}, Text("sips:al"), at, Text("h")})), 0,
       Cat({{0x81}, Text("sips:al"), at, Text("h")}), std::nullopt},
      {"bare sip: is no URI", S(Cat({{0x81}, Text("sip:")})), 0, Cat({{0x81}, Text("sip:")}), std::nullopt},
      {"0x40 among the type octets does not split", S({0x00, 0x40, 0x80, '1'}), 0, {0x00, 0x40, 0x80, '1'},
       std::nullopt},
      {"no type end: digits start at the last octet", S({'1', 0x40, '2'}), 0, {'1', 0x40, '2'}, std::nullopt},
      {"no type end, 0x40 as the last octet", S({'1', '2', 0x40}), 0, {'1', '2'}, std::nullopt},
      {"long-form struct", L(Cat({{0x81}, Text("99"), at, Text("h")})), 0, Cat({{0x81}, Text("99")}), Text("h")},
      {"struct running past the message", Bytes{0x09, 0x81, '1'}, INFO_ILLEGAL_PARAMETER, {0xEE}, Text("old")},
  };
}

// Both outputs start with old contents. A refusal must leave them untouched, while each success
// replaces both, even when the struct is absent.
TEST_F(CallParamsTest, SetPartyNumberSplitsTheHostPart) {
  for (const NumberCase& c : NumberCases()) {
    SCOPED_TRACE(c.name);
    XString number = Str({0xEE});
    PartyRecord party;
    party.Init();
    party.host = Str(Text("old"));
    const Message message(c.message);
    EXPECT_EQ(SetPartyNumber(&number, &party, message.Struct(), message.End()), c.info);
    EXPECT_EQ(Of(number), c.number);
    // INFO_ILLEGAL_PARAMETER means that nothing was stored. The party is not marked as filled
    // either, so the call can be told from one with an empty number.
    if (c.info != 0) {
      EXPECT_EQ(Of(party.host), Text("old"));
      EXPECT_EQ(party.filled, 0u);
      continue;
    }
    // An absent or empty struct also counts as filled; the mark records that the setter succeeded,
    // not that there are digits.
    EXPECT_EQ(party.filled, 1u);
    EXPECT_EQ(party.lastWord, 0u);
    // Without a host part the old host must be gone, not kept.
    EXPECT_EQ(Of(party.host), c.host.value_or(Bytes{}));
    EXPECT_EQ(party.uriFlag, c.host ? 1u : 0u);
    EXPECT_EQ(party.hostFlag, c.host ? 1u : 0u);
    // The type and both flags follow the host: 0 with one, 4 without. A bare 0x40 at the end has
    // no host after it and so gives 4, as does a sip URI, which is kept whole in the number.
    EXPECT_EQ(party.numberType, c.host ? 0u : 4u);
  }
}

// Source and destination are the same string here. The number is shortened to 81 "12" while the
// host "gw" still has to be cut from the octets behind it, so the setter must not lose the source
// before it has both parts.
TEST_F(CallParamsTest, SetPartyNumberFromItsOwnString) {
  XString number = Str(Cat({{0x81}, Text("12"), {0x40}, Text("gw")}));
  PartyRecord party;
  party.Init();
  SetPartyNumber(&number, &party, number);
  EXPECT_EQ(Of(number), Cat({{0x81}, Text("12")}));
  EXPECT_EQ(Of(party.host), Text("gw"));
  // The struct form over the number's own buffer works too.
  SetPartyNumber(&number, &party, number.Struct(), number.Struct() + 3 + number.Length());
  // The end passed above adds three octets to the length, enough for the longest length prefix (FF
  // and two octets), so the bound holds whichever form the string uses. The number no longer
  // contains a 0x40, which is why the second call empties the host.
  EXPECT_EQ(Of(number), Cat({{0x81}, Text("12")}));
  EXPECT_TRUE(party.host.IsEmpty());
}

// Each slot gets contents of its own, so a setter that writes to a neighbouring slot is noticed.
// The called number also carries a host, to show that the number setters pass the matching party
// record along.
TEST_F(CallParamsTest, NumberRecordSettersFillTheirSlots) {
  NumberRecord numbers;
  numbers.Init(2);
  const Message called(S(Cat({{0x81}, Text("1"), {0x40}, Text("a")})));
  const Message calling(S({0x01, 0x80, '2'}));
  const Message connected(S({0x81, '3'}));
  const Message sub1(S({0x80, 0x50, 0x01})), sub2(S({0x80, 0x50, 0x02})), sub3(S({0x80, 0x50, 0x03}));
  ASSERT_EQ(numbers.SetCalledNumber(called.Struct(), called.End()), 0);
  ASSERT_EQ(numbers.SetCallingNumber(calling.Struct(), calling.End()), 0);
  ASSERT_EQ(numbers.SetConnectedNumber(connected.Struct(), connected.End()), 0);
  ASSERT_EQ(numbers.SetCalledSubaddress(sub1.Struct(), sub1.End()), 0);
  ASSERT_EQ(numbers.SetCallingSubaddress(sub2.Struct(), sub2.End()), 0);
  ASSERT_EQ(numbers.SetConnectedSubaddress(sub3.Struct(), sub3.End()), 0);

  EXPECT_EQ(Of(numbers.numbers[NumberRecord::kCalledNumber]), (Bytes{0x81, '1'}));
  EXPECT_EQ(Of(numbers.parties[NumberRecord::kCalledParty].host), Text("a"));
  EXPECT_EQ(Of(numbers.numbers[NumberRecord::kCallingNumber]), (Bytes{0x01, 0x80, '2'}));
  EXPECT_EQ(numbers.parties[NumberRecord::kCallingParty].filled, 1u);
  EXPECT_EQ(Of(numbers.numbers[NumberRecord::kConnectedNumber]), (Bytes{0x81, '3'}));
  EXPECT_EQ(numbers.parties[NumberRecord::kConnectedParty].filled, 1u);
  // None of the setters called above belongs to the signalling party, so its record must still be
  // unfilled.
  EXPECT_EQ(numbers.parties[NumberRecord::kSignallingParty].filled, 0u);
  EXPECT_EQ(Of(numbers.numbers[NumberRecord::kCalledSubaddress]), (Bytes{0x80, 0x50, 0x01}));
  EXPECT_EQ(Of(numbers.numbers[NumberRecord::kCallingSubaddress]), (Bytes{0x80, 0x50, 0x02}));
  EXPECT_EQ(Of(numbers.numbers[NumberRecord::kConnectedSubaddress]), (Bytes{0x80, 0x50, 0x03}));

  // An empty subaddress empties the slot; one running past the message is
  // refused and keeps it.
  const Message empty(S({}));
  const Message broken(Bytes{0x05, 0x80});
  // This differs from the BC, LLC and HLC setters, where an empty struct keeps the earlier
  // element.
  EXPECT_EQ(numbers.SetCalledSubaddress(empty.Struct(), empty.End()), 0);
  EXPECT_TRUE(numbers.numbers[NumberRecord::kCalledSubaddress].IsEmpty());
  EXPECT_EQ(numbers.SetCallingSubaddress(broken.Struct(), broken.End()), INFO_ILLEGAL_PARAMETER);
  EXPECT_EQ(Of(numbers.numbers[NumberRecord::kCallingSubaddress]), (Bytes{0x80, 0x50, 0x02}));

  NumberRecord copy;
  copy.Init(0);
  copy.Copy(numbers);
  EXPECT_EQ(copy.kind, 2);
  // Comparing the buffer addresses shows that Copy shares the string's buffer instead of
  // duplicating the octets.
  EXPECT_EQ(copy.numbers[NumberRecord::kCalledNumber].Buffer(), numbers.numbers[NumberRecord::kCalledNumber].Buffer());
  EXPECT_EQ(Of(copy.parties[NumberRecord::kCalledParty].host), Text("a"));
  EXPECT_EQ(copy.parties[NumberRecord::kCalledParty].uriFlag, 1u);

  numbers.Free();
  for (const XString& number : numbers.numbers) EXPECT_TRUE(number.IsEmpty());
  // Free also puts the leading digit back to the character '0', not to a zero value.
  EXPECT_EQ(numbers.leadingDigit, '0');
}

// ---------------------------------------------------------------------------
// B protocol

Bytes BProtocolContents(uint16_t b1, uint16_t b2, uint16_t b3, const Bytes& c1 = {}, const Bytes& c2 = {},
                        const Bytes& c3 = {}) {
  // The smallest contents are nine octets: three words and three empty structs of one octet each.
  // The global configuration is left out here; cases that need one append it behind this.
  return Cat({W(b1), W(b2), W(b3), S(c1), S(c2), S(c3)});
}

// A record with every field set to something no parser writes.
BProtocol Scribbled() {
  // Any field that a parse or SetDefault forgets keeps its 5A octets and fails the comparison,
  // where zeroed memory could pass for a default.
  BProtocol protocol;
  protocol.b1Protocol = protocol.b2Protocol = protocol.b3Protocol = protocol.bChannelOperation = 0x5A5A;
  std::memset(protocol.b1Config, 0x5A, sizeof protocol.b1Config);
  std::memset(protocol.b2Config, 0x5A, sizeof protocol.b2Config);
  std::memset(protocol.b3Config, 0x5A, sizeof protocol.b3Config);
  return protocol;
}

struct BProtocolCase {
  const char* name;
  std::optional<Bytes> message;
  bool outgoing;
  uint16_t info;
  // Without a global configuration the operation depends on the direction: 1 for an outgoing call,
  // 2 for an incoming one. The word in a global configuration overrides it, except that 0 keeps
  // the default.
  uint16_t b1 = 0, b2 = 0, b3 = 0, operation = 0;  // checked when info is 0
};

// A struct that is cut short is treated differently by position. The three protocol configurations
// are required, so 05 01 in place of the third is refused. The global configuration is optional,
// so 04 03 00 in its place claims four octets, has two, and counts as not given. One that does lie
// whole inside must hold 0, 1 or 2 as a word, or be empty.
std::vector<BProtocolCase> BProtocolCases() {
  // The layers are checked in the order B1, B2, B3 and the first failure decides the answer. B2 4
  // and B3 4 both need the fax modem; over B1 0 the request 0, 4, 4 is answered with the B2 info,
  // and B3 is only blamed in 0, 0, 4, where B2 is acceptable.
  const Bytes fax = BProtocolContents(4, 4, 4);
  return {
      {"empty struct, CONNECT_REQ", S({}), true, 0, 0, 0, 0, 1},
      {"empty struct, CONNECT_RESP", S({}), false, 0, 0, 0, 0, 2},
      {"absent struct", std::nullopt, true, 0, 0, 0, 0, 1},
      {"HDLC transparent", S(BProtocolContents(1, 1, 0)), true, 0, 1, 1, 0, 1},
      {"bit 15 of the words is dropped", S(BProtocolContents(0x8001, 0x8001, 0x8000)), true, 0, 1, 1, 0, 1},
      {"long-form struct", L(BProtocolContents(1, 0, 0)), true, 0, 1, 0, 0, 1},
      {"global configuration DTE", S(Cat({BProtocolContents(1, 1, 0), S(W(1))})), false, 0, 1, 1, 0, 1},
      {"global configuration DCE", S(Cat({BProtocolContents(1, 1, 0), S(W(2))})), true, 0, 1, 1, 0, 2},
      {"global configuration word 0 keeps the default", S(Cat({BProtocolContents(1, 1, 0), S(W(0))})), false, 0, 1,
       1, 0, 2},
      {"empty global configuration", S(Cat({BProtocolContents(1, 1, 0), S({})})), true, 0, 1, 1, 0, 1},
      // A global configuration that does not lie whole inside the struct is
      // not there: the word it would carry (3, refused) is never read.
      {"global configuration running past the contents", S(Cat({BProtocolContents(1, 1, 0), {0x04, 0x03, 0x00}})),
       true, 0, 1, 1, 0, 1},
      {"global configuration with a cut escaped length", S(Cat({BProtocolContents(1, 1, 0), {0xFF, 0x02}})), false,
       0, 1, 1, 0, 2},
      {"global configuration escaped and whole", S(Cat({BProtocolContents(1, 1, 0), {0xFF, 0x02, 0x00, 0x01, 0x00}})),
       false, 0, 1, 1, 0, 1},
      {"global configuration word 3", S(Cat({BProtocolContents(1, 1, 0), S(W(3))})), true, INFO_ILLEGAL_PARAMETER},
      {"global configuration of 3 octets", S(Cat({BProtocolContents(1, 1, 0), S({1, 0, 0})})), true,
       INFO_ILLEGAL_PARAMETER},
      {"only two configuration structs", S(Cat({W(1), W(1), W(0), S({}), S({})})), true, INFO_ILLEGAL_PARAMETER},
      {"words only", S(Cat({W(1), W(1), W(0)})), true, INFO_ILLEGAL_PARAMETER},
      {"struct running past the message", Bytes{0x0C, 0x01, 0x00}, true, INFO_ILLEGAL_PARAMETER},
      {"inner struct running past the contents", S(Cat({W(1), W(1), W(0), S({}), S({}), {0x05, 0x01}})), true,
       INFO_ILLEGAL_PARAMETER},
      // B1
      {"B1 5 is not supported", S(BProtocolContents(5, 0, 0)), true, INFO_B1_PROTOCOL_NOT_SUPPORTED},
      {"B1 2 at 9600 7E1", S(BProtocolContents(2, 1, 0, Cat({W(9600), W(7), W(2), W(1)}))), true, 0, 2, 1, 0, 1},
      {"B1 2 at 57600", S(BProtocolContents(2, 1, 0, W(57600))), true, INFO_B1_PARAMETER_NOT_SUPPORTED},
      {"B1 2 with 4 data bits", S(BProtocolContents(2, 1, 0, Cat({W(0), W(4)}))), true,
       INFO_B1_PARAMETER_NOT_SUPPORTED},
      {"B1 2 with parity 3", S(BProtocolContents(2, 1, 0, Cat({W(0), W(8), W(3)}))), true,
       INFO_B1_PARAMETER_NOT_SUPPORTED},
      {"B1 2 with fifth word 2", S(BProtocolContents(2, 1, 0, Cat({W(0), W(8), W(0), W(0), W(2)}))), true,
       INFO_B1_PARAMETER_NOT_SUPPORTED},
      {"B1 4 at 14400", S(BProtocolContents(4, 4, 4, Cat({W(14400), W(0)}))), true, 0, 4, 4, 4, 1},
      {"B1 4 with a reserved word", S(BProtocolContents(4, 4, 4, Cat({W(0), W(0), W(1)}))), true,
       INFO_B1_PARAMETER_NOT_SUPPORTED},
      {"B1 configuration longer than its buffer", S(BProtocolContents(1, 1, 0, Bytes(40, 0xAB))), true, 0, 1, 1, 0,
       1},
      // B2
      {"B2 2 is not supported", S(BProtocolContents(0, 2, 0)), true, INFO_B2_PROTOCOL_NOT_SUPPORTED},
      {"B2 X.75 modulo 128", S(BProtocolContents(0, 0, 0, {}, {0x03, 0x01, 0x80, 0x07, 0x00})), true,
       INFO_B2_PARAMETER_NOT_SUPPORTED},
      {"B2 X.75 with XID", S(BProtocolContents(0, 0, 0, {}, {0x03, 0x01, 0x08, 0x07, 0x01, 0xAA})), true,
       INFO_B2_PARAMETER_NOT_SUPPORTED},
      {"B2 3 by default", S(BProtocolContents(0, 3, 0)), true, 0, 0, 3, 0, 1},
      {"B2 3 modulo 8", S(BProtocolContents(0, 3, 0, {}, {0x00, 0x01, 0x08})), true, INFO_B2_PARAMETER_NOT_SUPPORTED},
      {"B2 12 by default", S(BProtocolContents(0, 12, 0)), true, 0, 0, 12, 0, 1},
      {"B2 4 without the fax modem", S(BProtocolContents(1, 4, 0)), true, INFO_B2_PARAMETER_NOT_SUPPORTED},
      {"B2 6", S(BProtocolContents(1, 6, 0)), true, 0, 1, 6, 0, 1},
      // B3
      {"B3 3 is not supported", S(BProtocolContents(1, 1, 3)), true, INFO_B3_PROTOCOL_NOT_SUPPORTED},
      {"B3 2 by default", S(BProtocolContents(0, 0, 2)), true, 0, 0, 0, 2, 1},
      {"B3 2 modulo 128", S(BProtocolContents(0, 0, 2, {}, {}, Cat({W(0), W(0), W(1), W(1), W(0), W(0), W(128)}))),
       true, INFO_B3_PARAMETER_NOT_SUPPORTED},
      {"B2 4 over B1 0 fails before B3", S(BProtocolContents(0, 4, 4)), true, INFO_B2_PARAMETER_NOT_SUPPORTED},
      {"B3 4 over B1 0 and B2 0", S(BProtocolContents(0, 0, 4)), true, INFO_B3_PARAMETER_NOT_SUPPORTED},
      {"fax", S(fax), true, 0, 4, 4, 4, 1},
      {"fax with resolution 2", S(BProtocolContents(4, 4, 4, {}, {}, Cat({W(2), W(0)}))), true,
       INFO_B3_PARAMETER_NOT_SUPPORTED},
      {"fax with format 1", S(BProtocolContents(4, 4, 4, {}, {}, Cat({W(0), W(1)}))), true,
       INFO_B3_PARAMETER_NOT_SUPPORTED},
      {"extended fax by default", S(BProtocolContents(4, 4, 5)), true, 0, 4, 4, 5, 1},
      {"extended fax with option 4", S(BProtocolContents(4, 4, 5, {}, {}, W(4))), true,
       INFO_B3_PARAMETER_NOT_SUPPORTED},
      {"extended fax with options 0x403", S(BProtocolContents(4, 4, 5, {}, {}, W(0x403))), true, 0, 4, 4, 5, 1},
  };
}

TEST_F(CallParamsTest, ParseBProtocolAnswersThePartsInfo) {
  for (const BProtocolCase& c : BProtocolCases()) {
    SCOPED_TRACE(c.name);
    // A freshly scribbled record for each row keeps the result of an earlier row from hiding a
    // field that this one fails to set.
    BProtocol protocol = Scribbled();
    const Message message(c.message);
    EXPECT_EQ(ParseBProtocol(&protocol, message.Struct(), message.End(), c.outgoing), c.info);
    // After a refusal the record's contents are not checked, so callers should not count on them
    // being either old or default values.
    if (c.info != 0) continue;
    EXPECT_EQ(protocol.b1Protocol, c.b1);
    EXPECT_EQ(protocol.b2Protocol, c.b2);
    EXPECT_EQ(protocol.b3Protocol, c.b3);
    EXPECT_EQ(protocol.bChannelOperation, c.operation);
  }
}

// Each parse starts from the defaults of the protocols it names and then copies the given
// configuration over the front. The cases use short configurations, so the octets behind them must
// come from the defaults.
TEST_F(CallParamsTest, ParseBProtocolLaysConfigurationsOverTheDefaults) {
  // The one record is reused for all parses below, which also shows that no octet of an earlier
  // configuration survives into the next.
  BProtocol protocol;
  const Message defaults(S({}));
  ASSERT_EQ(ParseBProtocol(&protocol, defaults.Struct(), defaults.End(), true), 0);
  // An empty struct selects B2 0, whose default third octet is 08, modulo 8. The value 80 in that
  // place is what the X.75 modulo 128 case above has refused.
  EXPECT_EQ(Bytes(protocol.b2Config, protocol.b2Config + 6), (Bytes{0x03, 0x01, 0x08, 0x07, 0x00, 0x00}));
  EXPECT_EQ(Bytes(protocol.b1Config, protocol.b1Config + 32), Bytes(32, 0));
  EXPECT_EQ(Bytes(protocol.b3Config, protocol.b3Config + 128), Bytes(128, 0));

  // A given B3 configuration covers the front of the default only.
  const Message isdn(S(BProtocolContents(129, 3, 2, {}, {}, Cat({W(1), W(2)}))));
  ASSERT_EQ(ParseBProtocol(&protocol, isdn.Struct(), isdn.End(), true), 0);
  EXPECT_EQ(Bytes(protocol.b1Config, protocol.b1Config + 3), (Bytes{0x12, 0x00, 0x00}));
  // B2 3 has 80 as its third octet, modulo 128, by default. This is the opposite of B2 0, and the
  // cases above refuse modulo 8 for it.
  EXPECT_EQ(Bytes(protocol.b2Config, protocol.b2Config + 5), (Bytes{0x00, 0x01, 0x80, 0x03, 0x00}));
  // The given words 1 and 2 replace the first four octets. The words 1, 1, 0, 0, 8 and 2 after
  // them are the defaults of B3 2.
  EXPECT_EQ(Bytes(protocol.b3Config, protocol.b3Config + 16),
            Cat({W(1), W(2), W(1), W(1), W(0), W(0), W(8), W(2)}));

  const Message async(S(BProtocolContents(2, 1, 0, W(2400))));
  ASSERT_EQ(ParseBProtocol(&protocol, async.Struct(), async.End(), true), 0);
  // Only the rate was given, as 60 09. The 8 data bits and the three zero words behind it are
  // filled in from the default.
  EXPECT_EQ(Bytes(protocol.b1Config, protocol.b1Config + 10), Cat({W(2400), W(8), W(0), W(0), W(0)}));

  const Message v110(S(BProtocolContents(128, 1, 0)));
  ASSERT_EQ(ParseBProtocol(&protocol, v110.Struct(), v110.End(), true), 0);
  EXPECT_EQ(Bytes(protocol.b1Config, protocol.b1Config + 3), (Bytes{0x01, 0x10, 0x00}));

  // Longer configurations are cut at the buffer's size.
  const Message longConfig(S(BProtocolContents(1, 1, 0, Bytes(40, 0xAB))));
  ASSERT_EQ(ParseBProtocol(&protocol, longConfig.Struct(), longConfig.End(), true), 0);
  // Of the 40 octets given, the first 32 are kept and the other eight dropped; the length is no
  // reason for a refusal.
  EXPECT_EQ(Bytes(protocol.b1Config, protocol.b1Config + 32), Bytes(32, 0xAB));
}

// SetDefault leaves the channel operation at 0, whereas parsing an empty struct sets it to 1 or 2
// by direction. The comparison covers the full size of the B2 and B3 buffers, so the octets behind
// the X.75 values must be zero too.
TEST_F(CallParamsTest, BProtocolDefaultIsX75) {
  BProtocol protocol = Scribbled();
  protocol.SetDefault();
  EXPECT_EQ(protocol.b1Protocol, 0);
  EXPECT_EQ(protocol.b2Protocol, 0);
  EXPECT_EQ(protocol.b3Protocol, 0);
  EXPECT_EQ(protocol.bChannelOperation, 0);
  EXPECT_EQ(Bytes(protocol.b2Config, protocol.b2Config + 32), Cat({{0x03, 0x01, 0x08, 0x07, 0x00}, Bytes(27, 0)}));
  EXPECT_EQ(Bytes(protocol.b3Config, protocol.b3Config + 128), Bytes(128, 0));
}

// ---------------------------------------------------------------------------
// Additional Info

// Additional Info contents from its elements, in order.
Bytes Additional(std::initializer_list<Bytes> elements) {
  // Elements are known by position only, so reaching a later one takes an empty element for each
  // one before it. A sending complete word of 1, element 4, is written {{}, {}, {}, {}, W(1)} and
  // encodes as 00 00 00 00 02 01 00.
  Bytes contents;
  for (const Bytes& element : elements) contents = Cat({contents, S(element)});
  return contents;
}

// Word 3 selects channel allocation and word 0 the operation within it; the mask follows directly,
// without a length of its own. Mask 00 00 FF gives 03 00 00 00 00 00 FF.
Bytes ChannelAllocation(const Bytes& mask) { return Cat({W(3), W(0), mask}); }

// The channel is the position of the mask's single FF octet, counted from 0: in 00 00 FF it is 2.
// A second selection gives 0xFFFE, and a mask without one gives 0xFFFF and sets maskEmpty. Only
// positions 0 to 30 count, so an FF behind 31 zero octets is not seen.
TEST_F(CallParamsTest, ChannelAllocationFindsTheSelectedChannel) {
  struct Case {
    const char* name;
    Bytes element;
    uint16_t info;
    uint16_t channel = 0;
    uint8_t maskEmpty = 0;
  };
  // An octet that is only partly set matters by its place: 01 before the FF is passed over and the
  // channel is 1, but 01 after it counts as a second selection and gives 0xFFFE. Without a mask,
  // or when the octets behind the operation do not make a whole word, the channel is 1.
  const std::vector<Case> cases = {
      {"mask 00 00 FF", ChannelAllocation({0x00, 0x00, 0xFF}), 0, 2, 0},
      {"mask 00 FF FF", ChannelAllocation({0x00, 0xFF, 0xFF}), 0, 0xFFFE, 0},
      {"31 zero octets", ChannelAllocation(Bytes(31, 0)), 0, 0xFFFF, 1},
      {"no mask octets", W(3), 0, 1, 0},
      {"operation word only, three octets", {0x03, 0x00, 0x05}, 0, 1, 0},
      {"second operation 1", Cat({W(3), W(1)}), 0, 1, 0},
      {"second operation 2", Cat({W(3), W(2)}), INFO_ILLEGAL_PARAMETER, 0, 0},
      {"mask octet 30", ChannelAllocation(Cat({Bytes(30, 0), {0xFF}})), 0, 30, 0},
      {"mask longer than 31 octets", ChannelAllocation(Cat({Bytes(31, 0), {0xFF}})), 0, 0xFFFF, 1},
      {"partial octet before the channel", ChannelAllocation({0x01, 0xFF}), 0, 1, 0},
      {"partial octet after the channel", ChannelAllocation({0xFF, 0x00, 0x01}), 0, 0xFFFE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallParams params;
    params.Init();
    const Message message(S(Additional({c.element})));
    EXPECT_EQ(ParseAdditionalInfo(&params, message.Struct(), message.End()), c.info);
    // This is checked before the refused rows are skipped: the operation is stored even when the
    // rest of the element turns out to be wrong.
    EXPECT_EQ(params.bChannelOperation, CallParams::kChannelAllocation);
    if (c.info != 0) continue;
    EXPECT_EQ(params.allocatedChannel, c.channel);
    EXPECT_EQ(params.maskEmpty, c.maskEmpty);
  }
}

struct AdditionalCase {
  const char* name;
  std::optional<Bytes> message;
  uint16_t info;
};

// Lengths are checked at each level: Additional Info against the message, an element against
// Additional Info, and an inner struct against its element. Even elements behind number 10, whose
// contents are ignored, must have a length that fits, because the walk has to step over them.
TEST_F(CallParamsTest, AdditionalInfoCodingErrors) {
  // The element {0xFF} in the skipped row is encoded as 01 FF. That FF is contents, not an escape,
  // so it is no error; a length octet 04 with nothing behind it is one.
  const std::vector<AdditionalCase> cases = {
      {"absent", std::nullopt, 0},
      {"empty", S({}), 0},
      {"B channel information of one octet", S(Additional({{0x04}})), INFO_ILLEGAL_PARAMETER},
      {"unknown channel operation", S(Additional({W(5)})), INFO_ILLEGAL_PARAMETER},
      {"channel identification without its struct", S(Additional({W(4)})), INFO_ILLEGAL_PARAMETER},
      {"channel identification running past", S(Additional({Cat({W(129), {0x03, 0x89}})})), INFO_ILLEGAL_PARAMETER},
      {"sending complete of 3 octets", S(Additional({{}, {}, {}, {}, {0x01, 0x00, 0x00}})), INFO_ILLEGAL_PARAMETER},
      {"element running past Additional Info", S(Cat({S(W(0)), {0x05, 0x01}})), INFO_ILLEGAL_PARAMETER},
      {"Additional Info running past the message", Bytes{0x08, 0x00}, INFO_ILLEGAL_PARAMETER},
      {"escaped element cut short", S(Cat({S({}), {0xFF, 0x01}})), INFO_ILLEGAL_PARAMETER},
      {"currency struct running past the charge element",
       S(Additional({{}, {}, {}, {}, {}, {}, {}, {}, {}, Cat({W(1), D(5), W(1), {0x09, 'U', 'S', 'D'}})})),
       INFO_ILLEGAL_PARAMETER},
      {"link kind 4", S(Additional({{}, {}, {}, {}, {}, {}, Cat({D(4), S({})})})), INFO_ILLEGAL_PARAMETER},
      {"elements beyond 10 are skipped",
       S(Additional({{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {0x01, 0x02, 0x03}, {0xFF}})), 0},
      {"a broken element beyond 10 still ends the walk",
       S(Cat({Additional({{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}), {0x04}})), INFO_ILLEGAL_PARAMETER},
  };
  for (const AdditionalCase& c : cases) {
    SCOPED_TRACE(c.name);
    CallParams params;
    params.Init();
    const Message message(c.message);
    EXPECT_EQ(ParseAdditionalInfo(&params, message.Struct(), message.End()), c.info);
  }
}

TEST_F(CallParamsTest, AdditionalInfoStoresEveryElement) {
  CallParams params;
  params.Init();
  // Init marks a charge type and element 10 that were not given with 0xFFFF, because 0 could be a
  // value from the message.
  EXPECT_EQ(params.chargeType, 0xFFFF);
  EXPECT_EQ(params.element10Word, 0xFFFF);
  EXPECT_EQ(Of(params.currency), Text("EUR"));

  const Bytes channelId = {0xA9, 0x83, 0x81};
  // Each element holds different contents, so one stored in the wrong field is noticed. Element 0
  // nests a struct, 04 00 03 A9 83 81. Element 9 packs type, amount, multiplier and currency: 01
  // 00, D2 04 00 00, 0A 00, 03 "CHF".
  const Message message(L(Additional({
      Cat({W(4), S(channelId)}),                                  // 0 B channel information
      Text("*21#"),                                               // 1 keypad
      Text("uud"),                                                // 2 user-user data
      {0x1C, 0x02},                                               // 3 facility data array
      W(1),                                                       // 4 sending complete
      Cat({{0x80}, Text("Anna")}),                                // 5 name
      Cat({D(2), S(D(0x80000007))}),                              // 6 link id
      {0x77},                                                     // 7
      {0x88, 0x89},                                               // 8
      Cat({W(1), D(1234), W(10), S(Text("CHF"))}),                // 9 charge
      W(0x55AA),                                                  // 10
  })));
  ASSERT_EQ(ParseAdditionalInfo(&params, message.Struct(), message.End()), 0);
  EXPECT_EQ(params.bChannelOperation, CallParams::kChannelIdentification);
  EXPECT_EQ(Of(params.channelId), channelId);
  EXPECT_EQ(Of(params.keypad), Text("*21#"));
  EXPECT_EQ(Of(params.userUserData), Text("uud"));
  EXPECT_EQ(Of(params.facilityDataArray), (Bytes{0x1C, 0x02}));
  EXPECT_EQ(params.sendingComplete, 1);
  EXPECT_EQ(Of(params.name), Cat({{0x80}, Text("Anna")}));
  EXPECT_EQ(params.link.kind, LinkAddress::kByLinkId);
  EXPECT_EQ(params.link.linkId, 0x80000007u);
  EXPECT_EQ(Of(params.element7), (Bytes{0x77}));
  EXPECT_EQ(Of(params.element8), (Bytes{0x88, 0x89}));
  EXPECT_EQ(params.chargeType, 1);
  EXPECT_EQ(params.chargeAmount, 1234u);
  EXPECT_EQ(params.chargeMultiplier, 10);
  EXPECT_EQ(Of(params.currency), Text("CHF"));
  EXPECT_EQ(params.element10Word, 0x55AA);
  params.Free();
  EXPECT_TRUE(params.channelId.IsEmpty());
  // Free leaves the currency empty; it does not go back to the default that Init sets.
  EXPECT_TRUE(params.currency.IsEmpty());
}

// The charge fields are read in order, as far as whole ones are present, and the rest take
// defaults: type 0xFFFF, amount 0, multiplier 1. Six octets, 02 00 4D 00 00 00, give type 2 and
// amount 77. A too short element is accepted, unlike a wrong length inside sending complete.
TEST_F(CallParamsTest, ChargeElementDefaults) {
  struct Case {
    const char* name;
    Bytes element;
    uint16_t type;
    uint32_t amount;
    uint16_t multiplier;
  };
  // In the last row the ninth octet is a currency length of 3 with no octet behind it. It is
  // ignored and EUR stands. With some currency octets present but too few for the length, the
  // coding error cases above expect a refusal.
  const std::vector<Case> cases = {
      {"empty", {}, 0xFFFF, 0, 1},
      {"one octet", {0x05}, 0xFFFF, 0, 1},
      {"type only", W(2), 2, 0, 1},
      {"six octets", Cat({W(2), D(77)}), 2, 77, 1},
      {"nine octets", Cat({W(2), D(77), W(3), {0x03}}), 2, 77, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallParams params;
    params.Init();
    // Overwriting the currency first shows that parsing puts the default back, even when the
    // charge element is empty.
    params.currency = Str(Text("XXX"));
    const Message message(S(Additional({{}, {}, {}, {}, {}, {}, {}, {}, {}, c.element})));
    ASSERT_EQ(ParseAdditionalInfo(&params, message.Struct(), message.End()), 0);
    EXPECT_EQ(params.chargeType, c.type);
    EXPECT_EQ(params.chargeAmount, c.amount);
    EXPECT_EQ(params.chargeMultiplier, c.multiplier);
    EXPECT_EQ(Of(params.currency), Text("EUR"));
  }
}

// Every record's default currency is one shared buffer: made per call
// without allocating, and a record that changes it changes only its own.
TEST_F(CallParamsTest, DefaultCurrencyIsSharedAndChangesOnlyInItsOwnRecord) {
  // Two records are needed to see the sharing: equal buffer addresses prove that there is one
  // default, and a change through one record must not show in the other.
  CallParams first;
  CallParams second;
  first.Init();
  second.Init();
  EXPECT_EQ(first.currency.Buffer(), second.currency.Buffer());
  const Message shortCharge(S(Additional({{}, {}, {}, {}, {}, {}, {}, {}, {}, W(2)})));
  ASSERT_EQ(ParseAdditionalInfo(&second, shortCharge.Struct(), shortCharge.End()), 0);
  // A charge element without a currency must bring back the shared default itself, not a new
  // string with the same letters.
  EXPECT_EQ(second.currency.Buffer(), first.currency.Buffer());
  *second.currency.GetWritable(0) = 'X';
  // Writing through GetWritable had to detach the second record from the shared buffer first;
  // otherwise every default currency would now read XUR.
  EXPECT_EQ(Of(second.currency), Text("XUR"));
  EXPECT_EQ(Of(first.currency), Text("EUR"));
  second.Init();
  EXPECT_EQ(Of(second.currency), Text("EUR"));
  // Init drops the private copy and returns to the shared buffer.
  EXPECT_EQ(second.currency.Buffer(), first.currency.Buffer());
  first.Free();
  second.Free();
}

// Elements are stored as the walk reaches them, and an error does not undo the earlier ones. Here
// element 4 has one octet instead of a word, after the keypad digits of element 1 were already
// taken. A caller must go by the returned info and not by whether fields are filled.
TEST_F(CallParamsTest, ElementsBeforeAnErrorStayStored) {
  CallParams params;
  params.Init();
  const Message message(S(Additional({{}, Text("12"), {}, {}, {0x01}})));
  EXPECT_EQ(ParseAdditionalInfo(&params, message.Struct(), message.End()), INFO_ILLEGAL_PARAMETER);
  EXPECT_EQ(Of(params.keypad), Text("12"));
}

// A double word names the kind of link and a struct carries what that kind needs: nothing for 0
// and 1, a link id of four octets for 2, and a TEI octet with an exclusive double word for 3. The
// kind alone, without its struct, is refused.
TEST_F(CallParamsTest, BChannelExtraSelectsTheDataLink) {
  struct Case {
    const char* name;
    std::optional<Bytes> message;
    uint16_t info;
    uint8_t kind = 0, teiOctet = 0;
    uint32_t linkId = 0, exclusive = 0;
  };
  // The TEI is stored as an address octet, shifted left by one with the lowest bit set: 63 becomes
  // 7F and 0 becomes 01. The range ends at 63, so 64 is refused, as is an exclusive value of 2.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 0, 0, 0xEE, 0xEEEE, 0xEE},
      {"empty", S({}), 0, 0, 0xEE, 0xEEEE, 0xEE},
      {"first dispatcher", S(Cat({D(0), S({})})), 0, 0, 0xEE, 0xEEEE, 0xEE},
      {"any idle dispatcher", S(Cat({D(1), S({})})), 0, 1, 0xEE, 0xEEEE, 0xEE},
      {"by link id", S(Cat({D(2), S(D(0x12345678))})), 0, 2, 0xEE, 0x12345678, 0xEE},
      {"link id of three octets", S(Cat({D(2), S({1, 2, 3})})), INFO_ILLEGAL_PARAMETER},
      {"TEI 63 exclusive", S(Cat({D(3), S(Cat({{63}, D(1)}))})), 0, 3, 0x7F, 0xEEEE, 1},
      {"TEI 0", S(Cat({D(3), S(Cat({{0}, D(0)}))})), 0, 3, 0x01, 0xEEEE, 0},
      {"TEI 64", S(Cat({D(3), S(Cat({{64}, D(0)}))})), INFO_ILLEGAL_PARAMETER},
      {"TEI with exclusive 2", S(Cat({D(3), S(Cat({{5}, D(2)}))})), INFO_ILLEGAL_PARAMETER},
      {"TEI without its double word", S(Cat({D(3), S({5, 0})})), INFO_ILLEGAL_PARAMETER},
      {"kind 4", S(Cat({D(4), S({})})), INFO_ILLEGAL_PARAMETER},
      {"kind without its struct", S(D(1)), INFO_ILLEGAL_PARAMETER},
      {"short kind", S({1, 0}), INFO_ILLEGAL_PARAMETER},
      {"inner struct running past", S(Cat({D(2), {0x04, 0x01}})), INFO_ILLEGAL_PARAMETER},
      {"running past the message", Bytes{0x06, 0x00, 0x00}, INFO_ILLEGAL_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkAddress link;
    // The old values show which fields each kind writes. An absent or empty struct sets the kind
    // to 0 and leaves the other three as they are, so those fields mean something only for the
    // kinds that carry them.
    link.teiOctet = 0xEE;
    link.kind = 0xEE;
    link.linkId = 0xEEEE;
    link.exclusive = 0xEE;
    const Message message(c.message);
    EXPECT_EQ(ParseBChannelExtra(&link, message.Struct(), message.End()), c.info);
    if (c.info != 0) continue;
    EXPECT_EQ(link.kind, c.kind);
    EXPECT_EQ(link.teiOctet, c.teiOctet);
    EXPECT_EQ(link.linkId, c.linkId);
    EXPECT_EQ(link.exclusive, c.exclusive);
  }
}

// ---------------------------------------------------------------------------
// Causes and information records

TEST_F(CallParamsTest, CausesConvertBetweenCodings) {
  struct Case {
    const char* name;
    CauseRecord from;
    CauseRecord etsi;  // after ToEtsiCause
    CauseRecord tr6;   // after To1tr6Cause of the ETSI result
  };
  // The maps lose detail, so a round trip need not return the first value: 1TR6 34C0 has no entry,
  // becomes ETSI 349F and comes back as 3480. Bit 8 of the cause octet does not matter on input,
  // so 343B converts like 34BB. Reasons without 34 in the high octet, such as 3301 and 0, keep
  // both value and coding.
  const std::vector<Case> cases = {
      {"1TR6 user busy", {1, 0x34BB}, {2, 0x3491}, {1, 0x34BB}},
      {"1TR6 cause without a mapping", {1, 0x34C0}, {2, 0x349F}, {1, 0x3480}},
      {"1TR6 normal clearing", {1, 0x3480}, {2, 0x3490}, {1, 0x3480}},
      {"bit 8 clear in the cause octet", {1, 0x343B}, {2, 0x3491}, {1, 0x34BB}},
      {"layer-2 reason keeps its coding", {1, 0x3301}, {1, 0x3301}, {1, 0x3301}},
      {"ETSI stays ETSI", {2, 0x3491}, {2, 0x3491}, {1, 0x34BB}},
      {"ETSI reason 0", {2, 0}, {2, 0}, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second conversion works on the result of the first, in the same record, so the third
    // column follows from the second and not from the starting cause.
    CauseRecord cause = c.from;
    EXPECT_EQ(ToEtsiCause(&cause), 1);
    EXPECT_EQ(cause.coding, c.etsi.coding);
    EXPECT_EQ(cause.value, c.etsi.value);
    EXPECT_EQ(To1tr6Cause(&cause), 1);
    EXPECT_EQ(cause.coding, c.tr6.coding);
    EXPECT_EQ(cause.value, c.tr6.value);
  }
  // The target starts zeroed, so both values checked below must have come from the copy.
  CauseRecord target{};
  EXPECT_EQ(CopyCause(&target, CauseRecord{kCodingReason, 0x3301}), 1);
  EXPECT_EQ(target.coding, kCodingReason);
  EXPECT_EQ(target.value, 0x3301);
}

// Every cause octet the maps name, and one of their defaults each.
TEST_F(CallParamsTest, CauseMapsTranslateEveryListedOctet) {
  struct Pair {
    // The first octet is written without bit 8 and gets it from the 0x3480 in the loops; the
    // second already carries it and is only joined to 0x3400. The pair 3B, 91 thus checks that
    // 34BB becomes 3491.
    uint8_t from, to;
  };
  // The last two pairs, 02 and 7F, are octets the map does not list; both give the default 9F. In
  // the other direction the unlisted 00 and 10 give the default 80.
  const std::vector<Pair> toEtsi = {{0x00, 0x90}, {0x01, 0xD1}, {0x03, 0xB9}, {0x07, 0xD3}, {0x08, 0xD4},
                                    {0x0A, 0x86}, {0x10, 0x9D}, {0x11, 0xB2}, {0x20, 0xB5}, {0x22, 0xB7},
                                    {0x35, 0x81}, {0x38, 0x96}, {0x39, 0x9B}, {0x3A, 0x92}, {0x3B, 0x91},
                                    {0x3E, 0x95}, {0x59, 0xA6}, {0x70, 0xAF}, {0x02, 0x9F}, {0x7F, 0x9F}};
  const std::vector<Pair> to1tr6 = {
      {0x01, 0xB5}, {0x02, 0xB5}, {0x03, 0xB5}, {0x06, 0x8A}, {0x11, 0xBB}, {0x12, 0xBA}, {0x13, 0xBA},
      {0x15, 0xBE}, {0x16, 0xB8}, {0x1A, 0xBE}, {0x1B, 0xB9}, {0x1C, 0xB5}, {0x1D, 0x90}, {0x22, 0xBB},
      {0x26, 0xD9}, {0x29, 0xB9}, {0x2A, 0xD9}, {0x2C, 0x8A}, {0x2F, 0xF1}, {0x32, 0x91}, {0x35, 0xA0},
      {0x37, 0xA2}, {0x39, 0x83}, {0x3A, 0xD9}, {0x3F, 0xB5}, {0x41, 0x83}, {0x45, 0x90}, {0x46, 0x83},
      {0x4F, 0x83}, {0x51, 0x81}, {0x53, 0x87}, {0x54, 0x88}, {0x55, 0xF0}, {0x56, 0x87}, {0x57, 0xA2},
      {0x58, 0xBA}, {0x5B, 0xB5}, {0x5F, 0xF0}, {0x60, 0xF0}, {0x61, 0xF0}, {0x62, 0xF0}, {0x63, 0xF0},
      {0x64, 0xF0}, {0x66, 0xF0}, {0x6F, 0xF0}, {0x7F, 0xB5}, {0x00, 0x80}, {0x10, 0x80}};
  for (const Pair& p : toEtsi) {
    CauseRecord cause{kCoding1tr6, static_cast<uint16_t>(0x3480 | p.from)};
    ToEtsiCause(&cause);
    EXPECT_EQ(cause.value, 0x3400 | p.to) << "1TR6 octet " << int(p.from);
  }
  for (const Pair& p : to1tr6) {
    CauseRecord cause{kCodingEtsi, static_cast<uint16_t>(0x3480 | p.from)};
    To1tr6Cause(&cause);
    EXPECT_EQ(cause.value, 0x3400 | p.to) << "ETSI octet " << int(p.from);
  }
}

// The record before the conversion, followed by what it should hold afterwards. The coding after
// it is the same for a whole table, so it is passed to ExpectConversion instead.
struct InfoCase {
  const char* name;
  int16_t coding, maskBit;
  int32_t infoNumber;
  Bytes contents;
  int16_t wantMaskBit;
  int32_t wantInfoNumber;
  Bytes wantContents;
};

// Runs one row through either converter. The answer must be 1 even when nothing had to be changed,
// for instance when the record already has the wanted coding.
void ExpectConversion(const InfoCase& c, int (*convert)(InfoRecord*), int16_t wantCoding) {
  SCOPED_TRACE(c.name);
  InfoRecord info;
  info.coding = c.coding;
  info.maskBit = c.maskBit;
  info.infoNumber = c.infoNumber;
  info.contents = Str(c.contents);
  EXPECT_EQ(convert(&info), 1);
  EXPECT_EQ(info.coding, wantCoding);
  EXPECT_EQ(info.maskBit, c.wantMaskBit);
  EXPECT_EQ(info.infoNumber, c.wantInfoNumber);
  EXPECT_EQ(Of(info.contents), c.wantContents);
}

// Charges turn from decimal digits into a double word: "70000" is 0x11170, stored as 70 11 01 00.
// Dates turn from text into five octets with the year first. A cause changes its order, from cause
// and location to location and cause, with location 8A when none was given; an empty one becomes
// 8A 90.
TEST_F(CallParamsTest, InfoRecordsToEtsi) {
  // In "24.1" the lone month digit counts as the tens place, which gives month 10, and the fields
  // that are missing become 0. Mask bit 32 marks records with no counterpart in the other coding,
  // which are not to be delivered.
  const std::vector<InfoCase> cases = {
      {"charging 0012", 1, 0, 0x02, Cat({{0x01}, Text("0012")}), 6, 0x4000, {0x0C, 0x00, 0x00, 0x00}},
      {"charging without digits", 1, 0, 0x02, {0x01}, 6, 0x4000, {0, 0, 0, 0}},
      {"charging empty", 1, 0, 0x02, {}, 6, 0x4000, {0, 0, 0, 0}},
      {"charging 70000", 1, 0, 0x02, Cat({{0x01}, Text("70000")}), 6, 0x4000, {0x70, 0x11, 0x01, 0x00}},
      {"date", 1, 1, 0x03, Text("24.12.99-18:30"), 1, 0x29, {99, 12, 24, 18, 30}},
      {"date cut short", 1, 1, 0x03, Text("24.1"), 1, 0x29, {0, 10, 24, 0, 0}},
      {"cause with location", 1, 4, 0x08, {0xBB, 0xF5}, 0, 0x08, {0x85, 0x91}},
      {"cause without location", 1, 4, 0x08, {0xBB}, 0, 0x08, {0x8A, 0x91}},
      {"empty cause", 1, 4, 0x08, {}, 0, 0x08, {0x8A, 0x90}},
      {"kind 5 is never delivered", 1, 5, 0x8001, {0x02}, 32, 0x8001, {0x02}},
      {"called number type octet", 1, 7, 0x70, {0xC1, '1'}, 7, 0x70, {0x81, '1'}},
      {"empty called number", 1, 7, 0x70, {}, 7, 0x70, {}},
      {"display unchanged", 1, 2, 0x28, Text("Hi"), 2, 0x28, Text("Hi")},
      {"already ETSI", 2, 0, 0x02, Cat({{0x01}, Text("12")}), 0, 0x02, Cat({{0x01}, Text("12")})},
  };
  for (const InfoCase& c : cases) ExpectConversion(c, ConvertInfoToEtsi, kCodingEtsi);
}

// The reverse direction drops the location of a cause and keeps only the translated octet, 80 91
// becoming BB. A date is written with two digits per field and the year without its century, so
// 124 gives 24. Charges are padded to four digits, 7 becoming "0007".
TEST_F(CallParamsTest, InfoRecordsTo1tr6) {
  // A called number gets the prefix that its type implies: one zero for national (A1), two for
  // international (91). The type octets shrink to a single one with bit 8 set, so 21 80 "5"
  // becomes A1 "05". A number without digits gets no prefix. Alerting becomes the record 0x607
  // with contents 02, while the other progression ends at mask bit 32.
  const std::vector<InfoCase> cases = {
      {"cause", 2, 0, 0x08, {0x80, 0x91}, 4, 0x08, {0xBB}},
      {"cause of one octet", 2, 0, 0x08, {0x80}, 4, 0x08, {0x80}},
      {"date and time", 2, 1, 0x29, {99, 12, 24, 18, 30}, 1, 0x603, Text("24.12.99-18:30")},
      {"date of year 2024 coded 124", 2, 1, 0x29, {124, 1, 2, 3, 4}, 1, 0x603, Text("02.01.24-03:04")},
      {"date cut short", 2, 1, 0x29, {5}, 1, 0x603, Text("00.00.05-00:00")},
      {"display unchanged", 2, 2, 0x28, Text("x"), 2, 0x28, Text("x")},
      {"user-user unchanged", 2, 3, 0x7E, {0x04}, 3, 0x7E, {0x04}},
      {"alerting", 2, 4, 0x8001, {}, 5, 0x607, {0x02}},
      {"other progression", 2, 4, 0x8002, {}, 32, 0x8002, {}},
      {"facility", 2, 5, 0x1C, {0x91}, 32, 0x1C, {0x91}},
      {"channel identification", 2, 8, 0x18, {0x89}, 32, 0x18, {0x89}},
      {"kind 9", 2, 9, 0x1E, {0x80}, 32, 0x1E, {0x80}},
      {"charge 200", 2, 6, 0x4000, {200}, 0, 0x602, Cat({{0x01}, Text("0200")})},
      {"charge 7", 2, 6, 0x4000, {7}, 0, 0x602, Cat({{0x01}, Text("0007")})},
      {"national called number", 2, 7, 0x70, Cat({{0xA1}, Text("12")}), 7, 0x70, Cat({{0xA1}, Text("012")})},
      {"international called number", 2, 7, 0x70, Cat({{0x91}, Text("12")}), 7, 0x70, Cat({{0x91}, Text("0012")})},
      {"subscriber number of type 4", 2, 7, 0x70, Cat({{0xC1}, Text("12")}), 7, 0x70, Cat({{0x81}, Text("12")})},
      {"type octet without bit 8", 2, 7, 0x70, Cat({{0x21, 0x80}, Text("5")}), 7, 0x70, Cat({{0xA1}, Text("05")})},
      {"number without digits", 2, 7, 0x70, {0x81}, 7, 0x70, {0x81}},
      {"already 1TR6", 1, 0, 0x08, {0x80, 0x91}, 0, 0x08, {0x80, 0x91}},
  };
  for (const InfoCase& c : cases) ExpectConversion(c, ConvertInfoTo1tr6, kCoding1tr6);
}

// Covers what the larger tests take for granted: Copy carries the flags and the channel id and
// shares the buffers, Free empties the strings, and Init resets the link selection but not the
// charge figures.
TEST_F(CallParamsTest, RecordsInitToTheirStartValues) {
  ServiceRecord service;
  service.Init(2);
  service.bc = Str({0x88, 0x90});
  service.channelId = Str({0x89});
  ServiceRecord copy;
  copy.Init(0);
  copy.Copy(service);
  EXPECT_EQ(copy.flags, 2);
  EXPECT_EQ(copy.bc.Buffer(), service.bc.Buffer());
  EXPECT_EQ(Of(copy.channelId), (Bytes{0x89}));
  service.Free();
  EXPECT_TRUE(service.bc.IsEmpty());
  EXPECT_TRUE(service.channelId.IsEmpty());

  CallParams params;
  params.chargeMultiplier = 9;
  params.chargeAmount = 99;
  params.Init();
  EXPECT_EQ(params.chargeMultiplier, 9);  // Init leaves the charge figures alone
  EXPECT_EQ(params.chargeAmount, 99u);
  EXPECT_EQ(params.link.kind, 0);
  params.Free();

  LinkAddress link;
  link.kind = 3;
  link.teiOctet = 9;
  link.Init();
  EXPECT_EQ(link.kind, 0);
  EXPECT_EQ(link.teiOctet, 0);
}

// A record the way an exchange leaves it: every field that Init resets
// changed (Init keeps the charge figures).
void UseRecords(ServiceRecord& service, NumberRecord& numbers, CallParams& params) {
  // A field that Init fails to reset keeps one of these values and then differs from the fresh
  // record. A field added to the records has to be changed here and compared below, or its reset
  // goes untested.
  service.flags = 7;
  service.cip = 16;
  service.bc = service.llc = service.hlc = service.channelId = Str({0x89, 0x90});
  service.service1tr6 = 0x0101;
  numbers.kind = 3;
  for (XString& number : numbers.numbers) number = Str({0x81, '5'});
  for (PartyRecord& party : numbers.parties) {
    party.uriFlag = party.hostFlag = party.filled = party.lastWord = 1;
    party.numberType = 0;
    party.host = Str({'h'});
  }
  numbers.leadingDigit = '9';
  // The charge amount and multiplier are left out on purpose. Init does not reset them, so
  // changing them here would make the comparison with a fresh record fail.
  params.bChannelOperation = CallParams::kChannelAllocation;
  params.sendingComplete = 1;
  params.chargeType = params.element10Word = params.allocatedChannel = 3;
  params.maskEmpty = 1;
  for (XString* element : {&params.channelId, &params.keypad, &params.userUserData, &params.facilityDataArray,
                           &params.element7, &params.element8, &params.name, &params.currency})
    *element = Str({'x'});
  params.link = LinkAddress{0x09, LinkAddress::kByTei, 4, 1};
}

// Declared ahead because ExpectSameRecords ends by calling it; the test for call parameters alone
// also uses it directly.
void ExpectSameParams(const CallParams& p, const CallParams& q);

// Strings are compared by contents, not by buffer, since the two sides may hold equal octets in
// different places.
void ExpectSameRecords(const ServiceRecord& s, const NumberRecord& n, const CallParams& p, const ExchangeRecords& w) {
  EXPECT_EQ(s.flags, w.service.flags);
  EXPECT_EQ(s.cip, w.service.cip);
  for (auto field : {&ServiceRecord::bc, &ServiceRecord::llc, &ServiceRecord::hlc, &ServiceRecord::channelId})
    EXPECT_EQ(Of(s.*field), Of(w.service.*field));
  EXPECT_EQ(s.service1tr6, w.service.service1tr6);
  EXPECT_EQ(n.kind, w.numbers.kind);
  for (size_t i = 0; i < NumberRecord::kNumberCount; ++i) EXPECT_EQ(Of(n.numbers[i]), Of(w.numbers.numbers[i]));
  for (size_t i = 0; i < NumberRecord::kPartyCount; ++i) {
    const PartyRecord& a = n.parties[i];
    const PartyRecord& b = w.numbers.parties[i];
    // Putting the numbers of a party into one vector makes a mismatch print all five at once, in
    // the same order on both sides.
    EXPECT_EQ(std::vector<uint32_t>({a.uriFlag, a.numberType, a.hostFlag, a.filled, a.lastWord}),
              std::vector<uint32_t>({b.uriFlag, b.numberType, b.hostFlag, b.filled, b.lastWord}));
    EXPECT_EQ(Of(a.host), Of(b.host));
  }
  EXPECT_EQ(n.leadingDigit, w.numbers.leadingDigit);
  ExpectSameParams(p, w.params);
}

// The charge amount and multiplier are compared as well. Neither UseRecords nor Init touches them,
// so both sides still hold what construction gave them.
void ExpectSameParams(const CallParams& p, const CallParams& q) {
  EXPECT_EQ(std::vector<uint32_t>({p.bChannelOperation, p.sendingComplete, p.chargeType, p.chargeMultiplier,
                                   p.element10Word, p.allocatedChannel, p.maskEmpty, p.chargeAmount}),
            std::vector<uint32_t>({q.bChannelOperation, q.sendingComplete, q.chargeType, q.chargeMultiplier,
                                   q.element10Word, q.allocatedChannel, q.maskEmpty, q.chargeAmount}));
  for (auto field : {&CallParams::channelId, &CallParams::keypad, &CallParams::userUserData,
                     &CallParams::facilityDataArray, &CallParams::element7, &CallParams::element8, &CallParams::name,
                     &CallParams::currency})
    EXPECT_EQ(Of(p.*field), Of(q.*field));
  EXPECT_EQ(std::vector<uint32_t>({p.link.teiOctet, p.link.kind, p.link.linkId, p.link.exclusive}),
            std::vector<uint32_t>({q.link.teiOctet, q.link.kind, q.link.linkId, q.link.exclusive}));
}

// An exchange's records start as records that an earlier exchange used and
// Init then cleaned for the version, whichever version it is.
TEST_F(CallParamsTest, ExchangeRecordsStartAsCleanAsInitMakesUsedOnes) {
  // Both versions are tried because the kind goes into the service and number records; the call
  // parameters do not take one.
  for (const uint16_t kind : {uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(kind);
    ServiceRecord service;
    NumberRecord numbers;
    CallParams params;
    UseRecords(service, numbers, params);
    service.Init(kind);
    numbers.Init(kind);
    params.Init();
    const ExchangeRecords fresh(kind);
    ExpectSameRecords(service, numbers, params, fresh);
    // The comparison above only shows that both sides agree. This checks the value itself, so two
    // empty currencies would not pass.
    EXPECT_EQ(Of(fresh.params.currency), Of(Str({'E', 'U', 'R'})));
    service.Free();
    numbers.Free();
    params.Free();
  }
}

// The same for an exchange of call parameters alone.
TEST_F(CallParamsTest, ExchangeParamsStartAsCleanAsInitMakesUsedOnes) {
  // The service and number records are here only because UseRecords fills all three kinds at once.
  // They are not compared, but they do hold strings and so are freed with the rest.
  ServiceRecord service;
  NumberRecord numbers;
  CallParams params;
  UseRecords(service, numbers, params);
  params.Init();
  const ExchangeParams fresh;
  ExpectSameParams(params, fresh.params);
  EXPECT_EQ(Of(fresh.params.currency), Of(Str({'E', 'U', 'R'})));
  service.Free();
  numbers.Free();
  params.Free();
}

}  // namespace
}  // namespace morvane
