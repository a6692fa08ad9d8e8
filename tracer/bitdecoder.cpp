/*
 * Renders single octets as bit lines and interprets small tables of operations over a run of
 * octets. The free functions extract a field, look up its name and format the line, and
 * WriteBitLine carries every line of the interpreter to the sink. The interpreter separates
 * reading from showing: read operations move the position and replace the current octet, while
 * field operations print from that octet as often as the program asks. Running out of octets is no
 * error; it ends the program, and the caller gets the position reached.
 */
#include "tracer/bitdecoder.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace tracer {

void TextSink::PutText(std::string_view) {}
void TextSink::PutChar(char) {}
void TextSink::EndLine() {}

// The break is written with the first text of a line, not at its end, so a finished record has no
// empty line behind it.
void TraceTextBuffer::OpenLine() {
  if (lineOpen_) return;
  text_->append("\n               ");
  lineOpen_ = true;
}

void TraceTextBuffer::PutText(std::string_view text) {
  if (!text_) return;
  OpenLine();
  text_->append(text);
}

void TraceTextBuffer::PutChar(char c) {
  if (!text_) return;
  OpenLine();
  text_->push_back(c);
}

const DecodeRow* FindRow(DecodeTable table, uint8_t octet) {
  for (const DecodeRow& row : table)
    if ((octet & row.mask) == row.value) return &row;
  return nullptr;
}

const DecodeRow* FindKeyedRow(DecodeTable table, uint8_t key, uint8_t octet) {
  for (const DecodeRow& row : table)
    if (row.key == key && (octet & row.mask) == row.value) return &row;
  return nullptr;
}

// The hexadecimal value appears only when the mask covers bit 7, so an octet split into several
// fields shows it once, beside its topmost field. Octet 0xA3 with mask 0x60 and indent 0 gives two
// blanks, then "|-01-----" and one blank.
std::string FormatBits(uint8_t octet, uint8_t mask, int indent) {
  std::string line;
  char hex[3];
  if (mask & 0x80) {
    std::snprintf(hex, sizeof hex, "%02X", octet);
    line = hex;
  } else {
    line = "  ";
  }
  line.push_back('|');
  for (int bit = 7; bit >= 0; --bit) {
    const uint8_t b = uint8_t(1u << bit);
    line.push_back(!(mask & b) ? '-' : (octet & b) ? '1' : '0');
  }
  line.append(size_t(std::max(indent, 0)) + 1, ' ');
  return line;
}

unsigned FieldValue(uint8_t octet, uint8_t mask) {
  // A zero mask has no lowest set bit: the shift would equal the width of unsigned, which is
  // undefined. Otherwise 0xA3 with mask 0x60 leaves 0x20, moved down five places to 1.
  if (!mask) return 0;
  return unsigned(octet & mask) >> std::countr_zero(unsigned(mask));
}

std::string FieldDecimal(uint8_t octet, uint8_t mask) { return std::to_string(FieldValue(octet, mask)); }

std::string FieldHex(uint8_t octet, uint8_t mask) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", FieldValue(octet, mask) & 0xFF);
  return hex;
}

const char* ValueName(DecodeTable table, uint8_t octet) {
  const DecodeRow* row = FindRow(table, octet);
  return row ? row->label : "unknown";
}

// The list is searched with the shifted value, so its rows must be written relative to bit 0, not
// to the field's place in the octet.
std::string FieldValueName(DecodeTable table, uint8_t octet, uint8_t mask) {
  return FieldDecimal(octet, mask) + " (" + ValueName(table, uint8_t(FieldValue(octet, mask))) + ")";
}

std::string NumberWithName(DecodeTable table, unsigned number) {
  return std::to_string(number) + " (" + ValueName(table, uint8_t(number)) + ")";
}

void WriteBitLine(TextSink& sink, uint8_t octet, uint8_t mask, std::string_view text) {
  sink.PutText(FormatBits(octet, mask, sink.Indent()));
  sink.PutText(text);
  sink.EndLine();
}

void WriteBareLine(TextSink& sink, uint8_t octet) { WriteBitLine(sink, octet, 0xFF, ""); }

namespace {

// Characters as a text field shows them: control characters would break the
// record's lines apart, so they read as full stops.
char Shown(uint8_t octet) { return octet < 32 || octet == 127 ? '.' : char(octet); }

class Interpreter {
 public:
  // The current octet starts as the complement of the continue value. With a nonzero extension
  // mask no group then seems open before the first read, and a leading next-group operation reads
  // at once.
  Interpreter(TextSink& sink, const uint8_t* position, const uint8_t* end, DecodeProgram program, uint16_t count,
              uint8_t continueValue, uint8_t extensionMask)
      : sink_(sink),
        pos_(position),
        end_(end),
        program_(program),
        count_(count),
        current_(uint8_t(~continueValue)),
        continue_(continueValue),
        extension_(extensionMask) {}

