// ctest-labels: loopback
// The sample detectors and the echo canceller on arbitrary line bytes, cut
// into arbitrary (often odd) pieces: the DTMF detector, the Goertzel tone
// detector with arbitrary frequencies, the CED detector, the echo canceller
// with arbitrary tail, delay and flags, and the FIR filter with arbitrary
// coefficients. Every piece is copied into an exact-size buffer so that the
// sanitizers see any access past it; results must stay in their ranges.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "morvane/bchannel/aec.h"
#include "morvane/bchannel/fir.h"
#include "morvane/bchannel/tones.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads set-up values from the front of the input; zeros once it runs out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  const uint8_t* Rest() const { return data_ + pos_; }
  size_t RestSize() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void OwnerEvent(void* owner, uint16_t event, uint32_t) {
  Check(event == kStreamToneDetected || event == kStreamToneLost);
  ++*static_cast<int*>(owner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint8_t mode = in.Byte();
  const CompandingLaw* saved = CurrentLaw;
  CurrentLaw = (mode & 1) ? &MuLawRecord : &ALawRecord;
  const size_t maxPiece = 1 + in.Byte();  // up to 256: also beyond one block

  DtmfDetector dtmf;
  dtmf.SetSensitivity(in.Word());
  ToneDetector tones;
  uint16_t steps[20];
  const size_t stepCount = in.Byte() % 21;
  for (size_t i = 0; i < stepCount; ++i) steps[i] = in.Word();
  tones.SetFrequencies(stepCount, stepCount ? steps : nullptr);
  const size_t toneCount = std::clamp<size_t>(stepCount, 1, ToneDetector::kMaxFrequencies);

  int events = 0;
  RefPtr<CedDetector> ced(new (MORVANE_HERE) CedDetector(OwnerEvent, &events));

  const uint16_t taps = in.Byte() % 129;  // the tail sizes are tested elsewhere; short keeps runs fast
  const uint32_t delay = in.Word();
  const uint16_t flags = in.Byte() & 0x7F;
  std::unique_ptr<EchoCanceller> canceller(new (MORVANE_HERE) EchoCanceller(taps, delay, flags));

  int16_t coefficients[64];
  const size_t coefficientCount = in.Byte() % 65;
  for (size_t i = 0; i < coefficientCount; ++i) coefficients[i] = static_cast<int16_t>(in.Word());
  FirFilter fir;
  fir.Init(coefficients, coefficientCount, in.Byte() % 9, in.Byte());

  const uint8_t* rest = in.Rest();
  const size_t restSize = in.RestSize();
  for (size_t done = 0, turn = 0; done < restSize; ++turn) {
    const size_t piece = std::min(restSize - done, 1 + (rest[done] + turn) % maxPiece);
    std::vector<uint8_t> bytes(rest + done, rest + done + piece);
    done += piece;

    const int16_t d = dtmf.Process(bytes.data(), bytes.size());
    Check(d == kDtmfNoBlock || d == kDtmfNoChange || (d >= 0 && d <= kDtmfTone400));
    const int16_t t = tones.Process(bytes.data(), bytes.size());
    Check(t >= -1 && t < static_cast<int16_t>(toneCount));
    ced->WriteData(bytes.data(), bytes.size());

    // Transmit with a total that may be shorter or longer than the data.
    const size_t total = (turn & 1) ? piece : piece / 2 + (bytes[0] & 7);
    CombFilter::Feed(*canceller, bytes.data(), bytes.size(), total);
    Check(canceller->FedCount() <= EchoCanceller::kRingSize);
    CombFilter::Process(*canceller, bytes.data(), bytes.size());

    fir.Push(static_cast<int16_t>(bytes[0] << 8), static_cast<int16_t>(bytes.back() << 8));
    fir.Rotate(static_cast<int16_t>(bytes[0] << 7), static_cast<int16_t>(bytes.back() << 7));
    fir.DotI(bytes[0] % 10);
    fir.DotQ(bytes.back() % 10);
  }
  Check(events <= 2);
  CurrentLaw = saved;
  return 0;
}
