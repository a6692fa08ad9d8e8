// ctest-labels: faxmodem
// The fax page receiver in every mode it has (1-8) on arbitrary line bytes, in
// arbitrary pieces, under either law, with a byte sink behind it: events
// alternate detected / lost and carry a quality value that is not negative,
// and the saved-receiver map is empty again after ForgetOwner.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/faxstream.h"
#include "morvane/bchannel/tones.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Observer {
  bool carrier = false;
  static void Event(void* owner, uint16_t event, uint32_t value) {
    auto* o = static_cast<Observer*>(owner);
    Check(static_cast<int32_t>(value) >= 0);
    Check(event == (o->carrier ? kStreamLost : kStreamDetected));
    o->carrier = !o->carrier;
  }
  static void Sink(void*, const uint8_t* block, uint32_t length) {
    Check(length <= ByteSinkStream::kBlock);
    if (length) Check(block != nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const CompandingLaw* saved = CurrentLaw;
  CurrentLaw = (data[0] & 1) ? &MuLawRecord : &ALawRecord;
  const uint16_t mode = static_cast<uint16_t>(FaxReceiver::kFirstMode + (data[0] >> 1) % FaxReceiver::kLastMode);
  const size_t maxPiece = 1 + data[1] * 4;
  Observer observer;
  {
    // Two receivers of the owner in turn, each on half of the input: the
    // second may start from the first's equaliser (V.17 short training).
    RefPtr<ByteSinkStream> sink(new (MORVANE_HERE) ByteSinkStream(&Observer::Sink, &observer));
    const size_t half = 2 + (size - 2) / 2;
    for (int round = 0; round < 2; ++round) {
      observer.carrier = false;  // each receiver reports its own carrier
      RefPtr<FaxReceiver> receiver(FaxReceiver::Create(mode, round == 0, sink.get(), &Observer::Event, &observer));
      Check(receiver.get() != nullptr);
      const size_t end = round == 0 ? half : size;
      for (size_t done = round == 0 ? 2 : half, turn = 0; done < end; ++turn) {
        const size_t piece = std::min(end - done, 1 + (data[done] + turn) % maxPiece);
        std::vector<uint8_t> bytes(data + done, data + done + piece);
        receiver->WriteData(bytes.data(), bytes.size());
        done += piece;
      }
    }
  }
  FaxReceiver::ForgetOwner(&observer);
  Check(FaxReceiver::SavedFor(&observer) == nullptr);
  CurrentLaw = saved;
  return 0;
}
