// Application20: the manufacturer messages. MANUFACTURER_REQ and _RESP are
// routed by manufacturer id and address: "HLV" to the application's own
// line functions (controller address or 0), a PLCI or an NCCI; "NDMC" to a
// PLCI; "AVM!" serves the D-channel monitor and the channel map here.
//
// Every parameter is checked before it is read. Functions that reach the
// whole line and not only the application's own calls (raw D-channel
// frames, the monitor, board commands, manufacturer data, the crossbar) are
// served to privileged applications only; others get Info 0x300B, and the
// monitor a confirmation with access words 0 that starts nothing.
#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/ncci20.h"
#include "morvane/capi/plci20.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

constexpr uint16_t kManufacturerConf = 0x81FF;
// The message header fills 8 bytes, the address follows at 8 and the manufacturer id at 12, so the
// function word lies at 16 and the data struct behind it at 18.
constexpr size_t kManufacturerFunctionOffset = 16;
constexpr size_t kManufacturerDataOffset = 18;
constexpr size_t kLineStatusSize = 16;
// Functions 17, 21 and 24 share the first SetListen argument 1 and differ only in which of these
// bits they switch, so the values must stay distinct.
constexpr uint16_t kListenLineEvents = 0x01;
constexpr uint16_t kListenManufacturerData = 0x02;
constexpr uint16_t kListenLineStatus = 0x08;

// The data struct of a manufacturer message whose "ddws" was checked.
void DataOf(const CapiMessage& m, const uint8_t** data, size_t* length) {
  // When the struct cannot be opened, the result is an empty range at the end of the message and
  // not a null pointer, so callers can hand it straight to CheckParams.
  if (!StructContents(m.Data() + kManufacturerDataOffset, m.End(), data, length)) {
    *data = m.End();
    *length = 0;
  }
}

// Address, id and function are echoed from the request, so that the application can match the
// refusal to what it asked.
void QueueManufacturerConf(Application20* application, const CapiMessage& m, uint16_t info) {
  application->QueueMessage<"ddwws">(m, kManufacturerConf, m.Address(), m.U32At(12), info,
                                     m.U16At(kManufacturerFunctionOffset), nullptr);
}

// The format of the data of each controller-level HLV function; null: none.
const char* HlvFormat(uint16_t function) {
  // HlvLineFunction indexes the data on the strength of these formats: "wbb" proves the four bytes
  // that function 22 reads. The empty string for 23 means a known function without parameters,
  // unlike null, which ManufacturerReq answers with INFO_FACILITY_NOT_SUPPORTED. A new line
  // function needs an entry here as well as a case there.
  switch (function) {
    case 17:
    case 19:
    case 21: return "wws";
    case 18: return "ww";
    case 20: return "ws";
    case 22: return "wbb";
    case 23: return "";
    case 24:
    case 25: return "w";
    default: return nullptr;
  }
}

// A struct that does not fit before `end` gives the same empty string as a struct of length 0, so
// callers cannot tell the two apart.
XString StructContentsAt(const uint8_t* at, const uint8_t* end) {
  const uint8_t* contents;
  size_t length;
  if (!StructContents(at, end, &contents, &length)) return XString();
  return XString::FromBytes(contents, length);
}

// A controller operation's result: the Info in the high half, the word in
// the low half.
uint16_t Split(uint32_t result, uint16_t* word) {
  *word = uint16_t(result);
  // A result of 0x300B0005 gives Info 0x300B and the word 5.
  return uint16_t(result >> 16);
}

}  // namespace

// ---------------------------------------------------------------------------
// Routing

void Application20::RouteManufacturerReq(Application20* app, const CapiMessage& m) {
  // The size of the address selects the target: below 0x100 a controller, below 0x10000 a PLCI,
  // below 0x1000000 an NCCI. For example 0x00010203 is looked up as an NCCI, 0x0203 as a PLCI and
  // 0x03 as a controller.
  const uint32_t id = m.U32At(12);
  const uint32_t address = m.Address();
  // This id branches off before the "ddws" check because its messages have a layout of their own,
  // "dddds", which AvmReq checks itself.
  if (id == kManufacturerAvm) {
    app->AvmReq(m);
    return;
  }
  // A request with an unknown manufacturer id is dropped without a confirmation.
  if (id != kManufacturerHlv && id != kManufacturerNdmc) return;
  if (!CheckParams(m.Params(), m.End(), "ddws")) {
    QueueManufacturerConf(app, m, INFO_ILLEGAL_PARAMETER);
    return;
  }
  if (id == kManufacturerNdmc) {
    if (address == 0) return;
    // An NCCI address is accepted too and cut down to its PLCI: 0x00010201 becomes 0x0201. Larger
    // addresses leave `plci` null, which the cast below turns into the illegal identifier answer.
    PLCI* plci = address < 0x1000000 ? app->LookupPLCIObject(address & 0xFFFF) : nullptr;
    if (auto* plci20 = dynamic_cast<PLCI20*>(plci)) {
      // The reference keeps the object alive until the handler returns, even if the request makes
      // its other owners let go of it. The other branches hold their targets for the same reason.
      RefPtr<PLCI20> hold(plci20);
      plci20->ManufacturerReq(m);
    } else {
      QueueManufacturerConf(app, m, INFO_ILLEGAL_IDENTIFIER);
    }
    return;
  }
  // Address 0 names no controller, and the null pointer tells ManufacturerReq so. Only function 25
  // can succeed that way.
  if (address == 0) {
    app->ManufacturerReq(nullptr, m);
    return;
  }
  if (address < 0x100) {
    if (Controller* controller = app->LookupController(address)) {
      RefPtr<Controller> hold(controller);
      app->ManufacturerReq(controller, m);
      return;
    }
  }
  if (address < 0x10000) {
    if (auto* plci = dynamic_cast<PLCI20*>(app->LookupPLCIObject(address & 0xFFFF))) {
      RefPtr<PLCI20> hold(plci);
      plci->ManufacturerReq(m);
      return;
    }
  } else if (address < 0x1000000) {
    if (auto* ncci = dynamic_cast<NCCI20*>(app->LookupNCCI(address))) {
      RefPtr<NCCI20> hold(ncci);
      ncci->ManufacturerReq(m);
      return;
    }
  }
  // Each lookup that succeeds returns above, so this one refusal serves unknown controllers, PLCIs
  // and NCCIs as well as addresses that are out of range.
  QueueManufacturerConf(app, m, INFO_ILLEGAL_IDENTIFIER);
}

