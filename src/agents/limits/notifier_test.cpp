/*
 * Runs a real notifier on a temporary folder: it writes, creates and renames entries and waits for
 * their paths to arrive. Heard gathers the paths from the notifier's tasks while the test thread
 * waits on it. The steps build on each other, so their order matters: the rename needs the first
 * file, and "later" must stay missing until Full has returned true.
 */
#include "agents/limits/notifier.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/base/wine.h"

namespace quillmere::agents::limits {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Paths are never removed, so one that arrived before Wait was called still counts.
class Heard {
 public:
  void Add(const std::string& p) {
    std::lock_guard lock(mu_);
    // Both sides are normalised alike, so spelling differences such as separators do not matter.
    paths_.insert(base::PathText(base::PathFromText(p).lexically_normal()));
    cv_.notify_all();
  }
  // Whether the path was heard of within the time.
  bool Wait(const fs::path& p, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return paths_.contains(base::PathText(p.lexically_normal())); });
  }
  bool Has(const fs::path& p) {
    std::lock_guard lock(mu_);
    return paths_.contains(base::PathText(p.lexically_normal()));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> paths_;
};

void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << text;
}

TEST(Notifier, DeliversWritesBelowARootAndFollowsMissingRootsOnceTheyExist) {
  const base::TempDir temp("qm-notify");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "root" / "sub");
  // Declared before the notifier and so destroyed after it: the callback uses it until the tasks
  // are joined.
  Heard heard;
  auto n = NewNotifier([&](const std::string& p) { heard.Add(p); });
  ASSERT_TRUE(n);
  n->Watch(base::PathText(dir / "root"));
  n->Watch(base::PathText(dir / "root"));
  n->Watch(base::PathText(dir / "later"));
  EXPECT_TRUE(n->Full());
  Write(dir / "root" / "a.jsonl", "x\n");
  // Only Wine may skip here; elsewhere a missing notice fails at the check below.
  if (!heard.Wait(dir / "root" / "a.jsonl") && base::UnderWine()) {
    n->Close();
    fs::remove_all(dir);
    GTEST_SKIP() << "wine gave no word of the change";
  }
  EXPECT_TRUE(heard.Has(dir / "root" / "a.jsonl"));
  Write(dir / "root" / "sub" / "b.jsonl", "x\n");
  const bool nested = heard.Wait(dir / "root" / "sub" / "b.jsonl");
  // Wine follows only the folders made after the watch began.
  if (!base::UnderWine()) {
    EXPECT_TRUE(nested);
  }
  // A folder made later is followed too.
  fs::create_directories(dir / "root" / "new");
  // On Linux the folder is reported after its watch is set, so the next file tests that watch and
  // not the listing.
  EXPECT_TRUE(heard.Wait(dir / "root" / "new"));
  Write(dir / "root" / "new" / "c.jsonl", "x\n");
  EXPECT_TRUE(heard.Wait(dir / "root" / "new" / "c.jsonl"));
  // A rename delivers the new name only.
  fs::rename(dir / "root" / "a.jsonl", dir / "root" / "renamed.jsonl");
  EXPECT_TRUE(heard.Wait(dir / "root" / "renamed.jsonl"));
  fs::create_directories(dir / "later");
  // Full is what starts following the folder, so the file is written after it.
  EXPECT_FALSE(n->Full());
  Write(dir / "later" / "d.jsonl", "x\n");
  EXPECT_TRUE(heard.Wait(dir / "later" / "d.jsonl"));
  n->Close();
  // A second Close must do nothing.
  n->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::agents::limits
