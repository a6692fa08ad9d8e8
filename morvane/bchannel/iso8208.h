// B3 protocol 2: the ISO 8208 packet layer (X.25 packet level, DTE side,
// modulo 8) over the X.75 link, with any number of virtual calls at once.
//
// BDispatchISO is the packet level of one B-channel link: the restart
// procedure on logical channel 0, the allocation of logical channel
// numbers, the calls by channel, the packets of the calls to the link and
// the received packets to their calls; it releases the link after the last
// call once the link has confirmed every packet handed to it.
//
// BCallRefISO is one virtual call behind one NCCI: call set-up and
// clearing, DATA with the window W and P(S)/P(R), the CAPI flags as Q, M
// and D, resets, and the timers T21 (call), T22 (reset) and T23 (clear).
// Resets follow ISO 8208: a RESET INDICATION is confirmed, the sequence
// numbers restart at 0 and blocks sent but not acknowledged are confirmed
// as not sent. A packet that does not fit the call set-up states is
// answered with CLEAR REQUEST and its state diagnostic, and a call whose
// reset or clear goes unanswered twice is ended: no call waits for ever.
//
// Everything runs on the driver task.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/b3registered.h"
#include "morvane/bchannel/b3trans.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

class NCCI;
class Packet;
class BCallRefISO;

// Reading received packets: bounded by the packet's length everywhere.
namespace iso8208 {

inline constexpr uint16_t kMaxChannel = 4095;
// Packet size codes (base-2 logarithm of the size) that X.25 knows: 16 to
// 4096 octets; 128 when nothing else is known.
inline constexpr uint8_t kMinPacketSizeCode = 4;
inline constexpr uint8_t kMaxPacketSizeCode = 12;
inline constexpr uint8_t kDefaultPacketSizeCode = 7;
// The packet size code for an application's maximum DATA_B3 block length:
// the largest size that does not exceed it, within the codes above.
uint8_t PacketSizeCode(uint16_t maxDataLength);

// The 12-bit logical channel number (0 for a packet shorter than 3).
uint16_t ChannelOf(const uint8_t* packet, size_t length);
// The dispatcher's input for a received packet: 27 RESTART CONFIRMATION,
// 28 RESTART INDICATION, 35 other packet on channel 0, 36 a packet of a
// logical channel; -1 for a packet shorter than 3 octets.
int DispatcherInput(const uint8_t* packet, size_t length);
// The call's input for a packet of its channel (16 DATA, 30 RR, 29 RNR,
// 22 REJ, 19, 13, 15, 14, 20, 21, 25, 24, 28, 27, 17 for the others), or -1.
int CallInput(const uint8_t* packet, size_t length);

// The facilities of an INCOMING CALL or CALL CONNECTED that the call uses.
struct Facilities {
  uint8_t window = 0;      // 0: none, or one outside 1-7
  uint8_t packetSize = 0;  // 0: none, or one outside the known codes
  bool complete = true;    // false: the lengths ran past the packet
};
Facilities ReadFacilities(const uint8_t* packet, size_t length);

// The B3 configuration: LIC, HIC, LTC, HTC, LOC, HOC, modulo, window.
struct Config {
  std::array<uint16_t, 8> words{0, 0, 1, 1, 0, 0, 8, 2};
  uint16_t Lic() const { return words[0]; }
  uint16_t Hic() const { return words[1]; }
  uint16_t Ltc() const { return words[2]; }
  uint16_t Htc() const { return words[3]; }
  uint16_t Loc() const { return words[4]; }
  uint16_t Hoc() const { return words[5]; }
  uint16_t Window() const { return words[7]; }
  // Channel numbers index a map of 4096 bits and windows a 3-bit sequence
  // space: each range at most 4095 with low <= high, W from 1 to 7.
  bool Valid() const;
  static Config FromBytes(const uint8_t* b3Config);
};

}  // namespace iso8208

