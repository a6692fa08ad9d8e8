// Controller: one line of an adapter and, when the line has a CAPI service,
// one CAPI controller.
//
// A Controller is itself a PhysicalLayer (line and channels share one
// message interface) and adds what belongs to the line as a whole: its
// options, read once when it is built; its B-channel objects and channel
// positions; the activation of its hardware; the creation of its D-channel
// data links and layer-3 dispatcher; the applications that use it; the line
// status record; a tone sequencer for boards with a tone generator; and the
// line test. Board controllers, the loopback and dummy lines and the SIP line
// derive from it and fill the virtual operations the base leaves empty.
//
// Every Controller adds driver heap and trace ring for its B channels and
// gives up its claim on that memory when it goes, so that the next line of
// the same size reuses it.
//
// Layers 2 and 3 are built above this one: the line reaches them only
// through LineSignalling(), whose creators they install. Until they do, a
// line has no data link, dispatcher or call.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/bchanalloc.h"
#include "morvane/adapter/configblock.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/adapter/tonesequencer.h"
#include "morvane/bchannel/tones.h"
#include "morvane/capi/callparams.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class Adapter;
class ApplicationEvents;
class BChannel;
class Controller;
class ISDNTester;
class PlciAddress;

// A dispatcher or call a line found or made, or the CAPI Info that says why
// there is none (for example 0x3307, no data link of that id; 0x3308, the
// exclusive TEI link exists already). Neither: the line has no such
// signalling. The Info is the caller's answer to the application, so it must
// travel with the result rather than be folded into a null object.
// The PLCI numbers of a line (1-255, shifted by 8), which PlciAddress hands
// out and takes back under DriverLock, and by number the address of a call
// that holds one. They live as long as the line: a call's numbers need no
// allocator nor map entries made and dropped for them.
struct PlciNumberSet {
  PlciNumberSet() { ids.Init(8); }

  IdBitmap ids;
  PlciAddress* byId[256] = {};
};

struct TargetOrInfo {
  MsgTarget* target = nullptr;
  uint16_t info = 0;

  TargetOrInfo() = default;
  TargetOrInfo(MsgTarget* object) : target(object) {}
  static TargetOrInfo Info(uint16_t value) {
    TargetOrInfo result;
    result.info = value;
    return result;
  }
  // An ObjectOrInfo whose object is a T (the pointer is converted to its
  // MsgTarget base as a T, never reinterpreted).
  template <typename T>
  static TargetOrInfo From(ObjectOrInfo result) {
    return IsInfoResult(result) ? Info(uint16_t(result)) : TargetOrInfo(ResultObject<T>(result));
  }
};

// The creators of the signalling objects of a line, installed by layers 2
// and 3. Dispatchers and calls are Layer3Objects and travel as their
// MsgTarget base; data links are LayerObjects. A creator that is not
// installed yields nothing.
struct LineSignalling {
  TargetOrInfo (*findOrCreateDispatch1TR6)(Controller* line, const LinkAddress& link) = nullptr;
  TargetOrInfo (*findOrCreateDispatchDSS1)(Controller* line, const LinkAddress& link) = nullptr;
  TargetOrInfo (*createCall1TR6)(Controller* line, const LinkAddress& link, uint32_t ntMode) = nullptr;
  TargetOrInfo (*createCallDSS1)(Controller* line, const LinkAddress& link, uint32_t ntMode) = nullptr;
  // The LAPD data link on a D channel: the link or a CAPI Info.
  ObjectOrInfo (*createLapdLink)(PhysicalLayer* dChannel, uint16_t window, uint16_t n201, uint16_t k,
                                 uint8_t teiOctet, uint16_t reserved, uint32_t ntMode, uint16_t linkMode) = nullptr;
  LayerObject* (*findLapdLink)(PhysicalLayer* dChannel, uint8_t tei) = nullptr;
};
LineSignalling& GetLineSignalling();

// A call or data link whose progress the line status shows: it gives the
// two status bytes of the line status record while it is current.
namespace adapter_detail {
extern std::atomic<uint32_t> g_interestGeneration;
}  // namespace adapter_detail

// Steps with every ApplicationInterestChanged (adapter.h); never 0.
inline uint32_t ApplicationInterestGeneration() {
  return adapter_detail::g_interestGeneration.load(std::memory_order_acquire);
}

class LineStatusCall : public virtual RefObject {
 public:
  virtual uint8_t LineStatusByte(unsigned index) const = 0;  // 0 or 1

 protected:
  ~LineStatusCall() override = default;
};

// The receive side of a line's channel-associated signalling (boards with a
// framer that has one).
using CasReceiveCallback = void (*)(void* context, const uint8_t* bytes, uint32_t length);

