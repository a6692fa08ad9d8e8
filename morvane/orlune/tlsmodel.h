// Forced into every file of the driver and its platform layer where the
// driver is linked statically into its programs (see the top CMakeLists):
// the thread's number and level, which DriverLock reads on each of its
// acquisitions, are then read in the local-exec model, one %fs-relative
// access, instead of first loading their offset into a register. Declared
// again here, before any use, so that only this object takes the model: the
// C++ library's own thread-locals live in a shared library.
#pragma once
#include "platform/irql.h"

namespace platform::detail {
extern constinit thread_local ThreadLocals t_thread [[gnu::tls_model("local-exec")]];
}  // namespace platform::detail
