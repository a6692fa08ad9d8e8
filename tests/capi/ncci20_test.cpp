// ctest-labels: capi
// NCCI20 over the transparent B2 and B3 protocols on a virtual channel:
// every transition of its state word as a table, the DATA_B3 window and its
// confirmations, data handles, delivery before DISCONNECT_B3_IND, the
// refusals of DATA_B3_REQ, DISCONNECT_IND only after the last NCCI, and the
// manufacturer functions of a connection.
#include "morvane/capi/ncci20.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvane/core/packet.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using namespace capitest;

// Stands in a row's state columns where no state word is left to read; the table test then looks
// the NCCI up in the application and expects to find nothing.
constexpr int kRemoved = -1;

// Plain pointers that own nothing. `ncci` stays 0 until a B3 connection is known, so tests can
// check it before they use the address.
struct Conn {
  Application20* app = nullptr;
  PLCI20* plci = nullptr;
  BChannel* channel = nullptr;
  uint32_t ncci = 0;
};

// The tests drive the application side with Put and FetchAll and the line side with ReadTx on the
// channel. Work left to the driver's worker happens only when a test runs it, so a test can look
// at the states in between.
class Ncci20Test : public ConnectionTest {
 protected:
  // A connected call on a virtual channel of the line with the B protocol
  // {b1, 1, 0}; the DCE side brings its link up at once and is offered
  // the B3 connection.
  Conn Call(uint32_t blocks = 7, uint16_t b1 = 0, bool dce = false, uint32_t connections = 4) {
    Conn c;
    // `blocks` is the DATA_B3 window and 256 the longest block, the limit that the refusal test
    // exceeds by one byte.
    c.app = Register(connections, blocks, 256);
    EXPECT_EQ(Put(c.app, ConnectReq(c.app->ApplId(), 1, 1, BProtocolStruct(b1, 1, 0, dce ? 2 : -1),
                                    AdditionalInfo(VirtualChannelInfo()))),
              0);
    RunWorkerUntilIdle();
    const std::vector<Fetched> all = FetchAll(c.app);
    EXPECT_GE(all.size(), 2u);
    // A failed EXPECT does not end the function, so this return keeps all[0] from being read in an
    // empty vector.
    if (all.empty()) return c;
    // The first message queued for the new call carries the PLCI as its address, whatever follows
    // it.
    c.plci = Plci(c.app, all[0].Address());
    c.channel = c.plci ? dynamic_cast<BChannel*>(c.plci->GetChannel(0)) : nullptr;
    // Without `dce` the tests ask for the B3 connection themselves, so c.ncci is still 0 on return
    // and comes from the CONNECT_B3_CONF.
    for (const Fetched& f : all)
      if (f.Command() == kConnectB3Ind) c.ncci = f.Address();
    return c;
  }

