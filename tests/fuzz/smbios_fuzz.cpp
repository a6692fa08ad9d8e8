// ctest-labels: tracer
// The SMBIOS walker and string reader on hostile firmware tables: every
// structure handed out lies in the copy, every string read stays in it
// (the copy is an exact heap block, so the sanitizers see a step out), and
// the walk always ends.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pemtra/sysinfo_data.h"

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t* begin = copy.data();
  const uint8_t* end = begin + size;
  const pemtra::SmbiosTable table(begin, size);
  size_t walked = 0;
  for (pemtra::SmbiosStructure s = table.At(begin); s; s = table.After(s)) {
    FUZZ_CHECK(s.data >= begin && s.data + s.length <= end && s.length >= 4);
    FUZZ_CHECK(++walked <= size / 4);
    for (unsigned index = 0; index < 8; ++index) {
      const std::string text = pemtra::GetSmbiosString(uint8_t(index), s);
      FUZZ_CHECK(text.size() < size);
    }
    pemtra::GetSmbiosString(0xFF, s);
  }
  for (uint8_t type : {0, 1, 4, 127}) {
    const pemtra::SmbiosStructure s = table.Find(type);
    FUZZ_CHECK(!s || (s.type == type && s.data >= begin && s.data + s.length <= end));
  }
  bool found = false;
  const auto records = pemtra::FirmwareProcessors(table, &found);
  FUZZ_CHECK(found || records.empty());
  return 0;
}
