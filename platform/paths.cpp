#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

constexpr size_t kMaxComponentBytes = 255;

std::mutex g_stateMutex;
std::string g_stateDirectory;  // empty until set or first asked for
std::string g_firmwareDirectory;  // empty: the environment or the state directory's

// An environment variable that names a directory; the XDG rules ignore
// empty and relative values.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::string();
  return value;
}

// $HOME, else the password database. A process with neither (an arbitrary
// uid in a container) keeps its state below the working directory rather
// than in a shared place such as /tmp that another user could prepare.
std::string HomeDirectory() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return ".";
}

std::string WithoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::string DefaultStateDirectory() {
  const char* root = std::getenv("MORVANE_ROOT");
  if (root && root[0]) return WithoutTrailingSlashes(root);
  std::string base = AbsoluteEnv("XDG_STATE_HOME");
  if (base.empty()) base = HomeDirectory() + "/.local/state";
  return WithoutTrailingSlashes(base) + "/morvane";
}

void SetStateDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> hold(g_stateMutex);
  g_stateDirectory = dir.empty() ? DefaultStateDirectory() : WithoutTrailingSlashes(dir);
}

const std::string& StateDirectory() {
  std::lock_guard<std::mutex> hold(g_stateMutex);
  if (g_stateDirectory.empty()) g_stateDirectory = DefaultStateDirectory();
  return g_stateDirectory;
}

std::string RunDirectory() { return StateDirectory() + "/run"; }

void SetFirmwareDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> hold(g_stateMutex);
  g_firmwareDirectory = dir.empty() ? std::string() : WithoutTrailingSlashes(dir);
}

std::string FirmwareDirectory() {
  {
    std::lock_guard<std::mutex> hold(g_stateMutex);
    if (!g_firmwareDirectory.empty()) return g_firmwareDirectory;
  }
  const char* env = std::getenv("MORVANE_FIRMWARE");
  if (env && env[0]) return WithoutTrailingSlashes(env);
  return StateDirectory() + "/firmware";
}

std::string UserConfigDirectory() {
  std::string base = AbsoluteEnv("XDG_CONFIG_HOME");
  if (base.empty()) base = HomeDirectory() + "/.config";
  return WithoutTrailingSlashes(base) + "/morvane";
}

int EnsureDirectory(const std::string& dir, unsigned mode) {
  if (dir.empty()) return ENOENT;
  // Walk the path from the front so that every missing parent is made.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    std::string prefix = dir.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      if (mkdir(prefix.c_str(), mode) == 0) {
        // mkdir applies the umask; the state directory must be private even
        // under a permissive one, so the mode is set explicitly.
        if (chmod(prefix.c_str(), mode) != 0) return errno;
      } else if (errno != EEXIST) {
        return errno;
      } else {
        struct stat st;
        if (stat(prefix.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      }
    }
    if (end == std::string::npos) break;
  }
  return 0;
}

bool IsSafePathComponent(std::string_view name) {
  if (name.empty() || name.size() > kMaxComponentBytes || name == ".") return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos;
}

}  // namespace platform
