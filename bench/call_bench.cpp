// Call set-ups and clears per second through the whole stack on the
// 30-channel loopback adapter: two CAPI 2.0 applications, line 0 in the user
// role placing the calls, line 1 in the network role answering them, real
// LAPD and DSS1 on the D channels between the lines. One call is CONNECT_REQ,
// CONNECT_IND, CONNECT_RESP, CONNECT_ACTIVE_IND on both sides, the B3
// connection, DISCONNECT_REQ from the caller and DISCONNECT_IND on both
// sides, every indication answered. range(0) is the number of calls in
// flight at once; the "calls" counter is calls per second.
//
// BM_CallsInProcess: the driver in this process, its clock moved by the
// benchmark from timer to timer, so the rate is what the CPU manages.
// BM_CallsThroughHost: the driver host started as its own process on a
// scratch state directory, the applications on its control socket as
// programs use it; the host runs in real time (the loopback's line clock
// ticks every 20 ms), so the rate is what a real system gets.
// BM_CallsBesideLibpri: the in-process figure beside libpri's, the stack a
// user would pick instead: libpri in the network role against libpri in the
// user role, wired back to back through in-memory frame queues, with the
// same number of calls in flight (SETUP, CONNECT, DISCONNECT, RELEASE,
// RELEASE COMPLETE per call). Both are counted in calls per CPU second of
// the benchmark thread, as the medians of five rounds that alternate
// between the two; "ratio" is ours over libpri's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_bench_env.h"
#include "morvane/adapter/adapter.h"
#include "morvane/adapter/loopback.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/plci20.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/lapd.h"
#include "platform/capi20app.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/inline_clock.h"

// libpri's header has no C++ linkage of its own.
extern "C" {
#include <libpri.h>
}

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A broken set-up is a broken benchmark: it stops with the failing line.
void CheckAt(bool ok, int line, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "call_bench: check failed at line %d: %s\n", line, what);
  bench_host::StopRunningHost();
  std::abort();
}
#define Check(ok) CheckAt((ok), __LINE__, #ok)

// ---------------------------------------------------------------------------
// CAPI 2.0 messages, written from the message layout.

using testing_support::U16;
using testing_support::U32;

// A message an application puts, built in place in a buffer of its own as
// an application builds one: the applications' side costs no heap
// allocation per message, so that the count of a call is the driver's.
class CapiOut {
 public:
  // The header; the length word is filled in as the parameters grow.
  CapiOut(uint16_t applId, uint16_t command, uint16_t number) {
    Put16(8);
    Put16(applId);
    Put16(command);
    Put16(number);
  }
  void Put(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) Put8(b);
  }
  void Put16(uint32_t v) {
    Put8(uint8_t(v));
    Put8(uint8_t(v >> 8));
  }
  void Put32(uint32_t v) {
    Put16(v & 0xFFFF);
    Put16(v >> 16);
  }
  std::span<const uint8_t> View() const { return {bytes_, size_}; }

 private:
  void Put8(uint8_t b) {
    Check(size_ < sizeof bytes_);
    bytes_[size_++] = b;
    bytes_[0] = uint8_t(size_);
    bytes_[1] = uint8_t(size_ >> 8);
  }

  uint8_t bytes_[64] = {};
  size_t size_ = 0;
};

// B protocol {B1 64 kbit/s HDLC, B2 transparent, B3 transparent}.
void PutBProtocol(CapiOut* m) { m->Put({9, 0, 0, 1, 0, 0, 0, 0, 0, 0}); }

constexpr uint16_t kCipUnrestricted = 2;
constexpr uint32_t kAllCips = 0x1FFF03FF;
constexpr uint16_t kConnectActiveInd = 0x8203;
constexpr uint16_t kDisconnectInd = 0x8204;
constexpr uint16_t kConnectB3Ind = 0x8282;
constexpr uint16_t kConnectB3ActiveInd = 0x8283;
constexpr uint16_t kDisconnectB3Ind = 0x8284;
constexpr uint16_t kDataB3Ind = 0x8286;
constexpr uint16_t kReasonNormalClearing = 0x3490;

