#include "pemtra/queued_log.h"

#include <chrono>

namespace pemtra {

QueuedLogTarget::QueuedLogTarget(FILE* file, bool ownsFile, bool toStderr)
    : file_(file), ownsFile_(ownsFile), toStderr_(toStderr) {
  writer_ = std::thread([this] { WriterLoop(); });
}

QueuedLogTarget::~QueuedLogTarget() {
  Post(std::string());  // the empty text ends the writer
  writer_.join();
  if (file_ != nullptr && ownsFile_) fclose(file_);
}

void QueuedLogTarget::DoLogText(const wxString& msg) {
  std::string text(msg.utf8_str());
  // An empty line must not end the writer.
  if (text.empty()) text.push_back(' ');
  Post(std::move(text));
}

void QueuedLogTarget::Post(std::string text) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(text));
  cv_.notify_one();
}

void QueuedLogTarget::WriterLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !queue_.empty(); })) {
      // Quiet for a while: what was written reaches the file.
      if (file_ != nullptr) fflush(file_);
      continue;
    }
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    if (text.empty()) return;
    lock.unlock();
    if (file_ != nullptr) fprintf(file_, "%s\n", text.c_str());
    if (toStderr_) fprintf(stderr, "%s\n", text.c_str());
    lock.lock();
  }
}

}  // namespace pemtra
