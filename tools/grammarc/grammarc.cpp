// grammarc: compiles an ABNF grammar (RFC 5234, with %s"..." for
// case-sensitive literals) into the word table the SIP library's parse
// engine runs, and writes it as a C++ source file together with matcher
// code for the grammar: per node a few functions that decide exactly as the
// engine decides on the table (see Compiler::EmitCode), which parses run.
//
//   grammarc <grammar.abnf> <TableName> <output.cpp> [<names.h>]
//
// The optional header holds the rule names by number as constants, so that
// code can find a rule's number while it compiles.
//
// Rules are numbered from 1 in the order the file defines them. Directive
// comments choose which rules make tree nodes:
//   ;@rules N                   the file must define exactly N rules
//   ;@default capture|nocapture  what a rule does unless listed below
//   ;@except name name ...       rules that do the opposite
// Concatenations become chains of two-item nodes nested to the right, and
// so do short alternations; longer ones become balanced trees of two-item
// nodes with the alternatives in the same order; [x] is a repetition 0 to 1, *x 0 to 0xFFFF, n*m x n to m, n x
// n to n. Identical nodes, literals and lookahead tables are shared.
// Beyond RFC 5234, !x (x an element holding no captured rule) matches the
// empty text where x does not match and fails where it does: a
// parsing-expression predicate that lets an alternative commit only when
// the text after it settles the choice.
#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "grammarc: %s\n", message.c_str());
  std::exit(1);
}

enum Op : uint32_t { kRange = 1, kLiteral = 2, kLiteralCase = 3, kRule = 4, kRepeat = 5, kAlt = 6, kCat = 7, kNot = 8 };
constexpr uint32_t kNoMaximum = 0xFFFF;
// Lists of at least this many alternatives are compiled as balanced trees.
constexpr size_t kBalancedAlternatives = 6;

uint8_t Fold(int c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : uint8_t(c); }

// ---- Grammar source ----

struct RuleSource {
  std::string name;
  std::string body;
  int line;
};

struct Source {
  std::vector<RuleSource> rules;
  int expectedRules = -1;
  bool captureByDefault = true;
  std::set<std::string> exceptions;
};

// The text of a line before its comment (quotes protect semicolons).
std::string StripComment(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return line.substr(0, i);
  }
  return line;
}

Source ReadSource(const char* path) {
  std::ifstream in(path);
  if (!in) Fail(std::string("cannot read ") + path);
  Source source;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(";@", 0) == 0) {
      std::istringstream words(line.substr(2));
      std::string directive, word;
      words >> directive;
      if (directive == "rules") {
        words >> source.expectedRules;
      } else if (directive == "default") {
        words >> word;
        if (word != "capture" && word != "nocapture") Fail("line " + std::to_string(number) + ": default?");
        source.captureByDefault = word == "capture";
      } else if (directive == "except") {
        while (words >> word) source.exceptions.insert(word);
      } else {
        Fail("line " + std::to_string(number) + ": unknown directive " + directive);
      }
      continue;
    }
    const std::string text = StripComment(line);
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    if (text[0] == ' ' || text[0] == '\t') {
      if (source.rules.empty()) Fail("line " + std::to_string(number) + ": continuation without a rule");
      source.rules.back().body += " " + text;
      continue;
    }
    const size_t equals = text.find('=');
    if (equals == std::string::npos) Fail("line " + std::to_string(number) + ": no '='");
    std::string name = text.substr(0, equals);
    while (!name.empty() && std::isspace(uint8_t(name.back()))) name.pop_back();
    if (text.compare(equals, 2, "=/") == 0) Fail("line " + std::to_string(number) + ": '=/' is not supported");
    source.rules.push_back({name, text.substr(equals + 1), number});
  }
  return source;
}

// ---- Expressions ----

struct Expr {
  enum Kind { kRangeE, kLiteralE, kLiteralCaseE, kRuleE, kRepeatE, kAltE, kCatE, kNotE } kind;
  explicit Expr(Kind k) : kind(k) {}
  uint32_t low = 0, high = 0;  // range; repetition bounds
  std::string text;            // literal
  int rule = 0;                // rule index from 0
  std::vector<Expr> items;
};

class ExprParser {
 public:
  ExprParser(const std::string& text, const std::map<std::string, int>& rules, const std::string& where)
      : text_(text), rules_(rules), where_(where) {}

  Expr Parse() {
    Expr e = Alternation();
    Skip();
    if (at_ != text_.size()) Error("unexpected '" + text_.substr(at_, 10) + "'");
    return e;
  }

 private:
  [[noreturn]] void Error(const std::string& message) { Fail(where_ + ": " + message); }
  void Skip() {
    while (at_ < text_.size() && std::isspace(uint8_t(text_[at_]))) ++at_;
  }
  bool Peek(char c) {
    Skip();
    return at_ < text_.size() && text_[at_] == c;
  }

  Expr Alternation() {
    Expr alt{Expr::kAltE};
    alt.items.push_back(Concatenation());
    while (Peek('/')) {
      ++at_;
      alt.items.push_back(Concatenation());
    }
    return alt.items.size() == 1 ? alt.items[0] : alt;
  }

  bool StartsElement() {
    Skip();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    return std::isalnum(uint8_t(c)) || c == '*' || c == '(' || c == '[' || c == '"' || c == '%' || c == '!';
  }

  Expr Concatenation() {
    Expr cat{Expr::kCatE};
    while (StartsElement()) cat.items.push_back(Repetition());
    if (cat.items.empty()) Error("empty sequence");
    return cat.items.size() == 1 ? cat.items[0] : cat;
  }

  uint32_t Number() {
    uint32_t n = 0;
    while (at_ < text_.size() && std::isdigit(uint8_t(text_[at_]))) n = n * 10 + uint32_t(text_[at_++] - '0');
    return n;
  }

  Expr Repetition() {
    Skip();
    if (at_ < text_.size() && text_[at_] == '!') {
      ++at_;
      Expr predicate{Expr::kNotE};
      predicate.items.push_back(Element());
      return predicate;
    }
    const size_t start = at_;
    const uint32_t low = Number();
    const bool haveLow = at_ > start;
    if (at_ < text_.size() && text_[at_] == '*') {
      ++at_;
      const size_t highStart = at_;
      const uint32_t high = Number();
      Expr rep{Expr::kRepeatE};
      rep.low = haveLow ? low : 0;
      rep.high = at_ > highStart ? high : kNoMaximum;
      rep.items.push_back(Element());
      return rep;
    }
    if (haveLow) {
      // A plain count, unless the digits begin a rule name (none here do).
      Expr rep{Expr::kRepeatE};
      rep.low = rep.high = low;
      rep.items.push_back(Element());
      return rep;
    }
    return Element();
  }

