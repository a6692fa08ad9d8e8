// Packed state tables and the state-machine engine shared by every protocol
// machine of the driver (LAPD, DSS1, 1TR6, X.75, ISO 8208, T.30, the B3 call
// references).
//
// A machine is described once as readable rows:
//
//   { State::Idle, Event::ConnectReq, {State::AwaitEst, Action::SendSabme} }
//   { State::Idle, Event::DataReq, Guard::Role, {{State::AwaitTei, Action::RequestTei},
//                                                {State::AwaitEst, Action::SendSabme}} }
//
// and packed (at compile time with PackStateTable, or at start-up with
// BuildStateTable) into the form the engine reads on every event:
//
//   event byte table   event code -> row, 0xFF: the event is ignored
//   cells              row x state -> u16, run-length packed (StateTableLookup);
//                      0xFFFF ignored, else bits 12-15 the guard kind and the
//                      low 12 bits the index of the first transition word
//   transition words   high byte the next state (0xFF keeps it), low byte the
//                      action; the guard's value selects one of consecutive words
//
// Packed and built tables also keep the cells unpacked (row x state, one
// word each), and the engine reads those: a cell is one read per event
// instead of a walk over the runs. A view without them (a hand-made or
// fuzzed table) reads the runs.
//
// The engine stores the next state before the action runs, so an action sees
// the state it leads to; action numbers beyond the machine's last action do
// nothing.
//
// A machine description M provides:
//   enum State, Event, Guard, Action        (Guard 0 = no guard)
//   kStateCount (<= 255), kEventCount (<= 256; event codes 0 .. kEventCount-1),
//   kActionCount (<= 255),
//   kGuardValues   std::array<uint8_t, guard kinds>: how many values each
//                  guard kind yields (entry 0, no guard, is 1; at most 16 each)
//   kStateNames    std::array<const char*, kStateCount>
//   kEventNames    std::array<const char*, kEventCount> (null for unused codes)
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvane {

inline constexpr uint16_t kIgnoredCell = 0xFFFF;
inline constexpr uint8_t kNoEventRow = 0xFF;
inline constexpr uint8_t kKeepStateByte = 0xFF;
inline constexpr uint8_t kNoActionByte = 0xFF;
// "Keep the state, run nothing": also what a guard value with no listed
// outcome leads to.
inline constexpr uint16_t kInertTransition = 0xFFFF;
inline constexpr size_t kMaxOutcomes = 16;
inline constexpr size_t kMaxGuardKinds = 16;
inline constexpr uint16_t kMaxTransitionBase = 0x0FFF;

// Reads cell `index` of a run-length packed table of `words` words. Runs
// start with a header h: bit 15 clear, h cells follow one word each; bit 15
// set, h & 0x7FFF empty cells and no words. Empty cells, indexes past the
// end and cells of a run cut short by the end of the table read as 0xFFFF.
uint16_t StateTableLookup(const uint16_t* table, size_t words, uint32_t index);

// The same walk started at the run header at word `start`; `index` counts
// from the first cell of that run.
uint16_t StateTableLookupFrom(const uint16_t* table, size_t words, size_t start, uint32_t index);

// Where a row's first cell lies in the packed cells: the header of the run
// that holds it and the cell's position inside that run. Lets a lookup skip
// the runs of all earlier rows.
struct RunCursor {
  uint16_t word = 0;
  uint16_t offset = 0;
  constexpr bool operator==(const RunCursor&) const = default;
};

// The packed table as the engine reads it, whatever built it. Every read is
// bounded: events, rows, states and guard values outside the table are
// ignored events, never reads past memory.
struct StateTableView {
  std::span<const uint8_t> eventRows;   // by event code; kNoEventRow: ignored
  std::span<const RunCursor> rowStarts; // may be empty: walk from the start
  std::span<const uint16_t> cells;
  std::span<const uint16_t> transitions;
  std::span<const uint8_t> guardValues; // values per guard kind
  uint16_t stateCount = 0;
  uint16_t rowCount = 0;
  // rowCount x stateCount words, the same cells unpacked; may be empty.
  // Cells beyond a shorter array read as ignored.
  std::span<const uint16_t> flatCells = {};

  uint8_t RowOf(uint32_t event) const;
  uint16_t Cell(uint32_t row, uint32_t state) const;
  uint16_t CellFor(uint32_t event, uint32_t state) const;
  // The transition word that guard value `value` selects in `cell`, or -1 when
  // the cell is ignored, the value is outside its guard's range or the word
  // lies outside the table.
  int32_t Transition(uint16_t cell, uint32_t value) const;
};

inline constexpr unsigned CellGuard(uint16_t cell) { return cell >> 12; }
inline constexpr unsigned CellBase(uint16_t cell) { return cell & kMaxTransitionBase; }
inline constexpr unsigned NextStateOf(uint16_t word) { return word >> 8; }
inline constexpr unsigned ActionOf(uint16_t word) { return word & 0xFF; }

// Inline: the engine reads a cell and a transition word on every event.
inline uint8_t StateTableView::RowOf(uint32_t event) const {
  if (event >= eventRows.size()) return kNoEventRow;
  const uint8_t row = eventRows[event];
  return row < rowCount ? row : kNoEventRow;
}

inline uint16_t StateTableView::Cell(uint32_t row, uint32_t state) const {
  // A state outside the machine would alias a cell of the next row.
  if (row >= rowCount || state >= stateCount) return kIgnoredCell;
  if (!flatCells.empty()) {
    const size_t at = size_t{row} * stateCount + state;
    return at < flatCells.size() ? flatCells[at] : kIgnoredCell;
  }
  if (row < rowStarts.size()) {
    const RunCursor start = rowStarts[row];
    return StateTableLookupFrom(cells.data(), cells.size(), start.word, uint32_t{start.offset} + state);
  }
  return StateTableLookup(cells.data(), cells.size(), row * uint32_t{stateCount} + state);
}

inline uint16_t StateTableView::CellFor(uint32_t event, uint32_t state) const {
  const uint8_t row = RowOf(event);
  return row == kNoEventRow ? kIgnoredCell : Cell(row, state);
}

inline int32_t StateTableView::Transition(uint16_t cell, uint32_t value) const {
  if (cell == kIgnoredCell) return -1;
  const unsigned guard = CellGuard(cell);
  // A guard value beyond the guard's range would select an outcome of some
  // other cell; it counts as no transition.
  const uint32_t range = guard < guardValues.size() ? guardValues[guard] : 0;
  if (value >= range) return -1;
  const size_t at = size_t{CellBase(cell)} + value;
  return at < transitions.size() ? transitions[at] : -1;
}

// ---------------------------------------------------------------------------
// Machine descriptions and readable rows

template <class M>
concept StateMachineDescription = requires {
  requires std::is_enum_v<typename M::State>;
  requires std::is_enum_v<typename M::Event>;
  requires std::is_enum_v<typename M::Guard>;
  requires std::is_enum_v<typename M::Action>;
  { M::kStateCount } -> std::convertible_to<unsigned>;
  { M::kEventCount } -> std::convertible_to<unsigned>;
  { M::kActionCount } -> std::convertible_to<unsigned>;
  { M::kGuardValues[0] } -> std::convertible_to<uint8_t>;
  { M::kStateNames[0] } -> std::convertible_to<const char*>;
  { M::kEventNames[0] } -> std::convertible_to<const char*>;
  requires M::kStateCount >= 1 && M::kStateCount <= 255;
  requires M::kEventCount >= 1 && M::kEventCount <= 256;
  requires M::kActionCount <= 255;
  requires M::kGuardValues.size() >= 1 && M::kGuardValues.size() <= kMaxGuardKinds;
  requires M::kStateNames.size() == M::kStateCount;
  requires M::kEventNames.size() == M::kEventCount;
};

struct KeepState {};
struct NoAction {};
struct AllStates {};
inline constexpr KeepState kKeepState{};
inline constexpr NoAction kNoAction{};
inline constexpr AllStates kAllStates{};

// One outcome of a transition: a next state (or keep) and an action (or none).
template <class M>
struct Outcome {
  using State = typename M::State;
  using Action = typename M::Action;

  constexpr Outcome(State next, Action action) : Outcome(Byte(next), Byte(action), Byte(next) >= 0xFF) {}
  constexpr Outcome(State next, NoAction) : Outcome(Byte(next), kNoActionByte, Byte(next) >= 0xFF) {}
  constexpr Outcome(KeepState, Action action) : Outcome(kKeepStateByte, Byte(action), false) {}
  constexpr Outcome(KeepState, NoAction) : Outcome(kKeepStateByte, kNoActionByte, false) {}
  static constexpr Outcome FromWord(uint16_t w) { return Outcome(NextStateOf(w), ActionOf(w), false); }

  uint16_t word;
  // A State given as next state that the state byte cannot hold (0xFF means
  // "keep"): the table check reports it rather than let it alias another
  // meaning. An action number beyond a byte is simply no action, as is every
  // number past the machine's last action.
  bool badState;

 private:
  constexpr Outcome(unsigned next, unsigned action, bool bad)
      : word(static_cast<uint16_t>((next & 0xFF) << 8 | (action > 0xFF ? 0xFFu : action))), badState(bad) {}
  template <class E>
  static constexpr unsigned Byte(E e) { return static_cast<unsigned>(e); }
};

// A set of states (a row may cover several): from one state, a braced list,
// StateSet::Range(first, last) or kAllStates.
template <class M>
class StateSet {
 public:
  using State = typename M::State;

  constexpr StateSet() = default;
  constexpr StateSet(State s) { Add(static_cast<unsigned>(s)); }
  constexpr StateSet(std::initializer_list<State> states) {
    for (State s : states) Add(static_cast<unsigned>(s));
  }
  constexpr StateSet(AllStates) {
    for (unsigned s = 0; s < M::kStateCount; ++s) Add(s);
  }
  static constexpr StateSet Range(State first, State last) {
    StateSet set;
    for (unsigned s = static_cast<unsigned>(first); s <= static_cast<unsigned>(last); ++s) set.Add(s);
    return set;
  }
  static constexpr StateSet Of(unsigned state) {
    StateSet set;
    set.Add(state);
    return set;
  }

  constexpr bool Contains(unsigned s) const { return s < 256 && (bits_[s / 64] >> (s % 64)) & 1; }
  constexpr bool Empty() const { return !(bits_[0] | bits_[1] | bits_[2] | bits_[3]) && !overflow_; }
  // A state number beyond 255 was given; it cannot be stored.
  constexpr bool Overflow() const { return overflow_; }
  constexpr bool Intersects(const StateSet& o) const {
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i] & o.bits_[i]) return true;
    return false;
  }
  constexpr void Merge(const StateSet& o) {
    for (size_t i = 0; i < bits_.size(); ++i) bits_[i] |= o.bits_[i];
    overflow_ = overflow_ || o.overflow_;
  }
  constexpr StateSet operator|(const StateSet& o) const {
    StateSet r = *this;
    r.Merge(o);
    return r;
  }
  // Lowest member at or above `from`, 256 when none.
  constexpr unsigned NextFrom(unsigned from) const {
    for (unsigned w = from / 64; from < 256 && w < bits_.size(); ++w) {
      const uint64_t rest = w == from / 64 ? bits_[w] & (~uint64_t{0} << (from % 64)) : bits_[w];
      if (rest) return w * 64 + static_cast<unsigned>(std::countr_zero(rest));
    }
    return 256;
  }
  constexpr bool operator==(const StateSet&) const = default;

 private:
  constexpr void Add(unsigned s) {
    if (s < 256)
      bits_[s / 64] |= uint64_t{1} << (s % 64);
    else
      overflow_ = true;
  }
  std::array<uint64_t, 4> bits_{};
  bool overflow_ = false;
};

