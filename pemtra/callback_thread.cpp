/*
 * Starts the thread from its own constructor, so the fields that Entry reads must be set in the
 * initializer list, before Run.
 */
#include "pemtra/callback_thread.h"

namespace pemtra {

CallbackThread::CallbackThread(ThreadCallback callback, uintptr_t user, uint32_t value, bool detached,
                               unsigned priority)
    : wxThread(detached ? wxTHREAD_DETACHED : wxTHREAD_JOINABLE), callback_(callback), user_(user), value_(value) {
  Create();
  SetPriority(priority);
  Run();
}

wxThread::ExitCode CallbackThread::Entry() {
  callback_(user_, value_);
  return nullptr;
}

}  // namespace pemtra
