// ctest-labels: sipparse voip
// sip_UriParse on arbitrary text and sip_UriFormat of what it decodes: the
// text written parses to a URI that writes the same text, and every output
// too short for it gives none without writing past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_uri.h"
#include "tests/support/inline_runtime.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::StartInlineRuntime({.debugPrint = false});
  Check(sip_LibraryStart());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<char> out(1 << 16);
  static std::vector<char> again(1 << 16);
  sip_Pool pool;
  sip_PoolInit(&pool);
  sip_Uri uri;
  sip_UriParse(&uri, &pool, reinterpret_cast<const char*>(data), size);
  char* end = sip_UriFormat(&uri, out.data(), out.data() + out.size());
  Check((end != nullptr) == (uri.scheme.length != 0));
  if (end) {
    const size_t length = size_t(end - out.data());
    sip_Uri second;
    sip_UriParse(&second, &pool, out.data(), length);
    char* end2 = sip_UriFormat(&second, again.data(), again.data() + again.size());
    Check(end2 && size_t(end2 - again.data()) == length && std::memcmp(out.data(), again.data(), length) == 0);
    Check(sip_UriUsableAsTarget(&second) == sip_UriUsableAsTarget(&uri));
    for (size_t room = length > 64 ? length - 64 : 0; room < length; ++room) {
      again[room] = '!';
      Check(sip_UriFormat(&uri, again.data(), again.data() + room) == nullptr);
      Check(again[room] == '!');
    }
  }
  sip_PoolFree(&pool);
  return 0;
}
