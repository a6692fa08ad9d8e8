/*
 * Runs SIP accounts as lines of an adapter without hardware. The first adapter built starts the
 * socket layer and the SIP library, and the last one destroyed shuts them down. A line that goes
 * on picks a local address, fills its user agent from the line options and starts it; going off
 * aborts its calls and stops the agent once none is left. Media runs apart from this: clock ticks
 * add up to whole periods, and a deferred task pumps the active channels for them. Maps, counters
 * and the clock flag are changed under DriverLock, while library calls, pumping and aborting run
 * after it is released.
 */
#include "morvane/voip/sipadapter.h"

#include <cstring>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/inifile.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/sip/localaddr.h"
#include "morvane/sip/sip_codec.h"
#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_dns.h"
#include "morvane/sip/sip_init.h"
#include "morvane/sip/tdi_socket.h"
#include "morvane/voip/sipbchannel.h"
#include "morvane/voip/sipcallref.h"

namespace morvane {

namespace {

// The object's own address is its key, so a call or channel can be taken out of its map knowing
// nothing but its pointer.
uint64_t KeyOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The live SIP adapters, for the restarts after an address change.
constexpr size_t kMaxSipAdapters = 64;
// Plain pointers without a reference: the constructor fills the first empty slot and the
// destructor clears it again. RestartAll takes its own references while it works.
SipTdiAdapter* g_adapters[kMaxSipAdapters] = {};
uint32_t g_liveAdapters = 0;
uint32_t g_liveDevices = 0;
bool g_watching = false;

constexpr const char kInterfacesKey[] =
    "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// Splits the text at spaces and registers each piece that parses as an IP address, with port 53. A
// piece that does not parse is passed over and not counted, so the result can be smaller than the
// number of pieces.
uint32_t AddNameServers(const char* text) {
  uint32_t added = 0;
  const char* p = text;
  while (*p) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    // Reached with trailing spaces: skipping them ended at the terminator, so no piece is left.
    if (p == start) break;
    sip_Address address;
    sip_AddressInit(&address);
    if (sip_IpParse(&address, start, size_t(p - start))) {
      address.port = 53;
      sip_DnsAddServer(&address);
      ++added;
    }
  }
  return added;
}

}  // namespace

