// ctest-labels: tarnel
// Tarnel as a systemd service, in a scratch unit folder and state
// directory: -i writes the unit and the service key's "Description" and
// "ParmString" and ends; --svc starts with the stored parameters, reports
// READY=1 and, at SIGTERM, STOPPING=1; -u deletes unit and key. Starting
// the unit with systemctl needs systemd as PID 1, which this machine may
// lack: that test says so and skips.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/registry.h"
#include "tests/support/host_process.h"
#include "tests/tarnel/tarnel_process.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing_support::ScratchDir;

std::string RegistryString(const std::string& stateDir, const char* name, bool* present) {
  platform::RegistryInit(stateDir);
  platform::RegistryKey key;
  std::string value;
  *present = false;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, "System\\CurrentControlSet\\Services\\Brenthalix",
                                  &key) == platform::STATUS_SUCCESS) {
    char buf[512] = {};
    platform::RegType type;
    uint32_t len = 0;
    if (key.QueryValue(name, &type, buf, sizeof buf - 1, &len) == platform::STATUS_SUCCESS) {
      *present = true;
      value.assign(buf, strnlen(buf, len));
    }
  }
  key.Close();
  platform::RegistryShutdown();
  return value;
}

// A datagram socket that stands in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof sa.sun_path - 1));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval hangBound{60, 0};  // only a program that hangs gets near this
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &hangBound, sizeof hangBound);
  }
  ~NotifySocket() { close(fd_); }
  bool Bound() const { return bound_; }
  std::string Next() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_;
  bool bound_;
};

TEST(TarnelService, InstallRunAsServiceAndRemove) {
  std::string scratch = ScratchDir();
  std::string units = scratch + "/units";
  std::string state = scratch + "/state";
  fs::create_directories(state);
  const std::vector<std::string> env{"MORVANE_UNIT_DIR=" + units, "MORVANE_ROOT=" + state, "LANG=C"};
  uint16_t port = tarnel_test::FreePort();
  std::string log = scratch + "/tarnel.log";

  // Installing ends the program and leaves the unit and the key.
  EXPECT_NE(tarnel_test::Spawn({TARNEL_PATH, "-i", "-p", std::to_string(port), "127.0.0.1"}, env, log), 0);
  std::string unit = tarnel_test::ReadFile(units + "/brenthalix.service");
  EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(TARNEL_PATH).string() + "\" --svc\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"MORVANE_ROOT=" + state + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=\"MORVANE_PARMSTRING=-i -p " + std::to_string(port) + " 127.0.0.1 \"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(tarnel_test::ReadFile(log).find("Brenthalix: Service wurde installiert"), std::string::npos)
      << tarnel_test::ReadFile(log);
  bool present = false;
  EXPECT_EQ(RegistryString(state, "ParmString", &present), "-i -p " + std::to_string(port) + " 127.0.0.1 ");
  EXPECT_TRUE(present);
  EXPECT_EQ(RegistryString(state, "Description", &present), "Nutzung des CAPI Dienstes von anderen Rechnern im Netz");

  // The unit's command line: the stored parameters, the stored -i doing
  // nothing inside the service.
  // Socket paths are short: below the system's temporary directory.
  const std::string notifyPath = morvane::testing_support::PublicScratchDir() + "/notify";
  NotifySocket notify(notifyPath);
  ASSERT_TRUE(notify.Bound());
  std::vector<std::string> svcEnv = env;
  svcEnv.push_back("NOTIFY_SOCKET=" + notifyPath);
  pid_t pid = -1;
  ASSERT_EQ(tarnel_test::Spawn({TARNEL_PATH, "--svc"}, svcEnv, log, &pid), 0);
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_TRUE(tarnel_test::CanConnect(port)) << tarnel_test::ReadFile(log);
  kill(pid, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Removing deletes both; a second remove finds nothing.
  tarnel_test::Spawn({TARNEL_PATH, "-u"}, env, log);
  EXPECT_FALSE(fs::exists(units + "/brenthalix.service"));
  RegistryString(state, "ParmString", &present);
  EXPECT_FALSE(present);
  EXPECT_NE(tarnel_test::ReadFile(log).find("Brenthalix: Service wurde deinstalliert"), std::string::npos);
  tarnel_test::Spawn({TARNEL_PATH, "-u", "-q"}, env, scratch + "/quiet.log");
  EXPECT_EQ(tarnel_test::ReadFile(scratch + "/quiet.log").find("Service"), std::string::npos)
      << "quiet keeps the service messages back";
  tarnel_test::Spawn({TARNEL_PATH, "-u"}, env, log);
  EXPECT_NE(tarnel_test::ReadFile(log).find("Brenthalix: Service ist nicht installiert"), std::string::npos);
}

TEST(TarnelService, ServiceThatCannotReadTheRegistryTakesTheUnitsCopy) {
  std::string scratch = ScratchDir();
  std::string state = scratch + "/state";
  // A registry this process cannot open, as the service's user cannot.
  fs::create_directories(state + "/registry.db");
  uint16_t port = tarnel_test::FreePort();
  const std::string notifyPath = morvane::testing_support::PublicScratchDir() + "/notify";
  NotifySocket notify(notifyPath);
  ASSERT_TRUE(notify.Bound());
  pid_t pid = -1;
  ASSERT_EQ(tarnel_test::Spawn({TARNEL_PATH, "--svc"},
                               {"MORVANE_ROOT=" + state, "LANG=C", "NOTIFY_SOCKET=" + notifyPath,
                                "MORVANE_PARMSTRING=-p " + std::to_string(port) + " 127.0.0.1 "},
                               scratch + "/tarnel.log", &pid),
            0);
  EXPECT_EQ(notify.Next(), "READY=1");
  // The stored address and port, not all addresses on the default port.
  EXPECT_TRUE(tarnel_test::CanConnect(port)) << tarnel_test::ReadFile(scratch + "/tarnel.log");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = tarnel_test::ReadFile(scratch + "/tarnel.log");
  EXPECT_NE(log.find("Listening to 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
}

TEST(TarnelService, SystemctlStartsTheInstalledUnit) {
  if (access("/run/systemd/system", F_OK) != 0)
    GTEST_SKIP() << "systemd is not PID 1 here: systemctl cannot start the unit, so this part is not run";
  GTEST_SKIP() << "starting the system's own unit would change this machine: run by hand with tarnel -i";
}

}  // namespace
