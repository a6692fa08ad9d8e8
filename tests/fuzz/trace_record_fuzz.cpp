// ctest-labels: runtime
// Two harnesses chosen by the first byte:
//  even: the bytes are a trace dump for the record reader and the pcapng
//        conversion (never crash; whole records only; output only on success);
//  odd:  the bytes are a script of ring operations (write, read, add and drop
//        chunks); the stream read back must be whole records holding our
//        accepted records in order, and the ring must refuse a record exactly
//        when it would reach the reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

namespace {

using namespace morvane;

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) std::abort(); \
  } while (0)

void CheckDump(const uint8_t* data, size_t size) {
  TraceRecordReader reader(data, size);
  TraceRecordView view;
  size_t records = 0;
  while (reader.Next(&view)) {
    FUZZ_CHECK(view.offset + kTraceHeaderSize + view.header.length <= size);
    ++records;
  }
  FUZZ_CHECK(reader.Consumed() + reader.Remaining() == size);
  FUZZ_CHECK(reader.Remaining() < kTraceHeaderSize + 0x10000u);

  for (LapdRole role : {LapdRole::kUser, LapdRole::kNetwork}) {
    std::vector<uint8_t> out;
    const PcapngConversion result = ConvertTraceToPcapng(data, size, role, &out);
    FUZZ_CHECK(result.ok == !out.empty());
    FUZZ_CHECK(result.ok ? result.records == records && reader.Remaining() == 0 : !result.error.empty());
    FUZZ_CHECK(out.size() % 4 == 0);
  }
  // The B-channel frames, of the first channel and of one named.
  for (uint32_t channel : {0u, size >= 4 ? uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24) : 1u}) {
    std::vector<uint8_t> out;
    const PcapngConversion result = ConvertBChannelTraceToPcapng(data, size, channel, &out);
    FUZZ_CHECK(result.ok == !out.empty());
    FUZZ_CHECK(result.ok ? result.records == records && reader.Remaining() == 0 : !result.error.empty());
    FUZZ_CHECK(out.size() % 4 == 0);
  }
}

uint16_t Word(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void CheckRing(const uint8_t* data, size_t size) {
  SetDebugPrint(false);
  SetTraceFlags(1);
  TraceRing::Free();
  TraceRing::Init();

  std::vector<uint32_t> accepted;  // sequence numbers in write order
  std::vector<uint8_t> stream;
  uint32_t sequence = 0;
  std::vector<uint8_t> block, payload;
  for (size_t at = 0; at + 3 <= size; at += 3) {
    const uint8_t op = data[at] % 4;
    const uint16_t value = Word(data + at + 1);
    const void* owner = reinterpret_cast<const void*>(uintptr_t(1 + data[at + 1] % 4));
    if (op == 0) {
      const uint32_t length = 4 + value % 40000;
      const uint32_t n = length + uint32_t(kTraceHeaderSize);
      const TraceRingStats before = TraceRing::Stats();
      const uint64_t ringCapacity = before.capacity;  // ring and spare chunks
      const bool ok = TraceRing::BeginRecord(TRACE_D_TX, uint16_t(length));
      if (ok) {
        FUZZ_CHECK(n <= kTraceMaxRecordSize && n < ringCapacity - before.unread);
        if (payload.size() < length) payload.resize(length);
        std::memset(payload.data(), uint8_t(sequence), length);
        std::memcpy(payload.data(), &sequence, 4);
        TraceRing::AppendBytes(payload.data(), length);
        accepted.push_back(sequence);
      } else if (before.spareChunks == 0) {
        FUZZ_CHECK(n > kTraceMaxRecordSize || n >= ringCapacity - before.unread);
      }
      ++sequence;
    } else if (op == 1) {
      block.resize(value);
      const size_t got = TraceRing::Read(block.data(), block.size());
      FUZZ_CHECK(got <= block.size());
      stream.insert(stream.end(), block.begin(), block.begin() + got);
    } else if (op == 2) {
      TraceRing::AddChunk(25 + (uint32_t(value) * 8) % 70000, owner);
    } else {
      TraceRing::DropOwner(owner);
    }
  }
  block.resize(4096);
  while (size_t got = TraceRing::Read(block.data(), block.size())) stream.insert(stream.end(), block.begin(), block.begin() + got);
  FUZZ_CHECK(TraceRing::Stats().unread == 0);
  TraceRing::Free();

  TraceRecordReader reader(stream.data(), stream.size());
  TraceRecordView view;
  size_t next = 0;
  std::vector<uint8_t> pattern;
  while (reader.Next(&view)) {
    if (view.header.type == TRACE_TEXT) continue;  // "appending ..." of AddChunk
    FUZZ_CHECK(view.header.type == TRACE_D_TX && view.header.length >= 4);
    uint32_t seq;
    std::memcpy(&seq, view.payload, 4);
    FUZZ_CHECK(next < accepted.size() && accepted[next] == seq);
    const size_t body = view.header.length - 4u;
    if (body) {
      if (pattern.size() < body) pattern.resize(body);
      std::memset(pattern.data(), uint8_t(seq), body);
      FUZZ_CHECK(std::memcmp(view.payload + 4, pattern.data(), body) == 0);
    }
    ++next;
  }
  FUZZ_CHECK(reader.Remaining() == 0);
  FUZZ_CHECK(next == accepted.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    CheckRing(data + 1, size - 1);
  } else {
    CheckDump(data + 1, size - 1);
  }
  return 0;
}