  // The NCCI of an outgoing B3 connection, active.
  Conn Active(uint32_t blocks = 7, uint16_t b1 = 0) {
    Conn c = Call(blocks, b1);
    EXPECT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kConnectB3Req, 2, c.plci->Address())), 0);
    // The confirmation is queued by the request itself, but CONNECT_B3_ACTIVE_IND comes only once
    // the worker has run; without this the connection would still be in kConnecting.
    RunWorkerUntilIdle();
    const std::vector<Fetched> all = FetchAll(c.app);
    EXPECT_EQ(Commands(all), (std::vector<uint16_t>{kConnectB3Conf, kConnectB3ActiveInd}));
    // The request named the PLCI; its confirmation, which comes first, already carries the address
    // of the new NCCI.
    if (!all.empty()) c.ncci = all[0].Address();
    return c;
  }

  // The message number is 100 plus the handle, so a confirmation can be matched to its request by
  // either: handle 3 goes out as message 103. The return value is that of Put; a refusal by the
  // NCCI shows only in the confirmation's info.
  uint16_t SendData(const Conn& c, uint16_t handle, uint16_t flags, uint16_t length = 32) {
    // Static because the message carries only the address, and a block may wait behind the window
    // long after this function has returned. Each call writes the same pattern again, so blocks
    // still queued keep their contents.
    static uint8_t bytes[256];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(i);
    return Put(c.app, DataB3Req(c.app->ApplId(), uint16_t(100 + handle), c.ncci, bytes, length, handle, flags));
  }

  // Runs the channel's transmit side until its data handler has nothing
  // left: every block is sent (and so confirmed by the protocol).
  static void Drain(BChannel* channel) {
    for (;;) {
      uint8_t sink[256];
      LineBlock block{sink, sizeof sink, 0};
      if (channel->ReadTx(&block) == 0) break;
      // Confirmations run in the worker and open the window for waiting blocks. Without a run
      // after each read, ReadTx could find nothing while blocks are still pending, and the loop
      // would end early.
      RunWorkerUntilIdle();
    }
    RunWorkerUntilIdle();
  }

  // A block received on the NCCI's connection, as the B3 protocol hands it.
  static void Receive(NCCI20* ncci, uint8_t value, uint16_t length = 8) {
    // All bytes have the same value, so a test can tell from data[0] which block it was given.
    std::vector<uint8_t> bytes(length, value);
    RefPtr<Packet> packet(MakePacket(nullptr, bytes.data(), bytes.size()));
    ncci->DataB3Ind(packet.get());
  }

  // Returns the handles in the order of their confirmations and skips other messages. After the 8
  // byte header and the 4 byte NCCI, the handle is at offset 12 and the info at 14. A wrong info
  // fails the test, but its handle is still listed.
  static std::vector<uint16_t> ConfirmedHandles(const std::vector<Fetched>& all, uint16_t info = 0) {
    std::vector<uint16_t> handles;
    for (const Fetched& f : WithCommand(all, kDataB3Conf)) {
      EXPECT_EQ(f.Word(14), info);
      handles.push_back(f.Word(12));
    }
    return handles;
  }
};

// ---------------------------------------------------------------------------
// The transition table

enum From { kOffered, kConnecting, kActive, kResetting, kDisconnecting, kWaitingDelivery, kIndicated };

// One row: bring a connection to `from`, run `event`, then check twice. `stateNow` is compared
// before the worker runs, `queued` and `stateAfter` once it is idle, so a row shows which part of
// a transition is immediate and which is left to the worker.
struct Transition {
  const char* name;
  From from;
  // The pointer stays valid even if the event removes the NCCI from its application, because the
  // test holds a reference.
  std::function<void(Conn&, NCCI20*)> event;
  int stateNow;                        // right after the event
  std::vector<uint16_t> queued;        // everything queued, once the driver is idle
  int stateAfter;
};

