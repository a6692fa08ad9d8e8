// ctest-labels: device
// The CAPI request road end to end: the driver host runs as its own process
// and this test reaches its control device through the socket, as the
// programs do. A client registers, puts LISTEN_REQ and gets LISTEN_CONF,
// waits for the signal, reads; pending requests complete when a message
// arrives and are cancelled at the host; 200 handles are open at once; a
// client killed with SIGKILL leaves no application behind; hostile requests
// get a status and the host lives on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;
using platform::ControlHandle;
using platform::NTSTATUS;
using platform::Overlapped;
using Bytes = std::vector<uint8_t>;
using morvane::testing_support::HostProcess;

// Only a host that hangs gets near this; the tests never wait for time.
constexpr auto kBound = std::chrono::seconds(60);

using morvane::testing_support::Put16;
using morvane::testing_support::Put32;
using morvane::testing_support::U16;
using morvane::testing_support::U32;

// The parameters take 4 + 4 + 4 + 1 + 1 = 14 bytes, so with the eight-byte header the message is
// 22 bytes long. Its number is 1 in every call, so an answer cannot be matched to one of several
// requests by number.
Bytes ListenReq(uint16_t applId, uint32_t controller) {
  Bytes p;
  Put32(&p, controller);
  Put32(&p, 0);           // info mask
  Put32(&p, 0x1FFF03FF);  // CIP mask
  p.push_back(0);         // calling party number
  p.push_back(0);         // calling party subaddress
  return morvane::testing_support::CapiMsg(applId, 0x8005, 1, p);
}

// A program's handle of the control device and its CAPI requests.
class Client {
 public:
  // The open result is kept, not checked here. Tests assert on status before they use the handle.
  explicit Client(const std::string& socket) { status = ControlHandle::OpenSocket(socket, &handle); }

  // Returns Info and the application id as the driver gave them, and keeps the id in applId for
  // later messages. A request that fails is recorded as a test failure and does not stop the
  // caller.
  std::pair<uint32_t, uint32_t> Register(uint32_t connections = 2, uint32_t length = 512) {
    Bytes input;
    for (uint32_t v : {1024u, connections, 7u, length}) Put32(&input, v);
    uint8_t out[8] = {};
    uint32_t got = 0;
    EXPECT_EQ(handle->DeviceIoControl(morvane::IOCTL_CAPI_REGISTER, input.data(), uint32_t(input.size()), out, 8,
                                      &got),
              platform::STATUS_SUCCESS);
    EXPECT_EQ(got, 8u);
    applId = uint16_t(U32(out + 4));
    return {U32(out), U32(out + 4)};
  }
  uint32_t Put(const Bytes& message) {
    // The ioctl wants four bytes ahead of the message, while WriteFile takes the bare message.
    Bytes input(4, 0);
    input.insert(input.end(), message.begin(), message.end());
    uint8_t out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The cast picks the overload that takes a byte count; a plain nullptr would fit the
    // Overlapped pointer as well.
    EXPECT_EQ(handle->DeviceIoControl(morvane::IOCTL_CAPI_PUT_MESSAGE, input.data(), uint32_t(input.size()), out, 4,
                                      static_cast<uint32_t*>(nullptr)),
              platform::STATUS_SUCCESS);
    return U32(out);
  }
  // Reads once and does not wait, so the message must already be queued. With nothing queued the
  // result is the four bytes of Info 0x1104, which is why callers check the size before they look
  // at header fields.
  Bytes Get() {
    const uint32_t zero = 0;
    Bytes out(4096);
    uint32_t got = 0;
    EXPECT_EQ(handle->DeviceIoControl(morvane::IOCTL_CAPI_GET_MESSAGE, &zero, 4, out.data(), 4096, &got),
              platform::STATUS_SUCCESS);
    out.resize(got);
    return out;
  }
  // The applications the driver has registered now.
  uint32_t Applications() {
    Bytes out(64 * 1024);
    uint32_t got = 0;
    const uint32_t zero = 0;
    EXPECT_EQ(handle->DeviceIoControl(morvane::IOCTL_CAPI_LIST_APPLICATIONS, &zero, 4, out.data(),
                                      uint32_t(out.size()), &got),
              platform::STATUS_SUCCESS);
    // The reply is four bytes and then 44 for each application: 200 applications give 8804 bytes,
    // and (8804 - 4) / 44 = 200. A shorter reply gives 0xFFFFFFFF, so that it cannot pass for
    // "none registered".
    return got >= 4 ? (got - 4) / 44 : 0xFFFFFFFF;
  }