// Walks the subkeys of the interfaces key, one per network interface. An interface that cannot be
// opened or names no server is skipped, and the walk goes on with the next one.
uint32_t RegisterNameServers() {
  RegistryIniHandler interfaces =
      RegistryIniHandler::OpenPath(kInterfacesKey, nullptr, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
  if (!interfaces.IsOpen()) return 0;
  uint32_t added = 0;
  char name[256];
  for (uint32_t index = 0; interfaces.EnumSubkey(index, name, sizeof name); ++index) {
    RegistryIniHandler sub = RegistryIniHandler::OpenSubkey(interfaces, name, KEY_QUERY_VALUE);
    if (!sub.IsOpen()) continue;
    const char* value = sub.ReadString("DhcpNameServer");
    // The static setting counts only when the DHCP value is absent or empty; the two are never
    // merged.
    if (!value || !*value) value = sub.ReadString("NameServer");
    if (!value || !*value) continue;
    Trace(TRACE_TEXT, "Found DNS Server %s", value);
    added += AddNameServers(value);
  }
  return added;
}

// ---------------------------------------------------------------------------
// Devices

SipBaseDevice::SipBaseDevice(const AdapterContext& context) : VirtualDevice(context) {}

// The device goes on before its adapter. BoundAdapter may give null, and an adapter that is
// already on is not switched a second time.
void SipBaseDevice::BindAdapter() {
  VirtualDevice::BindAdapter();
  SetDeviceState(ADAPTER_ON);
  Adapter* adapter = BoundAdapter();
  if (adapter && adapter->State() != ADAPTER_ON) adapter->SetState(ADAPTER_ON);
}

// The first live device clears the address table, but not while a watch is running, since that
// watch is what keeps the table filled.
SipDevice::SipDevice(const AdapterContext& context) : SipBaseDevice(context) {
  DriverLockGuard lock;
  if (g_liveDevices++ == 0 && !g_watching) LocalAddresses().Reset();
}

SipDevice::~SipDevice() {
  // Which device is the last is decided under the lock; the watch itself is stopped after the lock
  // is released.
  bool last;
  {
    DriverLockGuard lock;
    last = --g_liveDevices == 0;
  }
  if (last && g_watching) {
    LocalAddressWatchStop();
    g_watching = false;
  }
}

void SipDevice::BindAdapter() {
  // The watch must run before the base class switches the adapter on, because a line going on
  // chooses its local address from the table the watch fills. After a failed start the flag stays
  // false, so the next bind tries again.
  if (!g_watching) {
    g_watching = LocalAddressWatchStart();
    if (!g_watching) Trace(TRACE_TEXT, "%s %d %D", "siptdi", __LINE__, 0xC0000001u);
  }
  SipBaseDevice::BindAdapter();
}

uint32_t SipDevice::LiveCount() {
  DriverLockGuard lock;
  return g_liveDevices;
}

// ---------------------------------------------------------------------------
// SipAdapter

SipAdapter::SipAdapter(const AdapterContext& context, const char* name, VirtualDevice* device)
    : RefObject(name), VirtualAdapter(context, name, device) {}

SipAdapter::~SipAdapter() {
  {
    // The pending pump task and the clock both hold a bare pointer to this adapter, so both are
    // detached before anything is torn down.
    DriverLockGuard lock;
    CancelDeferredCall(&pump_);
    if (clockRegistered_) UnregisterSoftClock(this);
    clockRegistered_ = false;
  }
  // Channels still listed belong to calls that outlive the adapter; the
  // map's references go with it.
  while (!channels_.IsEmpty()) {
    sipBChannel* channel;
    {
      // One channel is taken out per pass and released after the lock is dropped. Starting again
      // at First() each time means no node is kept across the unlocked stretch.
      DriverLockGuard lock;
      OrderedMap::Node* first = channels_.First();
      channel = static_cast<sipBChannel*>(first->value);
      channels_.Remove(first->key);
    }
    channel->Release();
  }
}

// The map's reference is taken only after the insert succeeded, so a refused channel is left with
// its count unchanged. Samples left from an earlier run of the clock are cleared, so the first
// channel starts on a fresh block.
bool SipAdapter::AddActiveChannel(sipBChannel* channel) {
  DriverLockGuard lock;
  if (!channels_.Insert(KeyOf(channel), channel)) return false;
  channel->AddRef();
  if (!clockRegistered_) {
    accumulator_ = 0;
    RegisterSoftClock(this);
    clockRegistered_ = true;
  }
  return true;
}

// Called from the line's destructor. Matching channels leave the map under the lock, and the
// references the map held are released afterwards. The clock stops if no channel of any line
// remains.
void SipAdapter::DropChannelsOf(const Controller* line) {
  constexpr size_t kMost = kMaxLineChannels * 2;
  sipBChannel* dropped[kMost];
  size_t count = 0;
  {
    DriverLockGuard lock;
    for (OrderedMap::Node* it = channels_.First(); !OrderedMap::IsEnd(it) && count < kMost;) {
      // The successor is fetched first because Remove may take the current node away.
      OrderedMap::Node* next = OrderedMap::Next(it);
      auto* channel = static_cast<sipBChannel*>(it->value);
      if (channel->GetController() == line) {
        channels_.Remove(it->key);
        dropped[count++] = channel;
      }
      it = next;
    }
    if (channels_.IsEmpty() && clockRegistered_) {
      UnregisterSoftClock(this);
      clockRegistered_ = false;
    }
  }
  for (size_t i = 0; i < count; ++i) dropped[i]->Release();
}

uint32_t SipAdapter::ActiveChannels() const {
  DriverLockGuard lock;
  return uint32_t(channels_.Count());
}

void SipAdapter::OnClockTick(uint32_t samples) {
  DriverLockGuard lock;
  accumulator_ += samples;
  if (accumulator_ < kBlock) return;
  // Whole blocks become periods and the rest is carried over: with 100 samples left and 400 new
  // ones, 500 gives 3 periods and a remainder of 20. Periods add up until the pump task collects
  // them, so a late task loses none.
  periods_ += accumulator_ / kBlock;
  accumulator_ %= kBlock;
  // The pump enters the SIP library, which must not run under DriverLock:
  // it runs as a task of its own after the clock's walk.
  PostDeferredCall(&pump_, PumpCall, this, 0);
}

void SipAdapter::PumpCall(void* self) { static_cast<SipAdapter*>(self)->RunPendingPeriods(); }

// Releases the map's reference of every closed channel. The clock is touched only when this pass
// dropped something and the map became empty.
void SipAdapter::DropClosedChannels() {
  bool dropped = false;
  for (OrderedMap::Node* it = channels_.First(); !OrderedMap::IsEnd(it);) {
    OrderedMap::Node* next = OrderedMap::Next(it);
    auto* channel = static_cast<sipBChannel*>(it->value);
    if (channel->Closed()) {
      channels_.Remove(it->key);
      // The channel's last reference may go here; its destructor takes
      // DriverLock again, which the holder may do.
      channel->Release();
      dropped = true;
    }
    it = next;
  }
  if (dropped && channels_.IsEmpty() && clockRegistered_) {
    UnregisterSoftClock(this);
    clockRegistered_ = false;
  }
}

void SipAdapter::RunPendingPeriods() {
  // The adapter itself is held by the registry while its clock runs; the
  // channels are held here, so a call that ends meanwhile cannot free one
  // under the pump.
  constexpr size_t kMost = Adapter::kMaxControllers * kMaxLineChannels;
  sipBChannel* held[kMost];
  size_t count = 0;
  uint32_t periods;
  {
    DriverLockGuard lock;
    // The count is taken and zeroed in one step under the lock; ticks that arrive during pumping
    // belong to the next run.
    periods = periods_;
    periods_ = 0;
    DropClosedChannels();
    for (OrderedMap::Node* it = channels_.First(); !OrderedMap::IsEnd(it) && count < kMost;
         it = OrderedMap::Next(it)) {
      auto* channel = static_cast<sipBChannel*>(it->value);
      channel->AddRef();
      held[count++] = channel;
    }
  }
  // Periods form the outer loop so that the channels advance together: two periods with channels A
  // and B run as A, B, A, B. Closed() is asked again before every pump, since a channel may close
  // between two periods.
  for (uint32_t period = 0; period < periods; ++period) {
    for (size_t i = 0; i < count; ++i) {
      bool closed;
      {
        DriverLockGuard lock;
        closed = held[i]->Closed();
      }
      if (!closed) held[i]->Pump();
    }
  }
  for (size_t i = 0; i < count; ++i) held[i]->Release();
  // Channels that closed during the pumping are dropped here at once instead of waiting for the
  // next tick.
  DriverLockGuard lock;
  DropClosedChannels();
}

// ---------------------------------------------------------------------------
// SipTdiAdapter

SipTdiAdapter::SipTdiAdapter(const AdapterContext& context)
    : RefObject("SipAdapter"), SipAdapter(context, "SipAdapter", new (MORVANE_HERE) SipDevice(context)) {
  bool first;
  {
    DriverLockGuard lock;
    first = g_liveAdapters++ == 0;
    for (SipTdiAdapter*& slot : g_adapters) {
      if (!slot) {
        slot = this;
        break;
      }
    }
  }
  if (first) {
    // sip_Init is not tried when the socket layer fails to start. The adapter is built in either
    // case, which is why the destructor asks sip_InitCount before calling sip_Exit.
    if (TdiStartup() && sip_Init()) {
      RegisterNameServers();
    } else {
      Trace(TRACE_TEXT, "%p: SipTdiAdapter: the SIP library did not start", this);
    }
    SetSipAdapterRestart(&SipTdiAdapter::RestartAll);
  }
  for (uint8_t index = 0; index < Adapter::kMaxControllers; ++index) {
    const ConfigRecord line = FindLineRecord(context, index);
    // Line records must be numbered without gaps from 0, as the first missing one ends the loop. A
    // line that merely fails to build is skipped and the next index is still tried.
    if (!line) break;
    uint32_t channels = kSipDefaultCountB;
    if (!FindConfigValue(line, sipkey::CountB, &channels)) channels = kSipDefaultCountB;
    if (channels > kMaxLineChannels) channels = kMaxLineChannels;
    RefPtr<SipController> controller(new (MORVANE_HERE) SipController(context, this, index, channels));
    if (!controller || !AddController(controller.get())) {
      Trace(TRACE_TEXT, "SipTdiAdapter: line %d not built", unsigned(index));
      // Cuts the line's pointer back to this adapter, so that the destructor of a refused line
      // does not call into it.
      if (controller) controller->ForgetAdapter();
      continue;
    }
  }
}

SipTdiAdapter::~SipTdiAdapter() {
  bool last;
  {
    DriverLockGuard lock;
    last = --g_liveAdapters == 0;
    for (SipTdiAdapter*& slot : g_adapters) {
      if (slot == this) slot = nullptr;
    }
  }
  // A line may be referenced elsewhere and outlive the adapter, and its back pointer is not
  // counted. Clearing it here keeps the line's later destructor from calling DropChannelsOf on a
  // destroyed adapter.
  for (size_t i = 0; i < ControllerCount(); ++i) {
    if (auto* line = dynamic_cast<SipBaseController*>(ControllerAt(i))) line->ForgetAdapter();
  }
  if (last) {
    // The restart hook goes first so that an address change cannot start a restart while the
    // library shuts down; the socket layer goes last because the library's sockets use it.
    SetSipAdapterRestart(nullptr);
    if (sip_InitCount() > 0) sip_Exit();
    // What the library's sockets still queued runs, then the socket
    // layer's pools go.
    TdiTeardown();
  }
}

uint32_t SipTdiAdapter::LiveCount() {
  DriverLockGuard lock;
  return g_liveAdapters;
}

void SipTdiAdapter::RestartAll() {
  // The references are collected under the lock and used after it, because SetState ends up in the
  // SIP library. Adapters that are not on are left as they are.
  RefPtr<SipTdiAdapter> adapters[kMaxSipAdapters];
  {
    DriverLockGuard lock;
    for (size_t i = 0; i < kMaxSipAdapters; ++i) adapters[i] = g_adapters[i];
  }
  for (RefPtr<SipTdiAdapter>& adapter : adapters) {
    if (!adapter || adapter->State() != ADAPTER_ON) continue;
    adapter->SetState(ADAPTER_OFF);
    adapter->SetState(ADAPTER_ON);
  }
}

Adapter* SipTdiAdapterFactory(const AdapterContext& context) {
  return new (MORVANE_HERE) SipTdiAdapter(context);
}

// ---------------------------------------------------------------------------
// SipBaseController

SipBaseController::SipBaseController(const AdapterContext& context, SipAdapter* adapter, uint8_t lineIndex,
                                     uint32_t channels)
    : RefObject("SipController"), Controller(context, "SipController", lineIndex, channels), sipAdapter_(adapter) {
  manufacturer = kManufacturer;
  DriverLockGuard lock;
  SetUsableChannels(LowChannels(channels));
}

SipBaseController::~SipBaseController() {
  // The channels leave the adapter's map before the user agent is stopped. The adapter pointer is
  // null when the adapter went first or refused this line.
  if (sipAdapter_) sipAdapter_->DropChannelsOf(this);
  if (userAgentLive_) StopUserAgent();
}

TargetOrInfo SipBaseController::GetDispatcher(const LinkAddress&) { return {}; }

TargetOrInfo SipBaseController::CreateCall(const LinkAddress&) {
  // State 2 is on; in any other state the caller gets an info value instead of a call. An empty
  // result means that the call could not be allocated.
  if (ControllerState() != 2) return TargetOrInfo::Info(0x2003);
  auto* call = new (MORVANE_HERE) sipCallRef(this);
  if (!call) return {};
  return TargetOrInfo(call);
}

BChannel* SipBaseController::AllocateBChannel(uint16_t) {
  Trace(TRACE_TEXT, "%p: SipBaseController::AllocateBChannel", this);
  return nullptr;
}

void SipBaseController::FreeBChannel(BChannel*) { Trace(TRACE_TEXT, "%p: SipBaseController::FreeBChannel", this); }

void SipBaseController::GetProfile(uint8_t* profile) {
  Controller::GetProfile(profile);
  // Clears bits of the base class's profile and never adds one: 0x1F at offset 12 becomes 0x02
  // under the mask 0x42. The copies through memcpy avoid assuming that the byte buffer is aligned.
  auto mask = [&](size_t offset, uint32_t keep) {
    uint32_t value;
    std::memcpy(&value, profile + offset, 4);
    value &= keep;
    std::memcpy(profile + offset, &value, 4);
  };
  mask(8, 0x2);
  mask(12, 0x42);
  mask(16, 0x1);
}

uint32_t SipBaseController::GetSupplServices() { return Controller::GetSupplServices() & 0x25; }

// The record must have room for three 32-bit values; the number of channels in use is both stored
// and returned.
uint32_t SipBaseController::GetChannelCounts(uint32_t* record) {
  DriverLockGuard lock;
  record[0] = LineNumber();
  record[1] = uint32_t(channels_.Count());
  record[2] = Options().capi.Channels;
  return record[1];
}

void SipBaseController::RemoveCallRef(sipCallRef* call) {
  DriverLockGuard lock;
  calls_.Remove(KeyOf(call));
}

XString SipBaseController::LineText(uint16_t key) const {
  XString value;
  if (!FindConfigString(Options().lineRecord, key, &value)) return XString();
  return value;
}

// Reading stops at the first character that is no digit, so "5060 x" gives 5060 and text that
// starts with a letter gives 0, not the fallback. A number above 65535 wraps: 70000 becomes 4464.
uint16_t SipBaseController::LineOption(uint16_t key, uint16_t fallback) const {
  const XString text = LineText(key);
  if (text.IsEmpty()) return fallback;
  uint32_t value = 0;
  for (size_t i = 0; i < text.Length(); ++i) {
    const uint8_t c = text.CharAt(i);
    // Digits only: the option is outside text a user typed.
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return uint16_t(value);
}

// The copy lives in the user agent's pool, so StartUserAgent calls this only after
// sip_UserAgentInit.
sip_String SipBaseController::PoolString(uint16_t key) {
  const XString text = LineText(key);
  return sip_PoolStrdup(&userAgent_.pool, reinterpret_cast<const char*>(text.Data()), text.Length());
}

// No reference is taken, so a call must leave through RemoveCallRef before it is destroyed.
bool SipBaseController::AddCall(sipCallRef* call) {
  DriverLockGuard lock;
  return calls_.Insert(KeyOf(call), call);
}

bool SipBaseController::AddSipChannel(sipBChannel* channel) {
  DriverLockGuard lock;
  return channels_.Insert(KeyOf(channel), channel);
}

void SipBaseController::RemoveSipChannel(sipBChannel* channel) {
  DriverLockGuard lock;
  channels_.Remove(KeyOf(channel));
}

size_t SipBaseController::CallCount() const {
  DriverLockGuard lock;
  return size_t(calls_.Count());
}

size_t SipBaseController::ChannelCount() const {
  DriverLockGuard lock;
  return size_t(channels_.Count());
}

sip_NameAddr* SipBaseController::BuildAddress(sip_Pool* pool, const XString& user, bool local) {
  sip_NameAddr* n = sip_NameAddrCreate(pool, sip_HeaderRow(kRowFrom));
  if (!n) return nullptr;
  auto dup = [&](const XString& text) {
    return sip_PoolStrdup(pool, reinterpret_cast<const char*>(text.Data()), text.Length());
  };
  sip_Uri* uri = &n->address;
  uri->scheme = sip_StringSet("sip", 3);
  uri->transport = dup(LineText(sipkey::DfltTransport));
  // The host is the default domain, or the chosen local address when none is configured. For a
  // local address a configured local domain overrides both.
  XString host = LineText(sipkey::DefaultDomain);
  if (host.IsEmpty()) host = XString::FromBytes(localAddress_, std::strlen(localAddress_));
  if (local) {
    uri->port = LineOption(sipkey::LocalPort, uint16_t(kSipDefaultPort));
    n->displayName = dup(LineText(sipkey::DisplayName));
    uri->user = dup(user.IsEmpty() ? LineText(sipkey::RegistrarUser) : user);
    const XString domain = LineText(sipkey::LocalDomain);
    if (!domain.IsEmpty()) host = domain;
  } else {
    // Without a configured port this stays 0, whereas the user agent's own registrar port falls
    // back to kSipDefaultPort.
    uri->port = LineOption(sipkey::RegistrarPort, 0);
    uri->user = dup(user);
  }
  uri->host = dup(host);
  sip_Address parsed;
  uri->hostIsNumeric = sip_IpParse(&parsed, uri->host) ? 1 : 0;
  // A pool that could not hold the host shows up as a copy shorter than its source, and the
  // address is then refused.
  return uri->host.length == host.Length() ? n : nullptr;
}

void SipBaseController::FillCodecs() {
  sip_UserAgent* ua = &userAgent_;
  size_t n = 0;
  ua->codecMask = 0;
  const XString codecs = LineText(sipkey::Codecs);
  // Room is left for the telephone events and the end mark.
  for (size_t i = 0; i < codecs.Length() && n < kSipCodecListSize - 2; ++i) {
    const uint8_t byte = codecs.CharAt(i);
    // Each option byte carries an enable flag in bit 7 and a codec index below it: 0x88 selects
    // index 8 and sets mask bit 8, while 0x08 is skipped as disabled. The list keeps the order of
    // the option.
    if (!(byte & 0x80)) continue;
    const CodecRow* row = CodecRowByIndex(byte & 0x7F);
    if (!row) continue;
    ua->codecList[n++] = uint8_t(row->payloadType);
    ua->codecMask |= 1u << (byte & 0x1F);
  }
  ua->codecList[n++] = uint8_t(kCodecTelephoneEvent);
  ua->codecList[n] = kSipCodecListEnd;
}

bool SipBaseController::StartUserAgent() {
  const XString localAddr = LineText(sipkey::LocalAddr);
  const LocalAddressEntry* chosen =
      LocalAddresses().Choose(reinterpret_cast<const char*>(localAddr.Data()), localAddr.Length());
  if (!localAddr.IsEmpty()) {
    char name[64] = {};
    std::memcpy(name, localAddr.Data(), localAddr.Length() < sizeof name ? localAddr.Length() : sizeof name - 1);
    Trace(TRACE_TEXT, "SYM_GUID[%s] = %p", name, chosen ? chosen->interface : nullptr);
  }
  // Leaving here, before the old agent is touched, makes the caller keep the line in its present
  // state.
  if (!chosen) return false;
  sip_Address address;
  sip_AddressInit(&address);
  address.length = 4;
  std::memcpy(address.address, chosen->data, 4);
  // The formatter writes a dot after the last byte that it does not count.
  const int length = sip_IpFormat(&address, localAddress_);
  // Ends the text at the returned length, which cuts off the extra dot. A length outside the
  // buffer yields an empty string.
  localAddress_[length > 0 && length < int(sizeof localAddress_) ? length : 0] = 0;

  // An agent can still be live here, for instance when calls kept it running as the line went off;
  // it must be destroyed before the same memory is initialised again.
  if (userAgentLive_) StopUserAgent();
  sip_UserAgent* ua = &userAgent_;
  sip_UserAgentInit(ua);
  sip_NameAddrInit(&ua->ownAddress, sip_HeaderRow(kRowContact));
  Trace(TRACE_TEXT, "Found local addr %s", localAddress_);
  ua->userName = PoolString(sipkey::RegistrarUser);
  sip_UserAgentSetOwnAddress(ua, sip_StringSet(localAddress_, std::strlen(localAddress_)),
                             LineOption(sipkey::LocalPort, uint16_t(kSipDefaultPort)),
                             PoolString(sipkey::DfltTransport));
  // The passwords enter the Digest hash only; no trace names them.
  ua->password = PoolString(sipkey::RegistrarPswd);
  ua->domain = PoolString(sipkey::RegistrarAddress);
  ua->registrarPort = LineOption(sipkey::RegistrarPort, uint16_t(kSipDefaultPort));
  ua->registrationExpiry = LineOption(sipkey::RegistrationExpiry, uint16_t(kSipDefaultExpiry));
  ua->localDomain = PoolString(sipkey::OwnRegistrar);
  ua->proxyUserName = PoolString(sipkey::ProxyUser);
  ua->proxyPassword = PoolString(sipkey::ProxyPswd);
  ua->outboundProxyHost = PoolString(sipkey::ProxyAddress);
  ua->outboundProxyPort = LineOption(sipkey::ProxyPort, uint16_t(kSipDefaultPort));
  ua->stunServer = PoolString(sipkey::StunAddress);
  ua->stunPort = LineOption(sipkey::StunPort, uint16_t(kSipStunPort));
  // Rounded down to an even port, so 10241 becomes 10240: by RTP convention media uses the even
  // port and RTCP the odd one above it.
  ua->rtpPortLow = LineOption(sipkey::RtpLow, 10240) & ~1u;
  ua->owner = this;
  ua->rtpPortNext = ua->rtpPortLow;
  ua->rtpPortHigh = LineOption(sipkey::RtpHigh, 11263);
  FillCodecs();
  ua->dispatch = sip_SessionDispatchUserAgent;
  ua->incomingCall = sipCallRef::OnIncomingCall;
  // Set before the start is tried, so that an agent that did not start is still stopped and
  // destroyed later. A failed start is only traced, and the line goes on regardless.
  userAgentLive_ = true;
  if (!sip_UserAgentStart(ua)) Trace(TRACE_TEXT, "%p: the user agent of %s did not start", this, localAddress_);
  return true;
}

void SipBaseController::StopUserAgent() {
  if (!userAgentLive_) return;
  // Cleared before the library is entered, so a nested call on the way down returns at once
  // instead of destroying the agent twice.
  userAgentLive_ = false;
  sip_UserAgentStop(&userAgent_);
  sip_UserAgentDestroy(&userAgent_);
}

void SipBaseController::AbortCalls(CauseRecord cause) {
  // Held while they are cleared: a call that goes away meanwhile leaves the
  // map but not this list.
  constexpr size_t kMost = kMaxLineChannels * 2;
  sipCallRef* held[kMost];
  size_t count = 0;
  {
    DriverLockGuard lock;
    for (OrderedMap::Node* it = calls_.First(); !OrderedMap::IsEnd(it) && count < kMost; it = OrderedMap::Next(it)) {
      auto* call = static_cast<sipCallRef*>(it->value);
      call->AddRef();
      held[count++] = call;
    }
  }
  // AbortReq runs without DriverLock and may take the call out of the map; the reference held here
  // keeps the object valid until its turn is over.
  for (size_t i = 0; i < count; ++i) {
    held[i]->AbortReq(cause);
    held[i]->Release();
  }
}

// ---------------------------------------------------------------------------
// SipController

void SipController::SetControllerState(uint16_t state) {
  // Aborting calls can drop the last outside reference to this line; this one keeps it alive to
  // the end of the method.
  RefPtr<SipController> hold(this);
  const uint16_t old = ControllerState();
  Trace(TRACE_TEXT, "%p: SipController::SetControllerState(%d,%d)", this, unsigned(old), unsigned(state));
  // Packs both states into one number, with 0 off, 1 standby and 2 on: on to off is 2 * 3 + 0 = 6.
  // The result is unambiguous only for new states 0 to 2. On to on gives 8 and does not restart
  // the agent.
  switch (old * 3u + state) {
    case 2:  // off to on
    case 5:  // standby to on
      if (!StartUserAgent()) return;
      break;
    case 6:  // on to off
    case 7:  // on to standby
      AbortCalls({kCodingReason, 0x3490});
      // Needed because the state is still on while the calls are aborted, so RemoveCallRef does
      // not stop the agent then. If calls remain, the agent stays up for them.
      if (CallCount() == 0) StopUserAgent();
      break;
    default:
      break;
  }
  Controller::SetControllerState(state);
}

// When the line is already off, the last call to leave stops the agent that was kept for it.
// Emptiness is determined under the lock and the agent stopped outside it; wasEmpty serves the
// trace alone.
void SipController::RemoveCallRef(sipCallRef* call) {
  bool wasEmpty;
  bool nowEmpty;
  {
    DriverLockGuard lock;
    wasEmpty = Calls().IsEmpty();
    Calls().Remove(reinterpret_cast<uintptr_t>(call));
    nowEmpty = Calls().IsEmpty();
  }
  Trace(TRACE_TEXT, "%p: SipController::RemoveCallRef(%p,%d,%d)", this, call, unsigned(wasEmpty),
        unsigned(ControllerState()));
  if (nowEmpty && ControllerState() == 0) StopUserAgent();
}

}  // namespace morvane
