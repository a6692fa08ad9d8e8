// ctest-labels: facility dss1
// The facility codec: the operation table and its two QSIG codings, the
// component iterator on good and hostile elements, the builders' octets
// (each edge case a table row), the limits of the shared output buffer, and
// round trips from every argument encoder through its decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using FacilityCodecTest = testing_support::ContainerHeapTest;

// "A1 09 0A" -> bytes.
Bytes Hex(const char* text) {
  Bytes out;
  unsigned value;
  int used;
  while (std::sscanf(text, " %2x%n", &value, &used) == 1) {
    out.push_back(static_cast<uint8_t>(value));
    text += used;
  }
  return out;
}
std::string HexOf(const uint8_t* p, size_t n) {
  std::string s;
  char cell[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", p[i]);
    s += cell;
  }
  return s;
}
std::string HexOf(const Bytes& b) { return HexOf(b.data(), b.size()); }
XString X(const Bytes& b) { return XString::FromBytes(b.data(), b.size()); }
XString X(const char* s) { return XString::FromBytes(s, std::strlen(s)); }
Bytes Of(const XString& s) { return Bytes(s.Data(), s.Data() + s.Length()); }
std::string Text(const XString& s) { return std::string(s.Data(), s.Data() + s.Length()); }
// The element a builder left in the FacilityBuffer (identifier first).
std::string Built(const uint8_t* built) { return built ? HexOf(built + 1, built[0]) : "null"; }
// A build captured at once (the buffer is shared by the next build), with
// a check that its lengths nest: one component that ends with the element.
struct Captured {
  Captured(const uint8_t* built) : text(Built(built)) {  // NOLINT: implicit on purpose
    if (built == nullptr) return;
    ComponentIterator it;
    ComponentIterator::Init(&it, built + 2, built[0] - 1);
    wellFormed = built[0] == built[2] + 2 && it.Next() && it.componentEnd == built + 1 + built[0] && !it.Next();
  }
  std::string text;
  bool wellFormed = false;
};
// The element as the readers take it: length octet first.
Bytes ElementOf(const uint8_t* built) { return built ? Bytes(built + 2, built + 1 + built[0]) : Bytes(); }

// A Party Number struct from a type octet, octet 3, octet 3a and digits.
XString PartyStruct(uint8_t type, uint8_t octet3, uint8_t octet3a, const char* digits) {
  Bytes b = {type, octet3, octet3a};
  b.insert(b.end(), digits, digits + std::strlen(digits));
  return X(b);
}

// ---------------------------------------------------------------------------
// Operation table

TEST_F(FacilityCodecTest, OperationTableHoldsEveryValueAtItsIndex) {
  struct Row {
    uint16_t index;
    uint8_t profile;
    const char* value;
  } rows[] = {
      {0, 0x91, "06 06 04 00 82 67 01 01"},  {10, 0x91, "06 06 04 00 82 67 01 0B"},
      {11, 0x91, "02 01 03"},                {22, 0x91, "02 01 0E"},
      {23, 0x91, "02 01 11"},                {24, 0x91, "06 06 04 00 82 71 01 01"},
      {29, 0x91, "06 06 04 00 82 71 01 06"}, {30, 0x91, "02 01 21"},
      {33, 0x91, "02 01 24"},                {34, 0x91, "06 06 04 00 85 69 01 01"},
      {36, 0x91, "06 06 04 00 85 69 01 03"}, {37, 0x91, "02 01 28"},
      {43, 0x91, "02 01 2E"},                {44, 0x91, "06 06 04 00 88 29 01 01"},
      {45, 0x91, "06 06 04 00 88 29 01 02"}, {46, 0x91, "06 06 2B 0C 02 88 52 0F"},
      {47, 0x91, "06 04 2B 0C 09 00"},       {56, 0x91, "06 04 2B 0C 09 09"},
      {57, 0x91, "06 04 2B 0C 09 0B"},       {58, 0x91, "06 04 2B 0C 09 0C"},
      {59, 0x91, "06 04 2B 0C 09 13"},       {60, 0x91, "06 04 2B 0C 09 15"},
      {61, 0x91, "06 04 2B 0C 09 3B"},       {64, 0x91, "06 04 2B 0C 09 56"},
      {65, 0x9F, "02 01 00"},                {74, 0x9F, "02 01 09"},
      {75, 0x9F, "02 01 0B"},                {82, 0x9F, "02 01 56"},
  };
  for (const Row& row : rows) {
    const OperationEntry& entry = OperationTable[row.index];
    EXPECT_EQ(entry.profile, row.profile) << row.index;
    EXPECT_EQ(HexOf(entry.value, entry.length), row.value) << row.index;
    const Bytes value = Hex(row.value);
    EXPECT_EQ(LookupOperation(row.profile, value.data(), value.data() + value.size()), row.index);
  }
  // Every QSIG operation's two codings carry the same number, and no two
  // entries of one profile are alike (a lookup finds each at its place).
  for (uint16_t i = kFirstQsigOperation; i <= kLastQsigOperation; ++i) {
    const OperationEntry& oid = OperationTable[i];
    const OperationEntry& local = OperationTable[i + kQsigLocalOffset];
    EXPECT_EQ(oid.value[oid.length - 1], local.value[2]) << i;
  }
  for (uint16_t i = 0; i < kOperationCount; ++i) {
    const OperationEntry& e = OperationTable[i];
    EXPECT_EQ(LookupOperation(e.profile, e.value, e.value + e.length), i);
  }
}

TEST_F(FacilityCodecTest, MapOperationIndexPicksTheQsigCoding) {
  struct Row {
    uint16_t index;
    int standard;
    uint16_t mapped;
  } rows[] = {{47, 0, 47}, {47, 1, 65}, {47, 2, 47}, {47, 3, 47}, {47, 4, 65}, {64, 4, 82},
              {46, 1, 46}, {0, 4, 0},   {65, 1, 65}, {60, 1, 78}, {60, 3, 60}};
  for (const Row& row : rows) EXPECT_EQ(MapOperationIndex(row.index, row.standard), row.mapped) << row.index;
}

// ---------------------------------------------------------------------------
// Building

TEST_F(FacilityCodecTest, CallingNameTakesTheCodingOfTheQsigStandard) {
  const XString name = X(Bytes{0, 0x80, 'A', 'B', 'C'});
  const char* oid = "1C 1C 91 AA 06 80 01 00 82 01 00 8B 01 00 A1 0E 02 01 01 06 04 2B 0C 09 00 80 03 41 42 43";
  const char* local = "1C 0E 9F A1 0B 02 01 01 02 01 00 80 03 41 42 43";
  const struct {
    int standard;
    const char* element;
  } rows[] = {{0, oid}, {1, local}, {2, oid}, {3, oid}, {4, local}};
  for (const auto& row : rows) {
    SetInvokeIdCounter(0);
    EXPECT_EQ(Built(EncodeNameFromStruct(name, row.standard)), row.element) << row.standard;
  }
}

TEST_F(FacilityCodecTest, NameFromStructPicksTheOperationAndTheRestrictedNullForShortStructs) {
  const struct {
    Bytes name;
    const char* element;
  } rows[] = {
      {{0, 0x55}, "1C 19 91 AA 06 80 01 00 82 01 00 8B 01 00 A1 0B 02 01 01 06 04 2B 0C 09 00 84 00"},
      {{}, "1C 19 91 AA 06 80 01 00 82 01 00 8B 01 00 A1 0B 02 01 01 06 04 2B 0C 09 00 84 00"},
      {{1, 0x80, 'X'}, "1C 1A 91 AA 06 80 01 00 82 01 00 8B 01 00 A1 0C 02 01 01 06 04 2B 0C 09 02 80 01 58"},
      {{2, 0x80, 'X'}, "1C 1A 91 AA 06 80 01 00 82 01 00 8B 01 00 A1 0C 02 01 01 06 04 2B 0C 09 01 80 01 58"},
      {{3, 0x80, 'X'}, "1C 1A 91 AA 06 80 01 00 82 01 00 8B 01 00 A1 0C 02 01 01 06 04 2B 0C 09 03 80 01 58"},
      {{4, 0x80, 'X'}, "null"},
  };
  for (const auto& row : rows) {
    SetInvokeIdCounter(0);
    EXPECT_EQ(Built(EncodeNameFromStruct(X(row.name), 0)), row.element) << HexOf(row.name);
    EXPECT_FALSE(FacilityBuffer::Overflowed());
  }
}

