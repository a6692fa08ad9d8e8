// ctest-labels: tools
// loopbackcall's board options: a model name the driver does not know must
// be refused before anything is configured, since the configuration binds a
// board by its name's code and an unknown name would leave the default
// loopback adapter carrying the call under the wrong name.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace morvane {
namespace {

struct ToolRun {
  int exitCode;
  std::string said;
};

ToolRun LoopbackCall(const std::string& args) {
  ToolRun run{-1, ""};
  const std::string command = MORVANE_BINARY_DIR "/tools/loopbackcall --socket /nonexistent/CAPI201 " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return run;
  char block[4096];
  for (size_t n; (n = fread(block, 1, sizeof block, p)) > 0;) run.said.append(block, n);
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct OptionCase {
  const char* args;
  int exitCode;
  const char* said;
};

// Exit 2 is a refused option; exit 1 means the options were taken and the
// run failed later, here on the control socket that does not exist.
const OptionCase kCases[] = {
    {"--adapter 'No Such Board'", 2, "no board model is named \"No Such Board\""},
    {"--adapter 'velmora lisk 2 nt'", 2, "no board model is named \"velmora lisk 2 nt\""},
    {"--adapter ''", 2, "no board model is named \"\""},
    {"--adapter 'Velmora Lisk' --network-adapter 'Nope'", 2, "no board model is named \"Nope\""},
    {"--network-adapter 'Velmora Moor 2 NT'", 2, "--network-adapter needs --adapter"},
    {"--adapter 'Velmora Lisk 2 NT'", 1, "loopback call: FAILED"},
    {"--adapter 'Velmora Lisk' --network-adapter 'Velmora Moor 2 NT'", 1, "loopback call: FAILED"},
};

TEST(LoopbackCallOptions, UnknownBoardModelsAreRefusedKnownOnesTaken) {
  for (const OptionCase& c : kCases) {
    const ToolRun run = LoopbackCall(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.said;
    EXPECT_NE(run.said.find(c.said), std::string::npos) << c.args << "\n" << run.said;
  }
}

}  // namespace
}  // namespace morvane
