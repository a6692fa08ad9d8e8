// Round trips through the control socket: a device-control request from the
// client library, through the host's I/O thread and the request road to an
// echo row (immediate, and queued on the request work item), and back; beside
// it a plain Unix-socket echo of the same frames, so that the cost of the
// road shows as the ratio of the two rates in one run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/ntdevice.h"
#include "platform/ctlclient.h"
#include "platform/ctlsock.h"
#include "platform/paths.h"

namespace morvane {
namespace {

using namespace platform;

constexpr uint32_t kEcho = CTL_CODE(0x8001, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kQueuedEcho = CTL_CODE(0x8001, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

class EchoDevice : public DriverDevice, public HeapObject {
 public:
  explicit EchoDevice(DEVICE_OBJECT* deviceObject) : DriverDevice(deviceObject) {}
  const IrpDispatchTable* GetDispatchTable() const override { return &kTable; }
  static const IrpDispatchRow kRows[];
  static const IrpDispatchTable kTable;

 private:
  void OnEcho(IrpContext& context) {
    const uint32_t n = context.GetInputLength();
    // Buffered: input and output share the system buffer.
    if (context.GetOutputBuffer(n, STATUS_INSUFFICIENT_RESOURCES)) context.GetInputBuffer(n, 0);
  }
};
const IrpDispatchRow EchoDevice::kRows[] = {
    Row<&EchoDevice::OnEcho>(IRP_MJ_DEVICE_CONTROL, kEcho, kImmediate),
    Row<&EchoDevice::OnEcho>(IRP_MJ_DEVICE_CONTROL, kQueuedEcho, kQueued),
    EndOfTable(),
};
const IrpDispatchTable EchoDevice::kTable = {&DriverDevice::kDispatchTable, EchoDevice::kRows};

// The driver runtime, one echo device and the server, set up once and kept
// for the life of the process.
struct Host {
  Host() {
    char pattern[] = "/tmp/morvane-ctlsock-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) std::abort();
    SetStateDirectory(dir);
    EnsureDirectory(RunDirectory(), 0750);
    CreateLocalHeap(0);
    TraceRing::Init();
    StartWorker();
    InitDeferredFreeTask();
    InitDriverTask();
    InitEventQueue();
    InitEventCall();
    for (auto& dispatch : driver.MajorFunction) dispatch = DispatchIrp;
    DEVICE_OBJECT* deviceObject = nullptr;
    IoCreateDevice(&driver, 0, "\\Device\\BenchEcho", FILE_DEVICE_UNKNOWN, 0, false, &deviceObject);
    device = new (MORVANE_HERE) EchoDevice(deviceObject);
    IoCreateSymbolicLink("\\DosDevices\\BenchEcho", "\\Device\\BenchEcho");
    std::string error;
    if (!server.Start(RunDirectory(), &error)) std::abort();
    while (server.Served().empty()) std::this_thread::yield();
    if (ControlHandle::Open("\\\\.\\BenchEcho", &handle) != STATUS_SUCCESS) std::abort();
  }

  DRIVER_OBJECT driver;
  EchoDevice* device = nullptr;
  ControlSocketServer server;
  std::unique_ptr<ControlHandle> handle;
};

Host& TheHost() {
  static Host* host = new Host;  // lives until the process ends
  return *host;
}

void RoundTrips(benchmark::State& state, uint32_t code) {
  Host& host = TheHost();
  const uint32_t size = uint32_t(state.range(0));
  std::vector<uint8_t> in(size, 0x42), out(size);
  for (auto _ : state) {
    uint32_t n = 0;
    if (host.handle->DeviceIoControl(code, in.data(), size, out.data(), size, &n) != STATUS_SUCCESS || n != size) {
      state.SkipWithError("the echo failed");
      break;
    }
  }
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void BM_ControlSocketImmediateRow(benchmark::State& state) { RoundTrips(state, kEcho); }
BENCHMARK(BM_ControlSocketImmediateRow)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

void BM_ControlSocketQueuedRow(benchmark::State& state) { RoundTrips(state, kQueuedEcho); }
BENCHMARK(BM_ControlSocketQueuedRow)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

// The same frames over a plain socket pair with an echo thread: the floor a
// socket round trip between two threads costs.
bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size) {
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

void BM_PlainUnixSocketEcho(benchmark::State& state) {
  const size_t frame = ctl::kHeaderSize + size_t(state.range(0));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::thread echo([fd = fds[1], frame] {
    std::vector<uint8_t> buffer(frame);
    while (ReadAll(fd, buffer.data(), frame) && WriteAll(fd, buffer.data(), frame)) {
    }
  });
  std::vector<uint8_t> request(frame, 0x42), reply(frame);
  for (auto _ : state) {
    if (!WriteAll(fds[0], request.data(), frame) || !ReadAll(fds[0], reply.data(), frame)) {
      state.SkipWithError("the echo failed");
      break;
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_PlainUnixSocketEcho)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace
}  // namespace morvane
