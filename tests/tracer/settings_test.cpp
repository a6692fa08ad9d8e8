// ctest-labels: tracer-gui tracer
// The trace viewer's settings store: RegistryConfig over the user's hive
// with the machine's key below it as a layer that is read but never
// changed. What the user writes shadows the machine's value, enumeration
// lists a name of both layers once, and deletes and renames reach only the
// user's hive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvisk/registry_config.h"
#include "platform/registry.h"
#include "tests/support/host_process.h"

namespace {

using orvisk::RegistryConfig;
using platform::Hive;

constexpr char kTracerKey[] = "Software\\Velmora ISDN\\velmora\\Tracer";

std::string TracerKey(const std::string& sub) {
  std::string key = kTracerKey;
  key.append("\\").append(sub);
  return key;
}

class LayeredSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string scratch = morvane::testing_support::ScratchDir();
    std::filesystem::create_directories(scratch + "/state");
    std::filesystem::create_directories(scratch + "/user");
    ASSERT_EQ(platform::RegistryInit(scratch + "/state", scratch + "/user"), platform::STATUS_SUCCESS);
    // The machine's layer: what an administrator set for every user.
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(Hive::LocalMachine, TracerKey("Config"), &key),
              platform::STATUS_SUCCESS);
    ASSERT_EQ(key.SetString("WindowPos", "1,2,3,4,0"), platform::STATUS_SUCCESS);
    ASSERT_EQ(key.SetDword("Format", 2), platform::STATUS_SUCCESS);
    ASSERT_EQ(platform::RegistryKey::Create(Hive::LocalMachine, TracerKey("Profiles"), &key),
              platform::STATUS_SUCCESS);
    ASSERT_EQ(key.SetString("Machine", "m"), platform::STATUS_SUCCESS);
  }
  void TearDown() override { platform::RegistryShutdown(); }

  static std::string MachineString(const std::string& path, const std::string& name) {
    platform::RegistryKey key;
    if (platform::RegistryKey::Open(Hive::LocalMachine, TracerKey(path), &key) !=
        platform::STATUS_SUCCESS)
      return "<no key>";
    char buf[64] = {};
    platform::RegType type;
    uint32_t got = 0;
    if (key.QueryValue(name, &type, buf, sizeof buf - 1, &got) != platform::STATUS_SUCCESS) return "<none>";
    return buf;
  }
  static bool UserHas(const std::string& path) {
    platform::RegistryKey key;
    return platform::RegistryKey::Open(Hive::CurrentUser, TracerKey(path), &key) ==
           platform::STATUS_SUCCESS;
  }

  RegistryConfig config_{"velmora", "Velmora ISDN", wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE};
};

TEST_F(LayeredSettingsTest, ReadsFallBackToTheMachineAndWritesStayWithTheUser) {
  config_.SetPath("/Tracer");
  EXPECT_EQ(config_.WriteHive(), Hive::CurrentUser);
  EXPECT_EQ(config_.Read("Config/WindowPos", wxString()), "1,2,3,4,0");
  EXPECT_EQ(config_.ReadLong("Config/Format", 1), 2);
  EXPECT_TRUE(config_.HasGroup("Profiles"));

  EXPECT_TRUE(config_.Write("Config/WindowPos", wxString("-1,-1,480,320,1")));
  EXPECT_TRUE(config_.Write("Config/Format", 0L));
  EXPECT_EQ(config_.Read("Config/WindowPos", wxString()), "-1,-1,480,320,1");
  EXPECT_EQ(config_.ReadLong("Config/Format", 1), 0);
  EXPECT_EQ(MachineString("Config", "WindowPos"), "1,2,3,4,0") << "the machine's layer is never written";
  EXPECT_TRUE(UserHas("Config"));
}

TEST_F(LayeredSettingsTest, EnumerationListsEachNameOnceOverBothLayers) {
  config_.SetPath("/Tracer/Profiles");
  ASSERT_TRUE(config_.Write("user", wxString("u")));
  ASSERT_TRUE(config_.Write("MACHINE", wxString("shadow")));  // names are case-insensitive
  std::vector<std::string> names;
  wxString name;
  long index;
  for (bool more = config_.GetFirstEntry(name, index); more; more = config_.GetNextEntry(name, index))
    names.emplace_back(name.utf8_str());
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(config_.GetNumberOfEntries(), 2u);
  EXPECT_EQ(config_.Read("Machine", wxString()), "shadow");
  config_.SetPath("/Tracer");
  EXPECT_EQ(config_.GetNumberOfGroups(), 2u);  // Config, Profiles
}

TEST_F(LayeredSettingsTest, DeletesAndRenamesLeaveTheMachineAlone) {
  config_.SetPath("/Tracer");
  ASSERT_TRUE(config_.Write("Profiles/Own", wxString("o")));
  // Deleting the user's last profile removes the user's group; the
  // machine's group (and so the group as the program sees it) stays.
  EXPECT_TRUE(config_.DeleteEntry("Profiles/Own", true));
  EXPECT_EQ(config_.GetPath(), "\\Tracer");
  EXPECT_FALSE(UserHas("Profiles"));
  EXPECT_TRUE(config_.HasGroup("Profiles"));
  // A machine value cannot be deleted through the store.
  EXPECT_TRUE(config_.DeleteEntry("Profiles/Machine", true));
  EXPECT_EQ(MachineString("Profiles", "Machine"), "m");
  EXPECT_TRUE(config_.HasEntry("Profiles/Machine"));
  // Renaming works on what the user has.
  ASSERT_TRUE(config_.Write("Old", 3L));
  EXPECT_TRUE(config_.RenameEntry("Old", "New"));
  EXPECT_EQ(config_.ReadLong("New", 0), 3);
  EXPECT_TRUE(config_.DeleteAll());
  EXPECT_EQ(config_.ReadLong("Config/Format", 1), 2) << "only the user's settings went";
  EXPECT_EQ(MachineString("Config", "WindowPos"), "1,2,3,4,0");
}

TEST_F(LayeredSettingsTest, TheMachineOnlyStoreStaysAsOrviskUsesIt) {
  RegistryConfig machine("velmora", "Velmora ISDN");
  EXPECT_EQ(machine.WriteHive(), Hive::LocalMachine);
  machine.SetPath("/Tracer");
  ASSERT_TRUE(machine.Write("Config/Format", 1L));
  EXPECT_EQ(config_.ReadLong("/Tracer/Config/Format", 0), 1);
  EXPECT_FALSE(UserHas("Config"));
  // A store of the user's hive alone does not see the machine's values.
  RegistryConfig userOnly("velmora", "Velmora ISDN", wxCONFIG_USE_LOCAL_FILE);
  EXPECT_EQ(userOnly.ReadLong("/Tracer/Config/Format", 7), 7);
}

}  // namespace
