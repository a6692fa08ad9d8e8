// SIP messages read and written per second on a 7-message mix (INVITE with
// SDP, 180 Ringing, 200 OK with SDP, ACK, BYE with a Q.850 Reason header,
// REGISTER with a Digest Authorization of 10 parameters, 401 with
// WWW-Authenticate; 389 to 692 bytes, 8 to 11 headers): sip_MessageCreate,
// sip_MessageParse and release beside sofia-sip's msg_make and msg_destroy
// on the same texts in the same run ("x_peer" above 1: ours is faster), and
// sip_MessageBuild of the parsed messages. Without libsofia-sip-ua-dev the
// peer's run is left out.
//
// On a loaded machine the times drift; instruction counts do not. Both
// sides run the same number of times in BM_SipMessageParseBesideSofia, so
// the ratio of the inclusive counts of SofiaMix and ParseMix under
//   valgrind --tool=callgrind bench_sipmsg_bench --benchmark_filter=BesideSofia
//   callgrind_annotate --inclusive=yes callgrind.out.<pid> | grep Mix
// is the ratio in instructions. BM_SipGrammarMatcherCodeBesideTables does
// the same for the grammar alone: MatcherCodeMix against TableEngineMix.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "morvane/sip/sip_abnf.h"
#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_message.h"
#include "tests/sip/sip_fixtures.h"
#include "tests/support/inline_runtime.h"

#ifdef MORVANE_HAVE_SOFIA
#include <sofia-sip/msg.h>
#include <sofia-sip/sip_header.h>
#endif

namespace morvane {
namespace {

void EnsureLibrary() {
  static bool started = [] {
    testing_support::StartInlineRuntime({.testClock = false, .debugPrint = false, .heapChunk = 8u << 20});
    return sip_LibraryStart();
  }();
  if (!started) std::abort();
}

const std::vector<std::string>& Mix() {
  static const std::vector<std::string> mix = [] {
    const auto& f = sip_test::Fixtures();
    return std::vector<std::string>{f[0].text, f[2].text, f[3].text, f[5].text, f[6].text, f[8].text, f[9].text};
  }();
  return mix;
}

void ParseMix() {
  for (const std::string& text : Mix()) {
    sip_Message* m = sip_MessageCreate(nullptr);
    sip_ObjectAddRef(&m->object);
    const int result = sip_MessageParse(m, text.data(), text.size(), true);
    benchmark::DoNotOptimize(result);
    sip_ObjectRelease(&m->object);
  }
}

void BM_SipMessageParse(benchmark::State& state) {
  EnsureLibrary();
  for (auto _ : state) ParseMix();
  state.SetItemsProcessed(int64_t(state.iterations() * Mix().size()));
}
BENCHMARK(BM_SipMessageParse);

#ifdef MORVANE_HAVE_SOFIA
void SofiaMix() {
  for (const std::string& text : Mix()) {
    msg_t* msg = msg_make(sip_default_mclass(), 0, text.data(), ssize_t(text.size()));
    benchmark::DoNotOptimize(msg);
    msg_destroy(msg);
  }
}

void BM_SipMessageParseBesideSofia(benchmark::State& state) {
  EnsureLibrary();
  bench::RunBesidePeer(state, ParseMix, SofiaMix);
  state.SetItemsProcessed(int64_t(state.iterations() * Mix().size()));
}
BENCHMARK(BM_SipMessageParseBesideSofia);
#endif

// The grammar alone on the same mix: the matcher code grammarc writes beside
// the table against the table engine running the same table ("x_peer"
// above 1: the matcher code is faster).
const GrammarTable& TablesOnly() {
  static const GrammarTable tables = [] {
    GrammarTable g = SipGrammar;
    g.compiledRule = nullptr;
    return g;
  }();
  return tables;
}

void MatchMix(const GrammarTable* grammar) {
  static ParseNode pool[kAbnfNodeCount];
  for (const std::string& text : Mix()) {
    AbnfMatcher matcher;
    AbnfMatcherInit(&matcher, grammar, pool, kAbnfNodeCount);
    ParseNode* tree;
    benchmark::DoNotOptimize(AbnfParseLength(&matcher, text.data(), text.size(), kSipRuleMessage, &tree));
  }
}
void MatcherCodeMix() { MatchMix(&SipGrammar); }
void TableEngineMix() { MatchMix(&TablesOnly()); }

void BM_SipGrammarMatcherCodeBesideTables(benchmark::State& state) {
  EnsureLibrary();
  bench::RunBesidePeer(state, MatcherCodeMix, TableEngineMix);
  state.SetItemsProcessed(int64_t(state.iterations() * Mix().size()));
}
BENCHMARK(BM_SipGrammarMatcherCodeBesideTables);

void BM_SipMessageBuild(benchmark::State& state) {
  EnsureLibrary();
  std::vector<sip_Message*> parsed;
  for (const std::string& text : Mix()) {
    sip_Message* m = sip_MessageCreate(nullptr);
    sip_ObjectAddRef(&m->object);
    if (sip_MessageParse(m, text.data(), text.size(), true) != kSipParseOk) state.SkipWithError("fixture");
    parsed.push_back(m);
  }
  char out[kSipSendBufferSize];
  for (auto _ : state) {
    for (const sip_Message* m : parsed) benchmark::DoNotOptimize(sip_MessageBuild(m, out, sizeof out, false));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * parsed.size()));
  for (sip_Message* m : parsed) sip_ObjectRelease(&m->object);
}
BENCHMARK(BM_SipMessageBuild);

}  // namespace
}  // namespace morvane
