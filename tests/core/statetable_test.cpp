// ctest-labels: runtime mainroad
#include "morvane/core/statetable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

// ---------------------------------------------------------------------------
// StateTableLookup over hand-made packed tables

struct LookupCase {
  const char* what;
  std::vector<uint16_t> table;
  // Cell number counted over the unpacked sequence of runs, not a position in the table vector, so
  // it can be larger than the table is long and still hit a value.
  uint32_t index;
  uint16_t expected;
};

// Bit 15 of a header marks an empty run and the low 15 bits give its length; a literal run is
// followed by its values. In the sample, 0x8003 covers cells 0 to 2 without storing anything, then
// header 2 introduces cells 3 and 4, holding 5 and 7. Cells no run covers read as 0xFFFF, the same
// as empty ones.
TEST(StateTableLookupTest, ReadsRunsAndStaysInsideTheTable) {
  const std::vector<uint16_t> sample = {0x8003, 2, 5, 7};
  const LookupCase cases[] = {
      {"empty run, first cell", sample, 0, 0xFFFF},
      {"empty run, last cell", sample, 2, 0xFFFF},
      {"literal run, first value", sample, 3, 5},
      {"literal run, second value", sample, 4, 7},
      {"past the end", sample, 5, 0xFFFF},
      {"far past the end", sample, 0xFFFFFFFF, 0xFFFF},
      {"zero literal header skipped", {0x0000, 0x0001, 9}, 0, 9},
      {"zero empty header skipped", {0x8000, 0x0002, 9, 8}, 1, 8},
      {"zero headers only", {0x0000, 0x8000}, 0, 0xFFFF},
      {"run cut short by the end", {0x0003, 1}, 1, 0xFFFF},
      {"run cut short, its first value", {0x0003, 1}, 0, 1},
      {"empty table", {}, 0, 0xFFFF},
      {"huge empty run", {0xFFFF, 0x0001, 4}, 0x7FFF, 4},
  };
  // The size passed here is what stops the walk. For {0x0003, 1} the header promises three values
  // but one word follows, so cell 0 reads 1 and cell 1 must give 0xFFFF rather than touch memory
  // behind the vector.
  for (const LookupCase& c : cases) {
    EXPECT_EQ(StateTableLookup(c.table.data(), c.table.size(), c.index), c.expected) << c.what;
  }
  // A size of 4 comes with a null pointer here, so the lookup has to test the pointer itself and
  // cannot rely on the size being zero.
  EXPECT_EQ(StateTableLookup(nullptr, 4, 0), 0xFFFF);
}

// ---------------------------------------------------------------------------
// A toy data link: four states, guarded rows, an action past the last one.

struct ToyMachine {
  // The numeric values matter: Idle is 0 and Releasing is 3. They index kStateNames and form the
  // high byte of a transition word, so a reordering also changes the numbers the tests below write
  // out.
  enum class State : uint8_t { Idle, AwaitEst, Up, Releasing };
  // Codes 2 and 5 have no transitions at all.
  enum class Event : uint8_t { ConnectReq = 0, DataReq = 1, Ack = 3, Timer = 4, DisconnectReq = 6, Remove = 7 };
  // Each enumerator is an index into kGuardValues: None has one value, Role two and Retries three.
  // A guard number of 3 has no entry there, which the fault cases use as the unknown guard.
  enum class Guard : uint8_t { None, Role, Retries };
  // NotImplemented lies beyond kActionCount on purpose: a row may name it, the event then counts
  // as handled, but no member function runs.
  enum class Action : uint8_t { SendSabme, Deliver, Retry, Release, NotImplemented = 9 };
  static constexpr unsigned kStateCount = 4;
  static constexpr unsigned kEventCount = 8;
  static constexpr unsigned kActionCount = 4;
  static constexpr std::array<uint8_t, 3> kGuardValues = {1, 2, 3};
  static constexpr std::array<const char*, 4> kStateNames = {"Idle", "AwaitEst", "Up", "Releasing"};
  // Indexed by event code, so the two unused codes need a null placeholder to keep the later names
  // in position. Looking up the name of code 2 yields "?".
  static constexpr std::array<const char*, 8> kEventNames = {
      "ConnectReq", "DataReq", nullptr, "Ack", "Timer", nullptr, "DisconnectReq", "Remove"};
};

