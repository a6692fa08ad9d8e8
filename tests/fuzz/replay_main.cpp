// Stand-alone driver for fuzz targets: replays every file of the seed
// corpus, then a fixed series of pseudo-random inputs (mutations of the
// seeds and plain random bytes). Deterministic, so a failure here
// reproduces on every run. Where libFuzzer is linked in without its own
// main (the clang sanitizer tree), the same program is also the libFuzzer
// one: given --libfuzzer first, it hands the rest of its arguments to
// libFuzzer's driver, so that each target is linked once, not twice.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int*, char***) __attribute__((weak));
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const uint8_t* data, size_t size))
    __attribute__((weak));

namespace {

std::vector<std::vector<uint8_t>> LoadCorpus(const char* dir) {
  std::vector<std::vector<uint8_t>> seeds;
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(dir, ec)) return seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

void Run(const std::vector<uint8_t>& input) {
  // Copy into an exact-size heap block so that the sanitizers see overreads.
  std::vector<uint8_t> exact(input);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

// libFuzzer's driver with the arguments after --libfuzzer.
int RunLibFuzzer(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc + 1);  // with the closing null
  arguments.erase(arguments.begin() + 1);
  int count = argc - 1;
  char** rest = arguments.data();
  return LLVMFuzzerRunDriver(&count, &rest, LLVMFuzzerTestOneInput);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--libfuzzer") {
    if (LLVMFuzzerRunDriver) return RunLibFuzzer(argc, argv);
    std::fprintf(stderr, "%s: built without libFuzzer\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  auto seeds = LoadCorpus(argc > 1 ? argv[1] : nullptr);
  for (const auto& seed : seeds) Run(seed);

  std::mt19937 rng(12345);
  constexpr int kRandomRuns = 20000;
  for (int i = 0; i < kRandomRuns; ++i) {
    std::vector<uint8_t> input;
    if (!seeds.empty() && (i & 1)) {
      input = seeds[rng() % seeds.size()];
      int flips = 1 + rng() % 8;
      for (int f = 0; f < flips && !input.empty(); ++f) input[rng() % input.size()] ^= uint8_t(1u << (rng() % 8));
      if (rng() % 4 == 0 && !input.empty()) input.resize(rng() % input.size());
    } else {
      input.resize(rng() % 512);
      for (auto& b : input) b = uint8_t(rng());
    }
    Run(input);
  }
  std::printf("replayed %zu seeds and %d generated inputs\n", seeds.size(), kRandomRuns);
  return 0;
}
