// ctest-labels: facility dss1
// QSIG names on DSS1 calls: the SETUP of a QSIG line carries the calling
// and called name invocations built from the request's name and its party
// records (object-identifier coding for QSIGStandard 0, local values for
// 1), and the name invocations of a received message land in the number
// record's party records; elements that are cut short or malformed leave
// the parties alone and are never read past their end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morvane/signalling/faccodec.h"
#include "tests/signalling/dss1_env.h"
#include "tests/signalling/user_call_env.h"

namespace morvane::testing {
namespace {

// The Facility elements (identifier, length, contents) of a layer-3
// message with a one-octet call reference.
std::vector<Frame> FacilitiesOf(const Frame& message) {
  std::vector<Frame> out;
  size_t at = 4;
  while (at < message.size()) {
    const uint8_t id = message[at];
    if (id & 0x80) {  // single-octet element
      ++at;
      continue;
    }
    if (at + 1 >= message.size() || at + 2 + message[at + 1] > message.size()) break;
    if (id == 0x1C) out.emplace_back(message.begin() + long(at), message.begin() + long(at + 2 + message[at + 1]));
    at += 2 + message[at + 1];
  }
  return out;
}

Frame Text(const std::string& s) { return Frame(s.begin(), s.end()); }

// A party record holding a received name, as ExtractNames leaves it.
void GiveName(PartyRecord* party, const std::string& name) {
  party->uriFlag = 1;
  party->numberType = 0;  // presentation allowed, simple name
  party->hostFlag = 1;
  party->host = X(Text(name));
}

// QSIG calling name 1.3.12.9.0 / called name .1 / connected name .2 in
// object-identifier coding, with the network facility extension and the
// interpretation element of an ETSI/ISO QSIG Facility element.
Frame OidNameFacility(uint8_t which, uint8_t invokeId, const Frame& argument) {
  const Frame invoke = Concat({{0x02, 0x01, invokeId, 0x06, 0x04, 0x2B, 0x0C, 0x09, which}, argument});
  return Ie(0x1C, Concat({{0x91, 0xAA, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x00, 0x8B, 0x01, 0x00},
                          Ie(0xA1, invoke)}));
}
// The same operations as local values 0, 1, 2 (profile 0x9F), which go
// without the extension and the interpretation element.
Frame LocalNameFacility(uint8_t which, uint8_t invokeId, const Frame& argument) {
  const Frame invoke = Concat({{0x02, 0x01, invokeId, 0x02, 0x01, which}, argument});
  return Ie(0x1C, Concat({{0x9F}, Ie(0xA1, invoke)}));
}

class QsigNamesTest : public UserLineTest {
 protected:
  void SetUpLine(std::initializer_list<testing::Bytes> options) {
    OpenLine(options);
    SetInvokeIdCounter(0);
  }

