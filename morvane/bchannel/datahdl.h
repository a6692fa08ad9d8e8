// Data handlers: the B1 layer of a channel. A handler turns the raw octets a
// board exchanges with the line into the blocks or frames the upper layers
// use, and back: the board's interrupt-time exchange asks it for transmit
// octets (WriteData) and hands it received octets (ReadData); the handler
// takes outgoing packets from its channel (PhysicalLayer::NextTxPacket) and
// gives complete blocks or frames to it (PhysicalLayer::ReceiveData).
//
// Handlers run under DriverLock, WriteData at device interrupt level: they
// never post, allocate or wait after construction.
//
// Bit order on the line: in every octet a handler exchanges with the board,
// bit 0 is the first bit on the line.
//
// The framing engines (HDLC, V.110) are plain classes of their own, so that
// they can be driven, measured and fuzzed without a channel; the handlers
// join them to the channel.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "morvane/core/capifmt.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/refobj.h"

namespace morvane {

class Packet;
class PhysicalLayer;

// The argument of ReadData and WriteData. On receive `length` is the octets
// received; on transmit the room to fill, set by WriteData to the octets
// produced. `status` is used by PktHdl only: on receive 0 means the frame
// goes on in the next block, n >= 1 ends the frame with receive status n - 1;
// on transmit PktHdl sets 1 when the frame ends in this block.
struct LineBlock {
  uint8_t* data;
  uint16_t length;
  uint16_t status;
};

// ---------------------------------------------------------------------------
// Tables

// Each octet with its bit order reversed (shared with the runtime).
inline constexpr const std::array<uint8_t, 256>& BitReverseTable = kBitReversalTable;

// The reflected CRC-16 with polynomial 0x8408 (the FCS of ISO/IEC 13239 and
// X.25): initial value 0xFFFF; a frame checked together with its two FCS
// octets leaves kFcsGood.
extern const std::array<uint16_t, 256> FcsTable;
inline constexpr uint16_t kFcsInitial = 0xFFFF;
inline constexpr uint16_t kFcsGood = 0xF0B8;
inline uint16_t FcsUpdate(uint16_t fcs, uint8_t octet) {
  return static_cast<uint16_t>(FcsTable[(fcs ^ octet) & 0xFF] ^ (fcs >> 8));
}
uint16_t FcsOf(const uint8_t* data, size_t n, uint16_t fcs = kFcsInitial);

// The HDLC decoder: 29 states x 16 nibbles (four line bits, the earliest as
// the most significant). Entry: bits 0-5 next state, bit 6 reset, bit 7 end
// of frame, bits 8-15 number of data bits produced (0-9), bits 16-31 those
// bits, the first at bit 16.
inline constexpr unsigned kHdlcDecodeStates = 29;
extern const std::array<uint32_t, kHdlcDecodeStates * 16> HdlcDecodeTable;
inline constexpr uint32_t kHdlcDecodeReset = 0x40;
inline constexpr uint32_t kHdlcDecodeEnd = 0x80;

// The bit stuffer, a whole octet at a time: 5 states (ones already sent in
// a row) x 256 octets, sent from bit 0 up with a zero after every five ones.
// Entry: bits 0-2 next state, bits 8-11 number of bits produced
// (8-10), bits 16-25 those bits with the first to send at bit 16 (line
// order, as the octets the board exchanges).
inline constexpr unsigned kHdlcStuffStates = 5;
extern const std::array<uint32_t, kHdlcStuffStates * 256> HdlcOctetStuffTable;

// 0xFFFF where the index has an odd number of one bits, else 0.
extern const std::array<uint16_t, 256> ParityTable;

// ---------------------------------------------------------------------------
// HDLC framing engines

// Receives a bit stream by the rules of HdlcDecodeTable (octets that only
// carry data or idle take one look-up for both nibbles) and delivers the frames
// between flags (without their FCS) with status 0 good or 1 bad (FCS wrong
// or not a whole number of octets). Frames of up to two octets are nothing;
// longer than `capacity` (the frame with its FCS) are dropped.
class HdlcDecoder {
 public:
  using Deliver = void (*)(void* context, const uint8_t* data, uint16_t length, uint16_t status);

