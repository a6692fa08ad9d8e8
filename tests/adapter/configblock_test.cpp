// ctest-labels: adapter
#include "morvane/adapter/configblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "tests/support/capi_bytes.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Block writer of the tests, written from the record format alone.
using testing_support::Put16;
using testing_support::Put32;
// Copies the parts in order into one vector with no padding between them. An empty part adds
// nothing, so an adapter or container without children is simply its header.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Writes tag, length and payload. The length counts its own 4-byte header, so an empty payload
// gives a record of length 4, and a payload may be at most 65,531 bytes before the 16-bit length
// overflows.
Bytes Record(uint16_t tag, const Bytes& payload) {
  Bytes b;
  Put16(&b, tag);
  Put16(&b, uint32_t(payload.size() + 4));
  return Cat({b, payload});
}
// A dword record takes 8 bytes: 4 of header and 4 of value. Offsets in the tests below, such as
// the adapter at byte 8 behind one flag, depend on that size.
Bytes Dword(uint16_t key, uint32_t value) {
  Bytes p;
  Put32(&p, value);
  return Record(key, p);
}
Bytes Str(uint16_t key, const std::string& text) {
  // The braces make a vector with one element, the length byte; parentheses would make a vector of
  // that many zeros. The byte holds lengths up to 255, but 255 itself equals the marker that
  // LongStr writes, so texts here stay shorter.
  Bytes p{uint8_t(text.size())};
  p.insert(p.end(), text.begin(), text.end());
  return Record(key, p);
}
// Long form: the marker 0xFF, a 16-bit length, then the text. The tests use it with short texts
// too, because the form is chosen by the marker and not by the size of the text.
Bytes LongStr(uint16_t key, const std::string& text) {
  Bytes p{0xFF};
  Put16(&p, uint32_t(text.size()));
  p.insert(p.end(), text.begin(), text.end());
  return Record(key, p);
}
// Payload is a count byte followed by each entry with its own length byte. An empty entry still
// takes one zero byte, so the entries behind it keep their index: {"111", "", "333"} puts "333" at
// index 2.
Bytes StrList(uint16_t key, const std::vector<std::string>& entries) {
  Bytes p{uint8_t(entries.size())};
  for (const std::string& e : entries) {
    p.push_back(uint8_t(e.size()));
    p.insert(p.end(), e.begin(), e.end());
  }
  return Record(key, p);
}
Bytes Container(uint16_t tag, std::initializer_list<Bytes> children) { return Record(tag, Cat(children)); }
// Builds 12 bytes of fixed fields between the record header and the children, so the first child
// starts 16 bytes into the record. AdapterContextAndAdapterKeys checks that offset.
Bytes Adapter(uint16_t model, uint32_t loc0, uint32_t loc1, std::initializer_list<Bytes> children) {
  Bytes header;
  Put16(&header, model);
  Put16(&header, 0x1234);  // AdapterID as a previous driver left it
  Put32(&header, loc0);
  Put32(&header, loc1);
  return Record(CFG_ADAPTER, Cat({header, Cat(children)}));
}

