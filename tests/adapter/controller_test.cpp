// ctest-labels: adapter mainroad
// The Controller: a line built from its configuration record, its channel
// positions and B-channel objects, activation, the line status, the tone
// sequencer, the line test and the memory a line adds and gives back.
#include "morvane/adapter/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/core/context.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/pool.h"
#include "tests/adapter/adapter_env.h"
#include "tests/platform/platform_test_util.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using morvane::testing::Cat;
using morvane::testing::Container;
using morvane::testing::Dword;
using morvane::testing::Record;

// The payload is one length byte followed by the characters, so "0123" becomes 04 30 31 32 33. The
// length is cut to eight bits, so a text must stay below 256 characters for the record to describe
// itself correctly.
Bytes Str(uint16_t key, const std::string& text) {
  Bytes payload{uint8_t(text.size())};
  payload.insert(payload.end(), text.begin(), text.end());
  return Record(key, payload);
}
// A count byte comes first, then each entry with its own length byte: {"500", "501"} gives 02 03
// 35 30 30 03 35 30 31. Count and lengths are single bytes, so both must stay below 256.
Bytes StrList(uint16_t key, const std::vector<std::string>& entries) {
  Bytes payload{uint8_t(entries.size())};
  for (const std::string& entry : entries) {
    payload.push_back(uint8_t(entry.size()));
    payload.insert(payload.end(), entry.begin(), entry.end());
  }
  return Record(key, payload);
}
// The length is passed along with the pointer, so zero bytes inside the data do not end it. The
// tone tests rely on that with cadences such as {20, 0, 30, 10}.
XString X(const std::string& text) { return XString::FromBytes(text.data(), text.size()); }
XString X(const Bytes& bytes) { return XString::FromBytes(bytes.data(), bytes.size()); }
Bytes B(const XString& s) { return Bytes(s.Data(), s.Data() + s.Length()); }

// Reads four bytes, lowest first, whatever the byte order of the host: 14 00 00 00 gives 20. The
// top byte is widened to unsigned before its shift, because as a promoted int a value of 0x80 or
// more would be shifted into the sign bit.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Rows of lines that may not and may run the network side.
constexpr ModelTableRow kTeRow{nullptr, 0x1111, 0, MODEL_BUS_VIRTUAL, 0, 0x0003, 0x81, 1, 2};
// Apart from the model code this row differs from kTeRow only in the 0x1000 bit of its sixth
// value. The same NTMode record therefore takes effect on a line built with this row and reads
// back as 0 on one built with kTeRow.
constexpr ModelTableRow kNtRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};

// A channel that records what the line does with it.
class FakeChannel : public PhysicalLayer {
 public:
  // RefObject is a virtual base, so the most derived class has to initialise it itself; the fakes
  // in this file do so for the same reason. The channel gets its line as a plain pointer.
  explicit FakeChannel(Controller* line) : RefObject("FakeChannel"), PhysicalLayer("FakeChannel", line, 0, 0) {}
  // The flag is recorded before the base class handles it, and the base still runs, so the channel
  // behaves as a real one while the test can read the exact sequence of calls, such as {1, 0} for
  // up and then down.
  void SetActive(uint16_t flag) override {
    activeCalls.push_back(flag);
    PhysicalLayer::SetActive(flag);
  }
  // Counts only and does not call the base class. The state tests compare this count before and
  // after a change, so a call here stands for one request by the line to disable its D channel.
  void DisableChannel() override { ++disables; }
  std::vector<uint16_t> activeCalls;
  int disables = 0;
};

// One frequency change with the tick at which it was made. A pair of zeros is silence. The
// defaulted comparison lets a whole recorded sequence be checked against an expected vector, times
// included.
struct ToneStep {
  uint32_t atMs;
  uint16_t frequency1;
  uint16_t frequency2;
  bool operator==(const ToneStep&) const = default;
};
// Lets a failed comparison print the steps in readable form. It must sit in the same namespace as
// ToneStep, or the test framework's lookup by argument type does not find it.
std::ostream& operator<<(std::ostream& out, const ToneStep& s) {
  return out << "{" << s.atMs << ", " << s.frequency1 << ", " << s.frequency2 << "}";
}

// A line with a D channel and a tone generator, counting what the base does.
class TestLine : public Controller {
 public:
  // The D channel is made in the constructor body, once the Controller part exists, because the
  // channel is handed a pointer to the line. While the base constructor runs, virtual calls do not
  // yet reach the overrides of this class.
  TestLine(const AdapterContext& context, uint8_t index, uint32_t channels)
      : RefObject("TestLine"), Controller(context, "TestLine", index, channels) {
    dChannel = new (MORVANE_HERE) FakeChannel(this);
  }
  // This is how the base class gets at the fake D channel; any other kind answers null. Without it
  // the SetActive and DisableChannel calls that the activation tests count would not arrive at
  // FakeChannel.
  PhysicalLayer* GetChannel(uint16_t kind) override { return kind == kKindDChannel ? dChannel.get() : nullptr; }
  // The count goes up first and the base class then does the real work.
  // ActivationTimeByRoleThenChannelsActiveAndLayer3 depends on that call, since the delayed
  // switching of the channels happens in the base.
  void DoActivateHardware() override {
    ++activations;
    Controller::DoActivateHardware();
  }
  void DoDeactivateHardware() override {
    ++deactivations;
    Controller::DoDeactivateHardware();
  }
  // Nothing is passed on; the change is only stamped with the current tick. The clock stands still
  // between the tests' own advances, so the stamps can be compared exactly.
  void SetToneFrequencies(uint16_t f1, uint16_t f2) override { tones.push_back({GetTickMs(), f1, f2}); }
  // Keeps every result in order, so a test can tell one report from two, and then lets the base
  // class handle the result as it would for a real line.
  void OnTestResult(uint16_t result) override {
    results.push_back(result);
    Controller::OnTestResult(result);
  }

  RefPtr<FakeChannel> dChannel;
  int activations = 0;
  int deactivations = 0;
  std::vector<ToneStep> tones;
  std::vector<uint16_t> results;
};

// An application that stores what a line tells it. The flags given at construction decide how the
// line treats it: the tests use 0 for a CAPI application and kAppFlagLineNumbers for a RAS one.
class FakeApp : public ApplicationEvents {
 public:
  explicit FakeApp(uint32_t flags) : RefObject("FakeApp"), flags_(flags) {}
  void LineEventInd(Controller*, uint32_t kind, const void* data, uint32_t length) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied, because the test examines them long after this call has returned and
    // the sender's buffer need not last that long.
    events.push_back({kind, Bytes(bytes, bytes + length)});
  }
  uint32_t OptionFlags() const override { return flags_; }

  struct Event {
    uint32_t kind;
    Bytes bytes;
  };
  std::vector<Event> events;

 private:
  uint32_t flags_;
};

class FakeCall : public LineStatusCall {
 public:
  FakeCall(uint8_t first, uint8_t second) : RefObject("FakeCall"), bytes_{first, second} {}
  // Masking the index keeps it within the two bytes: an even index reads the first, an odd one the
  // second.
  uint8_t LineStatusByte(unsigned index) const override { return bytes_[index & 1]; }

 private:
  uint8_t bytes_[2];
};

class FakeTarget : public MsgTarget {
 public:
  FakeTarget() : RefObject("FakeTarget"), MsgTarget(nullptr, 0, 0) {}
};

// A data link for the line test. It answers a disconnect request at once;
// a connect request only when it is told to come up.
class FakeLink : public LayerObject {
 public:
  explicit FakeLink(bool comesUp) : RefObject("FakeLink"), LayerObject("FakeLink", 0, 0), comesUp_(comesUp) {}
  // The request is recorded before any answer is sent, so the list shows requests in the order of
  // arrival. Answers are posted to the link's user with the link as sender, and the tests run the
  // worker before they look for the effect.
  void MessageProc(Message* message) override {
    requests.push_back(message->code);
    if (message->code == MSG_CONNECT_REQ && comesUp_) PostMessage(User(), this, MSG_CONNECT_IND, 0);
    if (message->code == MSG_DISCONNECT_REQ) PostMessage(User(), this, MSG_DISCONNECT_IND, 0);
  }
  std::vector<uint16_t> requests;

 private:
  bool comesUp_;
};

// What the signalling creators were asked for.
struct SignallingLog {
  int dispatcherRequests = 0;
  RefPtr<FakeTarget> dispatcher;
  int linkRequests = 0;
  uint16_t window = 0;
  uint8_t teiOctet = 0;
  uint32_t ntMode = 0;
  uint16_t linkMode = 0;
  RefPtr<FakeLink> link;
};
// The signalling creators are plain functions without a context argument, so what they see and
// what they should return has to be global. TearDown replaces it with a fresh record, which also
// drops the references to the dispatcher and the link.
SignallingLog g_log;