const std::vector<Transition>& Transitions() {
  // The rows capture this by value: they live in a static table that outlasts the call, and a
  // reference to this local would dangle.
  auto put = [](Conn& c, const Bytes& m) { EXPECT_EQ(Put(c.app, m), 0); };
  static const std::vector<Transition> table = {
      {"1: CONNECT_B3_RESP accept", kOffered,
       [put](Conn& c, NCCI20*) { put(c, ConnectB3Resp(c.app->ApplId(), 3, c.ncci, 0)); }, NCCI20::kActive,
       {kConnectB3ActiveInd}, NCCI20::kActive},
      {"1: CONNECT_B3_RESP reject", kOffered,
       [put](Conn& c, NCCI20*) { put(c, ConnectB3Resp(c.app->ApplId(), 3, c.ncci, 2)); }, NCCI20::kDisconnecting,
       {kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"1: DISCONNECT_B3_REQ", kOffered,
       [put](Conn& c, NCCI20*) { put(c, AddressAndStruct(c.app->ApplId(), kDisconnectB3Req, 3, c.ncci)); },
       NCCI20::kDisconnecting, {kDisconnectB3Conf, kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"1: application released", kOffered, [](Conn&, NCCI20* n) { n->AppReleased(); }, NCCI20::kDisconnecting,
       {kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"2: the protocol reports the connection up", kConnecting, [](Conn&, NCCI20*) {}, NCCI20::kConnecting,
       {kConnectB3ActiveInd}, NCCI20::kActive},
      {"2: DISCONNECT_B3_REQ", kConnecting,
       [put](Conn& c, NCCI20*) { put(c, AddressAndStruct(c.app->ApplId(), kDisconnectB3Req, 3, c.ncci)); },
       NCCI20::kDisconnecting, {kDisconnectB3Conf, kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"4: RESET_B3_REQ releases and re-establishes the link", kActive,
       [put](Conn& c, NCCI20*) { put(c, AddressAndStruct(c.app->ApplId(), kResetB3Req, 3, c.ncci)); },
       NCCI20::kResetting, {kResetB3Conf, kResetB3Ind}, NCCI20::kActive},
      {"4: RESET_B3_REQ with a broken NCPI", kActive,
       [put](Conn& c, NCCI20*) {
         // The NCPI's length octet promises four bytes and none follow. The request is still taken
         // and confirmed, but no reset starts: the state stays active and no RESET_B3_IND comes.
         put(c, CapiMsg(c.app->ApplId(), kResetB3Req, 3, Join({Le32(c.ncci), Bytes{4}})));
       },
       NCCI20::kActive, {kResetB3Conf}, NCCI20::kActive},
      {"4: DISCONNECT_B3_REQ", kActive,
       [put](Conn& c, NCCI20*) { put(c, AddressAndStruct(c.app->ApplId(), kDisconnectB3Req, 3, c.ncci)); },
       NCCI20::kDisconnecting, {kDisconnectB3Conf, kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"4: application released", kActive, [](Conn&, NCCI20* n) { n->AppReleased(); }, NCCI20::kDisconnecting,
       {kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"4: the call is cleared", kActive,
       [](Conn& c, NCCI20*) { c.plci->DisconnectInd(1, {kCodingEtsi, 0x3490}); }, NCCI20::kDisconnecting,
       {kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"3: RESET_B3_REQ again is refused", kResetting,
       [put](Conn& c, NCCI20*) { put(c, AddressAndStruct(c.app->ApplId(), kResetB3Req, 3, c.ncci)); },
       NCCI20::kResetting, {kResetB3Conf, kResetB3Ind}, NCCI20::kActive},
      {"3: the protocol indicates the reset", kResetting, [](Conn&, NCCI20*) {}, NCCI20::kResetting,
       {kResetB3Ind}, NCCI20::kActive},
      {"5: DISCONNECT_B3_REQ again is refused", kDisconnecting,
       [put](Conn& c, NCCI20*) { put(c, AddressAndStruct(c.app->ApplId(), kDisconnectB3Req, 3, c.ncci)); },
       NCCI20::kDisconnecting, {kDisconnectB3Conf, kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"7: the last waiting block is taken", kWaitingDelivery,
       [put](Conn& c, NCCI20*) {
         // Handles count from 0, so 0 and 1 are the two blocks that filled the window. Answering
         // them lets the third one out, and DISCONNECT_B3_IND follows it at once, without waiting
         // for the third block's own response.
         put(c, DataB3Resp(c.app->ApplId(), 5, c.ncci, 0));
         put(c, DataB3Resp(c.app->ApplId(), 5, c.ncci, 1));
       },
       NCCI20::kDisconnectIndSent, {kDataB3Ind, kDisconnectB3Ind}, NCCI20::kDisconnectIndSent},
      {"8: DISCONNECT_B3_RESP removes the NCCI", kIndicated,
       [put](Conn& c, NCCI20*) { put(c, AddressOnly(c.app->ApplId(), kDisconnectB3Resp, 6, c.ncci)); }, kRemoved, {},
       kRemoved},
      {"8: application released", kIndicated, [](Conn& c, NCCI20*) { c.app->CapiRelease(); }, kRemoved, {},
       kRemoved},
  };
  return table;
}

// Every row gets its own application and call, so no row depends on what an earlier one left
// behind.
TEST_F(Ncci20Test, EveryTransitionOfTheStateWord) {
  for (const Transition& t : Transitions()) {
    SCOPED_TRACE(t.name);
    Conn c;
    switch (t.from) {
      case kOffered:
        // Only the DCE side is offered a connection, which is then left unanswered.
        c = Call(2, 0, true);
        break;
      case kConnecting:
        c = Call(2);
        ASSERT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kConnectB3Req, 2, c.plci->Address())), 0);
        // The worker is deliberately not run between the request and this fetch; it would report
        // the connection up and the row would start in kActive.
        c.ncci = FetchAll(c.app).at(0).Address();
        break;
      default:
        // The remaining states are all reached from an active connection, by the steps after the
        // switch.
        c = Active(2);
        break;
    }
    ASSERT_NE(c.ncci, 0u);
    // Holds the NCCI beyond its removal from the application and the PLCI, so that its state can
    // still be read after the event.
    RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
    ASSERT_NE(ncci, nullptr);
    if (t.from == kResetting) {
      // No worker run here: it would finish the reset and put the connection back to active before
      // the event. The same holds for the disconnect below, which would go on to
      // kDisconnectIndSent.
      ASSERT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kResetB3Req, 3, c.ncci)), 0);
    }
    if (t.from == kDisconnecting) {
      ASSERT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kDisconnectB3Req, 3, c.ncci)), 0);
    }
    if (t.from == kWaitingDelivery) {
      // Three blocks with a window of two: one waits when the protocol
      // reports the end.
      for (uint8_t v = 1; v <= 3; ++v) Receive(ncci.get(), v);
      // The protocol's end finds one block undelivered, so the NCCI keeps back its
      // DISCONNECT_B3_IND until the application has made room for that block.
      ncci->DisconnectB3Ind(0x3301, XString());
    }
    if (t.from == kIndicated) {
      ASSERT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kDisconnectB3Req, 3, c.ncci)), 0);
      // Here the worker must run: it takes the disconnect through to DISCONNECT_B3_IND, and the
      // NCCI then waits for the response.
      RunWorkerUntilIdle();
    }
    // Drops the messages of the setup, so that `queued` is compared only with what the event
    // brought about.
    FetchAll(c.app);

    t.event(c, ncci.get());
    if (t.stateNow == kRemoved) {
      EXPECT_EQ(c.app->FindConnection(c.ncci), nullptr);
    } else {
      EXPECT_EQ(ncci->State(), t.stateNow);
    }
    RunWorkerUntilIdle();
    EXPECT_EQ(Commands(FetchAll(c.app)), t.queued);
    if (t.stateAfter == kRemoved) {
      EXPECT_EQ(c.app->FindConnection(c.ncci), nullptr);
      // Removal has two sides: a PLCI that still counted the NCCI would hold back its
      // DISCONNECT_IND.
      EXPECT_FALSE(c.plci->HasNcci());
    } else {
      EXPECT_EQ(ncci->State(), t.stateAfter);
    }
  }
}

