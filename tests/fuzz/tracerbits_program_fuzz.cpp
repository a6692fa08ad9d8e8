// ctest-labels: tracer-decode tracer
// The decode-program interpreter of the trace viewer's bit lines on hostile
// input. Byte 0 chooses the mode: with bit 7 clear, one of the element and
// fax programs (by the low bits) runs over the rest of the input with a
// count from byte 1, under both group conventions; with bit 7 set, the
// input itself is a program (three bytes per entry: operation, value,
// mask; operations outside 1 to 32 included) run over its own bytes, which
// covers programs that loop without reading. Every run must end, stay
// inside its input and return a position within it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tracer/bitdecoder.h"
#include "tracer/lapdbits.h"
#include "tracer/t30bits.h"

namespace {

using namespace tracer;

void Check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "tracerbits_program_fuzz: check at line %d failed\n", line);
    std::abort();
  }
}

void RunOver(DecodeProgram program, const uint8_t* data, size_t size, uint16_t count) {
  for (const auto& [continueValue, mask] : {std::pair<uint8_t, uint8_t>{0x00, 0x80}, {0x80, 0x80}}) {
    std::string text;
    TraceTextBuffer sink(text);
    const uint8_t* at = RunDecodeProgram(sink, data, data + size, program, count, continueValue, mask);
    Check(at && at >= data && at <= data + size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint16_t count = uint16_t(data[1] * 3);
  data += 2;
  size -= 2;
  if (!(mode & 0x80)) {
    std::vector<DecodeProgram> programs;
    for (const NamedProgram& p : Layer3DecodePrograms()) programs.push_back(p.program);
    for (const NamedProgram& p : T30DecodePrograms()) programs.push_back(p.program);
    RunOver(programs[mode % programs.size()], data, size, count);
    RunOver(programs[mode % programs.size()], data, size, uint16_t(size));
    return 0;
  }
  std::vector<DecodeOp> program;
  for (size_t i = 0; i + 3 <= size && program.size() < 64; i += 3)
    program.push_back({uint8_t(data[i] % 36), data[i + 1], data[i + 2], "f: "});
  RunOver(program, data, size, count);
  return 0;
}
