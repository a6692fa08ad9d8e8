// ctest-labels: selvit
// Selvit's configuration model and block codec: the defaults of new lines,
// the capacity rules, the edge cases of reading and writing, the round trip
// that keeps every record the tool does not understand, hostile blocks, the
// limits of a block, the configuration files, and, for every model row, a
// block the driver accepts and reads back as the tool wrote it.
#include "selvit/config_model.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"
#include "tests/selvit/selvit_blocks.h"
#include "tests/support/host_process.h"

namespace selvit {
namespace {

namespace fs = std::filesystem;
namespace key = morvane::cfgkey;
using morvane::CFG_ADAPTER;
using morvane::CFG_CAPI_SERVICE;
using morvane::CFG_COMPORT;
using morvane::CFG_GLOBAL;
using morvane::CFG_LINE;
using morvane::CFG_RAS_SERVICE;
using morvane::ComputeModelCode;
using morvane::ConfigRecord;
using namespace selvit_test;

// The name must be one the model table knows: EXPECT_NE only records a failure, and the pointer is
// dereferenced right after it. A misspelt name in a test therefore crashes here after printing the
// name.
const AdapterModel& RowNamed(const char* name) {
  const AdapterModel* row = morvane::FindAdapterModel(ComputeModelCode(name));
  EXPECT_NE(row, nullptr) << name;
  return *row;
}

// Writing must succeed here. A refusal is reported with its kind and the key at fault, but the
// test goes on with the block it got, which is empty after a refusal, so later lookups in it fail
// as well.
Bytes Serialize(const ConfigModel& model) {
  Bytes block;
  SerializeError error;
  EXPECT_TRUE(model.SerializeConfigBlock(&block, &error)) << int(error.kind) << " key " << error.key;
  return block;
}

// Reading goes into a fresh model, so the result depends on the input alone. A block the tool has
// already written must come back byte for byte, while one from elsewhere may be reordered and
// completed with defaults.
Bytes RoundTrip(const Bytes& in) {
  ConfigModel model;
  model.ParseConfigBlock(in.data(), in.size());
  return Serialize(model);
}

// The span borrows the bytes. Records found through it point into the same buffer, so the Bytes
// object has to outlive them all; that is why the tests keep each block in a local variable
// instead of passing a temporary.
morvane::ConfigSpan SpanOf(const Bytes& b) { return {b.data(), b.data() + b.size()}; }

// Lists one level only, in block order and with duplicates, without going down into containers.
// That makes it fit for comparing the exact order in which records are written.
std::vector<uint16_t> Tags(morvane::ConfigSpan span) {
  std::vector<uint16_t> tags;
  for (const ConfigRecord& r : Children(span)) tags.push_back(r.tag);
  return tags;
}

// The n-th child of a tag, or none.
ConfigRecord Nth(morvane::ConfigSpan span, uint16_t tag, size_t n = 0) {
  // The countdown sits behind the tag test, so only matching records use it up. With n = 1 and
  // tags 13, 10, 13, the first 13 lowers n to 0, the 10 leaves it alone and the second 13 is
  // returned.
  for (const ConfigRecord& r : Children(span)) {
    if (r.tag == tag && n-- == 0) return r;
  }
  // An empty record converts to false, so callers can put the result straight into ASSERT_TRUE.
  return {};
}

// An adapter has fixed fields (model code, id, two locations) between its record header and its
// children, so Payload() would start too early. The record's length counts from its first header
// byte, hence the end at data + length.
morvane::ConfigSpan AdapterChildren(const ConfigRecord& adapter) {
  return {adapter.data + morvane::kAdapterHeaderSize, adapter.data + adapter.length};
}

std::string StringOf(morvane::ConfigSpan records, uint16_t k) {
  const ConfigRecord r = morvane::FindConfigRecord(records, k);
  const uint8_t* text;
  size_t length;
  if (!r || !morvane::LocateConfigString(r.Payload(), &text, &length)) return "<none>";
  return std::string(reinterpret_cast<const char*>(text), length);
}

uint32_t DwordOf(morvane::ConfigSpan records, uint16_t k) {
  // The lookup's result is not checked. The prefilled value matches nothing these tests expect, so
  // a lookup that stores nothing fails the comparison, where a prefilled 0 would pass for a
  // default of 0.
  uint32_t value = 0xDEADBEEF;
  morvane::FindConfigValue(records, k, &value);
  return value;
}

// --- Defaults and capacities ---------------------------------------------------

TEST(SelvitModel, EveryLineKeyHasItsDefaultOnBasicAndPrimaryRateModels) {
  ConfigModel model;
  // Has to be set before the adapters are built: a line takes its services from the global ones
  // while it is constructed, so an adapter made earlier would have no CAPI service to check at the
  // end of this test.
  model.capiService = std::make_unique<GlobalCapiService>();
  model.adapters.push_back(std::make_unique<AdapterConfig>(RowNamed("Loopback BRI"), model));
  model.adapters.push_back(std::make_unique<AdapterConfig>(RowNamed("Loopback PRI"), model));
  // Everything below, down to the two line records, points into this block.
  const Bytes block = Serialize(model);
  const morvane::ConfigSpan all = SpanOf(block);
  const ConfigRecord bri = Nth(AdapterChildren(Nth(all, CFG_ADAPTER, 0)), CFG_LINE);
  const ConfigRecord pri = Nth(AdapterChildren(Nth(all, CFG_ADAPTER, 1)), CFG_LINE);
  ASSERT_TRUE(bri && pri);

  struct DwordDefault {
    uint16_t key;
    uint32_t bri, pri;
  } dwords[] = {
      {key::LineType, 0, 1},     {key::TEIValue, 0, 1},       {key::Layer2State, 1, 1},   {key::NT2Mode, 0, 1},
      {key::AutoReject, 0, 5},   {key::NumberType, 0, 0},     {key::DChanProt, 2, 2},     {key::AudioCode, 0, 0},
      {key::NTMode, 0, 0},       {key::ToneSequence, 0, 0},   {key::HighZ, 0, 0},         {key::ECTType, 1, 1},
      {key::ProgressMode, 0, 0}, {key::RejectPDUs, 0, 0},     {key::AppendQSIGNames, 0, 0}, {key::FilterNumbers, 1, 1},
      {key::TransparentDchan, 1, 1}, {key::Presentation, 0, 0}, {key::ChanInfo, 1, 0},    {key::ScaledPRI, 0, 0},
      {key::LowB, 1, 1},         {key::CountB, 2, 30},        {key::Framing, 0, 0},       {key::Coding, 0, 0},
      {key::V110Timeout, 10, 10}, {key::CRLength, 1, 2},      {key::BChanIE, 0, 1},       {key::PABXType, 0, 0},
      {key::QSIGStandard, 0, 0}, {key::SPIDMode, 1, 0},
  };
  // Both columns are checked for each key, since the defaults depend on the kind of line: CountB,
  // for example, starts at 2 on the basic-rate model and at 30 on the primary-rate one.
  for (const DwordDefault& d : dwords) {
    EXPECT_EQ(DwordOf(bri.Payload(), d.key), d.bri) << "BRI key " << d.key;
    EXPECT_EQ(DwordOf(pri.Payload(), d.key), d.pri) << "PRI key " << d.key;
  }
  struct TextDefault {
    uint16_t key;
    const char* text;
  } texts[] = {
      {key::DDILow, ""},           {key::DDIHigh, ""},          {key::SPID, ""},
      {key::SIPDisplayName, "SIP User"}, {key::SIPLocalDomain, ""}, {key::SIPLocalAddr, ""},
      {key::SIPLocalPort, "5060"}, {key::SIPDefaultDomain, ""}, {key::SIPDfltTransport, "UDP"},
      {key::SIPRtpLow, "10240"},   {key::SIPRtpHigh, "11263"},  {key::SIPRegistrarAddress, ""},
      {key::SIPRegistrarPort, "5060"}, {key::SIPRegistrarUser, ""}, {key::SIPRegistrarPswd, ""},
      {key::SIPProxyAddress, ""},  {key::SIPProxyPort, "5060"}, {key::SIPProxyUser, ""},
      {key::SIPProxyPswd, ""},     {key::SIPStunAddress, ""},   {key::SIPStunPort, "3478"},
      {key::SIPOwnRegistrar, ""},
  };
  // The text defaults, unlike some of the numbers, are the same on both kinds of line.
  for (const ConfigRecord& line : {bri, pri}) {
    for (const TextDefault& t : texts) EXPECT_EQ(StringOf(line.Payload(), t.key), t.text) << "key " << t.key;
    // An empty list is still written as a record, with a payload of one count byte holding 0.
    EXPECT_EQ(Bytes(morvane::FindConfigRecord(line.Payload(), key::MSNMapping).Payload().begin,
                    morvane::FindConfigRecord(line.Payload(), key::MSNMapping).Payload().end),
              Bytes{0});
    // The payload is a count byte followed by the codes: 9, then the nine default codecs in their
    // order.
    const ConfigRecord codecs = morvane::FindConfigRecord(line.Payload(), key::SIPCodecs);
    EXPECT_EQ(Bytes(codecs.Payload().begin, codecs.Payload().end), (Bytes{9, 128, 131, 1, 2, 4, 5, 6, 7, 8}));
  }
  // The new lines' CAPI service: the line's service capacity.
  EXPECT_EQ(DwordOf(Nth(bri.Payload(), CFG_CAPI_SERVICE).Payload(), key::Channels), 2u);
  EXPECT_EQ(DwordOf(Nth(pri.Payload(), CFG_CAPI_SERVICE).Payload(), key::Channels), 30u);
  EXPECT_EQ(DwordOf(Nth(pri.Payload(), CFG_CAPI_SERVICE).Payload(), key::AcceptMSNs), 0xFFFFFFFFu);
}

TEST(SelvitModel, NewAdapterTakesItsFixedFieldsFromTheModelRow) {
  ConfigModel model;
  const AdapterConfig karst(RowNamed("Velmora Karst 1"), model);  // PCI: hardware id 2 is the subsystem id
  EXPECT_EQ(karst.AdapterID, 0xFFFF);
  EXPECT_EQ(karst.Location0, 0xFFFFFFFFu);
  EXPECT_EQ(karst.Location1, 0xEFBEADDEu);
  EXPECT_EQ(karst.BusMaster, 1u);
  EXPECT_EQ(karst.BootTimeout, 40u);
  EXPECT_EQ(karst.Latency, 2u);
  const AdapterConfig pipit(RowNamed("Velmora Pipit"), model);  // USB: hardware id 2 is 0
  EXPECT_EQ(pipit.Location1, 0x06E60024u);
  // The constructor already makes one LineConfig for each line of the model row, so no caller has
  // to add them.
  EXPECT_EQ(AdapterConfig(RowNamed("Velmora Lisk 8"), model).lines.size(), 8u);
}

TEST(SelvitModel, CapacityFollowsTheModelAndTheDChannelProtocol) {
  // A primary-rate line is held by its protocol: Loopback PRI has a range of 30 under protocol 2,
  // 23 under 5 and 0 under 1. ScaledPRI 1 with CountB 10 cuts only the service channels, to 10,
  // and leaves range and usable at 30. Loopback BRI ignores ScaledPRI and CountB and loses only
  // its usable channels under protocol 1. On the SIP adapter all three equal CountB, whatever the
  // protocol.
  struct Case {
    const char* model;
    uint32_t dChanProt, scaledPri, countB;
    uint32_t maxService, range, usable;
  } cases[] = {
      {"Loopback PRI", 2, 0, 30, 30, 30, 30},
      {"Loopback PRI", 5, 0, 30, 23, 23, 23},           // North American capacity
      {"Loopback PRI", 1, 0, 30, 0, 0, 0},              // no protocol
      {"Loopback PRI", 2, 1, 10, 10, 30, 30},           // reduced channels
      {"Loopback PRI", 17, 0, 30, 30, 30, 30},
      {"Loopback PRI", 18, 0, 30, 30, 30, 30},          // beyond the table: E1
      {"Loopback PRI", 0xFFFFFFFF, 0, 30, 30, 30, 30},
      {"Velmora Dorne 10", 2, 0, 10, 10, 30, 10},
      {"Velmora Karst T1 1", 2, 0, 24, 24, 30, 24},
      {"Velmora Karst T1 1", 13, 0, 24, 23, 23, 23},
      {"Loopback BRI", 2, 0, 2, 2, 2, 2},
      {"Loopback BRI", 1, 0, 2, 2, 2, 0},
      {"Loopback BRI", 0xFFFFFFFF, 1, 1, 2, 2, 2},
      {"Velmora SIP Adapter", 2, 0, 7, 7, 7, 7},
      {"Velmora SIP Adapter", 1, 1, 200, 200, 200, 200},
  };
  // One bare model serves all the cases, since each case builds its own line and nothing is stored
  // back in the model.
  ConfigModel model;
  for (const Case& c : cases) {
    LineConfig line(RowNamed(c.model), model);
    // The fields change after the line is built, so the three capacity methods must work from the
    // current values; a capacity stored by the constructor would give the default protocol's
    // numbers here.
    line.DChanProt = c.dChanProt;
    line.ScaledPRI = c.scaledPri;
    line.CountB = c.countB;
    SCOPED_TRACE(std::string(c.model) + " DChanProt " + std::to_string(c.dChanProt));
    EXPECT_EQ(line.MaxServiceChannels(), c.maxService);
    EXPECT_EQ(line.ChannelRange(), c.range);
    EXPECT_EQ(line.UsableChannels(), c.usable);
  }
  // A protocol number is read from a block unchecked, so the lookup must take any 32-bit value.
  // Numbers past the end of the table get 30, the same as 18 in the cases above.
  EXPECT_EQ(ProtocolCapacityOf(0xFFFFFFFF), 30u);
  EXPECT_EQ(ProtocolCapacityOf(13), 23u);
}

// --- Reading and writing -------------------------------------------------------

const uint16_t kLoopbackBri = ComputeModelCode("Loopback BRI");

TEST(SelvitModel, AdapterLinesAreCompletedFromTheModelAndExtraLinesKept) {
  // The number of lines is the larger of the records in the block and the model's own count, here
  // 2: no record still gives 2 lines, and 3 records give 3, since dropping the third would lose
  // the user's data.
  struct Case {
    int lineRecords;
    size_t lines;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}};
  for (const Case& c : cases) {
    Bytes lines;
    // TEIValue numbers the records 10, 11, 12, so the checks can tell which record a line came
    // from. A line completed from the model has the default 0 instead.
    for (int i = 0; i < c.lineRecords; ++i) lines = Cat({lines, Record(CFG_LINE, Dword(key::TEIValue, 10 + i))});
    // The adapter is spelt out by hand: the model code low byte first, the id 0xFFFF, then
    // locations 1 and 2 as little-endian dwords, then the lines. The CAPI flag stands before it
    // because the default lines take their services from what has been read by then.
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Record(CFG_ADAPTER, Cat({Bytes{uint8_t(kLoopbackBri),
                                                                                         uint8_t(kLoopbackBri >> 8),
                                                                                         0xFF, 0xFF, 1, 0, 0, 0, 2, 0,
                                                                                         0, 0},
                                                                                   lines}))});
    ConfigModel model;
    model.ParseConfigBlock(block.data(), block.size());
    ASSERT_EQ(model.adapters.size(), 1u);
    const AdapterConfig& adapter = *model.adapters[0];
    EXPECT_EQ(adapter.lines.size(), c.lines) << c.lineRecords;
    for (size_t i = 0; i < adapter.lines.size(); ++i) {
      const bool fromRecord = int(i) < c.lineRecords;
      EXPECT_EQ(adapter.lines[i]->TEIValue, fromRecord ? 10 + i : 0u);
      // A line read from its record has the services the record holds; a
      // default line those of the global services.
      EXPECT_EQ(adapter.lines[i]->capi != nullptr, !fromRecord);
    }
    EXPECT_EQ(adapter.Location0, 1u);
    EXPECT_EQ(adapter.Location1, 2u);
  }
}

