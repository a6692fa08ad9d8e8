// What the programs that drive a started host as CAPI 2.0 applications
// share: the command words, reading and building message parameters, the
// host configuration of one loopback adapter (line 0 in the user role, line
// 1 in the network role) with its wait for the two controllers, and the
// reader of the driver's trace.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/orlune/tracerecord.h"
#include "platform/capi20app.h"
#include "tests/support/capi_bytes.h"

namespace morvane::capiclient {

using Bytes = std::vector<uint8_t>;
using morvane::testing_support::CapiMsg;
using morvane::testing_support::Put16;
using morvane::testing_support::Put32;

// CAPI 2.0 command words (subcommand in the high byte).
enum Command : uint16_t {
  kAlertReq = 0x8001,
  kAlertConf = 0x8101,
  kConnectReq = 0x8002,
  kConnectConf = 0x8102,
  kConnectInd = 0x8202,
  kConnectResp = 0x8302,
  kConnectActiveInd = 0x8203,
  kConnectActiveResp = 0x8303,
  kDisconnectReq = 0x8004,
  kDisconnectConf = 0x8104,
  kDisconnectInd = 0x8204,
  kDisconnectResp = 0x8304,
  kListenReq = 0x8005,
  kListenConf = 0x8105,
  kInfoInd = 0x8208,
  kInfoResp = 0x8308,
  kFacilityReq = 0x8080,
  kFacilityConf = 0x8180,
  kFacilityInd = 0x8280,
  kFacilityResp = 0x8380,
  kConnectB3Req = 0x8082,
  kConnectB3Conf = 0x8182,
  kConnectB3Ind = 0x8282,
  kConnectB3Resp = 0x8382,
  kConnectB3ActiveInd = 0x8283,
  kConnectB3ActiveResp = 0x8383,
  kDisconnectB3Req = 0x8084,
  kDisconnectB3Conf = 0x8184,
  kDisconnectB3Ind = 0x8284,
  kDisconnectB3Resp = 0x8384,
  kDataB3Req = 0x8086,
  kDataB3Conf = 0x8186,
  kDataB3Ind = 0x8286,
  kDataB3Resp = 0x8386,
};

// The word at `at`, or 0 past the end.
inline uint16_t U16(const Bytes& b, size_t at) {
  return at + 2 <= b.size() ? morvane::testing_support::U16(&b[at]) : 0;
}
inline uint32_t U32(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? morvane::testing_support::U32(&b[at]) : 0;
}
inline void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }
// A CAPI struct: the length octet, then the contents.
inline Bytes Struct(const Bytes& contents) {
  Bytes s{uint8_t(contents.size())};
  Append(&s, contents);
  return s;
}
inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline Bytes Address(uint32_t address) {
  Bytes b;
  Put32(&b, address);
  return b;
}
inline std::string Hex(uint32_t v, int digits = 4) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, unsigned(v));
  return text;
}

// DATA_B3_REQ's parameters: the data travel behind the message, so both
// data pointers stay 0.
inline Bytes DataB3ReqBody(uint32_t ncci, uint16_t length, uint16_t handle) {
  Bytes b = Address(ncci);
  Put32(&b, 0);
  Put16(&b, length);
  Put16(&b, handle);
  Put16(&b, 0);  // flags
  Put32(&b, 0);  // 64-bit data pointer
  Put32(&b, 0);
  return b;
}

// ---------------------------------------------------------------------------
// The host's configuration

