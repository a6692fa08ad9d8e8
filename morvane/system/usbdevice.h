// The USB side of a board's device: the configuration descriptor (fetched
// once), the configuration handle, a copy of the selected interface, and
// the bookkeeping that keeps request IRPs away from the bus while a pipe
// completion of the device is being processed (the count of completions in
// progress and the list of deferred IRPs, under the device's own spin lock).
//
// Every request goes to the lower device as IOCTL_INTERNAL_USB_SUBMIT_URB;
// the requests the device sends for itself (configuration, interface,
// vendor requests, a pipe's abort at close) are one block of system memory
// each, holding the URB and its data.
#pragma once
#include <atomic>
#include <cstdint>

#include "morvane/system/usbdescriptor.h"
#include "platform/spinlock.h"
#include "platform/usb.h"
#include "platform/wdm.h"

namespace morvane {

class WdmDevice;
class USBPipe;

// Called with its context after every successful transfer of a pipe, at
// dispatch level under DriverLock.
using USBPipeCallback = void (*)(void* context);

class UsbDevice {
 public:
  explicit UsbDevice(WdmDevice* device);
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // Selects the configuration (every interface at its alternate setting 0)
  // and then the interface setting asked for.
  platform::NTSTATUS USBStartDevice(uint8_t interfaceNumber, uint8_t alternate);
  platform::NTSTATUS USBSetInterface(uint8_t interfaceNumber, uint8_t alternate);
  // Deconfigures a started device; forgets the selected interface.
  platform::NTSTATUS USBStopDevice();
  // A vendor request to the device (host to device) with a copy of the
  // data; only while the device is started (else 0). With wait the final
  // status, else what the lower device answered.
  platform::NTSTATUS USBRequest(const void* data, uint32_t length, uint8_t request, uint16_t value, uint16_t index,
                                bool wait);
  // The configuration descriptor (fetched once), or an empty view.
  ConfigDescriptorView GetConfigDescriptor();
  // The pipe of an endpoint of the selected interface, of the kind its type
  // and direction ask for; none without an interface, for an endpoint it
  // does not have, for a control pipe, or for packet length 0.
  USBPipe* OpenPipe(uint8_t endpointAddress, uint16_t packetLength, uint16_t packetsPerRequest, void* context,
                    USBPipeCallback callback);

  WdmDevice* Device() const { return device_; }
  platform::DEVICE_OBJECT* Lower() const;
  const platform::USBD_INTERFACE_INFORMATION* SelectedInterface() const { return interface_; }

  // The pipes' side. A completion begins and ends around its processing;
  // the outermost one sends the IRPs deferred meanwhile when it ends.
  void BeginCompletion();
  void EndCompletion();
  // Sends the IRP to the lower device, or defers it while a completion of
  // the device runs. False when the lower device refused it at once.
  void SendOrDefer(platform::IRP* irp);
  // The completion's own processing is over (its deferred IRPs may go).
  void ProcessingDone();
  // Completions of the device in progress right now, and those of them
  // still inside their processing (tests).
  uint32_t CompletionsInProgress() const;
  uint32_t CompletionsBeingProcessed() const { return processing_.load(); }
  // Sends an URB of its own (behind the IRPs deferred so far) and waits for
  // it: the final status (the URB status in *usbdStatus when given). Not
  // from inside a completion.
  platform::NTSTATUS SendUrbAndWait(platform::URB* urb, platform::USBD_STATUS* usbdStatus);

 private:
  platform::NTSTATUS SelectConfiguration(const ConfigDescriptorView& config);
  void SendDeferred();

  WdmDevice* device_;
  uint8_t* configDescriptor_ = nullptr;  // a copy, driver heap
  uint32_t configLength_ = 0;
  platform::USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
  platform::USBD_INTERFACE_INFORMATION* interface_ = nullptr;  // a copy, driver heap

  mutable platform::KSpinLock lock_;
  uint32_t completions_ = 0;
  std::atomic<uint32_t> processing_{0};
  platform::LIST_ENTRY deferred_;
};

}  // namespace morvane
