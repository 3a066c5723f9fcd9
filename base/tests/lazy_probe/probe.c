/* A library for the tests of base/lazy_lib.h: functions whose arguments
   fill every register class and the stack, and a variadic one. */
#include <stdarg.h>

double rz_probe_mix(int a, double b, const char* c, long d, float e, int f, int g, double h,
                    double i, double j, double k, double l, double m, double n, double o,
                    long p) {
  return a + b + c[0] + d + e + f + g + h + i + j + k + l + m + n + o + p;
}

double rz_probe_sum(int count, ...) {
  va_list ap;
  va_start(ap, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(ap, double);
  va_end(ap);
  return sum;
}

int rz_probe_twice(int v) { return 2 * v; }