// The target is made at the first request and handed out again afterwards, while each request is
// counted. The log keeps a reference, so the target outlives a line that drops its dispatcher.
TargetOrInfo FakeDispatch(Controller*, const LinkAddress&) {
  ++g_log.dispatcherRequests;
  if (!g_log.dispatcher) g_log.dispatcher = new (MORVANE_HERE) FakeTarget();
  return g_log.dispatcher.get();
}
// Stands in for the data link creator. It checks the two sizes expected for every link, notes the
// parameters that vary between lines, and returns the link a test has placed in the log.
ObjectOrInfo FakeLapdLink(PhysicalLayer*, uint16_t window, uint16_t n201, uint16_t k, uint8_t teiOctet, uint16_t,
                          uint32_t ntMode, uint16_t linkMode) {
  EXPECT_EQ(n201, 384);
  EXPECT_EQ(k, 128);
  ++g_log.linkRequests;
  g_log.window = window;
  g_log.teiOctet = teiOctet;
  g_log.ntMode = ntMode;
  g_log.linkMode = linkMode;
  // Without a prepared link the creator answers with an information value instead of an object.
  // DataLinkParametersFromTheLine uses this path: it wants only the recorded parameters and
  // expects 0x3301 back from CreateDataLink.
  if (!g_log.link) return 0x3301;
  return AsResult(g_log.link.get());
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh registry: line and CAPI numbers from 1, both service flags.
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1)});
    // Must come before a line is built: numbering starts afresh here, and the two service flags
    // decide for lines whose records contain no service entry of their own. ConformanceTest is a
    // global as well, so it is cleared before and after each test.
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    ConformanceTest = 0;
  }
  void TearDown() override {
    // The worker runs dry first, so messages still queued are handled while the fake link,
    // dispatcher and creators are in place. Only then are the log and the creators cleared and the
    // adapters shut down.
    EXPECT_TRUE(RunWorkerUntilIdle());
    g_log = SignallingLog();
    GetLineSignalling() = LineSignalling();
    ConformanceTest = 0;
    ShutdownAllAdapters();
  }

  // Line `index` of an adapter whose records are `records`.
  RefPtr<TestLine> LineOf(const Bytes& records, uint8_t index, uint32_t channels, const ModelTableRow* row) {
    // The line record is wrapped in an adapter record with the row's model code, since a line
    // finds its configuration through the adapter's context. An empty `records` therefore gives an
    // adapter without any line record.
    blocks_.push_back(morvane::testing::AdapterRec(row->modelCode, kNoLocation, 0, {records}));
    Bytes& bytes = blocks_.back();
    const AdapterContext context = MakeAdapterContext(AdapterRecord::From(bytes.data(), bytes.size()), row);
    return RefPtr<TestLine>(new (MORVANE_HERE) TestLine(context, index, channels));
  }
  // A line with these options and a CAPI service of `capiChannels`.
  RefPtr<TestLine> Line(std::initializer_list<Bytes> options, uint32_t channels, const ModelTableRow* row = &kTeRow,
                        uint32_t capiChannels = 30) {
    // The default of 30 CAPI channels is at least as large as the small lines used here, so a
    // two-channel line is limited by its own size: the service ends up with 2, not 30.
    return LineOf(morvane::testing::CapiLine(options, capiChannels), 0, channels, row);
  }
  // The order of these calls matters to the tests, since free channel objects are handed out in
  // the order they were added. The returned reference keeps the object alive for the test in
  // addition to the line's own use of it.
  RefPtr<BChannel> AddBChannel(Controller* line) {
    RefPtr<BChannel> channel(new (MORVANE_HERE) BChannel("BChannel", line, 64));
    EXPECT_TRUE(line->AddChannel(channel.get()));
    return channel;
  }

  // The worker's work runs on the test's thread: a line test started here
  // must still be there when the test looks at it.
  ScopedDriverRuntime runtime_{RuntimeOptions{1000, 3, false}};
  // A deque does not move its elements when it grows at the end, so the configuration bytes behind
  // earlier lines stay at their address until the fixture is destroyed.
  std::deque<Bytes> blocks_;
};

// Runs `body` with `application` as the current application.
template <typename Body>
void AsApplication(ApplicationEvents* application, Body body) {
  ContextFrame frame;
  PushContextApplication(&frame, application);
  // A failing ASSERT inside a lambda returns from the lambda only, so the context is still popped
  // and the next test does not inherit this application. The frame lives on this function's stack,
  // which is why push and pop must stay paired here.
  body();
  PopContext(&frame);
}

// --- Construction -----------------------------------------------------------------------

TEST_F(ControllerTest, DefaultsAndDerivedValuesByChannelCount) {
  // The busy mask starts as the complement of the usable one: 0x6 marks positions 1 and 2, and
  // ~0x6 is 0xFFFFFFF9. A line of one channel starts with the same mask as a line of two, while a
  // line of 30 has no usable position until a channel mask is set.
  struct Case {
    uint32_t channels;
    uint32_t usable;
    uint32_t busy;
    uint8_t lineFlags;
    uint16_t callRefWord;
    uint32_t countB;
  } cases[] = {
      {2, 0x6, 0xFFFFFFF9, 0x80, 0x81, 2},
      {1, 0x6, 0xFFFFFFF9, 0x80, 0x81, 1},
      {30, 0x0, 0xFFFFFFFF, 0xA0, 0x8001, 30},
  };
  for (const Case& c : cases) {
    RefPtr<TestLine> line = Line({}, c.channels);
    EXPECT_EQ(line->UsableMask32(), c.usable) << c.channels;
    EXPECT_EQ(line->BusyMask32(), c.busy) << c.channels;
    EXPECT_EQ(line->LineFlags(), c.lineFlags) << c.channels;
    EXPECT_EQ(line->CallRefWord(), c.callRefWord) << c.channels;
    EXPECT_EQ(line->Options().CountB, c.countB) << c.channels;
    EXPECT_EQ(line->UseCount(), 1) << c.channels;
    EXPECT_EQ(line->Version(), 0x00030007u);
    EXPECT_EQ(line->Law(), &ALawRecord);
    EXPECT_EQ(line->ControllerState(), 0);
  }
}

TEST_F(ControllerTest, OptionsThatDeriveFromOthers) {
  using namespace cfgkey;
  // The law and the bearer variant change together: protocol 13 gives mu-law and 2, but with
  // AudioCode 1 beside it A-law and 1. With the test flag set, Layer2State 2 becomes 1 on the user
  // side and stays 2 on the network side. HighZ 2 makes the use count start at 0 instead of 1.
  struct Case {
    const char* what;
    std::vector<Bytes> options;
    const ModelTableRow* row;
    uint32_t testFlag;
    uint32_t expectedNtMode;
    uint32_t expectedLayer2State;
    const CompandingLaw* law;
    uint16_t bearer;
    int32_t useCount;
  } cases[] = {
      {"Euro-ISDN", {}, &kTeRow, 0, 0, 1, &ALawRecord, 1, 1},
      {"5ESS speaks mu-law", {Dword(DChanProt, 13)}, &kTeRow, 0, 0, 1, &MuLawRecord, 2, 1},
      {"Hong Kong speaks mu-law", {Dword(DChanProt, 5)}, &kTeRow, 0, 0, 1, &MuLawRecord, 2, 1},
      {"AudioCode overrides", {Dword(DChanProt, 13), Dword(AudioCode, 1)}, &kTeRow, 0, 0, 1, &ALawRecord, 1, 1},
      {"AudioCode mu-law", {Dword(AudioCode, 2)}, &kTeRow, 0, 0, 1, &MuLawRecord, 2, 1},
      {"NT mode needs the row's flag", {Dword(NTMode, 1)}, &kTeRow, 0, 0, 1, &ALawRecord, 1, 1},
      {"NT mode", {Dword(NTMode, 2)}, &kNtRow, 0, 2, 1, &ALawRecord, 1, 1},
      {"test flag keeps layer 2 up", {Dword(Layer2State, 2)}, &kTeRow, 1, 0, 1, &ALawRecord, 1, 1},
      {"test flag, network side", {Dword(Layer2State, 2), Dword(NTMode, 1)}, &kNtRow, 1, 1, 2, &ALawRecord, 1, 1},
      {"hunt group", {Dword(HighZ, 2)}, &kTeRow, 0, 0, 1, &ALawRecord, 1, 0},
  };
  for (const Case& c : cases) {
    // Set before the line is built, because the expected options are read straight after
    // construction. Each case sets it anew, so the order of the cases does not matter.
    ConformanceTest = c.testFlag;
    Bytes options;
    // CapiLine takes its options as an initializer list, which cannot be filled at run time. The
    // case's records are joined into one byte block, and that block is passed as a list of one.
    for (const Bytes& o : c.options) options.insert(options.end(), o.begin(), o.end());
    RefPtr<TestLine> line = LineOf(morvane::testing::CapiLine({options}, 2), 0, 2, c.row);
    EXPECT_EQ(line->Options().NTMode, c.expectedNtMode) << c.what;
    EXPECT_EQ(line->GetOption('D'), c.expectedNtMode) << c.what;
    EXPECT_EQ(line->Options().Layer2State, c.expectedLayer2State) << c.what;
    EXPECT_EQ(line->Law(), c.law) << c.what;
    EXPECT_EQ(line->GetBearerVariant(), c.bearer) << c.what;
    EXPECT_EQ(line->UseCount(), c.useCount) << c.what;
  }
}

// Only lines with a CAPI service use up a controller number: the two first lines get 1 and 2, the
// plain line gets 0 and takes none, so the line without a record gets 3. The service's channel
// count is cut to what the line has: 30 becomes 2 on the first line and 10 on the one scaled to
// 10.
TEST_F(ControllerTest, CapiServiceGivesControllerNumbersAndClipsChannels) {
  using namespace cfgkey;
  RefPtr<TestLine> first = Line({}, 2);
  RefPtr<TestLine> scaled = Line({Dword(ScaledPRI, 1), Dword(CountB, 10)}, 30, &kTeRow, 30);
  RefPtr<TestLine> noService = LineOf(morvane::testing::PlainLine({}), 0, 2, &kTeRow);
  RefPtr<TestLine> noRecord = LineOf(Bytes(), 0, 2, &kTeRow);  // the global flag decides

  EXPECT_EQ(first->CapiNumber(), 1u);
  EXPECT_EQ(scaled->CapiNumber(), 2u);
  EXPECT_EQ(noService->CapiNumber(), 0u);
  EXPECT_EQ(noRecord->CapiNumber(), 3u);
  // The table is indexed by CAPI number and yields the line number, so a CAPI controller is found
  // in two steps, through this table and then through FindLine.
  EXPECT_EQ(CapiControllerTable[2], scaled->LineNumber());
  EXPECT_EQ(FindLine(scaled->LineNumber()), scaled.get());
  EXPECT_EQ(first->Options().capi.Channels, 2u);
  EXPECT_EQ(scaled->Options().capi.Channels, 10u);
  EXPECT_EQ(scaled->Options().CountB, 10u);
}

