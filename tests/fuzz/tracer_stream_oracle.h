// What the capture store must keep of a raw trace stream under the all-ones
// mask: every whole record no longer than the reassembly buffer, in order;
// a longer record is passed over whole, even where the stream ends first.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tracer/capturestore.h"

namespace tracer_fuzz {

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

inline std::vector<std::vector<uint8_t>> ExpectedRecords(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> records;
  size_t at = 0;
  while (size - at >= 8) {
    const size_t length = 8 + size_t(data[at + 2] | data[at + 3] << 8);
    if (length > tracer::CaptureStore::kReassemblySize) {
      if (length >= size - at) break;
      at += length;
      continue;
    }
    if (length > size - at) break;
    records.emplace_back(data + at, data + at + length);
    at += length;
  }
  return records;
}

inline void CheckStored(const tracer::CaptureStore& store, const std::vector<std::vector<uint8_t>>& expected) {
  FUZZ_CHECK(store.GetCount() == expected.size());
  for (uint32_t n = 0; n < store.GetCount(); ++n) {
    const uint8_t* record = store.GetRecord(n);
    FUZZ_CHECK(record != nullptr);
    const std::vector<uint8_t>& want = expected[n];
    FUZZ_CHECK(std::equal(want.begin(), want.end(), record));
  }
  FUZZ_CHECK(store.GetRecord(store.GetCount()) == nullptr);
}

}  // namespace tracer_fuzz
