// kamailio as the far end's registrar and stateful proxy: REGISTER is
// challenged with 401 and an INVITE (or any other request that opens a
// dialog) with 407, against users and passwords the test gives; a
// registered user is found through usrloc, the proxy record-routes, and
// requests within a dialog follow their Route with lr. Started on a free
// port of 127.0.0.1 with its own run directory and control socket.
#pragma once
#include <map>
#include <string>

#include "tests/voip/peers/peer_process.h"

namespace morvane::peers {

inline const char kKamailioModules[] = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";

// Empty when kamailio and the modules the proxy needs are there, else why
// not.
inline std::string KamailioMissing() {
  if (!HaveProgram("kamailio") || !HaveProgram("kamcmd")) return "kamailio is not installed (scripts/setup installs it)";
  for (const char* module : {"tm", "rr", "registrar", "usrloc", "auth", "siputils", "maxfwd"}) {
    if (std::system(("test -f " + std::string(kKamailioModules) + module + ".so").c_str()) != 0) {
      return std::string("kamailio's module ") + module + " is missing";
    }
  }
  return "";
}

struct KamailioOptions {
  // user -> password; the digest realm is the host part of To (REGISTER)
  // or From (INVITE), 127.0.0.1 in the tests.
  std::map<std::string, std::string> users;
  // A baseline proxy for load runs lets calls through unchallenged.
  bool challengeCalls = true;
  int children = 2;
};

class KamailioPeer {
 public:
  explicit KamailioPeer(KamailioOptions options) : options_(std::move(options)), process_("kamailio") {}

  // Writes the configuration and starts; true once the control socket
  // answers.
  bool Start() {
    port_ = FreeLoopbackPort();
    if (!process_.ready() || port_ == 0) return false;
    std::ofstream(process_.Path("kamailio.cfg")) << Config();
    if (!process_.Start({"kamailio", "-f", process_.Path("kamailio.cfg"), "-DD", "-E", "-Y", process_.dir(), "-w",
                         process_.dir()})) {
      return false;
    }
    return PollUntil([&] { return Answers() || !process_.Running(); }, std::chrono::seconds(60)) && process_.Running();
  }
  // Whether the control socket answers; it opens after the SIP socket is
  // bound. Only kamcmd's exit status tells: its error text names the
  // socket's path, which holds "kamailio" as well.
  bool Answers() const {
    return std::system(("kamcmd -s unix:" + process_.Path("ctl") + " core.version >/dev/null 2>&1").c_str()) == 0;
  }
  uint16_t port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // What `kamcmd` prints for a command on this instance's control socket.
  std::string Kamcmd(const std::string& command) const {
    return RunCommand("kamcmd -s unix:" + process_.Path("ctl") + " " + command + " 2>&1");
  }
  // Whether `user` has a binding in usrloc.
  bool Registered(const std::string& user) const {
    return Kamcmd("ul.dump").find("AoR: " + user + "\n") != std::string::npos;
  }
  PeerProcess& process() { return process_; }
  std::string Report() const { return process_.Report(); }

  std::string Config() const {
    std::string credentials;
    for (const auto& [user, password] : options_.users) {
      credentials += "  if ($au == \"" + user + "\") $var(pw) = \"" + password + "\";\n";
    }
    const std::string challenge =
        options_.challengeCalls
            ? "  if (!pv_proxy_authenticate(\"$fd\", \"$var(pw)\", \"0\")) { proxy_challenge(\"$fd\", \"1\"); exit; }\n"
              "  consume_credentials();\n"
            : "";
    return "#!KAMAILIO\n"
           "debug=2\nlog_stderror=yes\nfork=yes\nchildren=" + std::to_string(options_.children) + "\n"
           "disable_tcp=yes\nauto_aliases=no\n"
           "listen=udp:127.0.0.1:" + std::to_string(port_) + "\n"
           "alias=\"127.0.0.1:" + std::to_string(port_) + "\"\n"
           "mpath=\"" + kKamailioModules + "\"\n"
           "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
           "loadmodule \"rr.so\"\nloadmodule \"pv.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"siputils.so\"\n"
           "loadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
           "loadmodule \"ctl.so\"\n"
           "modparam(\"ctl\", \"binrpc\", \"unix:" + process_.Path("ctl") + "\")\n"
           "modparam(\"registrar\", \"default_expires\", 300)\n"
           "modparam(\"registrar\", \"min_expires\", 10)\n"
           "modparam(\"rr\", \"enable_full_lr\", 0)\n"
           "request_route {\n"
           "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
           "  if (has_totag()) {\n"
           "    if (loose_route()) { t_relay(); exit; }\n"
           "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
           "    sl_send_reply(\"404\", \"Not Here\"); exit;\n"
           "  }\n"
           "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
           "  if (is_method(\"ACK\")) { t_check_trans(); exit; }\n"
           "  $var(pw) = \"\";\n" + credentials +
           "  if (is_method(\"REGISTER\")) {\n"
           "    if (!pv_www_authenticate(\"$td\", \"$var(pw)\", \"0\")) { www_challenge(\"$td\", \"1\"); exit; }\n"
           "    if ($au != $tU) { sl_send_reply(\"403\", \"Forbidden\"); exit; }\n"
           "    consume_credentials();\n"
           "    if (!save(\"location\")) sl_reply_error();\n"
           "    exit;\n"
           "  }\n" + challenge +
           "  remove_hf(\"Route\");\n"
           "  record_route();\n"
           "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
           "  t_relay();\n"
           "}\n";
  }

 private:
  KamailioOptions options_;
  PeerProcess process_;
  uint16_t port_ = 0;
};

}  // namespace morvane::peers
