#include "morvane/adapter/physlayr.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/castcache.h"
#include "morvane/adapter/controller.h"
#include "morvane/bchannel/aec.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/capi/callparams.h"
#include "morvane/core/capifmt.h"
#include "morvane/core/context.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

ChannelProtocolFactories g_factories;
std::atomic<ApplicationMessageSink> g_sink{nullptr};

// A receive buffer carries its size in the u32 in front of it, and in the
// top bits two marks while a received packet has it. kBufferInFlight: it
// counts in the buffers in flight, which FreeBuffer lowers in the hold that
// takes it back, so a received packet that goes asks nobody else (its owner
// is not looked up and told). kBufferLent: it holds a reference on its
// channel, so that the channel outlives every packet over its bytes. A
// buffer taken for anything else carries neither.
constexpr uint32_t kBufferLent = 0x80000000u;
constexpr uint32_t kBufferInFlight = 0x40000000u;
constexpr uint32_t kBufferMarks = kBufferLent | kBufferInFlight;
constexpr size_t kBufferHeader = sizeof(uint32_t);

uint32_t& BufferWord(void* buffer) { return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(buffer) - kBufferHeader); }

template <typename Visit>
void ForEachValue(const OrderedMap& map, Visit visit) {
  for (OrderedMap::Node* it = map.First(); !OrderedMap::IsEnd(it);) {
    OrderedMap::Node* next = OrderedMap::Next(it);
    visit(it->value);
    it = next;
  }
}

uint64_t KeyOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

ChannelProtocolFactories& ProtocolFactories() { return g_factories; }
void SetApplicationMessageSink(ApplicationMessageSink sink) { g_sink = sink; }
ApplicationMessageSink GetApplicationMessageSink() { return g_sink.load(); }

// ---------------------------------------------------------------------------
// Construction

PhysicalLayer::PhysicalLayer(const char* name, Controller* controller, uint16_t traceType, uint16_t traceLimit)
    : LayerObject(name, traceType, traceLimit), controller_(controller) {}

PhysicalLayer::~PhysicalLayer() {
  // Nothing is told any more: the user heard its last indication when it
  // was unbound, and a message naming this object as its sender would
  // revive it.
  SetUser(nullptr);
  ReleaseController();
  {
    DriverLockGuard lock;
    delete aec_;
    aec_ = nullptr;
  }
  // No partner may go on reading a ring that is about to go.
  SamplePath::Unlink(*this);
  StopData();
  controller_ = nullptr;
  openers_.Clear();
  dtmfListeners_.Clear();
  aecUsers_.Clear();
  cadence_ = XString();
  RefPtr<DataHandler>::Assign(handler_, nullptr);
  RefPtr<RefObject>::Assign(upper_, nullptr);
  txQueue_.Clear();
}

// ---------------------------------------------------------------------------
// Messages from the layer above

void PhysicalLayer::MessageProc(Message* message) {
  switch (message->code) {
    case MSG_CONNECT_REQ:
    case MSG_DISCONNECT_REQ:
      TookPost(message);
      TakeRequest(message->code);
      break;
    case MSG_DATA_REQ: {
      Packet* packet = message->packet;
      bool start = false;
      {
        DriverLockGuard lock;
        if (IsCountedPost(message)) --postsOnTheirWay_;
        start = packet && QueueFrameLocked(packet);
      }
      if (start) StartTransmit();
      break;
    }
    case MSG_DATA_IND:
      PostPacket(User(), this, MSG_DATA_IND, message->packet);
      break;
    default:
      LayerObject::MessageProc(message);
      break;
  }
}

// ---------------------------------------------------------------------------
// Activation and binding

void PhysicalLayer::IndicateConnect() { PostMessage(User(), this, MSG_CONNECT_IND, 0); }

void PhysicalLayer::IndicateDisconnect(int32_t reason) { PostMessage(User(), this, MSG_DISCONNECT_IND, reason); }

void PhysicalLayer::Activate() {
  connected_ = 1;
  IndicateConnect();
}

void PhysicalLayer::Deactivate() {
  StopData();
  connected_ = 0;
  IndicateDisconnect();
}

