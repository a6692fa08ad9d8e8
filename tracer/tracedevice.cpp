/*
 * Carries the viewer's requests to the driver over one handle. Reading ring bytes, setting the
 * trace level and asking for a name all go through Ioctl, which waits for its own request to
 * complete, so a call blocks its thread until then.
 */
#include "tracer/tracedevice.h"

#include <algorithm>
#include <cstring>

#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"

namespace tracer {

TraceDevice::TraceDevice() { Open(); }

TraceDevice::~TraceDevice() { Close(); }

void TraceDevice::Open() {
  if (handle_) return;
  std::unique_ptr<platform::ControlHandle> handle;
  if (platform::NT_SUCCESS(platform::OpenControlDevice(&handle))) handle_ = std::move(handle);
}

void TraceDevice::Close() {
  if (!handle_) return;
  // Level 0 needs the handle, so it is sent before the reset; a second Close finds no handle and
  // sends nothing.
  const uint32_t off = 0;
  Ioctl(morvane::IOCTL_CAPI_SET_TRACE_LEVEL, &off, sizeof(off), nullptr, 0);
  handle_.reset();
}

uint32_t TraceDevice::Ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                            uint32_t outputLength) {
  if (!handle_) {
    if (output && outputLength) std::memset(output, 0, outputLength);
    return 0;
  }
  platform::Overlapped overlapped;
  if (handle_->DeviceIoControl(code, input, inputLength, output, outputLength, &overlapped) !=
      platform::STATUS_PENDING)
    return 0;
  overlapped.Wait();
  // Never more than the output buffer holds, and 0 without a buffer, whatever length the
  // completion reports.
  return std::min(overlapped.Information(), output ? outputLength : 0u);
}

uint32_t TraceDevice::ReadTrace(void* buffer, uint32_t length) {
  if (!handle_) return 0;
  return Ioctl(morvane::IOCTL_CAPI_READ_TRACE, nullptr, 0, buffer, length);
}

uint32_t TraceDevice::EnableTrace(bool on) {
  if (!handle_) return 0;
  const uint32_t level = on ? 1 : 0;
  return Ioctl(morvane::IOCTL_CAPI_SET_TRACE_LEVEL, &level, sizeof(level), nullptr, 0);
}

std::string TraceDevice::GetControllerName(uint32_t controller) {
  char answer[kManufacturerSize];
  const uint32_t got = Ioctl(morvane::IOCTL_CAPI_GET_MANUFACTURER, &controller, sizeof(controller), answer,
                             sizeof(answer));
  // Four info octets, the text and its zero: 12 octets returned leave at most 7 characters, fewer
  // than 5 leave no text.
  if (got < 5) return {};
  // The u32 info and the terminating zero are not part of the text; a text
  // that ends earlier ends at its zero.
  const char* text = answer + 4;
  return std::string(text, strnlen(text, got - 5));
}

}  // namespace tracer
