// ctest-labels: siptxn voip
// The TCP stream framer on arbitrary bytes cut into arbitrary segments: the
// first two bytes seed the segment sizes, the rest is the stream. Whatever
// the cuts, the framer reports the same messages and codes as when it takes
// the stream whole; every message it delivers fits the buffer, ends its
// head with CR LF CR LF and carries exactly the body its Content-Length
// names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/sip/sip_transport_framer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Events {
  std::vector<std::string> list;
  static void Take(void* user, const char* text, size_t length, int code) {
    auto* e = static_cast<Events*>(user);
    if (code != morvane::kSipFrameOk) {
      Check(text == nullptr);
      e->list.push_back("error " + std::to_string(code));
      return;
    }
    Check(length <= morvane::kSipStreamBufferSize);
    const std::string message(text, length);
    const size_t headEnd = message.find("\r\n\r\n");
    Check(headEnd != std::string::npos);
    uint64_t body = 0;
    Check(morvane::sip_FrameContentLength(text, headEnd + 2, &body) == morvane::sip_FrameLength::kFound);
    Check(headEnd + 4 + body == length);
    e->list.push_back(message);
  }
};

Events Run(const uint8_t* data, size_t size, uint32_t seed) {
  auto* framer = new morvane::sip_TcpFramer;
  morvane::sip_TcpFramerInit(framer);
  Events events;
  size_t at = 0;
  while (at < size) {
    size_t piece = size - at;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      piece = 1 + (seed >> 16) % 3000;
      if (piece > size - at) piece = size - at;
    }
    // An exact-size copy: a read beyond the segment shows up under the sanitizers.
    std::vector<char> segment(data + at, data + at + piece);
    morvane::sip_TcpFramerFeed(framer, segment.data(), segment.size(), Events::Take, &events);
    at += piece;
  }
  delete framer;
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = (uint32_t(data[0]) << 8 | data[1]) | 1u;
  const Events whole = Run(data + 2, size - 2, 0);
  const Events split = Run(data + 2, size - 2, seed);
  Check(whole.list == split.list);
  return 0;
}
