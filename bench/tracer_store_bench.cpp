// The capture store and the report writer at the sizes a long trace
// reaches: appending the raw stream in ring-sized blocks (bytes per
// second), looking up random positions among 10^6 stored records, and
// saving 10^6 records as text, ZIP and bzip2.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <wx/init.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tracer/capturestore.h"
#include "tracer/tracereport.h"

namespace {

constexpr size_t kRecords = 1000000;
constexpr size_t kBlock = 32768;

// Text records of varying length, as a ring of general texts holds them.
const std::vector<uint8_t>& Stream() {
  static const std::vector<uint8_t> stream = [] {
    std::vector<uint8_t> s;
    std::mt19937 random(7);
    for (uint32_t i = 0; i < kRecords; ++i) {
      const std::string text = "Manu: record " + std::to_string(i) + std::string(random() % 40, '.');
      const size_t length = text.size() + 1;
      const uint8_t header[8] = {6, 0, uint8_t(length), uint8_t(length >> 8), uint8_t(i), uint8_t(i >> 8),
                                 uint8_t(i >> 16), uint8_t(i >> 24)};
      s.insert(s.end(), header, header + 8);
      s.insert(s.end(), text.begin(), text.end());
      s.push_back(0);
    }
    return s;
  }();
  return stream;
}

void Fill(tracer::CaptureStore& store) {
  const auto& stream = Stream();
  for (size_t at = 0; at < stream.size(); at += kBlock)
    store.Append(stream.data() + at, std::min(kBlock, stream.size() - at));
}

void BM_Append(benchmark::State& state) {
  const auto& stream = Stream();
  for (auto _ : state) {
    tracer::CaptureStore store;
    Fill(store);
    benchmark::DoNotOptimize(store.GetCount());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_Append)->Unit(benchmark::kMillisecond);

void BM_RandomGetRecord(benchmark::State& state) {
  static tracer::CaptureStore store;
  if (store.GetCount() == 0) Fill(store);
  std::mt19937 random(11);
  for (auto _ : state) benchmark::DoNotOptimize(store.GetRecord(uint32_t(random() % kRecords)));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RandomGetRecord);

void BM_Save(benchmark::State& state) {
  wxInitializer toolkit;
  static tracer::CaptureStore store;
  if (store.GetCount() == 0) Fill(store);
  const auto kind = tracer::SaveKind(state.range(0));
  const wxString path = wxString::Format("/tmp/morvane-tracer-store-bench-%d", int(getpid()));
  tracer::ReportFacts facts;
  facts.started = wxDateTime::Now();
  for (auto _ : state) benchmark::DoNotOptimize(tracer::WriteTraceReport(path, kind, facts, store));
  std::remove(path.mb_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}
BENCHMARK(BM_Save)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
