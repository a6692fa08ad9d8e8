// The simulation back end of the bus: PCI functions and USB devices whose
// registers, endpoints and descriptors are models that a test or a chip
// model supplies.
//
// PCI: every function has a 256-byte configuration space (ids, class, BARs
// that size themselves the standard way, interrupt line and pin), I/O port
// ranges and memory windows whose every access reaches its model, an
// interrupt line the model raises (delivered on the bus's interrupt thread)
// and the DMA translation through which the model reads and writes the
// common buffers the driver allocated (bus addresses below 4 GB).
//
// USB: every device answers IOCTL_INTERNAL_USB_SUBMIT_URB for the nine URB
// functions the driver sends; a 1 ms frame counter runs on the platform
// clock (the settable one in tests) and, while isochronous transfers are
// scheduled, moves only by the frames the bus runs: a bus that fell behind
// the clock (the host process descheduled) runs every frame that is due,
// one after the other, each with its completions, instead of skipping or
// bunching them; every URB completes on the bus thread at dispatch level;
// a model may stall an endpoint, and the test may unplug the device. Every
// URB submitted and completed can be written to a pcapng capture in the
// USBPcap layout (link type 249).
//
// Each function or device is the bus below its own physical device object,
// which the test (or the host's device manager) hands to the driver's
// AddDevice and starts with Resources().
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus.h"
#include "platform/event.h"
#include "platform/pnp.h"
#include "platform/usb.h"

namespace platform::sim {

// ---------------------------------------------------------------------------
// PCI

// The registers behind a function's BARs.
class PciModel {
 public:
  virtual ~PciModel() = default;
  virtual uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) = 0;
  virtual void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) = 0;
  // The device-specific bytes of the configuration space (0x40 and above)
  // that the model answers itself (pins, status): true when it took the
  // access. The base leaves every byte to the bus.
  virtual bool ReadConfig(uint32_t offset, uint8_t* value) {
    (void)offset;
    (void)value;
    return false;
  }
  virtual bool WriteConfig(uint32_t offset, uint8_t value) {
    (void)offset;
    (void)value;
    return false;
  }
};

struct BarLayout {
  bool io;          // I/O port range, else a 32-bit memory window
  uint32_t length;  // a power of two (at least 16 for memory, 4 for ports)
};

struct PciIdentity {
  uint16_t vendor;
  uint16_t device;
  uint16_t subsystemVendor;
  uint16_t subsystem;
  uint32_t classCode;  // base, sub, interface (24 bits)
  uint8_t revision;
};

constexpr size_t kConfigSpaceSize = 256;

class SimBus;

// What the bus's physical device objects point at.
struct BusChild {
  SimBus* bus;
  bool usb;
};

class SimPciFunction : private BusChild {
 public:
  DEVICE_OBJECT* Pdo() const { return pdo_; }
  // The resources the bus assigned, as a start request carries them.
  CM_RESOURCE_LIST Resources() const;
  uint32_t BarBase(unsigned bar) const { return bar < bars_.size() ? bases_[bar] : 0; }
  uint32_t Vector() const { return vector_; }
  // A copy of the configuration space as the bus holds it.
  std::vector<uint8_t> ConfigSpace() const;
  // The model raises its interrupt line: one delivery on the interrupt
  // thread.
  void RaiseInterrupt();
  // The wait-wake request the driver armed on the function, if any; the
  // function wakes the system (completes it with success): false when none
  // was armed.
  bool WaitWakeArmed() const { return waitWake_.load() != nullptr; }
  bool WakeSystem();
  // Configuration requests fail with STATUS_UNSUCCESSFUL while set.
  void FailConfigAccess(bool fail) { failConfig_ = fail; }
  // The model's DMA through the bus's translation table: false (nothing
  // moved) when the range lies outside every common buffer.
  bool DmaRead(uint32_t busAddress, void* data, size_t length);
  bool DmaWrite(uint32_t busAddress, const void* data, size_t length);

