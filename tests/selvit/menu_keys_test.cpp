// ctest-labels: selvit-menu selvit
// Selvit's key decoder: Enter, Backspace, a lone ESC, UTF-8 characters as
// one key, and escape sequences (whole, cut in the middle, overlong, Alt
// chords) that never read as ESC followed by a letter; broken UTF-8 gives no
// character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selvit/terminal.h"

namespace selvit {
namespace {

// Feeds byte strings to a KeyDecoder one byte at a time and compares a printable list of the
// decoded keys with the expected one. Decode starts each string with a new decoder, collects what
// Feed returns and then calls Pause once, which settles whatever is still unfinished. Two tests
// run tables through that path, one of ordinary and one of malformed input; the last drives the
// decoder directly to check Feed, Pending and Pause around a lone ESC.
std::string Describe(const Key& key) {
  switch (key.kind) {
    case Key::kChar:
      return "'" + key.text + "'";
    case Key::kEnter:
      return "Enter";
    case Key::kBackspace:
      return "Backspace";
    case Key::kEscape:
      return "ESC";
    case Key::kIgnored:
      return "-";
    case Key::kEnd:
      return "End";
  }
  return "?";
}

// The keys of `bytes` sent as one burst; "|" in the result separates keys.
std::string Decode(const std::string& bytes) {
  KeyDecoder decoder;
  std::string out;
  // Describe never returns an empty string, so an empty `out` means that this is the first key and
  // needs no separator.
  auto add = [&out](const Key& key) { out += (out.empty() ? "" : "|") + Describe(key); };
  for (char c : bytes) {
    // Feed gives no key while a sequence or character is incomplete: the three bytes of the euro
    // sign add one key. The cast keeps bytes from 0x80 up positive where char is signed.
    if (auto key = decoder.Feed(uint8_t(c))) add(*key);
  }
  // A lone ESC or a cut sequence such as ESC [ becomes a key only here, since no further byte
  // arrives to complete it.
  if (auto key = decoder.Pause()) add(*key);
  EXPECT_FALSE(decoder.Pending());
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::string keys;
};

TEST(MenuKeys, DecodesEveryKindOfInput) {
  const std::vector<Case> cases = {
      {"carriage return", "\r", "Enter"},
      {"line feed", "\n", "Enter"},
      {"backspace 8", "\b", "Backspace"},
      {"delete 127", "\x7f", "Backspace"},
      {"lone ESC", "\x1b", "ESC"},
      {"two ESCs", "\x1b\x1b", "ESC|ESC"},
      {"letters", "aX1", "'a'|'X'|'1'"},
      {"arrow up", "\x1b[A", "-"},
      {"arrow then letter", "\x1b[Bx", "-|'x'"},
      {"application arrow", "\x1bOA", "-"},
      {"F1", "\x1bOP", "-"},
      {"F5", "\x1b[15~", "-"},
      {"ctrl arrow", "\x1b[1;5C", "-"},
      {"Alt-x", "\x1bx", "-"},
      {"Alt-ü drops the character", "\x1b\xc3\xbc", "-|-"},
      {"umlaut", "\xc3\xbc", "'\xc3\xbc'"},
      {"euro sign", "\xe2\x82\xac", "'\xe2\x82\xac'"},
      {"four-byte character", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"ctrl-c byte", "\x03", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.keys) << c.name;
}

// A broken sequence leaves no key of its own when Enter or ESC interrupts it, whereas one cut by
// the end of input gives one ignored key. The literal "\xc3" "A" is split because a hex escape
// would otherwise take the A as a further digit.
TEST(MenuKeys, HostileInputNeverBecomesEscapeAndALetter) {
  const std::vector<Case> cases = {
      {"sequence cut after [", "\x1b[", "-"},
      {"sequence cut in its parameters", "\x1b[1;", "-"},
      {"SS3 cut", "\x1bO", "-"},
      {"sequence broken by a control byte", "\x1b[1\r", "Enter"},
      {"sequence broken by ESC", "\x1b[1\x1b", "ESC"},
      {"overlong sequence dropped whole", "\x1b[" + std::string(40, '1') + "Ax", "-|'x'"},
      {"stray continuation byte", "\x80", "-"},
      {"byte 0xFF", "\xff", "-"},
      {"overlong slash", "\xc0\xaf", "-|-"},
      {"surrogate", "\xed\xa0\x80", "-|-"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "-|-|-"},
      {"lead byte cut by a letter",
       "\xc3"
       "A",
       "'A'"},
      {"lead byte at the end", "\xe2\x82", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.keys) << c.name;
}

TEST(MenuKeys, APauseSplitsALoneEscapeFromTheNextKey) {
  KeyDecoder decoder;
  EXPECT_FALSE(decoder.Feed(27));
  EXPECT_TRUE(decoder.Pending());
  EXPECT_EQ(decoder.Pause(), (Key{Key::kEscape, {}}));
  EXPECT_EQ(decoder.Feed('x'), (Key{Key::kChar, "x"}));
  EXPECT_FALSE(decoder.Pause());
}

}  // namespace
}  // namespace selvit
