/*
 * Keeps the counted set of legs belonging to a call, plays progress tones on a B channel, and
 * offers a resume request to a line's applications. The leg set and the application map are walked
 * under DriverLockGuard, but events and indications go out after it is released, working from a
 * referenced copy. Entries can therefore leave the map while they are being told.
 */
#include "morvane/signalling/networkrole.h"

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/queue.h"
#include "morvane/signalling/callref.h"

namespace morvane {

namespace {
uint64_t KeyOf(const CallRef* leg) { return reinterpret_cast<uintptr_t>(leg); }
}  // namespace

// Membership holds one reference on the leg and one on the owner. A duplicate returns false before
// either count changes. Both counts rise after the lock is dropped, so the caller must already
// keep both objects alive.
bool CountedLegs::Add(CallRef* owner, CallRef* leg) {
  {
    DriverLockGuard lock;
    if (!legs_.InsertIfAbsentLocked(KeyOf(leg), leg).inserted) return false;
  }
  leg->AddRef();
  owner->AddRef();
  return true;
}

bool CountedLegs::Remove(CallRef* owner, CallRef* leg) {
  void* removed = nullptr;
  {
    DriverLockGuard lock;
    removed = legs_.Remove(KeyOf(leg));
  }
  if (removed == nullptr) return false;
  // Keeps the owner alive until return, even if the two releases below drop the last other
  // references.
  RefPtr<CallRef> hold(owner);
  static_cast<CallRef*>(removed)->Release();
  owner->Release();
  return true;
}

std::vector<RefPtr<CallRef>> CountedLegs::Snapshot() const {
  std::vector<RefPtr<CallRef>> legs;
  // Covers the whole walk, so each leg is referenced before a concurrent Remove can drop the set's
  // reference.
  DriverLockGuard lock;
  for (OrderedMap::Node* it = legs_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
    legs.emplace_back(static_cast<CallRef*>(it->value));
  return legs;
}

void CountedLegs::Tell(CallRef* owner, uint16_t key, const uint8_t* data, uint16_t length) {
  for (RefPtr<CallRef>& leg : Snapshot()) leg->DispatchHelperEvent(owner, key, data, length);
}

// Only Dial depends on toneSequence: 1 selects kDial1, while 0 or 2 selects kDial0. The arrays are
// static, so the returned pointer stays valid.
const uint8_t* NetworkToneCadence(uint32_t toneSequence, NetworkTone tone) {
  static constexpr uint8_t kDial0[] = {0x01, 0xF8};
  static constexpr uint8_t kDial1[] = {0x04, 0x9E, 0x18, 0xF8, 0x42};
  static constexpr uint8_t kRingback[] = {0x04, 0xE4, 0x64, 0x64, 0x64};
  static constexpr uint8_t kBusy[] = {0x02, 0xB2, 0x32};
  switch (tone) {
    case NetworkTone::Dial: return toneSequence == 1 ? kDial1 : kDial0;
    case NetworkTone::Ringback: return kRingback;
    case NetworkTone::Busy: return kBusy;
    default: return nullptr;
  }
}

void PlayNetworkTone(BChannel* channel, NetworkTone tone, uint32_t toneSequence, uint16_t playWhileConnected) {
  if (channel == nullptr) return;
  const XString cadence = XString::FromStruct(NetworkToneCadence(toneSequence, tone));
  switch (tone) {
    case NetworkTone::Dial:
    case NetworkTone::Ringback: channel->SetToneSignal(426, 0, kNetworkToneLevel, cadence, playWhileConnected); break;
    case NetworkTone::Busy: channel->SetToneSignal(400, 450, kNetworkToneLevel, cadence, playWhileConnected); break;
    case NetworkTone::Off: channel->SetToneSignal(0, 0, kNetworkToneLevel, XString(), 0); break;
  }
}

void AskApplicationsToResume(CallRef* call, const XString& identity, const XString& channel, int16_t coding) {
  Controller* line = call ? call->GetController() : nullptr;
  if (line == nullptr) return;
  Queue asked;
  {
    DriverLockGuard lock;
    OrderedMap& applications = line->Applications();
    for (OrderedMap::Node* it = applications.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      auto* application = dynamic_cast<Application*>(static_cast<ApplicationEvents*>(it->value));
      // A failed PushBack skips the application before its counts are raised, since only queued
      // entries are released below.
      if (application == nullptr || !asked.PushBack(application)) continue;
      application->AddRef();
      application->EnterBusy();
    }
  }
  // Every queued application is asked, even after one has returned a PLCI.
  while (auto* application = static_cast<Application*>(asked.Pop())) {
    if (PLCI* plci = application->ResumeInd(line, call, identity.Struct())) {
      if (!channel.IsEmpty() && GetCallPlciLinks().infoInd != nullptr) {
        InfoRecord info;
        info.coding = coding;
        info.maskBit = 8;
        info.infoNumber = 0x18;
        info.contents = channel;
        GetCallPlciLinks().infoInd(plci, info);
      }
    }
    application->ReleaseWithNotify();
    application->Release();
  }
}

}  // namespace morvane
