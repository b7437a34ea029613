#pragma once
// Keys built from the assistant's input (its KeyInput, ActionInput and
// StepInput words) into the phone's key format, every field checked against
// fixed limits, the phone's palette and this computer's apps. Each refusal is
// one sentence for the assistant.

#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "features/deck/book.h"

namespace quillmere::deck {

// Lists this computer's apps; may block while the desktop answers.
using AppsFn = std::function<base::Result<std::vector<App>>()>;

// "m" and 10 lower-case hex digits from the secure random source.
std::string NewID();

// A new key (no base) or a changed copy of base.
base::Result<Json> BuildKey(const Json& input, const Json* base, const Palette& palette, const AppsFn& apps,
                            const std::string& system);
base::Result<App> FindApp(std::string_view name, const Palette& palette, const AppsFn& apps);
// {"t":"app","name":…, <system word>: id}; an empty word counts as "linux".
Json AppAction(const App& app, const std::string& system);

// Unicode code points in a UTF-8 text.
size_t CodePoints(std::string_view text);

}  // namespace quillmere::deck
