// The SIP adapter: a configured adapter without hardware whose lines are SIP
// accounts presented as CAPI controllers.
//
//   SipTdiAdapter   the factory's adapter: starts the SIP library and the
//                   name servers for all SIP adapters, one SipController per
//                   line record;
//   SipAdapter      the 20 ms clock of the calls' media: every 160 samples
//                   each active sipBChannel is pumped once, several periods
//                   that elapsed at once are caught up;
//   SipController   one line: its sip_UserAgent filled from the line options
//                   when the line goes on, its calls and channels;
//   SipDevice       the adapter's device without an operating-system device;
//                   the first one starts the watch of the local addresses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/xstring.h"
#include "morvane/sip/sip_ua.h"

namespace morvane {

class SipAdapter;
class SipBaseController;
class sipBChannel;
class sipCallRef;

// Line keys of a SIP line.
namespace sipkey {
inline constexpr uint16_t CountB = 72;
inline constexpr uint16_t DisplayName = 92;
inline constexpr uint16_t LocalDomain = 93;
inline constexpr uint16_t LocalAddr = 94;
inline constexpr uint16_t LocalPort = 95;
inline constexpr uint16_t RtpLow = 96;
inline constexpr uint16_t RtpHigh = 97;
inline constexpr uint16_t DefaultDomain = 98;
inline constexpr uint16_t DfltTransport = 99;
inline constexpr uint16_t RegistrarAddress = 100;
inline constexpr uint16_t RegistrarPort = 101;
inline constexpr uint16_t RegistrarUser = 102;
inline constexpr uint16_t RegistrarPswd = 103;
inline constexpr uint16_t ProxyAddress = 104;
inline constexpr uint16_t ProxyPort = 105;
inline constexpr uint16_t ProxyUser = 106;
inline constexpr uint16_t ProxyPswd = 107;
inline constexpr uint16_t StunAddress = 108;
inline constexpr uint16_t StunPort = 109;
inline constexpr uint16_t Codecs = 110;
inline constexpr uint16_t OwnRegistrar = 111;
inline constexpr uint16_t RegistrationExpiry = 112;
}  // namespace sipkey

inline constexpr uint32_t kSipDefaultCountB = 30;
inline constexpr uint32_t kSipDefaultExpiry = 900;

class SipBaseDevice : public VirtualDevice {
 public:
  explicit SipBaseDevice(const AdapterContext& context);
  // Binds, then the device and its adapter go on.
  void BindAdapter() override;
};

class SipDevice : public SipBaseDevice {
 public:
  explicit SipDevice(const AdapterContext& context);
  // The last SIP device stops the watch of the local addresses.
  ~SipDevice() override;
  // The first bind of any SIP device starts the watch of the local
  // addresses (the addresses there are now arrive at once).
  void BindAdapter() override;

  static uint32_t LiveCount();
};

class SipAdapter : public VirtualAdapter {
 public:
  static constexpr uint16_t kBlock = 160;

  SipAdapter(const AdapterContext& context, const char* name, VirtualDevice* device);

  // Under DriverLock (the clock's): counts the samples and wakes the pump
  // task for every whole 160 that elapsed.
  void OnClockTick(uint32_t samples) override;

  // Under DriverLock: a new channel enters the active map (counted); the
  // first one starts the clock. False when the map refused it.
  bool AddActiveChannel(sipBChannel* channel);
  uint32_t ActiveChannels() const;
  // A line that goes takes its channels out of the map first: a closed
  // channel the clock has not dropped yet must not outlive its line.
  void DropChannelsOf(const Controller* line);
  // The pump task (tests run it through the worker): channels held under
  // DriverLock, pumped with it released, closed ones dropped.
  void RunPendingPeriods();

 protected:
  ~SipAdapter() override;

 private:
  static void PumpCall(void* self);
  // Under DriverLock: drops the closed channels; stops the clock when none
  // is left.
  void DropClosedChannels();

