/*
 * Runs a CAPI 2.0 logical connection between the application's messages and the B3 protocol.
 * Handlers check a request and pass it to the B3 call reference; the protocol's reports come back
 * through the virtual operations, and both sides answer through SendMessage, which also moves the
 * state. Data blocks pass through the base's queues. Clearing is staged: the protocol goes down,
 * unsent blocks are confirmed, received blocks are still handed over, and then DISCONNECT_B3_IND
 * goes out; after it no message follows. The application's response, or its release, takes the
 * connection off the PLCI and the application.
 */
#include "morvane/capi/ncci20.h"

#include <algorithm>
#include <cstring>

#include "morvane/adapter/physlayr.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/capi/plci.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

namespace {

constexpr uint16_t kConnectB3Conf = 0x8182;
constexpr uint16_t kConnectB3Ind = 0x8282;
constexpr uint16_t kConnectB3ActiveInd = 0x8283;
constexpr uint16_t kDisconnectB3Conf = 0x8184;
constexpr uint16_t kDisconnectB3Ind = 0x8284;
constexpr uint16_t kDataB3ConfCommand = 0x8186;
constexpr uint16_t kDataB3Ind = 0x8286;
constexpr uint16_t kResetB3Conf = 0x8187;
constexpr uint16_t kResetB3Ind = 0x8287;
constexpr uint16_t kManufacturerConf = 0x81FF;
// Passed as the new state of a message that leaves the state alone; SendMessageV tests for it.
constexpr uint16_t kKeepState = 0xFFFF;

// DATA_B3_REQ Infos: flags the connection does not know or no data pointer;
// no buffer or queue room for a block, or no B3 connection to take it.
constexpr uint16_t kInfoIllegalFlags = 0x300A;
constexpr uint16_t kInfoNoBuffer = 0x300C;

// Offsets in the request messages.
constexpr size_t kNcpiOffset = 12;         // CONNECT_B3_REQ, RESET_B3_REQ, DISCONNECT_B3_REQ
constexpr size_t kRespNcpiOffset = 14;     // CONNECT_B3_RESP
// DATA_B3_REQ has its address at 8 and the 32-bit Data at 12, then three words at 16, 18 and 20,
// so the 64-bit pointer starts at 22.
constexpr size_t kDataLengthOffset = 16;   // DATA_B3_REQ
constexpr size_t kDataHandleOffset = 18;
constexpr size_t kDataFlagsOffset = 20;
constexpr size_t kData64Offset = 22;
constexpr size_t kRespHandleOffset = 12;   // DATA_B3_RESP
constexpr size_t kManufacturerFunction = 16;
constexpr size_t kManufacturerData = 18;

// Least significant octet first: 10 20 and six zero octets give 0x2010. Eight octets are read
// unchecked, so the format check has to come before.
uint64_t ReadU64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The flags the connection adds to every DATA_B3_REQ: fax and fully
// transparent connections confirm a block only once it is sent.
uint16_t ForcedFlagsFor(const BProtocol& protocol) {
  const bool fax = protocol.b3Protocol == 4 || protocol.b3Protocol == 5;
  const bool transparent = protocol.b1Protocol == 1 && protocol.b2Protocol == 1 && protocol.b3Protocol == 0;
  return fax || transparent ? NCCI20::kFlagDeliveryConfirmation : 0;
}

// The contents of a struct inside a message, or false when it runs past the
// end.
bool StructIn(const CapiMessage& m, size_t offset, const uint8_t** contents, size_t* length) {
  // Without this test the unsigned subtraction below would wrap for an offset past the end and
  // give a huge length.
  if (offset >= m.Length()) return false;
  return ParseCapiStruct(m.Data() + offset, m.Length() - offset, contents, length);
}

NCCI20* AsNcci20(ConnectionID* ncci) { return ncci ? ncci->AsNcci20() : nullptr; }

// The handler of one request: a connection of another kind is not ours.
template <void (NCCI20::*Handler)(const CapiMessage&)>
void ToNcci20(ConnectionID* connection, const CapiMessage& message) {
  if (NCCI20* ncci = AsNcci20(connection)) (ncci->*Handler)(message);
}

// The constructor fills the handler table during static initialisation, so the table must be
// usable that early.
struct Ncci20Installer {
  Ncci20Installer() { InstallNcci20Handlers(); }
} gNcci20Installer;

}  // namespace

