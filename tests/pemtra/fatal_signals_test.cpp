// ctest-labels: pemtra tracer selvit
// The route of fatal signals in front of the toolkit's crash report: a fault
// of the program goes to the report in place, a signal another process sent
// is handed to the event loop (when the program has one), and every route
// arms the alarm that ends a report that blocks.
//
// Each case runs in a child process: the route stays installed for the rest
// of a process and the cases end their process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pemtra/fatal_signals.h"

namespace {

constexpr unsigned kBound = 50;
int g_result = -1;  // the child's pipe to the test

void Tell(const char* what, int signal) {
  // Nothing allocates here: this runs inside a signal handler.
  char line[64];
  const unsigned left = alarm(0);  // and the child outlives the bound
  struct sigaction onAlarm = {};
  sigaction(SIGALRM, nullptr, &onAlarm);
  const bool armed = left > 0 && left <= kBound && onAlarm.sa_handler == SIG_DFL;
  const int n = std::snprintf(line, sizeof line, "%s %d %s", what, signal, armed ? "bounded" : "unbounded");
  if (write(g_result, line, size_t(n)) != n) _exit(9);
}

// Stands in for the toolkit's handler, which reports and ends the program.
extern "C" void ToolkitHandler(int signal) {
  Tell("in-place", signal);
  _exit(3);
}

void LoopReport() { Tell("loop", 0); }

enum class Trigger { kRaise, kKill, kQueue, kFault };

void Fire(Trigger trigger, int signal) {
  switch (trigger) {
    case Trigger::kRaise:
      raise(signal);
      break;
    case Trigger::kKill:
      kill(getpid(), signal);
      break;
    case Trigger::kQueue:
      sigqueue(getpid(), signal, sigval{});
      break;
    case Trigger::kFault: {
      // A real access fault, raised by the kernel at the instruction.
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) _exit(8);
      (void)*static_cast<volatile int*>(page);
      break;
    }
  }
}

struct Case {
  const char* name;
  Trigger trigger;
  int signal;
  bool toolkitHandler;  // else the signal's default action stands behind the route
  bool loop;            // the program has an event loop to take sent signals
  std::string told;     // what the child said ("" for none)
  int exitCode;         // -1: ended by `signal`
};

// Runs one case in a child: its words to the test and how it ended.
std::pair<std::string, int> RunChild(const Case& c) {
  int result[2];
  EXPECT_EQ(pipe(result), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    g_result = result[1];
    // A sanitizer's own handler may stand there before: replace it.
    for (int s : pemtra::kFatalSignals) signal(s, c.toolkitHandler ? &ToolkitHandler : SIG_DFL);
    int requests[2] = {-1, -1};
    if (c.loop && pipe2(requests, O_NONBLOCK) != 0) _exit(7);
    pemtra::RouteFatalSignals(requests[1], kBound);
    // A second route must not put the route behind itself.
    pemtra::RouteFatalSignals(-1, kBound);
    Fire(c.trigger, c.signal);
    // Back from the handler: only a request the loop takes gets here.
    const int asked = pemtra::TakeFatalRequest(requests[0], &LoopReport);
    if (asked != c.signal) _exit(6);
    _exit(4);
  }
  close(result[1]);
  std::string told;
  char buffer[128];
  for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) > 0;) told.append(buffer, size_t(n));
  close(result[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {told, -WTERMSIG(status)};
  return {told, WEXITSTATUS(status)};
}

TEST(FatalSignalRouteTest, FaultsReportInPlaceSentSignalsGoToTheLoopAndEveryRouteIsBounded) {
  const std::string armed = " bounded";
  const Case cases[] = {
      {"a fault reports in place", Trigger::kFault, SIGSEGV, true, true, "in-place 11" + armed, 3},
      {"a fault with no loop", Trigger::kFault, SIGSEGV, true, false, "in-place 11" + armed, 3},
      {"raise goes to the loop", Trigger::kRaise, SIGSEGV, true, true, "loop 0" + armed, 4},
      {"kill goes to the loop", Trigger::kKill, SIGSEGV, true, true, "loop 0" + armed, 4},
      {"sigqueue goes to the loop", Trigger::kQueue, SIGBUS, true, true, "loop 0" + armed, 4},
      {"every fatal signal is routed", Trigger::kKill, SIGILL, true, true, "loop 0" + armed, 4},
      {"without a loop a sent signal reports in place", Trigger::kKill, SIGFPE, true, false,
       "in-place 8" + armed, 3},
      {"without a handler behind it the signal ends the program", Trigger::kKill, SIGSEGV, false, false, "",
       -SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [told, ended] = RunChild(c);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(ended, c.exitCode);
  }
}

TEST(FatalSignalRouteTest, TheLoopIgnoresWhatIsNoFatalRequest) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  static int reports = 0;
  auto report = [] { ++reports; };
  EXPECT_EQ(pemtra::TakeFatalRequest(fds[0], report), 0) << "an empty pipe";
  const uint8_t notFatal = SIGTERM;
  ASSERT_EQ(write(fds[1], &notFatal, 1), 1);
  EXPECT_EQ(pemtra::TakeFatalRequest(fds[0], report), 0);
  const uint8_t segv = SIGSEGV;
  ASSERT_EQ(write(fds[1], &segv, 1), 1);
  EXPECT_EQ(pemtra::TakeFatalRequest(fds[0], report), SIGSEGV);
  EXPECT_EQ(reports, 1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
