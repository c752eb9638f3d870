// Whether this test binary was built with AddressSanitizer: its shadow
// memory and allocator stand between a test and the limits it sets.
#pragma once

namespace zymbo_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace zymbo_test
