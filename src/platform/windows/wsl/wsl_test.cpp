#include "platform/windows/wsl/wsl.h"

#include <gtest/gtest.h>

namespace quillmere::wsl {
namespace {

TEST(Wsl, ListsInEitherEncodingHomesAndShares) {
  const std::string utf8 = "\xEF\xBB\xBFUbuntu\r\nDebian\n\n";
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("Ubuntu\r\nDebian\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  const std::vector<std::string> want{"Ubuntu", "Debian"};
  EXPECT_EQ(Listed(utf8), want);
  EXPECT_EQ(Listed(utf16), want);
  EXPECT_TRUE(Listed("").empty());

  const std::string passwd = "root:x:0:0:root:/root:/bin/bash\r\nme:x:1000:1000::/home/me:/bin/bash\nbad:x:1001:1::rel:/\n";
  EXPECT_EQ(PasswdHome(passwd, 1000), "/home/me");
  EXPECT_EQ(PasswdHome(passwd, 1001), "");
  EXPECT_EQ(PasswdHome(passwd, 7), "");

  EXPECT_EQ(DistroOf("\\\\WSL$\\Ubuntu-22.04\\home\\me"), "Ubuntu-22.04");
  EXPECT_EQ(DistroOf("\\\\wsl.localhost\\Debian"), "Debian");
  EXPECT_EQ(DistroOf("C:\\Users\\me"), "");
}

}  // namespace
}  // namespace quillmere::wsl
