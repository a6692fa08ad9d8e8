// Application20: the supplementary services an application asks for
// without a call (FACILITY selector 3 addressed to a controller) and the
// FACILITY_INDs that carry their outcomes back.
//
// A request is checked against its function's format, handed to the line's
// dispatcher with a FacDescriptor that names this application, and
// confirmed at once with the dispatcher's SS info. The outcome comes back as
// an event of the descriptor (key 3 | 0x4000, sub-key the function) with the
// result Info and, for a return result, the octets of the whole component;
// the handlers below read result data only inside that component.
#include <cstring>

#include "morvane/adapter/controller.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/applic20param.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/plci20.h"
#include "morvane/core/context.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"

namespace morvane {

namespace {

// SsGetSupportedServices answers with this mask when the request names controller 0 and no line
// can be asked.
constexpr uint32_t kAllSupplementaryServices = 0x7FF;

// The result function (0-28) -> the notification-mask bit that lets its
// result through (0: none).
constexpr uint16_t kResultMaskBits[29] = {
    0,      0,      0x0001, 0x0001, 0x0002, 0x0002, 0x0004, 0x0008, 0x0008, 0x0010,
    0x0010, 0x0010, 0x0010, 0x0020, 0x0040, 0x0080, 0x0080, 0x0080, 0x0080, 0x0100,
    0x0100, 0x0200, 0x0200, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400,
};

// Reads the fields of a service parameter that CheckParams accepted.
class ParamReader {
 public:
  // The calls must follow the format string exactly, field by field, because the reader keeps
  // nothing but its position.
  ParamReader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}
  // A word that would pass the end reads as 0, but the position still moves on by two.
  uint16_t Word() {
    const uint16_t value = at_ + 2 <= end_ ? CapiReadU16(at_) : 0;
    at_ += 2;
    return value;
  }
  uint32_t Dword() {
    const uint32_t value = at_ + 4 <= end_ ? CapiReadU32(at_) : 0;
    at_ += 4;
    return value;
  }
  // The position moves behind the whole struct, length prefix included: from 02 41 42 the two
  // octets 41 42 are returned and the reader advances by three.
  XString Struct() {
    const uint8_t* contents = nullptr;
    size_t length = 0;
    if (!StructContents(at_, end_, &contents, &length)) {
      // After a struct that cannot be opened no later boundary can be trusted, so the reader goes
      // to the end and the remaining fields come out as 0 or empty.
      at_ = end_;
      return XString();
    }
    at_ = contents + length;
    return XString::FromBytes(contents, length);
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// ---- result data ----------------------------------------------------------------------

// The data of a return result: behind the operation value inside the
// result's SEQUENCE; when they are one constructed element (the result's
// own SEQUENCE or SET), its contents. Empty for anything else. Nothing
// outside the component is ever read.
struct ResultArea {
  // Both pointers null is the empty area. The result handlers depend on it: their loops then run
  // zero times and OptionalValue returns at once.
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

// Walks the component from outside in: the return result, its invoke id, the SEQUENCE, and the
// operation value inside it. Each element is read within the bounds of the one around it. With a
// SEQUENCE of 30 08 02 01 07 30 03 0A 01 01 the operation is 02 01 07, and the area becomes 0A 01
// 01, the contents of the inner SEQUENCE.
ResultArea ResultDataOf(std::span<const uint8_t> component) {
  ResultArea area;
  const uint8_t* at = component.data();
  const uint8_t* end = at + component.size();
  BerElement outer, id, sequence, operation;
  if (!ReadBerElement(at, end, &outer) || outer.tag != kTagReturnResult) return area;
  if (!ReadBerElement(outer.contents, outer.end, &id) || id.tag != kBerInteger) return area;
  if (!ReadBerElement(id.end, outer.end, &sequence) || sequence.tag != kBerSequence) return area;
  if (!ReadBerElement(sequence.contents, sequence.end, &operation)) return area;
  area.begin = operation.end;
  area.end = sequence.end;
  BerElement data;
  // Unwrapping needs a single element that fills the area exactly. If a second element follows the
  // first, the area keeps both as they are, because the first SEQUENCE is then only one of several
  // values.
  if (ReadBerElement(area.begin, area.end, &data) && data.end == area.end &&
      (data.tag == kBerSequence || data.tag == kBerSet)) {
    area.begin = data.contents;
    area.end = data.end;
  }
  return area;
}

// The two types encode their value alike, and the fields read through this helper may use either.
bool IsIntegerTag(uint8_t tag) { return tag == kBerInteger || tag == kBerEnumerated; }

// An optional INTEGER or ENUMERATED at `at`: its value (or `absent`) and
// the position behind it.
const uint8_t* OptionalValue(const uint8_t* at, const uint8_t* end, uint16_t absent, uint16_t* value) {
  *value = absent;
  BerElement element;
  // When the value is absent nothing is consumed, so the caller reads its next field at the same
  // place. A null `at` from an empty area comes back as null, which is why callers test it.
  if (at >= end || !ReadBerElement(at, end, &element) || !IsIntegerTag(element.tag)) return at;
  *value = static_cast<uint16_t>(BerUnsigned(element));
  return element.end;
}

XString StructOf(const XString& contents) { return MakeCapiStruct(contents); }

// A list of entry structs as one struct (long form above 254 octets).
class ListBuilder {
 public:
  // Once an Append fails, later entries are refused as well. Otherwise a short entry could still
  // fit behind a lost long one and leave a gap in the list.
  void Add(const XString& entry) {
    if (!ok_) return;
    const XString wrapped = StructOf(entry);
    ok_ = entries_.Append(wrapped.Data(), wrapped.Length());
  }
  XString Finish() const { return MakeCapiStruct(entries_); }

 private:
  XString entries_;
  bool ok_ = true;
};

// Packs a CAPI parameter list into an XString (an entry of a list).
XString PackEntry(const char* format, std::initializer_list<CapiArg> values) {
  // Packing runs twice: with a null buffer it only measures, then it writes. The size is compared
  // with the buffer in between, so an entry above 1024 bytes is never written. It gives an empty
  // string, which the decoders report as a failed entry.
  const size_t count = PackCapiParams(nullptr, format, values.begin(), values.size());
  if (count == kCapiPackFailed || count > 0xFFFF) return XString();
  uint8_t buffer[1024];
  if (count > sizeof buffer) return XString();
  PackCapiParams(buffer, format, values.begin(), values.size());
  return XString::FromBytes(buffer, count);
}

// One entry of a CF Interrogate Parameters result: served user number (or
// NULL), basic service, procedure, forwarded-to address, and the optional
// remote-enabled BOOLEAN. False unless the entry ends exactly there.
bool DecodeParameterEntry(const BerElement& entry, XString* out) {
  // The fields are read in the order of the encoding, each from the end of the one before. A null
  // position means a decoding error, and a position that has not moved means that the element is
  // missing.
  if (entry.tag != kBerSequence) return false;
  const uint8_t* at = entry.contents;
  const uint8_t* end = entry.end;
  PartyNumberRecord served;
  int32_t allNumbers = 0;
  // A NULL in place of the number sets `allNumbers`, and the application then gets an empty served
  // number struct.
  at = DecodePartyNumberOrNull(&served, &allNumbers, at, end);
  if (at == nullptr || at >= end) return false;
  BerElement service, procedure;
  if (!ReadBerElement(at, end, &service) || !IsIntegerTag(service.tag)) return false;
  if (!ReadBerElement(service.end, end, &procedure) || !IsIntegerTag(procedure.tag)) return false;
  AddressRecord forwardedTo;
  at = DecodeAddress(&forwardedTo, procedure.end, end);
  // The forwarded-to address is required here, so a decoder that consumed nothing is a failure
  // too.
  if (at == nullptr || at == procedure.end) return false;
  BerElement remote;
  // Tag 0x01 is a BOOLEAN. It is stepped over so that the end test below holds; its value is not
  // passed to the application.
  if (at < end && ReadBerElement(at, end, &remote) && remote.tag == 0x01) at = remote.end;
  if (at != end) return false;
  // The structs need names of their own, because the arguments below are built from their Data()
  // pointers and the octets must live until PackEntry returns. Note that the packed entry puts the
  // procedure before the basic service, the reverse of the order in which they were read.
  const XString servedStruct = StructOf(allNumbers ? XString() : PartyNumberToIE(served));
  const XString numberStruct = StructOf(PartyNumberToIE(forwardedTo.number));
  const XString subaddressStruct = StructOf(SubaddressToIE(forwardedTo.subaddress));
  *out = PackEntry("wwsss", {CapiArg(BerUnsigned(procedure) & 0xFFFF), CapiArg(BerUnsigned(service) & 0xFFFF),
                             CapiArg(servedStruct.Data()), CapiArg(numberStruct.Data()),
                             CapiArg(subaddressStruct.Data())});
  return !out->IsEmpty();
}

// One entry of a CCBS or CCNR Interrogate result: address of B, the Q.931
// elements (tag 0x40), the reference and an optional subaddress of A.
bool DecodeCallEntry(const BerElement& entry, Controller* controller, XString* out) {
  // The return statements for bad input all stand before the ServiceRecord is initialised, so a
  // failed entry leaves nothing to free.
  if (entry.tag != kBerSequence) return false;
  const uint8_t* end = entry.end;
  AddressRecord b;
  const uint8_t* at = DecodeAddress(&b, entry.contents, end);
  if (at == nullptr || at == entry.contents) return false;
  Pss1InfoRecord elements;
  // The Q.931 elements may be left out. `elements` then keeps its initial state, and the CIP is
  // derived from that.
  if (at < end && *at == 0x40) {
    at = DecodePss1InformationElement(&elements, at, end);
    if (at == nullptr) return false;
  }
  BerElement reference;
  if (!ReadBerElement(at, end, &reference) || reference.tag != kBerInteger) return false;
  at = reference.end;
  if (at < end) {
    // The subaddress of A is decoded only to find where the entry ends; its contents are not
    // reported.
    PartySubaddressRecord subaddressOfA;
    at = DecodePartySubaddress(&subaddressOfA, at, end);
    if (at == nullptr) return false;
  }
  if (at != end) return false;
  ServiceRecord service;
  service.Init(0);
  service.bc = elements.bearerCapability;
  service.llc = elements.lowLayerCompatibility;
  service.hlc = elements.highLayerCompatibility;
  // The CIP is not part of the network's result, so it is worked out from the bearer capability,
  // LLC and HLC. The bearer variant of the line matters for this, and without a controller the
  // ETSI one is used.
  service.DeriveCIP(controller ? controller->GetBearerVariant() : kBearerVariantEtsi);
  const XString bc = StructOf(service.bc), llc = StructOf(service.llc), hlc = StructOf(service.hlc);
  const XString number = StructOf(PartyNumberToIE(b.number)), subaddress = StructOf(SubaddressToIE(b.subaddress));
  *out = PackEntry("wwsssss", {CapiArg(BerUnsigned(reference) & 0xFFFF), CapiArg(service.cip), CapiArg(bc.Data()),
                               CapiArg(llc.Data()), CapiArg(hlc.Data()), CapiArg(number.Data()),
                               CapiArg(subaddress.Data())});
  // Freed only after packing, because the argument list still reads the CIP from the record.
  service.Free();
  return !out->IsEmpty();
}

// Walks the entries (tag, one-byte length, contents) of [at, end); a
// decoding error ends the list, an entry that does not decode to its end is
// left out.
template <typename Decode>
XString DecodeList(const uint8_t* at, const uint8_t* end, Decode decode) {
  // The walk always goes on from the end of the entry just read, whether or not it could be
  // decoded, so one unusable entry does not cost the ones behind it.
  ListBuilder list;
  while (at != nullptr && at < end) {
    BerElement entry;
    if (!ReadBerElement(at, end, &entry)) break;
    // A fresh string for each entry keeps what a failed decode left behind out of the next one.
    XString decoded;
    if (decode(entry, &decoded)) list.Add(decoded);
    at = entry.end;
  }
  return list.Finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// The shared checks

Controller* Application20::FindControllerForFacility(const CapiMessage& m, const char* format) {
  // A null return means that the request has already been confirmed with an error, so callers must
  // return without sending a second confirmation.
  ServiceParameter service;
  if (!ReadServiceParameter(m, &service)) {
    SendConf(m, INFO_ILLEGAL_PARAMETER, "w", 0);
    return nullptr;
  }
  if (!CheckParams(service.contents, service.End(), format)) {
    // A broken service parameter is reported as SS info inside a confirmation with Info 0. The
    // other two failures go in the Info itself, with SS info 0.
    SendConf(m, 0, "w", INFO_ILLEGAL_PARAMETER);
    return nullptr;
  }
  Controller* controller = LookupController(m.Address() & 0xFF);
  if (controller == nullptr) {
    SendConf(m, INFO_ILLEGAL_IDENTIFIER, "w", 0);
    return nullptr;
  }
  return controller;
}

morvane::Dispatch* Application20::FindDispatchForFacility(const CapiMessage& m, const char* format) {
  Controller* controller = FindControllerForFacility(m, format);
  if (controller == nullptr) return nullptr;
  ServiceParameter service;
  // The result needs no test: the same message was already read successfully in
  // FindControllerForFacility.
  ReadServiceParameter(m, &service);
  LinkAddress link;
  // Octets behind the fields of the format may choose a particular link. For "dw" those fields
  // take six bytes, so the extra part would start at offset 6. Without it the default LinkAddress
  // is used.
  if (const uint8_t* extra = SkipParams(service.contents, service.End(), format)) {
    if (const uint16_t info = ParseBChannelExtra(&link, extra, service.End())) {
      SendConf(m, info, "w", 0);
      return nullptr;
    }
  }
  const TargetOrInfo found = controller->GetDispatcher(link);
  // The cast gives null both when there is no target and when the target is of another type, so
  // one test covers both.
  auto* dispatcher = dynamic_cast<morvane::Dispatch*>(found.target);
  if (dispatcher == nullptr) {
    SendConf(m, INFO_ILLEGAL_IDENTIFIER, "w", 0);
    return nullptr;
  }
  return dispatcher;
}

// The descriptor remembers what the outcome must quote later, when the request message is gone:
// selector, function and request value. The result may be null, which callers confirm as
// INFO_OS_RESOURCE_ERROR.
FacDescriptor* Application20::MakeFacDescriptor(const CapiMessage& m) {
  const uint16_t selector = m.U16At(12);
  uint16_t function = 0;
  uintptr_t request = 0;
  ServiceParameter service;
  if (m.Length() > kFacilityParameterOffset &&
      StructContents(m.Data() + kFacilityParameterOffset, m.End(), &service.facility, &service.facilityLength)) {
    if (service.facilityLength >= 2) function = CapiReadU16(service.facility);
    // The request value is the first four bytes of the service parameter. For formats that start
    // with "d" this is the application's handle; for "ww" it is just the first two words, so 1 and
    // 2 give 0x00020001. Shorter parameters leave it at 0.
    if (ReadServiceParameter(m, &service) && service.length >= 4) request = CapiReadU32(service.contents);
  }
  return FacDescriptor::CreateOwned(selector, function, request, this);
}

// ---------------------------------------------------------------------------
// Requests of selector 3

void Application20::SsGetSupportedServices(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  ServiceParameter service;
  if (!ReadServiceParameter(m, &service)) {
    SendConf(m, INFO_ILLEGAL_PARAMETER, "w", 0);
    return;
  }
  if (service.length != 0) {
    SendConf(m, 0, "w", INFO_ILLEGAL_PARAMETER);
    return;
  }
  // The full mask survives only for address 0. A known controller replaces it with its own
  // services, and an unknown number other than 0 is refused.
  uint32_t mask = kAllSupplementaryServices;
  if (Controller* controller = LookupController(m.Address() & 0xFF)) {
    mask = controller->GetSupplServices();
  } else if ((m.Address() & 0xFF) != 0) {
    SendConf(m, INFO_ILLEGAL_IDENTIFIER, "w", 0);
    return;
  }
  SendConf(m, 0, "wd", 0, mask);
}

void Application20::SsListen(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  Controller* controller = FindControllerForFacility(m, "d");
  if (controller == nullptr) return;
  ServiceParameter service;
  ReadServiceParameter(m, &service);
  // The accepted format "d" guarantees the four bytes of the mask that are read here.
  SetListen(8, controller, 0, 0, false, 0, CapiReadU32(service.contents), 0);
  SendConf(m, 0, "w", 0);
}

namespace {

// The common road of the dispatcher requests: checks, descriptor, the
// operation (which takes the descriptor's reference), the answer.
template <typename Call>
void RunDispatchRequest(Application20* application, const CapiMessage& m, const char* format, Call call) {
  // The checks run before the descriptor is made, so a refused request has no descriptor to give
  // back. As the finder has already confirmed the error, a null dispatcher ends the request
  // silently.
  morvane::Dispatch* dispatcher = application->FindDispatchForFacility(m, format);
  if (dispatcher == nullptr) return;
  // Keeps the dispatcher alive while the operation runs and its result is turned into the
  // confirmation.
  RefPtr<morvane::Dispatch> hold(dispatcher);
  ServiceParameter service;
  ReadServiceParameter(m, &service);
  ParamReader reader(service.contents, service.End());
  FacDescriptor* descriptor = application->MakeFacDescriptor(m);
  if (descriptor == nullptr) {
    application->SendConf(m, 0, "w", INFO_OS_RESOURCE_ERROR);
    return;
  }
  // The low half of the result is the SS info; the high half says nothing.
  application->SendConf(m, 0, "w", uint16_t(call(dispatcher, descriptor, reader) & 0xFFFF));
}

// Reads the fields in the order of "dwws", or of "dwwsss" when `forwardedTo` is set. The flag must
// agree with the format that the caller had checked, or the reader runs past the accepted fields.
DiversionArgs ReadDiversion(ParamReader& reader, bool forwardedTo) {
  DiversionArgs args;
  reader.Dword();  // the handle: the descriptor keeps it
  // Only the low octet of each word is kept, so 0x0102 arrives as 2.
  args.procedure = reader.Word() & 0xFF;
  args.basicService = reader.Word() & 0xFF;
  args.servedUserNumber = reader.Struct();
  if (forwardedTo) {
    args.forwardedToNumber = reader.Struct();
    args.forwardedToSubaddress = reader.Struct();
  }
  return args;
}

}  // namespace

// The longer format goes together with `true`, since activation alone among these three needs the
// forwarded-to number and subaddress.
void Application20::SsCfActivate(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "dwwsss", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    return d->CfActivateReq(f, ReadDiversion(r, true));
  });
}

void Application20::SsCfDeactivate(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "dwws", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    return d->CfDeactivateReq(f, ReadDiversion(r, false));
  });
}

void Application20::SsCfInterrogateParameters(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "dwws", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    return d->CfInterrogateParametersReq(f, ReadDiversion(r, false));
  });
}