CapiOut ListenReq(uint16_t applId, uint32_t controller) {
  CapiOut m(applId, kListenReq, 1);
  m.Put32(controller);
  m.Put32(0);  // info mask
  m.Put32(kAllCips);
  m.Put({0, 0});
  return m;
}

CapiOut ConnectReq(uint16_t applId, uint16_t number, uint32_t controller) {
  CapiOut m(applId, kConnectReq, number);
  m.Put32(controller);
  m.Put16(kCipUnrestricted);
  m.Put({3, 0x80, '1', '2'});   // called party number
  m.Put({3, 0x00, 0x80, '3'});  // calling party number
  m.Put({0, 0});                // subaddresses
  PutBProtocol(&m);
  m.Put({0, 0, 0, 0});  // BC, LLC, HLC, Additional Info
  return m;
}

CapiOut ConnectResp(uint16_t applId, uint16_t number, uint32_t plci) {
  CapiOut m(applId, kConnectResp, number);
  m.Put32(plci);
  m.Put16(0);  // accept
  PutBProtocol(&m);
  m.Put({0, 0, 0, 0});  // connected number, subaddress, LLC, Additional Info
  return m;
}

// A message of an address and, for requests, one empty struct.
CapiOut AddressMessage(uint16_t applId, uint16_t command, uint16_t number, uint32_t address) {
  CapiOut m(applId, command, number);
  m.Put32(address);
  if ((command & 0xFF00) == 0x8000) m.Put({0});
  return m;
}

CapiOut ConnectB3Resp(uint16_t applId, uint16_t number, uint32_t ncci) {
  CapiOut m(applId, kConnectB3Resp, number);
  m.Put32(ncci);
  m.Put16(0);    // accept
  m.Put({0});    // NCPI
  return m;
}

CapiOut DataB3Resp(uint16_t applId, uint16_t number, uint32_t ncci, uint16_t handle) {
  CapiOut m(applId, kDataB3Resp, number);
  m.Put32(ncci);
  m.Put16(handle);
  return m;
}

// ---------------------------------------------------------------------------
// The applications' side of a call, whatever carries the messages: the
// answer to each message (none, one or two messages to put) and the count
// of calls ended.

struct Answers {
  // At most two messages answer one.
  void Add(const CapiOut& m) {
    Check(count < 2);
    put[count++] = m;
  }
  std::span<const CapiOut> Put() const { return {put, count}; }

  CapiOut put[2] = {{0, 0, 0}, {0, 0, 0}};
  size_t count = 0;
  bool ended = false;
};

// The header of a message to answer.
struct Incoming {
  explicit Incoming(const uint8_t* message)
      : m(message), command(U16(m + 4)), number(U16(m + 6)), address(U32(m + 8)) {}
  uint16_t Word(size_t at) const { return U16(m + at); }

  const uint8_t* m;
  uint16_t command;
  uint16_t number;
  uint32_t address;
};

// The caller: B3 connection once its call is active, clearing once that is
// active.
Answers CallerAnswers(uint16_t applId, const Incoming& in) {
  Answers a;
  switch (in.command) {
    case kConnectConf:
      Check(in.Word(12) == 0);
      break;
    case kConnectActiveInd:
      a.Add(AddressMessage(applId, kConnectActiveResp, in.number, in.address));
      a.Add(AddressMessage(applId, kConnectB3Req, in.number, in.address));
      break;
    case kConnectB3ActiveInd:
      a.Add(AddressMessage(applId, kConnectB3ActiveResp, in.number, in.address));
      a.Add(AddressMessage(applId, kDisconnectReq, in.number, in.address & 0xFFFF));
      break;
    default:
      break;
  }
  return a;
}

