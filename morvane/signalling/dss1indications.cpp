// The supplementary-service invocations a DSS1 dispatcher receives without
// a call (with the dummy or global call reference, or offered by a call
// whose own map does not take them), turned into FACILITY_IND events for
// every application; and the network role's answers to its terminals'
// invocations and its own call-independent invocations.
//
// Every reader here stays inside the component it was given: arguments are
// read through the codec's decoders, which stop at the component's end, and
// an argument that does not decode drops the invocation.
#include <cstring>
#include <utility>
#include <vector>

#include "morvane/adapter/controller.h"
#include "morvane/capi/callparams.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"

namespace morvane {

namespace {

constexpr uint16_t kSelectorNetwork = 0x83;
// Stands in an indication for an optional number the argument did not carry. OnMwiIndicate uses
// all ones of the parameter's full width instead.
constexpr uint16_t kAbsentWord = 0xFF;
constexpr uint16_t kCalledNumberKey = 0x70;
constexpr uint16_t kCalledSubaddressKey = 0x71;
// Upper bounds on the entries ForEachEntry reads from an application's list; entries beyond them
// are ignored.
constexpr size_t kMaxDiversionEntries = 10;
constexpr size_t kMaxCcEntries = 5;

// The selector and function an operation's indication carries.
struct IndicationKind {
  uint16_t index;
  uint16_t selector;
  uint16_t function;
};
// Each operation in kDispatchOperationRows needs a row here too: without one KindOf returns null,
// and Indication::Send drops the event without a trace to the caller.
constexpr IndicationKind kIndicationKinds[] = {
    {kOpActivationStatusNotification, kSelectorSupplementaryServices, 0x8006},
    {kOpDeactivationStatusNotification, kSelectorSupplementaryServices, 0x8007},
    {kOpDiversionInformation, kSelectorSupplementaryServices, 0x8008},
    {kOpEraseCallLinkage, kSelectorSupplementaryServices, 0x800D},
    {kOpCcbsStatusRequest, kSelectorSupplementaryServices, 0x800E},
    {kOpCcbsRemoteUserFree, kSelectorSupplementaryServices, 0x800F},
    {kOpCcbsBFree, kSelectorSupplementaryServices, 0x8010},
    {kOpCcbsErase, kSelectorSupplementaryServices, 0x8011},
    {kOpCcbsStopAlerting, kSelectorSupplementaryServices, 0x8012},
    {kOpMwiIndicate, kSelectorSupplementaryServices, 0x8014},
    {kOpActivationDiversion, kSelectorNetwork, 0x0009},
    {kOpDeactivationDiversion, kSelectorNetwork, 0x000A},
    {kOpInterrogationDiversion, kSelectorNetwork, 0x000B},
    {kOpInterrogateServedUserNumbers, kSelectorNetwork, 0x000C},
    {kOpCcbsRequest, kSelectorNetwork, 0x000F},
    {kOpCcbsDeactivate, kSelectorNetwork, 0x0010},
    {kOpCcbsInterrogate, kSelectorNetwork, 0x0011},
    {kOpCcnrRequest, kSelectorNetwork, 0x0015},
    {kOpCcnrInterrogate, kSelectorNetwork, 0x0016},
};

// A negative index matches no row, since both sides of the comparison are widened to int and the
// table's indexes are unsigned.
const IndicationKind* KindOf(int16_t index) {
  for (const IndicationKind& kind : kIndicationKinds)
    if (kind.index == index) return &kind;
  return nullptr;
}

// A cursor over the elements of a constructed BER element (or of an
// argument area); a failed read poisons it.
class BerCursor {
 public:
  // A null position is the failed state. Ok and More are then false and Tag is 0, so later reads
  // take nothing, and a caller can read a whole argument and check Ok once at the end. A position
  // equal to the end is different: still Ok, with nothing more to read.
  BerCursor(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}
  // The contents of the SEQUENCE at the argument.
  static BerCursor Sequence(const ComponentIterator& invoke) {
    // A missing argument, an unreadable element and a tag other than SEQUENCE all give the failed
    // cursor, so the caller's Ok check covers the three cases.
    BerElement sequence;
    if (invoke.argument == nullptr || !ReadBerElement(invoke.argument, invoke.componentEnd, &sequence) ||
        sequence.tag != kBerSequence)
      return BerCursor(nullptr, nullptr);
    return BerCursor(sequence.contents, sequence.end);
  }