  Expr Element() {
    Skip();
    if (at_ >= text_.size()) Error("element expected");
    const char c = text_[at_];
    if (c == '(') {
      ++at_;
      Expr e = Alternation();
      if (!Peek(')')) Error("')' expected");
      ++at_;
      return e;
    }
    if (c == '[') {
      ++at_;
      Expr rep{Expr::kRepeatE};
      rep.low = 0;
      rep.high = 1;
      rep.items.push_back(Alternation());
      if (!Peek(']')) Error("']' expected");
      ++at_;
      return rep;
    }
    if (c == '"') return Quoted(Expr::kLiteralE);
    if (c == '%') {
      ++at_;
      if (at_ >= text_.size()) Error("'%' at the end");
      const char kind = char(std::tolower(uint8_t(text_[at_++])));
      if (kind == 's') return Quoted(Expr::kLiteralCaseE);
      if (kind == 'i') return Quoted(Expr::kLiteralE);
      if (kind == 'x') return NumberValue(16);
      if (kind == 'd') return NumberValue(10);
      if (kind == 'b') return NumberValue(2);
      Error(std::string("unknown %") + kind);
    }
    if (std::isalpha(uint8_t(c))) {
      const size_t start = at_;
      while (at_ < text_.size() && (std::isalnum(uint8_t(text_[at_])) || text_[at_] == '-')) ++at_;
      const std::string name = text_.substr(start, at_ - start);
      auto it = rules_.find(name);
      if (it == rules_.end()) Error("undefined rule " + name);
      Expr ref{Expr::kRuleE};
      ref.rule = it->second;
      return ref;
    }
    Error(std::string("unexpected '") + c + "'");
  }

  Expr Quoted(Expr::Kind kind) {
    if (at_ >= text_.size() || text_[at_] != '"') Error("'\"' expected");
    const size_t close = text_.find('"', at_ + 1);
    if (close == std::string::npos) Error("unterminated literal");
    Expr lit{kind};
    lit.text = text_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    if (lit.text.empty()) Error("empty literal");
    return lit;
  }

  uint32_t Digits(int base) {
    const size_t start = at_;
    uint32_t n = 0;
    for (; at_ < text_.size(); ++at_) {
      const int c = std::tolower(uint8_t(text_[at_]));
      int digit = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 99;
      if (digit >= base) break;
      n = n * uint32_t(base) + uint32_t(digit);
    }
    if (at_ == start) Error("digits expected");
    return n;
  }

  Expr NumberValue(int base) {
    Expr range{Expr::kRangeE};
    range.low = range.high = Digits(base);
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
      range.high = Digits(base);
      if (range.high < range.low) Error("empty range");
    } else if (at_ < text_.size() && text_[at_] == '.') {
      Expr cat{Expr::kCatE};
      cat.items.push_back(range);
      while (at_ < text_.size() && text_[at_] == '.') {
        ++at_;
        Expr next{Expr::kRangeE};
        next.low = next.high = Digits(base);
        cat.items.push_back(next);
      }
      return cat;
    }
    if (range.low > 255) Error("value above 255");
    return range;
  }

  const std::string& text_;
  const std::map<std::string, int>& rules_;
  std::string where_;
  size_t at_ = 0;
};

// ---- Nodes ----

struct Node {
  Op op;
  uint32_t a = 0, b = 0;  // range bounds | repeat bounds, child | children | rule index
  std::string text;       // literal characters (folded for kLiteral)
};

struct Analysis {
  int state = 0;  // 0 not yet, 1 in progress, 2 done
  bool nullable = false;
  std::bitset<256> first;
  std::bitset<256> single;  // bytes with which the node matches exactly that byte
};

class Compiler {
 public:
  explicit Compiler(size_t ruleCount) : ruleBody_(ruleCount, -1) {}

  uint32_t Build(const Expr& e) {
    switch (e.kind) {
      case Expr::kRangeE:
        return Intern({kRange, e.low, e.high, {}});
      case Expr::kLiteralE: {
        std::string folded;
        for (char c : e.text) folded.push_back(char(Fold(uint8_t(c))));
        return Intern({kLiteral, uint32_t(folded.size()), 0, folded});
      }
      case Expr::kLiteralCaseE:
        return Intern({kLiteralCase, uint32_t(e.text.size()), 0, e.text});
      case Expr::kRuleE:
        return Intern({kRule, uint32_t(e.rule), 0, {}});
      case Expr::kRepeatE:
        return Intern({kRepeat, e.low | e.high << 16, Build(e.items[0]), {}});
      case Expr::kNotE:
        return Intern({kNot, Build(e.items[0]), 0, {}});
      case Expr::kAltE: {
        std::vector<uint32_t> items;
        for (const Expr& item : e.items) items.push_back(Build(item));
        // A long list of alternatives becomes a balanced tree: the engine
        // walks an alternation that heads an alternation in place, and the
        // inner node's lookahead table passes over a whole half of the list
        // in one step. The order of the alternatives is kept. An
        // alternative that is itself an alternation (other than the last)
        // would be walked in place too, a level less deep than written, so
        // such a list stays a chain.
        bool balanced = items.size() >= kBalancedAlternatives;
        for (size_t i = 0; i + 1 < items.size(); ++i)
          if (nodes_[items[i]].op == kAlt) balanced = false;
        return balanced ? Balance(items, 0, items.size()) : Chain(kAlt, items, 0);
      }
      case Expr::kCatE: {
        std::vector<uint32_t> items;
        for (const Expr& item : e.items) items.push_back(Build(item));
        return Chain(kCat, items, 0);
      }
    }
    Fail("bad expression");
  }

  void SetRuleBody(size_t rule, uint32_t node) { ruleBody_[rule] = int(node); }

