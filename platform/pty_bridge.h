// The virtual COM ports as pseudo-terminals: for every serial device link
// "\DosDevices\COM<n>" a pty whose slave `<run dir>/COM<n>` links to, so
// that any serial program can open it. The bridge is the port's only
// client: the first open of the slave opens the port (DTR and RTS up, the
// terminal's speed and word length), bytes the program writes go to the
// port as writes, the port's read data come back to the program, a speed of
// 0 drops DTR (the hang-up of minicom and pppd), and the last close drops
// DTR and closes the port. The host never opens a slave itself: inotify
// tells the opens and closes of the program.
#pragma once
#include <memory>
#include <string>

namespace platform {

class PtyBridge {
 public:
  PtyBridge();
  ~PtyBridge();
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  // Starts following the serial links; the ports that exist now get their
  // ptys at once.
  bool Start(const std::string& runDirectory, std::string* message);
  // Closes every port and removes the links below the run directory.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
