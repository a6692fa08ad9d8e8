#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/debug.h"
#include "platform/irql.h"

namespace platform {
namespace {

class HostThread : public SystemThread {
 public:
  ~HostThread() override { Join(); }

  bool Start(std::function<void()> body, std::string name) {
    try {
      thread_ = std::thread([body = std::move(body), name = std::move(name)] {
        SetCurrentThreadName(name);
        body();
      });
    } catch (const std::system_error& e) {
      DbgPrint("SystemThread::Create: no thread: %s\n", e.what());
      return false;
    }
    return true;
  }

  void Join() override {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot wait for its own end; it ends on its own.
      thread_.detach();
      return;
    }
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Kernel priorities to nice values: the real-time range 16-31 of the kernel
// becomes nice -10 to -20, the variable range around the normal priority 8
// the nice values on either side of 0.
int NiceForKernelPriority(int priority) {
  if (priority >= 16) return -10 - (std::min(priority, 31) - 16) * 10 / 15;
  return std::clamp(8 - priority, -9, 19);
}

// The system work thread and its queue. Created on first use and never
// destroyed, so that it outlives every static object that might queue work;
// an exit handler stops the thread before the process tears down.
class WorkQueue {
 public:
  static WorkQueue& Instance() {
    static WorkQueue* queue = new WorkQueue;
    return *queue;
  }

  void Queue(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (exiting_) {
      DbgPrint("QueueWorkItem: the process is exiting; the work item is dropped\n");
      return;
    }
    if (!started_ && !StartLocked()) {
      // Without a work thread the item runs here rather than never.
      lock.unlock();
      RunItem(work);
      return;
    }
    items_.push_back(std::move(work));
    ++queued_;
    wake_.notify_one();
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_ && std::this_thread::get_id() == thread_.get_id()) {
      DbgPrint("FlushWorkItems: called from a work item, which cannot wait for itself\n");
      return;
    }
    const uint64_t target = queued_;
    done_.wait(lock, [&] { return finished_ >= target || exiting_; });
  }

 private:
  bool StartLocked() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      DbgPrint("QueueWorkItem: no work thread: %s\n", e.what());
      return false;
    }
    started_ = true;
    std::atexit([] { Instance().Stop(); });
    return true;
  }

  void Run() {
    SetCurrentThreadName("morvane-work");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return exiting_ || !items_.empty(); });
      if (exiting_) break;
      std::function<void()> work = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      RunItem(work);
      work = nullptr;  // the item's captures die outside the lock too
      lock.lock();
      ++finished_;
      done_.notify_all();
    }
  }

  static void RunItem(const std::function<void()>& work) {
    try {
      if (work) work();
    } catch (const std::exception& e) {
      DbgPrint("work item ended with an exception: %s\n", e.what());
      DbgBreakPoint();
    } catch (...) {
      DbgPrint("work item ended with an exception\n");
      DbgBreakPoint();
    }
    // Every item starts at passive level, whatever the one before did.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      DbgPrint("work item returned at level %u\n", KeGetCurrentIrql());
      KeLowerIrql(PASSIVE_LEVEL);
    }
  }

  void Stop() {
    size_t dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exiting_ = true;
      dropped = items_.size();
      items_.clear();
      wake_.notify_all();
      done_.notify_all();
    }
    if (dropped) DbgPrint("process exit: %zu queued work item(s) dropped\n", dropped);
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();  // exit() called from a work item
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> items_;
  uint64_t queued_ = 0;
  uint64_t finished_ = 0;
  bool started_ = false;
  bool exiting_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SystemThread> SystemThread::Create(std::function<void()> body, std::string name) {
  if (!body) return nullptr;
  auto thread = std::make_unique<HostThread>();
  if (!thread->Start(std::move(body), std::move(name))) return nullptr;
  return thread;
}

void SetCurrentThreadName(const std::string& name) {
  // The kernel keeps 15 bytes and the terminating zero.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void SetCurrentThreadPriority(int kernelPriority) {
  const int nice = NiceForKernelPriority(kernelPriority);
  // On Linux the nice value of PRIO_PROCESS with a thread id is per thread.
  if (setpriority(PRIO_PROCESS, id_t(gettid()), nice) == 0) return;
  const int error = errno;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    DbgPrint("SetCurrentThreadPriority: priority %d (nice %d) refused: %s; the thread keeps its priority\n",
             kernelPriority, nice, std::strerror(error));
  }
}

void KDpc::Initialize(Routine routine, void* context) {
  routine_ = routine;
  context_ = context;
  state_.store(kIdle);
}

bool KDpc::Queue() {
  if (!routine_) {
    DbgPrint("KDpc::Queue: DPC %p has no routine\n", static_cast<void*>(this));
    return false;
  }
  uint8_t state = state_.load();
  for (;;) {
    if (state == kRunningAndQueued) return false;
    const uint8_t next = state == kIdle ? kRunning : kRunningAndQueued;
    if (state_.compare_exchange_weak(state, next)) break;
  }
  // Whoever found it idle runs it, once more for every re-queue seen.
  if (state == kIdle) RunRoutine();
  return true;
}

void KDpc::RunRoutine() {
  const KIRQL old = KeGetCurrentIrql();
  if (old < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL);
  for (;;) {
    routine_(this, context_);
    uint8_t state = kRunning;
    if (state_.compare_exchange_strong(state, kIdle)) break;
    state_.store(kRunning);  // it was queued again meanwhile
  }
  if (old < DISPATCH_LEVEL) KeLowerIrql(old);
}

void QueueWorkItem(std::function<void()> work) { WorkQueue::Instance().Queue(std::move(work)); }

void FlushWorkItems() { WorkQueue::Instance().Flush(); }

}  // namespace platform
