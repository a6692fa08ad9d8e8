// The machine's IPv4 addresses and their interfaces, as the SIP lines pick
// their own address from them, and the notifications that keep the list
// current: every arrival and removal restarts the SIP adapters so that each
// line picks its address again.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvane {

constexpr uint8_t kLocalInterface = 0;
constexpr uint8_t kLocalIpv4 = 1;
constexpr size_t kLocalAddressEntries = 64;

struct LocalAddressEntry {
  LocalAddressEntry* next;
  LocalAddressEntry* interface;  // an address's interface entry
  uint8_t length;
  uint8_t kind;
  uint8_t data[20];  // interface: MD5 of the upper-cased name; address: 4 bytes, network order
};

// Newest entry first. Entries come from a fixed pool of 64; removed ones
// are used again first. An arrival that finds no entry is ignored.
class LocalAddressList {
 public:
  void Reset();
  LocalAddressEntry* FindOrAdd(uint8_t kind, const uint8_t* bytes, size_t length);
  // The name in 8-bit characters, its letters a to z turned to upper case.
  LocalAddressEntry* FindOrAddInterface(uint8_t kind, const char* name, size_t length);
  LocalAddressEntry* Find(uint8_t kind, const uint8_t* bytes, size_t length);
  void Remove(LocalAddressEntry* entry);
  // A line's address for its SIPLocalAddr text as written (not turned to
  // upper case): the oldest address of that interface, else the newest of
  // all; none when the list holds no address.
  const LocalAddressEntry* Choose(const char* localAddr, size_t length) const;
  const LocalAddressEntry* Head() const { return head_; }
  size_t Count() const;

 private:
  LocalAddressEntry* head_ = nullptr;
  LocalAddressEntry* free_ = nullptr;
  size_t used_ = 0;
  LocalAddressEntry pool_[kLocalAddressEntries];
};

// The list of the SIP devices.
LocalAddressList& LocalAddresses();

// Address arrival and removal (IPv4 only). Each change restarts the SIP
// adapters; a removal of an address not in the list does nothing.
void clientAddAddress(const uint8_t address[4], const char* interfaceName);
void clientDelAddress(const uint8_t address[4], const char* interfaceName);

// Restarts every SIP adapter so that its lines pick their address again.
// The SIP adapters install what a restart does; until then it does nothing.
void RestartSipAdapters();
using SipAdapterRestart = void (*)();
void SetSipAdapterRestart(SipAdapterRestart restart);

// Registration of the handlers: the addresses the machine has now arrive at
// once, later changes come from the kernel's notifications. Those are read
// on the transport's I/O thread and applied on the driver task, so that a
// restart never runs beside another entry into the SIP library.
bool LocalAddressWatchStart();
void LocalAddressWatchStop();
// Changes read and not yet applied (tests, diagnostics).
size_t LocalAddressPendingChanges();

}  // namespace morvane