// ---------------------------------------------------------------------------
// DATA_B3

TEST_F(Ncci20Test, ThirdBlockWaitsForTheWindowWithDeliveryConfirmation) {
  Conn c = Active(2);
  RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
  for (uint16_t h = 1; h <= 3; ++h) ASSERT_EQ(SendData(c, h, NCCI20::kFlagDeliveryConfirmation), 0);
  EXPECT_EQ(ncci->InFlightBlocks(), 2u);
  EXPECT_EQ(ncci->PendingBlocks(), 1u);
  // With the flag set, handing a block down is not enough for a confirmation; nothing has been
  // sent yet.
  EXPECT_TRUE(FetchAll(c.app).empty());
  RunWorkerUntilIdle();
  Drain(c.channel);
  // Confirmed as sent, to the request's message number, in order.
  const std::vector<Fetched> all = FetchAll(c.app);
  EXPECT_EQ(ConfirmedHandles(all), (std::vector<uint16_t>{1, 2, 3}));
  for (const Fetched& f : all) EXPECT_EQ(f.Number(), 100 + f.Word(12));
  EXPECT_EQ(ncci->InFlightBlocks(), 0u);
  EXPECT_EQ(ncci->PendingBlocks(), 0u);
}

TEST_F(Ncci20Test, WithoutDeliveryConfirmationBlocksAreConfirmedWhenHandedDown) {
  Conn c = Active(2);
  RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
  for (uint16_t h = 1; h <= 3; ++h) ASSERT_EQ(SendData(c, h, 0), 0);
  // Two blocks fit the window and are confirmed before the worker has run. The third has not been
  // handed down and gets its confirmation only when a place is free.
  EXPECT_EQ(ConfirmedHandles(FetchAll(c.app)), (std::vector<uint16_t>{1, 2}));
  RunWorkerUntilIdle();
  Drain(c.channel);
  EXPECT_EQ(ConfirmedHandles(FetchAll(c.app)), std::vector<uint16_t>{3});
}

