// CAPI message round trips through the control socket: LISTEN_REQ put with
// IOCTL_CAPI_PUT_MESSAGE and its LISTEN_CONF fetched with
// IOCTL_CAPI_GET_MESSAGE, through the host's I/O thread, the queued rows of
// the control device and the CAPI application layer; and the same with a
// DATA_B3-sized write and READ pair of frames. Each reports beside its own
// rate the plain Unix-socket echo of frames of the same sizes, run right
// after it in the same process, and the ratio of the two; the echo also runs
// alone.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/ctlsock_bench_env.h"
#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"

namespace morvane {
namespace {

using namespace platform;

std::vector<uint8_t> ListenReq(uint16_t applId) {
  std::vector<uint8_t> m(22, 0);
  const uint16_t header[4] = {22, applId, 0x8005, 1};
  std::memcpy(m.data(), header, sizeof header);
  m[8] = 1;  // controller 1
  return m;
}

// The driver runtime, the control device and the server, set up once and
// kept for the life of the process; one handle with a registered
// application.
struct Host {
  Host() {
    bench::StartDriverRuntime("/tmp/morvane-caperoad-bench-XXXXXX", &driver);
    if (!CreateCapiControlDevice(&driver, "CAPIBENCH")) std::abort();
    bench::StartServer(&server);
    if (ControlHandle::Open("\\\\.\\CAPIBENCH", &handle) != STATUS_SUCCESS) std::abort();
    const uint32_t sizes[4] = {4096, 2, 7, 2048};
    uint32_t answer[2] = {};
    uint32_t got = 0;
    if (handle->DeviceIoControl(IOCTL_CAPI_REGISTER, sizes, sizeof sizes, answer, sizeof answer, &got) !=
            STATUS_SUCCESS ||
        answer[0] != 0)
      std::abort();
    applId = uint16_t(answer[1]);
  }

  DRIVER_OBJECT driver;
  ControlSocketServer server;
  std::unique_ptr<ControlHandle> handle;
  uint16_t applId = 0;
};

Host& TheHost() {
  static Host* host = new Host;  // lives until the process ends
  return *host;
}

// The two exchanges of an iteration, each in a 24-byte frame: a 26-byte
// request answered with 4 bytes, and a 4-byte request answered with a
// 14-byte message; the plain echo sends each request-sized frame back.
const std::vector<size_t> kPutAndGetFrames = {ctl::kHeaderSize + 26, ctl::kHeaderSize + 14};

void BM_CapiPutAndGet(benchmark::State& state) {
  Host& host = TheHost();
  std::vector<uint8_t> put(4, 0);
  const std::vector<uint8_t> listen = ListenReq(host.applId);
  put.insert(put.end(), listen.begin(), listen.end());
  uint32_t info = 0;
  const uint32_t zero = 0;
  std::vector<uint8_t> message(256);
  bench::RunBesideEcho(state, kPutAndGetFrames, [&] {
    uint32_t got = 0;
    return host.handle->DeviceIoControl(IOCTL_CAPI_PUT_MESSAGE, put.data(), uint32_t(put.size()), &info, 4,
                                        &got) == STATUS_SUCCESS &&
           info == 0 &&
           host.handle->DeviceIoControl(IOCTL_CAPI_GET_MESSAGE, &zero, 4, message.data(), uint32_t(message.size()),
                                        &got) == STATUS_SUCCESS &&
           got >= 12;
  });
}
BENCHMARK(BM_CapiPutAndGet)->UseRealTime();

void BM_CapiWriteAndRead(benchmark::State& state) {
  Host& host = TheHost();
  const std::vector<uint8_t> listen = ListenReq(host.applId);
  std::vector<uint8_t> message(256);
  bench::RunBesideEcho(state, {ctl::kHeaderSize + 22, ctl::kHeaderSize + 14}, [&] {
    uint32_t got = 0;
    return host.handle->WriteFile(listen.data(), uint32_t(listen.size()), &got) == STATUS_SUCCESS &&
           host.handle->ReadFile(message.data(), uint32_t(message.size()), &got) == STATUS_SUCCESS && got >= 12;
  });
}
BENCHMARK(BM_CapiWriteAndRead)->UseRealTime();

// The same two exchanges per iteration (a 26-byte request answered with 4
// bytes, a 4-byte request answered with a 14-byte message, each in a
// 24-byte frame) over a plain socket pair with an echo thread: the floor two
// socket round trips between two threads cost.
void BM_PlainUnixSocketEcho(benchmark::State& state) {
  const std::vector<size_t>& frames = kPutAndGetFrames;
  bench::SocketEcho echo(frames);
  if (!echo.Ready()) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::vector<uint8_t> buffer(64, 0x42);
  for (auto _ : state) {
    if (!echo.RoundTrip(buffer.data(), buffer.data(), frames[0]) ||
        !echo.RoundTrip(buffer.data(), buffer.data(), frames[1])) {
      state.SkipWithError("the echo failed");
      break;
    }
  }
  bench::CountRoundTrips(state);
}
BENCHMARK(BM_PlainUnixSocketEcho)->UseRealTime();

}  // namespace
}  // namespace morvane
