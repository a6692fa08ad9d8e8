// A call between two CAPI applications over the host's loopback adapter
// (line 0 user side, line 1 network side) carrying HDLC blocks both ways,
// for the call test and the benchmark. Each application reaches the driver
// either through Tarnel (RemoteParty: its messages travel only as Tarnel
// frames) or through the control socket directly (DirectParty).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/system/ioctlnt.h"
#include "platform/capi20app.h"
#include "platform/ctlclient.h"
#include "tarnel/netframe.h"
#include "tests/support/capi_bytes.h"
#include "tools/capiclient/capiclient.h"

namespace tarnel_test {

using namespace morvane::capiclient;

constexpr uint16_t kBlock = 2048;
constexpr uint32_t kWindow = 7;

// HDLC on B1, transparent B2 and B3, default configurations.
inline Bytes BProtocol() {
  Bytes c;
  Put16(&c, 0);
  Put16(&c, 1);
  Put16(&c, 0);
  Append(&c, {0, 0, 0});
  return Struct(c);
}

// One CAPI application of a call, whichever road its messages take.
class CapiParty {
 public:
  virtual ~CapiParty() = default;
  virtual bool Register() = 0;
  virtual bool Put(uint16_t command, const Bytes& body, const Bytes& data = {}) = 0;
  // The next CAPI message (with DATA_B3_IND data behind it).
  virtual bool Next(Bytes* message) = 0;
  static uint16_t CommandOf(const Bytes& m) { return U16(m, 4); }
  static Bytes Registration() {
    Bytes p;
    for (uint32_t v : {1024u + kWindow * kBlock, 2u, kWindow, uint32_t(kBlock)}) Put32(&p, v);
    return p;
  }
};

// One remote CAPI client: its socket to Tarnel and its application.
class RemoteParty final : public CapiParty {
 public:
  explicit RemoteParty(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval hangBound{60, 0};  // only a server that hangs gets near this
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &hangBound, sizeof hangBound);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RemoteParty() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Register() override {
    if (!SendFrame(tarnel::NET_REGISTER, Registration())) return false;
    uint32_t type;
    Bytes reply;
    if (!ReadFrame(&type, &reply) || type != tarnel::NET_REGISTER || U32(reply, 0) != 0) return false;
    appl_ = uint16_t(U32(reply, 4));
    return appl_ != 0;
  }
  bool Put(uint16_t command, const Bytes& body, const Bytes& data = {}) override {
    Bytes p = Address(0);
    Append(&p, CapiMsg(appl_, command, ++number_, body));
    Append(&p, data);
    return SendFrame(tarnel::NET_PUT_MESSAGE, p);
  }
  bool Next(Bytes* message) override {
    uint32_t type;
    do {
      if (!ReadFrame(&type, message)) return false;
    } while (type != tarnel::NET_MESSAGE);
    return message->size() >= 8;
  }

 private:
  bool SendFrame(uint32_t type, const Bytes& payload) {
    Bytes f(8);
    tarnel::StoreU32(f.data(), type);
    tarnel::StoreU32(f.data() + 4, uint32_t(payload.size()));
    Append(&f, payload);
    return send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
  }
  bool ReadExactly(uint8_t* p, size_t n) {
    while (n != 0) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  bool ReadFrame(uint32_t* type, Bytes* payload) {
    uint8_t h[8];
    if (!ReadExactly(h, 8)) return false;
    *type = tarnel::LoadU32(h);
    payload->resize(tarnel::LoadU32(h + 4));
    return ReadExactly(payload->data(), payload->size());
  }

  int fd_ = -1;
  bool connected_ = false;
  uint16_t appl_ = 0;
  uint16_t number_ = 0;

 public:
  bool Connected() const { return connected_; }
};

// The same application on the control socket itself, as a local program
// uses the driver: the road Tarnel's is set against.
class DirectParty final : public CapiParty {
 public:
  explicit DirectParty(const std::string& socketPath) { opened_ = app_.OpenSocket(socketPath) == platform::STATUS_SUCCESS; }
  bool Register() override {
    uint32_t info = 1;
    return opened_ && app_.Register(2, kWindow, kBlock, &info) == platform::STATUS_SUCCESS && info == 0;
  }
  bool Put(uint16_t command, const Bytes& body, const Bytes& data = {}) override {
    Bytes message = CapiMsg(app_.ApplId(), command, ++number_, body);
    uint32_t info = 1;
    platform::NTSTATUS status = data.empty() ? app_.Put(message, &info) : app_.Put(message, data, &info);
    return status == platform::STATUS_SUCCESS && info == 0;
  }
  bool Next(Bytes* message) override {
    for (;;) {
      Bytes data;
      uint32_t info = 1;
      if (app_.Get(message, &data, &info) != platform::STATUS_SUCCESS) return false;
      if (info == 0) {
        Append(message, data);
        return message->size() >= 8;
      }
      if (info != platform::Capi20App::kQueueEmpty || app_.WaitForSignal() != platform::STATUS_SUCCESS) return false;
    }
  }

