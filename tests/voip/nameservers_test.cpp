// ctest-labels: sipline voip
// The SIP lines' name servers: the host shows the IPv4 "nameserver" lines of
// resolv.conf (or of the state directory's own file) as an interface's
// "NameServer" in the registry, and the first SIP adapter registers every
// dotted IPv4 address of the interface keys with the resolver, the DHCP
// value before the static one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "morvane/sip/sip_dns.h"
#include "morvane/sip/sip_init.h"
#include "morvane/sip/tdi_socket.h"
#include "morvane/voip/sipadapter.h"
#include "platform/registry.h"
#include "platform/registry_nameservers.h"
#include "tests/support/host_process.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

TEST(NameServers, ResolvConfLinesGiveTheIpv4Servers) {
  const struct {
    const char* text;
    const char* servers;
  } cases[] = {
      {"nameserver 127.0.0.53\n", "127.0.0.53"},
      {"# comment\nnameserver 10.0.0.1\nnameserver ::1\nnameserver 10.0.0.2 # second\noptions edns0\n",
       "10.0.0.1 10.0.0.2"},
      {"search example.org\n", ""},
      {"nameserver\nnameserver 300.1.1.1\nnameserver 1.2.3\n  nameserver 9.9.9.9", "9.9.9.9"},
      {"nameservers 1.1.1.1\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::NameServersFromResolvConf(c.text), c.servers) << c.text;
}

class NameServerRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::ScratchDir();
    ASSERT_EQ(platform::RegistryInit(dir_ + "/state", dir_ + "/user"), platform::STATUS_SUCCESS);
  }
  void TearDown() override { platform::RegistryShutdown(); }

  std::string NameServerValue(const std::string& interface, const char* name = "NameServer") {
    platform::RegistryKey key;
    std::string path = platform::kInterfacesKeyPath;
    path += '\\';
    path += interface;
    if (platform::RegistryKey::Open(platform::Hive::LocalMachine, path, &key) != platform::STATUS_SUCCESS) return "?";
    char buffer[256] = {};
    platform::RegType type;
    uint32_t needed = 0;
    if (key.QueryValue(name, &type, buffer, sizeof buffer - 1, &needed) != platform::STATUS_SUCCESS) return "?";
    return buffer;
  }

  std::string dir_;
};

TEST_F(NameServerRegistryTest, TheStateDirectoryFileTakesThePlaceOfResolvConf) {
  std::ofstream(dir_ + "/state/" + platform::kNameServersFile) << "nameserver 127.0.0.54\nnameserver fe80::1\n";
  ASSERT_TRUE(platform::PublishNameServers(dir_ + "/state"));
  EXPECT_EQ(NameServerValue(platform::kResolverInterface), "127.0.0.54");
  std::ofstream(dir_ + "/state/" + platform::kNameServersFile) << "search only\n";
  ASSERT_TRUE(platform::PublishNameServers(dir_ + "/state"));
  EXPECT_EQ(NameServerValue(platform::kResolverInterface), "") << "servers gone from the file stay in the registry";
}

TEST_F(NameServerRegistryTest, TheResolverGetsEveryDottedAddressDhcpFirst) {
  std::ofstream(dir_ + "/state/" + platform::kNameServersFile) << "nameserver 127.0.0.54\n";
  ASSERT_TRUE(platform::PublishNameServers(dir_ + "/state"));
  {
    platform::RegistryKey key;
    std::string path = platform::kInterfacesKeyPath;
    path += "\\{other}";
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, path, &key), platform::STATUS_SUCCESS);
    // Runs of spaces are one separator; a piece that is no address is skipped.
    key.SetString("DhcpNameServer", "10.9.9.9  junk 10.9.9.8");
    key.SetString("NameServer", "10.0.0.1");
  }
  ScopedDriverRuntime runtime(RuntimeOptions{.startWorker = false});
  ASSERT_TRUE(TdiStartup());
  ASSERT_TRUE(sip_Init());
  EXPECT_EQ(RegisterNameServers(), 3u);
  // A query goes to every registered server.
  sip_DnsQuery(sip_StringSet("sipline.invalid", 15), kDnsTypeA, [](const uint8_t*, size_t, void*) {}, nullptr);
  const auto known = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    sip_Address address{};
    address.port = 53;
    address.length = 4;
    address.address[0] = a;
    address.address[1] = b;
    address.address[2] = c;
    address.address[3] = d;
    return sip_DnsServerState(&address) != kDnsServerUnused;
  };
  EXPECT_TRUE(known(10, 9, 9, 9));
  EXPECT_TRUE(known(10, 9, 9, 8));
  EXPECT_TRUE(known(127, 0, 0, 54));
  EXPECT_FALSE(known(10, 0, 0, 1)) << "the static value is read only when the DHCP one is empty";
  EXPECT_EQ(sip_DnsSentCount(), 3u);
  sip_Exit();
  RunWorkerUntilIdle();
  TdiTeardown();
}

}  // namespace
}  // namespace morvane