// The handle is the only parameter, and as MakeFacDescriptor picks it up the reader is not used.
void Application20::SsCfInterrogateNumbers(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "d",
                     [](morvane::Dispatch* d, FacDescriptor* f, ParamReader&) { return d->CfInterrogateNumbersReq(f); });
}

void Application20::SsCcbsRequest(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "dw", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    // Steps over the handle, which the descriptor already holds, so that the next Word is the one
    // behind it. The CCBS and CCNR requests below do the same.
    r.Dword();
    return d->CcbsRequestReq(f, r.Word() & 0xFF);
  });
}

void Application20::SsCcbsDeactivate(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "dw", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    r.Dword();
    return d->CcbsDeactivateReq(f, r.Word() & 0xFF);
  });
}

void Application20::SsCcbsInterrogate(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "dws", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    r.Dword();
    // The word is read in a statement of its own because C++ does not fix the order in which call
    // arguments are evaluated. With both reads inside the call, the struct could be taken first,
    // from the wrong position.
    const uint16_t reference = r.Word() & 0xFF;
    return d->CcbsInterrogateReq(f, reference, r.Struct());
  });
}

void Application20::SsCcnrRequest(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "dw", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    r.Dword();
    return d->CcnrRequestReq(f, r.Word() & 0xFF);
  });
}

