// ctest-labels: mainroad host
// Sharing the control device with the host's group, as the README's recipe
// does: the state directory lets the group through to run/ and the socket
// and nowhere else, so a user of that group registers a CAPI application
// while administrative requests stay refused to it and the registry stays
// out of its reach.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "morvane/system/ioctlsvc.h"
#include "tests/host/capi_application.h"
#include "tests/support/host_process.h"

namespace {

using morvane::testing_support::CapiApplication;
using morvane::testing_support::HostProcess;

// A user of no importance: not root and not the host's user, with a group
// of its own besides the host's.
constexpr uid_t kGroupMember = 65533;
constexpr gid_t kOwnGroup = 65534;

struct Mode {
  const char* name;
  mode_t mode;  // of the permission bits
  bool groupOwned;
};

// What the second user tries, in order; the child's exit code is the
// number of the first step that went wrong (0: none).
enum Step : int {
  kAllWell = 0,
  kBecomeMember,
  kRegistryReadable,
  kLockReadable,
  kStateListable,
  kCannotOpen,
  kCannotRegister,
  kNoListenConf,
  kSetConfigurationServed,
  kSetTraceServed,
};

const char* Describe(int step) {
  switch (step) {
    case kAllWell: return "all well";
    case kBecomeMember: return "could not become the second user";
    case kRegistryReadable: return "the registry database is readable";
    case kLockReadable: return "the lock file is readable";
    case kStateListable: return "the state directory can be listed";
    case kCannotOpen: return "the control device cannot be opened";
    case kCannotRegister: return "REGISTER failed";
    case kNoListenConf: return "LISTEN_REQ got no LISTEN_CONF";
    case kSetConfigurationServed: return "set configuration was not refused";
    case kSetTraceServed: return "set trace level was not refused";
    default: return "unknown";
  }
}

// Refused with EACCES, which is what the modes must give (not a missing file).
bool Refused(int fd) {
  if (fd >= 0) close(fd);
  return fd < 0 && errno == EACCES;
}

// Runs in the forked child, as the second user.
int TryAsGroupMember(const std::string& state, gid_t hostGroup) {
  const gid_t groups[] = {hostGroup};
  if (setgroups(1, groups) != 0 || setgid(kOwnGroup) != 0 || setuid(kGroupMember) != 0) return kBecomeMember;
  if (!Refused(open((state + "/registry.db").c_str(), O_RDONLY | O_CLOEXEC))) return kRegistryReadable;
  if (!Refused(open((state + "/morvane.lock").c_str(), O_RDONLY | O_CLOEXEC))) return kLockReadable;
  if (DIR* dir = opendir(state.c_str())) {
    closedir(dir);
    return kStateListable;
  }
  CapiApplication app(state + "/run/CAPI201");
  if (app.status != platform::STATUS_SUCCESS) return kCannotOpen;
  if (!app.Register()) return kCannotRegister;
  if (app.ListenAndAnswer() != 0x8105) return kNoListenConf;
  const std::vector<uint8_t> block = {11, 0, 8, 0, 1, 0, 0, 0, 12, 0, 8, 0, 1, 0, 0, 0};
  uint32_t got = 0;
  if (app.handle->DeviceIoControl(morvane::IOCTL_CAPI_SET_CONFIGURATION, block.data(), uint32_t(block.size()),
                                  nullptr, 0, &got) != platform::STATUS_ACCESS_DENIED)
    return kSetConfigurationServed;
  const uint8_t flags[4] = {1, 0, 0, 0};
  if (app.handle->DeviceIoControl(morvane::IOCTL_CAPI_SET_TRACE_LEVEL, flags, 4, nullptr, 0, &got) !=
      platform::STATUS_ACCESS_DENIED)
    return kSetTraceServed;
  return kAllWell;
}

TEST(GroupAccessTest, AMemberOfTheHostsGroupUsesTheCapiButNotTheAdministration) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the second user is a forked child that changes to uid " << kGroupMember
                 << " with the host's group as a supplementary group";
  const std::string scratch = morvane::testing_support::PublicScratchDir();
  const std::string state = scratch + "/state";
  HostProcess host(scratch, {"--root", state});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  // The host runs as this process's user and group.
  const gid_t hostGroup = getegid();

  const Mode modes[] = {
      {"", 0710, true},
      {"/run", 0750, true},
      {"/run/CAPI201", 0660, true},
      {"/registry.db", 0600, false},
      {"/morvane.lock", 0600, false},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(state + m.name);
    struct stat st {};
    ASSERT_EQ(lstat((state + m.name).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, m.mode);
    if (m.groupOwned) {
      EXPECT_EQ(st.st_gid, hostGroup);
    }
  }

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit and reports by its code alone.
  if (child == 0) _exit(TryAsGroupMember(state, hostGroup));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAllWell) << Describe(WEXITSTATUS(status));

  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
  EXPECT_EQ(host.Stderr().find("Memory leaks detected"), std::string::npos) << host.Stderr();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

// A state directory left by an earlier host with a registry anyone could
// read: the group now reaches the directory, so the host makes the files
// its own again at start.
TEST(GroupAccessTest, TheHostMakesAnOpenRegistryPrivateAgain) {
  const std::string scratch = morvane::testing_support::ScratchDir();
  const std::string state = scratch + "/state";
  {
    HostProcess first(scratch, {"--root", state});
    ASSERT_TRUE(first.WaitReady()) << first.Stderr();
    ASSERT_EQ(first.Stop(), 0) << first.Stderr();
  }
  ASSERT_EQ(chmod((state + "/registry.db").c_str(), 0644), 0);
  ASSERT_EQ(chmod((state + "/morvane.lock").c_str(), 0666), 0);
  HostProcess second(scratch, {"--root", state});
  ASSERT_TRUE(second.WaitReady()) << second.Stderr();
  for (const char* name : {"/registry.db", "/registry.db-wal", "/registry.db-shm", "/morvane.lock"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    if (lstat((state + name).c_str(), &st) != 0) continue;  // SQLite keeps these only while it needs them
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  EXPECT_EQ(second.Stop(), 0) << second.Stderr();
}

}  // namespace