void PhysicalLayer::StartTransmit() {}

void PhysicalLayer::HoldController() {
  // A line nobody counts (one built into its adapter) lives with its owner.
  if (holdsController_ || !controller_ || controller_->RefCount() <= 0) return;
  controller_->AddRef();
  holdsController_ = true;
}

void PhysicalLayer::ReleaseController() {
  if (!holdsController_) return;
  holdsController_ = false;
  // The line may go with this reference; the channel then goes with it.
  Controller* controller = controller_;
  controller->Release();
}

void PhysicalLayer::BindUser(MsgTarget* user, uint16_t buffers, uint16_t bufferSize) {
  if (!User()) HoldController();
  SetUser(user);
  DriverLockGuard lock;
  maxBuffersInFlight_ = buffers;
  bufferSize_ = bufferSize;
  overrunReported_ = 0;
}

void PhysicalLayer::UnbindUser() {
  MsgTarget* user = User();
  if (!user) return;
  // Keep ourselves while the user lets go of us.
  KeepAlive self(this);
  SetDataHandler(nullptr);
  Deactivate();
  SetUser(nullptr);
  PostReceivedStraightTo(nullptr);
  if (auto* layer = CachedCast<LayerObject>(user)) layer->Close();
  ReleaseController();
}

void PhysicalLayer::AddUser(MsgTarget* user) {
  if (!user) return;
  {
    DriverLockGuard lock;
    if (!openers_.InsertIfAbsentLocked(KeyOf(user), user).inserted) return;
  }
  AddRef();
}

void PhysicalLayer::RemoveUser(MsgTarget* user) {
  if (!user) return;
  {
    DriverLockGuard lock;
    if (!openers_.Remove(KeyOf(user))) return;
  }
  if (user == User()) {
    SetDataHandler(nullptr);
    DisableChannel();
    ReleaseController();
  }
  Release();  // the opener's reference; may be the last
}

void PhysicalLayer::TellEchoUsers(uint16_t value) {
  ForEachValue(aecUsers_, [&](void* user) { static_cast<ConnectionEvents*>(user)->EchoCancellerInd(value); });
}

void PhysicalLayer::PostChannelEvent(uint16_t value) {
  auto* event = new (MORVANE_HERE) DeferredEvent(value);
  if (!event) return;
  // The callback drops the channel's hold, taken only on a channel that is
  // counted.
  DeferredEvent::Callback callback;
  if (RefCount() > 0) {
    AddRef();
    callback = [](void* context, DeferredEvent* e) {
      auto* channel = static_cast<PhysicalLayer*>(context);
      channel->TellEchoUsers(e->value);
      channel->Release();
    };
  } else {
    callback = [](void* context, DeferredEvent* e) { static_cast<PhysicalLayer*>(context)->TellEchoUsers(e->value); };
  }
  PostEvent(callback, this, event);
}

// ---------------------------------------------------------------------------
// Protocol objects for the current PLCI

void PhysicalLayer::SetupB1(uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  const BProtocol* protocol = PeekContextBProtocol();
  if (!protocol) return;
  uint16_t mode;
  switch (protocol->b1Protocol) {
    case 0: mode = kB1Hdlc; break;
    case 1:
    case 4: mode = kB1Transparent; break;
    case 2: mode = kB1V110; break;
    case 3: mode = kB1V110Sync; break;
    case 128: mode = kB1Signalling; break;
    case 129: mode = kB1Board129; break;
    default: return;
  }
  EnableChannel(mode, buffers, bufferSize, user);
}