 private:
  platform::Capi20App app_;
  bool opened_ = false;
  uint16_t number_ = 0;
};

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// After the B3 connection: sends `out` in blocks within the window and
// collects what arrives until both directions are done.
inline std::string Exchange(CapiParty* party, uint32_t ncci, const Bytes& out, Bytes* in) {
  size_t sent = 0;
  uint32_t unconfirmed = 0;
  uint16_t handle = 0;
  auto fill = [&]() -> bool {
    while (sent < out.size() && unconfirmed < kWindow) {
      uint16_t n = uint16_t(std::min<size_t>(kBlock, out.size() - sent));
      const Bytes body = DataB3ReqBody(ncci, n, ++handle);
      if (!party->Put(kDataB3Req, body, Bytes(out.begin() + ptrdiff_t(sent), out.begin() + ptrdiff_t(sent + n))))
        return false;
      sent += n;
      ++unconfirmed;
    }
    return true;
  };
  if (!fill()) return "cannot send";
  while (sent < out.size() || unconfirmed != 0 || in->size() < out.size()) {
    Bytes m;
    if (!party->Next(&m)) return "connection lost during the exchange";
    switch (CapiParty::CommandOf(m)) {
      case kDataB3Conf:
        if (U16(m, 14) != 0) return "DATA_B3_CONF info " + std::to_string(U16(m, 14));
        --unconfirmed;
        if (!fill()) return "cannot send";
        break;
      case kDataB3Ind: {
        uint16_t length = U16(m, 16);
        uint16_t messageLength = U16(m, 0);
        if (messageLength + size_t(length) > m.size()) return "DATA_B3_IND without its data";
        in->insert(in->end(), m.begin() + messageLength, m.begin() + messageLength + length);
        Bytes resp = Address(ncci);
        Put16(&resp, U16(m, 18));
        party->Put(kDataB3Resp, resp);
        break;
      }
      case kInfoInd:
        party->Put(kInfoResp, Address(U32(m, 8)));
        break;
      case kDisconnectB3Ind:
      case kDisconnectInd:
        return "cleared during the exchange";
      default:
        break;
    }
  }
  return std::string();
}

// Waits for `command`, answering INFO_IND on the way; the message.
inline bool Await(CapiParty* party, uint16_t command, Bytes* m) {
  for (;;) {
    if (!party->Next(m)) return false;
    uint16_t c = CapiParty::CommandOf(*m);
    if (c == command) return true;
    if (c == kInfoInd) party->Put(kInfoResp, Address(U32(*m, 8)));
    if (c == kDisconnectInd || c == kDisconnectB3Ind) return false;
  }
}

// Calls the listening party and brings up the B3 connection: "" and its
// NCCI, or the step that failed.
inline std::string CallerConnects(CapiParty* a, uint32_t* ncciOut) {
  Bytes m;
  Bytes body = Address(1);
  Put16(&body, 2);  // CIP: unrestricted digital information
  Append(&body, Struct({0x80, '2', '0'}));
  Append(&body, Struct({0x00, 0x80, '1', '0'}));
  Append(&body, {0, 0});
  Append(&body, BProtocol());
  Append(&body, {0, 0, 0, 0});
  if (!a->Put(kConnectReq, body) || !Await(a, kConnectConf, &m) || U16(m, 12) != 0) return "CONNECT_CONF";
  if (!Await(a, kConnectActiveInd, &m)) return "CONNECT_ACTIVE_IND";
  uint32_t plci = U32(m, 8);
  a->Put(kConnectActiveResp, Address(plci));
  Bytes b3 = Address(plci);
  b3.push_back(0);
  if (!a->Put(kConnectB3Req, b3) || !Await(a, kConnectB3Conf, &m) || U16(m, 12) != 0) return "CONNECT_B3_CONF";
  if (!Await(a, kConnectB3ActiveInd, &m)) return "CONNECT_B3_ACTIVE_IND";
  uint32_t ncci = U32(m, 8);
  a->Put(kConnectB3ActiveResp, Address(ncci));
  *ncciOut = ncci;
  return std::string();
}

inline std::string CalleeAnswers(CapiParty* b, uint32_t* ncciOut) {
  Bytes m;
  if (!Await(b, kConnectInd, &m)) return "CONNECT_IND";
  uint32_t plci = U32(m, 8);
  Bytes resp = Address(plci);
  Put16(&resp, 0);  // accept
  Append(&resp, BProtocol());
  Append(&resp, {0, 0, 0, 0});
  b->Put(kConnectResp, resp);
  if (!Await(b, kConnectActiveInd, &m)) return "CONNECT_ACTIVE_IND";
  b->Put(kConnectActiveResp, Address(plci));
  if (!Await(b, kConnectB3Ind, &m)) return "CONNECT_B3_IND";
  uint32_t ncci = U32(m, 8);
  Bytes b3 = Address(ncci);
  Put16(&b3, 0);
  b3.push_back(0);
  b->Put(kConnectB3Resp, b3);
  if (!Await(b, kConnectB3ActiveInd, &m)) return "CONNECT_B3_ACTIVE_IND";
  b->Put(kConnectB3ActiveResp, Address(ncci));
  *ncciOut = ncci;
  return std::string();
}

inline std::string CallerSide(CapiParty* a, const Bytes& out, Bytes* in) {
  uint32_t ncci = 0;
  std::string failed = CallerConnects(a, &ncci);
  return failed.empty() ? Exchange(a, ncci, out, in) : failed;
}

inline std::string CalleeSide(CapiParty* b, const Bytes& out, Bytes* in) {
  uint32_t ncci = 0;
  std::string failed = CalleeAnswers(b, &ncci);
  return failed.empty() ? Exchange(b, ncci, out, in) : failed;
}

// Makes `callee` listen for every service on the network-side line.
inline bool Listen(CapiParty* callee) {
  Bytes listen = Address(2);
  Put32(&listen, 0);
  Put32(&listen, 0x1FFF03FF);
  Append(&listen, {0, 0});
  Bytes m;
  return callee->Put(kListenReq, listen) && Await(callee, kListenConf, &m) && U16(m, 12) == 0;
}


// The host's registered applications by its list (0 none), or -1 when the
// list cannot be read.
inline int ApplicationCount(const std::string& socketPath) {
  std::unique_ptr<platform::ControlHandle> handle;
  if (platform::ControlHandle::OpenSocket(socketPath, &handle) != platform::STATUS_SUCCESS) return -1;
  std::vector<uint8_t> out(60000);
  uint32_t got = 0;
  if (handle->DeviceIoControl(morvane::IOCTL_CAPI_LIST_APPLICATIONS, nullptr, 0, out.data(), uint32_t(out.size()),
                              &got) != platform::STATUS_SUCCESS ||
      got < 4)
    return -1;
  return got == 4 ? 0 : int(got);
}

}  // namespace tarnel_test
