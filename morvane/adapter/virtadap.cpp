/*
 * Carries each adapter state change to the board's interrupt before the base class records it, and
 * gives adapters without hardware a numbered device of their own. Bus access decides how far a
 * call gets: HardwareAdapter reaches a device only through it, while VirtualAdapter ignores any it
 * is offered. Virtual devices share one highest number, raised by the constructor and by
 * BindAdapter under DriverLock.
 */
#include "morvane/adapter/virtadap.h"

#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

// ---------------------------------------------------------------------------
// HardwareAdapter

namespace {

HardwareAdapter::DeviceUseHook g_deviceUseHook = nullptr;

}  // namespace

HardwareAdapter::HardwareAdapter(const AdapterContext& context, const char* name)
    : RefObject(name), Adapter(&context, name), row_(context.row) {}

HardwareAdapter::HardwareAdapter() : RefObject("Invalid"), Adapter(nullptr, "Invalid") {}

HardwareAdapter::~HardwareAdapter() {
  HardwareAdapter::SetState(ADAPTER_OFF);
  // Comes after the switch-off, so the interrupt is disconnected while the lower device is still
  // referenced.
  if (lowerDevice_ && releaseLower_) releaseLower_(lowerDevice_);
  lowerDevice_ = nullptr;
}

void HardwareAdapter::SetDeviceUseHook(DeviceUseHook hook) { g_deviceUseHook = hook; }

void HardwareAdapter::HoldLowerDevice(platform::DEVICE_OBJECT* lower, void (*release)(platform::DEVICE_OBJECT*)) {
  lowerDevice_ = lower;
  releaseLower_ = release;
}

void HardwareAdapter::Update() {
  if (State() == ADAPTER_OFF || !BusAccess() || !g_deviceUseHook) return;
  g_deviceUseHook(BusAccess(), !Applications().IsEmpty());
}

void HardwareAdapter::SetState(uint16_t state) {
  // Packs old and new state into one number, old times 3 plus new, so it must be read before
  // Adapter::SetState changes State(). With on as 2, standby to on is 1 * 3 + 2 = 5 and on to
  // standby is 7; on to on gives 8 and leaves the interrupt alone.
  const unsigned change = State() * 3u + state;
  DeviceBase* bus = HasResources() ? BusAccess() : nullptr;
  if (change == 2 || change == 5) {
    // A failed connect is only traced; the adapter still takes the new state.
    if (bus && !bus->ConnectInterrupt(state)) Trace(TRACE_TEXT, "Error connecting interrupt");
  } else if (change == 6 || change == 7) {
    if (bus) bus->DisconnectInterrupt(state);
  }
  Adapter::SetState(state);
}

// ---------------------------------------------------------------------------
// SingleLineAdapter

SingleLineAdapter::SingleLineAdapter(const AdapterContext& context, const char* name, uint32_t channels)
    : RefObject(name), HardwareAdapter(context, name), Controller(context, name, 0, channels) {
  AddController(this);
}

// The line part goes first, then the adapter part. The adapter's array
// lists this object with a reference of its own, so the object only dies
// after Shutdown has taken it out of the array.
SingleLineAdapter::~SingleLineAdapter() = default;

Adapter* SingleLineAdapter::GetAdapter() { return this; }

void SingleLineAdapter::SetAdapter(Adapter*) {}

// ---------------------------------------------------------------------------
// VirtualAdapter

VirtualAdapter::VirtualAdapter(const AdapterContext& context, const char* name, VirtualDevice* device)
    : RefObject(name), HardwareAdapter(context, name), device_(device) {
  if (!device_) device_ = new (MORVANE_HERE) VirtualDevice(context);
}

VirtualAdapter::~VirtualAdapter() {
  // Runs before the HardwareAdapter destructor, whose SetState therefore must not need this
  // device.
  delete device_;
  device_ = nullptr;
  // A client the clock still lists would be ticked after it is gone.
  UnregisterSoftClock(this);
}

void VirtualAdapter::Update() {}

void VirtualAdapter::SetBusAccess(DeviceBase*, const BusResources*) {}

// ---------------------------------------------------------------------------
// VirtualDevice

namespace {

uint32_t g_highestVirtualDevice = 0;

}  // namespace

uint32_t VirtualDevice::HighestNumber() {
  DriverLockGuard lock;
  return g_highestVirtualDevice;
}

VirtualDevice::VirtualDevice(const AdapterContext& context) : DeviceBase(context, ADAPTER_ON, false) {
  Trace(TRACE_TEXT, "%p: VirtualDevice::VirtualDevice", this);
  DriverLockGuard lock;
  // Known locations raise the mark so that new numbers cannot repeat them: after a record at 4,
  // the next one without location gets 5.
  if (context.Location0 != kNoLocation && context.Location0 > g_highestVirtualDevice)
    g_highestVirtualDevice = context.Location0;
}

VirtualDevice::~VirtualDevice() {
  Trace(TRACE_TEXT, "%p: VirtualDevice::~VirtualDevice", this);
  ForgetAdapter();
}

void VirtualDevice::BindAdapter() {
  if (Location0() == kNoLocation) {
    DriverLockGuard lock;
    // Set before the base class binds, which then sees the new location. Counting up first makes 1
    // the lowest number given.
    SetLocation0(++g_highestVirtualDevice);
  }
  DeviceBase::BindAdapter();
}

}  // namespace morvane
