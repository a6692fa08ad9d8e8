// ctest-labels: busaccess device
// Hostile configuration descriptors as a USB device may send them (a
// bLength of 0, descriptors that run past the end, a total length that
// lies): either refused whole, or every interface and endpoint the driver
// finds lies inside the bytes received and inside the total length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/system/usbdescriptor.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  // The bytes the device sent, in a buffer of their own size, so that any
  // read past them is caught.
  std::vector<uint8_t> received(data, data + size);
  const ConfigDescriptorView view = ConfigDescriptorView::Check(received.data(), received.size());
  if (!view) return 0;
  const uint8_t* begin = received.data();
  const uint8_t* end = begin + view.TotalLength();
  Check(view.TotalLength() >= 9 && view.TotalLength() < kConfigDescriptorBuffer && view.TotalLength() <= size);
  for (uint32_t i = 0;; ++i) {
    const platform::USB_INTERFACE_DESCRIPTOR* interface = view.InterfaceAt(i);
    if (!interface) break;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(interface);
    Check(at >= begin && at + sizeof *interface <= end && at + at[0] <= end);
    Check(view.FindInterface(interface->bInterfaceNumber, interface->bAlternateSetting) != nullptr);
    const platform::USB_ENDPOINT_DESCRIPTOR* endpoints[32];
    const uint32_t count = view.EndpointsOf(interface, endpoints, 32);
    Check(count <= 32);
    for (uint32_t e = 0; e < count; ++e) {
      const uint8_t* ep = reinterpret_cast<const uint8_t*>(endpoints[e]);
      Check(ep > at && ep + sizeof(platform::USB_ENDPOINT_DESCRIPTOR) <= end && ep + ep[0] <= end);
      Check(ep[1] == platform::USB_ENDPOINT_DESCRIPTOR_TYPE);
    }
  }
  return 0;
}
