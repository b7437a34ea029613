// The focus sources over a desktop's shell: which of the shell's readings
// each one gives, and what stands in for a shell that serves none.

#include "features/apps/focus.h"

#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "features/apps/fake_shell.h"

namespace quillmere::apps {
namespace {

// A shell that tells its focused window and its front app apart.
class FocusingShell : public FakeShell, public FocusShell {
 public:
  base::Result<apps::Focus> Focus() override { return In("focused"); }
  base::Queue<char>& FocusChanges() override { return focus_changes; }
  base::Result<apps::Focus> Front() override {
    if (front_failure) return base::Fail(*front_failure);
    return In("front");
  }
  base::Queue<char>& FrontChanges() override { return front_changes; }

  std::optional<std::string> front_failure;
  base::Queue<char> focus_changes{1}, front_changes{1};

 private:
  static apps::Focus In(const std::string& title) {
    apps::Focus f;
    f.window.emplace();
    f.window->title = title;
    return f;
  }
};

TEST(FocusOf, ReadsTheShellsFocusAndFrontOfFollowsItsFrontApp) {
  auto shell = std::make_shared<FocusingShell>();
  FocusingShell& raw = *shell;
  const auto focus = FocusOf(shell);
  const auto front = FrontOf(shell);
  shell.reset();  // the sources keep the shell

  auto f = focus->Now();
  ASSERT_TRUE(f && f->window);
  EXPECT_EQ(f->window->title, "focused");
  EXPECT_EQ(&focus->Changes(), &raw.focus_changes);
  f = front->Now();
  ASSERT_TRUE(f && f->window);
  EXPECT_EQ(f->window->title, "front");
  EXPECT_EQ(&front->Changes(), &raw.front_changes);

  raw.front_failure = "no reply";
  f = front->Now();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "no reply");
}

TEST(FocusOf, AShellWithoutAFocusGivesTheDesktopsOwn) {
  for (const std::shared_ptr<Shell>& shell : {std::shared_ptr<Shell>(std::make_shared<FakeShell>()),
                                              std::shared_ptr<Shell>()}) {
    for (const auto& source : {FocusOf(shell), FrontOf(shell)}) {
      ASSERT_NE(source, nullptr);
      const auto f = source->Now();
      ASSERT_TRUE(f);
      if (!base::kWindows) {
        EXPECT_FALSE(f->window);  // only the session's shell knows on Linux
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::apps