using S = ToyMachine::State;
using E = ToyMachine::Event;
using G = ToyMachine::Guard;
using A = ToyMachine::Action;
using ToyRow = TransitionRow<ToyMachine>;

// The outcomes in a row are picked by the guard's value. ConnectReq in Idle with role 0 goes to
// AwaitEst and runs SendSabme; with role 1 it goes straight to Up and runs nothing. The rows are
// constexpr because they serve as a template argument for the packing below, and the same array
// also feeds the run-time builder.
inline constexpr auto kToyRows = std::to_array<ToyRow>({
    {S::Idle, E::ConnectReq, G::Role, {{S::AwaitEst, A::SendSabme}, {S::Up, kNoAction}}},
    {S::AwaitEst, E::Ack, {S::Up, A::Deliver}},
    {S::Up, E::DataReq, {kKeepState, A::Deliver}},
    // Two retries stay, the third gives up; a fourth value is outside the guard.
    {{S::AwaitEst, S::Up}, E::Timer, G::Retries, {{kKeepState, A::Retry}, {kKeepState, A::Retry}, {S::Releasing, A::Release}}},
    {StateSet<ToyMachine>::Range(S::AwaitEst, S::Releasing), E::DisconnectReq, {S::Idle, A::Release}},
    {kAllStates, E::Remove, {kKeepState, A::NotImplemented}},
    // Only the first of the role's two values is listed.
    {S::Releasing, E::ConnectReq, G::Role, {{S::AwaitEst, A::SendSabme}}},
});

inline constexpr auto kToyTable = PackStateTable<kToyRows>();

// Both sides are brought to the same flat list of cells, one from the readable rows and one from
// the packed words, so a mismatch can be reported by cell. The size check is an ASSERT because the
// loop indexes both lists by the same counter.
TEST(StateTablePackTest, ToyTableRoundTripsThroughThePackedForm) {
  const auto expanded = ExpandRows<ToyMachine>(kToyRows);
  const auto unpacked = UnpackStateTable<ToyMachine>(kToyTable.View());
  ASSERT_EQ(unpacked.size(), expanded.size());
  for (size_t i = 0; i < expanded.size(); ++i) EXPECT_EQ(unpacked[i], expanded[i]) << "cell " << i;

  // Built at start-up the table is the same, word for word.
  const BuiltStateTable built = BuildStateTable<ToyMachine>(kToyRows);
  ASSERT_FALSE(built.fault);
  EXPECT_TRUE(std::ranges::equal(built.eventRows, kToyTable.eventRows));
  EXPECT_TRUE(std::ranges::equal(built.cells, kToyTable.cells));
  EXPECT_TRUE(std::ranges::equal(built.transitions, kToyTable.transitions));
  EXPECT_TRUE(std::ranges::equal(built.rowStarts, kToyTable.rowStarts));
}

// Events that have transitions get consecutive row numbers in code order. Codes 0, 1, 3, 4, 6 and
// 7 become rows 0 to 5, which is why event 7 is expected in row 5, while unused codes and codes
// past the machine get kNoEventRow.
TEST(StateTablePackTest, ToyTableHasTheDocumentedEncoding) {
  const StateTableView view = kToyTable.View();
  EXPECT_EQ(view.RowOf(2), kNoEventRow);
  EXPECT_EQ(view.RowOf(5), kNoEventRow);
  EXPECT_EQ(view.RowOf(200), kNoEventRow);
  EXPECT_EQ(view.RowOf(0), 0);
  EXPECT_EQ(view.RowOf(7), 5);

  const uint16_t connect = view.CellFor(0, 0);
  EXPECT_EQ(CellGuard(connect), 1u);
  // A transition word holds the next state in its high byte and the action in its low byte, where
  // 0xFF means no action. State 1 with action 0 is therefore 0x0100.
  EXPECT_EQ(view.Transition(connect, 0), 0x0100 | 0);  // AwaitEst, SendSabme
  EXPECT_EQ(view.Transition(connect, 1), 0x02FF);      // Up, no action
  // Role has the values 0 and 1, so 2 selects no outcome. The -1 is distinct from all 16-bit
  // words, unlike the inert word expected below for a value that is in range but unlisted.
  EXPECT_EQ(view.Transition(connect, 2), -1);          // outside the role guard

  // The unlisted second role value of the last row keeps the state, runs nothing.
  EXPECT_EQ(view.Transition(view.CellFor(0, 3), 1), kInertTransition);
  EXPECT_EQ(view.CellFor(1, 0), kIgnoredCell);  // DataReq in Idle
  EXPECT_EQ(view.CellFor(0, 4), kIgnoredCell);  // a state outside the machine

  // Rows covering several states share one block of transition words.
  EXPECT_EQ(CellBase(view.CellFor(4, 1)), CellBase(view.CellFor(4, 2)));
}