void Application20::SsCcnrInterrogate(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "dws", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    r.Dword();
    // Read before the call for the same reason as in SsCcbsInterrogate: the reader's position
    // depends on the order.
    const uint16_t reference = r.Word() & 0xFF;
    return d->CcnrInterrogateReq(f, reference, r.Struct());
  });
}

void Application20::SsMwiActivate(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  // Message waiting goes to the line's first dispatcher: no link address
  // is read behind its parameters.
  const CapiMessage m{bytes};
  // RunDispatchRequest is not used here, since its finder would take octets behind the format as a
  // link address. The steps it would have done are therefore written out below.
  Controller* controller = FindControllerForFacility(m, "wdwwwssss");
  if (controller == nullptr) return;
  auto* dispatcher = dynamic_cast<morvane::Dispatch*>(controller->GetDispatcher(LinkAddress()).target);
  if (dispatcher == nullptr) {
    SendConf(m, INFO_ILLEGAL_IDENTIFIER, "w", 0);
    return;
  }
  RefPtr<morvane::Dispatch> hold(dispatcher);
  ServiceParameter service;
  ReadServiceParameter(m, &service);
  ParamReader r(service.contents, service.End());
  MwiArgs args;
  args.basicService = r.Word() & 0xFF;
  // This is the one double word among the numbers, matching the "d" in "wdwww". Reading it as a
  // word would shift every field behind it.
  args.numberOfMessages = r.Dword();
  args.messageStatus = r.Word();
  args.messageReference = r.Word();
  args.invocationMode = r.Word();
  args.receivingUserNumber = r.Struct();
  args.controllingUserNumber = r.Struct();
  args.controllingUserProvidedNumber = r.Struct();
  args.time = r.Struct();
  FacDescriptor* descriptor = MakeFacDescriptor(m);
  if (descriptor == nullptr) {
    SendConf(m, 0, "w", INFO_OS_RESOURCE_ERROR);
    return;
  }
  SendConf(m, 0, "w", uint16_t(dispatcher->MwiActivateReq(descriptor, args) & 0xFFFF));
}

