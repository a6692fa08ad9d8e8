// A toolkit module that owns a queue of deferred callbacks and the one-shot
// timer that runs them when they are due. The toolkit creates the module at
// start-up and shuts it down at the end.
#pragma once
#include <cstdint>
#include <functional>

#include <wx/module.h>

namespace pemtra {

using DeferredCallback = void (*)(uintptr_t value);

class wxCFBModule : public wxModule {
 public:
  bool OnInit() override;
  void OnExit() override;

  // Queues `callback(value)` to run at `dueMs` (the millisecond clock) and
  // runs what is due.
  static void Add(uint32_t dueMs, DeferredCallback callback, uintptr_t value);
  // Runs every entry that is due and starts the timer for the first one
  // that is not. A due time 0x1000000 ms or more ahead counts as passed.
  static void RunDueCallbacks();

  // The millisecond clock and the timer's start, replaceable by tests.
  static void SetClockForTesting(std::function<uint32_t()> now, std::function<void(uint32_t)> startTimer);
  static int UserCount();

 private:
  wxDECLARE_DYNAMIC_CLASS(wxCFBModule);
};

}  // namespace pemtra