// The callee: answers every call.
Answers CalleeAnswers(uint16_t applId, const Incoming& in) {
  Answers a;
  switch (in.command) {
    case kConnectInd:
      a.Add(ConnectResp(applId, in.number, in.address));
      break;
    case kConnectActiveInd:
      a.Add(AddressMessage(applId, kConnectActiveResp, in.number, in.address));
      break;
    case kConnectB3Ind:
      a.Add(ConnectB3Resp(applId, in.number, in.address));
      break;
    case kConnectB3ActiveInd:
      a.Add(AddressMessage(applId, kConnectB3ActiveResp, in.number, in.address));
      break;
    default:
      break;
  }
  return a;
}

// What both sides answer alike: the clearing.
Answers Answer(bool caller, uint16_t applId, const uint8_t* m) {
  const Incoming in(m);
  Answers a;
  if (in.command == kDisconnectB3Ind) {
    a.Add(AddressMessage(applId, kDisconnectB3Resp, in.number, in.address));
  } else if (in.command == kDisconnectInd) {
    Check(in.Word(12) == kReasonNormalClearing);
    a.Add(AddressMessage(applId, kDisconnectResp, in.number, in.address));
    a.ended = true;
  } else if (in.command == kDataB3Ind) {
    a.Add(DataB3Resp(applId, in.number, in.address, in.Word(18)));
  } else if ((in.command & 0xFF00) == 0x8100 && in.command != kConnectConf && in.command != kListenConf) {
    Check(in.Word(12) == 0);  // the other confirmations carry their Info here
  } else {
    a = caller ? CallerAnswers(applId, in) : CalleeAnswers(applId, in);
  }
  return a;
}

// The configuration block: one 30-channel loopback adapter, line 0 user
// role, line 1 network role.
Bytes LoopbackBlock() {
  using namespace testing;
  const uint32_t channels = ModelTable[kModelRowLoopbackPri].channels;
  return Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
              AdapterRec(CodeOfRow(kModelRowLoopbackPri), kNoLocation, 0,
                         {CapiLine({Dword(cfgkey::NTMode, 0)}, channels),
                          CapiLine({Dword(cfgkey::NTMode, 1)}, channels)})});
}

// ---------------------------------------------------------------------------
// In-process: the driver runtime as the driver starts it, without the worker
// thread; the benchmark runs the worker's work and moves the clock.

using testing_support::kInterruptTimePerMs;

struct InProcessLines {
  uint32_t user = 0;
  uint32_t network = 0;
};

InProcessLines EnsureRuntime() {
  static const InProcessLines lines = [] {
    platform::TestClock::Install(1000 * kInterruptTimePerMs);
    CreateLocalHeap(0);
    static int owner;
    LocalHeap.AddChunk(&owner, 8u << 20);
    TraceRing::Init();
    SetDebugPrint(false);
    SetTraceFlags(0);
    EnableTimers(1);
    InstallLapd();
    InstallDss1();
    InstallCapi20Connections();
    InitDeferredFreeTask();
    InitDriverTask();
    InitEventQueue();
    InitEventCall();
    static testing::ScopedFactories factories({kModelRowLoopbackBri, kModelRowLoopbackPri},
                                              LoopbackAdapterFactory);
    const Bytes block = LoopbackBlock();
    Check(ApplyConfiguration(block.data(), block.size()));
    RunWorkerInline();
    InProcessLines found;
    for (OrderedMap::Node* it = AdapterMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      if (auto* adapter = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(it->value))) {
        found.user = adapter->Line(0)->CapiNumber();
        found.network = adapter->Line(1)->CapiNumber();
      }
    }
    Check(found.user != 0 && found.network != 0);
    return found;
  }();
  return lines;
}

class InProcessApp {
 public:
  explicit InProcessApp(bool caller) : caller_(caller) {
    const Register20Result r = Application20::Register20(nullptr, nullptr, 1024 * 33, 32, 7, 512);
    Check(r.application != nullptr);
    app_ = r.application;
  }
  ~InProcessApp() {
    app_->CapiRelease();
    RunWorkerInline();
    app_->Release();
  }
  uint16_t Id() const { return app_->ApplId(); }
  void Put(const CapiOut& message) { Check(app_->PutMessage(message.View()) == 0); }

