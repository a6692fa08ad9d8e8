// The configuration descriptor of a USB board as the driver reads it: the
// bytes the device sent, walked descriptor by descriptor by their bLength.
// A descriptor chain that does not add up (a bLength of 0 or 1, one that
// runs past the bytes, an interface or endpoint shorter than its kind, a
// total length that claims more than arrived) refuses the whole descriptor,
// so nothing later reads beyond what the device sent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/usb.h"

namespace morvane {

// The buffer the configuration descriptor is fetched into; a descriptor
// that needs this many bytes or more is refused.
inline constexpr uint32_t kConfigDescriptorBuffer = 255;

class ConfigDescriptorView {
 public:
  // Checks the bytes received: the request's rules (at least 9 bytes, a
  // configuration descriptor whose total length is at least 9, below 255
  // and not above the bytes received) and the chain of descriptors inside
  // the total length. An empty view when refused.
  static ConfigDescriptorView Check(const uint8_t* bytes, size_t received);

  ConfigDescriptorView() = default;
  explicit operator bool() const { return bytes_ != nullptr; }
  const uint8_t* Bytes() const { return bytes_; }
  uint32_t TotalLength() const { return total_; }
  const platform::USB_CONFIGURATION_DESCRIPTOR* Config() const {
    return reinterpret_cast<const platform::USB_CONFIGURATION_DESCRIPTOR*>(bytes_);
  }

  // The n-th interface descriptor (any setting) in order, or none.
  const platform::USB_INTERFACE_DESCRIPTOR* InterfaceAt(uint32_t n) const;
  // The interface descriptor with this number and alternate setting.
  const platform::USB_INTERFACE_DESCRIPTOR* FindInterface(uint8_t number, uint8_t alternate) const;
  // The endpoints that follow an interface descriptor (up to the next
  // interface), at most `max`; their count.
  uint32_t EndpointsOf(const platform::USB_INTERFACE_DESCRIPTOR* interface,
                       const platform::USB_ENDPOINT_DESCRIPTOR** endpoints, uint32_t max) const;

 private:
  ConfigDescriptorView(const uint8_t* bytes, uint32_t total) : bytes_(bytes), total_(total) {}

  const uint8_t* bytes_ = nullptr;
  uint32_t total_ = 0;
};

}  // namespace morvane
