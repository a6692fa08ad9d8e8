// ctest-labels: boards boards-dsp
// The firmware loader on hostile files: the first byte picks the word width
// and count a board would ask for, the rest is the file. Whatever the file
// holds, the loader returns exactly the words asked for or nothing, and a
// CPLD program it returns has passed the stream check, as the same bytes
// do in memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "morvane/boards/firmware.h"
#include "platform/paths.h"
#include "tests/support/inline_runtime.h"

namespace {

// A folder of its own for the one image file, made and removed around each
// load: a libFuzzer run may end without running destructors.
struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/morvane-fwfuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    MORVANE_CHECK(dir != nullptr);
    path = dir;
    platform::SetFirmwareDirectory(path);
  }
  ~Folder() {
    std::remove((path + "/image.bin").c_str());
    rmdir(path.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started =
      (morvane::testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false}), true);
  (void)started;
  const uint8_t pick = size ? data[0] : 0;
  const std::vector<uint8_t> body(data + (size ? 1 : 0), data + size);
  const morvane::FirmwareWordsSpec spec = {"image.bin", "DSP program", uint8_t(pick & 1 ? 4 : 2), uint32_t(pick >> 1)};
  const bool fits = body.size() == size_t(spec.words) * spec.wordBytes;
  const uint32_t records = pick & 0x80 ? 0u : uint32_t(pick);
  std::vector<uint32_t> words;
  MORVANE_CHECK(morvane::DecodeFirmwareWords(body, spec, &words) == fits);
  MORVANE_CHECK(fits ? words.size() == spec.words : words.empty());
  if (spec.wordBytes == 2)
    for (uint32_t word : words) MORVANE_CHECK(word <= 0xFFFF);
  const morvane::CpldProgram inMemory(body, records);
  // Through a real file now and then: rewriting a file is slow on some
  // file systems, and the in-memory checks above are the same code.
  static unsigned calls = 0;
  if (calls++ % 64 != 0) return 0;
  const Folder folder;
  const std::string path = folder.path + "/image.bin";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  MORVANE_CHECK(file != nullptr);
  MORVANE_CHECK(std::fwrite(body.data(), 1, body.size(), file) == body.size());
  std::fclose(file);
  MORVANE_CHECK(morvane::LoadFirmwareWords("Fuzz", spec, &words) == fits);
  MORVANE_CHECK(fits ? words.size() == spec.words : words.empty());
  const auto program = morvane::LoadCpldProgram("Fuzz", {"image.bin", records});
  MORVANE_CHECK(!program == !inMemory.Stream().Valid());
  return 0;
}
