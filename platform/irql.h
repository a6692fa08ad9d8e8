// Interrupt levels. On Linux there are no processor interrupt levels; each
// thread carries its own level so that code written for raised levels keeps
// its checks ("only at passive level", "frees above dispatch level are
// deferred") and its lock-ordering rules.
#pragma once
#include <cstdint>

namespace platform {

using KIRQL = uint8_t;

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 31;

namespace detail {
// Constant-initialised, so the driver lock reads and sets it without a
// call or an initialisation check.
extern constinit thread_local KIRQL t_irql;
void ReportWrongRaise(KIRQL newIrql, KIRQL old);
void ReportWrongLower(KIRQL newIrql, KIRQL old);
}  // namespace detail

// The calling thread's current level (starts at PASSIVE_LEVEL).
inline KIRQL KeGetCurrentIrql() { return detail::t_irql; }
// Sets the thread's level and returns the previous one. Raising to a lower
// level or lowering to a higher one is a programming error and is logged.
inline KIRQL KeRaiseIrql(KIRQL newIrql) {
  const KIRQL old = detail::t_irql;
  if (newIrql < old) [[unlikely]]
    detail::ReportWrongRaise(newIrql, old);
  detail::t_irql = newIrql;
  return old;
}
inline void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > detail::t_irql) [[unlikely]]
    detail::ReportWrongLower(newIrql, detail::t_irql);
  detail::t_irql = newIrql;
}

}  // namespace platform
