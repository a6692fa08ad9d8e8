// ctest-labels: sipparse voip
// A SIP datagram of arbitrary bytes through sip_MessageParse; what parses
// must write (into the 1,800-byte send buffer or a large one) without
// passing the end, and what is written must parse again to the same
// decoded fields, after the changes writing makes on purpose: only the
// first Contact and Replaces are written, an empty reason phrase takes the
// table's (a loose route set travels whole). A strict-routed request only has to parse again. No message
// outlives its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_message.h"
#include "tests/sip/sip_message_view.h"
#include "tests/support/inline_runtime.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

void KeepFirstOnly(sip_Ring* ring) {
  while (!sip_RingIsEmpty(ring) && ring->next->next != ring) sip_RingRemove(ring->prev);
}

bool NeedsMoreNodes(const char* text, size_t length) {
  static std::vector<ParseNode> pool(1 << 16);
  AbnfMatcher matcher;
  Check(AbnfMatcherInit(&matcher, &SipGrammar, nullptr, kAbnfNodeCount));
  ParseNode* tree;
  AbnfParseLength(&matcher, text, length, kSipRuleMessage, &tree);
  const bool outOfNodes = matcher.outOfNodes;
  AbnfMatcherFree(&matcher);
  AbnfMatcher large;
  Check(AbnfMatcherInit(&large, &SipGrammar, pool.data(), pool.size()));
  const bool parses = AbnfParseLength(&large, text, length, kSipRuleMessage, &tree) >= 0 && !large.outOfNodes;
  return outOfNodes && parses;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::StartInlineRuntime({.debugPrint = false});
  Check(sip_LibraryStart());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<char> small(kSipSendBufferSize + 1);
  static std::vector<char> large(1 << 20);
  const size_t live = sip_MessageLiveCount();
  sip_Message* first = sip_MessageCreate(nullptr);
  Check(first != nullptr);
  sip_ObjectAddRef(&first->object);
  const int result = sip_MessageParse(first, reinterpret_cast<const char*>(data), size, true);
  Check(result == kSipParseOk || result == kSipParseShortDatagram || result == kSipParseRequestLineOnly ||
        result == kSipParseNotSip);
  if (result == kSipParseOk) {
    Check(first->body.length <= size);
    small[kSipSendBufferSize] = '!';
    char* end = sip_MessageBuild(first, small.data(), kSipSendBufferSize, false);
    Check(small[kSipSendBufferSize] == '!');
    Check(!end || (end < small.data() + kSipSendBufferSize && *end == 0));
    end = sip_MessageBuild(first, large.data(), large.size(), size % 2 == 1);
    if (end) {
      sip_Message* second = sip_MessageCreate(nullptr);
      Check(second != nullptr);
      sip_ObjectAddRef(&second->object);
      const size_t written = size_t(end - large.data());
      const int again = sip_MessageParse(second, large.data(), written, true);
      // Writing may take more tree nodes than reading did (an address
      // always gets its angle brackets): near the 256 nodes the text then
      // only parses with a larger pool, and nothing more is compared.
      if (again != kSipParseOk && !NeedsMoreNodes(large.data(), written)) {
        std::fprintf(stderr, "written, not parsed (%d):\n%s\n", again, large.data());
        std::abort();
      }
      const bool request = first->kind == kSipRequest;
      const bool routed = request && !sip_RingIsEmpty(&first->route);
      const bool strict = routed && !reinterpret_cast<const sip_Route*>(first->route.next)->address.lr;
      if (!strict && again == kSipParseOk) {
        KeepFirstOnly(&first->contact);
        KeepFirstOnly(&first->replaces);
        if (!request && !first->start.reason.length) {
          const char* reason = sip_StatusReason(first->start.statusCode);
          first->start.reason = sip_test::S(reason);
        }
        const std::string read = sip_test::Decoded(first), reread = sip_test::Decoded(second);
        if (read != reread) std::fprintf(stderr, "read:\n%s\nread again:\n%s\n", read.c_str(), reread.c_str());
        Check(read == reread);
      }
      sip_ObjectRelease(&second->object);
    }
  }
  sip_ObjectRelease(&first->object);
  Check(sip_MessageLiveCount() == live);
  return 0;
}
