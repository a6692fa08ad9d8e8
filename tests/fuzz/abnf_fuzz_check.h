// Shared checks of the parse-engine fuzz targets: one grammar rule on
// arbitrary text with the 256-node pool every user of the engine has. The
// text lies in a block of exactly its size (the replay driver and libFuzzer
// both give one), so a read past its last character shows under the
// sanitizers. The tree must lie inside the pool and the text, children
// inside their parent and siblings in text order; the same table without
// lookahead must match the same length; the table engine, run on the
// grammar's table instead of the matcher code grammarc wrote for it, must
// give the same length, tree, pool use and reason for giving up.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/sip/sip_abnf.h"
#include "tests/sip/sip_abnf_oracle.h"

namespace abnf_fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline void CheckTree(const morvane::ParseNode* n, const morvane::ParseNode* pool, const char* first,
                      const char* last) {
  const char* previousEnd = first - 1;
  for (; n; n = n->next) {
    Check(n >= pool && n < pool + morvane::kAbnfNodeCount);
    Check(n->first >= first && n->last <= last && n->last >= n->first - 1);
    Check(n->first > previousEnd || n->first == n->last + 1);
    previousEnd = n->last;
    Check(n->rule[2] != 0);  // only captured rules make nodes
    CheckTree(n->child, pool, n->first, n->last);
  }
}

// The same tree: rules, offsets and shape, node for node.
inline void CheckSameTree(const morvane::ParseNode* a, const char* textA, const morvane::ParseNode* b,
                          const char* textB) {
  for (; a || b; a = a->next, b = b->next) {
    Check(a && b);
    Check(a->rule == b->rule && a->first - textA == b->first - textB && a->last - textA == b->last - textB);
    CheckSameTree(a->child, textA, b->child, textB);
  }
}

inline void Run(const morvane::GrammarTable& grammar, uint32_t rule, const uint8_t* data, size_t size) {
  static morvane::ParseNode pool[morvane::kAbnfNodeCount];
  static std::vector<morvane::ParseNode> plainPool(20000);
  static const std::vector<uint32_t> plainWords = morvane::sip_test::WithoutLookahead(grammar);
  static const morvane::GrammarTable plain{plainWords.data(), plainWords.size(), grammar.ruleCount, grammar.ruleNames};
  const char* text = reinterpret_cast<const char*>(data);

  morvane::AbnfMatcher matcher;
  Check(morvane::AbnfMatcherInit(&matcher, &grammar, pool, morvane::kAbnfNodeCount));
  morvane::ParseNode* tree;
  const int64_t length = morvane::AbnfParseLength(&matcher, text, size, rule, &tree);
  Check(length >= -1 && length <= int64_t(size));
  if (length >= 0) {
    Check(tree != nullptr);
    CheckTree(tree, pool, text, text + length - 1);
  } else {
    Check(tree == nullptr);
  }

  if (grammar.compiledRule) {
    static morvane::ParseNode tablePool[morvane::kAbnfNodeCount];
    morvane::GrammarTable tablesOnly = grammar;
    tablesOnly.compiledRule = nullptr;
    morvane::AbnfMatcher table;
    Check(morvane::AbnfMatcherInit(&table, &tablesOnly, tablePool, morvane::kAbnfNodeCount));
    morvane::ParseNode* tableTree;
    const int64_t tableLength = morvane::AbnfParseLength(&table, text, size, rule, &tableTree);
    Check(tableLength == length && table.tooDeep == matcher.tooDeep && table.outOfNodes == matcher.outOfNodes);
    Check(table.poolNext - table.poolStart == matcher.poolNext - matcher.poolStart);
    CheckSameTree(tree, text, tableTree, text);
  }

  // Without lookahead, and with a pool the extra nodes of single-character
  // rules cannot exhaust, the length is the same whenever the 256 nodes
  // sufficed (a rule that finds the pool empty may let a shorter
  // alternative win) and neither parse reached the depth bound.
  morvane::AbnfMatcher slow;
  Check(morvane::AbnfMatcherInit(&slow, &plain, plainPool.data(), plainPool.size()));
  morvane::ParseNode* plainTree;
  const int64_t plainLength = morvane::AbnfParseLength(&slow, text, size, rule, &plainTree);
  // Plain evaluation descends where a lookahead table answers at once, so
  // near the depth bound only one of the two may give up.
  if (!matcher.outOfNodes && !matcher.tooDeep && !slow.tooDeep) Check(plainLength == length);
}

}  // namespace abnf_fuzz
