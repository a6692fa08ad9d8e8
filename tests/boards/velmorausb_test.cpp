// ctest-labels: boards boards-usb
// The "Velmora Pipit 2" adapter (model row 65) with its vendor requests
// taken by the test: the register rows at activation and deactivation in
// TE, NT and conformance-test mode, switching on and off, the I.430 state
// reports, the D-channel credit, the B channels' pre-fill and the reading
// of received packets, including packets that lie about their sections.
// Time moves by the settable clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/boards/velmorausb.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "platform/ntstatus.h"
#include "platform/sim_e1line.h"
#include "tests/adapter/adapter_env.h"
#include "tests/boards/usb_board_env.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/runtime_env.h"

namespace morvane::testing {
namespace {

using testing_support::Delivery;
using testing_support::DriverRuntimeTest;
using testing_support::Recorder;
using testing_support::TraceEntry;

constexpr size_t kRowPipit2 = 65;

// One recorded vendor request, in the argument order of VendorRequest. For a register write the
// register is in index, so {0, 0x40, 0x02} puts 0x40 into register 0x02. The defaulted equality
// lets the tests compare whole sequences.
struct Req {
  uint8_t request;
  uint16_t value;
  uint16_t index;
  bool operator==(const Req&) const = default;
};

// Used by gtest to print a mismatch. The request is cast to int because a uint8_t would come out
// as a character, and std::dec puts the stream back for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Req& r) {
  return os << "{req " << int(r.request) << ", value 0x" << std::hex << r.value << ", index 0x" << r.index
            << std::dec << "}";
}

// The adapter with its USB side replaced: requests are recorded, the start
// answers what the test says.
class ObservedPipit : public PICUSBController {
 public:
  // RefObject is a virtual base, so the most derived class must initialise it. The name given here
  // is the one the factory test reads back through Name().
  explicit ObservedPipit(const AdapterContext& context) : RefObject("Velmora Pipit 2"), PICUSBController(context) {}
  static Adapter* Build(const AdapterContext& context) { return new (MORVANE_HERE) ObservedPipit(context); }

  void VendorRequest(uint8_t request, uint16_t value, uint16_t index) override {
    requests.push_back({request, value, index});
  }
  // Counts the attempt even when it is told to fail. startStatus is read at the call, so a test
  // must set it before switching on.
  platform::NTSTATUS StartDevice() override {
    ++starts;
    return startStatus;
  }
  void StopDevice() override { ++stops; }

  // Register writes (request 0) as {register, value}.
  std::vector<std::pair<uint8_t, uint8_t>> Writes() const {
    // Keeps the order of the calls but drops the LED and boot requests, and turns each write round
    // to {register, value}: the request {0, 0x40, 0x31} becomes {0x31, 0x40}.
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const Req& r : requests)
      if (r.request == kWriteRegister) out.emplace_back(uint8_t(r.index), uint8_t(r.value));
    return out;
  }

  std::vector<Req> requests;
  platform::NTSTATUS startStatus = platform::STATUS_SUCCESS;
  int starts = 0;
  int stops = 0;
};

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// Plugs an ObservedPipit from a built configuration block and drives it by hand: state changes, 1
// ms clock steps and raw packets. A test calls Build first, since the other helpers, apart from
// Run and Traced, go through card_.
class PipitTest : public UsbBoardTest<ObservedPipit> {
 protected:
  PipitTest() : UsbBoardTest(kRowPipit2) {}

