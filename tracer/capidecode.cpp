#include "tracer/capidecode.h"

#include <algorithm>

#include "tracer/capitables.h"
#include "tracer/textappend.h"

namespace tracer {
namespace {

constexpr size_t kCapiHeader = 8;
// A template's line feed opens a parameter line indented by 16 blanks.
constexpr size_t kParameterIndent = 16;

// The info and cause texts of the two CAPI versions.
struct Dialect {
  const TextRow* infoTexts;
  bool capi20;
};

// "%04X (%s)" with the info text, or "%04X" when the table has none.
void AppendInfo(std::string& out, uint16_t value, const TextRow* texts) {
  AppendHex4(out, value);
  if (const char* text = LookupText(value, texts)) {
    out += " (";
    out += text;
    out += ')';
  }
}

void AppendNumberWithName(std::string& out, unsigned value, const char* name, bool hex) {
  if (hex) {
    AppendHex2(out, uint8_t(value));
  } else {
    AppendDecimal(out, value, 2);
  }
  out += " (";
  out += name;
  out += ')';
}

// Q M D X B for bits 0-4 and E for bit 15 (CAPI 2.0); CAPI 1.1 names only
// Q, M and D.
void AppendFlags(std::string& out, uint16_t flags, bool capi20) {
  static constexpr char kLetters[16] = {'Q', 'M', 'D', 'X', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'E'};
  AppendHex4(out, flags);
  out += " (";
  for (int bit = 0; bit < 16; ++bit) {
    const bool named = kLetters[bit] != 0 && (capi20 || bit < 3);
    out += named && (flags >> bit & 1) ? kLetters[bit] : '-';
  }
  out += ')';
}

// Size of the fixed-size parameters; 0 for the others.
size_t FixedSize(char letter, bool capi20) {
  switch (letter) {
    case 'B':
      return 1;
    case 'W':
    case 'i':
      return 2;
    case 'D':
      return 4;
    case 'Q':
      return capi20 ? 8 : 0;
    case 'c':
      return capi20 ? 2 : 1;
    case 'r':
    case 'f':
      return 2;
    case 'e':
    case '2':
    case '3':
      return capi20 ? 0 : 1;
    default:
      return 0;
  }
}

bool IsStructLetter(char letter, bool capi20) {
  if (letter == 'S' || letter == '1') return true;
  return capi20 && (letter == 'b' || letter == '5' || letter == '6' || letter == '7');
}

// Writes the parameter of `letter` at `p` and returns the position after
// it. A parameter that the message ends inside shows the octets that are
// there and ends the walk.
const uint8_t* AppendParameter(std::string& out, char letter, const uint8_t* p, const uint8_t* end,
                               const Dialect& dialect) {
  const bool capi20 = dialect.capi20;
  if (IsStructLetter(letter, capi20)) {
    return letter == '1' ? FormatCapiNumber(out, p, end) : FormatCapiStruct(out, p, end);
  }
  const size_t size = FixedSize(letter, capi20);
  if (size == 0) return p;  // a letter this decoder does not know
  if (size_t(end - p) < size) {
    AppendHexRun(out, p, size_t(end - p));
    return end;
  }
  switch (letter) {
    case 'B':
      AppendHex2(out, p[0]);
      break;
    case 'W':
      AppendHex4(out, Load16(p));
      break;
    case 'D':
      AppendHex8(out, Load32(p));
      break;
    case 'Q':
      AppendHex8(out, Load32(p + 4));
      AppendHex8(out, Load32(p));
      break;
    case 'i':
      AppendInfo(out, Load16(p), dialect.infoTexts);
      break;
    case 'f':
      AppendFlags(out, Load16(p), capi20);
      break;
    case 'c':
      if (capi20) {
        AppendNumberWithName(out, Load16(p), CipName(Load16(p)), false);
      } else {
        AppendHex2(out, p[0]);
        if (const char* text = LookupText(uint16_t(0x3400 + p[0]), Capi11InfoTexts)) {
          out += " (";
          out += text;
          out += ')';
        }
      }
      break;
    case 'r': {
      const uint16_t reject = Load16(p);
      if (reject < kRejectNames) {
        AppendNumberWithName(out, reject, RejectNames[reject], false);
      } else {
        AppendInfo(out, reject, dialect.infoTexts);
      }
      break;
    }
    case 'e':
      AppendChars(out, p, 1);
      break;
    case '2':
      AppendNumberWithName(out, p[0], B2ProtocolName(p[0]), true);
      break;
    case '3':
      AppendNumberWithName(out, p[0], B3ProtocolName(p[0]), true);
      break;
  }
  return p + size;
}

void AppendMessage(std::string& out, const uint8_t* message, size_t size, const Dialect& dialect) {
  if (!message || size < kCapiHeader) return;
  const uint16_t length = Load16(message);
  const uint8_t command = message[4];
  const uint8_t subcommand = message[5];
  const char* walk = LookupText(uint16_t(command | subcommand << 8), MessageRows());
  if (!walk) return;

  out += "Len=";
  AppendDecimal(out, length, 2);
  out += " Appl=";
  AppendDecimal(out, Load16(message + 2));
  out += " Num=";
  AppendHex4(out, Load16(message + 6));
  out += ' ';
  out += DirectionMarks[(subcommand & 0x7F) & 3];
  out += ' ';

  // The message's length word may claim more than the record holds (or
  // less than its header): the shorter of the two ends the walk.
  const uint8_t* end = message + std::min<size_t>(length, size);
  const uint8_t* cursor = message + kCapiHeader;
  for (; *walk != '\0' && cursor < end; ++walk) {
    if (*walk == '\n') {
      AppendBreak(out, kParameterIndent);
    } else if (*walk == '%') {
      if (*++walk == '\0') break;
      cursor = AppendParameter(out, *walk, cursor, end, dialect);
    } else {
      out += *walk;
    }
  }
  // The manufacturer messages carry their own layout behind the header.
  if (command == 0xFF && cursor < end) AppendHexRun(out, cursor, size_t(end - cursor));
}

}  // namespace

const uint8_t* CapiStructData(const uint8_t* s, const uint8_t* end) {
  if (s >= end) return end;
  const size_t header = s[0] == 0xFF ? 3 : 1;
  return size_t(end - s) < header ? end : s + header;
}

size_t CapiStructLength(const uint8_t* s, const uint8_t* end) {
  if (s >= end) return 0;
  const uint8_t* data = CapiStructData(s, end);
  const size_t claimed = s[0] != 0xFF ? s[0] : data == end ? 0 : Load16(s + 1);
  return std::min(claimed, size_t(end - data));
}

const uint8_t* CapiStructEnd(const uint8_t* s, const uint8_t* end) {
  if (s >= end) return s;
  return CapiStructData(s, end) + CapiStructLength(s, end);
}

const uint8_t* FormatCapiStruct(std::string& out, const uint8_t* s, const uint8_t* end) {
  const uint8_t* after = CapiStructEnd(s, end);
  AppendHexRun(out, s, size_t(after - s));
  return after;
}

const uint8_t* FormatCapiNumber(std::string& out, const uint8_t* s, const uint8_t* end) {
  FormatNumberOctets(out, CapiStructData(s, end), CapiStructLength(s, end));
  return CapiStructEnd(s, end);
}

void FormatNumberOctets(std::string& out, const uint8_t* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t octet = data[i++];
    AppendHex2(out, octet);
    out += ' ';
    if (octet & 0x80) break;
  }
  out += '\'';
  AppendChars(out, data + i, n - i);
  out += '\'';
}

void AppendCapi20Message(std::string& out, const uint8_t* message, size_t size) {
  AppendMessage(out, message, size, Dialect{Capi20InfoTexts, true});
}

void AppendCapi11Message(std::string& out, const uint8_t* message, size_t size) {
  AppendMessage(out, message, size, Dialect{Capi11InfoTexts, false});
}

std::string DecodeCapi20Message(const uint8_t* message, size_t size) {
  std::string out;
  AppendCapi20Message(out, message, size);
  return out;
}

std::string DecodeCapi11Message(const uint8_t* message, size_t size) {
  std::string out;
  AppendCapi11Message(out, message, size);
  return out;
}

}  // namespace tracer
