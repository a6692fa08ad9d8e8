/*
 * Runs deferred callbacks from one list ordered by the time left. Add inserts an entry and calls
 * RunDueCallbacks, which runs what is due and starts a one-shot timer for the first entry that is
 * not; the timer's Notify leads back there. queueMutex guards the list, timerMutex the timer.
 */
#include "pemtra/cfb_module.h"

#include <mutex>

#include <wx/timer.h>
#include <wx/utils.h>

namespace pemtra {

namespace {

struct Entry {
  Entry* next;  // reinterpret_cast<Entry*>(-1) once run
  uint32_t due;
  DeferredCallback callback;
  uintptr_t value;
};

Entry* const kDone = reinterpret_cast<Entry*>(~uintptr_t(0));
// Times are 32-bit and wrap, so due - now is taken unsigned, and a distance from here up counts as
// passed. Due 0x10 at 0xFFFFFFF0 is 0x20 ms ahead; one millisecond late gives 0xFFFFFFFF.
constexpr uint32_t kHorizonMs = 0x1000000;

class RunnerTimer : public wxTimer {
 public:
  void Notify() override { wxCFBModule::RunDueCallbacks(); }
};

std::mutex queueMutex;
std::recursive_mutex timerMutex;
Entry* queueHead = nullptr;
RunnerTimer* timer = nullptr;
int users = 0;
std::function<uint32_t()> clockNow;
std::function<void(uint32_t)> clockStart;

uint32_t NowMs() { return clockNow ? clockNow() : uint32_t(wxGetLocalTimeMillis().GetValue()); }

void StartTimer(uint32_t ms) {
  if (clockStart) {
    clockStart(ms);
    return;
  }
  std::lock_guard lock(timerMutex);
  if (timer == nullptr) timer = new RunnerTimer;
  timer->StartOnce(int(ms));
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(wxCFBModule, wxModule);

bool wxCFBModule::OnInit() {
  ++users;
  return true;
}

void wxCFBModule::OnExit() {
  if (--users != 0) return;
  std::unique_lock lock(timerMutex);
  if (timer != nullptr) {
    RunnerTimer* t = timer;
    timer = nullptr;
    lock.unlock();
    delete t;
    lock.lock();
  }
}

int wxCFBModule::UserCount() { return users; }

void wxCFBModule::SetClockForTesting(std::function<uint32_t()> now, std::function<void(uint32_t)> startTimer) {
  clockNow = std::move(now);
  clockStart = std::move(startTimer);
}

void wxCFBModule::Add(uint32_t dueMs, DeferredCallback callback, uintptr_t value) {
  {
    std::lock_guard lock(queueMutex);
    Entry** at = &queueHead;
    // Ordered by the time still to wait, so the head is due first; an entry
    // that counts as passed waits for nothing.
    uint32_t now = NowMs();
    // Entries with an equal wait are stepped over below, so ties run in the order they were added.
    auto wait = [now](uint32_t due) {
      uint32_t ahead = due - now;
      return ahead >= kHorizonMs ? 0u : ahead;
    };
    while (*at != nullptr && wait((*at)->due) <= wait(dueMs)) at = &(*at)->next;
    *at = new Entry{*at, dueMs, callback, value};
  }
  RunDueCallbacks();
}

void wxCFBModule::RunDueCallbacks() {
  std::unique_lock lock(queueMutex);
  while (queueHead != nullptr) {
    uint32_t now = NowMs();
    uint32_t ahead = queueHead->due - now;
    if (ahead != 0 && ahead < kHorizonMs) {
      StartTimer(ahead);
      return;
    }
    Entry* e = queueHead;
    queueHead = e->next;
    e->next = kDone;
    // Released for the callback, which may call Add and lock queueMutex again; the loop then reads
    // the head afresh.
    lock.unlock();
    e->callback(e->value);
    delete e;
    lock.lock();
  }
}

}  // namespace pemtra
