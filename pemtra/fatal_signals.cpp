#include "pemtra/fatal_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iterator>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

namespace pemtra {

namespace {

// What the handler needs, set before it is installed and never changed
// while it may run.
struct Route {
  struct sigaction previous[std::size(kFatalSignals)] = {};
  std::atomic<int> requestFd{-1};  // lock-free: read inside the handler
  unsigned boundSeconds = kFatalReportSeconds;
};
Route g_route;

int SignalIndex(int signal) {
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == signal) return int(i);
  }
  return -1;
}

// `signal` ends the program when it comes, in this thread too.
// Async-signal-safe: sigaction and pthread_sigmask only.
void LetEnd(int signal) {
  struct sigaction end = {};
  end.sa_handler = SIG_DFL;
  sigemptyset(&end.sa_mask);
  sigaction(signal, &end, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

void ArmBound() {
  LetEnd(SIGALRM);
  alarm(g_route.boundSeconds);
}

// Only a process sends with a code of zero or below (kill, tgkill,
// sigqueue); the kernel's own codes for a fault are positive.
bool SentByAProcess(const siginfo_t* info) { return info != nullptr && info->si_code <= 0; }

void CallPrevious(int index, int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_route.previous[index];
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // Nobody reports: end as the signal would have ended the program.
  sigaction(signal, &previous, nullptr);
  raise(signal);
}

extern "C" void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  const int index = SignalIndex(signal);
  if (index < 0) return;
  ArmBound();
  const int requestFd = g_route.requestFd.load();
  if (SentByAProcess(info) && requestFd >= 0) {
    const uint8_t request = uint8_t(signal);
    if (write(requestFd, &request, 1) == 1) return;
  }
  CallPrevious(index, signal, info, context);
}

void EndBy(int signal) {
  LetEnd(signal);
  raise(signal);
  _exit(128 + signal);
}

// The console application's view: pemtra links no window toolkit.
void ReportThroughTheApplication() {
  if (wxAppConsole* app = wxAppConsole::GetInstance()) app->OnFatalException();
}

// Watches the pipe's read end in every event loop of the program.
class FatalRequestHandler : public wxEventLoopSourceHandler {
 public:
  explicit FatalRequestHandler(int fd) : fd_(fd) {}
  void OnReadWaiting() override {
    if (const int signal = TakeFatalRequest(fd_, &ReportThroughTheApplication)) EndBy(signal);
  }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override {}

 private:
  int fd_;
};

}  // namespace

void RouteFatalSignals(int requestFd, unsigned boundSeconds) {
  // A second route would keep the first as the handler to call: a loop.
  static bool routed = false;
  if (routed) return;
  routed = true;
  g_route.requestFd = requestFd;
  g_route.boundSeconds = boundSeconds;
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction route = {};
    route.sa_sigaction = &OnFatalSignal;
    route.sa_flags = SA_SIGINFO;
    sigemptyset(&route.sa_mask);
    sigaction(kFatalSignals[i], &route, &g_route.previous[i]);
  }
}

int TakeFatalRequest(int fd, void (*report)()) {
  uint8_t request = 0;
  if (read(fd, &request, 1) != 1 || SignalIndex(request) < 0) return 0;
  report();
  return request;
}

namespace {

// The loop's watch on the pipe, from RouteSentFatalSignalsThroughTheLoop to
// StopRoutingThroughTheLoop.
struct LoopWatch {
  FatalRequestHandler* handler = nullptr;
  wxEventLoopSource* source = nullptr;
  int fds[2] = {-1, -1};
};
LoopWatch g_watch;

void CloseWatch() {
  delete g_watch.source;  // ends the loop's watch
  delete g_watch.handler;
  for (int& fd : g_watch.fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  g_watch = {};
}

}  // namespace

bool RouteSentFatalSignalsThroughTheLoop() {
  if (pipe2(g_watch.fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_watch = {};
    RouteFatalSignals(-1);
    return false;
  }
  g_watch.handler = new FatalRequestHandler(g_watch.fds[0]);
  g_watch.source = wxEventLoopBase::AddSourceForFD(g_watch.fds[0], g_watch.handler, wxEVENT_SOURCE_INPUT);
  if (!g_watch.source) {
    CloseWatch();
    RouteFatalSignals(-1);
    return false;
  }
  RouteFatalSignals(g_watch.fds[1]);
  return true;
}

void StopRoutingThroughTheLoop() {
  // From here on a sent signal is reported in place, as with no loop.
  g_route.requestFd.store(-1);
  CloseWatch();
}

}  // namespace pemtra
