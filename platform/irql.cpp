/*
 * Holds the per-thread level and the slow paths of KeRaiseIrql and KeLowerIrql, which log a change
 * in the wrong direction and still carry it out.
 */
#include "platform/irql.h"

#include "platform/debug.h"

namespace platform {
namespace detail {

constinit thread_local ThreadLocals t_thread;

KIRQL RaiseBelowCurrent(KIRQL newIrql) {
  const KIRQL old = t_thread.irql;
  DbgPrint("KeRaiseIrql: %u is below the current level %u\n", newIrql, old);
  t_thread.irql = newIrql;
  return old;
}

void LowerAboveCurrent(KIRQL newIrql) {
  DbgPrint("KeLowerIrql: %u is above the current level %u\n", newIrql, t_thread.irql);
  t_thread.irql = newIrql;
}

}  // namespace detail
}  // namespace platform
