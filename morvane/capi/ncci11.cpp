/*
 * Runs a CAPI 1.1 logical connection from set-up to release, between the application's messages
 * and the B3 protocol. Requests come in through a handler table, are checked against the state and
 * the format where that matters, and go down to the B3 call reference; the protocol's reports come
 * back through the virtual operations and leave as messages by Send and Queue. The state decides
 * what either side may do; it is set before a call into the protocol, which may report back from
 * inside that call. Data blocks use the base's queues, while the limits, Infos and message layouts
 * come from here.
 */
#include "morvane/capi/ncci11.h"

#include <cstring>

#include "morvane/adapter/physlayr.h"
#include "morvane/capi/applic11.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/plci.h"
#include "morvane/core/capifmt.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

namespace {

constexpr uint16_t kConnectB3Ind11 = 0x0282;
constexpr uint16_t kConnectB3ActiveInd11 = 0x0283;
constexpr uint16_t kDisconnectB3Conf11 = 0x0184;
constexpr uint16_t kDisconnectB3Ind11 = 0x0284;
constexpr uint16_t kGetB3ParamsConf11 = 0x0185;
constexpr uint16_t kDataB3Ind11 = 0x0286;
constexpr uint16_t kResetB3Conf11 = 0x0101;
constexpr uint16_t kResetB3Ind11 = 0x0201;

constexpr uint16_t kInfoWrongState = 0x2001;
constexpr uint16_t kInfoNcpiCoding = 0x3109;
constexpr uint16_t kInfoFlagsOrAddress = 0x310A;
constexpr uint16_t kInfoDataCoding = 0x3205;
constexpr uint16_t kInfoNoBuffer = 0x320D;

// Offsets count from the start of the message. In DATA_B3_REQ the address is at 8, the length at
// 10, the 32-bit Data at 12, the number at 16 and the flags at 17, so the fixed fields end at 19,
// where the 64-bit address follows.
constexpr size_t kNcpiOffset = 10;      // CONNECT_B3_REQ, DISCONNECT_B3_REQ
constexpr size_t kRespNcpiOffset = 11;  // CONNECT_B3_RESP
constexpr size_t kDataLengthOffset = 10;
constexpr size_t kDataNumberOffset = 16;
constexpr size_t kDataFlagsOffset = 17;
constexpr size_t kData64Offset = 19;    // written by the control device
constexpr size_t kRespNumberOffset = 10;
constexpr size_t kNcpiPrefix = 3;

// The CAPI 1.1 NCCI numbers of the whole driver, in bits 8-15.
IdBitmap& NcciNumbers() {
  // Built on first use. The callers hold DriverLock around it, as the bitmap is shared by the
  // connections of all PLCIs.
  static IdBitmap numbers = [] {
    IdBitmap b;
    b.Init(8);
    return b;
  }();
  return numbers;
}

// Least significant octet first: 10 20 and six zero octets give 0x2010. It reads eight octets
// unchecked, so the caller tests the message length first.
uint64_t ReadU64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// An application's NCPI (a struct inside the message) with the three zero
// octets of the B3 protocols in front, as a struct; null when the struct
// runs past the message.
struct PrefixedNcpi {
  uint8_t bytes[256] = {};
  bool ok = false;

  // The struct 02 41 42 becomes 05 00 00 00 41 42; the zeros come from the initialised array.
  // Contents of 252 octets are the most that fit: with the prefix and the length octet they fill
  // all 256. A struct that fails leaves ok false and a length octet of 0, an empty struct.
  PrefixedNcpi(const CapiMessage& m, size_t offset) {
    const uint8_t* contents = nullptr;
    size_t length = 0;
    if (offset >= m.Length()) {
      ok = true;  // no NCPI: the three octets alone
    } else if (ParseCapiStruct(m.Data() + offset, m.Length() - offset, &contents, &length) &&
               length + kNcpiPrefix < sizeof bytes) {
      if (length) std::memcpy(bytes + 1 + kNcpiPrefix, contents, length);
      ok = true;
    }
    bytes[0] = uint8_t(ok ? length + kNcpiPrefix : 0);
  }
  const uint8_t* Struct() const { return bytes; }
};

// The B3 protocol's NCPI without its first three octets.
XString Shortened(const XString& ncpi) { return ncpi.Right(-int(kNcpiPrefix)); }

// Turns a member function into the plain function the table takes. The cast gives null for a null
// pointer or a connection of another kind, and the request is then dropped without an answer.
template <void (NCCI11::*Handler)(const CapiMessage&)>
void ToNcci11(ConnectionID* connection, const CapiMessage& message) {
  if (auto* ncci = dynamic_cast<NCCI11*>(connection)) (ncci->*Handler)(message);
}

}  // namespace

