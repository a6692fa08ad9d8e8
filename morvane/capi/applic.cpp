/*
 * Carries CAPI messages from the driver's layers to the application that owns them, and keeps the
 * id, pool, queue and connection maps this needs. A message gets its number and opens a busy
 * section, is then packed into a pool block and queued under DriverLock, and the owner is
 * signalled once the outermost busy section closes. Queueing also moves a supervision deadline on
 * and a fetch cancels it; if it runs out, the application's connections are told it is gone,
 * although its id stays. Release takes the application out of the global map first, and only then
 * tells its connections. Connections send their tone events back through the same queue.
 */
#include "morvane/capi/applic.h"

#include <cstring>

#include "morvane/adapter/castcache.h"
#include "morvane/adapter/controller.h"
#include "morvane/core/context.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

// Low byte first, as CapiReadU16 reads it: 0x8280 is stored as 80 82, which puts the command
// before the subcommand.
void WriteU16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}

// Application ids 1-255; id 0 is reserved and means "released".
IdBitmap g_applicationIds;

// The bitmap is shared by all applications, so it changes under DriverLock. The constructor takes
// an answer of 0 as "no id".
uint16_t AllocateApplicationId() {
  DriverLockGuard lock;
  return uint16_t(g_applicationIds.Allocate());
}

// The MANUFACTURER_CONF a channel builds goes to its application here.
void QueueChannelMessage(Application* application, const uint8_t* message) {
  // A message for no application is dropped. The buffer stays the caller's, as only a copy is
  // queued.
  if (application) application->QueueBuiltMessage(message);
}

// Which connections of a map a walk visits.
enum class Visit : uint8_t { kNccis, kAll };

bool Visited(Visit visit, const ConnectionID* connection) {
  return visit == Visit::kAll || connection->CountedAsNcci();
}

// The keys of the connections of a map that a walk visits, taken under
// DriverLock into a heap block, so that the caller can visit the entries
// while the visited objects change the map.
struct KeySnapshot {
  // Stays null for an empty map or when the block could not be had; count is then 0 and the walk
  // visits nothing.
  uint64_t* keys = nullptr;
  int32_t count = 0;

  KeySnapshot(const OrderedMap& map, Visit visit) {
    DriverLockGuard lock;
    // An upper bound: a walk over the NCCIs may keep fewer keys, which is why count is kept apart
    // from it.
    const int32_t total = map.Count();
    if (total == 0) return;
    keys = static_cast<uint64_t*>(AllocHeap(sizeof(uint64_t) * size_t(total), __FILE__, __LINE__));
    if (!keys) return;
    for (OrderedMap::Node* node = map.First(); !OrderedMap::IsEnd(node) && count < total;
         node = OrderedMap::Next(node)) {
      // Keys are kept rather than pointers, because a connection may leave the map and be
      // destroyed before its turn.
      if (Visited(visit, static_cast<const ConnectionID*>(node->value))) keys[count++] = node->key;
    }
  }
  ~KeySnapshot() { FreeMemory(keys); }
  KeySnapshot(const KeySnapshot&) = delete;
  KeySnapshot& operator=(const KeySnapshot&) = delete;
};

