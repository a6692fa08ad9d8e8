// PLCI20: the manufacturer functions of one call. "NDMC" 0x101 switches
// the reports of the call's B3 frames; "HLV" 17 the monitor of its layer-3
// messages, raw layer-3 messages, SETUP ACK and PROCEEDING; 18 the
// channel's facilities and level control; 19 the switching cadence on the
// cadence timer; 23 passes the request to the channel.
//
// The data are checked before they are read; a cadence that is cut short,
// longer than the PLCI holds, or made only of zero steps (the timer would
// fire without end) is refused with 0x2007.
#include <algorithm>

#include "morvane/adapter/physlayr.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/plci20.h"
#include "morvane/signalling/callref.h"

namespace morvane {

namespace {

constexpr uint16_t kManufacturerConf = 0x81FF;
constexpr size_t kFunctionOffset = 16;
constexpr size_t kDataOffset = 18;
constexpr uint16_t kNdmcReport = 0x101;
constexpr uint32_t kNdmcSupported = 0x08;
constexpr uint16_t kCadenceUnitMs = 10;

struct Data {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  const uint8_t* End() const { return bytes + length; }
};

Data DataOf(const CapiMessage& m) {
  Data d;
  if (!StructContents(m.Data() + kDataOffset, m.End(), &d.bytes, &d.length)) {
    d.bytes = m.End();
    d.length = 0;
  }
  return d;
}

// The channel reads a request's header and the word behind the function
// (offsets 0 to 19) without knowing its length: a shorter request goes to
// it padded with zeros, so that nothing past the message is ever read.
constexpr size_t kChannelRequestBytes = 20;

void PassToChannel(PhysicalLayer* channel, Application* application, const CapiMessage& m) {
  if (m.Length() >= kChannelRequestBytes) {
    channel->ManufacturerReq(application, m.Data());
    return;
  }
  uint8_t padded[kChannelRequestBytes] = {};
  std::copy(m.Data(), m.End(), padded);
  channel->ManufacturerReq(application, padded);
}

}  // namespace

void InstallManufacturerHandlers() {
  Capi20Handlers& h = Capi20RequestHandlers();
  h.manufacturerReq = &Application20::RouteManufacturerReq;
  h.manufacturerResp = &Application20::RouteManufacturerResp;
}

void PLCI20::ManufacturerReq(const CapiMessage& m) {
  if (m.U32At(12) == kManufacturerNdmc) {
    NdmcReq(m);
  } else if (m.U32At(12) == kManufacturerHlv) {
    HlvReq(m);
  }
}

void PLCI20::NdmcReq(const CapiMessage& m) {
  const uint16_t function = m.U16At(kFunctionOffset);
  if (function != kNdmcReport) {
    SendMessage<"ddwws">(kKeepState, m, kManufacturerConf, m.Address(), kManufacturerNdmc, INFO_FACILITY_NOT_SUPPORTED,
                         function, nullptr);
    return;
  }
  const Data data = DataOf(m);
  uint16_t info = INFO_ILLEGAL_PARAMETER;
  uint32_t value = 0;
  if (CheckParams(data.bytes, data.End(), "d")) {
    value = CapiReadU32(data.bytes);
    if ((value & ~kNdmcSupported) == 0) {
      ndmcFlags = value;
      info = 0;
    }
  }
  SendMessage<"ddww(dd)">(kKeepState, m, kManufacturerConf, m.Address(), kManufacturerNdmc, info, function, value,
                          kNdmcSupported);
}

void PLCI20::HlvReq(const CapiMessage& m) {
  const uint16_t function = m.U16At(kFunctionOffset);
  const Data data = DataOf(m);
  const uint16_t first = data.length >= 2 ? CapiReadU16(data.bytes) : 0;
  const uint16_t second = data.length >= 4 ? CapiReadU16(data.bytes + 2) : 0;
  uint16_t info = 0;
  uint16_t word = 0;
  switch (function) {
    case 17: {
      CallRef* call = GetCallRef();
      if (!CheckParams(data.bytes, data.End(), "wws") || first < 1 || first > 4) {
        info = INFO_ILLEGAL_PARAMETER;
      } else if (first == 1) {
        monitor = second;
      } else if (call && first == 2) {
        const uint8_t* raw;
        size_t rawLength;
        if (StructContents(data.bytes + 4, data.End(), &raw, &rawLength))
          call->SendRawMessage(raw, uint16_t(rawLength));
      } else if (call && first == 3) {
        call->SetupAckReq();
      } else if (call) {
        call->ProceedingReq();
      }
      break;
    }
    case 18: {
      PhysicalLayer* channel = GetChannel(1);
      if (!CheckParams(data.bytes, data.End(), "ww")) {
        info = INFO_ILLEGAL_PARAMETER;
      } else if (first == 4) {
        if (HasNcci()) {
          word = 1;
        } else if (state_ > kConnected || (state_ < kConnected && !GetApplication()->EarlyB3Enabled(GetController()))) {
          word = 2;
        } else if (channel) {
          const uint32_t result = channel->ChannelFacility();
          info = uint16_t(result >> 16);
          word = uint16_t(result);
        } else {
          info = INFO_ILLEGAL_PARAMETER;
        }
      } else if (first == 5 && channel) {
        channel->SetEchoCanceller(int16_t(second));
      } else {
        info = INFO_ILLEGAL_PARAMETER;
      }
      break;
    }
    case 19: {
      const uint8_t* steps = nullptr;
      size_t count = 0;
      bool nonZero = false;
      const bool complete = CheckParams(data.bytes, data.End(), "wws") &&
                            StructContents(data.bytes + 4, data.End(), &steps, &count);
      for (size_t i = 0; complete && i < count; ++i) nonZero = nonZero || steps[i] != 0;
      if (!complete || count > kMaxCadenceSteps || (count != 0 && !nonZero)) {
        info = INFO_ILLEGAL_PARAMETER;
      } else if (count == 0) {
        if (PhysicalLayer* channel = GetChannel(1)) channel->Spare19(0);
        cadenceTimer_.Stop();
      } else {
        cadence.position = 0;
        cadence.length = uint16_t(count);
        std::copy(steps, steps + count, cadence.steps);
        CadenceStep(this);
      }
      break;
    }
    case 23:
      // The channel answers itself; without one there is nobody to answer.
      if (PhysicalLayer* channel = GetChannel(1)) PassToChannel(channel, GetApplication(), m);
      return;
    default:
      SendMessage<"ddwws">(kKeepState, m, kManufacturerConf, m.Address(), kManufacturerHlv, INFO_FACILITY_NOT_SUPPORTED,
                           function, nullptr);
      return;
  }
  SendMessage<"ddww(w)">(kKeepState, m, kManufacturerConf, m.Address(), kManufacturerHlv, info, function, word);
}

void PLCI20::CadenceStep(void* context) {
  auto* plci = static_cast<PLCI20*>(context);
  Cadence& c = plci->cadence;
  if (c.length == 0 || c.length > kMaxCadenceSteps) return;
  if (c.position >= c.length) c.position = 0;
  plci->cadenceTimer_.Start(uint32_t(c.steps[c.position]) * kCadenceUnitMs, plci, &PLCI20::CadenceStep);
  c.position = uint16_t(c.position + 1);
  if (c.position == c.length) c.position = 0;
  if (PhysicalLayer* channel = plci->GetChannel(1)) channel->Spare19(c.position & 1);
}

void PLCI20::L3MessageInd(const uint8_t* message, uint16_t length) {
  if (monitor == 0 || state_ >= kCallDown || !message) return;
  SendMessage<"ddw(m)">(kKeepState, nullptr, kManufacturerInd, Address(), kManufacturerHlv, 17, uint32_t(length),
                        message);
}

void PLCI20::NdmcDataInd(uint16_t value, const uint8_t* bytes, uint16_t length) {
  if ((ndmcFlags & kNdmcSupported) == 0) return;
  SendMessage<"ddw(wM)">(kKeepState, nullptr, kManufacturerInd, Address(), kManufacturerNdmc, kNdmcReport, value,
                         uint32_t(bytes ? length : 0), bytes);
}

}  // namespace morvane
