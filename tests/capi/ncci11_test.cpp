// ctest-labels: capi11 capi
// NCCI11 over the transparent B2 and B3 protocols on a virtual channel of
// the line: B3 connections made by the application and by the protocol,
// DATA_B3 with never more than two blocks handed down and one-byte data
// numbers, the refusals of DATA_B3_REQ (the data address the control device
// wrote counts, not the client's Data32), delivery by the pool, and
// clearing in the order DISCONNECT_B3_IND before DISCONNECT_IND.
#include "morvane/capi/ncci11.h"

#include <gtest/gtest.h>

#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/signalling/b3link.h"
#include "tests/capi/capi11_env.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint16_t kConnectB3ActiveInd11 = 0x0283;
constexpr uint16_t kDisconnectB3Conf11 = 0x0184;
constexpr uint16_t kDisconnectB3Ind11 = 0x0284;
constexpr uint16_t kGetB3ParamsConf11 = 0x0185;
constexpr uint16_t kDataB3Ind11 = 0x0286;
constexpr uint16_t kConnectB3Ind11 = 0x0282;
constexpr uint16_t kResetB3Conf11 = 0x0101;
constexpr uint16_t kResetB3Ind11 = 0x0201;

// A B3 protocol that records the resets and disconnects it is asked for.
class RecordingB3 : public BCallRef {
 public:
  RecordingB3() : RefObject("RecordingB3"), BCallRef("RecordingB3", 0) {}
  uint32_t ResetB3Req(const uint8_t* ncpi) override {
    resets.push_back(ncpi ? Bytes(ncpi, ncpi + 1 + ncpi[0]) : Bytes{});
    return resetAnswer;
  }
  uint32_t DisconnectB3Req(const uint8_t*) override {
    ++disconnects;
    return 0;
  }
  std::vector<Bytes> resets;  // the NCPIs as structs
  uint16_t resetAnswer = 0;
  int disconnects = 0;
};

struct Conn11 {
  Application11* app = nullptr;
  PLCI11* plci = nullptr;
  RecordingCall* call = nullptr;
  BChannel* channel = nullptr;
  uint16_t ncci = 0;
};

class Ncci11Test : public Capi11Test {
 protected:
  // An active call on a virtual channel with B2 2 and B3 4 selected.
  Conn11 Call(uint32_t blocks = 7) {
    Conn11 c;
    const Register11Result r = Application11::Register11(nullptr, nullptr, 100, 2, blocks, 256);
    EXPECT_NE(r.application, nullptr);
    if (!r.application) return c;
    registered_.push_back(r.application);
    c.app = r.application;
    Listen(c.app);
    c.call = NewCall();
    c.call->channel = new (MORVANE_HERE) VirtualChannel(line1);
    c.channel = dynamic_cast<BChannel*>(c.call->channel.get());
    c.plci = Offer11(c.app, c.call);
    EXPECT_NE(c.plci, nullptr);
    if (!c.plci) return c;
    const uint16_t n = uint16_t(c.plci->Address());
    Put(c.app, Msg(c.app, kConnectResp11, Join({Le16(n), Bytes{0}})));
    c.call->Connected();
    Put(c.app, Msg(c.app, kConnectActiveResp11, Le16(n)));
    Put(c.app, Msg(c.app, kSelectB2ProtocolReq11, Join({Le16(n), Bytes{2}, S({})})));
    Put(c.app, Msg(c.app, kSelectB3ProtocolReq11, Join({Le16(n), Bytes{4}, S({})})));
    const std::vector<Fetched> got = FetchAll(c.app);
    for (const Fetched& f : got) {
      if ((f.Command() >> 8) == 1) {
        EXPECT_EQ(f.Word(10), 0) << std::hex << f.Command();
      }
    }
    return c;
  }
  // The same with an active B3 connection made by CONNECT_B3_REQ.
  Conn11 Active(uint32_t blocks = 7) {
    Conn11 c = Call(blocks);
    if (!c.plci) return c;
    EXPECT_EQ(Put(c.app, Msg(c.app, kConnectB3Req11, Join({Le16(c.plci->Address()), S({})}))), 0);
    RunWorkerUntilIdle();
    const std::vector<Fetched> got = FetchAll(c.app);
    EXPECT_EQ(Commands(got), (std::vector<uint16_t>{kConnectB3Conf11, kConnectB3ActiveInd11}));
    if (got.size() == 2) {
      EXPECT_EQ(got[0].Params(), Join({Le16(c.plci->Address()), Le16(got[0].Word(10)), Le16(0)}));
      c.ncci = got[0].Word(10);
      EXPECT_EQ(c.ncci & 0xFF, c.plci->Address());
      EXPECT_EQ(got[1].Params(), Join({Le16(c.ncci), S({})}));
    }
    return c;
  }
  static NCCI11* Ncci(const Conn11& c) { return dynamic_cast<NCCI11*>(c.app->FindConnection(c.ncci)); }