// One readable row: the states it covers, the event, the guard and the
// outcomes by guard value (fewer than the guard's values: the rest keep the
// state and run nothing).
template <class M>
struct TransitionRow {
  using Machine = M;
  using State = typename M::State;
  using Event = typename M::Event;
  using Guard = typename M::Guard;

  constexpr TransitionRow(StateSet<M> s, Event e, Outcome<M> outcome)
      : states(s), event(static_cast<uint32_t>(e)), guard(0), count(1), nextTooLarge(outcome.badState) {
    words[0] = outcome.word;
  }
  constexpr TransitionRow(StateSet<M> s, Event e, Guard g, std::initializer_list<Outcome<M>> outcomes)
      : states(s), event(static_cast<uint32_t>(e)), guard(static_cast<uint32_t>(g)),
        count(static_cast<uint32_t>(outcomes.size())) {
    size_t i = 0;
    for (const Outcome<M>& o : outcomes) {
      if (i < kMaxOutcomes) words[i++] = o.word;
      nextTooLarge = nextTooLarge || o.badState;
    }
  }
  // For tools and tests that produce rows from numbers.
  static constexpr TransitionRow FromNumbers(StateSet<M> s, uint32_t event, uint32_t guard,
                                             std::span<const uint16_t> outcomeWords) {
    TransitionRow row(s, static_cast<Event>(0), Outcome<M>::FromWord(kInertTransition));
    row.event = event;
    row.guard = guard;
    row.count = static_cast<uint32_t>(outcomeWords.size());
    for (size_t i = 0; i < outcomeWords.size() && i < kMaxOutcomes; ++i) row.words[i] = outcomeWords[i];
    return row;
  }

