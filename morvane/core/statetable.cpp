/*
 * Finds one cell in a run-length packed state table by stepping from run header to run header, and
 * turns table fault kinds into text for messages.
 */
#include "morvane/core/statetable.h"

namespace morvane {

uint16_t StateTableLookupFrom(const uint16_t* table, size_t words, size_t start, uint32_t index) {
  if (!table) return kIgnoredCell;
  size_t pos = start;
  while (pos < words) {
    const uint16_t header = table[pos];
    const uint32_t cells = header & 0x7FFF;
    const bool empty = header & 0x8000;
    if (index < cells) {
      if (empty) return kIgnoredCell;
      // A run whose values the table cuts short reads as empty cells.
      const size_t at = pos + 1 + index;
      return at < words ? table[at] : kIgnoredCell;
    }
    // Cannot wrap, since index >= cells here. For the words 0x8003, 2, A, B and index 4, the empty
    // run leaves index 1 and pos 1; the next run then reads word 1 + 1 + 1 = 3, which is B.
    index -= cells;
    // Even a run of no cells moves pos past its header, so the loop ends.
    pos += empty ? 1 : 1 + size_t{cells};
  }
  // The table has no end mark; past its last run every cell is empty.
  return kIgnoredCell;
}

uint16_t StateTableLookup(const uint16_t* table, size_t words, uint32_t index) {
  return StateTableLookupFrom(table, words, 0, index);
}

const char* TableFaultName(TableFault::Kind kind) {
  switch (kind) {
    case TableFault::kNone: return "no fault";
    case TableFault::kEventOutOfRange: return "event outside the machine";
    case TableFault::kNoState: return "row covers no state";
    case TableFault::kStateOutOfRange: return "state outside the machine";
    case TableFault::kNextStateOutOfRange: return "next state outside the machine";
    case TableFault::kUnknownGuard: return "unknown guard kind";
    case TableFault::kOutcomeCount: return "outcomes do not match the guard";
    case TableFault::kDuplicateTransition: return "duplicate transition";
    case TableFault::kTooManyRows: return "too many event rows";
    case TableFault::kTooLarge: return "table too large to pack";
  }
  // Reached only by a value that is no enumerator, as each one returns above.
  return "unknown fault";
}

}  // namespace morvane