TEST_F(Ncci20Test, FullyTransparentConnectionsConfirmOnlyWhatWasSent) {
  Conn c = Active(2, 1);  // B1 1, B2 1, B3 0
  RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
  // The flag is forced by the choice of protocols: the request below goes out with flags 0 and is
  // nevertheless treated as if it had asked for delivery confirmation.
  EXPECT_EQ(ncci->ForcedFlags(), NCCI20::kFlagDeliveryConfirmation);
  ASSERT_EQ(SendData(c, 9, 0), 0);
  EXPECT_TRUE(FetchAll(c.app).empty());
  RunWorkerUntilIdle();
  Drain(c.channel);
  EXPECT_EQ(ConfirmedHandles(FetchAll(c.app)), std::vector<uint16_t>{9});
}

TEST_F(Ncci20Test, RefusedDataRequests) {
  Conn c = Active(2);
  struct Case {
    const char* name;
    Bytes message;
    uint16_t info;
  };
  static const uint8_t bytes[8] = {};
  const uint16_t id = c.app->ApplId();
  // The limits are probed just outside: 257 bytes against the 256 registered. The last message
  // ends after its flags, 14 bytes behind the header, without the data address that should follow.
  const Case cases[] = {
      {"flags 0x10", DataB3Req(id, 1, c.ncci, bytes, 8, 1, 0x10), 0x300A},
      {"no data pointer", DataB3Req(id, 1, c.ncci, nullptr, 8, 1, 0), 0x300A},
      {"longer than registered", DataB3Req(id, 1, c.ncci, bytes, 257, 1, 0), 0x300C},
      {"cut short", CapiMsg(id, kDataB3Req, 1, Join({Le32(c.ncci), Le32(0), Le16(8), Le16(1), Le16(0)})), 0x2007},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Put takes the message and returns 0 even for these; the refusal arrives as the info of an
    // ordinary DATA_B3_CONF.
    ASSERT_EQ(Put(c.app, k.message), 0);
    const std::vector<Fetched> all = FetchAll(c.app);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Command(), kDataB3Conf);
    EXPECT_EQ(all[0].Word(14), k.info);
  }
  // After RESET_B3_REQ and before RESET_B3_IND.
  ASSERT_EQ(Put(c.app, AddressAndStruct(id, kResetB3Req, 3, c.ncci)), 0);
  // Takes away the RESET_B3_CONF. The worker is not run, so the connection is still resetting when
  // the data request comes.
  FetchAll(c.app);
  ASSERT_EQ(SendData(c, 4, 0), 0);
  EXPECT_EQ(ConfirmedHandles(FetchAll(c.app), 0x2001), std::vector<uint16_t>{4});
}

TEST_F(Ncci20Test, BlocksThatCannotBeSentAreConfirmedSoTheWindowNeverSticks) {
  Conn c = Active(1);
  RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
  // One in flight, two waiting behind the window of one.
  for (uint16_t h = 1; h <= 3; ++h) ASSERT_EQ(SendData(c, h, NCCI20::kFlagDeliveryConfirmation), 0);
  EXPECT_EQ(ncci->PendingBlocks(), 2u);
  // The application clears the connection: the waiting blocks can no
  // longer be sent, yet each request still gets its one confirmation.
  ASSERT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kDisconnectB3Req, 3, c.ncci)), 0);
  Drain(c.channel);
  const std::vector<Fetched> all = FetchAll(c.app);
  // Collected by hand because ConfirmedHandles would also insist on info 0, while this test asks
  // only that each handle is confirmed once and in order.
  std::vector<uint16_t> handles;
  for (const Fetched& f : WithCommand(all, kDataB3Conf)) handles.push_back(f.Word(12));
  EXPECT_EQ(handles, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(ncci->PendingBlocks(), 0u);
  EXPECT_EQ(ncci->InFlightBlocks(), 0u);
  ASSERT_FALSE(all.empty());
  // The end is indicated last; the application gets no confirmation after it.
  EXPECT_EQ(all.back().Command(), kDisconnectB3Ind);
}

