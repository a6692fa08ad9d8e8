#include "platform/tdi_netlink.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace platform::tdi {

namespace {

void CopyName(char out[IF_NAMESIZE], const char* text, size_t length) {
  size_t n = 0;
  // An address label is the interface's name, or that name, a colon and
  // an alias: the colon ends it (interface names never hold one).
  while (n < length && n + 1 < IF_NAMESIZE && text[n] != '\0' && text[n] != ':') {
    out[n] = text[n];
    ++n;
  }
  out[n] = '\0';
}

// One address message: its header has been checked to lie in the buffer.
void ParseAddress(const nlmsghdr* header, AddressSink sink, void* context) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
  if (ifa->ifa_family != AF_INET) return;
  AddressChange change;
  change.added = header->nlmsg_type == RTM_NEWADDR;
  change.interfaceIndex = ifa->ifa_index;
  bool haveLocal = false;
  bool haveAddress = false;
  uint32_t address = 0;
  int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    size_t payload = RTA_PAYLOAD(a);
    const auto* value = static_cast<const char*>(RTA_DATA(a));
    switch (a->rta_type) {
      case IFA_LOCAL:
        if (payload == 4) {
          std::memcpy(&change.ip, value, 4);
          haveLocal = true;
        }
        break;
      case IFA_ADDRESS:
        // On a point-to-point link this is the far end: the local one wins.
        if (payload == 4) {
          std::memcpy(&address, value, 4);
          haveAddress = true;
        }
        break;
      case IFA_LABEL:
        CopyName(change.name, value, payload);
        break;
      default:
        break;
    }
  }
  if (!haveLocal && !haveAddress) return;
  if (!haveLocal) change.ip = address;
  sink(context, change);
}

}  // namespace

bool ParseAddressMessages(const uint8_t* data, size_t length, AddressSink sink, void* context) {
  // Messages start at 4-byte boundaries; the buffer itself may not be aligned.
  size_t at = 0;
  while (length - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof(header));
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - at) return false;
    if (header.nlmsg_type == NLMSG_DONE) return true;
    if (header.nlmsg_type == NLMSG_ERROR) return false;
    if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) {
      // An aligned copy of the message for the attribute walk.
      alignas(8) uint8_t message[8192];
      if (header.nlmsg_len <= sizeof(message)) {
        std::memcpy(message, data + at, header.nlmsg_len);
        ParseAddress(reinterpret_cast<const nlmsghdr*>(message), sink, context);
      }
    }
    size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step > length - at) break;
    at += step;
  }
  return true;
}

bool ListAddresses(AddressSink sink, void* context) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    AddressChange change;
    change.added = true;
    change.ip = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    change.interfaceIndex = if_nametoindex(i->ifa_name);
    CopyName(change.name, i->ifa_name, IF_NAMESIZE);
    sink(context, change);
  }
  freeifaddrs(list);
  return true;
}

}  // namespace platform::tdi
