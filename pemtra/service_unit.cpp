#include "pemtra/service_unit.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pemtra {

std::vector<std::string> SplitCommandLine(std::string_view text, size_t maxParts) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (parts.size() < maxParts) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string part;
    bool quoted = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
        part += text[i + 1];
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        part += c;
      }
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string JoinParmString(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    bool plain = !a.empty() && a.find_first_of(" \t\"\\") == std::string::npos;
    if (plain) {
      out += a;
    } else {
      out += '"';
      for (char c : a) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    out += ' ';
  }
  return out;
}

namespace {

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// A double-quoted word of a unit line: backslash and quote escaped, the
// specifier sign doubled. Neither the executable's path nor an environment
// assignment is searched for variables, so "$" stays as it is.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Description is free text up to the line end; only specifiers expand.
std::string Described(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool PlainName(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> ServiceUnitText(const ServiceUnitSettings& s) {
  if (s.programPath.empty() || s.programPath[0] != '/') return std::nullopt;
  // The service manager refuses quotes and backslashes in an executable's
  // name, however they are escaped.
  if (s.programPath.find_first_of("\"'\\") != std::string::npos) return std::nullopt;
  if (HasControl(s.programPath) || HasControl(s.description) || HasControl(s.stateDir) || HasControl(s.parmString))
    return std::nullopt;
  if (!s.socketGroup.empty() && !PlainName(s.socketGroup)) return std::nullopt;
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + Described(s.description) + "\n";
  unit += "Wants=network-online.target\nAfter=network-online.target\n\n";
  unit += "[Service]\n";
  unit += "Type=notify\nNotifyAccess=main\n";
  unit += "ExecStart=" + Quoted(s.programPath) + " --svc\n";
  unit += "Restart=on-failure\nRestartSec=10\n";
  if (!s.stateDir.empty()) unit += "Environment=" + Quoted("MORVANE_ROOT=" + s.stateDir) + "\n";
  if (!s.parmString.empty())
    unit += "Environment=" + Quoted(std::string(kParmStringVariable) + "=" + s.parmString) + "\n";
  // No administrative rights: a user of its own, reaching the control
  // device only through the socket's group.
  unit += "DynamicUser=yes\n";
  if (!s.socketGroup.empty()) unit += "SupplementaryGroups=" + s.socketGroup + "\n";
  unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  size_t len = std::strlen(path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (len >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path, len);
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';  // an abstract socket
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t salen = socklen_t(offsetof(sockaddr_un, sun_path) + len);
  bool ok = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), salen) ==
            ssize_t(state.size());
  close(fd);
  return ok;
}

}  // namespace pemtra
