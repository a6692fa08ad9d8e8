// Fax B3 at load: 15 faxes at once on the 30-channel loopback (primary
// rate, user line calling the network line), each a three-page SFF document
// over B3 protocol 4 through CAPI, the whole stack on the settable clock.
// One iteration runs all 15 sessions to their DISCONNECT_B3_IND. The
// counter "realtime" is the line time of the sessions over the wall time
// they took: how many times faster than the line the CPU keeps up (one
// core; the loopback runs inline).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tests/bchannel/faxb3_env.h"

namespace morvane::faxb3test {
namespace {

constexpr unsigned kFaxes = 15;

// The loopback fixture of the tests, run outside GoogleTest.
class FaxLoad : public FaxLoopbackTest {
 public:
  FaxLoad() { Build(kModelRowLoopbackPri); }
  void TestBody() override {}

  // Runs kFaxes sessions at once; the line time they took in ms, 0 when
  // one did not end.
  uint64_t RunAll() {
    std::vector<Calls> calls;
    std::vector<std::unique_ptr<FaxStation>> senders, receivers;
    const std::vector<uint8_t> document = MakeSff(
        {TestPage(1728, 120, 1, false), TestPage(1728, 100, 2, false), TestPage(1728, 140, 3, false)});
    for (unsigned n = 0; n < kFaxes; ++n) {
      calls.push_back(PlaceCalls(FaxProtocol(4, 0, 0, "BENCH", ""), FaxProtocol(4, 0, 1, "LOAD", "", 2), n + 1));
      if (!calls.back().plciCallee) return 0;
      senders.push_back(std::make_unique<FaxStation>(calls.back().caller, document));
      receivers.push_back(std::make_unique<FaxStation>(calls.back().callee, std::vector<uint8_t>{}));
      RequestB3(calls.back());
    }
    uint64_t ms = 0;
    for (bool all = false; !all && ms < 300000; ms += 20) {
      all = true;
      for (unsigned n = 0; n < kFaxes; ++n) {
        senders[n]->Step();
        receivers[n]->Step();
        all = all && senders[n]->Ended() && receivers[n]->Ended();
      }
      AdvanceClockAndRun(20);
    }
    for (const Calls& c : calls) ClearCalls(c);
    for (const Calls& c : calls) {
      Unregister(c.caller);
      Unregister(c.callee);
    }
    return ms < 300000 ? ms : 0;
  }
};

void BM_FifteenFaxesOnThirtyChannels(benchmark::State& state) {
  FaxLoad load;
  uint64_t lineMs = 0;
  double wallMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t ms = load.RunAll();
    wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms == 0) {
      state.SkipWithError("a fax session did not end");
      return;
    }
    lineMs += ms;
  }
  state.counters["realtime"] = wallMs > 0 ? double(lineMs) / wallMs : 0;
  state.counters["line_s"] = double(lineMs) / 1000 / double(state.iterations());
}
BENCHMARK(BM_FifteenFaxesOnThirtyChannels)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace morvane::faxb3test
