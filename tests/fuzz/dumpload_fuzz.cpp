// ctest-labels: tracer
// Dump loading on hostile files: the bytes are written to a file and
// loaded. The store must hold the records behind the header record (when
// the file starts with one) exactly as the stream oracle says; header
// lengths past the end give an empty store.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/fuzz/tracer_stream_oracle.h"
#include "tracer/dumploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/morvane-dumpload-fuzz-" + std::to_string(getpid()) + ".bin";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (!written) return 0;

  size_t start = 0;
  if (size >= 8 && data[0] == 0xFF && data[1] == 0xFF) start = 8 + size_t(data[2] | data[3] << 8);
  const auto expected =
      start >= size ? std::vector<std::vector<uint8_t>>{} : tracer_fuzz::ExpectedRecords(data + start, size - start);

  tracer::CaptureStore store;
  FUZZ_CHECK(tracer::LoadDump(path, store));
  tracer_fuzz::CheckStored(store, expected);
  std::remove(path.c_str());
  return 0;
}
