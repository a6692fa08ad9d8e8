// ctest-labels: tarnel orvisk
// RegistryConfig, the toolkit's configuration over the registry: path
// resolution, values of each type under the fixed root, entries and groups
// counted, renamed and deleted (an emptied group with its entry).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "orvisk/registry_config.h"
#include "platform/registry.h"
#include "tests/support/host_process.h"

namespace {

using orvisk::RegistryConfig;
using orvisk::ResolveConfigPath;

TEST(ResolveConfigPath, Table) {
  struct Case {
    const char* current;
    const char* path;
    const char* result;
  } cases[] = {
      {"", "/Ferrow", "\\Ferrow"},
      {"", "Ferrow", "\\Ferrow"},
      {"\\Ferrow", "Sub", "\\Ferrow\\Sub"},
      {"\\Ferrow", "/Other", "\\Other"},
      {"\\Ferrow\\Sub", "..", "\\Ferrow"},
      {"\\Ferrow", "../..", ""},
      {"\\Ferrow", "/", ""},
      {"\\Ferrow", "./a//b/./", "\\Ferrow\\a\\b"},
      {"\\Ferrow", "\\Back\\slash", "\\Back\\slash"},
      {"\\Ferrow", "a/../../../x", "\\x"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveConfigPath(c.current, c.path), c.result) << c.current << " + " << c.path;
}

class RegistryConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string state = morvane::testing_support::ScratchDir() + "/state";
    std::filesystem::create_directories(state);
    ASSERT_EQ(platform::RegistryInit(state), platform::STATUS_SUCCESS);
  }
  void TearDown() override { platform::RegistryShutdown(); }
};

TEST_F(RegistryConfigTest, ValuesLiveBelowTheRootAndPath) {
  RegistryConfig config("velmora", "Velmora ISDN");
  config.SetPath("/Ferrow");
  EXPECT_EQ(config.GetPath(), "\\Ferrow");
  config.SetPath("");  // changes nothing
  EXPECT_EQ(config.GetPath(), "\\Ferrow");
  EXPECT_EQ(config.KeyPath(), "Software\\Velmora ISDN\\velmora\\Ferrow");
  EXPECT_TRUE(config.Write("IsRemote", 1L));
  EXPECT_TRUE(config.Write("RemoteAddress", wxString("10.0.0.1:4711")));
  wxMemoryBuffer blob;
  blob.AppendData("\x00\x01\xFF", 3);
  EXPECT_TRUE(config.Write("Blob", blob));
  EXPECT_TRUE(config.Write("Sub/Nested", 7L));  // an entry with a path

  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine, "Software\\Velmora ISDN\\velmora\\Ferrow", &key),
            platform::STATUS_SUCCESS);
  uint32_t v = 0;
  EXPECT_EQ(key.QueryDword("IsRemote", &v), platform::STATUS_SUCCESS);
  EXPECT_EQ(v, 1u);

  EXPECT_EQ(config.ReadLong("IsRemote", 0), 1);
  EXPECT_EQ(config.Read("RemoteAddress", wxString()), "10.0.0.1:4711");
  wxMemoryBuffer back;
  EXPECT_TRUE(config.Read("Blob", &back));
  EXPECT_EQ(back.GetDataLen(), 3u);
  EXPECT_EQ(config.ReadLong("Sub/Nested", 0), 7);
  EXPECT_EQ(config.GetPath(), "\\Ferrow") << "the path is back after an entry with a path";
  // A value of another type does not read as a number, nor a missing one.
  EXPECT_EQ(config.ReadLong("RemoteAddress", -5), -5);
  EXPECT_EQ(config.ReadLong("Missing", -6), -6);
  EXPECT_EQ(config.GetNumberOfEntries(), 3u);
  EXPECT_EQ(config.GetNumberOfGroups(), 1u);
  EXPECT_TRUE(config.HasGroup("Sub"));
  EXPECT_TRUE(config.HasEntry("Blob"));
  EXPECT_FALSE(config.HasEntry("Sub"));
}

TEST_F(RegistryConfigTest, RenameAndDelete) {
  RegistryConfig config("velmora", "Velmora ISDN");
  config.SetPath("/Ferrow");
  ASSERT_TRUE(config.Write("A/B/Deep", 5L));
  ASSERT_TRUE(config.Write("A/Entry", wxString("x")));
  ASSERT_TRUE(config.Write("Old", 1L));
  EXPECT_TRUE(config.RenameEntry("Old", "New"));
  EXPECT_FALSE(config.HasEntry("Old"));
  EXPECT_EQ(config.ReadLong("New", 0), 1);
  EXPECT_FALSE(config.RenameEntry("Missing", "Other"));
  EXPECT_TRUE(config.RenameGroup("A", "Z"));
  EXPECT_FALSE(config.HasGroup("A"));
  EXPECT_EQ(config.ReadLong("Z/B/Deep", 0), 5);
  EXPECT_EQ(config.Read("Z/Entry", wxString()), "x");
  // Deleting the last entry of a group takes the emptied group along and
  // moves the path to its parent.
  config.SetPath("Z/B");
  EXPECT_TRUE(config.DeleteEntry("Deep", true));
  EXPECT_EQ(config.GetPath(), "\\Ferrow\\Z");
  EXPECT_FALSE(config.HasGroup("B"));
  EXPECT_TRUE(config.DeleteGroup("Nothing"));
  config.SetPath("/Ferrow");
  EXPECT_TRUE(config.DeleteGroup("Z"));
  EXPECT_FALSE(config.HasGroup("Z"));
  EXPECT_TRUE(config.DeleteAll());
  EXPECT_FALSE(config.HasEntry("New"));
  // Deleting in a key that does not exist succeeds.
  EXPECT_TRUE(config.DeleteEntry("New", false));
}

}  // namespace
