// The machine's IPv4 addresses for the transport stand-in: the list at
// registration (getifaddrs) and the reader of the kernel's address arrival
// and removal messages (rtnetlink), which the I/O thread raises.
#pragma once
#include <net/if.h>

#include <cstddef>
#include <cstdint>

#include "platform/tdi.h"

namespace platform::tdi {

struct AddressChange {
  bool added = false;
  uint32_t ip = 0;            // network byte order
  uint32_t interfaceIndex = 0;
  char name[IF_NAMESIZE] = {};  // the interface's name (or the address label), zero-terminated
};

using AddressSink = void (*)(void* context, const AddressChange& change);

// Walks a buffer of rtnetlink messages and hands on every IPv4 address
// arrival or removal it carries. Messages of other kinds and families are
// skipped; a message whose lengths do not fit ends the walk (false). Never
// reads outside the buffer.
bool ParseAddressMessages(const uint8_t* data, size_t length, AddressSink sink, void* context);

// The IPv4 addresses the machine has now, each as an arrival.
bool ListAddresses(AddressSink sink, void* context);

// Subscribes to the kernel's IPv4 address messages: `handlers.address`
// runs on the I/O thread for each arrival and removal. Close ends it.
Endpoint* WatchAddresses(const Handlers& handlers, int* error);

}  // namespace platform::tdi
