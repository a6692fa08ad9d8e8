// ctest-labels: runtime
// Hostile input for the table-driven dispatch tools: arbitrary packed tables
// and indexes into the bounded lookup, arbitrary views into the engine's
// cell and transition reads, arbitrary readable tables through the packer
// (which must round-trip whatever it accepts), and arbitrary CAPI messages
// into the FACILITY key extraction and message-map dispatch.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "morvane/core/msgmap.h"
#include "morvane/core/statetable.h"

namespace morvane {
namespace {

// Splits one input into a selector byte and the material for one of four harnesses, all drawing
// from the same forward cursor, so the order of the reads is the input format. Lookups and
// ViewReads drop their results and so can only fail through a bad memory access, while
// PackerRoundTrip and FacilityMessages also abort when a rule between results is broken.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  // Past the end this yields 0 rather than failing, so a harness can finish building its arguments
  // from a truncated input.
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t Dword() { return Word() | uint32_t{Word()} << 16; }
  // Clamped to what is left, so the span may be shorter than asked. It points into the input and
  // copies nothing.
  std::span<const uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::span<const uint8_t> s(data_ + pos_, n);
    pos_ += n;
    return s;
  }
  // Unlike Word(), this never pads: it stops when fewer than two bytes remain, leaving an odd last
  // byte unread.
  std::vector<uint16_t> Words(size_t n) {
    std::vector<uint16_t> w;
    while (n-- && pos_ + 1 < size_) w.push_back(Word());
    return w;
  }
  std::span<const uint8_t> Rest() { return Bytes(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Lookups(Input& in) {
  const uint32_t index = in.Dword();
  const size_t start = in.Byte();
  const std::vector<uint16_t> table = in.Words(4096);
  StateTableLookup(table.data(), table.size(), index);
  // A raw 32-bit index nearly always lies beyond a table of at most 4096 words; the masked one
  // often lands inside.
  StateTableLookup(table.data(), table.size(), index & 0xFF);
  StateTableLookupFrom(table.data(), table.size(), start, index & 0xFFFF);
  // Every cell of a small table, and the first past its end.
  for (uint32_t i = 0; i < 64; ++i) StateTableLookup(table.data(), table.size(), i);
}

void ViewReads(Input& in) {
  // Both counts are drawn independently of the array sizes below, so the view's claims may
  // disagree with the data it holds.
  const uint16_t stateCount = in.Byte();
  const uint16_t rowCount = in.Byte();
  const auto eventRows = in.Bytes(in.Byte());
  const auto guardValues = in.Bytes(in.Byte() % 20);
  const std::vector<uint16_t> startWords = in.Words(in.Byte() % 32);
  std::vector<RunCursor> rowStarts;
  // Words pair up into cursors and an odd last one is dropped: 31 words give 15 cursors.
  for (size_t i = 0; i + 1 < startWords.size(); i += 2) rowStarts.push_back({startWords[i], startWords[i + 1]});
  const std::vector<uint16_t> transitions = in.Words(in.Byte());
  const std::vector<uint16_t> cells = in.Words(2048);
  const StateTableView view{eventRows, rowStarts, cells, transitions, guardValues, stateCount, rowCount};
  // Both loops run two past their counts, so out-of-range events and states are read in every run.
  for (uint32_t event = 0; event < eventRows.size() + 2u; ++event) {
    for (uint32_t state = 0; state < stateCount + 2u; ++state) {
      const uint16_t cell = view.CellFor(event, state);
      for (uint32_t value = 0; value < 18; ++value) view.Transition(cell, value);
    }
  }
}

// The enums have no enumerators, but their fixed underlying type makes every uint8_t value valid
// to hold.
struct FuzzMachine {
  enum class State : uint8_t {};
  enum class Event : uint8_t {};
  enum class Guard : uint8_t {};
  enum class Action : uint8_t {};
  static constexpr unsigned kStateCount = 19;
  static constexpr unsigned kEventCount = 33;
  static constexpr unsigned kActionCount = 120;
  static constexpr std::array<uint8_t, 8> kGuardValues = {1, 2, 4, 16, 3, 7, 2, 6};
  static constexpr std::array<const char*, 19> kStateNames{};
  static constexpr std::array<const char*, 33> kEventNames{};
};

// Whatever the packer accepts must come back cell for cell; what it refuses
// it must refuse as a whole.
void PackerRoundTrip(Input& in) {
  std::vector<TransitionRow<FuzzMachine>> rows;
  // Each row consumes at least one byte, so the loop ends with the input; a row cut short is
  // completed with zeros.
  while (!in.Empty() && rows.size() < 300) {
    // Slightly beyond the machine's ranges, so the checks are exercised too.
    uint32_t states = in.Dword() & ((1u << 20) - 1);
    StateSet<FuzzMachine> set;
    // Bit 19 names a state one past the last, since 19 states run from 0 to 18.
    for (unsigned s = 0; s < 20; ++s)
      if (states >> s & 1) set.Merge(StateSet<FuzzMachine>::Of(s));
    // Values 33 to 35 lie beyond the 33 events.
    const uint32_t event = in.Byte() % 36;
    const uint32_t guard = in.Byte() % 9;
    const std::vector<uint16_t> words = in.Words(in.Byte() % 18);
    rows.push_back(TransitionRow<FuzzMachine>::FromNumbers(set, event, guard, words));
  }
  const BuiltStateTable built = BuildStateTable<FuzzMachine>(rows);
  if (built.fault) {
    // A refused build must leave no cells, and its view must still answer a read, with the ignored
    // cell.
    if (!built.cells.empty() || built.View().CellFor(0, 0) != kIgnoredCell) abort();
    return;
  }
  // Compares expanded forms because different row lists can describe the same table.
  if (UnpackStateTable<FuzzMachine>(built.View()) != ExpandRows<FuzzMachine>(rows)) abort();
}

class FuzzMapObject : public MessageMapBase {
 public:
  const MessageMap* GetMessageMap() const override { return &kMap; }
  void Handle(MessageMapBase*, std::span<const uint8_t> message, const MessageMapRow&) { seen += message.size(); }
  void Event(FacDescriptor*, Controller*, uint32_t, std::span<const uint8_t> data) { seen += data.size(); }
  static constexpr MessageMapRow kRows[] = {
      FacilityRow<&FuzzMapObject::Handle>(3, 2),
      FacilityRow<&FuzzMapObject::Handle>(FacilityResponseKey(3)),
      EventRow<&FuzzMapObject::Event>(EventKey(3), 2),
      FacilityRow<&FuzzMapObject::Handle>(1),
  };
  static constexpr MessageMap kMap{nullptr, kRows};
  size_t seen = 0;
};

void FacilityMessages(Input& in) {
  const uint8_t mode = in.Byte();
  const auto message = in.Rest();
  const FacilityKeys keys = ExtractFacilityKeys(message, mode & 1);
  if (keys.subKey && !keys.valid) abort();
  // A CAPI header takes 8 octets, the controller 4 and the facility selector 2, so a valid key
  // needs at least 14.
  if (keys.valid && message.size() < 14) abort();
  FuzzMapObject object, parent;
  object.SetParent(&parent);
  object.DispatchFacilityReq(&parent, message);
  object.DispatchFacilityResp(&parent, message);
  // The first four octets serve as two 16-bit event arguments, hence the size check; the same
  // octets are also passed as the data.
  if (message.size() >= 4) object.DispatchEvent(nullptr, message[0] | message[1] << 8, message[2] | message[3] << 8,
                                                nullptr, 0, message);
}

}  // namespace
}  // namespace morvane

// Empty input still runs: the selector reads as 0 and Lookups gets a table of size zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::Input in(data, size);
  switch (in.Byte() % 4) {
    case 0: morvane::Lookups(in); break;
    case 1: morvane::ViewReads(in); break;
    case 2: morvane::PackerRoundTrip(in); break;
    default: morvane::FacilityMessages(in); break;
  }
  return 0;
}
