// Shared by the CAPI application-layer tests: CAPI messages written byte by
// byte from the message layout alone, a driver runtime with two test lines
// (line 1 is CAPI controller 1, line 2 has no CAPI service and is reached as
// 0x82 only), and registration, put and get helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/plci.h"
#include "morvane/core/context.h"
#include "morvane/orlune/trace.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/runtime_env.h"

namespace morvane::capitest {

using Bytes = std::vector<uint8_t>;

inline void Put8(Bytes* b, uint32_t v) { b->push_back(uint8_t(v)); }
using testing_support::Put16;
using testing_support::Put32;
// A short CAPI struct holding `contents`.
inline void PutStruct(Bytes* b, const Bytes& contents) {
  b->push_back(uint8_t(contents.size()));
  b->insert(b->end(), contents.begin(), contents.end());
}
inline Bytes Le16(uint32_t v) {
  Bytes b;
  Put16(&b, v);
  return b;
}
inline Bytes Le32(uint32_t v) {
  Bytes b;
  Put32(&b, v);
  return b;
}
inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes S(const Bytes& contents) {
  Bytes b;
  PutStruct(&b, contents);
  return b;
}

// A whole message: the header with the length of `params` + 8.
using testing_support::CapiMsg;

using testing_support::U16;
using testing_support::U32;

struct Fetched {
  Bytes bytes;  // the message, empty when an Info came instead
  uint16_t info = 0;

  Bytes Params() const { return Bytes(bytes.begin() + 8, bytes.end()); }
  uint16_t Command() const { return U16(bytes.data() + 4); }
  uint16_t Number() const { return U16(bytes.data() + 6); }
  uint32_t Address() const { return U32(bytes.data() + 8); }
  uint16_t Word(size_t offset) const { return U16(bytes.data() + offset); }
  uint32_t Dword(size_t offset) const { return U32(bytes.data() + offset); }
};

inline Fetched Fetch(Application* application) {
  Fetched fetched;
  const MessageOrInfo got = application->GetMessage();
  if (!got.message) {
    fetched.info = got.info;
    return fetched;
  }
  fetched.bytes.assign(got.message, got.message + U16(got.message));
  return fetched;
}

// Every message queued so far.
inline std::vector<Fetched> FetchAll(Application* application) {
  std::vector<Fetched> all;
  for (;;) {
    Fetched f = Fetch(application);
    if (f.bytes.empty()) return all;
    all.push_back(f);
  }
}

inline uint16_t Put(Application* application, const Bytes& message) { return application->PutMessage(message); }

// A test line's virtual adapter for ModelTable rows 25 (one line) and 26
// (two lines), with the line number and CAPI number the test expects.
class CapiRuntime : public ::testing::Test {
 protected:
  CapiRuntime() : runtime_(RuntimeOptions{1000, 3, false}) {
    factories_.Set({25, 26}, &morvane::testing::VirtualTestFactory);
    using namespace morvane::testing;
    const Bytes block = Join({AdapterRec(CodeOfRow(26), kNoLocation, 1, {CapiLine({Dword(cfgkey::AppendQSIGNames, 1)}, 2), PlainLine({})})});
    EXPECT_TRUE(ApplyConfiguration(block.data(), block.size()));
    line1 = FindLine(1);
    line2 = FindLine(2);
    EXPECT_NE(line1, nullptr);
    EXPECT_NE(line2, nullptr);
    if (line1) {
      EXPECT_EQ(line1->CapiNumber(), 1u);
    }
    if (line2) {
      EXPECT_EQ(line2->CapiNumber(), 0u);
    }
    SetTraceFlags(1);
  }

  ~CapiRuntime() override {
    for (Application* application : registered_) {
      application->CapiRelease();
      application->Release();
    }
    registered_.clear();
    RunWorkerUntilIdle();
    Capi20RequestHandlers() = Capi20Handlers();
    SignallingLinks() = CapiSignallingLinks();
    SetTraceFlags(0);
    ShutdownAllAdapters();
    RunWorkerUntilIdle();
    EXPECT_EQ(ApplicationMap.Count(), 0);
    morvane::testing::BuildLimits() = morvane::testing::TestBuildLimits{};
  }

  // Registers and keeps the application until the end of the test.
  Application20* Register(uint32_t connections = 2, uint32_t blocks = 7, uint32_t length = 2048,
                          uint32_t buffer = 1024) {
    const Register20Result r = Application20::Register20(nullptr, nullptr, buffer, connections, blocks, length);
    EXPECT_NE(r.application, nullptr) << "Info " << r.info;
    if (r.application) registered_.push_back(r.application);
    return r.application;
  }

  // Releases one application early (before the fixture would).
  void Unregister(Application20* application) {
    for (auto it = registered_.begin(); it != registered_.end(); ++it) {
      if (*it != application) continue;
      registered_.erase(it);
      application->CapiRelease();
      application->Release();
      return;
    }
  }

  ScopedDriverRuntime runtime_;
  morvane::testing::ScopedFactories factories_;
  Controller* line1 = nullptr;
  Controller* line2 = nullptr;
  std::vector<Application*> registered_;
};

// Numbers the AppReleased calls of the test connections in call order.
inline int& ReleaseSequence() {
  static int sequence = 0;
  return sequence;
}

// A PLCI of the base class with the reports it got, built inside a context
// frame of an application (the owner), as the versions are.
class TestPlci : public PLCI {
 public:
  TestPlci(Controller* controller, MsgTarget* call) : RefObject("TestPlci"), PLCI("TestPlci", controller, call) {}

  void AppReleased() override {
    ++appReleased;
    releasedAt = ++ReleaseSequence();
  }
  void OnNcciRemoved() override { ++nccisRemoved; }

  int appReleased = 0;
  int releasedAt = 0;
  int nccisRemoved = 0;
};

// An NCCI stand-in: a connection with an address above 0xFFFF.
class TestNcci : public ConnectionID, public ContextNcci {
 public:
  TestNcci(PLCI* plci, uint32_t address)
      : RefObject("TestNcci"), ConnectionID("TestNcci"), plci_(plci) {
    SetAddress(address);
  }
  ContextPlci* ContextPLCI() override { return plci_; }
  // Looked up, it becomes the current NCCI as an NCCI of a version does.
  ContextNcci* AsContextNcci() override { return this; }
  void AppReleased() override {
    ++appReleased;
    releasedAt = ++ReleaseSequence();
    if (GetApplication()) GetApplication()->RemoveNcci(this);
  }

  int appReleased = 0;
  int releasedAt = 0;

 private:
  PLCI* plci_;
};

// A runtime whose tests give an application a TestPlci and a TestNcci of
// its own; they leave every registered application at the end.
class OwnConnectionsTest : public CapiRuntime {
 protected:
  void AddConnectionsAt(Application* app, uint32_t plciAddress, uint32_t ncciAddress) {
    ContextFrame frame;
    PushContextApplication(&frame, app);
    plci_ = new (MORVANE_HERE) TestPlci(line1, nullptr);
    plci_->SetAddress(plciAddress);
    app->AddConnection(plci_.get());
    ncci_ = new (MORVANE_HERE) TestNcci(plci_.get(), ncciAddress);
    app->AddNcci(ncci_.get());
    PopContext(&frame);
  }
  void TearDown() override {
    for (Application* app : registered_) {
      if (ncci_) app->RemoveNcci(ncci_.get());
      if (plci_) app->RemoveConnection(plci_.get());
    }
    ncci_.Reset();
    plci_.Reset();
  }

  RefPtr<TestPlci> plci_;
  RefPtr<TestNcci> ncci_;
};

}  // namespace morvane::capitest