// Takes the length from the string and does not look for a terminating zero, so an empty string
// gives "" and embedded bytes are compared as they are.
std::string Text(const XString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// The defaults of the driver's line table, written out on their own.
struct Defaults {
  // Sets only the fields whose default is listed here. Strings, the accept fields and the CAPI
  // flags keep what a new LineOptions holds, so callers must pass a freshly constructed object and
  // make their edits afterwards.
  static void Apply(uint32_t channels, LineOptions* o) {
    // Three or more channels select the primary-rate values, fewer the basic-rate ones. With 30
    // channels AutoReject is 5 and ChanInfo 0; with 2 channels they are 0 and 1.
    const bool pri = channels >= 3;
    o->LineType = pri;
    o->TEIValue = pri;
    o->Layer2State = 1;
    o->NT2Mode = pri;
    o->AutoReject = pri ? 5 : 0;
    o->NumberType = 0;
    o->DChanProt = 2;
    o->AudioCode = 0;
    o->NTMode = 0;
    o->HighZ = 0;
    o->ScaledPRI = 0;
    o->LowB = 1;
    o->CountB = 8;
    o->Framing = 0;
    o->Coding = 0;
    o->ToneSequence = 0;
    o->CRLength = pri ? 2 : 1;
    o->BChanIE = pri;
    o->PABXType = 0;
    o->QSIGStandard = 0;
    o->ECTType = 1;
    o->Presentation = 0;
    o->ChanInfo = pri ? 0 : 1;
    o->SPIDMode = 0;
    o->ProgressMode = 0;
    o->RejectPDUs = 1;
    o->AppendQSIGNames = 0;
    o->FilterNumbers = 1;
    o->TransparentDchan = 1;
    o->V110Timeout = 10;
    // Both services start with the channel count of the line. A Channels key in the CAPI record
    // replaces the first value, while the one in the RAS record must leave the second alone.
    o->capi.Channels = channels;
    o->ras.Channels = channels;
  }
};

// Both macros expect variables named got and want in the scope where they are used. The field name
// goes into the failure message, since the compared values alone would not tell which field
// differs.
#define EXPECT_FIELD(f) EXPECT_EQ(got.f, want.f) << #f
#define EXPECT_TEXT(f) EXPECT_EQ(Text(got.f), Text(want.f)) << #f
// Uses EXPECT throughout, so one run reports every differing field. lineRecord is left out because
// it refers to the block that was read and has no counterpart in the expected options; tests check
// it separately.
void ExpectSameOptions(const LineOptions& got, const LineOptions& want) {
  EXPECT_FIELD(LineType);
  EXPECT_FIELD(TEIValue);
  EXPECT_FIELD(Layer2State);
  EXPECT_FIELD(NT2Mode);
  EXPECT_FIELD(AutoReject);
  EXPECT_FIELD(NumberType);
  EXPECT_FIELD(DChanProt);
  EXPECT_FIELD(AudioCode);
  EXPECT_FIELD(NTMode);
  EXPECT_FIELD(HighZ);
  EXPECT_FIELD(ScaledPRI);
  EXPECT_FIELD(LowB);
  EXPECT_FIELD(CountB);
  EXPECT_FIELD(Framing);
  EXPECT_FIELD(Coding);
  EXPECT_FIELD(ToneSequence);
  EXPECT_FIELD(CRLength);
  EXPECT_FIELD(BChanIE);
  EXPECT_FIELD(PABXType);
  EXPECT_FIELD(QSIGStandard);
  EXPECT_FIELD(ECTType);
  EXPECT_FIELD(Presentation);
  EXPECT_FIELD(ChanInfo);
  EXPECT_FIELD(SPIDMode);
  EXPECT_FIELD(ProgressMode);
  EXPECT_FIELD(RejectPDUs);
  EXPECT_FIELD(AppendQSIGNames);
  EXPECT_FIELD(FilterNumbers);
  EXPECT_FIELD(TransparentDchan);
  EXPECT_FIELD(V110Timeout);
  EXPECT_TEXT(DefaultCallingNumber);
  EXPECT_TEXT(DDILow);
  EXPECT_TEXT(DDIHigh);
  EXPECT_TEXT(SPID);
  // Compares unused slots as well, so an entry stored at the wrong index or one left over is
  // noticed.
  for (size_t i = 0; i < LineOptions::kMaxMsns; ++i) EXPECT_TEXT(MSNMapping[i]) << " entry " << i;
  EXPECT_FIELD(capi.AcceptCalls);
  EXPECT_FIELD(capi.AcceptMSNs);
  EXPECT_TEXT(capi.AcceptLow);
  EXPECT_TEXT(capi.AcceptHigh);
  EXPECT_FIELD(capi.Channels);
  EXPECT_FIELD(ras.AcceptCalls);
  EXPECT_FIELD(ras.AcceptMSNs);
  EXPECT_TEXT(ras.AcceptLow);
  EXPECT_TEXT(ras.AcceptHigh);
  EXPECT_FIELD(ras.Channels);
  EXPECT_FIELD(hasCapiService);
  EXPECT_FIELD(offersCapi);
}

// A fresh driver heap and trace ring per test; strings must all be gone at
// the end.
class ConfigBlockTest : public ::testing::Test {
 protected:
  // The heap is created before the trace ring is set up. Freeing the ring before Init drops
  // whatever an earlier test left in it, so DefaultAdapterRecordBytes can count the text records
  // exactly.
  void SetUp() override {
    CreateLocalHeap(3);
    TraceRing::Free();
    TraceRing::Init();
    SetDebugPrint(false);
  }
  // Runs after the locals of the test body are destroyed, so their strings have already been
  // released. The ring is freed before the usage is read, so that nothing it may hold counts as a
  // leak, and the usage must be read while the heap still exists.
  void TearDown() override {
    TraceRing::Free();
    EXPECT_EQ(LocalHeap.CurUse(), 0u) << "heap blocks leaked";
    FreeLocalHeap();
    SetDebugPrint(true);
  }

  static std::vector<std::string> TraceTexts() {
    std::vector<uint8_t> stream(64 * 1024);
    // Read returns the number of bytes it delivered, and the buffer is cut to that size so the
    // reader below does not parse the unused zeros as records.
    stream.resize(TraceRing::Read(stream.data(), stream.size()));
    std::vector<std::string> texts;
    TraceRecordReader reader(stream.data(), stream.size());
    TraceRecordView record;
    while (reader.Next(&record)) {
      // The ring can hold other record types, whose payload is not text. strnlen then stops at the
      // terminating zero or at the record length, whichever comes first.
      if (record.header.type != TRACE_TEXT) continue;
      // Text records carry their terminating zero.
      texts.emplace_back(reinterpret_cast<const char*>(record.payload), strnlen(reinterpret_cast<const char*>(record.payload), record.header.length));
    }
    return texts;
  }
};

// Reads line `line` of the first adapter of a block; the options point into
// the block.
void ReadFirstAdapterLine(Bytes* block, unsigned line, uint32_t channels, bool globalCapi, LineOptions* out) {
  // A fatal assertion leaves only this helper, not the calling test. After a failure here the
  // caller goes on with untouched options and reports further differences that are mere
  // consequences.
  ASSERT_TRUE(ValidateConfigBlock(block->data(), block->size()));
  // Takes the adapter from the first byte, so a block passed to this helper must begin with the
  // adapter record and not with a global flag.
  AdapterRecord adapter = AdapterRecord::From(block->data(), block->size());
  ASSERT_TRUE(adapter);
  ReadLineOptions(MakeAdapterContext(adapter, nullptr), line, channels, globalCapi, out);
}

// One block and the line to read from it. The expected result is the defaults for the same channel
// count with edit applied, so a field that edit does not mention must keep its default.
struct LineCase {
  const char* name;
  Bytes block;
  unsigned line;
  uint32_t channels;
  // Decides offersCapi only when the adapter has no record for the line. Once a line record
  // exists, its nested record 11 decides instead.
  bool globalCapi;
  bool hasLine;                            // the adapter has a record for the line
  std::function<void(LineOptions*)> edit;  // applied to the defaults
};

// Runs ReadLineOptions over small blocks that each show one rule: defaults, counting of line
// records, keys that depend on the D-channel protocol, nested services, duplicates and list
// overflow.
TEST_F(ConfigBlockTest, LinesReadTheirKeysOverTheDefaults) {
  const std::vector<LineCase> cases = {
      {"adapter without line records: basic defaults, CAPI from the global flag",
       Adapter(0x1111, 0, 0, {}), 0, 2, true, false, [](LineOptions* o) { o->offersCapi = true; }},
      {"primary-rate defaults without a global CAPI flag",
       Adapter(0x1111, 0, 0, {}), 0, 30, false, false, [](LineOptions*) {}},
      {"every plain key of a line",
       Adapter(0x1111, 0, 0,
               {Container(CFG_LINE,
                          {Dword(60, 2), Dword(61, 3), Dword(62, 2), Dword(63, 1), Dword(64, 4), Dword(65, 2),
                           Dword(66, 6), Dword(67, 2), Dword(68, 1), Dword(69, 2), Dword(70, 1), Dword(71, 3),
                           Dword(72, 5), Dword(73, 2), Dword(74, 3), Dword(76, 1), Dword(80, 4), Dword(81, 2),
                           Dword(83, 3), Dword(84, 0), Dword(86, 2), Dword(87, 1), Dword(88, 0), Dword(89, 1),
                           Dword(90, 0), Dword(91, 0), Dword(113, 7), Str(42, "100"), Str(43, "199"),
                           Str(75, "5551234"), StrList(41, {"111", "", "333"})})}),
       0, 2, true, true,
       [](LineOptions* o) {
         // Each value here differs from the basic-rate default, so a key that is not read shows up
         // as a difference. Keys 77 to 79 and 85 are missing from this case because they count
         // only under certain values of key 66.
         o->LineType = 2, o->TEIValue = 3, o->Layer2State = 2, o->NT2Mode = 1, o->AutoReject = 4;
         o->NumberType = 2, o->DChanProt = 6, o->AudioCode = 2, o->NTMode = 1, o->HighZ = 2;
         o->ScaledPRI = 1, o->LowB = 3, o->CountB = 5, o->Framing = 2, o->Coding = 3, o->ToneSequence = 1;
         o->QSIGStandard = 4, o->ECTType = 2, o->Presentation = 3, o->ChanInfo = 0, o->SPIDMode = 2;
         o->ProgressMode = 1, o->RejectPDUs = 0, o->AppendQSIGNames = 1, o->FilterNumbers = 0;
         o->TransparentDchan = 0, o->V110Timeout = 7;
         o->DDILow = XString::FromBytes("100", 3), o->DDIHigh = XString::FromBytes("199", 3);
         o->DefaultCallingNumber = XString::FromBytes("5551234", 7);
         // The empty middle entry of the list leaves slot 1 empty and must not move "333" down to
         // it.
         o->MSNMapping[0] = XString::FromBytes("111", 3), o->MSNMapping[2] = XString::FromBytes("333", 3);
         // A line record without a nested record 11 offers no CAPI
         // controller, whatever the global flag says.
       }},
      {"second line of two takes the defaults; the first record is line 0",
       Adapter(0x1111, 0, 0, {Dword(30, 0), Container(CFG_LINE, {Dword(60, 1)})}), 1, 2, true, false,
       [](LineOptions* o) { o->offersCapi = true; }},
      {"the n-th CFG_LINE counts past other adapter records",
       Adapter(0x1111, 0, 0,
               {Container(CFG_LINE, {Dword(66, 4)}), Dword(34, 1), Container(99, {Dword(60, 2)}),
                Container(CFG_LINE, {Dword(66, 9)})}),
       1, 2, false, true, [](LineOptions* o) { o->DChanProt = 9, o->ChanInfo = 0; }},
      {"QSIG reads 77-79 and forces ChanInfo 0",
       Adapter(0x1111, 0, 0,
               {Container(CFG_LINE, {Dword(66, 9), Dword(77, 2), Dword(78, 2), Dword(79, 3), Dword(84, 1)})}),
       0, 2, false, true, [](LineOptions* o) { o->DChanProt = 9, o->CRLength = 2, o->BChanIE = 2, o->PABXType = 3, o->ChanInfo = 0; }},
      {"77-79 are ignored outside QSIG, SPID outside 13-16",
       Adapter(0x1111, 0, 0,
               {Container(CFG_LINE, {Dword(77, 2), Dword(78, 2), Dword(79, 3), Str(85, "0123")})}),
       0, 2, false, true, [](LineOptions*) {}},
      {"the SPID protocols read key 85",
       Adapter(0x1111, 0, 0, {Container(CFG_LINE, {Str(85, "0123"), Dword(66, 15), Dword(77, 2)})}), 0, 2, false, true,
       [](LineOptions* o) { o->DChanProt = 15, o->SPID = XString::FromBytes("0123", 4); }},
      {"unknown and unread keys are skipped; the first record of a key counts",
       Adapter(0x1111, 0, 0,
               {Container(CFG_LINE,
                          {Dword(82, 9), Dword(112, 9), Dword(200, 9), Str(92, "SIP User"), Dword(60, 1),
                           Dword(60, 0), Container(CFG_COMPORT, {Dword(40, 1), Dword(52, 1)})})}),
       0, 2, true, true, [](LineOptions* o) { o->LineType = 1; }},
      {"services: record 11 and 12 with all keys; the long string form",
       Adapter(0x1111, 0, 0,
               {Container(CFG_LINE,
                          {Dword(60, 1),
                           Container(CFG_CAPI_SERVICE, {Dword(40, 2), Dword(41, 0x5), LongStr(42, "20"), Str(43, "29"),
                                                        Dword(44, 1)}),
                           Container(CFG_RAS_SERVICE,
                                     {Dword(40, 1), Dword(41, 0x2), Str(42, "30"), Str(43, "39"), Dword(44, 9)})})}),
       0, 2, false, true,
       [](LineOptions* o) {
         o->LineType = 1;
         // The values stand in key order, 40 to 44. Keys 41 to 43 also exist directly in a line,
         // as MSN list and DDI range. Those line fields stay at their defaults here, which shows
         // that a nested key is not taken for one of the line.
         o->capi = {2, 5, XString::FromBytes("20", 2), XString::FromBytes("29", 2), 1};
         // The RAS service's Channels belong to the WAN device, not to the line.
         o->ras = {1, 2, XString::FromBytes("30", 2), XString::FromBytes("39", 2), 2};
         // hasCapiService reports the nested record 11 itself. offersCapi follows from it here,
         // although the global flag of this case is false.
         o->hasCapiService = true, o->offersCapi = true;
       }},
      {"an empty record 11 still makes a CAPI controller with default values",
       Adapter(0x1111, 0, 0, {Container(CFG_LINE, {Container(CFG_CAPI_SERVICE, {})})}), 0, 30, false, true,
       [](LineOptions* o) { o->hasCapiService = true, o->offersCapi = true; }},
      {"an MSN list of twelve keeps the first ten",
       Adapter(0x1111, 0, 0,
               {Container(CFG_LINE, {StrList(41, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"})})}),
       0, 2, false, true,
       [](LineOptions* o) {
         // The ten kept entries are the digits 0 to 9, so a length of 1 covers each text. The
         // entries "10" and "11" are expected nowhere.
         for (int i = 0; i < 10; ++i) o->MSNMapping[i] = XString::FromBytes(std::to_string(i).data(), 1);
       }},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The readers take a mutable block while the case is const. The copy is declared before the
    // options because these point into it, and so it outlives them.
    Bytes block = c.block;
    LineOptions got;
    ReadFirstAdapterLine(&block, c.line, c.channels, c.globalCapi, &got);
    LineOptions want;
    Defaults::Apply(c.channels, &want);
    c.edit(&want);
    ExpectSameOptions(got, want);
    EXPECT_EQ(bool(got.lineRecord), c.hasLine);
  }
}

// The SIP keys have no field in LineOptions. Their users look them up through lineRecord, which
// refers to the bytes of the block, so the block has to stay alive and in place as long as the
// options are used.
TEST_F(ConfigBlockTest, LineRecordIsKeptForTheSipKeys) {
  Bytes block = Adapter(0x2222, 0, 0,
                        {Container(CFG_LINE, {Str(cfgkey::SIPDisplayName, "Anna"), Dword(cfgkey::CountB, 120),
                                              Record(cfgkey::SIPCodecs, {3, 128, 1, 8})})});
  LineOptions o;
  ReadFirstAdapterLine(&block, 0, 120, false, &o);
  ASSERT_TRUE(o.lineRecord);
  XString name;
  EXPECT_TRUE(FindConfigString(o.lineRecord, cfgkey::SIPDisplayName, &name));
  EXPECT_EQ(Text(name), "Anna");
  // Both variables stay uninitialized until ReadConfigByteList succeeds, which is why the call is
  // wrapped in ASSERT and not in EXPECT. The stored payload {3, 128, 1, 8} is a count followed by
  // three codec bytes; the count is not part of the result.
  const uint8_t* codecs;
  size_t count;
  ASSERT_TRUE(ReadConfigByteList(FindConfigRecord(o.lineRecord, cfgkey::SIPCodecs).Payload(), &codecs, &count));
  EXPECT_EQ(Bytes(codecs, codecs + count), (Bytes{128, 1, 8}));
  uint32_t countB = 0;
  EXPECT_TRUE(FindConfigValue(o.lineRecord, cfgkey::CountB, &countB));
  EXPECT_EQ(countB, 120u);
  // The same key is available twice, raw from the record and as a parsed field. 120 differs from
  // the default of 8, so the field must have come from the record.
  EXPECT_EQ(o.CountB, 120u);
}

TEST_F(ConfigBlockTest, GetOptionAnswersTheCharactersOfTheTable) {
  LineOptions o;
  o.SetDefaults(30);
  // Every dword field a distinct value, so a wrong field shows.
  uint32_t LineOptions::*fields[] = {
      &LineOptions::LineType,     &LineOptions::TEIValue,       &LineOptions::Layer2State,  &LineOptions::NT2Mode,
      &LineOptions::AutoReject,   &LineOptions::NumberType,     &LineOptions::DChanProt,    &LineOptions::AudioCode,
      &LineOptions::NTMode,       &LineOptions::HighZ,          &LineOptions::ScaledPRI,    &LineOptions::LowB,
      &LineOptions::CountB,       &LineOptions::Framing,        &LineOptions::Coding,       &LineOptions::ToneSequence,
      &LineOptions::CRLength,     &LineOptions::BChanIE,        &LineOptions::PABXType,     &LineOptions::QSIGStandard,
      &LineOptions::ECTType,      &LineOptions::Presentation,   &LineOptions::ChanInfo,     &LineOptions::SPIDMode,
      &LineOptions::ProgressMode, &LineOptions::RejectPDUs,     &LineOptions::AppendQSIGNames,
      &LineOptions::FilterNumbers, &LineOptions::TransparentDchan, &LineOptions::V110Timeout};
  // Runs parallel to the list of fields: entry i is the key of field i, and both must be extended
  // at the same position. Keys 75 and 85 are absent because they hold strings, and key 82 because
  // no field is read from it.
  const uint16_t keys[] = {60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74,
                           76, 77, 78, 79, 80, 81, 83, 84, 86, 87, 88, 89, 90, 91, 113};
  // Catches a list that was extended alone. It does not notice two swapped entries; those show up
  // as wrong values in the table below.
  static_assert(sizeof(keys) / sizeof(keys[0]) == sizeof(fields) / sizeof(fields[0]));
  // Stores 1000 plus the key, so an answer names the field it came from: 1066 is key 66,
  // DChanProt. The offset also keeps these values apart from 0, the answer for a character without
  // a field.
  for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) o.*fields[i] = 1000 + keys[i];

  struct Case {
    char option;
    bool on;
    uint32_t want;
  };
  // The option character is the key number read as ASCII: '<' is 60 and 'q' is 113. '>' gives its
  // field only with the second argument true and 0 otherwise. 0xBC is 60 with the top bit set, so
  // it catches a lookup that drops that bit.
  const Case cases[] = {
      {'<', false, 1060}, {'=', false, 1061}, {'>', false, 0},    {'>', true, 1062},  {'?', false, 1063},
      {'@', false, 1064}, {'B', false, 1066}, {'D', true, 1068},  {'E', false, 1069}, {'I', false, 1073},
      {'L', false, 1076}, {'M', false, 1077}, {'N', false, 1078}, {'O', false, 1079}, {'P', false, 1080},
      {'Q', false, 1081}, {'V', false, 1086}, {'W', false, 1087}, {'X', false, 1088}, {'Y', false, 1089},
      {'Z', false, 1090}, {'[', false, 1091}, {'q', true, 1113},
      // Keys without a character, and characters of no key.
      {'A', true, 0}, {'C', true, 0}, {'F', true, 0}, {'G', true, 0}, {'H', true, 0}, {'J', true, 0},
      {'K', true, 0}, {'S', true, 0}, {'T', true, 0}, {'U', true, 0}, {'R', true, 0},
      {'p', true, 0}, {'\0', true, 0}, {'a', true, 0}, {char(0xBC), true, 0}, {char(0xFF), true, 0},
  };
  for (const Case& c : cases) {
    // Prints the character code as well, since some of the tested characters are not printable.
    // The cast to uint8_t keeps codes above 127 from appearing as negative numbers.
    EXPECT_EQ(o.Get(c.option, c.on), c.want) << "option '" << c.option << "' (" << int(uint8_t(c.option)) << ")";
  }

  o.SPID = XString::FromBytes("0815", 4);
  EXPECT_EQ(Text(o.GetString(85)), "0815");
  o.DDILow = XString::FromBytes("1", 1);
  // Key 42 is DDILow in a line record, and that field was filled just above. The empty answer
  // therefore shows that GetString does not serve this key, not that there was nothing to return.
  EXPECT_TRUE(o.GetString(42).IsEmpty());
  EXPECT_TRUE(o.GetString(75).IsEmpty());
}

TEST_F(ConfigBlockTest, TopLevelWalkKeepsBlockOrderAndMarksAdaptersUnbound) {
  // Holds copies made during the callback. The globals change as the walk goes on, so a reference
  // would show their final state for every adapter.
  struct Seen {
    uint16_t model;
    uint16_t id;
    ConfigGlobals globals;
  };
  struct Collector : AdapterRecordVisitor {
    std::vector<Seen> seen;
    void OnAdapterRecord(AdapterRecord record, const ConfigGlobals& g) override {
      seen.push_back({record.GetModelCode(), record.GetAdapterID(), g});
    }
  };
  struct Case {
    const char* name;
    Bytes block;
    // The walk leaves the test flag alone when the block has no CFG_GLOBAL record, so the value
    // before the walk is part of the case.
    bool testFlagIn;
    std::vector<std::pair<uint16_t, std::pair<uint32_t, uint32_t>>> adapters;  // model, (capi, ras)
    uint32_t capi, ras;
    bool testFlag;
  };
  // In the third case adapter 1 comes before any flag and sees 0/0, adapter 2 follows CAPI = 1 and
  // sees 1/0, and adapter 3 follows RAS = 7 and CAPI = 0 and sees 0/7. The truncated flag of the
  // last case has 2 payload bytes where a dword needs 4, so CAPI stays 0.
  const Case cases[] = {
      {"the default block", Cat({Dword(11, 1), Dword(12, 1)}), false, {}, 1, 1, false},
      {"an empty block clears both flags and keeps the test flag", {}, true, {}, 0, 0, true},
      {"flags affect only the adapters behind them",
       Cat({Adapter(1, 0, 0, {}), Dword(11, 1), Adapter(2, 0, 0, {}), Dword(12, 7), Dword(11, 0), Adapter(3, 0, 0, {})}),
       false, {{1, {0, 0}}, {2, {1, 0}}, {3, {0, 7}}}, 0, 7, false},
      {"CFG_GLOBAL sets and clears the test flag", Cat({Dword(2, 5)}), false, {}, 0, 0, true},
      {"CFG_GLOBAL 0", Cat({Dword(2, 0)}), true, {}, 0, 0, false},
      {"unknown tags, COM ports and a truncated flag are passed over",
       Cat({Record(11, {1, 0}), Container(13, {Str(50, "CAPI Port"), Dword(51, 3)}), Dword(77, 1),
            Adapter(4, 0, 0, {})}),
       true, {{4, {0, 0}}}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = c.block;
    ASSERT_TRUE(ValidateConfigBlock(block.data(), block.size()));
    ConfigGlobals globals;
    // Starts the service flags at a value that no case expects, so a walk that fails to reset them
    // to 0 is noticed even for the empty block.
    globals.capiService = globals.rasService = 99;
    globals.testFlag = c.testFlagIn;
    Collector collector;
    WalkTopLevelRecords(block.data(), block.size(), &globals, &collector);
    EXPECT_EQ(globals.capiService, c.capi);
    EXPECT_EQ(globals.rasService, c.ras);
    EXPECT_EQ(globals.testFlag, c.testFlag);
    // Must be fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(collector.seen.size(), c.adapters.size());
    for (size_t i = 0; i < c.adapters.size(); ++i) {
      EXPECT_EQ(collector.seen[i].model, c.adapters[i].first);
      // The test blocks store 0x1234 as the adapter's ID. The visitor must already see the unbound
      // value, so the walk has to overwrite the stale ID before it calls OnAdapterRecord.
      EXPECT_EQ(collector.seen[i].id, kUnboundAdapterID);
      EXPECT_EQ(collector.seen[i].globals.capiService, c.adapters[i].second.first);
      EXPECT_EQ(collector.seen[i].globals.rasService, c.adapters[i].second.second);
    }
  }
}

TEST_F(ConfigBlockTest, AdapterContextAndAdapterKeys) {
  Bytes block = Cat({Dword(11, 1), Adapter(0xBEEF, 0x01020304, 0xA0B0C0D0,
                                           {Dword(33, 55), Dword(36, 0), Container(CFG_LINE, {Dword(33, 77)})})});
  ASSERT_TRUE(ValidateConfigBlock(block.data(), block.size()));
  // Skips the 8 bytes of the flag in front, because From expects the adapter record at the pointer
  // it is given.
  AdapterRecord adapter = AdapterRecord::From(block.data() + 8, block.size() - 8);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter.GetModelCode(), 0xBEEF);
  EXPECT_EQ(adapter.GetAdapterID(), 0x1234);
  const AdapterContext context = MakeAdapterContext(adapter, nullptr);
  EXPECT_EQ(context.Location0, 0x01020304u);
  EXPECT_EQ(context.Location1, 0xA0B0C0D0u);
  // The span for key lookups starts behind the 16 bytes of record header and adapter fields and
  // ends with the adapter record, which is also the end of this block.
  EXPECT_EQ(context.first, block.data() + 8 + 16);
  EXPECT_EQ(context.end, block.data() + block.size());

  uint32_t value = 40;
  EXPECT_TRUE(FindConfigValueIn(context, cfgkey::BootTimeout, &value));
  EXPECT_EQ(value, 55u);  // not the key of the same number inside the line
  // Preset to 1 so that the stored 0 is seen to arrive. A key present with value 0 is found,
  // unlike a missing key, which returns false and leaves the caller's value alone; callers can
  // thus preset their default.
  value = 1;
  EXPECT_TRUE(FindConfigValueIn(context, cfgkey::BusMaster, &value));
  EXPECT_EQ(value, 0u);
  value = 7;
  EXPECT_FALSE(FindConfigValueIn(context, cfgkey::LEDStartup, &value));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(FindConfigValueIn(AdapterContext{}, cfgkey::LEDStartup, &value));

  // Both setters write into the block itself. The header bytes below show the new values in
  // little-endian order, with tag, length and model unchanged.
  adapter.SetAdapterID(3);
  adapter.SetLocations(5, 6);
  const Bytes header(block.begin() + 8, block.begin() + 24);
  EXPECT_EQ(header, (Bytes{10, 0, uint8_t(block.size() - 8), 0, 0xEF, 0xBE, 3, 0, 5, 0, 0, 0, 6, 0, 0, 0}));

  // A null record does nothing.
  EXPECT_FALSE(FindConfigValue(ConfigRecord{}, 60, &value));
  EXPECT_FALSE(FindConfigRecord(ConfigRecord{}, 60));
}

// Blocks whose records are broken. None may crash or hang, ValidateConfigBlock
// must refuse them, and readers take nothing from behind the break.
TEST_F(ConfigBlockTest, BrokenRecordsAreRefusedAndNeverFollowed) {
  // A walker that advanced by the stored length would stay on this record for good.
  Bytes zeroLength = Cat({Dword(11, 1), Bytes{60, 0, 0, 0, 1, 0, 0, 0}});
  Bytes lengthTwo = Cat({Bytes{11, 0, 2, 0}, Dword(12, 1)});
  // The second record claims 12 bytes, but only 8 are left in the block.
  Bytes pastEnd = Cat({Dword(11, 1), Bytes{12, 0, 12, 0, 1, 0, 0, 0}});
  Bytes trailing = Cat({Dword(11, 1), Bytes{12, 0}});
  // The record itself is well formed, but its 6 payload bytes cannot hold the 12 bytes of adapter
  // fields.
  Bytes shortAdapter = Record(CFG_ADAPTER, {1, 2, 3, 4, 5, 6});
  // A line of length 8 whose only record claims 8 bytes: it would run into
  // the adapter's next record, which a walker must not read as its value.
  Bytes lineOverrun = Adapter(1, 0, 0, {Bytes{14, 0, 8, 0, 60, 0, 8, 0}, Dword(61, 2)});
  // The break lies three levels down, inside adapter, line and service. The lengths of all
  // enclosing records are right, so it is found only by descending into them.
  Bytes nestedZero = Adapter(1, 0, 0, {Container(CFG_LINE, {Container(CFG_CAPI_SERVICE, {Bytes{40, 0, 0, 0}})})});
  Bytes comPortBroken = Container(CFG_COMPORT, {Bytes{50, 0, 3, 0}});
  Bytes adapterPastBlock = Bytes{10, 0, 40, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    // A walker over the top level sees only the outer records. It reports a break for the first
    // group of cases and runs cleanly to the end for the nested ones, while ValidateConfigBlock
    // refuses both.
    bool topLevelBroken;  // the break is in the top-level records themselves
  };
  const Case cases[] = {
      {"length 0", zeroLength, true},
      {"length below 4", lengthTwo, true},
      {"record past the block", pastEnd, true},
      {"1-3 bytes behind the last record", trailing, true},
      {"adapter past the block", adapterPastBlock, true},
      {"adapter shorter than its header", shortAdapter, false},
      {"record past its line", lineOverrun, false},
      {"length 0 inside a service", nestedZero, false},
      {"length below 4 inside a COM port", comPortBroken, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ValidateConfigBlock(c.bytes.data(), c.bytes.size()));
    Bytes block = c.bytes;
    ConfigGlobals globals;
    // Has no result to check: the walk has to return and stay inside the block. It also shows that
    // a null visitor is accepted.
    WalkTopLevelRecords(block.data(), block.size(), &globals, nullptr);
    ConfigRecordWalker walker(ConfigSpan{block.data(), block.data() + block.size()});
    ConfigRecord record;
    while (walker.Next(&record)) {
      EXPECT_GE(record.length, 4u);
      EXPECT_LE(record.data + record.length, block.data() + block.size());
    }
    // Next returns false both at the regular end and at a break, so Broken has to be asked after
    // the loop to tell the two apart.
    EXPECT_EQ(walker.Broken(), c.topLevelBroken);
  }

  // Values in front of a break are read; nothing behind it.
  Bytes flags = Cat({Dword(11, 1), Bytes{0, 0, 0, 0}, Dword(12, 1)});
  ConfigGlobals globals;
  WalkTopLevelRecords(flags.data(), flags.size(), &globals, nullptr);
  EXPECT_EQ(globals.capiService, 1u);
  // The flag behind the record of length 0 is set to 1 in the bytes, but the walk has stopped
  // before it.
  EXPECT_EQ(globals.rasService, 0u);

  // The line that overruns its end: key 60 reads as missing, and the
  // adapter's own key 61 behind the line is not taken for the line's.
  AdapterRecord adapter = AdapterRecord::From(lineOverrun.data(), lineOverrun.size());
  ASSERT_TRUE(adapter);
  LineOptions o;
  ReadLineOptions(MakeAdapterContext(adapter, nullptr), 0, 2, true, &o);
  // The line record itself is found, and only the record inside it is broken. That is why
  // offersCapi ends up false although the global flag is passed as true: a line record without
  // record 11 offers no CAPI.
  EXPECT_TRUE(o.lineRecord);
  EXPECT_EQ(o.LineType, 0u);
  EXPECT_EQ(o.TEIValue, 0u);
  EXPECT_FALSE(o.offersCapi);
}

TEST_F(ConfigBlockTest, TruncatedValuesReadAsMissing) {
  // Each record lies whole in its line, but its payload is too short for
  // its kind.
  Bytes block = Adapter(1, 0, 0,
                        {Container(CFG_LINE,
                                   {Record(60, {1, 0}),                      // dword of 2 bytes
                                    Record(42, {}),                          // string without its length
                                    Record(43, {5, '1', '2'}),               // 5 announced, 2 there
                                    Record(75, {0xFF, 9, 0, 'a'}),           // long form cut short
                                    Record(41, {3, 1, '1', 2, '2'}),         // list of 3 with 2 entries
                                    Container(CFG_CAPI_SERVICE, {Record(44, {1, 2, 3}), Record(42, {2, '7'})})})});
  // The helper first asserts that ValidateConfigBlock accepts this block. Validation thus covers
  // the framing of records and not the size of their values, so each reader has to check its own
  // payload.
  LineOptions o;
  ReadFirstAdapterLine(&block, 0, 2, false, &o);
  LineOptions want;
  Defaults::Apply(2, &want);
  // The service record counts as present although neither of its values can be read. Its Channels
  // therefore keep the 2 of the line.
  want.hasCapiService = want.offersCapi = true;
  ExpectSameOptions(o, want);

  // An entry that runs past the list's record makes the whole list missing.
  Bytes list = Record(41, {2, 1, 'a', 4, 'b'});
  // The list announces two entries. The first, "a", is intact, but the second claims 4 bytes where
  // 1 is left. A reader that stored entries as it went would already have replaced "keep" before
  // noticing.
  XString entries[2] = {XString::FromBytes("keep", 4), XString()};
  size_t count = 99;
  // The 4 bytes of record header are skipped, since the reader takes a payload.
  EXPECT_FALSE(ReadConfigStringList(ConfigSpan{list.data() + 4, list.data() + list.size()}, entries, 2, &count));
  EXPECT_EQ(Text(entries[0]), "keep");
  EXPECT_EQ(count, 99u);
}

TEST_F(ConfigBlockTest, StringForms) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    std::string text;
  };
  const std::string t255(255, 'x');
  // Here 0xFF is the plain length 255, yet it is also the marker of the long form. The reader has
  // to try the long form first and fall back to the short one when the long length does not fit.
  Bytes short255{0xFF};
  short255.insert(short255.end(), t255.begin(), t255.end());
  const Case cases[] = {
      {"short form", {3, 'a', 'b', 'c', 'z'}, true, "abc"},
      {"empty", {0}, true, ""},
      {"long form", {0xFF, 2, 0, 'h', 'i'}, true, "hi"},
      {"long form cut short", {0xFF, 3, 0, 'h', 'i'}, false, ""},
      {"long form without its length", {0xFF, 1}, false, ""},
      // A 255-byte text written in the short form: the long form's length
      // ('x' 'x' = 0x7878) cannot fit, the short one fits exactly.
      {"255 bytes in the short form", short255, true, t255},
      {"nothing", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset so that a failed read is seen to leave the string as it was. For {0xFF, 3, 0, 'h',
    // 'i'} both forms fail: the long one needs 3 bytes and has 2, the short one needs 255 and has
    // 4.
    XString s = XString::FromBytes("old", 3);
    EXPECT_EQ(ReadConfigString({c.payload.data(), c.payload.data() + c.payload.size()}, &s), c.ok);
    EXPECT_EQ(Text(s), c.ok ? c.text : "old");
  }
}

TEST_F(ConfigBlockTest, BufferRefusesOversizedAndBrokenBlocks) {
  ConfigBlockBuffer buffer;
  const Bytes first = Cat({Dword(11, 1), Dword(12, 1)});
  ASSERT_TRUE(buffer.Assign(first.data(), first.size()));
  EXPECT_EQ(buffer.Length(), 16u);
  EXPECT_EQ(Bytes(buffer.Start(), buffer.End()), first);

  // Exactly 32,768 bytes: one record of unknown tag... records are at most
  // 65,535 long, so two of 16,384.
  Bytes full = Cat({Record(99, Bytes(16380, 0)), Record(98, Bytes(16380, 0))});
  // Checks the arithmetic of the test itself: 2 * (4 + 16,380) = 32,768. If the limit changes,
  // this stops the test before the size checks below lose their meaning.
  ASSERT_EQ(full.size(), kConfigBlockSize);
  EXPECT_TRUE(buffer.Assign(full.data(), full.size()));
  // All records in this block are well formed, so its 32,776 bytes can be refused for their size
  // alone.
  Bytes over = Cat({full, Dword(11, 1)});
  EXPECT_FALSE(ValidateConfigBlock(over.data(), over.size()));
  EXPECT_FALSE(buffer.Assign(over.data(), over.size()));
  EXPECT_EQ(buffer.Length(), kConfigBlockSize);

  ASSERT_TRUE(buffer.Assign(first.data(), first.size()));
  const Bytes broken = Cat({Dword(11, 1), Bytes{1, 0, 0, 0}});
  EXPECT_FALSE(buffer.Assign(broken.data(), broken.size()));
  // A refused block must leave the previous content in place, so Assign has to validate before it
  // overwrites anything.
  EXPECT_EQ(Bytes(buffer.Start(), buffer.End()), first);
  // A null pointer is refused with a length and accepted without one. The accepted call is a valid
  // empty block and clears the buffer.
  EXPECT_FALSE(buffer.Assign(nullptr, 4));
  EXPECT_TRUE(buffer.Assign(nullptr, 0));
  EXPECT_EQ(buffer.Length(), 0u);
}

TEST_F(ConfigBlockTest, DefaultAdapterRecordBytes) {
  struct Case {
    uint32_t capi, ras;
    Bytes lineBytes;  // one line record
  };
  // Each service is 12 bytes long: its own 4-byte header and one 8-byte dword record, key 44 with
  // 30 channels. A line with both services is therefore 4 + 12 + 12 = 28 bytes, with one service
  // 16 and with none 4.
  const Bytes capiService{11, 0, 12, 0, 44, 0, 8, 0, 30, 0, 0, 0};
  const Bytes rasService{12, 0, 12, 0, 44, 0, 8, 0, 30, 0, 0, 0};
  // The value 5 in the second case produces the same service record as 1: any nonzero flag adds
  // the service, and the flag's value is not written into the record.
  const Case cases[] = {
      {1, 1, Cat({{14, 0, 28, 0}, capiService, rasService})},
      {5, 0, Cat({{14, 0, 16, 0}, capiService})},
      {0, 1, Cat({{14, 0, 16, 0}, rasService})},
      {0, 0, {14, 0, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capi " << c.capi << " ras " << c.ras);
    ConfigBlockBuffer buffer;
    const Bytes start = Cat({Dword(11, c.capi), Dword(12, c.ras)});
    ASSERT_TRUE(buffer.Assign(start.data(), start.size()));
    ConfigGlobals globals;
    globals.capiService = c.capi;
    globals.rasService = c.ras;
    AdapterRecord added = buffer.AddDefaultAdapterRecord(0xC0DE, 0x11223344, 0x55667788, 2, 30, globals);
    ASSERT_TRUE(added);
    // The new record goes directly behind the existing content, the two flags of 8 bytes each.
    EXPECT_EQ(added.Data(), buffer.Start() + 16);
    // Adapter header plus two equal line records, for example 16 + 2 * 28 = 72. The largest case
    // still fits the single low length byte written below.
    const size_t length = 16 + 2 * c.lineBytes.size();
    const Bytes want = Cat({start, {10, 0, uint8_t(length), 0, 0xDE, 0xC0, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77,
                                     0x66, 0x55},
                            c.lineBytes, c.lineBytes});
    EXPECT_EQ(Bytes(buffer.Start(), buffer.End()), want);
    EXPECT_TRUE(ValidateConfigBlock(buffer.Start(), buffer.Length()));

    // Read back as the Controller will: a CAPI service with the channels.
    LineOptions o;
    // Reads the second line, so both generated lines have to be counted. Passing the global flag
    // as true has no effect on offersCapi, because the line has a record of its own.
    ReadLineOptions(MakeAdapterContext(added, nullptr), 1, 30, true, &o);
    EXPECT_EQ(o.hasCapiService, c.capi != 0);
    EXPECT_EQ(o.offersCapi, c.capi != 0);
    // Holds in the cases without a CAPI record too, since the default is the channel count passed
    // to ReadLineOptions.
    EXPECT_EQ(o.capi.Channels, 30u);
  }
  const std::vector<std::string> texts = TraceTexts();
  // One text for each case. The count is asserted before texts[0] is used.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "  added adapter for C0DE 11223344 55667788 (2 lines, 30 channels/line)");
}

TEST_F(ConfigBlockTest, DefaultAdapterRecordIsRefusedWhenItDoesNotFit) {
  ConfigBlockBuffer buffer;
  ConfigGlobals globals;
  globals.capiService = globals.rasService = 1;
  // Without any block yet the buffer is taken on first use.
  ASSERT_TRUE(buffer.AddDefaultAdapterRecord(1, 2, 3, 1, 2, globals));
  // 16 bytes of adapter header and one line with both services.
  EXPECT_EQ(buffer.Length(), 16u + 28u);

  // 72 bytes left: a two-line record fits exactly, one more byte would not.
  Bytes filler = Cat({Record(99, Bytes(16380, 0)), Record(98, Bytes(16380 - 72, 0))});
  ASSERT_TRUE(buffer.Assign(filler.data(), filler.size()));
  EXPECT_TRUE(buffer.AddDefaultAdapterRecord(1, 2, 3, 2, 2, globals));
  // 32,696 bytes of filler plus 16 + 2 * 28 = 72 fill the buffer to the last byte, so the limit
  // itself is allowed.
  EXPECT_EQ(buffer.Length(), kConfigBlockSize);
  EXPECT_TRUE(ValidateConfigBlock(buffer.Start(), buffer.Length()));

  // One byte more of filler leaves 71 bytes free, one too few for the same two-line record.
  Bytes filler2 = Cat({Record(99, Bytes(16380, 0)), Record(98, Bytes(16380 - 71, 0))});
  ASSERT_TRUE(buffer.Assign(filler2.data(), filler2.size()));
  const size_t before = buffer.Length();
  EXPECT_FALSE(buffer.AddDefaultAdapterRecord(1, 2, 3, 2, 2, globals));
  // A line count whose size would wrap a 32-bit or 16-bit length.
  EXPECT_FALSE(buffer.AddDefaultAdapterRecord(1, 2, 3, 0xFFFFFFFF, 2, globals));
  // The wrapped size of 12 would seem to fit into the 71 free bytes, so the line count has to be
  // checked before the multiplication or in a wider type.
  EXPECT_FALSE(buffer.AddDefaultAdapterRecord(1, 2, 3, 0x9249249, 2, globals));  // 16 + 28 n wraps 32 bits to 12
  // None of the refused calls may leave a partly written record or a changed length behind.
  EXPECT_EQ(buffer.Length(), before);
  EXPECT_TRUE(ValidateConfigBlock(buffer.Start(), buffer.Length()));
}

// Counts of 32 and more need care because shifting a 32-bit value by its full width is undefined
// in C++. The narrow mask stays at all ones from 32 on, and the wide set stops growing at 128, so
// 129 gives the same set as 128.
TEST_F(ConfigBlockTest, ChannelMasksAreDefinedForEveryCount) {
  struct Case {
    uint32_t count;
    uint32_t mask32;
    size_t bits;  // set in the wide set, all from bit 0
  };
  const Case cases[] = {
      {0, 0, 0},           {1, 1, 1},
      {2, 3, 2},           {30, 0x3FFFFFFF, 30},
      {31, 0x7FFFFFFF, 31}, {32, 0xFFFFFFFF, 32},
      {33, 0xFFFFFFFF, 33}, {64, 0xFFFFFFFF, 64},
      {120, 0xFFFFFFFF, 120}, {128, 0xFFFFFFFF, 128},
      {129, 0xFFFFFFFF, 128}, {0xFFFFFFFF, 0xFFFFFFFF, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(LowChannelMask32(c.count), c.mask32);
    const ChannelSet set = LowChannels(c.count);
    EXPECT_EQ(set.count(), c.bits);
    // With no bit set, c.bits - 1 would wrap to the largest size_t and ask for a position far
    // outside the set.
    if (c.bits) {
      EXPECT_TRUE(set.test(c.bits - 1));
    }
    // A full set has no position above its last bit, so the check is skipped there. For the other
    // counts it catches a set shifted up by one, which would still have the right number of bits.
    if (c.bits < kMaxLineChannels) {
      EXPECT_FALSE(set.test(c.bits));
    }
  }
}

}  // namespace
}  // namespace morvane
