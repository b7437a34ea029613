#include "core/base/wine.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

TEST(UnderWine, OnlyAWindowsBuildCanBeUnderWine) {
#ifdef _WIN32
  // ctest runs the Windows tests through wine here; WINEPREFIX marks such a run.
  if (std::getenv("WINEPREFIX") != nullptr) {
    EXPECT_TRUE(UnderWine());
  }
#else
  EXPECT_FALSE(UnderWine());
#endif
}

}  // namespace
}  // namespace quillmere::base