TEST(SelvitModel, ModemBindsThePortListAsItStandsWhenRead) {
  // ModemID is the position of a port in the port list, counted from 1; 0 means no port.
  auto modemLine = [](uint32_t modemId) {
    return Record(CFG_LINE, Container(CFG_COMPORT, {Dword(key::AcceptCalls, 2), Dword(key::ModemID, modemId)}));
  };
  auto adapter = [&](uint32_t modemId) {
    // Two line records fill both lines of the model, so no default line is added and the first
    // line written is one that has the modem.
    return AdapterRec(kLoopbackBri, 0, 0, {modemLine(modemId), modemLine(modemId)});
  };
  const Bytes port = Container(CFG_COMPORT, {Str(key::Name, "COM3"), Dword(key::Port, 3)});
  struct Case {
    const char* what;
    Bytes block;
    uint32_t written;
  } cases[] = {
      {"modem before any port", Cat({adapter(1), port}), 0},
      {"port before the modem", Cat({port, adapter(1)}), 1},
      {"ModemID past the list", Cat({port, adapter(2)}), 0},
      {"ModemID 0", Cat({port, adapter(0)}), 0},
  };
  for (const Case& c : cases) {
    // The number written is worked out again from the port the modem was bound to, not copied from
    // the input. A modem read before its port therefore writes 0, even though the port is in the
    // list by the time of writing. The modem itself and its AcceptCalls stay.
    const Bytes out = RoundTrip(c.block);
    const ConfigRecord line = Nth(AdapterChildren(Nth(SpanOf(out), CFG_ADAPTER)), CFG_LINE);
    const ConfigRecord modem = Nth(line.Payload(), CFG_COMPORT);
    ASSERT_TRUE(modem) << c.what;
    EXPECT_EQ(DwordOf(modem.Payload(), key::ModemID), c.written) << c.what;
    EXPECT_EQ(DwordOf(modem.Payload(), key::AcceptCalls), 2u) << c.what;
  }

  // A port removed from the list leaves its modem unbound.
  ConfigModel model;
  const Bytes block = Cat({port, adapter(1)});
  model.ParseConfigBlock(block.data(), block.size());
  // The list owns the ports and a modem holds only a weak reference, so clearing the list ends the
  // binding by itself. The modem must then write 0 and not the position 1 it was read with.
  model.ports.clear();
  const Bytes out = Serialize(model);
  const ConfigRecord line = Nth(AdapterChildren(Nth(SpanOf(out), CFG_ADAPTER)), CFG_LINE);
  EXPECT_EQ(DwordOf(Nth(line.Payload(), CFG_COMPORT).Payload(), key::ModemID), 0u);
}

