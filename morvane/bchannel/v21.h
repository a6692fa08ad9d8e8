// V.21 channel 2 (300 bit/s FSK, mark 1650 Hz, space 1850 Hz), the T.30
// control channel: a sender that modulates the bytes of its data stream and
// a receiver that demodulates line bytes into its data stream, which finds
// the HDLC frames.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/faxstream.h"

namespace morvane {

// 5000 x sin(2 pi i / 160): one period in 160 entries and 40 more, so that
// entry i + 40 is the cosine of entry i.
extern const int16_t V21ToneTable[200];

class V21Channel : public ModemStream {
 public:
  // The sender: 100 ms of silence, the stream's bytes (earliest bit in bit
  // 7), then `trailingSilence` samples of silence and event 5.
  V21Channel(DataStream* stream, uint32_t trailingSilence, StreamOwnerCallback callback, void* owner);
  // The receiver: events 2 when it finds the carrier (three HDLC flags),
  // 6 when it loses it.
  V21Channel(DataStream* stream, StreamOwnerCallback callback, void* owner);

  size_t ReadData(uint8_t* buffer, size_t n) override;
  void WriteData(const uint8_t* bytes, size_t n) override;

  bool Sending() const { return sending_; }
  bool CarrierOn() const { return carrier_; }

 private:
  enum SendState : uint16_t { kLeadSilence, kNextByte, kNextBit, kTone, kTrailer, kComplete };

  int16_t NextSample();
  void Receive(int16_t x);
  void SampleBit();
  void LoseCarrier();

  bool sending_;

  // Sender.
  SendState sendState_ = kLeadSilence;
  uint32_t samples_ = 0;
  uint16_t mask_ = 0;
  uint8_t byte_ = 0;
  uint16_t tablePos_ = 0;
  uint16_t step_ = 0;
  uint32_t trailer_ = 0;

  // Receiver.
  uint32_t sampleCount_ = 0;
  int16_t previousX_ = 0;
  int16_t previousY_ = 0;
  int16_t level_ = 0;
  uint16_t shift_ = 8;
  bool carrier_ = false;
  int16_t lossThreshold_ = 0;
  uint16_t counter_ = 0;  // weak samples with the carrier on, flag score without
  uint16_t tonePos_ = 0;  // the sample's place in the correlators' 160-sample cycle
  int16_t markSin_ = 0, markCos_ = 0, spaceSin_ = 0, spaceCos_ = 0;
  uint16_t decisions_ = 0;
  uint16_t vote_ = 0;
  int32_t bitLevel_ = -1;
  uint16_t clock_ = 0;
  uint16_t byteRegister_ = 0x8000;
  uint16_t flagRegister_ = 0xFFFF;
};

}  // namespace morvane