  bool Ok() const { return at_ != nullptr; }
  bool More() const { return at_ != nullptr && at_ < end_; }
  const uint8_t* At() const { return at_; }
  const uint8_t* End() const { return end_; }
  // The tag of the next element, 0 when none.
  uint8_t Tag() const { return More() ? *at_ : 0; }
  void Fail() { at_ = nullptr; }
  // Takes the next element when its tag is `tag`.
  bool Take(uint8_t tag, BerElement* element) {
    // Another tag, or the end of the elements, is no error: the cursor stays where it is and the
    // caller can try the next optional element. Only an element that has the right tag but cannot
    // be read fails the cursor.
    if (Tag() != tag) return false;
    if (!ReadBerElement(at_, end_, element)) {
      Fail();
      return false;
    }
    at_ = element->end;
    return true;
  }
  // An INTEGER or ENUMERATED, else `absent` (nothing consumed).
  uint16_t Number(uint16_t absent) {
    BerElement element;
    // When the first Take finds another tag it consumes nothing, so the second can still try. When
    // the first one fails the cursor, Tag gives 0, the second declines as well, and `absent` comes
    // back with Ok false.
    if (Take(kBerInteger, &element) || Take(kBerEnumerated, &element)) return static_cast<uint16_t>(BerUnsigned(element));
    return absent;
  }
  // Whether `count` numbers (INTEGER or ENUMERATED) follow each other here.
  bool NumberFollows(int count) const {
    // Looks ahead on a copy of the position, so nothing is consumed, and an unreadable element
    // only makes the answer false without failing the cursor.
    const uint8_t* at = at_;
    for (int i = 0; i < count; ++i) {
      BerElement element;
      if (at == nullptr || at >= end_ || !ReadBerElement(at, end_, &element) ||
          (element.tag != kBerInteger && element.tag != kBerEnumerated))
        return false;
      at = element.end;
    }
    return true;
  }
  // A number that must be there.
  uint16_t RequiredNumber() {
    if (Tag() != kBerInteger && Tag() != kBerEnumerated) {
      // The returned 0 looks like a received 0; only Ok tells them apart, so callers must check it
      // before they use the value.
      Fail();
      return 0;
    }
    return Number(0);
  }
  // Runs a codec decoder at the cursor; null (not a "nothing here") fails.
  template <typename Decoder>
  void Decode(Decoder decode) {
    // At the end of the elements, or after a failure, the decoder is not run and its record keeps
    // its initial values. This makes trailing parts of an argument optional.
    if (!More()) return;
    const uint8_t* behind = decode(at_, end_);
    if (behind == nullptr) Fail();
    else at_ = behind;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// The one INTEGER an operation's argument is.
bool IntegerArgument(const ComponentIterator& invoke, uint16_t* value) {
  // A null argument starts the cursor in its failed state, so an operation that needs its number
  // is dropped when it comes without one. Octets behind the number are not examined.
  BerCursor cursor(invoke.argument, invoke.componentEnd);
  *value = cursor.RequiredNumber();
  return cursor.Ok();
}

XString Struct(const XString& contents) { return MakeCapiStruct(contents); }

XString NumberStruct(const PartyNumberRecord& number) {
  // A number that was not fully decoded becomes an empty struct, not a left-out one, so the
  // parameters behind it keep their places in the indication.
  return number.decoded && number.digits.decoded ? Struct(PartyNumberToIE(number)) : Struct(XString());
}

XString SubaddressStruct(const PartySubaddressRecord& subaddress) {
  // An absent subaddress likewise goes out as an empty struct, to hold its place.
  return subaddress.decoded && subaddress.present ? Struct(SubaddressToIE(subaddress)) : Struct(XString());
}

// An element of the carrying message in CAPI struct form (the element's
// length octet and contents), or the empty struct.
XString MessageElement(const uint8_t* area, uint16_t areaLength, uint16_t key) {
  // FindIE returns the address of the length octet, which is why the contents start at found + 1
  // and found[0] is their length.
  const uint8_t* found = area ? FindIE(area, areaLength, key) : nullptr;
  return found ? MakeCapiStruct(found + 1, found[0]) : Struct(XString());
}

// BC, LLC and HLC of the embedded Q.931 elements and the CIP they give on
// the line.
struct EmbeddedService {
  uint16_t cip = 0;
  XString bc;
  XString llc;
  XString hlc;
};

EmbeddedService ServiceOf(const Pss1InfoRecord& elements, Controller* line) {
  ServiceRecord service;
  service.Init(0);
  // The flag and the three elements are set before DeriveCIP, which works from the record's
  // contents.
  service.flags = kServiceHasElements;
  service.bc = elements.bearerCapability;
  service.llc = elements.lowLayerCompatibility;
  service.hlc = elements.highLayerCompatibility;
  // Without a line there is no bearer variant to derive with: the CIP stays as Init left it, while
  // the elements are still passed on.
  if (line) service.DeriveCIP(line->GetBearerVariant());
  EmbeddedService out;
  // Everything the caller gets is taken from the record before Free is called on it.
  out.cip = service.cip;
  out.bc = Struct(service.bc);
  out.llc = Struct(service.llc);
  out.hlc = Struct(service.hlc);
  service.Free();
  return out;
}

// The procedure, basic service, forwarded-to address and served user of a
// diversion argument.
struct DiversionFields {
  // These initial values go into the indication as they are when the argument does not carry the
  // number.
  uint16_t procedure = kAbsentWord;
  uint16_t basicService = kAbsentWord;
  AddressRecord forwardedTo;
  PartyNumberRecord servedUser;
};

bool DecodeDiversion(const ComponentIterator& invoke, bool withAddress, DiversionFields* fields) {
  BerCursor cursor = BerCursor::Sequence(invoke);
  if (!cursor.Ok()) return false;
  // The argument is read by position: procedure, basic service, then the address for an
  // activation, then the served user. A lone number therefore counts as the procedure.
  fields->procedure = cursor.Number(kAbsentWord);
  fields->basicService = cursor.Number(kAbsentWord);
  if (withAddress) cursor.Decode([&](const uint8_t* at, const uint8_t* end) { return DecodeAddress(&fields->forwardedTo, at, end); });
  // The decoder reports a NULL here, but the value is not needed: NumberStruct decides by the
  // record's own flags whether there is a number to show.
  int32_t isNull = 0;
  cursor.Decode([&](const uint8_t* at, const uint8_t* end) {
    return DecodePartyNumberOrNull(&fields->servedUser, &isNull, at, end);
  });
  // One check is enough, because a failure in any step above stays with the cursor.
  return cursor.Ok();
}

// A CAPI struct reader over a parameter list, bounded by the list.
class StructReader {
 public:
  // Works like BerCursor: a failed read sets the position to null, and each read after it fails
  // too, so calls can be chained with || and the first failure decides.
  StructReader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}
  // The contents of the struct at `capiStruct` (which lies inside
  // [capiStruct, end)), or an empty reader.
  static StructReader Of(const uint8_t* capiStruct, const uint8_t* end) {
    StructReader reader(capiStruct, end);
    const uint8_t* contents = nullptr;
    size_t length = 0;
    // A list that is empty or cut short gives a reader whose More is false, so loops over it end
    // at once.
    if (!reader.NextStruct(&contents, &length)) return StructReader(nullptr, nullptr);
    return StructReader(contents, contents + length);
  }
  bool More() const { return at_ != nullptr && at_ < end_; }
  bool Word(uint16_t* value) {
    // A single octet left over is a failure, not a short word. The octets come low first: 34 12
    // reads as 0x1234.
    if (!More() || end_ - at_ < 2) return Fail();
    *value = static_cast<uint16_t>(at_[0] | at_[1] << 8);
    at_ += 2;
    return true;
  }
  bool NextStruct(const uint8_t** contents, size_t* length) {
    if (!More()) return Fail();
    size_t head = 1;
    size_t n = *at_;
    // A length octet of 0xFF announces a two-octet length behind it, low octet first: FF 2C 01
    // means 300 octets of contents after a head of 3.
    if (n == 0xFF) {
      if (end_ - at_ < 3) return Fail();
      head = 3;
      n = static_cast<size_t>(at_[1] | at_[2] << 8);
    }
    // Checked before the outputs are written and the position moves, so a struct that claims more
    // than the reader holds never yields a range beyond end_.
    if (static_cast<size_t>(end_ - at_) < head + n) return Fail();
    *contents = at_ + head;
    *length = n;
    at_ += head + n;
    return true;
  }
  bool String(XString* contents) {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    // An empty struct is a success with an empty string, which callers test with IsEmpty; a
    // failure leaves the caller's string untouched.
    if (!NextStruct(&bytes, &length)) return false;
    *contents = XString::FromBytes(bytes, length);
    return true;
  }

 private:
  // Returns false so that a reading method can fail the reader and report it in one statement.
  bool Fail() {
    at_ = nullptr;
    return false;
  }
  const uint8_t* at_;
  const uint8_t* end_;
};

// The entries of a list parameter (the struct of structs), each handed to
// `read` as a reader over its contents, at most `limit` of them; an entry
// that does not lie inside the list ends it.
template <typename Read>
void ForEachEntry(const FacilityList& list, size_t limit, Read read) {
  // The stored list still has its own struct head; Of strips it, so the outer reader moves over
  // the entries themselves.
  StructReader outer =
      StructReader::Of(list.entries.Data(), list.entries.Data() + list.entries.Length());
  // The limit counts entries read, including those the callback rejects.
  for (size_t n = 0; n < limit && outer.More(); ++n) {
    const uint8_t* contents = nullptr;
    size_t length = 0;
    if (!outer.NextStruct(&contents, &length)) return;
    // Each entry gets its own reader, and the outer one has already moved behind it. An entry that
    // is too short or has extra octets therefore cannot shift the reading of the next.
    StructReader entry(contents, contents + length);
    read(entry);
  }
}

std::vector<CcbsCallDetails> CcEntries(const FacilityList& list, Controller* line) {
  std::vector<CcbsCallDetails> calls;
  ForEachEntry(list, kMaxCcEntries, [&](StructReader& entry) {
    CcbsCallDetails call;
    uint16_t cip = 0;
    XString bc, llc, hlc;
    // The fields are read in the order the entry holds them, and || stops at the first that fails.
    // The return leaves only the lambda: this entry is skipped and the following ones are still
    // read.
    if (!entry.Word(&call.reference) || !entry.Word(&cip) || !entry.String(&bc) || !entry.String(&llc) ||
        !entry.String(&hlc) || !entry.String(&call.numberOfB) || !entry.String(&call.subaddressOfB) ||
        !entry.String(&call.subaddressOfA))
      return;
    ServiceRecord service;
    service.Init(2);
    // Runs before the entry's own elements are stored, because these must win over the ones the
    // CIP gives. Without a line, only the entry's own elements are set here.
    if (line) service.SetCIP(line->GetBearerVariant(), cip);
    // Elements the entry gives replace those of the CIP.
    if (!bc.IsEmpty()) service.bc = bc;
    if (!llc.IsEmpty()) service.llc = llc;
    if (!hlc.IsEmpty()) service.hlc = hlc;
    // Taken over before Free is called on the record.
    call.bearer = service.bc;
    call.lowLayer = service.llc;
    call.highLayer = service.hlc;
    service.Free();
    calls.push_back(call);
  });
  return calls;
}

}  // namespace

// ---------------------------------------------------------------------------
// The indication builders

namespace {

// One handler can serve several operations, because Indication looks up selector and function by
// the invoked operation. OnCcbsRemoteUserFree, for example, sends function 0x800F for
// kOpCcbsRemoteUserFree and 0x8010 for kOpCcbsBFree with the same parameters.
constexpr OperationMapRow kDispatchOperationRows[] = {
    OperationRow<&DispatchDSS1::OnDiversion>(kOpActivationStatusNotification),
    OperationRow<&DispatchDSS1::OnDiversion>(kOpDeactivationStatusNotification),
    OperationRow<&DispatchDSS1::OnDiversionInformation>(kOpDiversionInformation),
    OperationRow<&DispatchDSS1::OnEraseCallLinkage>(kOpEraseCallLinkage),
    OperationRow<&DispatchDSS1::OnCcbsStatusRequest>(kOpCcbsStatusRequest),
    OperationRow<&DispatchDSS1::OnCcbsRemoteUserFree>(kOpCcbsRemoteUserFree),
    OperationRow<&DispatchDSS1::OnCcbsRemoteUserFree>(kOpCcbsBFree),
    OperationRow<&DispatchDSS1::OnCcbsErase>(kOpCcbsErase),
    OperationRow<&DispatchDSS1::OnIntegerArgument>(kOpCcbsStopAlerting),
    OperationRow<&DispatchDSS1::OnMwiIndicate>(kOpMwiIndicate),
    OperationRow<&DispatchDSS1::OnDiversion>(kOpActivationDiversion),
    OperationRow<&DispatchDSS1::OnDiversion>(kOpDeactivationDiversion),
    OperationRow<&DispatchDSS1::OnDiversion>(kOpInterrogationDiversion),
    OperationRow<&DispatchDSS1::OnInterrogateServedUserNumbers>(kOpInterrogateServedUserNumbers),
    OperationRow<&DispatchDSS1::OnIntegerArgument>(kOpCcbsRequest),
    OperationRow<&DispatchDSS1::OnIntegerArgument>(kOpCcbsDeactivate),
    OperationRow<&DispatchDSS1::OnCcInterrogate>(kOpCcbsInterrogate),
    OperationRow<&DispatchDSS1::OnIntegerArgument>(kOpCcnrRequest),
    OperationRow<&DispatchDSS1::OnCcInterrogate>(kOpCcnrInterrogate),
};

// The descriptor of a received invocation (null when memory ran out: the
// indication goes out without one) and the event's keys.
struct Indication {
  DispatchDSS1* dispatcher;
  const IndicationKind* kind;
  FacDescriptor* descriptor;

