/*
 * Checks the joining of maker and product and the choice of Windows version on fixed inputs,
 * without reading the machine's own tables.
 */
#include "host/machine.h"

#include <gtest/gtest.h>

namespace quillmere::host {
namespace {

// The rows cover a plain join, a maker the product already names, a filler maker, and a filler or
// blank product.
TEST(ModelName, JoinsMakerAndProduct) {
  struct Case {
    const char* maker;
    const char* product;
    const char* want;
  } cases[] = {
      {"LENOVO", "ThinkPad X1", "LENOVO ThinkPad X1"},
      {"HP", "HP EliteBook", "HP EliteBook"},
      {"Dell Inc.", "dell XPS 13", "dell XPS 13"},
      {"System manufacturer", "ROG Strix", "ROG Strix"},
      {"ASUS", "To Be Filled By O.E.M.", "Windows PC"},
      {"  ASUS ", "  ", "Windows PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelName(c.maker, c.product, "Windows PC"), c.want) << c.product;
}

TEST(WindowsVersion, ElevenFromBuild22000) {
  EXPECT_EQ(WindowsVersion(10, 22000), "11");
  EXPECT_EQ(WindowsVersion(10, 19045), "10");
  EXPECT_EQ(WindowsVersion(6, 9600), "6");
  EXPECT_EQ(WindowsVersion(0, 0), "");
}

}  // namespace
}  // namespace quillmere::host
