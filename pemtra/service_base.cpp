/*
 * Lets one program install itself as a systemd unit, remove that unit again and run under it.
 * Installation stores the command line twice, in the service key and in the unit's environment;
 * ServiceMain later rebuilds an argument list from one of the two and hands it to the toolkit's
 * entry. ServiceMain also sets the flag by which installing, starting and stopping tell a service
 * run from a terminal run. The stop signals only write to a pipe, so the work of stopping happens
 * outside the handler.
 */
#include "pemtra/service_base.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <wx/intl.h>
#include <wx/log.h>

#include "pemtra/service_unit.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace pemtra {

namespace {

bool runningAsService = false;
int stopPipe[2] = {-1, -1};

// Runs as a signal handler, so it only writes one byte, and it puts errno back because the
// interrupted code may be about to read it. The pipe does not block: when it is full the byte is
// dropped, and the reader still has earlier bytes to wake it.
void OnStopSignal(int) {
  int saved = errno;
  char c = 's';
  ssize_t ignored = write(stopPipe[1], &c, 1);
  (void)ignored;
  errno = saved;
}

bool SystemdRunning() { return access("/run/systemd/system", F_OK) == 0; }

// Runs systemctl with `args` when systemd manages this machine and the
// unit lives in its folder; true when there was nothing to do.
bool Systemctl(std::initializer_list<const char*> args) {
  // With another unit folder, or without systemd, the callers see success and carry on with the
  // files and the registry alone.
  if (!SystemdRunning() || wxAppService::UnitDirectory() != "/etc/systemd/system") return true;
  std::vector<char*> argv{const_cast<char*>("systemctl")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("systemctl", argv.data());
    // Reached only when execvp fails. _exit leaves out the exit handlers and stream buffers the
    // child copied from its parent, and 127 makes the parent return false.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string SocketGroup() {
  struct stat st{};
  // An empty result, here or for a group id without a name, makes the unit text leave out
  // SupplementaryGroups.
  if (stat(platform::RunDirectory().c_str(), &st) != 0) return std::string();
  group* g = getgrgid(st.st_gid);
  return g != nullptr ? std::string(g->gr_name) : std::string();
}

std::string UnitPath() { return wxAppService::UnitDirectory() + "/" + kServiceUnitFile; }

}  // namespace

bool wxAppService::RunningAsService() { return runningAsService; }

std::string wxAppService::UnitDirectory() {
  const char* dir = std::getenv("MORVANE_UNIT_DIR");
  return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("/etc/systemd/system");
}

void wxAppService::Say(const wxString& text) {
  if (!quiet_) wxLogMessage("%s", text);
}

bool wxAppService::ParseServiceCommands(wxCmdLineParser& parser, const wxString& description, bool continueWithout) {
  parser.AddSwitch("q", "quiet", wxString());
  // Anything but zero means that help was asked for or that the command line was wrong.
  if (parser.Parse(true) != 0) return false;
  quiet_ = parser.Found("q");
  // The programs declare i as a switch: its start type is automatic.
  if (parser.Found("i")) return InstallService(description, true);
  if (parser.Found("u")) {
    // The result is dropped, since the program ends after a removal whether or not it worked.
    RemoveService();
    return false;
  }
  if (continueWithout) return true;
  parser.Usage();
  return false;
}

bool wxAppService::InstallService(const wxString& description, bool automatic) {
  // The stored parameters include the install switch itself, so the service's own parse finds i
  // again and comes back here; true lets the start go on instead of installing once more.
  if (runningAsService) return true;
  const wxString name(kServiceName);
  std::error_code ec;
  // On an error the path is empty and ServiceUnitText refuses it, so ec needs no check here.
  std::string program = std::filesystem::canonical("/proc/self/exe", ec).string();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i].utf8_str());
  // The two arguments -i and my file become -i "my file" with a blank after each, which
  // SplitCommandLine turns back into the same two.
  const std::string parmString = JoinParmString(args);
  ServiceUnitSettings settings{program, std::string(description.utf8_str()), platform::StateDirectory(),
                               SocketGroup(), parmString};
  std::optional<std::string> unit = ServiceUnitText(settings);
  if (!unit) {
    Say(wxString::Format(_("%s: Service konnte nicht installiert werden"), name));
    return false;
  }
  // An error is not looked at here: without the folder the file below does not open, and the flush
  // then fails. The block around the stream closes the file before systemctl makes the manager
  // read it.
  std::filesystem::create_directories(UnitDirectory(), ec);
  {
    std::ofstream out(UnitPath(), std::ios::trunc);
    out << *unit;
    if (!out.flush()) {
      Say(wxString::Format(_("%s: Service konnte nicht installiert werden"), name));
      return false;
    }
  }
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(platform::Hive::LocalMachine, kServiceKey, &key) != platform::STATUS_SUCCESS ||
      key.SetString("Description", std::string(description.utf8_str())) != platform::STATUS_SUCCESS ||
      key.SetString("ParmString", parmString) != platform::STATUS_SUCCESS) {
    Say(wxString::Format(_("%s: Service konnte nicht installiert werden"), name));
    return false;
  }
  // The reload has to come first, as the manager must know the new unit before it can enable or
  // restart it.
  if (!Systemctl({"daemon-reload"}) || (automatic && !Systemctl({"enable", kServiceUnitFile}))) {
    Say(wxString::Format(_("%s: Service konnte nicht installiert werden"), name));
    return false;
  }
  if (!SystemdRunning()) {
    Say(wxString::Format(_("%s: Service wurde installiert"), name));
    return false;
  }
  // restart also starts a stopped unit, and a service that is already running takes up the new
  // unit and parameters.
  if (Systemctl({"restart", kServiceUnitFile}))
    Say(wxString::Format(_("%s: Service wurde installiert"), name));
  else
    Say(wxString::Format(_("%s: Service konnte nicht gestartet werden (%d)"), name, errno));
  return false;
}