  std::vector<uint32_t> Emit(const std::vector<bool>& captured) {
    analysis_.assign(nodes_.size(), Analysis{});
    for (uint32_t n = 0; n < nodes_.size(); ++n) Analyse(n);
    bound_.assign(nodes_.size(), -1);
    for (uint32_t n = 0; n < nodes_.size(); ++n) NestingBound(n, captured);
    fastBound_.assign(nodes_.size(), -1);
    const std::vector<bool> none(captured.size(), false);
    for (uint32_t n = 0; n < nodes_.size(); ++n) NestingBound(n, none, fastBound_);

    const size_t rules = ruleBody_.size();
    std::vector<uint32_t> words(3 * rules, 0);
    std::vector<uint32_t>& nodeIndex = nodeIndex_;
    nodeIndex.assign(nodes_.size(), 0);
    tableOf_.assign(nodes_.size(), 0);
    for (uint32_t n = 0; n < nodes_.size(); ++n) {
      nodeIndex[n] = uint32_t(words.size());
      words.resize(words.size() + (nodes_[n].op == kRange || nodes_[n].op == kRule || nodes_[n].op == kNot ? 3 : 4));
    }
    uint32_t captureId = 0;
    for (size_t r = 0; r < rules; ++r) {
      words[3 * r] = nodeIndex[uint32_t(ruleBody_[r])];
      words[3 * r + 1] = uint32_t(r + 1);
      words[3 * r + 2] = captured[r] ? ++captureId : 0;
    }
    std::map<std::string, uint32_t> literals;
    std::map<std::array<uint32_t, 16>, uint32_t> tables;
    for (uint32_t n = 0; n < nodes_.size(); ++n) {
      const Node& node = nodes_[n];
      uint32_t* w = &words[nodeIndex[n]];
      w[0] = node.op;
      switch (node.op) {
        case kRange:
          w[2] = node.a | node.b << 16;
          break;
        case kLiteral:
        case kLiteralCase: {
          w[2] = uint32_t(node.text.size());
          auto [it, fresh] = literals.emplace(node.text, 0);
          if (fresh) {
            it->second = uint32_t(words.size());
            for (size_t i = 0; i < node.text.size(); i += 4) {
              uint32_t packed = 0;
              for (size_t k = 0; k < 4 && i + k < node.text.size(); ++k)
                packed |= uint32_t(uint8_t(node.text[i + k])) << (8 * k);
              words.push_back(packed);
            }
            w = &words[nodeIndex[n]];
          }
          w[3] = it->second;
          break;
        }
        case kRule:
          w[2] = 3 * node.a;
          break;
        case kRepeat:
          w[2] = node.a;
          w[3] = nodeIndex[node.b];
          break;
        case kNot:
          // What it tries is matched the plain way, so it makes no node.
          if (bound_[node.a] <= 0) Fail("!x holds a captured rule or a recursion (node " + std::to_string(n) + ")");
          w[2] = nodeIndex[node.a];
          break;
        default:
          w[2] = nodeIndex[node.a];
          w[3] = nodeIndex[node.b];
          break;
      }
      const Analysis& an = analysis_[n];
      if (an.nullable) continue;
      std::array<uint32_t, 16> table{};
      for (int c = 0; c < 256; ++c) {
        const uint32_t code = an.single[size_t(c)] ? 2 : an.first[size_t(c)] ? 1 : 0;
        table[size_t(c / 16)] |= code << (2 * (c % 16));
      }
      auto [it, fresh] = tables.emplace(table, 0);
      if (fresh) {
        it->second = uint32_t(words.size());
        words.insert(words.end(), table.begin(), table.end());
        w = &words[nodeIndex[n]];
      }
      w[1] = it->second;
      tableOf_[n] = it->second;
    }
    // The nesting bound of each node, by the word where the node starts.
    entryDepth_.assign(words.size(), 0);
    for (uint32_t n = 0; n < nodes_.size(); ++n)
      if (bound_[n] > 0 && bound_[n] <= 255) entryDepth_[nodeIndex[n]] = uint8_t(bound_[n]);
    return words;
  }

  size_t NodeCount() const { return nodes_.size(); }