ObjectOrInfo PhysicalLayer::CreateLayer2(uint16_t dte, uint16_t blocks, uint16_t dataLength) {
  const BProtocol* protocol = controller_ ? PeekContextBProtocol() : nullptr;
  if (!protocol) return kInfoB2NotSupported;
  const ChannelProtocolFactories& f = g_factories;
  const uint8_t* config = protocol->b2Config;  // address A, address B, modulo, window
  switch (protocol->b2Protocol) {
    case 0:
      return f.createX75 ? f.createX75(this, dataLength) : kInfoB2NotSupported;
    case 1:
    case 4:
    case 6:
      return f.b2Trans ? f.b2Trans(this, dte, blocks, dataLength, protocol->b2Protocol == 6) : kInfoB2NotSupported;
    case 3:
    case 12: {
      if (!f.createLapdLink) return kInfoB2NotSupported;
      const uint16_t sapi = protocol->b2Protocol == 3 ? 0x40 : static_cast<uint16_t>(config[1] & 0xFC);
      return f.createLapdLink(this, config[3], dataLength, config[2], config[0], sapi, GetOption(controller_, 'D'));
    }
    default:
      return kInfoB2NotSupported;
  }
}

ObjectOrInfo PhysicalLayer::CreateLayer3(uint16_t dte, uint16_t blocks, uint16_t dataLength) {
  const BProtocol* protocol = PeekContextBProtocol();
  if (!protocol) return kInfoB3NotSupported;
  const ChannelProtocolFactories& f = g_factories;
  decltype(f.bDispatchT70) create = nullptr;
  switch (protocol->b3Protocol) {
    case 0: create = f.bDispatchTransparent; break;
    case 1: create = f.bDispatchT70; break;
    case 2: create = f.createIsoDispatch; break;
    case 4:
    case 5: create = f.bDispatchFax; break;
    default: break;
  }
  return create ? create(this, dte, blocks, dataLength) : kInfoB3NotSupported;
}

// ---------------------------------------------------------------------------
// Channel state

void PhysicalLayer::ClearToneState() {
  DriverLockGuard lock;
  if (!cadence_.IsEmpty()) cadence_ = XString();
  cadenceState_ = 0;
  cadencePosition_ = 0;
  cadenceRemaining_ = 0;
  dtmfRead_ = dtmfWrite_ = 0;
  dtmfState_ = 0;
  dtmfRemaining_ = 0;
}

void PhysicalLayer::ResetChannel() {
  DriverLockGuard lock;
  if (sampleIndex_ == kNoSampleIndex) return;
  SamplePath::Unlink(*this);
  ClearToneState();
  detectorSensitivity_ = 0;
}

void PhysicalLayer::DisconnectSwitching() {
  DisableChannel();
  // One hold for the rest: each step would take the lock alone.
  DriverLockGuard lock;
  // A channel is disconnected as its call ends and again as it leaves its
  // slot: most disconnects find nothing to undo. Such a channel only
  // learns what StopData tells an idle one.
  if (NothingToDisconnect()) {
    ForgetHandlerVerdicts();
    Wake();
    return;
  }
  StopData();
  SamplePath::Unlink(*this);
  if (!dtmfListeners_.IsEmpty()) dtmfListeners_.Clear();
  ClearToneState();
  if (!aecUsers_.IsEmpty()) aecUsers_.Clear();
  delete aec_;
  aec_ = nullptr;
}

bool PhysicalLayer::ToneStateClear() const {
  return cadence_.IsEmpty() && cadenceState_ == 0 && cadencePosition_ == 0 && cadenceRemaining_ == 0 &&
         dtmfRead_ == 0 && dtmfWrite_ == 0 && dtmfState_ == 0 && dtmfRemaining_ == 0;
}

bool PhysicalLayer::NothingToDisconnect() const {
  const bool noData = !handler_ && !txCurrent_ && txQueue_.IsEmpty() && pools_.IsEmpty();
  const bool unheard = dtmfListeners_.IsEmpty() && aecUsers_.IsEmpty() && !aec_;
  return noData && Unswitched() && unheard && ToneStateClear();
}

void PhysicalLayer::EnableChannel(uint16_t, uint16_t, uint16_t, MsgTarget*) {
  Trace(TRACE_TEXT, "PhysicalLayer::EnableChannel");
}

void PhysicalLayer::DisableChannel() { UnbindUser(); }

void PhysicalLayer::SetActive(uint16_t flag) {
  if (active_ && !flag) IndicateDisconnect();
  active_ = flag;
}

uint32_t PhysicalLayer::ChannelFacility() { return kFacilityNotSupported; }

