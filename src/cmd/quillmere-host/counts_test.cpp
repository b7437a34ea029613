/*
 * Walks a table of environment settings and the no-counts flag, opens the counts in a temporary
 * folder for each row and checks whether any come back. The rows share one folder and the
 * process's environment, so each sets or clears both variables first.
 */
#include "cmd/quillmere-host/counts.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"
#include "host/setuphost/handoff.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

TEST(CountsStart, WhoCounts) {
  const base::TempDir temp("qm-counts-start");
  const fs::path dir = temp.path();
  fs::create_directories(dir);
  struct Case {
    const char* no_counts;  // QUILLMERE_NO_COUNTS, nullptr: unset
    const char* analytics;  // QM_ANALYTICS
    bool review;            // the no-counts flag of a review code or the worker
    bool counts;
  };
  // Read a row as switch, request, flag, result: "0" leaves the request standing, while "1" and
  // "yes" turn the counts off, as the flag does alone.
  const Case cases[] = {
      {nullptr, nullptr, false, false},  // a test's folder counts only when asked
      {nullptr, "1", false, true},
      {"0", "1", false, true},
      {"1", "1", false, false},
      {"yes", "1", false, false},
      {nullptr, "1", true, false},
  };
  for (const Case& c : cases) {
    c.no_counts ? ::setenv("QUILLMERE_NO_COUNTS", c.no_counts, 1) : ::unsetenv("QUILLMERE_NO_COUNTS");
    c.analytics ? ::setenv("QM_ANALYTICS", c.analytics, 1) : ::unsetenv("QM_ANALYTICS");
    EXPECT_TRUE(TestCopy(false, dir));  // under the temporary folder
    auto counts = OpenCounts(dir, nullptr, c.review, TestCopy(true, dir));
    EXPECT_EQ(counts != nullptr, c.counts) << (c.no_counts ? c.no_counts : "-") << " " << c.review;
    if (counts) {
      EXPECT_EQ(CountsEdition(true), "test");
      // Closed before the next row opens the same folder.
      counts->Close();
    }
  }
  ::unsetenv("QUILLMERE_NO_COUNTS");
  ::unsetenv("QM_ANALYTICS");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::cmd
