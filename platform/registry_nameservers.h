// The name servers of the TCP/IP service as the registry shows them. The
// driver reads them from the interface keys below
// "System\CurrentControlSet\Services\Tcpip\Parameters\Interfaces"; on Linux
// they live in /etc/resolv.conf, so the host writes its IPv4 "nameserver"
// lines there as one interface's "NameServer" when it starts. A file
// "nameservers" in the state directory, in the same format, takes the place
// of resolv.conf (tests point the SIP lines at their own resolver with it).
#pragma once
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char kInterfacesKeyPath[] = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr const char kResolverInterface[] = "{resolv.conf}";
inline constexpr const char kNameServersFile[] = "nameservers";

// The IPv4 addresses of the "nameserver" lines, separated by single spaces
// (IPv6 servers and anything else are left out).
std::string NameServersFromResolvConf(std::string_view text);

// Writes the name servers into the registry (opened already); the value is
// empty when there are none. False when the registry refused.
bool PublishNameServers(const std::string& stateDir);

}  // namespace platform