void Application20::RouteManufacturerResp(Application20* app, const CapiMessage& m) {
  // A response has no confirmation, so whatever does not fit is dropped silently here and below.
  if (m.U32At(12) != kManufacturerHlv || !CheckParams(m.Params(), m.End(), "ddws")) return;
  if (m.Address() == 0 || m.Address() >= 0x100) return;
  if (Controller* controller = app->LookupController(m.Address())) {
    RefPtr<Controller> hold(controller);
    app->ManufacturerResp(controller, m);
  }
}

// ---------------------------------------------------------------------------
// "AVM!": the D-channel monitor and the channel map

void Application20::AvmReq(const CapiMessage& m) {
  if (!CheckParams(m.Params(), m.End(), "dddds")) return;
  const uint32_t address = m.Address();
  const uint32_t avmClass = m.U32At(16);
  const uint32_t function = m.U32At(20);
  if (avmClass != 0) return;
  // The controller may stay null: function 1 then gives no answer at all, while function 4 still
  // confirms, with an empty channel map.
  Controller* controller = address < 0x100 && address != 0 ? LookupController(address) : nullptr;
  if (function == 1) {
    if (!controller) return;
    // The zeroed buffer stands in for missing octets. Contents of only two octets give the access
    // word and a second word of 0, and contents beyond eight octets are cut off.
    uint8_t buffer[8] = {};
    const uint8_t* contents;
    size_t length;
    if (StructContents(m.Data() + 24, m.End(), &contents, &length))
      std::memcpy(buffer, contents, length < sizeof buffer ? length : sizeof buffer);
    // An application that may not see the line's frames is told that it
    // watches none.
    if (!Privileged()) std::memset(buffer, 0, sizeof buffer);
    const uint16_t access = CapiReadU16(buffer);
    SetListen(0x10, controller, 0, 0, false, 0, 0, access);
    QueueMessage<"dd(dd(ww))">(m, kManufacturerConf, address, kManufacturerAvm, 0, 1, access, CapiReadU16(buffer + 2));
    return;
  }
  if (function == 4) {
    uint8_t map[256] = {};
    size_t mapLength = 0;
    if (controller) mapLength = controller->GetChannelMap(map, sizeof map);
    uint32_t applications;
    {
      // The lock covers only the count of the application map and is released before the message
      // is queued.
      DriverLockGuard lock;
      applications = uint32_t(ApplicationMap.Count());
    }
    QueueMessage<"dddd(d(m))">(m, kManufacturerConf, address, kManufacturerAvm, 0, 4, applications, uint32_t(mapLength),
                               map);
  }
}

// ---------------------------------------------------------------------------
// "HLV" at a controller address or at 0

