// The general text records the driver traced since the last call, read
// straight from its trace ring, for the in-process board tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

namespace morvane::testing {

inline std::vector<std::string> TracedTexts() {
  std::vector<uint8_t> stream;
  uint8_t block[4096];
  while (size_t n = TraceRing::Read(block, sizeof block)) stream.insert(stream.end(), block, block + n);
  TraceRecordReader reader(stream.data(), stream.size());
  std::vector<std::string> texts;
  TraceRecordView view;
  while (reader.Next(&view)) {
    if ((view.header.type & 0x7FFF) != TRACE_TEXT) continue;
    std::string text(view.payload, view.payload + view.header.length);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

}  // namespace morvane::testing
