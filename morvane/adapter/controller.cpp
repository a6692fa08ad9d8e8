/*
 * Runs one line of an adapter, from its setup and B-channel pool to its status reports and its
 * data link test. Construction reads the options and derives fixed values from them; after that
 * SetControllerState and the user count decide when the hardware is activated, and a timer then
 * marks the channels active. Calls, dispatchers and data links are obtained through the function
 * table of GetLineSignalling, chosen by DChanProt. The channel pool, position plan and status
 * record are shared state changed under DriverLock, which is taken again in nested calls. Status
 * changes reach the applications later, through a posted event that holds a reference to the line.
 */
#include "morvane/adapter/controller.h"

#include <algorithm>
#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/castcache.h"
#include "morvane/adapter/channel.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

// One table serves the lines of the driver. It is built at first use, so code that installs
// creators does not depend on the order of static initialisation; its entries are null until
// installed, which is why callers test an entry before using it.
LineSignalling& GetLineSignalling() {
  static LineSignalling signalling;
  return signalling;
}

namespace {

// Offsets in the line's status record (type 2).
namespace lstatus {
inline constexpr size_t kLineState = 4;   // bits 0-1 layer-1 alarm, bit 2 line up
inline constexpr size_t kCallActive = 5;
inline constexpr size_t kCallStatus = 6;  // two bytes
// Counts slips since the line last came up; going down leaves the count readable.
inline constexpr size_t kEvents = 8;
inline constexpr size_t kCounterA = 12;
inline constexpr size_t kCounterB = 16;
}  // namespace lstatus

// Copied with memcpy because a record offset need not be aligned for a 32-bit access. The value is
// in the byte order of the host, here and in PutU32.
uint32_t GetU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}
void PutU32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, sizeof(value)); }

// Protocol 4 has its own creators, and values in neither group, such as 3 or 7, leave the line
// without dispatcher and calls.
bool IsDss1Protocol(uint32_t dChanProt) {
  return dChanProt == 0 || dChanProt == 2 || dChanProt == 5 || dChanProt == 6 || (dChanProt >= 8 && dChanProt <= 17);
}

bool UsesMuLaw(uint32_t dChanProt) { return dChanProt == 5 || (dChanProt >= 13 && dChanProt <= 16); }

bool TestFlag() { return ConformanceTest != 0; }

// A line status report waiting to run; it holds its line, and lets it go
// also when it is dropped unrun (the driver unloads).
class LineStatusReport : public DeferredEvent {
 public:
  explicit LineStatusReport(Controller* line) : line(line) {}
  RefPtr<Controller> line;
};

// The application of the request being served, if it is one.
ApplicationEvents* CurrentApplication() { return CachedCast<ApplicationEvents>(PeekContextApplication()); }

// Pieces of at most `piece` bytes that add up to `total`.
template <typename AddPiece>
void AddInPieces(uint64_t total, uint32_t piece, AddPiece add) {
  // The last piece takes the remainder and a total of 0 adds nothing. For heap, 30 channels of 32
  // KiB make exactly one piece of 0xF0000 bytes, while 64 channels (2097152 bytes) give two such
  // pieces and one of 131072. The total is 64 bits wide so that a large channel count cannot wrap
  // the product.
  while (total > 0) {
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(total, piece));
    add(size);
    total -= size;
  }
}

}  // namespace

// --- Construction -------------------------------------------------------------------

Controller::Controller(const AdapterContext& context, const char* name, uint8_t lineIndex, uint32_t channels)
    : RefObject(name), PhysicalLayer(name, this, 0, 0), tones_(&Controller::OnToneOutput, this) {
  Configure(context, lineIndex, channels);
}

Controller::Controller()
    : RefObject("Invalid"), PhysicalLayer("Invalid", this, 0, 0), tones_(&Controller::OnToneOutput, this) {
  // UpdateLineStatus writes through status_ without a null test, so an unconfigured line needs the
  // local record too.
  status_ = localStatus_;
}

// The order matters: RegisterCapi passes on the line number that RegisterLine returns, and it
// depends on offersCapi, which ReadOptions fills. status_ is set last, so nothing before that
// point may report a line status.
void Controller::Configure(const AdapterContext& context, uint8_t lineIndex, uint32_t channels) {
  Trace(TRACE_TEXT, "Constructing Controller %p (%d)", this, unsigned(LiveLines()));
  lineIndex_ = lineIndex;
  channelsConfigured_ = channels;
  AddLineMemory(channels);
  lineNumber_ = RegisterLine(this);
  Trace(TRACE_TEXT, "  added line %d", lineNumber_);

  ReadOptions(context, channels);
  SetDerivedValues(context, channels);
  if (options_.offersCapi) RegisterCapi();
  if (options_.DChanProt == 9) {
    Trace(TRACE_TEXT, "  Q.SIG %d %d %d", options_.CRLength, options_.BChanIE, options_.PABXType);
  }
  status_ = AllocStatusRecord(StatusHeader(kStatusLine, kStatusRecordSize));
  if (!status_) status_ = localStatus_;
}

