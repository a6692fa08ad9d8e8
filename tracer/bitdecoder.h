// The bit-level decoder behind the display mode Bits: one line per field,
// each showing the octet in hexadecimal, its eight bits with the field's bits
// marked, and the field's name and value. Frame decoders drive it with small
// decode programs (tables of operations) that describe an information
// element or a fax frame octet by octet, and with value lists (first match).
//
// Nothing here fails: every read is bounded by the end of the frame and the
// count of the element, and a program that runs on without reading stops.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tracer {

// Where the decoders write. The base discards everything; it keeps the
// indentation that nested decoders raise and lower.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void PutText(std::string_view text);
  virtual void PutChar(char c);
  virtual void EndLine();

  int Indent() const { return indent_; }
  void RaiseIndent() { indent_ += kIndentStep; }
  void LowerIndent() { indent_ = indent_ > kIndentStep ? indent_ - kIndentStep : 0; }

  static constexpr int kIndentStep = 3;

 private:
  int indent_ = 0;
};

// Appends to a record's text. Every output line starts with a line feed and
// 15 blanks, so it lines up below the record's time prefix.
class TraceTextBuffer : public TextSink {
 public:
  TraceTextBuffer() = default;
  explicit TraceTextBuffer(std::string& text) { Attach(text); }
  void Attach(std::string& text) {
    text_ = &text;
    lineOpen_ = false;
  }
  void PutText(std::string_view text) override;
  void PutChar(char c) override;
  void EndLine() override { lineOpen_ = false; }

 private:
  void OpenLine();
  std::string* text_ = nullptr;
  bool lineOpen_ = false;
};

// The operations of a decode program.
enum DecodeOpCode : uint8_t {
  kOpNextGroup = 1,       // unknown extension octets of the group, then read
  kOpRead = 2,            // read an octet into the history
  kOpNextOctet = 3,       // the group's optional next octet, or skip its fields
  kOpNamed = 4,           // field named by the following value entries
  kOpValue = 5,           // one value of a named field
  kOpDecimal = 6,         // field value in decimal
  kOpHex = 7,             // field value in hexadecimal
  kOpChar = 8,            // the octet as a character
  kOpFlag = 9,            // true when (octet & mask) = value
  kOpLabel = 10,          // the label alone
  kOpText = 11,           // the rest as characters
  kOpReversedText = 12,   // the rest as characters, last first, blanks trimmed
  kOpHexText = 13,        // the rest in hexadecimal and as characters
  kOpIfH0 = 14,           // conditions on the history octets h0..h3
  kOpIfH1 = 15,
  kOpIfH2 = 16,
  kOpIfH3 = 17,
  kOpElseIf = 18,
  kOpOr = 19,             // a further alternative of an if or else-if
  kOpElse = 20,
  kOpEndIf = 21,
  kOpMarkNextGroup = 22,  // remember the place, then next group
  kOpRepeat = 23,         // next octet of the group and back to the mark
  kOpSetMark = 24,
  kOpLoop = 25,
  kOpSelect = 26,         // first entry of a choice on the current octet
  kOpNextChoice = 27,
  kOpLastChoice = 28,     // taken when no other holds
  kOpLength = 29,         // a length octet bounding the following sub-field
  kOpEndLength = 30,
  kOpRestUnknown = 31,
  kOpReturn = 32,
};

struct DecodeOp {
  uint8_t op;
  uint8_t value;
  uint8_t mask;
  const char* label;
};
using DecodeProgram = std::span<const DecodeOp>;

// A value list row: matches an octet when (octet & mask) = value. Element
// and message tables use the key (code set, protocol discriminator) and the
// link (a program, an element table, or the Facility decoding).
struct DecodeRow;
using DecodeTable = std::span<const DecodeRow>;
struct DecodeLink {
  DecodeProgram program{};
  DecodeTable table{};
  bool facility = false;
};
struct DecodeRow {
  uint8_t key;
  uint8_t value;
  uint8_t mask;
  DecodeLink link;
  const char* label;
};

// The first row matching the octet (key ignored), or none.
const DecodeRow* FindRow(DecodeTable table, uint8_t octet);
// The first row with this key matching the octet, or none.
const DecodeRow* FindKeyedRow(DecodeTable table, uint8_t key, uint8_t octet);

// "%02X|bits" and the indentation: the start of every bit line.
std::string FormatBits(uint8_t octet, uint8_t mask, int indent);
// (octet & mask) moved down to bit 0.
unsigned FieldValue(uint8_t octet, uint8_t mask);
std::string FieldDecimal(uint8_t octet, uint8_t mask);
std::string FieldHex(uint8_t octet, uint8_t mask);
// The label of the first row that matches; "unknown" when none does.
const char* ValueName(DecodeTable table, uint8_t octet);
// The field's value in decimal and the name its value has in the list.
std::string FieldValueName(DecodeTable table, uint8_t octet, uint8_t mask);
// "%d (%s)": a number and the name of the first row matching it.
std::string NumberWithName(DecodeTable table, unsigned number);