// These requests address a connection that exists already. A new one is made through
// CreateOutgoing or CreateIncoming instead.
void InstallNcci20Handlers() {
  Capi20Handlers& h = Capi20RequestHandlers();
  h.connectB3Resp = &ToNcci20<&NCCI20::ConnectB3Resp>;
  h.dataB3Req = &ToNcci20<&NCCI20::DataB3Req>;
  h.dataB3Resp = &ToNcci20<&NCCI20::DataB3Resp>;
  h.resetB3Req = &ToNcci20<&NCCI20::ResetB3Req>;
  h.disconnectB3Req = &ToNcci20<&NCCI20::DisconnectB3Req>;
  h.disconnectB3Resp = &ToNcci20<&NCCI20::DisconnectB3Resp>;
}

// ---------------------------------------------------------------------------
// Creation

NCCI20::NCCI20(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, uint32_t number)
    : RefObject("NCCI20"), NCCI("NCCI20", channel, bCallRef, plci), number_(number) {
  // The PLCI address 0x0101 and the shifted number 0x030000 give 0x030101.
  SetAddress(NcciAddress(plci->Address(), number));
  // Worked out once from the PLCI's protocols at creation; DataB3Req adds the result to the flags
  // of each block.
  forcedFlags_ = ForcedFlagsFor(plci->GetBProtocol());
}

NCCI20::~NCCI20() {
  // The channel is still held here. The number is freed last, so its address cannot be given to
  // another connection while this one exists.
  RemoveFromMixers(this, channel_.get());
  FreeNcciNumber(number_);
}

RefPtr<NCCI20> NCCI20::Attach(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, int32_t state) {
  const uint32_t number = AllocateNcciNumber();
  if (number == 0) return nullptr;
  auto* ncci = new (MORVANE_HERE) NCCI20(plci, channel, bCallRef, number);
  if (!ncci) {
    // The destructor that normally frees the number will not run, as there is no object.
    FreeNcciNumber(number);
    return nullptr;
  }
  // Holds the connection while it is entered in the lists. CreateOutgoing and CreateIncoming
  // return a plain pointer, which carries no count of its own.
  RefPtr<NCCI20> hold(ncci);
  ncci->state_ = state;
  if (Application* application = ncci->GetApplication()) application->AddNcci(ncci);
  plci->AddNcci(ncci);
  return hold;
}

NCCI20* NCCI20::CreateOutgoing(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, const CapiMessage& request) {
  const RefPtr<NCCI20> ncci = Attach(plci, channel, bCallRef, kConnecting);
  if (!ncci) return nullptr;
  const uint8_t* ncpi = request.Data() + kNcpiOffset;
  // The protocol's answer becomes the Info of CONNECT_B3_CONF, so it has to be asked first.
  const uint16_t info = uint16_t(bCallRef->ConnectB3Req(ncpi));
  ncci->SendMessage<"dw">(kConnecting, request, kConnectB3Conf, ncci->Address(), info);
  return ncci.get();
}

NCCI20* NCCI20::CreateIncoming(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, const XString& ncpi) {
  const RefPtr<NCCI20> ncci = Attach(plci, channel, bCallRef, kOffered);
  if (!ncci) return nullptr;
  ncci->SendMessage<"ds">(kOffered, nullptr, kConnectB3Ind, ncci->Address(), ncpi.Struct());
  return ncci.get();
}

// ---------------------------------------------------------------------------
// Messages

void NCCI20::SendMessageV(uint16_t newState, MessageNumber number, uint16_t command, const CapiPlan& plan,
                          const CapiArg* args) {
  // The state before the change decides whether the message goes out. FinishDisconnect moves from
  // kDisconnected to kDisconnectIndSent, and its indication still passes; a confirmation sent
  // after that finds kDisconnectIndSent and is dropped. The state changes even when there is no
  // application to take the message.
  const int32_t old = state_;
  if (newState != kKeepState) state_ = newState;
  if (old >= kDisconnectIndSent) return;
  if (Application* application = GetApplication()) application->QueueMessagePlan(number, command, plan, args);
}

void NCCI20::ConfirmData(uint16_t number, uint16_t handle, uint16_t info) {
  SendMessage<"dww">(kKeepState, MessageNumber(number), kDataB3ConfCommand, Address(), handle, info);
}

