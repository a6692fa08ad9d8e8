// The images a board loads at switch-on (DSP programs, CPLD program
// streams) are not part of the driver: they are files in the firmware
// directory (platform::FirmwareDirectory()). A board names each file and
// what it must hold; the loader refuses a file that is missing, is not a
// regular file, or has another size or a bad format, and traces why with
// the file's path: "Failed to enable <board>: <what> <path> ...".
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morvane/boards/jtag.h"

namespace morvane {

// A program of `words` little-endian words of `wordBytes` bytes (2 or 4):
// the file has exactly words x wordBytes bytes.
struct FirmwareWordsSpec {
  const char* file;  // a name in the firmware directory
  const char* what;  // for the trace, e.g. "DSP program"
  uint8_t wordBytes;
  uint32_t words;
};

// A CPLD program stream (format of CpldStream); `records` 0 takes any count.
struct FirmwareCpldSpec {
  const char* file;
  uint32_t records;
};

// The largest image any board loads; a larger file is refused unread.
constexpr size_t kMaxFirmwareBytes = 1u << 20;

// The full path of a firmware file; empty for a name that is not a plain
// file name.
std::string FirmwarePath(const char* file);

// Checks `bytes` as a words image of `spec` and converts it; false (with
// `out` empty) on another size.
bool DecodeFirmwareWords(const std::vector<uint8_t>& bytes, const FirmwareWordsSpec& spec, std::vector<uint32_t>* out);

// Loads and checks; on failure traces for `board` and returns false.
bool LoadFirmwareWords(const char* board, const FirmwareWordsSpec& spec, std::vector<uint32_t>* out);

// A loaded, format-checked CPLD program stream: owns its bytes.
class CpldProgram {
 public:
  CpldProgram(std::vector<uint8_t> bytes, uint32_t records);
  CpldProgram(const CpldProgram&) = delete;
  CpldProgram& operator=(const CpldProgram&) = delete;
  const CpldStream& Stream() const { return stream_; }

 private:
  std::vector<uint8_t> bytes_;
  CpldStream stream_;
};

// Null (with the trace) when the file is missing or the stream is refused.
std::unique_ptr<CpldProgram> LoadCpldProgram(const char* board, const FirmwareCpldSpec& spec);

// Reads a regular file of at most `most` bytes; false when it cannot be
// opened, is not a regular file or is larger (`size` then tells the size
// seen, or -1 when nothing could be read).
bool ReadFirmwareFile(const std::string& path, size_t most, std::vector<uint8_t>* out, long long* size);

}  // namespace morvane