void PhysicalLayer::Spare19(uint32_t) {}

void PhysicalLayer::ManufacturerReq(Application* application, const uint8_t* request) {
  if (!request) return;
  uint16_t appId, number, function;
  uint32_t controller, manufacturer;
  std::memcpy(&appId, request + 2, 2);
  std::memcpy(&number, request + 6, 2);
  std::memcpy(&controller, request + 8, 4);
  std::memcpy(&manufacturer, request + 12, 4);
  std::memcpy(&function, request + 18, 2);
  uint8_t conf[32];
  const size_t params = PackCapiBounded(conf + 8, sizeof conf - 8, "ddwws", controller, manufacturer,
                                        kInfoNotSupportedByController, function, nullptr);
  if (params == kCapiPackFailed) return;
  const uint16_t total = static_cast<uint16_t>(8 + params);
  const uint8_t header[8] = {uint8_t(total), uint8_t(total >> 8), uint8_t(appId), uint8_t(appId >> 8),
                             0xFF, 0x81, uint8_t(number), uint8_t(number >> 8)};
  std::memcpy(conf, header, sizeof header);
  if (ApplicationMessageSink sink = g_sink.load()) {
    sink(application, conf);
  } else {
    Trace(TRACE_TEXT, "%s: MANUFACTURER_CONF %P", ObjectName(), conf, int(total));
  }
}

// ---------------------------------------------------------------------------
// The board's transmit and receive paths

void PhysicalLayer::FinishTxPacket(Packet* packet) {
  if (!(packet->Flags() & kPacketNoConfirm)) {
    MsgTarget* user = User();
    if (user && user == straightUser_) {
      // One report stands for every frame that goes before it is taken.
      ++finishedFrames_;
      if (!finishReportQueued_) finishReportQueued_ = PostMessage(user, this, MSG_DATA_CONF, 0);
    } else {
      PostPacket(user, this, MSG_DATA_CONF, packet);
    }
  }
  packet->Release();
}

Packet* PhysicalLayer::NextTxPacket() {
  DriverLockGuard lock;
  // An idle channel asks on every block of the line.
  if (!txCurrent_ && txQueue_.IsEmpty()) return nullptr;
  if (Packet* done = std::exchange(txCurrent_, nullptr)) {
    bytesSent_ += done->ChainBytes();
    FinishTxPacket(done);
    UpdateByteCounters();
  }
  txCurrent_ = static_cast<Packet*>(txQueue_.PopLocked());
  return txCurrent_;
}

void PhysicalLayer::ReceiveData(const uint8_t* data, uint16_t length, uint16_t status) {
  DriverLockGuard lock;
  if (!User()) return;
  // A frame the configured buffer cannot hold, or one without bytes, never
  // reaches a buffer: copying it would run past the buffer's end.
  if (length == 0 || length > bufferSize_ || !data) {
    ++droppedFrames_;
    return;
  }
  auto* buffer =
      static_cast<uint8_t*>(buffersInFlight_ < maxBuffersInFlight_ ? AllocBufferLocked(bufferSize_) : nullptr);
  PoolDataPacket* packet = nullptr;
  if (buffer) {
    std::memcpy(buffer, data, length);
    // No owner to tell: the buffer's marks do the owner's work in FreeBuffer.
    packet = new (MORVANE_HERE) PoolDataPacket(buffer, length, this, nullptr, status);
  }
  if (!packet) {
    if (buffer) FreeBuffer(buffer);
    ++droppedFrames_;
    if (!overrunReported_) {
      Trace(TRACE_TEXT, "Data overrun in layer 1 (%s, %D/%p/%p/%D/%D)", ObjectName(), unsigned(length), data,
            nullptr, unsigned(buffersInFlight_), unsigned(maxBuffersInFlight_));
    }
    overrunReported_ = 1;
    return;
  }
  // The lent buffer counts in flight and holds the channel until FreeBuffer
  // takes it back (a channel nobody counts lives with its owner anyway).
  uint32_t marks = kBufferInFlight;
  if (RefCount() > 0) {
    marks |= kBufferLent;
    AddRef();
  }
  BufferWord(buffer) |= marks;
  bytesReceived_ += length;
  ++buffersInFlight_;
  overrunReported_ = 0;
  UpdateByteCounters();
  PostPacket(User() == straightUser_ ? User() : this, this, MSG_DATA_IND, packet);
}

