// Reading back the bit lines the decoders write: each line of a
// TraceTextBuffer is a line feed, 15 blanks, the octet ("%02X" or two
// blanks), "|", eight bit characters, the indentation and one blank, and the
// field's text.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tracer/bitdecoder.h"

namespace tracer_test {

struct BitLine {
  std::string octet;  // "%02X" or two blanks
  std::string bits;   // eight of '0', '1', '-'
  int indent = 0;
  std::string text;
};

inline std::vector<BitLine> ParseBitLines(const std::string& text) {
  std::vector<BitLine> lines;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.size() < 15 + 11) continue;
    BitLine line;
    const std::string body = raw.substr(15);
    line.octet = body.substr(0, 2);
    line.bits = body.substr(3, 8);
    size_t i = 11;
    while (i < body.size() && body[i] == ' ') ++i;
    line.indent = int(i - 11) - 1;
    line.text = body.substr(i);
    lines.push_back(line);
  }
  return lines;
}

// The text a decoder writes through a TraceTextBuffer.
template <typename Decode>
std::string Capture(Decode decode) {
  std::string text;
  tracer::TraceTextBuffer sink(text);
  decode(sink);
  return text;
}

inline std::vector<std::string> Texts(const std::string& text) {
  std::vector<std::string> out;
  for (const BitLine& line : ParseBitLines(text)) out.push_back(line.text);
  return out;
}

inline bool HasLine(const std::vector<std::string>& texts, const std::string& wanted) {
  for (const std::string& t : texts)
    if (t == wanted) return true;
  return false;
}

inline std::string Joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += t + "\n";
  return all;
}

// The text of the first line that starts with `label`, or "" when none does.
inline std::string After(const std::vector<std::string>& texts, const std::string& label) {
  for (const std::string& t : texts)
    if (t.compare(0, label.size(), label) == 0) return t.substr(label.size());
  return "";
}

}  // namespace tracer_test
