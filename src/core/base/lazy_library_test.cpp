/*
 * Calls into a library through stubs and checks that it is opened only when the first call needs
 * it. The first test compares the loaded state before and after two rounds of calls whose results
 * depend on their arguments. The second calls into a library that cannot be opened.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

extern "C" long qm_lazy_test_ints(long a, long b, long c, long d, long e, long f, long g, long h);
extern "C" double qm_lazy_test_doubles(double a, double b, double c, double d, double e, double f, double g, double h,
                                       int scale);
extern "C" int qm_lazy_test_format(char* out, size_t size, const char* format, ...);
extern "C" void qm_lazy_test_absent();
std::string qm_lazy_test_append(const std::string& a, const std::string& b);

namespace {

bool Loaded() {
  // RTLD_NOLOAD gives a handle only if the library is already loaded, and that handle adds a
  // reference, which dlclose gives back.
  void* lib = dlopen(QM_LAZY_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (lib != nullptr) dlclose(lib);
  return lib != nullptr;
}

TEST(LazyLibrary, OpenedAtTheFirstCallWithEveryArgumentPassedOn) {
  EXPECT_FALSE(Loaded()) << "the library was loaded before any of its calls";
  // The first call goes through the resolver, the others straight to the library: each kind of call both ways.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each argument owns one decimal digit, so a lost or swapped one shows: h = 8 gives the
    // leading 8.
    EXPECT_EQ(qm_lazy_test_ints(1, 2, 3, 4, 5, 6, 7, 8), 87654321);
    EXPECT_DOUBLE_EQ(qm_lazy_test_doubles(1.5, 2, 3, 4, 5, 6, 7, 8.25, 2), 2 * (1.5 + 4 + 9 + 16 + 25 + 36 + 49 + 66));
    char out[64];
    EXPECT_EQ(qm_lazy_test_format(out, sizeof out, "%d %.2f %s %ld", 7, 2.5, "x", 9L), 10);
    EXPECT_STREQ(out, "7 2.50 x 9");
    EXPECT_EQ(qm_lazy_test_append(std::string(40, 'a'), "b"), std::string(40, 'a') + "b");
  }
  EXPECT_TRUE(Loaded());
}

TEST(LazyLibraryDeathTest, AMissingLibraryIsNamedAtItsFirstCall) {
  EXPECT_EXIT(qm_lazy_test_absent(), testing::ExitedWithCode(127),
              "error while loading shared libraries: libqm-absent-test.so.0: ");
}

}  // namespace
