#include "tracer/dumploader.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "tracer/capturestore.h"

namespace tracer {

namespace {

constexpr size_t kDumpBlockSize = 32768;
constexpr size_t kDumpHeaderSize = 8;
constexpr uint16_t kDumpHeaderType = 0xFFFF;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Puts the file at the first trace record: behind the header record and its
// payload, or at offset 0 when the file does not start with one.
bool SkipHeader(std::FILE* file) {
  uint8_t header[kDumpHeaderSize];
  const size_t got = std::fread(header, 1, sizeof(header), file);
  const uint16_t type = uint16_t(header[0] | header[1] << 8);
  if (got == sizeof(header) && type == kDumpHeaderType) {
    const long payload = long(header[2] | header[3] << 8);
    return std::fseek(file, long(kDumpHeaderSize) + payload, SEEK_SET) == 0;
  }
  return std::fseek(file, 0, SEEK_SET) == 0;
}

}  // namespace

bool LoadDump(const std::string& path, CaptureStore& store) {
  store.Clear();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kDumpBlockSize]);
  if (!block || !SkipHeader(file.get())) return false;
  for (;;) {
    const size_t got = std::fread(block.get(), 1, kDumpBlockSize, file.get());
    if (got == 0) break;
    store.Append(block.get(), got);
  }
  return std::ferror(file.get()) == 0;
}

}  // namespace tracer