void PhysicalLayer::PostReceivedStraightTo(MsgTarget* user) {
  DriverLockGuard lock;
  // What another user posted or left unreported is none of the new one's.
  if (straightUser_ != user) {
    postsOnTheirWay_ = 0;
    finishedFrames_ = 0;
    finishReportQueued_ = false;
  }
  straightUser_ = user;
}

bool PhysicalLayer::CountsPostsOf(const MsgTarget* sender) const {
  return sender && (sender == static_cast<const MsgTarget*>(this) || sender == straightUser_);
}

bool PhysicalLayer::IsCountedPost(const Message* message) const {
  return postsOnTheirWay_ != 0 && CountsPostsOf(message->sender);
}

void PhysicalLayer::TookPost(const Message* message) {
  DriverLockGuard lock;
  if (IsCountedPost(message)) --postsOnTheirWay_;
}

bool PhysicalLayer::QueueFrameLocked(Packet* frame) {
  frame->AddRef();
  if (!txQueue_.PushBackLocked(frame)) {
    // No queue node: the frame is finished as if it had been sent, so the
    // sender's window does not stall.
    frame->SetFlags(static_cast<uint16_t>(frame->Flags() | kPacketDiscarded));
    FinishTxPacket(frame);
    return false;
  }
  const bool start = !txCurrent_ && txQueue_.Count() == 1;
  // An idle channel its board left out has something to send now.
  if (start) Wake();
  return start;
}

bool PhysicalLayer::SendStraight(Packet*) { return false; }

void PhysicalLayer::TraceSent(Packet* frame) {
  if (TraceType() != 0) TracePacketChain(TraceType(), TraceLimit(), frame, static_cast<MsgTarget*>(this));
}

// Counted under DriverLock, which guards the count against another
// thread's driver task taking the post.
void PhysicalLayer::PostCounted(MsgTarget* sender, uint16_t code, Packet* packet) {
  DriverLockGuard lock;
  morvane::PostCounted(this, sender, code, 0, packet, CountsPostsOf(sender) ? &postsOnTheirWay_ : nullptr);
}

void PhysicalLayer::PostRequest(MsgTarget* sender, uint16_t code) { PostCounted(sender, code, nullptr); }

// The queue is asked under DriverLock, which also guards it against a board
// path or another thread's driver task posting to the channel; what is
// posted after the look is later than the request anyway. No re-entry to
// guard against: nothing the channel does on the driver task calls its
// user, so no request of the user arrives from inside the channel's own
// handler.
bool PhysicalLayer::Request(MsgTarget* sender, uint16_t code) {
  {
    DriverLockGuard lock;
    if (HasQueuedLocked()) {
      PostCounted(sender, code, nullptr);
      return false;
    }
  }
  TakeRequest(code);
  return true;
}

void PhysicalLayer::TakeRequest(uint16_t code) {
  if (code == MSG_CONNECT_REQ) {
    Activate();
  } else {
    Deactivate();
  }
}

void PhysicalLayer::SendFrom(MsgTarget* sender, Packet* frame) {
  if (!frame) return;
  RefPtr<Packet> hold(frame);
  if (sender && sender == straightUser_ && SendStraight(frame)) return;
  PostCounted(sender, MSG_DATA_REQ, frame);
}

void PhysicalLayer::PostOwnFrame(Packet* frame) { PostCounted(this, MSG_DATA_REQ, frame); }

uint32_t PhysicalLayer::TakeFinishedFrames() {
  DriverLockGuard lock;
  finishReportQueued_ = false;
  return std::exchange(finishedFrames_, 0);
}

