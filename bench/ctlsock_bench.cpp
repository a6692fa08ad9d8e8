// Round trips through the control socket: a device-control request from the
// client library, through the host's I/O thread and the request road to an
// echo row (immediate, and queued on the request work item), and back. Each
// reports beside its own rate the plain Unix-socket echo of the same frames,
// run right after it in the same process, and the ratio of the two; the
// echo also runs alone.
#include <cstdlib>
#include <vector>

#include "bench/ctlsock_bench_env.h"
#include "morvane/system/ntdevice.h"
#include "platform/ctlclient.h"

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
    bench::StartDriverRuntime("/tmp/morvane-ctlsock-bench-XXXXXX", &driver);
    DEVICE_OBJECT* deviceObject = nullptr;
    IoCreateDevice(&driver, 0, "\\Device\\BenchEcho", FILE_DEVICE_UNKNOWN, 0, false, &deviceObject);
    device = new (MORVANE_HERE) EchoDevice(deviceObject);
    IoCreateSymbolicLink("\\DosDevices\\BenchEcho", "\\Device\\BenchEcho");
    bench::StartServer(&server);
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
  bench::RunBesideEcho(state, {ctl::kHeaderSize + size}, [&] {
    uint32_t n = 0;
    return host.handle->DeviceIoControl(code, in.data(), size, out.data(), size, &n) == STATUS_SUCCESS && n == size;
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void BM_ControlSocketImmediateRow(benchmark::State& state) { RoundTrips(state, kEcho); }
BENCHMARK(BM_ControlSocketImmediateRow)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

void BM_ControlSocketQueuedRow(benchmark::State& state) { RoundTrips(state, kQueuedEcho); }
BENCHMARK(BM_ControlSocketQueuedRow)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

// The same frames over a plain socket pair with an echo thread.
void BM_PlainUnixSocketEcho(benchmark::State& state) {
  const size_t frame = ctl::kHeaderSize + size_t(state.range(0));
  bench::SocketEcho echo({frame});
  if (!echo.Ready()) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::vector<uint8_t> request(frame, 0x42), reply(frame);
  for (auto _ : state) {
    if (!echo.RoundTrip(request.data(), reply.data(), frame)) {
      state.SkipWithError("the echo failed");
      break;
    }
  }
  bench::CountRoundTrips(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_PlainUnixSocketEcho)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace
}  // namespace morvane