TEST_F(FacilityCodecTest, InvokeIdsRunFrom1To127AndWrap) {
  SetInvokeIdCounter(0);
  EXPECT_EQ(NextInvokeId(), 1);
  SetInvokeIdCounter(125);
  const uint16_t expected[] = {126, 127, 0, 1, 2};
  for (uint16_t id : expected) EXPECT_EQ(NextInvokeId(), id);
  // The id goes into the component as one octet.
  SetInvokeIdCounter(126);
  EXPECT_EQ(Built(EncodeInvokeNoArgument(kOpCcbsCall)), "1C 0E 91 A1 0B 02 01 7F 06 06 04 00 82 67 01 07");
}

TEST_F(FacilityCodecTest, EveryBuilderWritesItsOperation) {
  const XString number = PartyStruct(1, 0x21, 0x80, "1234");
  const XString sub = X(Bytes{0xA0, 0x11, 0x22});
  const XString bc = X(Bytes{0x80, 0x90, 0xA3});
  const XString empty;
  DiversionArgs cf;
  cf.procedure = 0;
  cf.basicService = 0;
  cf.forwardedToNumber = number;
  cf.servedUserNumber = X(Bytes{0, 0, 0});
  MwiArgs mwi;
  mwi.basicService = 1;
  mwi.receivingUserNumber = number;
  mwi.numberOfMessages = 3;
  mwi.messageStatus = 0xFFFF;
  mwi.invocationMode = 0xFFFF;
  const CcbsCallDetails calls[] = {{number, empty, bc, empty, empty, 5, empty}};
  const DiversionEntry entries[] = {{0, 1, X(Bytes{0, 0, 0}), number, empty}};
  const XString numbers[] = {number, X(Bytes{0})};
  const struct {
    const char* name;
    Captured built;
    const char* element;
  } rows[] = {
      {"diversion, served user of 3 octets", (SetInvokeIdCounter(0), EncodeDiversionInvoke(kOpActivationDiversion, cf)),
       "1C 20 91 A1 1D 02 01 01 02 01 07 30 15 0A 01 00 0A 01 00 30 0B A1 09 0A 01 02 12 04 31 32 33 34 05 00"},
      {"call info retain", (SetInvokeIdCounter(0), EncodeCallInfoRetain(0x1FF)),
       "1C 11 91 A1 0E 02 01 01 06 06 04 00 82 67 01 01 02 01 FF"},
      {"CCBS request", (SetInvokeIdCounter(0), EncodeCcbsRequest(7)),
       "1C 11 91 A1 0E 02 01 01 06 06 04 00 82 67 01 02 02 01 07"},
      {"CCBS deactivate", (SetInvokeIdCounter(0), EncodeCcbsDeactivate(2)),
       "1C 11 91 A1 0E 02 01 01 06 06 04 00 82 67 01 03 02 01 02"},
      {"CCBS interrogate", (SetInvokeIdCounter(0), EncodeCcbsInterrogate(2, number)),
       "1C 1E 91 A1 1B 02 01 01 06 06 04 00 82 67 01 04 30 0E 02 01 02 A1 09 0A 01 02 12 04 31 32 33 34"},
      {"CCBS interrogate without number", (SetInvokeIdCounter(0), EncodeCcbsInterrogate(2, empty)),
       "1C 13 91 A1 10 02 01 01 06 06 04 00 82 67 01 04 30 03 02 01 02"},
      {"CCBS erase", (SetInvokeIdCounter(0), EncodeCcbsErase(1, 3, number, sub, bc, empty, empty, 2)),
       "1C 3A 91 A1 37 02 01 01 06 06 04 00 82 67 01 05 30 2A 0A 01 01 02 01 03 30 14 A1 09 0A 01 02 12 04 31 32 33 "
       "34 30 07 04 02 11 22 01 01 00 40 09 04 03 80 90 A3 7C 00 7D 00 0A 01 02"},
      {"CCBS remote user free", (SetInvokeIdCounter(0), EncodeCcbsRemoteUserFree(0, 3, number, empty, bc, empty, empty)),
       "1C 2E 91 A1 2B 02 01 01 06 06 04 00 82 67 01 06 30 1E 0A 01 00 02 01 03 30 0B A1 09 0A 01 02 12 04 31 32 33 "
       "34 40 09 04 03 80 90 A3 7C 00 7D 00"},
      {"CCBS call", (SetInvokeIdCounter(0), EncodeCcbsCall(4)),
       "1C 11 91 A1 0E 02 01 01 06 06 04 00 82 67 01 07 02 01 04"},
      {"CCBS status request", (SetInvokeIdCounter(0), EncodeCcbsStatusRequest(0, 200, bc, empty, empty)),
       "1C 22 91 A1 1F 02 01 01 06 06 04 00 82 67 01 08 30 12 0A 01 00 02 02 00 C8 40 09 04 03 80 90 A3 7C 00 7D 00"},
      {"CCBS status result", EncodeCcbsStatusResult(9, 0, true),
       "1C 13 91 A2 10 02 01 09 30 0B 06 06 04 00 82 67 01 08 01 01 01"},
      {"CCBS status error", EncodeCcbsStatusResult(9, 0x0C, true), "1C 09 91 A3 06 02 01 09 02 01 0C"},
      {"CCBS B free", (SetInvokeIdCounter(0), EncodeCcbsBFree(0, 3, number, empty, bc, empty, empty)),
       "1C 2E 91 A1 2B 02 01 01 06 06 04 00 82 67 01 09 30 1E 0A 01 00 02 01 03 30 0B A1 09 0A 01 02 12 04 31 32 33 "
       "34 40 09 04 03 80 90 A3 7C 00 7D 00"},
      {"erase call linkage", (SetInvokeIdCounter(0), EncodeEraseCallLinkage(0x1234)),
       "1C 12 91 A1 0F 02 01 01 06 06 04 00 82 67 01 0A 02 02 12 34"},
      {"CCBS stop alerting", (SetInvokeIdCounter(0), EncodeCcbsStopAlerting(0x80)),
       "1C 12 91 A1 0F 02 01 01 06 06 04 00 82 67 01 0B 02 02 00 80"},
      {"CCBS request result", EncodeCcbsRequestResult(5, 0, 1, 9),
       "1C 18 91 A2 15 02 01 05 30 10 06 06 04 00 82 67 01 02 30 06 0A 01 01 02 01 09"},
      {"CCBS interrogate result", EncodeCcbsInterrogateResult(5, 0, 0, calls),
       "1C 34 91 A2 31 02 01 05 30 2C 06 06 04 00 82 67 01 04 30 22 0A 01 00 30 1D 30 1B 30 0B A1 09 0A 01 02 12 04 "
       "31 32 33 34 40 09 04 03 80 90 A3 7C 00 7D 00 02 01 05"},
      {"CCBS interrogate result, none", EncodeCcbsInterrogateResult(5, 0, 1, {}),
       "1C 15 91 A2 12 02 01 05 30 0D 06 06 04 00 82 67 01 04 30 03 0A 01 01"},
      {"interrogation diversion result", EncodeInterrogationDiversionResult(0x81, 0, entries),
       "1C 25 91 A2 22 02 02 00 81 30 1C 02 01 0B 31 17 30 15 05 00 0A 01 00 0A 01 01 30 0B A1 09 0A 01 02 12 04 31 "
       "32 33 34"},
      {"interrogate numbers result", EncodeInterrogateNumbersResult(1, 0, numbers),
       "1C 1A 91 A2 17 02 01 01 30 12 02 01 11 31 0D A1 09 0A 01 02 12 04 31 32 33 34 05 00"
       "" /* the short struct: NULL */},
      {"transfer", (SetInvokeIdCounter(0), EncodeTransferInvoke(0x1290)),
       "1C 12 91 A1 0F 02 01 01 06 06 04 00 82 71 01 01 02 02 00 90"},
      {"AOC-D currency", (SetInvokeIdCounter(0), EncodeAocDCurrency(2, 150, X("EUR"))),
       "1C 1E 91 A1 1B 02 01 01 02 01 21 30 13 A1 0E 81 03 45 55 52 A2 07 81 02 00 96 82 01 02 82 01 00"},
      {"AOC-D units", (SetInvokeIdCounter(0), EncodeAocDUnits(5)),
       "1C 15 91 A1 12 02 01 01 02 01 22 30 0A A1 05 30 03 02 01 05 82 01 00"},
      {"AOC-E currency", (SetInvokeIdCounter(0), EncodeAocECurrency(1, 7, X("DM"))),
       "1C 1B 91 A1 18 02 01 01 02 01 23 30 10 30 0E A1 0C 81 02 44 4D A2 06 81 01 07 82 01 01"
       "" /* amount 7, multiplier 1 */},
      {"AOC-E units", (SetInvokeIdCounter(0), EncodeAocEUnits(300)),
       "1C 15 91 A1 12 02 01 01 02 01 24 30 0A 30 08 A1 06 30 04 02 02 01 2C"},
      {"MWI activate", (SetInvokeIdCounter(0), EncodeMwiActivate(mwi)),
       "1C 23 91 A1 20 02 01 01 06 06 04 00 85 69 01 01 30 13 A1 09 0A 01 02 12 04 31 32 33 34 0A 01 01 A2 03 02 01 "
       "03"},
      {"MWI deactivate", (SetInvokeIdCounter(0), EncodeMwiDeactivate(mwi)),
       "1C 1E 91 A1 1B 02 01 01 06 06 04 00 85 69 01 02 30 0E A1 09 0A 01 02 12 04 31 32 33 34 0A 01 01"},
      {"conference begin", (SetInvokeIdCounter(0), EncodeConferenceBegin(0x0105)),
       "1C 0C 91 A1 09 02 01 01 02 01 28 02 01 05"},
      {"conference begin without value", (SetInvokeIdCounter(0), EncodeConferenceBegin(0x0100)),
       "1C 09 91 A1 06 02 01 01 02 01 28"},
      {"conference add", (SetInvokeIdCounter(0), EncodeConferenceAdd(3)), "1C 0C 91 A1 09 02 01 01 02 01 29 02 01 03"},
      {"conference split", (SetInvokeIdCounter(0), EncodeConferenceSplit(1, 0x82)),
       "1C 12 91 A1 0F 02 01 01 02 01 2A 30 07 02 01 01 02 02 00 82"},
      {"conference drop", (SetInvokeIdCounter(0), EncodeConferenceDrop(1)), "1C 0C 91 A1 09 02 01 01 02 01 2B 02 01 01"},
      {"conference isolate", (SetInvokeIdCounter(0), EncodeConferenceIsolate(1)),
       "1C 0C 91 A1 09 02 01 01 02 01 2C 02 01 01"},
      {"conference reattach", (SetInvokeIdCounter(0), EncodeConferenceReattach(1)),
       "1C 0C 91 A1 09 02 01 01 02 01 2D 02 01 01"},
      {"CCNR request", (SetInvokeIdCounter(0), EncodeCcnrRequest(7)),
       "1C 11 91 A1 0E 02 01 01 06 06 04 00 88 29 01 01 02 01 07"},
      {"CCNR interrogate", (SetInvokeIdCounter(0), EncodeCcnrInterrogate(1, empty)),
       "1C 13 91 A1 10 02 01 01 06 06 04 00 88 29 01 02 30 03 02 01 01"},
      {"CCNR request result", EncodeCcnrRequestResult(5, 0, 0, 1),
       "1C 18 91 A2 15 02 01 05 30 10 06 06 04 00 88 29 01 01 30 06 0A 01 00 02 01 01"},
      {"CCNR request error", EncodeCcnrRequestResult(5, 0x22, 0, 1), "1C 09 91 A3 06 02 01 05 02 01 22"},
      {"CCNR interrogate result", EncodeCcnrInterrogateResult(5, 0, 1, {}),
       "1C 15 91 A2 12 02 01 05 30 0D 06 06 04 00 88 29 01 02 30 03 0A 01 01"},
      {"no argument", (SetInvokeIdCounter(0), EncodeInvokeNoArgument(kOpMwiIndicate)),
       "1C 0E 91 A1 0B 02 01 01 06 06 04 00 85 69 01 03"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.built.text, row.element) << row.name;
    EXPECT_TRUE(row.built.wellFormed) << row.name;
  }
}