// Deactivation carries a shorter list, so the other members of MwiArgs keep their initial values.
void Application20::SsMwiDeactivate(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "wwss", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    MwiArgs args;
    args.basicService = r.Word() & 0xFF;
    args.invocationMode = r.Word();
    args.receivingUserNumber = r.Struct();
    args.controllingUserNumber = r.Struct();
    return d->MwiDeactivateReq(f, args);
  });
}

// ---------------------------------------------------------------------------
// Results

bool Application20::ResultWanted(Controller* controller, uint16_t function) {
  // The bound keeps the function from indexing behind the table. Functions 0 and 1 have no bit and
  // so are never wanted; function 13 is wanted when the mask contains 0x0020.
  if (function >= sizeof kResultMaskBits / sizeof kResultMaskBits[0]) return false;
  return (NotificationMask(controller) & kResultMaskBits[function]) != 0;
}

uint16_t Application20::SsResultInd(FacDescriptor* descriptor, Controller* controller, const char* format,
                                    const CapiArg* args, size_t count) {
  // The caller's format is set inside the fixed frame, so "wd" becomes "dw(w(wd))": controller,
  // selector, then the facility parameter with the function and its own struct. The frame takes
  // seven characters, which leaves room for a format of up to 40.
  char combined[48];
  CapiArg all[12];
  if (std::snprintf(combined, sizeof combined, "dw(w(%s))", format) >= int(sizeof combined) ||
      count + 3 > sizeof all / sizeof all[0])
    return 0;
  // These three values fill the frame, which is why the caller's arguments start at index 3 and at
  // most nine of them fit.
  all[0] = ControllerNumberOf(controller);
  all[1] = descriptor->Selector();
  all[2] = descriptor->Function();
  for (size_t i = 0; i < count; ++i) all[i + 3] = args[i];
  // Callers that expect a response pass the returned value to AddPendingFacility together with the
  // descriptor.
  return QueueMessageV(MessageNumber(), kFacilityInd, combined, all, count + 3);
}