TEST_F(ControllerTest, LinesAreNumberedAndLeaveTheRegistryWhenDestroyed) {
  RefPtr<TestLine> a = Line({}, 2);
  RefPtr<TestLine> b = Line({}, 2);
  EXPECT_EQ(b->LineNumber(), a->LineNumber() + 1);
  const uint16_t live = LiveLines();
  const uint32_t number = a->LineNumber();
  // This drops the only reference, so the line is destroyed here. Its number must then lead
  // nowhere, while `b` stays registered, which is why the count falls by exactly one.
  a.Reset();
  EXPECT_EQ(LiveLines(), live - 1);
  EXPECT_EQ(FindLine(number), nullptr);
}

// The key '>' reads Layer2State only while the line is fully on: with the option at 2 it gives 0
// in states 0 and 1 and 2 in state 2. The other keys do not depend on the state. A null line reads
// as 0, and a string option that was not configured as an empty string.
TEST_F(ControllerTest, OptionAccessorsByKey) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(Layer2State, 2), Dword(DChanProt, 13), Str(SPID, "0123"), Dword(AudioCode, 1),
                                Dword(ChanInfo, 1)},
                               2);
  EXPECT_EQ(GetOption(line.get(), '>'), 0u) << "reads 0 while the line is off";
  line->SetControllerState(1);
  EXPECT_EQ(GetOption(line.get(), '>'), 0u);
  line->SetControllerState(2);
  EXPECT_EQ(GetOption(line.get(), '>'), 2u);
  EXPECT_EQ(GetOption(line.get(), 'B'), 13u);
  EXPECT_EQ(GetOption(line.get(), 'C'), 0u) << "AudioCode has no character";
  EXPECT_EQ(B(GetOptionString(line.get(), SPID)), Bytes({'0', '1', '2', '3'}));
  EXPECT_TRUE(GetOptionString(line.get(), DDILow).IsEmpty());
  EXPECT_EQ(GetOption(nullptr, 'B'), 0u);
  // Going to state 2 scheduled an activation. Switching off cancels it, so no timer is left
  // pending when the line goes out of scope.
  line->SetControllerState(0);
}

// --- Channel positions ---------------------------------------------------------------

TEST_F(ControllerTest, FirstChannelOfABasicRateLineByRole) {
  using namespace cfgkey;
  RefPtr<TestLine> user = Line({}, 2);
  RefPtr<TestLine> network = Line({Dword(NTMode, 1)}, 2, &kNtRow);
  // With no channel named, the user side starts from the top and the network side from the bottom,
  // so the two ends of a line rarely pick the same channel at once.
  EXPECT_EQ(user->AllocateChannel(kNoChannel, false), 2);
  EXPECT_EQ(network->AllocateChannel(kNoChannel, false), 1);
  // The second argument says that only the named position will do. Position 1 is taken, so the
  // strict request fails, while the loose one falls back to position 2.
  EXPECT_EQ(network->AllocateChannel(1, true), kNoChannel);
  EXPECT_EQ(network->AllocateChannel(1, false), 2);
}

TEST_F(ControllerTest, ScaledE1MaskKeepsCountBFromLowB) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(ScaledPRI, 1), Dword(LowB, 3), Dword(CountB, 2)}, 30);
  // The argument marks the positions that cannot carry calls: ~0xFFFEFFFE is 0x00010001, that is 0
  // and 16. Of the rest, scaling keeps CountB positions starting at LowB: 3 and 4, or 0x08 + 0x10
  // = 0x18.
  line->SetChannelMask(~0xFFFEFFFEu);
  EXPECT_EQ(line->UsableMask32(), 0x18u);
  EXPECT_EQ(line->BusyMask32(), ~0x18u);
  EXPECT_EQ(line->NthChannel(1), 3);
  EXPECT_EQ(line->NthChannel(2), 4);
  EXPECT_EQ(line->NthChannel(3), kNoChannel);
  ASSERT_EQ(line->AllocateChannel(3, true), 3);
  // Position 3 was the first usable one and is now taken. The answer is "no channel" rather than
  // the next free position, so a caller asking for the first channel does not silently get the
  // second.
  EXPECT_EQ(line->NthChannel(1), kNoChannel) << "busy";
}

TEST_F(ControllerTest, QsigNumberingOnAnE1Line) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(DChanProt, 9), Dword(BChanIE, 2)}, 30);
  // Positions 0 and 16 are excluded, so the consecutive numbering skips 16: numbers 1 to 15 equal
  // their positions and number 16 means position 17. With the flag false, NumberToChannel leaves
  // 16 as it is.
  line->SetChannelMask(0x00010001);
  EXPECT_EQ(line->ChannelToNumber(17), 16);
  EXPECT_EQ(line->NumberToChannel(16, true), 17);
  EXPECT_EQ(line->NumberToChannel(16, false), 16);
  EXPECT_EQ(line->ChannelToNumber(kNoChannel), kNoChannel);
}

TEST_F(ControllerTest, SipLinesSetAllTheirChannels) {
  RefPtr<TestLine> line = Line({}, 120);
  // A line of 120 channels has more positions than a 32-bit mask can hold, so they are set through
  // the wide form. UsableMask32 shows only the lowest 32. Positions count from 0, so the user
  // side's pick from the top is 119, which is the 120th channel.
  line->SetUsableChannels(LowChannels(120));
  EXPECT_EQ(line->Plan().Usable().count(), 120u);
  EXPECT_EQ(line->UsableMask32(), 0xFFFFFFFFu);
  EXPECT_EQ(line->AllocateChannel(kNoChannel, false), 119);
  EXPECT_EQ(line->NthChannel(120), kNoChannel) << "busy now";
  EXPECT_EQ(line->NthChannel(119), 118);
}

// --- B-channel objects ---------------------------------------------------------------------

TEST_F(ControllerTest, UserSideAllocationNeedsAnApplicationAndKeepsToChannels) {
  // The CAPI service gets one channel on a line of two, so the limit of the service is reached
  // before the line runs out. That separates the two reasons for a refusal.
  RefPtr<TestLine> line = Line({}, 2, &kTeRow, /*capiChannels=*/1);
  RefPtr<BChannel> b1 = AddBChannel(line.get());
  RefPtr<BChannel> b2 = AddBChannel(line.get());
  RefPtr<FakeApp> capi(new (MORVANE_HERE) FakeApp(0));
  RefPtr<FakeApp> ras(new (MORVANE_HERE) FakeApp(kAppFlagLineNumbers));

  EXPECT_EQ(line->AllocateBChannel(kNoChannel), nullptr) << "no current application";
  BChannel* first = nullptr;
  // The line takes the application from the current context, not from an argument, so each
  // allocation has to run inside AsApplication. The results are carried out through variables
  // declared before the lambda.
  AsApplication(capi.get(), [&] {
    first = line->AllocateBChannel(1);
    EXPECT_EQ(line->AllocateBChannel(2), nullptr) << "Channels is 1";
  });
  ASSERT_EQ(first, b1.get());
  EXPECT_EQ(first->Slot(), 1);
  EXPECT_EQ(line->Plan().BoundAt(1), first);
  BChannel* second = nullptr;
  AsApplication(ras.get(), [&] { second = line->AllocateBChannel(2); });
  EXPECT_EQ(second, b2.get()) << "the RAS application is not counted";

  uint32_t counts[3];
  EXPECT_EQ(line->GetChannelCounts(counts), 2u);
  EXPECT_EQ(counts[0], line->LineNumber());
  EXPECT_EQ(counts[2], 0u);

  // Freeing has to undo three things together: the object's slot, the binding of the position, and
  // the busy mark. If one were left behind, the next allocation would fail or find a stale object.
  line->FreeBChannel(first);
  EXPECT_EQ(first->Slot(), kNoChannel);
  EXPECT_EQ(line->Plan().BoundAt(1), nullptr);
  EXPECT_FALSE(line->Plan().IsBusy(1));
  AsApplication(capi.get(), [&] { EXPECT_EQ(line->AllocateBChannel(kNoChannel), b1.get()) << "freed again"; });
}

TEST_F(ControllerTest, NetworkSideTakesTheFirstFreeChannel) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(NTMode, 1)}, 2, &kNtRow);
  RefPtr<BChannel> b1 = AddBChannel(line.get());
  RefPtr<BChannel> b2 = AddBChannel(line.get());
  // Objects and positions are independent: the oldest free object is used for whatever position is
  // asked for, so position 2 gets b1. A refused request uses up no object, which is why b2 is
  // still there for position 1 after two refusals.
  EXPECT_EQ(line->AllocateBChannel(2), b1.get());
  EXPECT_EQ(line->AllocateBChannel(2), nullptr) << "position 2 is bound";
  EXPECT_EQ(line->AllocateBChannel(5), nullptr) << "not usable";
  EXPECT_EQ(line->AllocateBChannel(1), b2.get());
  EXPECT_EQ(line->AllocateBChannel(kNoChannel), nullptr) << "none left";
}

TEST_F(ControllerTest, FreeingAChannelTwiceOrAForeignOneChangesNothing) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(NTMode, 1)}, 2, &kNtRow);
  RefPtr<TestLine> other = Line({Dword(NTMode, 1)}, 2, &kNtRow);
  RefPtr<BChannel> b1 = AddBChannel(line.get());
  RefPtr<BChannel> b2 = AddBChannel(line.get());
  RefPtr<BChannel> foreign = AddBChannel(other.get());

  BChannel* taken = line->AllocateBChannel(1);
  ASSERT_EQ(taken, b1.get());
  line->FreeBChannel(taken);
  // The channel is already free, so this call must not queue it a second time. If it did, b1 would
  // be handed out twice below and the third allocation would succeed.
  line->FreeBChannel(taken);
  // This channel belongs to the other line. The call must neither add it to this line's free
  // channels nor change the other line, whose count is checked at the end.
  line->FreeBChannel(foreign.get());
  EXPECT_EQ(line->FreeBChannels(), 2u);
  // Each object comes out once.
  EXPECT_EQ(line->AllocateBChannel(kNoChannel), b2.get());
  EXPECT_EQ(line->AllocateBChannel(kNoChannel), b1.get());
  EXPECT_EQ(line->AllocateBChannel(kNoChannel), nullptr);
  EXPECT_EQ(other->FreeBChannels(), 1u);
}

