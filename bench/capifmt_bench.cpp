// The format builder on the shapes the CAPI layer builds most: a
// CONNECT_IND-like parameter list of short structs, and a nested facility
// struct; and the text CRC over a device description.
#include <benchmark/benchmark.h>

#include <vector>

#include "morvane/core/capifmt.h"
#include "morvane/core/x75.h"

namespace {

const uint8_t kCalled[] = {5, 0x80, '1', '2', '3', '4'};
const uint8_t kCalling[] = {6, 0x01, 0x80, '5', '6', '7', '8'};
const uint8_t kBc[] = {3, 0x80, 0x90, 0xA3};

void BM_CountAndWriteConnectInd(benchmark::State& state) {
  std::vector<uint8_t> buffer(256);
  for (auto _ : state) {
    const size_t n = morvane::PackCapi(nullptr, "dwsssssssss", 0x101, 16, kCalled, kCalling, nullptr, nullptr,
                                       kBc, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(morvane::PackCapiBounded(buffer.data(), buffer.size(), "dwsssssssss", 0x101, 16,
                                                      kCalled, kCalling, nullptr, nullptr, kBc, nullptr, nullptr,
                                                      nullptr, nullptr) == n);
  }
}
BENCHMARK(BM_CountAndWriteConnectInd);

void BM_NestedFacility(benchmark::State& state) {
  std::vector<uint8_t> buffer(256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        morvane::PackCapi(buffer.data(), "dww(w(dwws))", 0x10101, 0x0003, 0x0000, 0x0001, 1, 2, 3, kCalled));
  }
}
BENCHMARK(BM_NestedFacility);

void BM_Crc16Text(benchmark::State& state) {
  const char* description = "Velmora ISDN S0 PCI Adapter (two lines)";
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::Crc16Text(description));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Crc16Text);

}  // namespace