// As the delivery of the frame to the channel itself traced it: a line for a
// receive error even while only general text is kept, and the packet as the
// channel receives it (the type after its send type). The records name the
// channel as the messages did, by its MsgTarget address.
void PhysicalLayer::TakeReceived(Packet* packet) {
  if (TraceType() == 0 || !packet) return;
  const void* self = static_cast<MsgTarget*>(this);
  TraceReceiveErrors(packet, self);
  TracePacket(uint16_t(TraceType() + 1), TraceLimit(), packet, self);
}

void PhysicalLayer::GetChannelInfo(ChannelInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->controller = static_cast<uint16_t>(GetControllerNumber(controller_));
  info->channel = 0;
}

// ---------------------------------------------------------------------------
// Receive buffer pools

struct PhysicalLayer::BufferPool {
  void* first = nullptr;
  uint32_t count = 0;

  void Push(void* buffer) {
    std::memcpy(buffer, &first, sizeof first);
    first = buffer;
    ++count;
  }
  void* Pop() {
    void* buffer = first;
    if (buffer) {
      std::memcpy(&first, buffer, sizeof first);
      --count;
    }
    return buffer;
  }
};

PhysicalLayer::BufferPool* PhysicalLayer::PoolOf(uint32_t size) {
  if (lastPool_ && lastPoolSize_ == size) return lastPool_;
  auto* pool = static_cast<BufferPool*>(pools_.Find(size));
  if (pool) {
    lastPool_ = pool;
    lastPoolSize_ = size;
  }
  return pool;
}

void* PhysicalLayer::AllocBuffer(uint32_t size) {
  DriverLockGuard lock;
  return AllocBufferLocked(size);
}

void* PhysicalLayer::AllocBufferLocked(uint32_t size) {
  size &= ~kBufferMarks;
  BufferPool* pool = PoolOf(size);
  if (!pool) {
    void* memory = AllocHeap(sizeof(BufferPool), __FILE__, __LINE__);
    if (memory) {
      pool = new (memory) BufferPool();
      if (!pools_.Insert(size, pool)) {
        FreeMemory(memory);
        pool = nullptr;
      }
    }
  }
  if (pool) {
    if (void* buffer = pool->Pop()) return buffer;
  }
  // Room for the pool's link even in a buffer smaller than a pointer.
  const size_t room = std::max<size_t>(size, sizeof(void*));
  auto* block = static_cast<uint8_t*>(AllocHeap(room + kBufferHeader, __FILE__, __LINE__));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kBufferHeader;
}

void PhysicalLayer::FreeBuffer(void* buffer) {
  if (!buffer) return;
  uint32_t marks;
  {
    DriverLockGuard lock;
    uint32_t& word = BufferWord(buffer);
    marks = word & kBufferMarks;
    word &= ~kBufferMarks;
    if ((marks & kBufferInFlight) && buffersInFlight_ != 0) --buffersInFlight_;
    if (BufferPool* pool = PoolOf(word)) {
      pool->Push(buffer);
    } else {
      FreeMemory(static_cast<uint8_t*>(buffer) - kBufferHeader);
    }
  }
  if (marks & kBufferLent) Release();  // last: may destroy the channel
}

uint32_t PhysicalLayer::PooledBuffers() const {
  DriverLockGuard lock;
  uint32_t count = 0;
  ForEachValue(pools_, [&](void* pool) { count += static_cast<BufferPool*>(pool)->count; });
  return count;
}

void PhysicalLayer::FreePools() {
  DriverLockGuard lock;
  lastPool_ = nullptr;
  while (!pools_.IsEmpty()) {
    OrderedMap::Node* first = pools_.First();
    auto* pool = static_cast<BufferPool*>(pools_.Remove(first->key));
    while (void* buffer = pool->Pop()) FreeMemory(static_cast<uint8_t*>(buffer) - kBufferHeader);
    FreeMemory(pool);
  }
}

// ---------------------------------------------------------------------------
// Data handler

void PhysicalLayer::SetDataHandler(DataHandler* handler) {
  DataHandler* old;
  {
    DriverLockGuard lock;
    old = std::exchange(handler_, nullptr);
  }
  if (old) old->Release();
  StopData();
  DriverLockGuard lock;
  RefPtr<DataHandler>::Assign(handler_, handler);
  ForgetHandlerVerdicts();
  Wake();
}

