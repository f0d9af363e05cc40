#pragma once

// Whether this build runs under AddressSanitizer: g++ defines
// __SANITIZE_ADDRESS__, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TAZU_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAZU_TEST_ASAN 1
#endif
#endif
#ifndef TAZU_TEST_ASAN
#define TAZU_TEST_ASAN 0
#endif

// Whether this build runs under ThreadSanitizer, whose shadow and
// synchronisation tables grow with the memory a loop touches.
#if defined(__SANITIZE_THREAD__)
#define TAZU_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAZU_TEST_TSAN 1
#endif
#endif
#ifndef TAZU_TEST_TSAN
#define TAZU_TEST_TSAN 0
#endif
