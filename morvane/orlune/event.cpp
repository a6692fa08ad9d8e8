#include "morvane/orlune/event.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/deferredlink.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/spinlock.h"
#include "platform/thread.h"

namespace morvane {

constinit CircularList event_detail::g_driverCalls;

namespace {

constexpr int kWorkerPriority = 16;

// How the worker sleeps, so that tests can tell a sleeping worker from one
// that is about to look at its lists again.
enum class WorkerSleep { kAwake, kUntimed, kTimed };

}  // namespace

// The worker's globals.
struct WorkerRuntime {
  CircularList readyList;
  CircularList irpList;
  platform::KEvent event{platform::EventType::Synchronization, false};
  platform::KDpc dpc;
  std::atomic<bool> stop{false};
  std::unique_ptr<platform::SystemThread> thread;
  WorkerSleep sleep = WorkerSleep::kAwake;  // under DriverLock
  uint64_t sleepUntil = 0;                  // tick ms, while sleep is kTimed

  static bool RunReadyTasksLocked(LockRecord* held);
};

namespace {

// The runtime's globals are never destroyed: at process exit a worker or a
// holder may still wait on them, and tearing them down under it would hang
// the exit (or crash it) instead of just ending.
template <typename T>
class Immortal {
 public:
  template <typename... Args>
  explicit Immortal(Args&&... args) {
    new (storage_) T(static_cast<Args&&>(args)...);
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// A runtime global that `Make` creates on its first use (as a function-local
// Immortal: ready before any constructor that signals a task), reached
// through its address, published once it is made. The uses after the first
// (dozens per call, from every post and every pass of the worker) cost a
// load and a test, where the guard of the function-local static cost a
// call and a frame its slow path needs.
template <typename T, T& (*Make)()>
class MadeOnFirstUse {
 public:
  [[gnu::always_inline]] static T& Get() {
    T* made = made_.load(std::memory_order_acquire);
    if (!made) [[unlikely]]
      made = Publish();
    return *made;
  }

 private:
  [[gnu::noinline, gnu::cold]] static T* Publish() {
    T* made = &Make();
    made_.store(made, std::memory_order_release);
    return made;
  }

  static constinit inline std::atomic<T*> made_{nullptr};
};

WorkerRuntime& MakeWorker();

[[gnu::always_inline]] inline WorkerRuntime& TheWorker() { return MadeOnFirstUse<WorkerRuntime, MakeWorker>::Get(); }

// The worker DPC only wakes the worker.
void WorkerDpc(platform::KDpc*, void*) { TheWorker().event.Set(); }

WorkerRuntime& MakeWorker() {
  static Immortal<WorkerRuntime> worker;
  // Ready before any task can be signalled, with or without a thread.
  static const bool dpcReady = (worker.get().dpc.Initialize(WorkerDpc, nullptr), true);
  (void)dpcReady;
  return worker.get();
}

CircularList& DriverCalls() { return event_detail::g_driverCalls; }

DeferredTask& DeferredFreeTask() {
  static Immortal<DeferredTask> task(FlushDeferredFrees);
  return task.get();
}

void ReportMisuse(const char* text) {
  DebugPrint("%s", text);
  platform::DbgBreakPoint();
}

}  // namespace

// ---------------------------------------------------------------------------
// DeferredTask

DeferredTask::DeferredTask(Callback callback)
    : runEnded_(platform::EventType::Notification, false), runner_(platform::kNoThread), callback_(callback) {
  link_.task = this;
}

DeferredTask::DeferredTask(HeldCallback callback) : DeferredTask() { heldCallback_ = callback; }

void DeferredTask::Init(Callback callback) {
  DriverLockGuard lock;
  link_.Init();
  state_ = kIdle;
  holds_ = 0;
  runner_ = platform::kNoThread;
  runEnded_.Reset();
  runEndedSet_ = false;
  callback_ = callback;
  heldCallback_ = nullptr;
}

void DeferredTask::Init(HeldCallback callback) {
  DriverLockGuard lock;
  Init(Callback(nullptr));
  heldCallback_ = callback;
}

DeferredTask::State DeferredTask::GetState() const {
  DriverLockGuard lock;
  return State(state_);
}

int32_t DeferredTask::HoldCount() const {
  DriverLockGuard lock;
  return holds_;
}

void DeferredTask::Signal() {
  DriverLockGuard lock;
  SignalLocked();
}

void DeferredTask::SignalLocked() {
  switch (state_) {
    case kIdle:
      TheWorker().readyList.InsertAfter(&link_);
      state_ = kReady;
      WakeWorkerLocked();
      break;
    case kRunning:
    case kRunningHeld:
    case kHeld:
      ++state_;
      break;
    default:  // already ready, or a further run is already due
      break;
  }
}

bool DeferredTask::CalledFromOwnCallback() const {
  return runner_ == platform::CurrentThreadNumber();
}

void DeferredTask::Hold() {
  const bool passive = platform::KeGetCurrentIrql() == platform::PASSIVE_LEVEL;
  LockRecord lock;
  AcquireDriverLock(&lock);
  ++holds_;
  switch (state_) {
    case kIdle:
      state_ = kHeld;
      break;
    case kReady:
      state_ = kHeldSignalled;  // stays on the ready list; Run skips it
      break;
    case kRunning:
    case kRunningSignalled:
      state_ += 2;
      [[fallthrough]];
    case kRunningHeld:
    case kRunningHeldSignalled:
      // Waiting for the run from inside its own callback would wait
      // forever; that caller already excludes the run. Above passive level
      // (DriverLock held further out, say) the run could never end either.
      if (CalledFromOwnCallback()) break;
      if (!passive) {
        ReleaseDriverLock(&lock);
        ReportMisuse("DeferredTask::Hold above passive level during a run");
        return;
      }
      ReleaseDriverLock(&lock);
      runEnded_.Wait();
      return;
    default:
      break;
  }
  ReleaseDriverLock(&lock);
}

void DeferredTask::Release() {
  DriverLockGuard lock;
  if (holds_ <= 0) {
    // An unbalanced release must not turn a later hold into no hold.
    ReportMisuse("DeferredTask::Release without a hold");
    return;
  }
  if (--holds_ != 0) return;
  switch (state_) {
    case kHeldSignalled:
      state_ = kReady;
      TheWorker().readyList.InsertAfter(&link_);
      WakeWorkerLocked();
      break;
    case kRunningHeld:
    case kRunningHeldSignalled:
      // Only a hold taken inside the running callback ends while it runs.
      state_ -= 2;
      break;
    default:
      state_ = kIdle;
      break;
  }
}

void DeferredTask::Run() {
  LockRecord lock;
  AcquireDriverLock(&lock);
  RunLocked(&lock);
  ReleaseDriverLock(&lock);
}

void DeferredTask::RunLocked(LockRecord* held) {
  if (state_ != kReady) return;  // held since it became ready
  for (;;) {
    state_ = kRunning;
    if (runEndedSet_) {
      runEnded_.Reset();
      runEndedSet_ = false;
    }
    runner_ = platform::CurrentThreadNumber();
    if (heldCallback_) {
      heldCallback_(held);
    } else {
      Callback callback = callback_;
      ReleaseDriverLock(held);
      if (callback) callback();
      AcquireDriverLock(held);
    }
    runner_ = platform::kNoThread;
    if (state_ == kRunningSignalled) continue;
    if (state_ == kRunning) {
      state_ = kIdle;
      return;
    }
    state_ += 2;  // running and held -> held; every waiting holder goes on
    runEnded_.Set();
    runEndedSet_ = true;
    return;
  }
}

namespace {

DeferredTask& MakeDriverTask() {
  static Immortal<DeferredTask> task(RunDeferredCallsHeld);
  return task.get();
}

// Inline into the signal every deferred call's post makes.
[[gnu::always_inline]] inline DeferredTask& TheDriverTask() { return MadeOnFirstUse<DeferredTask, MakeDriverTask>::Get(); }

}  // namespace

DeferredTask& DriverTask() { return TheDriverTask(); }

void SignalDriverTask() { TheDriverTask().Signal(); }
void SignalDriverTaskLocked() {
  DeferredTask& task = TheDriverTask();
  // Most posts come from the driver task's own calls and find it running
  // and signalled already: nothing changes then.
  if (task.state_ == DeferredTask::kRunningSignalled) return;
  task.SignalLocked();
}
void HoldDriverTask() { DriverTask().Hold(); }
void ReleaseDriverTask() { DriverTask().Release(); }
void SignalDeferredFreeTask() { DeferredFreeTask().Signal(); }

// ---------------------------------------------------------------------------
// DeferredCall

DeferredCall::~DeferredCall() {
  if (IsLinked()) CancelDeferredCall(this);
}

namespace {

// Under DriverLock, with the call's function and argument stored.
void LinkDeferredCall(DeferredCall* call, int urgent) {
  if (!call->IsLinked()) {
    if (urgent)
      call->list->InsertBefore(call);
    else
      call->list->InsertAfter(call);
  }
  call->trigger();
}

}  // namespace

void PostDeferredCall(DeferredCall* call, DeferredFunction function, void* argument, int urgent) {
  DriverLockGuard lock;
  call->function = function;
  call->heldFunction = nullptr;
  call->argument = argument;
  LinkDeferredCall(call, urgent);
}

void PostHeldDeferredCall(DeferredCall* call, DeferredHeldFunction function, void* argument) {
  DriverLockGuard lock;
  PostHeldDeferredCallLocked(call, function, argument);
}

void PostHeldDeferredCallLocked(DeferredCall* call, DeferredHeldFunction function, void* argument) {
  PostHeldDeferredCallLocked(call, function, argument, 0);
}

void PostHeldDeferredCallLocked(DeferredCall* call, DeferredHeldFunction function, void* argument, int urgent) {
  call->function = nullptr;
  call->heldFunction = function;
  call->argument = argument;
  LinkDeferredCall(call, urgent);
}

void CancelDeferredCall(DeferredCall* call) {
  DriverLockGuard lock;
  CancelDeferredCallLocked(call);
}

void RunDeferredCalls() {
  LockRecord lock;
  AcquireDriverLock(&lock);
  RunDeferredCallsHeld(&lock);
  ReleaseDriverLock(&lock);
}

void RunDeferredCallsHeld(LockRecord* held) {
  CircularList local;
  local.Splice(&DriverCalls());
  while (CircularList* node = local.PopFirst()) {
    DeferredCall* call = static_cast<DeferredCall*>(node);
    void* const argument = call->argument;
    if (const DeferredHeldFunction function = call->heldFunction) {
      function(argument, held);
      continue;
    }
    const DeferredFunction function = call->function;
    ReleaseDriverLock(held);
    function(argument);
    AcquireDriverLock(held);
  }
}

bool RunPostedDeferredCalls(uint32_t maxPasses) {
  for (uint32_t pass = 0;; ++pass) {
    {
      DriverLockGuard lock;
      if (DriverCalls().IsEmpty()) return true;
    }
    if (pass == maxPasses) return false;
    RunDeferredCalls();
  }
}

// ---------------------------------------------------------------------------
// Request completions

namespace {

IrpCompletion* IrpOf(CircularList* node) {
  return reinterpret_cast<IrpCompletion*>(reinterpret_cast<char*>(node) - offsetof(IrpCompletion, link));
}

// Under DriverLock (through `held`); each completion runs without it.
bool CompleteQueuedIrps(LockRecord* held) {
  bool any = false;
  while (CircularList* node = TheWorker().irpList.PopFirst()) {
    IrpCompletion* irp = IrpOf(node);
    ReleaseDriverLock(held);
    if (irp->complete) irp->complete(irp);
    AcquireDriverLock(held);
    any = true;
  }
  return any;
}

}  // namespace

void QueueIrpCompletion(IrpCompletion* irp) {
  DriverLockGuard lock;
  TheWorker().irpList.InsertAfter(&irp->link);
  // A completion queued outside a pass of the worker would otherwise wait
  // for the next unrelated task run, which may never come.
  WakeWorkerLocked();
}

// ---------------------------------------------------------------------------
// The worker

namespace {
std::atomic<uint64_t> g_workerKicks{0};
}  // namespace

void KickWorker() {
  g_workerKicks.fetch_add(1, std::memory_order_relaxed);
  TheWorker().dpc.Queue();
}

uint64_t WorkerKickCount() { return g_workerKicks.load(std::memory_order_relaxed); }

// An awake worker looks at its lists and its first timer under DriverLock
// before it sleeps again, so it needs no wake-up; one that sleeps is woken
// once and counts as awake from then on, so that the rest of a batch of
// posts and timer starts costs no further wake-up.
void WakeWorkerLocked() {
  WorkerRuntime& worker = TheWorker();
  if (worker.sleep == WorkerSleep::kAwake) return;
  worker.sleep = WorkerSleep::kAwake;
  KickWorker();
}

bool WorkerWakesBy(uint64_t dueTime) {
  const WorkerRuntime& worker = TheWorker();
  return worker.sleep == WorkerSleep::kTimed && worker.sleepUntil <= dueTime;
}

// Under DriverLock (through `held`): runs the tasks that were ready when it
// started, in the order they became ready, then the queued completions.
bool WorkerRuntime::RunReadyTasksLocked(LockRecord* held) {
  WorkerRuntime& worker = TheWorker();
  CircularList local;
  local.Splice(&worker.readyList);
  bool any = false;
  while (CircularList* node = local.PopFirst()) {
    static_cast<DeferredTask::Link*>(node)->task->RunLocked(held);
    any = true;
  }
  return CompleteQueuedIrps(held) || any;
}

namespace {

// Under DriverLock: releases it for the wait and takes it again.
void Sleep(LockRecord* held, int64_t timeoutMs) {
  WorkerRuntime& worker = TheWorker();
  worker.sleep = timeoutMs == platform::kInfinite ? WorkerSleep::kUntimed : WorkerSleep::kTimed;
  ReleaseDriverLock(held);
  worker.event.Wait(timeoutMs);
  AcquireDriverLock(held);
  worker.sleep = WorkerSleep::kAwake;
}

void WorkerThread() {
  WorkerRuntime& worker = TheWorker();
  platform::SetCurrentThreadPriority(kWorkerPriority);
  LockRecord lock;
  AcquireDriverLock(&lock);
  while (!worker.stop.load()) {
    if (!worker.readyList.IsEmpty() || !worker.irpList.IsEmpty()) {
      WorkerRuntime::RunReadyTasksLocked(&lock);
      continue;
    }
    if (RunDueTimersLocked()) continue;
    const Timer* first = FirstTimer();
    if (!first) {
      Sleep(&lock, platform::kInfinite);
      continue;
    }
    const uint64_t now = GetTickMs64();
    const uint64_t due = first->DueTime();
    // Due by now after all (the clock moved since the look above).
    if (due <= now) continue;
    worker.sleepUntil = due;
    Sleep(&lock, int64_t(due - now));
  }
  ReleaseDriverLock(&lock);
}

}  // namespace

bool RunReadyTasks() {
  LockRecord lock;
  AcquireDriverLock(&lock);
  const bool any = WorkerRuntime::RunReadyTasksLocked(&lock);
  ReleaseDriverLock(&lock);
  return any;
}

// Each pass runs its tasks and posts its due expiries in one hold of
// DriverLock (the tasks drop it around their callbacks themselves).
bool RunWorkerInline(uint32_t maxPasses) {
  LockRecord lock;
  AcquireDriverLock(&lock);
  bool quiet = false;
  for (uint32_t pass = 0; pass < maxPasses && !quiet; ++pass) {
    const bool ran = WorkerRuntime::RunReadyTasksLocked(&lock);
    const bool posted = RunDueTimersLocked();
    quiet = !ran && !posted;
  }
  ReleaseDriverLock(&lock);
  return quiet;
}

bool StartWorker() {
  WorkerRuntime& worker = TheWorker();
  {
    DriverLockGuard lock;
    worker.stop.store(false);
    worker.dpc.Initialize(WorkerDpc, nullptr);
    worker.event.Reset();
    worker.readyList.Init();
    worker.irpList.Init();
    worker.sleep = WorkerSleep::kAwake;
  }
  worker.thread = platform::SystemThread::Create(WorkerThread, "WorkerThread");
  if (!worker.thread) {
    DebugPrint("StartWorker: cannot create WorkerThread");
    return false;
  }
  return true;
}

void StopWorker() {
  WorkerRuntime& worker = TheWorker();
  if (!worker.thread) return;
  worker.stop.store(true);
  worker.event.Set();
  worker.thread->Join();
  worker.thread.reset();
}

bool WorkerAsleep() {
  DriverLockGuard lock;
  return TheWorker().sleep != WorkerSleep::kAwake;
}

bool WorkerIdle() {
  DriverLockGuard lock;
  const WorkerRuntime& worker = TheWorker();
  if (worker.sleep == WorkerSleep::kAwake) return false;
  if (!worker.readyList.IsEmpty() || !worker.irpList.IsEmpty()) return false;
  const Timer* first = FirstTimer();
  return !first || first->DueTime() > GetTickMs64();
}

// ---------------------------------------------------------------------------
// Set-up and tear-down of the runtime's tasks

void InitDeferredFreeTask() {
  DeferredFreeTask().Init(FlushDeferredFrees);
  SetDeferredFreeTrigger(SignalDeferredFreeTask);
}

void InitDriverTask() {
  DriverTask().Init(RunDeferredCallsHeld);
  DriverLockGuard lock;
  DriverCalls().Init();
}

void HoldDeferredFreeTask() { DeferredFreeTask().Hold(); }

void Delay(uint32_t ms) {
  ReleaseDriverTask();
  for (uint32_t left = ms; left != 0;) {
    const uint32_t step = left < 1000 ? left : 1000;
    platform::KeStallExecutionProcessor(step * 1000);
    left -= step;
  }
  HoldDriverTask();
}

// ---------------------------------------------------------------------------
// Deferred events

namespace {

struct EventQueue {
  CircularList queue;
  std::atomic<int32_t> holds{0};
  DeferredCall call;
};

EventQueue& Events() {
  static Immortal<EventQueue> events;
  return events.get();
}

void RunEventsCall(void*) { RunEvents(); }

}  // namespace

void InitEventQueue() {
  DriverLockGuard lock;
  Events().queue.Init();
  Events().holds.store(0);
}

void InitEventCall() { Events().call.Init(); }

void CancelEventCall() { CancelDeferredCall(&Events().call); }

void ClearEventQueue() {
  LockRecord lock;
  AcquireDriverLock(&lock);
  // Events that never ran still hold the reference their post took.
  while (CircularList* node = Events().queue.PopFirst()) {
    DeferredEvent* event = static_cast<DeferredEvent::Link*>(node)->event;
    ReleaseDriverLock(&lock);
    event->Release();
    AcquireDriverLock(&lock);
  }
  ReleaseDriverLock(&lock);
}

void PostEvent(DeferredEvent::Callback callback, void* context, DeferredEvent* event) {
  DriverLockGuard lock;
  EventQueue& events = Events();
  event->callback_ = callback;
  event->context_ = context;
  if (!event->link_.IsLinked()) {
    event->AddRef();
    events.queue.InsertAfter(&event->link_);
  }
  if (events.holds.load() == 0) PostDeferredCall(&events.call, RunEventsCall, nullptr, 0);
}

void RunEvents() {
  LockRecord lock;
  AcquireDriverLock(&lock);
  while (CircularList* node = Events().queue.PopFirst()) {
    DeferredEvent* event = static_cast<DeferredEvent::Link*>(node)->event;
    const DeferredEvent::Callback callback = event->callback_;
    void* const context = event->context_;
    ReleaseDriverLock(&lock);
    if (callback) callback(context, event);
    event->Release();
    AcquireDriverLock(&lock);
  }
  ReleaseDriverLock(&lock);
}

void HoldEvents() {
  DriverLockGuard lock;
  Events().holds.fetch_add(1);
  CancelDeferredCall(&Events().call);
}

void ReleaseEvents() {
  // Under DriverLock, so that a PostEvent cannot fall between the look at
  // the queue and the drop of the counter and be left queued with nobody
  // to run it.
  DriverLockGuard lock;
  EventQueue& events = Events();
  const int32_t holds = events.holds.load();
  if (holds <= 0) {
    ReportMisuse("ReleaseEvents without HoldEvents");
    return;
  }
  if (holds == 1 && !events.queue.IsEmpty()) PostDeferredCall(&events.call, RunEventsCall, nullptr, 0);
  events.holds.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Interrupts

namespace {

// The bus's table of connected interrupts. Service routines run under its
// mutex, so that a disconnect waits for a routine in progress. Connect and
// disconnect are passive-level calls and never hold DriverLock, which the
// service routines take inside this mutex.
struct InterruptBus {
  std::mutex mutex;
  CircularList connected;
};

InterruptBus& Bus() {
  static Immortal<InterruptBus> bus;
  return bus.get();
}

}  // namespace

int PrepareInterrupt(InterruptDescriptor* descriptor, const InterruptResource* translated,
                     InterruptCallback callback, void* context) {
  // Prepared again while connected: forgetting the connection would leave
  // the old one on the bus, calling into whatever the descriptor becomes.
  if (descriptor->connected) DisconnectInterrupt(descriptor);
  descriptor->connected = 0;
  descriptor->callback = callback;
  descriptor->context = context;
  descriptor->latched = translated->flags & kInterruptLatched;
  descriptor->shared = translated->shareDisposition == kShareShared;
  descriptor->level = platform::KIRQL(translated->level & 0xFF);
  descriptor->vector = translated->vector;
  descriptor->affinity = translated->affinity;
  // DriverLock must keep out every interrupt prepared so far.
  RaiseMaximumDeviceLevel(descriptor->level);
  return 1;
}

bool ConnectInterrupt(InterruptDescriptor* descriptor) {
  // From a service routine (or under DriverLock) the bus's table is taken
  // already or would be taken in the wrong order: refuse instead of hanging.
  if (platform::KeGetCurrentIrql() != platform::PASSIVE_LEVEL) {
    ReportMisuse("ConnectInterrupt above passive level");
    return false;
  }
  InterruptBus& bus = Bus();
  std::lock_guard<std::mutex> guard(bus.mutex);
  if (descriptor->connected) return true;
  for (CircularList* node = bus.connected.prev; node != &bus.connected; node = node->prev) {
    const InterruptDescriptor* other = reinterpret_cast<InterruptObject*>(node)->descriptor;
    if (other->vector == descriptor->vector && !(other->shared && descriptor->shared)) return false;
  }
  descriptor->interrupt.descriptor = descriptor;
  bus.connected.InsertAfter(&descriptor->interrupt.link);
  descriptor->connected = 1;
  return true;
}

void DisconnectInterrupt(InterruptDescriptor* descriptor) {
  if (platform::KeGetCurrentIrql() != platform::PASSIVE_LEVEL) {
    ReportMisuse("DisconnectInterrupt above passive level");
    return;
  }
  InterruptBus& bus = Bus();
  std::lock_guard<std::mutex> guard(bus.mutex);
  if (!descriptor->connected) return;
  CircularList::Unlink(&descriptor->interrupt.link);
  descriptor->connected = 0;
}

bool InterruptTrampoline(InterruptObject*, void* serviceContext) {
  InterruptDescriptor* descriptor = static_cast<InterruptDescriptor*>(serviceContext);
  return descriptor->callback(descriptor->context);
}

bool RaiseInterrupt(uint32_t vector) {
  InterruptBus& bus = Bus();
  std::lock_guard<std::mutex> guard(bus.mutex);
  for (CircularList* node = bus.connected.prev; node != &bus.connected; node = node->prev) {
    InterruptObject* interrupt = reinterpret_cast<InterruptObject*>(node);
    InterruptDescriptor* descriptor = interrupt->descriptor;
    if (descriptor->vector != vector) continue;
    // A processor at or above the interrupt's level does not take it.
    if (platform::KeGetCurrentIrql() >= descriptor->level) return false;
    const platform::KIRQL old = platform::KeRaiseIrql(descriptor->level);
    const bool claimed = InterruptTrampoline(interrupt, descriptor);
    platform::KeLowerIrql(old);
    if (claimed) return true;
  }
  return false;
}

}  // namespace morvane