void Controller::AddLineMemory(uint32_t channels) {
  AddInPieces(uint64_t(channels) * kHeapPerChannel, kHeapPieceMax,
              [this](uint32_t size) { LocalHeap.AddChunk(this, size); });
  AddInPieces(uint64_t(channels) * kTracePerChannel, kTracePieceMax,
              [this](uint32_t size) { TraceRing::AddChunk(size, this); });
  // Tells the destructor that there is a claim to drop; a line from the default constructor never
  // gets here.
  memoryAdded_ = true;
}

void Controller::ReadOptions(const AdapterContext& context, uint32_t channels) {
  options_.SetDefaults(channels);
  const bool basic = channels < 3;
  ChannelSet usable;
  // Only a line of one or two channels gets its positions here. A larger one starts with an empty
  // plan and has no usable position until SetChannelMask or SetUsableChannels is called.
  if (basic) usable.set(1).set(2);
  plan_.SetUsable(usable);
  lineFlags_ = basic ? 0x80 : 0xA0;
  // Runs after SetDefaults, so an option the configuration does not give keeps its default.
  ReadLineOptions(context, lineIndex_, channels, CurrentConfigGlobals().capiService != 0, &options_);
}

void Controller::SetDerivedValues(const AdapterContext& context, uint32_t channels) {
  // An explicit AudioCode wins over the law implied by the protocol. Only the value 2 selects
  // mu-law; other nonzero codes give A-law.
  const uint32_t audio = options_.AudioCode ? options_.AudioCode : (UsesMuLaw(options_.DChanProt) ? 2 : 1);
  // Set here only, before any B channel of the line exists: a channel's
  // silence never changes, so a line driver that leaves quiet channels out
  // of its blocks need not watch for a new law.
  law_ = audio == 2 ? &MuLawRecord : &ALawRecord;
  // With HighZ other than 2 the line counts as its own first user, so balanced UseLine and
  // ReleaseLine calls never bring the count to 0. With HighZ 2 it starts unused, and the hardware
  // waits for a real user.
  useCount_ = options_.HighZ != 2 ? 1 : 0;
  callRefWord_ = options_.CRLength == 1 ? 0x81 : 0x8001;
  // CountB must be settled before it caps the CAPI channels: on an unscaled line with 2 channels,
  // a configured capi.Channels of 30 becomes 2.
  if (!options_.ScaledPRI) options_.CountB = channels;
  options_.capi.Channels = std::min(options_.capi.Channels, options_.CountB);
  if (options_.ScaledPRI) plan_.SetUsable(ScaleChannels(plan_.Usable(), options_.LowB, options_.CountB));
  // A context without a model row counts as not network capable. NTMode is cleared before the test
  // below, so in a conformance test such a line also gets Layer2State 1.
  const bool networkCapable = context.row && (context.row->flags & kModelFlagNetworkSide);
  if (!networkCapable) options_.NTMode = 0;
  if (TestFlag() && options_.NTMode == 0) options_.Layer2State = 1;
}

void Controller::RegisterCapi() {
  capiNumber_ = RegisterCapiController(lineNumber_);
  if (capiNumber_) Trace(TRACE_TEXT, "  added ctrl %d", capiNumber_);
}

Controller::~Controller() {
  Trace(TRACE_TEXT, "Destructing Controller %p (%d)", this, unsigned(LiveLines()));
  // The number is 0 for a line that was never registered.
  if (lineNumber_) UnregisterLine(lineNumber_, this);
  {
    DriverLockGuard lock;
    // The queue is emptied under the same lock as the array, so no place in it can refer to a
    // channel that is already released.
    freeCount_ = 0;
    freeBits_ = 0;
    heldChannels_.Clear();
    for (size_t i = 0; i < channelCount_; ++i) {
      BChannel* channel = std::exchange(channels_[i], nullptr);
      // Another holder may keep the channel alive after the line, so its pointer back to the line
      // is cleared before the line's reference is dropped.
      channel->SetController(nullptr);
      channel->Release();
    }
    channelCount_ = 0;
    // Gives back the references taken at kLineEventCallBegins for calls whose end was never
    // reported. The map is cleared only after the walk, which needs its nodes.
    for (auto* node = calls_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
      static_cast<LineStatusCall*>(node->value)->Release();
    }
    calls_.Clear();
    currentCall_ = nullptr;
  }
  if (memoryAdded_) {
    LocalHeap.DropOwner(this);
    TraceRing::DropOwner(this);
  }
}

// --- Virtual operations ----------------------------------------------------------------

void Controller::DoActivateHardware() {
  // Nothing becomes active here: the channels are switched on when the timer expires and calls
  // ActivateTimeout.
  Trace(TRACE_TEXT, "%p: Activating hardware", this);
  activationTimer_.Start(options_.NTMode ? 400 : 500, this, &Controller::OnActivationTimer);
}

void Controller::DoDeactivateHardware() {
  Trace(TRACE_TEXT, "%p: Deactivating hardware", this);
  // Stopped first, since a pending expiry would otherwise set the channels active again after they
  // were switched off.
  activationTimer_.Stop();
  SetChannelsActive(0);
}

