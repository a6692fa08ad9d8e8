// The tree and nesting bookkeeping of the parse engine, shared by the table
// engine (sip_abnf.cpp) and the matcher code grammarc writes for each
// grammar: both enter nodes and make rule nodes through these, so the two
// build the same trees and give up at the same nesting depth.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "morvane/sip/sip_abnf.h"

namespace morvane::abnf_code {

template <class Word>
inline Word ByteSwap(Word word) {
  Word swapped = 0;
  for (size_t i = 0; i < sizeof word; ++i) {
    swapped = Word(Word(swapped << 8) | Word(word & 0xFF));
    word = Word(word >> 8);
  }
  return swapped;
}

// The bytes at `p` as one word, the first byte lowest: how the matcher code
// compares a literal a word at a time.
template <class Word>
inline Word Load(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = ByteSwap(word);
  return word;
}

inline void Append(AbnfMatcher* m, ParseNode* node) {
  node->next = nullptr;
  if (m->listLast)
    m->listLast->next = node;
  else
    m->listFirst = node;
  m->listLast = node;
}

// Whether the matcher may not enter another node: it gave up for depth, or
// it is at the nesting limit (the next entry gives up).
inline bool AtLimit(const AbnfMatcher* m) { return m->tooDeep || m->depth >= kAbnfMaxDepth; }

// Whether a node whose deepest nested entry lies `bound` levels below it
// (0: it holds a captured rule or recursion) goes the plain way from here:
// no tree work, and no nesting check on the way down.
inline bool PlainFits(const AbnfMatcher* m, uint32_t bound) {
  return bound != 0 && !m->tooDeep && m->depth + int(bound) < kAbnfMaxDepth;
}

// Entering a node: one level of nesting, and the tree work of a failed
// match undone. `match()` gives the characters matched or -1. The caller has
// checked the nesting limit.
template <class Match>
inline int64_t EnterCounted(AbnfMatcher* m, Match match) {
  ParseNode* const poolNext = m->poolNext;
  ParseNode* const listFirst = m->listFirst;
  ParseNode* const listLast = m->listLast;
  ++m->depth;
  const int64_t length = match();
  --m->depth;
  if (length < 0) {
    m->poolNext = poolNext;
    m->listFirst = listFirst;
    m->listLast = listLast;
    if (listLast) listLast->next = nullptr;
  }
  return length;
}

// Entering a node below which nothing can reach the nesting limit: the
// level it adds would never be looked at, so only the tree work of a
// failed match is undone.
template <class Match>
inline int64_t EnterUncounted(AbnfMatcher* m, Match match) {
  ParseNode* const poolNext = m->poolNext;
  ParseNode* const listFirst = m->listFirst;
  ParseNode* const listLast = m->listLast;
  const int64_t length = match();
  if (length < 0) {
    m->poolNext = poolNext;
    m->listFirst = listFirst;
    m->listLast = listLast;
    if (listLast) listLast->next = nullptr;
  }
  return length;
}

// A captured rule (directory entry `rule`) at `p`: a tree node taken from
// the pool before its body is matched, holding as children what the body
// made. `body()` enters the rule's body.
template <class Body>
inline int64_t CaptureRule(AbnfMatcher* m, const uint32_t* rule, const char* p, Body body) {
  if (m->poolNext == m->poolEnd) {
    m->outOfNodes = true;
    sip_Exception("Out of memory");
    return -1;
  }
  ParseNode* node = m->poolNext++;
  ParseNode* outerFirst = m->listFirst;
  ParseNode* outerLast = m->listLast;
  m->listFirst = m->listLast = nullptr;
  const int64_t length = body();
  ParseNode* children = m->listFirst;
  m->listFirst = outerFirst;
  m->listLast = outerLast;
  if (outerLast) outerLast->next = nullptr;
  if (length < 0) return -1;
  node->child = children;
  node->first = p;
  node->last = p + length - 1;
  node->rule = rule;
  Append(m, node);
  return length;
}

}  // namespace morvane::abnf_code