  // `buffer` holds `capacity` octets (block size + 2) and stays the
  // caller's.
  HdlcDecoder(uint8_t* buffer, uint16_t capacity, Deliver deliver, void* context)
      : buffer_(buffer), capacity_(capacity), deliver_(deliver), context_(context) {}

  // Received line octets (bit 0 first on the line).
  void Decode(const uint8_t* octets, size_t n);
  // The same for octets known to be all one octet: where the state holds
  // on it, the rest of the run is taken without being read.
  void DecodeRun(const uint8_t* octets, size_t n);
  void Reset();

  uint16_t State() const { return state_ >> 4; }
  uint16_t Length() const { return length_; }
  // Whether a run of nothing but `octet` leaves the decoder exactly as it
  // is (flags or idle between frames in the decoder's bit phase).
  bool Holds(uint8_t octet) const;

 private:
  void Clear() {
    accumulator_ = 0;
    bitCount_ = 0;
    length_ = 0;
  }
  void Step(unsigned nibble);
  // From octet i on, while the octets only carry data; returns where it
  // stopped.
  size_t DecodeFrameOctets(const uint8_t* octets, size_t i, size_t n);
  // Decode; `skip` finds where a run that holds the state ends.
  template <typename Skip>
  void DecodeWith(const uint8_t* octets, size_t n, Skip skip);
  static size_t SkipRun(const uint8_t* octets, size_t i, size_t n);

  uint8_t* buffer_;
  uint16_t capacity_;
  Deliver deliver_;
  void* context_;
  uint16_t state_ = 0;  // x16: indexes the table row directly
  uint32_t accumulator_ = 0;
  uint16_t bitCount_ = 0;
  uint16_t length_ = 0;
};

// Where the encoder takes the octets of its frames.
class HdlcFrameSource {
 public:
  // The next frame begins; false when there is none to send now.
  virtual bool BeginFrame() = 0;
  // The next octet of the current frame; false at its end.
  virtual bool NextOctet(uint8_t* octet) = 0;
  // The next octets of the current frame, as many as lie together (0 at
  // its end): they count as taken, and stay readable and unchanged until
  // the next BeginFrame. A source that can hand out spans overrides this;
  // the default passes on NextOctet's octet.
  virtual size_t NextOctets(const uint8_t** octets) {
    if (!NextOctet(&single_)) return 0;
    *octets = &single_;
    return 1;
  }

 protected:
  ~HdlcFrameSource() = default;

 private:
  uint8_t single_ = 0;
};

// Produces the line octets of a frame stream: `leadFill` fill octets, then
// for every frame an opening flag, the stuffed data and FCS, a closing flag
// and `fillCount` fill octets. Stops early (returns fewer octets than
// asked) when the source has no frame; leftover bits wait in the register.
//
// The encoder asks its source for the next frame at one point of the line
// only: once the fill after the previous frame has gone out, up to the bits
// of an octet still in the register, and while the block has room. Data
// octets it takes a span at a time and stuffs an octet at a time; bits past
// the end of a block wait in the register for the next one.
class HdlcEncoder {
 public:
  static constexpr uint16_t kLeadFill = 256;

  // At least one fill octet follows every frame: it pushes the closing
  // flag's last bits out of the register, so that a frame is whole on the
  // line even when the stream pauses behind it.
  HdlcEncoder(uint8_t fillOctet, uint16_t fillCount)
      : fillLine_(kBitReversalTable[fillOctet]), fillCount_(fillCount ? fillCount : 1) {}

  uint16_t Encode(uint8_t* out, uint16_t room, HdlcFrameSource& source);
  void Reset();

