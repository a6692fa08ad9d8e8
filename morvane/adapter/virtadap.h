// The adapter bases between Adapter and the concrete adapters.
//
// HardwareAdapter is the base of every adapter that a device of the
// operating system drives: its interrupt is connected through that device
// when it goes on and disconnected when it leaves the on state.
// SingleLineAdapter is a HardwareAdapter that is also its one line (one
// object, one reference count). VirtualAdapter, with its VirtualDevice, is
// the base of the adapters without hardware (SIP, loopback): the device
// exists only so that the adapter binds to its record like a board does, and
// numbers such records so that they bind again by location after the next
// apply.
#pragma once
#include <cstdint>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "platform/wdm.h"

namespace morvane {

class USBPipe;

class HardwareAdapter : public Adapter {
 public:
  HardwareAdapter(const AdapterContext& context, const char* name);
  // The adapter part of a board class that shares it between several bases
  // (the most derived class builds it): named "Invalid", no row.
  HardwareAdapter();

  // While the adapter is not off and has a device, tells the device whether
  // any application uses the adapter (the device side installs how).
  void Update() override;
  // Connects the interrupt when going on (off or standby to on) and
  // disconnects it when leaving on, then the Adapter behaviour.
  void SetState(uint16_t state) override;

  const ModelTableRow* Row() const { return row_; }

  // The USB side of the board's device (defined by the system interface);
  // STATUS_UNSUCCESSFUL, or none for OpenPipe, without a device.
  platform::NTSTATUS UsbStart(uint8_t interfaceNumber, uint8_t alternate);
  platform::NTSTATUS UsbStop();
  platform::NTSTATUS UsbRequest(const void* data, uint32_t length, uint8_t request, uint16_t value, uint16_t index,
                                bool wait);
  USBPipe* OpenPipe(uint8_t endpointAddress, uint16_t packetLength, uint16_t packetsPerRequest, void* context,
                    void (*callback)(void* context));

  // The lower device of the board's stack, when the device side holds a
  // reference on it; the adapter drops that reference when it goes.
  void HoldLowerDevice(platform::DEVICE_OBJECT* lower, void (*release)(platform::DEVICE_OBJECT*));
  platform::DEVICE_OBJECT* LowerDevice() const { return lowerDevice_; }

  // How Update reaches the device: set by the device side (null: nothing).
  using DeviceUseHook = void (*)(DeviceBase* device, bool inUse);
  static void SetDeviceUseHook(DeviceUseHook hook);

 protected:
  // Switched off through this class's own SetState first, so the interrupt is
  // disconnected before anything of the adapter goes.
  ~HardwareAdapter() override;

 private:
  const ModelTableRow* row_ = nullptr;
  platform::DEVICE_OBJECT* lowerDevice_ = nullptr;
  void (*releaseLower_)(platform::DEVICE_OBJECT*) = nullptr;
};

// An adapter that is its own one line: the line's adapter is always this
// object, and the line cannot be given another.
class SingleLineAdapter : public HardwareAdapter, public Controller {
 public:
  SingleLineAdapter(const AdapterContext& context, const char* name, uint32_t channels);

  Adapter* GetAdapter() override;
  void SetAdapter(Adapter* adapter) override;

 protected:
  ~SingleLineAdapter() override;
};

class VirtualDevice;

// An adapter without hardware. Its device is owned: created here when none
// is given, deleted with the adapter. It has no bus access; only switching
// on and off (and the idle hook) do anything.
class VirtualAdapter : public HardwareAdapter, public SoftClockClient {
 public:
  VirtualAdapter(const AdapterContext& context, const char* name, VirtualDevice* device = nullptr);

  void Update() override;
  void SetBusAccess(DeviceBase* bus, const BusResources* resources) override;

  VirtualDevice* Device() const { return device_; }

 protected:
  ~VirtualAdapter() override;

 private:
  VirtualDevice* device_;
};

// The device of a VirtualAdapter: on from the start, never appends a record.
// A record without location gets the next virtual device number as its
// Location0 when the device binds.
class VirtualDevice : public DeviceBase {
 public:
  explicit VirtualDevice(const AdapterContext& context);
  // Forgets its adapter and record first: the adapter is being destroyed
  // anyway (it owns this device), so it is not switched off from here, and
  // the record keeps its AdapterID.
  ~VirtualDevice() override;

  void BindAdapter() override;

  // The highest virtual device number given or seen so far.
  static uint32_t HighestNumber();
};

}  // namespace morvane
