// ctest-labels: e2e soak
// Ten thousand calls from line 0 to line 1 of a 30-channel loopback adapter,
// many at once, each at its own stage. Two applications place them, two
// others listen (one for each of two services) and a seeded random schedule
// on the settable clock says what happens to each call: offered, alerting,
// rejected with one of several causes, abandoned by the caller while it
// rings, or answered, with a short DATA_B3 exchange on some, and cleared by
// either side (on some by the B3 connection first). One application of
// each side asks for early B3: it hears the other side's DISCONNECT as an
// INFO_IND and clears the call itself, as such applications do. Every
// message each application gets is checked against the stage of its call,
// every request is confirmed, every call ends with the messages and the
// reasons its schedule implies. When the calls are over the driver holds
// nothing of them: the heap and the message targets are back where a short
// warm-up run left them, and no PLCI, NCCI or call reference is in use;
// once the applications are released and the adapter is shut down, no
// application, dispatcher, call-reference table or timer is left either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "morvane/capi/ncci.h"
#include "morvane/capi/plci.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "morvane/signalling/callref.h"
#include "morvane/signalling/dispatch.h"
#include "platform/debug.h"
#include "tests/signalling/loopback_call_env.h"
#include "tests/support/sanitizer.h"

namespace morvane {
namespace {

using namespace capitest;

using testing_support::kSanitizerBuild;

constexpr uint32_t kSoakCalls = 10000;
constexpr uint32_t kWarmUpCalls = 200;

// The sanitizer build runs several times slower: there MORVANE_SOAK_CALLS
// may ask for fewer calls. The normal build always runs them all.
uint32_t SoakCalls() {
  if (!kSanitizerBuild) return kSoakCalls;
  const char* text = std::getenv("MORVANE_SOAK_CALLS");
  const long n = text ? std::strtol(text, nullptr, 10) : 0;
  return n > 0 && n < long(kSoakCalls) ? uint32_t(n) : kSoakCalls;
}

// One step of the clock per round of the schedule.
constexpr uint32_t kStepMs = 10;
// Calls in flight at most: each holds a channel of each line, and two of
// the thirty stay for calls whose release is still on its way.
constexpr size_t kMaxInFlight = 28;
// No schedule keeps a call for more than a few seconds: one that lasts this
// long waits for something that does not come (or for a protocol timer).
constexpr uint64_t kStuckMs = 20000;
// Beyond the network side's idle time of its data link.
constexpr uint32_t kSettleMs = 2 * Dispatch::kIdleNetworkMs;

// The info masks of the first and the second application of each side: the
// first with early B3 (it keeps a call the other side clears until the
// application clears it too), the second without.
constexpr uint32_t kEarlyB3 = 1u << 9;
constexpr uint32_t kInfoMasks[2] = {kInfoCauseAndProgress, 0x1F};
// INFO_IND with this info number reports the other side's DISCONNECT.
constexpr uint16_t kInfoDisconnect = 0x8045;
constexpr uint16_t kInfoNotInThisState = 0x2001;
constexpr uint16_t kNoReason = 0xFFFF;

// The services of the two listening applications.
constexpr uint16_t kCalleeCip[2] = {kCipUnrestricted, kCipTelephony};

enum class Ending {
  kCallerClears,
  kCalleeClears,
  kCallerClearsB3First,
  kCalleeClearsB3First,
  kRejected,
  kCallerAbandons,
};
constexpr size_t kEndings = 6;

const char* EndingName(Ending e) {
  switch (e) {
    case Ending::kCallerClears: return "caller clears";
    case Ending::kCalleeClears: return "callee clears";
    case Ending::kCallerClearsB3First: return "caller clears B3 first";
    case Ending::kCalleeClearsB3First: return "callee clears B3 first";
    case Ending::kRejected: return "rejected";
    case Ending::kCallerAbandons: return "caller abandons";
  }
  return "?";
}

struct RejectCause {
  uint16_t reject;
  uint16_t reason;  // what the caller hears
};
constexpr RejectCause kRejects[] = {{2, kReasonNormalClearing},
                                    {3, kReasonUserBusy},
                                    {4, kReasonChannelUnavailable},
                                    {7, kReasonIncompatibleDestination}};

// The schedule of one call, drawn from the seeded generator.
struct Plan {
  uint16_t b1 = kB1Hdlc64;
  size_t caller = 0;  // which placing application
  size_t callee = 0;  // which listening application: decides the service
  Ending ending = Ending::kCallerClears;
  RejectCause reject{};
  bool alert = false;
  bool data = false;
  uint32_t answerMs = 0;  // from CONNECT_IND to the callee's first answer
  uint32_t ringMs = 0;    // alerting before the answer, reject or abandon
  uint32_t holdMs = 0;    // connected before the clearing

