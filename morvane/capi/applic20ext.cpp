// Application20: the channel services an application asks for with
// FACILITY_REQ besides the supplementary services: DTMF sending and
// detection on a connection (selector 1), the wake-up of the line (4), line
// interconnect between the calls of one application (5) and echo
// cancelling (8).
//
// Every request is answered exactly once. A request reaches only the
// application's own connections: the PLCIs and NCCIs are looked up among
// its own, and so are the participants of a line interconnect, whatever
// PLCI numbers the request names.
#include <initializer_list>

#include "morvane/adapter/physlayr.h"
#include "morvane/adapter/samples.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/applic20param.h"
#include "morvane/capi/plci20.h"
#include "morvane/signalling/callref.h"
#include "morvane/signalling/faccodec.h"

namespace morvane {

namespace {

// DtmfSend uses this for a tone or gap duration of 0 in the request, each one replaced on its own.
constexpr uint16_t kDtmfDefaultMs = 80;
// These function numbers are compared with row.subKey in handlers that serve more than one
// function. The comparison picks the mask or the switch value, and whatever number is not tested
// for takes the other branch, so a further function routed to such a handler needs a test of its
// own.
constexpr uint16_t kFunctionDtmfListenDigits = 1;
constexpr uint16_t kFunctionMuteOn = 244;
constexpr uint16_t kFunctionSpecialTonesOn = 246;
constexpr uint16_t kFunctionSpecialTonesOff = 247;
constexpr uint16_t kFunctionDetectableSet = 248;

// Each code is a bit position: byte code / 8, bit code % 8, counted from the lowest bit. '#' is 35
// and so sets bit 3 of byte 4; 0x80 sets bit 0 of byte 16. A code named twice changes nothing,
// since the bits are ORed in.
constexpr DtmfMask MaskOf(std::initializer_list<uint8_t> codes) {
  DtmfMask mask;
  for (uint8_t code : codes) mask.bits[code / 8] |= uint8_t(1u << (code % 8));
  return mask;
}
// Both ends belong to the range. 0xE0 to 0xEA (224 to 234) fills byte 28 and sets the three lowest
// bits of byte 29. The counter is wider than a byte, so a last code of 255 would still end the
// loop.
constexpr DtmfMask MaskOfRange(unsigned first, unsigned last) {
  DtmfMask mask;
  for (unsigned code = first; code <= last; ++code) mask.bits[code / 8] |= uint8_t(1u << (code % 8));
  return mask;
}

// The digits and letters of the keypad, and the fax and modem tones.
constexpr DtmfMask kMaskDigits =
    MaskOf({'#', '*', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'X', 'Y'});
// Contains all of kMaskDigits plus 0x7E. DtmfListenStop relies on that: by naming this larger mask
// it covers a listen started with either of the two.
constexpr DtmfMask kMaskDigitsAndTones =
    MaskOf({'#', '*', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'X', 'Y', 0x7E});
constexpr DtmfMask kMaskSignals = MaskOf({0x80, 0x82, 0x83, 0x86, 0x88, 0x89});
constexpr DtmfMask kMaskSpecialTones = MaskOfRange(0xE0, 0xEA);

DtmfMask Union(const DtmfMask& a, const DtmfMask& b) {
  DtmfMask out;
  for (size_t i = 0; i < sizeof out.bits; ++i) out.bits[i] = uint8_t(a.bits[i] | b.bits[i]);
  return out;
}

// The facility parameter contents of a request (FacilityReq has checked
// that the struct lies inside the message and holds the function word).
struct FacilityParameter {
  const uint8_t* contents = nullptr;
  size_t length = 0;
  const uint8_t* End() const { return contents + length; }
};

// Without a readable struct the result is an empty range at the end of the message, not null
// pointers. CheckParams and SkipParams can therefore be given contents and End() without a test
// before the call.
FacilityParameter FacilityParameterOf(const CapiMessage& m) {
  FacilityParameter p;
  if (m.Length() <= kFacilityParameterOffset ||
      !StructContents(m.Data() + kFacilityParameterOffset, m.End(), &p.contents, &p.length)) {
    p.contents = m.End();
    p.length = 0;
  }
  return p;
}

// The DTMF characteristics word: the first word of the struct behind
// function, tone duration, gap duration and digits, when there is one.
uint16_t DtmfCharacteristics(const FacilityParameter& p) {
  // Three words and the digits struct are stepped over. With no digits that struct is its single
  // length byte, so the characteristics struct would begin at offset 7.
  const uint8_t* behind = SkipParams(p.contents, p.End(), "wwws");
  const uint8_t* contents;
  size_t length;
  // A missing struct, a broken one and one too short for a word all count as characteristics 0;
  // none of them makes the request fail.
  if (!behind || behind >= p.End() || !StructContents(behind, p.End(), &contents, &length) || length < 2) return 0;
  return CapiReadU16(contents);
}

// The word at offset 12 of the request, the facility selector, is repeated in the confirmation.
// The DTMF result travels in info, and the word inside the inner struct stays 0.
void SendDtmfConf(Application20* application, const CapiMessage& m, uint16_t info) {
  application->QueueMessage<"dww(w)">(m, kFacilityConf, m.Address(), info, m.U16At(12), 0);
}

// Null comes back when there is no address, when its call is not a CallRef, or when that call has
// no such channel; dynamic_cast passes a null call through as null.
PhysicalLayer* ChannelOfAddress(PlciAddress* address) {
  auto* call = address ? dynamic_cast<CallRef*>(address->Call()) : nullptr;
  return call ? call->GetChannel(1) : nullptr;
}

// Walks the participant structs of a line-interconnect list.
template <typename Visit>
void ForEachParticipant(const uint8_t* at, const uint8_t* end, Visit visit) {
  while (at < end) {
    const uint8_t* contents;
    size_t length;
    // A struct that runs past the end stops the walk, but the participants before it have been
    // visited by then. The walk does advance on an empty struct, because contents lies behind the
    // length byte.
    if (!StructContents(at, end, &contents, &length)) return;
    // Other lengths are passed over without a word. A visitor may read 4 bytes, the PLCI, in
    // either case; the 4 bytes behind it exist only when length is 8, so it must look at length
    // before it reads them.
    if (length == 4 || length == 8) visit(contents, length);
    at = contents + length;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections

ConnectionID* Application20::FacilityConnection(const CapiMessage& m) {
  // An address of 0x10000 or more carries an NCCI in its upper half and is tried as one first. If
  // that finds nothing, the PLCI in the lower 16 bits is used: 0x00010101 falls back to 0x0101.
  // The result may be null.
  if (m.Address() >= 0x10000)
    if (ConnectionID* ncci = LookupNCCI(m.Address())) return ncci;
  return LookupPLCIObject(m.Address() & 0xFFFF);
}

PlciAddress* Application20::OwnPlciAddress(uint32_t plci) {
  // Below 0x100 only the controller byte is filled and no PLCI is named: 0x0001 is refused here,
  // 0x0101 is looked up. The upper 16 bits are ignored, so the address of an NCCI leads to its
  // PLCI.
  if ((plci & 0xFFFF) < 0x100) return nullptr;
  auto* own = dynamic_cast<PLCI20*>(FindConnection(plci & 0xFFFF));
  return own ? own->GetPlciAddress() : nullptr;
}

// ---------------------------------------------------------------------------
// DTMF (selector 1)

void Application20::DtmfListenStart(MessageMapBase*, FacilityRequest bytes, const MessageMapRow& row) {
  const CapiMessage m{bytes};
  ConnectionID* connection = FacilityConnection(m);
  PhysicalLayer* channel = connection ? connection->GetChannel(0) : nullptr;
  if (!channel) {
    SendDtmfConf(this, m, INFO_ILLEGAL_IDENTIFIER);
    return;
  }
  const bool digitsOnly = uint16_t(row.subKey) == kFunctionDtmfListenDigits;
  // The characteristics struct is optional for this function; without it 0 is passed on.
  AddDtmfMask(connection, digitsOnly ? kMaskDigits : kMaskDigitsAndTones,
              DtmfCharacteristics(FacilityParameterOf(m)));
  SendDtmfConf(this, m, 0);
}

void Application20::DtmfListenStop(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  ConnectionID* connection = FacilityConnection(m);
  if (!connection || !connection->GetChannel(0)) {
    SendDtmfConf(this, m, INFO_ILLEGAL_IDENTIFIER);
    return;
  }
  // The stop need not know which listen function was used before. The masks of the special tones
  // and signals are not named here; SpecialTonesStop takes those away.
  RemoveDtmfMask(connection, kMaskDigitsAndTones);
  SendDtmfConf(this, m, 0);
}

void Application20::DtmfSend(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  const FacilityParameter p = FacilityParameterOf(m);
  // The format is checked before the connection, so a malformed request on an unknown connection
  // is answered with the parameter error. The check also covers the fixed offsets read below:
  // function at 0, tone at 2, gap at 4, digits at 6.
  if (!CheckParams(p.contents, p.End(), "wwws")) {
    SendDtmfConf(this, m, INFO_ILLEGAL_PARAMETER);
    return;
  }
  ConnectionID* connection = FacilityConnection(m);
  PhysicalLayer* channel = connection ? connection->GetChannel(0) : nullptr;
  if (!channel) {
    SendDtmfConf(this, m, INFO_ILLEGAL_IDENTIFIER);
    return;
  }
  const uint8_t* digits;
  size_t count;
  // A request with no digits queues nothing and is still confirmed with 0.
  if (StructContents(p.contents + 6, p.End(), &digits, &count) && count != 0) {
    const uint16_t tone = CapiReadU16(p.contents + 2);
    const uint16_t gap = CapiReadU16(p.contents + 4);
    channel->QueueDtmf(reinterpret_cast<const char*>(digits), uint16_t(count), tone ? tone : kDtmfDefaultMs,
                       gap ? gap : kDtmfDefaultMs);
  }
  SendDtmfConf(this, m, 0);
}

void Application20::DtmfMute(MessageMapBase*, FacilityRequest bytes, const MessageMapRow& row) {
  const CapiMessage m{bytes};
  ConnectionID* connection = FacilityConnection(m);
  PhysicalLayer* channel = connection ? connection->GetChannel(0) : nullptr;
  if (!channel) {
    SendDtmfConf(this, m, INFO_ILLEGAL_IDENTIFIER);
    return;
  }
  channel->SetDtmfMute(uint16_t(row.subKey) == kFunctionMuteOn ? 1 : 0);
  SendDtmfConf(this, m, 0);
}

// Serves two functions that differ only in the mask. The format names a second struct behind the
// digits, the one DtmfCharacteristics reads.
void Application20::SpecialTonesStart(MessageMapBase*, FacilityRequest bytes, const MessageMapRow& row) {
  const CapiMessage m{bytes};
  const FacilityParameter p = FacilityParameterOf(m);
  if (!CheckParams(p.contents, p.End(), "wwwss")) {
    SendDtmfConf(this, m, INFO_ILLEGAL_PARAMETER);
    return;
  }
  ConnectionID* connection = FacilityConnection(m);
  if (!connection || !connection->GetChannel(0)) {
    SendDtmfConf(this, m, INFO_ILLEGAL_IDENTIFIER);
    return;
  }
  AddDtmfMask(connection, uint16_t(row.subKey) == kFunctionSpecialTonesOn ? kMaskSpecialTones : kMaskSignals,
              DtmfCharacteristics(p));
  SendDtmfConf(this, m, 0);
}

void Application20::SpecialTonesStop(MessageMapBase*, FacilityRequest bytes, const MessageMapRow& row) {
  const CapiMessage m{bytes};
  const FacilityParameter p = FacilityParameterOf(m);
  if (!CheckParams(p.contents, p.End(), "wwws")) {
    SendDtmfConf(this, m, INFO_ILLEGAL_PARAMETER);
    return;
  }
  ConnectionID* connection = FacilityConnection(m);
  if (!connection || !connection->GetChannel(0)) {
    SendDtmfConf(this, m, INFO_ILLEGAL_IDENTIFIER);
    return;
  }
  // This choice must mirror the one in SpecialTonesStart: 247 takes away what 246 added, and the
  // other stop function takes away kMaskSignals. Changing one side alone would leave codes in the
  // mask after a stop.
  RemoveDtmfMask(connection, uint16_t(row.subKey) == kFunctionSpecialTonesOff ? kMaskSpecialTones : kMaskSignals);
  SendDtmfConf(this, m, 0);
}

// Answers from the constant masks alone, without looking up a connection, so the reply is the same
// whatever connection the address names. The set goes out at the full size of the mask even when
// no bit is set.
void Application20::DtmfCharacterSet(MessageMapBase*, FacilityRequest bytes, const MessageMapRow& row) {
  const CapiMessage m{bytes};
  // Nothing is generated from the set's characters but the keypad, which
  // function 3 takes as digits: the sendable set names no special codes.
  const DtmfMask set = uint16_t(row.subKey) == kFunctionDetectableSet
                           ? Union(Union(kMaskDigitsAndTones, kMaskSignals), kMaskSpecialTones)
                           : DtmfMask{};
  const XString contents = MakeCapiStruct(set.bits, sizeof set.bits);
  QueueMessage<"dww(ws)">(m, kFacilityConf, m.Address(), 0, m.U16At(12), 0, contents.Data());
}

// ---------------------------------------------------------------------------
// Wake-up (selector 4)

void Application20::WakeUp(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  if (FindControllerForFacility(m, "ws")) SendConf(m, 0, "w", 0);
}

// ---------------------------------------------------------------------------
// Line interconnect (selector 5)

namespace {

// The service parameter is there and empty; else the request is answered.
bool EmptyServiceParameter(Application20* application, const CapiMessage& m) {
  // An unreadable parameter is reported in the info of the confirmation, with 0 in the inner word.
  // A readable one that is not empty is reported the other way round: info 0 and the error in the
  // inner word. After false the request has been answered, so the caller must return without
  // sending anything.
  ServiceParameter service;
  if (!ReadServiceParameter(m, &service)) {
    application->SendConf(m, INFO_ILLEGAL_PARAMETER, "w", 0);
    return false;
  }
  if (service.length != 0) {
    application->SendConf(m, 0, "w", INFO_ILLEGAL_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

// Builds one 7-byte entry per participant: the length 6, the PLCI and its info, both low byte
// first. PLCI 0x0101 with info 0 gives 06 01 01 00 00 00 00. A PLCI that is not the application's
// own gets INFO_ILLEGAL_IDENTIFIER whatever info says, while the others share info. A null list
// with length 0 gives an empty struct.
void Application20::SendLiConf(const CapiMessage& m, uint16_t info, const uint8_t* list, size_t length) {
  XString entries;
  bool ok = true;
  ForEachParticipant(list, list + length, [&](const uint8_t* participant, size_t) {
    const uint32_t plci = CapiReadU32(participant);
    const uint16_t entryInfo = OwnPlciAddress(plci) ? info : INFO_ILLEGAL_IDENTIFIER;
    const uint8_t entry[7] = {6,
                              uint8_t(plci),
                              uint8_t(plci >> 8),
                              uint8_t(plci >> 16),
                              uint8_t(plci >> 24),
                              uint8_t(entryInfo),
                              uint8_t(entryInfo >> 8)};
    // A list longer than a struct can say is cut at the last whole entry.
    if (ok && entries.Length() + sizeof entry <= 0xFFFF) ok = entries.Append(entry, sizeof entry);
  });
  const XString wrapped = MakeCapiStruct(entries);
  SendConf(m, info, "ws", info, wrapped.Data());
}

void Application20::LiGetSupportedServices(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  if (EmptyServiceParameter(this, m)) SendConf(m, 0, "wddddd", 0, 0x1FF, 1024, 1024, 1024, 1024);
}

void Application20::LiConnect(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  ServiceParameter service;
  if (!ReadServiceParameter(m, &service)) {
    SendConf(m, INFO_ILLEGAL_PARAMETER, "w", 0);
    return;
  }
  // The list only when it lies whole inside the service parameter.
  const uint8_t* list = nullptr;
  size_t listLength = 0;
  const uint8_t* contents;
  size_t length;
  // The list follows the 4 bytes of the main data path. A service parameter of 14 bytes holds the
  // path, the list's length byte and 9 bytes for one participant. An empty list still sets the
  // pointer, which keeps it apart from a missing one.
  if (service.length > 4 && StructContents(service.contents + 4, service.End(), &contents, &length)) {
    list = contents;
    listLength = length;
  }
  // A participant takes 9 bytes: its length byte, 4 for the PLCI and 4 for the data path. Two of
  // them make 18, and 0 passes as well, for the request without participants.
  if (!CheckParams(service.contents, service.End(), "ds") || !list || listLength % 9 != 0) {
    // What can be told of the list is told.
    SendLiConf(m, INFO_ILLEGAL_PARAMETER, list, listLength);
    return;
  }
  PLCI* main = LookupPLCIObject(m.Address() & 0xFFFF);
  PlciAddress* a = main ? OwnPlciAddress(m.Address()) : nullptr;
  if (!a) {
    SendLiConf(m, INFO_ILLEGAL_IDENTIFIER, list, listLength);
    return;
  }
  // The reference keeps the address alive until the method returns, across the confirmation and
  // the channel calls below.
  RefPtr<PlciAddress> holdA(a);
  // The confirmation goes out before a channel is touched. Its entries tell whether each PLCI
  // belongs to the application, not how the switching below turned out.
  SendLiConf(m, 0, list, listLength);
  const uint16_t mainPath = uint16_t(CapiReadU32(service.contents));
  PhysicalLayer* channelA = ChannelOfAddress(a);
  // Without participants only the main channel is set, with the main data path and no partner; no
  // interconnection is recorded.
  if (listLength == 0) {
    ConnectChannels(channelA, mainPath, nullptr, 0);
    return;
  }
  ForEachParticipant(list, list + listLength, [&](const uint8_t* participant, size_t length) {
    if (length != 8) return;
    RefPtr<PlciAddress> b(OwnPlciAddress(CapiReadU32(participant)));
    // An unknown PLCI has had its error in the confirmation already, and the main PLCI is not
    // connected with itself. Either one is skipped and the walk goes on with the next participant.
    if (!b || b.get() == a) return;
    const uint16_t participantPath = uint16_t(CapiReadU32(participant + 4));
    PhysicalLayer* channelB = ChannelOfAddress(b.get());
    // Either of the two lowest bits asks for a connection; with both clear the participant is
    // taken out. A path of 1 or 3 connects, 4 disconnects.
    if (participantPath & 3) {
      ConnectChannels(channelB, mainPath, channelA, participantPath);
      // The interconnection is entered from both sides, so it has to be removed from both sides
      // too, here as in LiDisconnect.
      AddInterconnection(a, b.get());
      AddInterconnection(b.get(), a);
    } else {
      DisconnectChannels(channelB, channelA);
      RemoveInterconnection(a, b.get());
      RemoveInterconnection(b.get(), a);
    }
  });
}

void Application20::LiDisconnect(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  ServiceParameter service;
  if (!ReadServiceParameter(m, &service)) {
    SendConf(m, INFO_ILLEGAL_PARAMETER, "w", 0);
    return;
  }
  // The participants, either as the parameter itself or wrapped in a struct.
  const uint8_t* list = nullptr;
  size_t listLength = 0;
  const uint8_t* wrapped;
  size_t wrappedLength;
  // The two forms cannot be confused. Participants of 5 bytes each (length byte and PLCI) give a
  // multiple of 5: two make 10. Wrapped, the same two make 11 with the length byte in front, which
  // leaves a remainder.
  if (service.length != 0 && service.length % 5 == 0) {
    list = service.contents;
    listLength = service.length;
  } else if (service.length != 0 && StructContents(service.contents, service.End(), &wrapped, &wrappedLength) &&
             wrapped + wrappedLength == service.End() && wrappedLength % 5 == 0) {
    list = wrapped;
    listLength = wrappedLength;
  }
  PLCI* main = LookupPLCIObject(m.Address() & 0xFFFF);
  PlciAddress* a = main ? OwnPlciAddress(m.Address()) : nullptr;
  // The main PLCI is tested before the list, so a request wrong in both is answered with
  // INFO_ILLEGAL_IDENTIFIER. LiConnect tests them in the opposite order.
  if (!a) {
    SendLiConf(m, INFO_ILLEGAL_IDENTIFIER, list, listLength);
    return;
  }
  if (!list) {
    SendLiConf(m, INFO_ILLEGAL_PARAMETER, nullptr, 0);
    return;
  }
  RefPtr<PlciAddress> holdA(a);
  SendLiConf(m, 0, list, listLength);
  PhysicalLayer* channelA = ChannelOfAddress(a);
  // Only the wrapped form gets here with length 0: a service parameter of one byte that is itself
  // an empty struct. A service parameter with no bytes at all leaves list null and was refused
  // above.
  if (listLength == 0) {
    DisconnectChannels(channelA, nullptr);
    return;
  }
  ForEachParticipant(list, list + listLength, [&](const uint8_t* participant, size_t length) {
    if (length != 4) return;
    RefPtr<PlciAddress> b(OwnPlciAddress(CapiReadU32(participant)));
    if (!b || b.get() == a) return;
    // As in LiConnect, the channels are parted first and then both directions of the
    // interconnection are removed. The reference b lasts until the visit ends.
    DisconnectChannels(ChannelOfAddress(b.get()), channelA);
    RemoveInterconnection(a, b.get());
    RemoveInterconnection(b.get(), a);
  });
}

// ---------------------------------------------------------------------------
// Echo cancelling (selector 8)

void Application20::EcGetSupportedServices(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  if (EmptyServiceParameter(this, m)) SendConf(m, 0, "wwww", 0, 15, 64, 256);
}

// The three words of the service parameter (options, tail, pre-delay) may be left off from the
// end. Only an unreadable parameter is reported in the confirmation's info; later errors go into
// the inner word with info 0.
void Application20::EcEnable(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  ServiceParameter service;
  if (!ReadServiceParameter(m, &service)) {
    SendConf(m, INFO_ILLEGAL_PARAMETER, "w", 0);
    return;
  }
  // Without an options word all four low bits are set, 15. A word that is given must stay below
  // 16: 2 is refused, since bit 1 stands without bit 2, while 4 and 6 pass.
  const uint16_t options = service.length >= 2 ? CapiReadU16(service.contents) : 15;
  // Bit 1 (non-linear processing off) needs bit 2 (the canceller itself).
  if (service.length >= 2 && (options >= 16 || (options & 6) == 2)) {
    SendConf(m, 0, "w", INFO_ILLEGAL_PARAMETER);
    return;
  }
  ConnectionID* connection = FacilityConnection(m);
  PhysicalLayer* channel = connection ? connection->GetChannel(0) : nullptr;
  if (!channel) {
    SendConf(m, 0, "w", INFO_ILLEGAL_IDENTIFIER);
    return;
  }
  // Each word is read only when the parameter is long enough to hold it, otherwise 0 is passed: 4
  // bytes give options and tail with a pre-delay of 0.
  const uint16_t tail = service.length >= 4 ? CapiReadU16(service.contents + 2) : 0;
  const uint16_t preDelay = service.length >= 6 ? CapiReadU16(service.contents + 4) : 0;
  // The canceller is added under this connection, and EcDisable names the connection in the same
  // way to remove it. Both find it through FacilityConnection, so the two requests should carry
  // the same address.
  channel->AddAec(connection, options, tail, preDelay);
  SendConf(m, 0, "w", 0);
}

void Application20::EcDisable(MessageMapBase*, FacilityRequest bytes, const MessageMapRow&) {
  const CapiMessage m{bytes};
  // EmptyServiceParameter has sent the confirmation in this case; another one here would answer
  // the request twice.
  if (!EmptyServiceParameter(this, m)) return;
  ConnectionID* connection = FacilityConnection(m);
  PhysicalLayer* channel = connection ? connection->GetChannel(0) : nullptr;
  if (!channel) {
    SendConf(m, 0, "w", INFO_ILLEGAL_IDENTIFIER);
    return;
  }
  channel->RemoveAec(connection);
  SendConf(m, 0, "w", 0);
}

}  // namespace morvane
