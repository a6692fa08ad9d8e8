// ctest-labels: device mainroad
// The device framework in-process: request tables and their chains, where
// and when rows run, completion and cancellation, the buffers of a request,
// and WdmDevice's plug-and-play and power handling over a simulated bus
// driver below it. Also the request layer underneath: names, links,
// handles, stack locations and completion routines.
#include "morvane/system/ntdevice.h"
#include "morvane/system/ioctlnt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

using namespace platform;

// CTL_CODE keeps the transfer method in its two lowest bits, and METHOD_BUFFERED leaves them 0. A
// test can therefore turn one of these codes into another method's code by OR-ing it in, as in
// kShadowed | METHOD_NEITHER, with the device type and function number unchanged.
constexpr uint32_t kEcho = CTL_CODE(0x8001, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kQueuedControl = CTL_CODE(0x8001, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kShadowed = CTL_CODE(0x8001, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Neither ProbeDevice nor ShadowDevice has a row for this code, so it reaches the end of the table
// chain and must fail with STATUS_INVALID_PARAMETER.
constexpr uint32_t kUnknown = CTL_CODE(0x8001, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS);

// ---------------------------------------------------------------------------
// What the handlers did.

class Log {
 public:
  // Handlers append from the test's thread (immediate rows) and from the work item's thread
  // (queued rows), hence the lock around every access to the entries.
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, so the caller can compare it while another thread goes on
  // logging.
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Shared by every probe device, so the order of its entries shows the order in which rows of
// different devices ran. SetUp empties it for each test.
Log g_log;

class ProbeDevice;
// The handlers' behaviour beyond logging, chosen by each test.
using Behaviour = void (*)(ProbeDevice* device, const char* row, IrpContext& context);
// Null means that handlers only log. Tests replace it while the gate is closed: the gate's handler
// has read it by then and is waiting inside the call, and the requests sent afterwards read the
// new value when they run.
Behaviour g_behaviour = nullptr;

// A device with one row of every kind; `name` prefixes its log entries.
class ProbeDevice : public DriverDevice, public HeapObject {
 public:
  ProbeDevice(DEVICE_OBJECT* deviceObject, std::string name) : DriverDevice(deviceObject), name(std::move(name)) {}
  // Resolves to the table of the class that declares it. A derived device with rows of its own
  // must override this too, or the lookup starts at the base's table and misses its rows.
  const IrpDispatchTable* GetDispatchTable() const override { return &kTable; }

  static const IrpDispatchRow kRows[];
  static const IrpDispatchTable kTable;
  std::string name;

 protected:
  // Logs first, so the entry is there even while the behaviour blocks on the gate. Nothing here
  // may touch the device after the behaviour returns, because DestroyOnQueuedControl deletes it
  // inside that call.
  void Handle(const char* row, IrpContext& context) {
    g_log.Add(name + " " + row);
    if (g_behaviour) g_behaviour(this, row, context);
  }
  // None of the handlers sets a status. IrpContext puts STATUS_SUCCESS into the IRP when it is
  // built, so a request whose behaviour does nothing completes with success.
  void OnCreate(IrpContext& c) { Handle("create", c); }
  void OnRead(IrpContext& c) { Handle("read", c); }
  void OnWrite(IrpContext& c) { Handle("write", c); }
  void OnEcho(IrpContext& c) { Handle("echo", c); }
  void OnQueuedControl(IrpContext& c) { Handle("queued", c); }
  void OnShadowedBase(IrpContext& c) { Handle("base-803", c); }
  void OnInternal(IrpContext& c) { Handle("internal", c); }
  void OnCleanup(IrpContext& c) { Handle("cleanup", c); }
};

// Each row joins a major function and a code to a method and says whether it runs in the caller's
// thread (kImmediate) or on the work item (kQueued). The table carries no count, so EndOfTable
// must stay last. FindDispatchRowWalksTheChainInOrder refers to the echo row as kRows[3], so a row
// inserted above it shifts that index.
const IrpDispatchRow ProbeDevice::kRows[] = {
    Row<&ProbeDevice::OnCreate>(IRP_MJ_CREATE, kAnyCode, kImmediate),
    Row<&ProbeDevice::OnRead>(IRP_MJ_READ, kAnyCode, kQueued),
    Row<&ProbeDevice::OnWrite>(IRP_MJ_WRITE, kAnyCode, kQueued),
    Row<&ProbeDevice::OnEcho>(IRP_MJ_DEVICE_CONTROL, kEcho, kImmediate),
    Row<&ProbeDevice::OnQueuedControl>(IRP_MJ_DEVICE_CONTROL, kQueuedControl, kQueued),
    Row<&ProbeDevice::OnShadowedBase>(IRP_MJ_DEVICE_CONTROL, kShadowed, kImmediate),
    Row<&ProbeDevice::OnInternal>(IRP_MJ_INTERNAL_DEVICE_CONTROL, kEcho, kImmediate),
    Row<&ProbeDevice::OnCleanup>(IRP_MJ_CLEANUP, kAnyCode, kQueued),
    EndOfTable(),
};
// The first member links to the base's table, where the search goes on when no row here matches.
const IrpDispatchTable ProbeDevice::kTable = {&DriverDevice::kDispatchTable, ProbeDevice::kRows};

// Its rows come first and hide the base's rows of the same key.
class ShadowDevice : public ProbeDevice {
 public:
  using ProbeDevice::ProbeDevice;
  const IrpDispatchTable* GetDispatchTable() const override { return &kTable; }
  static const IrpDispatchRow kRows[];
  static const IrpDispatchTable kTable;

 private:
  // Logs another name than OnShadowedBase for the same control code, so the log shows which
  // class's row was chosen.
  void OnShadowedDerived(IrpContext& c) { Handle("derived-803", c); }
  void OnCreateDerived(IrpContext& c) { Handle("derived-create", c); }
};

const IrpDispatchRow ShadowDevice::kRows[] = {
    Row<&ShadowDevice::OnShadowedDerived>(IRP_MJ_DEVICE_CONTROL, kShadowed, kImmediate),
    Row<&ShadowDevice::OnCreateDerived>(IRP_MJ_CREATE, kAnyCode, kImmediate),
    EndOfTable(),
};
// Chains to ProbeDevice's table, which chains to DriverDevice's. Read, write and echo requests to
// a ShadowDevice are thus still found, one table further on.
const IrpDispatchTable ShadowDevice::kTable = {&ProbeDevice::kTable, ShadowDevice::kRows};

// ---------------------------------------------------------------------------
// Requests issued by the test.

struct Completion {
  // Raised last by RecordCompletion. A thread that sees it above 0 can read the plain fields
  // below, which were written before it. It is a count and not a flag, so that a request completed
  // twice shows up.
  std::atomic<int> calls{0};
  NTSTATUS status = 0;
  uint64_t information = 0;
  std::thread::id thread;
  KIRQL irql = 0;
};

// The issuer's routine, kept in the IRP itself and not in a stack location, so it runs after the
// drivers' own completion routines. It copies the results out because some tests free the IRP
// before they check them.
void RecordCompletion(IRP* irp, void* context) {
  auto* done = static_cast<Completion*>(context);
  done->status = irp->IoStatus.Status;
  done->information = irp->IoStatus.Information;
  done->thread = std::this_thread::get_id();
  done->irql = KeGetCurrentIrql();
  done->calls.fetch_add(1);
}

// Owns one IRP and the record of its completion. The destructor frees the IRP without waiting for
// it, so a test must see the request completed, or take it back off its stack location, before
// this object goes out of scope.
class Request {
 public:
  // Fills the next stack location, which IoCallDriver makes the current one for the device. The
  // second argument is a control code for the two device control majors and is cut to a one-byte
  // minor function for the others. The stack needs one location for each device the request passes
  // through.
  Request(uint8_t major, uint32_t codeOrMinor = 0, int8_t stackSize = 1) : irp_(IoAllocateIrp(stackSize)) {
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = major;
    if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
      next->Parameters.DeviceIoControl.IoControlCode = codeOrMinor;
    else
      next->MinorFunction = uint8_t(codeOrMinor);
    irp_->CompletionRoutine = RecordCompletion;
    irp_->CompletionContext = &done;
  }
  ~Request() { IoFreeIrp(irp_); }
  // A copy would free the same IRP twice, and the IRP's completion context holds the address of
  // `done` in this very object.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  IRP* irp() const { return irp_; }
  IO_STACK_LOCATION* next() const { return IoGetNextIrpStackLocation(irp_); }
  NTSTATUS SendTo(DEVICE_OBJECT* device) { return IoCallDriver(device, irp_); }
  bool Completed() const { return done.calls.load() > 0; }

  Completion done;

 private:
  IRP* irp_;
};

// A gate that holds the request work item inside a handler until opened.
struct Gate {
  // Both are notification events and stay set once set. A handler that arrives after the gate was
  // opened walks straight through, and TearDown may set `open` a second time without effect.
  KEvent entered{EventType::Notification, false};
  KEvent open{EventType::Notification, false};
};
Gate* g_gate = nullptr;

// Blocks only in the queued row of a device named "gate"; any other row or device passes. While it
// waits, the work item is occupied and requests for queued rows of other devices pile up behind
// it, which gives the tests a fixed starting point for order and cancellation.
void GateBehaviour(ProbeDevice* device, const char* row, IrpContext&) {
  if (g_gate && device->name == "gate" && std::string(row) == "queued") {
    g_gate->entered.Set();
    g_gate->open.Wait();
  }
}

class DeviceTest : public testing::Test {
 protected:
  // Every major function of the driver goes to DispatchIrp, so whatever IoCallDriver sends to a
  // device of this driver is looked up in that device's tables.
  void SetUp() override {
    g_log.Clear();
    g_behaviour = nullptr;
    for (auto& dispatch : driver_.MajorFunction) dispatch = DispatchIrp;
  }
  void TearDown() override {
    // A test that failed with the gate closed must not hang here.
    gate_.open.Set();
    FlushWorkItems();
    // Cleared only after the flush, since a handler still running on the work item may read these
    // pointers until then.
    g_behaviour = nullptr;
    g_gate = nullptr;
    // A test that stopped with its device powered down would otherwise leave the timers off for
    // the tests after it.
    EnableTimers(1);
  }

  // The result is null if creation fails: the check here reports the failure but does not end the
  // test. The object can't be opened by name until a DriverDevice has been built on it.
  DEVICE_OBJECT* NewDeviceObject(std::string_view name = {}, bool exclusive = false) {
    DEVICE_OBJECT* deviceObject = nullptr;
    EXPECT_EQ(IoCreateDevice(&driver_, 0, name, FILE_DEVICE_UNKNOWN, 0, exclusive, &deviceObject), STATUS_SUCCESS);
    return deviceObject;
  }
  template <class T = ProbeDevice>
  T* NewDevice(const std::string& name) {
    return new (MORVANE_HERE) T(NewDeviceObject(), name);
  }

  // Holds the request work item in the gate device's queued row.
  void CloseGate(ProbeDevice* gateDevice, Request* request) {
    // Both pointers must be set before the request is sent, because the work item may enter the
    // handler at once. The method returns only when the handler is inside, so from then on the
    // work item is known to be busy. `request` has to live until OpenGate has returned.
    g_gate = &gate_;
    g_behaviour = GateBehaviour;
    ASSERT_EQ(request->SendTo(gateDevice->DeviceObject()), STATUS_PENDING);
    gate_.entered.Wait();
  }
  // Returns after the work items have run dry, so the tests can read the log and the completions
  // directly afterwards.
  void OpenGate() {
    gate_.open.Set();
    FlushWorkItems();
  }

  // Declared first, so the runtime is up before the driver object and the gate are built and goes
  // down after them.
  ScopedDriverRuntime runtime_;
  DRIVER_OBJECT driver_;
  Gate gate_;
};

// ---------------------------------------------------------------------------
// Tables

TEST_F(DeviceTest, DerivedRowsShadowBaseRowsAndTheMethodBitsDoNotMatter) {
  // Two devices share the base rows but differ in their first table. The same request sent to both
  // shows that the derived row hides the base row in one and leaves the other untouched.
  auto* shadow = NewDevice<ShadowDevice>("shadow");
  auto* plain = NewDevice("plain");
  struct Case {
    ProbeDevice* device;
    uint8_t major;
    uint32_t code;
    const char* row;  // empty: no row
    NTSTATUS status;
  };
  // kShadowed | METHOD_NEITHER still finds the derived row, since the method bits take no part in
  // the match. The major function does: kShadowed has a row for device control but none for
  // internal device control, so there it fails. A control code without a row gives
  // STATUS_INVALID_PARAMETER, whereas the flush request, for which these tables have no row
  // either, ends in STATUS_SUCCESS.
  const Case cases[] = {
      {shadow, IRP_MJ_CREATE, 0, "shadow derived-create", STATUS_SUCCESS},
      {shadow, IRP_MJ_DEVICE_CONTROL, kShadowed, "shadow derived-803", STATUS_SUCCESS},
      {shadow, IRP_MJ_DEVICE_CONTROL, kShadowed | METHOD_NEITHER, "shadow derived-803", STATUS_SUCCESS},
      {shadow, IRP_MJ_DEVICE_CONTROL, kEcho | METHOD_OUT_DIRECT, "shadow echo", STATUS_SUCCESS},
      {shadow, IRP_MJ_INTERNAL_DEVICE_CONTROL, kEcho, "shadow internal", STATUS_SUCCESS},
      {shadow, IRP_MJ_READ, 0, "shadow read", STATUS_SUCCESS},
      {shadow, IRP_MJ_DEVICE_CONTROL, kUnknown, "", STATUS_INVALID_PARAMETER},
      {shadow, IRP_MJ_INTERNAL_DEVICE_CONTROL, kShadowed, "", STATUS_INVALID_PARAMETER},
      {shadow, IRP_MJ_FLUSH_BUFFERS, 0, "", STATUS_SUCCESS},
      {plain, IRP_MJ_DEVICE_CONTROL, kShadowed, "plain base-803", STATUS_SUCCESS},
      {plain, IRP_MJ_CREATE, 0, "plain create", STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " major " + std::to_string(c.major));
    g_log.Clear();
    Request request(c.major, c.code);
    request.irp()->IoStatus.Status = STATUS_NOT_IMPLEMENTED;  // what it arrives with is not kept
    request.SendTo(c.device->DeviceObject());
    // The read row is queued, so its request completes only when the work item has run. For the
    // immediate rows this wait changes nothing.
    FlushWorkItems();
    ASSERT_TRUE(request.Completed());
    EXPECT_EQ(request.done.status, c.status);
    // An empty row name stands for an empty log, not for a log with one blank entry, so the first
    // character decides which of the two is expected.
    const std::vector<std::string> expected = *c.row ? std::vector<std::string>{c.row} : std::vector<std::string>{};
    EXPECT_EQ(g_log.Entries(), expected);
  }
  delete shadow;
  delete plain;
}

TEST_F(DeviceTest, FindDispatchRowWalksTheChainInOrder) {
  auto* shadow = NewDevice<ShadowDevice>("shadow");
  Request derived(IRP_MJ_DEVICE_CONTROL, kShadowed);
  Request base(IRP_MJ_DEVICE_CONTROL, kEcho);
  // FindDispatchRow looks at the current stack location. The test makes that move itself, as
  // IoCallDriver would, because these requests are only looked up and not sent.
  IoSetNextIrpStackLocation(derived.irp());
  IoSetNextIrpStackLocation(base.irp());
  EXPECT_EQ(DriverDevice::FindDispatchRow(shadow, derived.irp()), &ShadowDevice::kRows[0]);
  EXPECT_EQ(DriverDevice::FindDispatchRow(shadow, base.irp()), &ProbeDevice::kRows[3]);
  // Undoes the move above, so the requests are back at their starting position when they are freed
  // without having been completed.
  IoSkipCurrentIrpStackLocation(derived.irp());
  IoSkipCurrentIrpStackLocation(base.irp());
  delete shadow;
}

// ---------------------------------------------------------------------------
// Where rows run

struct RunRecord {
  // The initial hold count of 0 is a value that the tests reject, so a behaviour that did not run
  // in the first test using this record can't pass for one that did.
  std::thread::id thread;
  int32_t holds = 0;
  KIRQL irql = HIGH_LEVEL;
};
RunRecord g_run;

void RecordRun(ProbeDevice*, const char*, IrpContext&) {
  g_run.thread = std::this_thread::get_id();
  g_run.holds = DriverTask().HoldCount();
  g_run.irql = KeGetCurrentIrql();
}

// The hold count is at least 1 inside the handler and 0 again after the call, so dispatching takes
// the driver task for the row and lets it go before returning to the caller.
TEST_F(DeviceTest, ImmediateRowsRunInTheCallersThreadHoldingTheDriverTask) {
  auto* device = NewDevice("a");
  g_behaviour = RecordRun;
  Request request(IRP_MJ_DEVICE_CONTROL, kEcho);
  EXPECT_EQ(request.SendTo(device->DeviceObject()), STATUS_SUCCESS);
  // Completed before the call returned, in this thread.
  EXPECT_TRUE(request.Completed());
  EXPECT_EQ(request.done.thread, std::this_thread::get_id());
  EXPECT_EQ(g_run.thread, std::this_thread::get_id());
  EXPECT_GE(g_run.holds, 1);
  EXPECT_EQ(DriverTask().HoldCount(), 0);
  delete device;
}

// What the handlers saw, gathered in atomics because they run on another thread than the one that
// checks. `most` is the highest number of handlers that were inside at the same moment; the three
// flags record a breach and are not cleared by the handlers.
struct Concurrency {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<bool> onCallerThread{false};
  std::atomic<bool> unheld{false};
  std::atomic<bool> raised{false};
  std::thread::id caller;
};
Concurrency g_concurrency;

// The gate comes first, so a handler held there is not counted as running while it waits.
void CountConcurrency(ProbeDevice* device, const char* row, IrpContext& context) {
  GateBehaviour(device, row, context);
  const int now = ++g_concurrency.running;
  int most = g_concurrency.most.load();
  // Raises the maximum without a lock. A failed exchange loads the present value into `most`, so
  // the loop ends either when this thread has stored its count or when another has stored one at
  // least as high. With `now` 2 and a maximum of 1 it stores 2; with a maximum of 3 it stores
  // nothing.
  while (now > most && !g_concurrency.most.compare_exchange_weak(most, now)) {
  }
  if (std::this_thread::get_id() == g_concurrency.caller) g_concurrency.onCallerThread = true;
  if (DriverTask().HoldCount() < 1) g_concurrency.unheld = true;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) g_concurrency.raised = true;
  // Gives up the processor while still counted, so that a second handler, if one could run at the
  // same time, gets the chance to overlap and raise the maximum.
  std::this_thread::yield();
  --g_concurrency.running;
}

// The gate collects five requests sent alternately to two devices. When it opens, all three of a's
// run before b's two, so each device's queue is emptied before the next device has its turn, and
// within one device the order of sending is kept.
TEST_F(DeviceTest, QueuedRowsRunOneAtATimeOnTheWorkItemPerDeviceInListingOrder) {
  auto* gate = NewDevice("gate");
  auto* a = NewDevice("a");
  auto* b = NewDevice("b");
  Request hold(IRP_MJ_DEVICE_CONTROL, kQueuedControl);
  CloseGate(gate, &hold);
  g_concurrency.caller = std::this_thread::get_id();
  g_behaviour = CountConcurrency;

  Request a1(IRP_MJ_READ), b1(IRP_MJ_READ), a2(IRP_MJ_WRITE), b2(IRP_MJ_WRITE), a3(IRP_MJ_DEVICE_CONTROL, kQueuedControl);
  const std::pair<Request*, ProbeDevice*> order[] = {{&a1, a}, {&b1, b}, {&a2, a}, {&b2, b}, {&a3, a}};
  for (auto [request, device] : order) {
    EXPECT_EQ(request->SendTo(device->DeviceObject()), STATUS_PENDING);
    EXPECT_FALSE(request->Completed());
  }
  // The gate's row is still inside the work item, so it counts as busy although none of the five
  // new requests has started.
  EXPECT_FALSE(RequestWorkItemIdle());
  OpenGate();

  EXPECT_EQ(g_log.Entries(),
            (std::vector<std::string>{"gate queued", "a read", "a write", "a queued", "b read", "b write"}));
  for (Request* request : {&hold, &a1, &b1, &a2, &b2, &a3}) {
    EXPECT_TRUE(request->Completed());
    EXPECT_EQ(request->done.status, STATUS_SUCCESS);
    EXPECT_NE(request->done.thread, std::this_thread::get_id());
  }
  // Exactly 1 proves two things: the counting behaviour did run, and no two queued rows
  // overlapped.
  EXPECT_EQ(g_concurrency.most.load(), 1);
  EXPECT_FALSE(g_concurrency.onCallerThread.load());
  EXPECT_FALSE(g_concurrency.unheld.load());
  EXPECT_FALSE(g_concurrency.raised.load());
  EXPECT_TRUE(RequestWorkItemIdle());
  delete gate;
  delete a;
  delete b;
}

// A thread that stands in for the work item (the control socket's I/O
// thread) runs a queued row itself only while the work item is idle;
// otherwise its request waits its turn behind the others.
TEST_F(DeviceTest, AThreadStandingInForTheWorkItemRunsQueuedRowsOnlyWhileTheWorkItemIsIdle) {
  auto* gate = NewDevice("gate");
  auto* a = NewDevice("a");
  struct StandIn {
    // Tied to a scope, so the test thread is back to normal before OpenGate lets the work item go
    // on.
    StandIn() { IoRunQueuedRequestsHere(true); }
    ~StandIn() { IoRunQueuedRequestsHere(false); }
  };
  {
    StandIn standIn;
    g_behaviour = RecordRun;
    Request here(IRP_MJ_READ);
    // The read row is a queued one and would give STATUS_PENDING to an ordinary caller. Here it
    // has run and completed before the call returns.
    EXPECT_EQ(here.SendTo(a->DeviceObject()), STATUS_SUCCESS);
    EXPECT_TRUE(here.Completed());
    EXPECT_EQ(here.done.thread, std::this_thread::get_id());
    EXPECT_EQ(g_run.thread, std::this_thread::get_id());
    EXPECT_GE(g_run.holds, 1);
    EXPECT_EQ(DriverTask().HoldCount(), 0);
    EXPECT_TRUE(RequestWorkItemIdle());
  }
  g_log.Clear();
  Request hold(IRP_MJ_DEVICE_CONTROL, kQueuedControl);
  CloseGate(gate, &hold);
  // The record is global and may still hold the results of an earlier test, so the values checked
  // below start afresh.
  g_concurrency.most = 0;
  g_concurrency.onCallerThread = false;
  g_concurrency.caller = std::this_thread::get_id();
  g_behaviour = CountConcurrency;
  Request behind(IRP_MJ_READ);
  {
    StandIn standIn;
    EXPECT_EQ(behind.SendTo(a->DeviceObject()), STATUS_PENDING);
    EXPECT_FALSE(behind.Completed());
  }
  OpenGate();
  EXPECT_EQ(g_log.Entries(), (std::vector<std::string>{"gate queued", "a read"}));
  EXPECT_TRUE(behind.Completed());
  EXPECT_NE(behind.done.thread, std::this_thread::get_id());
  EXPECT_EQ(g_concurrency.most.load(), 1);
  EXPECT_FALSE(g_concurrency.onCallerThread.load());
  EXPECT_TRUE(RequestWorkItemIdle());
  delete gate;
  delete a;
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(DeviceTest, ARequestCancelledWhileQueuedCompletesCancelledAndNeverRuns) {
  auto* gate = NewDevice("gate");
  auto* a = NewDevice("a");
  Request hold(IRP_MJ_DEVICE_CONTROL, kQueuedControl);
  CloseGate(gate, &hold);
  Request cancelled(IRP_MJ_READ);
  Request kept(IRP_MJ_WRITE);
  ASSERT_EQ(cancelled.SendTo(a->DeviceObject()), STATUS_PENDING);
  ASSERT_EQ(kept.SendTo(a->DeviceObject()), STATUS_PENDING);

  // The cancelled request completes inside this call, while the gate is still closed; it does not
  // wait for the work item to reach it.
  EXPECT_TRUE(IoCancelIrp(cancelled.irp()));
  ASSERT_TRUE(cancelled.Completed());
  EXPECT_EQ(cancelled.done.status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.done.information, 0u);
  // A second cancel finds no routine and changes nothing.
  EXPECT_FALSE(IoCancelIrp(cancelled.irp()));
  EXPECT_EQ(cancelled.done.calls.load(), 1);

  OpenGate();
  // The write behind the cancelled read still runs, so taking a request out of the middle leaves
  // the rest of the queue intact.
  EXPECT_EQ(g_log.Entries(), (std::vector<std::string>{"gate queued", "a write"}));
  EXPECT_EQ(kept.done.status, STATUS_SUCCESS);
  delete gate;
  delete a;
}

TEST_F(DeviceTest, ARequestAlreadyCancelledIsRefusedWhenItIsQueued) {
  auto* a = NewDevice("a");
  Request request(IRP_MJ_READ);
  // Set before sending, so there is no queued request yet for a cancel routine to find. The
  // queueing step has to look at the flag itself; otherwise a request cancelled on its way in
  // would wait like any other.
  request.irp()->Cancel = true;
  EXPECT_EQ(request.SendTo(a->DeviceObject()), STATUS_CANCELLED);
  ASSERT_TRUE(request.Completed());
  EXPECT_EQ(request.done.status, STATUS_CANCELLED);
  FlushWorkItems();
  EXPECT_TRUE(g_log.Entries().empty());
  delete a;
}

// The list used by PushToList, which as a plain function can't capture the test's local. The test
// sets it and clears it again before the list goes out of scope.
IrpList* g_waiting = nullptr;
std::vector<bool> g_pushResults;

// Once pushed, the IRP belongs to the list and the dispatcher must not complete it, which is why
// the sender gets STATUS_PENDING. A request that is already cancelled is not kept and comes back
// with STATUS_CANCELLED.
void PushToList(ProbeDevice*, const char* row, IrpContext& context) {
  if (std::string(row) == "echo") g_pushResults.push_back(g_waiting->Push(context));
}

TEST_F(DeviceTest, IrpListKeepsRequestsWaitingUntilPoppedOrCancelled) {
  auto* a = NewDevice("a");
  IrpList waiting;
  g_waiting = &waiting;
  g_pushResults.clear();
  g_behaviour = PushToList;
  Request first(IRP_MJ_DEVICE_CONTROL, kEcho), second(IRP_MJ_DEVICE_CONTROL, kEcho),
      third(IRP_MJ_DEVICE_CONTROL, kEcho), refused(IRP_MJ_DEVICE_CONTROL, kEcho);
  for (Request* request : {&first, &second, &third}) EXPECT_EQ(request->SendTo(a->DeviceObject()), STATUS_PENDING);
  // Push returns true only for the request that found the list empty, which lets an owner start
  // its work on the first one and not again for those that join it.
  EXPECT_EQ(g_pushResults, (std::vector<bool>{true, false, false}));
  refused.irp()->Cancel = true;
  EXPECT_EQ(refused.SendTo(a->DeviceObject()), STATUS_CANCELLED);
  EXPECT_EQ(refused.done.status, STATUS_CANCELLED);

  EXPECT_TRUE(IoCancelIrp(second.irp()));
  EXPECT_EQ(second.done.status, STATUS_CANCELLED);

  // Popped requests are no longer cancellable; the owner completes them.
  EXPECT_EQ(waiting.Pop(), first.irp());
  EXPECT_FALSE(IoCancelIrp(first.irp()));
  EXPECT_FALSE(first.Completed());
  first.irp()->IoStatus = {STATUS_SUCCESS, 4};
  // The owner sets status and information first, then hands the IRP over. Completion happens on
  // the worker thread at PASSIVE_LEVEL and not in this call, so the issuer's routine does not run
  // inside the owner's code.
  QueueIrpCompletion(first.irp());
  ASSERT_TRUE(RunWorkerUntilIdle());
  ASSERT_TRUE(first.Completed());
  EXPECT_EQ(first.done.status, STATUS_SUCCESS);
  EXPECT_EQ(first.done.information, 4u);
  EXPECT_NE(first.done.thread, std::this_thread::get_id());
  EXPECT_EQ(first.done.irql, PASSIVE_LEVEL);

  // Only `third` is left by now: `first` was popped, `second` cancelled and `refused` not taken
  // in.
  waiting.CancelAll();
  EXPECT_EQ(third.done.status, STATUS_CANCELLED);
  EXPECT_TRUE(waiting.IsEmpty());
  EXPECT_EQ(waiting.Pop(), nullptr);
  // The list is a local of this test, so the global must not point to it any longer.
  g_waiting = nullptr;
  delete a;
}

TEST_F(DeviceTest, DestroyingADeviceFailsTheRequestsStillQueuedForIt) {
  auto* gate = NewDevice("gate");
  auto* a = NewDevice("a");
  Request hold(IRP_MJ_DEVICE_CONTROL, kQueuedControl);
  CloseGate(gate, &hold);
  Request read(IRP_MJ_READ), write(IRP_MJ_WRITE);
  ASSERT_EQ(read.SendTo(a->DeviceObject()), STATUS_PENDING);
  ASSERT_EQ(write.SendTo(a->DeviceObject()), STATUS_PENDING);
  // Deleting the device completes both waiting requests before it returns, with the gate still
  // closed. The work item must find nothing of this device afterwards, as the log below shows.
  delete a;
  EXPECT_EQ(read.done.status, STATUS_DELETE_PENDING);
  EXPECT_EQ(write.done.status, STATUS_DELETE_PENDING);
  OpenGate();
  EXPECT_EQ(g_log.Entries(), (std::vector<std::string>{"gate queued"}));
  delete gate;
}

void DestroyOnQueuedControl(ProbeDevice* device, const char* row, IrpContext& context) {
  GateBehaviour(device, row, context);
  // The last statement on purpose: the device is gone after it. The context stays usable, and the
  // dispatcher still completes the request through it.
  if (device->name == "doomed" && std::string(row) == "queued") delete device;
}

// The request whose handler deletes the device ends in success, while the one queued behind it
// fails with STATUS_DELETE_PENDING. The dispatcher therefore can't go back to the device after a
// handler has returned without knowing that it still exists.
TEST_F(DeviceTest, AQueuedHandlerMayDestroyItsOwnDevice) {
  auto* gate = NewDevice("gate");
  auto* doomed = NewDevice("doomed");
  Request hold(IRP_MJ_DEVICE_CONTROL, kQueuedControl);
  CloseGate(gate, &hold);
  g_behaviour = DestroyOnQueuedControl;
  Request remove(IRP_MJ_DEVICE_CONTROL, kQueuedControl), after(IRP_MJ_READ);
  ASSERT_EQ(remove.SendTo(doomed->DeviceObject()), STATUS_PENDING);
  ASSERT_EQ(after.SendTo(doomed->DeviceObject()), STATUS_PENDING);
  OpenGate();
  EXPECT_EQ(g_log.Entries(), (std::vector<std::string>{"gate queued", "doomed queued"}));
  EXPECT_EQ(remove.done.status, STATUS_SUCCESS);
  EXPECT_EQ(after.done.status, STATUS_DELETE_PENDING);
  delete gate;
}

// ---------------------------------------------------------------------------
// Buffers of a request

TEST_F(DeviceTest, ContextRecordsTheIncomingStatusAndOwnsTheIrpUntilMarkedPending) {
  Request request(IRP_MJ_READ);
  // A context works on the current stack location, so the test first moves the request there in
  // the dispatcher's place.
  IoSetNextIrpStackLocation(request.irp());
  // Values that differ from the defaults, to show that the context saves what the request arrived
  // with and then resets the IRP to success and 0. RestoreIncoming brings the saved pair back, as
  // needed for a request that must keep its status.
  request.irp()->IoStatus = {STATUS_NOT_SUPPORTED, 77};
  IrpContext context(request.irp());
  EXPECT_EQ(context.IncomingStatus(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(context.IncomingInformation(), 77u);
  EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(request.irp()->IoStatus.Information, 0u);
  context.SetStatus(STATUS_INVALID_PARAMETER);
  EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_INVALID_PARAMETER);
  context.RestoreIncoming();
  EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(request.irp()->IoStatus.Information, 77u);

  // Gives the IRP away: the dispatcher no longer completes it on return, and the stack location
  // carries the pending mark that tells the issuer to expect a later completion.
  context.MarkPending();
  EXPECT_FALSE(context.CompleteOnReturn());
  EXPECT_EQ(context.Status(), STATUS_PENDING);
  EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_PENDING);
  EXPECT_TRUE(context.Stack()->Control & SL_PENDING_RETURNED);
  // Once given away, the IRP's status is no longer the context's to write.
  context.SetStatus(STATUS_CANCELLED);
  EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_PENDING);
  IoSkipCurrentIrpStackLocation(request.irp());
}

// A request as the host builds it, positioned at its one location.
struct BuiltRequest {
  BuiltRequest(uint8_t major, uint32_t code, uint32_t inputLength, uint32_t outputLength)
      : input(inputLength, 0), output(outputLength, 0) {
    // Byte i holds i + 1, so the position from which an output byte was copied can be read off its
    // value.
    for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i + 1);
    // The file and device objects are needed only while the request is built. The tests that use
    // this struct inspect the IRP in place and do not send it.
    DEVICE_OBJECT device;
    FILE_OBJECT file;
    file.TopDevice = &device;
    irp = IoBuildHandleRequest(&file, major, code, input.data(), inputLength, output.data(), outputLength);
    IoSetNextIrpStackLocation(irp);
  }
  // The body runs before the vectors are destroyed, so the buffers outlive the IRP that was built
  // over them.
  ~BuiltRequest() { IoFreeIrp(irp); }
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  IRP* irp;
};

TEST_F(DeviceTest, BuffersAreFoundByMajorFunctionAndMethod) {
  enum Where { kNone, kSystem, kType3, kUser, kMdl };
  struct Case {
    const char* name;
    uint8_t major;
    uint32_t method;
    Where input;
    Where output;
  };
  // For device control the method in the code decides where the buffers are. Internal device
  // control ignores it and uses Type3InputBuffer for both directions, although its code here says
  // METHOD_BUFFERED. Reads and writes have no method and use the system buffer.
  const Case cases[] = {
      {"buffered control", IRP_MJ_DEVICE_CONTROL, METHOD_BUFFERED, kSystem, kSystem},
      {"neither", IRP_MJ_DEVICE_CONTROL, METHOD_NEITHER, kType3, kUser},
      {"out direct", IRP_MJ_DEVICE_CONTROL, METHOD_OUT_DIRECT, kSystem, kMdl},
      {"internal", IRP_MJ_INTERNAL_DEVICE_CONTROL, METHOD_BUFFERED, kType3, kType3},
      {"read", IRP_MJ_READ, 0, kSystem, kSystem},
      {"write", IRP_MJ_WRITE, 0, kSystem, kSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltRequest request(c.major, CTL_CODE(0x8001, 0x801, c.method, 0), 8, 8);
    IRP* irp = request.irp;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    // An internal request carries a pointer from one driver to another, so the test supplies it
    // here in the place of the calling driver.
    if (c.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) stack->Parameters.DeviceIoControl.Type3InputBuffer = request.input.data();
    auto where = [&](Where w) -> void* {
      switch (w) {
        case kSystem: return irp->AssociatedIrp.SystemBuffer;
        case kType3: return stack->Parameters.DeviceIoControl.Type3InputBuffer;
        case kUser: return irp->UserBuffer;
        case kMdl: return irp->MdlAddress->MappedSystemVa;
        default: return nullptr;
      }
    };
    IrpContext context(irp);
    EXPECT_EQ(context.GetInputLength(), 8u);
    EXPECT_EQ(context.GetOutputLength(), 8u);
    EXPECT_EQ(context.GetInputBuffer(8, STATUS_INVALID_PARAMETER), where(c.input));
    // Without this check, a context that returned null would match an IRP that has no buffer in
    // that place.
    EXPECT_NE(where(c.input), nullptr);
    EXPECT_EQ(context.GetOutputBuffer(8, STATUS_INSUFFICIENT_RESOURCES), where(c.output));
    EXPECT_EQ(irp->IoStatus.Information, 8u);
    EXPECT_EQ(context.Status(), STATUS_SUCCESS);

    // Too short: none, the status given, Information back to 0.
    EXPECT_EQ(context.GetInputBuffer(9, 0), nullptr);
    EXPECT_EQ(context.Status(), STATUS_SUCCESS);
    EXPECT_EQ(context.GetInputBuffer(9, STATUS_INVALID_PARAMETER), nullptr);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(context.GetOutputBuffer(9, STATUS_INSUFFICIENT_RESOURCES), nullptr);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    EXPECT_EQ(context.Status(), STATUS_INSUFFICIENT_RESOURCES);
    IoSkipCurrentIrpStackLocation(irp);
  }
}

TEST_F(DeviceTest, AReadWithoutSystemBufferOrMdlHasNoBuffer) {
  Request request(IRP_MJ_READ);
  request.next()->Parameters.Read.Length = 16;
  IoSetNextIrpStackLocation(request.irp());
  IrpContext context(request.irp());
  EXPECT_EQ(context.GetOutputBuffer(4, STATUS_INVALID_PARAMETER), nullptr);
  EXPECT_EQ(context.Status(), STATUS_INVALID_PARAMETER);
  std::vector<uint8_t> memory(16);
  // The buffer is looked up anew at each call, so adding the MDL to the IRP is enough for the same
  // context to find it.
  request.irp()->MdlAddress = IoAllocateMdl(memory.data(), 16);
  EXPECT_EQ(context.GetOutputBuffer(4, STATUS_INVALID_PARAMETER), memory.data());
  IoSkipCurrentIrpStackLocation(request.irp());
}

TEST_F(DeviceTest, WriteOutputPacksApartFromTheSharedSystemBuffer) {
  BuiltRequest request(IRP_MJ_DEVICE_CONTROL, kEcho, 8, 8);
  IrpContext context(request.irp);
  // The values point into the system buffer that the output overwrites.
  const auto* in = static_cast<const uint8_t*>(context.GetInputBuffer(8, STATUS_INVALID_PARAMETER));
  ASSERT_NE(in, nullptr);
  // "w" writes 0xA1B2 low byte first into bytes 0 and 1, and "m" copies 6 bytes from offset 2 of
  // the input, which hold 3 to 8. Together 2 + 6 = 8 bytes, the Information value and exactly the
  // room there is.
  EXPECT_EQ(context.WriteOutput("wm", 0xA1B2, 6, in + 2), STATUS_SUCCESS);
  EXPECT_EQ(request.irp->IoStatus.Information, 8u);
  const uint8_t expected[] = {0xB2, 0xA1, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(request.irp->AssociatedIrp.SystemBuffer, expected, 8), 0);

  BuiltRequest small(IRP_MJ_DEVICE_CONTROL, kEcho, 4, 4);
  IrpContext tooSmall(small.irp);
  // Two "d" values don't fit into 4 bytes. The call fails as a whole, and Information stays 0 so
  // that no part of an output is reported.
  EXPECT_EQ(tooSmall.WriteOutput("dd", 0x1001, 0), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(small.irp->IoStatus.Information, 0u);
  IoSkipCurrentIrpStackLocation(request.irp);
  IoSkipCurrentIrpStackLocation(small.irp);
}

// ---------------------------------------------------------------------------
// Handles, names and completion underneath

void EchoOverclaiming(ProbeDevice*, const char* row, IrpContext& context) {
  if (std::string(row) != "echo") return;
  const uint32_t n = context.GetInputLength();
  void* in = context.GetInputBuffer(n, STATUS_INVALID_PARAMETER);
  if (!in) return;
  if (n && static_cast<uint8_t*>(in)[0] == 0xEE) {
    context.SetStatus(STATUS_INVALID_DEVICE_STATE);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) static_cast<uint8_t*>(in)[i] ^= 0xFF;
  // More than the output holds: the issuer must never see it.
  context.Irp()->IoStatus.Information = n + 100;
}

TEST_F(DeviceTest, HandleRequestsDeliverBufferedOutputOnlyUpToTheIssuersRoom) {
  auto* device = new (MORVANE_HERE) ProbeDevice(NewDeviceObject("\\Device\\Probe0"), "p");
  ASSERT_EQ(IoCreateSymbolicLink("\\DosDevices\\Probe0", "\\Device\\Probe0"), STATUS_SUCCESS);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(IoOpenDevice("\\??\\PROBE0", &file), STATUS_SUCCESS);
  g_behaviour = EchoOverclaiming;

  const uint8_t input[6] = {1, 2, 3, 4, 5, 6};
  uint8_t output[4] = {};
  Completion done;
  IRP* irp = IoBuildHandleRequest(file, IRP_MJ_DEVICE_CONTROL, kEcho, input, 6, output, 4);
  irp->CompletionRoutine = RecordCompletion;
  irp->CompletionContext = &done;
  // The handler inverts all 6 bytes and claims 6 + 100 = 106. The issuer gave room for 4, so it
  // receives FE FD FC FB and an information value of 4.
  EXPECT_EQ(IoCallHandleDevice(file, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(done.information, 4u);
  EXPECT_EQ(std::vector<uint8_t>(output, output + 4), (std::vector<uint8_t>{0xFE, 0xFD, 0xFC, 0xFB}));
  EXPECT_EQ(input[0], 1);  // the issuer's input is a copy

  // A failure delivers no output.
  const uint8_t failing[2] = {0xEE, 0};
  uint8_t untouched[2] = {0x55, 0x55};
  Completion failed;
  irp = IoBuildHandleRequest(file, IRP_MJ_DEVICE_CONTROL, kEcho, failing, 2, untouched, 2);
  irp->CompletionRoutine = RecordCompletion;
  irp->CompletionContext = &failed;
  EXPECT_EQ(IoCallHandleDevice(file, irp), STATUS_INVALID_DEVICE_STATE);
  IoFreeIrp(irp);
  EXPECT_EQ(failed.status, STATUS_INVALID_DEVICE_STATE);
  // The issuer's buffer is filled only when the request succeeds, so the marker bytes are still
  // there.
  EXPECT_EQ(untouched[0], 0x55);

  // The device goes while the handle is open: the object stays until the
  // handle is closed (the sanitizers see to the rest).
  delete device;
  EXPECT_TRUE(IoDeviceDeletePending(file));
  FILE_OBJECT* second = nullptr;
  // The link still exists but the device it names is gone, which counts as a name not found. A
  // ProbeDevice does not remove its links, so the test deletes this one itself below.
  EXPECT_EQ(IoOpenDevice("\\DosDevices\\Probe0", &second), STATUS_OBJECT_NAME_NOT_FOUND);
  IoCloseFileObject(file);
  EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\Probe0"), STATUS_SUCCESS);
}

TEST_F(DeviceTest, NamesLinksAndOpeningFollowTheObjectRules) {
  DEVICE_OBJECT* first = NewDeviceObject("\\Device\\Named");
  DEVICE_OBJECT* clash = nullptr;
  EXPECT_EQ(IoCreateDevice(&driver_, 0, "\\device\\NAMED", 0, 0, false, &clash), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(clash, nullptr);
  EXPECT_EQ(driver_.DeviceObject, first);

  std::vector<std::string> seen;
  ASSERT_EQ(IoCreateSymbolicLink("\\DosDevices\\Early", "\\Device\\Named"), STATUS_SUCCESS);
  // A new observer is first told of the links that already exist: "+Early" is seen although that
  // link was made before the observer was added. The token is what ends the observation again.
  const int token = ObserveSymbolicLinks(
      [&](const std::string& name, bool created) { seen.push_back((created ? "+" : "-") + name); });
  // The accepted link lies directly below one of the two link prefixes. The next calls show the
  // limits: the same name in other case collides, and a name elsewhere or with a further backslash
  // is invalid.
  EXPECT_EQ(IoCreateSymbolicLink("\\??\\Late", "\\Device\\Named"), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\late", "\\Device\\Named"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoCreateSymbolicLink("\\Device\\NotALink", "\\Device\\Named"), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\a\\b", "\\Device\\Named"), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\Nobody"), STATUS_OBJECT_NAME_NOT_FOUND);

  // Not openable until the driver has built the object behind it.
  FILE_OBJECT* file = nullptr;
  EXPECT_EQ(IoOpenDevice("\\DosDevices\\Early", &file), STATUS_OBJECT_NAME_NOT_FOUND);
  // Building the driver's object on the device object is what makes it openable, so the same call
  // that failed above succeeds now.
  auto* device = new (MORVANE_HERE) ProbeDevice(first, "named");
  EXPECT_EQ(IoOpenDevice("\\DosDevices\\Early", &file), STATUS_SUCCESS);
  EXPECT_EQ(file->DeviceObject, first);
  IoCloseFileObject(file);

  EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\LATE"), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\Early"), STATUS_SUCCESS);
  StopObservingSymbolicLinks(token);
  EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\Unseen", "\\Device\\Named"), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\Unseen"), STATUS_SUCCESS);
  // Observers get the name without its prefix and in the spelling used at creation: the link is
  // deleted as LATE but reported as "-Late". "Unseen" is missing because the observer had left by
  // then.
  EXPECT_EQ(seen, (std::vector<std::string>{"+Early", "+Late", "-Late", "-Early"}));

  // An exclusive device allows one open handle at a time. The second open is denied, and the
  // device can be opened again once the first handle is closed.
  DEVICE_OBJECT* exclusiveObject = NewDeviceObject("\\Device\\Single", true);
  auto* exclusive = new (MORVANE_HERE) ProbeDevice(exclusiveObject, "single");
  FILE_OBJECT* only = nullptr;
  FILE_OBJECT* another = nullptr;
  EXPECT_EQ(IoOpenDevice("\\Device\\Single", &only), STATUS_SUCCESS);
  EXPECT_EQ(IoOpenDevice("\\Device\\Single", &another), STATUS_ACCESS_DENIED);
  IoCloseFileObject(only);
  EXPECT_EQ(IoOpenDevice("\\Device\\Single", &another), STATUS_SUCCESS);
  IoCloseFileObject(another);
  delete exclusive;
  delete device;
  EXPECT_EQ(driver_.DeviceObject, nullptr);
}

// A three-driver stack built by hand: completion walks upwards, a routine
// may keep the IRP, pending marks travel up.
std::vector<std::string> g_routines;

// Returning anything but STATUS_MORE_PROCESSING_REQUIRED lets the completion walk go on. A routine
// that is called has to pass the pending mark up to its own location itself, since the walk leaves
// that to the routine.
NTSTATUS Continue(DEVICE_OBJECT*, IRP* irp, void* context) {
  g_routines.push_back(std::string("continue ") + static_cast<const char*>(context));
  // The issuer's own routine has no location of its own to mark.
  if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Stops the walk: the IRP then belongs to this driver, which must complete it again later.
NTSTATUS Keep(DEVICE_OBJECT*, IRP*, void* context) {
  g_routines.push_back(std::string("keep ") + static_cast<const char*>(context));
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(IrpCompletionTest, RoutinesRunBottomUpByOutcomeAndOneMayKeepTheIrp) {
  struct Case {
    NTSTATUS status;
    bool cancel;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, false, {"continue low", "continue top"}},
      {STATUS_INVALID_PARAMETER, false, {"continue top"}},  // low not on errors
      {STATUS_CANCELLED, true, {"continue low", "continue top"}},  // but on cancel
  };
  for (const Case& c : cases) {
    g_routines.clear();
    Completion done;
    IRP* irp = IoAllocateIrp(3);
    irp->CompletionRoutine = RecordCompletion;
    irp->CompletionContext = &done;
    // The three flags ask for a call on success, on error and on cancel. The routine is stored in
    // the next location, so a caller must set it before moving the request on.
    IoSetCompletionRoutine(irp, Continue, const_cast<char*>("top"), true, true, true);
    IoSetNextIrpStackLocation(irp);  // location 3: the top driver
    // No call on error. With STATUS_INVALID_PARAMETER the walk passes this routine by, but with
    // STATUS_CANCELLED and the cancel flag set it runs, because the third flag is true.
    IoSetCompletionRoutine(irp, Continue, const_cast<char*>("low"), true, false, true);
    IoSetNextIrpStackLocation(irp);  // location 2: passes it on without a routine
    IoSetNextIrpStackLocation(irp);  // location 1: the bottom driver completes
    IoMarkIrpPending(irp);
    irp->Cancel = c.cancel;
    irp->IoStatus.Status = c.status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(g_routines, c.expected);
    EXPECT_EQ(done.calls.load(), 1);
    // The mark was set at location 1 and must reach the issuer by every route: through location 2,
    // which has no routine to pass it on, and in the error case past "low", which is skipped.
    EXPECT_TRUE(irp->PendingReturned);
    IoFreeIrp(irp);
  }

  // A routine that keeps the IRP stops the walk; completing again later goes
  // on from the keeper's location.
  g_routines.clear();
  Completion done;
  IRP* irp = IoAllocateIrp(2);
  irp->CompletionRoutine = RecordCompletion;
  irp->CompletionContext = &done;
  IoSetNextIrpStackLocation(irp);  // location 2
  IoSetCompletionRoutine(irp, Keep, const_cast<char*>("top"), true, true, true);
  IoSetNextIrpStackLocation(irp);  // location 1
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(done.calls.load(), 0);
  // The walk has moved from location 1 up to location 2, whose driver set the routine, and stopped
  // there before the issuer heard anything.
  EXPECT_EQ(irp->CurrentLocation, 2);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(done.calls.load(), 1);
  // Logged once only: the second completion starts from location 2 and does not call the routine
  // again.
  EXPECT_EQ(g_routines, (std::vector<std::string>{"keep top"}));
  IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// The control device's object

TEST(CapiInfoStatusTest, InfoValuesMapToStatusCodesAndTheRestToInvalidParameter) {
  // The last entries, such as 0x1003 and 0x2001, stand for values without a mapping of their own.
  // An info value of 0 also gives STATUS_INVALID_PARAMETER, so the function is meant for failures,
  // and a caller has to sort out success first.
  const std::pair<uint32_t, NTSTATUS> cases[] = {
      {0x1001, STATUS_TOO_MANY_SESSIONS},     {0x1002, STATUS_INVALID_PARAMETER},
      {0x1004, STATUS_BUFFER_TOO_SMALL},      {0x1005, STATUS_NOT_SUPPORTED},
      {0x1007, STATUS_NETWORK_BUSY},          {0x1008, STATUS_INSUFFICIENT_RESOURCES},
      {0x100A, STATUS_SERVER_DISABLED},       {0x100B, STATUS_SERVER_NOT_DISABLED},
      {0x1101, STATUS_INVALID_HANDLE},        {0x1102, STATUS_ILLEGAL_FUNCTION},
      {0x1103, STATUS_TOO_MANY_COMMANDS},     {0x1105, STATUS_DATA_OVERRUN},
      {0x1106, STATUS_INVALID_PARAMETER},     {0x1107, STATUS_DEVICE_BUSY},
      {0x1108, STATUS_INSUFFICIENT_RESOURCES}, {0x110A, STATUS_SERVER_DISABLED},
      {0x110B, STATUS_SERVER_NOT_DISABLED},   {0x1003, STATUS_INVALID_PARAMETER},
      {0x2001, STATUS_INVALID_PARAMETER},     {0, STATUS_INVALID_PARAMETER},
  };
  for (const auto& [info, status] : cases) EXPECT_EQ(CapiInfoToStatus(info), status) << std::hex << info;
}

// Sends one request for the handle and lets the work item finish it.
NTSTATUS Issue(FILE_OBJECT* file, uint8_t major) {
  Completion done;
  IRP* irp = IoBuildHandleRequest(file, major, 0, nullptr, 0, nullptr, 0);
  irp->CompletionRoutine = RecordCompletion;
  irp->CompletionContext = &done;
  IoCallHandleDevice(file, irp);
  // The IRP and `done` are used by the completion, so the work item must be finished before the
  // IRP is freed and this function returns.
  FlushWorkItems();
  IoFreeIrp(irp);
  // A request that was not completed, or was completed twice, comes back as STATUS_INTERNAL_ERROR
  // and fails the caller's check.
  return done.calls.load() == 1 ? done.status : STATUS_INTERNAL_ERROR;
}

TEST_F(DeviceTest, TheControlDeviceLivesUntilItsCreatorAndEveryHandleAreGone) {
  CapiControlDevice* device = CreateCapiControlDevice(&driver_, "CAPI201");
  ASSERT_NE(device, nullptr);
  DEVICE_OBJECT* deviceObject = device->DeviceObject();
  EXPECT_EQ(deviceObject->DeviceType, CapiControlDevice::kDeviceType);
  EXPECT_EQ(deviceObject->Characteristics, FILE_DEVICE_SECURE_OPEN);
  EXPECT_TRUE(deviceObject->Flags & DO_DIRECT_IO);
  EXPECT_FALSE(deviceObject->Flags & (DO_EXCLUSIVE | DO_DEVICE_INITIALIZING));
  EXPECT_STREQ(device->LinkName(), "\\DosDevices\\CAPI201");
  EXPECT_EQ(CreateCapiControlDevice(&driver_, "capi201"), nullptr);  // the name is taken
  EXPECT_EQ(CreateCapiControlDevice(&driver_, "AVeryLongDeviceNameThatCannotBeALinkOfTheControlDevice"), nullptr);

  FILE_OBJECT* first = nullptr;
  FILE_OBJECT* second = nullptr;
  ASSERT_EQ(IoOpenDevice("\\DosDevices\\CAPI201", &first), STATUS_SUCCESS);
  ASSERT_EQ(IoOpenDevice("\\DosDevices\\CAPI201", &second), STATUS_SUCCESS);
  EXPECT_EQ(Issue(first, IRP_MJ_CREATE), STATUS_SUCCESS);
  EXPECT_EQ(Issue(second, IRP_MJ_CREATE), STATUS_SUCCESS);
  // One reference for the creator and one for each of the two opened handles. Release and the
  // closing of the first handle bring the count from 3 down to 1.
  EXPECT_EQ(device->References(), 3);

  // The creator lets go first: the handles keep the device.
  device->Release();
  EXPECT_EQ(Issue(first, IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Issue(first, IRP_MJ_CLOSE), STATUS_SUCCESS);
  IoCloseFileObject(first);
  EXPECT_EQ(device->References(), 1);
  EXPECT_FALSE(IoDeviceDeletePending(second));

  // Closing the last handle deletes the device and its link.
  EXPECT_EQ(Issue(second, IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(Issue(second, IRP_MJ_CLOSE), STATUS_SUCCESS);
  // The device has deleted itself by now, so `device` must not be used from here on. The file
  // object remains valid until it is closed.
  EXPECT_TRUE(IoDeviceDeletePending(second));
  IoCloseFileObject(second);
  // The control device removed its own link when it went, so there is nothing left to delete under
  // that name.
  EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\CAPI201"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(driver_.DeviceObject, nullptr);
}

// ---------------------------------------------------------------------------
// WdmDevice over a simulated bus driver

class Bus {
 public:
  Bus() {
    for (auto& dispatch : driver_.MajorFunction) dispatch = Dispatch;
    EXPECT_EQ(IoCreateDevice(&driver_, 0, {}, FILE_DEVICE_UNKNOWN, 0, false, &pdo), STATUS_SUCCESS);
    // No DriverDevice is built on this object, so nothing else would clear the flag that marks it
    // as still being set up.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // Different device states for the lighter sleeps, D1 for Sleeping1 and D2 for Sleeping2, so a
    // test can tell a table filled from these capabilities from one that holds a default.
    capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    capabilities.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    capabilities.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    capabilities.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    capabilities.SystemWake = PowerSystemSleeping3;
    capabilities.DeviceWake = PowerDeviceD2;
    // Dispatch and the cancel routine are static functions without a context argument, so they
    // find the bus through this pointer. Hence only one Bus may exist at a time.
    current = this;
  }
  ~Bus() {
    current = nullptr;
    IoDeleteDevice(pdo);
  }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  // Completes the wait-wake request the bus holds.
  void Wake(NTSTATUS status) {
    IRP* irp = waitWake;
    // Forgotten before it is completed, because the completion gives the IRP back to its owner and
    // the bus must not hold it any more.
    waitWake = nullptr;
    ASSERT_NE(irp, nullptr);
    // A non-null result means the cancel routine was still in place, so cancellation has not
    // claimed the IRP and it may be completed here. With null, the cancel routine would complete
    // it.
    ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

  DEVICE_OBJECT* pdo = nullptr;
  DEVICE_CAPABILITIES capabilities{};
  // When false, the query goes back with the status it arrived with and the capabilities unfilled,
  // like a bus that does not know the request.
  bool answerCapabilities = true;
  NTSTATUS pnpAnswer = STATUS_SUCCESS;
  // The wait-wake request that the bus keeps pending, or null. Wake and CancelWaitWake both clear
  // it, so a test can see from it whether a request is armed.
  IRP* waitWake = nullptr;

 private:
  static Bus* current;

  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(what);
  }

  static void CancelWaitWake(DEVICE_OBJECT*, IRP* irp) {
    // A cancel routine is entered with the cancel spin lock held. It must be released, at the
    // level saved in the IRP, before the request is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    current->waitWake = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

  // Stands for the driver at the bottom of the stack: it notes the request, sets its status and
  // completes it. Only wait-wake stays pending. The notes are text with the raw numbers, such as
  // "pnp 0" or "set device 4".
  static NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
    Bus* bus = current;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP) {
      // Capability queries are not noted, so building a FunctionDevice leaves no entry in what the
      // tests compare.
      if (stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        if (bus->answerCapabilities) {
          *stack->Parameters.DeviceCapabilities.Capabilities = bus->capabilities;
          irp->IoStatus.Status = STATUS_SUCCESS;
        }
      } else {
        bus->Note("pnp " + std::to_string(stack->MinorFunction));
        irp->IoStatus.Status = bus->pnpAnswer;
      }
    } else if (stack->MajorFunction == IRP_MJ_POWER) {
      if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        bus->Note("wait-wake " + std::to_string(stack->Parameters.WaitWake.PowerState));
        // The mark and the cancel routine are set before the IRP is left pending. This location
        // will not complete it on return; only Wake or a cancel does.
        IoMarkIrpPending(irp);
        bus->waitWake = irp;
        IoSetCancelRoutine(irp, CancelWaitWake);
        return STATUS_PENDING;
      }
      const bool system = stack->Parameters.Power.Type == SystemPowerState;
      // The state is a union, so reading it as a system state gives the right number for device
      // states too: "system 2" is PowerSystemSleeping1 and "device 2" is PowerDeviceD1.
      bus->Note(std::string(stack->MinorFunction == IRP_MN_SET_POWER ? "set " : "query ") +
                (system ? "system " : "device ") + std::to_string(int(stack->Parameters.Power.State.SystemState)));
      irp->IoStatus.Status = STATUS_SUCCESS;
    }
    // Copied before completion, since the issuer may free the IRP as soon as it is completed.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  DRIVER_OBJECT driver_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};
Bus* Bus::current = nullptr;

// Makes two hooks of WdmDevice visible to the tests: it counts the calls made when power comes
// back and lets a test refuse a power-down. The rest of the behaviour is WdmDevice's own.
class FunctionDevice : public WdmDevice, public HeapObject {
 public:
  FunctionDevice(DEVICE_OBJECT* deviceObject, DEVICE_OBJECT* physical) : WdmDevice(deviceObject, physical) {}
  void OnPowerUp() override { ++powerUps; }
  bool CanPowerDown() override { return canPowerDown; }
  std::atomic<int> powerUps{0};
  bool canPowerDown = true;
};

class WdmDeviceTest : public DeviceTest {
 protected:
  // Without the bus the physical device is null, so the function device has nothing below it and
  // must answer requests itself. The caller deletes the device before the test ends, while the bus
  // still exists.
  FunctionDevice* NewFunctionDevice(bool withBus = true) {
    return new (MORVANE_HERE) FunctionDevice(NewDeviceObject(), withBus ? bus_.pdo : nullptr);
  }
  NTSTATUS Pnp(FunctionDevice* device, uint8_t minor, bool* completed = nullptr) {
    Request request(IRP_MJ_PNP, minor, device->DeviceObject()->StackSize);
    // Starts as not supported, so that a plug and play request nobody handles is reported that way
    // and not as a success.
    request.irp()->IoStatus.Status = STATUS_NOT_SUPPORTED;
    NTSTATUS status = request.SendTo(device->DeviceObject());
    FlushWorkItems();
    if (completed) *completed = request.Completed();
    // Falls back on the value the call returned if the request has not completed, so a request
    // left pending shows as such.
    return request.done.calls ? request.done.status : status;
  }
  NTSTATUS Power(FunctionDevice* device, uint8_t minor, POWER_STATE_TYPE type, int32_t state) {
    Request request(IRP_MJ_POWER, minor, device->DeviceObject()->StackSize);
    request.next()->Parameters.Power.Type = type;
    // Device states are passed through the same union member as system states. PowerDeviceD3, for
    // example, travels as the number 4.
    request.next()->Parameters.Power.State.SystemState = SYSTEM_POWER_STATE(state);
    request.SendTo(device->DeviceObject());
    FlushWorkItems();
    EXPECT_EQ(request.done.calls.load(), 1);
    return request.done.status;
  }
  // Starts a timer and looks whether it is pending. While the timers are disabled by a power-down
  // it is not. The timer is stopped again at once, so its empty callback is not waited for.
  static bool TimersRun() {
    CallbackTimer probe;
    probe.Start(1000, nullptr, [](void*) {});
    const bool pending = probe.Pending();
    probe.Stop();
    return pending;
  }

  Bus bus_;
};

TEST_F(WdmDeviceTest, CapabilitiesOfTheBusFillThePowerTable) {
  struct Case {
    bool answer;
    DEVICE_POWER_STATE s1, s3;
    SYSTEM_POWER_STATE systemWake;
  };
  // If the bus does not answer, the table falls back to D0 for the working state and D3 for the
  // sleeping states checked here, and no system state is given as able to wake.
  for (const Case& c : {Case{true, PowerDeviceD1, PowerDeviceD3, PowerSystemSleeping3},
                        Case{false, PowerDeviceD3, PowerDeviceD3, PowerSystemUnspecified}}) {
    bus_.answerCapabilities = c.answer;
    FunctionDevice* device = NewFunctionDevice();
    EXPECT_EQ(device->LowerDevice(), bus_.pdo);
    // One location for the bus's device and one for the function device above it.
    EXPECT_EQ(device->DeviceObject()->StackSize, 2);
    EXPECT_EQ(device->PowerStateFor(PowerSystemWorking), PowerDeviceD0);
    EXPECT_EQ(device->PowerStateFor(PowerSystemSleeping1), c.s1);
    EXPECT_EQ(device->PowerStateFor(PowerSystemSleeping3), c.s3);
    EXPECT_EQ(device->SystemWake(), c.systemWake);
    EXPECT_TRUE(device->DeviceObject()->Flags & DO_POWER_PAGABLE);
    EXPECT_FALSE(device->DeviceObject()->Flags & DO_DEVICE_INITIALIZING);
    delete device;
    // Destroying the function device detaches it from the bus's device, which the second case
    // needs in order to build a new one there.
    EXPECT_EQ(bus_.pdo->AttachedDevice, nullptr);
  }
}

TEST_F(WdmDeviceTest, PlugAndPlayRequestsMoveTheStateAndGoDown) {
  FunctionDevice* device = NewFunctionDevice();
  struct Step {
    uint8_t minor;
    PnpState state;
    PnpState previous;
    bool reachesBus;
  };
  // Each step starts from the state the step before left, so their order matters. A cancel without
  // a matching query succeeds here without reaching the bus and leaves both states alone.
  // PreviousState changes only when State does: after the cancelled removal it stays
  // kPnpRemovePending through the two steps that move nothing.
  const Step steps[] = {
      {IRP_MN_START_DEVICE, kPnpStarted, kPnpNotStarted, true},
      {IRP_MN_CANCEL_STOP_DEVICE, kPnpStarted, kPnpNotStarted, false},  // nothing to cancel
      {IRP_MN_QUERY_STOP_DEVICE, kPnpStopPending, kPnpStarted, true},
      {IRP_MN_CANCEL_STOP_DEVICE, kPnpStarted, kPnpStopPending, true},
      {IRP_MN_QUERY_STOP_DEVICE, kPnpStopPending, kPnpStarted, true},
      {IRP_MN_STOP_DEVICE, kPnpStopped, kPnpStopPending, true},
      {IRP_MN_START_DEVICE, kPnpStarted, kPnpStopped, true},
      {IRP_MN_QUERY_REMOVE_DEVICE, kPnpRemovePending, kPnpStarted, true},
      {IRP_MN_CANCEL_REMOVE_DEVICE, kPnpStarted, kPnpRemovePending, true},
      {IRP_MN_CANCEL_REMOVE_DEVICE, kPnpStarted, kPnpRemovePending, false},
      {0x07, kPnpStarted, kPnpRemovePending, true},  // no row: passed down
      {IRP_MN_SURPRISE_REMOVAL, kPnpSurpriseRemoved, kPnpStarted, true},
      {IRP_MN_REMOVE_DEVICE, kPnpRemoved, kPnpSurpriseRemoved, true},
      {IRP_MN_REMOVE_DEVICE, kPnpRemoved, kPnpSurpriseRemoved, false},  // already removed
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("minor " + std::to_string(step.minor));
    bus_.Forget();
    bool completed = false;
    EXPECT_EQ(Pnp(device, step.minor, &completed), STATUS_SUCCESS);
    EXPECT_TRUE(completed);
    EXPECT_EQ(device->State(), step.state);
    EXPECT_EQ(device->PreviousState(), step.previous);
    EXPECT_EQ(bus_.Seen().size(), step.reachesBus ? 1u : 0u);
  }
  delete device;
}

TEST_F(WdmDeviceTest, ARemoveArrivingInTheStartedStateCountsAsSurpriseRemoval) {
  FunctionDevice* device = NewFunctionDevice();
  Pnp(device, IRP_MN_START_DEVICE);
  Pnp(device, IRP_MN_REMOVE_DEVICE);
  EXPECT_EQ(device->State(), kPnpRemoved);
  // The removal passes through the surprise-removed state first, so code that looks at the
  // previous state can tell that no query came before it.
  EXPECT_EQ(device->PreviousState(), kPnpSurpriseRemoved);
  delete device;
}

TEST_F(WdmDeviceTest, AFailedStartLeavesTheDeviceUnstartedAndReportsTheFailure) {
  FunctionDevice* device = NewFunctionDevice();
  bus_.pnpAnswer = STATUS_INSUFFICIENT_RESOURCES;
  // The state moves to started only once the bus has succeeded, so a failure below leaves it as it
  // was.
  EXPECT_EQ(Pnp(device, IRP_MN_START_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(device->State(), kPnpNotStarted);
  delete device;

  // Without a device below, plug and play requests are answered here.
  FunctionDevice* alone = NewFunctionDevice(false);
  EXPECT_EQ(Pnp(alone, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(alone->State(), kPnpStarted);
  // With no device below to pass it to, an unlisted request keeps the status it came with, which
  // the Pnp helper set to STATUS_NOT_SUPPORTED.
  EXPECT_EQ(Pnp(alone, 0x07), STATUS_NOT_SUPPORTED);  // its present status
  delete alone;
}

TEST_F(WdmDeviceTest, PowerRequestsBypassTheTableBeforeStartAndFailAfterRemoval) {
  FunctionDevice* device = NewFunctionDevice();
  EXPECT_EQ(Power(device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS);
  // Before the start the request goes straight down to the bus. The number 4 is PowerDeviceD3, yet
  // the device's own state stays D0 and its timers go on.
  EXPECT_EQ(bus_.Seen(), (std::vector<std::string>{"set device 4"}));
  EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD0);  // the row never ran
  EXPECT_TRUE(TimersRun());

  Pnp(device, IRP_MN_START_DEVICE);
  Pnp(device, IRP_MN_REMOVE_DEVICE);
  bus_.Forget();
  // After removal the request is failed at once, and the bus must not see it.
  EXPECT_EQ(Power(device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3), STATUS_DELETE_PENDING);
  EXPECT_TRUE(bus_.Seen().empty());
  delete device;
}

TEST_F(WdmDeviceTest, SystemSleepTakesTheDeviceDownAndWakingBringsItBack) {
  FunctionDevice* device = NewFunctionDevice();
  Pnp(device, IRP_MN_START_DEVICE);
  bus_.Forget();

  EXPECT_EQ(Power(device, IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping1), STATUS_SUCCESS);
  // The system request goes down first. The device then looks up Sleeping1 (2) in its power table,
  // finds D1 (also 2), and sends a device request of its own for that state.
  EXPECT_EQ(bus_.Seen(), (std::vector<std::string>{"set system 2", "set device 2"}));
  EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD1);
  EXPECT_EQ(device->LastSystemPowerState(), PowerSystemSleeping1);
  EXPECT_FALSE(TimersRun());
  EXPECT_EQ(device->powerUps.load(), 0);

  bus_.Forget();
  EXPECT_EQ(Power(device, IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(bus_.Seen(), (std::vector<std::string>{"set system 1", "set device 1"}));
  EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD0);
  EXPECT_TRUE(TimersRun());
  // Called on the way back to D0 and not on the way down, where the count was still 0.
  EXPECT_EQ(device->powerUps.load(), 1);

  // Staying in D0 is no power-down: the timers keep running.
  EXPECT_EQ(Power(device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_TRUE(TimersRun());
  delete device;
}

TEST_F(WdmDeviceTest, PowerQueriesAskTheBusOrAreRefusedWhenTheDeviceMustStayOn) {
  FunctionDevice* device = NewFunctionDevice();
  Pnp(device, IRP_MN_START_DEVICE);
  bus_.Forget();
  EXPECT_EQ(Power(device, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
  // A system query is turned into a device query by the same table: Sleeping3 and D3 both print as
  // 4. The bus is asked about both, so either can be refused there.
  EXPECT_EQ(bus_.Seen(), (std::vector<std::string>{"query system 4", "query device 4"}));
  EXPECT_EQ(device->LastSystemPowerState(), PowerSystemUnspecified);  // a query sets nothing
  EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD0);

  device->canPowerDown = false;
  bus_.Forget();
  // CanPowerDown is asked before anything is sent, so a refusal holds for system and device
  // queries alike and leaves no trace on the bus.
  EXPECT_EQ(Power(device, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Power(device, IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(bus_.Seen().empty());
  delete device;
}

TEST_F(WdmDeviceTest, WithoutADeviceBelowPowerRequestsCompleteHere) {
  FunctionDevice* device = NewFunctionDevice(false);
  Pnp(device, IRP_MN_START_DEVICE);
  EXPECT_EQ(Power(device, IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
  // The system state is recorded here without a bus to confirm it, and the request still completes
  // with success.
  EXPECT_EQ(device->LastSystemPowerState(), PowerSystemSleeping3);
  EXPECT_EQ(Power(device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD3);
  EXPECT_FALSE(TimersRun());
  EXPECT_EQ(Power(device, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_TRUE(TimersRun());
  EXPECT_EQ(device->powerUps.load(), 1);
  EXPECT_EQ(Power(device, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
  delete device;
}

TEST_F(WdmDeviceTest, AStartAfterSleepArmsWakeupAndAWakePowersTheDeviceUp) {
  FunctionDevice* device = NewFunctionDevice();
  Pnp(device, IRP_MN_START_DEVICE);
  // Wakeup is armed only after a system sleep has been seen, so a first start leaves no wait-wake
  // request behind.
  EXPECT_EQ(device->WaitWakeIrp(), nullptr);  // never slept
  Power(device, IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
  bus_.Forget();
  Pnp(device, IRP_MN_START_DEVICE);
  // The start row is queued: arming does not wait for it to run.
  std::vector<std::string> seen = bus_.Seen();
  // The start and the wait-wake request may reach the bus in either order, so the two notes are
  // sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"pnp 0", "wait-wake 4"}));
  EXPECT_NE(device->WaitWakeIrp(), nullptr);
  // Armed once only.
  Pnp(device, IRP_MN_START_DEVICE);
  // Two starts and one wait-wake make 3. A second wait-wake would make it 4.
  EXPECT_EQ(bus_.Seen().size(), 3u);

  bus_.Forget();
  bus_.Wake(STATUS_SUCCESS);
  FlushWorkItems();
  EXPECT_EQ(device->WaitWakeIrp(), nullptr);
  // A successful wake makes the device send itself a power request for D0, noted as state 1. The
  // wait-wake request is gone afterwards, so the next start can arm a new one.
  EXPECT_EQ(bus_.Seen(), (std::vector<std::string>{"set device 1"}));
  EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD0);

  // Destroyed while armed: the wait-wake request is cancelled.
  Pnp(device, IRP_MN_START_DEVICE);
  ASSERT_NE(bus_.waitWake, nullptr);
  delete device;
  // The bus's cancel routine cleared this, so the destructor did cancel the request and did not
  // leave the bus holding an IRP for a device that is gone.
  EXPECT_EQ(bus_.waitWake, nullptr);
}

}  // namespace
}  // namespace morvane
