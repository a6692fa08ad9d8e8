// A test base that parses texts into messages and writes them back, with
// the library started and every message released at the end.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/sip/sip_message.h"
#include "tests/sip/sip_env.h"
#include "tests/sip/sip_message_view.h"

namespace morvane::sip_test {

class MessageTest : public SipTest {
 protected:
  void TearDown() override {
    for (sip_Message* m : held_) sip_ObjectRelease(&m->object);
    held_.clear();
  }
  sip_Message* Create() {
    sip_Message* m = sip_MessageCreate(nullptr);
    if (m) Hold(m);
    return m;
  }
  void Hold(sip_Message* m) {
    sip_ObjectAddRef(&m->object);
    held_.push_back(m);
  }
  // The result of sip_MessageParse; the message in `*out`.
  int Parse(const std::string& text, sip_Message** out = nullptr, bool datagram = true) {
    sip_Message* m = Create();
    EXPECT_NE(m, nullptr);
    if (!m) return -1;
    if (out) *out = m;
    return sip_MessageParse(m, text.data(), text.size(), datagram);
  }
  sip_Message* Parsed(const std::string& text) {
    sip_Message* m = nullptr;
    const int result = Parse(text, &m);
    EXPECT_EQ(result, kSipParseOk) << text;
    return result == kSipParseOk ? m : nullptr;
  }
  // The text the message writes into `size` bytes, or "<none>".
  static std::string Build(const sip_Message* m, size_t size = kSipSendBufferSize, bool compact = false) {
    std::vector<char> out(size + 1, '!');
    char* end = sip_MessageBuild(m, out.data(), size, compact);
    if (out[size] != '!') ADD_FAILURE() << "wrote past the output";
    if (!end) return "<none>";
    EXPECT_EQ(*end, '\0');
    return std::string(out.data(), size_t(end - out.data()));
  }
  std::vector<sip_Message*> held_;
};

}  // namespace morvane::sip_test