// Line status events (UpdateLineStatus).
enum LineStatusEvent : uint16_t {
  kLineEventReport = 0,       // nothing changes; the status is sent
  kLineEventDown = 1,
  kLineEventUp = 2,
  kLineEventLossOfSignal = 3,  // 3-6: the layer-1 alarm
  kLineEventYellow = 4,
  kLineEventBlue = 5,
  kLineEventRed = 6,
  kLineEventSlip = 7,
  kLineEventCallBegins = 8,
  kLineEventCallEnds = 9,
  kLineEventChannelUse = 10,
};

class Controller : public PhysicalLayer {
 public:
  static constexpr uint32_t kVersion = 0x00030007;
  static constexpr size_t kMaxBChannels = 30;
  // Driver heap and trace ring per B channel, and the largest piece of each.
  static constexpr uint32_t kHeapPerChannel = 32 * 1024;
  static constexpr uint32_t kHeapPieceMax = 0xF0000;
  static constexpr uint32_t kTracePerChannel = 8 * 1024;
  static constexpr uint32_t kTracePieceMax = 0x3C000;
  static constexpr size_t kStatusRecordSize = 20;
  static constexpr uint16_t kKindDChannel = 2;

  // A configured line: the lineIndex-th line of the adapter whose record the
  // context views, with `channels` B channels.
  Controller(const AdapterContext& context, const char* name, uint8_t lineIndex, uint32_t channels);
  // The Controller part of a board class that shares it between several
  // bases and has the most derived class build it: named "Invalid", options
  // cleared, not registered, no memory added.
  Controller();
  ~Controller() override;

  // ---- virtual operations, in slot order after PhysicalLayer's ---------------
  virtual void DoActivateHardware();
  virtual void DoDeactivateHardware();
  // A line's interrupt service: nonzero when the line had work.
  virtual uint32_t ServiceInterrupt();
  virtual void ActivateTimeout();
  virtual void OnTestResult(uint16_t result);
  // The line's layer-3 dispatcher for a link address, or the Info of the
  // failure; neither when the line has no D-channel signalling.
  virtual TargetOrInfo GetDispatcher(const LinkAddress& link);
  // 8 bytes: the adapter's serial number as its last 7 decimal digits and a
  // zero; untouched when the adapter has none.
  virtual void GetSerialNumber(uint8_t* buffer);
  // A new call of the line's protocol, or the Info of the failure.
  virtual TargetOrInfo CreateCall(const LinkAddress& link);
  // A free B-channel object, bound to `position` (kNoChannel: any), or null.
  virtual BChannel* AllocateBChannel(uint16_t position);
  virtual void FreeBChannel(BChannel* channel);
  virtual BChannel* AllocateExtraChannel();
  virtual void FreeExtraChannel(BChannel* channel);
  virtual void SetSignallingChannel(void* context, CasReceiveCallback callback);
  virtual void SetSignallingParams(const uint8_t* casBytes);  // 16 bytes
  virtual uint32_t ManufacturerCommand(ApplicationEvents* application, uint16_t command, const XString& data);
  virtual void SetControllerState(uint16_t state);
  virtual void GetProfile(uint8_t* profile);  // 64 bytes
  virtual uint32_t GetSupplServices();
  virtual Adapter* GetAdapter();
  virtual void SetAdapter(Adapter* adapter);
  // The D-channel data link for a TEI octet (0xFF: TEIValue decides): the
  // link, or a CAPI Info (0 when the line has no D-channel protocol).
  virtual ObjectOrInfo CreateDataLink(uint8_t teiOctet);
  // The channel of a kind; kind 2 is the D channel. The base has none.
  virtual PhysicalLayer* GetChannel(uint16_t kind);
  // The manufacturer requests answer a CAPI Info in the high 16 bits.
  virtual uint32_t SetOutputLevel(uint16_t level);
  virtual uint32_t SetInputLevel(uint16_t level);
  virtual uint32_t SetAudioSwitch(uint16_t value);
  virtual uint32_t SendDtmf(uint16_t onMs, uint16_t offMs, const XString& digits);
  virtual uint32_t SendToneString(uint16_t frequency, uint16_t flags, const XString& cadence);
  virtual void SetToneFrequencies(uint16_t frequency1, uint16_t frequency2);
  virtual void GetLineStatus(uint8_t* record);
  virtual void ManufacturerData(Packet* packet);
  // {u32 line number, u32 B channels in use, u32 free B channels}; returns
  // the number in use.
  virtual uint32_t GetChannelCounts(uint32_t* record);

  // ---- channels ------------------------------------------------------------
  // Appends a B-channel object (counted) to the array and the free queue;
  // false when the line has its 30 already.
  bool AddChannel(BChannel* channel);
  size_t BChannelCount() const { return channelCount_; }
  BChannel* BChannelAt(size_t index) const { return index < channelCount_ ? channels_[index] : nullptr; }
  uint32_t FreeBChannels() const { return freeCount_; }

