// SIP calls per second on this machine. The baseline: SIPp as UAC through
// kamailio as a stateful, record-routing proxy to a SIPp UAS registered
// behind it, every call INVITE/180/200/ACK/BYE/200. The driver's half: SIPp
// as UAC into a CAPI application answering on a SIP line of a started
// host. The ratio benchmark runs both in the same iteration and reports
// x_baseline (the goal: >= 0.5 with no failed call). Each run is bounded in calls (MORVANE_SIP_BENCH_CALLS,
// default 500) and in time (60 s per SIPp run), on 127.0.0.1 only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/host_process.h"
#include "tests/voip/peers/kamailio.h"
#include "tests/voip/peers/sipp.h"

namespace morvane::bench {
namespace {

using namespace morvane::peers;

struct CallRun {
  long successful = 0;
  long failed = 0;
  double seconds = 0;
  std::string error;  // why the run could not be made; empty when it ran

  double CallsPerSecond() const { return seconds > 0 ? double(successful) / seconds : 0; }
};

long CallsPerRun() {
  const char* calls = std::getenv("MORVANE_SIP_BENCH_CALLS");
  const long n = calls ? std::atol(calls) : 500;
  return n > 0 && n <= 100000 ? n : 500;
}

constexpr std::chrono::seconds kRunLimit{60};
// No more calls at once than a SIP line has B channels (CountB, 30 by
// default), for both halves alike.
constexpr int kSimultaneous = 30;

// Runs `calls` calls from a SIPp UAC at `target`, as many at once as
// kSimultaneous allows, and counts them. The callee must be listening.
CallRun DriveCalls(const std::string& target, const std::string& user, long calls) {
  CallRun run;
  SippPeer caller;
  SippOptions options = Uac("uac_call_bye", target, user);
  options.calls = int(calls);
  options.rate = 10000;  // SIPp starts calls as fast as the limit lets it
  options.limit = kSimultaneous;
  options.timeoutSeconds = int(kRunLimit.count());
  const auto begin = std::chrono::steady_clock::now();
  if (!caller.Start(options)) {
    run.error = "SIPp (the caller) did not start";
    return run;
  }
  const int status = caller.Wait(kRunLimit + std::chrono::seconds(5));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const SippCounts counts = caller.Counts();
  run.successful = counts.successful < 0 ? 0 : counts.successful;
  run.failed = counts.failed < 0 ? calls - run.successful : counts.failed;
  if (status < 0) run.error = "SIPp did not finish within the bound";
  // Why calls failed, for the one who reads the run.
  if (run.failed > 0) std::fprintf(stderr, "%s\n", caller.Report().substr(0, 6000).c_str());
  return run;
}

// The baseline: SIPp -> kamailio (stateful, record_route) -> SIPp.
CallRun RunCallsThroughKamailio(long calls) {
  CallRun run;
  if (!HaveSipp()) run.error = "SIPp is not installed (scripts/setup installs sip-tester)";
  if (run.error.empty()) run.error = KamailioMissing();
  if (!run.error.empty()) return run;
  KamailioOptions proxy;
  proxy.users = {{"callee", "Callee-pw"}};
  proxy.challengeCalls = false;  // a proxy's routing, not its digest, is measured
  proxy.children = 4;
  KamailioPeer kamailio(proxy);
  if (!kamailio.Start()) return {0, 0, 0, "kamailio did not start:\n" + kamailio.Report()};
  SippPeer callee;
  SippOptions answering = Uas("uas_ring_answer", "callee");
  answering.calls = int(calls);
  answering.timeoutSeconds = int(kRunLimit.count());
  if (!callee.Start(answering) || !callee.Listening()) return {0, 0, 0, "SIPp (the callee) did not start"};
  SippPeer registrar;
  SippOptions registering = Uac("register_auth", kamailio.HostPort(), "callee");
  registering.authUser = "callee";
  registering.authPassword = "Callee-pw";
  registering.keys = {{"contact_port", std::to_string(callee.port())}};
  if (!registrar.Start(registering) || registrar.Wait() != 0) return {0, 0, 0, "the callee did not register"};
  return DriveCalls(kamailio.HostPort(), "callee", calls);
}

// The driver's half: SIPp as UAC straight into a SIP line of a started host,
// where tools/sipcall, a CAPI application, answers every call
// (CONNECT_IND -> CONNECT_RESP accept) and takes the caller's BYE. The
// host's leak report is checked when it unloads: a leak fails the run.
CallRun RunCallsIntoCapi(long calls) {
  CallRun run;
  if (!HaveSipp()) return {0, 0, 0, "SIPp is not installed (scripts/setup installs sip-tester)"};
  PeerProcess scratch("sipbench");
  if (!scratch.ready()) return {0, 0, 0, "no scratch directory"};
  const uint16_t linePort = FreeLoopbackPort();
  if (linePort == 0) return {0, 0, 0, "no free port for the line"};
  testing_support::HostProcess host(scratch.dir());
  if (!host.WaitReady()) return {0, 0, 0, "the host did not start:\n" + host.Stderr()};
  PeerProcess application("sipcall");
  const std::string hangupAfter = std::to_string(kRunLimit.count() * 2);
  if (!application.Start({std::string(MORVANE_BINARY_DIR) + "/tools/sipcall", "--socket", host.Socket(),
                          "--configure", "--set", "94=LO", "--set", "95=" + std::to_string(linePort), "--set",
                          "98=127.0.0.1", "--set", "102=line", "--codecs", "3,0", "--answer", "--calls",
                          std::to_string(calls), "--hangup-after", hangupAfter})) {
    return {0, 0, 0, "sipcall did not start"};
  }
  // SIPp calls once the application has configured the line.
  if (!PollUntil([&] { return PortBound(linePort, true) || !application.Running(); }, std::chrono::seconds(15)) ||
      !application.Running()) {
    return {0, 0, 0, "the SIP line did not come up:\n" + application.Report()};
  }
  run = DriveCalls("127.0.0.1:" + std::to_string(linePort), "line", calls);
  const int answered = application.WaitExit(std::chrono::seconds(10));
  if (host.Stop() != 0 && run.error.empty()) run.error = "the host did not stop cleanly:\n" + host.Stderr();
  const std::string log = host.Stderr();
  if (log.find("Memory leaks detected") != std::string::npos) run.error = "the host reported leaks:\n" + log;
  if (answered != 0 && run.error.empty() && run.failed == 0) {
    run.error = "sipcall did not answer every call:\n" + application.Log().substr(0, 4000);
  }
  return run;
}

void Report(benchmark::State& state, const CallRun& run, const std::string& prefix = "") {
  state.counters[prefix + "calls_per_second"] = run.CallsPerSecond();
  state.counters[prefix + "failed_calls"] = double(run.failed);
  state.counters[prefix + "calls"] = double(run.successful);
}

void BM_SipCallsThroughKamailio(benchmark::State& state) {
  for (auto _ : state) {
    const CallRun run = RunCallsThroughKamailio(CallsPerRun());
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    Report(state, run);
  }
}

void BM_SipCallsIntoCapiApplication(benchmark::State& state) {
  for (auto _ : state) {
    const CallRun run = RunCallsIntoCapi(CallsPerRun());
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    Report(state, run);
  }
}

// Both in the same iteration, so that both meet the same machine load.
void BM_SipCallsCapiBesideKamailio(benchmark::State& state) {
  for (auto _ : state) {
    const CallRun ours = RunCallsIntoCapi(CallsPerRun());
    const CallRun baseline = RunCallsThroughKamailio(CallsPerRun());
    if (!ours.error.empty() || !baseline.error.empty()) {
      state.SkipWithError((ours.error.empty() ? baseline.error : ours.error).c_str());
      return;
    }
    Report(state, ours, "capi_");
    Report(state, baseline, "kamailio_");
    state.counters["x_baseline"] =
        baseline.CallsPerSecond() > 0 ? ours.CallsPerSecond() / baseline.CallsPerSecond() : 0;
  }
}

// One iteration each: a run is already hundreds of calls and seconds long.
BENCHMARK(BM_SipCallsThroughKamailio)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SipCallsIntoCapiApplication)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SipCallsCapiBesideKamailio)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace morvane::bench