  // DATA_B3_REQ {NCCI, length, Data32, number, flags} and the address the
  // control device writes behind it.
  Bytes DataB3Req11(const Conn11& c, uint16_t number, const void* data, uint16_t length, uint8_t dataNumber,
                    uint16_t flags, uint32_t data32 = 0x1000) {
    return Msg(c.app, kDataB3Req11,
               Join({Le16(c.ncci), Le16(length), Le32(data32), Bytes{dataNumber}, Le16(flags),
                     Le64(reinterpret_cast<uintptr_t>(data))}),
               number);
  }

  static void Drain(BChannel* channel) {
    for (;;) {
      uint8_t sink[512];
      LineBlock block{sink, sizeof sink, 0};
      if (channel->ReadTx(&block) == 0) break;
      RunWorkerUntilIdle();
    }
    RunWorkerUntilIdle();
  }
};

// Seven blocks registered, two handed down: the others wait for the
// protocol's confirmations, and every request is confirmed once, in order.
TEST_F(Ncci11Test, AtMostTwoBlocksAreHandedDown) {
  Conn11 c = Active(7);
  ASSERT_NE(c.ncci, 0);
  NCCI11* ncci = Ncci(c);
  ASSERT_NE(ncci, nullptr);
  static uint8_t bytes[7][100];
  size_t maxInFlight = 0;
  for (uint8_t i = 0; i < 7; ++i) {
    std::fill(std::begin(bytes[i]), std::end(bytes[i]), uint8_t(i + 1));
    ASSERT_EQ(Put(c.app, DataB3Req11(c, uint16_t(40 + i), bytes[i], 100, uint8_t(200 + i), 0)), 0);
    maxInFlight = std::max<size_t>(maxInFlight, ncci->InFlightBlocks());
  }
  EXPECT_EQ(ncci->InFlightBlocks(), 2u);
  EXPECT_EQ(ncci->PendingBlocks(), 5u);
  std::vector<Fetched> confirmed = WithCommand(FetchAll(c.app), kDataB3Conf11);
  for (int round = 0; round < 20 && ncci->PendingBlocks() + ncci->InFlightBlocks() > 0; ++round) {
    uint8_t sink[64];
    LineBlock block{sink, sizeof sink, 0};
    c.channel->ReadTx(&block);
    RunWorkerUntilIdle();
    maxInFlight = std::max<size_t>(maxInFlight, ncci->InFlightBlocks());
    for (const Fetched& f : WithCommand(FetchAll(c.app), kDataB3Conf11)) confirmed.push_back(f);
  }
  Drain(c.channel);
  for (const Fetched& f : WithCommand(FetchAll(c.app), kDataB3Conf11)) confirmed.push_back(f);
  EXPECT_LE(maxInFlight, NCCI11::kMaxInFlight);
  ASSERT_EQ(confirmed.size(), 7u);
  for (uint8_t i = 0; i < 7; ++i) {
    EXPECT_EQ(confirmed[i].Number(), 40 + i);
    EXPECT_EQ(confirmed[i].Params(), Join({Le16(c.ncci), Bytes{uint8_t(200 + i)}, Le16(0)}));
  }
}