  OrderedMap channels_;  // sipBChannel -> sipBChannel, counted
  uint32_t accumulator_ = 0;
  uint32_t periods_ = 0;  // whole periods not yet pumped
  bool clockRegistered_ = false;
  DeferredCall pump_;
};

class SipTdiAdapter : public SipAdapter {
 public:
  explicit SipTdiAdapter(const AdapterContext& context);

  static uint32_t LiveCount();
  // Every SIP adapter that is on goes off and on again, so that its lines
  // pick their local address again.
  static void RestartAll();

 protected:
  ~SipTdiAdapter() override;
};

class SipBaseController : public Controller {
 public:
  static constexpr const char* kManufacturer = "Halvern Telekommunikation";

  SipBaseController(const AdapterContext& context, SipAdapter* adapter, uint8_t lineIndex, uint32_t channels);
  ~SipBaseController() override;

  TargetOrInfo GetDispatcher(const LinkAddress& link) override;
  TargetOrInfo CreateCall(const LinkAddress& link) override;
  BChannel* AllocateBChannel(uint16_t position) override;
  void FreeBChannel(BChannel* channel) override;
  void GetProfile(uint8_t* profile) override;
  uint32_t GetSupplServices() override;
  uint32_t GetChannelCounts(uint32_t* record) override;
  // The call leaves the call map.
  virtual void RemoveCallRef(sipCallRef* call);

  // ---- line options ------------------------------------------------------
  // A string option: the contents of its struct, empty when absent.
  XString LineText(uint16_t key) const;
  // A number option: its decimal text read digit by digit and cut to 16
  // bits; `fallback` when absent or empty.
  uint16_t LineOption(uint16_t key, uint16_t fallback) const;

  // A From, To or Contact for a number (Algorithms of BuildAddress): local
  // addresses name this line, remote ones the line's domain. Row "From";
  // callers set the row they need. None when the pool refused.
  sip_NameAddr* BuildAddress(sip_Pool* pool, const XString& user, bool local);

  // ---- calls and channels (under DriverLock) ---------------------------------
  bool AddCall(sipCallRef* call);
  bool AddSipChannel(sipBChannel* channel);
  void RemoveSipChannel(sipBChannel* channel);
  size_t CallCount() const;
  size_t ChannelCount() const;

  sip_UserAgent* UserAgent() { return &userAgent_; }
  bool UserAgentRunning() const { return userAgentLive_; }
  SipAdapter* OwnerAdapter() const { return sipAdapter_; }
  const char* LocalAddressText() const { return localAddress_; }
  void ForgetAdapter() { sipAdapter_ = nullptr; }

 protected:
  // Fills and starts the user agent; false when the line has no local
  // address (it then stays in its state).
  bool StartUserAgent();
  void StopUserAgent();
  // Every call gets AbortReq with the cause.
  void AbortCalls(CauseRecord cause);
  OrderedMap& Calls() { return calls_; }

 private:
  sip_String PoolString(uint16_t key);
  void FillCodecs();

  SipAdapter* sipAdapter_;  // not counted: the adapter holds the line
  sip_UserAgent userAgent_{};
  bool userAgentLive_ = false;
  char localAddress_[20] = {};
  OrderedMap calls_;     // sipCallRef -> sipCallRef, not counted
  OrderedMap channels_;  // sipBChannel -> sipBChannel, not counted
};

class SipController : public SipBaseController {
 public:
  using SipBaseController::SipBaseController;

  void SetControllerState(uint16_t state) override;
  void RemoveCallRef(sipCallRef* call) override;
};

// ModelTable row 66: the SIP adapter; null when memory runs out.
Adapter* SipTdiAdapterFactory(const AdapterContext& context);

// The name servers of the registry's TCP/IP interfaces, registered with the
// SIP library's resolver; returns how many were added.
uint32_t RegisterNameServers();

}  // namespace morvane
