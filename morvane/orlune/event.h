// The worker thread and what it runs: schedulable deferred tasks, the
// deferred calls that make up the driver task, completions of requests
// finished at raised level, deferred events, and the board interrupts whose
// level DriverLock raises to.
//
// All protocol processing is serialised on one thread, WorkerThread: the
// driver task's callback runs every posted DeferredCall (message delivery,
// timer expiry, receive paths) with DriverLock released. A request handler
// keeps that processing out for the length of its work with HoldDriverTask /
// ReleaseDriverTask.
#pragma once
#include <cstdint>

#include "morvane/orlune/list.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/refobj.h"
#include "platform/event.h"
#include "platform/irql.h"

namespace morvane {

// ---------------------------------------------------------------------------
// DeferredTask: a callback that WorkerThread runs when signalled. Signals
// while it is ready or running fold into at most one further run; holders
// keep it from running and wait for a run in progress to end.
class DeferredTask {
 public:
  using Callback = void (*)();

  enum State : int32_t {
    kIdle = 0,
    kReady = 1,                  // on the ready list
    kRunning = 2,
    kRunningSignalled = 3,       // runs once more
    kRunningHeld = 4,            // a holder waits for the run to end
    kRunningHeldSignalled = 5,
    kHeld = 6,
    kHeldSignalled = 7,          // becomes ready when the last hold goes
  };

  // A callback run in the worker's hold of DriverLock: entered with the
  // lock held through `held` and returning with it held, it drops the lock
  // itself around everything that must run without it.
  using HeldCallback = void (*)(LockRecord* held);

  explicit DeferredTask(Callback callback = nullptr);
  explicit DeferredTask(HeldCallback callback);
  DeferredTask(const DeferredTask&) = delete;
  DeferredTask& operator=(const DeferredTask&) = delete;

  // Idle, no holds, event cleared. Only while nobody uses the task.
  void Init(Callback callback);
  void Init(HeldCallback callback);

  // Each takes DriverLock itself (it may already be held, except by Hold
  // when it has to wait).
  void Signal();
  // Signal in the caller's hold of DriverLock.
  void SignalLocked();
  // At passive level. Returns once no run of the callback is in progress; a
  // hold from inside the task's own callback does not wait for itself.
  void Hold();
  void Release();
  // WorkerThread only, for a task taken off the ready list.
  void Run();

  State GetState() const;
  int32_t HoldCount() const;

 private:
  friend struct WorkerRuntime;
  friend void SignalDriverTaskLocked();
  // The ready-list node; the back pointer avoids offset arithmetic on a
  // class that is not standard layout.
  struct Link : CircularList {
    DeferredTask* task;
  };

  // Run with DriverLock held on entry and on return (through `held`).
  void RunLocked(LockRecord* held);
  bool CalledFromOwnCallback() const;

  Link link_;
  platform::KEvent runEnded_;  // notification: set at the end of a held run
  int32_t state_ = kIdle;
  int32_t holds_ = 0;
  uint32_t runner_;            // thread running the callback, while running
  // runEnded_ was set since its last reset: a run resets it only then, so
  // that the passes nobody waited for pay no call into the event.
  bool runEndedSet_ = false;
  Callback callback_;
  HeldCallback heldCallback_ = nullptr;  // instead of callback_ when set
};

// The driver task (callback RunDeferredCallsHeld) and the deferred-free task
// (callback FlushDeferredFrees).
DeferredTask& DriverTask();
void SignalDriverTask();
// Under DriverLock (the caller's).
void SignalDriverTaskLocked();
void HoldDriverTask();
void ReleaseDriverTask();

void SignalDeferredFreeTask();

// ---------------------------------------------------------------------------
// DeferredCall: one pending function call on a list run by a task (the
// driver task unless Init is told otherwise). Embedded in its owner.
using DeferredFunction = void (*)(void* argument);
// A deferred function that runs in its runner's hold of DriverLock: entered
// with the lock held through `held` and returning with it held, it releases
// the lock itself around everything that must run without it. A call that
// takes the lock first thing and drops it last thing saves the runner's
// release and acquisition that way.
using DeferredHeldFunction = void (*)(void* argument, LockRecord* held);

namespace event_detail {
// The driver task's list of posted calls, under DriverLock. Named here so
// that a DeferredCall (every message target, timer and channel has one) is
// set up inline, without a call.
extern CircularList g_driverCalls;
}  // namespace event_detail

struct DeferredCall : CircularList {
  CircularList* list = &event_detail::g_driverCalls;  // the list it joins
  void (*trigger)() = SignalDriverTaskLocked;          // called after linking, under DriverLock
  DeferredFunction function = nullptr;
  DeferredHeldFunction heldFunction = nullptr;  // instead of `function` when set
  void* argument = nullptr;

