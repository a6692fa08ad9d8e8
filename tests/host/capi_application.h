// A program's CAPI application on a handle of the host's control device, as
// the host tests use it: open, REGISTER, and a LISTEN_REQ answered.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/wait_until.h"

namespace morvane::testing_support {

class CapiApplication {
 public:
  explicit CapiApplication(const std::string& socket) {
    status = platform::ControlHandle::OpenSocket(socket, &handle);
  }

  // REGISTER with room for two connections; false unless Info is 0.
  bool Register() {
    Bytes input;
    for (uint32_t v : {1024u, 2u, 7u, 512u}) Put32(&input, v);
    uint8_t out[8] = {};
    uint32_t got = 0;
    if (handle->DeviceIoControl(morvane::IOCTL_CAPI_REGISTER, input.data(), uint32_t(input.size()), out, 8, &got) !=
            platform::STATUS_SUCCESS ||
        got != 8 || U32(out) != 0)
      return false;
    applId = uint16_t(U32(out + 4));
    return true;
  }

  // LISTEN_REQ on controller 1; the command of the message that answers it
  // (0x8105 for LISTEN_CONF), 0 when none comes.
  uint16_t ListenAndAnswer() {
    Bytes p;
    Put32(&p, 1);           // controller
    Put32(&p, 0);           // info mask
    Put32(&p, 0x1FFF03FF);  // CIP mask
    p.push_back(0);         // calling party number
    p.push_back(0);         // calling party subaddress
    Bytes input(4, 0);
    const Bytes message = CapiMsg(applId, 0x8005, 1, p);
    input.insert(input.end(), message.begin(), message.end());
    uint8_t info[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t got = 0;
    if (handle->DeviceIoControl(morvane::IOCTL_CAPI_PUT_MESSAGE, input.data(), uint32_t(input.size()), info, 4,
                                &got) != platform::STATUS_SUCCESS ||
        U32(info) != 0)
      return 0;
    uint16_t command = 0;
    WaitUntil([&] {
      const uint32_t zero = 0;
      Bytes out(4096);
      uint32_t length = 0;
      if (handle->DeviceIoControl(morvane::IOCTL_CAPI_GET_MESSAGE, &zero, 4, out.data(), 4096, &length) !=
          platform::STATUS_SUCCESS)
        return true;
      if (length >= 8 && U16(out.data() + 2) == applId) command = U16(out.data() + 4);
      return command != 0;
    });
    return command;
  }

  platform::NTSTATUS status;
  std::unique_ptr<platform::ControlHandle> handle;
  uint16_t applId = 0;
};

}  // namespace morvane::testing_support