  // Answers what is queued; the number of calls that ended.
  uint32_t Serve() {
    uint32_t ended = 0;
    for (;;) {
      const MessageOrInfo got = app_->GetMessage();
      if (!got.message) return ended;
      const Answers a = Answer(caller_, Id(), got.message);
      for (const CapiOut& m : a.Put()) Put(m);
      ended += a.ended ? 1 : 0;
    }
  }

 private:
  bool caller_;
  Application20* app_ = nullptr;
};

// `calls` calls at once from placing to clearing; the line time they took.
uint64_t InProcessBatch(InProcessApp& caller, InProcessApp& callee, uint32_t calls, uint32_t userLine) {
  for (uint32_t i = 0; i < calls; ++i) caller.Put(ConnectReq(caller.Id(), uint16_t(i + 1), userLine));
  uint32_t ended = 0;
  const uint64_t start = GetTickMs64();
  while (ended < 2 * calls) {
    testing_support::AdvanceClockInline(10);
    ended += caller.Serve() + callee.Serve();
    Check(GetTickMs64() - start < 60000);  // no call takes a minute
  }
  return GetTickMs64() - start;
}

void BM_CallsInProcess(benchmark::State& state) {
  const InProcessLines lines = EnsureRuntime();
  const uint32_t inFlight = uint32_t(state.range(0));
  InProcessApp caller(true);
  InProcessApp callee(false);
  callee.Put(ListenReq(callee.Id(), lines.network));
  callee.Serve();
  InProcessBatch(caller, callee, 1, lines.user);  // the data link comes up
  uint64_t lineMs = 0;
  for (auto _ : state) lineMs += InProcessBatch(caller, callee, inFlight, lines.user);
  state.SetItemsProcessed(int64_t(state.iterations()) * inFlight);
  state.counters["calls"] = benchmark::Counter(double(state.iterations()) * inFlight, benchmark::Counter::kIsRate);
  // How long a batch takes on the line's own clock.
  state.counters["line_ms"] = double(lineMs) / double(state.iterations());
}
BENCHMARK(BM_CallsInProcess)->Arg(1)->Arg(28)->Unit(benchmark::kMillisecond);
// Fixed batch counts for counting instructions (callgrind) on a loaded
// machine: the difference between the two runs over 10 x 28 calls is the
// cost of a call without the runtime's start.
BENCHMARK(BM_CallsInProcess)->Name("BM_CallsCounted/1batch")->Arg(28)->Iterations(1);
BENCHMARK(BM_CallsInProcess)->Name("BM_CallsCounted/11batches")->Arg(28)->Iterations(11);

// ---------------------------------------------------------------------------
// libpri against itself in memory.

// One libpri controller; what it writes lands in its peer's inbox, frames
// with their two octets of FCS as libpri reads and writes them.
class LibpriEnd {
 public:
  LibpriEnd() = default;
  // libpri has no way to free a controller: the pair lives for the process.
  LibpriEnd(const LibpriEnd&) = delete;
  LibpriEnd& operator=(const LibpriEnd&) = delete;

  // Both ends are wired before either starts: each sends SABME at once.
  static void Start(LibpriEnd* a, int aType, LibpriEnd* b, int bType) {
    a->peer_ = b;
    b->peer_ = a;
    a->pri_ = pri_new_cb(-1, aType, PRI_SWITCH_EUROISDN_E1, &Read, &Write, a);
    b->pri_ = pri_new_cb(-1, bType, PRI_SWITCH_EUROISDN_E1, &Read, &Write, b);
    Check(a->pri_ != nullptr && b->pri_ != nullptr);
  }