  constexpr bool operator==(const TransitionRow&) const = default;

  StateSet<M> states;
  uint32_t event;
  uint32_t guard;
  uint32_t count;  // outcomes listed
  bool nextTooLarge = false;
  std::array<uint16_t, kMaxOutcomes> words{};
};

// What is wrong with a readable table. `row` is the index of the offending
// readable row, `other` the earlier row it collides with.
struct TableFault {
  enum Kind : uint8_t {
    kNone,
    kEventOutOfRange,      // event code >= kEventCount
    kNoState,              // the row covers no state
    kStateOutOfRange,      // a covered state >= kStateCount
    kNextStateOutOfRange,  // an outcome leads to a state >= kStateCount
    kUnknownGuard,         // guard kind the machine does not have
    kOutcomeCount,         // no outcome, or more than the guard has values
    kDuplicateTransition,  // (state, event) given by two rows
    kTooManyRows,          // more than 254 events with transitions
    kTooLarge,             // transition words or packed cells beyond the encoding
  };
  static constexpr uint32_t kNoRow = 0xFFFFFFFF;
  Kind kind = kNone;
  uint32_t row = kNoRow;
  uint32_t other = kNoRow;
  uint32_t state = 0;
  uint32_t event = 0;
  constexpr explicit operator bool() const { return kind != kNone; }
};

const char* TableFaultName(TableFault::Kind kind);

// ---------------------------------------------------------------------------
// The packer. Constexpr steps over the readable rows, shared by compile-time
// packing (PackStateTable) and start-up building (BuildStateTable); callers
// give scratch and output storage, so both produce the same words.