// One bit line through the sink: prefix, text, end of line.
void WriteBitLine(TextSink& sink, uint8_t octet, uint8_t mask, std::string_view text);
// A line of the octet with mask 0xFF and no text.
void WriteBareLine(TextSink& sink, uint8_t octet);

// Runs a decode program over [position, end) with `count` octets left in the
// element. A group of octets continues after the current one while
// (octet & extensionMask) = continueValue. Returns the position after the
// last octet read (the start when none was read), or null for a null start.
const uint8_t* RunDecodeProgram(TextSink& sink, const uint8_t* position, const uint8_t* end, DecodeProgram program,
                                uint16_t count, uint8_t continueValue, uint8_t extensionMask);

}  // namespace tracer

// Short spellings of decode program entries, so that a program reads as the
// octet layout of the standard it follows.
namespace tracer::ops {

constexpr DecodeOp Read(const char* octet) { return {kOpRead, 0, 0, octet}; }
constexpr DecodeOp NextGroup(const char* octet) { return {kOpNextGroup, 0, 0, octet}; }
constexpr DecodeOp Optional(const char* octet) { return {kOpNextOctet, 0, 0, octet}; }
constexpr DecodeOp Named(uint8_t mask, const char* label) { return {kOpNamed, 0, mask, label}; }
constexpr DecodeOp Val(uint8_t value, uint8_t mask, const char* label) { return {kOpValue, value, mask, label}; }
constexpr DecodeOp Dec(uint8_t mask, const char* label) { return {kOpDecimal, 0, mask, label}; }
constexpr DecodeOp Hex(uint8_t mask, const char* label) { return {kOpHex, 0, mask, label}; }
constexpr DecodeOp Char(uint8_t mask, const char* label) { return {kOpChar, 0, mask, label}; }
constexpr DecodeOp Flag(uint8_t mask, const char* label) { return {kOpFlag, mask, mask, label}; }
constexpr DecodeOp Label(uint8_t mask, const char* label) { return {kOpLabel, 0, mask, label}; }
constexpr DecodeOp Text(const char* label) { return {kOpText, 0, 0xFF, label}; }
constexpr DecodeOp Reversed(const char* label) { return {kOpReversedText, 0, 0xFF, label}; }
constexpr DecodeOp HexText(const char* label) { return {kOpHexText, 0, 0xFF, label}; }
constexpr DecodeOp If(int history, uint8_t value, uint8_t mask) {
  return {uint8_t(kOpIfH0 + history), value, mask, ""};
}
constexpr DecodeOp ElseIf(uint8_t value, uint8_t mask) { return {kOpElseIf, value, mask, ""}; }
constexpr DecodeOp Or(uint8_t value, uint8_t mask) { return {kOpOr, value, mask, ""}; }
constexpr DecodeOp Else() { return {kOpElse, 0, 0, ""}; }
constexpr DecodeOp EndIf() { return {kOpEndIf, 0, 0, ""}; }
constexpr DecodeOp MarkNextGroup(const char* octet) { return {kOpMarkNextGroup, 0, 0, octet}; }
constexpr DecodeOp Repeat() { return {kOpRepeat, 0, 0, ""}; }
constexpr DecodeOp SetMark() { return {kOpSetMark, 0, 0, ""}; }
constexpr DecodeOp Loop() { return {kOpLoop, 0, 0, ""}; }
constexpr DecodeOp Select(uint8_t value, uint8_t mask, const char* label) { return {kOpSelect, value, mask, label}; }
constexpr DecodeOp Choice(uint8_t value, uint8_t mask, const char* label) {
  return {kOpNextChoice, value, mask, label};
}
constexpr DecodeOp LastChoice(uint8_t mask, const char* label) { return {kOpLastChoice, 0, mask, label}; }
constexpr DecodeOp Length(const char* label) { return {kOpLength, 0, 0xFF, label}; }
constexpr DecodeOp EndLength() { return {kOpEndLength, 0, 0, ""}; }
constexpr DecodeOp RestUnknown() { return {kOpRestUnknown, 0, 0xFF, ""}; }
constexpr DecodeOp Return() { return {kOpReturn, 0, 0, ""}; }

// Programs that share a run of entries are joined from their parts.
template <size_t... N>
constexpr auto Join(const std::array<DecodeOp, N>&... parts) {
  std::array<DecodeOp, (N + ...)> all{};
  size_t i = 0;
  ((
       [&] {
         for (const DecodeOp& op : parts) all[i++] = op;
       }()),
   ...);
  return all;
}

template <typename... T>
constexpr std::array<DecodeOp, sizeof...(T)> Ops(T... entries) {
  return {entries...};
}

}  // namespace tracer::ops
