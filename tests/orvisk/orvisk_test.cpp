// ctest-labels: tarnel orvisk
// Orvisk as a process on a scratch state directory: what each switch
// stores, prints and returns, that only the first of i, u, d acts, that a
// bad command line changes nothing, and that a registry that cannot be
// written is reported instead of confirmed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/host_process.h"
#include "tests/tarnel/tarnel_process.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing_support::ScratchDir;

const char kHeader[] = "Brenthalix Konfiguration (c) Velmora ISDN\n";

struct Stored {
  bool hasIsRemote = false;
  uint32_t isRemote = 0;
  std::string address;
  bool operator==(const Stored&) const = default;
};

Stored Read(const std::string& state) {
  Stored s;
  platform::RegistryInit(state);
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, "Software\\Velmora ISDN\\velmora\\Ferrow", &key) ==
      platform::STATUS_SUCCESS) {
    s.hasIsRemote = key.QueryDword("IsRemote", &s.isRemote) == platform::STATUS_SUCCESS;
    char buf[256] = {};
    platform::RegType type;
    uint32_t len = 0;
    if (key.QueryValue("RemoteAddress", &type, buf, sizeof buf - 1, &len) == platform::STATUS_SUCCESS)
      s.address.assign(buf, strnlen(buf, len));
  }
  key.Close();
  platform::RegistryShutdown();
  return s;
}

struct Outcome {
  int rc;
  std::string out;
};

Outcome Orvisk(const std::string& state, const std::vector<std::string>& args, const std::string& lang = "C") {
  std::string out = state + "/../orvisk.out";
  fs::remove(out);
  std::vector<std::string> argv{ORVISK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = tarnel_test::Spawn(argv, {"MORVANE_ROOT=" + state, "LANG=" + lang, "LC_ALL=" + lang}, out);
  return {rc, tarnel_test::ReadFile(out)};
}

TEST(Orvisk, SwitchesStorePrintAndReturn) {
  std::string state = ScratchDir() + "/state";
  fs::create_directories(state);
  struct Step {
    std::vector<std::string> args;
    int rc;
    std::string out;
    Stored stored;
  } steps[] = {
      // Nothing stored yet: display tells the local CAPI.
      {{"-d"}, 0, std::string(kHeader) + "Lokales CAPI wird verwendet\n", {}},
      {{"-i", "127.0.0.1:4711"}, 1, std::string(kHeader) + "Brenthalix an 127.0.0.1:4711 wird verwendet\n",
       {true, 1, "127.0.0.1:4711"}},
      {{}, 1, "", {true, 1, "127.0.0.1:4711"}},
      {{"-d"}, 1, std::string(kHeader) + "Brenthalix an 127.0.0.1:4711 wird verwendet\n", {true, 1, "127.0.0.1:4711"}},
      // Uninstall keeps the address.
      {{"-u"}, 0, std::string(kHeader) + "Lokales CAPI wird verwendet\n", {true, 0, "127.0.0.1:4711"}},
      // Only the first of i, u, d acts, whatever the order on the line.
      {{"-d", "-u", "-i", "10.1.2.3:5000"}, 1, std::string(kHeader) + "Brenthalix an 10.1.2.3:5000 wird verwendet\n",
       {true, 1, "10.1.2.3:5000"}},
      {{"-d", "-u"}, 0, std::string(kHeader) + "Lokales CAPI wird verwendet\n", {true, 0, "10.1.2.3:5000"}},
  };
  for (const Step& s : steps) {
    Outcome r = Orvisk(state, s.args);
    std::string line;
    for (const std::string& a : s.args) line += a + " ";
    EXPECT_EQ(r.rc, s.rc) << line << r.out;
    EXPECT_EQ(r.out, s.out) << line;
    EXPECT_EQ(Read(state), s.stored) << line;
  }
}

TEST(Orvisk, BadCommandLineChangesNothing) {
  std::string state = ScratchDir() + "/state";
  fs::create_directories(state);
  ASSERT_EQ(Orvisk(state, {"-i", "192.168.0.9:4711"}).rc, 1);
  const Stored before = Read(state);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-x"}, {"-i"}, {"--install"}, {"-u", "--bogus"}, {"extra"}, {"-i", "1.2.3.4:1", "-u", "-z"}}) {
    Outcome r = Orvisk(state, args);
    EXPECT_NE(r.rc, 0) << args[0];
    EXPECT_NE(r.out.find("-i, --install"), std::string::npos) << "usage text for " << args[0] << ": " << r.out;
    EXPECT_EQ(Read(state), before) << args[0];
  }
}

TEST(Orvisk, FailedWriteIsReportedNotConfirmed) {
  std::string state = ScratchDir() + "/state";
  // A registry that cannot be opened: its database is a directory.
  fs::create_directories(state + "/registry.db");
  Outcome r = Orvisk(state, {"-i", "127.0.0.1:4711"});
  EXPECT_EQ(r.out.find("wird verwendet"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Die Einstellung konnte nicht gespeichert werden"), std::string::npos) << r.out;
  // The exit code tells what the registry holds: nothing.
  EXPECT_EQ(r.rc, 0);
  r = Orvisk(state, {"-u"});
  EXPECT_EQ(r.out.find("wird verwendet"), std::string::npos) << r.out;
}

TEST(Orvisk, GermanLocaleFindsTheToolkitsCatalog) {
  if (std::system("locale -a 2>/dev/null | grep -qi '^de_DE.utf-\\?8$'") != 0)
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not generated (scripts/setup makes it)";
  std::string state = ScratchDir() + "/state";
  fs::create_directories(state);
  Outcome r = Orvisk(state, {"-h"}, "de_DE.UTF-8");
  // The toolkit's own usage heading, from its German catalog.
  EXPECT_NE(r.out.find("Verwendung:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Diese Hilfe anzeigen"), std::string::npos) << r.out;
}

}  // namespace