  bool Answered() const { return ending != Ending::kRejected && ending != Ending::kCallerAbandons; }
  bool CallerEnds() const {
    return ending == Ending::kCallerClears || ending == Ending::kCallerClearsB3First ||
           ending == Ending::kCallerAbandons;
  }
  bool B3First() const { return ending == Ending::kCallerClearsB3First || ending == Ending::kCalleeClearsB3First; }
};

Plan Draw(std::mt19937& random) {
  auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
  Plan p;
  p.b1 = below(2) ? kB1Transparent64 : kB1Hdlc64;
  p.caller = below(2);
  p.callee = below(2);
  const uint32_t e = below(20);
  p.ending = e < 6    ? Ending::kCallerClears
             : e < 12 ? Ending::kCalleeClears
             : e < 14 ? Ending::kCallerClearsB3First
             : e < 16 ? Ending::kCalleeClearsB3First
             : e < 18 ? Ending::kRejected
                      : Ending::kCallerAbandons;
  p.reject = kRejects[below(std::size(kRejects))];
  p.alert = below(3) != 0;
  p.data = below(3) == 0;
  p.answerMs = below(300);
  p.ringMs = below(800);
  p.holdMs = below(1500);
  return p;
}

// One application's end of a call.
struct End {
  size_t app = 0;  // 0, 1: the callers; 2, 3: the callees
  uint32_t plci = 0;
  uint32_t ncci = 0;
  std::vector<uint16_t> seen;  // call-level messages, INFO_IND 0x8045 as 8045
  uint16_t reason = kNoReason;
  int unconfirmed = 0;  // requests without their confirmation yet
  bool b3Active = false;
  bool b3Gone = false;
  bool disconnecting = false;      // DISCONNECT_REQ sent
  bool reacted = false;            // ... because the other side's DISCONNECT was reported
  uint16_t reactionInfo = kNoReason;  // the Info of that request's confirmation
  // Data: the blocks sent and how many were confirmed; what arrived.
  std::vector<std::vector<uint8_t>> sent;
  uint32_t confirmed = 0;
  std::vector<std::vector<uint8_t>> receivedBlocks;
  std::vector<uint8_t> received;
  uint16_t nextHandle = 0;

  bool EarlyB3() const { return (kInfoMasks[app % 2] & kEarlyB3) != 0; }
  bool IsCaller() const { return app < 2; }
};

enum class Stage { kPlaced, kOffered, kAlerting, kAnswered, kActive, kClearingB3, kClearing };

const char* StageName(Stage s) {
  switch (s) {
    case Stage::kPlaced: return "placed";
    case Stage::kOffered: return "offered";
    case Stage::kAlerting: return "alerting";
    case Stage::kAnswered: return "answered";
    case Stage::kActive: return "active";
    case Stage::kClearingB3: return "clearing B3";
    case Stage::kClearing: return "clearing";
  }
  return "?";
}

struct SoakCall {
  uint32_t id = 0;
  Plan plan;
  Stage stage = Stage::kPlaced;
  uint64_t startedMs = 0;
  uint64_t stageMs = 0;  // when the current stage began
  uint16_t number = 0;   // of the CONNECT_REQ
  uint16_t offer = 0;    // of the CONNECT_IND, which CONNECT_RESP carries back
  End caller;
  End callee;
};

std::string Hex(uint32_t v) {
  char text[12];
  std::snprintf(text, sizeof text, "%04X", unsigned(v));
  return text;
}

std::string Seen(const std::vector<uint16_t>& seen) {
  std::string text;
  for (uint16_t c : seen) text += Hex(c) + " ";
  return text;
}

std::string Describe(const SoakCall& c) {
  const Plan& p = c.plan;
  return "call " + std::to_string(c.id) + " (" + EndingName(p.ending) +
         (p.ending == Ending::kRejected ? " with " + std::to_string(p.reject.reject) : "") +
         (p.alert ? ", alerting" : "") + (p.data ? ", data" : "") + (p.b1 == kB1Hdlc64 ? ", HDLC" : ", transparent") +
         ", applications " + std::to_string(c.caller.app) + " to " + std::to_string(c.callee.app) + ") in stage " +
         StageName(c.stage) + ": caller saw [" + Seen(c.caller.seen) + "] reason " + Hex(c.caller.reason) +
         ", callee saw [" + Seen(c.callee.seen) + "] reason " + Hex(c.callee.reason);
}

// The CONNECT_REQ of a call: its called number carries the call's id, so
// that the listening side knows which call it is offered.
Bytes ConnectReqFor(uint16_t applId, uint16_t number, uint32_t controller, const SoakCall& c) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", unsigned(c.id % 1000000));
  Bytes called{0x80};
  called.insert(called.end(), digits, digits + 6);
  return CapiMsg(applId, kConnectReq, number,
                 Join({Le32(controller), Le16(kCalleeCip[c.plan.callee]), S(called), S({0x00, 0x80, '3'}), Empty(),
                       Empty(), BProtocolStruct(c.plan.b1, 1, 0), Empty(), Empty(), Empty(), Empty()}));
}

// The call id in the called party number of a CONNECT_IND (the struct at
// offset 14: type octet, then the digits).
uint32_t CalledId(const Fetched& f) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  if (f.bytes.size() < 15) return kNone;
  const size_t end = 15 + size_t(f.bytes[14]);
  if (end < 17 || f.bytes.size() < end) return kNone;
  uint32_t id = 0;
  for (size_t i = 16; i < end; ++i) {
    if (f.bytes[i] < '0' || f.bytes[i] > '9') return kNone;
    id = id * 10 + uint32_t(f.bytes[i] - '0');
  }
  return id;
}

