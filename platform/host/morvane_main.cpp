// The driver host: loads the driver into this process on a state directory
// of its own, and unloads it cleanly when told to stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>
#include <cstring>
#include <string>

#include "morvane/orlune/driver.h"
#include "platform/ctlsock.h"
#include "platform/pty_bridge.h"
#include "platform/host/device_manager.h"
#include "platform/host/host_options.h"
#include "platform/host/state_lock.h"
#include "platform/host/stop_signals.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/registry_nameservers.h"
#include "platform/thread.h"
#include "platform/wdm.h"

namespace {

using morvane::host::DeviceManager;
using morvane::host::HostOptions;
using morvane::host::StateLock;
using morvane::host::StopSignals;

constexpr const char* kServiceKey = "System\\CurrentControlSet\\Services\\Morvane";
constexpr const char* kClassKey = "System\\CurrentControlSet\\Control\\Class\\VELMORA";
constexpr const char* kServicePath = "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane";

int Fail(const std::string& message) {
  std::fprintf(stderr, "morvane: %s\n", message.c_str());
  return 1;
}

// The two keys the driver reads; their values are left to the administrator.
bool CreateDriverKeys(std::string* error) {
  for (const char* path : {kServiceKey, kClassKey}) {
    platform::RegistryKey key;
    const platform::NTSTATUS status = platform::RegistryKey::Create(platform::Hive::LocalMachine, path, &key);
    if (status != platform::STATUS_SUCCESS) {
      char code[16];
      std::snprintf(code, sizeof(code), "%08X", unsigned(status));
      *error = std::string("cannot create the registry key ") + path + " (status " + code + ")";
      return false;
    }
  }
  return true;
}

// The service key path as the system hands it to the driver: 8-bit text
// widened one byte to one character.
class ServicePath {
 public:
  explicit ServicePath(const char* text) {
    for (const char* p = text; *p; ++p) text_.push_back(char16_t(int16_t(int8_t(*p))));
    path_.Buffer = text_.data();
    path_.Length = uint16_t(text_.size() * sizeof(char16_t));
    path_.MaximumLength = path_.Length;
  }
  const morvane::UNICODE_STRING* get() const { return &path_; }

 private:
  std::u16string text_;
  morvane::UNICODE_STRING path_{};
};

// "ready" promises that every device that exists now can be opened: the
// server takes up links on its own thread, so the host waits for it.
void WaitUntilServed(const platform::ControlSocketServer& server) {
  std::set<std::string> links;
  const int token = platform::ObserveSymbolicLinks([&links](const std::string& name, bool created) {
    if (created) links.insert(name);
  });
  platform::StopObservingSymbolicLinks(token);
  for (auto it = links.begin(); it != links.end();) {
    if (platform::IoGetLinkDeviceType("\\DosDevices\\" + *it) == platform::FILE_DEVICE_SERIAL_PORT)
      it = links.erase(it);
    else
      ++it;
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < giveUp) {
    const std::vector<std::string> served = server.Served();
    const std::set<std::string> have(served.begin(), served.end());
    bool all = true;
    for (const std::string& name : links) all = all && have.count(name);
    if (all) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "morvane: not every device is served yet\n");
}

// The files of the state directory that only the host's user may read: the
// registry may hold secrets (line passwords), and the state directory is
// open to the host's group for the way to run/.
constexpr const char* kPrivateFiles[] = {"registry.db", "registry.db-wal", "registry.db-shm", "morvane.lock"};

// A state directory made before its group could reach run/ may hold these
// with the group's or others' bits.
void KeepFilesPrivate(const std::string& stateDir) {
  for (const char* name : kPrivateFiles) {
    const std::string path = stateDir + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) && fchmod(fd, st.st_mode & 0700) != 0)
      std::fprintf(stderr, "morvane: cannot make %s private: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
  }
}