namespace {

// The frame of every result handler: the application is current, and the
// notification mask decides whether the result is wanted at all.
class ResultScope {
 public:
  // Pushing in the constructor and popping in the destructor keeps the context balanced on each
  // return path of a handler, the early ones included.
  explicit ResultScope(Application20* application) { PushContextApplication(&frame_, application); }
  ~ResultScope() { PopContext(&frame_); }
  // A copy would pop the same frame a second time.
  ResultScope(const ResultScope&) = delete;
  ResultScope& operator=(const ResultScope&) = delete;

 private:
  ContextFrame frame_;
};

}  // namespace

// Serves results that carry nothing but the Info. The outcome's octets are ignored, and a result
// that the notification mask excludes is dropped without a trace to the application.
void Application20::SsPlainResult(FacDescriptor* descriptor, Controller* controller, uint32_t value,
                                  FacilityOutcome) {
  ResultScope scope(this);
  if (descriptor == nullptr || !ResultWanted(controller, descriptor->Function())) return;
  const CapiArg args[] = {CapiArg(value & 0xFFFF)};
  SsResultInd(descriptor, controller, "w", args, 1);
}

void Application20::SsResultWithHandle(FacDescriptor* descriptor, Controller* controller, uint32_t value,
                                       FacilityOutcome) {
  ResultScope scope(this);
  if (descriptor == nullptr || !ResultWanted(controller, descriptor->Function())) return;
  // The handle from the request goes back, so that an application with several requests under way
  // can tell which one this answers.
  const CapiArg args[] = {CapiArg(value & 0xFFFF), CapiArg(uint32_t(descriptor->Request()))};
  SsResultInd(descriptor, controller, "wd", args, 2);
}