void PhysicalLayer::ReadData(uint8_t* data, uint16_t length, uint16_t status) {
  DriverLockGuard lock;
  ReadDataHeld(data, length, status);
}

void PhysicalLayer::ReadDataHeld(uint8_t* data, uint16_t length, uint16_t status, bool run) {
  // Asked first: a channel without a handler (most of a line's channels
  // while their calls connect) leaves at once.
  if (!handler_) return;
  rxVerdict_ = 0;
  RefPtr<DataHandler> handler(handler_);
  LineBlock block{data, length, status};
  if (run)
    handler->ReadRun(&block);
  else
    handler->ReadData(&block);
}

uint16_t PhysicalLayer::WriteData(uint8_t* buffer, uint16_t length, uint16_t* frameStatus) {
  DriverLockGuard lock;
  return WriteDataHeld(buffer, length, frameStatus);
}

uint16_t PhysicalLayer::WriteDataHeld(uint8_t* buffer, uint16_t length, uint16_t* frameStatus) {
  // NextTxPacket may make the channel drop its handler while it works.
  RefPtr<DataHandler> handler(handler_);
  if (frameStatus) *frameStatus = 0;
  if (!handler) return 0;
  txAwaitsPacket_ = false;
  LineBlock block{buffer, length, 0};
  uint16_t produced = std::min(handler->WriteData(&block), length);
  if (frameStatus) *frameStatus = block.status;
  if (produced < length && fill_) {
    std::memset(buffer + produced, idleOctet_, length - produced);
    produced = length;
  }
  return produced;
}