  // The line test is not wished (key 33 = 0) unless the test says so.
  ObservedPipit* Build(bool nt, uint32_t testWish = 0) {
    // The adapter record and Plug carry the same pair 0x10, 0x77. The wish sits in the adapter's
    // record, while the NT flag sits one level deeper, in its line.
    const Bytes block =
        Cat({Dword(CFG_CAPI_SERVICE, 1), AdapterRec(CodeOfRow(kRowPipit2), 0x10, 0x77,
                                                    {Dword(PICUSBController::kTestWishKey, testWish),
                                                     CapiLine({Dword(cfgkey::NTMode, nt ? 1 : 0)}, 2)})});
    // The cast yields null when no adapter came or one of another class did, which is why the
    // tests assert on the result before using card_.
    card_ = dynamic_cast<ObservedPipit*>(Plug(block, 0x10, 0x77));
    return card_;
  }
  void SetState(uint16_t state) {
    // The state is changed with the driver task held. The worker runs only after the release, so
    // the work this queued is done when the helper returns and the requests can be compared.
    HoldDriverTask();
    card_->SetState(state);
    ReleaseDriverTask();
    RunWorkerUntilIdle();
  }
  // On, and past the activation timer: the channels are active.
  void SwitchOnAndActivate() {
    // The recorded requests of the switch-on remain afterwards. A test that looks at later
    // requests clears them first.
    SetState(ADAPTER_ON);
    Run(600);
  }
  void Run(uint64_t ms) {
    // Steps by single milliseconds and drains the worker after each, so work queued by a timer at
    // 64 ms is done before the clock shows 65 ms.
    for (uint64_t i = 0; i < ms; ++i) {
      AdvanceClockAndRun(1);
      RunWorkerUntilIdle();
    }
  }
  // The worker runs first, so that what the last packet queued is handled
  // and what this one queues can be seen.
  Bytes Exchange(const Bytes& in) {
    RunWorkerUntilIdle();
    // The 16 spare bytes let a slightly too long answer stay inside the buffer and show up as a
    // failed expectation. The 0xEE fill makes bytes that were counted but never written stand out
    // from zeros.
    uint8_t out[PICUSBController::kPacket + 16];
    std::fill(std::begin(out), std::end(out), 0xEE);
    const uint32_t n = card_->ExchangePacket(in.data(), uint32_t(in.size()), out);
    EXPECT_LE(n, PICUSBController::kPacket);
    return Bytes(out, out + n);
  }
  bool Traced(const std::string& text) {
    // Adds the newly recorded texts to texts_ and searches everything gathered so far, so a text
    // once found stays found until texts_ is cleared.
    for (const TraceEntry& r : OfType(Records(), TRACE_TEXT)) texts_.emplace_back(r.payload.begin(), r.payload.end());
    for (const std::string& t : texts_)
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  // The D channel open in HDLC mode and layer 1 up (TE: state F7 reported).
  void DUp(Recorder* user) {
    // The channel is opened and asked to activate before the packet comes. The high half of 0x70
    // reports state 7 and the last three bytes are empty B1, B2 and D sections. A failed ASSERT
    // here leaves only this helper, not the calling test.
    card_->D()->EnableChannel(kB1Hdlc, 8, 512, user);
    card_->D()->Activate();
    RunWorkerUntilIdle();
    Exchange({0x70, 0x00, 0x00, 0x00, 0x00});
    RunWorkerUntilIdle();
    ASSERT_EQ(card_->D()->Layer1(), DChannel::kL1Activated);
  }

  std::vector<std::string> texts_;
  ObservedPipit* card_ = nullptr;
};

// The six rows that come first in every mode and again at deactivation. Their count fixes the
// positions used below: the mode rows start at index 6 and the FIFO rows at index 11.
const Writes kCommonRows = {{0x14, 0x01}, {0x02, 0x40}, {0x12, 0x00}, {0x11, 0x00}, {0x13, 0x00}, {0x0C, 0x22}};

TEST_F(PipitTest, FactoryBuildsTheAdapterWithItsChannelsAndWish) {
  // The wish 33 differs from the helper's default of 0, so the last expectation shows that the
  // value came from the configuration.
  ASSERT_NE(Build(false, 33), nullptr);
  EXPECT_STREQ(card_->Name(), "Velmora Pipit 2");
  EXPECT_EQ(std::string(card_->manufacturer), "Halvern Telekommunikation");
  EXPECT_EQ(card_->BChannelCount(), 2u);
  EXPECT_EQ(card_->GetChannel(Controller::kKindDChannel), card_->D());
  EXPECT_EQ(card_->GetAdapter(), static_cast<Adapter*>(card_));
  EXPECT_EQ(card_->TestWish(), 33u);
}

// The model table's own factory, whatever the location.
TEST_F(PipitTest, TableFactoryTracesTheLocationAndTakesTheDefaultWish) {
  // With the test's own factory taken out for this row, the adapter is a plain PICUSBController
  // and card_ stays null. The record has no wish key, hence the default wish.
  factories_.Set({kRowPipit2}, nullptr);
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                           AdapterRec(CodeOfRow(kRowPipit2), 0x10, 0x1234, {CapiLine({}, 2)})});
  auto* adapter = dynamic_cast<PICUSBController*>(Plug(block, 0x10, 0x1234));
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->TestWish(), PICUSBController::kDefaultTestWish);
  EXPECT_TRUE(Traced("SubVendor = "));
}