namespace statetable_detail {

template <class M>
constexpr unsigned GuardRange(uint32_t guard) {
  return guard < M::kGuardValues.size() ? M::kGuardValues[guard] : 0;
}

template <class M>
constexpr unsigned BlockLength(const TransitionRow<M>& row) {
  return GuardRange<M>(row.guard);
}

// The outcome word that guard value i selects (unlisted values are inert).
template <class M>
constexpr uint16_t BlockWord(const TransitionRow<M>& row, unsigned i) {
  return i < row.count && i < kMaxOutcomes ? row.words[i] : kInertTransition;
}

template <class M>
constexpr bool SameBlock(const TransitionRow<M>& a, const TransitionRow<M>& b) {
  if (BlockLength(a) != BlockLength(b)) return false;
  for (unsigned i = 0; i < BlockLength(a); ++i)
    if (BlockWord(a, i) != BlockWord(b, i)) return false;
  return true;
}

template <class M>
constexpr TableFault CheckRow(const TransitionRow<M>& row, uint32_t index) {
  TableFault f;
  f.row = index;
  f.event = row.event;
  if (row.event >= M::kEventCount) return f.kind = TableFault::kEventOutOfRange, f;
  if (row.states.Empty()) return f.kind = TableFault::kNoState, f;
  const unsigned beyond = row.states.NextFrom(M::kStateCount);
  if (beyond < 256 || row.states.Overflow()) return f.state = beyond, f.kind = TableFault::kStateOutOfRange, f;
  const unsigned range = GuardRange<M>(row.guard);
  if (range == 0 || range > kMaxOutcomes) return f.kind = TableFault::kUnknownGuard, f;
  if (row.count == 0 || row.count > range) return f.kind = TableFault::kOutcomeCount, f;
  if (row.nextTooLarge) return f.kind = TableFault::kNextStateOutOfRange, f;
  for (unsigned i = 0; i < row.count; ++i) {
    unsigned next = NextStateOf(row.words[i]);
    if (next != kKeepStateByte && next >= M::kStateCount) return f.kind = TableFault::kNextStateOutOfRange, f;
  }
  return TableFault{};
}

// Sizes and placement decided before any output is written.
struct Plan {
  TableFault fault;
  uint32_t rowCount = 0;
  uint32_t transitionWords = 0;
  uint32_t cellWords = 0;
};

// A cheap fingerprint of a row's outcome block, so that finding identical
// blocks does not compare every pair of rows (compile-time packing has a
// step budget).
template <class M>
constexpr uint64_t BlockKey(const TransitionRow<M>& row) {
  uint64_t key = BlockLength(row);
  for (unsigned i = 0; i < BlockLength(row); ++i) key = (key ^ BlockWord(row, i)) * 0x100000001B3ull;
  return key;
}

// Checks the rows and numbers the rows of the event byte table (ascending
// event code). Planning runs in two steps so that each compile-time step
// stays within the compilers' evaluation budgets.
template <class M>
constexpr Plan CheckRows(std::span<const TransitionRow<M>> rows, std::span<uint8_t> eventRows) {
  Plan plan;
  if (rows.size() > 0xFFFF) return plan.fault.kind = TableFault::kTooLarge, plan;
  std::array<StateSet<M>, M::kEventCount> covered{};
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const TransitionRow<M>& row = rows[i];
    if (TableFault f = CheckRow(row, i)) return plan.fault = f, plan;
    if (covered[row.event].Intersects(row.states)) {
      TableFault f;
      f.kind = TableFault::kDuplicateTransition;
      f.row = i;
      f.event = row.event;
      for (uint32_t j = 0; j < i; ++j) {
        if (rows[j].event == row.event && rows[j].states.Intersects(row.states)) {
          f.other = j;
          for (unsigned s = 0; s < M::kStateCount; ++s)
            if (rows[j].states.Contains(s) && row.states.Contains(s)) { f.state = s; break; }
          break;
        }
      }
      return plan.fault = f, plan;
    }
    covered[row.event].Merge(row.states);
  }
  for (uint32_t e = 0; e < M::kEventCount; ++e) {
    const bool used = !covered[e].Empty();
    if (used && plan.rowCount >= kNoEventRow) return plan.fault.kind = TableFault::kTooManyRows, plan;
    eventRows[e] = used ? static_cast<uint8_t>(plan.rowCount++) : kNoEventRow;
  }
  return plan;
}

// Slots of the open-addressing table that finds identical blocks: a power
// of two at least twice the number of rows.
constexpr size_t BlockSlots(size_t rows) { return std::bit_ceil(2 * rows + 2); }

// Places every row's outcome block in row order, sharing identical blocks
// (found through their fingerprints in `slots`, BlockSlots(rows) entries,
// zero-initialised); `base` receives each row's first transition word.
template <class M>
constexpr void PlaceBlocks(std::span<const TransitionRow<M>> rows, std::span<uint32_t> slots,
                           std::span<uint16_t> base, Plan& plan) {
  const size_t mask = slots.size() - 1;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    uint32_t at = plan.transitionWords;
    size_t pos = static_cast<size_t>(BlockKey(rows[i])) & mask;
    for (; slots[pos] != 0; pos = (pos + 1) & mask) {
      const uint32_t j = slots[pos] - 1;
      if (SameBlock(rows[j], rows[i])) { at = base[j]; break; }
    }
    if (at > kMaxTransitionBase || (rows[i].guard == 15 && at == kMaxTransitionBase)) {
      plan.fault.kind = TableFault::kTooLarge;
      plan.fault.row = i;
      return;
    }
    base[i] = static_cast<uint16_t>(at);
    if (at == plan.transitionWords) {
      slots[pos] = i + 1;
      plan.transitionWords += BlockLength(rows[i]);
    }
  }
}