void PhysicalLayer::StopData() {
  // Only the first of concurrent callers works.
  if (std::atomic_ref<int32_t>(stopDataGuard_).fetch_add(1) != 0) {
    std::atomic_ref<int32_t>(stopDataGuard_).fetch_sub(1);
    return;
  }
  {
    DriverLockGuard lock;
    if (handler_) handler_->Reset();
    ForgetHandlerVerdicts();
    // The reset handler sends its lead fill again: a channel its board left
    // out while idle is taken back.
    Wake();
    // Packets dropped here never reached the line: their confirmations must
    // say so, or the layer above reports data as sent that was lost.
    auto discard = [this](Packet* packet) {
      packet->SetFlags(static_cast<uint16_t>(packet->Flags() | kPacketDiscarded));
      FinishTxPacket(packet);
    };
    if (Packet* current = std::exchange(txCurrent_, nullptr)) discard(current);
    // Most stops find an idle channel: nothing queued, no buffer pooled.
    while (!txQueue_.IsEmpty()) discard(static_cast<Packet*>(txQueue_.Pop()));
    if (!pools_.IsEmpty()) FreePools();
  }
  std::atomic_ref<int32_t>(stopDataGuard_).fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Sending

void PhysicalLayer::SendPacket(Packet* packet) {
  if (!packet) return;
  packet->SetFlags(static_cast<uint16_t>(packet->Flags() | kPacketNoConfirm));
  PostOwnFrame(packet);
}

void PhysicalLayer::QueueDtmf(const char* digits, uint16_t length, uint16_t toneMs, uint16_t pauseMs) {
  if (!digits) return;
  DriverLockGuard lock;
  // A string goes in whole or not at all: half a number dialled is a wrong
  // number, and writing over entries not yet played would garble the ring.
  uint32_t count = 0;
  for (uint16_t i = 0; i < length; ++i) {
    if (digits[i] && std::strchr(kDtmfKeypad, digits[i])) ++count;
  }
  if (DtmfEntries() + 2 * count > kDtmfRingSize - 1u) {
    Trace(TRACE_TEXT, "%s: %d DTMF digits refused, %d entries free", ObjectName(), count,
          unsigned(kDtmfRingSize - 1 - DtmfEntries()));
    return;
  }
  for (uint16_t i = 0; i < length; ++i) {
    const char* at = std::strchr(kDtmfKeypad, digits[i]);
    if (!digits[i] || !at) continue;
    dtmfRing_[dtmfWrite_] = {static_cast<uint16_t>(at - kDtmfKeypad), static_cast<uint16_t>(toneMs * 8u)};
    dtmfWrite_ = static_cast<uint16_t>((dtmfWrite_ + 1) % kDtmfRingSize);
    dtmfRing_[dtmfWrite_] = {kDtmfPause, static_cast<uint16_t>(pauseMs * 8u)};
    dtmfWrite_ = static_cast<uint16_t>((dtmfWrite_ + 1) % kDtmfRingSize);
  }
  SampleWorkAdded();
}

void PhysicalLayer::SetToneSignal(uint16_t frequency1, uint16_t frequency2, int16_t level, const XString& cadence,
                                  uint16_t playWhileConnected) {
  DriverLockGuard lock;
  playWhileConnected_ = playWhileConnected;
  if (frequency1 != 0 || frequency2 != 0) {
    toneGenerator_.Set(PhaseStep(frequency1), PhaseStep(frequency2), level);
    cadence_ = cadence;
    SampleWorkAdded();
    cadenceState_ = 0;
    cadencePosition_ = 0;
    cadenceRemaining_ = 0;
  } else {
    cadence_ = XString();
  }
}

void PhysicalLayer::SetEchoCanceller(int32_t value) {
  DriverLockGuard lock;
  levelControl_ = value > 0 ? 1 : 0;
  if (levelControl_) level_.Reset();
  SampleWorkAdded();
}

// ---------------------------------------------------------------------------
// Detection and echo cancelling

void PhysicalLayer::AddDtmfListener(PhysicalLayer* channel, ConnectionEvents* listener, uint16_t sensitivity) {
  if (!channel || !listener) return;
  DriverLockGuard lock;
  channel->detectorSensitivity_ = sensitivity;
  channel->dtmfListeners_.Insert(KeyOf(listener), listener);
  channel->SampleWorkAdded();
}

void PhysicalLayer::RemoveDtmfListener(PhysicalLayer* channel, ConnectionEvents* listener) {
  if (!channel || !listener) return;
  DriverLockGuard lock;
  channel->dtmfListeners_.Remove(KeyOf(listener));
}

void PhysicalLayer::AddAec(ConnectionEvents* user, uint16_t mode, uint16_t tailMs, uint16_t extraMs) {
  if (!user) return;
  DriverLockGuard lock;
  if (!aec_) {
    const uint16_t tail = static_cast<uint16_t>(std::min<uint16_t>(tailMs ? tailMs : 6, 64) * 8);
    const uint32_t delay = std::min<uint32_t>(extraMs, 256) * 8 + ownDelay_;
    const uint16_t flags = static_cast<uint16_t>(8 | ((mode & 1) ? 5 : 0) | (((mode >> 1) << 4) & 0x70));
    aec_ = new (MORVANE_HERE) EchoCanceller(tail, delay, flags);
    SampleWorkAdded();
    if (aec_ && !aec_->Usable()) {
      delete aec_;
      aec_ = nullptr;
    }
    if (!aec_) return;
  }
  aecUsers_.Insert(KeyOf(user), user);
}

void PhysicalLayer::RemoveAec(ConnectionEvents* user) {
  DriverLockGuard lock;
  if (!aecUsers_.Remove(KeyOf(user))) return;
  if (aecUsers_.IsEmpty()) {
    delete aec_;
    aec_ = nullptr;
  }
}

void RemoveFromMixers(ConnectionEvents* user, PhysicalLayer* channel) {
  if (!channel) return;
  PhysicalLayer::RemoveDtmfListener(channel, user);
  channel->RemoveAec(user);
}

void CallDisableChannel(PhysicalLayer* channel) {
  if (channel) channel->DisableChannel();
}

uint16_t LineV110Timeout(const PhysicalLayer* channel) {
  const Controller* line = channel ? channel->GetController() : nullptr;
  const uint32_t value = line ? GetOption(line, 'q') : 0;
  return static_cast<uint16_t>(value >= 1 && value <= 10 ? value : 10);
}

}  // namespace morvane
