/*
 * Validates a USB configuration descriptor once, then answers lookups by walking the same bytes
 * again. Check steps through the whole chain by length byte and yields a view only if each step
 * stays inside the total. The lookups repeat that walk without checking the lengths again, so they
 * depend on it. The view owns nothing: the bytes must outlive it and stay unchanged.
 */
#include "morvane/system/usbdescriptor.h"

namespace morvane {

using platform::USB_CONFIGURATION_DESCRIPTOR_TYPE;
using platform::USB_ENDPOINT_DESCRIPTOR;
using platform::USB_ENDPOINT_DESCRIPTOR_TYPE;
using platform::USB_INTERFACE_DESCRIPTOR;
using platform::USB_INTERFACE_DESCRIPTOR_TYPE;

ConfigDescriptorView ConfigDescriptorView::Check(const uint8_t* bytes, size_t received) {
  if (!bytes || received < 9) return {};
  const uint32_t total = uint32_t(bytes[2] | bytes[3] << 8);
  if (bytes[0] < 9 || bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || total < 9 ||
      total >= kConfigDescriptorBuffer || total > received)
    return {};
  for (uint32_t at = 0; at < total;) {
    const uint8_t length = bytes[at];
    // A length of 0 would keep the walk in place for good, and 1 would leave no type byte. With 9
    // + 9 + 7 + 7 = 32 bytes, the last descriptor starts at 25 and its 7 just fits the 7 left.
    if (length < 2 || length > total - at) return {};
    const uint8_t type = bytes[at + 1];
    if ((type == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR)) ||
        (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR)))
      return {};
    at += length;
  }
  return ConfigDescriptorView(bytes, total);
}

const USB_INTERFACE_DESCRIPTOR* ConfigDescriptorView::InterfaceAt(uint32_t n) const {
  for (uint32_t at = 0; bytes_ && at < total_; at += bytes_[at]) {
    if (bytes_[at + 1] != USB_INTERFACE_DESCRIPTOR_TYPE) continue;
    // Counts down over interface descriptors only, so each alternate setting uses up one index.
    if (n-- == 0) return reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes_ + at);
  }
  return nullptr;
}

const USB_INTERFACE_DESCRIPTOR* ConfigDescriptorView::FindInterface(uint8_t number, uint8_t alternate) const {
  for (uint32_t i = 0;; ++i) {
    const USB_INTERFACE_DESCRIPTOR* interface = InterfaceAt(i);
    if (!interface) return nullptr;
    if (interface->bInterfaceNumber == number && interface->bAlternateSetting == alternate) return interface;
  }
}

uint32_t ConfigDescriptorView::EndpointsOf(const USB_INTERFACE_DESCRIPTOR* interface,
                                           const USB_ENDPOINT_DESCRIPTOR** endpoints, uint32_t max) const {
  const uint8_t* at = reinterpret_cast<const uint8_t*>(interface);
  if (!bytes_ || at < bytes_ || at >= bytes_ + total_) return 0;
  uint32_t count = 0;
  // Starts behind the interface's own bytes, because its type would end the loop at once.
  for (uint32_t offset = uint32_t(at - bytes_) + at[0]; offset < total_; offset += bytes_[offset]) {
    const uint8_t type = bytes_[offset + 1];
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    if (type != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
    if (count < max) endpoints[count] = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(bytes_ + offset);
    ++count;
  }
  return count < max ? count : max;
}

}  // namespace morvane
