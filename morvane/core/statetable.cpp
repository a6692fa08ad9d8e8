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
    index -= cells;
    pos += empty ? 1 : 1 + size_t{cells};
  }
  // The table has no end mark; past its last run every cell is empty.
  return kIgnoredCell;
}

uint16_t StateTableLookup(const uint16_t* table, size_t words, uint32_t index) {
  return StateTableLookupFrom(table, words, 0, index);
}

uint8_t StateTableView::RowOf(uint32_t event) const {
  if (event >= eventRows.size()) return kNoEventRow;
  const uint8_t row = eventRows[event];
  return row < rowCount ? row : kNoEventRow;
}

uint16_t StateTableView::Cell(uint32_t row, uint32_t state) const {
  // A state outside the machine would alias a cell of the next row.
  if (row >= rowCount || state >= stateCount) return kIgnoredCell;
  if (row < rowStarts.size()) {
    const RunCursor start = rowStarts[row];
    return StateTableLookupFrom(cells.data(), cells.size(), start.word, uint32_t{start.offset} + state);
  }
  return StateTableLookup(cells.data(), cells.size(), row * uint32_t{stateCount} + state);
}

uint16_t StateTableView::CellFor(uint32_t event, uint32_t state) const {
  const uint8_t row = RowOf(event);
  return row == kNoEventRow ? kIgnoredCell : Cell(row, state);
}

int32_t StateTableView::Transition(uint16_t cell, uint32_t value) const {
  if (cell == kIgnoredCell) return -1;
  const unsigned guard = CellGuard(cell);
  // A guard value beyond the guard's range would select an outcome of some
  // other cell; it counts as no transition.
  const uint32_t range = guard < guardValues.size() ? guardValues[guard] : 0;
  if (value >= range) return -1;
  const size_t at = size_t{CellBase(cell)} + value;
  return at < transitions.size() ? transitions[at] : -1;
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
  return "unknown fault";
}

}  // namespace morvane
