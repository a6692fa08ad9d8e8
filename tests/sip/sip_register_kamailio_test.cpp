// ctest-labels: siptxn voip
// kamailio as a real registrar (registrar, usrloc, auth with the password
// in its configuration, challenges with qop "auth"): the line is
// challenged, answers, is registered, and after three refreshes on the
// settable clock `kamcmd ul.dump` still shows exactly one binding of the
// line, the one with its rinstance.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "morvane/sip/sip_register.h"
#include "tests/sip/sip_transaction_env.h"

namespace morvane {
namespace {

using sip_test::FreePort;
using sip_test::RunUntil;
using sip_test::TransactionTest;

bool HaveKamailio() {
  return std::system("command -v kamailio >/dev/null 2>&1 && command -v kamcmd >/dev/null 2>&1") == 0 &&
         std::system("test -f /usr/lib/x86_64-linux-gnu/kamailio/modules/registrar.so") == 0;
}

std::string Config(const std::string& dir, uint16_t port) {
  return "#!KAMAILIO\n"
         "debug=2\nlog_stderror=yes\nfork=yes\nchildren=1\ndisable_tcp=yes\nauto_aliases=no\n"
         "listen=udp:127.0.0.1:" + std::to_string(port) + "\n"
         "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
         "loadmodule \"kex.so\"\nloadmodule \"textops.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
         "loadmodule \"pv.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
         "loadmodule \"ctl.so\"\n"
         "modparam(\"ctl\", \"binrpc\", \"unix:" + dir + "/ctl\")\n"
         "modparam(\"registrar\", \"default_expires\", 60)\n"
         "modparam(\"registrar\", \"min_expires\", 10)\n"
         "request_route {\n"
         "  if (!is_method(\"REGISTER\")) { sl_send_reply(\"405\", \"Method Not Allowed\"); exit; }\n"
         "  if (!pv_www_authenticate(\"$td\", \"S3cret-pw\", \"0\")) { www_challenge(\"$td\", \"1\"); exit; }\n"
         "  if (!save(\"location\")) sl_reply_error();\n"
         "}\n";
}

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KamailioTest : public TransactionTest {
 protected:
  void SetUp() override {
    if (!HaveKamailio()) GTEST_SKIP() << "kamailio is not installed (scripts/setup installs it)";
    TransactionTest::SetUp();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (HaveKamailio()) TransactionTest::TearDown();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // kamailio listens before the line starts, which registers at once.
  void ConfigureUserAgent() override {
    char dir[] = "/tmp/morvane-kamailio-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const uint16_t port = FreePort();
    std::ofstream(dir_ + "/kamailio.cfg") << Config(dir_, port);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const std::string log = dir_ + "/kamailio.log";
      if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(126);
      ::execlp("kamailio", "kamailio", "-f", (dir_ + "/kamailio.cfg").c_str(), "-DD", "-E", "-Y", dir_.c_str(), "-w",
               dir_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once its control socket answers: it opens after the SIP socket
    // is bound. Only kamcmd's exit status tells an answer from an error, as
    // the error text names the socket's path, which holds "kamailio" too.
    bool ready = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ready = KamcmdSucceeds("core.version");
    }
    ASSERT_TRUE(ready) << Log();
    ua_.domain = sip_StringSet("127.0.0.1", 9);
    ua_.registrarPort = port;
    ua_.password = sip_StringSet("S3cret-pw", 9);
  }
  std::string Kamcmd(const std::string& command) const {
    return "kamcmd -s unix:" + dir_ + "/ctl " + command + " 2>&1";
  }
  bool KamcmdSucceeds(const std::string& command) const {
    const std::string line = "kamcmd -s unix:" + dir_ + "/ctl " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  std::string Log() const {
    std::ifstream in(dir_ + "/kamailio.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What the run sent and received, for a failure's message.
  std::string Exchange() {
    std::string text = "sent:\n";
    for (const std::string& m : RunMessages(true)) text += m + "\n";
    text += "received:\n";
    for (const std::string& m : RunMessages(false)) text += m + "\n";
    return text;
  }
  bool Registered() {
    return RunUntil([&] { return ua_.registrationState == kSipRegistered; });
  }
  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(KamailioTest, ChallengedThenRegisteredAndOneBindingAfterThreeRefreshes) {
  ASSERT_TRUE(Registered()) << Exchange() << Log();
  EXPECT_EQ(ua_.nextCSeq, 3u);  // the unanswered REGISTER, then the one with credentials
  std::vector<std::string> statuses;
  for (const std::string& text : RunMessages(false)) statuses.push_back(sip_test::StartLine(text).substr(0, 11));
  EXPECT_EQ(statuses, (std::vector<std::string>{"SIP/2.0 401", "SIP/2.0 200"}));
  for (int refresh = 1; refresh <= 3; ++refresh) {
    // 60 s granted: the refresh comes at 57 s, challenged again by its nonce.
    AdvanceClockAndRun(57500);
    ASSERT_TRUE(Registered()) << "refresh " << refresh << "\n" << Log();
    ASSERT_TRUE(RunUntil([&] { return ua_.nextCSeq == 3u + 2u * refresh; })) << Log();
  }
  const std::string dump = RunCommand(Kamcmd("ul.dump"));
  EXPECT_EQ(Count(dump, "AoR: line\n"), 1) << dump;
  EXPECT_EQ(Count(dump, "Address: sip:line@127.0.0.1:" + std::to_string(port_)), 1) << dump;
  EXPECT_EQ(Count(dump, "Contact: {"), 1) << dump;
  EXPECT_NE(dump.find("CSeq: 8\n"), std::string::npos) << dump;  // the last refresh's
  char rinstance[16];
  std::snprintf(rinstance, sizeof(rinstance), "rinstance=%u", ua_.rinstance);
  EXPECT_NE(dump.find(rinstance), std::string::npos) << dump;
  EXPECT_FALSE(RunCarries("S3cret-pw"));
  ExpectCleanSipDecode();
}

}  // namespace
}  // namespace morvane
