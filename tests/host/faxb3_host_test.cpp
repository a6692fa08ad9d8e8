// ctest-labels: faxb3 host
// Fax through the real host between two processes, in real time: the
// faxcall program configures the loopback adapter and answers on the
// network line, a second faxcall sends a short fine page at 14400 from the
// user line. The stored document, read by Debian's sfftobmp, holds the page
// below the header rows the sender's header line replaced; both sides
// report the NCPI's rate and resolution. The failures come back as their
// exit codes with a text that says what went wrong.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/bchannel/t4_page.h"
#include "tests/support/host_process.h"
#include "tools/faxpages/faxpages.h"

namespace {

using morvane::faxpages::Page;
using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;

const std::string kFaxcall = std::string(MORVANE_BINARY_DIR) + "/tools/faxcall";
// The header line replaces a fine page's first 22 lines.
constexpr size_t kHeaderRowsFine = 22;

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A faxcall running beside the test, its output in a file.
class FaxcallProcess {
 public:
  FaxcallProcess(const std::vector<std::string>& args, const std::string& output) : output_(output) {
    pid_ = fork();
    if (pid_ != 0) return;
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(kFaxcall.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ~FaxcallProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits (bounded, for a host that hangs) until the output holds `text`.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return Output().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exit code (-1 when it did not exit normally).
  int Wait() {
    if (!exited_) waitpid(pid_, &status_, 0);
    exited_ = true;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string Output() const { return FileText(output_); }

 private:
  std::string output_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Runs faxcall to its end: the exit code, its output in `said`.
int RunFaxcall(const std::vector<std::string>& args, const std::string& output, std::string* said) {
  FaxcallProcess run(args, output);
  const int code = run.Wait();
  *said = run.Output();
  return code;
}

// The line of `said` that starts with `start` ("" when there is none).
std::string LineStarting(const std::string& said, const std::string& start) {
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

// A short page whose rows differ from each other, so a lost or swapped
// line shows; dark bars every 17 rows.
Page ShortPage() {
  Page page = morvane::testing_support::RandomDots(1728, 60, 1, 7);
  for (size_t y = 0; y < page.rows.size(); y += 17)
    std::fill(page.rows[y].begin(), page.rows[y].begin() + 200 + std::ptrdiff_t(y % 300), 1);
  return page;
}

class FaxThroughHost : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = ScratchDir();
    host_ = std::make_unique<HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->Stop(SIGTERM), 0) << host_->Stderr();
    }
  }
  std::string Path(const std::string& name) const { return scratch_ + "/" + name; }

  std::string scratch_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(FaxThroughHost, FinePageAt14400ArrivesBelowTheHeaderRows) {
  if (!morvane::testing_support::HaveProgram("sfftobmp"))
    GTEST_SKIP() << "sfftobmp is not installed (scripts/setup installs it): the received page cannot be read";
  const Page sent = ShortPage();
  ASSERT_TRUE(morvane::faxpages::WritePbm(Path("page.pbm"), sent));

  FaxcallProcess receiver({"--socket", host_->Socket(), "--configure", "--receive", Path("received.sff"), "--id",
                           "RECEIVER", "--timeout", "60"},
                          Path("receiver.out"));
  ASSERT_TRUE(receiver.WaitFor("listening on controller 2")) << receiver.Output();
  std::string sender;
  const int sent_code = RunFaxcall({"--socket", host_->Socket(), "--send", Path("page.pbm"), "--fine", "--rate",
                                    "14400", "--id", "SENDER", "--header", "Morvane faxcall", "--timeout", "60"},
                                   Path("sender.out"), &sender);
  EXPECT_EQ(sent_code, 0) << sender;
  EXPECT_EQ(receiver.Wait(), 0) << receiver.Output();
  const std::string received = receiver.Output();
  const std::string& sender_said = sender;

  for (const std::string* said : {&sender_said, &received}) {
    const std::string active = LineStarting(*said, "CONNECT_B3_ACTIVE_IND");
    EXPECT_NE(active.find("rate 14400, fine"), std::string::npos) << *said;
    EXPECT_NE(LineStarting(*said, "DISCONNECT_B3_IND reason 0x0000").find("pages 1"), std::string::npos) << *said;
  }
  EXPECT_NE(LineStarting(sender, "CONNECT_B3_ACTIVE_IND").find("remote \"RECEIVER\""), std::string::npos) << sender;
  EXPECT_NE(LineStarting(received, "CONNECT_B3_ACTIVE_IND").find("remote \"SENDER\""), std::string::npos) << received;
  EXPECT_NE(received.find("received 1 pages"), std::string::npos) << received;

  const std::string command =
      "cd '" + scratch_ + "' && sfftobmp -r -p '" + Path("received.sff") + "' -o back >/dev/null 2>&1";  // one page: no number on its name
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::string why;
  const auto back = morvane::faxpages::ReadPbm(Path("back"), &why);
  ASSERT_TRUE(back.has_value()) << why;
  ASSERT_EQ(back->width, sent.width);
  ASSERT_EQ(back->rows.size(), sent.rows.size());
  for (size_t y = kHeaderRowsFine; y < sent.rows.size(); ++y) ASSERT_TRUE(back->rows[y] == sent.rows[y]) << "row " << y;
  // The header rows carry the header line: ink somewhere in them.
  bool ink = false;
  for (size_t y = 0; y < kHeaderRowsFine; ++y)
    ink = ink || std::find(back->rows[y].begin(), back->rows[y].end(), 1) != back->rows[y].end();
  EXPECT_TRUE(ink) << "no header line";
}

// What goes wrong before any call comes back as an exit code and a text
// that names it; no host runs (the socket named is never there).
struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // after --socket; pages are made in the scratch directory
  int exitCode;
  const char* text;
};

class FaxcallFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FaxcallFailure, ExitsWithItsCodeAndSaysWhy) {
  const std::string scratch = ScratchDir();
  ASSERT_TRUE(morvane::faxpages::WritePbm(scratch + "/page.pbm", ShortPage()));
  morvane::faxpages::WriteFile(scratch + "/bad.pbm", {'P', '4', '\n', '1', '7', '2', '8', ' ', '9', '\n', 0, 0});
  morvane::faxpages::WritePbm(scratch + "/narrow.pbm", morvane::testing_support::WhitePage(1000, 30));
  std::vector<std::string> args{"--socket", scratch + "/no-host"};
  for (const std::string& a : GetParam().args) args.push_back(a.find(".pbm") != std::string::npos ? scratch + "/" + a : a);
  std::string said;
  EXPECT_EQ(RunFaxcall(args, scratch + "/faxcall.out", &said), GetParam().exitCode) << said;
  EXPECT_NE(said.find(GetParam().text), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FaxcallFailure,
    ::testing::Values(
        FailureCase{"MissingPage", {"--send", "missing.pbm"}, 3, "missing.pbm: cannot read"},
        FailureCase{"CutPage", {"--send", "bad.pbm"}, 3, "bad.pbm: the PBM image is cut short"},
        FailureCase{"NoFaxWidth", {"--send", "narrow.pbm"}, 3, "width 1000 is no fax page width"},
        FailureCase{"BadOption", {"--send", "page.pbm", "--protocol", "3"}, 2, "--protocol wants 4 or 5"},
        FailureCase{"NoHost", {"--send", "page.pbm"}, 4, "fax: FAILED: no host: cannot open"}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver that is busy rejects the call: the sender ends with exit code 1
// and the clearing's reason (user busy), before any fax connection.
TEST_F(FaxThroughHost, RefusedCallEndsWithItsReason) {
  ASSERT_TRUE(morvane::faxpages::WritePbm(Path("page.pbm"), ShortPage()));
  FaxcallProcess receiver({"--socket", host_->Socket(), "--configure", "--receive", Path("never.sff"), "--refuse"},
                          Path("receiver.out"));
  ASSERT_TRUE(receiver.WaitFor("listening on controller 2")) << receiver.Output();
  std::string sender;
  EXPECT_EQ(RunFaxcall({"--socket", host_->Socket(), "--send", Path("page.pbm")}, Path("sender.out"), &sender), 1)
      << sender;
  EXPECT_NE(sender.find("fax: FAILED: the call was refused: DISCONNECT_IND reason 0x3491"), std::string::npos)
      << sender;
  EXPECT_EQ(LineStarting(sender, "CONNECT_B3"), "") << sender;
  EXPECT_EQ(receiver.Wait(), 1) << receiver.Output();
  EXPECT_NE(receiver.Output().find("refused (user busy)"), std::string::npos) << receiver.Output();
}

}  // namespace
