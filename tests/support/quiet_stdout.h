// Debian's build of spandsp's echo canceller prints debug lines for every
// sample on stdout; while one of these lives, stdout goes to /dev/null.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace morvane::testing_support {

class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

}  // namespace morvane::testing_support
