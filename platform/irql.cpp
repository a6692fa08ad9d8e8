#include "platform/irql.h"

#include "platform/debug.h"

namespace platform {
namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() { return t_irql; }

KIRQL KeRaiseIrql(KIRQL newIrql) {
  const KIRQL old = t_irql;
  if (newIrql < old) DbgPrint("KeRaiseIrql: %u is below the current level %u\n", newIrql, old);
  t_irql = newIrql;
  return old;
}

void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > t_irql) DbgPrint("KeLowerIrql: %u is above the current level %u\n", newIrql, t_irql);
  t_irql = newIrql;
}

}  // namespace platform