TEST_F(FacilityCodecTest, PartyNumberStructsEncodeByTypeAndPlan) {
  const struct {
    Bytes number;
    const char* encoded;
  } rows[] = {
      {{1, 0x21, 0x80, '1', '2', '3', '4'}, "A1 09 0A 01 02 12 04 31 32 33 34"},
      {{1, 0x15, 0x80, '9'}, "A5 06 0A 01 01 12 01 39"},
      {{0, '7', '8'}, "80 02 37 38"},
      {{1, 0x00, 0x80, '5'}, "80 01 35"},
      {{1, 0x29, 0x80, '5'}, "80 00"},  // a plan the codec cannot name: no digits
      {{}, "80 00"},
      {{1, 0x21}, "A1 05 0A 01 02 12 00"},
  };
  for (const auto& row : rows) {
    uint8_t out[64];
    uint8_t* end = EncodePartyNumberFromStruct(out, out + sizeof out, X(row.number));
    ASSERT_NE(end, nullptr) << HexOf(row.number);
    EXPECT_EQ(HexOf(out, size_t(end - out)), row.encoded) << HexOf(row.number);
  }
}

TEST_F(FacilityCodecTest, SubaddressesAndPresentedNumbersFromStructs) {
  const struct {
    const char* name;
    std::function<uint8_t*(uint8_t*, const uint8_t*)> write;
    const char* encoded;
  } rows[] = {
      {"NSAP subaddress", [](uint8_t* o, const uint8_t* e) { return EncodeSubaddressFromStruct(o, e, X(Bytes{0x80, 0x50, 0x01})); },
       "04 02 50 01"},
      {"user subaddress, odd", [](uint8_t* o, const uint8_t* e) { return EncodeSubaddressFromStruct(o, e, X(Bytes{0xA8, 0x12})); },
       "30 06 04 01 12 01 01 01"},
      {"user subaddress, even", [](uint8_t* o, const uint8_t* e) { return EncodeSubaddressFromStruct(o, e, X(Bytes{0xA0, 0x12})); },
       "30 06 04 01 12 01 01 00"},
      {"address without subaddress",
       [](uint8_t* o, const uint8_t* e) { return EncodeAddressFromStructs(o, e, PartyStruct(0, 0, 0, ""), X(Bytes{0x80})); },
       "30 04 80 02 00 00"},
      {"address screened",
       [](uint8_t* o, const uint8_t* e) {
         return EncodeAddressScreenedFromStructs(o, e, PartyStruct(1, 0x11, 0x23, "5"), X(Bytes{0x80, 0x01}), 0xA0);
       },
       "A0 0E A1 06 0A 01 01 12 01 35 0A 01 03 04 01 01"},
      {"presented screened, allowed",
       [](uint8_t* o, const uint8_t* e) {
         return EncodePresentedNumberScreenedFromStruct(o, e, PartyStruct(1, 0x11, 0x01, "5"), 0xA1);
       },
       "A1 0D A0 0B A1 06 0A 01 01 12 01 35 0A 01 01"},
      {"presented screened, restricted",
       [](uint8_t* o, const uint8_t* e) {
         return EncodePresentedNumberScreenedFromStruct(o, e, PartyStruct(1, 0x11, 0x20, "5"), 0xA1);
       },
       "A1 02 81 00"},
      {"presented screened, not available",
       [](uint8_t* o, const uint8_t* e) {
         return EncodePresentedNumberScreenedFromStruct(o, e, PartyStruct(1, 0x11, 0x40, "5"), 0xA1);
       },
       "A1 02 82 00"},
      {"presented unscreened, reserved presentation",
       [](uint8_t* o, const uint8_t* e) {
         return EncodePresentedNumberUnscreenedFromStruct(o, e, PartyStruct(1, 0x11, 0x60, "5"), 0xA2);
       },
       "A2 0A A3 08 A1 06 0A 01 01 12 01 35"},
      {"Q.931 elements", [](uint8_t* o, const uint8_t* e) { return EncodeQ931InfoElement(o, e, X(Bytes{0x88, 0x90}), X(Bytes{0x91, 0x81}), XString()); },
       "40 0A 04 02 88 90 7C 00 7D 02 91 81"},
  };
  for (const auto& row : rows) {
    uint8_t out[96];
    uint8_t* end = row.write(out, out + sizeof out);
    ASSERT_NE(end, nullptr) << row.name;
    EXPECT_EQ(HexOf(out, size_t(end - out)), row.encoded) << row.name;
  }
}

