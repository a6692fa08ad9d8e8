// System threads, the deferred procedure call and work items.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// A thread of the host that plays the part of a kernel system thread.
class SystemThread {
 public:
  // Starts `body` on a new thread (PsCreateSystemThread). Null on failure.
  static std::unique_ptr<SystemThread> Create(std::function<void()> body, std::string name);
  virtual ~SystemThread() = default;
  // Waits until the thread has ended (waiting on the thread object). Joining
  // again, or from the thread itself, returns at once. Destroying the object
  // joins the thread.
  virtual void Join() = 0;
};

// Names the calling thread for ps, top and debuggers (cut to 15 bytes).
void SetCurrentThreadName(const std::string& name);

// KeSetPriorityThread for the calling thread: kernel priorities 16-31 map to
// a raised scheduling priority where the OS allows it; when it does not, the
// thread keeps its priority and the first refusal is logged once.
void SetCurrentThreadPriority(int kernelPriority);

// A deferred procedure call. Queuing runs the routine at DISPATCH_LEVEL in the
// queuing thread right away (the driver's DPC routines only set an event);
// a DPC queued again while its routine runs (from inside it, or by another
// thread) runs once more afterwards in the thread that is running it, however
// often it was queued meanwhile. Queue returns false when the DPC was
// already queued to run again. A caller above DISPATCH_LEVEL runs the routine
// at its own level.
class KDpc {
 public:
  using Routine = void (*)(KDpc* dpc, void* context);
  void Initialize(Routine routine, void* context);
  bool Queue();

 private:
  enum State : uint8_t { kIdle, kRunning, kRunningAndQueued };
  void RunRoutine();

  Routine routine_ = nullptr;
  void* context_ = nullptr;
  std::atomic<uint8_t> state_{kIdle};
};

// Work items run one at a time, in queue order, on the host's system work
// thread at PASSIVE_LEVEL. The thread starts with the first item; at process
// exit it finishes the item in hand and the items still queued are dropped
// (a clean shutdown flushes first).
void QueueWorkItem(std::function<void()> work);
// Waits until every work item queued so far has run (tests, shutdown). From
// inside a work item it cannot wait for itself: it logs and returns.
void FlushWorkItems();

}  // namespace platform