 private:
  friend class SimBus;
  SimPciFunction(SimBus* bus, const PciIdentity& identity, std::vector<BarLayout> bars, PciModel* model);
  NTSTATUS ConfigRequest(bool write, const ReadWriteConfigArgs& args);
  void WriteConfigByte(uint32_t offset, uint8_t value);

  SimBus* bus_;
  PciModel* model_;
  DEVICE_OBJECT* pdo_ = nullptr;
  std::vector<BarLayout> bars_;
  std::vector<uint32_t> bases_;
  std::vector<std::vector<uint8_t>> apertures_;  // what a plain load of a window sees
  uint32_t vector_ = 0;
  mutable std::mutex configMutex_;
  uint8_t config_[kConfigSpaceSize] = {};
  std::atomic<bool> failConfig_{false};
  std::atomic<IRP*> waitWake_{nullptr};
};

// ---------------------------------------------------------------------------
// USB

// The bus's frame counter as a device sees it, in the start-of-frame
// packets it receives. Read without any lock.
class UsbFrameCounter {
 public:
  virtual uint32_t FrameNumber() const = 0;

 protected:
  ~UsbFrameCounter() = default;
};

// A device's descriptors and endpoints. Called on the bus thread, one call
// at a time per bus.
class UsbModel {
 public:
  virtual ~UsbModel() = default;
  virtual std::vector<uint8_t> DeviceDescriptor();
  // The whole configuration descriptor as the device sends it (a model may
  // lie in it).
  virtual std::vector<uint8_t> ConfigurationDescriptor() = 0;
  // A vendor request to the device; `data` holds `*length` bytes (host to
  // device) or receives up to that many (device to host, *length set).
  virtual USBD_STATUS VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data,
                                    uint32_t* length);
  // Data the host sent on an OUT endpoint (a bulk or interrupt transfer, or
  // one isochronous packet).
  virtual USBD_STATUS Out(uint8_t endpoint, const uint8_t* data, uint32_t length);
  // Data for an IN endpoint, at most `capacity` bytes: false when the
  // device has nothing (a bulk or interrupt transfer waits; an isochronous
  // packet comes back empty).
  virtual bool In(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t* length);
};

// For tests: one interface (number 0) with an OUT and an IN endpoint of
// each kind (bulk 0x01/0x81, isochronous 0x02/0x82, interrupt 0x03/0x83),
// alternate setting 1 with the same endpoints; whatever goes out on one
// comes back on its IN twin, in order (bulk as a byte stream, the others
// chunk by chunk). Vendor requests are recorded.
class LoopUsbModel : public UsbModel {
 public:
  struct VendorCall {
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> data;
  };
  static constexpr uint16_t kBulkPacket = 64;
  static constexpr uint16_t kIsoPacket = 40;
  static constexpr uint16_t kInterruptPacket = 16;

  std::vector<uint8_t> ConfigurationDescriptor() override;
  USBD_STATUS VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data,
                            uint32_t* length) override;
  USBD_STATUS Out(uint8_t endpoint, const uint8_t* data, uint32_t length) override;
  bool In(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t* length) override;

  std::vector<VendorCall> VendorCalls() const;

 private:
  mutable std::mutex mutex_;
  std::deque<uint8_t> bulk_;
  std::deque<std::vector<uint8_t>> chunks_[4];  // by endpoint number
  std::vector<VendorCall> vendorCalls_;
};