TEST_F(PipitTest, TeActivationWritesTheRowsInOrder) {
  ASSERT_NE(Build(false), nullptr);
  SetState(ADAPTER_ON);
  Writes expected = kCommonRows;
  // Register 0x0F names the FIFO to which the following rows belong, so their order matters. FIFOs
  // 0 to 3 get 0x92 in 0xFA, while 4 and 5 get 0x91 and one more row, 0xFB.
  const Writes tail = {{0x37, 0x0E}, {0x31, 0x40}, {0x32, 0x00}, {0x33, 0x03}, {0x35, 0xF8},
                       {0x0F, 0}, {0x0E, 0x06}, {0xFA, 0x92}, {0x0F, 1}, {0x0E, 0x06}, {0xFA, 0x92},
                       {0x0F, 2}, {0x0E, 0x06}, {0xFA, 0x92}, {0x0F, 3}, {0x0E, 0x06}, {0xFA, 0x92},
                       {0x0F, 4}, {0x0E, 0x06}, {0xFA, 0x91}, {0xFB, 0x02},
                       {0x0F, 5}, {0x0E, 0x06}, {0xFA, 0x91}, {0xFB, 0x02}, {0x30, 0x00}};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(card_->Writes(), expected);
  // The same value as the row written to 0x31. With no B channel on, only 0x40 is set.
  EXPECT_EQ(card_->EnableBits(), 0x40);
  EXPECT_EQ(card_->starts, 1);
  ASSERT_FALSE(card_->requests.empty());
  EXPECT_EQ(card_->requests.front(), (Req{PICUSBController::kSetLeds, 0, 0})) << "LEDs off at switch-on";
  EXPECT_TRUE(Traced("DoActivateHardware"));
}

