/*
 * Sends debug text to stderr or an installed sink, and turns break requests into a handler call, a
 * trap or a log line. Formatted output funnels through DbgPrintText, which the break path also
 * uses when nobody can take the break. Both hooks share one mutex, held only to copy or replace
 * them, so a hook may itself print, break or install another.
 */
#include "platform/debug.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {
namespace {

// The sink and the break handler. Never destroyed, so that DbgPrint keeps
// working for static destructors during process exit.
struct DebugHooks {
  std::mutex mutex;
  std::function<void(const char*)> sink;
  std::function<void()> breakHandler;
};

DebugHooks& Hooks() {
  static DebugHooks* hooks = new DebugHooks;
  return *hooks;
}

// Relaxed order suffices: this is a bare tally that publishes no other data.
std::atomic<uint64_t> g_breaks{0};

// Longest text DbgPrint formats; longer output is cut.
constexpr size_t kMaxPrint = 64 * 1024;

bool UnderDebugger() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  bool traced = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      traced = std::atoi(line + 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return traced;
}

}  // namespace

void DbgPrintText(const char* text) {
  if (!text) text = "(null)";
  std::function<void(const char*)> sink;
  {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    // Copying keeps the callable alive if another thread replaces it meanwhile; the old sink may
    // therefore still run after SetDbgPrintSink returns.
    sink = Hooks().sink;
  }
  // The sink runs without the lock, so it may log itself.
  if (sink) {
    sink(text);
    return;
  }
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line, so that lines of different threads never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void DbgPrint(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    DbgPrintText(format);
    return;
  }
  // The length excludes the terminator: 511 characters fit here, 512 take the second pass.
  if (size_t(length) < sizeof small) {
    va_end(again);
    DbgPrintText(small);
    return;
  }
  // One extra byte holds the terminator; 70000 characters are cut to 65536.
  std::string text(std::min(size_t(length), kMaxPrint) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  DbgPrintText(text.c_str());
}

void SetDbgPrintSink(std::function<void(const char*)> sink) {
  std::lock_guard<std::mutex> lock(Hooks().mutex);
  Hooks().sink = std::move(sink);
}

void DbgBreakPoint() {
  // Counted before dispatch, so a handler reading BreakCount sees its own break included.
  g_breaks.fetch_add(1, std::memory_order_relaxed);
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    handler = Hooks().breakHandler;
  }
  if (handler) {
    handler();
    return;
  }
  // Untraced, SIGTRAP's default action would end the process.
  if (UnderDebugger()) {
    std::raise(SIGTRAP);
    return;
  }
  DbgPrint("DbgBreakPoint from %p (no debugger attached; continuing)\n", __builtin_return_address(0));
}

void SetBreakHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(Hooks().mutex);
  Hooks().breakHandler = std::move(handler);
}

uint64_t BreakCount() { return g_breaks.load(std::memory_order_relaxed); }

void PsGetVersion(uint32_t* major, uint32_t* minor) {
  if (major) *major = 6;
  if (minor) *minor = 3;
}

}  // namespace platform
