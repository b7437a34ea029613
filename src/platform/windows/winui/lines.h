#pragma once
// The window's and the tray's changing lines, made from a State in the
// user's language: status, tip, pairing hint, phone and continue lines, and
// the answer to a typed setup code. Times are shown in local time.

#include <string>
#include <vector>

#include "platform/windows/winui/model.h"
#include "platform/windows/winwords/words.h"

namespace quillmere::winui {

using winwords::Words;

std::string StatusLine(const Words& w, const std::string& name, const State& s);
std::string StatusText(const Words& w, const std::string& name, const State& s);
// At most 127 code points: longer ones are cut to 126 and "…".
std::string Tip(const Words& w, const std::string& name, const State& s);
std::string PairingHint(const Words& w, const State& s, base::Time now);
std::string Ago(const Words& w, base::Duration d);
std::string PhoneLine(const Words& w, const Phone& p, const std::vector<std::string>& linked, base::Time now);
std::string ContinueLine(const Words& w, base::Time now, const Continue& c);
std::string ContinuesHead(const Words& w, const State& s);

struct Typed {
  std::string code;      // the parsed code
  std::string question;  // asked before linking
  std::string problem;   // shown instead, when the text is no good code
};
Typed TypedCode(const Words& w, const std::string& text, size_t paired);

// Local hh:mm, and the local calendar fields of a time.
std::string Clock(base::Time t);
std::tm LocalTm(base::Time t);

}  // namespace quillmere::winui
