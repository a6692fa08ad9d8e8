/*
 * Translates between cause values and SIP statuses by scanning two small tables, each with a
 * fallback for a value without a row, and finds the cause inside a History-Info value.
 * HistoryInfoCause first unescapes the tail with DecodeHistoryInfoTail into a stack buffer and
 * then searches that text. The two tables are not inverses of each other: cause 16 goes to 603,
 * but 603 comes back as 21. Nothing here keeps state between calls.
 */
#include "morvane/voip/sipcodes.h"

#include <cstring>

namespace morvane {

namespace {

struct CodePair {
  uint16_t from;
  uint16_t to;
};

// Searched from the top; the first row of a value wins.
constexpr CodePair kCauseToStatus[] = {
    {1, 404},  {2, 404},  {3, 404},  {16, 603}, {17, 486}, {18, 603}, {19, 480}, {20, 480}, {21, 603},
    {22, 410}, {23, 410}, {26, 404}, {27, 502}, {28, 484}, {29, 501}, {31, 480}, {34, 503}, {38, 503},
    {41, 503}, {42, 503}, {47, 503}, {55, 403}, {57, 403}, {58, 503}, {63, 488}, {65, 488}, {69, 501},
    {70, 488}, {79, 501}, {87, 403}, {88, 503}, {102, 504}, {111, 500}, {127, 500},
};
static_assert(sizeof(kCauseToStatus) / sizeof(kCauseToStatus[0]) == 34);

constexpr CodePair kStatusToCause[] = {
    {400, 41}, {401, 21}, {402, 21}, {403, 21}, {404, 1},  {405, 63}, {406, 79}, {407, 21}, {408, 41},
    {410, 22}, {413, 63}, {414, 63}, {415, 79}, {416, 79}, {420, 79}, {421, 79}, {423, 63}, {480, 19},
    {481, 41}, {482, 25}, {483, 25}, {484, 28}, {485, 1},  {486, 17}, {488, 65}, {500, 41}, {501, 79},
    {502, 38}, {503, 63}, {504, 41}, {505, 79}, {513, 63}, {600, 17}, {603, 21}, {604, 1},  {606, 65},
};
static_assert(sizeof(kStatusToCause) / sizeof(kStatusToCause[0]) == 36);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

uint16_t CauseToSipStatus(uint16_t causeValue) {
  for (const CodePair& row : kCauseToStatus) {
    if (row.from == causeValue) return row.to;
  }
  return 500;
}

uint16_t SipStatusToCause(int32_t status) {
  for (const CodePair& row : kStatusToCause) {
    // The rows hold the bare cause value; the OR adds the 0x34 class and sets bit 7. Status 486
    // finds 17 (0x11) and gives 0x3491.
    if (int32_t(row.from) == status) return uint16_t(0x3480 | row.to);
  }
  return 0x349F;
}

uint8_t RedirectReasonOfCause(uint32_t cause) {
  switch (cause) {
    case 302: return 0x8F;
    case 408: return 0x82;
    case 480: return 0x85;
    case 486: return 0x81;
    case 487: return 0x84;
    default: return 0x80;
  }
}

size_t DecodeHistoryInfoTail(const char* value, size_t length, char* out, size_t room) {
  if (!value) return 0;
  const char* question = static_cast<const char*>(std::memchr(value, '?', length));
  if (!question) return 0;
  const char* p = question;
  const char* end = value + length;
  size_t n = 0;
  // Copying starts at the '?' itself. A full `out` ends the loop too, and no terminator is added,
  // so callers must use the returned length.
  while (p < end && n < room) {
    if (*p == '%') {
      // An escape cut off by the end of the value ends the text there.
      if (end - p < 3) break;
      // "%3B" gives 3 << 4 | 11, a ';'. An escaped '>' is stored as text, since only an unescaped
      // one is tested below.
      out[n++] = char(HexValue(p[1]) << 4 | HexValue(p[2]));
      p += 3;
      continue;
    }
    if (*p == '>') break;
    out[n++] = *p++;
  }
  return n;
}

bool HistoryInfoCause(const char* value, size_t length, uint32_t* cause) {
  char decoded[512];
  const size_t n = DecodeHistoryInfoTail(value, length, decoded, sizeof decoded);
  static constexpr char kKey[] = "cause=";
  constexpr size_t kKeyLength = sizeof kKey - 1;
  // The sum stands on the left because n - kKeyLength would wrap for a tail shorter than the key.
  for (size_t at = 0; at + kKeyLength <= n; ++at) {
    if (std::memcmp(decoded + at, kKey, kKeyLength) != 0) continue;
    const size_t from = at + kKeyLength;
    size_t to = from;
    while (to < n && decoded[to] != ';') ++to;
    uint32_t v = 0;
    bool any = false;
    for (size_t i = from; i < to; ++i) {
      // Digits only: the value is outside text that no grammar has checked.
      if (decoded[i] < '0' || decoded[i] > '9') break;
      v = v * 10 + uint32_t(decoded[i] - '0');
      any = true;
    }
    // The first "cause=" decides: without a digit after it the search ends and `*cause` stays
    // untouched.
    if (!any) return false;
    *cause = v;
    return true;
  }
  return false;
}

}  // namespace morvane