TEST_F(FacilityCodecTest, PrimitivesWriteMinimalIntegers) {
  const struct {
    uint32_t value;
    const char* encoded;
  } rows[] = {{0, "02 01 00"},          {127, "02 01 7F"},         {128, "02 02 00 80"},
              {32767, "02 02 7F FF"},   {32768, "02 03 00 80 00"}, {0x7FFFFFFF, "02 04 7F FF FF FF"},
              {0xFFFFFFFF, "02 05 00 FF FF FF FF"}};
  for (const auto& row : rows) {
    uint8_t out[8];
    uint8_t* end = EncodeInteger(out, out + sizeof out, row.value);
    ASSERT_NE(end, nullptr) << row.value;
    EXPECT_EQ(HexOf(out, size_t(end - out)), row.encoded) << row.value;
  }
  uint8_t out[4];
  EXPECT_EQ(EncodeInteger(out, out + 3, 0x80), nullptr);  // would pass the end
  EXPECT_EQ(EncodeBytes(nullptr, out + 4, 0x04, out, 0), nullptr);
  EXPECT_EQ(EncodeEmpty(out, out + 4, 0x05), out + 2);
  EXPECT_EQ(EncodeByte(out, out + 4, 0x0A, 7), out + 3);
  StringField absent;
  EXPECT_EQ(EncodeStringField(absent, out, out + 4, 0x80), out);
}

// ---------------------------------------------------------------------------
// Limits: a build beyond 192 octets or with a length above 127 fails

TEST_F(FacilityCodecTest, BuildsThatDoNotFitFailAndLeaveNothing) {
  const auto name = [](size_t n) {
    Bytes b = {0, 0x80};
    b.insert(b.end(), n, 'n');
    return X(b);
  };
  // Calling name with the QSIG extension: the component holds 11 octets
  // around the name's contents, so 116 name octets reach 127 exactly.
  const struct {
    size_t length;
    bool fits;
  } rows[] = {{116, true}, {117, false}, {125, false}, {126, false}, {200, false}};
  for (const auto& row : rows) {
    const uint8_t* built = EncodeNameFromStruct(name(row.length), 0);
    EXPECT_EQ(built != nullptr, row.fits) << row.length;
    EXPECT_EQ(FacilityBuffer::Overflowed(), !row.fits) << row.length;
    if (built) {
      EXPECT_EQ(built[0], built[2] + 2);
      EXPECT_LE(size_t(built[0]) + 1, FacilityBuffer::kSize);
    }
  }
  // A long currency: its own length passes 127.
  EXPECT_EQ(EncodeAocDCurrency(1, 1, X(std::string(128, 'E').c_str())), nullptr);
  EXPECT_TRUE(FacilityBuffer::Overflowed());
  // Many interrogation entries: every length fits, the whole does not.
  std::vector<CcbsCallDetails> calls(12, CcbsCallDetails{PartyStruct(1, 0x21, 0x80, "0123456789"), {}, {}, {}, {}, 1, {}});
  EXPECT_EQ(EncodeCcbsInterrogateResult(1, 0, 0, calls), nullptr);
  EXPECT_TRUE(FacilityBuffer::Overflowed());
  // A failed build answers nothing to send; the next build works again.
  EXPECT_TRUE(FacilityBuffer::Element(nullptr).IsEmpty());
  EXPECT_NE(EncodeCcbsCall(1), nullptr);
  EXPECT_FALSE(FacilityBuffer::Overflowed());
}

// ---------------------------------------------------------------------------
// The network facility extension goes only with entries 47-64