uint32_t Controller::ServiceInterrupt() { return 0; }

void Controller::OnActivationTimer(void* self) { static_cast<Controller*>(self)->ActivateTimeout(); }

void Controller::ActivateTimeout() {
  SetChannelsActive(1);
  // The result is dropped on purpose: GetDispatcher keeps the dispatcher in dispatcher_, so the
  // call creates it before any application asks. The default link address is used for it.
  if (options_.HighZ != 2 && GetOption('>') == 2) {
    LinkAddress link;
    GetDispatcher(link);
  }
}

void Controller::SetChannelsActive(uint16_t flag) {
  if (PhysicalLayer* dChannel = GetChannel(kKindDChannel)) dChannel->SetActive(flag);
  for (size_t i = 0; i < channelCount_; ++i) channels_[i]->SetActive(flag);
}

void Controller::OnTestResult(uint16_t result) {
  Trace(TRACE_TEXT, "Test result was %W", unsigned(result));
  // Drops the line's reference to the test. A tester that calls this must hold a reference of its
  // own until it returns.
  tester_.Reset();
}

TargetOrInfo Controller::GetDispatcher(const LinkAddress& link) {
  // Having creators installed is not enough: without a D channel, which the base GetChannel never
  // supplies, the answer is neither target nor Info.
  if (options_.LineType == 2 || !GetChannel(kKindDChannel)) return {};
  const LineSignalling& signalling = GetLineSignalling();
  TargetOrInfo found;
  if (options_.DChanProt == 4) {
    if (signalling.findOrCreateDispatch1TR6) found = signalling.findOrCreateDispatch1TR6(this, link);
  } else if (IsDss1Protocol(options_.DChanProt)) {
    if (signalling.findOrCreateDispatchDSS1) found = signalling.findOrCreateDispatchDSS1(this, link);
  }
  // Only the first dispatcher found is remembered. Later requests with other link addresses return
  // their own target but leave dispatcher_ alone until DropDispatcher clears it.
  if (found.target && !dispatcher_) dispatcher_ = found.target;
  return found;
}

void Controller::GetSerialNumber(uint8_t* buffer) {
  // 0xFFFFFFFF marks an adapter without a serial number. The buffer is then left as it was, so a
  // caller has to preset it.
  if (!adapter_ || adapter_->SerialNumber == 0xFFFFFFFF) return;
  uint32_t serial = adapter_->SerialNumber % 10000000;
  // Filled from the last digit backwards, which gives leading zeros: 42 becomes 0000042, and
  // 12345678 loses its first digit and becomes 2345678.
  for (int i = 6; i >= 0; --i) {
    buffer[i] = static_cast<uint8_t>('0' + serial % 10);
    serial /= 10;
  }
  buffer[7] = 0;
}

TargetOrInfo Controller::CreateCall(const LinkAddress& link) {
  const LineSignalling& signalling = GetLineSignalling();
  if (options_.DChanProt == 4) {
    return signalling.createCall1TR6 ? signalling.createCall1TR6(this, link, options_.NTMode) : TargetOrInfo{};
  }
  if (IsDss1Protocol(options_.DChanProt)) {
    return signalling.createCallDSS1 ? signalling.createCallDSS1(this, link, options_.NTMode) : TargetOrInfo{};
  }
  return {};
}

// On the user side the request must come from an application, and the channels of applications
// without kAppFlagLineNumbers together may not exceed capi.Channels. Applications with that flag,
// and the network side, are limited only by the free queue. The returned pointer carries no new
// reference; the one in channels_ keeps the channel alive.
BChannel* Controller::AllocateBChannel(uint16_t position) {
  DriverLockGuard lock;
  // kNoChannel skips this test and leaves the position open. A named position must be usable and
  // not yet bound.
  if (position != kNoChannel && (!plan_.IsUsable(position) || plan_.BoundAt(position))) return nullptr;
  BChannel* channel = nullptr;
  if (NetworkSide()) {
    channel = TakeFree();
  } else {
    ApplicationEvents* application = CurrentApplication();
    if (!application) return nullptr;
    if (application->OptionFlags() & kAppFlagLineNumbers) {
      channel = TakeFree();
    } else if (uint32_t(heldChannels_.Count()) < options_.capi.Channels) {
      channel = TakeFree();
      // Entered only for channels that count against the limit; FreeBChannel removes the entry,
      // which makes room for the next request.
      if (channel) heldChannels_.Insert(reinterpret_cast<uintptr_t>(channel), channel);
    }
  }
  if (!channel) return nullptr;
  UpdateLineStatus(kLineEventChannelUse);
  channel->SetSlot(position);
  return channel;
}