  const uint8_t* Run() {
    if (!pos_) return nullptr;
    // Between two reads a program passes each entry at most once unless it
    // loops back without reading; more steps than that is such a loop.
    const size_t stepLimit = 2 * program_.size() + 4;
    while (!stopped_ && pc_ < program_.size()) {
      // A program of 10 entries may take 24 steps in a row without consuming an octet; each
      // successful read restarts the count.
      if (++stepsWithoutRead_ > stepLimit) break;
      Execute();
    }
    return pos_;
  }

 private:
  const DecodeOp& Op() const { return program_[pc_]; }
  bool GroupContinues() const { return (current_ & extension_) == continue_; }

  bool Read() {
    if (count_ == 0 || !pos_ || pos_ >= end_) {
      stopped_ = true;
      return false;
    }
    current_ = *pos_++;
    --count_;
    stepsWithoutRead_ = 0;
    return true;
  }

  void Line(uint8_t mask, std::string_view text) { WriteBitLine(sink_, current_, mask, text); }

  // Cases that break move on by the increment at the end; cases that return have already set pc_
  // or stopped the run.
  void Execute() {
    const DecodeOp& op = Op();
    switch (op.op) {
      case kOpNextGroup:
        NextGroup();
        break;
      case kOpRead:
        ReadIntoHistory();
        break;
      case kOpNextOctet:
        NextOctet();
        return;
      case kOpNamed:
        Named();
        return;
      case kOpDecimal:
        Line(op.mask, std::string(op.label) + FieldDecimal(current_, op.mask));
        break;
      case kOpHex:
        Line(op.mask, std::string(op.label) + FieldHex(current_, op.mask));
        break;
      case kOpChar:
        Line(op.mask, std::string(op.label) + Shown(current_));
        break;
      case kOpFlag:
        Line(op.mask, std::string(op.label) + ": " + ((current_ & op.mask) == op.value ? "true" : "false"));
        break;
      case kOpLabel:
        Line(op.mask, op.label);
        break;
      case kOpText:
      case kOpReversedText:
      case kOpHexText:
        Text(op);
        break;
      case kOpIfH0:
      case kOpIfH1:
      case kOpIfH2:
      case kOpIfH3:
        // The subtraction yields the history index 0 to 3, so the four codes must stay
        // consecutive.
        If(op.op - kOpIfH0);
        return;
      case kOpElseIf:
      case kOpElse:
        // Reaching this entry in normal flow means an earlier branch ran. The skip stops at the
        // first end-if without counting nested ones.
        SkipPast(kOpEndIf);
        return;
      case kOpMarkNextGroup:
        resume_ = pc_ + 1;
        NextGroup();
        break;
      case kOpRepeat:
        if (GroupContinues()) {
          // Jumps behind the mark, as the octet is already read here. It does not enter the
          // history, so conditions keep seeing the group's earlier octets.
          if (Read()) pc_ = resume_;
          return;
        }
        break;
      case kOpSetMark:
        resume_ = pc_ + 1;
        break;
      case kOpLoop:
        pc_ = resume_;
        return;
      case kOpSelect:
        Select();
        return;
      case kOpNextChoice:
        SkipPast(kOpLastChoice);
        return;
      case kOpLength:
        Length();
        return;
      case kOpRestUnknown:
        while (Read()) Line(0xFF, "unknown");
        break;
      case kOpReturn:
        stopped_ = true;
        break;
      default:  // value entries, end markers and anything else: no effect
        break;
    }
    ++pc_;
  }

  void NextGroup() {
    while (GroupContinues()) {
      if (!Read()) return;
      Line(0xFF, "unknown extension octet");
    }
    ReadIntoHistory();
  }

  // History index 0 is the newest: after reading 0x11 and 0x22, h0 is 0x22 and h1 is 0x11.
  // Optional, repeated, length and text octets bypass it.
  void ReadIntoHistory() {
    if (!Read()) return;
    for (int i = 3; i > 0; --i) history_[i] = history_[i - 1];
    history_[0] = current_;
  }

  // An optional octet of the group: read it, or pass over its fields.
  void NextOctet() {
    ++pc_;
    // When the group has ended, the field entries that follow are passed over by their code range,
    // kOpNamed to kOpLabel; the first entry outside it resumes the program.
    if (GroupContinues()) {
      Read();
      return;
    }
    while (pc_ < program_.size() && Op().op >= kOpNamed && Op().op <= kOpLabel) ++pc_;
  }

  void Named() {
    const DecodeOp& field = Op();
    const char* name = "reserved";
    // The scan does not stop at a match, so the last matching value entry wins, unlike in FindRow.
    // Values are compared in place, unshifted.
    for (++pc_; pc_ < program_.size() && Op().op == kOpValue; ++pc_)
      if ((current_ & Op().mask) == Op().value) name = Op().label;
    Line(field.mask, std::string(field.label) + name);
  }

