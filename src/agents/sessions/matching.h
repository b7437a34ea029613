#pragma once
// Telling which window of a terminal or editor app shows an agent session:
// the title tests (own titles, tool marks, folder names) and PickWindow, which
// chooses one window from the titles and clues, or says why it can't. It
// never guesses: a clue that fits several windows equally ends the choice.

#include <string>
#include <string_view>
#include <vector>

#include "agents/tools.h"

namespace quillmere::agents::sessions {

// s without the white space (and U+180E, U+200B, U+FEFF) at its ends.
std::string TrimTitle(std::string_view s);
// How own titles of different sessions are compared: TrimTitle of the NFC form.
std::string TitleKey(std::string_view s);
// The lower-case NFC form.
std::string NormName(std::string_view s);

// Whether path lies inside folder (either slash separates; letter case aside).
bool PathInside(std::string_view path, std::string_view folder);
// The last element of a path ("." for an empty one, "/" for a root).
std::string LastElement(std::string_view path);
// The names of the folders above dir, nearest first, at most 4, never home or above it.
std::vector<std::string> FolderAncestors(std::string_view dir, std::string_view home);

// The title prepared for the clues: normalised, the app's name cut from its end.
std::string TitleForMatching(std::string_view raw, std::string_view app_name);
// A window that shows a remote session (ssh, WSL, containers, tunnels).
bool RemoteTitle(std::string_view t);
// w stands in t as a word (at least 3 characters).
bool TitleBounded(std::string_view t, std::string_view w);
// n is one piece of t cut at the separators (at least 2 characters).
bool TitleSegment(std::string_view t, std::string_view n);

// The id of the tool whose mark opens the title, or "".
std::string LeadingMark(std::string_view raw);
inline bool Marked(std::string_view raw, std::string_view tool_id) {
  const std::string m = LeadingMark(raw);
  return !m.empty() && m == tool_id;
}
// Whether the title is Claude Code's mark, a space and the own title.
bool TitleShows(std::string_view raw, std::string_view tool_id, std::string_view own);

// What is known of a session when its window is looked for.
struct WindowClues {
  const Tool* tool = nullptr;
  std::string dir;
  std::string name;
  std::vector<std::string> folders;  // the editor window's workspace folders
  bool editor = false;               // an editor with a terminal inside, not a terminal
  bool only_of_tool = false;         // no other session of the tool runs in this app
  std::vector<std::string> own_titles;
  std::vector<std::string> others;  // the other agent sessions' folders in the app
  std::string app_name;
  std::string home;
};

struct Pick {
  int index = -1;  // into the titles; below 0 for none
  std::string why;
  int count = 0;
};

// only: the app's single candidate window may be taken when no clue names one.
Pick PickWindow(const std::vector<std::string>& titles, bool only, const WindowClues& clues);

}  // namespace quillmere::agents::sessions
