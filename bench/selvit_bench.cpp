// Selvit's block codec: parsing and serializing a block of 8 adapters with
// 8 lines each (every line with a CAPI service), as blocks per second.
#include <benchmark/benchmark.h>

#include "morvane/adapter/models.h"
#include "selvit/config_model.h"

namespace {

// Both benchmarks start from the same serialized block, built here once per benchmark call from a
// model filled in code; a failed serialization aborts rather than leaving an unusable input.
// Parsing reads that block into a model, and serializing turns a parsed model back into bytes.
selvit::Bytes EightByEight() {
  selvit::ConfigModel model;
  model.capiService = std::make_unique<selvit::GlobalCapiService>();
  const morvane::AdapterModel* row = morvane::FindAdapterModel(morvane::ComputeModelCode("Velmora Lisk 8"));
  for (int i = 0; i < 8; ++i) model.adapters.push_back(std::make_unique<selvit::AdapterConfig>(*row, model));
  selvit::Bytes block;
  if (!model.SerializeConfigBlock(&block)) std::abort();
  return block;
}

void BM_ParseBlock(benchmark::State& state) {
  const selvit::Bytes block = EightByEight();
  for (auto _ : state) {
    // A new model for each pass keeps earlier results out of the parse, so its construction and
    // destruction are part of the measured time.
    selvit::ConfigModel model;
    model.ParseConfigBlock(block.data(), block.size());
    benchmark::DoNotOptimize(model.adapters.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_ParseBlock);

void BM_SerializeBlock(benchmark::State& state) {
  const selvit::Bytes block = EightByEight();
  selvit::ConfigModel model;
  model.ParseConfigBlock(block.data(), block.size());
  // One model and one output buffer serve every pass, so no model is built inside this loop.
  selvit::Bytes out;
  for (auto _ : state) {
    model.SerializeConfigBlock(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_SerializeBlock);

}  // namespace