// A full line whose channels come back in a shuffled order, round after
// round: the oldest free channel goes out first however often the free
// queue has wrapped, and the counts stay right.
TEST_F(ControllerTest, FreeChannelsGoOutOldestFirstRoundAfterRound) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(NTMode, 1)}, 30, &kNtRow);
  std::vector<RefPtr<BChannel>> channels;
  for (size_t i = 0; i < Controller::kMaxBChannels; ++i) channels.push_back(AddBChannel(line.get()));
  std::vector<BChannel*> expected;
  // A model of the line's free queue: allocation takes from its front and freeing appends to its
  // end. It is updated at the end of each round and is what the line is compared with.
  for (auto& channel : channels) expected.push_back(channel.get());
  for (size_t round = 0; round < 4; ++round) {
    std::vector<BChannel*> taken;
    // Fewer than all in some rounds, so that the queue's start moves.
    const size_t count = round % 2 ? Controller::kMaxBChannels : 7 + round;
    for (size_t i = 0; i < count; ++i) taken.push_back(line->AllocateBChannel(kNoChannel));
    EXPECT_EQ(taken, std::vector<BChannel*>(expected.begin(), expected.begin() + long(count))) << "round " << round;
    EXPECT_EQ(line->FreeBChannels(), Controller::kMaxBChannels - count);
    // Back from the third on, then the first two: the new order of the queue.
    std::vector<BChannel*> back(taken.begin() + 2, taken.end());
    back.push_back(taken[0]);
    back.push_back(taken[1]);
    for (BChannel* channel : back) line->FreeBChannel(channel);
    EXPECT_EQ(line->FreeBChannels(), Controller::kMaxBChannels);
    // In round 0 channels 0 to 6 are taken and come back as 2, 3, 4, 5, 6, 0, 1. They leave the
    // front and are appended in that order, so round 1 must begin with channel 7 and end with
    // channel 1.
    expected.erase(expected.begin(), expected.begin() + long(count));
    expected.insert(expected.end(), back.begin(), back.end());
  }
}

TEST_F(ControllerTest, ARegrantedPositionKeepsItsFirstBinding) {
  RefPtr<TestLine> line = Line({}, 2);
  RefPtr<BChannel> b1 = AddBChannel(line.get());
  RefPtr<BChannel> b2 = AddBChannel(line.get());
  RefPtr<FakeApp> ras(new (MORVANE_HERE) FakeApp(kAppFlagLineNumbers));
  AsApplication(ras.get(), [&] { ASSERT_EQ(line->AllocateBChannel(1), b1.get()); });

  // The network names channel 1 for a second call; the user side grants it.
  EXPECT_EQ(line->AllocateChannel(1, true), 1);
  // The grant does not replace the binding: b1 keeps the position, and b2 can neither take it nor
  // release it. Otherwise ending the second call would free a position that the first one still
  // uses.
  EXPECT_FALSE(line->BindChannel(1, b2.get()));
  EXPECT_EQ(line->Plan().BoundAt(1), b1.get());
  EXPECT_FALSE(line->UnbindChannel(1, b2.get()));
  EXPECT_TRUE(line->Plan().IsBusy(1));
  AsApplication(ras.get(), [&] { EXPECT_EQ(line->AllocateBChannel(1), nullptr); });
  // Only freeing the object that is really bound makes the position free again.
  line->FreeBChannel(b1.get());
  EXPECT_FALSE(line->Plan().IsBusy(1));
}

TEST_F(ControllerTest, ALineTakesAtMostThirtyBChannels) {
  RefPtr<TestLine> line = Line({}, 30);
  std::vector<RefPtr<BChannel>> channels;
  for (size_t i = 0; i < Controller::kMaxBChannels; ++i) channels.push_back(AddBChannel(line.get()));
  RefPtr<BChannel> extra(new (MORVANE_HERE) BChannel("BChannel", line.get(), 64));
  // Both refusals must leave the line untouched: neither the extra channel nor the repeated one
  // may show up in the count of channels or in the free queue.
  EXPECT_FALSE(line->AddChannel(extra.get()));
  EXPECT_FALSE(line->AddChannel(channels[0].get())) << "already added";
  EXPECT_EQ(line->BChannelCount(), Controller::kMaxBChannels);
  EXPECT_EQ(line->FreeBChannels(), Controller::kMaxBChannels);
}

// --- Incoming and outgoing numbers --------------------------------------------------------

TEST_F(ControllerTest, MsnListOfMoreThanTenEntriesUsesTheFirstTen) {
  using namespace cfgkey;
  std::vector<std::string> msns;
  // Gives "500" to "509" and then "5010" and "5011". The result of a match is the index in the
  // list, so "509" yields 9. "5010" begins with the entry "501" and still does not match, so a
  // listed number has to agree as a whole.
  for (int i = 0; i < 12; ++i) msns.push_back("50" + std::to_string(i));
  RefPtr<TestLine> line = Line({Dword(NumberType, 1), StrList(MSNMapping, msns)}, 2);
  struct Case {
    std::string digits;
    uint16_t expected;
  } cases[] = {{"500", 0}, {"509", 9}, {"5010", kMatchNone}, {"5011", kMatchNone}, {"", kMatchNone}};
  for (const Case& c : cases) {
    NumberRecord numbers;
    numbers.Init(0);
    // A number starts with a leading byte ahead of its digits. The escape stands in a literal of
    // its own, because a hexadecimal escape would swallow any hexadecimal digits written directly
    // after it.
    numbers.numbers[NumberRecord::kCalledNumber] = X("\x81" + c.digits);
    EXPECT_EQ(line->MapInbound(numbers), c.expected) << c.digits;
  }
}

TEST_F(ControllerTest, ApplicationsAreJudgedByTheirService) {
  using namespace cfgkey;
  // Two ranges apply in turn: the line accepts 100 to 199, and its CAPI service only 150 to 159.
  // So 155 passes both, 170 passes the line but is refused for CAPI, and 200 already fails at the
  // line. The digits 15 may still grow into a number in the range, so they count as incomplete and
  // nobody is offered the call yet.
  const Bytes options = Cat({Dword(NumberType, 2), Str(DDILow, "100"), Str(DDIHigh, "199")});
  const Bytes line = Record(CFG_LINE, Cat({options,
                                           Container(CFG_CAPI_SERVICE, {Dword(AcceptCalls, 2), Str(AcceptLow, "150"),
                                                                        Str(AcceptHigh, "159")}),
                                           Container(CFG_RAS_SERVICE, {Dword(AcceptCalls, 0)})}));
  RefPtr<TestLine> controller = LineOf(line, 0, 2, &kTeRow);
  RefPtr<FakeApp> capi(new (MORVANE_HERE) FakeApp(0));
  RefPtr<FakeApp> ras(new (MORVANE_HERE) FakeApp(kAppFlagLineNumbers));
  struct Case {
    std::string digits;
    uint16_t match;
    bool capi;
    bool ras;
  } cases[] = {
      {"155", kMatchDdi, true, true},
      {"170", kMatchDdi, false, true},
      {"15", kMatchIncomplete, false, false},
      {"200", kMatchNone, false, false},
  };
  for (const Case& c : cases) {
    NumberRecord numbers;
    numbers.Init(0);
    numbers.numbers[NumberRecord::kCalledNumber] = X("\x81" + c.digits);
    const uint16_t match = controller->MapInbound(numbers);
    EXPECT_EQ(match, c.match) << c.digits;
    EXPECT_EQ(controller->CAPIAnnahme(match, capi.get(), numbers), c.capi) << c.digits;
    EXPECT_EQ(controller->CAPIAnnahme(match, ras.get(), numbers), c.ras) << c.digits;
  }
  NumberRecord numbers;
  numbers.Init(0);
  // With a service that accepts only certain numbers, a call whose number was not checked must not
  // slip through.
  EXPECT_FALSE(controller->CAPIAnnahme(kMatchNotChecked, capi.get(), numbers)) << "AcceptCalls 2 and result 11";
}

TEST_F(ControllerTest, PrepareNumbersTakesItsChannelFromTheLine) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(Presentation, 3), Dword(ChanInfo, 0), Str(DefaultCallingNumber, "42")}, 2);
  CallParams params;
  params.Init();
  NumberRecord numbers;
  numbers.Init(2);
  // The line chooses the channel, marks it busy and writes it into the call parameters: the low
  // two bits of 0x8A are the 2 that was chosen. The calling number was left empty, so the
  // configured "42" is filled in behind two leading bytes, and `kind` takes the value of
  // Presentation.
  EXPECT_EQ(line->PrepareNumbers(&params, &numbers, 0), 2);
  EXPECT_EQ(B(params.channelId), Bytes({0x8A}));
  EXPECT_EQ(B(numbers.numbers[NumberRecord::kCallingNumber]), Bytes({0x00, 0xA0, '4', '2'}));
  EXPECT_EQ(numbers.kind, 3);
  EXPECT_TRUE(line->Plan().IsBusy(2));
  CallParams again;
  again.Init();
  NumberRecord more;
  more.Init(2);
  EXPECT_EQ(line->PrepareNumbers(&again, &more, 0), 1);
  CallParams none;
  none.Init();
  // Both channels are taken by the two calls before. The failure has to leave the channel
  // identification empty, so that no call goes out naming a channel it does not have.
  EXPECT_EQ(line->PrepareNumbers(&none, &more, 0), kNoChannel);
  EXPECT_TRUE(none.channelId.IsEmpty());
  EXPECT_TRUE(line->GetMsn(0).IsEmpty());
  // The stub answers '0' although the string ends in 3.
  EXPECT_EQ(LastDigitStub(X("123")), '0');
}