  // Unlinked, joining the driver task's list.
  DeferredCall() = default;
  ~DeferredCall();
  // Back to unlinked, joining the driver task's list.
  void Init() {
    CircularList::Init();
    list = &event_detail::g_driverCalls;
    trigger = SignalDriverTaskLocked;
  }
};

// Stores function and argument (the latest post wins) and links the call
// unless it is linked already: at the end that runs last, or with `urgent`
// at the end that runs next. Then signals its task.
void PostDeferredCall(DeferredCall* call, DeferredFunction function, void* argument, int urgent);
// The same for a function run in its runner's hold (not urgent).
void PostHeldDeferredCall(DeferredCall* call, DeferredHeldFunction function, void* argument);
// PostHeldDeferredCall in the caller's hold of DriverLock: a poster that
// holds the lock already links and signals without taking it again.
void PostHeldDeferredCallLocked(DeferredCall* call, DeferredHeldFunction function, void* argument);
// Unlinks the call; a cancelled call does not run, even when its pass has
// already started.
void CancelDeferredCall(DeferredCall* call);
// The driver task's callback: runs every call posted before it started;
// calls posted meanwhile signal the task for another pass.
void RunDeferredCalls();
// The same in the caller's hold of DriverLock (through `held`), dropped
// around each call that does not run held and held again on return.
void RunDeferredCallsHeld(LockRecord* held);
// Unload: the holder of the driver task runs its posted calls itself, pass
// after pass, until a pass leaves none posted (true) or `maxPasses` passes
// still left some (false: calls that keep posting each other).
bool RunPostedDeferredCalls(uint32_t maxPasses);

// ---------------------------------------------------------------------------
// Request completions. A request finished where it cannot be completed
// (raised level, under DriverLock) is queued; WorkerThread completes it at
// passive level without DriverLock, in queue order.
struct IrpCompletion {
  CircularList link;
  void (*complete)(IrpCompletion* self) = nullptr;
};
void QueueIrpCompletion(IrpCompletion* irp);

// ---------------------------------------------------------------------------
// The worker.
bool StartWorker();
void StopWorker();
// Queues the worker DPC, which wakes WorkerThread to look at its lists again.
void KickWorker();
// How often the worker DPC has been queued so far (diagnostics, tests).
uint64_t WorkerKickCount();
// Under DriverLock: wakes WorkerThread when it sleeps (or is about to) and
// nobody has woken it yet; an awake worker sees new work by itself.
void WakeWorkerLocked();
// Under DriverLock: true when WorkerThread sleeps on a timeout that ends
// no later than `dueTime` (tick ms), so that it will look at the timers by
// then without a wake-up.
bool WorkerWakesBy(uint64_t dueTime);
// True while WorkerThread waits on its event (it may have been woken).
bool WorkerAsleep();
// True when WorkerThread sleeps with nothing to do: no ready task, no
// queued completion and no timer due now.
bool WorkerIdle();
// One pass of the worker's work without the thread (tests and benchmarks
// that run the runtime on their own thread): ready tasks, then completions.
// Returns true when anything ran.
bool RunReadyTasks();
// The worker's loop run on the caller's thread, for a driver without its
// worker thread: passes of ready tasks and completions, and the expiries of
// the timers due by now, until a pass finds nothing to run. False when
// `maxPasses` passes still found work (a run that keeps making work, such as
// a hostile script, must end all the same).
bool RunWorkerInline(uint32_t maxPasses = UINT32_MAX);

// Set-up and tear-down of the runtime's tasks and queues, in the order the
// driver's start-up calls them (after StartWorker) and the reverse order at
// unload (before StopWorker). The unload side holds the tasks for good so
// that no callback runs while the runtime is torn down.
void InitDeferredFreeTask();
void InitDriverTask();
void InitEventQueue();
void InitEventCall();
void CancelEventCall();
void ClearEventQueue();
void HoldDeferredFreeTask();

// Releases the driver task for `ms` milliseconds of busy waiting. Only while
// the caller holds the driver task.
void Delay(uint32_t ms);

// ---------------------------------------------------------------------------
// DeferredEvent: a counted event whose callback runs as a deferred call on
// the driver task. Queuing takes a reference, running drops it: an event
// nobody else holds is freed after its callback.
class DeferredEvent : public RefObject {
 public:
  using Callback = void (*)(void* context, DeferredEvent* event);