class SimUsbDevice final : private BusChild, public UsbFrameCounter {
 public:
  DEVICE_OBJECT* Pdo() const { return pdo_; }
  // The frame its bus is at (SimBus::CurrentFrame).
  uint32_t FrameNumber() const override;
  // The device vanishes: every URB in flight and every later one fails with
  // STATUS_DEVICE_NOT_CONNECTED.
  void Unplug();
  // The endpoint halts: the transfers waiting on it and the next ones fail
  // with a stall until a reset-pipe request clears it.
  void Stall(uint8_t endpoint);
  // The model has new IN data: waiting transfers look again.
  void Kick();
  // URBs waiting in the simulation (0 once everything came back).
  size_t UrbsInFlight() const;
  // The start frames of the isochronous URBs submitted on an endpoint, in
  // submission order, as the driver set them.
  std::vector<uint32_t> SubmittedStartFrames(uint8_t endpoint) const;
  // Calls of the dispatch routine so far (any URB).
  uint64_t UrbsSubmitted() const;
  bool Configured() const;
  // URBs of this function (of each function asked for so far) wait in the
  // simulation, unserved, until ServeHeldUrbs (tests that stop a pipe at one
  // step of its restart), or until a test takes them and completes them
  // itself with whatever status and lengths it likes.
  void HoldUrbs(uint16_t function);
  void ServeHeldUrbs();
  size_t HeldUrbs() const;
  std::vector<IRP*> TakeHeldUrbs();
  // Completes an URB taken from the held ones, at dispatch level.
  void CompleteTakenUrb(IRP* irp, NTSTATUS status, USBD_STATUS usbdStatus);
  // Called for every URB that reaches the device, in the submitter's
  // thread, before the bus looks at it.
  using SubmitObserver = std::function<void(const URB* urb)>;
  void ObserveSubmissions(SubmitObserver observer);

 private:
  friend class SimBus;
  struct Endpoint {
    uint8_t address = 0;
    uint8_t type = 0;  // USBD_PIPE_TYPE
    uint16_t maxPacket = 0;
    bool halted = false;
    uint32_t streamEnd = 0;  // isochronous: the frame after the last packet scheduled
  };
  struct Pending {
    IRP* irp;
    URB* urb;
    uint8_t endpoint;
  };
  SimUsbDevice(SimBus* bus, UsbModel* model, uint16_t address);
  Endpoint* EndpointOf(void* pipeHandle);

  SimBus* bus_;
  UsbModel* model_;
  uint16_t address_;
  DEVICE_OBJECT* pdo_ = nullptr;
  // Guarded by the bus's mutex.
  std::map<uint8_t, Endpoint> endpoints_;
  std::deque<IRP*> incoming_;
  std::deque<Pending> waiting_;  // bulk and interrupt transfers not served yet
  std::deque<Pending> iso_;      // isochronous transfers scheduled
  std::map<uint8_t, std::vector<uint32_t>> startFrames_;
  std::deque<IRP*> parked_;
  uint64_t holdMask_ = 0;  // bit n: URB function n is held
  SubmitObserver observer_;
  bool configured_ = false;
  bool gone_ = false;
  bool kicked_ = false;
  uint64_t submitted_ = 0;
};

// ---------------------------------------------------------------------------
// The bus

class SimBus : public BusBackend {
 public:
  // Installs itself as the bus back end; starts the interrupt thread and
  // the USB bus thread.
  SimBus();
  // Removes every device (their objects must no longer be used by the
  // driver), stops the threads and uninstalls itself.
  ~SimBus() override;
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  SimPciFunction* AddPciFunction(const PciIdentity& identity, std::vector<BarLayout> bars, PciModel* model);
  SimUsbDevice* AddUsbDevice(UsbModel* model);

  // Every submitted and completed URB goes to a pcapng file from now on.
  bool CaptureUsb(const std::string& path);
  void StopCapture();

  // Waits (in real time; the simulation's own threads do the work) until
  // every interrupt raised so far has been delivered and every URB that can
  // complete at the current frame has completed.
  void Settle();
  // The frame the bus is at, as a device sees it in the start-of-frame
  // packets: every frame before it has run. Behind the clock while the bus
  // catches up. Takes no lock (a device model's line asks it under its own).
  uint32_t CurrentFrame() const;
  // URBs completed so far, on every device, counted after their
  // completion routines ran.
  uint64_t UrbsCompleted() const;
  // Deliveries that no service routine claimed.
  uint64_t UnclaimedInterrupts() const { return unclaimed_; }
  size_t CommonBuffersInUse() const;