// Stays registered for its channel like T.70 and fax, and derives from
// BDispatch for its offer of an incoming connection to the PLCI; it keeps
// no single call reference and runs its own machine.
class BDispatchISO : public BDispatchOfChannel<BDispatchISO> {
 public:
  enum State : uint8_t {
    kLinkDown = 0,
    kLinkRequested = 1,
    kReady = 2,
    kRestartSent = 3,
    kAwaitRestart = 4,
    kReleasePending = 5,
    kReleasing = 6,
  };
  static constexpr uint16_t kInputStartup = 18;
  static constexpr uint16_t kInputRestartConf = 27;
  static constexpr uint16_t kInputRestartInd = 28;
  static constexpr uint16_t kInputRestartTimer = 31;
  static constexpr uint16_t kInputChannel0 = 35;
  static constexpr uint16_t kInputCallPacket = 36;
  static constexpr uint32_t kStartupMs = 2000;
  static constexpr uint32_t kRestartMs = 180000;

  // The dispatcher registered for `channel`, or a new one over a B2 object
  // built for blocks of `dataLength` + 3. Info 0x3006 for a B3
  // configuration outside its bounds.
  static ObjectOrInfo Create(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength);
  // A dispatcher over `link` with this configuration (tests build one over
  // a link of their own).
  static BDispatchISO* CreateOver(LayerObject* link, PhysicalLayer* channel, const iso8208::Config& config,
                                  uint8_t packetSizeCode = iso8208::kDefaultPacketSizeCode);

  // A call for an outgoing connection; Info 0x2004 when no logical channel
  // is free (a call never goes out on channel 0).
  ObjectOrInfo CreateCallRef() override;
  void MessageProc(Message* message) override;

  // For the calls.
  uint16_t AllocateChannel();
  void RegisterCall(uint16_t channel, BCallRefISO* call);
  void ReleaseChannel(uint16_t channel, BCallRefISO* call);
  void OfferCall(BCallRefISO* call, const XString& ncpi);
  // A call's packet for the link, taken at once: it counts as outstanding
  // before anything the call does next (its channel's release may ask for
  // the link to go).
  void SendFromCall(BCallRefISO* call, Packet* packet);
  const iso8208::Config& Config() const { return config_; }
  // From the application that built the dispatcher: what its calls offer
  // until the far end names another size.
  uint8_t PacketSizeCode() const { return packetSizeCode_; }

  uint8_t State() const { return machineState_; }
  uint32_t Calls() const { return uint32_t(calls_.Count()); }
  uint32_t Outstanding() const { return uint32_t(outstanding_.Count()); }
  BCallRefISO* CallOn(uint16_t channel) const;
  bool ChannelAllocated(uint16_t channel) const;

 private:
  friend struct IsoDispatchTraits;
  struct Input {
    uint16_t code;
    int32_t parameter;
    Packet* packet;
    MsgTarget* sender;
  };

  BDispatchISO(LayerObject* link, PhysicalLayer* channel, const iso8208::Config& config, uint8_t packetSizeCode);
  ~BDispatchISO() override;

  void Run(uint16_t input, const Input& in);
  template <unsigned N>
  int Act(const Input& in) {
    Do(N, in);
    return 0;
  }
  void Do(unsigned action, const Input& in);
  void SendOwn(const uint8_t* bytes, size_t length);
  void Broadcast(uint16_t input, int32_t parameter);
  void Route(Packet* packet);
  void Confirmed(Packet* packet);
  void MarkChannel(uint16_t channel, bool taken);
  static void OnStartup(void* self);
  static void OnRestart(void* self);

  iso8208::Config config_;
  uint8_t packetSizeCode_;
  uint8_t machineState_ = kLinkDown;
  OrderedMap calls_;        // channel -> BCallRefISO, counted
  OrderedMap outstanding_;  // packet -> packet: handed to the link, not yet confirmed
  std::array<uint64_t, 64> allocated_{};
  CallbackTimer restartTimer_;
  CallbackTimer startupTimer_;
  uint16_t restartCount_ = 0;
};

