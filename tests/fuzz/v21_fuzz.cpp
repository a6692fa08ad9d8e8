// ctest-labels: faxmodem
// The V.21 receiver with an HDLC decoder stream behind it on arbitrary line
// bytes, in arbitrary pieces, under either law: events come in order
// (detected, lost, detected, ...) and every frame handed up is longer than
// two octets and fits the decoder's buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/bchannel/faxstream.h"
#include "morvane/bchannel/tones.h"
#include "morvane/bchannel/v21.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Observer {
  bool carrier = false;
  static void Event(void* owner, uint16_t event, uint32_t value) {
    auto* o = static_cast<Observer*>(owner);
    Check(value == 0);
    Check(event == (o->carrier ? kStreamLost : kStreamDetected));
    o->carrier = !o->carrier;
  }
  static void Frame(void*, const uint8_t* frame, uint32_t length, bool) {
    Check(frame != nullptr && length > 2 && length <= HdlcDecoderStream::kFrameBuffer);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const CompandingLaw* saved = CurrentLaw;
  CurrentLaw = (data[0] & 1) ? &MuLawRecord : &ALawRecord;
  const size_t maxPiece = 1 + (data[0] >> 1);
  Observer observer;
  RefPtr<HdlcDecoderStream> hdlc(new (MORVANE_HERE) HdlcDecoderStream(&Observer::Frame, &observer));
  RefPtr<V21Channel> receiver(new (MORVANE_HERE) V21Channel(hdlc.get(), &Observer::Event, &observer));
  for (size_t done = 1, turn = 0; done < size; ++turn) {
    const size_t piece = std::min(size - done, 1 + (data[done] + turn) % maxPiece);
    std::vector<uint8_t> bytes(data + done, data + done + piece);
    receiver->WriteData(bytes.data(), bytes.size());
    done += piece;
  }
  CurrentLaw = saved;
  return 0;
}
