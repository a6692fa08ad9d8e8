// The control socket: how other processes reach a device of the driver. The
// host serves every symbolic link of \DosDevices (serial ports aside, which
// have their pseudo-terminals) as a Unix-domain stream socket
// <run dir>/<name>, mode 0660. One connection is one open handle:
//
//   connect        IRP_MJ_CREATE; the host answers with an "opened" frame
//                  carrying the create's status (a failure closes the
//                  connection after it)
//   frames         read, write and device-control requests, each with an id
//                  of the client's choosing; each is answered by one
//                  "completed" frame with the same id, in whatever order the
//                  device completes them, so requests may stay pending
//   cancel         cancels the request with that id (id 0: all of the
//                  handle's requests)
//   disconnect     every pending request is cancelled, IRP_MJ_CLEANUP is
//                  sent; once every request has completed, IRP_MJ_CLOSE
//
// The peer's credentials (SO_PEERCRED) are kept on the handle's FILE_OBJECT.
// A malformed or oversized frame is logged and closes that connection only.
//
// A connection beyond the server's handle bound, or one the host has no
// descriptor left for, is refused at once: it gets an "opened" frame with
// STATUS_INSUFFICIENT_RESOURCES and is closed. (A spare descriptor is kept
// for this, so that the listener never stays readable with nothing
// accepted.) Such refusals are logged once until a connection is let in
// again.
//
// Frames are little-endian. A request frame:
//
//   offset size
//   0      4    length        whole frame, header included
//   4      2    kind          1 read, 2 write, 3 device control, 4 cancel
//   6      2    flags         0
//   8      4    id            not 0
//   12     4    code          device-control code; 0 for the other kinds
//   16     4    inputLength   payload bytes; must equal length - 24
//   20     4    outputLength  room for output (read length, device-control
//                             output); 0 for write and cancel
//   24     ...  payload       the input (write data, device-control input)
//
// A reply frame:
//
//   0      4    length        whole frame, header included
//   4      2    kind          0x81 opened, 0x82 completed
//   6      2    flags         0
//   8      4    id            the request's id; 0 for "opened"
//   12     4    status        NTSTATUS
//   16     8    information   IoStatus.Information
//   24     ...  payload       the output (at most the request's
//                             outputLength); none for errors
//
// No frame is longer than kMaxFrame; lengths are checked before they are
// used, in 64-bit arithmetic.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ntstatus.h"

namespace platform {

namespace ctl {

constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kMaxPayload = 64 * 1024;
constexpr uint32_t kMaxFrame = kHeaderSize + kMaxPayload;

enum FrameKind : uint16_t {
  kRead = 1,
  kWrite = 2,
  kDeviceControl = 3,
  kCancel = 4,
  kOpened = 0x81,
  kCompleted = 0x82,
};

struct RequestFrame {
  uint32_t length = 0;
  uint16_t kind = 0;
  uint32_t id = 0;
  uint32_t code = 0;
  uint32_t inputLength = 0;
  uint32_t outputLength = 0;
  const uint8_t* payload = nullptr;  // inputLength bytes inside the decoded data
};

struct ReplyFrame {
  uint32_t length = 0;
  uint16_t kind = 0;
  uint32_t id = 0;
  NTSTATUS status = 0;
  uint64_t information = 0;
  const uint8_t* payload = nullptr;
  uint32_t payloadLength = 0;
};

enum class Decoded { kNeedMore, kFrame, kMalformed };

// Looks at the frame at the start of `data`. kNeedMore when it is not
// complete yet (a header that is already known to be bad is kMalformed at
// once); `reason` names what is wrong with a malformed frame.
Decoded DecodeRequest(const uint8_t* data, size_t size, RequestFrame* frame, const char** reason);
Decoded DecodeReply(const uint8_t* data, size_t size, ReplyFrame* frame, const char** reason);

// Appends a frame. The payload must fit kMaxPayload.
void EncodeRequest(std::vector<uint8_t>* out, FrameKind kind, uint32_t id, uint32_t code, const void* input,
                   uint32_t inputLength, uint32_t outputLength);
void EncodeReply(std::vector<uint8_t>* out, FrameKind kind, uint32_t id, NTSTATUS status, uint64_t information,
                 const void* payload, uint32_t payloadLength);
// The header alone, for a payload sent from where it lies.
void EncodeRequestHeader(uint8_t* header, FrameKind kind, uint32_t id, uint32_t code, uint32_t inputLength,
                         uint32_t outputLength);
void EncodeReplyHeader(uint8_t* header, FrameKind kind, uint32_t id, NTSTATUS status, uint64_t information,
                       uint32_t payloadLength);

}  // namespace ctl

// Open handles a host serves at once unless told otherwise.
constexpr size_t kDefaultMaxHandles = 1024;

// The host side: one I/O thread (epoll) serving the sockets of every link.
class ControlSocketServer {
 public:
  // At most `maxHandles` connections (of every link together, those closing
  // included) at once.
  explicit ControlSocketServer(size_t maxHandles = kDefaultMaxHandles);
  ~ControlSocketServer();  // stops
  ControlSocketServer(const ControlSocketServer&) = delete;
  ControlSocketServer& operator=(const ControlSocketServer&) = delete;

  // Starts the I/O thread and serves the links that exist and those that
  // come, below `runDirectory` (which must exist). False with the reason
  // when it cannot start.
  bool Start(const std::string& runDirectory, std::string* error);
  // Removes the sockets, closes every connection as a disconnect does and
  // waits for the devices to answer the closes (a device that never does is
  // logged and left behind after a while).
  void Stop();

  // Connections not yet closed down, those closing included.
  size_t Connections() const;
  // The names served now: a name is listed from when its socket is in place
  // until its socket is removed.
  std::vector<std::string> Served() const;

  // The I/O thread and what it serves (opaque).
  struct Core;

 private:
  size_t maxHandles_;
  std::shared_ptr<Core> core_;
  int observer_ = 0;
};

}  // namespace platform
