#include "morvane/sip/sip_abnf.h"

#include <cstring>

#include "morvane/sip/sip_abnf_code.h"

namespace morvane {

namespace {

using abnf_code::AtLimit;
using abnf_code::PlainFits;

constexpr uint8_t Fold(int c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : uint8_t(c); }

uint8_t LiteralChar(const uint32_t* chars, uint32_t i) { return uint8_t(chars[i / 4] >> (8 * (i % 4))); }

// The characters node `node` matches at `p`, or -1, for a node that holds
// no captured rule and no recursion: the same evaluation as MatchNode, with
// no tree to build or undo and a nesting depth the caller has checked.
// `checked`: the node's lookahead code at `p` is known to be 1 already.
int64_t MatchPlain(const uint32_t* words, uint32_t node, const char* p, const char* end, bool checked) {
  int64_t total = 0;  // matched by the heads of concatenations walked so far
  for (;;) {
    const uint32_t* w = words + node;
    if (!checked && w[1] != 0 && p < end) {
      const uint8_t c = uint8_t(*p);
      const uint32_t code = (words[w[1] + c / 16] >> (2 * (c % 16))) & 3;
      if (code == 0) return -1;
      if (code == 2) return total + 1;
    }
    switch (w[0]) {
      case kAbnfRange: {
        if (p >= end) return -1;
        const uint8_t c = uint8_t(*p);
        return (c >= (w[2] & 0xFFFF) && c <= (w[2] >> 16)) ? total + 1 : -1;
      }
      case kAbnfLiteral:
      case kAbnfLiteralCase: {
        const uint32_t length = w[2];
        if (uint64_t(end - p) < length) return -1;
        if (w[0] == kAbnfLiteral) {
          for (uint32_t i = 0; i < length; ++i)
            if (CaseFoldTable[uint8_t(p[i])] != LiteralChar(words + w[3], i)) return -1;
        } else {
          for (uint32_t i = 0; i < length; ++i)
            if (uint8_t(p[i]) != LiteralChar(words + w[3], i)) return -1;
        }
        return total + length;
      }
      case kAbnfRule:
        // A rule's body has the lookahead table of the reference to it.
        node = words[w[2]];
        checked = true;
        continue;
      case kAbnfRepeat: {
        const uint32_t item = w[3];
        const uint32_t maximum = w[2] >> 16;
        const uint32_t table = words[item + 1];
        int64_t length = 0;
        uint32_t n = 0;
        while (n < maximum) {
          if (table != 0) {
            const char* q = p + length;
            while (n < maximum && q < end) {
              const uint8_t c = uint8_t(*q);
              const uint32_t code = (words[table + c / 16] >> (2 * (c % 16))) & 3;
              if (code == 0) return n >= (w[2] & 0xFFFF) ? total + (q - p) : -1;
              if (code == 1) break;
              ++n;
              ++q;
            }
            length = q - p;
            if (n >= maximum) break;
          }
          const int64_t matched = MatchPlain(words, item, p + length, end, table != 0);
          if (matched < 0) break;
          ++n;
          length += matched;
          if (matched == 0) n = maximum;
        }
        return n >= (w[2] & 0xFFFF) ? total + length : -1;
      }
      case kAbnfAlternation: {
        const int64_t first = MatchPlain(words, w[2], p, end, false);
        if (first >= 0) return total + first;
        node = w[3];
        checked = false;
        continue;
      }
      case kAbnfConcatenation: {
        const int64_t first = MatchPlain(words, w[2], p, end, false);
        if (first < 0) return -1;
        total += first;
        p += first;
        node = w[3];
        checked = false;
        continue;
      }
      case kAbnfNot:
        return MatchPlain(words, w[2], p, end, false) < 0 ? total : -1;
      default:
        return total;
    }
  }
}

// A reference to the rule whose directory entry starts at `entry`.
int64_t MatchRule(AbnfMatcher* m, uint32_t entry, const char* p) {
  const uint32_t* rule = m->grammar->words + entry;
  if (rule[2] == 0) return AbnfMatch(m, rule[0], p);
  return abnf_code::CaptureRule(m, rule, p, [&] { return AbnfMatch(m, rule[0], p); });
}

// A node is "entered" through AbnfMatch, which counts a level of nesting and
// undoes the tree work of a failed match. Lookahead decisions and leaves
// (ranges and literals) do no tree work, so the composite nodes decide them
// in place without entering them: the same result, found without a call.
// A matcher at its nesting limit (or past it) enters anyway and fails there
// as before.
constexpr int64_t kMustEnter = -2;

// The lookahead table's code for the byte at `p`: 0 cannot match, 1
// evaluate, 2 matches exactly that byte.
inline uint32_t LookaheadCode(const uint32_t* words, uint32_t table, const char* p) {
  const uint8_t c = uint8_t(*p);
  return (words[table + c / 16] >> (2 * (c % 16))) & 3;
}

// Characters matched by the range or literal `w` at `p`, or -1.
inline int64_t MatchLeaf(const uint32_t* words, const uint32_t* w, const char* p, const char* end) {
  if (w[0] == kAbnfRange) {
    if (p >= end) return -1;
    const uint8_t c = uint8_t(*p);
    return (c >= (w[2] & 0xFFFF) && c <= (w[2] >> 16)) ? 1 : -1;
  }
  const uint32_t length = w[2];
  if (uint64_t(end - p) < length) return -1;
  const uint32_t* chars = words + w[3];
  if (w[0] == kAbnfLiteral) {
    for (uint32_t i = 0; i < length; ++i)
      if (CaseFoldTable[uint8_t(p[i])] != LiteralChar(chars, i)) return -1;
  } else {
    for (uint32_t i = 0; i < length; ++i)
      if (uint8_t(p[i]) != LiteralChar(chars, i)) return -1;
  }
  return length;
}

inline bool IsLeaf(uint32_t opcode) { return opcode == kAbnfRange || opcode == kAbnfLiteral || opcode == kAbnfLiteralCase; }

// What AbnfMatch(node, p) would give, when that is known without entering
// the node; kMustEnter otherwise.
inline int64_t MatchInPlace(const AbnfMatcher* m, const uint32_t* words, uint32_t node, const char* p) {
  if (AtLimit(m)) return kMustEnter;
  const uint32_t* w = words + node;
  if (w[1] != 0 && p < m->textEnd) {
    const uint32_t code = LookaheadCode(words, w[1], p);
    if (code == 0) return -1;
    if (code == 2) return 1;
  }
  return IsLeaf(w[0]) ? MatchLeaf(words, w, p, m->textEnd) : kMustEnter;
}

// Whether node `node`, entered now, goes the plain way: it holds no
// captured rule and no recursion, and its deepest nested entry stays below
// the nesting limit.
inline bool GoesPlain(const AbnfMatcher* m, uint32_t node) {
  const uint8_t* bounds = m->grammar->entryDepth;
  return bounds && PlainFits(m, bounds[node]);
}

inline int64_t MatchChild(AbnfMatcher* m, const uint32_t* words, uint32_t node, const char* p) {
  const int64_t length = MatchInPlace(m, words, node, p);
  if (length != kMustEnter) return length;
  // MatchInPlace consulted the lookahead (it does whenever the node can go
  // plain) and found code 1.
  if (GoesPlain(m, node)) return MatchPlain(words, node, p, m->textEnd, true);
  return AbnfMatch(m, node, p);
}

// A repetition of `item` from `p`: the length matched by up to `maximum`
// items, and their number in *count.
int64_t MatchItems(AbnfMatcher* m, const uint32_t* words, uint32_t item, uint32_t maximum, const char* p,
                   uint32_t* count) {
  const uint32_t table = words[item + 1];
  const char* const end = m->textEnd;
  int64_t length = 0;
  uint32_t n = 0;
  while (n < maximum) {
    // Bytes the item's lookahead decides alone, counted in a tight loop.
    if (table != 0 && !AtLimit(m)) {
      const char* q = p + length;
      while (n < maximum && q < end) {
        const uint32_t code = LookaheadCode(words, table, q);
        if (code == 0) {
          *count = n;
          return q - p;
        }
        if (code == 1) break;
        ++n;
        ++q;
      }
      length = q - p;
      if (n >= maximum) break;
    }
    const int64_t matched = MatchChild(m, words, item, p + length);
    if (matched < 0) break;
    ++n;
    length += matched;
    // An item that matched the empty text matches it again at the same
    // place up to the maximum: the length is final.
    if (matched == 0) n = maximum;
  }
  *count = n;
  return length;
}

// An alternation that heads an alternation (the compiler's balanced form of
// a long list of alternatives), walked in place: its lookahead table decides
// for all the alternatives below it at once, and each alternative is
// entered exactly as it would be from a chain of alternations.
int64_t MatchAlternatives(AbnfMatcher* m, const uint32_t* words, uint32_t node, const char* p) {
  for (;;) {
    if (AtLimit(m)) return AbnfMatch(m, node, p);
    const uint32_t* w = words + node;
    if (w[1] != 0 && p < m->textEnd) {
      const uint32_t code = LookaheadCode(words, w[1], p);
      if (code == 0) return -1;
      if (code == 2) return 1;
    }
    const int64_t first =
        words[w[2]] == kAbnfAlternation ? MatchAlternatives(m, words, w[2], p) : MatchChild(m, words, w[2], p);
    if (first >= 0) return first;
    if (words[w[3]] != kAbnfAlternation) return MatchChild(m, words, w[3], p);
    node = w[3];
  }
}

int64_t MatchNode(AbnfMatcher* m, uint32_t node, const char* p) {
  const uint32_t* words = m->grammar->words;
  const char* const end = m->textEnd;
  int64_t total = 0;  // matched by the heads of concatenations walked so far
  for (;;) {
    const uint32_t* w = words + node;
    if (w[1] != 0 && p < end) {
      const uint32_t code = LookaheadCode(words, w[1], p);
      if (code == 0) return -1;
      if (code == 2) return total + 1;
    }
    switch (w[0]) {
      case kAbnfRange:
      case kAbnfLiteral:
      case kAbnfLiteralCase: {
        const int64_t length = MatchLeaf(words, w, p, end);
        return length < 0 ? -1 : total + length;
      }
      case kAbnfRule: {
        const int64_t length = MatchRule(m, w[2], p);
        return length < 0 ? -1 : total + length;
      }
      case kAbnfRepeat: {
        uint32_t count;
        const int64_t length = MatchItems(m, words, w[3], w[2] >> 16, p, &count);
        return count >= (w[2] & 0xFFFF) ? total + length : -1;
      }
      case kAbnfAlternation: {
        const int64_t first =
            words[w[2]] == kAbnfAlternation ? MatchAlternatives(m, words, w[2], p) : MatchChild(m, words, w[2], p);
        if (first >= 0) return total + first;
        node = w[3];
        continue;
      }
      case kAbnfConcatenation: {
        const int64_t first = MatchChild(m, words, w[2], p);
        if (first < 0) return -1;
        total += first;
        p += first;
        node = w[3];
        continue;
      }
      case kAbnfNot:
        return MatchChild(m, words, w[2], p) < 0 ? total : -1;
      default:
        return total;
    }
  }
}

}  // namespace

const uint8_t CaseFoldTable[256] = {
#define MORVANE_FOLD_ROW(r)                                                                                    \
  Fold(r + 0), Fold(r + 1), Fold(r + 2), Fold(r + 3), Fold(r + 4), Fold(r + 5), Fold(r + 6), Fold(r + 7),       \
      Fold(r + 8), Fold(r + 9), Fold(r + 10), Fold(r + 11), Fold(r + 12), Fold(r + 13), Fold(r + 14), Fold(r + 15)
    MORVANE_FOLD_ROW(0),   MORVANE_FOLD_ROW(16),  MORVANE_FOLD_ROW(32),  MORVANE_FOLD_ROW(48),
    MORVANE_FOLD_ROW(64),  MORVANE_FOLD_ROW(80),  MORVANE_FOLD_ROW(96),  MORVANE_FOLD_ROW(112),
    MORVANE_FOLD_ROW(128), MORVANE_FOLD_ROW(144), MORVANE_FOLD_ROW(160), MORVANE_FOLD_ROW(176),
    MORVANE_FOLD_ROW(192), MORVANE_FOLD_ROW(208), MORVANE_FOLD_ROW(224), MORVANE_FOLD_ROW(240),
#undef MORVANE_FOLD_ROW
};

bool AbnfMatcherInit(AbnfMatcher* matcher, const GrammarTable* grammar, ParseNode* buffer, size_t nodeCount) {
  std::memset(matcher, 0, sizeof *matcher);
  matcher->grammar = grammar;
  if (!buffer) {
    buffer = static_cast<ParseNode*>(sip_Alloc(nodeCount * sizeof(ParseNode)));
    if (!buffer) return false;
    matcher->ownsPool = true;
  }
  matcher->poolStart = matcher->poolNext = buffer;
  matcher->poolEnd = buffer + nodeCount;
  return true;
}

void AbnfMatcherFree(AbnfMatcher* matcher) {
  if (matcher->ownsPool) sip_Free(matcher->poolStart);
  matcher->ownsPool = false;
  matcher->poolStart = matcher->poolNext = matcher->poolEnd = nullptr;
}

int64_t AbnfMatch(AbnfMatcher* matcher, uint32_t node, const char* p) {
  if (matcher->tooDeep) return -1;
  if (matcher->depth >= kAbnfMaxDepth) {
    matcher->tooDeep = true;
    return -1;
  }
  // Entered here, the node's deepest nested entry would be at depth
  // depth + bound - 1; below the limit nothing can fail for depth.
  if (GoesPlain(matcher, node)) return MatchPlain(matcher->grammar->words, node, p, matcher->textEnd, false);
  return abnf_code::EnterCounted(matcher, [&] { return MatchNode(matcher, node, p); });
}

int64_t AbnfParseLength(AbnfMatcher* matcher, const char* text, size_t length, uint32_t rule, ParseNode** tree) {
  *tree = nullptr;
  if (!matcher->poolStart || rule == 0 || rule > matcher->grammar->ruleCount) return -1;
  if (length > (size_t(1) << 31)) return -1;
  matcher->poolNext = matcher->poolStart;
  matcher->listFirst = matcher->listLast = nullptr;
  matcher->textEnd = text + length;
  matcher->depth = 0;
  matcher->tooDeep = false;
  matcher->outOfNodes = false;
  const int64_t matched = matcher->grammar->compiledRule ? matcher->grammar->compiledRule(matcher, rule, text)
                                                         : MatchRule(matcher, 3 * (rule - 1), text);
  if (matched < 0 || matcher->tooDeep) return -1;
  *tree = matcher->listFirst;
  return matched;
}

ParseNode* AbnfParse(AbnfMatcher* matcher, const char* text, size_t length, uint32_t rule) {
  ParseNode* tree;
  AbnfParseLength(matcher, text, length, rule, &tree);
  return tree;
}

void sip_NodeDecimal(uint32_t* out, const ParseNode* node, uint32_t fallback) {
  const sip_String text = sip_NodeText(node);
  if (text.length == 0) {
    *out = fallback;
    return;
  }
  sip_ParseDecimal(out, text.data, text.length);
}

int sip_NodeCompare(const ParseNode* node, const char* text, size_t length) {
  if (!node) return -1;
  return sip_StringCompare(sip_NodeText(node), text, length);
}

sip_String sip_NodeUnquoted(const ParseNode* node) {
  sip_String text = sip_NodeText(node);
  if (text.length <= 1) return sip_StringEmpty();
  if (text.data[0] == '"') {
    ++text.data;
    --text.length;
  }
  if (text.length > 0 && text.data[text.length - 1] == '"') --text.length;
  return text.length ? text : sip_StringEmpty();
}

}  // namespace morvane