TEST(SelvitModel, RecordsComeOutInTheToolsOrder) {
  // The input is in nearly the reverse of the tool's order at each level: the adapter before the
  // ports and services, a line before the adapter's own key, V110Timeout before LineType, Port
  // before Name.
  const Bytes block = Cat({AdapterRec(kLoopbackBri, 0, 0, {Record(CFG_LINE, Cat({Dword(key::V110Timeout, 3),
                                                                                  Dword(key::LineType, 1)})),
                                                           Dword(key::BusMaster, 0)}),
                           Container(CFG_COMPORT, {Dword(key::Port, 4), Str(key::Name, "P")}),
                           Dword(CFG_RAS_SERVICE, 1), Dword(CFG_CAPI_SERVICE, 1)});
  const Bytes out = RoundTrip(block);
  EXPECT_EQ(Tags(SpanOf(out)), (std::vector<uint16_t>{CFG_CAPI_SERVICE, CFG_RAS_SERVICE, CFG_COMPORT, CFG_ADAPTER}));
  const ConfigRecord adapter = Nth(SpanOf(out), CFG_ADAPTER);
  // All seven adapter keys are written although the block held only BusMaster, because the writer
  // puts out each field of the model, defaults included. The two lines follow them.
  EXPECT_EQ(Tags(AdapterChildren(adapter)),
            (std::vector<uint16_t>{30, 31, 32, 33, 34, 35, 36, CFG_LINE, CFG_LINE}));
  EXPECT_EQ(Tags(Nth(SpanOf(out), CFG_COMPORT).Payload()), (std::vector<uint16_t>{key::Name, key::Port}));
  // The order is fixed and not numeric: 76 comes between 68 and 69, and 111 before 110. A new line
  // key needs its place in this list as well as in the writer.
  const std::vector<uint16_t> lineOrder{60, 61, 62, 63, 64, 65, 66, 67, 68, 76, 69, 81, 87, 88, 89, 90, 91, 83,
                                        84, 70, 71, 72, 73, 74, 113, 77, 78, 79, 80, 86, 42, 43, 41, 85, 92, 93,
                                        94, 95, 98, 99, 96, 97, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
                                        111, 110};
  EXPECT_EQ(Tags(Nth(AdapterChildren(adapter), CFG_LINE, 0).Payload()), lineOrder);
  // The second line was added with defaults; the global services came
  // after the adapter in the block, so the line got none.
  EXPECT_EQ(Tags(Nth(AdapterChildren(adapter), CFG_LINE, 1).Payload()), lineOrder);
  // Reordering must not lose values: 3 was read from the first record of the line, while the
  // default is 10.
  EXPECT_EQ(DwordOf(Nth(AdapterChildren(adapter), CFG_LINE, 0).Payload(), key::V110Timeout), 3u);
}

