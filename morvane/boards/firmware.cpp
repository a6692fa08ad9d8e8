/*
 * Finds firmware files by name, reads them whole into memory and turns them into either 32-bit
 * words or a checked CPLD stream. Both loaders go through LoadFile, which builds the path and
 * reads the file under a size limit; the format check comes after that. Every failure on this way
 * is traced for the board, and the caller gets false or null, never partial data.
 */
#include "morvane/boards/firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "morvane/orlune/trace.h"
#include "platform/paths.h"

namespace morvane {

// A null or unsafe name gives an empty path, which ReadFirmwareFile refuses before it opens
// anything.
std::string FirmwarePath(const char* file) {
  if (!file || !platform::IsSafePathComponent(file)) return std::string();
  return platform::FirmwareDirectory() + "/" + file;
}

bool ReadFirmwareFile(const std::string& path, size_t most, std::vector<uint8_t>* out, long long* size) {
  out->clear();
  *size = -1;
  if (path.empty()) return false;
  // Not blocking: a FIFO in the directory must not hold the switch-on.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    *size = st.st_size;
    // The limit is checked before the buffer is sized, so an oversized file costs no memory, and
    // its size is still there for the trace.
    ok = size_t(st.st_size) <= most;
  }
  if (ok) {
    out->resize(size_t(st.st_size));
    size_t got = 0;
    // read may deliver less than asked or be interrupted by a signal; only end of file or a real
    // error ends the loop early.
    while (got < out->size()) {
      const ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    // A file that shrank while read is as bad as a short one.
    ok = got == out->size();
  }
  close(fd);
  if (!ok) out->clear();
  return ok;
}

namespace {

// Loads `file` or traces "<what> <path> missing" / "... has %d bytes".
bool LoadFile(const char* board, const char* what, const char* file, size_t most, std::vector<uint8_t>* bytes) {
  const std::string path = FirmwarePath(file);
  long long size = -1;
  if (ReadFirmwareFile(path, most, bytes, &size)) return true;
  if (size < 0)
    Trace(TRACE_TEXT, "Failed to enable %s: %s %s missing", board, what, path.empty() ? file : path.c_str());
  else
    Trace(TRACE_TEXT, "Failed to enable %s: %s %s has %d bytes, more than %d", board, what, path.c_str(),
          unsigned(size > 0xFFFFFFFFll ? 0xFFFFFFFFu : size), unsigned(most));
  return false;
}

}  // namespace

bool DecodeFirmwareWords(const std::vector<uint8_t>& bytes, const FirmwareWordsSpec& spec, std::vector<uint32_t>* out) {
  out->clear();
  if ((spec.wordBytes != 2 && spec.wordBytes != 4) || bytes.size() != size_t(spec.words) * spec.wordBytes)
    return false;
  out->resize(spec.words);
  for (size_t i = 0; i < spec.words; ++i) {
    uint32_t word = 0;
    // The lowest byte comes first whatever the host's byte order: bytes 34 12 with wordBytes 2
    // give 0x1234.
    for (size_t b = 0; b < spec.wordBytes; ++b) word |= uint32_t(bytes[i * spec.wordBytes + b]) << (8 * b);
    (*out)[i] = word;
  }
  return true;
}

bool LoadFirmwareWords(const char* board, const FirmwareWordsSpec& spec, std::vector<uint32_t>* out) {
  const size_t want = size_t(spec.words) * spec.wordBytes;
  std::vector<uint8_t> bytes;
  out->clear();
  if (!LoadFile(board, spec.what, spec.file, kMaxFirmwareBytes, &bytes)) return false;
  if (DecodeFirmwareWords(bytes, spec, out)) return true;
  Trace(TRACE_TEXT, "Failed to enable %s: %s %s has %d bytes, not %d", board, spec.what, FirmwarePath(spec.file).c_str(),
        unsigned(bytes.size()), unsigned(want));
  return false;
}

// bytes_ is declared before stream_, so it already owns the moved vector when stream_ gets its
// address and size.
CpldProgram::CpldProgram(std::vector<uint8_t> bytes, uint32_t records)
    : bytes_(std::move(bytes)), stream_(bytes_.data(), bytes_.size(), records) {}

std::unique_ptr<CpldProgram> LoadCpldProgram(const char* board, const FirmwareCpldSpec& spec) {
  std::vector<uint8_t> bytes;
  if (!LoadFile(board, "CPLD program", spec.file, kMaxFirmwareBytes, &bytes)) return nullptr;
  auto program = std::make_unique<CpldProgram>(std::move(bytes), spec.records);
  const CpldStream& stream = program->Stream();
  if (stream.Valid()) return program;
  Trace(TRACE_TEXT, "Failed to enable %s: CPLD program %s refused at record %d: %s", board,
        FirmwarePath(spec.file).c_str(), unsigned(stream.FaultRecord()), CpldStream::FaultText(stream.Error()));
  return nullptr;
}

}  // namespace morvane