  // Handlers that decode an argument create this object only after the decoding succeeded, so a
  // dropped invocation allocates no descriptor. The kind is set in the initializer list because
  // the body needs it for the descriptor.
  Indication(DispatchDSS1* d, const ComponentIterator& invoke) : dispatcher(d), kind(KindOf(invoke.operationIndex)) {
    descriptor = kind ? new (MORVANE_HERE) InvocationDescriptor(kind->selector, kind->function, d,
                                                                static_cast<uint16_t>(invoke.operationIndex),
                                                                static_cast<uint16_t>(invoke.invokeId))
                      : nullptr;
  }
  template <typename... Args>
  void Send(const char* format, const Args&... args) {
    // No kind means no selector or function to send under; the descriptor is null in that case as
    // well.
    if (kind == nullptr) return;
    // The exchange hands the descriptor to the broadcast and clears the member, so the destructor
    // does not release it a second time. Send is meant for one call per object: a second event
    // would go out without a descriptor.
    BroadcastEventDSS1(dispatcher, std::exchange(descriptor, nullptr), kind->selector, kind->function, 0, format,
                       args...);
  }
  ~Indication() {
    // Reached with a descriptor only when Send did not hand it over.
    if (descriptor) descriptor->Release();
  }
};

}  // namespace

// constinit requires initialization at compile time, so the map is ready before any dynamic
// initialization could ask for it.
constinit const OperationMap DispatchDSS1::kOperationMap{nullptr, kDispatchOperationRows};

const OperationMap* DispatchDSS1::GetOperationMap() const { return &kOperationMap; }

void DispatchDSS1::OnDiversion(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  // Activation carries the forwarded-to address; deactivation and
  // interrogation do not.
  const bool activation =
      invoke.operationIndex == kOpActivationStatusNotification || invoke.operationIndex == kOpActivationDiversion;
  DiversionFields fields;
  // An argument that does not decode ends here, before a descriptor exists, and the applications
  // see nothing.
  if (!DecodeDiversion(invoke, activation, &fields)) return;
  Indication indication(this, invoke);
  const XString served = NumberStruct(fields.servedUser);
  if (activation) {
    // The letters give the parameters' kinds in order: w a word, s a struct. The structs built
    // inside the call are temporaries that live until the full expression ends, so their Data
    // pointers hold for the whole of Send but must not be kept beyond it.
    indication.Send("wwsss", fields.procedure, fields.basicService, served.Data(),
                    NumberStruct(fields.forwardedTo.number).Data(), SubaddressStruct(fields.forwardedTo.subaddress).Data());
  } else {
    // Deactivation and interrogation share this shorter form; the function value from
    // kIndicationKinds tells the application which one it is.
    indication.Send("wws", fields.procedure, fields.basicService, served.Data());
  }
}

void DispatchDSS1::OnDiversionInformation(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  // The cursor is not checked right away: if it failed, the required numbers fail again, the Take
  // calls find nothing, and the Ok check before the indication drops the invocation.
  BerCursor cursor = BerCursor::Sequence(invoke);
  const uint16_t reason = cursor.RequiredNumber();
  const uint16_t basicService = cursor.RequiredNumber();
  PartySubaddressRecord servedSubaddress;
  // The subaddress is optional and is either a SEQUENCE or an OCTET STRING (0x04). The tag is
  // tested first so that a following 0xA0 element is not handed to the subaddress decoder, whose
  // null would fail the cursor.
  if (cursor.Tag() == kBerSequence || cursor.Tag() == 0x04)
    cursor.Decode([&](const uint8_t* at, const uint8_t* end) { return DecodePartySubaddress(&servedSubaddress, at, end); });
  AddressRecord calling;
  PresentedNumberRecord originalCalled;
  PresentedNumberRecord lastDiverting;
  uint16_t lastReason = kAbsentWord;
  BerElement tagged;
  // The parts tagged 0xA0 to 0xA3 are each optional but are looked for in ascending order only. An
  // absent one leaves its record at the initial values, while one that is there and does not
  // decode drops the whole invocation.
  if (cursor.Take(0xA0, &tagged) && DecodePresentedAddressScreened(&calling, tagged.contents, tagged.end) == nullptr)
    return;
  if (cursor.Take(0xA1, &tagged) &&
      DecodePresentedNumberUnscreened(&originalCalled, tagged.contents, tagged.end) == nullptr)
    return;
  if (cursor.Take(0xA2, &tagged) &&
      DecodePresentedNumberUnscreened(&lastDiverting, tagged.contents, tagged.end) == nullptr)
    return;
  if (cursor.Take(0xA3, &tagged)) {
    BerCursor inner(tagged.contents, tagged.end);
    // Once the tag is there the number in it is required; only without the tag does lastReason
    // stay at kAbsentWord.
    lastReason = inner.RequiredNumber();
    if (!inner.Ok()) return;
  }
  if (!cursor.Ok()) return;
  Indication indication(this, invoke);
  // The argument has the reason before the basic service, but the indication has them the other
  // way round.
  indication.Send("wwwsssss", basicService, reason, lastReason, SubaddressStruct(servedSubaddress).Data(),
                  NumberStruct(calling.number).Data(), SubaddressStruct(calling.subaddress).Data(),
                  NumberStruct(originalCalled.number).Data(), NumberStruct(lastDiverting.number).Data());
}

void DispatchDSS1::OnEraseCallLinkage(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength) {
  uint16_t linkage = 0;
  if (!IntegerArgument(invoke, &linkage)) return;
  Indication indication(this, invoke);
  // Only the linkage number is in the argument; the called number and subaddress are elements of
  // the message that carried the invocation.
  indication.Send("wss", linkage, MessageElement(area, areaLength, kCalledNumberKey).Data(),
                  MessageElement(area, areaLength, kCalledSubaddressKey).Data());
}

namespace {

// The CCBS data of status request, remote user free, B free and erase:
// recall mode, reference, (not for the status request) the address of B,
// the embedded elements and (erase) the reason.
struct CcbsFields {
  // Stays as it is when the argument has a single number; eraseReason stays likewise for the
  // operations that have none.
  uint16_t recallMode = kAbsentWord;
  uint16_t reference = 0;
  AddressRecord b;
  Pss1InfoRecord elements;
  uint16_t eraseReason = kAbsentWord;
};

bool DecodeCcbs(const ComponentIterator& invoke, bool withB, bool withReason, CcbsFields* fields) {
  BerCursor cursor = BerCursor::Sequence(invoke);
  // The recall mode is optional: a single number is the reference.
  if (cursor.NumberFollows(2)) fields->recallMode = cursor.Number(kAbsentWord);
  // Also fails a cursor whose SEQUENCE could not be read, since no number is found there, so the
  // check at the end covers that case.
  fields->reference = cursor.RequiredNumber();
  if (withB) cursor.Decode([&](const uint8_t* at, const uint8_t* end) { return DecodeAddress(&fields->b, at, end); });
  // The embedded elements are optional. Without the tag test an erase reason that follows directly
  // would go to the element decoder.
  if (cursor.Tag() == 0x40) {
    cursor.Decode([&](const uint8_t* at, const uint8_t* end) {
      return DecodePss1InformationElement(&fields->elements, at, end);
    });
  }
  if (withReason) fields->eraseReason = cursor.Number(kAbsentWord);
  return cursor.Ok();
}

}  // namespace

void DispatchDSS1::OnCcbsStatusRequest(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength) {
  CcbsFields fields;
  if (!DecodeCcbs(invoke, false, false, &fields)) return;
  // The CIP is not in the argument: ServiceOf derives it from the embedded elements and the line's
  // bearer variant, and copes with a null controller.
  const EmbeddedService service = ServiceOf(fields.elements, GetController());
  Indication indication(this, invoke);
  // The recall mode and reference come from the argument, the three service structs from its
  // embedded elements, and the last two structs from the message around it.
  indication.Send("wwwsssss", fields.recallMode, fields.reference, service.cip, service.bc.Data(), service.llc.Data(),
                  service.hlc.Data(), MessageElement(area, areaLength, kCalledNumberKey).Data(),
                  MessageElement(area, areaLength, kCalledSubaddressKey).Data());
}

void DispatchDSS1::OnCcbsRemoteUserFree(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength) {
  CcbsFields fields;
  if (!DecodeCcbs(invoke, true, false, &fields)) return;
  const EmbeddedService service = ServiceOf(fields.elements, GetController());
  Indication indication(this, invoke);
  // Two addresses go out here: first the called number and subaddress from the carrying message,
  // then B's number and subaddress from the argument. Either pair may be empty structs.
  indication.Send("wwwsssssss", fields.recallMode, fields.reference, service.cip, service.bc.Data(),
                  service.llc.Data(), service.hlc.Data(), MessageElement(area, areaLength, kCalledNumberKey).Data(),
                  MessageElement(area, areaLength, kCalledSubaddressKey).Data(), NumberStruct(fields.b.number).Data(),
                  SubaddressStruct(fields.b.subaddress).Data());
}

void DispatchDSS1::OnCcbsErase(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength) {
  CcbsFields fields;
  if (!DecodeCcbs(invoke, true, true, &fields)) return;
  const EmbeddedService service = ServiceOf(fields.elements, GetController());
  Indication indication(this, invoke);
  // The erase reason is the last part of the argument but the third word here, ahead of the CIP.
  indication.Send("wwwwsssssss", fields.recallMode, fields.reference, fields.eraseReason, service.cip,
                  service.bc.Data(), service.llc.Data(), service.hlc.Data(),
                  MessageElement(area, areaLength, kCalledNumberKey).Data(),
                  MessageElement(area, areaLength, kCalledSubaddressKey).Data(), NumberStruct(fields.b.number).Data(),
                  SubaddressStruct(fields.b.subaddress).Data());
}

void DispatchDSS1::OnMwiIndicate(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength) {
  BerCursor cursor = BerCursor::Sequence(invoke);
  PartyNumberRecord controlling;
  PartyNumberRecord provided;
  // All ones in the parameter's width mark an absent value: 0xFFFF for the words and 0xFFFFFFFF
  // for the message count. The reference uses 0.
  uint16_t basicService = 0xFFFF;
  uint32_t messages = 0xFFFFFFFF;
  uint16_t status = 0xFFFF;
  uint16_t reference = 0;
  XString time;
  BerElement tagged;
  const auto number = [](const BerElement& e, PartyNumberRecord* record) {
    return DecodePartyNumber(record, e.contents, e.end) != nullptr;
  };
  // The context tags come implicit or, as the module defines them,
  // explicit around the value.
  const auto value = [&cursor, &tagged](uint8_t tag, uint32_t* out) {
    if (cursor.Take(0x80 | tag, &tagged)) {
      *out = BerUnsigned(tagged);
      return true;
    }
    if (!cursor.Take(0xA0 | tag, &tagged)) return true;
    BerCursor inner(tagged.contents, tagged.end);
    BerElement element;
    if (!inner.Take(kBerInteger, &element) && !inner.Take(kBerEnumerated, &element)) return false;
    *out = BerUnsigned(element);
    return true;
  };
  if (cursor.Take(0xA1, &tagged) && !number(tagged, &controlling)) return;
  // A 32-bit copy, because `value` writes through a uint32_t pointer; an absent element brings the
  // preset 0xFFFF back unchanged.
  uint32_t basic = basicService;
  // The tags are tried in ascending order, 0xA1 through 0xA6, and this order must be kept: the
  // cursor does not go back to an element it has passed.
  if (!value(2, &basic) || !value(3, &messages)) return;
  basicService = static_cast<uint16_t>(basic);
  if (cursor.Take(0xA4, &tagged) && !number(tagged, &provided)) return;
  // Under 0x85 the contents are the time itself. Under 0xA5 they are normally an element whose
  // contents are the time; if they do not read as an element, they are taken as they stand.
  if (cursor.Take(0x85, &tagged)) {
    time = XString::FromBytes(tagged.contents, tagged.length);
  } else if (cursor.Take(0xA5, &tagged)) {
    BerElement inner;
    time = ReadBerElement(tagged.contents, tagged.end, &inner) ? XString::FromBytes(inner.contents, inner.length)
                                                                : XString::FromBytes(tagged.contents, tagged.length);
  }
  if (cursor.Take(0xA6, &tagged)) {
    // Implicit: the reference and status themselves; explicit: a SEQUENCE
    // of them.
    BerElement sequence;
    // The SEQUENCE counts as a wrapper only if it fills the tagged element to its last octet. With
    // 02 01 07 0A 01 01 inside 0xA6 the first element is an INTEGER, so the cursor starts at the
    // tagged contents and reads reference 7 and status 1.
    const bool wrapped = ReadBerElement(tagged.contents, tagged.end, &sequence) && sequence.tag == kBerSequence &&
                         sequence.end == tagged.end;
    BerCursor id = wrapped ? BerCursor(sequence.contents, sequence.end) : BerCursor(tagged.contents, tagged.end);
    reference = id.RequiredNumber();
    // The status is optional behind the required reference, and 0xFFFF marks it as absent.
    status = id.Number(0xFFFF);
    if (!id.Ok()) return;
  }
  if (!cursor.Ok()) return;
  Indication indication(this, invoke);
  // The d parameter is the 32-bit message count. The status goes out before the reference, the
  // reverse of their order in the argument.
  indication.Send("wdwwssss", basicService, messages, status, reference, NumberStruct(controlling).Data(),
                  NumberStruct(provided).Data(), Struct(time).Data(),
                  MessageElement(area, areaLength, kCalledNumberKey).Data());
}

void DispatchDSS1::OnInterrogateServedUserNumbers(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  // Nothing is read from the argument, and the empty format sends the event with no parameters of
  // its own. The temporary lives until Send has returned.
  Indication(this, invoke).Send("");
}

void DispatchDSS1::OnIntegerArgument(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  uint16_t value = 0;
  if (!IntegerArgument(invoke, &value)) return;
  // Serves the operations whose whole argument is one number; the function value tells the
  // application what the number belongs to.
  Indication(this, invoke).Send("w", value);
}

void DispatchDSS1::OnCcInterrogate(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  // Both parts are optional: an invoke without argument asks for all.
  uint16_t reference = kAbsentWord;
  PartyNumberRecord partyOfA;
  // The length is tested first because BerCursor::Sequence fails on a missing argument, and the
  // check below would then drop an interrogation that asks for all.
  if (invoke.ArgumentLength() != 0) {
    BerCursor cursor = BerCursor::Sequence(invoke);
    // Neither part has to be in the SEQUENCE: without a number the reference stays 0xFF, and
    // without a party number the struct goes out empty.
    reference = cursor.Number(kAbsentWord);
    cursor.Decode([&](const uint8_t* at, const uint8_t* end) { return DecodePartyNumber(&partyOfA, at, end); });
    if (!cursor.Ok()) return;
  }
  Indication(this, invoke).Send("ws", reference, NumberStruct(partyOfA).Data());
}

// ---------------------------------------------------------------------------
// The network role's answers and invocations

uint32_t DispatchDSS1::SendFacility(const uint8_t* built, const XString& more) {
  // Callers pass an encoder's result straight in, so a null from it is turned into an error code
  // here and nothing is sent.
  if (built == nullptr) return 0x2007;
  // The string starts with the Facility element; the elements in `more` are placed behind it in
  // the same message, not inside the component.
  XString elements = FacilityBuffer::Element(built);
  // A failed append must end the request, or the message would go out without its additional
  // elements.
  if (!elements.Append(more.Data(), more.Length())) return 0x1008;
  return InfoReq(elements);
}

namespace {

// The caller's reference of a request, dropped when the operation ends.
struct RequestReference {
  // Takes over the reference the caller passed in, so each method that takes a request sets this
  // up first: the destructor then releases it on every way out, early returns included. The
  // request must not be used after that.
  FacDescriptor* request;
  ~RequestReference() {
    if (request) request->Release();
  }
  // Without a request the invoke id is 0, and the operation below is kNoOperation.
  uint16_t InvokeId() const { return request ? request->ValueB() : 0; }
  uint16_t Operation() const { return request ? request->ValueA() : kNoOperation; }
};

XString CalledElements(const CcbsArgs& args) {
  // The number comes before the subaddress in the area, and both follow the Facility element when
  // SendFacility appends them.
  XString out = MakeIE(kCalledNumberKey, args.calledNumber);
  const XString subaddress = MakeIE(kCalledSubaddressKey, args.calledSubaddress);
  out.Append(subaddress.Data(), subaddress.Length());
  return out;
}

}  // namespace

uint32_t DispatchDSS1::CcbsStatusResp(FacDescriptor* request, uint16_t freeOrBusy) {
  RequestReference reference{request};
  // The encoder takes a flag, not the word: 0 becomes true and every other value false.
  return SendFacility(EncodeCcbsStatusResult(reference.InvokeId(), 0, freeOrBusy == 0));
}

uint32_t DispatchDSS1::NetworkResultResp(FacDescriptor* request, uint16_t value) {
  RequestReference reference{request};
  // The operation comes from the request's descriptor, so it is checked against the operation
  // count before the encoder gets it. The reference is released on this return as well.
  if (reference.Operation() >= kOperationCount) return 0x2007;
  return SendFacility(EncodeResultOrErrorFor(reference.Operation(), reference.InvokeId(), value));
}

uint32_t DispatchDSS1::CfInterrogateParametersResp(FacDescriptor* request, uint16_t value, const FacilityList& list) {
  RequestReference reference{request};
  std::vector<DiversionEntry> entries;
  ForEachEntry(list, kMaxDiversionEntries, [&](StructReader& entry) {
    DiversionEntry diversion;
    uint16_t procedure = 0;
    uint16_t basicService = 0;
    // An entry lacking one of its five fields is left out of the result, and the remaining entries
    // are still read.
    if (!entry.Word(&procedure) || !entry.Word(&basicService) || !entry.String(&diversion.servedUserNumber) ||
        !entry.String(&diversion.forwardedToNumber) || !entry.String(&diversion.forwardedToSubaddress))
      return;
    // Only the low octet of each word is used: 0x0102 becomes 0x02.
    diversion.procedure = procedure & 0xFF;
    diversion.basicService = basicService & 0xFF;
    entries.push_back(diversion);
  });
  // The result is sent even when no entry was usable; the list is then empty.
  return SendFacility(EncodeInterrogationDiversionResult(reference.InvokeId(), value, entries));
}

uint32_t DispatchDSS1::CfInterrogateNumbersResp(FacDescriptor* request, uint16_t value, const FacilityList& list) {
  RequestReference reference{request};
  std::vector<XString> numbers;
  ForEachEntry(list, kMaxDiversionEntries, [&](StructReader& entry) {
    XString number;
    // Each entry is a struct that holds the number as a struct of its own, hence the second read;
    // an entry without a readable one adds nothing.
    if (entry.String(&number)) numbers.push_back(number);
  });
  return SendFacility(EncodeInterrogateNumbersResult(reference.InvokeId(), value, numbers));
}

uint32_t DispatchDSS1::CcbsEraseCallLinkageIdReq(FacDescriptor* request, uint16_t callLinkageId) {
  RequestReference reference{request};
  // An invocation of the network's own, not an answer: nothing is read from the request, whose
  // reference is only released.
  return SendFacility(EncodeEraseCallLinkage(callLinkageId));
}

uint32_t DispatchDSS1::CcbsStatusReq(FacDescriptor* request, const CcbsArgs& args) {
  RequestReference reference{request};
  // The encoders take the service elements as bc, hlc, llc, while the indications above list them
  // as bc, llc, hlc; keep the two orders apart when changing either.
  return SendFacility(EncodeCcbsStatusRequest(args.recallMode, args.reference, args.bc, args.hlc, args.llc),
                      CalledElements(args));
}

uint32_t DispatchDSS1::CcbsRemoteUserFreeReq(FacDescriptor* request, const CcbsArgs& args) {
  RequestReference reference{request};
  // Unlike the status request, this one also carries B's number and subaddress in the component.
  // The called number and subaddress travel outside it, as elements of the message.
  return SendFacility(EncodeCcbsRemoteUserFree(args.recallMode, args.reference, args.numberOfB, args.subaddressOfB,
                                               args.bc, args.hlc, args.llc),
                      CalledElements(args));
}

uint32_t DispatchDSS1::CcbsBFreeReq(FacDescriptor* request, const CcbsArgs& args) {
  RequestReference reference{request};
  // Takes the same arguments as CcbsRemoteUserFreeReq; only the encoder, and with it the operation
  // invoked, is different.
  return SendFacility(EncodeCcbsBFree(args.recallMode, args.reference, args.numberOfB, args.subaddressOfB, args.bc,
                                      args.hlc, args.llc),
                      CalledElements(args));
}

uint32_t DispatchDSS1::CcbsEraseReq(FacDescriptor* request, const CcbsArgs& args) {
  RequestReference reference{request};
  // The erase reason goes last, as DecodeCcbs expects it on the receiving side.
  return SendFacility(EncodeCcbsErase(args.recallMode, args.reference, args.numberOfB, args.subaddressOfB, args.bc,
                                      args.hlc, args.llc, args.eraseReason),
                      CalledElements(args));
}

uint32_t DispatchDSS1::CcbsStopAlertingReq(FacDescriptor* request, uint16_t ccbsReference) {
  RequestReference reference{request};
  return SendFacility(EncodeCcbsStopAlerting(ccbsReference));
}

uint32_t DispatchDSS1::CcbsRequestResp(FacDescriptor* request, uint16_t value1, uint16_t value2, uint16_t value3) {
  RequestReference reference{request};
  // Answers a received invocation, so the invoke id comes from the request's descriptor to let the
  // terminal match the result to its invoke. The three values are passed on unchanged.
  return SendFacility(EncodeCcbsRequestResult(reference.InvokeId(), value1, value2, value3));
}

uint32_t DispatchDSS1::CcbsInterrogateResp(FacDescriptor* request, uint16_t value1, uint16_t value2,
                                           const FacilityList& list) {
  RequestReference reference{request};
  // The controller supplies the bearer variant with which CcEntries turns each entry's CIP into
  // service elements. Entries that do not parse are already left out of the vector here.
  const std::vector<CcbsCallDetails> calls = CcEntries(list, GetController());
  return SendFacility(EncodeCcbsInterrogateResult(reference.InvokeId(), value1, value2, calls));
}

uint32_t DispatchDSS1::CcnrRequestResp(FacDescriptor* request, uint16_t value1, uint16_t value2, uint16_t value3) {
  RequestReference reference{request};
  // Differs from CcbsRequestResp only in the encoder, so a change to the handling of one usually
  // belongs in the other.
  return SendFacility(EncodeCcnrRequestResult(reference.InvokeId(), value1, value2, value3));
}

uint32_t DispatchDSS1::CcnrInterrogateResp(FacDescriptor* request, uint16_t value1, uint16_t value2,
                                           const FacilityList& list) {
  RequestReference reference{request};
  // Uses the same entry layout and limit of 5 as the CCBS answer, so a change in CcEntries affects
  // both results.
  const std::vector<CcbsCallDetails> calls = CcEntries(list, GetController());
  return SendFacility(EncodeCcnrInterrogateResult(reference.InvokeId(), value1, value2, calls));
}

}  // namespace morvane