void Application20::SsCcbsRequestResult(FacDescriptor* descriptor, Controller* controller, uint32_t value,
                                        FacilityOutcome data) {
  ResultScope scope(this);
  if (descriptor == nullptr || !ResultWanted(controller, descriptor->Function())) return;
  uint16_t recallMode = 0, reference = 0;
  // Only a successful result has data to decode. After an error the indication is still sent, with
  // recall mode and reference 0.
  if (value == 0) {
    const ResultArea area = ResultDataOf(data);
    // With an area of 0A 01 01 02 01 05 the recall mode becomes 1 and reading goes on at 02 01 05,
    // which gives the reference 5.
    const uint8_t* at = OptionalValue(area.begin, area.end, 0, &recallMode);
    BerElement element;
    if (at && ReadBerElement(at, area.end, &element) && element.tag == kBerInteger)
      reference = static_cast<uint16_t>(BerUnsigned(element));
  }
  const CapiArg args[] = {CapiArg(value & 0xFFFF), CapiArg(uint32_t(descriptor->Request())), CapiArg(recallMode),
                          CapiArg(reference)};
  // The indication must be queued first, because its return value is what the descriptor is filed
  // under.
  AddPendingFacility(SsResultInd(descriptor, controller, "wdww", args, 4), descriptor);
}

void Application20::SsCfNumbersResult(FacDescriptor* descriptor, Controller* controller, uint32_t value,
                                      FacilityOutcome data) {
  ResultScope scope(this);
  if (descriptor == nullptr || !ResultWanted(controller, descriptor->Function())) return;
  // The list starts as an empty struct, so the indication keeps its "wds" shape when the request
  // failed or brought no numbers.
  XString list = MakeCapiStruct(nullptr, 0);
  if (value == 0) {
    const ResultArea area = ResultDataOf(data);
    ListBuilder numbers;
    for (const uint8_t* at = area.begin; at != nullptr && at < area.end;) {
      PartyNumberRecord number;
      const uint8_t* next = DecodePartyNumber(&number, at, area.end);
      // A decoder that did not move ends the loop as well, since it would otherwise try the same
      // position for ever. The numbers collected up to then are still reported.
      if (next == nullptr || next == at) break;
      numbers.Add(PartyNumberToIE(number));
      at = next;
    }
    list = numbers.Finish();
  }
  // The argument is built from the pointer into `list`, so the string has to stay unchanged until
  // SsResultInd has returned.
  const CapiArg args[] = {CapiArg(value & 0xFFFF), CapiArg(uint32_t(descriptor->Request())), CapiArg(list.Data())};
  AddPendingFacility(SsResultInd(descriptor, controller, "wds", args, 3), descriptor);
}

void Application20::SsCfParametersResult(FacDescriptor* descriptor, Controller* controller, uint32_t value,
                                         FacilityOutcome data) {
  ResultScope scope(this);
  if (descriptor == nullptr || !ResultWanted(controller, descriptor->Function())) return;
  XString list = MakeCapiStruct(nullptr, 0);
  if (value == 0) {
    const ResultArea area = ResultDataOf(data);
    // Entries that DecodeParameterEntry rejects are left out, so the application may see fewer
    // entries than the network sent.
    list = DecodeList(area.begin, area.end,
                      [](const BerElement& entry, XString* out) { return DecodeParameterEntry(entry, out); });
  }
  const CapiArg args[] = {CapiArg(value & 0xFFFF), CapiArg(uint32_t(descriptor->Request())), CapiArg(list.Data())};
  AddPendingFacility(SsResultInd(descriptor, controller, "wds", args, 3), descriptor);
}