  // 0 fill, 1 next frame, 2 data, 3/4 FCS octets, 5 closing flag.
  uint16_t FrameState() const { return frameState_; }
  // Whether the next Encode only asks the source for a frame: no bits wait
  // and the fill after the last frame is out (Encode may not have seen it
  // run out yet).
  bool AwaitsFrame() const { return (frameState_ == 1 || (frameState_ == 0 && remaining_ == 0)) && pending_ < 8; }
  uint16_t FillRemaining() const { return remaining_; }
  // When the next Encode of `room` octets would put nothing but a run of
  // one octet (fill that has settled in the register, with at least `room`
  // fill octets left), takes that block as sent, gives the octet and
  // returns true; otherwise changes nothing.
  bool SkipFillRun(uint16_t room, uint8_t* octet);
  // The lead fill left as such a run, before the first frame since the
  // start or Reset; 0 once a frame began or while the fill has not settled.
  uint16_t LeadFillLeft() const {
    uint8_t octet;
    return lead_ && frameState_ == 0 && pending_ < 8 && FillSettled(&octet) ? remaining_ : 0;
  }

 private:
  // Appends `n` bits in line order (the first at bit 0).
  void Put(uint32_t bits, unsigned n) {
    register_ |= bits << pending_;
    pending_ += n;
  }
  void PutStuffed(uint8_t octet) {
    const uint32_t e = HdlcOctetStuffTable[stuffState_ * 256u + octet];
    stuffState_ = static_cast<uint8_t>(e & 7);
    Put(e >> 16, (e >> 8) & 0x0F);
  }
  // Moves whole octets from the register into the block while it has room.
  uint16_t Flush(uint8_t* out, uint16_t produced, uint16_t room) {
    while (pending_ >= 8 && produced < room) {
      out[produced++] = static_cast<uint8_t>(register_);
      register_ >>= 8;
      pending_ -= 8;
    }
    return produced;
  }
  uint16_t EncodeData(uint8_t* out, uint16_t produced, uint16_t room);
  uint16_t PutFill(uint8_t* out, uint16_t produced, uint16_t room);
  // Whether the bits waiting are the fill octet's own last bits; then every
  // further fill octet puts `*octet` on the line and leaves the register as
  // it was.
  bool FillSettled(uint8_t* octet) const;

  uint8_t fillLine_;  // the fill octet in line order
  uint16_t fillCount_;
  uint32_t register_ = 0;  // bits not yet in a block, the first at bit 0
  unsigned pending_ = 0;   // their number: below 8 between steps with room left
  uint8_t stuffState_ = 0;
  uint16_t frameState_ = 0;
  uint16_t fcs_ = kFcsInitial;
  uint16_t remaining_ = kLeadFill;
  bool lead_ = true;  // no frame began since the start or Reset
  const uint8_t* span_ = nullptr;  // data octets taken but not yet stuffed
  size_t spanLeft_ = 0;
};

// ---------------------------------------------------------------------------
// V.110 rate adaption

// The character format and rate of a V.110 connection: the words of the B1
// configuration.
struct V110Config {
  uint16_t rate = 0;           // bit/s; 0 detects the rate
  uint16_t bitsPerChar = 8;    // 5-8 (low octet used)
  uint16_t parity = 0;         // 0 none, 1 odd, 2 even
  uint16_t stopBits = 0;       // 0 one, 1 two
  uint16_t frameMode = 0;      // nonzero: 0x7E-delimited frames
  uint16_t timeoutOption = 10; // line option V110Timeout
  uint16_t blockSize = 0;
};

// The 80-bit V.110 frame engine: character assembly, frame search and
// synchronisation on receive, frame building on transmit. Octets on the
// B channel carry n frame bits each in bits 0 to n - 1 (bit 0 first), the
// other bits 1.
class V110Codec {
 public:
  // Characters collected into `buffer` (blockSize octets) go up here.
  using Deliver = void (*)(void* context, const uint8_t* data, uint16_t length);
  // The next character to send, false when there is none now.
  using NextChar = bool (*)(void* context, uint8_t* octet);
  // Whether the receiver is congested (the X bit goes out set).
  using Congested = bool (*)(void* context);