TEST_F(FacilityCodecTest, ExtensionOnlyForTheObjectIdentifierCodingOfQsig) {
  const struct {
    uint16_t index;
    bool extension;
  } rows[] = {{0, false}, {46, false}, {47, true}, {60, true}, {64, true}, {65, false}, {78, false}, {82, false}};
  for (const auto& row : rows) {
    EXPECT_EQ(NeedsNetworkExtension(row.index), row.extension) << row.index;
    const Bytes invoke = ElementOf(EncodeInvokeNoArgument(row.index));
    ASSERT_GE(invoke.size(), 3u);
    EXPECT_EQ(invoke[2] == kTagNetworkFacilityExtension, row.extension) << row.index;
    EXPECT_EQ(invoke[1], OperationTable[row.index].profile) << row.index;
    if (row.extension) { EXPECT_EQ(HexOf(&invoke[2], 11), "AA 06 80 01 00 82 01 00 8B 01 00") << row.index; }
    const Bytes result = ElementOf(EncodeResultOrErrorFor(row.index, 3, 0));
    EXPECT_EQ(result[2] == kTagNetworkFacilityExtension, row.extension) << row.index;
    // Results never carry an interpretation.
    if (row.extension) { EXPECT_EQ(result[10], kTagReturnResult) << row.index; }
    // The element reads back as the operation.
    EXPECT_EQ(GetOperationIndex(invoke.data()), row.index);
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(FacilityCodecTest, IteratorGivesErrorsRejectsAndInvokes) {
  struct Row {
    const char* name;
    const char* element;  // length octet first
    uint8_t tag;
    int16_t invokeId;
    int16_t index;
    uint16_t code;
    uint8_t interpretation;
    uint8_t extension;
  } rows[] = {
      {"return error 0x0C", "09 91 A3 06 02 01 05 02 01 0C", kTagReturnError, 5, -1, 0x360C, 0, 0},
      {"reject 82 01 01", "09 91 A4 06 02 01 05 82 01 01", kTagReject, 5, -1, 0x3701, 0, 0},
      {"reject of an unreadable id", "08 91 A4 05 05 00 80 01 02", kTagReject, -1, -1, 0x3702, 0, 0},
      {"invoke with two-octet id", "0C 91 A1 09 02 02 01 2C 02 01 22 05 00", kTagInvoke, 300, 31, 0, 0, 0},
      {"unknown operation", "09 91 A1 06 02 01 05 02 01 7E", kTagInvoke, 5, -1, 0, 0, 0},
      {"QSIG with extension", "17 91 AA 06 80 01 00 82 01 00 8B 01 01 A1 09 02 01 03 06 04 2B 0C 09 00", kTagInvoke, 3,
       47, 0, 1, 1},
      {"QSIG local value", "09 9F A1 06 02 01 03 02 01 00", kTagInvoke, 3, 65, 0, 0, 0},
      {"return result", "0B 91 A2 08 02 01 04 30 03 02 01 0B", kTagReturnResult, 4, -1, 0, 0, 0},
  };
  for (const Row& row : rows) {
    const Bytes element = Hex(row.element);
    ComponentIterator it;
    ComponentIterator::Init(&it, element.data(), element.size());
    ASSERT_TRUE(it.Next()) << row.name;
    EXPECT_EQ(it.componentTag, row.tag) << row.name;
    EXPECT_EQ(it.invokeId, row.invokeId) << row.name;
    EXPECT_EQ(it.operationIndex, row.index) << row.name;
    EXPECT_EQ(it.code, row.code) << row.name;
    EXPECT_EQ(it.interpretation, row.interpretation) << row.name;
    EXPECT_EQ(it.extension, row.extension) << row.name;
    EXPECT_LE(it.componentEnd, element.data() + element.size()) << row.name;
    EXPECT_FALSE(it.Next()) << row.name;
  }
}

TEST_F(FacilityCodecTest, ElementReadersStopAtTheElementEnd) {
  // FindComponent, GetOperationIndex and GetInvokeId.
  const struct {
    const char* element;
    bool component;
    uint16_t index;
    uint16_t invokeId;
  } rows[] = {
      {"09 91 A1 06 02 01 05 02 01 21", true, 30, 5},
      {"0B 91 8B 01 00 A1 05 02 00 02 01 21", true, 30, 0},  // empty id: 0
      {"09 91 A1 06 02 03 01 02 03 21", true, 0xFFFF, 0xFFFF},    // id of 3 octets
      {"09 91 A1 06 02 09 01 02 03 21", true, 0xFFFF, 0xFFFF},    // byte 3 points past the component
      {"06 91 A1 09 02 01 05", false, 0xFFFF, 0xFFFF},            // component longer than its element
      {"04 91 30 02 01", false, 0xFFFF, 0xFFFF},
      {"01 91", false, 0xFFFF, 0xFFFF},
      {"00", false, 0xFFFF, 0xFFFF},
  };
  for (const auto& row : rows) {
    const Bytes element = Hex(row.element);
    EXPECT_EQ(FindComponent(element.data()) != nullptr, row.component) << row.element;
    EXPECT_EQ(GetOperationIndex(element.data()), row.index) << row.element;
    EXPECT_EQ(GetInvokeId(element.data()), row.invokeId) << row.element;
  }
}

TEST_F(FacilityCodecTest, HostileComponentsArePassedOver) {
  const auto nested = [](int levels) {
    // An invoke whose argument nests `levels` SEQUENCEs.
    Bytes inner = {0x02, 0x01, 0x01};
    for (int i = 0; i < levels; ++i) {
      Bytes outer = {0x30, static_cast<uint8_t>(inner.size())};
      outer.insert(outer.end(), inner.begin(), inner.end());
      inner = outer;
    }
    Bytes component = {0xA1, 0, 0x02, 0x01, 0x01, 0x02, 0x01, 0x22};
    component.insert(component.end(), inner.begin(), inner.end());
    component[1] = static_cast<uint8_t>(component.size() - 2);
    Bytes element = {static_cast<uint8_t>(component.size() + 1), 0x91};
    element.insert(element.end(), component.begin(), component.end());
    return element;
  };
  const struct {
    const char* name;
    Bytes element;
    int components;
  } rows[] = {
      {"long-form component length", Hex("0A 91 A1 81 06 02 01 01 02 01 07"), 0},
      {"indefinite component length", Hex("0B 91 A1 80 02 01 01 02 01 07 00 00"), 0},
      {"long-form inner length", Hex("0A 91 A1 07 02 01 01 02 81 01 07"), 0},
      {"component longer than its element", Hex("06 91 A1 09 02 01 01 02"), 0},
      {"inner element longer than its component", Hex("09 91 A1 06 02 01 01 02 05 07"), 0},
      {"invoke id of length 0", Hex("08 91 A1 05 02 00 02 01 07"), 0},
      {"invoke id of length 3", Hex("0B 91 A1 08 02 03 00 00 01 02 01 07"), 0},
      {"byte 3 points past the component", Hex("09 91 A1 06 02 09 01 02 01 07"), 0},
      {"invoke without operation", Hex("05 91 A1 03 02 01 01"), 0},
      {"error without value", Hex("05 91 A3 03 02 01 01"), 0},
      {"nesting of 8", nested(8), 1},
      {"nesting of 9", nested(9), 0},
      {"a bad component, then a good one", Hex("0D 91 A1 02 02 00 A3 06 02 01 05 02 01 0C"), 1},
      {"element longer than what is there", Hex("20 91 A3 06 02 01 05 02 01 0C"), 0},
  };
  for (const auto& row : rows) {
    ComponentIterator it;
    ComponentIterator::Init(&it, row.element.data(), row.element.size());
    int found = 0;
    while (it.Next()) {
      ++found;
      EXPECT_GE(it.argument, row.element.data()) << row.name;
      EXPECT_LE(it.componentEnd, row.element.data() + row.element.size()) << row.name;
    }
    EXPECT_EQ(found, row.components) << row.name;
  }
}

TEST_F(FacilityCodecTest, ResultDataStayInsideTheComponent) {
  const struct {
    const char* name;
    const char* element;
    bool data;
    uint16_t index;
    const char* result;
  } rows[] = {
      {"result of CCBS request", "11 91 A2 0E 02 01 05 30 09 02 01 0B 30 04 0A 01 01 02", false, 0, ""},
      {"complete", "12 91 A2 0F 02 01 05 30 0A 02 01 0B 30 05 0A 01 01 02 00", true, 19, "30 05 0A 01 01 02 00"},
      {"sequence shorter than the component", "0E 91 A2 0B 02 01 05 30 03 02 01 0B 01 01 00", true, 19, ""},
      {"no sequence", "09 91 A2 06 02 01 05 05 00 00", false, 0, ""},
  };
  for (const auto& row : rows) {
    const Bytes element = Hex(row.element);
    ComponentIterator it;
    ComponentIterator::Init(&it, element.data(), element.size());
    const bool next = it.Next();
    uint16_t index = 0;
    const uint8_t *begin = nullptr, *end = nullptr;
    const bool data = next && it.ResultData(&index, &begin, &end);
    EXPECT_EQ(data, row.data) << row.name;
    if (!data) continue;
    EXPECT_EQ(index, row.index) << row.name;
    EXPECT_LE(end, it.componentEnd) << row.name;
    EXPECT_EQ(HexOf(begin, size_t(end - begin)), row.result) << row.name;
  }
}

TEST_F(FacilityCodecTest, MessagesAreWalkedAcrossConsecutiveFacilityElements) {
  // Bearer, two Facility elements back to back, Display, another Facility.
  const Bytes area = Hex(
      "04 02 80 90 "
      "1C 09 91 A1 06 02 01 01 02 01 22 "
      "1C 14 91 AA 06 80 01 00 82 01 00 8B 01 00 A1 06 02 01 02 02 01 00 "
      "1C 09 9F A1 06 02 01 03 02 01 00 "
      "28 01 41 "
      "1C 09 91 A1 06 02 01 04 02 01 21");
  ComponentIterator it;
  ComponentIterator::InitOnMessage(&it, area.data(), area.size());
  std::vector<int> ids;
  while (it.Next()) ids.push_back(it.invokeId);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));  // 2: a local value 0x91 does not know
  // The walk ends at the first element that is not a Facility element.
  // Index 47 finds its local-value twin; 31 and 30 as they are.
  EXPECT_EQ(FindInvokeInMessage(area.data(), area.size(), 47), area.data() + 40);
  EXPECT_EQ(FindInvokeInMessage(area.data(), area.size(), 31), area.data() + 7);
  EXPECT_EQ(FindInvokeInMessage(area.data(), area.size(), 30), nullptr);
  // A Facility element cut by the end of the message is not read.
  EXPECT_EQ(FindInvokeInMessage(area.data(), 12, 31), nullptr);
  EXPECT_EQ(FindInvokeInMessage(nullptr, 0, 31), nullptr);
}

TEST_F(FacilityCodecTest, AnswersFollowTheReceivedInvoke) {
  const Bytes qsig = Hex("17 91 AA 06 80 01 00 82 01 00 8B 01 00 A1 09 02 01 03 06 04 2B 0C 09 00");
  ComponentIterator it;
  ComponentIterator::Init(&it, qsig.data(), qsig.size());
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(Built(EncodeResultOrError(it, 0)), "1C 0E 91 AA 06 80 01 00 82 01 00 A2 03 02 01 03");
  EXPECT_EQ(Built(EncodeResultOrError(it, 0x1234)), "1C 12 91 AA 06 80 01 00 82 01 00 A3 07 02 01 03 02 02 12 34");
  EXPECT_EQ(Built(EncodeReject(it, 0x01, 0x80)), "1C 11 91 AA 06 80 01 00 82 01 00 A4 06 02 01 03 80 01 01");
  const Bytes etsi = Hex("08 91 A4 05 05 00 80 01 02");
  ComponentIterator::Init(&it, etsi.data(), etsi.size());
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(Built(EncodeReject(it, 0x02, 0x80)), "1C 08 91 A4 05 05 00 80 01 02");
}