void NCCI20::ConfirmData(Packet* packet, uint16_t info) { ConfirmData(NumberOf(packet), HandleOf(packet), info); }

void NCCI20::TraceBytes(uint16_t type, const void* bytes, uint16_t length) {
  // The low 32 bits of the object's address tell the records of different connections apart.
  if (GetTraceFlags() & TRACE_FLAG_NCCI) TraceData(type, bytes, length, uint32_t(reinterpret_cast<uintptr_t>(this)));
}

uint16_t NCCI20::NotSentInfo() const { return kInfoNoBuffer; }

// A disconnect under way may still bring confirmations. From kProtocolDown on, AbandonBlocks
// answers for the blocks, and a second confirmation must not follow.
bool NCCI20::ConfirmsSentBlocks() const { return state_ == kActive || state_ == kDisconnecting; }

void NCCI20::IndicateData(uint8_t handle, const Packet& packet, void* buffer) {
  // Traces the copy in the application's buffer, which is what the message points to. The 32-bit
  // Data field is sent as 0 and the address goes in the pointer field at the end.
  TraceBytes(TRACE_NCCI_RX, buffer, packet.Length());
  SendMessage<"ddwwwp">(kKeepState, nullptr, kDataB3Ind, Address(), 0, packet.Length(), uint16_t(handle),
                        packet.Flags(), buffer);
}

// ---------------------------------------------------------------------------
// DATA_B3, sending

void NCCI20::DataB3Req(const CapiMessage& m) {
  // Taken before the checks because a refusal has to name the handle too.
  const uint16_t handle = m.U16At(kDataHandleOffset);
  uint16_t info = 0;
  // The format check leads, since the reads after it, the 64-bit pointer above all, rely on the
  // fields being there. The first failing test gives the Info, so a malformed block is reported as
  // such in any state.
  if (!CheckParams<"ddwwwp">(m.Params(), m.End())) {
    info = INFO_ILLEGAL_PARAMETER;
  } else if (m.U16At(kDataFlagsOffset) >= kFlagsLimit || ReadU64(m.Data() + kData64Offset) == 0) {
    info = kInfoIllegalFlags;
  } else if (state_ != kActive) {
    info = INFO_WRONG_STATE;
  }
  if (info) {
    ConfirmData(m.Number(), handle, info);
    return;
  }
  const uint16_t length = m.U16At(kDataLengthOffset);
  auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(ReadU64(m.Data() + kData64Offset)));
  // On a fax connection request flags of 0x0001 become 0x0005, and the block is confirmed when it
  // is sent and not when it goes down. The limit was tested on the application's own flags, before
  // this.
  const uint16_t flags = uint16_t(m.U16At(kDataFlagsOffset) | forcedFlags_);
  auto* packet = new (MORVANE_HERE) PoolDataPacket(data, length, handle, flags, m.Number());
  if (!packet) {
    ConfirmData(m.Number(), handle, kInfoNoBuffer);
    return;
  }
  // Covers the packet until the function returns; after that a queued packet lives on the queue's
  // count.
  RefPtr<Packet> hold(packet);
  TraceBytes(TRACE_NCCI_TX, data, length);
  // No queue node: the block is refused now rather than never confirmed.
  if (!QueueForTransmit(packet)) ConfirmData(packet, kInfoNoBuffer);
}

void NCCI20::DataB3Conf(Packet* packet, uint16_t info) { ConfirmSent(packet, info); }

// ---------------------------------------------------------------------------
// DATA_B3, receiving

void NCCI20::DataB3Ind(Packet* packet) {
  if (!packet) return;
  RefPtr<NCCI20> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  // Blocks are also taken while a disconnect is under way. They stop at kDisconnected, where an
  // emptied queue is the signal for DISCONNECT_B3_IND.
  if (state_ < kDisconnected) {
    // The queue's own count, given back below when the push fails.
    packet->AddRef();
    if (received_.PushBack(packet)) {
      DeliverAndFinish();
    } else {
      Trace(TRACE_TEXT, "oops, %s line %d", "ncci20", unsigned(__LINE__));
      packet->Release();
    }
  }
  PopContext(&frame);
}

void NCCI20::DeliverAndFinish() {
  // False means that a delivery further up the stack is still at work. Its caller comes through
  // here as well and finishes the disconnect once the blocks are out.
  if (Deliver()) FinishDisconnect();
}

