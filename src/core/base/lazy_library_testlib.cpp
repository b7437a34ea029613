// A library of calls whose arguments show whether the stubs pass them on whole:
// more integers than registers hold, every vector register, a variadic call
// and C++ objects.
#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" long qm_lazy_test_ints(long a, long b, long c, long d, long e, long f, long g, long h) {
  return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g + 10000000 * h;
}

extern "C" double qm_lazy_test_doubles(double a, double b, double c, double d, double e, double f, double g, double h,
                                       int scale) {
  return (a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h) * scale;
}

extern "C" int qm_lazy_test_format(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out, size, format, args);
  va_end(args);
  return n;
}

std::string qm_lazy_test_append(const std::string& a, const std::string& b) { return a + b; }
