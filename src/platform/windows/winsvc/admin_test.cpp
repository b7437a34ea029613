#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::winsvc {
namespace {

TEST(AdminParametersTest, TheCommandGoesInOneQuotedLineOrNotAtAll) {
  const std::filesystem::path program = "C:\\Program Files\\Quillmere\\quillmere-host.exe";
  auto ok = AdminParameters(program, std::vector<std::string>{"-name", "Studio PC", "pair"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/k \"\"" + base::PathText(program) + "\" -name \"Studio PC\" pair\"");
  for (std::string bad : {"a&b", "a|b", "<in", "out>", "^", "100%", "say \"hi\"", "two\nlines", "tab\there", "del\x7f"}) {
    auto refused = AdminParameters(program, std::vector<std::string>{"-name", bad, "pair"});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "the command has characters a new window can't carry");
  }
}

}  // namespace
}  // namespace quillmere::winsvc