// What the driver tells the kernel debugger, kept quiet: a soak's worth of
// it would be hundreds of megabytes. The last lines stay for the report of
// a stuck call, and all that is said while a capture runs (heap reports).
class QuietDebugLog {
 public:
  static constexpr size_t kTailLines = 100;

  QuietDebugLog() {
    platform::SetDbgPrintSink([this](const char* line) {
      std::lock_guard<std::mutex> lock(mutex_);
      tail_.emplace_back(line);
      if (tail_.size() > kTailLines) tail_.pop_front();
      if (capturing_) captured_ += line;
    });
  }
  ~QuietDebugLog() { platform::SetDbgPrintSink({}); }

  void StartCapture() {
    std::lock_guard<std::mutex> lock(mutex_);
    capturing_ = true;
    captured_.clear();
  }
  std::string StopCapture() {
    std::lock_guard<std::mutex> lock(mutex_);
    capturing_ = false;
    return std::move(captured_);
  }
  std::string Tail() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : tail_) text += line;
    return text;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> tail_;
  bool capturing_ = false;
  std::string captured_;
};

// What the run went through: a schedule that never reaches a stage tests
// nothing there.
struct Coverage {
  size_t maxInFlight = 0;
  uint32_t endings[kEndings] = {};
  uint32_t dataCalls = 0;
  uint32_t reactions = 0;
};

