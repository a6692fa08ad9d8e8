// Two modems in a call on the two lines of a loopback adapter, each behind
// a port stand-in that writes real port blocks (and counts them back), so
// the data paths run as a COM port drives them: the caller on the user
// line, the callee on the network line.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/signalling/loopback_call_env.h"
#include "tests/system/atcmd_env.h"

namespace morvane::testing {

class DataPortStandIn : public PortStandIn {
 public:
  using PortStandIn::PortStandIn;
  ~DataPortStandIn() override { FlushTransmit(); }

  // Bytes the program writes, handed over as port blocks of at most
  // `piece` bytes, as the port cuts its writes.
  void Write(const std::string& bytes, size_t piece = 128) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      auto storage = std::make_unique<std::vector<uint8_t>>(bytes.begin() + at,
                                                            bytes.begin() + std::min(bytes.size(), at + piece));
      auto block = std::make_unique<PortBlock>();
      block->data = storage->data();
      block->length = static_cast<uint16_t>(storage->size());
      block->reserved = 0;
      PortBlock* raw = block.get();
      held_[raw] = Held{std::move(block), std::move(storage)};
      ++handedOver;
      OnPortData(raw);
    }
  }
  void ReleasePortBlock(PortBlock* block) override {
    ASSERT_EQ(held_.count(block), 1u) << "a block the port never handed over, or given back twice";
    held_.erase(block);
    ++givenBack;
  }
  size_t BlocksWithModem() const { return held_.size(); }

  // The data of every DATA_B3_REQ, read while its buffer is still the
  // modem's.
  std::vector<std::string> frames;
  size_t handedOver = 0;
  size_t givenBack = 0;
  // The largest block the modem handed to the port.
  size_t largestDelivered = 0;

 protected:
  void OnCapiSent(const uint8_t* message, size_t length) override {
    PortStandIn::OnCapiSent(message, length);
    if (length < 30 || (message[4] | message[5] << 8) != 0x8086) return;
    const size_t n = message[16] | message[17] << 8;
    uint64_t pointer = 0;
    for (int i = 7; i >= 0; --i) pointer = pointer << 8 | message[22 + i];
    frames.emplace_back(reinterpret_cast<const char*>(static_cast<uintptr_t>(pointer)), n);
  }
  void DeliverToPort(PortBlock* block) override {
    largestDelivered = std::max<size_t>(largestDelivered, block->length);
    PortStandIn::DeliverToPort(block);
  }

 private:
  struct Held {
    std::unique_ptr<PortBlock> block;
    std::unique_ptr<std::vector<uint8_t>> storage;
  };
  std::map<PortBlock*, Held> held_;
};

class ModemDataTest : public capitest::LoopbackCallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Build());
    caller_.emplace("Modem1");
    callee_.emplace("Modem2");
    for (DataPortStandIn* m : {&*caller_, &*callee_}) m->Open();
    RunWorkerUntilIdle();
    caller_->Type("ATE0S34=" + std::to_string(user_->CapiNumber()) + "\r");
    callee_->Type("ATE0S34=" + std::to_string(network_->CapiNumber()) + "\r");
    RunWorkerUntilIdle();
    Collect();
    callerSaw_.clear();
    calleeSaw_.clear();
  }
  void TearDown() override {
    for (DataPortStandIn* m : {&*caller_, &*callee_})
      if (m->CallState() != ModemCallState::kIdle) m->DropDTR();
    RunUntil([&] {
      return caller_->CallState() == ModemCallState::kIdle && callee_->CallState() == ModemCallState::kIdle;
    });
    AdvanceClockAndRun(1000);
    EXPECT_EQ(caller_->BlocksWithModem(), 0u) << "every port block came back";
    EXPECT_EQ(callee_->BlocksWithModem(), 0u) << "every port block came back";
    callee_.reset();
    caller_.reset();
    RunWorkerUntilIdle();
  }

  // Both modems run `setup` (an AT line without its CR), the caller dials,
  // the callee answers at the first RING; then the 500 ms after CONNECT
  // pass, so data flow at once.
  void Connect(const std::string& setup = "AT") {
    caller_->Type(setup + "\r");
    callee_->Type(setup + "S0=1\r");
    RunWorkerUntilIdle();
    Collect();
    callerSaw_.clear();
    calleeSaw_.clear();
    caller_->Type("ATD1234\r");
    RunUntil([&] { return Has(callerSaw_, "CONNECT") && Has(calleeSaw_, "CONNECT"); });
    ASSERT_EQ(caller_->CallState(), ModemCallState::kOnline) << callerSaw_;
    ASSERT_EQ(callee_->CallState(), ModemCallState::kOnline) << calleeSaw_;
    AdvanceClockAndRun(500);
    Collect();
    callerSaw_.clear();
    calleeSaw_.clear();
    caller_->frames.clear();
    callee_->frames.clear();
  }

  // An AT line in online command mode, then back online (ATO and its
  // 500 ms), as a program changes a register during a call.
  void Command(DataPortStandIn& m, const std::string& line) {
    m.Escape();
    ASSERT_EQ(m.Take(), "\r\nOK\r\n");
    ASSERT_EQ(m.Type(line + "\r"), "\r\nOK\r\n");
    ASSERT_EQ(m.Type("ATO\r"), "\r\nCONNECT 9600\r\n");
    ASSERT_EQ(m.CallState(), ModemCallState::kOnline);
    AdvanceClockAndRun(500);
    Collect();
    callerSaw_.clear();
    calleeSaw_.clear();
  }

  template <typename Done>
  uint32_t RunUntil(Done done, uint32_t ms = 20000) {
    uint32_t t = 0;
    for (; t < ms && !done(); t += 10) {
      AdvanceClockAndRun(10);
      Collect();
    }
    Collect();
    return t;
  }
  void Run(uint32_t ms) {
    RunUntil([] { return false; }, ms);
  }
  void Collect() {
    callerSaw_ += caller_->Take();
    calleeSaw_ += callee_->Take();
  }
  static bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

  std::optional<DataPortStandIn> caller_;
  std::optional<DataPortStandIn> callee_;
  std::string callerSaw_, calleeSaw_;
};

}  // namespace morvane::testing
