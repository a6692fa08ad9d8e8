// The virtual COM ports through the driver host, as serial programs see
// them: the host started as its own process with a loopback adapter and
// the ports COM1 and COM2, COM1 calling COM2, the programs' ends the ptys'
// slaves.
//
// BM_ComPortBytes: bytes a second from COM1 to COM2 across the call, in
// transparent mode on X.75 (preset 0) and as asynchronous PPP frames on
// HDLC (preset 4, S15=1; the bytes counted are those of the frames as
// written, flags, escapes and FCS included). The loopback's B channel
// carries 8000 bytes a second, so the figure says how near the ports come
// to the line.
// BM_ComPortKeystrokeEcho: a keystroke in command mode until its echo is
// back through the pty, as p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/host_bench_env.h"
#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"
#include "tests/host/comport_terminal.h"

namespace morvane::comporthost {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) bench_host::Fail("comport_bench", what);
}

// The host with the two ports, stopped and its directory removed when the
// object goes.
class HostWithPorts {
 public:
  HostWithPorts() {
    std::unique_ptr<platform::ControlHandle> handle;
    Check(platform::ControlHandle::OpenSocket(host_.Socket(), &handle) == platform::STATUS_SUCCESS,
          "no control socket");
    const Bytes block = Configuration();
    uint32_t transferred = 0;
    Check(handle->DeviceIoControl(IOCTL_CAPI_SET_CONFIGURATION, block.data(), uint32_t(block.size()), nullptr, 0,
                                  &transferred) == platform::STATUS_SUCCESS,
          "configuration refused");
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(Port(1)) && std::filesystem::exists(Port(2)))) {
      Check(Clock::now() < giveUp, "no ports");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string Port(int n) const { return host_.Root() + "/run/COM" + std::to_string(n); }

 private:
  bench_host::ChildHost host_{"comport_bench"};
};

// COM1 calls COM2 with `settings` on both modems; false when the call
// does not come up.
bool Call(Terminal& caller, Terminal& callee, const std::string& settings) {
  callee.Type("AT" + settings + "E0S34=2S0=1\r");
  caller.Type("AT" + settings + "E0S34=1\r");
  if (!callee.Await("OK") || !caller.Await("OK")) return false;
  caller.Clear();
  callee.Clear();
  caller.Type("ATD1234\r");
  if (!callee.Await("CONNECT", 15) || !caller.Await("CONNECT", 5)) return false;
  callee.Quiet(600);
  caller.Clear();
  callee.Clear();
  return true;
}

// A stream of asynchronous PPP frames of 200 payload bytes each (RFC 1662
// framing with every control character escaped).
std::string PppFrames(size_t bytes) {
  std::string out;
  unsigned seed = 1;
  while (out.size() < bytes) {
    std::vector<uint8_t> frame = {0xFF, 0x03, 0x00, 0x21};
    for (int i = 0; i < 200; ++i) frame.push_back(uint8_t((seed = seed * 1103515245 + 12345) >> 16));
    uint16_t fcs = 0xFFFF;
    for (uint8_t byte : frame) {
      fcs ^= byte;
      for (int bit = 0; bit < 8; ++bit) fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
    }
    fcs = uint16_t(~fcs);
    frame.push_back(uint8_t(fcs));
    frame.push_back(uint8_t(fcs >> 8));
    out += char(0x7E);
    for (uint8_t byte : frame) {
      if (byte < 0x20 || byte == 0x7D || byte == 0x7E) {
        out += char(0x7D);
        byte ^= 0x20;
      }
      out += char(byte);
    }
    out += char(0x7E);
  }
  return out;
}

// range(0): 0 transparent, 1 PPP.
void BM_ComPortBytes(benchmark::State& state) {
  const bool ppp = state.range(0) == 1;
  HostWithPorts host;
  Terminal com1(host.Port(1));
  Terminal com2(host.Port(2));
  Check(com1.IsOpen() && com2.IsOpen(), "ports do not open");
  Check(Call(com1, com2, ppp ? "B4S15=1" : "B0"), "no call");
  const std::string data = ppp ? PppFrames(16 * 1024) : RandomBytes(16 * 1024, 3);
  // What COM2 must see before the round counts as through: the whole
  // transparent stream, or every frame's flags (two a frame both ways).
  const auto flags = [](const std::string& s) { return size_t(std::count(s.begin(), s.end(), char(0x7E))); };
  const size_t flagsSent = flags(data);
  const auto through = [&] { return ppp ? flags(com2.Seen()) >= flagsSent : com2.Seen().size() >= data.size(); };
  for (auto _ : state) {
    com2.Clear();
    std::thread writer([&] { com1.Type(data); });
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!through() && Clock::now() < giveUp) com2.ReadFor(5);
    writer.join();
    Check(through(), "the data did not come through");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ComPortBytes)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ComPortKeystrokeEcho(benchmark::State& state) {
  HostWithPorts host;
  Terminal com1(host.Port(1));
  Check(com1.IsOpen(), "port does not open");
  com1.Type("AT\r");
  Check(com1.Await("OK"), "no answer");
  std::vector<double> us;
  // Every round types the command line "AT\r" key by key and times the
  // echo of "A" and of "T"; the OK closes the round.
  const auto keystroke = [&](char key) {
    com1.Clear();
    const auto start = Clock::now();
    com1.Type(std::string(1, key));
    Check(com1.Await(std::string(1, key), 5), "no echo");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  for (auto _ : state) {
    keystroke('A');
    keystroke('T');
    com1.Type("\r");
    Check(com1.Await("OK", 5), "no OK");
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_ComPortKeystrokeEcho)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvane::comporthost