TEST_F(Ncci11Test, DataB3ReqRefusals) {
  Conn11 c = Active();
  ASSERT_NE(c.ncci, 0);
  static uint8_t bytes[256];
  struct Case {
    const char* name;
    Bytes message;
    uint16_t info;
  };
  const Case cases[] = {
      {"flags 8", DataB3Req11(c, 1, bytes, 16, 1, 0x08), 0x310A},
      {"flags 0x8000", DataB3Req11(c, 2, bytes, 16, 2, 0x8000), 0x310A},
      {"no data address at offset 19", DataB3Req11(c, 3, nullptr, 16, 3, 0), 0x310A},
      // A socket client may leave its own Data32 0: the address behind it counts.
      {"Data32 0", DataB3Req11(c, 4, bytes, 16, 4, 0, 0), 0},
      // The application registered blocks of 256 bytes; the control device
      // keeps no more of one.
      {"longer than registered", DataB3Req11(c, 5, bytes, 257, 5, 0), 0x3205},
      {"as long as registered", DataB3Req11(c, 6, bytes, 256, 6, 0), 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Put(c.app, k.message), 0) << k.name;
    Drain(c.channel);
    const std::vector<Fetched> got = WithCommand(FetchAll(c.app), kDataB3Conf11);
    ASSERT_EQ(got.size(), 1u) << k.name;
    EXPECT_EQ(got[0].Params(), Join({Le16(c.ncci), Bytes{k.message[16]}, Le16(k.info)})) << k.name;
  }
}

TEST_F(Ncci11Test, ReceivedBlocksAreDeliveredWithOneByteNumbers) {
  Conn11 c = Active(2);
  ASSERT_NE(c.ncci, 0);
  NCCI11* ncci = Ncci(c);
  ASSERT_NE(ncci, nullptr);
  uint8_t expected = 0;
  // 300 blocks: the numbers wrap after 255; two at a time are handed over.
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> bytes(10, uint8_t(i));
    RefPtr<Packet> packet(MakePacket(nullptr, bytes.data(), bytes.size()));
    ncci->DataB3Ind(packet.get());
    const std::vector<Fetched> got = FetchAll(c.app);
    ASSERT_EQ(got.size(), 1u) << i;
    ASSERT_EQ(got[0].Command(), kDataB3Ind11);
    const Fetched& f = got[0];
    EXPECT_EQ(f.Word(8), c.ncci);
    EXPECT_EQ(f.Word(10), 10);
    EXPECT_EQ(f.Dword(12), 0u);
    EXPECT_EQ(f.bytes[16], expected) << i;
    uint64_t pointer = 0;
    for (int b = 7; b >= 0; --b) pointer = pointer << 8 | f.bytes[19 + size_t(b)];
    const auto* data = reinterpret_cast<const uint8_t*>(uintptr_t(pointer));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 10), bytes) << i;
    Put(c.app, Msg(c.app, kDataB3Resp11, Join({Le16(c.ncci), Bytes{expected}})));
    ++expected;
  }
  EXPECT_EQ(ncci->HandedOverBlocks(), 0u);
}

// With the window full, a block waits for a DATA_B3_RESP.
TEST_F(Ncci11Test, DeliveryWaitsForTheApplicationsResponse) {
  Conn11 c = Active(2);
  ASSERT_NE(c.ncci, 0);
  NCCI11* ncci = Ncci(c);
  ASSERT_NE(ncci, nullptr);
  for (int i = 0; i < 3; ++i) {
    uint8_t byte = uint8_t(i);
    RefPtr<Packet> packet(MakePacket(nullptr, &byte, 1));
    ncci->DataB3Ind(packet.get());
  }
  EXPECT_EQ(WithCommand(FetchAll(c.app), kDataB3Ind11).size(), 2u);
  EXPECT_EQ(ncci->ReceivedBlocks(), 1u);
  Put(c.app, Msg(c.app, kDataB3Resp11, Join({Le16(c.ncci), Bytes{0}})));
  const std::vector<Fetched> got = WithCommand(FetchAll(c.app), kDataB3Ind11);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes[16], 2);
}

