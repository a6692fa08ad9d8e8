// Trace records decoded to text per second in each display mode, on the
// trace of a real call (build/tracer-decode/call.bin and call.pcapng, which
// the tracer-decode host test writes), and beside it tshark's verbose
// dissection of the same call's D-channel frames
// (`tshark -r call.pcapng -V > /dev/null`, the process as a whole) in
// frames per second. The trace list formats every record it draws again
// each time, so this is the rate that scrolling and searching see.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "morvane/orlune/tracerecord.h"
#include "tracer/traceformat.h"

namespace {

const std::string kDir = std::string(MORVANE_BINARY_DIR) + "/tracer-decode";

struct Dump {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> records;  // offset, size
  std::vector<std::pair<size_t, size_t>> dFrames;  // the D-channel records alone
};

const Dump& CallDump() {
  static const Dump dump = [] {
    Dump d;
    std::ifstream in(kDir + "/call.bin", std::ios::binary);
    d.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    morvane::TraceRecordReader reader(d.bytes.data(), d.bytes.size());
    morvane::TraceRecordView record;
    while (reader.Next(&record)) {
      const std::pair<size_t, size_t> span{record.offset, morvane::kTraceHeaderSize + record.header.length};
      d.records.push_back(span);
      if (record.header.type == morvane::TRACE_D_TX || record.header.type == morvane::TRACE_D_RX)
        d.dFrames.push_back(span);
    }
    return d;
  }();
  return dump;
}

void Format(benchmark::State& state, bool dFramesOnly) {
  const Dump& dump = CallDump();
  const auto& spans = dFramesOnly ? dump.dFrames : dump.records;
  if (spans.empty()) {
    state.SkipWithError("no call dump: run the tracer-decode host test first");
    return;
  }
  const auto mode = tracer::DisplayMode(state.range(0));
  std::string text;
  size_t octets = 0;
  for (auto _ : state) {
    for (const auto& [offset, size] : spans) {
      text.clear();
      tracer::AppendTraceRecord(text, dump.bytes.data() + offset, size, mode);
      octets += text.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * spans.size()));
  state.counters["text_octets_per_record"] = double(octets) / double(state.iterations() * spans.size());
}

// Every record of the call: CAPI messages, texts, B-channel data, frames.
void BM_FormatCallRecords(benchmark::State& state) { Format(state, false); }
BENCHMARK(BM_FormatCallRecords)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode");

// The D-channel frames alone, the records tshark is compared on.
void BM_FormatCallDFrames(benchmark::State& state) { Format(state, true); }
BENCHMARK(BM_FormatCallDFrames)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode");

// tshark's verbose text of line 0's frames of the same call: items are
// frames, timed on the wall clock (a process of its own).
void BM_TsharkVerboseCallFrames(benchmark::State& state) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    state.SkipWithError("tshark is not installed");
    return;
  }
  const std::string pcap = kDir + "/call.pcapng";
  const std::string count = "tshark -r " + pcap + " 2>/dev/null | wc -l";
  FILE* p = popen(count.c_str(), "r");
  long frames = 0;
  if (p) {
    if (std::fscanf(p, "%ld", &frames) != 1) frames = 0;
    pclose(p);
  }
  if (frames <= 0) {
    state.SkipWithError("no call capture: run the tracer-decode host test first");
    return;
  }
  const std::string command = "tshark -r " + pcap + " -V >/dev/null 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tshark failed");
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_TsharkVerboseCallFrames)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
