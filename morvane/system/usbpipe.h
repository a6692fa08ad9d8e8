// USB pipes: a fixed set of request blocks circulating between a board
// driver and the USB bus driver. A read pipe's requests go down, come back
// full into the done queue, are read and go down again; a write pipe's wait
// in the done queue as free, are filled and go down. A pipe whose transfer
// fails halts, waits for everything in flight, aborts, resets and restarts
// by itself at a fresh start frame; a vanished device closes it for good.
//
// Pipe state, completion ring and held list are guarded by DriverLock; the
// device's completion count and deferred IRPs by the device's spin lock
// (UsbDevice).
#pragma once
#include <cstdint>

#include "morvane/orlune/queue.h"
#include "morvane/orlune/refobj.h"
#include "morvane/system/usbdevice.h"
#include "platform/event.h"
#include "platform/usb.h"
#include "platform/wdm.h"

namespace morvane {

class USBPipe : public RefObject {
 public:
  static constexpr uint32_t kRequests = 16;
  static constexpr uint32_t kRingSize = 32;
  static constexpr uint16_t kMaxPacketsPerRequest = 255;

  enum State : uint16_t {
    kOpened = 0,
    kHalted = 1,
    kResetting = 2,
    kStarting = 3,
    kRunning = 4,
    kClosing = 6,
  };

  // Read pipes: one unit of received data (its address stays valid until
  // the next Read); false when nothing is there.
  virtual bool Read(uint8_t** data, uint32_t* length);
  // Write pipes: true when the data were taken, false when no free request
  // is there (or the data do not fit one).
  virtual bool Write(const void* data, uint32_t length);
  // Closes the pipe: nothing is submitted any more, the requests in flight
  // are aborted and waited for, and the opener's reference is released
  // (the pipe must not be used afterwards). At passive level, not under
  // DriverLock.
  void Close();

  // Pipes alive in the driver right now (tests: a closed pipe is gone once
  // its last request has come back).
  static uint32_t LivePipes();

  uint16_t PipeState() const;
  uint16_t InFlight() const;
  uint16_t Stride() const { return stride_; }
  uint16_t PacketsPerRequest() const { return packets_; }
  uint8_t EndpointAddress() const { return info_.EndpointAddress; }

 protected:
  // One request: the IRP, the saved transfer length and the way back, then
  // the URB and the data area.
  struct Request {
    platform::IRP* irp;
    USBPipe* pipe;
    uint32_t savedLength;
    uint32_t index;  // kRequests: the control request
    platform::URB* urb;
    uint8_t* data;
  };

  USBPipe(UsbDevice* device, const platform::USBD_PIPE_INFORMATION& info, uint16_t packetLength,
          uint16_t packetsPerRequest, bool roundStride, void* context, USBPipeCallback callback);
  ~USBPipe() override;

  // Allocates the request blocks; false (the pipe unusable) when they
  // cannot be had.
  bool AllocateRequests(bool isochronous);
  // Builds a request for its next transfer: isochronous packets at
  // multiples of the stride, or one transfer of `length` bytes.
  void BuildTransfer(Request* request, uint32_t length, uint32_t flags);
  // Under DriverLock.
  void SubmitRequest(Request* request);
  Request* RequestAt(uint32_t i) { return requests_[i]; }
  // The next completed (read) or free (write) request, or none.
  Request* TakeDone();
  bool ReturnDone(Request* request);  // back to the front of the done queue
  // A write pipe's free request joins the done queue.
  void PushFree(Request* request) { done_.PushBack(request); }

  uint16_t packetLength_;
  uint16_t stride_;
  uint16_t packets_;
  uint32_t flagsBase_ = 0;
  uint32_t dataSize_ = 0;

 private:
  friend class UsbDevice;
  void QueueIRP(Request* request);
  static platform::NTSTATUS TransferComplete(platform::DEVICE_OBJECT* deviceObject, platform::IRP* irp, void* context);
  void Process(Request* request);
  void SendControl(uint16_t function);
  static void ControlWork(platform::DEVICE_OBJECT* deviceObject, void* context);
  void Hold(Request* request);

  UsbDevice* device_;
  platform::USBD_PIPE_INFORMATION info_;
  void* context_;
  USBPipeCallback callback_;
  bool isochronous_ = false;

  uint8_t* blocks_ = nullptr;  // the requests and the control request, one allocation
  Request* requests_[kRequests] = {};
  Request* control_ = nullptr;
  Queue done_;

  bool open_ = true;
  uint16_t state_ = kOpened;
  uint16_t inFlight_ = 0;
  uint32_t nextStartFrame_ = 0;
  uint16_t controlFunction_ = 0;

  Request* ring_[kRingSize] = {};
  uint32_t ringCount_ = 0;
  uint32_t ringRead_ = 0;
  uint32_t ringWrite_ = 0;
  bool ringBusy_ = false;

  Request* held_[kRequests + 1] = {};
  uint32_t heldCount_ = 0;

  platform::IO_WORKITEM* workItem_ = nullptr;
  platform::KEvent closeEvent_{platform::EventType::Notification, false};
};

// Isochronous in: 8 of the 16 requests in flight from the start.
class USBReadIso : public USBPipe {
 public:
  USBReadIso(UsbDevice* device, const platform::USBD_PIPE_INFORMATION& info, uint16_t packetLength,
             uint16_t packetsPerRequest, void* context, USBPipeCallback callback);
  bool Read(uint8_t** data, uint32_t* length) override;
  bool Start();

 private:
  Request* current_ = nullptr;
  uint32_t packet_ = 0;
};

// Isochronous out: all 16 requests free at the start.
class USBWriteIso : public USBPipe {
 public:
  USBWriteIso(UsbDevice* device, const platform::USBD_PIPE_INFORMATION& info, uint16_t packetLength,
              uint16_t packetsPerRequest, void* context, USBPipeCallback callback);
  bool Write(const void* data, uint32_t length) override;
  bool Start();

 private:
  Request* filling_ = nullptr;
  uint32_t count_ = 0;
  uint32_t filled_ = 0;
};

// Bulk in: all 16 requests in flight from the start.
class USBReadBulk : public USBPipe {
 public:
  USBReadBulk(UsbDevice* device, const platform::USBD_PIPE_INFORMATION& info, uint16_t packetLength,
              void* context, USBPipeCallback callback);
  bool Read(uint8_t** data, uint32_t* length) override;
  bool Start();

 private:
  Request* current_ = nullptr;
};

// Bulk out and interrupt out: all 16 requests free at the start.
class USBWriteBulk : public USBPipe {
 public:
  USBWriteBulk(UsbDevice* device, const platform::USBD_PIPE_INFORMATION& info, uint16_t packetLength,
               uint16_t packetsPerRequest, bool interruptPipe, void* context, USBPipeCallback callback);
  bool Write(const void* data, uint32_t length) override;
  bool Start();
};

// Interrupt in: 4 requests in flight; each completed transfer is read chunk
// by chunk, every chunk at a multiple of the stride with its own length.
class USBIntPipe : public USBPipe {
 public:
  USBIntPipe(UsbDevice* device, const platform::USBD_PIPE_INFORMATION& info, uint16_t packetLength,
             uint16_t packetsPerRequest, void* context, USBPipeCallback callback);
  bool Read(uint8_t** data, uint32_t* length) override;
  bool Start();

 private:
  Request* current_ = nullptr;
  uint32_t chunk_ = 0;
};

}  // namespace morvane
