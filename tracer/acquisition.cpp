/*
 * Moves trace data from the source to the store through blocks that circulate between two threads.
 * The acquisition thread takes a block from free_, or allocates one, fills it and appends it to
 * queue_. DrainBlocks takes it from there, stores it and returns it to free_. Blocks are therefore
 * reused during a period and deleted only when it ends.
 */
#include "tracer/acquisition.h"

#include <memory>

#include "pemtra/callback_thread.h"
#include "tracer/capturestore.h"
#include "tracer/tracedevice.h"

namespace tracer {

TraceAcquisition::TraceAcquisition(TraceSource& source, CaptureStore& store, std::function<void()> wake,
                                   std::function<void()> refresh)
    : source_(source), store_(store), wake_(std::move(wake)), refresh_(std::move(refresh)) {}

TraceAcquisition::~TraceAcquisition() {
  if (Running()) StopTracing();
  FreeBlocks();
}

bool TraceAcquisition::Running() {
  wxMutexLocker hold(mutex_);
  return running_ != 0;
}

void TraceAcquisition::StartTracing() {
  {
    wxMutexLocker hold(mutex_);
    if (thread_) return;
    // Set before the thread exists, because the loop ends at its first empty read once the flag is
    // 0.
    running_ = 1;
    thread_ = new pemtra::CallbackThread(&TraceAcquisition::ThreadEntry, reinterpret_cast<uintptr_t>(this), 0,
                                         false, kThreadPriority);
  }
  source_.EnableTrace(true);
}

void TraceAcquisition::StopTracing() {
  // Tracing goes off first so that the ring stops filling and the thread can reach the empty read
  // that ends it.
  source_.EnableTrace(false);
  pemtra::CallbackThread* thread;
  {
    wxMutexLocker hold(mutex_);
    running_ = 0;
    condition_.Signal();
    thread = thread_;
    thread_ = nullptr;
  }
  if (thread) {
    // Waits with the mutex released, since the loop needs it to queue its last blocks and to see
    // the flag.
    thread->Wait();
    delete thread;
  }
  // With the thread gone nothing more is queued, so this empties queue_ and leaves all blocks in
  // free_ for deletion.
  DrainBlocks();
  FreeBlocks();
}

void TraceAcquisition::DrainBlocks() {
  for (;;) {
    TraceBlock* block;
    {
      wxMutexLocker hold(mutex_);
      if (queue_.empty()) return;
      block = queue_.front();
      queue_.pop_front();
    }
    store_.Append(block->data, block->length);
    // Runs without the mutex, so the callback may call Running.
    if (refresh_) refresh_();
    wxMutexLocker hold(mutex_);
    free_.push_back(block);
  }
}

void TraceAcquisition::FreeBlocks() {
  wxMutexLocker hold(mutex_);
  for (TraceBlock* block : free_) delete block;
  free_.clear();
}

uint32_t TraceAcquisition::ThreadEntry(uintptr_t user, uint32_t) {
  reinterpret_cast<TraceAcquisition*>(user)->AcquisitionLoop();
  return 0;
}

void TraceAcquisition::AcquisitionLoop() {
  std::unique_ptr<TraceBlock> block;
  for (;;) {
    if (!block) {
      wxMutexLocker hold(mutex_);
      if (!free_.empty()) {
        block.reset(free_.front());
        free_.pop_front();
      }
    }
    if (!block) block = std::make_unique<TraceBlock>();
    block->length = source_.ReadTrace(block->data, kBlockSize);
    if (block->length > kBlockSize) block->length = kBlockSize;
    // An empty read keeps the block for the next round. The flag is tested only here, so a stop
    // never leaves queued-up ring data unread.
    if (block->length == 0) {
      wxMutexLocker hold(mutex_);
      if (running_ == 0) return;
      // The wait gives the mutex up; a stop signals it, so no wake-up is
      // lost between the flag test and the wait.
      condition_.WaitTimeout(idleWaitMs_);
      continue;
    }
    {
      wxMutexLocker hold(mutex_);
      queue_.push_back(block.release());
    }
    // Called on the acquisition thread, so the callback must be fit for use outside the GUI
    // thread.
    if (wake_) wake_();
  }
}

}  // namespace tracer