  explicit DeferredEvent(uint16_t value = 0) : RefObject("DeferredEvent"), value(value) { link_.event = this; }

  uint16_t value;  // for the callback's use

 private:
  friend void PostEvent(Callback, void*, DeferredEvent*);
  friend void RunEvents();
  friend void ClearEventQueue();
  struct Link : CircularList {
    DeferredEvent* event;
  };
  Link link_;
  Callback callback_ = nullptr;
  void* context_ = nullptr;
};

// An event that is still queued is not queued twice: the new callback and
// context replace the old ones and it runs once.
void PostEvent(DeferredEvent::Callback callback, void* context, DeferredEvent* event);
void RunEvents();
// While held, queued events wait; the last release runs them. Nestable.
void HoldEvents();
void ReleaseEvents();

// ---------------------------------------------------------------------------
// Board interrupts over the simulated bus. A board prepares its interrupt
// from the resource it was given (which raises DriverLock's level to the
// interrupt's), then connects it; the bus raises the interrupt by vector.
struct InterruptResource {
  uint16_t flags;            // bit 0: latched (edge), else level-sensitive
  uint8_t shareDisposition;  // kShareShared: the vector may be shared
  uint32_t level;            // IRQL in the low byte
  uint32_t vector;
  uint64_t affinity;
};
constexpr uint16_t kInterruptLatched = 1;
constexpr uint8_t kShareShared = 3;

using InterruptCallback = bool (*)(void* context);

// The system's side of a connected interrupt.
struct InterruptObject {
  CircularList link;  // in the bus's list of connected interrupts
  struct InterruptDescriptor* descriptor = nullptr;
};

struct InterruptDescriptor {
  uint32_t vector = 0;
  platform::KIRQL level = 0;
  uint64_t affinity = 0;
  InterruptObject interrupt;
  uint32_t latched = 0;
  uint32_t shared = 0;
  InterruptCallback callback = nullptr;
  void* context = nullptr;
  uint32_t connected = 0;
};

int PrepareInterrupt(InterruptDescriptor* descriptor, const InterruptResource* translated,
                     InterruptCallback callback, void* context);
// At passive level, never under DriverLock. Fails when the vector is taken
// by an interrupt that does not share it.
bool ConnectInterrupt(InterruptDescriptor* descriptor);
// At passive level; when it returns, the service routine no longer runs.
void DisconnectInterrupt(InterruptDescriptor* descriptor);
// The service routine given to the system.
bool InterruptTrampoline(InterruptObject* interrupt, void* serviceContext);

// The bus simulation's interrupt line: runs the service routines connected
// to `vector` (in connect order, until one claims the interrupt), each at
// its interrupt's level. The caller holds nothing and runs below that
// level, else the interrupt is masked and not delivered. True when claimed.
bool RaiseInterrupt(uint32_t vector);

}  // namespace morvane
