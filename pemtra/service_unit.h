// The service's outside texts: its systemd unit, the stored parameter
// text that the service start splits back into arguments, and the state
// reports to the service manager. No toolkit here, so tests and the fuzz
// target reach it directly.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemtra {

inline constexpr char kServiceName[] = "Brenthalix";
inline constexpr char kServiceUnitFile[] = "brenthalix.service";
inline constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\Brenthalix";
// The program path and at most 31 stored parameters.
inline constexpr size_t kMaxServiceParameters = 31;

// Splits a command-line text: blanks and tabs separate, double quotes
// group, a backslash before a double quote or a backslash makes that one
// literal (any other backslash is itself). At most
// `maxParts` parts; the rest is dropped.
std::vector<std::string> SplitCommandLine(std::string_view text, size_t maxParts);
// Each argument followed by one blank; an argument with a blank, tab,
// double quote or backslash, or an empty one, is quoted so that SplitCommandLine gives it
// back unchanged.
std::string JoinParmString(const std::vector<std::string>& args);

struct ServiceUnitSettings {
  std::string programPath;   // absolute
  std::string description;
  std::string stateDir;      // MORVANE_ROOT of the service
  std::string socketGroup;   // the control socket's group; empty: none added
  // The stored parameters, also given to the service in its environment:
  // the registry is private to the host's user, which the service is not.
  std::string parmString;
};

// The environment variable that carries the stored parameters.
inline constexpr char kParmStringVariable[] = "MORVANE_PARMSTRING";

// The unit text, or nothing when a value cannot be written safely (a
// control character such as a newline anywhere, a group name that is not
// a plain name, a program path that is not absolute or holds a quote or a
// backslash, which the service manager refuses in an executable's name).
std::optional<std::string> ServiceUnitText(const ServiceUnitSettings& settings);

// Reports `state` ("READY=1", "STOPPING=1") on $NOTIFY_SOCKET; false when
// there is none or the report failed.
bool NotifyServiceManager(std::string_view state);

}  // namespace pemtra
