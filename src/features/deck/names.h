#pragma once
// Short names of deck keys, actions, bindings and notes, for the planner's
// summaries, finding keys by name and describing them; and the host deck's
// table of computer actions. Pure functions: missing or malformed fields
// fall back to fixed words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/deck/book.h"

namespace quillmere::deck {

struct ComputerAction {
  int64_t number = 0;
  std::string name, label;
};
const std::vector<ComputerAction>& ComputerActions();
// The row with that number, or an empty row.
const ComputerAction* ActionById(int64_t number);
const ComputerAction* ActionByName(std::string_view name);
inline bool IsMedia(int64_t n) { return n >= 20 && n <= 27; }
inline bool HoldByDefault(int64_t n) { return n == 7 || n == 8 || n == 12 || n == 13 || n == 14; }
// Whether this computer's input has the action (7, 8, 12, 16 and 17 do not).
bool WorksHere(int64_t n);

std::string KeyName(const Json& key, const Palette* palette);
std::string ShortName(const Json& action, const Palette* palette);
std::string BindingName(const Json& binding, const Palette* palette);
int64_t StepAction(const Json& action);
std::string NoteName(int64_t note);
// At most max code points on one line, a cut text ending in "…".
std::string ShortText(std::string_view text, size_t max);
// The short name of a session reply ("Yes", "Always", "No", "Show it").
std::string SessionName(std::string_view op);

}  // namespace quillmere::deck