  V110Codec(const V110Config& config, uint8_t* buffer, Deliver deliver, NextChar nextChar, Congested congested,
            void* context);

  void SetupRate(uint16_t rate);
  void Receive(const uint8_t* octets, size_t n);
  // Fills n octets (always all of them).
  void Transmit(uint8_t* out, size_t n);
  void Reset();

  bool RateKnown() const { return rateKnown_; }
  uint16_t BitsPerOctet() const { return n_; }
  uint8_t RateType() const { return rateType_; }
  uint8_t EOctet() const { return eOctet_; }
  uint16_t SyncState() const { return syncState_; }
  uint32_t Handshake() const { return handshake_; }
  uint16_t Collected() const { return collected_; }
  bool StartupDone() const { return startup_ >= 256; }

  // The user bits per half frame of each rate type.
  static constexpr uint8_t kUserBits[6] = {3, 6, 12, 18, 24, 15};

 private:
  struct Register {
    uint8_t octet[10];
  };
  static void Shift(Register& reg, uint8_t in, unsigned n);
  static bool FrameFound(const Register& reg);
  void DetectRate(uint8_t octet);
  void ReceiveSynced(uint8_t octet);
  void TakeFrame();
  void PutBits(uint32_t bits, unsigned count);
  void HandleChar(uint8_t c);
  void Flush();
  uint8_t BuildOctet();
  void Refill();
  uint8_t DataOctet(unsigned index);

  V110Config config_;
  uint8_t* buffer_;
  Deliver deliver_;
  NextChar nextChar_;
  Congested congested_;
  void* context_;

  // character format
  uint16_t dataMask_;
  uint16_t stopMask_;
  uint16_t parityMask_;
  uint16_t oddMask_;
  uint16_t startToParity_;
  uint16_t charLength_;
  uint16_t frameMode_;
  uint16_t initialFrameMode_;

  // rate
  bool rateKnown_ = false;
  uint16_t n_ = 1;
  uint8_t rateType_ = 4;
  uint8_t eOctet_ = 0xFD;
  uint8_t unusedMask_ = 0xFE;
  uint8_t usedMask_ = 0x01;
  uint32_t idleUnit_ = 10;

  // receive
  Register frame_{};
  Register detect_[4]{};
  uint16_t countdown_ = 0;
  uint16_t syncState_ = 0;
  uint32_t handshake_ = 1;  // 1 OFF, 0 ON
  // Up to a character less one bit plus a half frame's 24 user bits.
  uint64_t charBits_ = 0;
  uint16_t charCount_ = 0;
  uint32_t idleCountdown_ = 0;
  uint16_t collected_ = 0;

  // transmit
  uint16_t startup_ = 0;
  uint16_t octetIndex_ = 0;
  uint16_t frameCounter_ = 0;
  uint16_t bitsLeft_ = 0;
  uint8_t v110Octet_ = 0;
  uint32_t txBits_ = 0;
  uint16_t txCount_ = 0;
  uint32_t halfBits_ = 0;  // the user bits of the half frame being built
};

// ---------------------------------------------------------------------------
// Handlers

// The block size a handler is built for and, when MakeDataHandler builds
// it, the receive buffer that shares the handler's heap block. Built from a
// block size alone, the handler allocates its buffer itself.
struct RxRoom {
  RxRoom(uint16_t size) : blockSize(size) {}  // NOLINT(google-explicit-constructor): every handler's size argument
  RxRoom(uint16_t size, uint8_t* room) : blockSize(size), storage(room) {}
  uint16_t blockSize;
  uint8_t* storage = nullptr;
};

class DataHandler : public RefObject {
 public:
  // The octets a kind of handler keeps beyond the block size in its receive
  // buffer (the HDLC handler: the FCS).
  static constexpr uint16_t kRxExtra = 0;