// By mode: the values of 0x37, 0x31, 0x32 and the rows of FIFO 0.
TEST_F(PipitTest, ModeRowsByNtAndConformanceTest) {
  // fifo0 also holds the {0x0F, 1} row that opens the next FIFO. It serves as an end mark: an
  // extra or lost row for FIFO 0 would shift it and fail the comparison.
  struct Case {
    bool nt;
    uint32_t conformance;
    uint8_t r37, r31, r32;
    Writes fifo0;
  };
  const Case cases[] = {
      {false, 0, 0x0E, 0x40, 0x00, {{0x0F, 0}, {0x0E, 0x06}, {0xFA, 0x92}, {0x0F, 1}}},
      {true, 0, 0x6C, 0x44, 0x01, {{0x0F, 0}, {0x0E, 0x06}, {0xFA, 0x92}, {0x0F, 1}}},
      {false, 1, 0x0E, 0x43, 0x00, {{0x0F, 0}, {0x0E, 0x06}, {0xFA, 0xD2}, {0x10, 0}, {0xD0, 0x40}, {0x0F, 1}}},
      {true, 1, 0x6C, 0x43, 0x01, {{0x0F, 0}, {0x0E, 0x06}, {0xFA, 0xD2}, {0x10, 0}, {0xD0, 0x40}, {0x0F, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "nt " << c.nt << " conformance " << c.conformance);
    ASSERT_NE(Build(c.nt), nullptr);
    // Set before the switch-on, because the rows written there depend on it, and put back to 0 at
    // the end of the case.
    ConformanceTest = c.conformance;
    SetState(ADAPTER_ON);
    const Writes w = card_->Writes();
    // Guards the fixed indexes and the iterator range below. Six common rows and the five rows
    // from 0x37 to 0x35 precede FIFO 0, which gives 11.
    ASSERT_GE(w.size(), 11u + c.fifo0.size());
    EXPECT_EQ(w[6], (std::pair<uint8_t, uint8_t>{0x37, c.r37}));
    EXPECT_EQ(w[7], (std::pair<uint8_t, uint8_t>{0x31, c.r31}));
    EXPECT_EQ(w[8], (std::pair<uint8_t, uint8_t>{0x32, c.r32}));
    EXPECT_EQ(Writes(w.begin() + 11, w.begin() + 11 + long(c.fifo0.size())), c.fifo0);
    if (c.conformance) {
      int fifoRows = 0;
      // The comparison adds 0 or 1. In conformance mode 0xFA takes 0xD2 in place of 0x92, once for
      // each of the four FIFOs.
      for (const auto& [reg, value] : w) fifoRows += reg == 0xFA && value == 0xD2;
      EXPECT_EQ(fifoRows, 4) << "FIFOs 0-3";
      EXPECT_EQ(std::count(w.begin(), w.end(), std::pair<uint8_t, uint8_t>{0xD0, 0x43}), 1);
    }
    // The next case plugs the same row at the same location, so the old adapter is switched off,
    // deleted and shut down, and the worker drained, before Build runs again.
    SetState(ADAPTER_OFF);
    delete device_;
    device_ = nullptr;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    ConformanceTest = 0;
  }
}

TEST_F(PipitTest, DeactivationWhileOnSetsTheIdleRows) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  card_->requests.clear();
  card_->DoDeactivateHardware();
  // Compared as raw requests because the first entry is not a register write, so each entry reads
  // {request, value, register}. Unlike at activation, 0x31 goes to 0 instead of 0x40 and 0x33 gets
  // 0x40 instead of 0x03.
  const std::vector<Req> expected = {
      {2, 0, 0},    {0, 0x01, 0x14}, {0, 0x40, 0x02}, {0, 0x00, 0x12}, {0, 0x00, 0x11}, {0, 0x00, 0x13},
      {0, 0x22, 0x0C}, {0, 0x0E, 0x37}, {0, 0x00, 0x31}, {0, 0x00, 0x32}, {0, 0x40, 0x33}};
  EXPECT_EQ(card_->requests, expected);
}

TEST_F(PipitTest, FailedStartLeavesTheAdapterOff) {
  ASSERT_NE(Build(false), nullptr);
  card_->startStatus = platform::STATUS_UNSUCCESSFUL;
  SetState(ADAPTER_ON);
  // A failed start falls back to standby, not to ADAPTER_OFF.
  EXPECT_EQ(card_->Adapter::State(), ADAPTER_STANDBY);
  EXPECT_TRUE(Traced("USBStartDevice failed"));
  EXPECT_TRUE(card_->requests.empty()) << "nothing sent to an adapter that did not start";
}

TEST_F(PipitTest, SwitchingOffStopsTheDevice) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  // Without this, front() would be the first request of the switch-on, which is also LEDs off, and
  // the check would prove nothing about switching off.
  card_->requests.clear();
  SetState(ADAPTER_STANDBY);
  EXPECT_EQ(card_->stops, 1);
  ASSERT_FALSE(card_->requests.empty());
  EXPECT_EQ(card_->requests.front(), (Req{PICUSBController::kSetLeds, 0, 0}));
}

TEST_F(PipitTest, BootDspSendsRequestThree) {
  ASSERT_NE(Build(false), nullptr);
  const uint8_t image[4] = {1, 2, 3, 4};
  // Works on an adapter that was never switched on. Neither the image nor its size shows in the
  // request: value and index are both 0.
  card_->BootDSP(image, sizeof image);
  ASSERT_EQ(card_->requests.size(), 1u);
  EXPECT_EQ(card_->requests[0], (Req{PICUSBController::kBootDsp, 0, 0}));
  EXPECT_TRUE(Traced("PICUSBController::BootDSP"));
}

