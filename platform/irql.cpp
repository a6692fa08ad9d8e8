#include "platform/irql.h"

#include "platform/debug.h"

namespace platform {
namespace detail {

constinit thread_local KIRQL t_irql = PASSIVE_LEVEL;

void ReportWrongRaise(KIRQL newIrql, KIRQL old) {
  DbgPrint("KeRaiseIrql: %u is below the current level %u\n", newIrql, old);
}

void ReportWrongLower(KIRQL newIrql, KIRQL old) {
  DbgPrint("KeLowerIrql: %u is above the current level %u\n", newIrql, old);
}

}  // namespace detail
}  // namespace platform