  // BusBackend
  bool ReadPort(uint32_t port, unsigned width, uint32_t* value) override;
  bool WritePort(uint32_t port, unsigned width, uint32_t value) override;
  bool ReadRegister(const volatile void* address, unsigned width, uint32_t* value) override;
  bool WriteRegister(volatile void* address, unsigned width, uint32_t value) override;
  void* AllocateContiguous(size_t size, uint64_t highest, uint64_t* busAddress) override;
  void FreeContiguous(void* address) override;
  uint64_t BusAddressOf(const void* address) override;

 private:
  friend class SimPciFunction;
  friend class SimUsbDevice;
  struct Window {
    SimPciFunction* function;
    unsigned bar;
  };
  struct Allocation {
    uint64_t bus;
    size_t size;
  };

  static NTSTATUS Dispatch(DEVICE_OBJECT* deviceObject, IRP* irp);
  NTSTATUS DispatchPci(SimPciFunction* function, IRP* irp);
  NTSTATUS DispatchUsb(SimUsbDevice* device, IRP* irp);
  DEVICE_OBJECT* CreatePdo(BusChild* owner);
  bool FindWindow(const volatile void* address, Window* window, uint32_t* offset);
  bool FindPort(uint32_t port, unsigned width, SimPciFunction** function, unsigned* bar);
  bool SelectSettingLocked(SimUsbDevice* device, const std::vector<uint8_t>& config,
                           USBD_INTERFACE_INFORMATION* info, const uint8_t* limit);
  bool Dma(uint32_t busAddress, void* data, size_t length, bool write);

  void InterruptLoop();
  void UsbLoop();
  // Under mutex_: one pass over every device; completed IRPs are collected.
  void ServeUsbLocked(std::vector<std::pair<IRP*, NTSTATUS>>* done);
  void ServeIncomingLocked(SimUsbDevice* device, IRP* irp, std::vector<std::pair<IRP*, NTSTATUS>>* done);
  void ServeWaitingLocked(SimUsbDevice* device, std::vector<std::pair<IRP*, NTSTATUS>>* done);
  void ServeFramesLocked(SimUsbDevice* device, uint32_t frame, std::vector<std::pair<IRP*, NTSTATUS>>* done);
  bool AnyIsochronousLocked() const;
  uint32_t ClockFrame() const;
  void FinishLocked(SimUsbDevice* device, IRP* irp, NTSTATUS status, std::vector<std::pair<IRP*, NTSTATUS>>* done);
  void CaptureLocked(SimUsbDevice* device, IRP* irp, bool completion);
  void WakeUsb();
  uint64_t NextFrameDueLocked() const;

  DRIVER_OBJECT driver_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<SimPciFunction>> functions_;
  std::vector<std::unique_ptr<SimUsbDevice>> usbDevices_;
  std::map<void*, Allocation> allocations_;  // by host address
  uint64_t nextDmaAddress_ = 0x10000000;
  uint32_t nextPort_ = 0xD000;
  uint64_t nextWindow_ = 0xFE000000;
  uint32_t nextVector_ = 0x40;
  uint64_t frameOrigin_ = 0;  // interrupt time of frame 0
  // The frame the bus is at (every one before it has run) and whether the
  // bus runs it by its own passes (transfers scheduled, or frames still to
  // catch up) rather than following the clock.
  uint32_t frame_ = 0;
  bool running_ = false;
  std::atomic<int64_t> runningFrame_{-1};  // frame_ while running_, else -1
  uint64_t completed_ = 0;

  // Interrupt thread.
  std::deque<uint32_t> raised_;
  std::condition_variable interruptWake_;
  bool interruptBusy_ = false;
  std::atomic<uint64_t> unclaimed_{0};

  // USB bus thread: woken by submissions and by the platform clock.
  KEvent usbWake_{EventType::Synchronization, false};
  bool usbBusy_ = false;
  std::condition_variable settled_;

  std::FILE* capture_ = nullptr;
  bool stopping_ = false;
  std::thread interruptThread_;
  std::thread usbThread_;
};

// The link type of the capture: every record is a USBPcap header of 27
// bytes (control transfers add the stage, isochronous ones the start frame,
// packet count, error count and the packets) and the data.
constexpr uint32_t kLinkTypeUsbPcap = 249;

}  // namespace platform::sim