TEST_F(Ncci20Test, DataHandlesCountAndWrap) {
  Conn c = Active(2);
  RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
  std::vector<uint16_t> handles;
  // Two more than the 256 handles, so the count runs from 0 to 255 and then gives 0 and 1 again.
  for (int i = 0; i < 258; ++i) {
    Receive(ncci.get(), uint8_t(i));
    for (const Fetched& f : WithCommand(FetchAll(c.app), kDataB3Ind)) {
      const DataInd ind = ReadDataInd(f);
      EXPECT_EQ(ind.length, 8);
      // The payload counts along with the blocks, so a lost, doubled or reordered block shows here
      // even if its handle looks right.
      EXPECT_EQ(ind.data[0], uint8_t(handles.size()));
      handles.push_back(ind.handle);
      // Answering at once keeps the window of two from filling, so each block is delivered in the
      // round that received it.
      ASSERT_EQ(Put(c.app, DataB3Resp(c.app->ApplId(), 1, c.ncci, ind.handle)), 0);
    }
  }
  ASSERT_EQ(handles.size(), 258u);
  for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(handles[i], i % 256) << i;
}

TEST_F(Ncci20Test, ResponseWithAnUnknownHandleOnlyRestartsDelivery) {
  Conn c = Active(1);
  RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
  Receive(ncci.get(), 1);
  Receive(ncci.get(), 2);
  EXPECT_EQ(WithCommand(FetchAll(c.app), kDataB3Ind).size(), 1u);
  // No block with handle 77 is outstanding. The response is accepted, but it must not free the
  // place of block 0, or the second block would get out past the window of one.
  ASSERT_EQ(Put(c.app, DataB3Resp(c.app->ApplId(), 1, c.ncci, 77)), 0);
  EXPECT_TRUE(FetchAll(c.app).empty());
  EXPECT_EQ(ncci->HandedOverBlocks(), 1u);
  ASSERT_EQ(Put(c.app, DataB3Resp(c.app->ApplId(), 1, c.ncci, 0)), 0);
  const std::vector<Fetched> next = WithCommand(FetchAll(c.app), kDataB3Ind);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(ReadDataInd(next[0]).data[0], 2);
}

TEST_F(Ncci20Test, ReleasedApplicationGetsNoWaitingDataAndTheNcciGoesAtOnce) {
  Conn c = Active(1);
  RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
  Receive(ncci.get(), 1);
  Receive(ncci.get(), 2);
  // Fetching is not answering: block 1 still holds the only place in the window, and block 2 keeps
  // waiting.
  FetchAll(c.app);
  ncci->DisconnectB3Ind(0x3301, XString());
  EXPECT_EQ(ncci->State(), NCCI20::kDisconnected);
  // With nobody left to respond, both the waiting block and the one handed over are dropped, and
  // the NCCI leaves its PLCI without a DISCONNECT_B3_RESP.
  Unregister(c.app);
  EXPECT_EQ(ncci->State(), NCCI20::kDisconnectIndSent);
  EXPECT_FALSE(c.plci->HasNcci());
  EXPECT_EQ(ncci->ReceivedBlocks(), 0u);
  EXPECT_EQ(ncci->HandedOverBlocks(), 0u);
}

TEST_F(Ncci20Test, DisconnectIndOnlyAfterTheLastNcciHasLeft) {
  Conn c = Active(2);
  c.plci->DisconnectInd(1, {kCodingEtsi, 0x3490});
  RunWorkerUntilIdle();
  // The NCCI waits for its DISCONNECT_B3_RESP: the PLCI stays in state 10.
  EXPECT_EQ(Commands(FetchAll(c.app)), std::vector<uint16_t>{kDisconnectB3Ind});
  EXPECT_EQ(c.plci->State(), PLCI20::kCallDown);
  // This response removes the last NCCI, which lets the PLCI send the DISCONNECT_IND it was
  // holding, with the cause 0x3490 given when the call was cleared.
  ASSERT_EQ(Put(c.app, AddressOnly(c.app->ApplId(), kDisconnectB3Resp, 6, c.ncci)), 0);
  const std::vector<Fetched> all = FetchAll(c.app);
  ASSERT_EQ(Commands(all), std::vector<uint16_t>{kDisconnectInd});
  EXPECT_EQ(all[0].Word(12), 0x3490);
  EXPECT_EQ(c.plci->State(), PLCI20::kFinal);
}