// Calls AppReleased of every visited connection of `map` that is still in
// it (and still one to visit) when its turn comes, holding a reference for
// the length of the call.
void TellConnections(const OrderedMap& map, Visit visit) {
  KeySnapshot snapshot(map, visit);
  for (int32_t i = 0; i < snapshot.count; ++i) {
    RefPtr<ConnectionID> connection;
    {
      DriverLockGuard lock;
      // Looked up afresh at each turn: if telling the first connection removed the second, the
      // second is not found and is skipped. Another connection entered under the same key since
      // then is told instead.
      auto* found = static_cast<ConnectionID*>(map.Find(snapshot.keys[i]));
      // The reference is taken in the same hold of the lock as the lookup, so a removal in between
      // cannot destroy the connection.
      if (found && Visited(visit, found)) connection = found;
    }
    if (connection) connection->AppReleased();
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void MessageWatch::Arm() {
  const uint64_t deadline = GetTickMs64() + timeoutMs_;
  // The acquire pairs with the release of the locked start below: a word
  // that start wrote shows the timer's state as of that start.
  uint64_t current = deadline_.load(std::memory_order_acquire);
  // kFetched is not 0 either, so the first message after a fetch reuses the timer that is still
  // running. A failed exchange reloads `current`, and both conditions are tested again.
  while (current != 0 && timer_.Pending())
    if (deadline_.compare_exchange_weak(current, deadline, std::memory_order_acq_rel)) return;
  DriverLockGuard lock;
  // Written before the timer starts and under the lock the expiry takes, so the expiry cannot meet
  // the old word.
  deadline_.store(deadline, std::memory_order_release);
  timer_.StartIfIdle(timeoutMs_, this, &MessageWatch::OnTimer);
}

void MessageWatch::Disarm() {
  uint64_t current = deadline_.load(std::memory_order_relaxed);
  // A word of 0 is left alone: kFetched there would promise an expiry still to come when no timer
  // was started.
  while (current != 0 && !deadline_.compare_exchange_weak(current, kFetched, std::memory_order_relaxed)) {
  }
}

void MessageWatch::Stop() {
  // Cleared before the timer is stopped, so an expiry that has yet to read the word finds 0 and
  // returns without calling expired_.
  deadline_.store(0, std::memory_order_relaxed);
  timer_.Stop();
}

void MessageWatch::OnTimer(void* self) {
  auto* watch = static_cast<MessageWatch*>(self);
  {
    // Under the lock an Arm either comes before this look at the deadline
    // or finds the timer idle and starts it itself; one that moves the
    // deadline without the lock makes the exchange fail, and the timer then
    // runs on to the new deadline.
    DriverLockGuard lock;
    uint64_t deadline = watch->deadline_.load(std::memory_order_relaxed);
    for (;;) {
      if (deadline == 0) return;
      const uint64_t now = GetTickMs64();
      // With a timeout of 120000, a message at 0 starts the timer and one at 50000 moves the
      // deadline to 170000. The timer comes at 120000 and is started again for the remaining
      // 50000. kFetched is excluded because it exceeds every tick and would give a meaningless
      // rest.
      if (deadline != kFetched && now < deadline) {
        watch->timer_.Start(uint32_t(deadline - now));
        return;
      }
      // A fetch at this moment also makes the exchange fail; `deadline` then holds kFetched, and
      // the next round ends the watch without an expiry.
      if (watch->deadline_.compare_exchange_strong(deadline, 0, std::memory_order_relaxed)) {
        // The owner has fetched since the last message: the word is back to 0, so the next Arm
        // starts the timer anew.
        if (deadline == kFetched) return;
        break;
      }
    }
  }
  // Called outside the lock scope, since the callback runs code of the connections, which takes
  // the lock itself.
  watch->expired_(watch->context_);
}

// ---------------------------------------------------------------------------

Application::Application(const char* name, ApplicationSignalTarget* signalTarget, uint32_t maxB3DataLength,
                         uint32_t maxB3Blocks, uint32_t maxLogicalConnections, void* poolMemory, size_t poolSize)
    : maxB3DataLength_(maxB3DataLength),
      maxB3Blocks_(maxB3Blocks),
      maxLogicalConnections_(maxLogicalConnections),
      signalTarget_(signalTarget) {
  SetObjectName(name);
  SetApplicationMessageSink(&QueueChannelMessage);
  applId_ = AllocateApplicationId();
  poolReady_ = pool_.Recreate(poolMemory, poolSize, true);
  // Without an id the application stays out of the global map, so there is no map reference for
  // ReleaseAll to drop.
  if (applId_ == 0) return;
  DriverLockGuard lock;
  // The cast matters: the value is read back as ApplicationEvents, and that base need not start at
  // the same address as the Application.
  if (ApplicationMap.Insert(applId_, static_cast<ApplicationEvents*>(this))) {
    // The map's own reference; ReleaseAll drops it after removing the entry.
    AddRef();
    ApplicationInterestChanged();
  } else {
    // An id that could not be entered goes back at once, and applId_ of 0 makes Usable answer
    // false.
    g_applicationIds.Free(applId_);
    applId_ = 0;
  }
}

Application::~Application() {
  // The watch holds a plain pointer to this object, so it is stopped before anything it could
  // reach is torn down.
  messageWatch_.Stop();
  // This block has left the queue already, so it is returned by itself while its pool still
  // exists.
  FreeMemory(lastFetched_);
  lastFetched_ = nullptr;
  // The queued blocks die with the pool.
  queue_.Clear();
  // Entries can only be left when the application was never released.
  connections_.Clear();
  // Last, because both the queued blocks and the fetched one lie in this memory.
  pool_.FreeMemory();
}

// ---- queue ------------------------------------------------------------------

uint8_t* Application::AllocMessage(size_t paramsSize) {
  // The total length is a 16-bit field.
  if (paramsSize == kCapiPackFailed || paramsSize > 0xFFFF - kCapiHeaderSize) return nullptr;
  // 12 parameter bytes ask the pool for 12 + 8 + 16 = 36. The largest parameter part let through
  // is 65527 bytes, for a total of 0xFFFF.
  return static_cast<uint8_t*>(
      pool_.Alloc(paramsSize + kCapiHeaderSize + kBlockOverhead, __FILE__, __LINE__));
}

void Application::LoseMessage(uint16_t number, uint16_t command) {
  Trace(TRACE_TEXT, "Oops, message overflow on app %d, msg=%W/%W", unsigned(applId_), unsigned(number),
        unsigned(command));
  // Stays set until DequeueMessage reports it, so several losses before the next fetch are
  // reported as one.
  overflow_ = 1;
}

// Takes over the block: it ends up in the queue or back in the pool, and the caller must not touch
// it after a false.
bool Application::Enqueue(uint8_t* block) {
  if (!queue_.PushBack(block)) {
    // The number and command are read before the block goes back to the pool.
    const uint16_t number = CapiReadU16(block + 6);
    const uint16_t command = CapiReadU16(block + 4);
    FreeMemory(block);
    LoseMessage(number, command);
    return false;
  }
  return true;
}

namespace {
// Counts parameter bytes only; the header is written straight into the block.
constexpr size_t kPackFrameSize = 256;
}  // namespace

uint16_t Application::OpenMessage(MessageNumber number, uint16_t command) {
  // Raised before anything is queued, so that CloseMessage can tell by the count whether an outer
  // section is still open.
  busy_.fetch_add(1);
  messageWatch_.Arm();
  // The mask drops the top bit of the subcommand: 0x8280 gives 0x0200 and is an indication, while
  // 0x8180 gives 0x0100 and keeps the caller's number. Indications run 0x8000, 0x8001 up to 0xFFFF
  // and then start at 0x8000 again, so theirs is never 0. A number is used up even when its
  // message is lost.
  if ((command & 0x7F00) == 0x0200) return uint16_t(indicationCounter_++ | kIndicationFlag);
  return number.Value();
}

bool Application::PostMessageLocked(uint8_t* block, size_t paramsSize, uint16_t command, uint16_t messageNumber) {
  if (!block) {
    LoseMessage(messageNumber, command);
    return false;
  }
  // The cast cannot cut the length, as AllocMessage gives no block for a total above 0xFFFF.
  WriteU16(block, uint16_t(paramsSize + kCapiHeaderSize));
  WriteU16(block + 2, applId_);
  WriteU16(block + 4, command);
  WriteU16(block + 6, messageNumber);
  return Enqueue(block);
}

uint16_t Application::CloseMessage(bool queued, uint16_t messageNumber) {
  // Inside an EnterBusy section the count is 2 here and the signal is left to ReleaseWithNotify.
  // The count drops only after the signal, so a message queued from within the callback sees 2 and
  // does not signal again.
  if (busy_.load() == 1) Signal();
  busy_.fetch_sub(1);
  return queued ? messageNumber : 0;
}

uint16_t Application::QueueMessageV(MessageNumber number, uint16_t command, const char* format, const CapiArg* args,
                                    size_t argCount) {
  // A released application takes nothing more; the busy counter and the watch are not touched.
  if (applId_ == 0) return 0;
  const uint16_t messageNumber = OpenMessage(number, command);
  // Nearly every message fits a small frame: packed there once and copied,
  // rather than counted first and packed again into the block.
  uint8_t frame[kPackFrameSize];
  // Done before the lock is taken, which keeps its hold down to the allocation, a copy and the
  // push.
  size_t paramsSize = PackCapiParamsBounded(frame, sizeof frame, format, args, argCount);
  const bool packed = paramsSize <= sizeof frame;
  // The null target makes this a counting pass. A size that cannot be packed leads to no block,
  // and the message is then counted as lost.
  if (!packed) paramsSize = PackCapiParams(nullptr, format, args, argCount);
  bool queued;
  {
    DriverLockGuard lock;
    uint8_t* block = AllocMessage(paramsSize);
    if (block && packed) std::memcpy(block + kCapiHeaderSize, frame, paramsSize);
    if (block && !packed) PackCapiParams(block + kCapiHeaderSize, format, args, argCount);
    queued = PostMessageLocked(block, paramsSize, command, messageNumber);
  }
  return CloseMessage(queued, messageNumber);
}

uint16_t Application::QueueMessagePlan(MessageNumber number, uint16_t command, const CapiPlan& plan,
                                       const CapiArg* args) {
  if (applId_ == 0) return 0;
  const uint16_t messageNumber = OpenMessage(number, command);
  // A fixed plan knows its size, so it is packed straight into the block;
  // any other is packed into a small frame in one pass (before the lock)
  // and copied, or, when it may not fit there, measured first.
  bool queued;
  // No frame and no measuring here, at the price of packing under the lock.
  if (!plan.Variable()) {
    const size_t paramsSize = plan.FixedSize();
    DriverLockGuard lock;
    uint8_t* block = AllocMessage(paramsSize);
    if (block) PackCapiPlan(block + kCapiHeaderSize, plan, args);
    queued = PostMessageLocked(block, paramsSize, command, messageNumber);
  } else {
    uint8_t frame[kPackFrameSize];
    size_t paramsSize = PackCapiPlanInto(frame, sizeof frame, plan, args);
    const bool packed = paramsSize != kCapiPackFailed;
    // What the frame holds is given up; the arguments are packed a second time, directly into the
    // block.
    if (!packed) paramsSize = MeasureCapiPlan(plan, args);
    DriverLockGuard lock;
    uint8_t* block = AllocMessage(paramsSize);
    if (block && packed) std::memcpy(block + kCapiHeaderSize, frame, paramsSize);
    if (block && !packed) PackCapiPlan(block + kCapiHeaderSize, plan, args);
    queued = PostMessageLocked(block, paramsSize, command, messageNumber);
  }
  return CloseMessage(queued, messageNumber);
}

void Application::QueueBuiltMessage(const uint8_t* message) {
  if (!message) return;
  const uint16_t length = CapiReadU16(message);
  // Keeps the subtraction below from wrapping. The buffer must hold as many bytes as its own
  // length field says.
  if (length < kCapiHeaderSize) return;
  // A 20-byte message passes on 12 parameter bytes. The header is built anew, so an indication
  // also gets this application's next number in place of the one it came with.
  QueueMessage<"m">(MessageNumber(CapiReadU16(message + 6)), CapiReadU16(message + 4),
                    uint32_t(length - kCapiHeaderSize), message + kCapiHeaderSize);
}

void Application::Signal() {
  // The callback doubles as the switch for signalling: even with a signal target nothing is
  // signalled until a callback is stored.
  if (queue_.IsEmpty() || applId_ == 0 || !signalCallback_) return;
  if (signalTarget_)
    signalTarget_->SignalApplication(this);
  else
    signalCallback_(this, signalParameter_);
}

void Application::ReleaseWithNotify() {
  // Ends a section opened by EnterBusy, which must come first or the count goes below 0. If the
  // section queued nothing and the queue is empty, Signal does nothing.
  if (busy_.load() == 1) Signal();
  busy_.fetch_sub(1);
}

MessageOrInfo Application::DequeueMessage(uint16_t overflowInfo, uint16_t emptyInfo) {
  // Any fetch stops the watch, even one that finds nothing or leaves messages behind; only the
  // next queued message arms it again.
  messageWatch_.Disarm();
  // A loss is reported ahead of the messages still queued. The queue and the block fetched before
  // stay as they are until the next call.
  if (overflow_) {
    overflow_ = 0;
    return {nullptr, overflowInfo};
  }
  uint8_t* block = nullptr;
  // Looked at without the lock, so polling an empty queue costs no lock.
  if (!queue_.IsEmpty() || lastFetched_) {
    // The pop and the return of the message fetched before share one hold
    // of the lock that both take.
    DriverLockGuard lock;
    block = static_cast<uint8_t*>(queue_.Pop());
    // The owner may read its last message until it asks again, so the block goes back only now.
    // With an empty queue this leaves lastFetched_ null.
    if (lastFetched_ != block) FreeMemory(lastFetched_);
    lastFetched_ = block;
  }
  if (!block) return {nullptr, emptyInfo};
  TraceCapiMessage(TRACE_CAPI, block);
  return {block, 0};
}

void* Application::AllocPool(size_t size, const char* file, int line) { return pool_.Alloc(size, file, line); }

void Application::StoreSignal(ApplicationSignal callback, void* parameter) {
  // Storing a null callback turns signalling off, as Signal tests it.
  signalCallback_ = callback;
  signalParameter_ = parameter;
}

void Application::OnIdleTimer(void* self) {
  // Keeps the application alive while its connections clear themselves, as they may drop the
  // references they hold on it.
  RefPtr<Application> application(static_cast<Application*>(self));
  ContextFrame frame;
  // Makes this the current application for the code called below; the frame lives on the stack and
  // must be popped before the return.
  PushContextApplication(&frame, application.get());
  application->ReleaseConnections();
  PopContext(&frame);
}

// ---- connections ----------------------------------------------------------------

void Application::AddConnection(ConnectionID* connection) {
  DriverLockGuard lock;
  // The reference belongs to the new entry. If the address is taken, nothing is counted and the
  // old entry stays.
  if (connections_.InsertIfAbsentLocked(connection->Address(), connection).inserted) connection->AddRef();
}

void Application::RemoveConnection(ConnectionID* connection) {
  // Removes the entry only if it is this very connection, so one refused for a taken address
  // cannot drop another's entry. The address is the key and must not change while the connection
  // is in the map.
  if (connections_.RemoveIf(connection->Address(), connection)) connection->Release();
}

// An NCCI enters and leaves both maps in one hold of the lock.
void Application::AddNcci(ConnectionID* ncci) {
  DriverLockGuard lock;
  const OrderedMap::Presence presence = connections_.InsertIfAbsentLocked(ncci->Address(), ncci);
  if (presence.inserted) ncci->AddRef();
  // One that was a connection already is counted all the same, and once.
  if ((presence.inserted || presence.existing == ncci) && !ncci->countedAsNcci_) {
    // A connection already entered by AddConnection gets no second reference here but raises
    // nccis_ from 0 to 1; a second AddNcci finds the flag set and leaves it at 1.
    ncci->countedAsNcci_ = true;
    ++nccis_;
  }
}

void Application::RemoveNcci(ConnectionID* ncci) {
  bool removed;
  {
    DriverLockGuard lock;
    // The flag is tested apart from the map entry, so a repeated removal does not lower the count
    // twice.
    if (ncci->countedAsNcci_) {
      ncci->countedAsNcci_ = false;
      --nccis_;
    }
    removed = connections_.RemoveIf(ncci->Address(), ncci) != nullptr;
  }
  // Outside the lock scope, since dropping the last reference runs the destructor.
  if (removed) ncci->Release();
}

// An NCCI address works too: 0x00010201 is cut to 0x0201, the PLCI it belongs to.
ConnectionID* Application::LookupPLCI(uint32_t key) const { return FindConnection(key & 0xFFFF); }

ConnectionID* Application::FindConnection(uint32_t address) const {
  DriverLockGuard lock;
  // The pointer carries no reference, so it is good only while something else keeps the
  // connection.
  return FindConnectionLocked(address);
}

ConnectionID* Application::FindConnectionLocked(uint32_t address) const {
  return static_cast<ConnectionID*>(connections_.FindLocked(address));
}

void Application::ReleaseConnections() {
  TellConnections(connections_, Visit::kNccis);
  // This walk takes new keys, so an NCCI still in the map is told a second time; AppReleased has
  // to bear that.
  TellConnections(connections_, Visit::kAll);
}

uint16_t Application::ReleaseAll() {
  // Holds the object past the Release below, which may drop the last other reference.
  RefPtr<Application> self(this);
  ContextFrame frame;
  PushContextApplication(&frame, this);
  const uint16_t id = applId_;
  bool mapped = false;
  if (id != 0) {
    DriverLockGuard lock;
    // Only an application that finds itself in the map drops the map's reference. A second call
    // sees id 0 and skips this whole part.
    mapped = ApplicationMap.Find(id) == static_cast<ApplicationEvents*>(this);
    if (mapped) {
      ApplicationMap.Remove(id);
      ApplicationInterestChanged();
    }
    g_applicationIds.Free(id);
    // Zeroed before the connections are told, so messages they queue while clearing are dropped
    // rather than sent under an id that may already belong to another application.
    applId_ = 0;
  }
  // Stopped first, so that an expiry does not start telling the same connections again.
  messageWatch_.Stop();
  ReleaseConnections();
  if (mapped) Release();
  PopContext(&frame);
  return 0;
}

void Application::CountEvent(uint32_t kind) {
  // The counters nest: c[0] is c[1] + c[2], c[1] is c[3] + c[4], and c[7] is c[8] + c[9]. Kinds 7
  // and 8 take back kinds 1 and 2, so each needs its earlier counterpart or the unsigned counters
  // wrap. c[6] is not changed here.
  uint32_t* c = counters_;
  switch (kind) {
    case 1: ++c[7], ++c[8]; break;
    case 2: ++c[7], ++c[9]; break;
    case 3: ++c[0], ++c[1], ++c[3]; break;
    case 4: ++c[0], ++c[1], ++c[4]; break;
    case 5:
    case 6: ++c[0], ++c[2], ++c[5]; break;
    case 7: --c[7], --c[8]; break;
    case 8: --c[7], --c[9]; break;
    default: break;
  }
}

void Application::GetStatistics(ApplicationStatistics* record) const {
  record->applId = applId_;
  std::memcpy(record->counters, counters_, sizeof counters_);
}

// ---- virtual operations: the base ----------------------------------------------------

int Application::EarlyB3Enabled(Controller*) { return 0; }
uint32_t Application::NotificationMask(Controller*) { return 0; }

PLCI* Application::ConnectInd(Controller*, MsgTarget*, ServiceRecord*, NumberRecord*, CallParams*) {
  Trace(TRACE_TEXT, "Application::ConnectInd");
  return nullptr;
}

PLCI* Application::ResumeInd(Controller*, MsgTarget*, const uint8_t*) {
  Trace(TRACE_TEXT, "Application::ResumeInd");
  return nullptr;
}

void Application::LineEventInd(Controller*, uint32_t, const void*, uint32_t) {}
void Application::DChannelTxInd(Controller*, uint16_t, uint16_t, Packet*) {}
void Application::DChannelRxInd(Controller*, uint16_t, uint16_t, Packet*) {}
uint32_t Application::LineInterest(Controller*) const { return 0; }

void Application::InfoInd(Controller*, uint32_t, InfoRecord*) { Trace(TRACE_TEXT, "Application::InfoInd"); }

bool Application::WantsInfo(Controller*, int16_t) { return true; }

uint16_t Application::CapiRelease() {
  Trace(TRACE_TEXT, "Application::Release");
  return 0;
}

uint16_t Application::PutMessage(std::span<const uint8_t>) {
  Trace(TRACE_TEXT, "Application::PutMessage");
  return 0;
}

MessageOrInfo Application::GetMessage() {
  Trace(TRACE_TEXT, "Application::GetMessage");
  return {nullptr, 0};
}

uint16_t Application::SetSignal(ApplicationSignal, void*) {
  Trace(TRACE_TEXT, "Application::SetSignal");
  return 0;
}

XString Application::AppendPartyName(Controller*, const XString& number, const PartyRecord&) { return number; }

Application* FindApplication(uint16_t applId) {
  DriverLockGuard lock;
  auto* events = static_cast<ApplicationEvents*>(ApplicationMap.Find(applId));
  // Like FindConnection, this answers without a reference.
  return CachedCast<Application>(events);
}

bool ApplicationIdInUse(uint16_t applId) {
  DriverLockGuard lock;
  return applId != 0 && g_applicationIds.IsUsed(applId);
}

// ---------------------------------------------------------------------------

bool DtmfMask::Empty() const {
  for (uint8_t byte : bits)
    if (byte) return false;
  return true;
}

ConnectionID::ConnectionID(const char* name) {
  SetObjectName(name);
  // Null when no application is current; the events below are then dropped.
  application_ = CachedCast<Application>(PeekContextApplication());
  if (application_) SetParent(application_.get());
}

ConnectionID::~ConnectionID() = default;

void ConnectionID::AppReleased() { Trace(TRACE_TEXT, "ConnectionID::AppReleased"); }
PhysicalLayer* ConnectionID::GetChannel(int) { return nullptr; }
void ConnectionID::NdmcDataInd(uint16_t, const uint8_t*, uint16_t) {}

void ConnectionID::DtmfInd(uint16_t code) {
  // The range is tested before the cast: 0x131 would otherwise be taken for 0x31, the digit 1.
  if (code > 0xFF || !dtmf_.Test(uint8_t(code)) || !application_) return;
  application_->QueueMessage<"dw(b)">(nullptr, 0x8280, address_, 1, code);
}

void ConnectionID::EchoCancellerInd(uint16_t value) {
  // No mask is asked here, unlike in DtmfInd: every value is passed on.
  if (application_) application_->QueueMessage<"dw(w(w))">(nullptr, 0x8280, address_, 8, 1, value);
}

void AddDtmfMask(ConnectionID* connection, const DtmfMask& mask, uint16_t characteristics) {
  const bool wasEmpty = connection->dtmf_.Empty();
  for (size_t i = 0; i < sizeof mask.bits; ++i) connection->dtmf_.bits[i] |= mask.bits[i];
  // Only the step from empty to non-empty adds a listener. With digit 1 already set, adding digit
  // 2 just merges the bits, and its `characteristics` are not used.
  if (!wasEmpty || connection->dtmf_.Empty()) return;
  if (PhysicalLayer* channel = connection->GetChannel(1))
    PhysicalLayer::AddDtmfListener(channel, connection, characteristics);
}

void RemoveDtmfMask(ConnectionID* connection, const DtmfMask& mask) {
  const bool wasEmpty = connection->dtmf_.Empty();
  for (size_t i = 0; i < sizeof mask.bits; ++i) connection->dtmf_.bits[i] &= uint8_t(~mask.bits[i]);
  // Taking digit 2 from a mask of 1 and 2 leaves 1, so the listener stays. Clearing a mask that
  // was empty already does nothing.
  if (wasEmpty || !connection->dtmf_.Empty()) return;
  if (PhysicalLayer* channel = connection->GetChannel(1)) PhysicalLayer::RemoveDtmfListener(channel, connection);
}

// ---------------------------------------------------------------------------

CapiSignallingLinks& SignallingLinks() {
  // Made on first use, so it is ready whatever the order in which globals are initialised. Its
  // operations start out null, hence the tests before each call.
  static CapiSignallingLinks links;
  return links;
}

ListenInfo::ListenInfo(Controller* controller, MsgTarget* dispatcher, Application* application, uint32_t infoMask,
                       uint32_t cipMask, uint32_t manufacturerMask, uint32_t notificationMask,
                       uint32_t dChannelAccess)
    : RefObject("ListenInfo"),
      infoMask(infoMask),
      cipMask(cipMask),
      manufacturerMask(manufacturerMask),
      notificationMask(notificationMask),
      dChannelAccess(dChannelAccess),
      controller_(controller),
      dispatcher_(dispatcher),
      application_(application) {
  controller->AddApplication(application);
  if (dispatcher_ && SignallingLinks().addListener) SignallingLinks().addListener(dispatcher_, application_);
}

ListenInfo::~ListenInfo() {
  // The application is held as a plain pointer, so this record must go before the application
  // does.
  controller_->RemoveApplication(application_);
  if (dispatcher_ && SignallingLinks().removeListener) SignallingLinks().removeListener(dispatcher_, application_);
}

void TraceRegistration(const char* what, const void* poolMemory, uint32_t messageBufferSize,
                       uint32_t maxLogicalConnections, uint32_t maxB3Blocks, uint32_t maxB3DataLength,
                       const Application* application, uint16_t info) {
  if (application) {
    Trace(TRACE_TEXT_API, "%s(%p, %d, %d, %d, %d) = %d", what, poolMemory, messageBufferSize, maxLogicalConnections,
          maxB3Blocks, maxB3DataLength, unsigned(application->ApplId()));
  } else {
    Trace(TRACE_TEXT_API, "%s(%p, %d, %d, %d, %d): Error %W", what, poolMemory, messageBufferSize,
          maxLogicalConnections, maxB3Blocks, maxB3DataLength, unsigned(info));
  }
}

}  // namespace morvane