  // The receive buffer holds blockSize + extra octets. `owner` is not
  // counted: the channel owns the handler.
  DataHandler(const char* name, PhysicalLayer* owner, RxRoom room, uint16_t extra = 0);
  ~DataHandler() override;

  // Virtual operations in slot order after the deleting destructor.
  virtual void ReadData(LineBlock* block);
  virtual uint16_t WriteData(LineBlock* block);
  virtual void Idle() {}
  // Takes DriverLock itself.
  virtual void Reset();
  // Under DriverLock, for a line that wants to skip idle blocks: whether
  // WriteData would only ask the channel for a packet (and change nothing
  // when there is none), and whether ReadData of a block of nothing but
  // `octet` would change nothing. A handler that cannot tell says no.
  // The channel keeps a yes: the first answer may change only through
  // WriteData, SkipFillRun or Reset, the second only through ReadData or
  // Reset.
  virtual bool OnlyAsksForPacket() const { return false; }
  virtual bool IgnoresRun(uint8_t) const { return false; }
  // Under DriverLock, for a line that wants to skip blocks of fill: when
  // WriteData of `room` octets would produce nothing but a run of one octet
  // and take no packet, moves on as WriteData would, gives the octet and
  // returns true. A handler that cannot tell says no and changes nothing.
  virtual bool SkipFillRun(uint16_t, uint8_t*) { return false; }
  // ReadData of a block whose octets are all one octet (a line that knows
  // its rows says so): a handler that can take the run cheaper overrides it.
  virtual void ReadRun(LineBlock* block) { ReadData(block); }
  // Under DriverLock: the octets of lead fill (before the first frame since
  // the handler began or was reset) that WriteData still puts out as the
  // run SkipFillRun gives; 0 when not in it or when it cannot tell. A line
  // may leave the channel out meanwhile and take the blocks it left out
  // through SkipFillRun later, while the count is what it found: a handler
  // that begins again shows its whole lead fill, more than is left once a
  // block of it went out.
  virtual uint16_t LeadFillLeft() const { return 0; }

  PhysicalLayer* Owner() const { return owner_; }
  uint16_t BlockSize() const { return blockSize_; }
  uint16_t ReceiveLength() const { return rxLength_; }
  // False when the receive buffer could not be allocated: the handler then
  // drops what it receives.
  bool Usable() const { return rxBuffer_ != nullptr; }

 protected:
  // Moves along the current chain (skipping empty packets); `nextChain`
  // allows asking the channel for the next chain when the current one ends.
  // False when nothing is left.
  bool NextTxOctets(bool nextChain);
  // Makes `packet` the one the handler sends from, from its first octet.
  void TakeTxPacket(Packet* packet);
  // Clears the transmit position and packet (not the packet's reference:
  // the channel owns its transmit packets).
  void ForgetTx();
  bool TxForgotten() const { return !txPacket_ && !txPosition_ && txRemaining_ == 0; }
  void Deliver(const uint8_t* data, uint16_t length, uint16_t status);

  PhysicalLayer* owner_;
  uint16_t blockSize_;
  uint8_t* rxBuffer_ = nullptr;
  bool ownsRxBuffer_ = false;  // false: the buffer lies in the handler's block
  uint16_t rxLength_ = 0;
  uint16_t rxState_ = 0;
  const uint8_t* txPosition_ = nullptr;
  uint16_t txRemaining_ = 0;
  uint16_t txState_ = 0;
  Packet* txPacket_ = nullptr;
};

class TransHdl : public DataHandler {
 public:
  static constexpr uint16_t kRingSize = 64;

  TransHdl(PhysicalLayer* owner, RxRoom room);
  void ReadData(LineBlock* block) override;
  uint16_t WriteData(LineBlock* block) override;
  void Reset() override;

 private:
  void FillRing();

