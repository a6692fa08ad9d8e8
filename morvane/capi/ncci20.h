// NCCI20: the CAPI 2.0 logical connection. CONNECT_B3 and
// CONNECT_B3_ACTIVE, DATA_B3 with its window and data handles, RESET_B3 and
// DISCONNECT_B3, the NCCI trace records, and the manufacturer tone and echo
// functions of a connection.
//
// Flow control. A DATA_B3_REQ block waits in the pending queue until the
// in-flight queue has room (the application's maximum of B3 blocks); then it
// is copied into a buffer of the channel's pool and handed to the B3 call
// reference. Every DATA_B3_REQ gets exactly one DATA_B3_CONF: at once when it
// did not ask for delivery confirmation (flag 0x0004), else when the protocol
// reports the block sent; a block that cannot be queued or handed down is
// confirmed with an error, so that the application's window never sticks.
// Received blocks are copied into the application's pool and handed over by
// DATA_B3_IND while fewer than the maximum of B3 blocks are outstanding;
// DATA_B3_RESP gives them back.
//
// A connection queues each of its messages through SendMessage, which also
// stores its new state; once DISCONNECT_B3_IND is out (state 8) nothing more
// is queued for it.
#pragma once
#include <cstdint>

#include "morvane/capi/applic.h"
#include "morvane/capi/ncci.h"
#include "morvane/core/capifmt.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class Application20;

class NCCI20 : public NCCI {
 public:
  enum State : int32_t {
    kOffered = 1,          // CONNECT_B3_IND sent
    kConnecting = 2,       // CONNECT_B3_CONF sent, or the offer accepted
    kResetting = 3,        // RESET_B3_CONF sent
    kActive = 4,           // data flow
    kDisconnecting = 5,    // DISCONNECT_B3_CONF sent, refused, or the application gone
    kProtocolDown = 6,     // the B3 protocol reported the end, being processed
    kDisconnected = 7,     // waiting until the received data are handed over
    kDisconnectIndSent = 8 // DISCONNECT_B3_IND sent; waiting for DISCONNECT_B3_RESP
  };

  // DATA_B3 flags (delivery confirmation, 0x0004, is the base's).
  static constexpr uint16_t kFlagsLimit = 0x0010;  // flags from here on are refused
  // The level of manufacturer function 19, and the table of function 20.
  static constexpr uint16_t kToneLevels[16] = {0xFCFB, 0xC8F3, 0x9F9F, 0x7ECB, 0x64B7, 0x5000, 0x3F8C, 0x327A,
                                               0x2818, 0x1FD9, 0x194C, 0x1418, 0x0FF6, 0x0CAE, 0x0A12, 0x0800};

  // An outgoing connection (CONNECT_B3_REQ of `plci`, its current PLCI):
  // queues CONNECT_B3_CONF with the protocol's answer. Null when no NCCI
  // number is free or memory runs out; nothing is queued then.
  static NCCI20* CreateOutgoing(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, const CapiMessage& request);
  // An incoming connection offered by the protocol: queues CONNECT_B3_IND.
  // Null as above.
  static NCCI20* CreateIncoming(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, const XString& ncpi);

  NCCI20* AsNcci20() override { return this; }

  // ---- request handlers (the NCCI is the current one of CurrentContext) ----
  void ConnectB3Resp(const CapiMessage& message);
  void DataB3Req(const CapiMessage& message);
  void DataB3Resp(const CapiMessage& message);
  void ResetB3Req(const CapiMessage& message);
  void DisconnectB3Req(const CapiMessage& message);
  void DisconnectB3Resp(const CapiMessage& message);
  // MANUFACTURER_REQ "HLV" to the NCCI's address (functions 18-20).
  void ManufacturerReq(const CapiMessage& message);

  // ---- reports of the B3 protocol and of the application ---------------------
  void AppReleased() override;
  void NdmcDataInd(uint16_t value, const uint8_t* bytes, uint16_t length) override;
  void DisconnectB3Ind(uint16_t reason, const XString& ncpi) override;
  void ConnectB3ActiveInd(const XString& ncpi) override;
  void DataB3Conf(Packet* packet, uint16_t info) override;
  void DataB3Ind(Packet* packet) override;
  void ResetB3Ind(const XString& ncpi) override;

  int32_t State() const { return state_; }
  uint16_t ForcedFlags() const { return forcedFlags_; }
  uint16_t Reason() const { return reason_; }

  // Stores the new state (0xFFFF keeps it) and queues the message unless
  // DISCONNECT_B3_IND was out already.
  void SendMessageV(uint16_t newState, MessageNumber number, uint16_t command, const CapiPlan& plan,
                    const CapiArg* args);
  template <CapiFormatText kFormat, typename... Args>
  void SendMessage(uint16_t newState, MessageNumber number, uint16_t command, const Args&... args) {
    static_assert(CapiFormat<kFormat>::kPlan.ArgCount() == sizeof...(Args), "the format takes other arguments");
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    SendMessageV(newState, number, command, CapiFormat<kFormat>::kPlan, slots);
  }

 protected:
  ~NCCI20() override;

 private:
  NCCI20(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, uint32_t number);
  // A new connection in `state` with its NCCI number, known to its
  // application and to `plci`; null when no number is free or memory runs
  // out.
  static RefPtr<NCCI20> Attach(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, int32_t state);
  // The data pump's side of CAPI 2.0 (the transmit window is the base's:
  // the application's maximum of B3 blocks).
  void ConfirmData(Packet* packet, uint16_t info) override;
  uint16_t NotSentInfo() const override;
  bool ConfirmsSentBlocks() const override;
  void IndicateData(uint8_t handle, const Packet& packet, void* buffer) override;
  // Delivers, and sends DISCONNECT_B3_IND once a disconnected connection
  // has handed everything over.
  void DeliverAndFinish();
  void FinishDisconnect();
  // Confirms and drops every block still waiting or in flight.
  void AbandonBlocks();
  void ReleaseStep();
  void ConfirmData(uint16_t number, uint16_t handle, uint16_t info);
  void TraceBytes(uint16_t type, const void* bytes, uint16_t length);

  int32_t state_ = 0;
  uint16_t forcedFlags_ = 0;
  uint16_t reason_ = 0;
  XString ncpi_;
  uint32_t number_;  // the NCCI number, shifted
};

// Installs the NCCI20 request handlers into Capi20RequestHandlers().
void InstallNcci20Handlers();

}  // namespace morvane
