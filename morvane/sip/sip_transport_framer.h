// The framing of SIP messages on a TCP stream: a header ends at the first
// CR LF CR LF (the header-end recogniser), its Content-Length says how many
// body bytes follow. Every stream byte is accounted for: a message too large
// for the 2,400-byte buffer is skipped by exactly its length and the bytes
// after it are framed as usual; only a head that does not say where the
// message ends (no or an unreadable Content-Length, or no header end within
// the buffer) stops the stream, which the transport then closes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvane {

constexpr size_t kSipStreamBufferSize = 2400;

// Codes of what the framer reports besides a whole message (code 0); the
// transport traces them as "Error %d".
enum : int {
  kSipFrameOk = 0,
  kSipFrameTooLarge = 1,         // skipped; the stream goes on after it
  kSipFrameNoContentLength = 2,  // the stream stops
  kSipFrameHeaderTooLong = 5,    // no header end within the buffer; the stream stops
};

// The header-end recogniser: states 0, 3, 6, 9 and the end state 12,
// advanced by state plus 0 for any byte, 1 for CR and 2 for LF.
constexpr uint8_t kSipHeaderEnd = 12;
uint8_t sip_HeaderEndStep(uint8_t state, uint8_t byte);

// The Content-Length of a head (start line and header lines, without the
// empty line): absent, a value, or a head whose length fields cannot be
// trusted (a value that is no decimal number, more than 18 digits, or two
// Content-Length lines that disagree).
enum class sip_FrameLength { kAbsent, kFound, kInvalid };
sip_FrameLength sip_FrameContentLength(const char* head, size_t length, uint64_t* value);

struct sip_TcpFramer {
  char buffer[kSipStreamBufferSize];
  size_t used;
  size_t scanned;       // bytes of the buffer the recogniser has seen
  uint8_t headerState;  // the recogniser's state after them
  uint64_t skip;        // bytes of a too large message still to come and be dropped
  bool stopped;         // framing lost: nothing more is taken
};

// A framed message (code 0) with its exact bytes, or a report (`text` none).
using sip_FrameCallback = void (*)(void* user, const char* text, size_t length, int code);

void sip_TcpFramerInit(sip_TcpFramer* framer);
// Takes the bytes in order, delivering every message they complete. False
// once the stream has stopped (the rest of the bytes are not taken).
bool sip_TcpFramerFeed(sip_TcpFramer* framer, const char* data, size_t length, sip_FrameCallback callback,
                       void* user);

}  // namespace morvane