class LoopbackSoakTest : public LoopbackCallTest {
 protected:
  static constexpr uint32_t kConnections = 32;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Build(kModelRowLoopbackPri));
    // The node pools keep every block they take: grown beyond what the
    // calls in flight hold at once, the heap shows only what calls leave.
    ASSERT_NO_FATAL_FAILURE(GrowNodePools(8192));
    for (size_t i = 0; i < 2; ++i) {
      apps_[i] = RegisterFor(user_, kInfoMasks[i], 0);
      apps_[2 + i] = RegisterFor(network_, kInfoMasks[i], 1u << kCalleeCip[i]);
    }
  }

  Application20* RegisterFor(LoopbackCtrl* line, uint32_t infoMask, uint32_t cipMask) {
    Application20* app = Register(kConnections, kWindow, kMaxLength, 1024 * (kConnections + 1));
    if (!app) return nullptr;
    EXPECT_EQ(Put(app, ListenReq(app->ApplId(), line->CapiNumber(), infoMask, cipMask)), 0);
    const std::vector<Fetched> conf = FetchAll(app);
    EXPECT_EQ(Commands(conf), std::vector<uint16_t>{kListenConf});
    if (!conf.empty()) {
      EXPECT_EQ(conf[0].Word(12), 0) << "LISTEN_CONF Info";
    }
    return app;
  }

  // Runs `total` calls of the seeded schedule to their end; false when a
  // call got stuck.
  bool Run(uint32_t total, uint32_t seed) {
    random_.seed(seed);
    seed_ = seed;
    coverage_ = Coverage{};
    uint32_t started = 0;
    while (started < total || !calls_.empty()) {
      AdvanceClockAndRun(kStepMs);
      ServeAll();
      for (auto it = calls_.begin(); it != calls_.end();) {
        SoakCall& c = *it->second;
        Act(c);
        if (Over(c)) {
          Finish(c);
          it = calls_.erase(it);
        } else if (GetTickMs64() - c.startedMs > kStuckMs) {
          Fault(c, "is stuck; the driver said last:\n" + debug_.Tail());
          return false;
        } else {
          ++it;
        }
      }
      // New calls come in bursts of up to three, so that the calls in
      // flight are at every stage at once.
      const uint32_t burst = std::uniform_int_distribution<uint32_t>(0, 3)(random_);
      for (uint32_t i = 0; i < burst && started < total && calls_.size() < kMaxInFlight; ++i, ++started)
        Place(nextId_++);
      coverage_.maxInFlight = std::max(coverage_.maxInFlight, calls_.size());
    }
    return true;
  }

  // Lets the data links go idle; whatever still comes is a fault.
  void SettleDown() {
    for (uint32_t t = 0; t < 200; t += kStepMs) {
      AdvanceClockAndRun(kStepMs);
      ServeAll();
    }
    AdvanceClockAndRun(kSettleMs);
    ServeAll();
  }

  // The blocks of the heap not listed by an earlier report: the report's
  // text when it finds any, else empty.
  std::string NewHeapBlocks() {
    debug_.StartCapture();
    ReportHeap(false);
    const std::string report = debug_.StopCapture();
    return report.find("Memory leaks detected") == std::string::npos ? std::string() : report;
  }

  // Nothing of any call lives in the driver while the adapter is up.
  void ExpectNoCallLeft() {
    for (Application20* app : apps_) EXPECT_EQ(app->ConnectionCount(), 0u) << "application " << app->ApplId();
    EXPECT_EQ(NcciNumbersInUse(), 0u);
    EXPECT_EQ(adapter_->OccupiedSlots(), 0);
    for (LoopbackCtrl* line : {user_, network_}) {
      SCOPED_TRACE(line == user_ ? "user line" : "network line");
      for (uint32_t n = 1; n < 256; ++n)
        EXPECT_EQ(PlciAddress::Find(line, n << 8), nullptr) << "PLCI number " << n << " still in use";
      // The line counts its data link among its calls while the link is
      // up (a primary rate line keeps it up).
      auto* dispatch = dynamic_cast<Dispatch*>(line->Dispatcher());
      const bool linkUp = dispatch && dispatch->GetLinkState() == Dispatch::kUp;
      EXPECT_EQ(line->CallsInProgress(), linkUp ? 1u : 0u);
      if (dispatch) {
        EXPECT_EQ(dispatch->CallCount(), 0);
        EXPECT_EQ(dispatch->QueuedFrames(), 0u);
      }
    }
  }

  void ExpectNoFaults() {
    std::string text;
    for (size_t i = 0; i < faults_.size() && i < 20; ++i) text += "\n  " + faults_[i];
    EXPECT_TRUE(faults_.empty()) << faults_.size() << " faults (seed " << seed_ << "), the first:" << text;
  }

  // The applications go (before the adapter does).
  void ReleaseApplications() {
    for (Application20*& app : apps_) Unregister(std::exchange(app, nullptr));
  }

  uint32_t Completed() const { return completed_; }
  const Coverage& Covered() const { return coverage_; }

  QuietDebugLog debug_;

 private:
  using Route = std::pair<size_t, uint32_t>;  // application index, PLCI address

  void Fault(const SoakCall& c, const std::string& what) { faults_.push_back(Describe(c) + ": " + what); }

  // A request of the call's end: every one has its confirmation to come.
  void Request(SoakCall& c, End& end, const Bytes& message) {
    const uint16_t info = Put(apps_[end.app], message);
    if (info != 0) return Fault(c, "request " + Hex(message[4] | message[5] << 8) + " refused with " + Hex(info));
    ++end.unconfirmed;
  }
  void Request(SoakCall& c, End& end, uint16_t command, uint32_t address) {
    if (command == kDisconnectReq) end.disconnecting = true;
    Request(c, end, AddressAndStruct(apps_[end.app]->ApplId(), command, nextNumber_++, address));
  }
  void Respond(End& end, uint16_t response, const Fetched& f) {
    Application20* app = apps_[end.app];
    EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), response, f.Number(), f.Address())), 0);
  }

  void Place(uint32_t id) {
    auto call = std::make_unique<SoakCall>();
    SoakCall& c = *call;
    c.id = id;
    c.plan = Draw(random_);
    c.startedMs = c.stageMs = GetTickMs64();
    c.caller.app = c.plan.caller;
    c.callee.app = 2 + c.plan.callee;
    c.number = nextNumber_++;
    Request(c, c.caller, ConnectReqFor(apps_[c.caller.app]->ApplId(), c.number, user_->CapiNumber(), c));
    byNumber_[{c.caller.app, c.number}] = &c;
    calls_[id] = std::move(call);
  }

  void ServeAll() {
    for (size_t i = 0; i < 4; ++i) {
      const std::vector<Fetched> batch = FetchAll(apps_[i]);
      for (const Fetched& f : batch) Serve(i, f);
    }
  }

  // Every message goes to its call, which answers it as applications do.
  void Serve(size_t index, const Fetched& f) {
    const uint16_t command = f.Command();
    SoakCall* c = Find(index, f);
    if (!c) {
      faults_.push_back("application " + std::to_string(index) + " got " + Hex(command) + " for " +
                        Hex(f.Address()) + ", which belongs to no call");
      return AnswerStray(apps_[index], f);
    }
    End& end = index < 2 ? c->caller : c->callee;
    if (command == kInfoInd) return TakeInfo(*c, end, f);
    if (command == kDataB3Ind) return TakeData(*c, end, f);
    if (command == kDataB3Conf) return TakeDataConfirmation(*c, end, f);
    if ((command & 0xFF00) == 0x8100) return TakeConfirmation(*c, end, f);
    end.seen.push_back(command);
    TakeIndication(*c, end, f);
  }

  SoakCall* Find(size_t index, const Fetched& f) {
    if (f.Command() == kConnectConf) {
      auto it = byNumber_.find({index, f.Number()});
      if (it == byNumber_.end()) return nullptr;
      SoakCall* c = it->second;
      byNumber_.erase(it);
      return c;
    }
    if (f.Command() == kConnectInd) {
      auto it = calls_.find(CalledId(f));
      return it == calls_.end() || it->second->callee.plci != 0 ? nullptr : it->second.get();
    }
    auto it = routes_.find({index, f.Address() & 0xFFFF});
    return it == routes_.end() ? nullptr : it->second;
  }

  // A message for no call: its response keeps the driver going.
  void AnswerStray(Application20* app, const Fetched& f) {
    uint16_t response = 0;
    switch (f.Command()) {
      case kInfoInd: response = kInfoResp; break;
      case kDisconnectInd: response = kDisconnectResp; break;
      case kDisconnectB3Ind: response = kDisconnectB3Resp; break;
      case kConnectActiveInd: response = kConnectActiveResp; break;
      case kConnectB3ActiveInd: response = kConnectB3ActiveResp; break;
      case kDataB3Ind:
        Put(app, DataB3Resp(app->ApplId(), f.Number(), f.Address(), ReadDataInd(f).handle));
        return;
      case kConnectInd:
        Put(app, ConnectResp(app->ApplId(), f.Number(), f.Address(), 2));
        return;
      default: return;
    }
    Put(app, AddressOnly(app->ApplId(), response, f.Number(), f.Address()));
  }

  // An application with early B3 hears of the other side's DISCONNECT and
  // clears the call itself. Its request may cross the DISCONNECT_IND the
  // driver has queued already: it is still confirmed, after that
  // indication, with the Info of a request the state no longer allows.
  void TakeInfo(SoakCall& c, End& end, const Fetched& f) {
    Respond(end, kInfoResp, f);
    if (f.Word(12) != kInfoDisconnect) return;
    end.seen.push_back(kInfoDisconnect);
    if (!end.EarlyB3() || end.disconnecting) return;
    end.reacted = true;
    ++coverage_.reactions;
    Request(c, end, kDisconnectReq, end.plci);
  }

  void TakeConfirmation(SoakCall& c, End& end, const Fetched& f) {
    const uint16_t command = f.Command();
    const uint16_t info = f.Word(12);
    if (--end.unconfirmed < 0) Fault(c, Hex(command) + " confirms no request");
    // The confirmation of the clearing an early B3 report asked for: the
    // call may be clearing by itself already.
    if (command == kDisconnectConf && end.reacted && end.reactionInfo == kNoReason) {
      end.reactionInfo = info;
      return;
    }
    end.seen.push_back(command);
    if (info != 0) Fault(c, Hex(command) + " Info " + Hex(info));
    switch (command) {
      case kConnectConf:
        if (!end.IsCaller() || end.plci) return Fault(c, "a second CONNECT_CONF");
        end.plci = f.Address();
        routes_[{end.app, end.plci & 0xFFFF}] = &c;
        return;
      case kConnectB3Conf:
        if (!end.IsCaller() || end.ncci) return Fault(c, "a second CONNECT_B3_CONF");
        end.ncci = f.Address();
        if ((end.ncci & 0xFFFF) != (end.plci & 0xFFFF)) Fault(c, "CONNECT_B3_CONF with NCCI " + Hex(end.ncci));
        return;
      default:
        return;
    }
  }

  // The indications, each against the stage of its call.
  void TakeIndication(SoakCall& c, End& end, const Fetched& f) {
    const uint16_t command = f.Command();
    auto unexpected = [&] { Fault(c, std::string(end.IsCaller() ? "caller" : "callee") + " got " + Hex(command)); };
    switch (command) {
      case kConnectInd:
        if (end.IsCaller() || c.stage != Stage::kPlaced) return unexpected();
        if (f.Word(12) != kCalleeCip[c.plan.callee]) Fault(c, "CONNECT_IND with CIP " + std::to_string(f.Word(12)));
        end.plci = f.Address();
        c.offer = f.Number();
        routes_[{end.app, end.plci & 0xFFFF}] = &c;
        return Enter(c, Stage::kOffered);
      case kConnectActiveInd:
        if (c.stage != Stage::kAnswered) unexpected();
        Respond(end, kConnectActiveResp, f);
        // The caller's B3 connection follows its call.
        if (end.IsCaller()) Request(c, end, kConnectB3Req, end.plci);
        return;
      case kConnectB3Ind:
        if (end.IsCaller() || c.stage != Stage::kAnswered || end.ncci) unexpected();
        end.ncci = f.Address();
        EXPECT_EQ(Put(apps_[end.app], ConnectB3Resp(apps_[end.app]->ApplId(), f.Number(), f.Address(), 0)), 0);
        return;
      case kConnectB3ActiveInd:
        if (c.stage != Stage::kAnswered || end.b3Active || f.Address() != end.ncci) unexpected();
        end.b3Active = true;
        Respond(end, kConnectB3ActiveResp, f);
        if (c.caller.b3Active && c.callee.b3Active) Enter(c, Stage::kActive);
        return;
      case kDisconnectB3Ind:
        if (!end.b3Active || end.b3Gone) unexpected();
        end.b3Gone = true;
        return Respond(end, kDisconnectB3Resp, f);
      case kDisconnectInd:
        if (end.reason != kNoReason) unexpected();
        end.reason = f.Word(12);
        return Respond(end, kDisconnectResp, f);
      default:
        return unexpected();
    }
  }

  void TakeData(SoakCall& c, End& end, const Fetched& f) {
    const DataInd ind = ReadDataInd(f);
    if (!end.b3Active || end.b3Gone || ind.ncci != end.ncci)
      Fault(c, "DATA_B3_IND outside its B3 connection at " + Hex(ind.ncci));
    // Kept only while data is expected: a transparent line carries its idle
    // code all the time.
    if (c.plan.data && c.stage == Stage::kActive) {
      end.receivedBlocks.emplace_back(ind.data, ind.data + ind.length);
      end.received.insert(end.received.end(), ind.data, ind.data + ind.length);
    }
    Application20* app = apps_[end.app];
    EXPECT_EQ(Put(app, DataB3Resp(app->ApplId(), f.Number(), f.Address(), ind.handle)), 0);
  }

  void TakeDataConfirmation(SoakCall& c, End& end, const Fetched& f) {
    if (f.Address() != end.ncci || f.Word(14) != 0 || f.Word(12) != end.confirmed)
      return Fault(c, "DATA_B3_CONF for " + Hex(f.Address()) + " handle " + std::to_string(f.Word(12)) + " Info " +
                          Hex(f.Word(14)));
    ++end.confirmed;
  }

  void Enter(SoakCall& c, Stage stage) {
    c.stage = stage;
    c.stageMs = GetTickMs64();
    if (stage == Stage::kActive && c.plan.data) {
      SendData(c, c.caller);
      SendData(c, c.callee);
    }
  }

  // A few blocks of random data, within the window.
  void SendData(SoakCall& c, End& end) {
    Application20* app = apps_[end.app];
    const uint32_t blocks = 1 + std::uniform_int_distribution<uint32_t>(0, 2)(random_);
    for (uint32_t i = 0; i < blocks; ++i) {
      const uint16_t length = uint16_t(std::uniform_int_distribution<uint32_t>(64, kMaxLength)(random_));
      end.sent.push_back(RandomBytes(length, uint32_t(random_())));
      const std::vector<uint8_t>& block = end.sent.back();
      const uint16_t info =
          Put(app, DataB3Req(app->ApplId(), nextNumber_++, end.ncci, block.data(), length, end.nextHandle++, 0));
      if (info != 0) Fault(c, "DATA_B3_REQ refused with " + Hex(info));
    }
  }

  // Whether what one side sent has come out at the other: block for block
  // with HDLC framing, within the stream on a transparent line.
  bool Carried(const SoakCall& c, const End& from, const End& to) const {
    if (from.confirmed != from.sent.size()) return false;
    if (c.plan.b1 == kB1Hdlc64) return to.receivedBlocks.size() >= from.sent.size();
    std::vector<uint8_t> all;
    for (const auto& block : from.sent) all.insert(all.end(), block.begin(), block.end());
    return std::search(to.received.begin(), to.received.end(), all.begin(), all.end()) != to.received.end();
  }
  bool CarriedUnchanged(const SoakCall& c, const End& from, const End& to) const {
    return Carried(c, from, to) && (c.plan.b1 != kB1Hdlc64 || to.receivedBlocks == from.sent);
  }

  // What is due for the call at this time.
  void Act(SoakCall& c) {
    const uint64_t in = GetTickMs64() - c.stageMs;
    const Plan& p = c.plan;
    End& clearer = p.CallerEnds() ? c.caller : c.callee;
    switch (c.stage) {
      case Stage::kOffered:
        if (in < p.answerMs) return;
        if (p.alert) {
          Request(c, c.callee, kAlertReq, c.callee.plci);
          return Enter(c, Stage::kAlerting);
        }
        return Decide(c);
      case Stage::kAlerting:
        if (in >= p.ringMs) Decide(c);
        return;
      case Stage::kActive:
        if (in < p.holdMs) return;
        if (p.data && !(Carried(c, c.caller, c.callee) && Carried(c, c.callee, c.caller))) return;
        if (p.B3First()) {
          Request(c, clearer, kDisconnectB3Req, clearer.ncci);
          return Enter(c, Stage::kClearingB3);
        }
        Request(c, clearer, kDisconnectReq, clearer.plci);
        return Enter(c, Stage::kClearing);
      case Stage::kClearingB3:
        if (!clearer.b3Gone) return;
        Request(c, clearer, kDisconnectReq, clearer.plci);
        return Enter(c, Stage::kClearing);
      default:
        return;
    }
  }

  // The called application's answer, or the caller giving up first.
  void Decide(SoakCall& c) {
    Application20* callee = apps_[c.callee.app];
    switch (c.plan.ending) {
      case Ending::kRejected:
        EXPECT_EQ(Put(callee, ConnectResp(callee->ApplId(), c.offer, c.callee.plci, c.plan.reject.reject)), 0);
        return Enter(c, Stage::kClearing);
      case Ending::kCallerAbandons:
        Request(c, c.caller, kDisconnectReq, c.caller.plci);
        return Enter(c, Stage::kClearing);
      default:
        EXPECT_EQ(Put(callee, ConnectResp(callee->ApplId(), c.offer, c.callee.plci, 0,
                                          BProtocolStruct(c.plan.b1, 1, 0))),
                  0);
        return Enter(c, Stage::kAnswered);
    }
  }

  // Over: both sides have had their DISCONNECT_IND and every request its
  // confirmation.
  static bool Over(const SoakCall& c) {
    for (const End* end : {&c.caller, &c.callee}) {
      if (end->reason == kNoReason || end->unconfirmed > 0 || end->confirmed < end->sent.size()) return false;
    }
    return true;
  }

  // What each side must have seen: the messages of its call's plan.
  static void Expected(const SoakCall& c, std::vector<uint16_t>* caller, std::vector<uint16_t>* callee) {
    const Plan& p = c.plan;
    *caller = {kConnectConf};
    *callee = {kConnectInd};
    if (p.alert) callee->push_back(kAlertConf);
    if (p.Answered()) {
      caller->insert(caller->end(), {kConnectActiveInd, kConnectB3Conf, kConnectB3ActiveInd});
      callee->insert(callee->end(), {kConnectActiveInd, kConnectB3Ind, kConnectB3ActiveInd});
    }
    // The side that clears: its own B3 connection first when it said so.
    std::vector<uint16_t>* first = p.CallerEnds() ? caller : callee;
    std::vector<uint16_t>* second = p.CallerEnds() ? callee : caller;
    const End& other = p.CallerEnds() ? c.callee : c.caller;
    if (p.B3First()) first->insert(first->end(), {kDisconnectB3Conf, kDisconnectB3Ind});
    if (p.ending != Ending::kRejected) first->push_back(kDisconnectConf);
    if (p.Answered() && !p.B3First()) first->push_back(kDisconnectB3Ind);
    first->push_back(kDisconnectInd);
    // The other side: with early B3 the DISCONNECT is reported first.
    if (other.EarlyB3()) second->push_back(kInfoDisconnect);
    if (p.Answered()) second->push_back(kDisconnectB3Ind);
    second->push_back(kDisconnectInd);
  }

  // The whole call against its plan.
  void Finish(SoakCall& c) {
    ++completed_;
    ++coverage_.endings[size_t(c.plan.ending)];
    for (const End* end : {&c.caller, &c.callee}) {
      // The number may have gone on to a newer call already.
      auto it = routes_.find({end->app, end->plci & 0xFFFF});
      if (it != routes_.end() && it->second == &c) routes_.erase(it);
    }
    const Plan& p = c.plan;
    std::vector<uint16_t> caller, callee;
    Expected(c, &caller, &callee);
    if (c.caller.seen != caller) Fault(c, "the caller should have seen [" + Seen(caller) + "]");
    if (c.callee.seen != callee) Fault(c, "the callee should have seen [" + Seen(callee) + "]");
    // The caller hears the cause of a reject; the rest is normal clearing.
    const uint16_t callerReason = p.ending == Ending::kRejected ? p.reject.reason : kReasonNormalClearing;
    if (c.caller.reason != callerReason) Fault(c, "the caller should have heard " + Hex(callerReason));
    if (c.callee.reason != kReasonNormalClearing) Fault(c, "the callee should have heard " + Hex(kReasonNormalClearing));
    // The early B3 application of the side that did not clear clears too.
    // On the user side the call waits for it; the network side clears by
    // itself at once, so its request may come too late.
    for (const End* end : {&c.caller, &c.callee}) {
      const bool clearedFirst = end->IsCaller() == p.CallerEnds();
      if (end->reacted != (end->EarlyB3() && !clearedFirst))
        Fault(c, "application " + std::to_string(end->app) + (end->reacted ? " cleared" : " did not clear") +
                     " after an early B3 report");
      const bool late = !end->IsCaller() && end->reactionInfo == kInfoNotInThisState;
      if (end->reacted && end->reactionInfo != 0 && !late)
        Fault(c, "the clearing after the early B3 report was refused with " + Hex(end->reactionInfo));
    }
    if (p.data && p.Answered()) {
      ++coverage_.dataCalls;
      if (!CarriedUnchanged(c, c.caller, c.callee) || !CarriedUnchanged(c, c.callee, c.caller))
        Fault(c, "the data did not arrive unchanged");
    }
  }

  Application20* apps_[4] = {};  // the callers, then the callees
  std::mt19937 random_;
  uint32_t seed_ = 0;
  uint32_t nextId_ = 1;
  uint16_t nextNumber_ = 1;
  uint32_t completed_ = 0;
  Coverage coverage_;
  std::map<uint32_t, std::unique_ptr<SoakCall>> calls_;
  std::map<std::pair<size_t, uint16_t>, SoakCall*> byNumber_;
  std::map<Route, SoakCall*> routes_;
  std::vector<std::string> faults_;
};