TEST(SelvitModel, NewSipLineGetsNoRasService) {
  ConfigModel model;
  model.capiService = std::make_unique<GlobalCapiService>();
  model.rasService = std::make_unique<GlobalRasService>();
  struct Case {
    const char* model;
    bool ras;
  } cases[] = {{"Velmora SIP Adapter", false}, {"Loopback BRI", true}, {"Velmora Karst 1", true}};
  for (const Case& c : cases) {
    const LineConfig line(RowNamed(c.model), model);
    EXPECT_NE(line.capi, nullptr) << c.model;
    EXPECT_EQ(line.ras != nullptr, c.ras) << c.model;
  }
  // Without global services there is nothing to take over, and the line has neither service. An
  // absent service is a null pointer, not an object with empty fields.
  ConfigModel bare;
  const LineConfig line(RowNamed("Loopback BRI"), bare);
  EXPECT_EQ(line.capi, nullptr);
  EXPECT_EQ(line.ras, nullptr);
}

// A block with something of every kind the tool does not understand, in
// places a tool that dropped or reordered them would show.
Bytes UnknownRecordsFixture() {
  // The reader builds no AdapterConfig for these three models. Their records, children included,
  // stay whole among the unknown ones of the block.
  const uint16_t dummy = ComputeModelCode(morvane::kModelNameDummy);
  const uint16_t dummyII = ComputeModelCode(morvane::kModelNameDummyII);
  const uint16_t dsp = ComputeModelCode(morvane::kModelNameDspBoard);
  // Mixes keys without a field (82, 112, 250 and the default calling number), a repeated key, a
  // second CAPI service and an MSN list with a gap. Inside the services stand an unknown key, 45,
  // and a repeated AcceptCalls, so that keeping leftovers is tested one level further down too.
  const Bytes line0 = Record(
      CFG_LINE, Cat({Dword(key::LineType, 1), Str(key::DefaultCallingNumber, "0301234"), Dword(82, 7),
                     Str(112, "x"), Dword(key::LineType, 0) /* a later duplicate */, Dword(250, 1),
                     StrList(key::MSNMapping, {"111", "", "333"}), Str(key::SIPRegistrarPswd, "geheim"),
                     Container(CFG_CAPI_SERVICE, {Dword(key::Channels, 2), Dword(45, 9), Str(key::AcceptLow, "1")}),
                     Container(CFG_CAPI_SERVICE, {Dword(key::Channels, 1)}) /* a second service */,
                     Container(CFG_RAS_SERVICE, {Dword(key::AcceptCalls, 1), Dword(key::AcceptCalls, 2)})}));
  // NTMode has two payload bytes where a dword needs four, so it cannot be read as a value but is
  // still a well-formed record to be kept.
  const Bytes line1 = Record(CFG_LINE, Cat({Dword(key::DChanProt, 9), Record(key::NTMode, Bytes{1, 0}) /* short */}));
  return Cat({
      Dword(CFG_GLOBAL, 1),
      AdapterRec(dummy, 5, 6, {Record(CFG_LINE, {})}),
      Dword(CFG_CAPI_SERVICE, 1),
      Dword(CFG_RAS_SERVICE, 0),  // a flag that is off
      Container(CFG_COMPORT, {Str(key::Name, "COM7"), Dword(key::Port, 7), Dword(57, 1)}),
      AdapterRec(kLoopbackBri, 1, 2, {Dword(key::Latency, 4), Dword(37, 3), line0, line1, Dword(key::Latency, 16)}),
      Record(99, {1, 2, 3, 4, 5}),
      AdapterRec(dummyII, 0, 0, {}),
      AdapterRec(dsp, 0, 0, {Dword(key::BootTimeout, 9)}),
      Record(0, {}),
  });
}

TEST(SelvitModel, RoundTripKeepsEveryRecordItDoesNotUnderstand) {
  const Bytes fixture = UnknownRecordsFixture();
  // The fixture has to be well formed first; otherwise a lost record could be put down to the
  // input and not to the tool.
  ASSERT_TRUE(morvane::ValidateConfigBlock(fixture.data(), fixture.size()));
  const Bytes out = RoundTrip(fixture);
  ExpectRecordsKept(fixture, out);
  EXPECT_TRUE(morvane::ValidateConfigBlock(out.data(), out.size()));
  // Serializing the parse of a serialized block changes nothing.
  EXPECT_EQ(RoundTrip(out), out);

  // The kept records follow the known ones of their container, in order.
  const std::vector<uint16_t> top = Tags(SpanOf(out));
  // The CAPI flag, the port and the Loopback adapter come first. Then come the rest in the order
  // of the fixture: the global record, the first dummy adapter, the RAS flag that is off, 99, the
  // other two adapters and 0.
  EXPECT_EQ(top, (std::vector<uint16_t>{CFG_CAPI_SERVICE, CFG_COMPORT, CFG_ADAPTER, CFG_GLOBAL, CFG_ADAPTER,
                                        CFG_RAS_SERVICE, 99, CFG_ADAPTER, CFG_ADAPTER, 0}));
  // This is the Loopback adapter, although a dummy adapter stood before it in the fixture: the
  // known adapters are written ahead of the kept ones.
  const ConfigRecord adapter = Nth(SpanOf(out), CFG_ADAPTER);
  const std::vector<uint16_t> adapterTags = Tags(AdapterChildren(adapter));
  // 37 is the unknown key, and 35 the second Latency record, the one with 16. The first, with 4,
  // went into the field and is written among the known keys.
  EXPECT_EQ(std::vector<uint16_t>(adapterTags.end() - 2, adapterTags.end()), (std::vector<uint16_t>{37, 35}));
  const ConfigRecord line0 = Nth(AdapterChildren(adapter), CFG_LINE);
  const std::vector<uint16_t> lineTags = Tags(line0.Payload());
  // The RAS service is the last known record of the line. The six after it are the leftovers in
  // fixture order, with the second LineType between 112 and 250 and the second CAPI service at the
  // end.
  EXPECT_EQ(std::vector<uint16_t>(lineTags.end() - 7, lineTags.end()),
            (std::vector<uint16_t>{CFG_RAS_SERVICE, key::DefaultCallingNumber, 82, 112, key::LineType, 250,
                                   CFG_CAPI_SERVICE}));
  // The first record of a key counts, as for the driver; the later ones
  // follow it.
  EXPECT_EQ(DwordOf(line0.Payload(), key::LineType), 1u);
  EXPECT_EQ(DwordOf(AdapterChildren(adapter), key::Latency), 4u);

  ConfigModel model;
  model.ParseConfigBlock(fixture.data(), fixture.size());
  // Only the Loopback adapter becomes an object; the other three adapter records must not count
  // here.
  ASSERT_EQ(model.adapters.size(), 1u);
  const LineConfig& line = *model.adapters[0]->lines[0];
  EXPECT_EQ(line.MSNMapping, (std::vector<std::string>{"111", "", "333"}));  // positions kept for AcceptMSNs
  EXPECT_EQ(line.capi->Channels, 2u);
  EXPECT_EQ(line.capi->AcceptLow, "1");
  EXPECT_EQ(line.ras->AcceptCalls, 1u);
  EXPECT_EQ(line.SIPRegistrarPswd, "geheim");
  EXPECT_EQ(model.adapters[0]->lines[1]->NTMode, 0u);  // unreadable: the default, the record kept
  EXPECT_NE(model.capiService, nullptr);
  EXPECT_EQ(model.rasService, nullptr);
}

