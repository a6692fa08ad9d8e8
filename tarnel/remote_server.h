// The server side of Tarnel apart from the program around it: one TCP
// listener per configured IPv4 address (or one on all addresses), the
// discovery datagram on the UDP port of the same number, the set of client
// connections, and one event loop over all of them on the calling thread.
// Stop() may be called from a signal handler or another thread; the loop
// then releases every client's application, ends the connections and
// returns.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/capi_connection.h"

namespace tarnel {

class RemoteServer final : public ConnectionWaker {
 public:
  using DeviceFactory = std::function<std::unique_ptr<CapiDevice>()>;
  using LogSink = std::function<void(const std::string&)>;

  RemoteServer(DeviceFactory factory, LogSink log);
  ~RemoteServer() override;

  // One listener; an empty address means all local addresses. False (and
  // no message) when the address does not resolve or the socket fails.
  bool AddSocket(const std::string& address, uint16_t port);
  // The discovery socket on all addresses; logs its failure.
  bool StartDiscovery(uint16_t port);
  size_t ListenerCount() const { return listeners_.size(); }
  // The port a listener got (for port 0 in tests).
  uint16_t ListenerPort(size_t index) const;

  // A descriptor that becomes readable when the program is asked to stop
  // (the signals' self-pipe); `onStop` runs on the loop's thread then.
  void SetStopFd(int fd, std::function<void()> onStop);

  // Runs the event loop until Stop().
  void Run();
  // Async-signal-safe.
  void Stop();
  void Wake() override;

  size_t ConnectionCount() const { return connections_.size(); }

 private:
  void Accept(int listener);
  void AnswerDiscovery();
  void OnServiceStop();
  void DrainWakeups();
  void DropClosed();

  DeviceFactory factory_;
  LogSink log_;
  std::vector<int> listeners_;
  int discovery_ = -1;
  int stopFd_ = -1;
  std::function<void()> onStop_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stop_{false};
  // A wake-up byte is in the pipe (or about to be) and the loop has not yet
  // looked at the inboxes.
  std::atomic<bool> wakePending_{false};
  std::vector<std::unique_ptr<CapiConnection>> connections_;
};

}  // namespace tarnel