TEST_F(Ncci20Test, NcciLimitRefusesConnectB3AndKeepsTheB3Link) {
  // The last argument allows the application a single B3 connection, so the second request below
  // meets the limit.
  Conn c = Call(2, 0, false, 1);
  ASSERT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kConnectB3Req, 2, c.plci->Address())), 0);
  RunWorkerUntilIdle();
  FetchAll(c.app);
  MsgTarget* link = c.plci->B3Link();
  ASSERT_NE(link, nullptr);
  ASSERT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kConnectB3Req, 2, c.plci->Address())), 0);
  const std::vector<Fetched> all = FetchAll(c.app);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Command(), kConnectB3Conf);
  EXPECT_EQ(all[0].Word(12), 0x2004);
  // The refused request must leave the link of the first connection in place, neither taken down
  // nor replaced by a new one.
  EXPECT_EQ(c.plci->B3Link(), link);
}

// The application may have four connections here, so it is not its limit that refuses the second
// one: the transparent link carries only one. The count stays at 1, so the refused attempt leaves
// no NCCI behind.
TEST_F(Ncci20Test, SecondConnectB3OnOneTransparentLinkIsRefused) {
  Conn c = Active(2);
  ASSERT_EQ(Put(c.app, AddressAndStruct(c.app->ApplId(), kConnectB3Req, 2, c.plci->Address())), 0);
  const std::vector<Fetched> all = FetchAll(c.app);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Word(12), 0x2004);
  EXPECT_EQ(c.app->NcciCount(), 1u);
}

TEST_F(Ncci20Test, ManufacturerFunctionsOfAConnection) {
  Conn c = Active(2);
  RefPtr<NCCI20> ncci(Ncci(c.app, c.ncci));
  struct Case {
    const char* name;
    uint16_t function;
    Bytes data;
    uint16_t info;
  };
  // Level 15 is the last that is accepted and 16 the first refused. For function 19 a single word
  // is too short, since the format goes on with a second word and the cadence.
  const Case cases[] = {
      {"echo canceller", 18, Join({Le16(5), Le16(1)}), 0},
      {"another sub-function", 18, Join({Le16(3), Le16(1)}), 0x2007},
      {"tone with a cadence", 19, Join({Le16(425), Le16(0), S({2, 1})}), 0},
      {"tone with a level from the table", 20, Join({Le16(425), Le16(0), Le16(15), Empty()}), 0},
      {"a level beyond the table", 20, Join({Le16(425), Le16(0), Le16(16), Empty()}), 0x2007},
      {"data short of the format", 19, Le16(425), 0x2007},
      {"another function", 21, {}, 0x300B},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes m = CapiMsg(c.app->ApplId(), kManufacturerReq, 9,
                            Join({Le32(c.ncci), Le32(kManufacturerHlv), Le16(k.function), S(k.data)}));
    // Handed straight to the NCCI, not through the application's queue, so only the connection's
    // own handling is tested.
    ncci->ManufacturerReq(CapiMessage{m});
    const std::vector<Fetched> all = FetchAll(c.app);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Command(), kManufacturerConf);
    // The answer has the same form whether the function was carried out or refused: it repeats the
    // function number and ends with a struct holding one zero word; only the info differs.
    EXPECT_EQ(all[0].Params(), Join({Le32(c.ncci), Le32(kManufacturerHlv), Le16(k.info), Le16(k.function),
                                     S(Le16(0))}));
  }
  // Other manufacturers get no answer.
  const Bytes other = CapiMsg(c.app->ApplId(), kManufacturerReq, 9,
                              Join({Le32(c.ncci), Le32(kManufacturerAvm), Le16(18), Empty()}));
  ncci->ManufacturerReq(CapiMessage{other});
  EXPECT_TRUE(FetchAll(c.app).empty());
}

}  // namespace
}  // namespace morvane