  // The SETUP of an outgoing call whose request carries `name` (the CAPI
  // name struct) and the calling and called parties' names.
  Frame SetupOf(const Frame& name, const std::string& callingName, const std::string& calledName) {
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
    EXPECT_TRUE(call);
    if (!call) return {};
    ConnectRequest request;
    request.service.SetCIP(line->GetBearerVariant(), 1);
    request.numbers.numbers[NumberRecord::kCalledNumber] = X(Digits(0x80, "123"));
    request.params.name = X(name);
    if (!callingName.empty()) GiveName(&request.numbers.parties[NumberRecord::kCallingParty], callingName);
    if (!calledName.empty()) GiveName(&request.numbers.parties[NumberRecord::kCalledParty], calledName);
    request.SendTo(call.get(), plci.get());
    Settle();
    const std::vector<Frame> sent = link->Take();
    // Let the call go again without the network's help.
    AsPlci(plci.get(), [&] {
      CauseRecord cause{kCodingEtsi, 0x3490};
      CallParams params;
      params.Init();
      call->DisconnectReq(cause, params);
      params.Free();
    });
    Settle();
    for (const Frame& frame : sent) {
      if (frame.size() > 3 && frame[3] == 0x05) return frame;
    }
    ADD_FAILURE() << "no SETUP";
    return {};
  }
};

// The request's name struct {which, octet, name} gives the first element,
// the calling party's name the second (callingName), the called party's
// name the third (calledName); QSIGStandard 1 codes them as local values
// without the network facility extension.
TEST_F(QsigNamesTest, QsigSetupCarriesTheNameInvocations) {
  struct Row {
    uint32_t standard;
    std::vector<Frame> facilities;
  };
  const std::vector<Row> rows = {
      {0,
       {OidNameFacility(0, 1, Ie(0x80, Text("Bob"))), OidNameFacility(0, 2, Ie(0x80, Text("Ann"))),
        OidNameFacility(1, 3, Ie(0x80, Text("Cy")))}},
      {1,
       {LocalNameFacility(0, 1, Ie(0x80, Text("Bob"))), LocalNameFacility(0, 2, Ie(0x80, Text("Ann"))),
        LocalNameFacility(1, 3, Ie(0x80, Text("Cy")))}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.standard);
    SetUpLine({Dword(cfgkey::DChanProt, 9), Dword(cfgkey::QSIGStandard, row.standard)});
    const Frame setup = SetupOf(Concat({{0x00, 0x00}, Text("Bob")}), "Ann", "Cy");
    EXPECT_EQ(FacilitiesOf(setup), row.facilities);
  }
}

// Without a name (struct of at most one octet, party records without a
// name) a QSIG SETUP carries no Facility element; a line that is not QSIG
// never sends the names.
TEST_F(QsigNamesTest, NoNameNoFacility) {
  struct Row {
    uint32_t protocol;
    Frame name;
    std::string calling;
  };
  const std::vector<Row> rows = {
      {9, {}, ""},
      {9, {0x00}, ""},
      {0, Concat({{0x00, 0x00}, Text("Bob")}), "Ann"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol);
    SetUpLine({Dword(cfgkey::DChanProt, row.protocol)});
    const Frame setup = SetupOf(row.name, row.calling, "");
    ASSERT_FALSE(setup.empty());
    EXPECT_TRUE(FacilitiesOf(setup).empty());
  }
}

// The received name invocations, each in its own exactly sized buffer (so
// that a read past the area is caught by the sanitizer), and the party
// records they leave.
TEST_F(QsigNamesTest, ExtractNamesFillsThePartiesAndIgnoresMalformedElements) {
  SetUpLine({Dword(cfgkey::DChanProt, 9)});
  RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
  ASSERT_TRUE(call);

  struct Party {
    int index;
    uint32_t kind;
    std::string name;
    uint32_t charsetPresent;
    uint32_t charset;
  };
  struct Row {
    const char* what;
    Frame area;
    std::vector<Party> parties;  // the named parties; every other stays empty
  };
  const Frame bob = Ie(0x80, Text("Bob"));
  // The calling-name element with its component length one too long.
  Frame longComponent = OidNameFacility(0, 1, bob);
  ASSERT_EQ(longComponent[14], 0xA1);
  longComponent[15] += 1;
  // The name's own length past the component.
  Frame longName = LocalNameFacility(0, 1, bob);
  ASSERT_EQ(longName[11], 0x80);
  longName[12] = 0x20;
  // A long-form length on the name.
  const Frame longForm = LocalNameFacility(0, 1, {0x80, 0x81, 0x03, 'B', 'o', 'b'});
  const Frame cut = [&] {
    Frame f = LocalNameFacility(0, 1, bob);
    f.pop_back();  // the element says one octet more than the area holds
    return f;
  }();
  const std::vector<Row> rows = {
      {"calling name, object identifier", OidNameFacility(0, 1, bob), {{1, 0, "Bob", 0, 0}}},
      {"called name, local value", LocalNameFacility(1, 1, bob), {{0, 0, "Bob", 0, 0}}},
      {"connected name", OidNameFacility(2, 1, bob), {{3, 0, "Bob", 0, 0}}},
      {"restricted extended name with character set",
       LocalNameFacility(0, 1, Ie(0xA3, Concat({Ie(0x04, Text("Zoe")), {0x02, 0x01, 0x05}}))),
       {{1, 3, "Zoe", 1, 5}}},
      {"restricted simple name", LocalNameFacility(2, 1, Ie(0x82, Text("Al"))), {{3, 2, "Al", 0, 0}}},
      {"calling and called in two elements",
       Concat({OidNameFacility(0, 1, bob), OidNameFacility(1, 2, Ie(0x80, Text("Cy")))}),
       {{1, 0, "Bob", 0, 0}, {0, 0, "Cy", 0, 0}}},
      {"busy name is not taken", OidNameFacility(3, 1, bob), {}},
      {"callInfoRetain is not a name",
       Ie(0x1C, {0x91, 0xA1, 0x0E, 0x02, 0x01, 0x01, 0x06, 0x06, 0x04, 0x00, 0x82, 0x67, 0x01, 0x01, 0x02, 0x01, 0x2A}),
       {}},
      {"return result of the operation", Ie(0x1C, {0x9F, 0xA2, 0x03, 0x02, 0x01, 0x01}), {}},
      {"no argument", LocalNameFacility(0, 1, {}), {}},
      {"argument of another type", LocalNameFacility(0, 1, {0x99, 0x01, 0x00}), {}},
      {"component longer than its element", longComponent, {}},
      {"name longer than its component", longName, {}},
      {"long-form length", longForm, {}},
      {"element cut by the end of the message", cut, {}},
      {"hostile element, then a good one", Concat({longName, LocalNameFacility(1, 2, bob)}), {{0, 0, "Bob", 0, 0}}},
      {"identifier and length only", {0x1C, 0x05}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<uint8_t[]> area(new uint8_t[row.area.size()]);
    std::copy(row.area.begin(), row.area.end(), area.get());
    NumberRecord numbers;
    numbers.Init(0);
    call->ExtractNames(area.get(), uint16_t(row.area.size()), &numbers);
    for (int index = 0; index < NumberRecord::kPartyCount; ++index) {
      SCOPED_TRACE(index);
      const PartyRecord& party = numbers.parties[index];
      const Party* want = nullptr;
      for (const Party& p : row.parties) {
        if (p.index == index) want = &p;
      }
      if (want == nullptr) {
        EXPECT_EQ(party.uriFlag, 0u);
        EXPECT_EQ(party.numberType, 4u);
        EXPECT_TRUE(party.host.IsEmpty());
        continue;
      }
      EXPECT_EQ(party.uriFlag, 1u);
      EXPECT_EQ(party.numberType, want->kind);
      EXPECT_EQ(party.hostFlag, 1u);
      EXPECT_EQ(BytesOf(party.host), Text(want->name));
      EXPECT_EQ(party.filled, want->charsetPresent);
      EXPECT_EQ(party.lastWord, want->charset);
    }
    numbers.Free();
  }
  call.Reset();
}

// A name taken from a received message goes out again unchanged: what
// ExtractNames stores, BuildPartyFacility builds for the same operation.
TEST_F(QsigNamesTest, ExtractedNameIsRelayedAsReceived) {
  SetUpLine({Dword(cfgkey::DChanProt, 9)});
  RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
  ASSERT_TRUE(call);
  const Frame received = OidNameFacility(0, 1, Ie(0xA3, Concat({Ie(0x04, Text("Zoe")), {0x02, 0x01, 0x05}})));
  NumberRecord numbers;
  numbers.Init(0);
  call->ExtractNames(received.data(), uint16_t(received.size()), &numbers);
  SetInvokeIdCounter(0);
  const XString built = call->BuildPartyFacility(47, numbers.parties[NumberRecord::kCallingParty]);
  EXPECT_EQ(BytesOf(MakeIE(0x1C, built)), received);
  numbers.Free();
  call.Reset();
}

}  // namespace
}  // namespace morvane::testing
