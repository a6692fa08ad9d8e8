// The kernel debugger's stand-ins: DbgPrint goes to stderr (or to a sink a
// test installs); DbgBreakPoint stops only under a debugger, or calls the
// handler a test installed, and otherwise only logs.
#pragma once
#include <cstdint>
#include <functional>

namespace platform {

void DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DbgPrintText(const char* text);
void SetDbgPrintSink(std::function<void(const char* line)> sink);  // empty: stderr

void DbgBreakPoint();
void SetBreakHandler(std::function<void()> handler);  // empty: default
uint64_t BreakCount();  // breaks taken so far in this process

// PsGetVersion: a Windows-style version number (6.x or later), so that code
// that chooses behaviour by OS version takes the modern path.
void PsGetVersion(uint32_t* major, uint32_t* minor);

}  // namespace platform
