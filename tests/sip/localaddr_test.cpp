// ctest-labels: tdi voip
// The local address list: the choice of a line's address, names hashed in
// upper case, repeated and removed addresses, the 64-entry pool; and, in a
// network namespace of the test's own, addresses added and removed on the
// loopback interface reaching the list and the adapter restart on the
// driver task.
#include "morvane/sip/localaddr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/orlune/event.h"
#include "morvane/sip/sip_md5.h"
#include "tests/sip/socket_env.h"

namespace morvane {
namespace {

using sip_test::RunIp;
using sip_test::SocketTest;
using sip_test::WaitUntil;

// Octets in written order: MakeIp(127, 0, 0, 2) gives b[0] = 127. The struct lets an address be
// copied and kept in a vector, which a bare array cannot.
struct Ip {
  uint8_t b[4];
};
Ip MakeIp(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Ip{{a, b, c, d}}; }

int g_restarts = 0;
void CountRestart() { ++g_restarts; }

class LocalAddressListTest : public ::testing::Test {
 protected:
  // The list outlives a single test, so each test empties it first and counts restarts from zero.
  void SetUp() override {
    LocalAddresses().Reset();
    g_restarts = 0;
    SetSipAdapterRestart(CountRestart);
  }
  void TearDown() override { SetSipAdapterRestart(nullptr); }
  // Gives the chosen address in dotted form, or "none" when Choose returns null, so a mismatch
  // prints readably.
  static std::string Chosen(const char* localAddr) {
    const LocalAddressEntry* e = LocalAddresses().Choose(localAddr, std::strlen(localAddr));
    if (!e) return "none";
    return std::to_string(e->data[0]) + "." + std::to_string(e->data[1]) + "." + std::to_string(e->data[2]) + "." +
           std::to_string(e->data[3]);
  }
};

struct Arrival {
  Ip ip;
  const char* interface;
};

struct ChoiceCase {
  const char* name;
  std::vector<Arrival> arrivals;  // in arrival order
  const char* localAddr;
  const char* expected;
};

TEST_F(LocalAddressListTest, ChoiceOfALinesAddress) {
  const Ip a = MakeIp(127, 0, 0, 2), b = MakeIp(127, 0, 0, 3), c = MakeIp(127, 0, 0, 4);
  // In the first row ETH1 holds .3 and .4, and the older .3 wins. When no address belongs to the
  // name, the newest of the whole list is taken. Registration folds interface names but the line's
  // name is matched as given, so "eth0" misses its own interface and falls back to .4.
  const ChoiceCase cases[] = {
      {"oldest of the named interface", {{a, "eth0"}, {b, "eth1"}, {c, "eth1"}}, "ETH1", "127.0.0.3"},
      {"named interface first of all", {{b, "eth1"}, {a, "eth0"}, {c, "eth1"}}, "ETH1", "127.0.0.3"},
      {"named interface without address", {{a, "eth0"}, {b, "eth0"}}, "ETH1", "127.0.0.3"},
      {"unknown name takes the newest", {{a, "eth0"}, {b, "eth1"}, {c, "eth0"}}, "WLAN9", "127.0.0.4"},
      {"lower-case name matches nothing", {{a, "eth0"}, {b, "eth1"}, {c, "eth1"}}, "eth0", "127.0.0.4"},
      {"upper-case name matches the lower-case interface", {{a, "eth0"}, {b, "eth1"}}, "ETH0", "127.0.0.2"},
      {"empty list", {}, "ETH0", "none"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this, addresses of the previous row would stay in the list, and the empty-list row
    // could not give "none".
    LocalAddresses().Reset();
    for (const auto& arrival : tc.arrivals) clientAddAddress(arrival.ip.b, arrival.interface);
    EXPECT_EQ(Chosen(tc.localAddr), tc.expected);
  }
}

TEST_F(LocalAddressListTest, RepeatedAddressIsOneEntryButRestartsAgain) {
  Ip a = MakeIp(127, 0, 0, 2);
  clientAddAddress(a.b, "lo");
  size_t entries = LocalAddresses().Count();
  clientAddAddress(a.b, "lo");
  EXPECT_EQ(LocalAddresses().Count(), entries);
  EXPECT_EQ(entries, 2u);  // the address and its interface
  // The second arrival changes no entry but still calls the restart.
  EXPECT_EQ(g_restarts, 2);
}

TEST_F(LocalAddressListTest, RemovalFreesTheEntryAndUnknownRemovalDoesNothing) {
  Ip a = MakeIp(127, 0, 0, 2), b = MakeIp(127, 0, 0, 3);
  clientAddAddress(a.b, "lo");
  clientAddAddress(b.b, "lo");
  clientDelAddress(b.b, "lo");
  // Two additions and one removal, one restart each.
  EXPECT_EQ(g_restarts, 3);
  EXPECT_EQ(Chosen("XX"), "127.0.0.2");
  clientDelAddress(b.b, "lo");
  EXPECT_EQ(g_restarts, 3);
  // Interface entries stay; the removed address's entry serves the next.
  EXPECT_EQ(LocalAddresses().Count(), 2u);
  clientAddAddress(b.b, "lo");
  EXPECT_EQ(LocalAddresses().Count(), 3u);
}

TEST_F(LocalAddressListTest, EntryBeyondThePoolIsIgnored) {
  // One interface entry and 63 addresses fill the 64 entries.
  for (uint8_t i = 1; i <= 63; ++i) {
    Ip ip = MakeIp(127, 0, 1, i);
    clientAddAddress(ip.b, "lo");
  }
  EXPECT_EQ(LocalAddresses().Count(), kLocalAddressEntries);
  // The refused address must leave this count alone: a restart follows only an arrival the list
  // accepts.
  int restarts = g_restarts;
  Ip extra = MakeIp(127, 0, 2, 1);
  clientAddAddress(extra.b, "lo");
  EXPECT_EQ(g_restarts, restarts);
  EXPECT_EQ(LocalAddresses().Find(kLocalIpv4, extra.b, 4), nullptr);
  EXPECT_EQ(Chosen("LO"), "127.0.1.1");
  // A removal makes room again.
  Ip first = MakeIp(127, 0, 1, 1);
  clientDelAddress(first.b, "lo");
  clientAddAddress(extra.b, "lo");
  EXPECT_NE(LocalAddresses().Find(kLocalIpv4, extra.b, 4), nullptr);
}

TEST_F(LocalAddressListTest, InterfaceNamesAreHashedInUpperCase) {
  LocalAddressEntry* lower = LocalAddresses().FindOrAddInterface(kLocalInterface, "eth0", 4);
  LocalAddressEntry* upper = LocalAddresses().FindOrAddInterface(kLocalInterface, "ETH0", 4);
  EXPECT_EQ(lower, upper);
  // Equal pointers only show that both spellings share an entry. Hashing "ETH0" here, four bytes
  // without the terminator, also pins the case that is hashed.
  sip_Md5 md5;
  sip_Md5Init(&md5);
  sip_Md5Update(&md5, "ETH0", 4);
  uint8_t digest[16];
  sip_Md5Final(&md5, digest);
  EXPECT_EQ(std::memcmp(lower->data, digest, 16), 0);
}

// ---- In a network namespace of the test's own ----

class NamespaceTest : public SocketTest {
 public:
  static void SetUpTestSuite() {
    skip_ = sip_test::EnterTestNamespace();
  }

 protected:
  // The restart hook is set before the watch starts, and the worker then runs until idle so that
  // addresses already present are listed. That may already have called the restart, so the tests
  // compare with a count taken at their start.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "no network namespace for the test: " << skip_;
    SocketTest::SetUp();
    g_restarts = 0;
    SetSipAdapterRestart(CountRestart);
    ASSERT_TRUE(LocalAddressWatchStart());
    RunWorkerUntilIdle();
  }
  void TearDown() override {
    // googletest calls TearDown even after a skip in SetUp, when nothing was started.
    if (!skip_.empty()) return;
    LocalAddressWatchStop();
    SetSipAdapterRestart(nullptr);
    SocketTest::TearDown();
  }
  static bool Listed(const uint8_t ip[4]) { return LocalAddresses().Find(kLocalIpv4, ip, 4) != nullptr; }
  static std::string skip_;
};
std::string NamespaceTest::skip_;

TEST_F(NamespaceTest, AddressesAddedAndRemovedReachTheListAndTheRestart) {
  const uint8_t loopback[4] = {127, 0, 0, 1};
  EXPECT_TRUE(Listed(loopback));  // known at registration
  const uint8_t added[4] = {127, 0, 0, 7};
  int restarts = g_restarts;
  ASSERT_TRUE(RunIp("addr add 127.0.0.7/8 dev lo"));
  // The change arrives from the kernel asynchronously, so the list is polled; the restart must
  // have been counted by the time the address shows.
  ASSERT_TRUE(sip_test::RunUntil([&] { return Listed(added); }));
  EXPECT_EQ(g_restarts, restarts + 1);
  // Its interface is "lo", hashed as "LO".
  const LocalAddressEntry* entry = LocalAddresses().Find(kLocalIpv4, added, 4);
  // FindOrAddInterface would create a missing entry, but the address could not point to that new
  // one, so the comparison still fails if the name was hashed differently.
  EXPECT_EQ(entry->interface, LocalAddresses().FindOrAddInterface(kLocalInterface, "LO", 2));
  ASSERT_TRUE(RunIp("addr del 127.0.0.7/8 dev lo"));
  ASSERT_TRUE(sip_test::RunUntil([&] { return !Listed(added); }));
  EXPECT_EQ(g_restarts, restarts + 2);
}

TEST_F(NamespaceTest, RestartWaitsForTheDriverTask) {
  const uint8_t added[4] = {127, 0, 0, 8};
  int restarts = g_restarts;
  HoldDriverTask();  // as a request handler inside the SIP library holds it
  ASSERT_TRUE(RunIp("addr add 127.0.0.8/8 dev lo"));
  // Waits until the change is queued; otherwise the checks below could pass merely because it had
  // not arrived yet.
  ASSERT_TRUE(WaitUntil([] { return LocalAddressPendingChanges() > 0; }));
  RunWorkerUntilIdle();
  EXPECT_EQ(g_restarts, restarts);
  EXPECT_FALSE(Listed(added));
  ReleaseDriverTask();
  ASSERT_TRUE(sip_test::RunUntil([&] { return Listed(added); }));
  EXPECT_EQ(g_restarts, restarts + 1);
  // The namespace is shared by the suite, so a leftover address would be listed when the next test
  // starts its watch.
  RunIp("addr del 127.0.0.8/8 dev lo");
}

}  // namespace
}  // namespace morvane