// --- Activation -------------------------------------------------------------------------------

TEST_F(ControllerTest, StateChangesActivateAndDropLayer3) {
  // The table holds all nine pairs of states. Reaching 2 from below activates once and leaving 2
  // deactivates once, while 2 to 2 does neither. Going to 0 disables the D channel and drops the
  // dispatcher even when the line was in state 0 already; state 1 keeps the dispatcher.
  struct Case {
    uint16_t from;
    uint16_t to;
    int activations;
    int deactivations;
    int disables;
    bool dispatcherDropped;
  } cases[] = {
      {0, 0, 0, 0, 1, true},  {0, 1, 0, 0, 0, false}, {0, 2, 1, 0, 0, false},
      {1, 0, 0, 0, 1, true},  {1, 1, 0, 0, 0, false}, {1, 2, 1, 0, 0, false},
      {2, 0, 0, 1, 1, true},  {2, 1, 0, 1, 0, false}, {2, 2, 0, 0, 0, false},
  };
  GetLineSignalling().findOrCreateDispatchDSS1 = &FakeDispatch;
  for (const Case& c : cases) {
    RefPtr<TestLine> line = Line({}, 2);
    line->SetControllerState(c.from);
    // The dispatcher is fetched after the starting state is set, because setting state 0 would
    // drop it again. The counters are read after that too, so the differences below belong to the
    // second change alone.
    ASSERT_NE(line->GetDispatcher(LinkAddress()).target, nullptr);
    const int activations = line->activations;
    const int deactivations = line->deactivations;
    const int disables = line->dChannel->disables;
    line->SetControllerState(c.to);
    EXPECT_EQ(line->activations - activations, c.activations) << c.from << "->" << c.to;
    EXPECT_EQ(line->deactivations - deactivations, c.deactivations) << c.from << "->" << c.to;
    EXPECT_EQ(line->dChannel->disables - disables, c.disables) << c.from << "->" << c.to;
    EXPECT_EQ(line->Dispatcher() == nullptr, c.dispatcherDropped) << c.from << "->" << c.to;
    EXPECT_EQ(line->ControllerState(), c.to);
    line->SetControllerState(0);
  }
}

TEST_F(ControllerTest, StatesBeyondOnAreRefused) {
  RefPtr<TestLine> line = Line({}, 2);
  line->SetControllerState(2);
  // A refused state changes nothing: the line stays at 2 and does not fall back to 0.
  line->SetControllerState(3);
  EXPECT_EQ(line->ControllerState(), 2);
  line->SetControllerState(0);
}

TEST_F(ControllerTest, ActivationTimeByRoleThenChannelsActiveAndLayer3) {
  using namespace cfgkey;
  GetLineSignalling().findOrCreateDispatchDSS1 = &FakeDispatch;
  struct Case {
    std::vector<Bytes> options;
    const ModelTableRow* row;
    uint32_t delayMs;
    bool dispatcher;
  } cases[] = {
      {{}, &kTeRow, 500, false},
      {{Dword(NTMode, 1)}, &kNtRow, 400, false},
      {{Dword(Layer2State, 2)}, &kTeRow, 500, true},
  };
  for (const Case& c : cases) {
    Bytes options;
    for (const Bytes& o : c.options) options.insert(options.end(), o.begin(), o.end());
    RefPtr<TestLine> line = LineOf(morvane::testing::CapiLine({options}, 2), 0, 2, c.row);
    RefPtr<BChannel> b = AddBChannel(line.get());
    line->SetControllerState(2);
    // Stops one millisecond short of the activation, 499 or 399, where nothing may have happened;
    // the single millisecond that follows must trigger it. Together they pin the delay exactly.
    AdvanceClockAndRun(c.delayMs - 1);
    EXPECT_TRUE(line->dChannel->activeCalls.empty()) << c.delayMs;
    AdvanceClockAndRun(1);
    EXPECT_EQ(line->dChannel->activeCalls, std::vector<uint16_t>{1}) << c.delayMs;
    EXPECT_EQ(b->Active(), 1) << c.delayMs;
    // Only the case with Layer2State 2 gets its dispatcher from the activation itself. The other
    // lines wait until one is asked for.
    EXPECT_EQ(line->Dispatcher() != nullptr, c.dispatcher) << c.delayMs;
    // Unlike activation, switching off takes effect inside this call: the channels have received
    // their 0 before the clock moves again.
    line->SetControllerState(0);
    EXPECT_EQ(line->dChannel->activeCalls, std::vector<uint16_t>({1, 0})) << c.delayMs;
    EXPECT_EQ(b->Active(), 0) << c.delayMs;
  }
}

TEST_F(ControllerTest, DeactivationStopsAPendingActivation) {
  RefPtr<TestLine> line = Line({}, 2);
  line->SetControllerState(2);
  line->SetControllerState(1);
  // Well past the 500 ms after which a user-side line would activate. The one recorded call is the
  // 0 from the deactivation; a 1 behind it would mean the timer had survived.
  AdvanceClockAndRun(1000);
  EXPECT_EQ(line->dChannel->activeCalls, std::vector<uint16_t>{0});
  line->SetControllerState(0);
}

// The use count of such a line starts at 0, so state 2 alone does not activate it. Only the steps
// between 0 and 1 matter: the first user brings the line up, the second changes nothing, and the
// last one to leave takes it down.
TEST_F(ControllerTest, HuntGroupLineIsActiveOnlyWhileUsed) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(HighZ, 2)}, 2);
  line->SetControllerState(2);
  EXPECT_EQ(line->activations, 0);
  line->UseLine();
  EXPECT_EQ(line->activations, 1);
  line->UseLine();
  line->ReleaseLine();
  EXPECT_EQ(line->deactivations, 0);
  line->ReleaseLine();
  EXPECT_EQ(line->deactivations, 1);
  // If the count went to -1 here, the next user would only bring it back to 0 and the line would
  // not come up.
  line->ReleaseLine();  // not below zero
  EXPECT_EQ(line->UseCount(), 0);
  line->SetControllerState(0);
  EXPECT_EQ(line->deactivations, 1) << "nothing to deactivate";
}

// The line's users are the openers of its D channel: a hunt-group line
// comes up when its data link opens the channel and goes down when it closes.
TEST_F(ControllerTest, HuntGroupLineFollowsItsDChannelUsers) {
  using namespace cfgkey;
  RefPtr<TestLine> line = Line({Dword(HighZ, 2)}, 2);
  // A real D channel beside the fake one that the line owns. The test opens and closes it
  // directly, and it is its Open and Close that raise and lower the line's use count.
  RefPtr<DChannel> dChannel(new (MORVANE_HERE) DChannel(line.get()));
  RefPtr<FakeTarget> user(new (MORVANE_HERE) FakeTarget());
  line->SetControllerState(2);
  EXPECT_EQ(line->activations, 0);
  dChannel->Open(4, 260, user.get());
  EXPECT_EQ(line->UseCount(), 1);
  EXPECT_EQ(line->activations, 1);
  dChannel->Close();
  EXPECT_EQ(line->UseCount(), 0);
  EXPECT_EQ(line->deactivations, 1);
  line->SetControllerState(0);
}

// --- Line status ---------------------------------------------------------------------------

TEST_F(ControllerTest, LineStatusRecordFollowsTheEvents) {
  RefPtr<TestLine> line = Line({}, 2);
  RefPtr<FakeCall> a(new (MORVANE_HERE) FakeCall(0x11, 0x22));
  RefPtr<FakeCall> b(new (MORVANE_HERE) FakeCall(0x33, 0x44));
  // Event 6 sets the two lowest state bits, 2 adds 0x04, 4 removes 0x02 and 1 removes 0x04. Event
  // 7 counts; the count survives the loss of 0x04 and starts from 0 when 2 sets that bit again.
  // Events 8 and 9 begin and end a call, and 0 and 10 change nothing in these steps.
  struct Step {
    uint16_t event;
    FakeCall* call;
    uint8_t state;
    uint8_t active;
    uint8_t status0;
    uint8_t status1;
    uint32_t events;
  } steps[] = {
      {6, nullptr, 0x03, 0, 0, 0, 0},     {2, nullptr, 0x07, 0, 0, 0, 0},
      {7, nullptr, 0x07, 0, 0, 0, 1},     {7, nullptr, 0x07, 0, 0, 0, 2},
      {4, nullptr, 0x05, 0, 0, 0, 2},     {1, nullptr, 0x01, 0, 0, 0, 2},
      {2, nullptr, 0x05, 0, 0, 0, 0},     {8, a.get(), 0x05, 1, 0x11, 0x22, 0},
      {8, b.get(), 0x05, 1, 0x11, 0x22, 0}, {10, nullptr, 0x05, 1, 0x11, 0x22, 0},
      {9, a.get(), 0x05, 1, 0x33, 0x44, 0}, {9, b.get(), 0x05, 0, 0x33, 0x44, 0},
      {0, nullptr, 0x05, 0, 0x33, 0x44, 0},
  };
  // The pointer is fetched once and read after every update, so the record must be changed in
  // place. Behind a four-byte header come the state at 4, the active flag at 5, two status bytes
  // at 6 and 7, and the event count from 8, lowest byte first.
  const uint8_t* record = line->StatusRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(U32(record), StatusHeader(kStatusLine, 20));
  int index = 0;
  for (const Step& s : steps) {
    line->UpdateLineStatus(s.event, s.call);
    EXPECT_EQ(record[4], s.state) << index;
    EXPECT_EQ(record[5], s.active) << index;
    // The status bytes are those of the oldest call still running: b joins without changing them
    // and takes over when a ends. When b ends as well, the active flag falls but b's bytes 0x33
    // and 0x44 stay.
    EXPECT_EQ(record[6], s.status0) << index;
    EXPECT_EQ(record[7], s.status1) << index;
    EXPECT_EQ(U32(record + 8), s.events) << index;
    ++index;
  }
  EXPECT_EQ(line->CallsInProgress(), 0u);
  EXPECT_TRUE(RunWorkerUntilIdle());
}