TEST_F(Ncci11Test, ClearedByTheApplication) {
  Conn11 c = Active();
  ASSERT_NE(c.ncci, 0);
  RefPtr<NCCI11> ncci(Ncci(c));
  ASSERT_NE(ncci, nullptr);
  Put(c.app, Msg(c.app, kGetB3ParamsReq11, Le16(c.ncci)));
  std::vector<Fetched> got = FetchAll(c.app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command(), kGetB3ParamsConf11);
  EXPECT_EQ(got[0].Params(), Join({Le16(c.ncci), Le16(c.plci->Address()), Le16(0)}));

  Put(c.app, Msg(c.app, kDisconnectB3Req11, Join({Le16(c.ncci), S({})})));
  RunWorkerUntilIdle();
  got = FetchAll(c.app);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].Command(), kDisconnectB3Conf11);
  EXPECT_EQ(got[0].Word(10), 0);
  if (ncci->State() != NCCI11::kDisconnected) ncci->DisconnectB3Ind(0, XString());
  got = FetchAll(c.app);
  EXPECT_EQ(ncci->State(), NCCI11::kDisconnected);
  EXPECT_FALSE(c.plci->HasNcci()) << "gone from its PLCI with the indication";
  // In state 5 the request is confirmed with 0 and does nothing.
  Put(c.app, Msg(c.app, kDisconnectB3Req11, Join({Le16(c.ncci), S({})})));
  got = FetchAll(c.app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params(), Join({Le16(c.ncci), Le16(0)}));
  Put(c.app, Msg(c.app, kDisconnectB3Resp11, Le16(c.ncci)));
  EXPECT_EQ(c.app->FindConnection(c.ncci), nullptr);
  const uint32_t number = ncci->Address() & 0xFF00;
  ncci.Reset();
  RunWorkerUntilIdle();
  EXPECT_FALSE(NCCI11::NumberInUse(number));
}

// The line ends the call: the B3 connection is indicated down first.
TEST_F(Ncci11Test, CallEndedByTheLineIndicatesTheB3DisconnectFirst) {
  Conn11 c = Active();
  ASSERT_NE(c.ncci, 0);
  c.call->Disconnected(0x3490);
  RunWorkerUntilIdle();
  const std::vector<uint16_t> commands = Commands(FetchAll(c.app));
  ASSERT_EQ(commands, (std::vector<uint16_t>{kDisconnectB3Ind11, kDisconnectInd11}));
}