void Controller::FreeBChannel(BChannel* channel) {
  DriverLockGuard lock;
  // A channel of another line, or one that is free already, must not enter
  // the free queue (a second entry would hand it out twice).
  const int index = IndexOf(channel);
  // The index test comes first, as a shift by -1 would be undefined.
  if (index < 0 || (freeBits_ >> index) & 1) {
    Trace(TRACE_TEXT, "%p: FreeBChannel of %p refused", this, channel);
    return;
  }
  channel->SetSlot(kNoChannel);
  heldChannels_.Remove(reinterpret_cast<uintptr_t>(channel));
  PutFree(index);
  UpdateLineStatus(kLineEventChannelUse);
}

BChannel* Controller::AllocateExtraChannel() { return nullptr; }
void Controller::FreeExtraChannel(BChannel*) {}
void Controller::SetSignallingChannel(void*, CasReceiveCallback) {}
void Controller::SetSignallingParams(const uint8_t*) {}

uint32_t Controller::ManufacturerCommand(ApplicationEvents*, uint16_t, const XString&) {
  return kFacilityNotSupported;
}

void Controller::SetControllerState(uint16_t state) {
  if (state > 2) {
    Trace(TRACE_TEXT, "%p: controller state %d refused", this, unsigned(state));
    return;
  }
  // The new state is stored before the hardware hooks run, so options they read through GetOption
  // already see it. States are 0 off, 1 standby and 2 on, and old * 3 + state gives each
  // transition its own number: on to standby is 2 * 3 + 1 = 7. Transitions not listed, such as off
  // to standby (1) or on to on (8), only store the state.
  const uint16_t old = state_;
  state_ = state;
  switch (old * 3 + state) {
    case 2:  // off to on
    case 5:  // standby to on
      if (HardwareFollowsState()) DoActivateHardware();
      break;
    case 6:  // on to off
      if (HardwareFollowsState()) DoDeactivateHardware();
      SwitchOff();
      break;
    case 0:  // off to off
    case 3:  // standby to off
      // Repeated when the line is off already, so a dispatcher or test started meanwhile is still
      // cleared away.
      SwitchOff();
      break;
    case 7:  // on to standby
      if (HardwareFollowsState()) DoDeactivateHardware();
      break;
    default:
      break;
  }
}

// A line that goes off keeps no layer-3 objects, and a test that waits for
// its link would otherwise hold the line for good.
void Controller::SwitchOff() {
  DropDispatcher();
  if (PhysicalLayer* dChannel = GetChannel(kKindDChannel)) dChannel->DisableChannel();
  StopTest();
}

void Controller::GetProfile(uint8_t* profile) {
  // The fields not written below, among them the first four bytes, stay zero.
  std::memset(profile, 0, kCapiProfileSize);
  PutU32(profile + 4, 0x0ED9);
  PutU32(profile + 8, 0x1F);
  PutU32(profile + 12, 0x105B);
  PutU32(profile + 16, 0x37);
}

uint32_t Controller::GetSupplServices() { return 0x7FF; }

Adapter* Controller::GetAdapter() { return adapter_.get(); }

void Controller::SetAdapter(Adapter* adapter) { adapter_ = adapter; }

ObjectOrInfo Controller::CreateDataLink(uint8_t teiOctet) {
  // The octet carries the TEI in its upper seven bits with the low bit set, and TEIValue is the
  // TEI plus one, leaving 0 to mean not configured. TEIValue 65 gives octet 129, which is TEI 64.
  if (teiOctet == 0xFF) teiOctet = options_.TEIValue ? static_cast<uint8_t>(2 * options_.TEIValue - 1) : 0;
  PhysicalLayer* dChannel = GetChannel(kKindDChannel);
  const LineSignalling& signalling = GetLineSignalling();
  if (options_.LineType == 2 || !dChannel || !signalling.createLapdLink) return 0;
  // Flag 0x20 is set in ReadOptions for lines of three or more channels, so these get a window of
  // 7, as does protocol 9 on a small line.
  const uint16_t window = (options_.DChanProt == 9 || (lineFlags_ & 0x20)) ? 7 : 1;
  // The network side uses mode 1; the user side uses 2 if Layer2State is 3 and otherwise 0.
  uint16_t linkMode = 1;
  if (options_.NTMode == 0) linkMode = options_.Layer2State == 3 ? 2 : 0;
  return signalling.createLapdLink(dChannel, window, 384, 128, teiOctet, 0, options_.NTMode, linkMode);
}

PhysicalLayer* Controller::GetChannel(uint16_t) { return nullptr; }

uint32_t Controller::SetOutputLevel(uint16_t) { return kFacilityNotSupported; }
uint32_t Controller::SetInputLevel(uint16_t) { return kFacilityNotSupported; }
uint32_t Controller::SetAudioSwitch(uint16_t) { return kFacilityNotSupported; }
uint32_t Controller::SendDtmf(uint16_t, uint16_t, const XString&) { return kFacilityNotSupported; }
uint32_t Controller::SendToneString(uint16_t, uint16_t, const XString&) { return kFacilityNotSupported; }
void Controller::SetToneFrequencies(uint16_t, uint16_t) {}

// Writes only the first four bytes of the record.
void Controller::GetLineStatus(uint8_t* record) { PutU32(record, 0); }

void Controller::ManufacturerData(Packet*) {}

