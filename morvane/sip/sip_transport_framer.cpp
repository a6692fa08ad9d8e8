/*
 * Cuts a TCP byte stream into whole SIP messages. sip_TcpFramerFeed copies incoming bytes into a
 * fixed buffer and lets Frame work through it: sip_HeaderEndStep finds the empty line,
 * sip_FrameContentLength gives the body size, and the callback gets the message once its last byte
 * is there. Scan position and recogniser state stay in the sip_TcpFramer between feeds, so a
 * message may arrive in any number of pieces. sip_TcpFramerInit must run before the first feed.
 */
#include "morvane/sip/sip_transport_framer.h"

#include <cstring>

namespace morvane {

namespace {

// Rows of three: any byte, CR, LF.
constexpr uint8_t kHeaderEndTable[12] = {
    0, 3, 0,   // 0
    0, 3, 6,   // 3: CR
    0, 9, 0,   // 6: CR LF
    0, 3, 12,  // 9: CR LF CR
};

// Eighteen digits stay below 10^18, so neither the decimal value nor its sum with the head size in
// Frame can overflow 64 bits. Leading zeros count as digits too.
constexpr size_t kMaxLengthDigits = 18;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool NameEquals(const char* name, size_t length, const char* lower) {
  const size_t n = std::strlen(lower);
  if (length != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The value of one Content-Length line: digits between optional blanks.
bool ReadLength(const char* p, const char* end, uint64_t* value) {
  while (p < end && IsBlank(*p)) ++p;
  uint64_t v = 0;
  size_t digits = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (++digits > kMaxLengthDigits) return false;
    v = v * 10 + uint64_t(*p - '0');
    ++p;
  }
  while (p < end && (IsBlank(*p) || *p == '\r')) ++p;
  if (digits == 0 || p != end) return false;
  *value = v;
  return true;
}

// Moves the remaining bytes to the front and resets the scan, because they begin a new message and
// none of them has been judged as such yet.
void Consume(sip_TcpFramer* f, size_t n) {
  if (n < f->used) std::memmove(f->buffer, f->buffer + n, f->used - n);
  f->used = n < f->used ? f->used - n : 0;
  f->scanned = 0;
  f->headerState = 0;
}

void Stop(sip_TcpFramer* f, int code, sip_FrameCallback callback, void* user) {
  f->stopped = true;
  Consume(f, f->used);
  callback(user, nullptr, 0, code);
}

// Line breaks before a start line are keep-alives (RFC 5626) or the end
// of the previous message: they belong to no message.
void SkipLineBreaks(sip_TcpFramer* f) {
  size_t n = 0;
  while (n < f->used && (f->buffer[n] == '\r' || f->buffer[n] == '\n')) ++n;
  if (n) Consume(f, n);
}

// Delivers every whole message the buffer holds.
void Frame(sip_TcpFramer* f, sip_FrameCallback callback, void* user) {
  for (;;) {
    // Only done before a message's first byte is scanned. A keep-alive of CR LF CR LF left in
    // place would pass for a complete head without a Content-Length and stop the stream.
    if (f->scanned == 0) SkipLineBreaks(f);
    while (f->scanned < f->used && f->headerState != kSipHeaderEnd)
      f->headerState = sip_HeaderEndStep(f->headerState, uint8_t(f->buffer[f->scanned++]));
    if (f->headerState != kSipHeaderEnd) {
      if (f->used == kSipStreamBufferSize) Stop(f, kSipFrameHeaderTooLong, callback, user);
      return;
    }
    const size_t head = f->scanned;
    uint64_t bodyLength = 0;
    // The head without its empty line: every header line keeps its CR LF.
    if (sip_FrameContentLength(f->buffer, head - 2, &bodyLength) != sip_FrameLength::kFound) {
      Stop(f, kSipFrameNoContentLength, callback, user);
      return;
    }
    const uint64_t total = uint64_t(head) + bodyLength;
    if (total > kSipStreamBufferSize) {
      callback(user, nullptr, 0, kSipFrameTooLarge);
      if (total <= f->used) {
        Consume(f, size_t(total));
      } else {
        // A head of 400 bytes with Content-Length 3000 makes a total of 3400; with 2400 bytes
        // buffered, 1000 are left for sip_TcpFramerFeed to drop.
        f->skip = total - f->used;
        Consume(f, f->used);
      }
      continue;
    }
    // The end state is kept, so the next feed goes straight to the length check.
    if (f->used < total) return;
    // The text points into the buffer, and Consume overwrites it right after the callback returns.
    callback(user, f->buffer, size_t(total), kSipFrameOk);
    Consume(f, size_t(total));
  }
}

}  // namespace

// From state 0, CR LF CR LF reads table entries 1, 5, 7 and 11 and passes through 3, 6 and 9 to
// 12.
uint8_t sip_HeaderEndStep(uint8_t state, uint8_t byte) {
  if (state >= kSipHeaderEnd) return kSipHeaderEnd;
  const uint8_t column = byte == '\r' ? 1 : byte == '\n' ? 2 : 0;
  return kHeaderEndTable[state + column];
}

// Skips the start line, then looks for the long name or its compact form "l" in any letter case.
// Repeated equal values are accepted; a value folded onto the next line is invalid. `value` is
// written only for kFound.
sip_FrameLength sip_FrameContentLength(const char* head, size_t length, uint64_t* value) {
  const char* end = head + length;
  const char* line = static_cast<const char*>(std::memchr(head, '\n', length));
  bool found = false;
  uint64_t first = 0;
  while (line && ++line < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
    const char* stop = lineEnd ? lineEnd : end;
    // A line that begins with a blank continues the header before it.
    const char* colon = IsBlank(*line) ? nullptr : static_cast<const char*>(std::memchr(line, ':', size_t(stop - line)));
    if (colon) {
      const char* nameEnd = colon;
      while (nameEnd > line && IsBlank(nameEnd[-1])) --nameEnd;
      const size_t nameLength = size_t(nameEnd - line);
      if (NameEquals(line, nameLength, "content-length") || NameEquals(line, nameLength, "l")) {
        uint64_t v;
        if (!ReadLength(colon + 1, stop, &v)) return sip_FrameLength::kInvalid;
        if (found && v != first) return sip_FrameLength::kInvalid;
        found = true;
        first = v;
      }
    }
    line = lineEnd;
  }
  if (!found) return sip_FrameLength::kAbsent;
  *value = first;
  return sip_FrameLength::kFound;
}

void sip_TcpFramerInit(sip_TcpFramer* f) {
  f->used = 0;
  f->scanned = 0;
  f->headerState = 0;
  f->skip = 0;
  f->stopped = false;
}

bool sip_TcpFramerFeed(sip_TcpFramer* f, const char* data, size_t length, sip_FrameCallback callback, void* user) {
  while (!f->stopped && length) {
    if (f->skip) {
      const size_t take = length < f->skip ? length : size_t(f->skip);
      f->skip -= take;
      data += take;
      length -= take;
      continue;
    }
    // Never zero here: Frame either stops the stream or leaves the buffer less than full, so each
    // pass takes at least one byte.
    const size_t room = kSipStreamBufferSize - f->used;
    const size_t take = length < room ? length : room;
    std::memcpy(f->buffer + f->used, data, take);
    f->used += take;
    data += take;
    length -= take;
    Frame(f, callback, user);
  }
  return !f->stopped;
}

}  // namespace morvane
