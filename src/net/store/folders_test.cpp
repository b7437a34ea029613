/*
 * Checks where the data folders lie on each system. On Windows the real known folders are read, so
 * only the ends of the paths are compared; on Linux the environment is set for each case and the
 * whole path is compared.
 */
#include "core/base/path_text.h"
#include "net/store/folders.h"

#include <cstdlib>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace quillmere::store {
namespace {

#ifdef _WIN32
TEST(Folders, TheFoldersAreTheKnownFoldersOfTheUserAndTheSystem) {
  const std::string user = base::PathText(UserDir());
  const std::string service = base::PathText(ServiceDir());
  EXPECT_TRUE(user.ends_with("\\AppData\\Local\\Quillmere")) << user;
  EXPECT_TRUE(service.ends_with("\\Quillmere")) << service;
  EXPECT_NE(user, service);
}
#else
// The home is the one the agents and the guard know: $HOME, else the
// password entry's.
TEST(Folders, TheUsersFolderFollowsXdgDataHome) {
  // The last case has an empty HOME, so its expected path must come from the account that runs the
  // test.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string entry = std::string(pw->pw_dir) + "/.local/share/Quillmere";
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::string want;
  } cases[] = {
      {"/data/x", "/home/a", "/data/x/Quillmere"},
      {nullptr, "/home/a", "/home/a/.local/share/Quillmere"},
      {"", "/home/a", "/home/a/.local/share/Quillmere"},
      {"relative", "/home/a", "/home/a/.local/share/Quillmere"},
      {nullptr, "", entry},
  };
  for (const auto& c : cases) {
    // Unset and empty are separate cases, and setenv can't take a null value.
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(UserDir(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
  EXPECT_EQ(ServiceDir(), "");  // no service on Linux
}
#endif

}  // namespace
}  // namespace quillmere::store