// Both steps, for tables built at run time.
template <class M>
Plan PlanTable(std::span<const TransitionRow<M>> rows, std::span<uint16_t> base, std::span<uint8_t> eventRows) {
  Plan plan = CheckRows<M>(rows, eventRows);
  if (plan.fault) return plan;
  std::vector<uint32_t> slots(BlockSlots(rows.size()));
  PlaceBlocks<M>(rows, slots, base, plan);
  return plan;
}

template <class M>
constexpr void WriteTransitions(std::span<const TransitionRow<M>> rows, std::span<const uint16_t> base,
                                std::span<uint16_t> out) {
  for (uint32_t i = 0; i < rows.size(); ++i)
    for (unsigned v = 0; v < BlockLength(rows[i]); ++v)
      if (base[i] + v < out.size()) out[base[i] + v] = BlockWord(rows[i], v);
}

// Fills the flat cell array (rowCount x kStateCount).
template <class M>
constexpr void FillCells(std::span<const TransitionRow<M>> rows, std::span<const uint16_t> base,
                         std::span<const uint8_t> eventRows, std::span<uint16_t> cells) {
  for (uint16_t& c : cells) c = kIgnoredCell;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const uint32_t first = eventRows[rows[i].event] * M::kStateCount;
    const uint16_t value = static_cast<uint16_t>(rows[i].guard << 12 | base[i]);
    for (unsigned s = rows[i].states.NextFrom(0); s < M::kStateCount; s = rows[i].states.NextFrom(s + 1))
      cells[first + s] = value;
  }
}

// Run-length packs flat cells. Writes only what fits into `out` and
// `rowStarts`; returns the number of words the packed form needs.
constexpr uint32_t PackRuns(std::span<const uint16_t> flat, uint32_t stateCount, std::span<uint16_t> out,
                            std::span<RunCursor> rowStarts) {
  uint32_t pos = 0;
  auto emit = [&](uint16_t w) {
    if (pos < out.size()) out[pos] = w;
    ++pos;
  };
  auto mark = [&](uint32_t cell, uint32_t header, uint32_t offset) {
    const uint32_t row = cell / stateCount;
    if (cell % stateCount == 0 && row < rowStarts.size())
      rowStarts[row] = RunCursor{static_cast<uint16_t>(header), static_cast<uint16_t>(offset)};
  };
  const uint32_t total = static_cast<uint32_t>(flat.size());
  uint32_t i = 0;
  while (i < total) {
    const uint32_t header = pos;
    uint32_t n = 0;
    if (flat[i] == kIgnoredCell) {
      while (i + n < total && n < 0x7FFF && flat[i + n] == kIgnoredCell) mark(i + n, header, n), ++n;
      emit(static_cast<uint16_t>(0x8000 | n));
    } else {
      // A single ignored cell between values costs one word inline and two
      // as a run of its own, so it stays in the literal run.
      auto inLiteral = [&](uint32_t k) {
        return flat[k] != kIgnoredCell || (k + 1 < total && flat[k + 1] != kIgnoredCell);
      };
      while (i + n < total && n < 0x7FFF && inLiteral(i + n)) mark(i + n, header, n), ++n;
      emit(static_cast<uint16_t>(n));
      for (uint32_t k = 0; k < n; ++k) emit(flat[i + k]);
    }
    i += n;
  }
  return pos;
}

}  // namespace statetable_detail

// Checks a readable table without building it: duplicate (state, event)
// rows, states, events, guards and outcomes outside the machine.
template <StateMachineDescription M>
TableFault FindTableFault(std::span<const TransitionRow<M>> rows) {
  std::vector<uint16_t> base(rows.size());
  std::array<uint8_t, M::kEventCount> eventRows{};
  return statetable_detail::PlanTable<M>(rows, base, eventRows).fault;
}

// Compile-time packed table. Sizes are template arguments so that the whole
// table lives in read-only data.
template <size_t Events, size_t Rows, size_t CellWords, size_t Words, size_t Guards, size_t FlatWords>
struct PackedStateTable {
  std::array<uint8_t, Events> eventRows{};
  std::array<RunCursor, Rows> rowStarts{};
  std::array<uint16_t, CellWords> cells{};
  std::array<uint16_t, Words> transitions{};
  std::array<uint8_t, Guards> guardValues{};
  std::array<uint16_t, FlatWords> flatCells{};
  uint16_t stateCount = 0;

  constexpr StateTableView View() const {
    return StateTableView{eventRows,  rowStarts,  cells, transitions, guardValues, stateCount,
                          static_cast<uint16_t>(Rows), flatCells};
  }
};

namespace statetable_detail {

template <const auto& Rows>
using RowMachine = typename std::remove_cvref_t<decltype(Rows)>::value_type::Machine;

template <const auto& Rows>
struct CompilePlan {
  using M = RowMachine<Rows>;
  using RowSpan = std::span<const TransitionRow<M>>;
  static constexpr size_t kRowsGiven = std::size(Rows);
  static_assert(kRowsGiven <= 0xFFFF, "state table: too many readable rows");