uint32_t Controller::GetChannelCounts(uint32_t* record) {
  DriverLockGuard lock;
  const uint32_t free = freeCount_;
  const uint32_t inUse = uint32_t(channelCount_) - free;
  record[0] = lineNumber_;
  record[1] = inUse;
  record[2] = free;
  return inUse;
}

// --- Channels ----------------------------------------------------------------------------

bool Controller::AddChannel(BChannel* channel) {
  DriverLockGuard lock;
  // A channel added twice would own two places in channels_, and the check by freeBits_ could no
  // longer stop it from being handed out twice.
  if (!channel || channelCount_ >= kMaxBChannels || IndexOf(channel) >= 0) {
    Trace(TRACE_TEXT, "%p: B channel %p not added (%d)", this, channel, unsigned(channelCount_));
    return false;
  }
  channel->AddRef();
  channels_[channelCount_] = channel;
  // The place is the count before the increment, so the channel can be allocated as soon as the
  // lock is released.
  PutFree(int(channelCount_++));
  return true;
}

int Controller::IndexOf(BChannel* channel) const {
  BChannel* const* found = std::find(channels_, channels_ + channelCount_, channel);
  return found == channels_ + channelCount_ ? -1 : int(found - channels_);
}

BChannel* Controller::TakeFree() {
  if (freeCount_ == 0) return nullptr;
  const uint8_t index = freeRing_[freeFirst_];
  freeFirst_ = uint8_t((freeFirst_ + 1) % kMaxBChannels);
  --freeCount_;
  freeBits_ &= ~(uint32_t(1) << index);
  return channels_[index];
}

void Controller::PutFree(int index) {
  // The slot after the newest entry, wrapped at 30: with the oldest at 28 and three entries
  // queued, the next goes to (28 + 3) % 30 = 1. The caller must hold DriverLock and make sure that
  // the place is not queued yet.
  freeRing_[(freeFirst_ + freeCount_) % kMaxBChannels] = uint8_t(index);
  ++freeCount_;
  freeBits_ |= uint32_t(1) << index;
}

void Controller::SetChannelMask(uint32_t unusable) {
  DriverLockGuard lock;
  ChannelSet usable;
  for (uint16_t bit = 0; bit < 32; ++bit) {
    // The mask names the slots to leave out: 0x00010001 makes positions 1 to 15 and 17 to 31
    // usable. Positions from 32 on cannot be reached this way.
    if (!(unusable & (uint32_t(1) << bit))) usable.set(bit);
  }
  if (options_.ScaledPRI) usable = ScaleChannels(usable, options_.LowB, options_.CountB);
  plan_.SetUsable(usable);
}

void Controller::SetUsableChannels(const ChannelSet& usable) {
  DriverLockGuard lock;
  plan_.SetUsable(usable);
}

uint16_t Controller::AllocateChannel(uint16_t position, bool exclusive) {
  DriverLockGuard lock;
  return plan_.Allocate(position, exclusive, NetworkSide());
}

bool Controller::BindChannel(uint16_t position, PhysicalLayer* object) {
  DriverLockGuard lock;
  if (plan_.Bind(position, object)) return true;
  // A refusal on a usable position means another object holds it, and only that conflict is
  // traced.
  if (plan_.IsUsable(position)) {
    Trace(TRACE_TEXT, "%p: channel %d is bound to %p, %p refused", this, unsigned(position), plan_.BoundAt(position),
          object);
  }
  return false;
}

bool Controller::UnbindChannel(uint16_t position, PhysicalLayer* object) {
  DriverLockGuard lock;
  return plan_.Unbind(position, object);
}

uint16_t Controller::ChannelToNumber(uint16_t position) const {
  return ChannelNumbering::ForLine(options_).ToNumber(plan_, position);
}

uint16_t Controller::NumberToChannel(uint16_t number, bool mapped) const {
  return ChannelNumbering::ForLine(options_).ToChannel(plan_, number, mapped);
}

uint16_t Controller::NthChannel(uint32_t n) const {
  DriverLockGuard lock;
  const uint16_t position = plan_.NthUsable(n);
  return plan_.IsBusy(position) ? kNoChannel : position;
}

// --- Call numbers -------------------------------------------------------------------------

XString Controller::GetMsn(uint16_t) const { return XString(); }

uint16_t Controller::MapInbound(const NumberRecord& numbers) {
  return MapInboundNumber(options_, NetworkSide(), numbers.numbers[NumberRecord::kCalledNumber]);
}

bool Controller::CAPIAnnahme(uint16_t result, ApplicationEvents* application, const NumberRecord& numbers) {
  // A call without an application is judged by the CAPI service options.
  const bool ras = application && (application->OptionFlags() & kAppFlagLineNumbers);
  const ServiceOptions& service = ras ? options_.ras : options_.capi;
  const bool accepted = AcceptsCall(service, result, numbers.numbers[NumberRecord::kCalledNumber]);
  Trace(TRACE_TEXT, "CAPIAnnahme: type=%d, m_numberType=%d, res=%d", service.AcceptCalls, options_.NumberType,
        unsigned(accepted));
  return accepted;
}