uint16_t Application20::HlvLineFunction(Controller* controller, uint16_t function, const uint8_t* data,
                                        size_t length, uint16_t* word, XString* answer) {
  const uint8_t* end = data + length;
  // Short data reads as 0 here, since the formats of some functions promise less than four bytes:
  // function 23 has none and function 24 a single word.
  const uint16_t first = length >= 2 ? CapiReadU16(data) : 0;
  const uint16_t second = length >= 4 ? CapiReadU16(data + 2) : 0;
  switch (function) {
    case 17:
      // The first word chooses between switching the listen bit (1) and sending a frame (2). Only
      // sending asks for privilege. Function 21 is built the same way.
      if (first == 1) return SetListen(1, controller, 0, 0, second != 0, kListenLineEvents, 0, 0);
      if (first != 2) return INFO_ILLEGAL_PARAMETER;
      if (!Privileged()) return INFO_FACILITY_NOT_SUPPORTED;
      if (PhysicalLayer* dChannel = controller->GetChannel(2)) {
        // The struct starts behind the two words, at offset 4. The RefPtr owns the packet, so this
        // reference is given back when the block ends.
        RefPtr<Packet> packet(MakePacket(nullptr, StructContentsAt(data + 4, end)));
        if (packet) dChannel->SendPacket(packet.get());
      }
      return 0;
    case 18:
      if (first == 1) return Split(controller->SetOutputLevel(second), word);
      if (first == 2) return Split(controller->SetInputLevel(second), word);
      if (first == 3) return Split(controller->SetAudioSwitch(second), word);
      return INFO_ILLEGAL_PARAMETER;
    case 19:
      // The tones are sent only when both words are 0. Other values are confirmed with Info 0 and
      // have no effect.
      if (first == 0 && second == 0)
        return Split(controller->SendToneString(0, 0, StructContentsAt(data + 4, end)), word);
      return 0;
    case 20:
      if (!Privileged()) return INFO_FACILITY_NOT_SUPPORTED;
      // The format "ws" has a single word in front, so the struct starts at offset 2 and not at 4.
      return Split(controller->ManufacturerCommand(this, first, StructContentsAt(data + 2, end)), word);
    case 21:
      if (first == 1) return SetListen(1, controller, 0, 0, second != 0, kListenManufacturerData, 0, 0);
      if (first != 2) return INFO_ILLEGAL_PARAMETER;
      if (!Privileged()) return INFO_FACILITY_NOT_SUPPORTED;
      {
        RefPtr<Packet> packet(MakePacket(nullptr, StructContentsAt(data + 4, end)));
        if (packet) controller->ManufacturerData(packet.get());
      }
      return 0;
    case 22: {
      if (!Privileged()) return INFO_FACILITY_NOT_SUPPORTED;
      Adapter* adapter = controller->GetAdapter();
      // The word must be 0 (off) or 1 (on). It is tested before the switch, because the `else`
      // branch below would take any other value as on.
      if (!adapter || first > 1) return INFO_ILLEGAL_PARAMETER;
      if (first == 0)
        adapter->CrossbarOff(data[2], data[3]);
      else
        adapter->CrossbarOn(data[2], data[3]);
      return 0;
    }
    case 23: {
      // The record has a fixed size and starts out as zeros. As it is not empty, ManufacturerReq
      // answers with the record in place of the result word.
      uint8_t record[kLineStatusSize] = {};
      controller->GetLineStatus(record);
      *answer = XString::FromBytes(record, sizeof record);
      return 0;
    }
    case 24:
      return SetListen(1, controller, 0, 0, first != 0, kListenLineStatus, 0, 0);
    default:
      return INFO_FACILITY_NOT_SUPPORTED;
  }
}

// The order of the checks decides the Info: an unknown function comes first, then malformed data,
// and only then a missing controller. Function 25 sits before the controller test because it sets
// a flag of the application and needs no line.
void Application20::ManufacturerReq(Controller* controller, const CapiMessage& m) {
  if (m.U32At(12) != kManufacturerHlv) return;
  const uint16_t function = m.U16At(kManufacturerFunctionOffset);
  const uint8_t* data;
  size_t length;
  DataOf(m, &data, &length);
  uint16_t info = 0;
  uint16_t word = 0;
  XString answer;
  bool answered = false;
  const char* format = HlvFormat(function);
  if (!format) {
    info = INFO_FACILITY_NOT_SUPPORTED;
  } else if (!CheckParams(data, data + length, format)) {
    info = INFO_ILLEGAL_PARAMETER;
  } else if (function == 25) {
    lineEventFlag_ = CapiReadU16(data);
  } else if (!controller) {
    info = INFO_ILLEGAL_PARAMETER;
  } else {
    info = HlvLineFunction(controller, function, data, length, &word, &answer);
    answered = !answer.IsEmpty();
  }
  if (answered) {
    // The data struct of the confirmation has two shapes: the raw octets of the answer, or the
    // single result word, which stays 0 when the function sets none or the request failed.
    QueueMessage<"ddww(m)">(m, kManufacturerConf, m.Address(), kManufacturerHlv, info, function,
                            uint32_t(answer.Length()), answer.Data());
  } else {
    QueueMessage<"ddww(w)">(m, kManufacturerConf, m.Address(), kManufacturerHlv, info, function, word);
  }
  // The current status follows the answer, as a line event of its own.
  if (function == 24 && info == 0 && controller && CapiReadU16(data) != 0) controller->UpdateLineStatus(0);
}

void Application20::ManufacturerResp(Controller* controller, const CapiMessage& m) {
  if (m.U16At(kManufacturerFunctionOffset) != 20 || !Privileged()) return;
  const uint8_t* data;
  size_t length;
  DataOf(m, &data, &length);
  // Only command 4 is taken from a response. It is passed on with an empty parameter and its
  // result is dropped, as there is no message to carry it.
  if (CheckParams(data, data + length, "ws") && CapiReadU16(data) == 4)
    controller->ManufacturerCommand(this, 4, XString());
}

}  // namespace morvane