// ---------------------------------------------------------------------------
// Table checks

struct FaultCase {
  const char* what;
  std::vector<ToyRow> rows;
  TableFault::Kind kind;
  // Index of the row the fault is reported against, or TableFault::kNoRow where the table is
  // expected to pass.
  uint32_t row;
};

TEST(StateTablePackTest, ReportsFaultyReadableTables) {
  // Placed in front in some cases so that the faulty row is number 1; a check that just reported
  // the first row would fail there.
  const ToyRow ok = {S::Idle, E::Ack, {S::Up, A::Deliver}};
  const FaultCase cases[] = {
      {"duplicate in a set", {ok, {{S::Up, S::Idle}, E::Ack, {S::Idle, kNoAction}}}, TableFault::kDuplicateTransition, 1},
      {"same state, other event is fine", {ok, {S::Idle, E::Timer, {S::Idle, kNoAction}}}, TableFault::kNone, TableFault::kNoRow},
      {"event outside", {ok, {S::Idle, static_cast<E>(8), {S::Up, kNoAction}}}, TableFault::kEventOutOfRange, 1},
      {"state outside", {{static_cast<S>(4), E::Ack, {S::Up, kNoAction}}}, TableFault::kStateOutOfRange, 0},
      {"state 255", {{static_cast<S>(255), E::Ack, {S::Up, kNoAction}}}, TableFault::kStateOutOfRange, 0},
      {"no state", {{StateSet<ToyMachine>{}, E::Ack, {S::Up, kNoAction}}}, TableFault::kNoState, 0},
      {"next state outside", {{S::Idle, E::Ack, {static_cast<S>(4), kNoAction}}}, TableFault::kNextStateOutOfRange, 0},
      {"next state 0xFF is not keep", {{S::Idle, E::Ack, {static_cast<S>(0xFF), kNoAction}}},
       TableFault::kNextStateOutOfRange, 0},
      {"unknown guard", {{S::Idle, E::Ack, static_cast<G>(3), {{S::Up, kNoAction}}}}, TableFault::kUnknownGuard, 0},
      {"more outcomes than values",
       {{S::Idle, E::Ack, G::Role, {{S::Up, kNoAction}, {S::Up, kNoAction}, {S::Up, kNoAction}}}},
       TableFault::kOutcomeCount, 0},
      {"no outcome", {{S::Idle, E::Ack, G::Role, {}}}, TableFault::kOutcomeCount, 0},
  };
  // The finder and the builder must agree on the kind of fault, since callers of the builder see a
  // bad table through its fault member alone. Row numbers are compared for the finder.
  for (const FaultCase& c : cases) {
    const TableFault fault = FindTableFault<ToyMachine>(c.rows);
    EXPECT_EQ(fault.kind, c.kind) << c.what << ": " << DescribeTableFault<ToyMachine>(fault);
    EXPECT_EQ(fault.row, c.row) << c.what;
    EXPECT_EQ(BuildStateTable<ToyMachine>(c.rows).fault.kind, c.kind) << c.what;
  }
}

