/*
 * Keeps one deck's state, turns it into the JSON the viewer draws, and turns key presses into
 * Outcomes. The setters take in news about the layout, the front app, the sessions and the apps; a
 * new layout or front app runs Follow, which may change the page. Pages() decides what can be
 * seen, and Current, Turn, TurnBy and View build on it. Press plans the work through PressKey and
 * files awaited requests in asked_, which Result later matches against the computer's replies.
 */
#include "viewer/deckview/deck.h"

#include "core/base/json_members.h"

namespace quillmere::viewer::deckview {

using base::Json;

// The body calls Pages(), which reads pages_, so it relies on the initializers having run. With no
// page to show, page_ stays empty.
Deck::Deck(std::string host, std::string_view system, std::vector<deckkit::Page> pages)
    : host_(std::move(host)), terms_(TermsFor(system)), pages_(std::move(pages)) {
  if (auto p = Pages(); !p.empty()) page_ = p.front()->id;
}

// MIDI controls and XY pads are not shown. Pages, View and Press share this test, so a key that
// isn't drawn can't be pressed either.
bool Deck::Visible(const deckkit::Key& key) { return !key.control.MidiControl() && key.control.t != "xy"; }

// The pointers lead into pages_ and hold only until SetLayout replaces it.
std::vector<const deckkit::Page*> Deck::Pages() const {
  std::vector<const deckkit::Page*> out;
  for (const deckkit::Page* p : SwipePages(pages_, shown_.value_or(std::vector<std::string>{}))) {
    // A page with no keys at all counts as visible; one whose keys are all hidden is left out.
    bool any = p->keys.empty();
    for (const deckkit::Key& k : p->keys) any = any || Visible(k);
    if (any) out.push_back(p);
  }
  return out;
}

// Also repairs page_: when the remembered page is no longer among the visible ones, the first
// takes its place. That is why it isn't const.
std::pair<int64_t, const deckkit::Page*> Deck::Current() {
  auto pages = Pages();
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i]->id == page_) return {int64_t(i), pages[i]};
  }
  // With nothing to show, page_ is left alone and the index is -1.
  if (pages.empty()) return {-1, nullptr};
  page_ = pages[0]->id;
  return {0, pages[0]};
}

// Finds only pages that can be swiped to now; for another id it returns false and leaves the page
// as it was.
bool Deck::Turn(const std::string& id) {
  for (const deckkit::Page* p : Pages()) {
    if (p->id == id) {
      page_ = id;
      return true;
    }
  }
  return false;
}

void Deck::TurnBy(int64_t n) {
  auto pages = Pages();
  if (pages.empty()) return;
  const int64_t c = int64_t(pages.size());
  const int64_t i = Current().first;
  // The remainder of a negative number is negative in C++, so the count is added and the remainder
  // taken again: with 3 pages, from index 0 by -1, -1 becomes 2, the last page.
  page_ = pages[size_t((((i + n) % c) + c) % c)]->id;
}

// Brings up the pages for the front app or puts them away, and returns true only when the page in
// front changed.
bool Deck::Follow() {
  if (pinned_) return false;
  std::vector<std::string> names = deckview::Follow(pages_, front_, terms_.mac, shown_.value_or(std::vector<std::string>{}));
  // The same set of pages changes nothing, so a repeated report of the same app doesn't pull the
  // user back from a page they turned to since.
  if (names == shown_.value_or(std::vector<std::string>{})) return false;
  // Copied before Current(), which may itself move page_; such a move then counts as a change too.
  const std::string before = page_;
  const deckkit::Page* current = Current().second;
  if (!names.empty()) {
    // Only a page without a profile is remembered. Going from "media" to one app's page and on to
    // another's keeps "media" as the place to return to.
    if (current != nullptr && !current->profile) yours_ = current->id;
    shown_ = names;
    for (const deckkit::Page* p : Pages()) {
      if (p->profile) {
        page_ = p->id;
        break;
      }
    }
  } else {
    // Must come before Turn, which searches Pages() and so depends on shown_.
    shown_.reset();
    if (!Turn(yours_)) {
      if (auto pages = Pages(); !pages.empty()) page_ = pages[0]->id;
    }
  }
  return page_ != before;
}

void Deck::SetLayout(std::vector<deckkit::Page> pages) {
  pages_ = std::move(pages);
  // These ids belong to the old layout. Clearing shown_ also makes Follow see a difference and
  // bring up the front app's pages from the new layout, unless the deck is pinned.
  yours_.clear();
  shown_.reset();
  if (auto p = Pages(); !p.empty()) page_ = p.front()->id;
  Follow();
}

void Deck::SetFront(std::optional<FrontApp> front) {
  front_ = std::move(front);
  Follow();
}

void Deck::SetSessions(std::optional<std::vector<Session>> sessions) {
  sessions_ = std::move(sessions);
  // The previous slots go into the new assignment. When the sessions become unknown, slots_ stays
  // as it was for the next list.
  if (sessions_) slots_ = Slots(slots_, *sessions_);
}