// Every kind of record the tool reads comes back as it went in, when it was
// written in the tool's own shape.
TEST(SelvitModel, EveryRecordKindSurvivesTheRoundTrip) {
  ConfigModel model;
  model.capiService = std::make_unique<GlobalCapiService>();
  model.rasService = std::make_unique<GlobalRasService>();
  auto port = std::make_shared<VirtualComPort>();
  port->Name = "Modem \xE4";  // 8-bit text, kept as bytes
  port->Port = 12;
  // An unnamed port takes the first place, so the named one is second and its modem has to write
  // 2. With a single port, a writer that put out 1 for any bound modem would pass unnoticed.
  model.ports.push_back(std::make_shared<VirtualComPort>());
  model.ports.push_back(port);
  auto adapter = std::make_unique<AdapterConfig>(RowNamed("Velmora Grauk 2"), model);
  adapter->AdapterID = 3;
  adapter->Location0 = 0x100;
  adapter->LEDStartup = 1;
  // The reference stays valid when the adapter is moved into the model further down: the move
  // hands over the pointer, and the adapter and its lines stay where they are in memory.
  LineConfig& line = *adapter->lines[1];
  line.DChanProt = 13;
  line.SPID = "01234";
  // An empty entry in the middle and a text of 255 bytes, the longest the writer accepts.
  line.MSNMapping = {"1", "", std::string(255, '9')};
  line.SIPCodecs = {8};
  line.SIPProxyPswd = "pw";
  // The global RAS service is still on, so this shows that a line read from its own record is not
  // given the global services again: what the user removed stays removed.
  line.ras.reset();
  line.capi->AcceptHigh = "99";
  auto modem = std::make_unique<LineModem>(&line);
  modem->port = port;
  modem->AcceptMSNs = 2;
  line.modems.push_back(std::move(modem));
  // A modem without a port must come back as well, written with ModemID 0 and read as unbound, and
  // must not take the first port.
  line.modems.push_back(std::make_unique<LineModem>(&line));
  model.adapters.push_back(std::move(adapter));
  model.adapters.push_back(std::make_unique<AdapterConfig>(RowNamed("Velmora SIP Adapter"), model));

  const Bytes block = Serialize(model);
  const Bytes again = RoundTrip(block);
  // The block was written by the tool, so here the very first round trip has to give the same
  // bytes, without the reordering a foreign block may go through.
  EXPECT_EQ(again, block);
  ConfigModel back;
  back.ParseConfigBlock(block.data(), block.size());
  ASSERT_EQ(back.adapters.size(), 2u);
  const LineConfig& read = *back.adapters[0]->lines[1];
  EXPECT_EQ(read.SPID, "01234");
  EXPECT_EQ(read.MSNMapping, line.MSNMapping);
  ASSERT_EQ(read.modems.size(), 2u);
  // Compares the objects and not just the names: the modem has to refer to the very port held in
  // the list of the model read back.
  EXPECT_EQ(read.modems[0]->port.lock(), back.ports[1]);
  EXPECT_EQ(read.modems[1]->port.lock(), nullptr);
  EXPECT_EQ(back.ports[1]->Name, "Modem \xE4");
  EXPECT_EQ(back.adapters[0]->AdapterID, 3u);
  EXPECT_EQ(back.adapters[1]->lines[0]->ras, nullptr);
}

TEST(SelvitModel, LongFormTextsAreReadAsTheDriverReadsThem) {
  // A first byte of 0xFF announces the long form: the length follows as two bytes, low byte first,
  // so 3, 0 means the three bytes "abc".
  Bytes longForm{0xFF, 3, 0, 'a', 'b', 'c'};
  const Bytes block = AdapterRec(kLoopbackBri, 0, 0, {Record(CFG_LINE, Record(key::DDILow, longForm))});
  ConfigModel model;
  model.ParseConfigBlock(block.data(), block.size());
  ASSERT_EQ(model.adapters.size(), 1u);
  EXPECT_EQ(model.adapters[0]->lines[0]->DDILow, "abc");
  const Bytes out = Serialize(model);
  // Only the text is compared and not the bytes of the record, because the tool need not write the
  // form it read.
  EXPECT_EQ(StringOf(Nth(AdapterChildren(Nth(SpanOf(out), CFG_ADAPTER)), CFG_LINE).Payload(), key::DDILow), "abc");
}

// --- Hostile blocks --------------------------------------------------------------

