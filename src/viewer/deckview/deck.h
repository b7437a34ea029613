#pragma once
// One viewer deck's state: its pages, the page in front, the pages that came
// up for the app in front of the linked computer, toggles, running keys,
// awaited answers and the last note; and the page model the viewer draws.
// No lock of its own: the deck session holds one around every call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "viewer/deckview/front.h"
#include "viewer/deckview/press.h"
#include "viewer/deckview/sessions.h"
#include "viewer/deckview/terms.h"

namespace quillmere::viewer::deckview {

struct Note {
  std::string text;
  bool warn = false;
  int64_t at = 0;  // Unix milliseconds
};

class Deck {
 public:
  Deck(std::string host, std::string_view system, std::vector<deckkit::Page> pages);

  void SetOS(std::string_view system) { terms_ = TermsFor(system); }
  void SetLayout(std::vector<deckkit::Page> pages);
  void SetFront(std::optional<FrontApp> front);
  void SetSessions(std::optional<std::vector<Session>> sessions);
  void SetApps(std::optional<std::vector<AppEntry>> apps);
  void Say(std::string text, bool warn, int64_t now_ms) { note_ = {std::move(text), warn, now_ms}; }
  void Pin(bool pinned);
  bool Turn(const std::string& id);
  void TurnBy(int64_t n);
  std::vector<const deckkit::Page*> Pages() const;
  std::pair<int64_t, const deckkit::Page*> Current();
  bool Follow();
  base::Json View(int64_t now_ms);
  const deckkit::Key* FindKey(const std::string& id) const;
  // One press event on a key ("fire", "again", "down", "up", "less", "more",
  // "answer", "confirm"); answer is the quick answer's key for "answer".
  Outcome Press(const std::string& id, const std::string& how, const std::string& answer, int64_t now_ms);
  // The computer's AGENT_RESULT; true when it answered an awaited request.
  bool Result(std::string_view payload, int64_t now_ms);
  static bool Visible(const deckkit::Key& key);

  const Terms& terms() const { return terms_; }
  std::map<std::string, bool>& on() { return on_; }
  std::map<std::string, int64_t>& running() { return running_; }
  std::map<std::string, std::string>& asked() { return asked_; }
  const std::optional<std::vector<Session>>& sessions() const { return sessions_; }
  const std::optional<std::vector<AppEntry>>& apps() const { return apps_; }
  const std::string& host() const { return host_; }

 private:
  base::Json KeyView(const deckkit::Key& key, int64_t now);
  Outcome PressKey(const deckkit::Key& key, const std::string& how, const std::string& answer, int64_t now);

  std::string host_;
  Terms terms_;
  std::vector<deckkit::Page> pages_;
  std::string page_, yours_;
  std::optional<std::vector<std::string>> shown_;
  bool pinned_ = false;
  std::optional<FrontApp> front_;
  std::optional<std::vector<Session>> sessions_;
  SlotMap slots_;
  std::optional<std::vector<AppEntry>> apps_;
  std::map<std::string, bool> on_;
  std::map<std::string, int64_t> running_;
  std::map<std::string, std::string> asked_;
  Note note_;
};

}  // namespace quillmere::viewer::deckview