// A packet {0x70, x, 0x02, a, b, 0x00, 0x81, c}: state 7, two B1 bytes, no
// B2 bytes and one D byte with frame mark 8.
TEST_F(PipitTest, ThePartsPacketPassesItsSections) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  card_->D()->EnableChannel(kB1Hdlc, 8, 512, user.get());
  PicBChannel* b1 = card_->B(0);
  // Slots are numbered from 1 and B() from 0, so the channel B(0) is found as line channel 1.
  b1->SetSlot(1);
  b1->EnableChannel(kB1Transparent, 8, 16, user.get());
  ASSERT_EQ(card_->OnLineChannel(1), b1);
  RunWorkerUntilIdle();
  const uint16_t before = b1->QueuedBytes();
  // The answer's B1 count is 14 although only two bytes came in, since a freshly enabled channel
  // first sends its pre-fill whatever it receives.
  const Bytes answer = Exchange({0x70, 0x55, 0x02, 0xA1, 0xB2, 0x00, 0x81, 0xC3});
  EXPECT_EQ(card_->LastState(), 7);
  EXPECT_TRUE(Traced("I.430 state F7 (was F0)"));
  EXPECT_EQ(card_->D()->Layer1(), DChannel::kL1Activated) << "F7 from below is layer 1 up";
  EXPECT_EQ(b1->QueuedBytes() - before, 2);
  ASSERT_GE(answer.size(), 3u);
  EXPECT_EQ(answer[0], 14) << "pre-fill";
  b1->DisableChannel();
  card_->D()->DisableChannel();
  RunWorkerUntilIdle();
}

// The sections as read, by packet: what B1 gets and whether reading went
// on to B2 and D. A count beyond the packet's end ends the reading there.
TEST_F(PipitTest, SectionsAreReadOnlyWithinThePacket) {
  // The byte counts are the growth of each channel's queue, and cut tells whether CutPackets rises
  // by one.
  struct Case {
    const char* name;
    Bytes packet;
    uint16_t b1Bytes;
    uint16_t b2Bytes;
    bool cut;
  };
  // A cut drops the whole section that runs over but keeps those before it: in the B2 case one B1
  // byte stays, while the count 5 with two bytes left queues nothing. The four-byte packet also
  // claims too much, yet is not counted as cut, because it is too short for its sections to be
  // read. A packet that ends exactly after a section is no cut either.
  const Case cases[] = {
      {"empty", {}, 0, 0, false},
      {"one byte", {0x30}, 0, 0, false},
      {"four bytes", {0x30, 0x00, 0x02, 0x11}, 0, 0, false},
      {"three empty sections", {0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, false},
      {"B1 count past the end", {0x00, 0x00, 0x0E, 1, 2, 3}, 0, 0, true},
      {"B2 count past the end", {0x00, 0x00, 0x01, 9, 0x05, 1, 2}, 1, 0, true},
      {"D count past the end", {0x00, 0x00, 0x01, 9, 0x01, 8, 0x8F, 1}, 1, 1, true},
      {"count 15 that fits", Bytes{0x00, 0x00, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0}, 15, 0,
       false},
      {"no sections after B1", {0x00, 0x00, 0x02, 1, 2}, 2, 0, false},
  };
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  PicBChannel* b1 = card_->B(0);
  PicBChannel* b2 = card_->B(1);
  b1->SetSlot(1);
  b2->SetSlot(2);
  b1->EnableChannel(kB1Transparent, 8, 16, user.get());
  b2->EnableChannel(kB1Transparent, 8, 16, user.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunWorkerUntilIdle();  // the rings empty: what this packet queues is what they hold
    // The counter runs on over all cases, so only the difference belongs to this packet.
    const uint32_t cutBefore = card_->CutPackets();
    const uint16_t q1 = b1->QueuedBytes(), q2 = b2->QueuedBytes();
    const Bytes answer = Exchange(c.packet);
    EXPECT_EQ(b1->QueuedBytes() - q1, c.b1Bytes);
    EXPECT_EQ(b2->QueuedBytes() - q2, c.b2Bytes);
    EXPECT_EQ(card_->CutPackets() - cutBefore, c.cut ? 1u : 0u);
    // The answer is always three whole sections.
    ASSERT_GE(answer.size(), 3u);
    // Walks the answer from count to count. Unlike a received packet it has no two leading bytes,
    // so the B1 count is byte 0. With 14 bytes in B1 and in B2, the B2 count is at 15 and the D
    // header at 30. The D header also carries flags, hence the mask.
    const size_t b2At = 1u + answer[0];
    ASSERT_LT(b2At, answer.size());
    const size_t dAt = b2At + 1u + answer[b2At];
    ASSERT_LT(dAt, answer.size());
    EXPECT_EQ(answer.size(), dAt + 1u + (answer[dAt] & 0x0F));
  }
  // The recorder writes to log, so the channels are closed and the worker drained while both are
  // still in scope.
  b1->DisableChannel();
  b2->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(PipitTest, ASwitchedOnChannelAnswersEightFullPacketsThenFollows) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  PicBChannel* b2 = card_->B(1);
  b2->SetSlot(2);
  b2->EnableChannel(kB1Transparent, 8, 16, user.get());
  // Enabling the channel in slot 2 adds 0x02 to 0x40, and the new value goes to register 0x31 at
  // once, before the worker has run.
  EXPECT_EQ(card_->EnableBits(), 0x42);
  EXPECT_EQ(card_->Writes().back(), (std::pair<uint8_t, uint8_t>{0x31, 0x42}));
  // No B1 bytes, three B2 bytes and an empty D section. As the answer's B1 section is empty too,
  // its B2 count is found at index 1.
  const Bytes packet = {0x00, 0x00, 0x00, 0x03, 7, 8, 9, 0x00};
  for (int i = 0; i < 8; ++i) {
    const Bytes answer = Exchange(packet);
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer[0], 0) << "no channel on line channel 1";
    EXPECT_EQ(answer[1], 14) << "pre-fill packet " << i;
  }
  const Bytes answer = Exchange(packet);
  EXPECT_EQ(answer[1], 3) << "after the pre-fill the received count";
  // Closing the channel and unbinding its slot undoes the enabling: after the worker has run, the
  // bits fall from 0x42 to 0x40 and line channel 2 has no owner.
  b2->DisableChannel();
  b2->SetSlot(BChannel::kUnbound);
  RunWorkerUntilIdle();
  EXPECT_EQ(card_->EnableBits(), 0x40);
  EXPECT_EQ(card_->Writes().back(), (std::pair<uint8_t, uint8_t>{0x31, 0x40}));
  EXPECT_EQ(card_->OnLineChannel(2), nullptr);
}

