// ctest-labels: sipxfer sip voip
// The line's own registrar on parsed messages, without network, on the
// settable clock. The input is a series of records: an operation byte, and
// for a message two length bytes (big-endian) and that many bytes of text.
// Operations: 0 a REGISTER as it came; 1 the same with credentials that
// answer the last challenge rightly (so the binding itself is reached);
// 2 the clock moves on by the next byte's seconds; 3 the target look-up of
// a URI text. Whatever comes, nothing crashes, every answer is one of the
// registrar's statuses, no user has more contacts than the bound and the
// line no more users, and every target found is a usable address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/sip/sip_digest.h"
#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_registrar.h"
#include "morvane/sip/sip_ua.h"
#include "platform/clock.h"

namespace {

using namespace morvane;

constexpr char kDomain[] = "pbx.test";
constexpr char kPassword[] = "pw";

void Check(bool ok) {
  if (!ok) std::abort();
}

bool KnownStatus(int32_t status) {
  for (int32_t s : {200, 400, 401, 403, 500, 503})
    if (status == s) return true;
  return false;
}

// The registrar's invariants over its whole table.
void CheckBounds(sip_UserAgent* ua) {
  Check(ua->registrar.users <= kSipRegistrarMaxUsers);
  uint32_t users = 0;
  std::vector<sip_HashNode*> pending;
  if (sip_HashNode* root = sip_HashRoot(&ua->registrar.bindings)) pending.push_back(root);
  while (!pending.empty()) {
    sip_HashNode* node = pending.back();
    pending.pop_back();
    ++users;
    const auto* b = reinterpret_cast<const sip_Binding*>(reinterpret_cast<const char*>(node) - offsetof(sip_Binding, node));
    Check(b->count <= kSipRegistrarMaxContacts);
    if (node->left != &sip_HashNil) pending.push_back(node->left);
    if (node->right != &sip_HashNil) pending.push_back(node->right);
  }
  Check(users == ua->registrar.users);
}

// The Request-URI text of a request line, as the registrar reads it.
std::string RequestUri(const std::string& text) {
  const std::string line = text.substr(0, text.find_first_of("\r\n"));
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string::npos || last <= first) return "";
  return line.substr(first + 1, last - first - 1);
}

// The text with a right answer to the newest challenge after its first
// line.
std::string WithCredentials(sip_UserAgent* ua, const std::string& text, uint32_t count) {
  const sip_Registrar& r = ua->registrar;
  const sip_RegistrarNonce& nonce = r.nonces[(r.nextNonce + kSipRegistrarNonces - 1) % kSipRegistrarNonces];
  const std::string uri = RequestUri(text);
  sip_DigestInput in{};
  in.user = sip_StringSet("line", 4);
  in.realm = sip_StringSet(kDomain, sizeof kDomain - 1);
  in.password = sip_StringSet(kPassword, sizeof kPassword - 1);
  in.method = sip_StringSet("REGISTER", 8);
  in.uri = sip_StringSet(uri.data(), uri.size());
  in.nonce = sip_StringSet(nonce.text, kSipRegistrarNonceLength);
  in.qop = sip_StringSet("auth", 4);
  in.cnonce = sip_StringSet("c", 1);
  in.nonceCount = count;
  char response[33];
  sip_DigestResponse(&in, response);
  char nc[9];
  sip_DigestNonceCount(count, nc);
  const std::string line = "Authorization: Digest username=\"line\", realm=\"pbx.test\", nonce=\"" +
                           std::string(nonce.text) + "\", uri=\"" + uri + "\", response=\"" + response +
                           "\", qop=auth, cnonce=\"c\", nc=" + nc + "\r\n";
  const size_t end = text.find("\r\n");
  if (end == std::string::npos) return text;
  return text.substr(0, end + 2) + line + text.substr(end + 2);
}

void Answer(sip_UserAgent* ua, const std::string& text) {
  sip_Message* m = sip_MessageCreate(ua);
  if (!m) return;
  sip_ObjectAddRef(&m->object);
  // An exact-size copy, so that a read beyond the text shows up under the
  // sanitizers.
  std::vector<char> copy(text.begin(), text.end());
  if (sip_MessageParse(m, copy.data(), copy.size(), true) == kSipParseOk && m->kind == kSipRequest &&
      m->start.method.index == kMethodRegister) {
    if (sip_Message* response = sip_RegistrarAnswer(ua, m)) {
      Check(KnownStatus(response->start.statusCode));
      char out[kSipSendBufferSize];
      sip_MessageBuild(response, out, sizeof out, false);
      sip_ObjectRelease(&response->object);
    }
  }
  sip_ObjectRelease(&m->object);
  CheckBounds(ua);
}

void LookUp(sip_UserAgent* ua, const std::string& text) {
  sip_Pool pool;
  sip_PoolInit(&pool);
  sip_Uri target;
  sip_UriClear(&target);
  const sip_String copy = sip_PoolStrdup(&pool, text.data(), text.size());
  sip_UriParse(&target, &pool, copy.data, copy.length);
  sip_Uri found;
  sip_UriClear(&found);
  if (sip_RegistrarLookup(ua, &target, &found, &pool) == kSipTargetFound) Check(sip_UriUsableAsTarget(&found));
  sip_PoolFree(&pool);
  CheckBounds(ua);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = sip_LibraryStart();
  Check(started);
  if (!platform::TestClock::Installed()) platform::TestClock::Install(0, 133000000000000000ull);
  sip_UserAgent ua;
  sip_UserAgentInit(&ua);
  ua.userName = sip_StringSet("line", 4);
  ua.password = sip_StringSet(kPassword, sizeof kPassword - 1);
  ua.localDomain = sip_StringSet(kDomain, sizeof kDomain - 1);
  sip_UserAgentSetOwnAddress(&ua, sip_StringSet("127.0.0.1", 9), 5060, sip_StringSet("UDP", 3));

  uint32_t count = 0;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++] & 3;
    if (op == 2) {
      const uint32_t seconds = at < size ? data[at++] : 0;
      platform::TestClock::AdvanceMs(uint64_t(seconds) * 1000);
      continue;
    }
    if (size - at < 2) break;
    size_t length = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const std::string text(reinterpret_cast<const char*>(data + at), length);
    at += length;
    if (op == 0) Answer(&ua, text);
    if (op == 1) Answer(&ua, WithCredentials(&ua, text, ++count));
    if (op == 3) LookUp(&ua, text);
  }
  sip_UserAgentDestroy(&ua);
  return 0;
}