  NTSTATUS status;
  std::unique_ptr<ControlHandle> handle;
  uint16_t applId = 0;
};

// Each test gets a host process and scratch directory of its own, so the application counts start
// from zero.
class CapiRoadTest : public testing::Test {
 protected:
  void SetUp() override {
    scratch_ = morvane::testing_support::ScratchDir();
    host_ = std::make_unique<HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
  }
  // Every test ends with a clean stop whose leak report is empty.
  void TearDown() override {
    // A host that died during the test fails here, with its log, before Stop is tried.
    ASSERT_TRUE(host_->Alive()) << host_->Stderr();
    const int exitCode = host_->Stop();
    // Read after Stop, because a leak report written while the host shuts down would be missing
    // from an earlier copy.
    const std::string log = host_->Stderr();
    EXPECT_EQ(exitCode, 0) << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log;
  }

  std::string scratch_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(CapiRoadTest, RegisterListenWaitAndGetFromAnotherProcess) {
  Client client(host_->Socket());
  ASSERT_EQ(client.status, platform::STATUS_SUCCESS);
  const auto [info, id] = client.Register();
  EXPECT_EQ(info, 0u);
  EXPECT_NE(id, 0u);

  // WAIT_FOR_SIGNAL waits until the confirmation is queued.
  uint32_t waitIn = 0;
  uint8_t waitOut[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  Overlapped wait;
  // The wait has to be issued while the queue is still empty. After the Put it could complete at
  // once, and STATUS_PENDING would not be seen.
  ASSERT_EQ(client.handle->DeviceIoControl(morvane::IOCTL_CAPI_WAIT_FOR_SIGNAL, &waitIn, 4, waitOut, 4, &wait),
            platform::STATUS_PENDING);
  EXPECT_EQ(client.Put(ListenReq(client.applId, 1)), 0u);
  EXPECT_EQ(wait.Wait(), platform::STATUS_SUCCESS);
  EXPECT_EQ(U32(waitOut), 0u);

  // The wait only signals; the confirmation is still in the queue for Get to take.
  const Bytes conf = client.Get();
  // Eight header bytes, four for the controller and two for Info.
  ASSERT_GE(conf.size(), 14u);
  EXPECT_EQ(U16(conf.data()), conf.size());
  EXPECT_EQ(U16(conf.data() + 2), client.applId);
  EXPECT_EQ(U16(conf.data() + 4), 0x8105) << "LISTEN_CONF";
  EXPECT_EQ(client.Get(), (Bytes{0x04, 0x11, 0, 0})) << "queue empty";

  // A pending READ takes the next message whole.
  Bytes readBuffer(2048);
  Overlapped read;
  // The queue was just seen empty, so the read must stay pending until the write below brings a
  // new confirmation.
  ASSERT_EQ(client.handle->ReadFile(readBuffer.data(), uint32_t(readBuffer.size()), &read), platform::STATUS_PENDING);
  const Bytes listen = ListenReq(client.applId, 1);
  uint32_t written = 0;
  EXPECT_EQ(client.handle->WriteFile(listen.data(), uint32_t(listen.size()), &written), platform::STATUS_SUCCESS);
  EXPECT_EQ(read.Wait(), platform::STATUS_SUCCESS);
  ASSERT_GE(read.Information(), 12u);
  EXPECT_EQ(U16(readBuffer.data()), read.Information());
  EXPECT_EQ(U16(readBuffer.data() + 4), 0x8105);

  // What waits is cancelled at the host.
  Overlapped waiting;
  // The buffer can be used again because the first read has completed.
  ASSERT_EQ(client.handle->ReadFile(readBuffer.data(), uint32_t(readBuffer.size()), &waiting), platform::STATUS_PENDING);
  EXPECT_EQ(client.handle->CancelIoEx(&waiting), platform::STATUS_SUCCESS);
  // Waiting for the cancelled read also makes sure that nothing still refers to the buffer and the
  // Overlapped when they go out of scope.
  EXPECT_EQ(waiting.Wait(), platform::STATUS_CANCELLED);
  // Cancelling a request leaves the registration in place.
  EXPECT_EQ(client.Applications(), 1u);
}

TEST_F(CapiRoadTest, TwoHundredHandlesAtOnce) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>(host_->Socket()));
    ASSERT_EQ(clients.back()->status, platform::STATUS_SUCCESS) << i;
    ASSERT_EQ(clients.back()->Register(1, 128).first, 0u) << i;
  }
  // The list covers the whole driver, so any one handle sees the applications of all 200.
  EXPECT_EQ(clients.front()->Applications(), 200u);
  // Each one's message reaches its own application only.
  for (auto& client : clients) EXPECT_EQ(client->Put(ListenReq(client->applId, 1)), 0u);
  // All the requests went out before the first Get, so 200 confirmations are outstanding together
  // and one delivered to the wrong application would show in its id.
  for (auto& client : clients) {
    const Bytes conf = client->Get();
    ASSERT_GE(conf.size(), 8u);
    EXPECT_EQ(U16(conf.data() + 2), client->applId);
  }
  // Destroys 199 clients and with them their handles. The host learns of this in its own process,
  // so the count is polled and not checked at once.
  clients.resize(1);
  for (auto giveUp = std::chrono::steady_clock::now() + kBound;
       clients.front()->Applications() != 1 && std::chrono::steady_clock::now() < giveUp;)
    usleep(1000);
  EXPECT_EQ(clients.front()->Applications(), 1u);
}

