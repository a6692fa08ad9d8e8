// The text records traced since the last call, for tests that check what a
// board reports.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

namespace morvane::testing {

// Reads until the ring returns zero bytes and joins the blocks before parsing, so a record split
// across two 4096-byte reads still reaches the reader whole.
inline std::vector<std::string> DrainTracedTexts() {
  std::vector<uint8_t> stream;
  uint8_t block[4096];
  while (size_t n = TraceRing::Read(block, sizeof block)) stream.insert(stream.end(), block, block + n);
  TraceRecordReader reader(stream.data(), stream.size());
  std::vector<std::string> texts;
  TraceRecordView view;
  while (reader.Next(&view)) {
    // The mask ignores the top bit of the type, so a text record counts with or without it.
    if ((view.header.type & 0x7FFF) != TRACE_TEXT) continue;
    std::string text(view.payload, view.payload + view.header.length);
    // At most one trailing zero goes, so texts compare equal to plain literals; the empty check
    // comes first because back() needs a character.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

inline bool HasText(const std::vector<std::string>& texts, const std::string& wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

inline std::vector<std::string> TracedTexts() { return DrainTracedTexts(); }
inline bool Contains(const std::vector<std::string>& texts, const std::string& wanted) { return HasText(texts, wanted); }

// rfind from position 0 can match only at the start; an empty list gives false.
inline bool HasTextStarting(const std::vector<std::string>& texts, const std::string& prefix) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

}  // namespace morvane::testing
