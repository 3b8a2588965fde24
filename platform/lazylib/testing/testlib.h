/* File: platform/lazylib/testing/testlib.h
 * A small shared library that platform_lazylib's test binds lazily: its functions take integer,
 * floating-point, stack and variadic arguments, so that the stubs must pass each kind on. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** a + 2b + 3c + ... + 8h: the last two arrive on the stack. */
long lazylib_weighted(long a, long b, long c, long d, long e, long f, long g, long h);
/** i + x * 10 + l * 100 + y * 1000 + z * 10000, mixing integer and vector registers. */
double lazylib_mix(int i, double x, long l, double y, float z);
/** vsnprintf into `out`: variadic, with doubles among the arguments. */
int lazylib_format(char* out, size_t size, const char* format, ...);

#ifdef __cplusplus
}
#endif
