// The CAPI text tables of the trace viewer: the message table (which is also
// the list of everything a filter profile can select, in filter-bit order),
// the info and reason texts of CAPI 1.1 and 2.0, and the small name lists
// the message templates refer to.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tracer {

// {u16 key, text}; a table ends with the row whose key is kTableEnd.
struct TextRow {
  uint16_t key;
  const char* text;
};
inline constexpr uint16_t kTableEnd = 0xFFFF;

// The text of the first row whose key equals `key`, scanning up to the end
// row; nullptr when there is none.
const char* LookupText(uint16_t key, const TextRow* table);

// 109 rows and the end row: the seven record categories (0xF002-0xF008),
// then the 54 CAPI 1.1 and the 48 CAPI 2.0 messages keyed by their command
// word (command + 256 x subcommand). A message's text is its template: the
// name, then per parameter a line feed, the label padded to 21 (CAPI 1.1)
// or 26 (CAPI 2.0) characters, a percent sign and a code letter.
inline constexpr size_t kMessageTableRows = 109;
inline constexpr size_t kCategoryRows = 7;
extern const TextRow MessageTable[kMessageTableRows + 1];
// The message rows alone (after the categories): the decoders look up
// here, so that a command word like 0xF002 never takes a category's text.
inline const TextRow* MessageRows() { return MessageTable + kCategoryRows; }

extern const TextRow Capi11InfoTexts[];
extern const TextRow Capi20InfoTexts[];

// Texts by value; the accessors give "" for a value past the table.
inline constexpr size_t kCipNames = 29;
extern const char* const CipNames[kCipNames];
inline constexpr size_t kRejectNames = 9;
extern const char* const RejectNames[kRejectNames];
inline constexpr size_t kB2ProtocolNames = 6;
extern const char* const B2ProtocolNames[kB2ProtocolNames];
inline constexpr size_t kB3ProtocolNames = 5;
extern const char* const B3ProtocolNames[kB3ProtocolNames];

const char* CipName(unsigned value);
const char* B2ProtocolName(unsigned value);
const char* B3ProtocolName(unsigned value);

// v ^ ^ v: request, confirmation, indication, response, by the subcommand's
// low seven bits.
extern const char DirectionMarks[4];

}  // namespace tracer