// The D section's length by the credit before the packet with a long frame
// waiting: 12 is added first (at most 384), then 14 bytes go while (credit
// AND NOT 7) exceeds 112, else credit / 8 (credit 100 gives 12).
TEST_F(PipitTest, DCreditPacesTheDSection) {
  struct Case {
    uint16_t credit;
    uint8_t bytes;
    uint16_t after;
  };
  // Each byte sent costs 8. From 272 the credit rises to 284, 14 bytes go and 172 remain; 380 is
  // capped at 384 and leaves 272. At the edge, 101 gives 113, which rounds down to 112 and is not
  // above it, so 113 / 8 = 14 bytes go and 1 remains. At 110 the rounded 120 is above 112, so the
  // fixed 14 applies and 10 remain.
  const Case cases[] = {
      {384, 14, 272}, {272, 14, 172}, {172, 14, 72}, {88, 12, 4}, {110, 14, 10}, {101, 14, 1},
      {104, 14, 4},   {0, 1, 4},      {3, 1, 7},    {380, 14, 272},
  };
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  DUp(user.get());
  Bytes frame(400);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  // The cases take 112 bytes in all, so a frame of 200 never runs out and each answer is limited
  // by the credit alone.
  RefPtr<Packet> p(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), 200));
  card_->D()->SendPacket(p.get());
  RunWorkerUntilIdle();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "credit " << c.credit);
    // Set anew for each case, so the cases do not depend on one another.
    card_->D()->credit = c.credit;
    const Bytes answer = Exchange({0x70, 0x00, 0x00, 0x00, 0x00});
    // No B channel is open, so both B sections are a single zero count and the D header is at
    // index 2.
    ASSERT_EQ(answer.size(), 3u + c.bytes);
    EXPECT_EQ(answer[2] & 0x0F, c.bytes);
    EXPECT_EQ(card_->D()->credit, c.after);
  }
  card_->D()->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(PipitTest, ResetGivesFullCreditAndAFrameGoesOutWhole) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  DUp(user.get());
  // Emptied first, so that the full credit seen next can only come from the reset.
  card_->D()->credit = 0;
  card_->D()->ResetChannel();
  EXPECT_EQ(card_->D()->credit, PicDChannel::kFullCredit);
  Bytes frame(40);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(0x80 + i);
  RefPtr<Packet> p(new (MORVANE_HERE) DataPacket(nullptr, frame.data(), uint16_t(frame.size())));
  card_->D()->SendPacket(p.get());
  RunWorkerUntilIdle();
  Bytes sent;
  bool ended = false;
  // Forty bytes at 14 a section need three answers (14, 14 and 12). The loop ends at the frame end
  // flag 0x10, and the limit of ten keeps a missing flag from looping for ever.
  for (int i = 0; i < 10 && !ended; ++i) {
    const Bytes answer = Exchange({0x70, 0x00, 0x00, 0x00, 0x00});
    const uint8_t section = answer[2];
    EXPECT_LE(section & 0x0F, 14);
    sent.insert(sent.end(), answer.begin() + 3, answer.end());
    ended = (section & 0x10) != 0;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(sent, frame) << "the adapter appends the check octets";
  card_->D()->DisableChannel();
  RunWorkerUntilIdle();
}