void Application20::SsCcbsInterrogateResult(FacDescriptor* descriptor, Controller* controller, uint32_t value,
                                            FacilityOutcome data) {
  ResultScope scope(this);
  if (descriptor == nullptr || !ResultWanted(controller, descriptor->Function())) return;
  XString list = MakeCapiStruct(nullptr, 0);
  uint16_t recallMode = 0;
  if (value == 0) {
    const ResultArea area = ResultDataOf(data);
    // The recall mode comes before the list of calls. If the area is empty the returned position
    // is null, and the list stays empty.
    const uint8_t* at = OptionalValue(area.begin, area.end, 0, &recallMode);
    BerElement details;
    if (at && ReadBerElement(at, area.end, &details) && details.tag == kBerSequence) {
      // The controller is captured because DecodeCallEntry needs the line's bearer variant to
      // derive each CIP.
      list = DecodeList(details.contents, details.end, [controller](const BerElement& entry, XString* out) {
        return DecodeCallEntry(entry, controller, out);
      });
    }
  }
  const CapiArg args[] = {CapiArg(value & 0xFFFF), CapiArg(uint32_t(descriptor->Request())), CapiArg(recallMode),
                          CapiArg(list.Data())};
  AddPendingFacility(SsResultInd(descriptor, controller, "wdws", args, 4), descriptor);
}

// The requests that make a call of their own go to PLCI20, which answers
// them with the new PLCI's address.
void Application20::SsResume(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  // No dispatcher or descriptor is involved here: once the format is accepted, PLCI20 takes over
  // the message and the controller. A null controller means that the refusal is already sent.
  if (Controller* controller = FindControllerForFacility(m, "s")) PLCI20::ResumeReq(controller, m);
}

void Application20::SsConfBegin(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  if (Controller* controller = FindControllerForFacility(m, "d")) PLCI20::ConfBeginReq(controller, m);
}

void Application20::SsCcbsCall(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  if (Controller* controller = FindControllerForFacility(m, "wwwsssss")) PLCI20::CcbsCallReq(controller, m);
}

// ---------------------------------------------------------------------------
// Network-side requests (selector 0x83): a line in the network role invokes
// its terminals' supplementary services.

void Application20::NetCfActivationNotify(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  // Network-side formats carry no handle in front, so ReadDiversion, which skips one, cannot be
  // used and the fields are read here from the first word on.
  RunDispatchRequest(this, CapiMessage{bytes}, "wwsss", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    DiversionArgs args;
    args.procedure = r.Word() & 0xFF;
    args.basicService = r.Word() & 0xFF;
    args.servedUserNumber = r.Struct();
    args.forwardedToNumber = r.Struct();
    args.forwardedToSubaddress = r.Struct();
    return d->CfActivationNotifyReq(f, args);
  });
}

void Application20::NetCfDeactivationNotify(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  // The same fields as the activation, without the forwarded-to number and subaddress.
  RunDispatchRequest(this, CapiMessage{bytes}, "wws", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    DiversionArgs args;
    args.procedure = r.Word() & 0xFF;
    args.basicService = r.Word() & 0xFF;
    args.servedUserNumber = r.Struct();
    return d->CfDeactivationNotifyReq(f, args);
  });
}

void Application20::NetCcbsEraseCallLinkageId(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  // The format demands two structs behind the word, but only the word is passed to the dispatcher.
  RunDispatchRequest(this, CapiMessage{bytes}, "wss", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    return d->CcbsEraseCallLinkageIdReq(f, r.Word());
  });
}

void Application20::NetCcbsStopAlerting(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunDispatchRequest(this, CapiMessage{bytes}, "w", [](morvane::Dispatch* d, FacDescriptor* f, ParamReader& r) {
    // The word is passed on in full, not cut to its low octet as the reference is in the user-side
    // CCBS requests.
    return d->CcbsStopAlertingReq(f, r.Word());
  });
}