OutgoingLine Controller::Outgoing() const {
  OutgoingLine line;
  // The result points into this line's options, so it must not outlive the line.
  line.options = &options_;
  line.lineFlags = lineFlags_;
  line.basicRate = BasicRate();
  line.networkSide = NetworkSide();
  line.numbering = ChannelNumbering::ForLine(options_);
  return line;
}

uint16_t Controller::PrepareNumbers(CallParams* params, NumberRecord* numbers, uint16_t bChannelOperation) {
  const OutgoingLine line = Outgoing();
  PrepareCallNumbers(line, numbers);
  // The numbers are edited before the lock is taken; only the channel choice reads and changes the
  // shared plan.
  DriverLockGuard lock;
  return PrepareChannelId(line, &plan_, params, bChannelOperation);
}

// --- Users of the line ----------------------------------------------------------------------

void Controller::UseLine() {
  // Matters only with HighZ 2, where the first user activates a line that is on. If the line is
  // not on yet, the user is just counted and SetControllerState activates the hardware later.
  if (useCount_++ == 0 && state_ == 2 && options_.HighZ == 2) DoActivateHardware();
}

void Controller::ReleaseLine() {
  // A surplus release is ignored, so the count never goes negative.
  if (useCount_ == 0) return;
  if (--useCount_ == 0 && state_ == 2 && options_.HighZ == 2) DoDeactivateHardware();
}

void Controller::AddApplication(ApplicationEvents* application) {
  Adapter* adapter = adapter_.get();
  const uint64_t key = reinterpret_cast<uintptr_t>(application);
  {
    DriverLockGuard lock;
    // A second registration of the same application stops here and takes no references, which
    // keeps one RemoveApplication enough to undo it.
    if (!applications_.InsertIfAbsentLocked(key, application).inserted) return;
    if (adapter) adapter->Applications().Insert(key, application);
  }
  // Called after the map has changed, so that interest collected for the new generation includes
  // this application.
  ApplicationInterestChanged();
  // References are taken on the application, the line and the adapter; RemoveApplication returns
  // the same three. The adapter set on the line must therefore not change while applications are
  // registered.
  application->AddRef();
  AddRef();
  if (adapter) {
    adapter->AddRef();
    adapter->Update();
  }
}

void Controller::RefreshInterest() {
  // A generation that moved on meanwhile may give the newer interest, never
  // an older.
  DriverLockGuard lock;
  // Read before the interest is collected. If it steps during the collection, the stored
  // generation is already stale and the next Interest call collects again.
  const uint32_t generation = ApplicationInterestGeneration();
  // Tested again under the lock, as another thread may have refreshed the value while this one
  // waited.
  if (interestGeneration_.load(std::memory_order_relaxed) != generation) {
    interest_.store(CollectLineInterest(this), std::memory_order_relaxed);
    // The release store pairs with the acquire load in Interest: a reader that sees this
    // generation also sees the interest stored before it.
    interestGeneration_.store(generation, std::memory_order_release);
  }
}

void Controller::RemoveApplication(ApplicationEvents* application) {
  Adapter* adapter = adapter_.get();
  const uint64_t key = reinterpret_cast<uintptr_t>(application);
  bool registered;
  {
    DriverLockGuard lock;
    registered = applications_.Remove(key) != nullptr;
    if (adapter) adapter->Applications().Remove(key);
  }
  if (!registered) return;
  ApplicationInterestChanged();
  if (adapter) {
    adapter->Update();
    adapter->Release();
  }
  application->Release();
  // Last, because this may be the final reference and destroy the line.
  Release();
}

// --- Signalling ------------------------------------------------------------------------------

LayerObject* Controller::GetDataLink(uint8_t tei) {
  const LineSignalling& signalling = GetLineSignalling();
  PhysicalLayer* dChannel = GetChannel(kKindDChannel);
  if (options_.LineType == 2 || !dChannel || !signalling.findLapdLink) return nullptr;
  return signalling.findLapdLink(dChannel, tei);
}

uint16_t Controller::GetBearerVariant() const {
  if (options_.AudioCode) return static_cast<uint16_t>(options_.AudioCode);
  return UsesMuLaw(options_.DChanProt) ? 2 : 1;
}

void Controller::SendDChannelFrame(Packet* packet) {
  if (!options_.NTMode || !packet) return;
  auto* dChannel = dynamic_cast<DChannel*>(GetChannel(kKindDChannel));
  // Keeps the packet alive during the send and lets it go again even if there is no D channel to
  // take it.
  RefPtr<Packet> hold(packet);
  if (dChannel) dChannel->SendTransparent(packet);
}

void Controller::DropDispatcher() { dispatcher_.Reset(); }

// --- Line status -------------------------------------------------------------------------------

void Controller::SetCurrentCall(LineStatusCall* call) {
  currentCall_ = call;
  status_[lstatus::kCallActive] = call ? 1 : 0;
  if (call) {
    status_[lstatus::kCallStatus] = call->LineStatusByte(0);
    status_[lstatus::kCallStatus + 1] = call->LineStatusByte(1);
  }
}

