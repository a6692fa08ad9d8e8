#include "pemtra/fatal_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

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
  int requestFd = -1;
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
  if (SentByAProcess(info) && g_route.requestFd >= 0) {
    const uint8_t request = uint8_t(signal);
    if (write(g_route.requestFd, &request, 1) == 1) return;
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

bool RouteSentFatalSignalsThroughTheLoop() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    RouteFatalSignals(-1);
    return false;
  }
  // The handler and the source live as long as the program.
  auto* handler = new FatalRequestHandler(fds[0]);
  if (!wxEventLoopBase::AddSourceForFD(fds[0], handler, wxEVENT_SOURCE_INPUT)) {
    delete handler;
    close(fds[0]);
    close(fds[1]);
    RouteFatalSignals(-1);
    return false;
  }
  RouteFatalSignals(fds[1]);
  return true;
}

}  // namespace pemtra