bool wxAppService::RemoveService() {
  const wxString name(kServiceName);
  if (access(UnitPath().c_str(), F_OK) != 0) {
    Say(wxString::Format(_("%s: Service ist nicht installiert"), name));
    return false;
  }
  // Stopping comes before anything is deleted, so a failure here leaves the key and the unit file
  // in place and the removal can be tried again.
  if (!Systemctl({"disable", "--now", kServiceUnitFile})) {
    Say(wxString::Format(_("%s: Service konnte nicht angehalten werden (%d)"), name, errno));
    return false;
  }
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, kServiceKey, &key) == platform::STATUS_SUCCESS)
    key.DeleteKey();
  if (unlink(UnitPath().c_str()) != 0) {
    Say(wxString::Format(_("%s: Service konnte nicht deinstalliert werden (%d)"), name, errno));
    return false;
  }
  Systemctl({"daemon-reload"});
  Say(wxString::Format(_("%s: Service wurde deinstalliert"), name));
  return true;
}

int wxAppService::StopSignalFd() { return stopPipe[0]; }

void wxAppService::RouteStopSignals() {
  // The pipe is made once and kept by later calls. Without it no handler is installed, and the
  // signals keep the action they had.
  if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

int wxAppService::OnRun() {
  // The handlers stand before READY=1 goes out, so a stop request that follows the report at once
  // already finds them.
  RouteStopSignals();
  if (runningAsService) NotifyServiceManager("READY=1");
  return RunService();
}

int wxAppService::RunService() { return wxAppConsole::OnRun(); }

void wxAppService::OnServiceStop() {
  if (runningAsService) NotifyServiceManager("STOPPING=1");
  ExitMainLoop();
}

int ServiceMain(int argc, char** argv) {
  // Must be set before wxEntry, because ParseServiceCommands and OnRun read it during the
  // toolkit's start.
  runningAsService = true;
  std::vector<std::string> args{argc > 0 ? std::string(argv[0]) : std::string()};
  platform::RegistryInit(platform::DefaultStateDirectory());
  // The service key, or (the registry being private to the host's user) the
  // copy the installer put into the unit's environment.
  std::string parmString;
  // Tells a stored empty text from a missing one: an empty ParmString in the key still wins over
  // the environment's copy.
  bool stored = false;
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, kServiceKey, &key) == platform::STATUS_SUCCESS) {
    char text[4096] = {};
    platform::RegType type = platform::RegType::None;
    uint32_t length = 0;
    // One byte less than the buffer is offered, so the zeroed last byte stays as an end mark;
    // strnlen also drops a terminator counted in the length.
    if (key.QueryValue("ParmString", &type, text, sizeof text - 1, &length) == platform::STATUS_SUCCESS &&
        type == platform::RegType::String) {
      parmString.assign(text, strnlen(text, length));
      stored = true;
    }
  }
  if (const char* fromUnit = std::getenv(kParmStringVariable); !stored && fromUnit != nullptr) parmString = fromUnit;
  for (std::string& part : SplitCommandLine(parmString, kMaxServiceParameters)) args.push_back(std::move(part));
  // The pointers lead into the strings of args, so args must not change from here on and has to
  // live until wxEntry returns.
  std::vector<char*> list;
  for (std::string& a : args) list.push_back(a.data());
  list.push_back(nullptr);
  int count = int(args.size());
  int result = wxEntry(count, list.data());
  return result;
}

}  // namespace pemtra
