// ctest-labels: 1tr6 dss1 signalling
// The choice of a dispatcher from a link address, which DSS1 and 1TR6
// share: every kind of address on a line of each protocol, the Infos of an
// unknown link id and of an exclusive link that exists, and the two
// protocols' dispatchers kept apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/dss1.h"
#include "tests/signalling/dss1_env.h"

namespace morvane::testing {
namespace {

// One row per protocol, so that the same test body runs on both through the function pointers.
// isOwn looks at the dynamic type, because the lookup hands back a plain Dispatch.
struct Protocol {
  const char* name;
  uint32_t dChanProt;  // 0: the line's default, DSS1
  ObjectOrInfo (*findOrCreate)(Controller* controller, const LinkAddress& address);
  bool (*isOwn)(Dispatch* dispatcher);
};

const Protocol kProtocols[] = {
    {"DSS1", 0, &FindOrCreateDispatchDSS1, [](Dispatch* d) { return dynamic_cast<DispatchDSS1*>(d) != nullptr; }},
    {"1TR6", 4, &FindOrCreateDispatch1TR6, [](Dispatch* d) { return dynamic_cast<Dispatch1TR6*>(d) != nullptr; }},
};

// What an address must give: one of the dispatchers the case starts with,
// a new dispatcher of the protocol on a new link, or an Info.
enum class Gives { kFirst, kSecond, kNew, kInfo };

// The TEI sits in the upper seven bits with bit 0 set: 5 << 1 | 1 = 0x0B, and 6 << 1 | 1 = 0x0D.
constexpr uint8_t kExistingTei = 0x0B;  // TEI 5, whose link the line has
constexpr uint8_t kOtherTei = 0x0D;     // TEI 6, whose link it has not

// Each case starts with two dispatchers on the line, each with a link of its own. `info` is
// compared when `gives` is kInfo and is ignored otherwise.
struct Case {
  const char* what;
  uint8_t kind;
  uint8_t linkOf;  // kByLinkId: 1 the first dispatcher's link, 2 the second's, 0 an unknown id
  uint8_t teiOctet;
  uint32_t exclusive;
  bool firstBusy;  // the first dispatcher holds a call
  Gives gives;
  ObjectOrInfo info;
};

// With both dispatchers idle, kind 1 takes the first; once that one holds a call, the second. An
// exclusive value of 2 has bit 0 clear, so it gives the existing link's dispatcher where 1 gives
// 0x3308. An exclusive request for a TEI without a link succeeds like an ordinary one.
const Case kCases[] = {
    {"kind 0: the line's first", LinkAddress::kFirstDispatcher, 0, 0, 0, false, Gives::kFirst, 0},
    {"kind 0 with a call on the first: still the first", LinkAddress::kFirstDispatcher, 0, 0, 0, true,
     Gives::kFirst, 0},
    {"kind 1: an idle dispatcher", LinkAddress::kIdleDispatcher, 0, 0, 0, false, Gives::kFirst, 0},
    {"kind 1 with every dispatcher busy but the second", LinkAddress::kIdleDispatcher, 0, 0, 0, true,
     Gives::kSecond, 0},
    {"kind 2: the first's link id", LinkAddress::kByLinkId, 1, 0, 0, false, Gives::kFirst, 0},
    {"kind 2: the second's link id", LinkAddress::kByLinkId, 2, 0, 0, false, Gives::kSecond, 0},
    {"kind 2: an unknown link id", LinkAddress::kByLinkId, 0, 0, 0, false, Gives::kInfo, 0x3307},
    {"kind 3: the existing link", LinkAddress::kByTei, 0, kExistingTei, 0, false, Gives::kFirst, 0},
    {"kind 3 exclusive: the link exists", LinkAddress::kByTei, 0, kExistingTei, 1, false, Gives::kInfo, 0x3308},
    {"kind 3 exclusive, bit 0 only counts", LinkAddress::kByTei, 0, kExistingTei, 2, false, Gives::kFirst, 0},
    {"kind 3: a TEI without a link", LinkAddress::kByTei, 0, kOtherTei, 0, false, Gives::kNew, 0},
    {"kind 3 exclusive: a TEI without a link", LinkAddress::kByTei, 0, kOtherTei, 1, false, Gives::kNew, 0},
    {"an unknown kind", 4, 0, 0, 0, false, Gives::kInfo, 0},
};

// The lookup lambda in SetUp captures nothing and reaches the link through this global. It holds
// no reference; FakeLinks() keeps the link alive.
FakeLink* gExistingLink = nullptr;

class DispatchRegistryTest : public Dss1Test {
 protected:
  void SetUp() override {
    Dss1Test::SetUp();
    Install1tr6();
    // Must follow the base SetUp, which replaces the whole LineSignalling object and would wipe
    // this hook.
    GetLineSignalling().findLapdLink = [](PhysicalLayer*, uint8_t tei) -> LayerObject* {
      return tei == kExistingTei ? gExistingLink : nullptr;
    };
  }
  void TearDown() override {
    // Cleared before the base teardown empties FakeLinks(), so the hook cannot return a link that
    // is gone.
    gExistingLink = nullptr;
    Dss1Test::TearDown();
  }

