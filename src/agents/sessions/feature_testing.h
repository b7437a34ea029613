#pragma once
// For tests of the sessions on a phone's link: a session as the phone's lists show it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/json.h"
#include "core/protocol/kinds.h"
#include "host/phone_testing.h"

namespace quillmere::agents::sessions::testing {

// The session in `dir` that an AGENT_SESSIONS record lists and `wanted` takes.
inline std::optional<base::Json> SessionIn(const wire::Opened& r, std::string_view dir,
                                           const std::function<bool(const base::Json&)>& wanted = {}) {
  auto j = base::ParseJson(base::AsText(r.payload()));
  if (!j || !j->is_object() || !j->contains("sessions")) return std::nullopt;
  for (const auto& s : (*j)["sessions"]) {
    if (s.value("dir", "") == dir && (!wanted || wanted(s))) return s;
  }
  return std::nullopt;
}

// The first session working in the folder named `dir` that `wanted` takes, from the phone's next session lists;
// nothing when no list comes for 10 s or none shows it within 10 s.
inline std::optional<base::Json> ListedSession(host::Phone& phone, std::string_view dir,
                                               const std::function<bool(const base::Json&)>& wanted) {
  const auto until = base::Clock::now() + std::chrono::seconds(10);
  while (base::Clock::now() < until) {
    auto r = phone.NextOf(protocol::kAgentSessions, std::chrono::seconds(10));
    if (!r) return std::nullopt;
    if (auto s = SessionIn(*r, dir, wanted)) return s;
  }
  return std::nullopt;
}

}  // namespace quillmere::agents::sessions::testing
