// The trace viewer's one link to the driver: the control device, opened once
// per process, for device-control requests only (no CAPI application). Each
// request waits on its own completion, so the acquisition thread and the
// GUI thread use the one handle at the same time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class ControlHandle;
}

namespace tracer {

// Where the acquisition takes its ring bytes from and whom it tells to
// switch tracing on and off.
class TraceSource {
 public:
  virtual ~TraceSource() = default;
  // Raw ring bytes into `buffer`; 0 when nothing is unread (or no device).
  virtual uint32_t ReadTrace(void* buffer, uint32_t length) = 0;
  virtual uint32_t EnableTrace(bool on) = 0;
};

class TraceDevice : public TraceSource {
 public:
  static constexpr uint32_t kReadTraceSize = 32768;
  static constexpr uint32_t kManufacturerSize = 68;
  static constexpr uint32_t kCapiNotInstalled = 0x1009;

  // Opens the control device: the configured DeviceName (else "CAPI201"),
  // then "MORVANE".
  TraceDevice();
  // Sends trace level 0 when open, then closes.
  ~TraceDevice() override;
  TraceDevice(const TraceDevice&) = delete;
  TraceDevice& operator=(const TraceDevice&) = delete;

  void Open();
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

  // One device-control request; the bytes the driver returned (at most
  // outputLength). Without a device the output is zero-filled and 0 returned.
  uint32_t Ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength);
  uint32_t ReadTrace(void* buffer, uint32_t length) override;
  // Trace level 1 or 0; 0 and nothing sent without a device.
  uint32_t EnableTrace(bool on) override;
  // The manufacturer text of a controller (0: the driver's banner) as the
  // driver's 8-bit text; empty when the driver gives none.
  std::string GetControllerName(uint32_t controller);
  // 0 when open, else CAPI not installed.
  uint32_t GetStatus() const { return IsOpen() ? 0 : kCapiNotInstalled; }

 private:
  std::unique_ptr<platform::ControlHandle> handle_;
};

}  // namespace tracer
