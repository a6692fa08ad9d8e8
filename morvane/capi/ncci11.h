// NCCI11: the CAPI 1.1 logical connection, a B3 connection on a PLCI11.
//
// Its 16-bit address holds the PLCI number in the low byte and its own
// number (from one allocator shared by every CAPI 1.1 connection of the
// driver) in the high byte. CAPI 1.1 NCPIs lack the three leading octets of
// the B3 protocols' NCPIs: they are added on the way down and dropped on
// the way up.
//
// At most two blocks are handed to the B3 protocol at a time, whatever
// number of blocks the application registered with; the others wait here.
// A block longer than the application registered is refused (0x3205): the
// control device keeps no more of it than that.
//
// RESET_B3 uses the command words 0x0001 (request, the NCCI only), 0x0101
// and 0x0201 and passes an empty NCPI; the connection stays active.
#pragma once
#include <cstdint>

#include "morvane/capi/ncci.h"

namespace morvane {

struct CapiMessage;

class NCCI11 : public NCCI {
 public:
  enum State : int32_t {
    kOffered = 1,       // CONNECT_B3_IND sent
    kConnecting = 2,
    kActive = 3,
    kDisconnecting = 4, // asked to disconnect, or refused by the application
    kDisconnected = 5,  // DISCONNECT_B3_IND sent
  };
  static constexpr uint32_t kMaxInFlight = 2;
  static constexpr uint16_t kFlagsLimit = 0x08;

  // Each with the PLCI current: the connection (CONNECT_B3_CONF or
  // CONNECT_B3_IND queued), or null when no number or memory was left.
  static NCCI11* CreateOutgoing(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, const CapiMessage& request);
  static NCCI11* CreateIncoming(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, const XString& ncpi);

  // ---- request handlers ---------------------------------------------------
  void ConnectB3Resp(const CapiMessage& message);
  void DataB3Req(const CapiMessage& message);
  void DataB3Resp(const CapiMessage& message);
  void DisconnectB3Req(const CapiMessage& message);
  void DisconnectB3Resp(const CapiMessage& message);
  void GetB3ParamsReq(const CapiMessage& message);
  void ResetB3Req(const CapiMessage& message);
  // MANUFACTURER_REQ function 1: 0, or 3 when the channel refused.
  uint16_t ManufacturerReq(uint8_t value);

  // ---- reports --------------------------------------------------------------
  void AppReleased() override;
  void DisconnectB3Ind(uint16_t reason, const XString& ncpi) override;
  void ConnectB3ActiveInd(const XString& ncpi) override;
  void DataB3Conf(Packet* packet, uint16_t info) override;
  void DataB3Ind(Packet* packet) override;
  void ResetB3Ind(const XString& ncpi) override;

  int32_t State() const { return state_; }
  static bool NumberInUse(uint32_t shiftedNumber);

 protected:
  ~NCCI11() override;

 private:
  NCCI11(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, uint32_t number);
  static RefPtr<NCCI11> Attach(PLCI* plci, PhysicalLayer* channel, BCallRef* bCallRef, int32_t state);

  void Queue(MessageNumber number, uint16_t command, const char* format, const CapiArg* args, size_t count);
  template <typename... Args>
  void Send(MessageNumber number, uint16_t command, const char* format, const Args&... args) {
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    Queue(number, command, format, slots, sizeof...(Args));
  }
  void ConfirmData(uint16_t messageNumber, uint8_t dataNumber, uint16_t info);

  // The data pump's side of CAPI 1.1.
  uint32_t TransmitWindow() const override { return kMaxInFlight; }
  void ConfirmData(Packet* packet, uint16_t info) override;
  uint16_t NotSentInfo() const override;
  bool ConfirmsSentBlocks() const override;
  void IndicateData(uint8_t handle, const Packet& packet, void* buffer) override;
  uint16_t PlciNumber() const { return uint16_t(Address() & 0xFF); }

  int32_t state_ = kOffered;
  uint32_t number_ = 0;  // shifted into bits 8-15
};

// Installs the NCCI11 request handlers into Capi11RequestHandlers().
void InstallNcci11Handlers();

}  // namespace morvane
