// Runs our implementation and a peer's on the same input alternately in
// every iteration, each timed by the thread's CPU clock, and reports both
// times per iteration and how many times the peer's time ours is
// ("x_peer" above 1: we are faster). Interleaving keeps both under the same
// machine load, so the ratio holds even when the absolute times drift.
#pragma once
#include <benchmark/benchmark.h>
#include <time.h>

namespace morvane::bench {

inline double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <class Ours, class Peer>
void RunBesidePeer(benchmark::State& state, Ours&& ours, Peer&& peer) {
  double oursSeconds = 0;
  double peerSeconds = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    ours();
    const double t1 = ThreadSeconds();
    peer();
    const double t2 = ThreadSeconds();
    oursSeconds += t1 - t0;
    peerSeconds += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["ours_us"] = oursSeconds / n * 1e6;
  state.counters["peer_us"] = peerSeconds / n * 1e6;
  state.counters["x_peer"] = oursSeconds > 0 ? peerSeconds / oursSeconds : 0;
}

}  // namespace morvane::bench