TEST_F(CapiRoadTest, AClientKilledWithSigkillLeavesNoApplicationBehind) {
  // Over this pipe the child reports that it has registered, so the parent does not count or kill
  // too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // Opened after the fork, so the child alone holds this connection. Had the parent opened it,
    // its inherited copy would keep the connection alive after the kill.
    Client client(host_->Socket());
    Bytes input;
    for (uint32_t v : {1024u, 2u, 7u, 512u}) Put32(&input, v);
    uint8_t out[8] = {};
    uint32_t got = 0;
    // A gtest failure recorded in the child would stay in the child's memory, so the outcome is
    // gathered here and sent to the parent as one byte.
    const bool ok = client.status == platform::STATUS_SUCCESS &&
                    client.handle->DeviceIoControl(morvane::IOCTL_CAPI_REGISTER, input.data(), 16, out, 8, &got) ==
                        platform::STATUS_SUCCESS &&
                    U32(out) == 0;
    // A read that waits when the kill comes.
    uint8_t buffer[256];
    Overlapped read;
    if (ok) client.handle->ReadFile(buffer, sizeof buffer, &read);
    const char answer = ok ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = write(ready[1], &answer, 1);
    // _exit skips destructors and exit handlers, so the child does not tear down its copy of the
    // fixture, whose host belongs to the parent.
    if (!ok) _exit(1);
    // The child never closes its handle itself; only the kill ends the connection.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies before it writes gives end of file, and
  // the read below returns 0 instead of blocking for ever.
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  EXPECT_EQ(answer, 'y');

  // The observer does not register, so the count is 1 for the child alone and must fall to 0.
  Client observer(host_->Socket());
  ASSERT_EQ(observer.status, platform::STATUS_SUCCESS);
  EXPECT_EQ(observer.Applications(), 1u);
  kill(child, SIGKILL);
  // Once the child is reaped the kernel has closed its descriptors. The host still needs a moment
  // to notice, hence the polling.
  waitpid(child, nullptr, 0);
  for (auto giveUp = std::chrono::steady_clock::now() + kBound;
       observer.Applications() != 0 && std::chrono::steady_clock::now() < giveUp;)
    usleep(1000);
  EXPECT_EQ(observer.Applications(), 0u);
}

