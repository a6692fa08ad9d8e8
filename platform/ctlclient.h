// The programs' side of the control device: a handle opened by its
// "\\.\NAME" name (the host's socket <run dir>/NAME), with overlapped
// DeviceIoControl, ReadFile and WriteFile whose completion sets the request's
// own event, CancelIo, and synchronous forms that wait for it.
//
// A request's buffers belong to the request until its event is set. Closing
// the handle cancels what is pending; such requests complete with
// STATUS_CANCELLED. A host that goes away completes them with
// STATUS_NO_SUCH_DEVICE.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ntstatus.h"

namespace platform {

class ControlHandle;

// A manual-reset event of the programs' side (a program's own event, not the
// driver's: it knows nothing of the settable kernel clock and holds no lock
// shared with other threads, so a forked child can use it too).
class CompletionEvent {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  void Wait();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One request in flight: its event is set when it completes.
class Overlapped {
 public:
  Overlapped() = default;
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;

  CompletionEvent& Event() { return event_; }
  bool Done() const { return done_.load(); }
  // Waits for the completion; the request's status.
  NTSTATUS Wait();
  // Valid once done.
  NTSTATUS Status() const { return status_; }
  uint32_t Information() const { return information_; }

 private:
  friend class ControlHandle;
  CompletionEvent event_;
  std::atomic<bool> done_{false};
  NTSTATUS status_ = STATUS_PENDING;
  uint32_t information_ = 0;
  uint32_t id_ = 0;
  void* output_ = nullptr;
  uint32_t outputLength_ = 0;
  bool selfReceiving_ = false;  // a synchronous caller waits for it, not on the event
};

class ControlHandle {
 public:
  // "\\.\NAME" with NAME a safe file name; STATUS_OBJECT_NAME_INVALID for
  // any other name, STATUS_OBJECT_NAME_NOT_FOUND when nothing serves it,
  // STATUS_ACCESS_DENIED when the socket is not ours to open, else the
  // status the device answered the open with.
  static NTSTATUS Open(std::string_view win32Name, std::unique_ptr<ControlHandle>* handle);
  static NTSTATUS OpenSocket(const std::string& path, std::unique_ptr<ControlHandle>* handle);
  // Closes the handle: the host cancels what is pending, cleans up and
  // closes; requests still pending here complete with STATUS_CANCELLED.
  ~ControlHandle();
  ControlHandle(const ControlHandle&) = delete;
  ControlHandle& operator=(const ControlHandle&) = delete;

  // Overlapped forms: STATUS_PENDING once the request is on its way (its
  // event tells the rest), or the reason it could not be sent. Inputs and
  // outputs are at most ctl::kMaxPayload bytes.
  NTSTATUS DeviceIoControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                           uint32_t outputLength, Overlapped* overlapped);
  NTSTATUS ReadFile(void* buffer, uint32_t length, Overlapped* overlapped);
  NTSTATUS WriteFile(const void* buffer, uint32_t length, Overlapped* overlapped);
  // Cancels every request of this handle that is pending at the device.
  NTSTATUS CancelIo();
  // Cancels one request.
  NTSTATUS CancelIoEx(Overlapped* overlapped);

  // Synchronous forms: the request's status; `transferred` (when given)
  // receives its Information.
  NTSTATUS DeviceIoControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                           uint32_t outputLength, uint32_t* transferred);
  NTSTATUS ReadFile(void* buffer, uint32_t length, uint32_t* transferred);
  NTSTATUS WriteFile(const void* buffer, uint32_t length, uint32_t* transferred);

 private:
  // A request in flight: its id and the overlapped that waits for it.
  struct Pending {
    uint32_t id;
    Overlapped* overlapped;
  };

  explicit ControlHandle(int fd);
  // Registers the request and sends its frame; STATUS_PENDING once it is on
  // its way. `selfReceiving`: the caller waits for it in Finish.
  NTSTATUS Send(uint16_t kind, uint32_t code, const void* input, uint32_t inputLength, void* output,
                uint32_t outputLength, Overlapped* overlapped, bool selfReceiving);
  // The synchronous forms: sends, then reads the replies on the caller's own
  // thread until its own is there, so that a request costs no hand-off to
  // another thread when nobody else is receiving.
  NTSTATUS Call(uint16_t kind, uint32_t code, const void* input, uint32_t inputLength, void* output,
                uint32_t outputLength, uint32_t* transferred);
  bool SendFrame(const uint8_t* header, const void* payload, size_t payloadLength);  // under sendMutex_
  // The reader thread: receives while requests of the overlapped forms wait
  // and nobody else receives.
  void Receive();
  // Under the receiver role: one recv and the completion of the replies it
  // brought. False once the connection is gone (every request completed).
  bool ReceiveOnce();
  // Under mutex_: gives up the receiver role and wakes whoever takes it on.
  void ReleaseRoleLocked();
  // Under mutex_ (held by `lock`): waits on callersWake_.
  void WaitAsCaller(std::unique_lock<std::mutex>& lock);
  // Under mutex_: takes `id` out of the pending list.
  Overlapped* TakePendingLocked(uint32_t id);
  void CompleteAll(NTSTATUS status);
  void Complete(Overlapped* overlapped, NTSTATUS status, uint32_t information);

  int fd_;
  std::thread reader_;
  std::mutex sendMutex_;  // one frame at a time on the socket
  std::mutex mutex_;      // guards what follows
  std::condition_variable readerWake_;   // the reader thread has something to receive for, or closing
  std::condition_variable callersWake_;  // a synchronous request done, or the receiver role free
  size_t callersWaiting_ = 0;            // threads waiting on callersWake_
  std::vector<Pending> pending_;
  size_t selfReceivers_ = 0;  // synchronous callers between their send and their answer
  bool receiving_ = false;    // a thread holds the receiver role
  uint32_t nextId_ = 1;
  NTSTATUS broken_ = STATUS_SUCCESS;  // the status of requests once the connection is gone
  bool closing_ = false;
  // The receiver role's alone.
  std::vector<uint8_t> input_;
  size_t used_ = 0;
};

// The socket path for "\\.\NAME" below the run directory, or empty when the
// name is not of that form or NAME is not a safe file name.
std::string SocketPathFor(std::string_view win32Name);

// The programs' control device: "\\.\" + the "DeviceName" value of the
// device class key when it can be read (at most 16 bytes, a safe file
// name), else "\\.\CAPI201".
std::string ControlDeviceName();
// Opens ControlDeviceName(), and when that fails "\\.\MORVANE". `opened`
// (when given) receives the name that was opened.
NTSTATUS OpenControlDevice(std::unique_ptr<ControlHandle>* handle, std::string* opened = nullptr);

}  // namespace platform