  struct Checked {
    Plan plan;
    std::array<uint8_t, M::kEventCount> eventRows{};
  };
  static constexpr Checked Check() {
    Checked c;
    c.plan = CheckRows<M>(RowSpan(Rows), c.eventRows);
    return c;
  }
  static constexpr Checked kChecked = Check();

  struct Result {
    Plan plan;
    std::array<uint16_t, kRowsGiven> base{};
    std::array<uint8_t, M::kEventCount> eventRows{};
  };
  static constexpr Result Make() {
    Result r{kChecked.plan, {}, kChecked.eventRows};
    std::array<uint32_t, BlockSlots(kRowsGiven)> slots{};
    if (!r.plan.fault) PlaceBlocks<M>(RowSpan(Rows), slots, r.base, r.plan);
    return r;
  }
  static constexpr Result kResult = Make();
  static constexpr uint32_t kFlatCells = kResult.plan.fault ? 0 : kResult.plan.rowCount * M::kStateCount;

  static constexpr std::array<uint16_t, kFlatCells> Flat() {
    std::array<uint16_t, kFlatCells> flat{};
    if (!kResult.plan.fault) FillCells<M>(std::span<const TransitionRow<M>>(Rows), kResult.base, kResult.eventRows, flat);
    return flat;
  }
  static constexpr std::array<uint16_t, kFlatCells> kFlat = Flat();
  static constexpr uint32_t kCellWords = PackRuns(kFlat, M::kStateCount, {}, {});
};

}  // namespace statetable_detail

// Packs a readable table at compile time:
//   inline constexpr auto kLinkRows = std::to_array<TransitionRow<LinkMachine>>({...});
//   inline constexpr auto kLinkTable = PackStateTable<kLinkRows>();
// A faulty table does not compile; the failing assertion names the fault and
// the readable row (use FindTableFault for the details).
template <const auto& Rows>
consteval auto PackStateTable() {
  using M = statetable_detail::RowMachine<Rows>;
  static_assert(StateMachineDescription<M>);
  using Plan = statetable_detail::CompilePlan<Rows>;
  constexpr TableFault fault = Plan::kResult.plan.fault;
  static_assert(fault.kind != TableFault::kDuplicateTransition, "state table: two rows give the same (state, event)");
  static_assert(fault.kind != TableFault::kEventOutOfRange, "state table: event code outside the machine");
  static_assert(fault.kind != TableFault::kNoState, "state table: a row covers no state");
  static_assert(fault.kind != TableFault::kStateOutOfRange, "state table: state outside the machine");
  static_assert(fault.kind != TableFault::kNextStateOutOfRange, "state table: next state outside the machine");
  static_assert(fault.kind != TableFault::kUnknownGuard, "state table: guard kind the machine does not have");
  static_assert(fault.kind != TableFault::kOutcomeCount,
                "state table: no outcome, or more outcomes than the guard has values");
  static_assert(fault.kind != TableFault::kTooManyRows && fault.kind != TableFault::kTooLarge,
                "state table: too many rows or too large to pack");
  // The compiler shows the index of the faulty readable row on the left.
  static_assert(fault.row == TableFault::kNoRow, "state table: faulty readable row (index on the left)");
  static_assert(Plan::kCellWords <= 0xFFFF, "state table: packed cells too large");
  if constexpr (fault || Plan::kCellWords > 0xFFFF) {
    return PackedStateTable<M::kEventCount, 0, 0, 0, M::kGuardValues.size(), 0>{};
  } else {
    PackedStateTable<M::kEventCount, Plan::kResult.plan.rowCount, Plan::kCellWords,
                     Plan::kResult.plan.transitionWords, M::kGuardValues.size(), Plan::kFlatCells>
        table;
    table.eventRows = Plan::kResult.eventRows;
    statetable_detail::WriteTransitions<M>(std::span<const TransitionRow<M>>(Rows), Plan::kResult.base,
                                           table.transitions);
    statetable_detail::PackRuns(Plan::kFlat, M::kStateCount, table.cells, table.rowStarts);
    table.flatCells = Plan::kFlat;
    for (size_t g = 0; g < M::kGuardValues.size(); ++g) table.guardValues[g] = M::kGuardValues[g];
    table.stateCount = M::kStateCount;
    return table;
  }
}

// A table built at start-up (or by a test) from rows known only then.
struct BuiltStateTable {
  TableFault fault;
  std::vector<uint8_t> eventRows;
  std::vector<RunCursor> rowStarts;
  std::vector<uint16_t> cells;
  std::vector<uint16_t> transitions;
  std::vector<uint8_t> guardValues;
  std::vector<uint16_t> flatCells;
  uint16_t stateCount = 0;

  // Empty (every event ignored) when the table has a fault.
  StateTableView View() const {
    return StateTableView{eventRows,  rowStarts,  cells, transitions, guardValues, stateCount,
                          static_cast<uint16_t>(rowStarts.size()), flatCells};
  }
};