  // The grammar's matcher code: per node the functions that decide what
  // the table engine decides for it, with the node's operands, lookahead
  // and nesting bound written in as constants. For node n:
  //   Pn(p, e)  the plain way (no tree, no nesting), lookahead first
  //   Qn(p, e)  the plain way, lookahead already known to say evaluate
  //   En(m, p)  entering the node (a level of nesting, tree undone on failure)
  //   Nn(m, p)  the node's own step once entered
  //   Cn(m, p)  the node as a child: lookahead, leaves and plain nodes in place
  //   An(m, p)  an alternation heading an alternation, walked in place
  //   Mn(m, p)  a tree of alternations' step node by node, which Nn takes
  //             at the nesting limit (elsewhere Nn and An switch on the byte)
  // and Rr(m, p) for a reference to rule r. A node with captured rules but
  // no recursion below it has a fast way too, taken when its deepest entry
  // stays below the nesting limit: no depth to count and no limit to check
  // anywhere below it, only the tree work:
  //   Gn(m, p)  entering (tree undone on failure)     Hn(m, p)  its step
  //   Kn(m, p)  as a child                            Fn(m, p)  alternation walk
  // and Tr(m, p) for rule r. The words, lookahead tables and rule directory
  // are those of the table above, so a tree node's rule pointer is the same.
  std::string EmitCode(const std::vector<uint32_t>& words, const std::vector<bool>& captured,
                       const std::vector<std::string>& ruleNames) const {
    std::string out;
    // Lookahead tables as one code byte per byte value.
    std::map<uint32_t, size_t> tableId;
    for (uint32_t n = 0; n < nodes_.size(); ++n)
      if (tableOf_[n]) tableId.emplace(tableOf_[n], 0);
    size_t id = 0;
    for (auto& [offset, number] : tableId) number = id++;
    out += "const uint8_t kLookahead[" + std::to_string(std::max<size_t>(id, 1)) + "][256] = {\n";
    for (const auto& [offset, number] : tableId) {
      out += "    {";
      for (int c = 0; c < 256; ++c)
        out += std::to_string((words[offset + uint32_t(c / 16)] >> (2 * (c % 16))) & 3) + (c < 255 ? "," : "");
      out += "},\n";
    }
    if (id == 0) out += "    {},\n";
    out += "};\n\n";
    auto la = [&](uint32_t n) -> std::string {
      return tableOf_[n] ? "kLookahead[" + std::to_string(tableId.at(tableOf_[n])) + "]" : "";
    };
    auto bound = [&](uint32_t n) { return uint32_t(entryDepth_[nodeIndex_[n]]); };
    auto isLeaf = [&](uint32_t n) { return nodes_[n].op == kRange || nodes_[n].op == kLiteral || nodes_[n].op == kLiteralCase; };
    auto fn = [](char kind, uint32_t n) { return std::string(1, kind) + std::to_string(n); };
    // The lookahead decision at p: code 0 fails, 2 matches that one byte.
    auto laStep = [&](uint32_t n, const std::string& end) -> std::string {
      if (!tableOf_[n]) return "";
      return "  if (p < " + end + ") {\n    const uint8_t code = " + la(n) +
             "[uint8_t(*p)];\n    if (code == 0) return -1;\n    if (code == 2) return 1;\n  }\n";
    };
    auto leaf = [&](uint32_t n, const std::string& end) -> std::string {
      const Node& node = nodes_[n];
      if (node.op == kRange) {
        std::string test = node.a == node.b ? "uint8_t(*p) == " + std::to_string(node.a)
                                             : "uint32_t(uint8_t(*p)) - " + std::to_string(node.a) + "u <= " +
                                                   std::to_string(node.b - node.a) + "u";
        return "  if (p >= " + end + ") return -1;\n  return (" + test + ") ? 1 : -1;\n";
      }
      std::string code = "  if (" + end + " - p < " + std::to_string(node.text.size()) + ") return -1;\n";
      // Compared a word at a time, lowest byte first: a letter of a literal
      // without case matches its capital or small form, so the text byte
      // with bit 5 set must be the small letter; any other byte must be
      // itself (folding changes only small letters, which are no such byte).
      static const std::pair<size_t, const char*> kPieces[] = {{8, "uint64_t"}, {4, "uint32_t"}, {2, "uint16_t"}};
      size_t at = 0;
      auto piece = [&](size_t width, std::string* mask, std::string* value) {
        uint64_t m = 0, v = 0;
        for (size_t k = 0; k < width; ++k) {
          const uint8_t c = uint8_t(node.text[at + k]);
          const bool letter = node.op == kLiteral && c >= 'A' && c <= 'Z';
          m |= uint64_t(letter ? 0x20 : 0) << (8 * k);
          v |= uint64_t(letter ? c | 0x20 : c) << (8 * k);
        }
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "0x%llXu", static_cast<unsigned long long>(m));
        *mask = buffer;
        std::snprintf(buffer, sizeof buffer, "0x%llXu", static_cast<unsigned long long>(v));
        *value = buffer;
      };
      for (const auto& [width, type] : kPieces) {
        while (node.text.size() - at >= width) {
          std::string mask, value;
          piece(width, &mask, &value);
          code += "  if ((abnf_code::Load<" + std::string(type) + ">(p + " + std::to_string(at) + ") | " + mask +
                  ") != " + value + ") return -1;\n";
          at += width;
        }
      }
      for (; at < node.text.size(); ++at) {
        const std::string byte = "uint8_t(p[" + std::to_string(at) + "])";
        code += "  if (" + (node.op == kLiteral ? "CaseFoldTable[" + byte + "]" : byte) +
                " != " + std::to_string(uint8_t(node.text[at])) + ") return -1;\n";
      }
      return code + "  return " + std::to_string(node.text.size()) + ";\n";
    };
    // The repetition's minimum count test (none for a minimum of 0).
    auto atLeast = [](uint32_t low) { return low == 0 ? std::string("true") : "n >= " + std::to_string(low) + "u"; };
    // The bytes a repetition's item decides by its lookahead alone (code 2:
    // one byte, one item), counted in a tight loop; code 0 ends the
    // repetition, code 1 leaves the next item to be matched.
    auto countLoop = [&](uint32_t item, uint32_t low, uint32_t high, const std::string& indent) {
      const std::string h = std::to_string(high) + "u";
      std::string code = "const char* q = p + length;\n"
                         "while (n < " + h + " && q < e) {\n"
                         "  const uint8_t code = " + la(item) + "[uint8_t(*q)];\n"
                         "  if (code == 0) return " + atLeast(low) + " ? q - p : -1;\n"
                         "  if (code == 1) break;\n"
                         "  ++n;\n"
                         "  ++q;\n"
                         "}\n"
                         "length = q - p;\n"
                         "if (n >= " + h + ") break;\n";
      std::string out;
      size_t start = 0;
      for (size_t nl; (nl = code.find('\n', start)) != std::string::npos; start = nl + 1)
        out += indent + code.substr(start, nl + 1 - start);
      return out;
    };
    // A repetition of a plain item that its lookahead decides alone for
    // every byte (a character class: no byte leaves the item to be
    // evaluated) is one run of class bytes: the count loop above without
    // the count, since each item is one byte, bounded by the maximum. At
    // the end of the text the item would still be tried and fail there,
    // with nothing to undo: the run's length is final.
    auto isClass = [&](uint32_t item) {
      if (!tableOf_[item] || bound(item) == 0) return false;
      for (int c = 0; c < 256; ++c)
        if (((words[tableOf_[item] + uint32_t(c / 16)] >> (2 * (c % 16))) & 3) == 1) return false;
      return true;
    };
    auto classRun = [&](uint32_t item, uint32_t low, uint32_t high, const std::string& indent) {
      const std::string h = std::to_string(high);
      std::string code = indent + "const char* const stop = e - p > " + h + " ? p + " + h + " : e;\n" + indent +
                         "const char* q = p;\n" + indent + "while (q < stop && " + la(item) +
                         "[uint8_t(*q)]) ++q;\n" + indent + "return q - p >= " + std::to_string(low) +
                         " ? q - p : -1;\n";
      return code;
    };
    // A node that has the fast way and not the plain one.
    auto fastOnly = [&](uint32_t n) { return bound(n) == 0 && fastBound_[n] > 0; };
    // On the fast way: node c as a child, and as the head of an alternation
    // walk (a plain node decides alike either way).
    auto fastChild = [&](uint32_t c) {
      return bound(c) ? fn('P', c) + "(p, m->textEnd)" : fn('K', c) + "(m, p)";
    };
    auto fastHead = [&](uint32_t c) {
      if (bound(c)) return fn('P', c) + "(p, m->textEnd)";
      return (nodes_[c].op == kAlt ? fn('F', c) : fn('K', c)) + "(m, p)";
    };
    // On the fast way: the step of node c (a plain node's step is its plain
    // evaluation), and entering it.
    auto fastStep = [&](uint32_t c, const std::string& at) {
      return bound(c) ? fn('P', c) + "(" + at + ", m->textEnd)" : fn('H', c) + "(m, " + at + ")";
    };
    auto fastEnter = [&](uint32_t c) {
      return bound(c) ? fn('P', c) + "(p, m->textEnd)" : fn('G', c) + "(m, p)";
    };
    // Entering node n on the fast way once its lookahead said evaluate. A
    // concatenation whose head is plain tries the head first, which builds
    // no tree: when it fails there is nothing to undo.
    auto fastEnterChecked = [&](uint32_t n, const std::string& indent) -> std::string {
      const Node& node = nodes_[n];
      if (node.op != kCat || !bound(node.a)) return indent + "return " + fn('G', n) + "(m, p);\n";
      return indent + "const int64_t first = " + fn('P', node.a) + "(p, m->textEnd);\n" + indent +
             "if (first < 0) return -1;\n" + indent + "return abnf_code::EnterUncounted(m, [&] {\n" + indent +
             "  const int64_t rest = " + fastStep(node.b, "p + first") + ";\n" + indent +
             "  return rest < 0 ? -1 : first + rest;\n" + indent + "});\n";
    };
    const std::string sig = "(AbnfMatcher* m, const char* p)";
    const std::string plainSig = "(const char* p, const char* e)";
    // A tree of alternations walked from node n, by the byte at p: the
    // alternatives the walk would try, in order, with the inner nodes'
    // lookahead decided at once for that byte by one switch, instead of
    // node by node. The walk is the one the An (`viaA`) or Nn step does:
    // an inner node under A is walked in place (A) and, were the matcher
    // at its limit, entered instead; the second child under N is its step
    // (N). Taken only while the matcher is not at its limit when the walk
    // begins: then only a giving-up for depth inside an alternative tried
    // can put it there, after which every entry gives up (-1) and only a
    // walked inner node whose lookahead matches its byte alone tells the
    // difference: under A it is entered and gives up, under N it matches.
    auto codeOf = [&](uint32_t n, int c) -> uint32_t {
      if (c < 0 || !tableOf_[n]) return 1;
      return (words[tableOf_[n] + uint32_t(c / 16)] >> (2 * (c % 16))) & 3;
    };
    std::function<bool(uint32_t, int, bool, std::string*)> walk = [&](uint32_t n, int c, bool viaA,
                                                                        std::string* code) -> bool {
      // The steps for alternation n at byte c (-1: the end of the text, no
      // lookahead); true once the walk has returned.
      const uint32_t decided = codeOf(n, c);
      if (decided == 0) return false;
      if (decided == 2) {
        *code += viaA ? "    if (abnf_code::AtLimit(m)) return -1;\n    return 1;\n" : "    return 1;\n";
        return true;
      }
      const Node& node = nodes_[n];
      auto tryStep = [&](const std::string& call) { *code += "    if (const int64_t r = " + call + "; r >= 0) return r;\n"; };
      if (nodes_[node.a].op == kAlt) {
        if (walk(node.a, c, true, code)) return true;
      } else {
        tryStep(fn('C', node.a) + "(m, p)");
      }
      if (nodes_[node.b].op == kAlt) return walk(node.b, c, viaA, code);
      tryStep(fn(viaA ? 'C' : 'N', node.b) + "(m, p)");
      return false;
    };
    std::function<size_t(uint32_t)> alternatives = [&](uint32_t n) -> size_t {
      return nodes_[n].op != kAlt ? 1 : alternatives(nodes_[n].a) + alternatives(nodes_[n].b);
    };
    auto dispatch = [&](uint32_t n, bool viaA) {
      std::map<std::string, std::vector<int>> bytesBySteps;
      for (int c = 0; c < 256; ++c) {
        std::string steps;
        if (!walk(n, c, viaA, &steps)) steps += "    return -1;\n";
        bytesBySteps[steps].push_back(c);
      }
      std::string atEnd;
      if (!walk(n, -1, viaA, &atEnd)) atEnd += "    return -1;\n";
      std::string code = "  if (p >= m->textEnd) {\n" + atEnd + "  }\n  switch (uint8_t(*p)) {\n";
      for (const auto& [steps, bytes] : bytesBySteps) {
        if (steps == "    return -1;\n") continue;
        for (size_t i = 0; i < bytes.size(); ++i)
          code += std::string(i % 8 == 0 ? "    " : " ") + "case " + std::to_string(bytes[i]) + ":" +
                  (i % 8 == 7 || i + 1 == bytes.size() ? "\n" : "");
        code += "  {\n" + steps + "  }\n";
      }
      return code + "    default:\n      return -1;\n  }\n";
    };
    // Worth the switch: a tree of at least three alternatives.
    auto dispatched = [&](uint32_t n) { return nodes_[n].op == kAlt && alternatives(n) >= 3; };
    for (uint32_t n = 0; n < nodes_.size(); ++n) {
      const std::string d = "[[maybe_unused]] int64_t ";
      if (bound(n)) out += d + fn('P', n) + plainSig + ";\n" + d + fn('Q', n) + plainSig + ";\n";
      out += d + fn('E', n) + sig + ";\n" + d + fn('N', n) + sig + ";\n" + d + fn('C', n) + sig + ";\n";
      if (nodes_[n].op == kAlt) out += d + fn('A', n) + sig + ";\n";
      if (dispatched(n)) out += d + fn('M', n) + sig + ";\n";
      if (fastOnly(n)) {
        out += d + fn('G', n) + sig + ";\n" + d + fn('H', n) + sig + ";\n" + d + fn('K', n) + sig + ";\n";
        if (nodes_[n].op == kAlt) out += d + fn('F', n) + sig + ";\n";
      }
    }
    for (size_t r = 0; r < ruleBody_.size(); ++r) {
      out += "[[maybe_unused]] int64_t " + fn('R', uint32_t(r)) + sig + ";\n";
      if (fastBound_[uint32_t(ruleBody_[r])] > 0) out += "[[maybe_unused]] int64_t " + fn('T', uint32_t(r)) + sig + ";\n";
    }
    out += "\n";
    std::vector<std::string> bodyOf(nodes_.size());
    for (size_t r = 0; r < ruleBody_.size(); ++r) bodyOf[size_t(ruleBody_[r])] += " " + ruleNames[r];
    for (uint32_t n = 0; n < nodes_.size(); ++n) {
      const Node& node = nodes_[n];
      const uint32_t low = node.a & 0xFFFF, high = node.a >> 16;
      static const char* const kOpNames[] = {"", "range", "literal", "literal", "rule", "repetition", "alternation",
                                             "concatenation", "not-followed-by"};
      out += "\n// " + std::to_string(n) + ": " + kOpNames[node.op] +
             (node.op == kRule ? " " + ruleNames[node.a] : "") +
             (bodyOf[n].empty() ? "" : ", the body of" + bodyOf[n]) + "\n";
      if (bound(n)) {
        out += "int64_t " + fn('P', n) + plainSig + " {\n" + laStep(n, "e") + "  return " + fn('Q', n) + "(p, e);\n}\n";
        out += "int64_t " + fn('Q', n) + plainSig + " {\n";
        switch (node.op) {
          case kRange:
          case kLiteral:
          case kLiteralCase:
            out += leaf(n, "e");
            break;
          case kRule:
            out += "  return " + fn('Q', uint32_t(ruleBody_[node.a])) + "(p, e);\n";
            break;
          case kRepeat: {
            const uint32_t item = node.b;
            if (isClass(item)) {
              out += classRun(item, low, high, "  ");
              break;
            }
            if (low == 0 && high == 1 && tableOf_[item]) {
              // An optional item: its lookahead, then the item once.
              out += "  if (p < e) {\n    const uint8_t code = " + la(item) +
                     "[uint8_t(*p)];\n    if (code == 0) return 0;\n    if (code == 2) return 1;\n  }\n"
                     "  const int64_t matched = " + fn('Q', item) + "(p, e);\n  return matched < 0 ? 0 : matched;\n";
              break;
            }
            out += "  int64_t length = 0;\n  uint32_t n = 0;\n  while (n < " + std::to_string(high) + "u) {\n";
            if (tableOf_[item]) {
              out += countLoop(item, low, high, "    ");
            }
            out += "    const int64_t matched = " + fn(tableOf_[item] ? 'Q' : 'P', item) +
                   "(p + length, e);\n    if (matched < 0) break;\n    ++n;\n    length += matched;\n"
                   "    if (matched == 0) n = " + std::to_string(high) + "u;\n  }\n  return " + atLeast(low) +
                   " ? length : -1;\n";
            break;
          }
          case kAlt:
            out += "  const int64_t first = " + fn('P', node.a) + "(p, e);\n  if (first >= 0) return first;\n  return " +
                   fn('P', node.b) + "(p, e);\n";
            break;
          case kCat:
            out += "  const int64_t first = " + fn('P', node.a) + "(p, e);\n  if (first < 0) return -1;\n"
                   "  const int64_t rest = " + fn('P', node.b) + "(p + first, e);\n  return rest < 0 ? -1 : first + rest;\n";
            break;
          case kNot:
            out += "  return " + fn('P', node.a) + "(p, e) < 0 ? 0 : -1;\n";
            break;
        }
        out += "}\n";
      }
      // Entering.
      out += "int64_t " + fn('E', n) + sig + " {\n  if (m->tooDeep) return -1;\n"
             "  if (m->depth >= kAbnfMaxDepth) {\n    m->tooDeep = true;\n    return -1;\n  }\n";
      if (bound(n)) out += "  if (m->depth + " + std::to_string(bound(n)) + " < kAbnfMaxDepth) return " + fn('P', n) + "(p, m->textEnd);\n";
      if (fastOnly(n)) out += "  if (m->depth + " + std::to_string(fastBound_[n]) + " < kAbnfMaxDepth) return " + fn('G', n) + "(m, p);\n";
      out += "  return abnf_code::EnterCounted(m, [&] { return " + fn('N', n) + "(m, p); });\n}\n";
      // The node's step.
      out += "int64_t " + fn('N', n) + sig + " {\n";
      if (dispatched(n)) {
        // At the limit the walk goes node by node, as the engine's does.
        out += "  if (abnf_code::AtLimit(m)) return " + fn('M', n) + "(m, p);\n" + dispatch(n, false) + "}\n";
        out += "int64_t " + fn('M', n) + sig + " {\n";
      }
      out += "  [[maybe_unused]] const char* const e = m->textEnd;\n" + laStep(n, "e");
      auto child = [&](uint32_t c) { return std::string(1, nodes_[c].op == kAlt ? 'A' : 'C') + std::to_string(c); };
      switch (node.op) {
        case kRange:
        case kLiteral:
        case kLiteralCase:
          out += leaf(n, "e");
          break;
        case kRule:
          out += "  return " + fn('R', node.a) + "(m, p);\n";
          break;
        case kRepeat: {
          const uint32_t item = node.b;
          // The item tried at the end of the text is entered, counted, when
          // its nesting could reach the limit, and may give up for depth
          // there: the run alone decides only below that.
          if (isClass(item))
            out += "  if (!abnf_code::AtLimit(m) && m->depth + " + std::to_string(bound(item)) +
                   " < kAbnfMaxDepth) {\n" + classRun(item, low, high, "    ") + "  }\n";
          out += "  int64_t length = 0;\n  uint32_t n = 0;\n  while (n < " + std::to_string(high) + "u) {\n";
          if (tableOf_[item]) {
            out += "    if (!abnf_code::AtLimit(m)) {\n" + countLoop(item, low, high, "      ") + "    }\n";
          }
          out += "    const int64_t matched = " + fn('C', item) +
                 "(m, p + length);\n    if (matched < 0) break;\n    ++n;\n    length += matched;\n"
                 "    if (matched == 0) n = " + std::to_string(high) + "u;\n  }\n  return " + atLeast(low) +
                 " ? length : -1;\n";
          break;
        }
        case kAlt:
          out += "  const int64_t first = " + child(node.a) + "(m, p);\n  if (first >= 0) return first;\n  return " +
                 fn('N', node.b) + "(m, p);\n";
          break;
        case kCat:
          out += "  const int64_t first = " + fn('C', node.a) + "(m, p);\n  if (first < 0) return -1;\n"
                 "  const int64_t rest = " + fn('N', node.b) + "(m, p + first);\n  return rest < 0 ? -1 : first + rest;\n";
          break;
        case kNot:
          out += "  return " + fn('C', node.a) + "(m, p) < 0 ? 0 : -1;\n";
          break;
      }
      out += "}\n";
      // As a child.
      out += "int64_t " + fn('C', n) + sig + " {\n  if (!abnf_code::AtLimit(m)) {\n";
      if (tableOf_[n]) {
        out += "    if (p < m->textEnd) {\n      const uint8_t code = " + la(n) +
               "[uint8_t(*p)];\n      if (code == 0) return -1;\n      if (code == 2) return 1;\n    }\n";
      }
      if (isLeaf(n)) {
        out += "    [[maybe_unused]] const char* const e = m->textEnd;\n" + leaf(n, "e");
      } else if (bound(n)) {
        out += "    if (m->depth + " + std::to_string(bound(n)) + " < kAbnfMaxDepth) return " + fn('Q', n) +
               "(p, m->textEnd);\n";
      } else if (fastOnly(n)) {
        out += "    if (m->depth + " + std::to_string(fastBound_[n]) + " < kAbnfMaxDepth) {\n" +
               fastEnterChecked(n, "      ") + "    }\n";
      }
      out += "  }\n  return " + fn('E', n) + "(m, p);\n}\n";
      // Walked in place under an alternation.
      if (node.op == kAlt && dispatched(n)) {
        out += "int64_t " + fn('A', n) + sig + " {\n  if (abnf_code::AtLimit(m)) return " + fn('E', n) + "(m, p);\n" +
               dispatch(n, true) + "}\n";
      } else if (node.op == kAlt) {
        out += "int64_t " + fn('A', n) + sig + " {\n  if (abnf_code::AtLimit(m)) return " + fn('E', n) + "(m, p);\n";
        if (tableOf_[n]) {
          out += "  if (p < m->textEnd) {\n    const uint8_t code = " + la(n) +
                 "[uint8_t(*p)];\n    if (code == 0) return -1;\n    if (code == 2) return 1;\n  }\n";
        }
        out += "  const int64_t first = " + child(node.a) + "(m, p);\n  if (first >= 0) return first;\n  return " +
               child(node.b) + "(m, p);\n}\n";
      }
      if (!fastOnly(n)) continue;
      // The fast way.
      out += "int64_t " + fn('G', n) + sig + " {\n  return abnf_code::EnterUncounted(m, [&] { return " + fn('H', n) +
             "(m, p); });\n}\n";
      out += "int64_t " + fn('K', n) + sig + " {\n" + laStep(n, "m->textEnd") + fastEnterChecked(n, "  ") + "}\n";
      out += "int64_t " + fn('H', n) + sig + " {\n  [[maybe_unused]] const char* const e = m->textEnd;\n" + laStep(n, "e");
      switch (node.op) {
        case kRange:
        case kLiteral:
        case kLiteralCase:
          out += leaf(n, "e");
          break;
        case kRule:
          out += "  return " + fn('T', node.a) + "(m, p);\n";
          break;
        case kRepeat: {
          const uint32_t item = node.b;
          if (isClass(item)) {
            out += classRun(item, low, high, "  ");
            break;
          }
          const std::string call = bound(item) ? fn(tableOf_[item] ? 'Q' : 'P', item) + "(p + length, e)"
                                               : fn('K', item) + "(m, p + length)";
          if (low == 0 && high == 1 && tableOf_[item]) {
            // An optional item: its lookahead, then the item once.
            out += "  if (p < e) {\n    const uint8_t code = " + la(item) +
                   "[uint8_t(*p)];\n    if (code == 0) return 0;\n    if (code == 2) return 1;\n  }\n"
                   "  [[maybe_unused]] const int64_t length = 0;\n  const int64_t matched = " + call +
                   ";\n  return matched < 0 ? 0 : matched;\n";
            break;
          }
          out += "  int64_t length = 0;\n  uint32_t n = 0;\n  while (n < " + std::to_string(high) + "u) {\n";
          if (tableOf_[item]) {
            out += countLoop(item, low, high, "    ");
          }
          out += "    const int64_t matched = " + call +
                 ";\n    if (matched < 0) break;\n    ++n;\n    length += matched;\n"
                 "    if (matched == 0) n = " + std::to_string(high) + "u;\n  }\n  return " + atLeast(low) +
                 " ? length : -1;\n";
          break;
        }
        case kAlt:
          out += "  const int64_t first = " + fastHead(node.a) + ";\n  if (first >= 0) return first;\n  return " +
                 fastStep(node.b, "p") + ";\n";
          break;
        case kCat:
          out += "  const int64_t first = " + fastChild(node.a) + ";\n  if (first < 0) return -1;\n"
                 "  const int64_t rest = " + fastStep(node.b, "p + first") + ";\n  return rest < 0 ? -1 : first + rest;\n";
          break;
        case kNot:
          out += "  return " + fastChild(node.a) + " < 0 ? 0 : -1;\n";
          break;
      }
      out += "}\n";
      if (node.op == kAlt) {
        out += "int64_t " + fn('F', n) + sig + " {\n" + laStep(n, "m->textEnd") + "  const int64_t first = " +
               fastHead(node.a) + ";\n  if (first >= 0) return first;\n  return " + fastHead(node.b) + ";\n}\n";
      }
    }
    for (size_t r = 0; r < ruleBody_.size(); ++r) {
      const std::string body = fn('E', uint32_t(ruleBody_[r]));
      out += "int64_t " + fn('R', uint32_t(r)) + sig + " {\n";
      if (captured[r])
        out += "  return abnf_code::CaptureRule(m, kWords + " + std::to_string(3 * r) + ", p, [&] { return " + body +
               "(m, p); });\n}\n";
      else
        out += "  return " + body + "(m, p);\n}\n";
      const uint32_t b = uint32_t(ruleBody_[r]);
      if (fastBound_[b] <= 0) continue;
      out += "int64_t " + fn('T', uint32_t(r)) + sig + " {\n";
      if (captured[r])
        out += "  return abnf_code::CaptureRule(m, kWords + " + std::to_string(3 * r) + ", p, [&] { return " +
               fastEnter(b) + "; });\n}\n";
      else
        out += "  return " + fastEnter(b) + ";\n}\n";
    }
    out += "\n[[maybe_unused]] int64_t CompiledRule(AbnfMatcher* m, uint32_t rule, const char* p) {\n  switch (rule) {\n";
    for (size_t r = 0; r < ruleBody_.size(); ++r)
      out += "    case " + std::to_string(r + 1) + ": return " + fn('R', uint32_t(r)) + "(m, p);\n";
    out += "    default: return -1;\n  }\n}\n";
    return out;
  }
  const std::vector<uint8_t>& EntryDepth() const { return entryDepth_; }

 private:
  // Two-item nodes nested to the right from items[from].
  uint32_t Chain(Op op, const std::vector<uint32_t>& items, size_t from) {
    uint32_t chain = items.back();
    for (size_t i = items.size() - 1; i-- > from;) chain = Intern({op, items[i], chain, {}});
    return chain;
  }

  // Alternatives items[from, to) as a balanced tree with the same order.
  uint32_t Balance(const std::vector<uint32_t>& items, size_t from, size_t to) {
    if (to - from == 1) return items[from];
    const size_t middle = from + (to - from) / 2;
    return Intern({kAlt, Balance(items, from, middle), Balance(items, middle, to), {}});
  }

  uint32_t Intern(const Node& node) {
    std::string key = std::to_string(node.op) + ":" + std::to_string(node.a) + ":" + std::to_string(node.b) + ":" +
                      node.text;
    auto [it, fresh] = index_.emplace(key, uint32_t(nodes_.size()));
    if (fresh) nodes_.push_back(node);
    return it->second;
  }

  const Analysis& Analyse(uint32_t n) {
    Analysis& an = analysis_[n];
    if (an.state == 2) return an;
    if (an.state == 1) Fail("left recursion through node " + std::to_string(n));
    an.state = 1;
    const Node node = nodes_[n];
    Analysis out;
    switch (node.op) {
      case kRange:
        for (uint32_t c = node.a; c <= node.b && c < 256; ++c) out.first.set(c);
        out.single = out.first;
        break;
      case kLiteral:
        for (int c = 0; c < 256; ++c)
          if (Fold(c) == uint8_t(node.text[0])) out.first.set(size_t(c));
        if (node.text.size() == 1) out.single = out.first;
        break;
      case kLiteralCase:
        out.first.set(uint8_t(node.text[0]));
        if (node.text.size() == 1) out.single = out.first;
        break;
      case kRule: {
        const Analysis& body = Analyse(uint32_t(ruleBody_[node.a]));
        out.nullable = body.nullable;
        out.first = body.first;
        out.single = body.single;
        break;
      }
      case kRepeat: {
        const Analysis& item = Analyse(node.b);
        const uint32_t low = node.a & 0xFFFF, high = node.a >> 16;
        out.nullable = low == 0 || item.nullable;
        out.first = item.first;
        if (low == 1 && high == 1) out.single = item.single;
        break;
      }
      case kAlt: {
        const Analysis a = Analyse(node.a);
        const Analysis& b = Analyse(node.b);
        out.nullable = a.nullable || b.nullable;
        out.first = a.first | b.first;
        // A byte that cannot begin the first branch is the second's to decide.
        out.single = a.single | (b.single & ~a.first);
        break;
      }
      case kNot:
        // It matches the empty text or nothing: no byte decides it.
        Analyse(node.a);
        out.nullable = true;
        break;
      case kCat: {
        const Analysis a = Analyse(node.a);
        out.first = a.first;
        out.nullable = false;
        if (a.nullable) {
          const Analysis& b = Analyse(node.b);
          out.first |= b.first;
          out.nullable = b.nullable;
        }
        break;
      }
    }
    out.state = 2;
    analysis_[n] = out;
    return analysis_[n];
  }

  // How deep matching the node can nest, counting the node itself and
  // every node below it, when no captured rule and no recursion lies below
  // it (such a node makes no tree node and cannot nest without end); 0
  // otherwise. The engine matches these nodes on a lighter path. With
  // `captured` all false and the results in `bound` (fastBound_): the same
  // with captured rules allowed below, for the matcher code's fast way.
  int NestingBound(uint32_t n, const std::vector<bool>& captured) { return NestingBound(n, captured, bound_); }
  int NestingBound(uint32_t n, const std::vector<bool>& captured, std::vector<int>& bound) {
    if (bound[n] >= 0) return bound[n];
    if (bound[n] == -2) return bound[n] = 0;  // recursion
    bound[n] = -2;
    const Node node = nodes_[n];
    int below = 0;
    bool pure = true;
    auto take = [&](uint32_t child) {
      const int b = NestingBound(child, captured, bound);
      if (b == 0) pure = false;
      if (b > below) below = b;
    };
    switch (node.op) {
      case kRange:
      case kLiteral:
      case kLiteralCase:
        break;
      case kRule:
        if (captured[node.a]) pure = false;
        else take(uint32_t(ruleBody_[node.a]));
        break;
      case kRepeat:
        take(node.b);
        break;
      case kNot:
        take(node.a);
        break;
      case kAlt:
      case kCat:
        take(node.a);
        take(node.b);
        break;
    }
    // A node inside a recursion found above may have been marked 0 meanwhile.
    bound[n] = pure ? 1 + below : 0;
    return bound[n];
  }

  std::vector<uint32_t> nodeIndex_;  // the word where each node starts
  std::vector<uint32_t> tableOf_;    // each node's lookahead table word, 0 for none
  std::vector<int> bound_;
  std::vector<int> fastBound_;  // NestingBound with captured rules allowed
  std::vector<uint8_t> entryDepth_;
  std::vector<Node> nodes_;
  std::map<std::string, uint32_t> index_;
  std::vector<int> ruleBody_;
  std::vector<Analysis> analysis_;
};