void NCCI20::DataB3Resp(const CapiMessage& m) {
  if (!CheckParams<"dw">(m.Params(), m.End())) return;
  const uint16_t handle = m.U16At(kRespHandleOffset);
  // Handles are given out as 8-bit values, so a larger one cannot belong to a block handed over.
  if (handle < 256) ReleaseHandedOver(handle);
  // Goes on after the protocol is down: the response that makes room for the last received block
  // also sets off DISCONNECT_B3_IND.
  if (state_ < kDisconnectIndSent) DeliverAndFinish();
}

// ---------------------------------------------------------------------------
// Connection set-up and reset

void NCCI20::ConnectB3Resp(const CapiMessage& m) {
  if (state_ != kOffered || !CheckParams<"dws">(m.Params(), m.End())) return;
  RefPtr<NCCI20> self(this);
  // A disconnect reported from inside the call drops the member reference; this one lasts until
  // the call returns.
  RefPtr<BCallRef> protocol(bCallRef_.get());
  const uint8_t* ncpi = m.Data() + kRespNcpiOffset;
  uint32_t result = 0;
  // Zero accepts, anything else refuses. The state is set before the call because
  // ConnectB3ActiveInd may come from inside it and acts only on kConnecting.
  if (m.U16At(12) == 0) {
    state_ = kConnecting;
    if (protocol) result = protocol->ConnectB3Accept(ncpi);
  } else {
    state_ = kDisconnecting;
    if (protocol) result = protocol->ConnectB3Reject(ncpi);
  }
  // An error in the low 16 bits ends the connection here: it becomes the reason of
  // DISCONNECT_B3_IND, and the application's response then releases the connection.
  if (uint16_t(result) != 0)
    SendMessage<"dws">(kDisconnectIndSent, nullptr, kDisconnectB3Ind, Address(), uint16_t(result), nullptr);
}

void NCCI20::ConnectB3ActiveInd(const XString& ncpi) {
  RefPtr<NCCI20> self(this);
  // The callee's own CONNECT_B3_RESP makes it active at once, its NCCI
  // current already: a frame of its own would save and restore nothing,
  // as only the message below is sent. It closes with its scope.
  ContextFrame frame;
  if (PeekContextNCCI() != this) PushContextNCCI(&frame, this);
  if (state_ == kConnecting) {
    if (GetTraceFlags() & TRACE_FLAG_NCCI) {
      ChannelInfo info{};
      if (channel_) channel_->GetChannelInfo(&info);
      TraceBytes(TRACE_NCCI_ENABLE, &info, sizeof info);
    }
    SendMessage<"ds">(kActive, nullptr, kConnectB3ActiveInd, Address(), ncpi.Struct());
  }
}

void NCCI20::ResetB3Req(const CapiMessage& m) {
  uint16_t info;
  // A refused reset is answered without touching the state.
  uint16_t newState = kKeepState;
  if (state_ != kActive) {
    info = INFO_WRONG_STATE;
  } else if (!CheckParams<"ds">(m.Params(), m.End())) {
    info = INFO_ILLEGAL_PARAMETER;
  } else {
    RefPtr<NCCI20> self(this);
    // What is on its way is given up; each block is confirmed once.
    while (auto* packet = static_cast<Packet*>(inFlight_.Pop())) {
      // Blocks without the flag had their confirmation when they went down. The pending ones below
      // have had none, so they are confirmed whatever their flags.
      if (FlagsOf(packet) & kFlagDeliveryConfirmation) ConfirmData(packet, 0);
      packet->Release();
    }
    while (auto* packet = static_cast<Packet*>(pending_.Pop())) {
      ConfirmData(packet, 0);
      packet->Release();
    }
    RefPtr<BCallRef> protocol(bCallRef_.get());
    info = protocol ? uint16_t(protocol->ResetB3Req(m.Data() + kNcpiOffset)) : uint16_t(INFO_WRONG_STATE);
    // Only a reset that is under way is waited for: a protocol that refused
    // it sends no RESET_B3_IND, and the connection stays active.
    if (info == 0) newState = kResetting;
  }
  SendMessage<"dw">(newState, m, kResetB3Conf, Address(), info);
}

