// Configuration blocks for Selvit's tests, written from the record format
// alone (the adapter tests' writer plus the text and list shapes), and a
// comparison of blocks as record trees.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/adapter/configblock.h"
#include "tests/adapter/adapter_env.h"

namespace selvit_test {

using morvane::testing::AdapterRec;
using morvane::testing::Bytes;
using morvane::testing::Cat;
using morvane::testing::Container;
using morvane::testing::Dword;
using morvane::testing::Record;

inline Bytes Str(uint16_t key, const std::string& text) {
  Bytes payload{uint8_t(text.size())};
  payload.insert(payload.end(), text.begin(), text.end());
  return Record(key, payload);
}
inline Bytes StrList(uint16_t key, const std::vector<std::string>& entries) {
  Bytes payload{uint8_t(entries.size())};
  for (const std::string& e : entries) {
    payload.push_back(uint8_t(e.size()));
    payload.insert(payload.end(), e.begin(), e.end());
  }
  return Record(key, payload);
}
inline Bytes ByteList(uint16_t key, const Bytes& bytes) {
  Bytes payload{uint8_t(bytes.size())};
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return Record(key, payload);
}

// The children of a record at the levels of a block, as containers or leaves.
enum class Level { kTop, kAdapter, kLine, kLeaves };

inline Level ChildLevel(Level level, uint16_t tag) {
  switch (level) {
    case Level::kTop:
      if (tag == morvane::CFG_ADAPTER) return Level::kAdapter;
      if (tag == morvane::CFG_COMPORT) return Level::kLeaves;
      break;
    case Level::kAdapter:
      if (tag == morvane::CFG_LINE) return Level::kLine;
      break;
    case Level::kLine:
      if (tag == morvane::CFG_CAPI_SERVICE || tag == morvane::CFG_RAS_SERVICE || tag == morvane::CFG_COMPORT)
        return Level::kLeaves;
      break;
    case Level::kLeaves:
      break;
  }
  return Level::kTop;  // not a container
}
inline bool IsContainer(Level level, uint16_t tag) { return ChildLevel(level, tag) != Level::kTop; }

inline std::vector<morvane::ConfigRecord> Children(morvane::ConfigSpan span) {
  std::vector<morvane::ConfigRecord> out;
  morvane::ConfigRecordWalker walker(span);
  morvane::ConfigRecord record;
  while (walker.Next(&record)) out.push_back(record);
  return out;
}

inline size_t HeaderSize(Level level, uint16_t tag) { return level == Level::kTop && tag == morvane::CFG_ADAPTER ? 16 : 4; }

// Every record of `in` is in `out`: a leaf as the same bytes among the
// siblings, a container as the first unused sibling of its tag and fixed
// header, whose children hold those of the input's, recursively.
inline void ExpectRecordsKept(morvane::ConfigSpan in, morvane::ConfigSpan out, Level level, const std::string& path) {
  const auto outChildren = Children(out);
  std::vector<bool> used(outChildren.size());
  for (const morvane::ConfigRecord& record : Children(in)) {
    const std::string where = path + "/" + std::to_string(record.tag);
    const bool container = IsContainer(level, record.tag) && record.length >= HeaderSize(level, record.tag);
    const size_t header = container ? HeaderSize(level, record.tag) : record.length;
    bool found = false;
    for (size_t i = 0; i < outChildren.size() && !found; ++i) {
      const morvane::ConfigRecord& candidate = outChildren[i];
      if (used[i] || candidate.tag != record.tag || candidate.length < header) continue;
      const bool same = container ? std::memcmp(candidate.data + 4, record.data + 4, header - 4) == 0
                                  : candidate.length == record.length &&
                                        std::memcmp(candidate.data, record.data, record.length) == 0;
      if (!same) continue;
      used[i] = found = true;
      if (container) {
        ExpectRecordsKept({record.data + header, record.data + record.length},
                          {candidate.data + header, candidate.data + candidate.length},
                          ChildLevel(level, record.tag), where);
      }
    }
    EXPECT_TRUE(found) << "record lost: " << where;
  }
}

inline void ExpectRecordsKept(const Bytes& in, const Bytes& out) {
  ExpectRecordsKept({in.data(), in.data() + in.size()}, {out.data(), out.data() + out.size()}, Level::kTop, "");
}

// The block with AdapterID and the locations of every adapter record
// cleared: the driver writes the number and place of the adapter it bound
// into its copy.
inline Bytes WithoutBinding(Bytes block) {
  for (const morvane::ConfigRecord& r : Children({block.data(), block.data() + block.size()})) {
    if (r.tag != morvane::CFG_ADAPTER || r.length < morvane::kAdapterHeaderSize) continue;
    const size_t at = size_t(r.data - block.data()) + 6;
    std::fill(block.begin() + at, block.begin() + at + 10, 0);
  }
  return block;
}

}  // namespace selvit_test