  struct pri* Pri() const { return pri_; }
  bool HasInput() const { return !inbox_.empty(); }
  // The next event of a queued frame, or null.
  pri_event* Receive() { return inbox_.empty() ? nullptr : pri_check_event(pri_); }
  // libpri's own timers, by the wall clock: only those due now.
  pri_event* RunDueTimers() {
    timeval now;
    gettimeofday(&now, nullptr);
    const timeval* next = pri_schedule_next(pri_);
    return next && timercmp(next, &now, <=) ? pri_schedule_run(pri_) : nullptr;
  }

 private:
  static int Read(struct pri* pri, void* buffer, int length) {
    auto* self = static_cast<LibpriEnd*>(pri_get_userdata(pri));
    if (self->inbox_.empty()) return 0;
    Bytes& frame = self->inbox_.front();
    const int n = std::min(int(frame.size()), length);
    std::memcpy(buffer, frame.data(), size_t(n));
    self->inbox_.pop_front();
    return n;
  }
  static int Write(struct pri* pri, void* buffer, int length) {
    auto* self = static_cast<LibpriEnd*>(pri_get_userdata(pri));
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (self->peer_) self->peer_->inbox_.emplace_back(bytes, bytes + length);
    return length;
  }

  LibpriEnd* peer_ = nullptr;
  struct pri* pri_ = nullptr;
  std::deque<Bytes> inbox_;
};

// The network side answers every call and completes every clearing; the
// user side clears each call once it is answered. A call ends for the user
// side with the RELEASE (HANGUP, answered by RELEASE COMPLETE) and for the
// network side with the RELEASE COMPLETE (HANGUP_ACK).
struct LibpriPair {
  LibpriPair() { LibpriEnd::Start(&user, PRI_CPE, &network, PRI_NETWORK); }

  // Events of both sides until no frame is left in flight; the calls ended.
  uint32_t Settle() {
    uint32_t ended = 0;
    for (bool busy = true; busy;) {
      busy = false;
      while (user.HasInput() || network.HasInput()) {
        busy = true;
        ended += OnUser(user.Receive()) + OnNetwork(network.Receive());
      }
      if (pri_event* e = user.RunDueTimers()) busy = true, ended += OnUser(e);
      if (pri_event* e = network.RunDueTimers()) busy = true, ended += OnNetwork(e);
    }
    return ended;
  }

  uint32_t OnUser(pri_event* e) {
    if (!e) return 0;
    switch (e->e) {
      case PRI_EVENT_ANSWER:
        pri_hangup(user.Pri(), e->answer.call, PRI_CAUSE_NORMAL_CLEARING);
        return 0;
      case PRI_EVENT_HANGUP:  // the RELEASE: our hangup sends RELEASE COMPLETE and ends the call
        pri_hangup(user.Pri(), e->hangup.call, e->hangup.cause);
        return 1;
      default:
        return 0;
    }
  }

  uint32_t OnNetwork(pri_event* e) {
    if (!e) return 0;
    switch (e->e) {
      case PRI_EVENT_RING:
        pri_answer(network.Pri(), e->ring.call, e->ring.channel, 1);
        return 0;
      case PRI_EVENT_HANGUP:
      case PRI_EVENT_HANGUP_REQ:
        pri_hangup(network.Pri(), e->hangup.call, e->hangup.cause);
        return 0;
      case PRI_EVENT_HANGUP_ACK:
        return 1;
      default:
        return 0;
    }
  }

  // B channel i of the E1 (timeslot 16 carries the D channel).
  static int Channel(uint32_t i) { return int(i < 15 ? i + 1 : i + 2); }

