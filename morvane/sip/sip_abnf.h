// AbnfMatcher: the one parse engine of the SIP library. It runs a compiled
// ABNF grammar (a GrammarTable of 32-bit words, built from the grammar
// sources at build time) over a text like a parsing-expression grammar:
// alternatives in order, the first match wins, repetitions are greedy and
// nothing matched is tried again another way. The result is a tree of the
// rules the grammar captures, made from a fixed pool of nodes. grammarc
// also writes matcher code for each grammar (GrammarTable::compiledRule),
// which parses run instead of reading the table; it decides exactly as this
// engine does, and tests hold the two against each other.
//
// Table words: a rule directory of three words per rule at word 0 (body
// node, rule number, capture id: 0 for a rule that makes no node), then
// nodes {opcode, lookahead table or 0, operands}:
//   1 range (low | high << 16)        2 literal, case-insensitive (length, chars)
//   3 literal, case-sensitive          4 rule reference (directory entry)
//   5 repetition (min | max << 16, item; max 0xFFFF: none)
//   6 alternation (first, second)      7 concatenation (first, second)
//   8 not-followed-by (item): matches the empty text where the item does
//     not match, and nothing where it does; the item holds no captured rule
// Literal characters are packed four to a word, low byte first; a lookahead
// table is 16 words with 2 bits per byte value: 0 cannot match, 1 evaluate,
// 2 matches exactly that one byte.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_util.h"

namespace morvane {

enum AbnfOpcode : uint32_t {
  kAbnfRange = 1,
  kAbnfLiteral = 2,
  kAbnfLiteralCase = 3,
  kAbnfRule = 4,
  kAbnfRepeat = 5,
  kAbnfAlternation = 6,
  kAbnfConcatenation = 7,
  kAbnfNot = 8,
};
constexpr uint32_t kAbnfNoMaximum = 0xFFFF;

struct AbnfMatcher;

struct GrammarTable {
  const uint32_t* words;
  size_t wordCount;
  uint32_t ruleCount;
  const char* const* ruleNames;  // by rule number; [0] unused
  // By the word where a node starts: how deep matching it can nest (the
  // node and all below it) when it holds no captured rule and no
  // recursion, else 0. Such a node is matched without tree or nesting
  // bookkeeping while the nesting limit is out of its reach. May be absent.
  const uint8_t* entryDepth = nullptr;
  // The grammar's own matcher code, written by grammarc beside the table:
  // what matching rule `rule` at `p` gives, decided exactly as the table
  // engine decides it (the same matches, lengths, trees and nesting limit),
  // without reading the table. Absent: the table engine runs the table.
  int64_t (*compiledRule)(AbnfMatcher* matcher, uint32_t rule, const char* p) = nullptr;
};

extern const GrammarTable SipGrammar;
extern const GrammarTable SdpGrammar;

// Rules the stack parses with.
constexpr uint32_t kSipRuleMessage = 1;       // "SIP-message"
constexpr uint32_t kSipRuleRequestLine = 3;   // "Request-Line"
constexpr uint32_t kSipRuleStatusLine = 15;   // "Status-Line"
constexpr uint32_t kSipRuleRequestUri = 52;   // "Request-URI"
constexpr uint32_t kSipRuleContact = 121;     // "Contact"
constexpr uint32_t kSipRuleFrom = 169;        // "From"
constexpr uint32_t kSipRuleReferTo = 209;     // "Refer-To"
constexpr uint32_t kSipRuleTo = 231;          // "To"
constexpr uint32_t kSdpRuleAnnouncement = 1;  // "announcement"

extern const uint8_t CaseFoldTable[256];

// 40 bytes each, from the matcher's pool.
struct ParseNode {
  ParseNode* next;         // next sibling
  ParseNode* child;        // first child
  const char* first;       // first matched character
  const char* last;        // last matched character (first - 1 when empty)
  const uint32_t* rule;    // the rule's directory entry: body, number, capture id
};
static_assert(sizeof(ParseNode) == 40);

inline uint32_t AbnfNodeRule(const ParseNode* node) { return node->rule[1]; }

constexpr size_t kAbnfNodeCount = 256;
// Nested rules deeper than this fail the whole parse: a hostile text (a
// comment nested 100,000 times) must not exhaust the stack.
constexpr int kAbnfMaxDepth = 400;

struct AbnfMatcher {
  const GrammarTable* grammar;
  ParseNode* poolStart;
  ParseNode* poolNext;
  ParseNode* poolEnd;
  bool ownsPool;
  ParseNode* listFirst;
  ParseNode* listLast;
  const char* textEnd;  // one past the last character
  int depth;
  bool tooDeep;
  bool outOfNodes;  // a captured rule of the last parse found the pool empty
};

// With no buffer the pool comes from sip_Alloc and belongs to the matcher;
// false when it could not be had (the caller drops what it was parsing).
bool AbnfMatcherInit(AbnfMatcher* matcher, const GrammarTable* grammar, ParseNode* buffer, size_t nodeCount);
void AbnfMatcherFree(AbnfMatcher* matcher);
// Matches rule `rule` at the start of the text (the match need not reach its
// end): the first top-level node (its siblings follow), or none when the
// rule does not match, the rule number is unknown, the tree needs more
// nodes than the pool has or the text nests too deep. A rule that makes no
// node can match and still give none; AbnfParseLength tells the difference.
ParseNode* AbnfParse(AbnfMatcher* matcher, const char* text, size_t length, uint32_t rule);
// The same, giving the length matched or -1. A grammar with matcher code
// runs that code; a copy of it without (compiledRule cleared) runs the
// table, which tests keep as the reference.
int64_t AbnfParseLength(AbnfMatcher* matcher, const char* text, size_t length, uint32_t rule,
                        ParseNode** tree);
// The recursive step: characters matched from `p` (0 for an empty match),
// or -1.
int64_t AbnfMatch(AbnfMatcher* matcher, uint32_t node, const char* p);

// Parse-tree accessors.
inline sip_String sip_NodeText(const ParseNode* node) {
  if (!node || node->last < node->first) return sip_StringEmpty();
  return {node->first, size_t(node->last - node->first + 1)};
}
void sip_NodeDecimal(uint32_t* out, const ParseNode* node, uint32_t fallback);
int sip_NodeCompare(const ParseNode* node, const char* text, size_t length);
sip_String sip_NodeUnquoted(const ParseNode* node);

}  // namespace morvane