// RESET_B3 takes the words of the trace viewer's CAPI 1.1 table: the
// request 0x0001 names only the NCCI, the protocol gets an empty NCPI (its
// three octets alone), the confirmation is 0x0101 with the protocol's
// answer, the indication 0x0201 with the NCPI's three octets dropped; the
// responses 0x0301 and 0x0387 are taken and do nothing. The connection stays
// active and carries data after the reset; once it is being disconnected a
// request is refused with 0x2001 and an indication is not passed on.
TEST_F(Ncci11Test, ResetB3KeepsTheConnectionActive) {
  Conn11 c = Call();
  ASSERT_NE(c.plci, nullptr);
  RefPtr<RecordingB3> protocol(new (MORVANE_HERE) RecordingB3());
  ContextFrame frame;
  PushContextApplication(&frame, c.app);
  SetContextPLCI(c.plci);
  RefPtr<NCCI11> ncci(NCCI11::CreateIncoming(c.plci, c.plci->GetChannel(1), protocol.get(), XString()));
  PopContext(&frame);
  ASSERT_NE(ncci, nullptr);
  c.ncci = uint16_t(ncci->Address());
  EXPECT_EQ(Commands(FetchAll(c.app)), std::vector<uint16_t>{kConnectB3Ind11});
  Put(c.app, Msg(c.app, kConnectB3Resp11, Join({Le16(c.ncci), Bytes{0}, S({})})));
  ncci->ConnectB3ActiveInd(XString::FromBytes("\0\0\0", 3));
  FetchAll(c.app);
  ASSERT_EQ(ncci->State(), NCCI11::kActive);

  struct Case {
    const char* name;
    uint16_t answer;
    uint16_t info;
  };
  const Case cases[] = {{"the protocol resets", 0, 0}, {"the protocol has no reset", 0x300D, 0x300D}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    protocol->resets.clear();
    protocol->resetAnswer = k.answer;
    ASSERT_EQ(Put(c.app, Msg(c.app, kResetB3Req11, Le16(c.ncci), 9)), 0);
    const std::vector<Fetched> got = FetchAll(c.app);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Command(), kResetB3Conf11);
    EXPECT_EQ(got[0].Number(), 9);
    EXPECT_EQ(got[0].Params(), Join({Le16(c.ncci), Le16(k.info)}));
    EXPECT_EQ(protocol->resets, std::vector<Bytes>{S({0, 0, 0})}) << "an empty NCPI";
    EXPECT_EQ(ncci->State(), NCCI11::kActive);
  }

  ncci->ResetB3Ind(XString::FromBytes("\0\0\0xy", 5));
  std::vector<Fetched> got = FetchAll(c.app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command(), kResetB3Ind11);
  EXPECT_EQ(got[0].Params(), Join({Le16(c.ncci), S({'x', 'y'})}));
  for (uint16_t response : {kResetB3Resp11, kResetB3Resp11Old}) {
    EXPECT_EQ(Put(c.app, Msg(c.app, response, Le16(c.ncci))), 0) << std::hex << response;
  }
  EXPECT_TRUE(FetchAll(c.app).empty()) << "the responses are not answered";
  EXPECT_EQ(ncci->State(), NCCI11::kActive);

  static uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(Put(c.app, DataB3Req11(c, 11, bytes, sizeof bytes, 1, 0)), 0);
  got = WithCommand(FetchAll(c.app), kDataB3Conf11);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params(), Join({Le16(c.ncci), Bytes{1}, Le16(0)})) << "data flow on after the reset";

  Put(c.app, Msg(c.app, kDisconnectB3Req11, Join({Le16(c.ncci), S({})})));
  FetchAll(c.app);
  ASSERT_EQ(ncci->State(), NCCI11::kDisconnecting);
  protocol->resets.clear();
  Put(c.app, Msg(c.app, kResetB3Req11, Le16(c.ncci)));
  got = FetchAll(c.app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params(), Join({Le16(c.ncci), Le16(0x2001)}));
  EXPECT_TRUE(protocol->resets.empty());
  ncci->ResetB3Ind(XString());
  EXPECT_TRUE(FetchAll(c.app).empty());
  ncci->DisconnectB3Ind(0, XString());
  Put(c.app, Msg(c.app, kDisconnectB3Resp11, Le16(c.ncci)));
  FetchAll(c.app);
}

// A B3 connection before CONNECT_ACTIVE_RESP is refused.
TEST_F(Ncci11Test, ConnectB3ReqBeforeTheCallIsActive) {
  Application11* app = Register11();
  ASSERT_NE(app, nullptr);
  PLCI11* plci = Dial(app);
  ASSERT_NE(plci, nullptr);
  MadeCalls()[0]->Connected();
  FetchAll(app);
  Put(app, Msg(app, kConnectB3Req11, Join({Le16(plci->Address()), S({})})));
  const std::vector<Fetched> got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params(), Join({Le16(plci->Address()), Le16(0), Le16(0x3204)}));
}

}  // namespace
}  // namespace morvane
