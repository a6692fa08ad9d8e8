// The registry database of a fuzz run: in a fresh private directory below
// TMPDIR, opened at the first call and removed when the process exits.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/registry.h"

namespace morvane::fuzzing {

inline std::string& RegistryDirectory() {
  static std::string dir;
  return dir;
}

inline void RemoveRegistryDatabase() {
  platform::RegistryShutdown();
  std::error_code ignored;
  std::filesystem::remove_all(RegistryDirectory(), ignored);
}

// `name` tells the directories of different targets apart.
inline void OpenRegistryOnce(const char* name) {
  static const bool opened = [name] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/morvane-" + name + "-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) __builtin_trap();
    RegistryDirectory() = pattern;
    if (platform::RegistryInit(pattern + "/state", pattern + "/user") != platform::STATUS_SUCCESS) __builtin_trap();
    atexit(RemoveRegistryDatabase);
    return true;
  }();
  (void)opened;
}

}  // namespace morvane::fuzzing