  // ---- channel positions (under DriverLock) -----------------------------------
  // `unusable`: the time slots that carry no B channel. The rest is usable,
  // reduced by ScaledPRI.
  void SetChannelMask(uint32_t unusable);
  // Lines that number their channels themselves (SIP): exactly these.
  void SetUsableChannels(const ChannelSet& usable);
  uint16_t AllocateChannel(uint16_t position, bool exclusive);
  // False when the position is not usable or belongs to another object.
  bool BindChannel(uint16_t position, PhysicalLayer* object);
  bool UnbindChannel(uint16_t position, PhysicalLayer* object);
  uint16_t ChannelToNumber(uint16_t position) const;
  uint16_t NumberToChannel(uint16_t number, bool mapped) const;
  // The n-th usable position (from 1), kNoChannel when busy or absent.
  uint16_t NthChannel(uint32_t n) const;
  const ChannelPlan& Plan() const { return plan_; }
  uint32_t UsableMask32() const { return plan_.UsableMask32(); }
  uint32_t BusyMask32() const { return plan_.BusyMask32(); }

  // ---- call numbers ------------------------------------------------------------
  XString GetMsn(uint16_t index) const;
  uint16_t MapInbound(const NumberRecord& numbers);
  bool CAPIAnnahme(uint16_t result, ApplicationEvents* application, const NumberRecord& numbers);
  // Edits the numbers and the channel identification of an outgoing call;
  // returns the position it asks for, kNoChannel for any or none.
  uint16_t PrepareNumbers(CallParams* params, NumberRecord* numbers, uint16_t bChannelOperation);

  // ---- users of the line ----------------------------------------------------------
  void UseLine();
  void ReleaseLine();
  void AddApplication(ApplicationEvents* application);
  void RemoveApplication(ApplicationEvents* application);
  OrderedMap& Applications() { return applications_; }
  PlciNumberSet& PlciNumbers() { return plciNumbers_; }
  // The bits of `wanted` (line event kinds, kInterestDChannelFrames) that
  // some application asked of this line. A current generation vouches for
  // the interest stored before it: inline, as every frame and report of the
  // line asks; a stale one is collected again.
  uint32_t Interest(uint32_t wanted) {
    if (interestGeneration_.load(std::memory_order_acquire) != ApplicationInterestGeneration())
      RefreshInterest();
    return interest_.load(std::memory_order_relaxed) & wanted;
  }

  // ---- signalling ------------------------------------------------------------------
  LayerObject* GetDataLink(uint8_t tei);
  uint16_t GetBearerVariant() const;
  // Network side only: a frame for the terminals, sent as UI on the D channel.
  void SendDChannelFrame(Packet* packet);
  MsgTarget* Dispatcher() const { return dispatcher_.get(); }
  void DropDispatcher();

  // ---- line status -------------------------------------------------------------------
  void UpdateLineStatus(uint16_t event, LineStatusCall* call = nullptr);
  // Byte 0: the number of B channels n; bytes 1..n: 1 at (1 + usable
  // positions below its slot) for every bound B channel. Returns 1 + n, at
  // most `size`.
  size_t GetChannelMap(uint8_t* buffer, size_t size) const;
  const uint8_t* StatusRecord() const { return status_; }
  uint32_t CallsInProgress() const { return uint32_t(calls_.Count()); }

  // ---- tones ---------------------------------------------------------------------------
  uint16_t QueueDtmfTones(uint16_t onMs, uint16_t offMs, const XString& digits);
  void QueueToneString(uint16_t frequency, const XString& cadence);
  const ToneSequencer& Tones() const { return tones_; }

  // ---- line test --------------------------------------------------------------------
  void StartTest(uint32_t wanted);
  void StopTest();
  ISDNTester* Tester() const { return tester_.get(); }

  // ---- options and identity ------------------------------------------------------------
  const LineOptions& Options() const { return options_; }
  uint32_t GetOption(char option) const { return options_.Get(option, state_ == 2); }
  XString GetOptionString(uint16_t key) const { return options_.GetString(key); }
  uint32_t LineNumber() const { return lineNumber_; }
  uint32_t CapiNumber() const { return capiNumber_; }
  uint8_t LineIndex() const { return lineIndex_; }
  uint16_t ControllerState() const { return state_; }
  uint32_t Version() const { return kVersion; }
  uint8_t LineFlags() const { return lineFlags_; }
  uint16_t CallRefWord() const { return callRefWord_; }
  int32_t UseCount() const { return useCount_; }
  const CompandingLaw* Law() const { return law_; }
  bool NetworkSide() const { return options_.NTMode != 0; }
  bool BasicRate() const { return channelsConfigured_ < 3; }
  // Set by the board; reported for IOCTL_CAPI_GET_MANUFACTURER.
  const char* manufacturer = nullptr;