class BCallRefISO : public BCallRefOfLink {
 public:
  enum State : uint8_t {
    kIdle = 0,
    kCallSent = 1,
    kOffered = 2,
    kOfferedLinkDown = 3,
    kData = 4,
    kDataRemoteBusy = 5,
    kDataInterrupted = 6,
    kDataInterruptedBusy = 7,
    kResetSent = 8,
    kResetReceived = 9,
    kCollision = 10,
    kClearSent = 11,
  };
  static constexpr uint16_t kInputDisconnect = 4;
  static constexpr uint16_t kInputAccept = 12;
  static constexpr uint16_t kInputReject = 23;
  static constexpr uint16_t kInputReset = 26;
  static constexpr uint16_t kInputT21 = 32;
  static constexpr uint16_t kInputT22 = 33;
  static constexpr uint16_t kInputT23 = 34;
  static constexpr uint32_t kT21Ms = 200000;
  static constexpr uint32_t kT22Ms = 180000;
  static constexpr uint32_t kT23Ms = 180000;

  // `channel` 0: an outgoing call, which takes a free channel (check
  // Channel(): 0 when none was free and the call is not registered).
  BCallRefISO(BDispatchISO* dispatcher, uint16_t channel);
  ~BCallRefISO() override;

  void MessageProc(Message* message) override;
  uint32_t ConnectB3Req(const uint8_t* ncpi) override;
  uint32_t DisconnectB3Req(const uint8_t* ncpi) override;
  uint32_t ConnectB3Accept(const uint8_t* ncpi) override;
  uint32_t ConnectB3Reject(const uint8_t* ncpi) override;
  uint32_t DataB3Req(Packet* packet) override;
  uint32_t ResetB3Req(const uint8_t* ncpi) override;

  // A packet of the call's channel, classified by the dispatcher.
  void Receive(uint16_t input, Packet* packet);

  uint8_t State() const { return state_; }
  uint16_t Channel() const { return channel_; }
  uint16_t Window() const { return window_; }
  uint8_t PacketSizeCode() const { return packetSizeCode_; }
  uint16_t SendState() const { return vs_ / 2; }
  uint16_t ReceiveState() const { return vr_ / 2; }
  uint16_t AckState() const { return va_ / 2; }
  uint32_t Queued() const { return sendQueue_.Count(); }
  uint32_t Outstanding() const { return ackQueue_.Count(); }

 private:
  friend struct IsoCallTraits;
  struct Input {
    int32_t parameter;
    Packet* packet;
  };

  void Run(uint16_t input, const Input& in);
  template <unsigned N>
  int Act(const Input& in) {
    Do(N, in);
    return 0;
  }
  void Do(unsigned action, const Input& in);
  unsigned GuardValue(unsigned guard, const Input& in) const;
  void KeepRequest(const uint8_t* ncpi);
  BDispatchISO* Iso() const { return static_cast<BDispatchISO*>(dispatcher_.get()); }
  void DropNcci();
  bool PrValid(uint8_t pr) const;
  void Send(const uint8_t* bytes, size_t length);
  void SendControl(uint8_t type, int cause = -1, int diagnostic = -1);
  void SendClear(uint8_t diagnostic);
  void SendReset(uint8_t diagnostic);
  void SendResetFromRequest();
  void SendStep();
  void AckUpTo(uint8_t pr);
  void ReceiveData(Packet* packet);
  void ZeroAfterReset();
  void TakeFacilities(Packet* packet);
  void SendCallAccepted();
  XString NcpiOf(Packet* packet) const;
  void End(int32_t reason);
  void ReleaseChannel();
  void HoldSelf();
  void DropSelf();
  static void OnT21(void* self);
  static void OnT22(void* self);
  static void OnT23(void* self);

  uint8_t state_ = kIdle;
  uint16_t vr_ = 0, vs_ = 0, va_ = 0;
  uint16_t window_;
  uint8_t packetSizeCode_;
  uint16_t channel_ = 0;
  uint16_t resetCount_ = 0;
  uint16_t clearCount_ = 0;
  bool holdsSelf_ = false;
  CallbackTimer t21_, t22_, t23_;
  Queue sendQueue_;  // Packet, counted
  Queue ackQueue_;   // Packet, counted
  XString request_;
};

// Registers CreateIsoDispatch as the channels' creator of B3 protocol 2.
void InstallIso8208();

}  // namespace morvane