TEST_F(ControllerTest, LineStatusReportGoesToTheLinesApplications) {
  RefPtr<TestLine> line = Line({}, 2);
  RefPtr<BChannel> b1 = AddBChannel(line.get());
  RefPtr<BChannel> b2 = AddBChannel(line.get());
  RefPtr<FakeApp> app(new (MORVANE_HERE) FakeApp(kAppFlagLineNumbers));
  RefPtr<FakeApp> stranger(new (MORVANE_HERE) FakeApp(0));
  RefPtr<FakeCall> call(new (MORVANE_HERE) FakeCall(1, 2));
  line->AddApplication(app.get());
  line->AddApplication(app.get());  // once only
  // Both positions are taken before the events, so the report must show two busy channels. The
  // application must be the current one, or the user-side line would refuse the allocation.
  AsApplication(app.get(), [&] {
    ASSERT_EQ(line->AllocateBChannel(1), b1.get());
    ASSERT_EQ(line->AllocateBChannel(2), b2.get());
  });
  line->UpdateLineStatus(kLineEventUp);
  line->UpdateLineStatus(kLineEventSlip);
  line->UpdateLineStatus(kLineEventCallBegins, call.get());
  // The reports reach the applications from the worker, not from inside UpdateLineStatus. Several
  // may have arrived by now, so the test looks only at the last one, which reflects all three
  // events.
  ASSERT_TRUE(RunWorkerUntilIdle());

  ASSERT_FALSE(app->events.empty());
  const FakeApp::Event& last = app->events.back();
  EXPECT_EQ(last.kind, 3u);
  // Three 32-bit values make 12 bytes, followed by one byte for the number of channels and one
  // byte per channel. Two channels in use therefore end the report with 2, 1, 1.
  ASSERT_EQ(last.bytes.size(), 13u + 2);
  EXPECT_EQ(U32(last.bytes.data()), 2u) << "line up";
  EXPECT_EQ(U32(last.bytes.data() + 4), 1u) << "one slip";
  EXPECT_EQ(U32(last.bytes.data() + 8), 1u) << "one call";
  EXPECT_EQ(Bytes(last.bytes.begin() + 12, last.bytes.end()), Bytes({2, 1, 1}));
  EXPECT_TRUE(stranger->events.empty());

  uint8_t map[8];
  // The second argument is the room in the buffer, and no more entries than that may be written.
  EXPECT_EQ(line->GetChannelMap(map, 2), 2u) << "bounded by the buffer";
  line->UpdateLineStatus(kLineEventCallEnds, call.get());
  line->RemoveApplication(app.get());
  // Removing an application that is no longer registered must be harmless, just as adding it twice
  // must register it once.
  line->RemoveApplication(app.get());
  ASSERT_TRUE(RunWorkerUntilIdle());
}

TEST_F(ControllerTest, ApplicationsRegisterWithTheLineAndItsAdapter) {
  RefPtr<TestLine> line = Line({}, 2);
  RefPtr<Adapter> adapter(new (MORVANE_HERE) Adapter(nullptr, "TestAdapter"));
  line->SetAdapter(adapter.get());
  RefPtr<FakeApp> app(new (MORVANE_HERE) FakeApp(0));
  const int32_t lineRefs = line->RefCount();
  line->AddApplication(app.get());
  EXPECT_EQ(line->Applications().Count(), 1);
  EXPECT_EQ(adapter->Applications().Count(), 1);
  // A registration holds the line, so the line cannot disappear while an application is attached
  // to it. Removing the application must give that one reference back, or the line would never be
  // destroyed.
  EXPECT_EQ(line->RefCount(), lineRefs + 1);
  line->RemoveApplication(app.get());
  EXPECT_EQ(line->Applications().Count(), 0);
  EXPECT_EQ(adapter->Applications().Count(), 0);
  EXPECT_EQ(line->RefCount(), lineRefs);
  // Local objects are released in reverse order, so the test's hold on the adapter ends before its
  // hold on the line. The line is detached first.
  line->SetAdapter(nullptr);
}

// An application whose interest in lines can change while frames run.
class MaskApp : public ApplicationEvents {
 public:
  MaskApp() : RefObject("MaskApp") {}
  uint32_t LineInterest(Controller*) const override { return mask.load(); }
  // As an application does when its listen or monitor mask changes.
  void Ask(uint32_t wanted) {
    // The mask is stored before the change is announced. The other way round, a line could compute
    // its answer between the two steps and keep the old mask as if it were current.
    mask.store(wanted);
    ApplicationInterestChanged();
  }
  // Atomic because lines read it from other threads while the test changes it.
  std::atomic<uint32_t> mask{0};
};

TEST_F(ControllerTest, LineInterestFollowsEveryChangeOfItsApplications) {
  RefPtr<TestLine> line = Line({}, 2);
  RefPtr<MaskApp> first(new (MORVANE_HERE) MaskApp());
  RefPtr<MaskApp> second(new (MORVANE_HERE) MaskApp());
  line->AddApplication(first.get());
  line->AddApplication(second.get());
  // A line's answer combines the masks of its applications and is limited to the bits asked for.
  // After the second and third case one application wants the frames and the other event 0, so
  // both bits are set; when the first withdraws, only event 0 remains. A mask of all ones still
  // yields only the two bits asked for.
  const uint32_t event0 = InterestInLineEvent(0);
  struct Case {
    MaskApp* app;
    uint32_t mask;
    uint32_t expected;  // of event 0 and the D-channel frames
  };
  const Case cases[] = {
      {first.get(), 0, 0},
      {first.get(), kInterestDChannelFrames, kInterestDChannelFrames},
      {second.get(), event0, event0 | kInterestDChannelFrames},
      {first.get(), 0, event0},
      {second.get(), 0, 0},
      {second.get(), ~0u, event0 | kInterestDChannelFrames},
  };
  for (const Case& c : cases) {
    // The line's cached answer is current before the change.
    (void)line->Interest(event0 | kInterestDChannelFrames);
    c.app->Ask(c.mask);
    EXPECT_EQ(line->Interest(event0 | kInterestDChannelFrames), c.expected) << "mask " << c.mask;
    EXPECT_EQ(line->Interest(event0), c.expected & event0) << "asked again, mask " << c.mask;
  }
  line->RemoveApplication(second.get());
  // The first application's mask has been 0 since the fourth case, so any bit left here could only
  // come from the one just removed.
  EXPECT_EQ(line->Interest(~0u), 0u) << "the leaver's interest goes with it";
  line->RemoveApplication(first.get());
}

TEST_F(ControllerTest, LineInterestAskedOnOtherThreadsSeesTheLastChange) {
  // Frames ask on their threads while an application changes its mind;
  // each answer is one the application had, and once the changes stop
  // every thread sees the last one.
  RefPtr<TestLine> line = Line({}, 2);
  RefPtr<MaskApp> app(new (MORVANE_HERE) MaskApp());
  // Set before the application joins the line, so the askers never have a reason to see 0. Any
  // answer other than one of the two masks is therefore wrong, including both masks combined.
  app->mask = kInterestDChannelFrames;
  line->AddApplication(app.get());
  const uint32_t masks[2] = {kInterestDChannelFrames, InterestInLineEvent(3)};
  std::atomic<bool> stop{false};
  std::atomic<int> strange{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&] {
      while (!stop.load()) {
        const uint32_t got = line->Interest(~0u);
        if (got != masks[0] && got != masks[1]) ++strange;
      }
    });
  }
  // The loop ends with i = 1999, an odd number, so masks[1] is the final value that a new thread
  // must see below.
  for (int i = 0; i < 2000; ++i) app->Ask(masks[i & 1]);
  stop = true;
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(strange.load(), 0);
  std::thread last([&] { EXPECT_EQ(line->Interest(~0u), masks[1]); });
  last.join();
  // Only after all threads are joined, so that none of them still asks while the application
  // leaves.
  line->RemoveApplication(app.get());
}

// --- Tones ------------------------------------------------------------------------------------

class ToneTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    line_ = Line({}, 2);
    // Read once the line exists. Expected times are given relative to this tick, so the tests do
    // not depend on where the clock stands when they start.
    t0_ = GetTickMs();
  }
  void TearDown() override {
    // The line is a member and would otherwise live on beyond TearDown. It has to be gone before
    // the base fixture clears the signalling and shuts the adapters down.
    line_.Reset();
    ControllerTest::TearDown();
  }
  ToneStep At(uint32_t ms, uint16_t f1, uint16_t f2) const { return {t0_ + ms, f1, f2}; }

  RefPtr<TestLine> line_;
  uint32_t t0_ = 0;
};

TEST_F(ToneTest, DigitsSoundTheirRowAndColumnForTheirTimes) {
  // The x is no key and is skipped, so two digits are queued. The 1 sounds from 0 to 80 and pauses
  // until 140, then # sounds until 220 and pauses until 280. The end of the last pause sets
  // silence once more and leaves no timer behind.
  EXPECT_EQ(line_->QueueDtmfTones(80, 60, X("1x#")), 2);
  AdvanceClockAndRun(1000);
  EXPECT_EQ(line_->tones, std::vector<ToneStep>({At(0, 1209, 697), At(80, 0, 0), At(140, 1477, 941), At(220, 0, 0),
                                                  At(280, 0, 0)}));
  EXPECT_FALSE(line_->Tones().TimerPending());
}

