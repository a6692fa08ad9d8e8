// ctest-labels: channel
// The HDLC framing engines on hostile bytes. The first byte chooses the
// decoder's capacity; the rest is a line stream to decode (nothing it
// delivers may exceed the capacity less the FCS, and every status is good or
// bad) and also the payloads of frames to encode, which must come back from
// our own decoder exactly as they went in, from the encoder's output alone:
// when the encoder runs dry every frame it began must already be whole on
// the line, closing flag included, whatever the fill and fill count (0
// too), since a channel pads short blocks with octets of its own choosing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/bchannel/datahdl.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Frame {
  std::vector<uint8_t> data;
  uint16_t status;
};

struct Collector {
  uint16_t capacity;
  std::vector<Frame> frames;
  static void Deliver(void* context, const uint8_t* data, uint16_t length, uint16_t status) {
    auto* self = static_cast<Collector*>(context);
    Check(length >= 1 && length + 2 <= self->capacity);
    Check(status <= 1);
    self->frames.push_back({std::vector<uint8_t>(data, data + length), status});
  }
};

class Source : public HdlcFrameSource {
 public:
  explicit Source(std::vector<std::vector<uint8_t>> frames) : frames_(std::move(frames)) {}
  bool BeginFrame() override {
    if (next_ >= frames_.size()) return false;
    current_ = &frames_[next_++];
    position_ = 0;
    return true;
  }
  bool NextOctet(uint8_t* octet) override {
    if (position_ >= current_->size()) return false;
    *octet = (*current_)[position_++];
    return true;
  }

 private:
  std::vector<std::vector<uint8_t>> frames_;
  const std::vector<uint8_t>* current_ = nullptr;
  size_t next_ = 0;
  size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t capacity = static_cast<uint16_t>(3 + data[0] * 2);
  const uint8_t* line = data + 1;
  const size_t n = size - 1;

  // Decode the bytes as they are, in pieces of varying size.
  std::vector<uint8_t> buffer(capacity);
  Collector collector{capacity, {}};
  HdlcDecoder decoder(buffer.data(), capacity, Collector::Deliver, &collector);
  for (size_t at = 0; at < n;) {
    const size_t piece = 1 + (line[at] % 17);
    const size_t take = piece < n - at ? piece : n - at;
    decoder.Decode(line + at, take);
    at += take;
  }
  Check(decoder.Length() <= capacity);

  // Cut the bytes into frames (a zero octet ends one), encode, decode.
  std::vector<std::vector<uint8_t>> frames(1);
  for (size_t i = 0; i < n; ++i) {
    if (line[i] == 0 && frames.back().size() >= 1) {
      frames.emplace_back();
    } else {
      frames.back().push_back(line[i]);
    }
  }
  if (frames.back().empty()) frames.pop_back();
  std::vector<std::vector<uint8_t>> fitting;
  for (auto& f : frames) {
    if (f.size() + 2 <= capacity) fitting.push_back(f);
  }
  HdlcEncoder encoder(data[0] & 1 ? 0xFF : 0x7E, data[0] % 9);
  Source source(fitting);
  std::vector<uint8_t> encoded;
  uint8_t block[61];
  for (;;) {
    const uint16_t room = static_cast<uint16_t>(1 + encoded.size() % sizeof block);
    const uint16_t produced = encoder.Encode(block, room, source);
    Check(produced <= room);
    encoded.insert(encoded.end(), block, block + produced);
    if (produced < room) break;
  }
  Collector back{capacity, {}};
  HdlcDecoder redecoder(buffer.data(), capacity, Collector::Deliver, &back);
  redecoder.Decode(encoded.data(), encoded.size());
  Check(back.frames.size() == fitting.size());
  for (size_t i = 0; i < fitting.size(); ++i) Check(back.frames[i].status == 0 && back.frames[i].data == fitting[i]);
  return 0;
}
