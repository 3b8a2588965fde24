/* File: platform/lazylib/testing/testlib.c
 * The functions of the library platform_lazylib's test binds lazily. */
#include "platform/lazylib/testing/testlib.h"

#include <stdarg.h>
#include <stdio.h>

/* Each argument has its own weight, so swapping two unequal ones changes the sum. 1 to 8 give 1 +
   4 + 9 + ... + 64 = 204. */
long lazylib_weighted(long a, long b, long c, long d, long e, long f, long g, long h) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

double lazylib_mix(int i, double x, long l, double y, float z) {
  return i + x * 10 + (double)l * 100 + y * 1000 + (double)z * 10000;
}

/* Returns vsnprintf's count, which excludes the terminating NUL. */
int lazylib_format(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(out, size, format, args);
  va_end(args);
  return n;
}