void InstallNcci11Handlers() {
  Capi11Handlers& h = Capi11RequestHandlers();
  h.connectB3Resp = &ToNcci11<&NCCI11::ConnectB3Resp>;
  h.dataB3Req = &ToNcci11<&NCCI11::DataB3Req>;
  h.dataB3Resp = &ToNcci11<&NCCI11::DataB3Resp>;
  h.disconnectB3Req = &ToNcci11<&NCCI11::DisconnectB3Req>;
  h.disconnectB3Resp = &ToNcci11<&NCCI11::DisconnectB3Resp>;
  h.getB3ParamsReq = &ToNcci11<&NCCI11::GetB3ParamsReq>;
  h.resetB3Req = &ToNcci11<&NCCI11::ResetB3Req>;
  // Unlike the entries above, this one returns its Info to the caller instead of queueing a
  // message, so a connection of another kind has to be reported here.
  h.ncciManufacturerReq = [](ConnectionID* connection, uint8_t value) -> uint16_t {
    auto* ncci = dynamic_cast<NCCI11*>(connection);
    return ncci ? ncci->ManufacturerReq(value) : uint16_t(INFO11_ILLEGAL_NCCI);
  };
}

bool NCCI11::NumberInUse(uint32_t shiftedNumber) {
  DriverLockGuard lock;
  // The argument has the number in bits 8-15, so 0x0300 asks for number 3. Zero stands for "no
  // number" and is never in use.
  return (shiftedNumber >> 8) != 0 && NcciNumbers().IsUsed(shiftedNumber >> 8);
}

// ---------------------------------------------------------------------------
// Creation

NCCI11::NCCI11(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, uint32_t number)
    : RefObject("NCCI11"), NCCI("NCCI11", channel, bCallRef, plci), number_(number) {
  // PLCI number 5 and the shifted number 0x0300 give the address 0x0305.
  SetAddress((plci->Address() & 0xFF) | number);
}

NCCI11::~NCCI11() {
  // Leaves the mixers while the base still holds the channel. The number is freed here and not at
  // disconnect, so no new connection can get the same address while this object lives.
  RemoveFromMixers(this, channel_.get());
  DriverLockGuard lock;
  NcciNumbers().Free(number_);
}

RefPtr<NCCI11> NCCI11::Attach(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, int32_t state) {
  uint32_t number;
  {
    DriverLockGuard lock;
    number = NcciNumbers().Allocate();
  }
  if (number == 0) return nullptr;
  auto* ncci = new (MORVANE_HERE) NCCI11(plci, channel, bCallRef, number);
  if (!ncci) {
    DriverLockGuard lock;
    // No object exists whose destructor would free the number, so it goes back by hand.
    NcciNumbers().Free(number);
    return nullptr;
  }
  RefPtr<NCCI11> hold(ncci);
  // State and address are both set before the application and the PLCI learn of the connection.
  ncci->state_ = state;
  if (Application* application = ncci->GetApplication()) application->AddNcci(ncci);
  plci->AddNcci(ncci);
  return hold;
}

NCCI11* NCCI11::CreateOutgoing(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, const CapiMessage& request) {
  const RefPtr<NCCI11> ncci = Attach(plci, channel, bCallRef, kConnecting);
  if (!ncci) return nullptr;
  const PrefixedNcpi ncpi(request, kNcpiOffset);
  // The protocol is asked before the confirmation is written because its answer is the Info of
  // CONNECT_B3_CONF.
  const uint16_t info = uint16_t(bCallRef->ConnectB3Req(ncpi.Struct()));
  ncci->Send(request, kConnectB3Conf11, "www", ncci->PlciNumber(), uint16_t(ncci->Address()), info);
  return ncci.get();
}

NCCI11* NCCI11::CreateIncoming(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, const XString& ncpi) {
  const RefPtr<NCCI11> ncci = Attach(plci, channel, bCallRef, kOffered);
  if (!ncci) return nullptr;
  // The address comes before the PLCI number here, the other way round from CONNECT_B3_CONF.
  ncci->Send(nullptr, kConnectB3Ind11, "wws", uint16_t(ncci->Address()), ncci->PlciNumber(),
             Shortened(ncpi).Struct());
  return ncci.get();
}

void NCCI11::Queue(MessageNumber number, uint16_t command, const char* format, const CapiArg* args, size_t count) {
  // Without an application the message is dropped; the callers change their state regardless.
  if (Application* application = GetApplication()) application->QueueMessageV(number, command, format, args, count);
}

// ---------------------------------------------------------------------------
// DATA_B3, sending

void NCCI11::ConfirmData(uint16_t messageNumber, uint8_t dataNumber, uint16_t info) {
  Send(MessageNumber(messageNumber), kDataB3Conf11, "wbw", uint16_t(Address()), dataNumber, info);
}

void NCCI11::ConfirmData(Packet* packet, uint16_t info) {
  // The tags were filled by DataB3Req. The handle was an 8-bit data number there, so the cast
  // loses nothing.
  ConfirmData(NumberOf(packet), uint8_t(HandleOf(packet)), info);
}

uint16_t NCCI11::NotSentInfo() const { return kInfoNoBuffer; }

// Blocks in flight may still be confirmed while a disconnect is under way. Once kDisconnected is
// set, DisconnectB3Ind answers for them itself, and a late report must not confirm one twice.
bool NCCI11::ConfirmsSentBlocks() const { return state_ == kActive || state_ == kDisconnecting; }

void NCCI11::DataB3Req(const CapiMessage& m) {
  // Read ahead of the checks so that a refusal can name its block; a message too short to hold the
  // number is answered with 0.
  const uint8_t dataNumber = m.Length() > kDataNumberOffset ? m.Data()[kDataNumberOffset] : 0;
  uint16_t info = 0;
  // The data address that counts is the one the control device wrote
  // behind the fixed fields: a client's own 32-bit Data may well be 0.
  const uint64_t address = m.Length() >= kData64Offset + 8 ? ReadU64(m.Data() + kData64Offset) : 0;
  const Application* application = GetApplication();
  // The format check goes first because the length and flags are read on the strength of it. The
  // first failing test decides the Info.
  if (!CheckParams(m.Params(), m.End(), "wwdbw")) {
    info = kInfoDataCoding;
  } else if (!application || m.U16At(kDataLengthOffset) > application->MaxB3DataLength()) {
    // The control device keeps no more than the registered length of a
    // block: a longer one would be read past its copy.
    info = kInfoDataCoding;
  } else if (m.U16At(kDataFlagsOffset) >= kFlagsLimit || address == 0) {
    // With a limit of 0x08 the flag values 0 to 7 pass, that is bits 0 to 2.
    info = kInfoFlagsOrAddress;
  } else if (state_ != kActive) {
    info = kInfoDataCoding;
  }
  if (info) {
    ConfirmData(m.Number(), dataNumber, info);
    return;
  }
  auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  // Data number, flags and message number travel with the block, so that its confirmation can be
  // written long after this message is gone.
  auto* packet = new (MORVANE_HERE)
      PoolDataPacket(data, m.U16At(kDataLengthOffset), dataNumber, m.U16At(kDataFlagsOffset), m.Number());
  if (!packet) {
    ConfirmData(m.Number(), dataNumber, kInfoNoBuffer);
    return;
  }
  RefPtr<Packet> hold(packet);
  // A block that was not queued will never reach the protocol's confirmation, so it is answered
  // here. The local reference ends with the function; a queued block lives on the queue's count.
  if (!QueueForTransmit(packet)) ConfirmData(m.Number(), dataNumber, kInfoNoBuffer);
}

void NCCI11::DataB3Conf(Packet* packet, uint16_t info) { ConfirmSent(packet, info); }

// ---------------------------------------------------------------------------
// DATA_B3, receiving

void NCCI11::DataB3Ind(Packet* packet) {
  if (!packet) return;
  // Keeps the connection alive until its context frame is popped, even if the work in between
  // drops other references to it.
  RefPtr<NCCI11> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  if (state_ == kActive) {
    // This count belongs to the queue. It is taken before the push and given back when the push
    // fails.
    packet->AddRef();
    if (received_.PushBack(packet)) {
      Deliver();
    } else {
      packet->Release();
    }
  }
  PopContext(&frame);
}

// The 32-bit Data field is sent as 0 and the buffer's address goes in the pointer field at the
// end, the same layout as in DATA_B3_REQ.
void NCCI11::IndicateData(uint8_t handle, const Packet& packet, void* buffer) {
  Send(nullptr, kDataB3Ind11, "wwdbwp", uint16_t(Address()), packet.Length(), 0, handle, packet.Flags(), buffer);
}

void NCCI11::DataB3Resp(const CapiMessage& m) {
  if (!CheckParams(m.Params(), m.End(), "wb")) return;
  // The buffer is taken back in any state, since responses still arrive while the connection is
  // clearing. The freed place may let the next received block go up, but that happens only while
  // active.
  ReleaseHandedOver(m.Data()[kRespNumberOffset]);
  if (state_ == kActive) Deliver();
}

// ---------------------------------------------------------------------------
// Set-up, reset and clearing

void NCCI11::ConnectB3Resp(const CapiMessage& m) {
  if (state_ != kOffered || !CheckParams(m.Params(), m.End(), "wbs")) return;
  RefPtr<NCCI11> self(this);
  // The protocol may report a disconnect from inside the call, and DisconnectB3Ind drops the
  // member reference; this one keeps the call reference alive until the call returns.
  RefPtr<BCallRef> protocol(bCallRef_.get());
  const PrefixedNcpi ncpi(m, kRespNcpiOffset);
  uint32_t result = 0;
  // Zero accepts and any other value refuses. The state changes first: ConnectB3ActiveInd ignores
  // a report that does not find kConnecting.
  if (m.Data()[10] != 0) {
    state_ = kDisconnecting;
    if (protocol) result = protocol->ConnectB3Reject(ncpi.Struct());
  } else {
    state_ = kConnecting;
    if (protocol) result = protocol->ConnectB3Accept(ncpi.Struct());
  }
  // Only the low 16 bits count as an error. The application then gets its DISCONNECT_B3_IND at
  // once, with no NCPI, and its response releases the connection.
  if (uint16_t(result) != 0) {
    state_ = kDisconnected;
    Send(nullptr, kDisconnectB3Ind11, "wws", uint16_t(Address()), uint16_t(result), nullptr);
  }
}

void NCCI11::ConnectB3ActiveInd(const XString& ncpi) {
  RefPtr<NCCI11> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  if (state_ == kConnecting) {
    state_ = kActive;
    Send(nullptr, kConnectB3ActiveInd11, "ws", uint16_t(Address()), Shortened(ncpi).Struct());
  }
  PopContext(&frame);
}

void NCCI11::ResetB3Req(const CapiMessage& m) {
  uint16_t info = kInfoWrongState;
  if (state_ == kActive) {
    RefPtr<NCCI11> self(this);
    RefPtr<BCallRef> protocol(bCallRef_.get());
    // A length of 3 and three zero octets: an empty CAPI 1.1 NCPI in the form the B3 protocol
    // expects.
    const uint8_t empty[1 + kNcpiPrefix] = {kNcpiPrefix, 0, 0, 0};
    info = protocol ? uint16_t(protocol->ResetB3Req(empty)) : kInfoWrongState;
  }
  Send(m, kResetB3Conf11, "ww", uint16_t(Address()), info);
}

void NCCI11::ResetB3Ind(const XString& ncpi) {
  RefPtr<NCCI11> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  if (state_ == kActive) Send(nullptr, kResetB3Ind11, "ws", uint16_t(Address()), Shortened(ncpi).Struct());
  PopContext(&frame);
}

void NCCI11::DisconnectB3Req(const CapiMessage& m) {
  // A connection already clearing or down is confirmed with Info 0 and nothing further happens, so
  // a repeated request does no harm.
  if (state_ < kOffered || state_ > kActive) {
    Send(m, kDisconnectB3Conf11, "ww", uint16_t(Address()), 0);
    return;
  }
  const PrefixedNcpi ncpi(m, kNcpiOffset);
  // The ok flag also refuses an NCPI that is well formed but too long to take the prefix.
  if (!CheckParams(m.Params(), m.End(), "ws") || !ncpi.ok) {
    Send(m, kDisconnectB3Conf11, "ww", uint16_t(Address()), kInfoNcpiCoding);
    return;
  }
  RefPtr<NCCI11> self(this);
  // Confirmation and new state both precede the protocol call. A DisconnectB3Ind from inside it
  // would otherwise put its indication ahead of this confirmation, and its kDisconnected would be
  // overwritten.
  Send(m, kDisconnectB3Conf11, "ww", uint16_t(Address()), 0);
  state_ = kDisconnecting;
  RefPtr<BCallRef> protocol(bCallRef_.get());
  if (protocol) protocol->DisconnectB3Req(ncpi.Struct());
}

void NCCI11::DisconnectB3Ind(uint16_t reason, const XString& ncpi) {
  RefPtr<NCCI11> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  // A second report finds kDisconnected and is ignored, so the application gets one
  // DISCONNECT_B3_IND.
  if (state_ >= kOffered && state_ <= kDisconnecting) {
    RemoveFromMixers(this, channel_.get());
    state_ = kDisconnected;
    uint8_t buffer[256] = {};
    XString reported = ncpi;
    uint16_t value = reason;
    RefPtr<BCallRef> protocol(bCallRef_.get());
    if (protocol) {
      // The protocol may replace the reason and supplies the NCPI to report, so it is asked before
      // the call reference is dropped.
      value = uint16_t(protocol->GetNcpi(reason, buffer, sizeof buffer, ncpi.Struct()));
      reported = XString::FromStruct(buffer, sizeof buffer);
    }
    DropBCallRef();
    // Blocks still on their way are given up with their confirmations.
    while (auto* packet = static_cast<Packet*>(inFlight_.Pop())) {
      // A block without this flag was already confirmed when it went down; confirming it again
      // would answer one request twice.
      if (FlagsOf(packet) & kFlagDeliveryConfirmation)
        ConfirmData(packet, kInfoBlockNotSent);
      packet->Release();
    }
    while (auto* packet = static_cast<Packet*>(pending_.Pop())) {
      // Pending blocks have had no confirmation yet, whatever their flags.
      ConfirmData(packet, kInfoBlockNotSent);
      packet->Release();
    }
    RefPtr<PLCI> plci(plci_.get());
    if (plci) plci->RemoveNcci(this);
    Send(nullptr, kDisconnectB3Ind11, "wws", uint16_t(Address()), value, Shortened(reported).Struct());
    Application* application = GetApplication();
    // A released application sends no DISCONNECT_B3_RESP, so the clean-up that DisconnectB3Resp
    // would do happens now.
    if (!application || application->ApplId() == 0) {
      Flush();
      if (application) application->RemoveNcci(this);
    }
  }
  PopContext(&frame);
}

void NCCI11::DisconnectB3Resp(const CapiMessage&) {
  if (state_ != kDisconnected) return;
  RefPtr<NCCI11> self(this);
  Flush();
  RefPtr<PLCI> plci(plci_.get());
  // DisconnectB3Ind has already done this on the usual path; after a set-up that failed in
  // ConnectB3Resp this is the place where the PLCI lets go.
  if (plci) plci->RemoveNcci(this);
  if (Application* application = GetApplication()) application->RemoveNcci(this);
}

void NCCI11::AppReleased() {
  RefPtr<NCCI11> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  if (Application* application = GetApplication()) application->RemoveNcci(this);
  // In kDisconnecting nothing is left to ask for: the protocol's report is on its way and
  // DisconnectB3Ind finishes the job.
  if (state_ >= kOffered && state_ <= kActive) {
    state_ = kDisconnecting;
    RefPtr<BCallRef> protocol(bCallRef_.get());
    // No NCPI: the protocol learns that the application is not asking (a
    // fax connection then goes at once rather than ending its document).
    if (protocol) protocol->DisconnectB3Req(nullptr);
  } else if (state_ == kDisconnected) {
    Flush();
  }
  PopContext(&frame);
}

void NCCI11::GetB3ParamsReq(const CapiMessage& m) {
  Send(m, kGetB3ParamsConf11, "www", uint16_t(Address()), PlciNumber(), 0);
}

uint16_t NCCI11::ManufacturerReq(uint8_t) {
  // A connection without a channel counts as refused and gives 3; the value of the request is not
  // used.
  return channel_ && channel_->ChannelFacility() == 0 ? 0 : 3;
}

}  // namespace morvane
