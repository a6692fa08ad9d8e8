// ctest-labels: runtime host
// The driver host as a process: start-up on an empty state directory, what it
// writes there, one host per directory, a clean stop on SIGTERM and SIGINT.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;

// Names only, one level deep, so a file inside run is not seen here. The set makes comparisons
// independent of the order in which the directory is read. A missing directory makes the iterator
// throw, which fails the test.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// What the registry of a state directory holds under a key: its values and
// subkeys.
struct KeyContents {
  bool exists = false;
  // Both counts double as the next index to ask for in Inspect, so they have to start at 0.
  int values = 0;
  int subkeys = 0;
};

// Opens the registry inside the test process, so each call pairs RegistryInit with
// RegistryShutdown and can be repeated; the callers do this only after the host has stopped. The
// second path lies beside the state directory, not in it. A key that cannot be opened comes back
// as exists false with both counts 0.
KeyContents Inspect(const std::string& stateDir, const std::string& scratch, const char* path) {
  KeyContents contents;
  EXPECT_EQ(platform::RegistryInit(stateDir, scratch + "/inspect-user"), platform::STATUS_SUCCESS);
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, path, &key) == platform::STATUS_SUCCESS) {
    contents.exists = true;
    std::string name;
    platform::RegType type;
    uint32_t length;
    // With two values, indexes 0 and 1 succeed and index 2 fails, which leaves the count at 2. Any
    // other failure status ends the loop in the same way.
    while (key.EnumerateValue(uint32_t(contents.values), &name, &type, &length) == platform::STATUS_SUCCESS)
      ++contents.values;
    while (key.EnumerateSubKey(uint32_t(contents.subkeys), &name) == platform::STATUS_SUCCESS) ++contents.subkeys;
  }
  // The key is closed before the registry it was opened from shuts down, and this runs even when
  // the open failed.
  key.Close();
  platform::RegistryShutdown();
  return contents;
}

TEST(HostTest, StartsOnAnEmptyStateDirectoryAndStopsCleanlyOnSigterm) {
  const std::string scratch = ScratchDir();
  const std::string state = scratch + "/state";
  HostProcess host(scratch, {"--root", state});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  EXPECT_NE(host.Stdout().find(state), std::string::npos);

  struct stat info;
  ASSERT_EQ(stat(state.c_str(), &info), 0);
  // The mask drops the file type bits. 0710 gives the owner everything, lets the group pass
  // through without listing, and gives others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0710u);
  // An upper bound while the host runs: none of these names is required here, but any other name
  // fails.
  const std::set<std::string> allowed = {"registry.db", "registry.db-wal", "registry.db-shm", "morvane.lock", "run"};
  for (const std::string& name : Entries(state)) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_TRUE(fs::is_directory(state + "/run"));

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  const std::string log = host.Stderr();
  EXPECT_NE(log.find("DriverUnload"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished global destructors"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;

  // Now the set is exact: the -wal and -shm files must be gone after a clean stop, while the lock
  // file stays behind.
  EXPECT_EQ(Entries(state), (std::set<std::string>{"registry.db", "morvane.lock", "run"}));
  EXPECT_TRUE(fs::is_empty(state + "/run"));
  EXPECT_FALSE(fs::exists(scratch + "/config"));

  // The two keys the driver reads exist, with nothing written into them.
  const KeyContents service = Inspect(state, scratch, "System\\CurrentControlSet\\Services\\Morvane");
  EXPECT_TRUE(service.exists);
  EXPECT_EQ(service.values, 0);
  EXPECT_EQ(service.subkeys, 0);
  const KeyContents deviceClass = Inspect(state, scratch, "System\\CurrentControlSet\\Control\\Class\\VELMORA");
  EXPECT_TRUE(deviceClass.exists);
  EXPECT_EQ(deviceClass.values, 0);
}

TEST(HostTest, LeakReportOfAFullDebugHeapIsEmptyAfterSigint) {
  const std::string scratch = ScratchDir();
  const std::string state = scratch + "/state";
  {
    // The value has to be in place before the host starts, so the test writes it itself and shuts
    // its registry down again first.
    ASSERT_EQ(platform::RegistryInit(state, scratch + "/inspect-user"), platform::STATUS_SUCCESS);
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine,
                                            "System\\CurrentControlSet\\Services\\Morvane", &key),
              platform::STATUS_SUCCESS);
    ASSERT_EQ(key.SetDword("HeapDebug", 3), platform::STATUS_SUCCESS);
    key.Close();
    platform::RegistryShutdown();
  }
  HostProcess host(scratch, {"--root", state});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  EXPECT_EQ(host.Stop(SIGINT), 0);
  const std::string log = host.Stderr();
  // Shows that the host really picked up the 3 written above; without this the empty leak report
  // could come from a run with another heap setting.
  EXPECT_NE(log.find("Calling global constructors (heapDbg=3)"), std::string::npos) << log;
  EXPECT_NE(log.find("LocalHeap: Size"), std::string::npos) << log;
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
}

TEST(HostTest, SecondHostOnTheSameStateDirectoryIsRefused) {
  const std::string scratch = ScratchDir();
  const std::string state = scratch + "/state";
  HostProcess first(scratch, {"--root", state});
  ASSERT_TRUE(first.WaitReady()) << first.Stderr();

  // The trailing slash spells the same directory differently, so a comparison of the path text
  // alone would let this host in.
  HostProcess second(scratch, {"--root", state + "/"});
  EXPECT_NE(second.Wait(), 0);
  const std::string refusal = second.Stderr();
  EXPECT_NE(refusal.find("another morvane already runs on the state directory " + state), std::string::npos)
      << refusal;
  EXPECT_EQ(second.Stdout().find("ready"), std::string::npos);

  // The refused start must not have disturbed the host that holds the directory.
  EXPECT_TRUE(first.Alive());
  EXPECT_EQ(first.Stop(SIGTERM), 0);

  // Once the first has gone, the directory is free again.
  HostProcess third(scratch, {"--root", state});
  ASSERT_TRUE(third.WaitReady()) << third.Stderr();
  EXPECT_EQ(third.Stop(SIGTERM), 0);
}

TEST(HostTest, StateDirectoryComesFromTheEnvironmentWithoutRoot) {
  const std::string scratch = ScratchDir();
  const std::string state = scratch + "/from-env";
  HostProcess host(scratch, {"--foreground"}, {{"MORVANE_ROOT", state}});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  EXPECT_NE(host.Stdout().find(state), std::string::npos);
  // The lock file shows the directory is really in use, not merely printed.
  EXPECT_TRUE(fs::exists(state + "/morvane.lock"));
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(HostTest, CommandLine) {
  const std::string scratch = ScratchDir();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* inStdout;
    const char* inStderr;
  };
  const Case cases[] = {
      {{"--help"}, 0, "--root DIR", ""},
      {{"--root", scratch + "/x", "--help"}, 0, "--foreground", ""},
      {{"--bogus"}, 2, "", "unknown option --bogus"},
      {{"--root"}, 2, "", "--root needs a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    HostProcess host(scratch, c.args);
    // No signal is sent: each of these command lines has to make the process end by itself, and
    // the output is searched only after that.
    EXPECT_EQ(host.Wait(), c.exitCode);
    EXPECT_NE(host.Stdout().find(c.inStdout), std::string::npos) << host.Stdout();
    EXPECT_NE(host.Stderr().find(c.inStderr), std::string::npos) << host.Stderr();
  }
  // Asking for help starts nothing.
  EXPECT_FALSE(fs::exists(scratch + "/x"));
}

}  // namespace
