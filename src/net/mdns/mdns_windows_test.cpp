/*
 * Registers a real service through the system and closes it twice; it skips when the DNS-SD
 * functions are missing or registering fails under Wine, and fails on other errors.
 */
#include <gtest/gtest.h>

#include "core/base/wine.h"
#include "net/mdns/mdns.h"

namespace quillmere::mdns {
namespace {

TEST(MdnsWindows, RegistersOrSaysWhyNot) {
  auto svc = Register("Quillmere test", kServiceType, 52799, HostTxt("00", "Quillmere test", "windows"));
  if (!svc) {
    if (svc.error().message().rfind("this Windows can't announce services (it needs Windows 10 1809 or later): ", 0) ==
            0 ||
        base::UnderWine()) {
      GTEST_SKIP() << svc.error().message();
    }
    FAIL() << svc.error().message();
  }
  (*svc)->Close();
  (*svc)->Close();
}

}  // namespace
}  // namespace quillmere::mdns