TEST_F(PipitTest, ReceivedDFrameReachesTheUserWithItsCheck) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  std::vector<Delivery> log;
  RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
  std::vector<Bytes> received;
  // Other messages, such as those about layer 1, are passed over. A frame may arrive as a chain of
  // packets, so the pieces are joined before the comparison.
  user->onMessage = [&](Message* m) {
    if (m->code != MSG_DATA_IND || !m->packet) return;
    Bytes frame;
    for (const Packet* q = m->packet; q; q = q->Next()) frame.insert(frame.end(), q->Data(), q->Data() + q->Length());
    received.push_back(frame);
  };
  DUp(user.get());
  // {0x02, 0x01, 0x7F} with its check sequence, low octet first.
  const Bytes frame = {0x02, 0x01, 0x7F};
  const uint16_t fcs = platform::sim::HdlcFcs(frame.data(), frame.size());
  // Count 2 without the mark 0x80 leaves the frame open. The next section, 0x83, brings three more
  // bytes and ends it, so the frame must be put together across two packets. The user then gets
  // three bytes, without the two check octets.
  Exchange({0x70, 0x00, 0x00, 0x00, 0x02, frame[0], frame[1]});
  Exchange({0x70, 0x00, 0x00, 0x00, 0x83, frame[2], uint8_t(fcs), uint8_t(fcs >> 8)});
  RunWorkerUntilIdle();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], frame);
  card_->D()->DisableChannel();
  RunWorkerUntilIdle();
}

