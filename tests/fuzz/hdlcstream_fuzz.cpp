// ctest-labels: faxmodem
// The HDLC decoder stream on arbitrary bytes in arbitrary pieces, some of
// them final: every frame handed up is longer than two octets, fits the
// buffer, and is bad unless its FCS checks out over whole octets.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/bchannel/datahdl.h"
#include "morvane/bchannel/faxstream.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Frame(void*, const uint8_t* frame, uint32_t length, bool bad) {
  Check(frame != nullptr && length > 2 && length <= HdlcDecoderStream::kFrameBuffer);
  std::vector<uint8_t> copy(frame, frame + length);  // every octet readable
  if (!bad) Check(FcsOf(copy.data(), copy.size()) == kFcsGood);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t maxPiece = 1 + data[0];
  RefPtr<HdlcDecoderStream> hdlc(new (MORVANE_HERE) HdlcDecoderStream(&Frame, nullptr));
  for (size_t done = 1, turn = 0; done < size; ++turn) {
    const size_t piece = std::min(size - done, 1 + (data[done] + turn) % maxPiece);
    std::vector<uint8_t> bytes(data + done, data + done + piece);
    hdlc->WriteData(bytes.data(), bytes.size(), (data[done] & 0xF0) == 0xF0);
    done += piece;
  }
  return 0;
}