// Each handle costs the host one descriptor: the soft limit is raised (as
// far as the hard one allows) to hold the handle bound and the host's own.
void AllowDescriptorsFor(size_t maxHandles) {
  constexpr rlim_t kOwnDescriptors = 64;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = rlim_t(maxHandles) + kOwnDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int RunHost(const std::string& stateDir, const HostOptions& options, StopSignals& signals) {
  platform::SetStateDirectory(stateDir);
  platform::SetFirmwareDirectory(options.firmware);
  // The host's group may pass through the state directory, to run/ and the
  // device sockets (group-owned, 0750 and 0660), and nowhere else: the
  // directory cannot be listed, and the registry and the lock are private.
  if (int error = platform::EnsureDirectory(stateDir, 0710))
    return Fail("cannot create the state directory " + stateDir + ": " + std::strerror(error));
  if (int error = platform::EnsureDirectory(platform::RunDirectory(), 0750))
    return Fail("cannot create the run directory " + platform::RunDirectory() + ": " + std::strerror(error));

  // Taken before the registry is opened, so that a refused second host
  // touches nothing of the first one's state.
  StateLock lock;
  std::string message;
  if (lock.Acquire(stateDir, &message) != StateLock::Result::kLocked) return Fail(message);
  KeepFilesPrivate(stateDir);

  if (platform::RegistryInit(stateDir) != platform::STATUS_SUCCESS)
    return Fail("cannot open the registry in " + stateDir);
  if (!CreateDriverKeys(&message)) {
    platform::RegistryShutdown();
    return Fail(message);
  }
  // The SIP lines' resolver: without name servers only numeric hosts work.
  if (!platform::PublishNameServers(stateDir)) std::fprintf(stderr, "morvane: the name servers were not published\n");

  static platform::DRIVER_OBJECT driverObject;
  const ServicePath servicePath(kServicePath);
  const platform::NTSTATUS status = morvane::DriverEntry(&driverObject, servicePath.get());
  if (!platform::NT_SUCCESS(status)) {
    platform::RegistryShutdown();
    char code[16];
    std::snprintf(code, sizeof(code), "%08X", unsigned(status));
    return Fail(std::string("the driver did not start (status ") + code + ")");
  }
  // Plug and play: the enumerator (which creates the control device) and
  // the simulated boards.
  DeviceManager devices(&driverObject);
  if (!devices.Start(options.boards, options.cables, &message)) {
    devices.Stop();
    platform::FlushWorkItems();
    driverObject.DriverUnload(&driverObject);
    platform::RegistryShutdown();
    return Fail(message);
  }
  // Other processes reach the driver's devices through their sockets in
  // the run directory, from now until the stop.
  AllowDescriptorsFor(options.maxHandles);
  platform::ControlSocketServer controlSockets(options.maxHandles);
  if (!controlSockets.Start(platform::RunDirectory(), &message)) {
    devices.Stop();
    platform::FlushWorkItems();
    driverObject.DriverUnload(&driverObject);
    platform::RegistryShutdown();
    return Fail("cannot serve the control sockets: " + message);
  }
  WaitUntilServed(controlSockets);
  // The virtual COM ports as pseudo-terminals below the run directory.
  platform::PtyBridge ptys;
  ptys.Start(platform::RunDirectory(), &message);
  std::printf("morvane: ready (state directory %s)\n", stateDir.c_str());
  std::fflush(stdout);

  const int signal = signals.Wait();
  std::fprintf(stderr, "morvane: stopping on %s\n", strsignal(signal));
  // Every handle is closed down while the driver can still answer.
  ptys.Stop();
  controlSockets.Stop();
  devices.Stop();
  // No work item may run driver code once the driver is gone.
  platform::FlushWorkItems();
  driverObject.DriverUnload(&driverObject);
  platform::RegistryShutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: every thread started later inherits the blocked signals.
  StopSignals signals;
  // A peer that closes its socket must not end the host.
  ::signal(SIGPIPE, SIG_IGN);
  // What the host creates is its user's alone unless it opens it on
  // purpose (the directories and sockets get their modes explicitly).
  umask(077);

  HostOptions options;
  std::string error;
  if (!morvane::host::ParseHostOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "morvane: %s\n%s", error.c_str(), morvane::host::HostUsage());
    return 2;
  }
  if (options.help) {
    std::fputs(morvane::host::HostUsage(), stdout);
    return 0;
  }
  return RunHost(morvane::host::ChooseStateDirectory(options), options, signals);
}
