// sipBChannel: the B channel of one SIP call. A software-clocked channel
// without hardware: every 20 ms its adapter pumps it once, moving 160
// samples from the call's RTP session to the application's receive path
// and 160 from the transmit path back to the session. Before the call is
// connected it plays the local progress tones (dial, ringing, busy) into
// the receive path instead and drops what the application sends.
#pragma once
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/bchannel/tones.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

struct sip_Connection;
class SipBaseController;

// Progress tone states; a state is only ever raised.
enum SipProgressTone : uint8_t {
  kToneNone = 0,
  kToneDial = 1,
  kToneDialling = 2,
  kToneRinging = 3,
  kToneMedia = 4,
  kToneBusy = 5,
};

class sipBChannel : public SoftBChannel {
 public:
  static constexpr uint16_t kBlock = 160;
  static constexpr uint16_t kEchoOffset = 64;
  static constexpr int16_t kToneLevel = int16_t(0xC8F3);

  // Enters the controller's channel map and the adapter's active map;
  // Registered() tells whether both took it.
  sipBChannel(SipBaseController* controller, sip_Connection* connection);
  ~sipBChannel() override;

  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void GetChannelInfo(ChannelInfo* info) override;

  void SetProgressTone(uint8_t state);
  // One 20 ms step, without DriverLock.
  void Pump();

  // Under DriverLock: the call lets go; the adapter drops the channel at its
  // next step.
  void MarkClosed();
  bool Closed() const { return closed_ != 0; }
  bool Registered() const { return registered_; }
  uint8_t ProgressTone() const { return toneState_; }
  const XString& Cadence() const { return cadence_; }
  uint32_t Pumps() const { return pumps_; }

 private:
  void PlayTone();
  void FillTone(uint8_t* out, uint16_t n);

  SipBaseController* sipController_;
  uint8_t toneState_ = kToneNone;
  uint8_t tonePhase_ = 0;  // 0 next element, 1 tone, 2 silence
  uint8_t closed_ = 0;
  bool registered_ = false;
  sip_Connection* connection_;  // counted
  XString cadence_;
  uint16_t cadenceIndex_ = 0;
  uint32_t cadenceRemaining_ = 0;
  DualToneGenerator tone_;
  uint32_t pumps_ = 0;
  uint8_t frame_[kBlock] = {};
  int16_t linear_[kBlock] = {};
};

}  // namespace morvane
