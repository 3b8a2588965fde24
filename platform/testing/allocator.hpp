// File: platform/testing/allocator.hpp
// Tests of memory going back to the system hold for glibc's allocator; a sanitizer build replaces
// it with one that keeps its own ways of returning memory. TROV_SANITIZER_ALLOCATOR is defined in
// such a build.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TROV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TROV_SANITIZER_ALLOCATOR 1
#endif
#endif
