// Request sequences on one handle of a device, for the fuzz targets that
// drive a device through its dispatch routines as a program would: the
// input is read as a series of requests, each is sent and the driver's
// work run until it is idle, and every one is kept so that the target can
// check at the end that each has completed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/thread.h"
#include "platform/wdm.h"
#include "tests/support/inline_runtime.h"

namespace morvane::testing_support {

// One request of the input: {u8 kind, u8 code index, u16 output length,
// u16 input length, input bytes}.
struct FuzzRequest {
  uint8_t kind = 0;
  uint8_t codeIndex = 0;
  uint32_t outputLength = 0;
  const uint8_t* input = nullptr;
  uint32_t inputLength = 0;
};

// The request at `*at`, and `*at` moved past it; false when less than its
// six-byte head is left. An input length beyond the end is cut to what is
// there.
inline bool NextFuzzRequest(const uint8_t* data, size_t size, size_t* at, FuzzRequest* request) {
  if (*at + 6 > size) return false;
  const uint8_t* head = data + *at;
  request->kind = head[0];
  request->codeIndex = head[1];
  request->outputLength = uint32_t(head[2] | head[3] << 8);
  uint32_t inputLength = uint32_t(head[4] | head[5] << 8);
  *at += 6;
  if (inputLength > size - *at) inputLength = uint32_t(size - *at);
  request->input = data + *at;
  request->inputLength = inputLength;
  *at += inputLength;
  return true;
}

// Runs the work items and the driver's tasks until both are idle (work may
// post tasks and tasks work, so a few rounds).
inline void SettleRequests() {
  for (int i = 0; i < 4; ++i) {
    platform::FlushWorkItems();
    RunTasksUntilIdle();
  }
}

// The requests sent on one handle, each with its output buffer.
class RequestSequence {
 public:
  explicit RequestSequence(platform::FILE_OBJECT* file) : file_(file) {}
  RequestSequence(const RequestSequence&) = delete;
  RequestSequence& operator=(const RequestSequence&) = delete;
  ~RequestSequence() {
    for (const auto& request : requests_) platform::IoFreeIrp(request->irp);
  }

  void Send(uint8_t major, uint32_t code, const uint8_t* input, uint32_t inputLength, uint32_t outputLength) {
    auto request = std::make_unique<Request>();
    request->output.resize(outputLength);
    request->irp =
        platform::IoBuildHandleRequest(file_, major, code, input, inputLength, request->output.data(), outputLength);
    request->irp->CompletionRoutine = Done;
    request->irp->CompletionContext = request.get();
    platform::IoCallHandleDevice(file_, request->irp);
    SettleRequests();
    requests_.push_back(std::move(request));
  }

  size_t Count() const { return requests_.size(); }

  bool AllCompleted() const {
    for (const auto& request : requests_)
      if (!request->done) return false;
    return true;
  }

 private:
  struct Request {
    platform::IRP* irp = nullptr;
    std::vector<uint8_t> output;
    bool done = false;
  };

  static void Done(platform::IRP*, void* context) { static_cast<Request*>(context)->done = true; }

  platform::FILE_OBJECT* file_;
  std::vector<std::unique_ptr<Request>> requests_;
};

}  // namespace morvane::testing_support
