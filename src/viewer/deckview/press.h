#pragma once
// One press of a viewer deck key planned as the records a phone would send the
// linked computer, each with its offset from the press, with the note to show
// and what the caller must do besides. Sends nothing and keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/deckkit/kit.h"
#include "core/protocol/kinds.h"
#include "viewer/deckview/front.h"
#include "viewer/deckview/sessions.h"
#include "viewer/deckview/terms.h"

namespace quillmere::viewer::deckview {

struct Out {
  base::Duration at{};
  uint8_t typ = 0;
  base::Bytes payload;
  bool operator==(const Out&) const = default;
};

struct Outcome {
  std::vector<Out> outs;
  std::string note;
  bool warn = false;
  std::string ask;
  bool need_apps = false;
  base::Duration running{};
  bool stop = false;
  bool blocked = false;
  std::string asked, asked_text;
  void Add(base::Duration at, uint8_t typ, base::Bytes payload) { outs.push_back({at, typ, std::move(payload)}); }
};

base::Bytes KeyPayload(int64_t code, bool down, int64_t flags);
base::Bytes ScrollPayload(float dx, float dy);

struct Planner {
  Terms terms;
  std::string host;
  std::optional<std::vector<AppEntry>> apps;
  std::optional<std::vector<Session>> sessions;

  Outcome Tap(const deckkit::Key& key, const deckkit::Action& action, bool confirmed) const;
  Outcome Hold(const deckkit::Key& key, bool down) const;
  Outcome Steps(const std::optional<deckkit::Binding>& binding, int d) const;
  Outcome Focus(const std::string& name, const Session& s) const;
  Outcome Answer(const std::string& key, const std::string& label, const std::string& name, const Session& s) const;

 private:
  Outcome Send(const deckkit::Action& a) const;
  Outcome Reply(const std::string& op) const;
  std::string Question(const deckkit::Action& a) const;
};

}  // namespace quillmere::viewer::deckview