void NCCI20::ResetB3Ind(const XString& ncpi) {
  RefPtr<NCCI20> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  // Ends a reset the application asked for and also reports one it did not; the connection is
  // active afterwards in both cases.
  if (state_ == kResetting || state_ == kActive)
    SendMessage<"ds">(kActive, nullptr, kResetB3Ind, Address(), ncpi.Struct());
  PopContext(&frame);
}

// ---------------------------------------------------------------------------
// Clearing

void NCCI20::DisconnectB3Req(const CapiMessage& m) {
  if (state_ < kOffered || state_ > kActive) {
    SendMessage<"dw">(kKeepState, m, kDisconnectB3Conf, Address(), INFO_WRONG_STATE);
    return;
  }
  if (!CheckParams<"ds">(m.Params(), m.End())) {
    SendMessage<"dw">(kKeepState, m, kDisconnectB3Conf, Address(), INFO_ILLEGAL_PARAMETER);
    return;
  }
  RefPtr<NCCI20> self(this);
  // Confirmation and state go ahead of the protocol call, which may report the disconnect before
  // it returns. In the other order DISCONNECT_B3_IND could overtake its own confirmation.
  SendMessage<"dw">(kDisconnecting, m, kDisconnectB3Conf, Address(), 0);
  RefPtr<BCallRef> protocol(bCallRef_.get());
  if (protocol) protocol->DisconnectB3Req(m.Data() + kNcpiOffset);
}

void NCCI20::DisconnectB3Ind(uint16_t reason, const XString& ncpi) {
  RefPtr<NCCI20> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  // Accepts one report per connection: a later one finds a state past kDisconnecting and does
  // nothing.
  if (state_ >= kOffered && state_ <= kDisconnecting) {
    RemoveFromMixers(this, channel_.get());
    // An intermediate state while the blocks are given up: ConfirmsSentBlocks no longer holds, yet
    // messages still go out, as they must for the confirmations.
    state_ = kProtocolDown;
    AbandonBlocks();
    uint8_t buffer[256];
    RefPtr<BCallRef> protocol(bCallRef_.get());
    uint16_t value = reason;
    if (protocol) {
      // The protocol has the last word on reason and NCPI, so it is asked while the call reference
      // is still held.
      value = uint16_t(protocol->GetNcpi(reason, buffer, sizeof buffer, ncpi.Struct()));
      ncpi_ = XString::FromStruct(buffer, sizeof buffer);
    } else {
      ncpi_ = ncpi;
    }
    // Reason and NCPI are kept in members because DISCONNECT_B3_IND may have to wait for received
    // data and is then sent from a later call.
    reason_ = value;
    state_ = kDisconnected;
    DropBCallRef();
    FinishDisconnect();
  }
  PopContext(&frame);
}

void NCCI20::AbandonBlocks() {
  // Blocks the protocol will never confirm any more: each request that is
  // still unanswered gets its confirmation now, before DISCONNECT_B3_IND.
  while (auto* packet = static_cast<Packet*>(inFlight_.Pop())) {
    if (FlagsOf(packet) & kFlagDeliveryConfirmation) ConfirmData(packet, kInfoBlockNotSent);
    packet->Release();
  }
  while (auto* packet = static_cast<Packet*>(pending_.Pop())) {
    ConfirmData(packet, kInfoBlockNotSent);
    packet->Release();
  }
}

// Sends DISCONNECT_B3_IND once no received block waits to be handed over. With three blocks
// received and a maximum of two, two are handed over and one waits; the first DATA_B3_RESP lets
// the third go, the queue is empty and the indication follows, although two blocks are still
// unanswered. DataB3Resp takes those back later.
void NCCI20::FinishDisconnect() {
  if (state_ != kDisconnected) return;
  Application* application = GetApplication();
  // A released application will take no more data, so blocks still waiting do not hold up the end.
  const bool released = !application || application->ApplId() == 0;
  if (!received_.IsEmpty() && !released) return;
  RefPtr<NCCI20> self(this);
  TraceBytes(TRACE_NCCI_DISABLE, nullptr, 0);
  SendMessage<"dws">(kDisconnectIndSent, nullptr, kDisconnectB3Ind, Address(), reason_, ncpi_.Struct());
  // No DISCONNECT_B3_RESP will come from a released application; this does its work.
  if (released) ReleaseStep();
}

