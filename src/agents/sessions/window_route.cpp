// The window route: for a session whose own window can be told for sure, the
// keys are typed on the computer's keyboard while that window is in front,
// checking before every piece that it still is, and the window that was in
// front before is brought back afterwards.

#include <thread>

#include "agents/sessions/actor.h"
#include "core/base/format.h"
#include "core/base/utf8.h"

namespace quillmere::agents::sessions {

namespace {

constexpr size_t kPiece = 20;
const char* kNoDesktop = "This computer's desktop isn't answering.";
const char* kNoKeys = "This computer's desktop takes no keys right now.";

// Text cut into pieces of 20 characters, never inside a character.
std::vector<std::string_view> Pieces(std::string_view text, size_t& runes) {
  std::vector<std::string_view> out;
  runes = 0;
  size_t start = 0, in_piece = 0;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    i += n == 0 ? 1 : n;
    ++runes;
    if (++in_piece == kPiece) {
      out.push_back(text.substr(start, i - start));
      start = i;
      in_piece = 0;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

void SessionActor::TypeKeys(const std::vector<Stroke>& plan, const std::function<bool()>& check, Result& r) {
  int length = 0;
  for (const Stroke& s : plan) length += static_cast<int>(base::RuneCount(s.text));
  int typed = 0;
  auto lost = [&] {
    r.message = base::Sprintf(
        "Its terminal lost the keys after %d of %d characters, so nothing more was typed and there was no Return.",
        typed, length);
    r.typed = typed;
    r.length = length;
  };
  for (size_t i = 0; i < plan.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    const Stroke& s = plan[i];
    if (!s.key.empty()) {
      if (s.key == "enter" && i > 0 && !check()) return lost();
      if (!keys || !keys->TypeKey(s.key)) {
        r.message = kNoKeys;
        return;
      }
      continue;
    }
    size_t runes = 0;
    const auto pieces = Pieces(s.text, runes);
    for (size_t j = 0; j < pieces.size(); ++j) {
      if (j > 0) std::this_thread::sleep_for(pace);
      if (!check()) return lost();
      if (!keys || !keys->TypeText(std::string(pieces[j]))) {
        r.message = kNoKeys;
        return;
      }
      typed += static_cast<int>(base::RuneCount(pieces[j]));
    }
  }
}

void SessionActor::SendByWindow(const Session& s, const std::vector<Stroke>& plan, Result& r,
                                const std::function<bool()>& still) {
  if (!desktop) {
    r.message = kNoDesktop;
    return;
  }
  auto focus = desktop->Focus();
  auto all = desktop->Windows();
  if (!focus || !all) {
    r.message = kNoDesktop;
    return;
  }
  std::vector<apps::Window> windows;
  for (const auto& w : *all) {
    if (w.pid == s.found.app_pid) windows.push_back(w);
  }
  const std::optional<size_t> picked = window_of ? window_of(windows, s.found) : std::nullopt;
  if (!picked || *picked >= windows.size()) {
    r.message = "Quillmere can't be sure the key would reach that session: bring it to the front first.";
    return;
  }
  const apps::Window win = windows[*picked];
  const std::optional<apps::Window> before = focus->window;
  auto on_top = [&](const apps::Focus& f) {
    return f.window && f.window->id == win.id && !f.dialog && !f.overview;
  };
  const bool in_front = on_top(*focus);
  // One look: the window in front is the session's, and its current title still names it.
  auto shows = [&] {
    auto f = desktop->Focus();
    if (!f || !on_top(*f)) return false;
    std::vector<apps::Window> now = windows;
    now[*picked].title = f->window->title;
    auto again = window_of(now, s.found);
    return again && *again == *picked;
  };
  auto give_back = [&] {
    if (!in_front && before) (void)desktop->WindowAction("go", before->id);
  };
  if (!in_front) {
    if (auto went = desktop->WindowAction("go", win.id); !went) {
      r.message = went.error().message();
      return;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool seen = shows();
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(look);
    seen = shows();
  }
  if (!seen) {
    give_back();
    r.message = "That session's terminal didn't come forward with it in front, so nothing was typed.";
    return;
  }
  if (still && !still()) {
    give_back();
    r.message = "It changed just before, so nothing was typed.";
    return;
  }
  TypeKeys(plan, [&] { return shows() && (!still || still()); }, r);
  if (!r.message.empty()) {
    give_back();
    return;
  }
  r.how = "front";
  if (in_front) return;
  std::this_thread::sleep_for(settle);
  if (before) (void)desktop->WindowAction("go", before->id);
  r.how = "switched";
}

}  // namespace quillmere::agents::sessions
