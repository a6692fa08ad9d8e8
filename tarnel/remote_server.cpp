#include "tarnel/remote_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarnel/discovery.h"

namespace tarnel {

namespace {

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool Resolve(const std::string& address, in_addr* out) {
  if (address.empty()) {
    out->s_addr = htonl(INADDR_ANY);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

}  // namespace

RemoteServer::RemoteServer(DeviceFactory factory, LogSink log) : factory_(std::move(factory)), log_(std::move(log)) {
  int fds[2];
  if (pipe(fds) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    SetNonBlocking(wakeRead_);
    SetNonBlocking(wakeWrite_);
  }
}

RemoteServer::~RemoteServer() {
  OnServiceStop();
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

bool RemoteServer::AddSocket(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!Resolve(address, &sa.sin_addr)) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return false;
  }
  listeners_.push_back(fd);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  char line[96];
  std::snprintf(line, sizeof line, "Listening to %s:%ld", ip, long(ListenerPort(listeners_.size() - 1)));
  if (log_) log_(line);
  return true;
}

uint16_t RemoteServer::ListenerPort(size_t index) const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (index >= listeners_.size() || getsockname(listeners_[index], reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}

bool RemoteServer::StartDiscovery(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) close(fd);
    if (log_) log_("Failed to create Datagram socket");
    return false;
  }
  discovery_ = fd;
  return true;
}

void RemoteServer::SetStopFd(int fd, std::function<void()> onStop) {
  stopFd_ = fd;
  onStop_ = std::move(onStop);
}

void RemoteServer::Stop() {
  stop_.store(true);
  Wake();
}

void RemoteServer::Wake() {
  if (wakeWrite_ < 0) return;
  // One byte in the pipe wakes the loop for every message queued before it
  // looks: receive threads that find a wake-up pending add none (a write
  // per message cost the loop a read and a poll round each).
  if (wakePending_.exchange(true)) return;
  char c = 1;
  // A full pipe already holds a wake-up.
  ssize_t ignored = write(wakeWrite_, &c, 1);
  (void)ignored;
}

void RemoteServer::Run() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    fds.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({stopFd_, POLLIN, 0});  // a negative descriptor is not polled
    if (discovery_ >= 0) fds.push_back({discovery_, POLLIN, 0});
    for (int l : listeners_) fds.push_back({l, POLLIN, 0});
    size_t firstConnection = fds.size();
    for (auto& c : connections_)
      fds.push_back({c->Fd(), short(POLLIN | (c->WantsOutput() ? POLLOUT : 0)), 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) DrainWakeups();
    if (fds[1].revents != 0) {
      char buf[16];
      while (read(stopFd_, buf, sizeof buf) > 0) {
      }
      if (onStop_) onStop_();
      if (stop_.load()) break;
    }
    size_t i = 2;
    if (discovery_ >= 0 && (fds[i++].revents & POLLIN) != 0) AnswerDiscovery();
    for (int l : listeners_)
      if ((fds[i++].revents & POLLIN) != 0) Accept(l);
    // Connections accepted above are not in this poll round.
    for (size_t k = firstConnection; k < fds.size(); ++k) {
      CapiConnection* c = connections_[k - firstConnection].get();
      short ev = fds[k].revents;
      if (c->Closed() || ev == 0) continue;
      if ((ev & POLLOUT) != 0) c->OnOutput();
      if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0 && !c->Closed()) c->OnInput();
    }
    DropClosed();
  }
  OnServiceStop();
}

void RemoteServer::DrainWakeups() {
  char buf[256];
  while (read(wakeRead_, buf, sizeof buf) > 0) {
  }
  // Cleared after the pipe is empty and before the inboxes are looked at:
  // a message queued after this point writes a fresh byte, one queued
  // before it is found below.
  wakePending_.store(false);
  for (auto& c : connections_) c->OnDeviceMessages();
}

void RemoteServer::DropClosed() {
  // Deleting a connection ends its receive thread; its application was
  // released when it closed, so the thread's pending wait has completed.
  std::erase_if(connections_, [](const std::unique_ptr<CapiConnection>& c) { return c->Closed(); });
}

void RemoteServer::Accept(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // nothing pending, or a failed accept: ignored
    // Requests and replies are small and answered one by one: waiting to
    // fill a segment would only delay them.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.push_back(std::make_unique<CapiConnection>(fd, factory_(), this));
  }
}

void RemoteServer::AnswerDiscovery() {
  for (;;) {
    uint8_t buf[kDiscoveryDatagramLimit];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(discovery_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;
    if (!IsDiscoveryProbe(buf, size_t(n))) continue;
    sendto(discovery_, kDiscoveryAnswer, kDiscoveryTokenSize, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
           fromLen);
  }
}

void RemoteServer::OnServiceStop() {
  if (discovery_ >= 0) {
    close(discovery_);
    discovery_ = -1;
  }
  // Every client's application is released before its connection goes;
  // the loop's own thread does it, so no lock is held while threads end.
  for (auto& c : connections_) c->OnLost();
  connections_.clear();
  for (int l : listeners_) close(l);
  listeners_.clear();
}

}  // namespace tarnel
