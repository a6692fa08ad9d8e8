// ctest-labels: capi11 host
// A CAPI 1.1 program on the real host's control socket: IOCTL_CAPI11_REGISTER
// reaches the CAPI 1.1 layer (the host installs it), out-of-range sizes are
// refused with 0x1001, and the registered application's PUT_MESSAGE applies
// the CAPI 1.1 checks (a request numbered from 0x8000 on: 0x1003; an unknown
// command: 0x1004) and answers LISTEN_REQ with a LISTEN_CONF.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"

namespace {

using morvane::testing_support::CapiMsg;
using morvane::testing_support::HostProcess;
using morvane::testing_support::Put16;
using morvane::testing_support::Put32;
using morvane::testing_support::ScratchDir;
using morvane::testing_support::U16;
using morvane::testing_support::U32;
using morvane::testing_support::WaitUntil;
using Bytes = std::vector<uint8_t>;

// Each client opens its own handle of the control device. Register, Put and Next use the handle
// without looking at it, so a test checks status first.
class Capi11Client {
 public:
  explicit Capi11Client(const std::string& socket) {
    status = platform::ControlHandle::OpenSocket(socket, &handle);
  }
  // {Info, application id}.
  std::pair<uint32_t, uint16_t> Register(uint16_t buffer, uint16_t connections, uint16_t blocks, uint16_t length) {
    Bytes input;
    // Four 16-bit words make eight bytes of input.
    for (uint16_t v : {buffer, connections, blocks, length}) Put16(&input, v);
    uint8_t out[8] = {};
    uint32_t got = 0;
    // A failed request and a reply that is not eight bytes both come back as 0xFFFFFFFF with id 0,
    // so neither can pass for an Info value the tests expect.
    if (handle->DeviceIoControl(morvane::IOCTL_CAPI11_REGISTER, input.data(), uint32_t(input.size()), out, 8, &got) !=
            platform::STATUS_SUCCESS ||
        got != 8)
      return {0xFFFFFFFF, 0};
    return {U32(out), uint16_t(U32(out + 4))};
  }
  uint32_t Put(const Bytes& message) {
    // PUT_MESSAGE input is four zero bytes followed by the message.
    Bytes input(4, 0);
    input.insert(input.end(), message.begin(), message.end());
    // Preset to ones so that a request that succeeds without writing Info does not read as 0.
    uint8_t info[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t got = 0;
    if (handle->DeviceIoControl(morvane::IOCTL_CAPI_PUT_MESSAGE, input.data(), uint32_t(input.size()), info, 4,
                                &got) != platform::STATUS_SUCCESS)
      return 0xFFFFFFFF;
    return U32(info);
  }
  // The next message of the application, empty when none comes.
  Bytes Next() {
    Bytes message;
    // A failed request also ends the polling, and message then stays empty. Otherwise it goes on
    // until a message has come.
    WaitUntil([&] {
      const uint32_t zero = 0;
      Bytes out(4096);
      uint32_t length = 0;
      if (handle->DeviceIoControl(morvane::IOCTL_CAPI_GET_MESSAGE, &zero, 4, out.data(), 4096, &length) !=
          platform::STATUS_SUCCESS)
        return true;
      // A reply shorter than the eight-byte header is not a message. The message's own length
      // field decides how much of the 4096 bytes is kept.
      if (length >= 8) message.assign(out.begin(), out.begin() + U16(out.data()));
      return !message.empty();
    });
    return message;
  }

  platform::NTSTATUS status;
  std::unique_ptr<platform::ControlHandle> handle;
};

TEST(Capi11HostTest, RegistersThroughTheHostAndAppliesTheCapi11Checks) {
  const std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  {
    // The inner block closes the three handles before the host is stopped.
    Capi11Client refused(host.Socket());
    ASSERT_EQ(refused.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(refused.Register(1, 2, 7, 2048).first, 0x1001u) << "a message buffer of 1";
    Capi11Client tooMany(host.Socket());
    EXPECT_EQ(tooMany.Register(100, 257, 7, 2048).first, 0x1005u);

    Capi11Client client(host.Socket());
    const auto [info, applId] = client.Register(100, 2, 7, 2048);
    ASSERT_EQ(info, 0u);
    ASSERT_NE(applId, 0);
    Bytes listen;
    listen.push_back(0);  // controller 0
    Put32(&listen, 0);    // info mask
    Put16(&listen, 0x0001);
    Put16(&listen, 0x0002);
    // The body is the same as in the accepted request below, so the number alone causes the
    // refusal.
    EXPECT_EQ(client.Put(CapiMsg(applId, 0x0005, 0x8000, listen)), 0x1003u);
    EXPECT_EQ(client.Put(CapiMsg(applId, 0x0010, 1, {0, 0})), 0x1004u);
    EXPECT_EQ(client.Put(CapiMsg(applId, 0x0005, 2, listen)), 0u);
    const Bytes conf = client.Next();
    // Eight header bytes, one for the controller and two for Info.
    ASSERT_EQ(conf.size(), 11u);
    EXPECT_EQ(U16(conf.data() + 4), 0x0105);
    // Number 2 ties the confirmation to the accepted request, not to the refused ones numbered
    // 0x8000 and 1.
    EXPECT_EQ(U16(conf.data() + 6), 2);
    EXPECT_EQ(conf[8], 0);
  }
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace
