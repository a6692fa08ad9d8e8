// The modem's data side while a call is online: what the port writes goes
// to the line as DATA_B3_REQ (transparent, or asynchronous PPP turned into
// synchronous frames), what the line delivers goes to the port in paced
// blocks (transparent, or framed for asynchronous PPP with its FCS), and a
// guarded "+++" returns to command mode.
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/capi/applic20.h"
#include "morvane/core/capifmt.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "morvane/system/atcmd.h"

namespace morvane {
namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kControlEscape = 0x7D;
constexpr uint8_t kEscapeBit = 0x20;
// Preset 3 puts its two header bytes in front of every block it sends and
// skips them in every block it receives.
constexpr uint16_t kPresetWithHeader = 3;
constexpr uint8_t kHeader[2] = {0x01, 0x00};

// DATA_B3_IND: NCCI, Data32, length, handle, flags, Data64.
constexpr size_t kIndLengthOffset = 16;
constexpr size_t kIndHandleOffset = 18;
constexpr size_t kIndData64Offset = 22;
constexpr size_t kIndSize = 30;

CapiMessage View(const uint8_t* message) { return CapiMessage{std::span<const uint8_t>(message, CapiReadU16(message))}; }

bool NeedsEscape(uint8_t byte) { return byte < 0x20 || byte == kControlEscape || byte == kFlag; }

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool ATCmdHandler::IsOnline() const {
  return CallState() == ModemCallState::kOnline || CallState() == ModemCallState::kOnlineCommand;
}

void ATCmdHandler::ReturnPortBlock(PortBlock* block) {
  if (block->reserved == kOwnBlockMark) {
    FreeMemory(block);
    return;
  }
  ReleasePortBlock(block);
}

// ---- state machine actions -------------------------------------------------

int ATCmdHandler::ActTransmit(ModemInput input) {
  CheckEscape(input.bytes, input.count);
  if (input.block == nullptr) return 0;
  if (!transmitQueue_.PushBack(input.block)) {
    Trace(TRACE_TEXT, "%s: %d bytes of data dropped, no queue node", portName_, unsigned{input.block->length});
    return 0;
  }
  blockTaken_ = true;
  Transmit();
  return 0;
}

int ATCmdHandler::ActDropPortData(ModemInput) { return 0; }

int ATCmdHandler::ActDataConfirmed(ModemInput input) {
  FreeSentBuffer(View(input.message).U16At(12));
  Transmit();
  return 0;
}

int ATCmdHandler::ActDataLost(ModemInput input) {
  FreeSentBuffer(View(input.message).U16At(12));
  // Online the data of a refused block are lost, but what waits behind it
  // still goes: a partly filled frame waits for no confirmation any more.
  if (CallState() == ModemCallState::kOnline || CallState() == ModemCallState::kOnlineCommand) Transmit();
  return 0;
}

int ATCmdHandler::ActQueueData(ModemInput input) {
  QueueReceived(input.message);
  return 0;
}

// ---- escape ------------------------------------------------------------------

void ATCmdHandler::CheckEscape(const uint8_t* bytes, size_t count) {
  guardTimer_.Stop();
  const uint16_t guard = settings_.s[kRegGuardTime];
  if (guard != 0) guardTimer_.Start(uint32_t{guard} * 20, this, &ATCmdHandler::GuardExpired);
  const uint16_t escape = settings_.s[kRegEscape];
  for (size_t i = 0; i < count; ++i) {
    if (escapeCount_ >= 1 && escapeCount_ <= 3)
      escapeCount_ = bytes[i] == escape ? static_cast<uint16_t>(escapeCount_ + 1) : 0;
    else
      escapeCount_ = 0;
  }
}

void ATCmdHandler::EscapeGuardExpired() {
  // A pause after data arms the counter; three escape characters and a
  // second pause bring the command mode.
  if (escapeCount_ == 4) {
    escapeCount_ = 0;
    HandleEvent(ModemEvent::kOnline);
    return;
  }
  escapeCount_ = 1;
}

// ---- port to line ------------------------------------------------------------

int32_t ATCmdHandler::MaxUnconfirmed() const {
  // No more than the connection's window: a request beyond it would wait in
  // the layer below with a pointer to the modem's buffer.
  const int32_t window = registeredBlocks_ != 0 ? registeredBlocks_ : 1;
  return window < kMaxUnconfirmed ? window : kMaxUnconfirmed;
}

void ATCmdHandler::Transmit() {
  if (transmitting_++ != 0) {
    --transmitting_;
    return;
  }
  const uint16_t framing = settings_.s[kRegFraming];
  if (framing == 0) {
    SendTransparent();
  } else if (framing == 1) {
    SendPpp();
  } else {
    // No framing sends anything to the line; the port's blocks still come
    // back, or its writes would stop once the modem holds 4096 bytes.
    DropTransmitFrame();
    while (txBlock_ != nullptr || !transmitQueue_.IsEmpty()) {
      if (txBlock_ == nullptr) txBlock_ = static_cast<PortBlock*>(transmitQueue_.Pop());
      GiveBackTransmitBlock();
    }
  }
  --transmitting_;
}

void ATCmdHandler::GiveBackTransmitBlock() {
  PortBlock* block = txBlock_;
  txBlock_ = nullptr;
  txPosition_ = 0;
  if (block != nullptr) ReturnPortBlock(block);
}

bool ATCmdHandler::NewTransmitFrame() {
  if (txFrame_ != nullptr) return true;
  const uint16_t capacity = settings_.s[kRegBlockSize];
  txFrame_ = static_cast<uint8_t*>(heap_.Alloc(capacity, __FILE__, __LINE__));
  if (txFrame_ == nullptr) {
    Trace(TRACE_TEXT, "%s: no memory for a transmit frame", portName_);
    return false;
  }
  txFrameCapacity_ = capacity;
  txFrameLength_ = 0;
  txFrameOverflow_ = false;
  if (settings_.preset == kPresetWithHeader && capacity >= sizeof kHeader) {
    std::memcpy(txFrame_, kHeader, sizeof kHeader);
    txFrameLength_ = sizeof kHeader;
  }
  return true;
}

void ATCmdHandler::DropTransmitFrame() {
  if (txFrame_ != nullptr) FreeMemory(txFrame_);
  txFrame_ = nullptr;
  txFrameLength_ = 0;
  txFrameCapacity_ = 0;
  txFrameOverflow_ = false;
}

void ATCmdHandler::SendTransparent() {
  const uint16_t header = settings_.preset == kPresetWithHeader ? sizeof kHeader : 0;
  while (sentBuffers_.Count() < MaxUnconfirmed()) {
    if (txBlock_ == nullptr) {
      txBlock_ = static_cast<PortBlock*>(transmitQueue_.Pop());
      txPosition_ = 0;
      if (txBlock_ == nullptr) break;
    }
    if (!NewTransmitFrame()) return;
    const uint16_t room = static_cast<uint16_t>(txFrameCapacity_ - txFrameLength_);
    const uint16_t left = static_cast<uint16_t>(txBlock_->length - txPosition_);
    const uint16_t n = room < left ? room : left;
    if (n != 0) std::memcpy(txFrame_ + txFrameLength_, txBlock_->data + txPosition_, n);
    txFrameLength_ = static_cast<uint16_t>(txFrameLength_ + n);
    txPosition_ = static_cast<uint16_t>(txPosition_ + n);
    if (txFrameLength_ == txFrameCapacity_) {
      uint8_t* frame = txFrame_;
      const uint16_t length = txFrameLength_;
      txFrame_ = nullptr;
      SendData(frame, length);
    }
    if (txPosition_ == txBlock_->length) GiveBackTransmitBlock();
  }
  // Small writes gather while a block is on its way.
  if (txFrame_ != nullptr && txFrameLength_ > header && sentBuffers_.Count() == 0) {
    uint8_t* frame = txFrame_;
    const uint16_t length = txFrameLength_;
    txFrame_ = nullptr;
    SendData(frame, length);
  }
}

void ATCmdHandler::SendPpp() {
  const uint16_t header = settings_.preset == kPresetWithHeader ? sizeof kHeader : 0;
  const auto append = [this](uint8_t byte) {
    if (txFrameLength_ < txFrameCapacity_)
      txFrame_[txFrameLength_++] = byte;
    else
      txFrameOverflow_ = true;
  };
  while (sentBuffers_.Count() < MaxUnconfirmed()) {
    if (txBlock_ == nullptr) {
      txBlock_ = static_cast<PortBlock*>(transmitQueue_.Pop());
      txPosition_ = 0;
      if (txBlock_ == nullptr) return;
    }
    while (txPosition_ < txBlock_->length && sentBuffers_.Count() < MaxUnconfirmed()) {
      const uint8_t byte = txBlock_->data[txPosition_++];
      switch (pppTx_) {
        case PppTx::kHunt:
          if (byte == kFlag && NewTransmitFrame()) pppTx_ = PppTx::kInFrame;
          break;
        case PppTx::kInFrame:
          if (byte == kControlEscape) {
            pppTx_ = PppTx::kEscaped;
          } else if (byte == kFlag) {
            // A closing flag also opens the next frame: frames may share
            // one flag. A frame longer than S23 is not sent cut short.
            if (txFrameOverflow_) {
              Trace(TRACE_TEXT, "%s: PPP frame longer than %d bytes dropped", portName_, unsigned{txFrameCapacity_});
            } else if (txFrameLength_ > header + 2) {
              uint8_t* frame = txFrame_;
              const auto length = static_cast<uint16_t>(txFrameLength_ - 2);  // without the FCS
              txFrame_ = nullptr;
              SendData(frame, length);
            }
            if (txFrame_ != nullptr) {
              txFrameLength_ = header;
              txFrameOverflow_ = false;
            } else if (!NewTransmitFrame()) {
              pppTx_ = PppTx::kHunt;
            }
          } else {
            append(byte);
          }
          break;
        case PppTx::kEscaped:
          pppTx_ = PppTx::kInFrame;
          if (byte == kFlag) {
            // An escape before a flag aborts the frame; the flag opens the
            // next one.
            txFrameLength_ = header;
            txFrameOverflow_ = false;
            break;
          }
          append(static_cast<uint8_t>(byte ^ kEscapeBit));
          break;
      }
    }
    if (txPosition_ < txBlock_->length) return;  // four blocks unconfirmed
    GiveBackTransmitBlock();
  }
}

void ATCmdHandler::SendData(uint8_t* buffer, uint16_t length) {
  auto* record = static_cast<PortBlock*>(heap_.Alloc(sizeof(PortBlock), __FILE__, __LINE__));
  if (record == nullptr || !sentBuffers_.Insert(dataHandle_, record)) {
    Trace(TRACE_TEXT, "%s: %d bytes of data dropped, no memory", portName_, unsigned{length});
    if (record != nullptr) FreeMemory(record);
    FreeMemory(buffer);
    return;
  }
  *record = PortBlock{buffer, length, 0};
  const uint16_t handle = dataHandle_++;
  // Confirmed once the block has left, not when the layer below has
  // queued it: a block still queued there points into this buffer, which
  // the modem frees at a hang-up or close.
  const uint16_t info = SendCapi(0, kDataB3Req, "ddwwwp", ncci_, uint32_t{0}, length, handle, kDeliveryConfirmation,
                                 static_cast<const void*>(buffer));
  // A request the application refused gets no confirmation: its buffer
  // would stay counted as unconfirmed for ever.
  if (info != 0) FreeSentBuffer(handle);
}

void ATCmdHandler::FreeSentBuffer(uint16_t handle) {
  auto* record = static_cast<PortBlock*>(sentBuffers_.Remove(handle));
  if (record == nullptr) return;
  FreeMemory(record->data);
  FreeMemory(record);
}

void ATCmdHandler::FreeSentBuffers() {
  while (!sentBuffers_.IsEmpty()) FreeSentBuffer(static_cast<uint16_t>(sentBuffers_.First()->key));
  dataHandle_ = 0;
}

void ATCmdHandler::FlushTransmit() {
  if (txBlock_ != nullptr) GiveBackTransmitBlock();
  while (auto* block = static_cast<PortBlock*>(transmitQueue_.Pop())) ReturnPortBlock(block);
}

void ATCmdHandler::PortClosed() {
  Enter();
  Flush();
  --processingDepth_;  // no fetching: the application goes now
  ReleaseApplication();
}

// ---- line to port ------------------------------------------------------------

void ATCmdHandler::QueueReceived(const uint8_t* message) {
  const CapiMessage m = View(message);
  const size_t size = CapiReadU16(message);
  const uint16_t number = m.Number();
  const uint16_t handle = size >= kIndHandleOffset + 2 ? m.U16At(kIndHandleOffset) : 0;
  const auto answerNow = [&] { SendCapi(number, kDataB3Resp, "dw", m.U32At(8), handle); };
  if (size < kIndSize) {
    answerNow();
    return;
  }
  uint32_t length = m.U16At(kIndLengthOffset);
  const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(ReadU64(message + kIndData64Offset)));
  if (settings_.preset == kPresetWithHeader) {
    // A block shorter than its header carries nothing for the port.
    if (length < sizeof kHeader) {
      answerNow();
      return;
    }
    data += sizeof kHeader;
    length -= sizeof kHeader;
  }
  if (data == nullptr && length != 0) {
    answerNow();
    return;
  }
  auto* packet = static_cast<CapiPacket*>(heap_.Alloc(sizeof(CapiPacket), __FILE__, __LINE__));
  if (packet == nullptr || !receiveQueue_.PushBack(packet)) {
    Trace(TRACE_TEXT, "%s: %d received bytes dropped, no memory", portName_, static_cast<unsigned>(length));
    if (packet != nullptr) FreeMemory(packet);
    answerNow();
    return;
  }
  *packet = CapiPacket{data, length, number, handle};
  DeliverData();
}

void ATCmdHandler::AnswerPacket(const CapiPacket* packet) {
  SendCapi(packet->number, kDataB3Resp, "dw", ncci_, packet->handle);
}

bool ATCmdHandler::NextPacket() {
  if (rxPacket_ != nullptr) return true;
  rxPacket_ = static_cast<CapiPacket*>(receiveQueue_.Pop());
  rxPosition_ = 0;
  return rxPacket_ != nullptr;
}

void ATCmdHandler::PacingExpired(void* handler) { static_cast<ATCmdHandler*>(handler)->DeliverData(); }

void ATCmdHandler::DeliverData() {
  if (delivering_++ != 0) {
    --delivering_;
    return;
  }
  // One block per round; a block given back inside the round (the port
  // read it at once) lets the next round go on without another event.
  while (IsOnline() && !pacingTimer_.Pending() && portBlocks_.Count() < kMaxPortBlocks &&
         (rxPacket_ != nullptr || !receiveQueue_.IsEmpty())) {
    Enter();
    auto* block = static_cast<PortBlock*>(heap_.Alloc(sizeof(PortBlock) + kPortBlockSize, __FILE__, __LINE__));
    if (block == nullptr) {
      Trace(TRACE_TEXT, "%s: no memory for a port block", portName_);
      Leave();
      break;
    }
    block->data = reinterpret_cast<uint8_t*>(block + 1);
    block->reserved = 0;
    uint16_t fill = 0;
    if (settings_.s[kRegFraming] == 0)
      BuildTransparent(block->data, &fill);
    else
      BuildPpp(block->data, &fill);
    block->length = fill;
    if (fill == 0 || !portBlocks_.Insert(reinterpret_cast<uintptr_t>(block), block)) {
      FreeMemory(block);
      Leave();
      if (fill == 0) continue;
      break;
    }
    if (fill >= 128) pacingTimer_.Start(fill / 32u, this, &ATCmdHandler::PacingExpired);
    if (dataMask_ != 0xFF)
      for (uint16_t i = 0; i < fill; ++i) block->data[i] &= dataMask_;
    DeliverToPort(block);
    Leave();
  }
  --delivering_;
}

bool ATCmdHandler::BuildTransparent(uint8_t* block, uint16_t* fill) {
  while (*fill < kPortBlockSize && NextPacket()) {
    const uint32_t left = rxPacket_->length - rxPosition_;
    const uint32_t room = kPortBlockSize - *fill;
    const uint32_t n = left < room ? left : room;
    if (n != 0) std::memcpy(block + *fill, rxPacket_->data + rxPosition_, n);
    *fill = static_cast<uint16_t>(*fill + n);
    rxPosition_ += n;
    if (rxPosition_ == rxPacket_->length) {
      AnswerPacket(rxPacket_);
      FreeMemory(rxPacket_);
      rxPacket_ = nullptr;
    }
  }
  return *fill != 0;
}

void ATCmdHandler::PutPppByte(uint8_t* block, uint16_t* fill, uint8_t byte) {
  if (NeedsEscape(byte)) {
    block[(*fill)++] = kControlEscape;
    block[(*fill)++] = static_cast<uint8_t>(byte ^ kEscapeBit);
  } else {
    block[(*fill)++] = byte;
  }
}

bool ATCmdHandler::BuildPpp(uint8_t* block, uint16_t* fill) {
  // Each step writes at most two bytes: a block stopped at kPppBlockFull
  // always has room for the step that reached it.
  while (*fill < kPppBlockFull) {
    switch (pppRx_) {
      case PppRx::kTakePacket:
        if (!NextPacket()) return *fill != 0;
        block[(*fill)++] = kFlag;
        rxFcs_ = kFcsInitial;
        pppRx_ = PppRx::kData;
        break;
      case PppRx::kData:
        if (rxPosition_ < rxPacket_->length) {
          const uint8_t byte = rxPacket_->data[rxPosition_++];
          rxFcs_ = FcsUpdate(rxFcs_, byte);
          PutPppByte(block, fill, byte);
        } else {
          rxFcs_ = rxPacket_->length == 0 ? 0 : static_cast<uint16_t>(~rxFcs_);
          pppRx_ = PppRx::kFcsLow;
        }
        break;
      case PppRx::kFcsLow:
        PutPppByte(block, fill, static_cast<uint8_t>(rxFcs_));
        pppRx_ = PppRx::kFcsHigh;
        break;
      case PppRx::kFcsHigh:
        PutPppByte(block, fill, static_cast<uint8_t>(rxFcs_ >> 8));
        pppRx_ = PppRx::kEndFrame;
        break;
      case PppRx::kEndFrame:
        block[(*fill)++] = kFlag;
        AnswerPacket(rxPacket_);
        FreeMemory(rxPacket_);
        rxPacket_ = nullptr;
        pppRx_ = PppRx::kTakePacket;
        break;
    }
  }
  return true;
}

// ---- connect and disconnect ------------------------------------------------

void ATCmdHandler::ResetData() {
  FreeSentBuffers();
  while (auto* packet = static_cast<CapiPacket*>(receiveQueue_.Pop())) FreeMemory(packet);
  if (rxPacket_ != nullptr) FreeMemory(rxPacket_);
  rxPacket_ = nullptr;
  rxPosition_ = 0;
  // The re-entrancy counters are balanced by their own runs: this reset can
  // come inside one of them, where clearing would unbalance it.
  pppRx_ = PppRx::kTakePacket;
  rxFcs_ = 0;
  FlushTransmit();
  DropTransmitFrame();
  pppTx_ = PppTx::kHunt;
  escapeCount_ = 0;
  CarrierOn();
}

void ATCmdHandler::Flush() {
  // The escape guard and the pacing end with the call: left running, the
  // guard would time a call that is gone.
  guardTimer_.Stop();
  pacingTimer_.Stop();
  escapeCount_ = 0;
  while (auto* packet = static_cast<CapiPacket*>(receiveQueue_.Pop())) {
    AnswerPacket(packet);
    FreeMemory(packet);
  }
  if (rxPacket_ != nullptr) FreeMemory(rxPacket_);
  rxPacket_ = nullptr;
  rxPosition_ = 0;
  pppRx_ = PppRx::kTakePacket;
  FreeSentBuffers();
  FlushTransmit();
  DropTransmitFrame();
  pppTx_ = PppTx::kHunt;
}

}  // namespace morvane
