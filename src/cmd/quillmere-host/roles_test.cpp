#include "cmd/quillmere-host/roles.h"

#include <gtest/gtest.h>

namespace quillmere::cmd {
namespace {

// The first log line says what the process really runs: its row, less what it found it hasn't.
TEST(Roles, TheLineNamesWhatRuns) {
  const RoleSteps& plain = StepsOf(ProcessRole::Kind::kPlain);
  const RoleSteps& session = StepsOf(ProcessRole::Kind::kSessionHost);
  const struct {
    const RoleSteps& row;
    Found found;
    std::string line;
  } cases[] = {
      {plain, {.relay = true, .counts = true, .face = true, .tray = true},
       "host: runs as the plain host: relay, pairing code, counts, setup codes, first pairing, features, assistant tools, continues, "
       "link port, updates, tray, keep-awake"},
      // -no-window: the face runs without its tray.
      {plain, {.relay = true, .counts = true, .face = true, .tray = false},
       "host: runs as the plain host: relay, pairing code, counts, setup codes, first pairing, features, assistant tools, continues, "
       "link port, updates, keep-awake"},
      // Off the relay, counting nothing, where there is no face (Linux).
      {plain, {.relay = false, .counts = false, .face = false, .tray = true},
       "host: runs as the plain host: pairing code, setup codes, first pairing, features, assistant tools, continues, link port"},
      {session, {.relay = true, .counts = false, .face = true, .tray = true},
       "host: runs as the session host: relay, pairing code, link port, updates, keep-awake, worker keeper"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleLine(AsRun(c.row, c.found)), c.line);
}

}  // namespace
}  // namespace quillmere::cmd