std::string CEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Rewrites the file only when the text changed, so that a rebuild of the
// compiler does not recompile what includes it; true when it wrote.
bool WriteIfChanged(const char* path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  std::stringstream oldText;
  oldText << old.rdbuf();
  if (old && oldText.str() == text) return false;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) Fail(std::string("cannot write ") + path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) Fail("usage: grammarc <grammar.abnf> <TableName> <output.cpp> [<names.h>]");
  const Source source = ReadSource(argv[1]);
  const std::string tableName = argv[2];
  std::map<std::string, int> ruleIndex;
  for (size_t i = 0; i < source.rules.size(); ++i)
    if (!ruleIndex.emplace(source.rules[i].name, int(i)).second) Fail("rule defined twice: " + source.rules[i].name);
  if (source.expectedRules >= 0 && size_t(source.expectedRules) != source.rules.size())
    Fail("expected " + std::to_string(source.expectedRules) + " rules, found " + std::to_string(source.rules.size()));
  for (const std::string& name : source.exceptions)
    if (!ruleIndex.count(name)) Fail("exception names no rule: " + name);

  Compiler compiler(source.rules.size());
  std::vector<bool> captured(source.rules.size());
  for (size_t i = 0; i < source.rules.size(); ++i) {
    const RuleSource& rule = source.rules[i];
    const std::string where = std::string(argv[1]) + ":" + std::to_string(rule.line) + " (" + rule.name + ")";
    const Expr body = ExprParser(rule.body, ruleIndex, where).Parse();
    compiler.SetRuleBody(i, compiler.Build(body));
    captured[i] = source.captureByDefault != (source.exceptions.count(rule.name) != 0);
  }
  const std::vector<uint32_t> words = compiler.Emit(captured);
  std::vector<std::string> ruleNames;
  for (const RuleSource& rule : source.rules) ruleNames.push_back(rule.name);

  std::string out;
  out += "// Generated by grammarc from " + std::string(argv[1]) + "; edit the grammar, not this file.\n";
  out += "#include \"morvane/sip/sip_abnf.h\"\n#include \"morvane/sip/sip_abnf_code.h\"\n\nnamespace morvane {\nnamespace {\n\n";
  out += "const uint32_t kWords[" + std::to_string(words.size()) + "] = {";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i % 8 == 0) out += "\n   ";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, " 0x%08X,", words[i]);
    out += buffer;
  }
  out += "\n};\n\nconst uint8_t kEntryDepth[" + std::to_string(words.size()) + "] = {";
  const std::vector<uint8_t>& depth = compiler.EntryDepth();
  for (size_t i = 0; i < depth.size(); ++i) {
    if (i % 16 == 0) out += "\n   ";
    out += " " + std::to_string(depth[i]) + ",";
  }
  out += "\n};\n\nconst char* const kRuleNames[" + std::to_string(source.rules.size() + 1) + "] = {\n    nullptr,\n";
  for (const RuleSource& rule : source.rules) out += "    \"" + CEscape(rule.name) + "\",\n";
  out += "};\n\n" + compiler.EmitCode(words, captured, ruleNames) + "\n}  // namespace\n\n";
  out += "const GrammarTable " + tableName + " = {kWords, " + std::to_string(words.size()) + ", " +
         std::to_string(source.rules.size()) + ", kRuleNames, kEntryDepth, CompiledRule};\n\n}  // namespace morvane\n";

  if (argc == 5) {
    std::string names = "// Generated by grammarc from " + std::string(argv[1]) +
                        "; edit the grammar, not this file.\n#pragma once\n#include <string_view>\n\n"
                        "namespace morvane {\n\n// The rule names of " + tableName + " by rule number ([0] unused).\n"
                        "inline constexpr std::string_view k" + tableName + "RuleNames[] = {\n    \"\",\n";
    for (const RuleSource& rule : source.rules) names += "    \"" + CEscape(rule.name) + "\",\n";
    names += "};\n\n}  // namespace morvane\n";
    WriteIfChanged(argv[4], names);
  }
  if (WriteIfChanged(argv[3], out))
    std::fprintf(stderr, "grammarc: %s: %zu rules, %zu nodes, %zu words\n", tableName.c_str(), source.rules.size(),
                 compiler.NodeCount(), words.size());
  return 0;
}
