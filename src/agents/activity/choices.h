#pragma once
// Reads the numbered choice menu an agent draws in its terminal while it waits
// for a permission or a plan approval, so that a phone can answer it with the
// right key. A wrong menu is worse than none: any failed check gives nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/activity/records.h"

namespace quillmere::agents::activity {

// The ask whose menu is looked for.
struct Asked {
  std::string tool;  // agent program id: "claude-code", "codex"
  std::string kind;  // the ask's kind
  std::string what;  // the ask's doing what, empty without one
  bool several = false;
};

struct Choices {
  std::vector<Choice> list;
  int highlighted = 0;  // position in list of the highlighted choice
};

// The menu of this ask on the screen's last lines, or nothing.
std::optional<Choices> ParseChoices(std::string_view screen, std::string_view tool, std::string_view kind,
                                    std::string_view what, bool several);
inline std::optional<Choices> ParseChoices(std::string_view screen, const Asked& a) {
  return ParseChoices(screen, a.tool, a.kind, a.what, a.several);
}
Asked AskedOf(std::string_view tool, const Ask* ask);
// Whether choices can be read for this ask at all.
bool Readable(std::string_view tool, const Ask* ask);

}  // namespace quillmere::agents::activity
