// What a session's terminal shows now: a tmux pane through tmux, a Windows
// console through the console helper; the choices read off it, and whether
// a choice a phone picked is still there.

#include "agents/activity/choices.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/screens.h"

namespace quillmere::agents::sessions {

bool SessionActor::ReadsChoices(const Session& s) const { return sessions::ReadsChoices(s, console != nullptr); }

std::optional<std::string> SessionActor::Screen(const Session& s) {
  if (s.found.background || !s.found.distro.empty() || s.ended != Time{}) return std::nullopt;
  if (s.found.tmux == 0) {
    // A console is read only when its window can be told for sure.
    if (!console || s.answer != "switch") return std::nullopt;
    auto text = console(s.found.pid);
    if (!text) return std::nullopt;
    return std::move(*text);
  }
  auto pane = FindPane(s);
  if (!pane) return std::nullopt;
  auto text = Tmux(*pane, {"capture-pane", "-p", "-t", pane->id});
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<agents::activity::Choices> SessionActor::ScreenChoices(const std::string& tool, const std::string& kind,
                                                             const std::string& what, bool several, const Session& s) {
  if (s.found.tool == nullptr || s.found.tool->id != tool) return std::nullopt;
  auto text = Screen(s);
  if (!text) return std::nullopt;
  return agents::activity::ParseChoices(*text, tool, kind, what, several);
}

bool SessionActor::LabelShown(const Do& action, const Session& s) {
  const std::string& key = action.op == "reply" ? action.first : action.key;
  const agents::activity::Ask* ask = s.detail && s.detail->page.ask ? &*s.detail->page.ask : nullptr;
  const agents::activity::Asked asked = agents::activity::AskedOf(s.found.tool ? s.found.tool->id : "", ask);
  auto choices = ScreenChoices(asked.tool, asked.kind, asked.what, asked.several, s);
  if (!choices) return false;
  for (const auto& c : choices->list) {
    if (c.key == key && c.label == action.label) return true;
  }
  return false;
}

}  // namespace quillmere::agents::sessions
