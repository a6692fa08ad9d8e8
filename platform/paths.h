// The host's state directory (registry database, run directory with the
// device sockets) and the check for names that become part of a path.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// Chosen by --root, else MORVANE_ROOT, else ${XDG_STATE_HOME:-~/.local/state}/morvane.
std::string DefaultStateDirectory();
void SetStateDirectory(const std::string& dir);
const std::string& StateDirectory();
std::string RunDirectory();  // <state>/run

// A registry value such as "DeviceName" becomes a file or socket name; it is
// refused when empty or when it holds "/", "..", or a NUL.
bool IsSafePathComponent(std::string_view name);

}  // namespace platform