  void Text(const DecodeOp& op) {
    const size_t left = pos_ && end_ > pos_ ? size_t(end_ - pos_) : 0;
    const size_t n = std::min<size_t>(count_, left);
    if (n) {
      std::string chars;
      for (size_t i = 0; i < n; ++i) chars.push_back(Shown(pos_[i]));
      std::string text = op.label;
      if (op.op == kOpReversedText) {
        std::reverse(chars.begin(), chars.end());
        const size_t first = chars.find_first_not_of(' ');
        // Blanks that trailed in the frame lead after the reversal: "321 " becomes " 123" and is
        // trimmed to "123".
        chars = first == std::string::npos ? "" : chars.substr(first, chars.find_last_not_of(' ') - first + 1);
      }
      if (op.op == kOpHexText) {
        text += "'";
        char hex[4];
        for (size_t i = 0; i < n; ++i) {
          std::snprintf(hex, sizeof hex, "%02X ", pos_[i]);
          text += hex;
        }
        text += "  '" + chars + "''";
      } else {
        text += "'" + chars + "'";
      }
      // The whole text stands on the first octet's line; the others follow as bare lines in frame
      // order, even for reversed text.
      WriteBitLine(sink_, pos_[0], 0xFF, text);
      for (size_t i = 1; i < n; ++i) WriteBareLine(sink_, pos_[i]);
      current_ = pos_[n - 1];
      pos_ += n;
      count_ = uint16_t(count_ - n);
      stepsWithoutRead_ = 0;
    }
    // The text ends the element, or the sub-field that a length bounded.
    if (!pos_ || pos_ >= end_ || pending_ == 0) {
      stopped_ = true;
      return;
    }
    // The bounded sub-field is used up, so the element's remaining octets become readable again.
    count_ = pending_;
    pending_ = 0;
  }

  bool Holds(const DecodeOp& op, int which) const { return (history_[which] & op.mask) == op.value; }

  // Tests the condition at pc_ with its or-entries; leaves pc_ after them.
  bool Condition(int which) {
    bool holds = Holds(Op(), which);
    for (++pc_; pc_ < program_.size() && Op().op == kOpOr; ++pc_) holds = holds || Holds(Op(), which);
    return holds;
  }

  // Else-if entries test the same history octet as the opening if. Condition already moves pc_
  // past its entries, hence the continue without a further step.
  void If(int which) {
    if (Condition(which)) return;
    while (pc_ < program_.size()) {
      const uint8_t code = Op().op;
      if (code == kOpElseIf) {
        if (Condition(which)) return;
        continue;
      }
      ++pc_;
      if (code == kOpElse || code == kOpEndIf) return;
    }
  }

  void SkipPast(uint8_t code) {
    for (++pc_; pc_ < program_.size(); ++pc_)
      if (Op().op == code) {
        ++pc_;
        return;
      }
  }

  // Only the entry at pc_ and the choice entries behind it are tested; the operations between them
  // are the bodies of the choices. The first match wins and its body runs next.
  void Select() {
    size_t chosen = program_.size();
    for (size_t i = pc_; i < program_.size(); ++i) {
      const DecodeOp& entry = program_[i];
      const bool inChain = i == pc_ || entry.op == kOpNextChoice || entry.op == kOpLastChoice;
      if (!inChain) continue;
      if (entry.op == kOpLastChoice || (current_ & entry.mask) == entry.value) {
        chosen = i;
        break;
      }
    }
    if (chosen == program_.size()) {  // a chain without its last choice
      stopped_ = true;
      return;
    }
    Line(program_[chosen].mask, program_[chosen].label);
    pc_ = chosen + 1;
  }

  void Length() {
    if (!Read()) return;
    Line(0xFF, Op().label);
    const uint16_t length = current_;
    if (length == 0) {
      SkipPast(kOpEndLength);
      return;
    }
    // The sub-field never reaches past its element.
    const uint16_t inside = std::min(length, count_);
    // With 10 octets left and a length of 4, count_ becomes 4 and pending_ 6; a length of 20 gives
    // 10 and 0. There is one pending_, so bounded sub-fields cannot nest.
    pending_ = uint16_t(count_ - inside);
    count_ = inside;
    ++pc_;
  }

  TextSink& sink_;
  const uint8_t* pos_;
  const uint8_t* end_;
  DecodeProgram program_;
  uint16_t count_;
  uint8_t current_;
  uint8_t continue_;
  uint8_t extension_;
  uint8_t history_[4] = {0, 0, 0, 0};
  size_t pc_ = 0;
  size_t resume_ = 0;
  uint16_t pending_ = 0;
  size_t stepsWithoutRead_ = 0;
  bool stopped_ = false;
};

}  // namespace

const uint8_t* RunDecodeProgram(TextSink& sink, const uint8_t* position, const uint8_t* end, DecodeProgram program,
                                uint16_t count, uint8_t continueValue, uint8_t extensionMask) {
  return Interpreter(sink, position, end, program, count, continueValue, extensionMask).Run();
}

}  // namespace tracer
