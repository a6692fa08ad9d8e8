// RTP channels per core for each codec. One iteration is one channel's
// 20 ms (30 ms for G.723.1): a frame of samples encoded and sent as RTP over
// a loopback socket, the packet received into the other session's jitter
// buffer, and a frame played out and decoded there. "channels" is how many
// such channels one core keeps in real time (iterations per second times
// the frame's duration).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_rtp.h"
#include "morvane/sip/sip_ua.h"
#include "morvane/sip/tdi_socket.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void EnsureStack() {
  static bool started = [] {
    testing_support::StartInlineRuntime({.testClock = false, .debugPrint = false, .heapChunk = 8u << 20});
    return sip_LibraryStart() && TdiStartup();
  }();
  MORVANE_CHECK(started);
}

sip_Address Loopback(uint16_t port) {
  sip_Address a{};
  a.port = port;
  a.length = 4;
  a.address[0] = 127;
  a.address[3] = 1;
  return a;
}

void Channels(benchmark::State& state) {
  EnsureStack();
  uint32_t payloadType = uint32_t(state.range(0));
  sip_UserAgent ua{};
  sip_LockCreate(&ua.lock);
  ua.localAddress = Loopback(0);
  ua.rtpPortLow = ua.rtpPortNext = 42000;
  ua.rtpPortHigh = 44000;
  rtp_Session a;
  rtp_Session b;
  rtp_SessionInit(&a);
  rtp_SessionInit(&b);
  MORVANE_CHECK(rtp_Open(&a, &ua) && rtp_Open(&b, &ua));
  for (auto [s, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    s->remoteRtp = peer->local;
    s->remoteRtcp = peer->local;
    ++s->remoteRtcp.port;
    s->voiceRow = CodecFind(payloadType);
    s->remoteVoicePayloadType = int16_t(payloadType);
    rtp_SetupCodec(s, &ua);
  }
  size_t frame = a.encoder.samplesPerFrame;
  std::vector<int16_t> tone(frame);
  for (size_t i = 0; i < frame; ++i) tone[i] = int16_t(7000 * std::sin(2 * 3.14159265 * 1000.0 * double(i) / 8000.0));
  std::vector<int16_t> out(frame);
  for (auto _ : state) {
    uint32_t sent = a.packetCount;
    rtp_SendAudio(&a, tone.data(), frame);
    // The socket layer's thread queues the receive callback as a task.
    for (int spin = 0; spin < 1000000 && b.received + b.drops.sequence + b.drops.foreign + b.drops.invalid < sent + 1;
         ++spin)
      testing_support::RunTasksUntilIdle();
    rtp_ReceiveAudio(&b, out.data(), frame);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["channels"] =
      benchmark::Counter(double(frame) / 8000.0, benchmark::Counter::kIsIterationInvariantRate);
  rtp_Close(&a);
  rtp_Close(&b);
  sip_LockDestroy(&ua.lock);
}

BENCHMARK(Channels)->ArgName("pt")->Arg(0)->Arg(8)->Arg(3)->Arg(4)->Arg(18)->Arg(98)->Arg(100)->Arg(102);

}  // namespace
}  // namespace morvane
