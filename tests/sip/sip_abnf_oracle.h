// A grammar table with its lookahead tables taken away, for tests that
// check the compiled lookahead against plain evaluation: without the tables
// the engine evaluates every node, and the tables may only make it faster.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "morvane/sip/sip_abnf.h"

namespace morvane::sip_test {

inline std::vector<uint32_t> WithoutLookahead(const GrammarTable& g) {
  std::vector<uint32_t> words(g.words, g.words + g.wordCount);
  std::set<uint32_t> seen;
  std::vector<uint32_t> work;
  for (uint32_t r = 0; r < g.ruleCount; ++r) work.push_back(g.words[3 * r]);
  while (!work.empty()) {
    const uint32_t n = work.back();
    work.pop_back();
    if (!seen.insert(n).second) continue;
    words[n + 1] = 0;
    if (words[n] == kAbnfRepeat) work.push_back(words[n + 3]);
    if (words[n] == kAbnfNot) work.push_back(words[n + 2]);
    if (words[n] == kAbnfAlternation || words[n] == kAbnfConcatenation) {
      work.push_back(words[n + 2]);
      work.push_back(words[n + 3]);
    }
  }
  return words;
}

}  // namespace morvane::sip_test