TEST_F(FacilityCodecTest, ListsAbove254BytesUseTheLongStruct) {
  const Bytes small(254, 0x11), large(255, 0x22);
  const XString shortForm = MakeCapiStruct(small.data(), small.size());
  ASSERT_EQ(shortForm.Length(), 255u);
  EXPECT_EQ(shortForm.CharAt(0), 254);
  const XString longForm = MakeCapiStruct(large.data(), large.size());
  ASSERT_EQ(longForm.Length(), 258u);
  EXPECT_EQ(HexOf(longForm.Data(), 4), "FF FF 00 22");
  EXPECT_EQ(XString::FromStruct(longForm.Data(), longForm.Length()), X(large));
  EXPECT_EQ(HexOf(Of(MakeCapiStruct(XString()))), "00");
}

// ---------------------------------------------------------------------------
// Decoders and conversions

TEST_F(FacilityCodecTest, NamesDecodeAndConvert) {
  const struct {
    const char* encoded;
    int32_t kind;
    const char* name;
    int32_t characterSet;
    uint8_t structOctet;
  } rows[] = {
      {"80 03 41 42 43", NameRecord::kAllowedSimple, "ABC", 0, 0x80},
      {"04 01 41", NameRecord::kAllowedSimple, "A", 0, 0x80},
      {"A1 06 04 01 41 02 01 01", NameRecord::kAllowedExtended, "A", 1, 0x80},
      {"82 01 5A", NameRecord::kRestrictedSimple, "Z", 0, 0xA0},
      {"A3 03 04 01 5A", NameRecord::kRestrictedExtended, "Z", 0, 0xA0},
      {"84 00", NameRecord::kRestrictedNull, "", 0, 0x80},
      {"87 00", NameRecord::kNotAvailable, "", 0, 0xA0},
  };
  for (const auto& row : rows) {
    const Bytes encoded = Hex(row.encoded);
    NameRecord name;
    EXPECT_EQ(DecodeName(&name, encoded.data(), encoded.data() + encoded.size()), encoded.data() + encoded.size())
        << row.encoded;
    EXPECT_EQ(name.kind, row.kind) << row.encoded;
    EXPECT_EQ(Text(name.name.string), row.name) << row.encoded;
    EXPECT_EQ(name.characterSet.value, row.characterSet) << row.encoded;
    Bytes expected = {0x42, row.structOctet};
    expected.insert(expected.end(), row.name, row.name + std::strlen(row.name));
    EXPECT_EQ(HexOf(Of(NameToStruct(name, 0x42))), HexOf(expected)) << row.encoded;
    // And back: the same octets (0x04 is read, 0x80 written).
    uint8_t out[32];
    uint8_t* end = EncodeName(name, out, out + sizeof out);
    ASSERT_NE(end, nullptr);
    if (encoded[0] != 0x04) { EXPECT_EQ(HexOf(out, size_t(end - out)), row.encoded); }
  }
  const Bytes bad = Hex("85 00");
  NameRecord name;
  EXPECT_EQ(DecodeName(&name, bad.data(), bad.data() + bad.size()), nullptr);
  EXPECT_EQ(DecodeName(&name, bad.data(), bad.data()), bad.data());  // at the end: nothing consumed
  EXPECT_EQ(DecodeName(&name, bad.data(), bad.data() + 1), nullptr); // a length octet past the end

  // The name invoke of a record; nothing for a record never decoded.
  NameRecord absent;
  EXPECT_EQ(EncodeNameInvoke(kOpCallingName, absent), nullptr);
  EXPECT_FALSE(FacilityBuffer::Overflowed());
  const Bytes abc = Hex("80 03 41 42 43");
  DecodeName(&name, abc.data(), abc.data() + abc.size());
  SetInvokeIdCounter(0);
  EXPECT_EQ(Built(EncodeNameInvoke(MapOperationIndex(kOpConnectedName, 4), name)),
            "1C 0E 9F A1 0B 02 01 01 02 01 02 80 03 41 42 43");
}

TEST_F(FacilityCodecTest, PartyNumbersDecodeAndConvert) {
  const struct {
    const char* encoded;
    int32_t kind;
    int32_t typeOfNumber;
    const char* digits;
    const char* ie;
    const char* called;
    const char* calling;
  } rows[] = {
      {"A1 09 0A 01 02 12 04 31 32 33 34", PartyNumberRecord::kPublic, 2, "1234", "01 A1 80 31 32 33 34",
       "A1 31 32 33 34", "21 80 31 32 33 34"},
      {"80 02 35 36", PartyNumberRecord::kUnknown, 0, "56", "00 00 00 35 36", "80 35 36", "00 80 35 36"},
      {"A5 06 0A 01 04 12 01 37", PartyNumberRecord::kPrivate, 4, "7", "00 00 00 37", "80 37", "00 80 37"},
      {"83 01 38", PartyNumberRecord::kData, 0, "8", "00 00 00 38", "80 38", "00 80 38"},
      {"84 01 38", PartyNumberRecord::kTelex, 0, "8", "00 00 00 38", "80 38", "00 80 38"},
      {"88 01 38", PartyNumberRecord::kNationalStandard, 0, "8", "00 00 00 38", "80 38", "00 80 38"},
      {"A1 03 0A 01 01", PartyNumberRecord::kPublic, 1, "", "", "", ""},
  };
  for (const auto& row : rows) {
    const Bytes encoded = Hex(row.encoded);
    PartyNumberRecord number;
    ASSERT_EQ(DecodePartyNumber(&number, encoded.data(), encoded.data() + encoded.size()),
              encoded.data() + encoded.size())
        << row.encoded;
    EXPECT_EQ(number.kind, row.kind) << row.encoded;
    EXPECT_EQ(number.typeOfNumber.value, row.typeOfNumber) << row.encoded;
    EXPECT_EQ(Text(number.digits.string), row.digits) << row.encoded;
    EXPECT_TRUE(number.screening.present && number.presentation.present);
    EXPECT_EQ(HexOf(Of(PartyNumberToIE(number))), row.ie) << row.encoded;
    EXPECT_EQ(HexOf(Of(PartyNumberToCalledStruct(number))), row.called) << row.encoded;
    EXPECT_EQ(HexOf(Of(PartyNumberToCallingStruct(number))), row.calling) << row.encoded;
    if (number.digits.string.IsEmpty()) continue;
    uint8_t out[32];
    uint8_t* end = EncodePartyNumber(number, out, out + sizeof out);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(HexOf(out, size_t(end - out)), row.encoded);
  }
  // From number element contents and back to a dial string.
  const Bytes element = Hex("91 34 39");  // international, ISDN plan, no octet 3a
  PresentedNumberRecord holder;
  NumberElementToPartyNumberHolder(&holder, element.data(), element.data() + element.size());
  EXPECT_EQ(holder.decoded, 1);
  EXPECT_EQ(holder.number.kind, PartyNumberRecord::kPublic);
  EXPECT_EQ(holder.number.presentation.value, 0);
  EXPECT_EQ(Text(PartyNumberToDialString(holder.number)), "0049");
  const Bytes element3a = Hex("21 A3 34");  // national, 3a: restricted, network provided
  NumberElementToPartyNumberHolder(&holder, element3a.data(), element3a.data() + element3a.size());
  EXPECT_EQ(holder.number.presentation.value, 1);
  EXPECT_EQ(holder.number.screening.value, 3);
  PresentedNumberRecord copy;
  CopyPartyNumber(&copy, holder.number);
  EXPECT_EQ(copy.decoded, 1);
  EXPECT_EQ(Text(copy.number.digits.string), "4");
  int32_t isNull = 0;
  const Bytes null = Hex("05 00");
  PartyNumberRecord number;
  EXPECT_EQ(DecodePartyNumberOrNull(&number, &isNull, null.data(), null.data() + 2), null.data() + 2);
  EXPECT_EQ(isNull, 1);
  const Bytes bad = Hex("A2 00");
  EXPECT_EQ(DecodePartyNumber(&number, bad.data(), bad.data() + 2), nullptr);
}