// Changes the record under the lock, then queues a report. The report reads the record when it
// runs, so several quick changes may be reported with the same, latest contents.
void Controller::UpdateLineStatus(uint16_t event, LineStatusCall* call) {
  {
    DriverLockGuard lock;
    uint8_t& state = status_[lstatus::kLineState];
    switch (event) {
      case kLineEventDown:
      case kLineEventUp:
        // Keeps the alarm bits and sets bit 2 from the event: down (1) gives 0, up (2) gives 4.
        state = static_cast<uint8_t>((state & 3) | ((event - 1) << 2));
        PutU32(status_ + lstatus::kCounterA, 0);
        PutU32(status_ + lstatus::kCounterB, 0);
        if (event == kLineEventUp) PutU32(status_ + lstatus::kEvents, 0);
        break;
      case kLineEventLossOfSignal:
      case kLineEventYellow:
      case kLineEventBlue:
      case kLineEventRed:
        // Keeps the up bit and stores the alarm as 0 to 3: red (6) on a line that is up gives 4 |
        // 3 = 7.
        state = static_cast<uint8_t>((state & 4) | (event - 3));
        break;
      case kLineEventSlip:
        PutU32(status_ + lstatus::kEvents, GetU32(status_ + lstatus::kEvents) + 1);
        break;
      case kLineEventCallBegins: {
        const uint64_t key = reinterpret_cast<uintptr_t>(call);
        // The reference is taken only for a new entry, so a repeated begin is still balanced by
        // one end.
        if (call && calls_.InsertIfAbsent(key, call).inserted) call->AddRef();
        if (call && !currentCall_) SetCurrentCall(call);
        break;
      }
      case kLineEventCallEnds: {
        auto* gone = call ? static_cast<LineStatusCall*>(calls_.Remove(reinterpret_cast<uintptr_t>(call))) : nullptr;
        if (call && call == currentCall_) {
          // The successor is the first call in map order, which follows the addresses and not the
          // age of the calls.
          SetCurrentCall(calls_.IsEmpty() ? nullptr : static_cast<LineStatusCall*>(calls_.First()->value));
        } else if (!calls_.IsEmpty()) {
          status_[lstatus::kCallActive] = 1;
        }
        // Released after currentCall_ has moved on, since this may destroy the call.
        if (gone) gone->Release();
        break;
      }
      default:
        break;
    }
  }
  // Only for applications that asked; one that asks later is sent the
  // status it asked for at once.
  if (!Interest(InterestInLineEvent(3))) return;
  auto* report = new (MORVANE_HERE) LineStatusReport(this);
  // If the allocation failed the report is skipped, but the record is up to date already.
  if (report) PostEvent(&Controller::ReportLineStatus, nullptr, report);
}

size_t Controller::GetChannelMap(uint8_t* buffer, size_t size) const {
  if (size == 0) return 0;
  DriverLockGuard lock;
  const size_t n = channelCount_;
  const size_t length = std::min(1 + n, size);
  std::memset(buffer, 0, length);
  // Gives the full number of channels even when a short buffer cuts off the entries after it.
  buffer[0] = static_cast<uint8_t>(n);
  for (uint16_t position = 0; position < ChannelPlan::kPositions; ++position) {
    PhysicalLayer* bound = plan_.BoundAt(position);
    if (!bound || !plan_.IsUsable(position)) continue;
    // A position may be bound to an object that is not a B channel of this line; such a binding is
    // not shown.
    if (std::none_of(channels_, channels_ + n, [bound](BChannel* c) { return c == bound; })) continue;
    // Unusable positions leave no gap: with 1 to 15 and 17 to 31 usable, position 17 has 15 usable
    // ones below it and lands in byte 16.
    const size_t index = 1 + plan_.UsableBelow(position);
    if (index <= n && index < length) buffer[index] = 1;
  }
  return length;
}

void Controller::ReportLineStatus(void*, DeferredEvent* event) {
  Controller* line = static_cast<LineStatusReport*>(event)->line.get();
  // Asked again, because interest may have ended or the driver may have begun to unload since the
  // event was posted.
  if (!Driver::Unloading() && line->Interest(InterestInLineEvent(3))) {
    // Indexed by the low three state bits: 0 is down without alarm, 1 down with an alarm value of
    // 1 to 3, and 2 up, whatever the alarm says.
    static constexpr uint8_t kStateMap[8] = {0, 1, 1, 1, 2, 2, 2, 2};
    uint8_t record[12 + 1 + kMaxBChannels] = {};
    {
      DriverLockGuard lock;
      PutU32(record, kStateMap[line->status_[lstatus::kLineState] & 7]);
      PutU32(record + 4, GetU32(line->status_ + lstatus::kEvents));
      PutU32(record + 8, line->CallsInProgress());
    }
    // Takes the lock by itself, so the map may be slightly newer than the twelve bytes before it.
    // The lock is not held while the applications are called.
    const size_t mapLength = line->GetChannelMap(record + 12, sizeof(record) - 12);
    const uint32_t length = uint32_t(12 + mapLength);
    OrderedMap& applications = line->applications_;
    for (auto* node = applications.First(); !OrderedMap::IsEnd(node);) {
      auto* application = static_cast<ApplicationEvents*>(node->value);
      // Stepped before the call, so an application that removes itself in LineEventInd does not
      // take away the node the loop stands on.
      node = OrderedMap::Next(node);
      application->LineEventInd(line, 3, record, length);
    }
  }
}

