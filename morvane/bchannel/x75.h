// B2X75: the layer-2 object of B2 protocol 0, the X.75 single link
// procedure (LAPB, balanced, modulo 8) over the HDLC framing of the channel,
// whose data handler adds and removes flags, zero bits and the FCS.
//
// It sits between the channel below and a B3 dispatcher above (transparent,
// T.70 or ISO 8208). Blocks from the user go out as I frames, at most k of
// them unacknowledged; each is confirmed to the user once the peer has
// acknowledged it (or discarded when the link goes). Received information
// fields go up as they arrive in sequence; a gap is answered with REJ, a
// silent peer is polled on T1 and the link reset after N2 tries.
//
//   states  0 channel down          1 channel requested     2 channel released
//           3 channel up, link down 4 link set-up (SABM)    5 link reset (SABM)
//           6 reset, then release   7 link release (DISC)   8 information transfer
//           9 REJ sent             10 remote busy          11 remote busy, REJ sent
//          12-15 the same four in timer recovery (poll sent)
//
// The sequence variables are kept as twice the sequence number (0, 2, ...
// 14) so that they stand in place in the control field.
//
// Everything runs on the driver task: messages, the T1 expiry and the user's
// release of a received information field.
#pragma once
#include <cstdint>

#include "morvane/adapter/physlayr.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class Packet;

// Sees every frame between a B2X75 and its channel (address octet first,
// without the FCS). Answering false drops the frame: a sent one never
// reaches the channel, a received one never reaches the link procedure.
class X75FrameTap {
 public:
  enum Direction : uint8_t { kSent = 0, kReceived = 1 };
  virtual bool OnFrame(Direction direction, const uint8_t* frame, uint32_t length) = 0;

 protected:
  ~X75FrameTap() = default;
};

class B2X75 : public LayerObject {
 public:
  static constexpr uint16_t kInputT1 = 21;
  static constexpr uint16_t kInputWrongLength = 22;
  static constexpr uint32_t kFirstSabmMs = 1000;  // also DISC
  static constexpr uint32_t kT1Ms = 3000;         // I frames, polls, SABM retries
  static constexpr uint16_t kN2 = 10;
  static constexpr int32_t kReasonLinkFailed = 0x3302;

  // The object over `channel` for the current PLCI's B2 configuration;
  // `blockSize` is the largest block the B3 side will send. Info 0x2001
  // when the channel is in use, 0x3005 for a window outside 1-7, 0 when
  // memory runs out.
  static ObjectOrInfo Create(PhysicalLayer* channel, uint16_t blockSize);
  // The same with a B2 configuration given here (addresses, modulo, window:
  // four octets), for callers without a PLCI.
  static ObjectOrInfo Create(PhysicalLayer* channel, uint16_t blockSize, const uint8_t* b2Config);

  void MessageProc(Message* message) override;
  // The user let go of a received information field.
  void OnPacketReleased(Packet* packet) override;

  // Frames in both directions pass `tap` (not counted; null: none).
  void SetFrameTap(X75FrameTap* tap) { tap_ = tap; }

  uint16_t State() const { return state_; }
  uint16_t Window() const { return window_; }
  uint16_t Modulo() const { return modulo_; }
  // Sequence numbers 0-7.
  uint16_t SendState() const { return vs_ / 2; }
  uint16_t ReceiveState() const { return vr_ / 2; }
  uint16_t AckState() const { return va_ / 2; }
  uint16_t RetryCount() const { return retry_; }
  uint32_t Outstanding() const { return ackQueue_.Count(); }
  uint32_t Queued() const { return sendQueue_.Count(); }
  uint16_t HeldFrames() const { return held_; }
  bool LocalBusy() const { return rrCode_ == kRnr; }
  bool T1Running() const { return t1_.Pending(); }
  uint8_t CommandAddress() const { return commandAddress_; }
  uint8_t ResponseAddress() const { return responseAddress_; }

  // The machine's input for a received frame (12-20, 22 for a wrong
  // length), or -1 when it matches no frame kind.
  static int Classify(const uint8_t* frame, uint32_t length);

 private:
  friend struct X75Traits;
  struct Input {
    int32_t parameter;
    Packet* frame;  // a received frame, or null
  };
  static constexpr uint8_t kRr = 0x01;
  static constexpr uint8_t kRnr = 0x05;
  static constexpr uint8_t kRej = 0x09;

  B2X75(PhysicalLayer* channel, const uint8_t* config);
  ~B2X75() override;

  void Run(uint16_t input, const Input& in);
  void Receive(Packet* frame);
  unsigned GuardValue(unsigned guard, const Input& in) const;
  template <unsigned N>
  int Act(const Input& in) {
    RunAction(N, in);
    return 0;
  }
  void RunAction(unsigned action, const Input& in);
  static void OnT1(void* self);

  // The steps the actions are made of.
  unsigned NrClass(uint8_t nr) const;
  void Deliver(Packet* frame);
  void Ack(uint8_t nr);
  void Retransmit(uint8_t nr);
  void DiscardAll();
  void Zero();
  void SendI();
  void RrOrI();
  void Reset();
  void SendFrame(uint8_t address, uint8_t control);
  void Response(uint8_t code, bool f) { SendFrame(responseAddress_, Supervisory(code, f)); }
  void Command(uint8_t code, bool p) { SendFrame(commandAddress_, Supervisory(code, p)); }
  void Unnumbered(bool command, uint8_t control) { SendFrame(command ? commandAddress_ : responseAddress_, control); }
  uint8_t Supervisory(uint8_t code, bool pf) const;
  void ToChannel(Packet* frame);
  void ToUser(uint16_t code, int32_t parameter);
  void StartT1(uint32_t ms) { t1_.Start(ms, this, &OnT1); }
  void StartT1IfIdle(uint32_t ms) { t1_.StartIfIdle(ms, this, &OnT1); }
  void StopT1() { t1_.Stop(); }
  void FillWindow();
  bool CanSend() const;

  PhysicalLayer* channel_;  // counted
  Queue sendQueue_;         // Packet, counted: waiting to be sent
  Queue ackQueue_;          // Packet, counted: sent, not yet acknowledged
  uint16_t modulo_;
  uint16_t window_;
  uint16_t retry_ = 0;
  uint16_t vs_ = 0, vr_ = 0, va_ = 0;
  uint8_t state_ = 0;
  uint16_t held_ = 0;
  uint8_t addressA_, addressB_;
  uint8_t responseAddress_, commandAddress_;
  uint8_t rrCode_ = kRr;
  CallbackTimer t1_;
  X75FrameTap* tap_ = nullptr;
};

// Registers B2X75 as the channels' creator of B2 protocol 0.
void InstallX75();

}  // namespace morvane
