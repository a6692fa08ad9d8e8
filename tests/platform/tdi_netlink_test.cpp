// ctest-labels: tdi platform
// The reader of the kernel's address messages on a table of well-formed and
// hostile buffers, and the list of the machine's addresses at registration.
#include "platform/tdi_netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform::tdi {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the object's bytes as they lie in memory. Netlink headers travel in the machine's own
// byte order, so a struct filled in here is already in wire form.
void Append(Bytes& b, const void* p, size_t n) {
  auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

// The declared length covers the 4-byte header and the value but not the zeros that pad the
// attribute to a multiple of 4: "lo" declares 6 and takes up 8 bytes. lengthDelta changes only the
// declared number, so a delta of 40 makes that label claim 46 bytes that are not there.
Bytes Attr(uint16_t type, const Bytes& value, int lengthDelta = 0) {
  Bytes a;
  rtattr h{uint16_t(RTA_LENGTH(value.size()) + lengthDelta), type};
  Append(a, &h, sizeof(h));
  a.insert(a.end(), value.begin(), value.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}

// Leaves out the terminating zero, so a label built from it ends only where its attribute's length
// says.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The body is built first because the header in front of it carries the total length. With one
// IPv4 attribute the body is 8 + 8 bytes and the message 32. A delta of 8 then declares 40, beyond
// the buffer, and -28 declares 4, less than the 16-byte header.
Bytes Message(uint16_t type, uint8_t family, const std::vector<Bytes>& attrs, int lengthDelta = 0) {
  Bytes body;
  ifaddrmsg ifa{family, 8, 0, RT_SCOPE_HOST, 1};
  Append(body, &ifa, sizeof(ifa));
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes m;
  nlmsghdr h{uint32_t(NLMSG_LENGTH(body.size()) + lengthDelta), type, 0, 1, 0};
  Append(m, &h, sizeof(h));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A bare header with four zero bytes behind it, 20 bytes in all. That is too little for an address
// message, so only the type matters.
Bytes Control(uint16_t type) {
  Bytes m;
  nlmsghdr h{NLMSG_LENGTH(4), type, 0, 1, 0};
  Append(m, &h, sizeof(h));
  m.resize(NLMSG_LENGTH(4));
  return m;
}

// Adds no padding between the parts. Message and Control produce multiples of 4 bytes, so each
// following header is aligned as netlink expects.
Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string Describe(const AddressChange& c) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &c.ip, ip, sizeof(ip));
  return std::string(c.added ? "+" : "-") + ip + "@" + c.name;
}

// The context must be a vector of strings. It is filled in call order, which the expected lists
// rely on.
void Collect(void* context, const AddressChange& change) {
  static_cast<std::vector<std::string>*>(context)->push_back(Describe(change));
}

const Bytes k7 = {127, 0, 0, 7};
const Bytes k9 = {127, 0, 0, 9};

// The two results are separate: ok tells whether the walk met a broken or error message, while an
// unusable but well-framed message leaves ok true and merely adds no change.
struct Case {
  const char* name;
  Bytes buffer;
  bool ok;
  std::vector<std::string> changes;
};

TEST(AddressMessageReaderTest, Table) {
  Bytes cut = Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k7)});
  // The header still declares 32 bytes while 30 are left.
  cut.resize(cut.size() - 2);
  // Two expectations concern the name: an alias loses its suffix, "lo:7" becoming "lo", and a
  // label of 20 letters is cut to 15.
  const Case cases[] = {
      {"arrival with its label", Message(RTM_NEWADDR, AF_INET, {Attr(IFA_ADDRESS, k7), Attr(IFA_LOCAL, k7), Attr(IFA_LABEL, Text("lo"))}),
       true, {"+127.0.0.7@lo"}},
      {"removal of an alias", Message(RTM_DELADDR, AF_INET, {Attr(IFA_LOCAL, k7), Attr(IFA_LABEL, Text("lo:7"))}), true,
       {"-127.0.0.7@lo"}},
      {"point-to-point: the local end wins",
       Message(RTM_NEWADDR, AF_INET, {Attr(IFA_ADDRESS, k9), Attr(IFA_LOCAL, k7), Attr(IFA_LABEL, Text("tun0"))}), true,
       {"+127.0.0.7@tun0"}},
      {"only the address attribute", Message(RTM_NEWADDR, AF_INET, {Attr(IFA_ADDRESS, k9)}), true, {"+127.0.0.9@"}},
      {"IPv6 is skipped", Message(RTM_NEWADDR, AF_INET6, {Attr(IFA_LOCAL, Bytes(16, 1))}), true, {}},
      {"address of 3 bytes", Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, {127, 0, 0})}), true, {}},
      {"label without its zero, longer than a name",
       Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k7), Attr(IFA_LABEL, Text("abcdefghijklmnopqrst"))}), true,
       {"+127.0.0.7@abcdefghijklmno"}},
      {"attribute longer than its message",
       Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k7), Attr(IFA_LABEL, Text("lo"), 40)}), true, {"+127.0.0.7@"}},
      {"message length beyond the buffer", Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k7)}, 8), false, {}},
      {"message length below a header", Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k7)}, -int(NLMSG_LENGTH(12))),
       false, {}},
      {"message cut inside", cut, false, {}},
      {"message shorter than its address header",
       Join({[] {
         // Built by hand because Message always puts a whole 8-byte ifaddrmsg in the body. Here
         // the declared length matches the buffer, but only 4 bytes follow the header.
         Bytes m;
         nlmsghdr h{NLMSG_LENGTH(4), RTM_NEWADDR, 0, 1, 0};
         Append(m, &h, sizeof(h));
         m.resize(NLMSG_LENGTH(4));
         return m;
       }()}),
       true, {}},
      {"two messages, the end, and one after it",
       Join({Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k7)}), Message(RTM_DELADDR, AF_INET, {Attr(IFA_LOCAL, k9)}),
             Control(NLMSG_DONE), Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k9)})}),
       true, {"+127.0.0.7@", "-127.0.0.9@"}},
      {"an error message ends the walk", Join({Control(NLMSG_ERROR), Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k7)})}),
       false, {}},
      {"other message kinds are skipped", Join({Control(RTM_NEWLINK), Message(RTM_NEWADDR, AF_INET, {Attr(IFA_LOCAL, k7)})}),
       true, {"+127.0.0.7@"}},
      {"bytes fewer than a header", Bytes{1, 2, 3}, true, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> seen;
    EXPECT_EQ(ParseAddressMessages(tc.buffer.data(), tc.buffer.size(), Collect, &seen), tc.ok);
    EXPECT_EQ(seen, tc.changes);
  }
}

TEST(AddressMessageReaderTest, TheMachineHasItsLoopbackAddress) {
  std::vector<std::string> seen;
  ASSERT_TRUE(ListAddresses(Collect, &seen));
  bool found = false;
  // Addresses that already exist are expected as arrivals, hence the plus sign. The others on the
  // machine are ignored.
  for (const auto& s : seen) found |= s == "+127.0.0.1@lo";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace platform::tdi