// A configuration record: tag, length (with its own four octets), payload.
inline Bytes Record(uint16_t tag, const Bytes& payload) {
  Bytes r;
  Put16(&r, tag);
  Put16(&r, uint32_t(payload.size() + 4));
  Append(&r, payload);
  return r;
}
inline Bytes Dword(uint16_t key, uint32_t value) { return Record(key, Address(value)); }
// One line: its role, D-channel protocol (0 DSS1) and CAPI channels.
inline Bytes LineRecord(uint32_t ntMode, uint32_t dChanProt, uint32_t channels) {
  Bytes payload = Dword(morvane::cfgkey::NTMode, ntMode);
  if (dChanProt != 0) Append(&payload, Dword(morvane::cfgkey::DChanProt, dChanProt));
  Append(&payload, Record(morvane::CFG_CAPI_SERVICE, Dword(morvane::cfgkey::Channels, channels)));
  return Record(morvane::CFG_LINE, payload);
}
// The services every configuration here turns on, before its adapters.
inline Bytes ServiceRecords() {
  Bytes block = Dword(morvane::CFG_CAPI_SERVICE, 1);
  Append(&block, Dword(morvane::CFG_RAS_SERVICE, 1));
  return block;
}
// The whole block: the loopback adapter with both lines.
inline Bytes LoopbackConfiguration(uint32_t dChanProt = 0) {
  const morvane::ModelTableRow& row = morvane::ModelTable[morvane::kModelRowLoopbackBri];
  Bytes adapter;
  Put16(&adapter, row.modelCode);
  Put16(&adapter, 0);  // AdapterID
  Put32(&adapter, morvane::kNoLocation);
  Put32(&adapter, 0);
  Append(&adapter, LineRecord(0, dChanProt, row.channels));
  Append(&adapter, LineRecord(1, dChanProt, row.channels));
  Bytes block = ServiceRecords();
  Append(&block, Record(morvane::CFG_ADAPTER, adapter));
  return block;
}

// Opens the control device at `socket` (its own name when empty).
inline platform::NTSTATUS OpenControl(platform::Capi20App* app, const std::string& socket) {
  return socket.empty() ? app->Open() : app->OpenSocket(socket);
}

// Applies `block` and waits (within `bound`) until `lines` controllers are
// there: "" or what failed.
inline std::string ApplyConfiguration(const std::string& socket, const Bytes& block, size_t lines,
                                      std::chrono::milliseconds bound) {
  platform::Capi20App admin;
  const platform::NTSTATUS opened = OpenControl(&admin, socket);
  if (opened != platform::STATUS_SUCCESS) return "cannot open the control device: " + Hex(opened, 8);
  const platform::NTSTATUS set = admin.SetConfiguration(block);
  if (set != platform::STATUS_SUCCESS) return "SET_CONFIGURATION: " + Hex(set, 8);
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  Bytes controllers;
  for (;;) {
    if (admin.ListControllers(&controllers) != platform::STATUS_SUCCESS) return "LIST_CONTROLLERS failed";
    if (controllers.size() == 12 * lines) return "";
    if (std::chrono::steady_clock::now() > giveUp)
      return "the lines did not come up (" + std::to_string(controllers.size() / 12) + " controllers)";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---------------------------------------------------------------------------
// The trace: drained all the time by a thread of its own, since the B
// channels' records would otherwise fill the ring and crowd out the
// D-channel frames. Only the D-channel records are kept, unless the whole
// stream is asked for.

class TraceCollector {
 public:
  bool Start(const std::string& socket, bool keepAll) {
    keepAll_ = keepAll;
    if (OpenControl(&app_, socket) != platform::STATUS_SUCCESS) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Stops after one last read; the D-channel records seen.
  Bytes Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Drain();
    app_.Close();
    return frames_;
  }
  bool Failed() const { return failed_; }
  // Every record read, when asked for at the start.
  const Bytes& All() const { return all_; }

 private:
  void Run() {
    while (!stop_) {
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Drain() {
    for (;;) {
      Bytes block;
      if (app_.ReadTrace(&block) != platform::STATUS_SUCCESS) {
        failed_ = true;
        return;
      }
      if (block.empty()) return;
      pending_.insert(pending_.end(), block.begin(), block.end());
      morvane::TraceRecordReader reader(pending_.data(), pending_.size());
      morvane::TraceRecordView record;
      while (reader.Next(&record)) {
        const uint16_t type = record.header.type;
        if (type != morvane::TRACE_D_TX && type != morvane::TRACE_D_RX) continue;
        frames_.insert(frames_.end(), pending_.begin() + ptrdiff_t(record.offset),
                       pending_.begin() + ptrdiff_t(record.offset + morvane::kTraceHeaderSize + record.header.length));
      }
      if (keepAll_) all_.insert(all_.end(), pending_.begin(), pending_.begin() + ptrdiff_t(reader.Consumed()));
      pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(reader.Consumed()));
    }
  }

  platform::Capi20App app_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  Bytes pending_;
  Bytes frames_;
  bool keepAll_ = false;
  Bytes all_;
};

}  // namespace morvane::capiclient