TEST_F(CapiRoadTest, HostileRequestsGetAStatusAndTheHostLivesOn) {
  Client client(host_->Socket());
  ASSERT_EQ(client.status, platform::STATUS_SUCCESS);
  client.Register();
  const Bytes listen = ListenReq(client.applId, 1);
  // The message is really 22 bytes long, but its length field will claim 65535.
  Bytes wrapping = listen;
  wrapping[0] = 0xFF;
  wrapping[1] = 0xFF;  // a length field far beyond the buffer
  Bytes dataParams;    // DATA_B3_REQ whose DataLength wraps past the buffer
  Put32(&dataParams, 0x10101);
  Put32(&dataParams, 0xDEADBEEF);
  Put16(&dataParams, 0xFFFF);
  Put16(&dataParams, 1);
  Put16(&dataParams, 0);
  // The length field fits the 22 bytes that are sent; only the DataLength of 65535 inside the
  // parameters reaches past them.
  const Bytes dataReq = morvane::testing_support::CapiMsg(client.applId, 0x8086, 1, dataParams);
  // For a write, code and outputLength play no part in the request. The status is that of the
  // request itself; an Info value in the output is not compared.
  struct Case {
    const char* what;
    bool write;
    uint32_t code;
    Bytes input;
    uint32_t outputLength;
    NTSTATUS status;
  };
  // "refused message" has a correct length field, 12 for 12 bytes, so it gets past the length
  // check and fails with a different status than the malformed writes.
  const Case cases[] = {
      {"one-byte write", true, 0, Bytes(1, 0), 0, platform::STATUS_INVALID_PARAMETER},
      {"short write", true, 0, Bytes(5, 0x11), 0, platform::STATUS_INVALID_PARAMETER},
      {"wrapping length field", true, 0, wrapping, 0, platform::STATUS_INVALID_PARAMETER},
      {"DATA_B3_REQ without its data", true, 0, dataReq, 0, platform::STATUS_INVALID_PARAMETER},
      {"refused message", true, 0, Bytes{12, 0, 0, 0, 0xFE, 0x80, 1, 0, 1, 0, 0, 0}, 0,
       platform::STATUS_ILLEGAL_FUNCTION},
      {"huge register input", false, morvane::IOCTL_CAPI_REGISTER, Bytes(60000, 0xFF), 8, platform::STATUS_SUCCESS},
      {"zero-length put", false, morvane::IOCTL_CAPI_PUT_MESSAGE, {}, 4, platform::STATUS_INVALID_PARAMETER},
      {"unknown code", false, morvane::CapiIoctl(0x8FF), Bytes(4, 0), 4, platform::STATUS_INVALID_PARAMETER},
      {"kernel put", false, morvane::IOCTL_CAPI_KERNEL_PUT_MESSAGE, Bytes(16, 0x41), 16,
       platform::STATUS_INVALID_PARAMETER},
      {"kernel get", false, morvane::IOCTL_CAPI_KERNEL_GET_MESSAGE, Bytes(16, 0x41), 16,
       platform::STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The extra byte keeps out.data() a valid pointer when outputLength is 0; the device is told
    // only outputLength.
    Bytes out(c.outputLength + 1);
    uint32_t got = 0;
    const NTSTATUS status =
        c.write ? client.handle->WriteFile(c.input.data(), uint32_t(c.input.size()), &got)
                : client.handle->DeviceIoControl(c.code, c.input.data(), uint32_t(c.input.size()), out.data(),
                                                 c.outputLength, &got);
    // EXPECT lets the remaining cases run after a mismatch, all of them on the same handle.
    EXPECT_EQ(status, c.status);
  }
  // The handle still works.
  EXPECT_EQ(client.Put(listen), 0u);
  // The first message read must be the confirmation, so the requests above may not have left one
  // of their own in the queue.
  const Bytes conf = client.Get();
  ASSERT_GE(conf.size(), 8u);
  EXPECT_EQ(U16(conf.data() + 4), 0x8105);
}

}  // namespace