TEST_F(ToneTest, EverySixteenKeysMapToTheirPair) {
  const std::string keys = "123A456B789C*0#D";
  EXPECT_EQ(line_->QueueDtmfTones(10, 10, X(keys)), 16);
  AdvanceClockAndRun(1000);
  const uint16_t columns[] = {1209, 1336, 1477, 1633};
  const uint16_t rows[] = {697, 770, 852, 941};
  // Each of the 16 digits gives a tone and a silence, and the end adds one more silence: 2 * 16 +
  // 1 = 33.
  ASSERT_EQ(line_->tones.size(), 33u);
  for (size_t i = 0; i < keys.size(); ++i) {
    // The keys are listed row by row, four to a row. The 6 has index 6: column 6 % 4 = 2 is 1477,
    // row 6 / 4 = 1 is 770, and it starts at 6 * 20 = 120 ms.
    EXPECT_EQ(line_->tones[2 * i], At(uint32_t(20 * i), columns[i % 4], rows[i / 4])) << keys[i];
  }
}

TEST_F(ToneTest, DigitsQueuedWhilePlayingDoNotCutThePause) {
  line_->QueueDtmfTones(100, 100, X("1"));
  // The first digit sounds until 100 and pauses until 200. The second is queued at 150 and must
  // wait for the pause to end; started at once, the far end could take the two equal digits for
  // one.
  AdvanceClockAndRun(150);  // inside the pause
  line_->QueueDtmfTones(100, 100, X("1"));
  AdvanceClockAndRun(1000);
  EXPECT_EQ(line_->tones, std::vector<ToneStep>({At(0, 1209, 697), At(100, 0, 0), At(200, 1209, 697), At(300, 0, 0),
                                                  At(400, 0, 0)}));
}

TEST_F(ToneTest, AFullRingDropsFurtherDigits) {
  // The ring takes one digit fewer than its size, and the return value reports what was accepted,
  // not the 70 that were offered. The extra digit queued afterwards is lost as well, which the
  // number of recorded steps confirms.
  EXPECT_EQ(line_->QueueDtmfTones(10, 10, X(std::string(70, '5'))), ToneSequencer::kRingSize - 1);
  EXPECT_EQ(line_->Tones().Queued(), ToneSequencer::kRingSize - 1);
  line_->QueueDtmfTones(10, 10, X("5"));
  AdvanceClockAndRun(5000);
  EXPECT_EQ(line_->tones.size(), 2u * (ToneSequencer::kRingSize - 1) + 1);
}

TEST_F(ToneTest, CadenceRepeatsItsSteps) {
  // Cadence bytes count in units of 10 ms and alternate between sound and silence: 50 is 500 ms of
  // tone, 100 is 1000 ms of silence. One round lasts 1500 ms, so the tone returns at 1500 and
  // 3000.
  line_->QueueToneString(425, X(Bytes{50, 100}));
  AdvanceClockAndRun(3000);
  EXPECT_EQ(line_->tones, std::vector<ToneStep>({At(0, 425, 0), At(500, 0, 0), At(1500, 425, 0), At(2000, 0, 0),
                                                  At(3000, 425, 0)}));
  EXPECT_EQ(line_->Tones().GetState(), ToneSequencer::kCadence);
}

TEST_F(ToneTest, CadenceStepsOfNoLengthAreSkipped) {
  // The second step, a silence, has no length, so the tone of 200 ms runs straight into the one of
  // 300 ms. The frequency is set again at 200 without silence between; the silence from 500 to 600
  // ends the round.
  line_->QueueToneString(425, X(Bytes{20, 0, 30, 10}));
  AdvanceClockAndRun(600);
  EXPECT_EQ(line_->tones,
            std::vector<ToneStep>({At(0, 425, 0), At(200, 425, 0), At(500, 0, 0), At(600, 425, 0)}));
}

TEST_F(ToneTest, CadenceWithoutLengthSoundsSteadilyAndLeavesTheWorkerIdle) {
  // With no step that takes time, a repeating cadence would go round without ever waiting. The
  // line must instead set the tone once and start no timer, so the worker can finish.
  const Bytes cadences[] = {{}, {0}, {0, 0, 0, 0}};
  for (const Bytes& cadence : cadences) {
    line_->tones.clear();
    line_->QueueToneString(425, X(cadence));
    EXPECT_FALSE(line_->Tones().TimerPending()) << cadence.size();
    EXPECT_TRUE(RunWorkerUntilIdle()) << cadence.size();
    AdvanceClockAndRun(10000);
    // The clock was advanced by 10000 ms after the tone was set, so the one recorded step lies
    // that far back from now.
    EXPECT_EQ(line_->tones, std::vector<ToneStep>({{GetTickMs() - 10000, 425, 0}})) << cadence.size();
  }
}

TEST_F(ToneTest, DigitsReplaceTheCadence) {
  line_->QueueToneString(425, X(Bytes{100, 100}));
  AdvanceClockAndRun(300);
  // The digit takes over at 300, in the middle of the cadence's 1000 ms of tone. The cadence does
  // not come back after the digit: in the 2000 ms that follow only the digit's own steps appear.
  line_->QueueDtmfTones(50, 50, X("5"));
  AdvanceClockAndRun(2000);
  EXPECT_EQ(line_->tones, std::vector<ToneStep>({At(0, 425, 0), At(300, 1336, 770), At(350, 0, 0), At(400, 0, 0)}));
}

TEST_F(ToneTest, ZeroTimesRunOutWithTheRing) {
  line_->QueueDtmfTones(0, 0, X("123"));
  // The clock is not moved. With tone and pause both 0, all seven steps, two for each of the three
  // digits and one at the end, must pass in a single run, and the worker must still come to rest.
  EXPECT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(line_->tones.size(), 7u);
  EXPECT_FALSE(line_->Tones().TimerPending());
}

// --- Data links and the line test ------------------------------------------------------------

TEST_F(ControllerTest, DataLinkParametersFromTheLine) {
  using namespace cfgkey;
  GetLineSignalling().createLapdLink = &FakeLapdLink;
  // An asked octet of 0xFF leaves the choice to the line's options; any other value, such as 0x41,
  // is used as given and overrides TEIValue. The window is 1 on a basic rate line and 7 on a
  // primary rate or QSIG line. Link mode is 1 for the network side and 2 for Layer2State 3.
  struct Case {
    const char* what;
    std::vector<Bytes> options;
    uint32_t channels;
    const ModelTableRow* row;
    uint8_t asked;
    uint8_t teiOctet;
    uint16_t window;
    uint32_t ntMode;
    uint16_t linkMode;
  } cases[] = {
      {"automatic TEI", {}, 2, &kTeRow, 0xFF, 0, 1, 0, 0},
      {"fixed TEI 3", {Dword(TEIValue, 3)}, 2, &kTeRow, 0xFF, 5, 1, 0, 0},
      {"octet given", {Dword(TEIValue, 3)}, 2, &kTeRow, 0x41, 0x41, 1, 0, 0},
      {"primary rate", {}, 30, &kTeRow, 0xFF, 1, 7, 0, 0},
      {"QSIG", {Dword(DChanProt, 9)}, 2, &kTeRow, 0xFF, 0, 7, 0, 0},
      {"layer 2 mode 3", {Dword(Layer2State, 3)}, 2, &kTeRow, 0xFF, 0, 1, 0, 2},
      {"network side", {Dword(NTMode, 2)}, 2, &kNtRow, 0xFF, 0, 1, 2, 1},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the check below shows that one call to CreateDataLink asks the
    // creator exactly once.
    g_log.linkRequests = 0;
    Bytes options;
    for (const Bytes& o : c.options) options.insert(options.end(), o.begin(), o.end());
    RefPtr<TestLine> line = LineOf(morvane::testing::CapiLine({options}, c.channels), 0, c.channels, c.row);
    EXPECT_EQ(line->CreateDataLink(c.asked), 0x3301u) << c.what;
    EXPECT_EQ(g_log.linkRequests, 1) << c.what;
    EXPECT_EQ(g_log.teiOctet, c.teiOctet) << c.what;
    EXPECT_EQ(g_log.window, c.window) << c.what;
    EXPECT_EQ(g_log.ntMode, c.ntMode) << c.what;
    EXPECT_EQ(g_log.linkMode, c.linkMode) << c.what;
  }
  g_log.linkRequests = 0;
  RefPtr<TestLine> noProtocol = Line({Dword(LineType, 2)}, 2);
  // The result is 0, not the 0x3301 the installed creator would give: a line of this type does not
  // get as far as asking for a link.
  EXPECT_EQ(noProtocol->CreateDataLink(0xFF), 0u);
  EXPECT_EQ(noProtocol->GetDispatcher(LinkAddress()).target, nullptr);
  EXPECT_EQ(noProtocol->GetDataLink(0), nullptr);
  EXPECT_EQ(g_log.linkRequests, 0);
}

TEST_F(ControllerTest, DispatcherAndCallByProtocol) {
  using namespace cfgkey;
  GetLineSignalling().findOrCreateDispatchDSS1 = &FakeDispatch;
  struct Case {
    uint32_t protocol;
    bool dss1;
  } cases[] = {{0, true}, {2, true}, {5, true}, {6, true}, {8, true}, {9, true}, {17, true},
               {1, false}, {3, false}, {4, false}, {7, false}, {18, false}};
  for (const Case& c : cases) {
    g_log.dispatcherRequests = 0;
    RefPtr<TestLine> line = Line({Dword(DChanProt, c.protocol)}, 2);
    EXPECT_EQ(line->GetDispatcher(LinkAddress()).target != nullptr, c.dss1) << c.protocol;
    // A line whose protocol is not among the accepted ones must not even ask the creator; the null
    // target is the line's own answer.
    EXPECT_EQ(g_log.dispatcherRequests, c.dss1 ? 1 : 0) << c.protocol;
    EXPECT_EQ(line->CreateCall(LinkAddress()).target, nullptr) << "no call creator installed";
  }
}

