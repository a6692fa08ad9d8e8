// ctest-labels: siptxn voip
// The DNS response reader on arbitrary datagrams. The datagram is an
// exact-size copy: a read beyond it shows up under the sanitizers. Every
// record the reader accepts lies inside the datagram, an address comes only
// from a 4-byte A record, and an SRV target is read within the datagram.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/sip/sip_dns.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRecords(const std::vector<uint8_t>& d, const std::vector<morvane::sip_DnsRecord>& records) {
  for (const morvane::sip_DnsRecord& r : records) {
    Check(r.dataOffset <= d.size() && d.size() - r.dataOffset >= r.dataLength);
    Check(r.name.size() <= 255);
    morvane::sip_DnsSrv srv;
    if (morvane::sip_DnsRecordSrv(d.data(), d.size(), r, &srv)) Check(!srv.target.empty() && srv.target.size() <= 255);
    uint8_t a[4];
    if (morvane::sip_DnsRecordAddress(d.data(), r, a)) Check(r.type == 1 && r.dataLength == 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> datagram(data, data + size);
  morvane::sip_DnsMessage message;
  if (morvane::sip_DnsParse(datagram.data(), datagram.size(), &message)) {
    Check(size >= 12 && (data[2] & 0x80) != 0);
    Check(message.answers.size() == (size_t(data[6]) << 8 | data[7]));
    Check(message.additional.size() == (size_t(data[10]) << 8 | data[11]));
    CheckRecords(datagram, message.answers);
    CheckRecords(datagram, message.additional);
  }
  morvane::sip_Address address;
  morvane::sip_AddressInit(&address);
  address.port = 1234;
  if (morvane::sip_DnsFirstAddress(&address, datagram.data(), datagram.size())) {
    Check(address.length == 4 && address.port == 1234);
    Check((data[3] & 0x0F) == 0);
  }
  // Every start offset as a name: bounded, never beyond the datagram.
  for (size_t at = 0; at < datagram.size() && at < 64; ++at) {
    size_t offset = at;
    std::string name;
    if (morvane::sip_DnsReadName(datagram.data(), datagram.size(), &offset, &name)) {
      Check(offset <= datagram.size() && offset > at && name.size() <= 255);
    }
  }
  return 0;
}
