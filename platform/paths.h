// The host's state directory (registry database, run directory with the
// device sockets) and the check for names that become part of a path.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// Chosen by --root, else MORVANE_ROOT, else ${XDG_STATE_HOME:-~/.local/state}/morvane.
std::string DefaultStateDirectory();
// Set once at start-up, before other threads ask for it; an empty `dir`
// restores the default.
void SetStateDirectory(const std::string& dir);
const std::string& StateDirectory();
std::string RunDirectory();  // <state>/run

// Where boards find the images they load at switch-on (DSP programs, CPLD
// streams): the directory set here (the host's --firmware), else
// MORVANE_FIRMWARE, else <state>/firmware. An empty `dir` restores that
// choice.
void SetFirmwareDirectory(const std::string& dir);
std::string FirmwareDirectory();

// The user's configuration directory: ${XDG_CONFIG_HOME:-~/.config}/morvane.
std::string UserConfigDirectory();

// Creates `dir` and its missing parents; the directories made here get
// `mode` exactly (umask aside), existing ones are left as they are.
// Returns 0 or the errno of the failing step (ENOTDIR when a part of the path
// is not a directory).
int EnsureDirectory(const std::string& dir, unsigned mode = 0700);

// A registry value such as "DeviceName" becomes a file or socket name; it is
// refused when empty, when it is "." or holds "/", "..", or a NUL, or when it
// is longer than 255 bytes (a file name's limit).
bool IsSafePathComponent(std::string_view name);

}  // namespace platform