TEST(StateTablePackTest, DuplicateFaultNamesBothRowsAndTheCell) {
  // Row 0 handles another event, so it must not be named as the earlier row. Row 1 covers states 1
  // to 3 on Ack and row 2 covers 0 and 2 on Ack, so they collide in state 2, Up.
  const std::vector<ToyRow> rows = {
      {S::Idle, E::Timer, {S::Up, kNoAction}},
      {StateSet<ToyMachine>::Range(S::AwaitEst, S::Releasing), E::Ack, {S::Up, kNoAction}},
      {{S::Idle, S::Up}, E::Ack, {S::Idle, kNoAction}},
  };
  const TableFault fault = FindTableFault<ToyMachine>(rows);
  EXPECT_EQ(fault.kind, TableFault::kDuplicateTransition);
  EXPECT_EQ(fault.row, 2u);
  EXPECT_EQ(fault.other, 1u);
  EXPECT_EQ(fault.state, 2u);
  EXPECT_EQ(DescribeTableFault<ToyMachine>(fault),
            "duplicate transition in row 2 (earlier row 1): state Up, event Ack");
  // AwaitEst on Ack is covered by row 1 without any conflict, yet its cell must read as ignored
  // too: one fault empties the whole table, not just the colliding cell.
  const BuiltStateTable built = BuildStateTable<ToyMachine>(rows);
  EXPECT_EQ(built.View().CellFor(3, 1), kIgnoredCell);  // a faulty table handles nothing
}

// ---------------------------------------------------------------------------
// Random tables of a machine with every guard kind round-trip exactly.

struct WideMachine {
  // The enums have no enumerators; with a fixed underlying type they can still hold any uint8_t
  // value, and the rows are made from plain numbers through FromNumbers.
  enum class State : uint8_t {};
  enum class Event : uint8_t {};
  enum class Guard : uint8_t {};
  enum class Action : uint8_t {};
  static constexpr unsigned kStateCount = 23;
  static constexpr unsigned kEventCount = 40;
  static constexpr unsigned kActionCount = 200;
  // Guard number g takes g + 1 values, so the sixteen guards cover all value counts from 1 to 16.
  static constexpr std::array<uint8_t, 16> kGuardValues = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static constexpr std::array<const char*, 23> kStateNames{};
  static constexpr std::array<const char*, 40> kEventNames{};
};