template <StateMachineDescription M>
BuiltStateTable BuildStateTable(std::span<const TransitionRow<M>> rows) {
  using namespace statetable_detail;
  BuiltStateTable t;
  if (rows.size() > 0xFFFF) {
    t.fault.kind = TableFault::kTooLarge;
    return t;
  }
  std::vector<uint16_t> base(rows.size());
  std::vector<uint8_t> eventRows(M::kEventCount);
  const Plan plan = PlanTable<M>(rows, base, eventRows);
  if (plan.fault) {
    t.fault = plan.fault;
    return t;
  }
  std::vector<uint16_t> flat(plan.rowCount * M::kStateCount);
  FillCells<M>(rows, base, eventRows, flat);
  const uint32_t cellWords = PackRuns(flat, M::kStateCount, {}, {});
  if (cellWords > 0xFFFF) {
    t.fault.kind = TableFault::kTooLarge;
    return t;
  }
  t.eventRows = std::move(eventRows);
  t.rowStarts.resize(plan.rowCount);
  t.cells.resize(cellWords);
  PackRuns(flat, M::kStateCount, t.cells, t.rowStarts);
  t.transitions.resize(plan.transitionWords);
  WriteTransitions<M>(rows, base, t.transitions);
  t.guardValues.assign(M::kGuardValues.begin(), M::kGuardValues.end());
  t.flatCells = std::move(flat);
  t.stateCount = M::kStateCount;
  return t;
}

// ---------------------------------------------------------------------------
// Round trip helpers for tests and tools: both give one row per non-ignored
// (event, state) cell with every guard value's outcome, sorted by event and
// state, so a readable table and its packed form can be compared.

template <StateMachineDescription M>
std::vector<TransitionRow<M>> ExpandRows(std::span<const TransitionRow<M>> rows) {
  using namespace statetable_detail;
  std::vector<TransitionRow<M>> out;
  for (const TransitionRow<M>& row : rows) {
    std::array<uint16_t, kMaxOutcomes> words{};
    const unsigned n = std::min<unsigned>(BlockLength(row), kMaxOutcomes);
    for (unsigned v = 0; v < n; ++v) words[v] = BlockWord(row, v);
    for (unsigned s = row.states.NextFrom(0); s < M::kStateCount; s = row.states.NextFrom(s + 1))
      out.push_back(TransitionRow<M>::FromNumbers(StateSet<M>::Of(s), row.event, row.guard,
                                                  std::span<const uint16_t>(words.data(), n)));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.event != b.event ? a.event < b.event : a.states.NextFrom(0) < b.states.NextFrom(0);
  });
  return out;
}

template <StateMachineDescription M>
std::vector<TransitionRow<M>> UnpackStateTable(const StateTableView& table) {
  std::vector<TransitionRow<M>> out;
  for (uint32_t event = 0; event < table.eventRows.size(); ++event) {
    for (uint32_t state = 0; state < table.stateCount; ++state) {
      const uint16_t cell = table.CellFor(event, state);
      if (cell == kIgnoredCell) continue;
      const unsigned guard = CellGuard(cell);
      const unsigned n = guard < table.guardValues.size() ? table.guardValues[guard] : 0;
      std::array<uint16_t, kMaxOutcomes> words{};
      unsigned count = 0;
      for (; count < n && count < kMaxOutcomes; ++count) {
        const int32_t w = table.Transition(cell, count);
        if (w < 0) break;
        words[count] = static_cast<uint16_t>(w);
      }
      out.push_back(TransitionRow<M>::FromNumbers(StateSet<M>::Of(state), event, guard,
                                                  std::span<const uint16_t>(words.data(), count)));
    }
  }
  return out;
}

template <StateMachineDescription M>
const char* StateNameOf(uint32_t state) {
  const char* name = state < M::kStateCount ? M::kStateNames[state] : nullptr;
  return name ? name : "?";
}

template <StateMachineDescription M>
const char* EventNameOf(uint32_t event) {
  const char* name = event < M::kEventCount ? M::kEventNames[event] : nullptr;
  return name ? name : "?";
}

// A readable account of a table fault for failure texts.
template <StateMachineDescription M>
std::string DescribeTableFault(const TableFault& f) {
  std::string text = TableFaultName(f.kind);
  if (f.row != TableFault::kNoRow) text += " in row " + std::to_string(f.row);
  if (f.other != TableFault::kNoRow) text += " (earlier row " + std::to_string(f.other) + ")";
  if (f.kind == TableFault::kDuplicateTransition || f.kind == TableFault::kStateOutOfRange)
    text += std::string(": state ") + StateNameOf<M>(f.state);
  if (f.kind != TableFault::kNone && f.row != TableFault::kNoRow)
    text += std::string(", event ") + EventNameOf<M>(f.event);
  return text;
}

// ---------------------------------------------------------------------------
// The engine.
//
// Traits bind a machine description to the object that runs it:
//   using Machine = <description>;  using Object = <class>;
//   using Input = <what an event carries, e.g. const LinkEvent&>;
//   static constexpr const auto& kTable = <PackStateTable result>;  (or a
//       `static StateTableView Table()` for tables built at start-up)
//   static uint8_t& StateOf(Object&);
//   static unsigned GuardValue(Object&, Machine::Guard, Input);
//   static constexpr std::array<int (Object::*)(Input), N> kActions;  N <= kActionCount
// and optionally
//   static void OnTransition(Object&, const TransitionRecord&);  the trace hook

