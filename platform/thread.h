// System threads, the deferred procedure call and work items.
#pragma once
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
  // Waits until the thread has ended (waiting on the thread object).
  virtual void Join() = 0;
};

// KeSetPriorityThread for the calling thread: kernel priorities 16-31 map to
// a raised scheduling priority where the OS allows it; when it does not, the
// thread keeps its priority and the first refusal is logged once.
void SetCurrentThreadPriority(int kernelPriority);

// A deferred procedure call. Queuing runs the routine at DISPATCH_LEVEL in the
// queuing thread right away (the driver's DPC routines only set an event);
// a DPC queued again from inside its own routine runs once more afterwards.
class KDpc {
 public:
  using Routine = void (*)(KDpc* dpc, void* context);
  void Initialize(Routine routine, void* context);
  bool Queue();

 private:
  Routine routine_ = nullptr;
  void* context_ = nullptr;
  bool running_ = false;
  bool requeued_ = false;
};

// Work items run one at a time, in queue order, on the host's system work
// thread at PASSIVE_LEVEL.
void QueueWorkItem(std::function<void()> work);
// Waits until every work item queued so far has run (tests, shutdown).
void FlushWorkItems();

}  // namespace platform
