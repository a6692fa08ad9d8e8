#include "platform/debug.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex g_mutex;
std::function<void(const char*)> g_sink;
std::function<void()> g_breakHandler;
std::atomic<uint64_t> g_breaks{0};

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
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) {
    g_sink(text);
    return;
  }
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
}

void DbgPrint(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DbgPrintText(text);
}

void SetDbgPrintSink(std::function<void(const char*)> sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

void DbgBreakPoint() {
  g_breaks.fetch_add(1, std::memory_order_relaxed);
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    handler = g_breakHandler;
  }
  if (handler) {
    handler();
    return;
  }
  if (UnderDebugger()) {
    std::raise(SIGTRAP);
    return;
  }
  DbgPrintText("DbgBreakPoint (no debugger attached; continuing)");
}

void SetBreakHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_breakHandler = std::move(handler);
}

uint64_t BreakCount() { return g_breaks.load(std::memory_order_relaxed); }

void PsGetVersion(uint32_t* major, uint32_t* minor) {
  if (major) *major = 6;
  if (minor) *minor = 3;
}

}  // namespace platform