struct TransitionRecord {
  uint32_t event;
  uint8_t from;        // state before the event
  uint8_t to;          // state after it (== from when kept or ignored)
  uint8_t action;      // kNoActionByte when none ran
  uint8_t guardValue;
  bool handled;        // false: the table ignores the event in this state
};

template <class T>
concept StateMachineTraits = requires(typename T::Object& object, typename T::Input input) {
  requires StateMachineDescription<typename T::Machine>;
  { T::StateOf(object) } -> std::same_as<uint8_t&>;
  { T::GuardValue(object, typename T::Machine::Guard{}, input) } -> std::convertible_to<unsigned>;
  { (object.*T::kActions[0])(input) } -> std::same_as<int>;
  requires T::kActions.size() <= T::Machine::kActionCount;
};

// The binding every protocol machine of the driver shares: the object keeps
// its state in `state_`, answers guards with `GuardValue(guard, input)` and
// runs action n as `Act<n>(input)`. Those members stay private; the machine's
// traits, the one class the object befriends, hands them over as member
// pointers and inherits the rest:
//
//   struct LinkTraits : BoundMachine<LinkTraits, LinkMachine, Link, const LinkEvent&, kLinkTable> {
//     static constexpr auto kState = &Link::state_;
//     static constexpr auto kGuard = &Link::GuardValue;
//     template <unsigned N>
//     static constexpr auto Action() { return &Link::template Act<N>; }
//   };
template <class Self, class M, class O, class In, const auto& Table>
struct BoundMachine {
  using Machine = M;
  using Object = O;
  using Input = In;
  static constexpr const auto& kTable = Table;
  static uint8_t& StateOf(O& object) { return object.*Self::kState; }
  static unsigned GuardValue(O& object, typename M::Guard guard, In input) {
    return (object.*Self::kGuard)(guard, input);
  }
  using ActionTable = std::array<int (O::*)(In), M::kActionCount>;
  template <size_t... N>
  static constexpr ActionTable MakeActions(std::index_sequence<N...>) {
    return {Self::template Action<static_cast<unsigned>(N)>()...};
  }
  static constexpr ActionTable kActions = MakeActions(std::make_index_sequence<M::kActionCount>{});
};

// The steps of action N of a step table known when compiled (`kSteps[N]`,
// an array of steps), up to the first one `isEnd` names, each passed to
// `run` as the constant it is: with `run` in line, only that step's case of
// a step switch is left, and no walk over the list runs. The result is the
// last step result other than 0.
template <const auto& kSteps, unsigned N, class IsEnd, class Run>
[[gnu::always_inline]] inline int RunConstantSteps(IsEnd isEnd, Run run) {
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kSteps[N])>>;
  return [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    int result = 0;
    const auto take = [&result](int value) __attribute__((always_inline)) {
      if (value != 0) result = value;
      return true;
    };
    (void)((!isEnd(kSteps[N][I]) && take(run(kSteps[N][I]))) && ...);
    return result;
  }(std::make_index_sequence<kCount>{});
}

template <StateMachineTraits T>
class StateMachine {
 public:
  using Machine = typename T::Machine;
  using Object = typename T::Object;
  using Input = typename T::Input;

  // Runs one event: returns what the action returns, 0 when the event is
  // ignored or no action runs.
  static int Handle(Object& object, uint32_t event, Input input) {
    const StateTableView& table = Table();
    uint8_t& state = T::StateOf(object);
    TransitionRecord record{event, state, state, kNoActionByte, 0, false};
    const uint16_t cell = table.CellFor(event, state);
    int32_t word = -1;
    if (cell != kIgnoredCell) {
      const unsigned guard = CellGuard(cell);
      const unsigned value =
          guard == 0 ? 0u : static_cast<unsigned>(T::GuardValue(object, static_cast<typename Machine::Guard>(guard), input));
      record.guardValue = static_cast<uint8_t>(std::min(value, 0xFFu));
      word = table.Transition(cell, value);
    }
    if (word < 0) {
      Trace(object, record);
      return 0;
    }
    record.handled = true;
    const unsigned next = NextStateOf(static_cast<uint16_t>(word));
    if (next != kKeepStateByte) state = static_cast<uint8_t>(next);
    record.to = state;
    const unsigned action = ActionOf(static_cast<uint16_t>(word));
    const bool runs = action < T::kActions.size() && T::kActions[action] != nullptr;
    record.action = runs ? static_cast<uint8_t>(action) : kNoActionByte;
    Trace(object, record);
    return runs ? (object.*T::kActions[action])(input) : 0;
  }

  static int Handle(Object& object, typename Machine::Event event, Input input) {
    return Handle(object, static_cast<uint32_t>(event), input);
  }

  static const char* StateName(uint32_t state) { return StateNameOf<Machine>(state); }
  static const char* EventName(uint32_t event) { return EventNameOf<Machine>(event); }

 private:
  static const StateTableView& Table() {
    if constexpr (requires { T::Table(); }) {
      static const StateTableView view = T::Table();
      return view;
    } else {
      static constexpr StateTableView view = T::kTable.View();
      return view;
    }
  }
  static void Trace(Object& object, const TransitionRecord& record) {
    if constexpr (requires { T::OnTransition(object, record); }) T::OnTransition(object, record);
  }
};

}  // namespace morvane
