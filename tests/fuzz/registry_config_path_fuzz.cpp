// ctest-labels: tarnel orvisk
// RegistryConfig paths: the input is a series of paths, one a line, each
// set in turn; after every step the path is a clean key path (each part
// non-empty, none "." or ".."), and looking up an entry or group there
// never fails hard, whatever the key names hold.
#include <cstdint>
#include <string>

#include "orvisk/registry_config.h"
#include "tests/fuzz/registry_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::fuzzing::OpenRegistryOnce("registry-config-path");
  std::string input(reinterpret_cast<const char*>(data), size);
  orvisk::RegistryConfig config("velmora", "Velmora ISDN");
  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(at, end - at);
    config.SetPath(wxString::FromUTF8(line.data(), line.size()));
    std::string path(config.GetPath().utf8_str());
    if (!path.empty() && path[0] != '\\') __builtin_trap();
    std::string resolved = orvisk::ResolveConfigPath(path, "");
    if (resolved != path) __builtin_trap();  // already clean
    if (path.find("\\\\") != std::string::npos || path.find("\\.\\") != std::string::npos) __builtin_trap();
    (void)config.HasEntry("IsRemote");
    (void)config.HasGroup("Ferrow");
    at = end + 1;
  }
  return 0;
}