  // The call lets go of its call reference once nothing holds it.
  static void EndCall(RefPtr<CallRef>& call) {
    CallParams params;
    params.Init();
    call->ReleaseCall(params);
    params.Free();
    // The RefPtr comes in by reference, so this drops the caller's own hold. It has to happen
    // before the worker runs, or the call would keep its call reference and the dispatcher would
    // stay busy.
    call = nullptr;
    Settle();
  }

  Dss1Line* LineOf(const Protocol& protocol) {
    // A dChanProt of 0 leaves the option record out altogether, which tests the line's default
    // rather than an explicit 0.
    return protocol.dChanProt ? MakeLine({Dword(cfgkey::DChanProt, protocol.dChanProt)}) : MakeLine({});
  }
};

TEST_F(DispatchRegistryTest, LinkAddressesChooseTheSameOnBothProtocols) {
  for (const Protocol& protocol : kProtocols) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(protocol.name) + ": " + c.what);
      Dss1Line* line = LineOf(protocol);
      // Every combination gets a new line, so this default address has no dispatcher to find and
      // makes the first one.
      LinkAddress firstAddress;
      const ObjectOrInfo firstResult = protocol.findOrCreate(line, firstAddress);
      ASSERT_FALSE(IsInfoResult(firstResult));
      RefPtr<Dispatch> first(ResultObject<Dispatch>(firstResult));
      ASSERT_TRUE(protocol.isOwn(first.get()));
      EXPECT_EQ(line->GetDispatcher(LinkAddress()).target, static_cast<MsgTarget*>(first.get()))
          << "the line's hook reaches the same registry";
      // From here on the TEI 5 lookup leads to the first dispatcher's link.
      gExistingLink = LinkOf(first.get());

      // A second dispatcher on a link of its own: the first is busy while it
      // is made.
      RefPtr<CallRef> call(first->CreateCallRef());
      ASSERT_TRUE(call);
      // With the first dispatcher holding a call there is no idle one, so this request makes
      // another on a new link instead of returning the first.
      LinkAddress idle;
      idle.kind = LinkAddress::kIdleDispatcher;
      const ObjectOrInfo secondResult = protocol.findOrCreate(line, idle);
      ASSERT_FALSE(IsInfoResult(secondResult));
      RefPtr<Dispatch> second(ResultObject<Dispatch>(secondResult));
      ASSERT_NE(second.get(), first.get());
      ASSERT_NE(second->Link(), first->Link());
      // Cases that want the first dispatcher idle end its call now. The others keep it through the
      // lookup and end it at the bottom of the loop.
      if (!c.firstBusy) {
        EndCall(call);
        ASSERT_EQ(first->CallCount(), 0);
      }

