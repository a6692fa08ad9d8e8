/*
 * The constructor and Wait share one signal set because sigwait needs its signals blocked
 * beforehand; one that arrives before Wait stays pending and is returned then.
 */
#include "platform/host/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace morvane::host {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::Wait() {
  const sigset_t set = StopSet();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace morvane::host