void NCCI20::ReleaseStep() {
  // The PLCI and the application may drop the last other references below, and the object is still
  // in use between the two.
  RefPtr<NCCI20> self(this);
  Flush();
  RefPtr<PLCI> plci(plci_.get());
  if (plci) plci->RemoveNcci(this);
  if (Application* application = GetApplication()) application->RemoveNcci(this);
}

void NCCI20::DisconnectB3Resp(const CapiMessage&) {
  if (state_ == kDisconnectIndSent) ReleaseStep();
}

void NCCI20::AppReleased() {
  RefPtr<NCCI20> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  // A connection in kDisconnecting needs nothing here: the report it waits for leads to
  // FinishDisconnect, which sees that the application is gone.
  if (state_ >= kOffered && state_ <= kActive) {
    state_ = kDisconnecting;
    RefPtr<BCallRef> protocol(bCallRef_.get());
    // No NCPI: the protocol learns that the application is not asking
    // (a fax connection then goes at once rather than ending its document).
    if (protocol) protocol->DisconnectB3Req(nullptr);
  } else if (state_ >= kProtocolDown) {
    Application* application = GetApplication();
    if (!application || application->ApplId() == 0) {
      // Still waiting to hand over received data: nobody will take it.
      if (state_ == kDisconnected) {
        // It recognises the released application itself, skips the wait for the received blocks
        // and goes on to ReleaseStep.
        FinishDisconnect();
      } else {
        // With DISCONNECT_B3_IND already sent, only the application's response was outstanding,
        // and that will not come.
        ReleaseStep();
      }
    }
  }
  PopContext(&frame);
}

void NCCI20::NdmcDataInd(uint16_t value, const uint8_t* bytes, uint16_t length) {
  if (plci_) plci_->NdmcDataInd(value, bytes, length);
}

// ---------------------------------------------------------------------------
// MANUFACTURER_REQ "HLV"

void NCCI20::ManufacturerReq(const CapiMessage& m) {
  // A request with another manufacturer ID gets no answer from here.
  if (m.U32At(12) != kManufacturerHlv) return;
  const uint16_t function = m.U16At(kManufacturerFunction);
  uint16_t info = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  const bool haveData = StructIn(m, kManufacturerData, &data, &length);
  // Low octet first, so 05 00 reads as 5. It tests no bounds: each function below checks haveData
  // and the format before using it.
  auto word = [&](size_t at) { return uint16_t(data[at] | data[at + 1] << 8); };
  switch (function) {
    case 18:
      if (!haveData || !CheckParams<"ww">(data, data + length)) {
        info = INFO_ILLEGAL_PARAMETER;
      } else if (word(0) == 5) {
        if (channel_) channel_->SetEchoCanceller(int32_t(word(2)));
      } else {
        info = INFO_ILLEGAL_PARAMETER;
      }
      break;
    case 19:
    case 20: {
      // Function 20 has one word more than 19, the level index at 4, which moves the cadence
      // struct from 4 to 6.
      const char* format = function == 19 ? "wws" : "wwws";
      if (!haveData || !CheckParams(data, data + length, format)) {
        info = INFO_ILLEGAL_PARAMETER;
        break;
      }
      // Function 19 carries no level and gets entry 10 of the table; function 20 replaces it with
      // the entry it names.
      uint16_t level = kToneLevels[10];
      size_t cadenceAt = 4;
      if (function == 20) {
        // An index beyond the table is refused rather than read past it.
        if (word(4) >= sizeof kToneLevels / sizeof kToneLevels[0]) {
          info = INFO_ILLEGAL_PARAMETER;
          break;
        }
        level = kToneLevels[word(4)];
        cadenceAt = 6;
      }
      const XString cadence = XString::FromStruct(data + cadenceAt, length - cadenceAt);
      if (channel_) channel_->SetToneSignal(word(0), word(2), int16_t(level), cadence, 1);
      break;
    }
    default:
      info = INFO_FACILITY_NOT_SUPPORTED;
      break;
  }
  // A struct of two zero octets, the same in every answer; the outcome is in the Info.
  const uint8_t zeroWord[3] = {2, 0, 0};
  // Answers under the address the request carried, with its function number repeated, and leaves
  // the state alone.
  SendMessage<"ddwws">(kKeepState, m, kManufacturerConf, m.Address(), m.U32At(12), info, function, zeroWord);
}

}  // namespace morvane