// No list is stored as an empty one, so after the first call apps_ has a value; before it, apps_
// is empty, which Resolve treats differently from an app missing in a list.
void Deck::SetApps(std::optional<std::vector<AppEntry>> apps) { apps_ = apps.value_or(std::vector<AppEntry>{}); }

void Deck::Pin(bool pinned) {
  pinned_ = pinned;
  // Catches up with a front app that changed while the deck was pinned.
  if (!pinned) Follow();
}

// Searches the whole layout, hidden pages and keys included; Press does the Visible check itself.
// The first match wins.
const deckkit::Key* Deck::FindKey(const std::string& id) const {
  for (const deckkit::Page& p : pages_) {
    for (const deckkit::Key& k : p.keys) {
      if (k.id == id) return &k;
    }
  }
  return nullptr;
}

// Builds the JSON for one key. It also drops a finished entry from running_, so drawing changes
// state.
Json Deck::KeyView(const deckkit::Key& key, int64_t now) {
  Json v = Json::object();
  v["id"] = key.id;
  const deckkit::Control& c = key.control;
  std::string kind = "key";
  if (c.t == "jog" || c.t == "knob" || c.t == "fader") kind = "steps";
  if (c.t == "agent" || c.t == "blank" || c.t == "toggle") kind = c.t;
  v["kind"] = kind;
  std::string title = terms_.Title(key);
  std::string line = terms_.Subtitle(key);
  if (c.t == "key" && terms_.ForOS(key.action).kind == "session") {
    if (std::string reply = ReplyLine(sessions_); !reply.empty()) line = reply;
  }
  // Comes after the reply line was put in, so Pressed works on the line that will be shown.
  line = Pressed(line, key);
  Json agent;
  if (kind == "agent") {
    // These values stand when no session fills the key's slot. Title and line are taken from the
    // agent object below, so they agree with it either way.
    agent = Json{{"state", ""}, {"name", title}, {"line", "No session"}};
    static const std::vector<Session> none;
    const auto& list = sessions_ ? *sessions_ : none;
    if (const Session* s = SessionFor(list, slots_, c)) {
      agent["state"] = s->state;
      agent["name"] = SessionName(list, *s);
      agent["line"] = SessionLine(now, *s);
      if (!s->tool.empty()) agent["tool"] = s->tool;
      Json answers = Json::array();
      for (const deckkit::Answer& a : terms_.kit->AnswersFor(s->tool)) answers.push_back(Json{{"key", a.key}, {"label", a.label}});
      if (!answers.empty()) agent["answers"] = answers;
    }
    title = agent["name"].get<std::string>();
    line = agent["line"].get<std::string>();
  }
  v["title"] = title;
  if (!line.empty()) v["line"] = line;
  v["glyph"] = terms_.Glyph(key);
  v["color"] = "#" + terms_.kit->Color(key.color);
  v["w"] = key.w;
  v["h"] = key.h;
  v["press"] = key.Press().ToJson();
  Fit fit = terms_.FitKey(apps_, key);
  if (!fit.works) v["dim"] = true;
  if (!fit.why.empty()) v["note"] = fit.why;
  // The contains check comes first because on_[key.id] would add an entry for each toggle drawn.
  if (kind == "toggle") v["on"] = on_.contains(key.id) && on_[key.id];
  if (kind == "agent") v["agent"] = agent;
  if (auto it = running_.find(key.id); it != running_.end()) {
    // The end time itself counts as over: a run ending at 5000 shows at 4999 and is erased at
    // 5000.
    if (now < it->second) {
      v["running"] = it->second;
    } else {
      running_.erase(it);
    }
  }
  return v;
}

Json Deck::View(int64_t now) {
  Json v = Json::object();
  Json pages = Json::array();
  for (const deckkit::Page* p : Pages()) {
    Json pv = Json{{"id", p->id}, {"name", p->name}};
    if (p->profile) pv["auto"] = true;
    pages.push_back(pv);
  }
  auto [index, page] = Current();
  v["pages"] = pages;
  v["page"] = index;
  v["pinned"] = pinned_;
  if (front_ && !front_->name.empty()) v["front"] = front_->name;
  if (page && page->columns) v["columns"] = page->columns;
  if (page && page->columns_wide) v["columnsWide"] = page->columns_wide;
  Json keys = Json::array();
  if (page) {
    for (const deckkit::Key& k : page->keys) {
      if (Visible(k)) keys.push_back(KeyView(k, now));
    }
  }
  v["keys"] = keys;
  // A note shows for under 4000 ms: one said at 1000 is still there at 4999 and gone at 5000. It
  // stays in note_ but is no longer sent.
  if (!note_.text.empty() && now - note_.at < 4000) {
    Json n = Json{{"text", note_.text}};
    if (note_.warn) n["warn"] = true;
    n["at"] = note_.at;
    v["note"] = n;
  }
  v["mac"] = terms_.mac;
  return v;
}

}  // namespace quillmere::viewer::deckview