  void Place(uint32_t i) {
    q931_call* call = pri_new_call(user.Pri());
    Check(call != nullptr);
    struct pri_sr* request = pri_sr_new();
    pri_sr_set_channel(request, Channel(i), 1, 0);
    pri_sr_set_bearer(request, PRI_TRANS_CAP_DIGITAL, PRI_LAYER_1_ALAW);
    char called[] = "12";
    char calling[] = "3";
    pri_sr_set_called(request, called, PRI_UNKNOWN, 1);
    pri_sr_set_caller(request, calling, nullptr, PRI_UNKNOWN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
    Check(pri_setup(user.Pri(), call, request) == 0);
    pri_sr_free(request);
  }

  LibpriEnd user;
  LibpriEnd network;
};

LibpriPair& EnsureLibpri() {
  static LibpriPair* pair = [] {
    pri_set_message([](struct pri*, char*) {});
    pri_set_error([](struct pri*, char*) {});
    auto* p = new LibpriPair;
    p->Settle();  // the data link comes up
    return p;
  }();
  return *pair;
}

// `calls` calls at once from placing to clearing.
void LibpriBatch(LibpriPair& pair, uint32_t calls) {
  for (uint32_t i = 0; i < calls; ++i) pair.Place(i);
  uint32_t ended = 0;
  for (int rounds = 0; ended < 2 * calls; ++rounds) {
    ended += pair.Settle();
    Check(rounds < 1000000);  // every call ends
  }
  Check(ended == 2 * calls);
}

// libpri's side of the instruction count: the same fixed batch counts, so
// the difference between the two runs over 10 x 28 calls is the cost of a
// call without libpri's start.
void BM_LibpriCounted(benchmark::State& state) {
  LibpriPair& pri = EnsureLibpri();
  const uint32_t inFlight = uint32_t(state.range(0));
  LibpriBatch(pri, inFlight);
  for (auto _ : state) LibpriBatch(pri, inFlight);
  state.SetItemsProcessed(int64_t(state.iterations()) * inFlight);
}
BENCHMARK(BM_LibpriCounted)->Name("BM_LibpriCounted/1batch")->Arg(28)->Iterations(1);
BENCHMARK(BM_LibpriCounted)->Name("BM_LibpriCounted/11batches")->Arg(28)->Iterations(11);

// ---------------------------------------------------------------------------
// Side by side.

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Calls per CPU second of `batch` (which runs `calls` calls), run for at
// least `seconds` of CPU time.
template <typename Batch>
double CallsPerCpuSecond(uint32_t calls, double seconds, Batch batch) {
  const double start = ThreadCpuSeconds();
  uint64_t done = 0;
  double spent = 0;
  while (spent < seconds) {
    batch();
    done += calls;
    spent = ThreadCpuSeconds() - start;
  }
  return double(done) / spent;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_CallsBesideLibpri(benchmark::State& state) {
  const InProcessLines lines = EnsureRuntime();
  LibpriPair& pri = EnsureLibpri();
  const uint32_t inFlight = uint32_t(state.range(0));
  InProcessApp caller(true);
  InProcessApp callee(false);
  callee.Put(ListenReq(callee.Id(), lines.network));
  callee.Serve();
  InProcessBatch(caller, callee, 1, lines.user);
  LibpriBatch(pri, inFlight);
  constexpr int kRounds = 5;
  constexpr double kRoundSeconds = 0.3;
  std::vector<double> ours;
  std::vector<double> theirs;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(CallsPerCpuSecond(inFlight, kRoundSeconds,
                                       [&] { InProcessBatch(caller, callee, inFlight, lines.user); }));
      theirs.push_back(CallsPerCpuSecond(inFlight, kRoundSeconds, [&] { LibpriBatch(pri, inFlight); }));
    }
  }
  const double ourRate = Median(ours);
  const double theirRate = Median(theirs);
  state.counters["morvane_calls_per_cpu_s"] = ourRate;
  state.counters["libpri_calls_per_cpu_s"] = theirRate;
  state.counters["ratio"] = ourRate / theirRate;
  std::printf("calls in flight %u: morvane %.0f, libpri %.0f calls per CPU second, ratio %.3f\n", inFlight,
              ourRate, theirRate, ourRate / theirRate);
}
BENCHMARK(BM_CallsBesideLibpri)->Arg(28)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// Through the host.