namespace {

// The CCBS data of a network-side request: the words, then BC, LLC, HLC and
// the called number and subaddress through a ServiceRecord and a
// NumberRecord, which check them; the structs of B when asked. Answers the
// first Info those checks give, or 0.
uint16_t ReadCcbsArgs(ParamReader& r, Controller* line, bool erase, bool withB, CcbsArgs* args) {
  args->recallMode = r.Word() & 0xFF;
  args->reference = r.Word();
  // The erase reason stands between the reference and the CIP, so the flag decides whether the
  // following word is taken as a reason or as the CIP.
  if (erase) args->eraseReason = r.Word() & 0xFF;
  const uint16_t cip = r.Word();
  ServiceRecord service;
  service.Init(2);
  NumberRecord numbers;
  numbers.Init(2);
  // The reader returns bare contents while the setters take a whole struct with its length, so the
  // prefix is built again. The local string keeps the octets alive during the setter.
  const auto set = [&r](auto setter) {
    const XString capiStruct = MakeCapiStruct(r.Struct());
    return setter(capiStruct.Data(), capiStruct.Data() + capiStruct.Length());
  };
  // The CIP is applied before BC, LLC and HLC, and its Info takes precedence. Without a line there
  // is no bearer variant to judge it by, so the request is refused.
  uint16_t info = line ? service.SetCIP(line->GetBearerVariant(), cip) : uint16_t(INFO_ILLEGAL_IDENTIFIER);
  // The five structs are read in separate statements, which fixes their order, and all of them are
  // read even after an error, so that the reader stands at the structs of B afterwards.
  const uint16_t bc = set([&](const uint8_t* a, const uint8_t* e) { return service.SetBC(a, e); });
  const uint16_t llc = set([&](const uint8_t* a, const uint8_t* e) { return service.SetLLC(a, e); });
  const uint16_t hlc = set([&](const uint8_t* a, const uint8_t* e) { return service.SetHLC(a, e); });
  const uint16_t called = set([&](const uint8_t* a, const uint8_t* e) { return numbers.SetCalledNumber(a, e); });
  const uint16_t sub = set([&](const uint8_t* a, const uint8_t* e) { return numbers.SetCalledSubaddress(a, e); });
  // Keeps the first failure in message order: if LLC and the called number are both refused, the
  // Info of LLC is returned.
  for (const uint16_t step : {bc, llc, hlc, called, sub})
    if (info == 0) info = step;
  // The values are taken over before the two records are freed below. This happens even when
  // `info` is set, and the caller then discards them.
  args->bc = service.bc;
  args->llc = service.llc;
  args->hlc = service.hlc;
  args->calledNumber = numbers.numbers[NumberRecord::kCalledNumber];
  args->calledSubaddress = numbers.numbers[NumberRecord::kCalledSubaddress];
  if (withB) {
    args->numberOfB = r.Struct();
    args->subaddressOfB = r.Struct();
  }
  // There is no early return between Init and this point, so both records are freed on every path.
  service.Free();
  numbers.Free();
  return info;
}

// The values index kFormats in RunCcbsNetworkRequest, so the two must keep the same order.
enum class CcbsNetworkRequest { kStatus, kRemoteUserFree, kBFree, kErase };

void RunCcbsNetworkRequest(Application20* application, const CapiMessage& m, CcbsNetworkRequest kind) {
  // The formats mirror what ReadCcbsArgs takes: three words, or four with the erase reason, then
  // five structs, or seven with the number and subaddress of B. So kStatus has "www" and five
  // structs, and kErase "wwww" and seven.
  static const char* const kFormats[] = {"wwwsssss", "wwwsssssss", "wwwsssssss", "wwwwsssssss"};
  morvane::Dispatch* dispatcher = application->FindDispatchForFacility(m, kFormats[int(kind)]);
  if (dispatcher == nullptr) return;
  RefPtr<morvane::Dispatch> hold(dispatcher);
  ServiceParameter service;
  ReadServiceParameter(m, &service);
  ParamReader reader(service.contents, service.End());
  CcbsArgs args;
  // The two flags must agree with the format chosen above: only kErase has the extra word, and
  // only kStatus lacks the structs of B.
  const uint16_t info = ReadCcbsArgs(reader, dispatcher->GetController(), kind == CcbsNetworkRequest::kErase,
                                     kind != CcbsNetworkRequest::kStatus, &args);
  if (info != 0) {
    // A value that the records refuse is reported in the Info of the confirmation, with SS info 0.
    // This comes before the descriptor is made, so there is nothing to give back.
    application->SendConf(m, info, "w", 0);
    return;
  }
  FacDescriptor* descriptor = application->MakeFacDescriptor(m);
  if (descriptor == nullptr) {
    application->SendConf(m, 0, "w", INFO_OS_RESOURCE_ERROR);
    return;
  }
  uint32_t result = 0;
  // The descriptor is handed to exactly one operation, which takes over its reference as in
  // RunDispatchRequest.
  switch (kind) {
    case CcbsNetworkRequest::kStatus: result = dispatcher->CcbsStatusReq(descriptor, args); break;
    case CcbsNetworkRequest::kRemoteUserFree: result = dispatcher->CcbsRemoteUserFreeReq(descriptor, args); break;
    case CcbsNetworkRequest::kBFree: result = dispatcher->CcbsBFreeReq(descriptor, args); break;
    case CcbsNetworkRequest::kErase: result = dispatcher->CcbsEraseReq(descriptor, args); break;
  }
  // Only the low half is the SS info: a result of 0x00013005 would be confirmed as 0x3005.
  application->SendConf(m, 0, "w", uint16_t(result & 0xFFFF));
}

}  // namespace

void Application20::NetCcbsStatus(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunCcbsNetworkRequest(this, CapiMessage{bytes}, CcbsNetworkRequest::kStatus);
}

void Application20::NetCcbsRemoteUserFree(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunCcbsNetworkRequest(this, CapiMessage{bytes}, CcbsNetworkRequest::kRemoteUserFree);
}

void Application20::NetCcbsBFree(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunCcbsNetworkRequest(this, CapiMessage{bytes}, CcbsNetworkRequest::kBFree);
}

void Application20::NetCcbsErase(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  RunCcbsNetworkRequest(this, CapiMessage{bytes}, CcbsNetworkRequest::kErase);
}

}  // namespace morvane