      LinkAddress address;
      address.kind = c.kind;
      address.teiOctet = c.teiOctet;
      address.exclusive = c.exclusive;
      // The ids are read from the live links; 0x7FFFFFFF stands for an id that no link on the line
      // has.
      address.linkId = c.linkOf == 1 ? first->Link()->Id() : c.linkOf == 2 ? second->Link()->Id() : 0x7FFFFFFF;
      const ObjectOrInfo result = protocol.findOrCreate(line, address);
      switch (c.gives) {
        case Gives::kFirst: EXPECT_EQ(ResultObject<Dispatch>(result), first.get()); break;
        case Gives::kSecond: EXPECT_EQ(ResultObject<Dispatch>(result), second.get()); break;
        case Gives::kInfo: EXPECT_EQ(result, c.info); break;
        case Gives::kNew: {
          ASSERT_FALSE(IsInfoResult(result));
          RefPtr<Dispatch> made(ResultObject<Dispatch>(result));
          EXPECT_TRUE(protocol.isOwn(made.get()));
          EXPECT_NE(made.get(), first.get());
          EXPECT_NE(made.get(), second.get());
          ASSERT_NE(made->Link(), nullptr);
          // The same address is reused with another kind: a lookup by link id must return the
          // dispatcher just made, which shows that it was registered and not merely created.
          address.kind = LinkAddress::kByLinkId;
          address.linkId = made->Link()->Id();
          EXPECT_EQ(ResultObject<Dispatch>(protocol.findOrCreate(line, address)), made.get())
              << "the new dispatcher is found by its link";
          break;
        }
      }
      // EndCall dereferences the call, and in the other cases it was already ended and cleared
      // above.
      if (c.firstBusy) EndCall(call);
    }
  }
}

TEST_F(DispatchRegistryTest, AProtocolFindsNoDispatcherOfTheOther) {
  Dss1Line* dss1Line = LineOf(kProtocols[0]);
  Dss1Line* tr6Line = LineOf(kProtocols[1]);
  RefPtr<Dispatch> dss1(ResultObject<Dispatch>(FindOrCreateDispatchDSS1(dss1Line, LinkAddress())));
  RefPtr<Dispatch> tr6(ResultObject<Dispatch>(FindOrCreateDispatch1TR6(tr6Line, LinkAddress())));
  ASSERT_TRUE(dss1 && tr6);
  LinkAddress byId;
  byId.kind = LinkAddress::kByLinkId;
  byId.linkId = dss1->Link()->Id();
  // The wrong protocol is asked on the very line that has the link, so 0x3307 comes from the
  // separation of the protocols and not from a different line.
  EXPECT_EQ(FindOrCreateDispatch1TR6(dss1Line, byId), 0x3307u);
  byId.linkId = tr6->Link()->Id();
  EXPECT_EQ(FindOrCreateDispatchDSS1(tr6Line, byId), 0x3307u);
  EXPECT_EQ(DispatchDSS1::ForController(tr6Line), nullptr);
  EXPECT_EQ(Dispatch1TR6::ForController(dss1Line), nullptr);
  EXPECT_EQ(DispatchDSS1::ForController(dss1Line), dss1.get());
  EXPECT_EQ(Dispatch1TR6::ForController(tr6Line), tr6.get());
}

TEST_F(DispatchRegistryTest, AGoneDispatcherLeavesBothMaps) {
  for (const Protocol& protocol : kProtocols) {
    SCOPED_TRACE(protocol.name);
    Dss1Line* line = LineOf(protocol);
    uint32_t linkId = 0;
    {
      RefPtr<Dispatch> first(ResultObject<Dispatch>(protocol.findOrCreate(line, LinkAddress())));
      ASSERT_TRUE(first);
      // The id is copied out because the dispatcher may be gone once this block drops its
      // reference.
      linkId = first->Link()->Id();
    }
    line->DropDispatcher();
    for (RefPtr<FakeLink>& link : FakeLinks()) {
      // Dropping the line's hold is not enough while a link still has its user. Links left from
      // the previous protocol have none and are passed over.
      if (link->User()) link->Down(0);
    }
    Settle();
    LinkAddress byId;
    byId.kind = LinkAddress::kByLinkId;
    byId.linkId = linkId;
    // The lookup goes by link id because an unknown id gives an Info, whereas a default address
    // would make a new dispatcher and hide a stale entry. The two ForController checks then cover
    // the lookup by line.
    EXPECT_EQ(protocol.findOrCreate(line, byId), 0x3307u);
    EXPECT_EQ(DispatchDSS1::ForController(line), nullptr);
    EXPECT_EQ(Dispatch1TR6::ForController(line), nullptr);
  }
}

}  // namespace
}  // namespace morvane::testing
