#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/home.h"

namespace quillmere::base {
namespace {

// HOME as it was, put back when the test ends.
class KeptHome {
 public:
  KeptHome() {
    if (const char* h = ::getenv("HOME")) was_ = h;
  }
  ~KeptHome() {
    if (was_) ::setenv("HOME", was_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> was_;
};

std::string PasswordHome() {
  const struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// `~` is the folder the agent's shell expands: HOME as it stands, bytes and all,
// and the password entry's only when HOME says nothing.
TEST(HomeFolder, IsHomeWhenSetAndThePasswordEntryOtherwise) {
  const KeptHome kept;
  struct Case {
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"/tmp/J\u00fcrgen \u5c71\u7530", "/tmp/J\u00fcrgen \u5c71\u7530"},
      {"/srv/not-utf8-\xff", "/srv/not-utf8-\xff"},
      {"relative", "relative"},
      {"", PasswordHome()},
      {std::nullopt, PasswordHome()},
  };
  for (const Case& c : cases) {
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(HomeFolder().native(), c.want) << (c.home ? *c.home : "(unset)");
  }
}

}  // namespace
}  // namespace quillmere::base