namespace quillmere::viewer::deckview {

// Picks the plan for one event on one key. The checks run in order: agent keys take only "answer"
// and "fire", then come steps and holds, then blank places, and the rest is a tap.
Outcome Deck::PressKey(const deckkit::Key& key, const std::string& how, const std::string& answer, int64_t now) {
  const Planner planner{terms_, host_, apps_, sessions_};
  const deckkit::Control& c = key.control;
  if (c.t == "agent") {
    static const std::vector<Session> none;
    const auto& list = sessions_ ? *sessions_ : none;
    const Session* s = SessionFor(list, slots_, c);
    if (s == nullptr) {
      Outcome o;
      o.note = "No AI session here";
      o.warn = o.blocked = true;
      return o;
    }
    const std::string name = SessionName(list, *s);
    if (how == "answer") {
      const deckkit::Answer* chosen = nullptr;
      for (const deckkit::Answer& a : terms_.kit->AnswersFor(s->tool)) {
        if (a.key == answer) chosen = &a;
      }
      // An answer the session's tool doesn't offer gives an empty Outcome: nothing is sent and no
      // note appears.
      return chosen ? planner.Answer(chosen->key, chosen->label, name, *s) : Outcome{};
    }
    if (how == "fire") return planner.Focus(name, *s);
    return {};
  }
  if (how == "less" || how == "more") return planner.Steps(c.b, how == "less" ? -1 : 1);
  if (how == "down" || how == "up") return planner.Hold(key, how == "down");
  if (c.t == "blank") {
    Outcome o;
    o.note = "An empty place: add a key on your phone, then Import from my phone";
    return o;
  }
  if (how != "fire" && how != "again" && how != "confirm") return {};
  // Only a fresh "fire" stops a running key; "again" and "confirm" go on to be planned.
  if (auto it = running_.find(key.id); it != running_.end() && now < it->second && how == "fire") {
    running_.erase(it);
    Outcome o;
    o.stop = true;
    o.note = "Stopped " + terms_.Title(key);
    return o;
  }
  const deckkit::Trigger press = key.Press();
  // A held or repeating key, and any event other than "fire", counts as confirmed, so the planner
  // is told not to ask.
  const bool confirmed = how != "fire" || press.kind == "hold" || press.repeat_ms > 0;
  const deckkit::Action* action = &key.action;
  const bool midi = c.midi && c.midi->IsMidi();
  // A toggle that is on sends its off action if it has one; without one, or with MIDI, it sends
  // the main action again.
  if (c.t == "toggle" && on_[key.id] && c.off && !midi) action = c.off.get();
  Outcome o = planner.Tap(key, *action, confirmed);
  // The toggle flips only when the tap went through. If it was blocked, still has a question to
  // ask or needs the app list, the next try sends the same action.
  if (c.t == "toggle" && !o.blocked && o.ask.empty() && !o.need_apps) on_[key.id] = !on_[key.id];
  if (o.running > base::Duration::zero()) {
    // Holds the end time in the caller's clock: a 500 ms macro fired at 1000 runs until 1590.
    running_[key.id] = now + std::chrono::duration_cast<std::chrono::milliseconds>(o.running).count() + 90;
  }
  // A blocked key that repeats would otherwise put up the same note on each repeat.
  if (how == "again" && o.blocked) o.note.clear();
  return o;
}

Outcome Deck::Press(const std::string& id, const std::string& how, const std::string& answer, int64_t now) {
  const deckkit::Key* key = FindKey(id);
  if (key == nullptr || !Visible(*key)) return {};
  Outcome o = PressKey(*key, how, answer, now);
  // Filed under the key that Result rebuilds from the reply; asking the same thing again replaces
  // the words.
  if (!o.asked.empty()) asked_[o.asked] = o.asked_text;
  if (!o.note.empty()) Say(o.note, o.warn, now);
  return o;
}

// Returns false for a reply that isn't a JSON object or that nobody awaits, leaving the note
// alone.
bool Deck::Result(std::string_view payload, int64_t now) {
  auto j = base::ParseJson(payload);
  if (!j || !j->is_object()) return false;
  const std::string id = base::MemberText(*j, "id"), op = base::MemberText(*j, "op");
  auto it = asked_.find(id + "/" + op);
  if (it == asked_.end()) return false;
  // Copied, because erasing the entry destroys the text. The erase comes before the outcome is
  // read, so a failed reply ends the wait too.
  const std::string words = it->second;
  asked_.erase(it);
  auto ok = j->find("ok");
  // Only a real boolean true is success; a missing "ok" or the text "true" is treated as a
  // failure.
  if (ok != j->end() && ok->is_boolean() && ok->get<bool>()) {
    if (base::MemberText(*j, "how") == "logged") {
      Say(host_ + " only logged it (a test computer)", false, now);
    } else if (op == "focus") {
      Say(words + " is in front", false, now);
    } else {
      Say("Sent " + words, false, now);
    }
  } else {
    const std::string message = base::MemberText(*j, "message");
    Say(message.empty() ? "That didn't work" : message, true, now);
  }
  return true;
}

}  // namespace quillmere::viewer::deckview
