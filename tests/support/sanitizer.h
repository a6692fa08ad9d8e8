// Whether this test program runs under the address sanitizer: the tests that
// carry real-time data or run thousands of calls do less there, since the
// sanitizer tree runs every test a second time.
#pragma once

namespace morvane::testing_support {

// gcc says so with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace morvane::testing_support
