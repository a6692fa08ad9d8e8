// A one-page fax session over G.711 audio: our T.30 engine sending to
// spandsp beside spandsp sending to spandsp, the same page, alternately in
// every iteration (bench/peer_ratio.h). "x_realtime" says how many times
// faster than the line our session ran on one core.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include "bench/peer_ratio.h"
#include "morvane/orlune/trace.h"
#include "tests/bchannel/t30_session.h"

namespace {

using namespace morvane;
using namespace morvane::testing_support;

// spandsp to spandsp over the same line; answers the line time in ms.
uint64_t PeerSession(const std::string& txFile, const std::string& rxFile, int modems) {
  PeerOptions sender;
  sender.calling = true;
  sender.modems = modems;
  sender.txFile = txFile;
  PeerOptions receiver;
  receiver.modems = modems;
  receiver.rxFile = rxFile;
  SpandspPeer a(sender), b(receiver);
  std::vector<int16_t> ab(160), ba(160);
  uint64_t ms = 0;
  for (; ms < 400000 && !(a.Done() && b.Done()); ms += 20) {
    const int na = fax_tx(a.Fax(), ab.data(), 160);
    std::fill(ab.begin() + std::max(na, 0), ab.end(), int16_t{0});
    const int nb = fax_tx(b.Fax(), ba.data(), 160);
    std::fill(ba.begin() + std::max(nb, 0), ba.end(), int16_t{0});
    // Through G.711 as our line goes.
    std::vector<int16_t> heardByB = LineToPeer(PeerToLine(ab, Law::kALaw), Law::kALaw);
    std::vector<int16_t> heardByA = LineToPeer(PeerToLine(ba, Law::kALaw), Law::kALaw);
    fax_rx(b.Fax(), heardByB.data(), 160);
    fax_rx(a.Fax(), heardByA.data(), 160);
  }
  return ms;
}

void BM_T30PageSessionBesideSpandsp(benchmark::State& state) {
  const int modems = int(state.range(0));
  ScopedDriverRuntime runtime(RuntimeOptions{.startMs = 1000, .heapDebug = 0, .startWorker = false});
  LawScope law(ALawRecord);
  SetDebugPrint(false);
  const SessionCase c{true, false, T30::kCodingMH, modems, false, 1728, 1};
  const std::string txFile = ScratchDir() + "/bench-tx.tif";
  const std::string rxFile = ScratchDir() + "/bench-rx.tif";
  WriteTiff(txFile, {MakePage(1728, 120, 11)}, false);
  uint64_t oursMs = 0, peerMs = 0;
  double oursSeconds = 0;
  bench::RunBesidePeer(
      state,
      [&] {
        const double t0 = bench::ThreadSeconds();
        const SessionOutcome out = RunSession(c);
        oursSeconds += bench::ThreadSeconds() - t0;
        oursMs += out.lineMs;
        if (out.ourReason != 0) state.SkipWithError("our session failed");
      },
      [&] { peerMs += PeerSession(txFile, rxFile, modems); });
  state.counters["line_ms"] = double(oursMs) / double(state.iterations());
  state.counters["peer_line_ms"] = double(peerMs) / double(state.iterations());
  state.counters["x_realtime"] = oursSeconds > 0 ? double(oursMs) / 1000.0 / oursSeconds : 0;
  FaxReceiver::ForgetAll();
}
BENCHMARK(BM_T30PageSessionBesideSpandsp)
    ->Arg(T30_SUPPORT_V27TER)
    ->Arg(T30_SUPPORT_V29)
    ->Arg(T30_SUPPORT_V17)
    ->Unit(benchmark::kMillisecond);

}  // namespace
