// ctest-labels: tdi platform
// The reader of the kernel's address messages on arbitrary buffers: it must
// stay inside the buffer (an exact-size copy, checked by the sanitizers),
// hand on only IPv4 changes with a zero-terminated name, and read the same
// buffer the same way at any alignment.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/tdi_netlink.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Seen {
  std::vector<platform::tdi::AddressChange> changes;
};

void Collect(void* context, const platform::tdi::AddressChange& change) {
  Check(std::memchr(change.name, 0, sizeof(change.name)) != nullptr);
  Check(std::strchr(change.name, ':') == nullptr);
  static_cast<Seen*>(context)->changes.push_back(change);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> aligned(data, data + size);
  Seen first;
  bool ok = platform::tdi::ParseAddressMessages(aligned.data(), aligned.size(), Collect, &first);
  // Off by one byte from the allocation's alignment.
  std::vector<uint8_t> shifted(size + 1);
  if (size) std::memcpy(shifted.data() + 1, data, size);
  Seen second;
  Check(platform::tdi::ParseAddressMessages(shifted.data() + 1, size, Collect, &second) == ok);
  Check(first.changes.size() == second.changes.size());
  for (size_t i = 0; i < first.changes.size(); ++i) {
    Check(first.changes[i].ip == second.changes[i].ip && first.changes[i].added == second.changes[i].added);
    Check(std::strcmp(first.changes[i].name, second.changes[i].name) == 0);
  }
  return 0;
}