TEST_F(FacilityCodecTest, PresentedNumbersAndAddresses) {
  const struct {
    const char* encoded;
    bool screened;
    int32_t presentation;
    int32_t screening;
    const char* digits;
  } rows[] = {
      {"A0 05 80 03 31 32 33", false, kPresentationAllowed, 0, "123"},
      {"A3 05 80 03 31 32 33", false, kPresentationRestricted, 0, "123"},
      {"81 00", false, kPresentationRestricted, 0, ""},
      {"82 00", false, kPresentationNotAvailable, 0, ""},
      {"A0 08 80 03 31 32 33 0A 01 03", true, kPresentationAllowed, 3, "123"},
      {"A3 08 80 03 31 32 33 0A 01 01", true, kPresentationRestricted, 1, "123"},
  };
  for (const auto& row : rows) {
    const Bytes encoded = Hex(row.encoded);
    const uint8_t* end = encoded.data() + encoded.size();
    PresentedNumberRecord record;
    const uint8_t* next = row.screened ? DecodePresentedNumberScreened(&record, encoded.data(), end)
                                       : DecodePresentedNumberUnscreened(&record, encoded.data(), end);
    ASSERT_EQ(next, end) << row.encoded;
    EXPECT_EQ(record.number.presentation.value, row.presentation) << row.encoded;
    EXPECT_EQ(record.number.screening.value, row.screening) << row.encoded;
    EXPECT_EQ(Text(record.number.digits.string), row.digits) << row.encoded;
    // Round trip through the encoders of a decoded holder.
    uint8_t out[32];
    uint8_t* written = row.screened ? EncodePresentedNumberScreened(record, out, out + sizeof out)
                                    : EncodePresentedNumberUnscreenedTagged(record, out, out + sizeof out, 0xA1);
    ASSERT_NE(written, nullptr);
    if (row.screened) {
      EXPECT_EQ(HexOf(out, size_t(written - out)), row.encoded);
    } else {
      EXPECT_EQ(out[0], 0xA1);
      EXPECT_EQ(HexOf(out + 2, size_t(written - out - 2)), row.encoded);
    }
  }
  const Bytes address = Hex("A0 0C 80 02 31 32 0A 01 01 30 03 04 01 55");
  AddressRecord record;
  ASSERT_EQ(DecodePresentedAddressScreened(&record, address.data(), address.data() + address.size()),
            address.data() + address.size());
  EXPECT_EQ(Text(record.number.digits.string), "12");
  EXPECT_EQ(record.number.screening.value, 1);
  EXPECT_EQ(record.number.presentation.value, kPresentationAllowed);
  EXPECT_EQ(record.subaddress.nsap, 0);
  EXPECT_EQ(HexOf(Of(SubaddressToIE(record.subaddress))), "A0 55");
  const Bytes nsap = Hex("30 07 80 01 39 04 02 50 01");
  ASSERT_EQ(DecodeAddress(&record, nsap.data(), nsap.data() + nsap.size()), nsap.data() + nsap.size());
  EXPECT_EQ(HexOf(Of(SubaddressToIE(record.subaddress))), "80 50 01");
  const Bytes odd = Hex("30 06 04 01 12 01 01 FF");
  PartySubaddressRecord sub;
  ASSERT_NE(DecodePartySubaddress(&sub, odd.data(), odd.data() + odd.size()), nullptr);
  EXPECT_EQ(HexOf(Of(SubaddressToIE(sub))), "A8 12");
}

TEST_F(FacilityCodecTest, ChargingAssociationTakesNumberOrIdentifier) {
  const Bytes number = Hex("A0 05 80 03 37 37 37");
  ChargingAssociationRecord association;
  ASSERT_EQ(DecodeChargingAssociation(&association, number.data(), number.data() + number.size()),
            number.data() + number.size());
  EXPECT_EQ(Text(association.chargedNumber.digits.string), "777");
  EXPECT_EQ(association.identifierPresent, 0);
  const Bytes id = Hex("02 01 2A");
  association = ChargingAssociationRecord();
  ASSERT_EQ(DecodeChargingAssociation(&association, id.data(), id.data() + id.size()), id.data() + id.size());
  EXPECT_EQ(association.identifierPresent, 1);
  EXPECT_EQ(association.chargeIdentifier, 42);
  EXPECT_EQ(association.chargedNumber.decoded, 0);
}

// The argument of the first invoke of a built element.
struct Argument {
  Bytes element;
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  int16_t index = -1;
};
Argument ArgumentOf(const uint8_t* built) {
  Argument argument;
  argument.element = ElementOf(built);
  ComponentIterator it;
  ComponentIterator::Init(&it, argument.element.data(), argument.element.size());
  if (it.Next()) {
    argument.begin = it.argument;
    argument.end = it.componentEnd;
    argument.index = it.operationIndex;
  }
  return argument;
}

TEST_F(FacilityCodecTest, AdviceOfChargeRoundTrips) {
  Argument a = ArgumentOf(EncodeAocDUnits(1234));
  EXPECT_EQ(a.index, kOpAocDChargingUnit);
  ChargingUnitsRecord units;
  ASSERT_EQ(DecodeAocDChargingUnit(&units, a.begin, a.end), a.end);
  ASSERT_EQ(units.count, 1);
  EXPECT_EQ(units.units[0].units, 1234);
  EXPECT_EQ(units.typeOfChargingInfo.value, 0);
  EXPECT_EQ(units.typeOfChargingInfo.present, 1);

  a = ArgumentOf(EncodeAocEUnits(77));
  ChargingAssociationRecord association;
  ASSERT_EQ(DecodeAocEChargingUnit(&units, &association, a.begin, a.end), a.end);
  ASSERT_EQ(units.count, 1);
  EXPECT_EQ(units.units[0].units, 77);

  a = ArgumentOf(EncodeAocDCurrency(3, 250, X("EUR")));
  CurrencyInfoRecord currency;
  ASSERT_EQ(DecodeAocDCurrency(&currency, a.begin, a.end), a.end);
  EXPECT_EQ(Text(currency.currency.currency.string), "EUR");
  EXPECT_EQ(currency.currency.amount.amount.value, 250);
  EXPECT_EQ(currency.currency.amount.multiplier.value, 3);

  a = ArgumentOf(EncodeAocECurrency(1, 9, X("CHF")));
  ASSERT_EQ(DecodeAocECurrency(&currency, &association, a.begin, a.end), a.end);
  EXPECT_EQ(Text(currency.currency.currency.string), "CHF");
  EXPECT_EQ(currency.currency.amount.amount.value, 9);

  // Free of charge, not-available units, a type of units, a charging
  // association behind the AOC-E units and an AOC-E billing id.
  const struct {
    const char* name;
    const char* encoded;
    bool aocE;
    bool ok;
    int32_t count;
    int32_t free;
  } rows[] = {
      {"AOC-D free", "81 00", false, true, 0, 1},
      {"AOC-D units not available, typed",
       "30 0E A1 09 30 02 05 00 30 03 02 01 02 82 01 01", false, true, 2, 0},
      {"AOC-E with a trailing element", "30 0E 30 07 A1 05 30 03 02 01 05 02 01 2A 00 00", true, true, 1, 0},
      {"AOC-E with association", "30 0C 30 07 A1 05 30 03 02 01 05 02 01 2A", true, true, 1, 0},
      {"AOC-E billing id", "30 0C 30 0A A1 05 30 03 02 01 05 82 01 02", true, true, 1, 0},
      {"AOC-E free", "30 02 81 00", true, true, 0, 1},
      {"AOC-D bad units", "30 07 A1 05 30 03 04 01 05", false, false, 0, 0},
      {"AOC-D not a sequence", "31 00", false, false, 0, 0},
  };
  for (const auto& row : rows) {
    const Bytes encoded = Hex(row.encoded);
    const uint8_t* end = encoded.data() + encoded.size();
    const uint8_t* next = row.aocE ? DecodeAocEChargingUnit(&units, &association, encoded.data(), end)
                                   : DecodeAocDChargingUnit(&units, encoded.data(), end);
    EXPECT_EQ(next != nullptr, row.ok) << row.name;
    if (!next) continue;
    EXPECT_EQ(units.count, row.count) << row.name;
    EXPECT_EQ(units.freeOfCharge, row.free) << row.name;
  }
  const Bytes typed = Hex("30 0E A1 09 30 02 05 00 30 03 02 01 02 82 01 01");
  DecodeAocDChargingUnit(&units, typed.data(), typed.data() + typed.size());
  EXPECT_EQ(units.units[0].notAvailable, 1);
  EXPECT_EQ(units.units[1].units, 2);
  const Bytes association1 = Hex("30 0C 30 07 A1 05 30 03 02 01 05 02 01 2A");
  DecodeAocEChargingUnit(&units, &association, association1.data(), association1.data() + association1.size());
  EXPECT_EQ(association.chargeIdentifier, 42);
  const Bytes billing = Hex("30 0C 30 0A A1 05 30 03 02 01 05 82 01 02");
  DecodeAocEChargingUnit(&units, &association, billing.data(), billing.data() + billing.size());
  EXPECT_EQ(units.billingId.value, 2);
}