TEST(SelvitModel, HostileBlocksNeverBreakTheModel) {
  const Bytes port = Container(CFG_COMPORT, {Str(key::Name, "A"), Dword(key::Port, 1)});
  auto lineWith = [](const Bytes& children) { return AdapterRec(kLoopbackBri, 0, 0, {Record(CFG_LINE, children)}); };
  Bytes elevenMsns;
  {
    std::vector<std::string> msns;
    for (int i = 0; i < 11; ++i) msns.push_back(std::to_string(100 + i));
    elevenMsns = lineWith(StrList(key::MSNMapping, msns));
  }
  Bytes pastLine = lineWith(Cat({Dword(key::TEIValue, 4), Dword(key::LineType, 1)}));
  // The index is the adapter header (16), the line's record header (4), the whole TEIValue record
  // (8) and 2 more to reach the low byte of LineType's length. Raising it from 8 to 40 makes the
  // record run past its line, although the line and the adapter still have correct lengths.
  pastLine[16 + 4 + 8 + 2] = 40;  // LineType runs past its line
  // ports and adapters are the counts expected after reading. Where a length is broken the reader
  // cannot find the next record, so of two ports around a bad record only the first is read. A
  // null check means that the counts say enough.
  struct Case {
    const char* what;
    Bytes block;
    size_t ports, adapters;
    std::function<void(const ConfigModel&)> check;
  } cases[] = {
      {"empty", {}, 0, 0, nullptr},
      {"length below 4 ends the level", Cat({port, Bytes{99, 0, 2, 0}, port}), 1, 0, nullptr},
      {"length 0", Cat({port, Bytes{13, 0, 0, 0}, port}), 1, 0, nullptr},
      {"record past the block", Cat({port, Bytes{13, 0, 200, 0, 1, 2}}), 1, 0, nullptr},
      {"header cut", Bytes{13, 0}, 0, 0, nullptr},
      {"record past its line", pastLine, 0, 1,
       [](const ConfigModel& m) {
         // What stood before the broken record is kept, and LineType stays at its default because
         // reading of this line stopped there.
         EXPECT_EQ(m.adapters[0]->lines[0]->TEIValue, 4u);
         EXPECT_EQ(m.adapters[0]->lines[0]->LineType, 0u);
       }},
      {"string count past the record", lineWith(Record(key::DDILow, Bytes{10, 'x'})), 0, 1,
       [](const ConfigModel& m) {
         // A count of 10 with one byte behind it is refused as a whole and not cut to fit. The
         // field keeps its default, and the raw record goes to the unknown ones, so that writing
         // does not lose it.
         EXPECT_EQ(m.adapters[0]->lines[0]->DDILow, "");
         EXPECT_EQ(m.adapters[0]->lines[0]->unknown.size(), 1u);
       }},
      {"list count past the record", lineWith(Record(key::MSNMapping, Bytes{3, 1, '1', 5, '2'})), 0, 1,
       [](const ConfigModel& m) { EXPECT_TRUE(m.adapters[0]->lines[0]->MSNMapping.empty()); }},
      {"byte list past the record", lineWith(Record(key::SIPCodecs, Bytes{9, 1, 2})), 0, 1,
       [](const ConfigModel& m) { EXPECT_EQ(m.adapters[0]->lines[0]->SIPCodecs.size(), 9u); }},
      {"eleven MSNs", elevenMsns, 0, 1,
       [](const ConfigModel& m) {
         // The reader sets no limit of ten entries: 100 to 110 are all kept, the last at index 10.
         ASSERT_EQ(m.adapters[0]->lines[0]->MSNMapping.size(), 11u);
         EXPECT_EQ(m.adapters[0]->lines[0]->MSNMapping[10], "110");
       }},
      {"DChanProt 0xFFFFFFFF", lineWith(Dword(key::DChanProt, 0xFFFFFFFF)), 0, 1,
       [](const ConfigModel& m) {
         EXPECT_EQ(m.adapters[0]->lines[0]->DChanProt, 0xFFFFFFFFu);
         // The odd protocol number is kept as read, and the capacity still comes out as the two
         // channels of the basic-rate model.
         EXPECT_EQ(m.adapters[0]->lines[0]->UsableChannels(), 2u);
       }},
      {"duplicate keys", lineWith(Cat({Dword(key::HighZ, 2), Dword(key::HighZ, 1), Dword(key::HighZ, 0)})), 0, 1,
       [](const ConfigModel& m) {
         // The first record of a key wins, so 2 is the value; the records with 1 and 0 are both
         // kept as unknown.
         EXPECT_EQ(m.adapters[0]->lines[0]->HighZ, 2u);
         EXPECT_EQ(m.adapters[0]->lines[0]->unknown.size(), 2u);
       }},
      {"adapter shorter than its header", Cat({port, Record(CFG_ADAPTER, Bytes{1, 2, 3})}), 1, 0, nullptr},
      {"adapter of no known model", AdapterRec(0x0000, 0, 0, {}), 0, 0,
       [](const ConfigModel& m) { EXPECT_EQ(m.unknown.size(), 1u); }},
      {"dword cut short", Cat({Record(CFG_CAPI_SERVICE, Bytes{1, 0})}), 0, 0,
       [](const ConfigModel& m) { EXPECT_EQ(m.capiService, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigModel model;
    model.ParseConfigBlock(c.block.data(), c.block.size());
    EXPECT_EQ(model.ports.size(), c.ports);
    EXPECT_EQ(model.adapters.size(), c.adapters);
    if (c.check) c.check(model);
    // Whatever was read, broken input included, must leave a model that can be written.
    const Bytes out = Serialize(model);
    // Records can only be compared when the input was well formed. In a broken block the part
    // behind the damage is out of reach, so nothing is claimed about it beyond the expected counts
    // and the stability checked below.
    if (morvane::ValidateConfigBlock(c.block.data(), c.block.size())) {
      EXPECT_TRUE(morvane::ValidateConfigBlock(out.data(), out.size()));
      ExpectRecordsKept(c.block, out);
    }
    EXPECT_EQ(RoundTrip(out), out);
  }
}

// --- Limits ------------------------------------------------------------------------

TEST(SelvitModel, ABlockBeyondItsLimitOrATextBeyondItsLengthByteIsRefused) {
  // Texts and lists have one count byte, so 255 is the last value that fits and 256 the first
  // refused. The key in the error names the offending field and is 0 when the block as a whole is
  // too large.
  struct Case {
    const char* what;
    std::function<void(ConfigModel&)> build;
    SerializeError::Kind kind;
    uint16_t key;
  } cases[] = {
      {"255-byte text", [](ConfigModel& m) { m.adapters[0]->lines[0]->SIPRegistrarPswd = std::string(255, 'p'); },
       SerializeError::kNone, 0},
      {"256-byte text", [](ConfigModel& m) { m.adapters[0]->lines[0]->SIPRegistrarPswd = std::string(256, 'p'); },
       SerializeError::kTextTooLong, key::SIPRegistrarPswd},
      {"256-byte MSN", [](ConfigModel& m) { m.adapters[0]->lines[0]->MSNMapping = {"1", std::string(256, '1')}; },
       SerializeError::kTextTooLong, key::MSNMapping},
      {"256 MSNs", [](ConfigModel& m) { m.adapters[0]->lines[0]->MSNMapping.assign(256, "1"); },
       SerializeError::kListTooLong, key::MSNMapping},
      {"256 codecs", [](ConfigModel& m) { m.adapters[0]->lines[0]->SIPCodecs.assign(256, 1); },
       SerializeError::kListTooLong, key::SIPCodecs},
      {"port name of 300 bytes",
       [](ConfigModel& m) {
         m.ports.push_back(std::make_shared<VirtualComPort>());
         m.ports[0]->Name = std::string(300, 'n');
       },
       SerializeError::kTextTooLong, key::Name},
      {"more than 32 KB",
       [](ConfigModel& m) {
         // Twelve adapters of eight lines make 96 lines, each written with its full set of keys,
         // which is more than a block can hold.
         for (int i = 0; i < 12; ++i) m.adapters.push_back(std::make_unique<AdapterConfig>(RowNamed("Velmora Lisk 8"), m));
       },
       SerializeError::kTooLarge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigModel model;
    model.adapters.push_back(std::make_unique<AdapterConfig>(RowNamed("Loopback BRI"), model));
    c.build(model);
    // Starts with bytes in it to show that a refusal empties the output, so that a caller who
    // ignores the result cannot go on with old or half-written data.
    Bytes out{1, 2, 3};
    SerializeError error;
    EXPECT_EQ(model.SerializeConfigBlock(&out, &error), c.kind == SerializeError::kNone);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.key, c.key);
    if (c.kind != SerializeError::kNone) {
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_TRUE(morvane::ValidateConfigBlock(out.data(), out.size()));
    }
  }
  // The largest model that fits is written whole.
  ConfigModel model;
  Bytes out;
  // Adds adapters until one is refused, so the test finds the limit by itself and keeps working
  // when a line gains keys. Each block accepted on the way must stay within kConfigBlockSize.
  while (true) {
    model.adapters.push_back(std::make_unique<AdapterConfig>(RowNamed("Velmora Lisk 8"), model));
    SerializeError error;
    if (!model.SerializeConfigBlock(&out, &error)) break;
    ASSERT_LE(out.size(), kConfigBlockSize);
  }
  // Takes out the adapter that went over the limit. The block has to be written again because the
  // refused call has emptied out. The error argument is optional, as the next call shows.
  model.adapters.pop_back();
  ASSERT_TRUE(model.SerializeConfigBlock(&out));
  EXPECT_TRUE(morvane::ValidateConfigBlock(out.data(), out.size()));
}

// --- Files ---------------------------------------------------------------------------

void WriteBytes(const std::string& path, const Bytes& bytes) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // complete before a test loads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted to make them comparable
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SelvitFiles, LoadingTakesOnlyAWholeBlock) {
  const std::string dir = morvane::testing_support::ScratchDir();
  const Bytes good = UnknownRecordsFixture();
  const Bytes empty;
  // The fixture ends with an empty record of four bytes, just its header. Cutting three leaves a
  // single stray byte, so a loader that accepted everything up to the last whole record would miss
  // the damage.
  Bytes truncated(good.begin(), good.end() - 3);
  // The big record's length still fits its 16-bit field, and the resize then cuts it at 40 KB. The
  // file is thus both broken and too large, and the expected status shows that the size is judged
  // first.
  Bytes big = Cat({good, Record(99, Bytes(0xFFF0, 0))});
  big.resize(40 * 1024);
  struct Case {
    const char* name;
    const Bytes* content;  // null: no file
    FileStatus status;
  } cases[] = {
      {"missing", nullptr, FileStatus::kCannotOpen},
      {"empty", &empty, FileStatus::kEmpty},
      {"truncated", &truncated, FileStatus::kBroken},
      {"40k", &big, FileStatus::kTooLarge},
      {"good", &good, FileStatus::kOk},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    if (c.content) WriteBytes(path, *c.content);
    ConfigModel model;
    model.capiService = std::make_unique<GlobalCapiService>();  // what a load replaces
    EXPECT_EQ(LoadConfigFile(path, &model), c.status) << c.name;
    // A failed load must leave the model empty, not with its earlier content: the CAPI service set
    // above has to be gone in every case but the good one, where the file's own content takes its
    // place.
    EXPECT_EQ(model.Empty(), c.status != FileStatus::kOk) << c.name;
    EXPECT_EQ(model.modified, c.status == FileStatus::kOk) << c.name;
  }
  ConfigModel model;
  EXPECT_EQ(LoadConfigFile(dir, &model), FileStatus::kCannotOpen);  // a directory
  // Opening a FIFO for reading normally blocks until a writer turns up, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(LoadConfigFile(dir + "/fifo", &model), FileStatus::kCannotOpen);  // not waited for
}

TEST(SelvitFiles, SavingReplacesTheFileWholeOrLeavesItAlone) {
  const std::string dir = morvane::testing_support::ScratchDir();
  ConfigModel model;
  const Bytes fixture = UnknownRecordsFixture();
  model.ParseConfigBlock(fixture.data(), fixture.size());
  const std::string target = dir + "/a.cfg";
  // Gives the target old content, so that the save has to replace a file and not merely create
  // one.
  WriteBytes(target, Bytes{1, 2, 3});
  ASSERT_EQ(SaveConfigFile(target, model), FileStatus::kOk);
  EXPECT_EQ(ReadBytes(target), RoundTrip(fixture));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // it may hold passwords

  // A model that cannot be written leaves the old file as it was.
  const Bytes before = ReadBytes(target);
  // 400 bytes do not fit the length byte, so writing the block fails, and this must come to light
  // before the target is touched.
  model.adapters[0]->lines[0]->SIPProxyPswd = std::string(400, 's');
  SerializeError error;
  EXPECT_EQ(SaveConfigFile(target, model, &error), FileStatus::kNotSerializable);
  EXPECT_EQ(error.kind, SerializeError::kTextTooLong);
  EXPECT_EQ(ReadBytes(target), before);

  // The model can be written again, so the next two failures come from the path alone: first a
  // parent directory that does not exist, then a directory that already has the target's name.
  model.adapters[0]->lines[0]->SIPProxyPswd.clear();
  EXPECT_EQ(SaveConfigFile(dir + "/missing/b.cfg", model), FileStatus::kCannotOpen);
  fs::create_directory(dir + "/c.cfg");
  EXPECT_EQ(SaveConfigFile(dir + "/c.cfg", model), FileStatus::kWriteError);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"a.cfg", "c.cfg"}));  // no temporary file stays
}