// --- Tones ---------------------------------------------------------------------------------------

void Controller::OnToneOutput(void* self, uint16_t frequency1, uint16_t frequency2) {
  // Leads the sequencer's output to the virtual operation, which a board with a tone generator
  // overrides; the base one discards it.
  static_cast<Controller*>(self)->SetToneFrequencies(frequency1, frequency2);
}

uint16_t Controller::QueueDtmfTones(uint16_t onMs, uint16_t offMs, const XString& digits) {
  return tones_.QueueDigits(onMs, offMs, digits);
}

void Controller::QueueToneString(uint16_t frequency, const XString& cadence) { tones_.PlayCadence(frequency, cadence); }

// --- Line test --------------------------------------------------------------------------------------

void Controller::StartTest(uint32_t wanted) {
  // With no test wanted, or in a conformance test, the result is reported at once and no link is
  // touched.
  if (!wanted || TestFlag()) {
    OnTestResult(1);
    return;
  }
  ISDNTester* tester = new (MORVANE_HERE) ISDNTester(this);
  if (!tester) return;
  // Stored before Start, which may report a result at once; OnTestResult then clears tester_, and
  // a later assignment would bring the finished test back.
  tester_ = tester;
  tester->Start();
}

void Controller::StopTest() {
  // The line forgets the test first, while the local reference keeps it alive through Stop. If its
  // link is still open, the tester's reference to itself carries it until the disconnect arrives.
  // A stopped test reports no result.
  RefPtr<ISDNTester> tester = std::move(tester_);
  if (tester) tester->Stop();
}

ISDNTester::ISDNTester(Controller* controller) : RefObject("ISDNTester"), MsgTarget(nullptr, 0, 0), controller_(controller) {
  Trace(TRACE_TEXT, "Constructing ISDNTester %p", this);
}

ISDNTester::~ISDNTester() { Trace(TRACE_TEXT, "Destructing ISDNTester %p", this); }

void ISDNTester::Start() {
  RefPtr<ISDNTester> self(this);  // the result may drop the line's reference
  const ObjectOrInfo result = controller_->CreateDataLink(0xFF);
  if (IsInfoResult(result)) {
    state_ = 2;
    controller_->OnTestResult(1);
    return;
  }
  link_ = ResultObject<LayerObject>(result);
  // The test lives until its link has gone down once more.
  AddRef();
  holdsSelf_ = true;
  // The tester must be the link's user before the connect request goes out, so that the
  // indications reach MessageProc.
  link_->SetUser(this);
  PostMessage(link_.get(), this, MSG_CONNECT_REQ, 0);
}

void ISDNTester::Stop() {
  // In state 1 the disconnect has been requested already, and without a link there is nothing to
  // end.
  if (state_ != 0 || !link_) return;
  state_ = 2;
  PostMessage(link_.get(), this, MSG_DISCONNECT_REQ, 0);
}

void ISDNTester::MessageProc(Message* message) {
  switch (message->code) {
    case MSG_CONNECT_IND:
      // A connect indication can still arrive after Stop has set state 2. The state then stays,
      // but the link is told to disconnect all the same.
      if (state_ == 0) state_ = 1;
      if (link_) PostMessage(link_.get(), this, MSG_DISCONNECT_REQ, 0);
      break;
    case MSG_DISCONNECT_IND:
      if (state_ == 0) {
        // The link went down before it ever came up, so it is asked again. This repeats without
        // limit until the link comes up or StopTest ends the test.
        if (link_) PostMessage(link_.get(), this, MSG_CONNECT_REQ, 0);
        break;
      }
      if (state_ == 1) {
        state_ = 2;
        // This drops the line's reference; the one taken in Start keeps the object valid until
        // Finish.
        controller_->OnTestResult(1);
      }
      Finish();
      break;
    default:
      break;
  }
}

void ISDNTester::Finish() {
  if (link_) {
    // Detached first, so a link that lives on no longer points to this tester.
    link_->SetUser(nullptr);
    link_.Reset();
  }
  // The flag is cleared before the release, so a further disconnect indication cannot release
  // twice. The object may be gone after this statement, so callers must not touch it again.
  if (std::exchange(holdsSelf_, false)) Release();
}

// --- Option accessors -----------------------------------------------------------------------------------

uint32_t GetOption(const Controller* controller, char option) { return controller ? controller->GetOption(option) : 0; }

XString GetOptionString(const Controller* controller, uint16_t key) {
  return controller ? controller->GetOptionString(key) : XString();
}

uint8_t LastDigitStub(XString number) {
  number = XString();
  return '0';
}

}  // namespace morvane
