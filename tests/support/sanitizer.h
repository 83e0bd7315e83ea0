// Whether the tests run under AddressSanitizer, which needs address space
// that a ulimit -v takes away and must come first among a program's
// libraries (so that stdbuf's preloaded one stops it): gcc says so with a
// macro, clang with a feature.
#ifndef QUORVEL_TESTS_SUPPORT_SANITIZER_H
#define QUORVEL_TESTS_SUPPORT_SANITIZER_H

namespace quorvel_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace quorvel_test

#endif