// --- The driver reads what the tool writes ----------------------------------------

class SelvitDriverReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The heap is made first and freed last, with the trace ring set up and freed inside its
    // lifetime. Keep the mirrored order when adding to either method.
    morvane::CreateLocalHeap(3);
    morvane::TraceRing::Init();
    morvane::SetDebugPrint(false);
  }
  void TearDown() override {
    morvane::TraceRing::Free();
    morvane::FreeLocalHeap();
    // The debug print switch is global to the process, so it is turned on again for the tests that
    // run after this one.
    morvane::SetDebugPrint(true);
  }
};

std::string Text(const morvane::XString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// Puts a value in each field the driver is asked for later. TEIValue (5 + n) and the password
// ("pw" + n) differ from line to line, so a reader that mixed up two lines would be caught.
void Fill(LineConfig& line, uint32_t dChanProt, uint32_t n) {
  line.LineType = 1, line.TEIValue = 5 + n, line.Layer2State = 2, line.NT2Mode = 1, line.AutoReject = 3;
  line.NumberType = 2, line.DChanProt = dChanProt, line.AudioCode = 2, line.NTMode = 2, line.ToneSequence = 1;
  line.HighZ = 1, line.ECTType = 2, line.ProgressMode = 1, line.RejectPDUs = 0, line.AppendQSIGNames = 1;
  line.FilterNumbers = 0, line.TransparentDchan = 0, line.Presentation = 3, line.ChanInfo = 1, line.ScaledPRI = 1;
  line.LowB = 2, line.CountB = 7, line.Framing = 2, line.Coding = 2, line.V110Timeout = 4, line.CRLength = 2;
  line.BChanIE = 2, line.PABXType = 3, line.QSIGStandard = 4, line.SPIDMode = 2;
  line.DDILow = "100", line.DDIHigh = "199", line.SPID = "0123", line.MSNMapping = {"111", "", "333"};
  line.SIPRegistrarPswd = "pw" + std::to_string(n);
  // The services are made here because the model in this test has no global ones, so a new line
  // starts with none. Each service is given the address of its line, which must not move
  // afterwards.
  line.capi = std::make_unique<LineCapiService>(&line);
  line.capi->Channels = 5, line.capi->AcceptCalls = 2, line.capi->AcceptMSNs = 5;
  line.capi->AcceptLow = "10", line.capi->AcceptHigh = "19";
  line.ras = std::make_unique<LineRasService>(&line);
  line.ras->AcceptCalls = 1, line.ras->AcceptLow = "20";
}

TEST_F(SelvitDriverReader, EveryModelRowWritesABlockTheDriverReadsAsWritten) {
  for (size_t index = 0; index < morvane::kAdapterModelCount; ++index) {
    const AdapterModel& row = *morvane::AdapterModelAt(index);
    // Two protocols are needed because some keys are read under only one of them: CRLength,
    // BChanIE and PABXType on QSIG lines, SPID on the SPID protocols. One pass could not cover
    // both.
    for (uint32_t dChanProt : {9u /* QSIG */, 13u /* with SPID */}) {
      SCOPED_TRACE(std::string(row.name) + " DChanProt " + std::to_string(dChanProt));
      ConfigModel model;
      auto adapter = std::make_unique<AdapterConfig>(row, model);
      adapter->SerialPort = 3, adapter->TraceProtData = 1, adapter->LEDStartup = 1, adapter->BootTimeout = 77;
      adapter->MasterMode = 1, adapter->Latency = 8, adapter->BusMaster = 0, adapter->Location0 = 0x10;
      for (uint32_t n = 0; n < adapter->lines.size(); ++n) Fill(*adapter->lines[n], dChanProt, n);
      model.adapters.push_back(std::move(adapter));
      Bytes block = Serialize(model);
      ASSERT_TRUE(morvane::ValidateConfigBlock(block.data(), block.size()));

      const ConfigRecord record = Nth(SpanOf(block), CFG_ADAPTER);
      // The cast is allowed because block itself is not const; only the record's view of it is.
      const morvane::AdapterRecord header = morvane::AdapterRecord::From(const_cast<uint8_t*>(record.data), record.length);
      ASSERT_TRUE(header);
      EXPECT_EQ(header.GetModelCode(), morvane::CodeOf(row));
      EXPECT_EQ(header.GetLocation0(), 0x10u);
      const morvane::AdapterContext context = morvane::MakeAdapterContext(header, nullptr);
      // Pairs of key and expected value, matching the fields set above: key 33 holds the
      // BootTimeout of 77, key 35 the Latency of 8 and key 36 the BusMaster of 0.
      const uint32_t adapterKeys[][2] = {{30, 3}, {31, 1}, {32, 1}, {33, 77}, {34, 1}, {35, 8}, {36, 0}};
      for (const auto& k : adapterKeys) {
        // Prefilled with a value no key has, so that the written 0 of key 36 cannot be mistaken
        // for a variable that was never set.
        uint32_t value = 0xFFFF;
        EXPECT_TRUE(morvane::FindConfigValueIn(context, uint16_t(k[0]), &value));
        EXPECT_EQ(value, k[1]) << "adapter key " << k[0];
      }
      // Goes by the line count of the model row and not by what the tool wrote, so a line missing
      // from the block fails the assertion on lineRecord below.
      for (uint32_t n = 0; n < row.lines; ++n) {
        morvane::LineOptions o;
        morvane::ReadLineOptions(context, n, row.channels, false, &o);
        ASSERT_TRUE(o.lineRecord) << "line " << n;
        EXPECT_EQ(o.LineType, 1u);
        EXPECT_EQ(o.TEIValue, 5 + n);
        EXPECT_EQ(o.Layer2State, 2u);
        EXPECT_EQ(o.NT2Mode, 1u);
        EXPECT_EQ(o.AutoReject, 3u);
        EXPECT_EQ(o.NumberType, 2u);
        EXPECT_EQ(o.DChanProt, dChanProt);
        EXPECT_EQ(o.AudioCode, 2u);
        // The reader takes NTMode as written; the line object forces it to 0
        // on a model whose driver row lacks the network-side flag.
        EXPECT_EQ(o.NTMode, 2u);
        EXPECT_EQ(o.HighZ, 1u);
        EXPECT_EQ(o.ScaledPRI, 1u);
        EXPECT_EQ(o.LowB, 2u);
        EXPECT_EQ(o.CountB, 7u);
        EXPECT_EQ(o.Framing, 2u);
        EXPECT_EQ(o.Coding, 2u);
        EXPECT_EQ(o.ToneSequence, 1u);
        EXPECT_EQ(o.QSIGStandard, 4u);
        EXPECT_EQ(o.ECTType, 2u);
        EXPECT_EQ(o.Presentation, 3u);
        EXPECT_EQ(o.SPIDMode, 2u);
        EXPECT_EQ(o.ProgressMode, 1u);
        EXPECT_EQ(o.RejectPDUs, 0u);  // the driver's own default is 1: the written 0 wins
        EXPECT_EQ(o.AppendQSIGNames, 1u);
        EXPECT_EQ(o.FilterNumbers, 0u);
        EXPECT_EQ(o.TransparentDchan, 0u);
        EXPECT_EQ(o.V110Timeout, 4u);
        EXPECT_EQ(Text(o.DDILow), "100");
        EXPECT_EQ(Text(o.DDIHigh), "199");
        EXPECT_EQ(Text(o.MSNMapping[0]), "111");
        // The empty entry keeps its place; if it were dropped, "333" would move up to index 1.
        EXPECT_EQ(Text(o.MSNMapping[1]), "");
        EXPECT_EQ(Text(o.MSNMapping[2]), "333");
        const bool primary = row.channels >= 3;  // the driver's defaults go by channel count
        if (dChanProt == 9) {
          EXPECT_EQ(o.ChanInfo, 0u);  // the driver forces it on QSIG lines
          EXPECT_EQ(o.CRLength, 2u);
          EXPECT_EQ(o.BChanIE, 2u);
          EXPECT_EQ(o.PABXType, 3u);
          EXPECT_EQ(Text(o.SPID), "");  // read on the SPID protocols only
        } else {
          EXPECT_EQ(o.ChanInfo, 1u);
          // Read on QSIG lines only: the driver keeps its defaults.
          EXPECT_EQ(o.CRLength, primary ? 2u : 1u);
          EXPECT_EQ(o.BChanIE, primary ? 1u : 0u);
          EXPECT_EQ(o.PABXType, 0u);
          EXPECT_EQ(Text(o.SPID), "0123");
        }
        EXPECT_TRUE(o.hasCapiService);
        EXPECT_EQ(o.capi.Channels, 5u);  // the line object clips it to CountB
        EXPECT_EQ(o.capi.AcceptCalls, 2u);
        EXPECT_EQ(o.capi.AcceptMSNs, 5u);
        EXPECT_EQ(Text(o.capi.AcceptLow), "10");
        EXPECT_EQ(Text(o.capi.AcceptHigh), "19");
        EXPECT_EQ(o.ras.AcceptCalls, 1u);
        EXPECT_EQ(Text(o.ras.AcceptLow), "20");
        morvane::XString password;
        // The password is looked up by its key in the line record itself and not taken from a
        // field of the options. The number at its end shows that the record belongs to line n.
        EXPECT_TRUE(morvane::FindConfigString(o.lineRecord, key::SIPRegistrarPswd, &password));
        EXPECT_EQ(Text(password), "pw" + std::to_string(n));
      }
    }
  }
}

}  // namespace
}  // namespace selvit
