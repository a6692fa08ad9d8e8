// ctest-labels: adapter
// The number rules of a line on hostile numbers: the called and calling
// numbers, the range limits, an MSN and the channel identification come from
// an application or from the network, so any bytes may arrive. Byte 0 and 1
// choose the line's options; the rest is a series of fields {u8 length,
// bytes} (a length past the end takes what is left). Every run checks the
// results against what the rules promise and that no string stays behind.
#include <cstdint>
#include <cstdlib>

#include "morvane/adapter/bchanalloc.h"
#include "morvane/capi/callparams.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the fields in input order, so the order of the Next calls decides which bytes reach
// which option. Once the input is used up, each further call gives an empty string.
class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  XString Next() {
    if (at_ >= end_) return XString();
    size_t length = *at_++;
    // Clamped to what is left, so at_ cannot pass end_: a length byte of 200 with 5 bytes behind
    // it gives a 5-byte field.
    if (length > size_t(end_ - at_)) length = size_t(end_ - at_);
    XString field = XString::FromBytes(at_, length);
    at_ += length;
    return field;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

void FuzzIncoming(const LineOptions& options, bool networkSide, const XString& called) {
  const uint16_t match = MapInboundNumber(options, networkSide, called);
  Check(match <= kMatchNone);
  if (networkSide || options.NumberType == 0) Check(match == kMatchNotChecked);
  // Here the result doubles as an index into MSNMapping, and the entry must equal
  // called.Right(-1), not the whole number.
  if (match <= kMatchMsnLast) Check(options.MSNMapping[match].Equals(called.Right(-1)));
  for (const ServiceOptions* service : {&options.capi, &options.ras}) {
    const bool accepted = AcceptsCall(*service, match, called);
    // Checks refusals only; an accepted call is not questioned. For ras, AcceptCalls is fixed at
    // 2, so just the match decides.
    if (service->AcceptCalls == 1 || match >= kMatchIncomplete) Check(!accepted);
  }
}

void FuzzOutgoing(const LineOptions& options, uint8_t selector, FieldReader* fields) {
  OutgoingLine line;
  line.options = &options;
  line.basicRate = selector & 1;
  line.lineFlags = line.basicRate ? 0x80 : 0xA0;
  line.networkSide = selector & 2;
  line.numbering = ChannelNumbering::ForLine(options);
  ChannelPlan plan;
  plan.SetUsable(line.basicRate ? LowChannels(3) & ~LowChannels(1) : ~LowChannels(1) & LowChannels(32));

  NumberRecord numbers;
  // The shift binds before the mask. A selector of 0xB5 gives basic rate, user side, Init(1),
  // leading digit 11 and, from the top two bits again, 2 for PrepareChannelId.
  numbers.Init(selector >> 2 & 3);
  numbers.numbers[NumberRecord::kCallingNumber] = fields->Next();
  numbers.numbers[NumberRecord::kCalledNumber] = fields->Next();
  numbers.leadingDigit = static_cast<uint8_t>(selector >> 4);
  PrepareCallNumbers(line, &numbers);
  Check(numbers.kind == 3);
  const XString& calling = numbers.numbers[NumberRecord::kCallingNumber];
  if (options.Presentation == 1) Check(calling.IsEmpty());
  if (options.Presentation == 2) Check(calling.Length() == 2 && calling.CharAt(1) == 0xA0);
  // The length test comes first because CharAt(1) needs a second byte; shorter results are let
  // through.
  if (options.Presentation == 3 && calling.Length() >= 2) Check((calling.CharAt(1) & 0x60) == 0x20);
  if (options.DChanProt == 9) Check(!numbers.numbers[NumberRecord::kCalledNumber].IsEmpty());

  CallParams params;
  params.Init();
  params.channelId = fields->Next();
  // Must be read before PrepareChannelId, which may fill in channelId itself.
  const bool given = !params.channelId.IsEmpty();
  const uint16_t position = PrepareChannelId(line, &plan, &params, selector >> 6);
  Check(position == kNoChannel || position < ChannelPlan::kPositions);
  // Without a given identification the position is the plan's own choice, so it must be usable and
  // already marked busy. With one, just the position's range is checked.
  if (!given) {
    Check(params.channelId.Length() <= 3);
    if (position != kNoChannel) Check(plan.IsBusy(position) && plan.IsUsable(position));
  }
  // No position may be neither busy nor usable.
  Check((plan.Busy() | plan.Usable()).all());
  // Both records are freed by hand; a string left in them would fail the heap comparison at the
  // end of the run.
  numbers.Free();
  params.Free();
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::CreateLocalHeap(0);
  morvane::TraceRing::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 2) return 0;
  // Taken before the inner block, whose end destroys the options and strings before the usage is
  // compared.
  const uint32_t heapBefore = LocalHeap.CurUse();
  {
    const uint8_t a = data[0];
    const uint8_t b = data[1];
    FieldReader fields(data + 2, size - 2);
    LineOptions options;
    options.NumberType = a & 3;
    options.capi.AcceptCalls = a >> 2 & 3;
    options.ras.AcceptCalls = 2;
    options.ras.AcceptMSNs = b;
    options.Presentation = a >> 4 & 3;
    options.BChanIE = b & 3;
    options.DChanProt = (b & 4) ? 9 : 2;
    options.ChanInfo = b >> 3 & 1;
    options.DDILow = fields.Next();
    options.DDIHigh = fields.Next();
    options.capi.AcceptLow = fields.Next();
    options.capi.AcceptHigh = fields.Next();
    options.ras.AcceptLow = options.DDILow;
    options.ras.AcceptHigh = options.DDIHigh;
    // The modulo keeps the index inside the array.
    options.MSNMapping[b % LineOptions::kMaxMsns] = fields.Next();
    options.DefaultCallingNumber = fields.Next();
    const XString called = fields.Next();
    FuzzIncoming(options, a & 0x40, called);
    // The reader goes by pointer, so the outgoing half continues with the fields after the called
    // number.
    FuzzOutgoing(options, static_cast<uint8_t>(a ^ b), &fields);
  }
  Check(LocalHeap.CurUse() == heapBefore);
  return 0;
}
