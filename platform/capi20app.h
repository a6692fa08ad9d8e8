// A program's CAPI 2.0 application on a control handle of its own.
//
// One Capi20App is one open handle of the control device and at most one
// registered application on it. Requests are device-control calls on the
// handle: register, put (a DATA_B3_REQ's data travel right behind the
// message), get (a DATA_B3_IND arrives with its data right behind the
// message; this class splits them), wait for a signal, release; plus the
// few service requests a program needs (configuration block, trace level,
// trace blocks).
//
// Every request returns the transport's NTSTATUS; CAPI requests also give the
// CAPI Info the driver answered. STATUS_SUCCESS with Info 0 is success.
//
// Thread use: one thread may wait (WaitForSignal) while others put, get or
// Close(); Close() from any thread ends a pending wait with STATUS_CANCELLED.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ctlclient.h"
#include "platform/ntstatus.h"

namespace platform {

// A DATA_B3_IND read from the control device carries no address in its
// data pointer fields: the driver's addresses mean nothing in this process.
// This writes `data` (where the program keeps the indication's data) into
// the field the message's layout has for it: the 64-bit pointer at 22 of a
// CAPI 2.0 indication, the one at 19 of a CAPI 1.1 indication. Other
// messages, and messages too short for the field, are left as they are.
void PlaceIndicationData(uint8_t* message, size_t length, const void* data);

class Capi20App {
 public:
  // Info of IOCTL_CAPI_GET_MESSAGE when nothing is queued.
  static constexpr uint32_t kQueueEmpty = 0x1104;
  // Size of one IOCTL_CAPI_READ_TRACE block.
  static constexpr uint32_t kTraceBlock = 32 * 1024;

  Capi20App() = default;
  ~Capi20App();
  Capi20App(const Capi20App&) = delete;
  Capi20App& operator=(const Capi20App&) = delete;

  // Opens the control device by the programs' name rule (the device class
  // key's "DeviceName", else "\\.\CAPI201", else "\\.\MORVANE").
  NTSTATUS Open();
  // Opens the host's socket at `path` directly.
  NTSTATUS OpenSocket(const std::string& path);
  bool IsOpen() const;
  // Closes the handle: the host releases the application, and every request
  // still pending here (a WaitForSignal in another thread) ends with
  // STATUS_CANCELLED. Later requests get STATUS_INVALID_HANDLE.
  void Close();

  // IOCTL_CAPI_REGISTER. The message buffer size is derived from the
  // connection count as CAPI 2.0 recommends (1024 + 1024 per connection).
  // On Info 0 ApplId() is the new application's id.
  NTSTATUS Register(uint32_t maxConnections, uint32_t maxB3Blocks, uint32_t maxB3DataLength, uint32_t* info);
  uint16_t ApplId() const { return applId_; }
  // IOCTL_CAPI_RELEASE; `info` (when given) gets the driver's answer.
  NTSTATUS Release(uint32_t* info = nullptr);

  // IOCTL_CAPI_PUT_MESSAGE: `message` is a whole CAPI message (its total
  // length in its first u16); `data` the DATA_B3_REQ payload behind it (its
  // DataLength field must match: the driver checks it).
  NTSTATUS Put(std::span<const uint8_t> message, uint32_t* info);
  NTSTATUS Put(std::span<const uint8_t> message, std::span<const uint8_t> data, uint32_t* info);

  // IOCTL_CAPI_GET_MESSAGE, never waits. On a message: Info 0, `message` the
  // message bytes, `data` (cleared otherwise) the data of a DATA_B3_IND,
  // whose data pointer then holds data->data() (PlaceIndicationData).
  // When nothing is queued: Info kQueueEmpty and both empty.
  NTSTATUS Get(std::vector<uint8_t>* message, std::vector<uint8_t>* data, uint32_t* info);

  // IOCTL_CAPI_WAIT_FOR_SIGNAL: returns when a message is queued for the
  // application (STATUS_SUCCESS; `info` gets the driver's u32, 0 then), when
  // the handle is closed (STATUS_CANCELLED) or the host goes away.
  NTSTATUS WaitForSignal(uint32_t* info = nullptr);
  // The same with a bound: STATUS_TIMEOUT (the wait cancelled at the host)
  // when nothing came within it.
  NTSTATUS WaitForSignal(std::chrono::milliseconds bound, uint32_t* info = nullptr);

  // IOCTL_CAPI_SET_CONFIGURATION: the driver stores and applies `block`.
  NTSTATUS SetConfiguration(std::span<const uint8_t> block);
  // IOCTL_CAPI_SET_TRACE_LEVEL.
  NTSTATUS SetTraceLevel(uint32_t flags);
  // IOCTL_CAPI_READ_TRACE: one block of trace records (empty when the ring
  // holds nothing) appended to `records`.
  NTSTATUS ReadTrace(std::vector<uint8_t>* records);
  // IOCTL_CAPI_LIST_CONTROLLERS: the 12-byte records, without the closing 0.
  NTSTATUS ListControllers(std::vector<uint8_t>* records);

 private:
  // Sends one device-control request and waits for it; the handle lock is
  // held only while sending, so Close() can end the wait.
  NTSTATUS Call(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength,
                uint32_t* transferred);
  NTSTATUS Adopt(NTSTATUS opened, std::unique_ptr<ControlHandle> handle);

  mutable std::shared_mutex mutex_;  // guards handle_: shared to send, exclusive to close
  std::unique_ptr<ControlHandle> handle_;
  uint16_t applId_ = 0;
  uint32_t maxB3DataLength_ = 0;
};

}  // namespace platform
