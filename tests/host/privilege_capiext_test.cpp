// ctest-labels: host capiext
// The manufacturer powers that reach the whole line, through the host's
// control device: a member of the host's group registers an application
// and is refused a raw D-channel frame (Info 0x300B) and shown no frames by
// the D-channel monitor (access words 0), while the host's own user is
// served both.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvane/adapter/models.h"
#include "morvane/system/ioctlnt.h"
#include "tests/adapter/adapter_env.h"
#include "tests/host/capi_application.h"
#include "tests/support/host_process.h"

namespace {

using morvane::testing_support::Bytes;
using morvane::testing_support::CapiApplication;
using morvane::testing_support::CapiMsg;
using morvane::testing_support::HostProcess;
using morvane::testing_support::Put16;
using morvane::testing_support::Put32;
using morvane::testing_support::U16;
using morvane::testing_support::U32;
using morvane::testing_support::WaitUntil;

constexpr uid_t kGroupMember = 65533;
constexpr gid_t kOwnGroup = 65534;
constexpr uint32_t kHlv = 0x00564C48;
constexpr uint32_t kAvm = 0x214D5641;

// Puts a message; the first MANUFACTURER_CONF that comes (empty: none).
Bytes Manufacturer(CapiApplication& app, const Bytes& message) {
  Bytes input(4, 0);
  input.insert(input.end(), message.begin(), message.end());
  uint8_t info[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t got = 0;
  if (app.handle->DeviceIoControl(morvane::IOCTL_CAPI_PUT_MESSAGE, input.data(), uint32_t(input.size()), info, 4,
                                  &got) != platform::STATUS_SUCCESS ||
      U32(info) != 0)
    return {};
  Bytes answer;
  WaitUntil([&] {
    const uint32_t zero = 0;
    Bytes out(4096);
    uint32_t length = 0;
    if (app.handle->DeviceIoControl(morvane::IOCTL_CAPI_GET_MESSAGE, &zero, 4, out.data(), 4096, &length) !=
        platform::STATUS_SUCCESS)
      return true;
    if (length >= 8 && U16(out.data() + 4) == 0x81FF) answer.assign(out.begin(), out.begin() + U16(out.data()));
    return !answer.empty();
  });
  return answer;
}

// HLV 17/2 at controller 1: a raw D-channel frame. The Info of the answer.
int RawFrameInfo(CapiApplication& app) {
  Bytes p;
  Put32(&p, 1);
  Put32(&p, kHlv);
  Put16(&p, 17);
  p.insert(p.end(), {7, 2, 0, 0, 0, 2, 0x02, 0x01});
  const Bytes conf = Manufacturer(app, CapiMsg(app.applId, 0x80FF, 2, p));
  return conf.size() >= 18 ? U16(conf.data() + 16) : -1;
}

// "AVM!" class 0 function 1 with the access word 0x0C80: the access word
// the answer says is now in force.
int MonitorAccess(CapiApplication& app) {
  Bytes p;
  Put32(&p, 1);
  Put32(&p, kAvm);
  Put32(&p, 0);
  Put32(&p, 1);
  p.insert(p.end(), {2, 0x80, 0x0C});
  const Bytes conf = Manufacturer(app, CapiMsg(app.applId, 0x80FF, 3, p));
  return conf.size() >= 28 ? U16(conf.data() + 26) : -1;
}

// One loopback adapter: line 1 user side, line 2 network side.
bool ConfigureLoopback(CapiApplication& app) {
  using namespace morvane;
  using namespace morvane::testing;
  const std::vector<uint8_t> block =
      Cat({Dword(CFG_CAPI_SERVICE, 1),
           AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, 0, 0,
                      {CapiLine({Dword(cfgkey::NTMode, 0)}, 2), CapiLine({Dword(cfgkey::NTMode, 1)}, 2)})});
  uint32_t got = 0;
  return app.handle->DeviceIoControl(IOCTL_CAPI_SET_CONFIGURATION, block.data(), uint32_t(block.size()), nullptr, 0,
                                     &got) == platform::STATUS_SUCCESS;
}

enum Step : int { kAllWell = 0, kBecomeMember, kCannotOpen, kCannotRegister, kRawFrameServed, kMonitorServed };

int TryAsGroupMember(const std::string& state, gid_t hostGroup) {
  const gid_t groups[] = {hostGroup};
  if (setgroups(1, groups) != 0 || setgid(kOwnGroup) != 0 || setuid(kGroupMember) != 0) return kBecomeMember;
  CapiApplication app(state + "/run/CAPI201");
  if (app.status != platform::STATUS_SUCCESS) return kCannotOpen;
  if (!app.Register()) return kCannotRegister;
  if (RawFrameInfo(app) != 0x300B) return kRawFrameServed;
  if (MonitorAccess(app) != 0) return kMonitorServed;
  return kAllWell;
}

TEST(LineWidePowersTest, OnlyTheHostsOwnUserGetsThem) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the group member is a forked child that changes to uid " << kGroupMember;
  const std::string scratch = morvane::testing_support::PublicScratchDir();
  const std::string state = scratch + "/state";
  HostProcess host(scratch, {"--root", state});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();

  CapiApplication own(state + "/run/CAPI201");
  ASSERT_EQ(own.status, platform::STATUS_SUCCESS);
  ASSERT_TRUE(ConfigureLoopback(own));
  ASSERT_TRUE(own.Register());
  EXPECT_NE(RawFrameInfo(own), 0x300B);
  EXPECT_NE(RawFrameInfo(own), -1) << "answered";
  EXPECT_EQ(MonitorAccess(own), 0x0C80);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(TryAsGroupMember(state, getegid()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAllWell);

  own.handle.reset();
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

}  // namespace
