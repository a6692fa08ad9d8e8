/*
 * Collects the IPv4 name servers from resolver configuration text and stores them as one registry
 * string. PublishNameServers picks the source file, lets NameServersFromResolvConf filter it, and
 * needs the registry opened beforehand.
 */
#include "platform/registry_nameservers.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

#include "platform/registry.h"

namespace platform {

namespace {

bool IsIpv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

std::string NameServersFromResolvConf(std::string_view text) {
  std::string servers;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword;
    std::string address;
    // Words after the address are ignored, and a line with fewer than two words is skipped.
    if (!(words >> keyword >> address) || keyword != "nameserver" || !IsIpv4(address)) continue;
    if (!servers.empty()) servers += ' ';
    servers += address;
  }
  return servers;
}

bool PublishNameServers(const std::string& stateDir) {
  std::ifstream own(stateDir + "/" + kNameServersFile);
  std::ifstream system("/etc/resolv.conf");
  std::stringstream text;
  // A file that opens wins even when it is empty; the system's servers are not added.
  if (own) {
    text << own.rdbuf();
  } else if (system) {
    text << system.rdbuf();
  }
  RegistryKey key;
  const std::string path = std::string(kInterfacesKeyPath) + "\\" + kResolverInterface;
  if (!NT_SUCCESS(RegistryKey::Create(Hive::LocalMachine, path, &key))) return false;
  return NT_SUCCESS(key.SetString("NameServer", NameServersFromResolvConf(text.str())));
}

}  // namespace platform
