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

// The calling thread's current level (starts at PASSIVE_LEVEL).
KIRQL KeGetCurrentIrql();
// Sets the thread's level and returns the previous one. Raising to a lower
// level or lowering to a higher one is a programming error and is logged.
KIRQL KeRaiseIrql(KIRQL newIrql);
void KeLowerIrql(KIRQL newIrql);

}  // namespace platform
