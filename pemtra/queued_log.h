// A log target that hands every line to a writer thread, so that threads
// which log never wait for the file or the terminal.
#pragma once
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <wx/log.h>

namespace pemtra {

class QueuedLogTarget : public wxLog {
 public:
  // `file` may be null; with `ownsFile` the target closes it at the end.
  // `toStderr`: each line also goes to the standard error stream (the
  // journal when running as a service).
  QueuedLogTarget(FILE* file, bool ownsFile, bool toStderr = true);
  ~QueuedLogTarget() override;

 protected:
  void DoLogText(const wxString& msg) override;

 private:
  void Post(std::string text);
  void WriterLoop();

  FILE* file_;
  bool ownsFile_;
  bool toStderr_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::thread writer_;
};

}  // namespace pemtra