// Produces rows that must pass the table checks, so each random choice below stays within the
// machine's limits. Gaps are left deliberately, as ignored cells have to survive the round trip as
// well.
std::vector<TransitionRow<WideMachine>> RandomRows(std::mt19937& rng) {
  std::vector<TransitionRow<WideMachine>> rows;
  for (uint32_t event = 0; event < WideMachine::kEventCount; ++event) {
    // Leaves about a third of the events without any row.
    if (rng() % 3 == 0) continue;
    // Each state goes to one of four rows of this event or to none.
    std::array<StateSet<WideMachine>, 4> slots{};
    // A state is merged into at most one slot, so two rows of one event never overlap and no
    // duplicate fault can arise. Draws of 4 and 5 leave the state out, which makes its cell an
    // ignored one.
    for (unsigned s = 0; s < WideMachine::kStateCount; ++s) {
      const unsigned slot = rng() % 6;
      if (slot < 4) slots[slot].Merge(StateSet<WideMachine>::Of(s));
    }
    for (const auto& states : slots) {
      // A row with an empty state set would be reported as kNoState.
      if (states.Empty()) continue;
      const uint32_t guard = rng() % 16;
      // Between one outcome and as many as the guard has values. Zero or more than that would be a
      // kOutcomeCount fault; fewer leaves some guard values unlisted.
      const uint32_t count = 1 + rng() % WideMachine::kGuardValues[guard];
      std::vector<uint16_t> words(count);
      // A small alphabet makes identical blocks, which the packer shares.
      for (uint16_t& w : words) {
        // A next state of 0xFF keeps the current state. Otherwise about half the draws are limited
        // to states 0 and 1, to make repeats likely, and the rest range over all 23 states.
        const unsigned next = rng() % 4 == 0 ? 0xFF : rng() % (rng() % 2 ? 2 : WideMachine::kStateCount);
        // Next state 5 with action 2 gives 0x0502; about a third of the words carry 0xFF for no
        // action.
        w = static_cast<uint16_t>(next << 8 | (rng() % 3 == 0 ? 0xFF : rng() % 4));
      }
      rows.push_back(TransitionRow<WideMachine>::FromNumbers(states, event, guard, words));
    }
  }
  // Mixes the events so that the builder cannot depend on rows arriving sorted by event. The order
  // carries no meaning because no two rows share a cell.
  std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

TEST(StateTablePackTest, RandomTablesRoundTripIncludingIgnoredCellsAndAllGuards) {
  // The fixed seed gives the same number sequence on each run. The generator is carried on from
  // round to round, so the rounds get different tables.
  std::mt19937 rng(1108);
  for (int round = 0; round < 200; ++round) {
    const auto rows = RandomRows(rng);
    const BuiltStateTable built = BuildStateTable<WideMachine>(rows);
    // Stops before the view is read, because a faulty table would read as ignoring everything and
    // bury the real cause under mismatches.
    ASSERT_FALSE(built.fault) << DescribeTableFault<WideMachine>(built.fault);
    const StateTableView view = built.View();
    EXPECT_EQ(UnpackStateTable<WideMachine>(view), ExpandRows<WideMachine>(rows)) << "round " << round;

    // The cells the engine reads (unpacked) are those the runs hold, each
    // walked from the top.
    for (uint32_t row = 0; row < view.rowCount; ++row)
      for (uint32_t state = 0; state < view.stateCount; ++state)
        ASSERT_EQ(view.Cell(row, state),
                  StateTableLookup(view.cells.data(), view.cells.size(), row * view.stateCount + state));
  }
}

// Every cell, events and states past the machine included, as a view with
// the unpacked cells reads it and as the same view without them (the runs,
// through the row starts) reads it.
void ExpectUnpackedCellsReadAsTheRuns(const StateTableView& view) {
  // A failed ASSERT returns from this helper but not from the test that called it, so a caller's
  // loop goes on with its next table. The helper must return void for the macro to compile.
  ASSERT_EQ(view.flatCells.size(), size_t{view.rowCount} * view.stateCount);
  // Clearing flatCells on a copy leaves the caller's view as it was, and the two views then differ
  // in nothing but the path a lookup takes.
  StateTableView runs = view;
  runs.flatCells = {};
  for (uint32_t event = 0; event < view.eventRows.size() + 2; ++event)
    for (uint32_t state = 0; state < view.stateCount + 2u; ++state)
      ASSERT_EQ(view.CellFor(event, state), runs.CellFor(event, state)) << "event " << event << " state " << state;
}

TEST(StateTablePackTest, UnpackedCellsReadAsTheRuns) {
  ExpectUnpackedCellsReadAsTheRuns(kToyTable.View());
  // The temporary table lives until the end of the full expression, so its view may be read
  // throughout the call. Storing that view in a variable first would leave it without its table.
  ExpectUnpackedCellsReadAsTheRuns(BuildStateTable<ToyMachine>(kToyRows).View());
  std::mt19937 rng(2207);
  for (int round = 0; round < 100; ++round) {
    const BuiltStateTable built = BuildStateTable<WideMachine>(RandomRows(rng));
    ASSERT_FALSE(built.fault);
    ExpectUnpackedCellsReadAsTheRuns(built.View());
  }
}

TEST(StateTablePackTest, UnpackedCellsCutShortReadAsIgnored) {
  StateTableView view = kToyTable.View();
  // Timer is code 4 and gets row 3, as codes 0, 1 and 3 come before it. With four states per row,
  // its AwaitEst cell is number 13 and its Up cell number 14.
  const uint8_t timer = view.RowOf(static_cast<uint32_t>(E::Timer));
  const auto awaitEst = static_cast<uint32_t>(S::AwaitEst);
  const auto up = static_cast<uint32_t>(S::Up);
  // Read before the cut for comparison afterwards. The two ASSERTs make sure both cells hold
  // transitions, so an ignored result later can come from nothing but the shortened array.
  const uint16_t kept = view.Cell(timer, awaitEst);
  ASSERT_NE(kept, kIgnoredCell);
  ASSERT_NE(view.Cell(timer, up), kIgnoredCell);
  // The array ends behind the Timer row's AwaitEst cell.
  view.flatCells = view.flatCells.first(size_t{timer} * view.stateCount + awaitEst + 1);
  // Fourteen cells remain, numbers 0 to 13. Cell 13 is still readable, while 14 and the later
  // Remove row must read as ignored. A shortened array does not fall back to the runs; that
  // happens when it is empty.
  EXPECT_EQ(view.Cell(timer, awaitEst), kept);
  EXPECT_EQ(view.Cell(timer, up), kIgnoredCell);
  EXPECT_EQ(view.CellFor(static_cast<uint32_t>(E::Remove), awaitEst), kIgnoredCell);
}

// ---------------------------------------------------------------------------
// The engine on the toy link

struct ToyInput {
  int parameter = 0;
};

struct ToyLink {
  // Kept as the raw number because the engine works on a uint8_t reference to it. Zero makes a new
  // link start in Idle.
  uint8_t state = 0;
  unsigned role = 0;
  // Guard value for the Timer rows: 0 and 1 retry in the same state, 2 moves to Releasing, and 3
  // or more is outside the guard.
  unsigned retries = 0;
  // Each action notes its number and the state it saw when it ran.
  std::vector<std::pair<int, S>> ran;
  std::vector<TransitionRecord> traces;

  // The state is read at the moment of the call, so the notes reveal whether the engine stores the
  // new state before or after it runs an action.
  int Note(int action) {
    ran.emplace_back(action, static_cast<S>(state));
    return 0;
  }
  int SendSabme(const ToyInput&) { return Note(0); }
  // The one action with a result other than 0, which lets a test see that Handle passes an
  // action's return value on.
  int Deliver(const ToyInput& in) {
    Note(1);
    return in.parameter;
  }
  // The counter goes up after the guard has chosen this outcome, so from 0 two timer events retry
  // and the third one finds 2 and releases.
  int Retry(const ToyInput&) {
    ++retries;
    return Note(2);
  }
  int Release(const ToyInput&) { return Note(3); }
};

struct ToyTraits {
  using Machine = ToyMachine;
  using Object = ToyLink;
  using Input = const ToyInput&;
  // A reference, so the traits share the table packed at compile time instead of holding a copy.
  static constexpr const auto& kTable = kToyTable;
  static uint8_t& StateOf(ToyLink& link) { return link.state; }
  // The raw value is returned without clamping; a retry count of 3 reaches the table lookup, which
  // has to reject it.
  static unsigned GuardValue(ToyLink& link, G guard, const ToyInput&) {
    return guard == G::Role ? link.role : link.retries;
  }
  // The order must follow the Action enum, since the action number from the transition word
  // selects the entry. Swapping two entries would still compile, as all have the same type, and
  // would run the wrong action.
  static constexpr std::array<int (ToyLink::*)(const ToyInput&), 4> kActions = {
      &ToyLink::SendSabme, &ToyLink::Deliver, &ToyLink::Retry, &ToyLink::Release};
  static void OnTransition(ToyLink& link, const TransitionRecord& record) { link.traces.push_back(record); }
};

using ToyEngine = StateMachine<ToyTraits>;

struct EngineCase {
  const char* what;
  S from;
  unsigned role;
  unsigned retries;
  // A plain number rather than an Event, so that codes without an enumerator, such as 2 and 1000,
  // can be sent.
  uint32_t event;
  int parameter;
  S to;
  std::vector<std::pair<int, S>> ran;  // the state each action saw is the new one
  // What the action returned, or 0 when no action ran.
  int result;
};

// In the third expiry case, state Up with retries 2 selects the last Timer outcome, so the state
// becomes Releasing and Release, number 3, already sees it. With retries 3 no outcome matches: the
// state stays, nothing runs and the result is 0.
TEST(StateMachineTest, HandlesEventsThroughThePackedTable) {
  const EngineCase cases[] = {
      {"user side connects", S::Idle, 0, 0, 0, 0, S::AwaitEst, {{0, S::AwaitEst}}, 0},
      {"network side is up at once", S::Idle, 1, 0, 0, 0, S::Up, {}, 0},
      {"ack delivers, result passes through", S::AwaitEst, 0, 0, 3, 42, S::Up, {{1, S::Up}}, 42},
      {"kept state", S::Up, 0, 0, 1, 7, S::Up, {{1, S::Up}}, 7},
      {"first retry", S::AwaitEst, 0, 0, 4, 0, S::AwaitEst, {{2, S::AwaitEst}}, 0},
      {"third expiry gives up", S::Up, 0, 2, 4, 0, S::Releasing, {{3, S::Releasing}}, 0},
      {"guard value outside its range", S::Up, 0, 3, 4, 0, S::Up, {}, 0},
      {"row for several states", S::Releasing, 0, 0, 6, 0, S::Idle, {{3, S::Idle}}, 0},
      {"action past the last does nothing", S::Up, 0, 0, 7, 0, S::Up, {}, 0},
      {"unlisted guard value", S::Releasing, 1, 0, 0, 0, S::Releasing, {}, 0},
      {"event without a row", S::Up, 0, 0, 2, 0, S::Up, {}, 0},
      {"state without a cell", S::Idle, 0, 0, 3, 0, S::Idle, {}, 0},
      {"event code outside the machine", S::Up, 0, 0, 1000, 0, S::Up, {}, 0},
  };
  for (const EngineCase& c : cases) {
    // A new link for each case, since handling an event changes the state, the retry count and the
    // notes.
    ToyLink link;
    link.state = static_cast<uint8_t>(c.from);
    link.role = c.role;
    link.retries = c.retries;
    EXPECT_EQ(ToyEngine::Handle(link, c.event, ToyInput{c.parameter}), c.result) << c.what;
    EXPECT_EQ(static_cast<S>(link.state), c.to) << c.what;
    EXPECT_EQ(link.ran, c.ran) << c.what;
  }
}

TEST(StateMachineTest, TraceHookSeesEveryEventWithNames) {
  ToyLink link;
  ToyEngine::Handle(link, E::ConnectReq, ToyInput{});
  // Code 2 has no row, but the hook must still be called, with handled false.
  ToyEngine::Handle(link, 2, ToyInput{});
  ToyEngine::Handle(link, E::Remove, ToyInput{});
  ASSERT_EQ(link.traces.size(), 3u);

  const TransitionRecord& first = link.traces[0];
  EXPECT_TRUE(first.handled);
  EXPECT_STREQ(ToyEngine::StateName(first.from), "Idle");
  EXPECT_STREQ(ToyEngine::StateName(first.to), "AwaitEst");
  EXPECT_STREQ(ToyEngine::EventName(first.event), "ConnectReq");
  EXPECT_EQ(first.action, 0);

  EXPECT_FALSE(link.traces[1].handled);
  EXPECT_STREQ(ToyEngine::EventName(link.traces[1].event), "?");

  EXPECT_TRUE(link.traces[2].handled);
  // Remove names action 9, which does not exist in kActions. The record shows the no-action byte
  // instead of 9, so a trace reports what ran, not what the row asked for.
  EXPECT_EQ(link.traces[2].action, kNoActionByte);
  EXPECT_STREQ(ToyEngine::StateName(99), "?");
}

// A machine whose table is built at start-up runs the same way.
struct StartupTraits : ToyTraits {
  static StateTableView Table() {
    // Built once, on the first call, and kept until the program ends, so the views returned from
    // here stay usable after the function returns.
    static const BuiltStateTable built = BuildStateTable<ToyMachine>(kToyRows);
    return built.View();
  }
};

TEST(StateMachineTest, TableBuiltAtStartUpDrivesTheEngine) {
  ToyLink link;
  link.state = static_cast<uint8_t>(S::AwaitEst);
  EXPECT_EQ(StateMachine<StartupTraits>::Handle(link, E::Ack, ToyInput{5}), 5);
  EXPECT_EQ(static_cast<S>(link.state), S::Up);
}

}  // namespace
}  // namespace morvane
