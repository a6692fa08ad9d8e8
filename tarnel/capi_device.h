// The control device as Tarnel uses it: one handle per client connection,
// device-control calls that return the number of output bytes (0 when the
// call failed), and zeros in place of output when no handle could be opened.
#pragma once
#include <cstdint>
#include <memory>

namespace platform {
class ControlHandle;
}

namespace tarnel {

class CapiDevice {
 public:
  virtual ~CapiDevice() = default;
  // The bytes the call wrote to `output`; 0 when it failed.
  virtual uint32_t Ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                         uint32_t outputLength) = 0;
};

// One device-control call on `handle`. A null handle fills the output with
// zeros and returns 0. The client library serializes the frames on the
// handle's socket and lets a call wait for its own answer, so a receive
// thread pending in a wait for a signal holds up no other call.
uint32_t CapiIoctl(platform::ControlHandle* handle, uint32_t code, const void* input, uint32_t inputLength,
                   void* output, uint32_t outputLength);

// The driver's control device under its configured name, else "\\.\MORVANE".
// Never null: a device whose open failed answers every call with zeros.
std::unique_ptr<CapiDevice> OpenCapiDevice();

}  // namespace tarnel