  uint8_t ring_[kRingSize] = {};
  uint16_t ringWrite_ = 0;
  uint16_t ringRead_ = 0;
  uint16_t ringFill_ = 0;
};

class PktHdl : public DataHandler {
 public:
  PktHdl(PhysicalLayer* owner, RxRoom room, uint32_t fcsCheck);
  void ReadData(LineBlock* block) override;
  uint16_t WriteData(LineBlock* block) override;
  void Reset() override;

 private:
  // Moves along the current chain, never on to the next one (the frame
  // ends with its chain); false at its end, with the position forgotten.
  bool MoreInChain();
  // Takes the channel's next chain that holds octets; false when it has
  // none, with the position forgotten.
  bool StartChain();
  // Fills the block from the current chain, which has octets waiting.
  uint16_t FillBlock(LineBlock* block);

  uint32_t fcsCheck_;
  uint16_t fcs_ = kFcsInitial;
};

class HDLCHdl : public DataHandler, private HdlcFrameSource {
 public:
  static constexpr uint16_t kRxExtra = 2;

  HDLCHdl(PhysicalLayer* owner, RxRoom room, uint8_t fillOctet, uint16_t fillCount);
  void ReadData(LineBlock* block) override;
  // Flags or idle: once the decoder holds on the octet, the rest is taken.
  void ReadRun(LineBlock* block) override;
  uint16_t WriteData(LineBlock* block) override;
  void Reset() override;
  // Between frames with the fill sent; a run the decoder holds on.
  bool OnlyAsksForPacket() const override;
  bool IgnoresRun(uint8_t octet) const override;
  // In the fill that has settled (the lead fill before the first frame).
  bool SkipFillRun(uint16_t room, uint8_t* octet) override;
  uint16_t LeadFillLeft() const override { return encoder_.LeadFillLeft(); }

  const HdlcDecoder& Decoder() const { return decoder_; }
  const HdlcEncoder& Encoder() const { return encoder_; }

 private:
  bool BeginFrame() override;
  bool NextOctet(uint8_t* octet) override;
  size_t NextOctets(const uint8_t** octets) override;
  static void DeliverFrame(void* context, const uint8_t* data, uint16_t length, uint16_t status);

  HdlcDecoder decoder_;
  HdlcEncoder encoder_;
};

class V110Hdl : public DataHandler {
 public:
  // Reads the B1 configuration of the current PLCI (a CAPI request of that
  // PLCI is being handled) and the line's V110Timeout.
  V110Hdl(PhysicalLayer* owner, RxRoom room);
  // With an explicit configuration (boards and tests that know it).
  V110Hdl(PhysicalLayer* owner, RxRoom room, const V110Config& config);
  void ReadData(LineBlock* block) override;
  uint16_t WriteData(LineBlock* block) override;
  void Reset() override;

  const V110Codec& Codec() const { return codec_; }

 private:
  static V110Config ContextConfig(PhysicalLayer* owner, uint16_t blockSize);
  static void DeliverBlock(void* context, const uint8_t* data, uint16_t length);
  static bool NextChar(void* context, uint8_t* octet);
  static bool Congested(void* context);

  V110Codec codec_;
};

// Builds a handler of kind T for blocks of `blockSize` with its receive
// buffer (the block size and T's extra octets) behind it in the same heap
// block: the two live and go together, so one allocation and one release
// serve both. Null when memory runs out.
template <typename T, typename... Args>
RefPtr<T> MakeDataHandler(AllocSite site, PhysicalLayer* owner, uint16_t blockSize, Args... args) {
  const size_t room = std::max<size_t>(size_t{blockSize} + T::kRxExtra, 1);
  void* memory = newHelper(sizeof(T) + room, &LocalHeap, site.file, site.line);
  if (!memory) return nullptr;
  auto* storage = static_cast<uint8_t*>(memory) + sizeof(T);
  return ::new (memory) T(owner, RxRoom(blockSize, storage), args...);
}

}  // namespace morvane