TEST_F(ControllerTest, LineTestWithoutALinkReportsAtOnce) {
  RefPtr<TestLine> line = Line({}, 2);
  // No link creator is installed, so the test cannot run and the result 1 arrives inside the call,
  // without a run of the worker. StartTest(0) and a start under the ConformanceTest flag report at
  // once in the same way, which makes three results.
  line->StartTest(1);
  EXPECT_EQ(line->results, std::vector<uint16_t>{1});
  EXPECT_EQ(line->Tester(), nullptr);
  line->StartTest(0);
  ConformanceTest = 1;
  line->StartTest(1);
  EXPECT_EQ(line->results, std::vector<uint16_t>({1, 1, 1}));
}

TEST_F(ControllerTest, LineTestBringsTheLinkUpAndDownOnce) {
  GetLineSignalling().createLapdLink = &FakeLapdLink;
  g_log.link = new (MORVANE_HERE) FakeLink(true);
  RefPtr<TestLine> line = Line({}, 2);
  line->StartTest(1);
  // This plain pointer does not keep the tester alive. After the worker has run it may be passed
  // to IsAlive only, not followed.
  ISDNTester* tester = line->Tester();
  ASSERT_NE(tester, nullptr);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(line->results, std::vector<uint16_t>{1});
  // The link comes up by itself, so the tester asks once to connect and, once connected, once to
  // disconnect. The result is reported a single time for the whole exchange, and the link must
  // forget its user when the tester is gone.
  EXPECT_EQ(g_log.link->requests, std::vector<uint16_t>({MSG_CONNECT_REQ, MSG_DISCONNECT_REQ}));
  EXPECT_EQ(line->Tester(), nullptr);
  EXPECT_FALSE(MsgTarget::IsAlive(tester));
  EXPECT_EQ(g_log.link->User(), nullptr);
}

TEST_F(ControllerTest, LineTestKeepsAskingForTheLinkUntilStopped) {
  GetLineSignalling().createLapdLink = &FakeLapdLink;
  g_log.link = new (MORVANE_HERE) FakeLink(false);
  RefPtr<TestLine> line = Line({}, 2);
  line->StartTest(1);
  ISDNTester* tester = line->Tester();
  ASSERT_TRUE(RunWorkerUntilIdle());
  for (int i = 0; i < 3; ++i) {
    // Plays the link's answer by hand: the tester is told that the connection failed. Each of the
    // three messages makes it ask again, so with the first request there are four.
    PostMessage(tester, g_log.link.get(), MSG_DISCONNECT_IND, 0x3301);
    ASSERT_TRUE(RunWorkerUntilIdle());
  }
  EXPECT_EQ(g_log.link->requests, std::vector<uint16_t>(4, MSG_CONNECT_REQ));
  EXPECT_TRUE(line->results.empty());
  EXPECT_EQ(tester->State(), 0);

  // Stopping does not end the tester on the spot. It asks the link to disconnect, the fake
  // answers, and the tester goes away when the worker delivers that answer.
  line->StopTest();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(g_log.link->requests.back(), MSG_DISCONNECT_REQ);
  EXPECT_TRUE(line->results.empty()) << "a stopped test reports nothing";
  EXPECT_FALSE(MsgTarget::IsAlive(tester));
}

TEST_F(ControllerTest, SwitchingTheLineOffEndsARunningTest) {
  GetLineSignalling().createLapdLink = &FakeLapdLink;
  g_log.link = new (MORVANE_HERE) FakeLink(false);
  RefPtr<TestLine> line = Line({}, 2);
  line->SetControllerState(2);
  line->StartTest(1);
  ISDNTester* tester = line->Tester();
  // Nobody calls StopTest here; switching the line off has to end the test by itself. The tester
  // would otherwise go on holding the line, and the count below would stay above 1.
  line->SetControllerState(0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_FALSE(MsgTarget::IsAlive(tester));
  EXPECT_EQ(line->RefCount(), 1) << "nothing holds the line any more";
}

// --- The base operations ---------------------------------------------------------------------

TEST_F(ControllerTest, BaseOperationsAnswerNotSupported) {
  RefPtr<TestLine> line = Line({}, 2);
  uint8_t profile[64];
  // The buffer starts with a value other than 0, so the check of the last byte shows that the
  // profile is written over all 64 bytes and not only where it has something to say.
  std::memset(profile, 0xEE, sizeof(profile));
  line->GetProfile(profile);
  EXPECT_EQ(U32(profile + 4), 0x0ED9u);
  EXPECT_EQ(U32(profile + 8), 0x1Fu);
  EXPECT_EQ(U32(profile + 12), 0x105Bu);
  EXPECT_EQ(U32(profile + 16), 0x37u);
  EXPECT_EQ(profile[63], 0);
  EXPECT_EQ(line->GetSupplServices(), 0x7FFu);
  EXPECT_EQ(line->ManufacturerCommand(nullptr, 4, XString()), 0x300B0000u);
  EXPECT_EQ(line->SetOutputLevel(1), 0x300B0000u);
  EXPECT_EQ(line->SetInputLevel(1), 0x300B0000u);
  EXPECT_EQ(line->SetAudioSwitch(1), 0x300B0000u);
  EXPECT_EQ(line->SendDtmf(1, 1, X("1")), 0x300B0000u);
  EXPECT_EQ(line->SendToneString(0, 0, XString()), 0x300B0000u);
  EXPECT_EQ(line->ServiceInterrupt(), 0u);
  EXPECT_EQ(line->AllocateExtraChannel(), nullptr);
  // Filled with non-zero bytes, so a reading of 0 proves that the call has written the status.
  uint8_t status[4] = {1, 2, 3, 4};
  line->GetLineStatus(status);
  EXPECT_EQ(U32(status), 0u);
}

TEST_F(ControllerTest, SerialNumberIsTheAdaptersLastSevenDigits) {
  RefPtr<TestLine> line = Line({}, 2);
  // Eight bytes hold seven digits and the terminator. The x marks show whether the buffer was
  // touched: without an adapter, or with one that has no number, it must stay as it was.
  uint8_t serial[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  line->GetSerialNumber(serial);
  EXPECT_EQ(serial[0], 'x') << "no adapter";
  RefPtr<Adapter> adapter(new (MORVANE_HERE) Adapter(nullptr, "TestAdapter"));
  line->SetAdapter(adapter.get());
  line->GetSerialNumber(serial);
  EXPECT_EQ(serial[0], 'x') << "the adapter has none";
  adapter->SerialNumber = 1234567890;
  line->GetSerialNumber(serial);
  // Only the last seven of the ten digits are kept, and a shorter number such as 42 is padded with
  // zeros in front. Building the string relies on the terminator in the eighth byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial)), "4567890");
  adapter->SerialNumber = 42;
  line->GetSerialNumber(serial);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial)), "0000042");
  line->SetAdapter(nullptr);
}

TEST_F(ControllerTest, InvalidControllerHoldsNothing) {
  const uint16_t live = LiveLines();
  // The default constructor gives a placeholder: it takes no line number and does not enter the
  // registry, so the count of live lines stays the same.
  RefPtr<Controller> line(new (MORVANE_HERE) Controller());
  EXPECT_STREQ(line->ObjectName(), "Invalid");
  EXPECT_EQ(line->LineNumber(), 0u);
  EXPECT_EQ(LiveLines(), live);
  EXPECT_EQ(line->Options().DChanProt, 0u);
}

// --- Memory --------------------------------------------------------------------------------------

TEST_F(ControllerTest, CreatingAndDestroyingLinesLeavesHeapAndTraceRingAsTheyWere) {
  // Each line is released at the end of its turn in the loop, so only one exists at a time. That
  // lets the larger line take over the pieces that the one before it left behind.
  auto cycle = [this] {
    for (uint32_t channels : {2u, 30u, 120u}) {
      RefPtr<TestLine> line = LineOf(morvane::testing::PlainLine({}), 0, channels, &kTeRow);
    }
  };
  const uint32_t tag = platform::PoolTag("HLVD");
  const uint64_t poolBefore = platform::GetPoolTagStats(tag).bytesInUse;
  cycle();
  // The first lines added memory: 120 channels take four 960 KB pieces of
  // heap and four 240 KB pieces of ring, one of each left by the 30-channel
  // line before them.
  const uint64_t poolGrown = platform::GetPoolTagStats(tag).bytesInUse;
  // In KB this is 64 + 3840 + 16 + 960 = 4880. It is a lower bound, because the pool may hold more
  // than these pieces under the same tag.
  EXPECT_GE(poolGrown - poolBefore, (64 + 4 * 960 + 16 + 4 * 240) * 1024ull);
  const TraceRingStats ring = TraceRing::Stats();
  const uint32_t heapUse = LocalHeap.CurUse();

  ReportHeap(false);  // what is allocated now has been listed
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_EQ(platform::GetPoolTagStats(tag).bytesInUse, poolGrown) << "pieces are reused";
  const TraceRingStats after = TraceRing::Stats();
  // Pieces may move between the ring and the spares as lines come and go, so only their sum has to
  // stay the same.
  EXPECT_EQ(after.ringChunks + after.spareChunks, ring.ringChunks + ring.spareChunks);
  EXPECT_EQ(after.capacity, ring.capacity);
  EXPECT_EQ(LocalHeap.CurUse(), heapUse);
  // Capturing starts after the first report, so the log contains only the second. That one would
  // name memory allocated during the 20 further rounds and not given back.
  platform::testing::LogCapture log;
  ReportHeap(false);
  EXPECT_EQ(log.CountContaining("Memory leaks detected"), 0u);
}

}  // namespace
}  // namespace morvane