TEST_F(FacilityCodecTest, RecordedUnitsListsAreBounded) {
  // The smallest entry takes 4 octets {30 02 05 00}, so one length octet
  // carries at most 31; a list that claims more than is there, or whose
  // last entry is cut by the list's end, fails as a whole.
  const auto list = [](int entries, uint8_t claimed) {
    Bytes b = {0xA1, claimed};
    for (int i = 0; i < entries; ++i) b.insert(b.end(), {0x30, 0x02, 0x05, 0x00});
    return b;
  };
  const struct {
    const char* name;
    Bytes list;
    bool ok;
    int32_t count;
  } rows[] = {
      {"31 entries", list(31, 124), true, 31},
      {"33 entries behind a length of 127", list(33, 127), false, 0},
      {"a length past the end", list(2, 12), false, 0},
      {"an entry without units", Hex("A1 04 30 02 04 00"), false, 0},
      {"empty", Hex("A1 00"), true, 0},
  };
  for (const auto& row : rows) {
    ChargingUnitsRecord units;
    const uint8_t* next = DecodeRecordedUnitsList(&units, row.list.data(), row.list.data() + row.list.size());
    EXPECT_EQ(next != nullptr, row.ok) << row.name;
    if (next) { EXPECT_EQ(units.count, row.count) << row.name; }
  }
}

TEST_F(FacilityCodecTest, CcbsArgumentsRoundTrip) {
  const XString number = PartyStruct(1, 0x21, 0x80, "555");
  const XString sub = X(Bytes{0x80, 0x42});
  const XString bc = X(Bytes{0x80, 0x90, 0xA3});
  const XString hlc = X(Bytes{0x91, 0x81});
  Argument a = ArgumentOf(EncodeCcbsRemoteUserFree(1, 0x101, number, sub, bc, hlc, XString()));
  EXPECT_EQ(a.index, kOpCcbsRemoteUserFree);
  BerElement sequence;
  ASSERT_TRUE(ReadBerElement(a.begin, a.end, &sequence));
  IntegerField recall, reference;
  const uint8_t* p = DecodeInteger(&recall, sequence.contents, sequence.end);
  p = DecodeInteger(&reference, p, sequence.end);
  AddressRecord address;
  p = DecodeAddress(&address, p, sequence.end);
  Pss1InfoRecord q931;
  p = DecodePss1InformationElement(&q931, p, sequence.end);
  ASSERT_EQ(p, sequence.end);
  EXPECT_EQ(recall.value, 1);
  EXPECT_EQ(reference.value, 0x101);
  EXPECT_EQ(Text(address.number.digits.string), "555");
  EXPECT_EQ(address.number.typeOfNumber.value, 2);
  EXPECT_EQ(address.subaddress.nsap, 1);
  EXPECT_EQ(HexOf(Of(address.subaddress.octets)), "42");
  EXPECT_EQ(Of(q931.bearerCapability), Of(bc));
  EXPECT_EQ(Of(q931.highLayerCompatibility), Of(hlc));
  EXPECT_TRUE(q931.lowLayerCompatibility.IsEmpty());

  // A request result read through ResultData.
  const Bytes result = ElementOf(EncodeCcbsRequestResult(9, 0, 1, 33));
  ComponentIterator it;
  ComponentIterator::Init(&it, result.data(), result.size());
  ASSERT_TRUE(it.Next());
  uint16_t index = 0;
  const uint8_t *begin, *end;
  ASSERT_TRUE(it.ResultData(&index, &begin, &end));
  EXPECT_EQ(index, kOpCcbsRequest);
  ASSERT_TRUE(ReadBerElement(begin, end, &sequence));
  p = DecodeInteger(&recall, sequence.contents, sequence.end);
  DecodeInteger(&reference, p, sequence.end);
  EXPECT_EQ(recall.value, 1);
  EXPECT_EQ(reference.value, 33);
}

TEST_F(FacilityCodecTest, QsigArgumentsDecodeToRedirectingNumbers) {
  // Diverting leg 2: counter 1, reason cfu (1), diverting number allowed
  // public international "4930", redirecting name "Bo".
  const Bytes leg2 = Hex(
      "30 17 02 01 01 0A 01 01 A1 0D A0 0B A1 09 0A 01 01 12 04 34 39 33 30 A3 04 80 02 42 6F");
  Bytes fixed = leg2;
  fixed[1] = static_cast<uint8_t>(fixed.size() - 2);
  DivertingLeg2Record record;
  ASSERT_EQ(DecodeDivertingLeg2(&record, fixed.data(), fixed.data() + fixed.size()), fixed.data() + fixed.size());
  EXPECT_EQ(record.diversionCounter.value, 1);
  EXPECT_EQ(Text(record.divertingNumber.number.digits.string), "4930");
  EXPECT_EQ(Text(record.redirectingName.name.string), "Bo");
  EXPECT_EQ(HexOf(Of(DivertingToRedirectingNumber(record))), "11 00 8F 34 39 33 30");
  const struct {
    int32_t reason;
    uint8_t octet;
  } reasons[] = {{0, 0x80}, {1, 0x8F}, {2, 0x81}, {3, 0x82}, {4, 0x80}, {15, 0x80}};
  for (const auto& row : reasons) {
    record.diversionReason.value = row.reason;
    EXPECT_EQ(DivertingToRedirectingNumber(record).CharAt(2), row.octet) << row.reason;
  }
  record.divertingNumber.number.kind = PartyNumberRecord::kPrivate;
  EXPECT_TRUE(DivertingToRedirectingNumber(record).IsEmpty());

  // Index 46: reason, the presented number wrapped in [0] or as its allowed
  // form, an octet string.
  for (const char* encoded : {"30 0D 0A 01 02 A0 05 80 03 31 32 33 81 01 58",
                              "30 0F 0A 01 02 A0 07 A0 05 80 03 31 32 33 81 01 58"}) {
    const Bytes arg = Hex(encoded);
    Index46Record index46;
    ASSERT_EQ(DecodeIndex46Argument(&index46, arg.data(), arg.data() + arg.size()), arg.data() + arg.size())
        << encoded;
    EXPECT_EQ(Text(index46.number.number.digits.string), "123") << encoded;
    EXPECT_EQ(Text(index46.string.string), "X") << encoded;
    EXPECT_EQ(HexOf(Of(Index46ToRedirectingNumber(index46))), "01 00 81 31 32 33") << encoded;
  }

  // Transfer complete: end designation, number, PSS1 elements, name, status.
  const Bytes complete = Hex("30 1A 0A 01 00 A0 05 80 03 31 32 33 40 04 04 02 80 90 A0 04 80 02 41 6C 0A 01 01");
  TransferCompleteRecord transfer;
  Bytes c = complete;
  c[1] = static_cast<uint8_t>(c.size() - 2);
  ASSERT_EQ(DecodeTransferComplete(&transfer, c.data(), c.data() + c.size()), c.data() + c.size());
  EXPECT_EQ(Text(transfer.number.number.digits.string), "123");
  EXPECT_EQ(HexOf(Of(transfer.pss1.bearerCapability)), "80 90");
  EXPECT_EQ(Text(transfer.name.name.string), "Al");
  EXPECT_EQ(transfer.callStatus.value, 1);
}

}  // namespace
}  // namespace morvane