// State reports by mode: the layer-1 result and the register writes.
TEST_F(PipitTest, StateReportsByMode) {
  struct Case {
    bool nt;
    std::vector<uint8_t> states;
    uint8_t layer1;  // the D channel's layer-1 state after the reports
    Writes writes;   // register writes the reports made
    bool g2Timer;
  };
  // In TE mode going from 7 back to 3 takes the line down, while 8 after 7 leaves layer 1 up. In
  // NT mode state 2 writes 0x80 to register 0x30 and starts the timer; state 3 writes 0x13 and the
  // timer is no longer pending.
  const Case cases[] = {
      {false, {3, 7}, DChannel::kL1Activated, {}, false},
      {false, {3, 7, 3}, DChannel::kL1LineDown, {}, false},
      {false, {7, 8}, DChannel::kL1Activated, {}, false},
      {true, {1, 2}, DChannel::kL1Activating, {{0x30, 0x80}}, true},
      {true, {1, 2, 3}, DChannel::kL1Activated, {{0x30, 0x80}, {0x30, 0x13}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "nt " << c.nt << " states " << c.states.size());
    ASSERT_NE(Build(c.nt), nullptr);
    SwitchOnAndActivate();
    std::vector<Delivery> log;
    RefPtr<Recorder> user(new (MORVANE_HERE) Recorder(&log));
    card_->D()->EnableChannel(kB1Hdlc, 8, 512, user.get());
    card_->D()->Activate();
    RunWorkerUntilIdle();
    // The switch-on writes register 0x30 itself, so the earlier requests must go before the
    // reports are counted.
    card_->requests.clear();
    // The state travels in the high half of the first byte, so 7 becomes 0x70. The shift yields an
    // int, which the braces would not narrow without the cast.
    for (uint8_t s : c.states) Exchange({uint8_t(s << 4), 0, 0, 0, 0});
    Writes stateWrites;
    for (const auto& w : card_->Writes())
      if (w.first == 0x30) stateWrites.push_back(w);
    EXPECT_EQ(card_->D()->Layer1(), c.layer1);
    EXPECT_EQ(stateWrites, c.writes);
    EXPECT_EQ(card_->G2TimerPending(), c.g2Timer);
    EXPECT_TRUE(Traced(c.nt ? "I.430 state G" : "I.430 state F"));
    card_->D()->DisableChannel();
    SetState(ADAPTER_OFF);
    delete device_;
    device_ = nullptr;
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
  }
}

TEST_F(PipitTest, G2TimerDeactivatesAfterEightSeconds) {
  ASSERT_NE(Build(true), nullptr);
  SwitchOnAndActivate();
  Exchange({0x20, 0, 0, 0, 0});
  card_->requests.clear();
  // This wait and the 20 ms after it bracket the 8000 ms limit: the first ends 10 ms short of it,
  // the second 10 ms past it.
  Run(7990);
  EXPECT_TRUE(card_->Writes().empty() ||
              std::find(card_->Writes().begin(), card_->Writes().end(), std::pair<uint8_t, uint8_t>{0x30, 0x40}) ==
                  card_->Writes().end());
  Run(20);
  const Writes w = card_->Writes();
  EXPECT_NE(std::find(w.begin(), w.end(), std::pair<uint8_t, uint8_t>{0x30, 0x40}), w.end());
}

TEST_F(PipitTest, RepeatedStateIsNoReport) {
  ASSERT_NE(Build(false), nullptr);
  SwitchOnAndActivate();
  Exchange({0x70, 0, 0, 0, 0});
  (void)Traced("");
  // The call above gathers the traces of the first report into texts_. Clearing them leaves only
  // what the next two packets cause.
  texts_.clear();
  Exchange({0x70, 0, 0, 0, 0});
  Exchange({0x00, 0, 0, 0, 0});
  EXPECT_FALSE(Traced("I.430 state")) << "the same state and state 0 report nothing";
  // State 0 is not stored, so a later 7 would still count as a repetition.
  EXPECT_EQ(card_->LastState(), 7);
}

TEST_F(PipitTest, LineTestSetsTheLedMode) {
  ASSERT_NE(Build(false, 0), nullptr);
  SwitchOnAndActivate();
  EXPECT_TRUE(Traced("PICUSBController::ActivateTimeout 0"));
  EXPECT_EQ(card_->LedMode(), 2) << "no test wished counts as passed";
  // The result 0 moves the mode from 2 to 1, so it stands for a test not passed.
  card_->OnTestResult(0);
  EXPECT_EQ(card_->LedMode(), 1);
}

TEST_F(PipitTest, LedsBlinkByModeAndChannels) {
  ASSERT_NE(Build(false), nullptr);
  // Only switched on, without the 600 ms of SwitchOnAndActivate, which would run past the first
  // two ticks at 64 and 320 ms.
  SetState(ADAPTER_ON);
  // Mode 1 from activation: the first tick after 64 ms lights the first
  // LED, the next (256 ms later) the second.
  std::vector<uint16_t> sent;
  // The switch-on sends a request with LEDs off, which would otherwise be first in the list.
  card_->requests.clear();
  Run(64 + 256 * 8);
  for (const Req& r : card_->requests)
    if (r.request == PICUSBController::kSetLeds) sent.push_back(r.value);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], 1);
  EXPECT_EQ(sent[1], 2);
}

}  // namespace
}  // namespace morvane::testing
