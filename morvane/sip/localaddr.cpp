/*
 * Keeps a linked list of IPv4 addresses and hashed interface names in a fixed pool, and picks from
 * it the address a SIP line uses. Address entries point to interface entries of the same list, so
 * both kinds share the pool. A reported change goes into a mutex-guarded queue, and a deferred
 * call takes it out, edits the list and runs the installed restart hook. Addresses listed at start
 * skip the queue and edit the list directly. Starting resets the list before the watch opens;
 * stopping closes the watch before the queue and the deferred call go.
 */
#include "morvane/sip/localaddr.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/sip/sip_md5.h"
#include "platform/ntstatus.h"
#include "platform/tdi.h"
#include "platform/tdi_netlink.h"

namespace morvane {

// Forgets the entries without clearing the pool, since FindOrAdd writes each field of an entry it
// hands out. Entry pointers obtained earlier must not be used afterwards.
void LocalAddressList::Reset() {
  head_ = nullptr;
  free_ = nullptr;
  used_ = 0;
}

LocalAddressEntry* LocalAddressList::Find(uint8_t kind, const uint8_t* bytes, size_t length) {
  for (LocalAddressEntry* e = head_; e; e = e->next) {
    if (e->kind == kind && e->length == length && std::memcmp(e->data, bytes, length) == 0) return e;
  }
  return nullptr;
}

LocalAddressEntry* LocalAddressList::FindOrAdd(uint8_t kind, const uint8_t* bytes, size_t length) {
  // Guards the copy into the 20-byte data field; a 4-byte address and a 16-byte digest both fit.
  if (length > sizeof(LocalAddressEntry::data)) return nullptr;
  if (LocalAddressEntry* found = Find(kind, bytes, length)) return found;
  LocalAddressEntry* e;
  if (free_) {
    e = free_;
    free_ = e->next;
  } else if (used_ < kLocalAddressEntries) {
    e = &pool_[used_++];
  } else {
    // The pool is spent: the caller ignores the address.
    Trace(6, "%s %d %D", "siptdi", __LINE__, uint32_t(platform::STATUS_INSUFFICIENT_RESOURCES));
    return nullptr;
  }
  // A recycled entry may still carry the link of its former use.
  e->interface = nullptr;
  e->kind = kind;
  e->length = uint8_t(length);
  std::memcpy(e->data, bytes, length);
  e->next = head_;
  head_ = e;
  return e;
}

LocalAddressEntry* LocalAddressList::FindOrAddInterface(uint8_t kind, const char* name, size_t length) {
  char upper[256];
  // Longer names are cut, so two that agree in their first 256 characters share one entry.
  if (length > sizeof(upper)) length = sizeof(upper);
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    upper[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  sip_Md5 md5;
  sip_Md5Init(&md5);
  sip_Md5Update(&md5, upper, length);
  uint8_t digest[16];
  sip_Md5Final(&md5, digest);
  // Hashing gives names of differing length a fixed 16-byte key that fits an entry.
  return FindOrAdd(kind, digest, sizeof(digest));
}

// Walks the links rather than the entries, so the head needs no special case. An entry that is not
// listed is left alone and cannot enter the free list twice.
void LocalAddressList::Remove(LocalAddressEntry* entry) {
  for (LocalAddressEntry** at = &head_; *at; at = &(*at)->next) {
    if (*at == entry) {
      *at = entry->next;
      entry->next = free_;
      free_ = entry;
      return;
    }
  }
}

const LocalAddressEntry* LocalAddressList::Choose(const char* localAddr, size_t length) const {
  sip_Md5 md5;
  sip_Md5Init(&md5);
  sip_Md5Update(&md5, localAddr, length);
  uint8_t digest[16];
  sip_Md5Final(&md5, digest);
  const LocalAddressEntry* named = nullptr;
  for (const LocalAddressEntry* e = head_; e; e = e->next) {
    if (e->kind == kLocalInterface && e->length == 16 && std::memcmp(e->data, digest, 16) == 0) named = e;
  }
  const LocalAddressEntry* taken = nullptr;
  for (const LocalAddressEntry* e = head_; e; e = e->next) {
    if (e->kind != kLocalIpv4) continue;
    // The first address seen, the newest, is the fallback; each later one on the named interface
    // replaces it. With A on if1, then B and C on if2, newest first, naming if2 gives C and an
    // unknown name gives A.
    if (!taken || (named && e->interface == named)) taken = e;
  }
  return taken;
}

size_t LocalAddressList::Count() const {
  size_t n = 0;
  for (const LocalAddressEntry* e = head_; e; e = e->next) ++n;
  return n;
}

namespace {

LocalAddressList g_list;
SipAdapterRestart g_restart = nullptr;

// Changes read on the I/O thread wait here for the driver task.
std::mutex g_pendingMutex;
std::deque<platform::tdi::AddressChange> g_pending;
alignas(DeferredCall) unsigned char g_callStorage[sizeof(DeferredCall)];
DeferredCall* g_call = nullptr;
platform::tdi::Endpoint* g_watch = nullptr;

// Drains the queue in arrival order, so one run may apply several changes and a later run may find
// nothing.
void ApplyPending(void*) {
  for (;;) {
    platform::tdi::AddressChange change;
    {
      // The mutex covers just the take, so the reader can queue more while a change is applied and
      // the adapters restart.
      std::lock_guard<std::mutex> lock(g_pendingMutex);
      if (g_pending.empty()) return;
      change = g_pending.front();
      g_pending.pop_front();
    }
    uint8_t bytes[4];
    std::memcpy(bytes, &change.ip, 4);
    if (change.added) {
      clientAddAddress(bytes, change.name);
    } else {
      clientDelAddress(bytes, change.name);
    }
  }
}

void OnAddressChange(void*, const platform::tdi::AddressChange& change) {
  {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending.push_back(change);
  }
  // Taken after the queue's mutex is released, so the two locks are not nested here. g_call is
  // tested under it because stopping destroys the call under the same lock.
  DriverLockGuard lock;
  if (g_call) PostDeferredCall(g_call, ApplyPending, nullptr, 0);
}

void OnListed(void*, const platform::tdi::AddressChange& change) {
  uint8_t bytes[4];
  std::memcpy(bytes, &change.ip, 4);
  clientAddAddress(bytes, change.name);
}

}  // namespace

LocalAddressList& LocalAddresses() { return g_list; }

// Notifications carry IPv4 addresses only: type 2, length 14.
void clientAddAddress(const uint8_t address[4], const char* interfaceName) {
  Trace(6, "clientAddAddress(%d/%d, %s)", 2u, 14u, interfaceName);
  Trace(6, "   dev: %s", interfaceName);
  LocalAddressEntry* entry = g_list.FindOrAdd(kLocalIpv4, address, 4);
  if (!entry) return;  // no room: the address is ignored
  LocalAddressEntry* interface =
      g_list.FindOrAddInterface(kLocalInterface, interfaceName, interfaceName ? std::strlen(interfaceName) : 0);
  // Without room for the interface the address stays listed and can still be chosen as the
  // fallback. A known address reported again has its link updated here.
  if (interface) entry->interface = interface;
  RestartSipAdapters();
}

void clientDelAddress(const uint8_t address[4], const char* interfaceName) {
  Trace(6, "clientDelAddress(%d/%d, %s)", 2u, 14u, interfaceName);
  LocalAddressEntry* entry = g_list.Find(kLocalIpv4, address, 4);
  if (!entry) return;
  // The interface entry stays, as other addresses may point to it.
  g_list.Remove(entry);
  RestartSipAdapters();
}

void RestartSipAdapters() {
  if (g_restart) g_restart();
}

void SetSipAdapterRestart(SipAdapterRestart restart) { g_restart = restart; }

bool LocalAddressWatchStart() {
  if (g_watch) return true;
  // The transport's I/O thread reads the notifications (counted start).
  if (!platform::tdi::Start()) return false;
  g_list.Reset();
  {
    DriverLockGuard lock;
    // Built in static storage, hence the explicit destructor call on stopping. A call left by a
    // start whose watch failed is reused.
    if (!g_call) g_call = new (g_callStorage) DeferredCall;
  }
  platform::tdi::Handlers handlers;
  handlers.address = OnAddressChange;
  int error = 0;
  // Watching first: an address that comes while the list is read is not
  // missed (a second report of it adds nothing).
  g_watch = platform::tdi::WatchAddresses(handlers, &error);
  platform::tdi::ListAddresses(OnListed, nullptr);
  if (!g_watch) platform::tdi::Stop();
  return g_watch != nullptr;
}

void LocalAddressWatchStop() {
  if (g_watch) {
    platform::tdi::Close(g_watch);
    g_watch = nullptr;
    platform::tdi::Stop();
  }
  {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending.clear();
  }
  DriverLockGuard lock;
  if (g_call) {
    CancelDeferredCall(g_call);
    g_call->~DeferredCall();
    g_call = nullptr;
  }
}

size_t LocalAddressPendingChanges() {
  std::lock_guard<std::mutex> lock(g_pendingMutex);
  return g_pending.size();
}

}  // namespace morvane
