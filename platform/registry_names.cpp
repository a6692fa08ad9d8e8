/*
 * Turns key paths and value names into pairs of original text and upper-case fold, after checking
 * their limits. SplitKeyPath and CheckValueName measure names with NameLength and fold them with
 * FoldName; both of those step through the bytes with DecodeOne, so they agree on what one
 * character is. FoldName sends valid code points through Upper and AppendUtf8 and copies other
 * bytes. No state is kept between calls.
 */
#include "platform/registry_names.h"

namespace platform::registry {
namespace {

// Lies above U+10FFFF, so no decoded character can be mistaken for it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at the front of `text`; `length` receives the
// bytes it takes. Overlong forms, surrogates and values past U+10FFFF are
// invalid and take one byte.
char32_t DecodeOne(std::string_view text, size_t* length) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // Byte 0 is read without a check, so callers must pass non-empty text.
  uint8_t lead = byte(0);
  *length = 1;
  if (lead < 0x80) return lead;
  size_t extra;
  char32_t cp;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps byte(i) below within
  // bounds.
  if (text.size() <= extra) return kInvalid;
  for (size_t i = 1; i <= extra; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    // The bytes C3 A9 start with cp = 3 and give 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  *length = extra + 1;
  return cp;
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool In(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Where upper and lower case alternate, the upper one is at even or odd
// code points depending on the block.
char32_t PairUpper(char32_t c, bool upperIsEven) {
  // With even capitals 0x101 gives 0x100; with odd capitals 0x13A gives 0x139.
  bool isEven = (c & 1) == 0;
  return isEven == upperIsEven ? c : c - 1;
}

char32_t LatinUpper(char32_t c) {
  // 0xF7 is the division sign; subtracting 0x20 would fold it into the multiplication sign.
  if (In(c, 0xE0, 0xFE) && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (In(c, 0x100, 0x12F) || In(c, 0x132, 0x137) || In(c, 0x14A, 0x177)) return PairUpper(c, true);
  if (In(c, 0x139, 0x148) || In(c, 0x179, 0x17E)) return PairUpper(c, false);
  return c;
}

char32_t GreekUpper(char32_t c) {
  // 0x3C2 is left out because 0x3A2 is unassigned; it shares the capital of 0x3C3 instead.
  if (In(c, 0x3B1, 0x3C1) || In(c, 0x3C3, 0x3CB)) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c == 0x3AC) return 0x386;
  if (In(c, 0x3AD, 0x3AF)) return c - 0x25;
  if (c == 0x3CC) return 0x38C;
  if (In(c, 0x3CD, 0x3CE)) return c - 0x3F;
  return c;
}

char32_t CyrillicUpper(char32_t c) {
  if (In(c, 0x430, 0x44F)) return c - 0x20;
  if (In(c, 0x450, 0x45F)) return c - 0x50;
  if (In(c, 0x460, 0x481) || In(c, 0x48A, 0x4BF) || In(c, 0x4D0, 0x52F)) return PairUpper(c, true);
  if (In(c, 0x4C1, 0x4CE)) return PairUpper(c, false);
  if (c == 0x4CF) return 0x4C0;
  return c;
}

char32_t Upper(char32_t c) {
  if (In(c, 'a', 'z')) return c - 0x20;
  if (c < 0x80) return c;
  if (c < 0x180) return LatinUpper(c);
  if (In(c, 0x370, 0x3FF)) return GreekUpper(c);
  if (In(c, 0x400, 0x52F)) return CyrillicUpper(c);
  if (In(c, 0xFF41, 0xFF5A)) return c - 0x20;
  return c;
}

NTSTATUS CheckComponent(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return STATUS_OBJECT_NAME_INVALID;
  // A name never has more characters than bytes, so only one longer than 255 bytes needs counting.
  if (text.size() > kMaxNameLength && NameLength(text) > kMaxNameLength) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

}  // namespace

std::string FoldName(std::string_view name) {
  std::string folded;
  // Every case mapping used here keeps the UTF-8 length, so the result is as long as the input.
  folded.reserve(name.size());
  while (!name.empty()) {
    size_t length;
    char32_t cp = DecodeOne(name, &length);
    if (cp == kInvalid)
      folded.push_back(name[0]);
    else
      AppendUtf8(Upper(cp), &folded);
    name.remove_prefix(length);
  }
  return folded;
}

size_t NameLength(std::string_view name) {
  size_t count = 0;
  while (!name.empty()) {
    size_t length;
    DecodeOne(name, &length);
    name.remove_prefix(length);
    ++count;
  }
  return count;
}

NTSTATUS SplitKeyPath(std::string_view path, std::vector<Name>* components) {
  components->clear();
  if (path.empty()) return STATUS_SUCCESS;
  for (;;) {
    size_t end = path.find('\\');
    std::string_view text = path.substr(0, end);
    // A trailing backslash leaves an empty last component, so "A\" is refused here.
    NTSTATUS status = CheckComponent(text);
    if (!NT_SUCCESS(status)) return status;
    if (components->size() == kMaxKeyDepth) return STATUS_INVALID_PARAMETER;
    // The text is a view into the caller's path, which must outlive the components.
    components->push_back(Name{text, FoldName(text)});
    if (end == std::string_view::npos) return STATUS_SUCCESS;
    path.remove_prefix(end + 1);
  }
}

NTSTATUS CheckValueName(std::string_view name, Name* out) {
  if (name.find('\0') != std::string_view::npos) return STATUS_INVALID_PARAMETER;
  if (name.size() > kMaxNameLength && NameLength(name) > kMaxNameLength) return STATUS_INVALID_PARAMETER;
  *out = Name{name, FoldName(name)};
  return STATUS_SUCCESS;
}

}  // namespace platform::registry
