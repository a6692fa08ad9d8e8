// What the calls of the network role share, DSS1 and 1TR6 alike: the
// counted set of a call's legs (one per terminal that answered its SETUP on
// a basic-rate bus), the in-band tones the network plays on a speech
// call's B channel, and the question to the applications when a terminal
// resumes a parked call.
//
// The leg set holds each leg counted and, for each, one reference on the
// call that owns it: a leg is never reached after it is gone, and the call
// lives as long as a leg may still report to it.
#pragma once
#include <cstdint>
#include <vector>

#include "morvane/orlune/map.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class BChannel;
class CallRef;

class CountedLegs {
 public:
  // Lists the leg (once); it and the owner each get one reference.
  bool Add(CallRef* owner, CallRef* leg);
  // Takes the leg from the list and drops the two references; false when
  // it was not listed.
  bool Remove(CallRef* owner, CallRef* leg);
  // Every listed leg hears the helper event, each held while it does (legs
  // may leave the list meanwhile).
  void Tell(CallRef* owner, uint16_t key, const uint8_t* data, uint16_t length);
  // The listed legs, held.
  std::vector<RefPtr<CallRef>> Snapshot() const;
  int32_t Count() const { return legs_.Count(); }
  bool IsEmpty() const { return legs_.IsEmpty(); }

 private:
  OrderedMap legs_;  // leg -> leg, counted
};

// The network's in-band tones.
enum class NetworkTone : uint8_t { Off, Dial, Ringback, Busy };

// The level of the tones (the 16-bit value 51443).
inline constexpr int16_t kNetworkToneLevel = static_cast<int16_t>(51443 - 65536);

// The cadence of the tone for the line's ToneSequence option, as a CAPI
// struct (first byte the length), or null for no cadence.
const uint8_t* NetworkToneCadence(uint32_t toneSequence, NetworkTone tone);

// A terminal resumes the parked call `identity` (Call identity contents):
// every application on the call's line is asked whether it holds it (each
// held while it is asked, so none goes away meanwhile). A PLCI that takes
// the call hears the call's channel (`channel`, Channel identification
// contents; nothing when empty) as info element 0x18 in `coding`.
void AskApplicationsToResume(CallRef* call, const XString& identity, const XString& channel, int16_t coding);

// Switches the channel's tone generator to the tone (frequencies, level and
// cadence of the network), playing on while the channel is connected or not.
void PlayNetworkTone(BChannel* channel, NetworkTone tone, uint32_t toneSequence, uint16_t playWhileConnected);

}  // namespace morvane
