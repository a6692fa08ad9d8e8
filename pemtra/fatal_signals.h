// The route of the fatal signals whose handlers the toolkit installs for its
// crash report (wxHandleFatalExceptions).
//
// The toolkit writes the report inside the signal handler, on whatever
// thread the signal reached. For a fault of the program itself (a signal the
// kernel raised at the faulting instruction) there is no better place. A
// fatal signal another process sent (`kill -SEGV`) arrives at a random point
// of any thread instead, perhaps one holding the allocator's lock; the
// report allocates, so it would wait on that lock for ever and the program
// would neither end nor leave a report.
//
// So: a program that runs the toolkit's event loop lets the loop write the
// report for a sent signal (the handler only writes one byte to a pipe),
// and every route arms an alarm first, so that a report that blocks all the
// same ends the program within a bound.
#pragma once

#include <csignal>

namespace pemtra {

// How long a crash report may take before the program ends without it.
inline constexpr unsigned kFatalReportSeconds = 60;

// The signals the toolkit's fatal-exception handling catches.
inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Puts the route in front of the handlers installed now (the toolkit's; call
// after wxHandleFatalExceptions(true)). A sent signal goes as one byte (its
// number) into `requestFd` when that is >= 0, else to the handler in place
// like a fault. Every route first arms an alarm of `boundSeconds` with
// SIGALRM's default action.
void RouteFatalSignals(int requestFd, unsigned boundSeconds = kFatalReportSeconds);

// The route for a program that runs the toolkit's event loop: a sent fatal
// signal has the loop call the application's OnFatalException and then ends
// the program by that signal's default action. Returns false when the pipe or
// the loop's watch could not be made; the signals then go to the toolkit's
// handler in place, still bounded.
bool RouteSentFatalSignalsThroughTheLoop();

// Ends that route before the event loop goes (the application's OnExit):
// the loop's watch and the pipe are given back, and a sent signal is then
// reported in place.
void StopRoutingThroughTheLoop();

// The loop's part, apart for tests: takes one request byte from `fd`, calls
// `report` and gives back the signal asked for (0: nothing to take).
int TakeFatalRequest(int fd, void (*report)());

}  // namespace pemtra