// The host as a child process on a state directory of its own, stopped
// and its directory removed when the object goes.
class HostRun {
 public:
  ~HostRun() {
    host_.Stop();
    // The calls must not have cost the host memory it cannot give back.
    std::ifstream log(host_.Log());
    const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (said.find("Memory leaks detected") != std::string::npos)
      std::fprintf(stderr, "call_bench: the host reported leaks at its unload:\n%s", said.c_str());
  }
  std::string Socket() const { return host_.Socket(); }

 private:
  bench_host::ChildHost host_{"call_bench"};
};

class HostApp {
 public:
  HostApp(const std::string& socket, bool caller) : caller_(caller) {
    Check(app_.OpenSocket(socket) == platform::STATUS_SUCCESS);
    uint32_t info = 0xFFFF;
    Check(app_.Register(32, 7, 512, &info) == platform::STATUS_SUCCESS && info == 0);
  }
  uint16_t Id() const { return app_.ApplId(); }
  void Put(const CapiOut& message) {
    uint32_t info = 0xFFFF;
    Check(app_.Put(message.View(), &info) == platform::STATUS_SUCCESS && info == 0);
  }
  // Answers what is queued; the number of calls that ended (-1: nothing
  // was queued).
  int Serve() {
    int ended = -1;
    for (;;) {
      uint32_t info = 0;
      Check(app_.Get(&message_, &data_, &info) == platform::STATUS_SUCCESS);
      if (info == platform::Capi20App::kQueueEmpty) return ended;
      Check(info == 0 && message_.size() >= 12);
      ended = std::max(ended, 0);
      const Answers a = Answer(caller_, Id(), message_.data());
      for (const CapiOut& m : a.Put()) Put(m);
      ended += a.ended ? 1 : 0;
    }
  }
  void Wait() { app_.WaitForSignal(std::chrono::milliseconds(2)); }

 private:
  bool caller_;
  platform::Capi20App app_;
  Bytes message_;
  Bytes data_;
};

// The applied configuration's two lines (the loopback's are the only
// controllers: 1 and 2).
void Configure(const std::string& socket) {
  platform::Capi20App admin;
  Check(admin.OpenSocket(socket) == platform::STATUS_SUCCESS);
  Check(admin.SetConfiguration(LoopbackBlock()) == platform::STATUS_SUCCESS);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (Bytes controllers;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    Check(admin.ListControllers(&controllers) == platform::STATUS_SUCCESS);
    if (controllers.size() == 24) return;
    Check(std::chrono::steady_clock::now() < giveUp);
  }
}

// `calls` calls at once from placing to clearing.
void HostBatch(HostApp& caller, HostApp& callee, uint32_t calls) {
  for (uint32_t i = 0; i < calls; ++i) caller.Put(ConnectReq(caller.Id(), uint16_t(i + 1), 1));
  uint32_t ended = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended < 2 * calls) {
    const int a = caller.Serve();
    const int b = callee.Serve();
    ended += uint32_t(std::max(a, 0) + std::max(b, 0));
    // Nothing for either: wait a little for the caller's next message (the
    // callee's waits as long at most).
    if (a < 0 && b < 0) caller.Wait();
    Check(std::chrono::steady_clock::now() < giveUp);
  }
}

void BM_CallsThroughHost(benchmark::State& state) {
  const uint32_t inFlight = uint32_t(state.range(0));
  HostRun host;
  Configure(host.Socket());
  HostApp caller(host.Socket(), true);
  HostApp callee(host.Socket(), false);
  callee.Put(ListenReq(callee.Id(), 2));
  HostBatch(caller, callee, 1);  // the data link comes up
  for (auto _ : state) HostBatch(caller, callee, inFlight);
  state.SetItemsProcessed(int64_t(state.iterations()) * inFlight);
  state.counters["calls"] = benchmark::Counter(double(state.iterations()) * inFlight, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallsThroughHost)->Arg(1)->Arg(28)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace morvane