 protected:
  CallbackTimer& ActivationTimer() { return activationTimer_; }

 private:
  friend class ISDNTester;
  void Configure(const AdapterContext& context, uint8_t lineIndex, uint32_t channels);
  static void OnActivationTimer(void* self);
  static void OnToneOutput(void* self, uint16_t frequency1, uint16_t frequency2);
  static void ReportLineStatus(void* self, DeferredEvent* event);

  void AddLineMemory(uint32_t channels);
  void ReadOptions(const AdapterContext& context, uint32_t channels);
  void SetDerivedValues(const AdapterContext& context, uint32_t channels);
  void RegisterCapi();
  bool HardwareFollowsState() const { return options_.HighZ != 2 || useCount_ != 0; }
  void SwitchOff();
  void SetChannelsActive(uint16_t flag);
  OutgoingLine Outgoing() const;
  int IndexOf(BChannel* channel) const;  // -1 for a channel of another line
  // The free channels are handed out oldest first. They queue as their
  // places in channels_, so a channel taken or given back needs no search
  // for its bit in freeBits_; `index` is the place of a channel that is not
  // free.
  BChannel* TakeFree();
  void PutFree(int index);
  void SetCurrentCall(LineStatusCall* call);
  void RefreshInterest();

  // Identity.
  uint32_t lineNumber_ = 0;  // from 1 over all adapters; 0 while not registered
  uint32_t capiNumber_ = 0;  // 0: the line offers no CAPI controller
  uint8_t lineIndex_ = 0;
  uint16_t state_ = 0;
  uint32_t channelsConfigured_ = 0;
  bool memoryAdded_ = false;

  // Channels.
  ChannelPlan plan_;
  BChannel* channels_[kMaxBChannels] = {};  // counted
  size_t channelCount_ = 0;
  // The free queue: a ring of places in channels_. No place enters twice
  // (freeBits_ guards it), so the ring never overflows.
  uint8_t freeRing_[kMaxBChannels] = {};
  uint8_t freeFirst_ = 0;  // the ring index of the oldest free place
  uint8_t freeCount_ = 0;
  uint32_t freeBits_ = 0;  // bit i: channels_[i] is in the free queue
  OrderedMap heldChannels_;  // B channels taken by applications without flag 0x02
  PlciNumberSet plciNumbers_;

  RefPtr<Adapter> adapter_;
  RefPtr<MsgTarget> dispatcher_;
  const CompandingLaw* law_ = &ALawRecord;

  LineOptions options_;
  uint8_t lineFlags_ = 0x80;
  uint16_t callRefWord_ = 0x81;
  int32_t useCount_ = 1;

  CallbackTimer activationTimer_;
  OrderedMap applications_;  // ApplicationEvents, counted
  // What the applications asked of the line, as of interestGeneration_.
  // Written under DriverLock, the generation last; read without it while
  // the generation is current (every D-channel frame asks).
  std::atomic<uint32_t> interest_{0};
  std::atomic<uint32_t> interestGeneration_{0};
  OrderedMap calls_;         // LineStatusCall, counted
  LineStatusCall* currentCall_ = nullptr;

  // The line's record in the status area, or the local copy when the area
  // had no room.
  uint8_t* status_ = nullptr;
  uint8_t localStatus_[kStatusRecordSize] = {};

  RefPtr<ISDNTester> tester_;
  ToneSequencer tones_;
};

// The line test: brings the line's data link up and down once. States 0
// waiting for the link, 1 the link was up, 2 done.
class ISDNTester : public MsgTarget {
 public:
  explicit ISDNTester(Controller* controller);
  ~ISDNTester() override;

  // Asks the line for its data link (TEI by TEIValue) and the link to come
  // up; a line without one reports its result at once.
  void Start();
  // Ends a test that still waits for the link.
  void Stop();
  void MessageProc(Message* message) override;

  uint16_t State() const { return state_; }
  LayerObject* Link() const { return link_.get(); }

 private:
  void Finish();

  RefPtr<Controller> controller_;
  RefPtr<LayerObject> link_;
  uint16_t state_ = 0;
  bool holdsSelf_ = false;
};

// The line options by key (thin forms of Controller::GetOption and
// Controller::GetOptionString for the callers that name a controller).
uint32_t GetOption(const Controller* controller, char option);
XString GetOptionString(const Controller* controller, uint16_t key);

// Releases the number and answers '0', the final byte of a NumberRecord.
uint8_t LastDigitStub(XString number);

}  // namespace morvane
