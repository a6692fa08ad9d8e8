// BDispatchOfChannel: a B3 dispatcher that stays registered for its channel
// while it lives, so that a later B3 connection on the same channel uses it
// again instead of building a second one over the channel's B2 object.
//
// Each protocol (`Derived`) keeps a registry of its own: a channel's T.70
// dispatcher is never found as its fax one. The registry does not count
// its dispatchers; one leaves it when it goes (or earlier, by Unregister).
#pragma once
#include <cstdint>
#include <optional>

#include "morvane/adapter/physlayr.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

template <class Derived>
class BDispatchOfChannel : public BDispatch {
 public:
  // The dispatcher registered for `channel`, or null.
  static Derived* Registered(const PhysicalLayer* channel) {
    DriverLockGuard lock;
    return static_cast<Derived*>(static_cast<BDispatchOfChannel*>(registry_.Find(ChannelKey(channel))));
  }

 protected:
  BDispatchOfChannel(const char* name, LayerObject* link, PhysicalLayer* channel)
      : BDispatch(name, link, channel), key_(channel) {
    DriverLockGuard lock;
    registry_.Insert(ChannelKey(channel), this);
  }
  ~BDispatchOfChannel() override { Unregister(); }

  // What Create answers before it builds anything: 0 without a channel, the
  // dispatcher registered for it; nothing when a new one is to be built.
  static std::optional<ObjectOrInfo> Existing(const PhysicalLayer* channel) {
    if (!channel) return ObjectOrInfo{0};
    if (Derived* registered = Registered(channel)) return AsResult(registered);
    return std::nullopt;
  }

  // Leaves the registry; a newer dispatcher of the same channel stays.
  void Unregister() {
    DriverLockGuard lock;
    if (registry_.Find(ChannelKey(key_)) == this) registry_.Remove(ChannelKey(key_));
  }

  const PhysicalLayer* key_;  // the channel it was registered for

 private:
  static uint64_t ChannelKey(const PhysicalLayer* channel) { return reinterpret_cast<uintptr_t>(channel); }

  static inline OrderedMap registry_;
};

}  // namespace morvane
