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
// What a thread's number (CurrentThreadNumber, spinlock.h) reads before its
// first use. Not kNoThread: an owner word compared with the raw number then
// never takes a thread that has no number yet for the owner of a free lock,
// so DriverLock's re-entry test needs no second compare. No thread is given
// this number either.
constexpr uint32_t kUnnumbered = 0xFFFFFFFEu;

// The thread's level, and its number beside it: DriverLock reads both on
// every outermost acquisition, and one thread-local object costs one
// address for the two. Constant-initialised, so reading it needs no call
// and no initialisation check.
struct ThreadLocals {
  uint32_t number = kUnnumbered;
  KIRQL irql = PASSIVE_LEVEL;
};
// Where the driver is linked statically into its programs, the build defines
// MORVANE_LOCAL_EXEC_TLS for the driver's own files: the object then sits in
// the program's own TLS block at an offset the linker fixes, and the
// local-exec model reads it with one %fs-relative access instead of first
// loading that offset. Only this object takes the model (the C++ library's
// thread-locals live in a shared library), and code outside the driver may
// read it the default way. A driver linked as a shared library cannot be
// linked with it and keeps the default.
#ifdef MORVANE_LOCAL_EXEC_TLS
extern constinit thread_local ThreadLocals t_thread [[gnu::tls_model("local-exec")]];
#else
extern constinit thread_local ThreadLocals t_thread;
#endif
// The misuse paths, out of line and cold: each logs and then does what the
// call asked, so that the inline paths below end in them instead of going
// on after a call (callers keep nothing in registers across it).
[[gnu::cold, gnu::noinline]] KIRQL RaiseBelowCurrent(KIRQL newIrql);
[[gnu::cold, gnu::noinline]] void LowerAboveCurrent(KIRQL newIrql);
}  // namespace detail

// The calling thread's current level (starts at PASSIVE_LEVEL).
inline KIRQL KeGetCurrentIrql() { return detail::t_thread.irql; }
// Sets the thread's level and returns the previous one. Raising to a lower
// level or lowering to a higher one is a programming error and is logged.
inline KIRQL KeRaiseIrql(KIRQL newIrql) {
  const KIRQL old = detail::t_thread.irql;
  if (newIrql < old) [[unlikely]]
    return detail::RaiseBelowCurrent(newIrql);
  detail::t_thread.irql = newIrql;
  return old;
}
inline void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > detail::t_thread.irql) [[unlikely]]
    return detail::LowerAboveCurrent(newIrql);
  detail::t_thread.irql = newIrql;
}

}  // namespace platform