TEST_F(LoopbackSoakTest, TenThousandCallsAtManyStagesLeaveNothingBehind) {
  // The warm-up: what the first calls create for good (tables, pools)
  // exists before the baseline is taken.
  const bool warm = Run(kWarmUpCalls, 7);
  ExpectNoFaults();
  ASSERT_TRUE(warm);
  SettleDown();
  ExpectNoFaults();
  ExpectNoCallLeft();
  ASSERT_FALSE(HasFailure());
  const uint32_t heapBefore = LocalHeap.CurUse();
  const int32_t targetsBefore = MsgTarget::LiveTargets();
  NewHeapBlocks();  // what lives on from here has been listed

  const uint32_t total = SoakCalls();
  const bool finished = Run(total, 20240611);
  ExpectNoFaults();
  ASSERT_TRUE(finished);
  EXPECT_EQ(Completed(), kWarmUpCalls + total);
  // The schedule reached what it is there for.
  EXPECT_GE(Covered().maxInFlight, kMaxInFlight - 2);
  for (size_t e = 0; e < kEndings; ++e) EXPECT_GT(Covered().endings[e], total / 20) << EndingName(Ending(e));
  EXPECT_GT(Covered().dataCalls, total / 10);
  EXPECT_GT(Covered().reactions, total / 10);

  SettleDown();
  ExpectNoFaults();
  ExpectNoCallLeft();
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore) << "heap words in use";
  EXPECT_EQ(MsgTarget::LiveTargets(), targetsBefore) << "message targets alive";
  EXPECT_EQ(NewHeapBlocks(), "");

  ReleaseApplications();
  AdvanceClockAndRun(1000);
  EXPECT_EQ(ApplicationMap.Count(), 0);
  ShutdownAllAdapters();
  AdvanceClockAndRun(kSettleMs);
  EXPECT_EQ(Dispatch::LivingCount(), 0);
  EXPECT_EQ(CallRefTable::TableCount(), 0);
  EXPECT_EQ(NcciNumbersInUse(), 0u);
  {
    DriverLockGuard lock;
    EXPECT_EQ(FirstTimer(), nullptr) << "a timer outlived the adapter";
  }
  EXPECT_EQ(NewHeapBlocks(), "");
}

}  // namespace
}  // namespace morvane
