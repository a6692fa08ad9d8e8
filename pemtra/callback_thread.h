// A toolkit thread that runs one plain callback once.
#pragma once
#include <cstdint>

#include <wx/thread.h>

namespace pemtra {

using ThreadCallback = uint32_t (*)(uintptr_t user, uint32_t value);

class CallbackThread : public wxThread {
 public:
  // detached false: joinable (the owner waits for it with Wait() and deletes
  // it). Created, given `priority` (0-100) and started at once.
  CallbackThread(ThreadCallback callback, uintptr_t user, uint32_t value, bool detached, unsigned priority);

 protected:
  ExitCode Entry() override;

 private:
  ThreadCallback callback_;
  uintptr_t user_;
  uint32_t value_;
};

}  // namespace pemtra
