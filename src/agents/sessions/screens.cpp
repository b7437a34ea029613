/*
 * Keeps the choices shown on waiting sessions' screens up to date for the clients that have those
 * sessions open. Service::ReadScreens gathers the open sessions, and ScreenReads::Read starts a
 * reading for each one that is due. The reading runs on its own task and comes back through the
 * queue to Returned, which stores it and tells whether clients need to hear of it. Put copies the
 * stored choices into the session list.
 */
#include "agents/sessions/screens.h"

#include <thread>

#include "agents/sessions/service.h"

namespace quillmere::agents::sessions {

namespace {

const agents::activity::Ask* PageAsk(const Session& s) {
  return s.detail && s.detail->page.ask ? &*s.detail->page.ask : nullptr;
}

bool SameChoice(const agents::activity::Choice& a, const agents::activity::Choice& b) {
  return a.key == b.key && a.label == b.label && a.words == b.words;
}

bool SameList(const std::vector<agents::activity::Choice>& a, const std::vector<agents::activity::Choice>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameChoice);
}

}  // namespace

// The background, distro and ended checks match those in SessionActor::Screen, so keep the two in
// step. A session outside tmux also needs the "switch" answer and a console reader.
bool ReadsChoices(const Session& s, bool console) {
  if (s.state != "waiting" || (s.answer != "direct" && s.answer != "switch")) return false;
  if (!agents::activity::Readable(s.found.tool ? s.found.tool->id : "", PageAsk(s))) return false;
  if (s.found.background || !s.found.distro.empty() || s.ended != Time{}) return false;
  return s.found.tmux != 0 || (s.answer == "switch" && console);
}

bool SameChoices(const std::optional<agents::activity::Choices>& a, const std::optional<agents::activity::Choices>& b) {
  if (!a || !b) return !a && !b;
  return a->highlighted == b->highlighted && SameList(a->list, b->list);
}

Session WithChoices(const std::optional<agents::activity::Choices>& got, const Session& s) {
  const agents::activity::Ask* ask = PageAsk(s);
  if (ask == nullptr) return s;
  agents::activity::Ask copy = *ask;
  // Starting from none means that choices of an earlier reading don't linger when got is empty.
  copy.choices.clear();
  copy.highlighted.reset();
  if (got) {
    copy.choices = got->list;
    copy.highlighted = got->highlighted;
  }
  if (SameList(copy.choices, ask->choices) && copy.highlighted == ask->highlighted) return s;
  Session out = s;
  out.detail->page.ask = std::move(copy);
  return out;
}

void ScreenReads::Read(std::vector<Session>& list, const std::set<std::string>& open, Time now,
                       const std::function<bool(const Session&)>& reads, const Start& start) {
  std::set<std::string> live;
  for (const Session& s : list) {
    const std::string id = s.ID();
    if (id.empty() || !open.contains(id) || !reads(s)) continue;
    live.insert(id);
    const agents::activity::Ask& ask = *PageAsk(s);
    auto& record = screens_[id];
    // A new question gets a new record, due at once. A reading still under way holds the old
    // record, which is how Returned knows that it came too late.
    if (!record || record->ask != ask.id) record = std::make_shared<ScreenRead>(ScreenRead{ask.id, std::nullopt, now, false});
    // One reading at a time for each record, and none before its wait is over.
    if (record->reading || now < record->next) continue;
    record->reading = true;
    Session copy = s;
    // The task gets what it needs of the question through AskedOf, so the copy goes without the
    // detail.
    copy.detail.reset();
    start(id, record, copy, agents::activity::AskedOf(s.found.tool ? s.found.tool->id : "", &ask));
  }
  // Sessions that were closed, ended or stopped waiting lose their record, and Put then clears
  // their choices.
  std::erase_if(screens_, [&](const auto& e) { return !live.contains(e.first); });
  Put(list);
}

bool ScreenReads::Returned(std::vector<Session>& list, const std::string& id, const std::shared_ptr<ScreenRead>& record,
                           std::optional<agents::activity::Choices> got, Time now) {
  record->reading = false;
  auto it = screens_.find(id);
  // The pointer is compared, not the id: the same session may have a newer record for another
  // question, and this result must not land there.
  if (it == screens_.end() || it->second != record) return false;
  std::optional<agents::activity::Choices> old = std::move(record->got);
  // The wait depends on the outcome: hold after choices were read, again after none were.
  record->next = now + (got ? hold : again);
  record->got = std::move(got);
  // The same choices as before change nothing, so the caller has nothing to send.
  if (SameChoices(old, record->got)) return false;
  Put(list);
  return true;
}

void ScreenReads::Put(std::vector<Session>& list) const {
  for (Session& s : list) {
    const agents::activity::Ask* ask = PageAsk(s);
    if (ask == nullptr) continue;
    auto it = screens_.find(s.ID());
    // Choices are shown only with the question they were read for; a session whose question has
    // changed gets none until its own reading returns.
    const bool ours = it != screens_.end() && it->second->ask == ask->id;
    s = WithChoices(ours ? it->second->got : std::nullopt, s);
  }
}


// The service's side: readings run on tasks of their own, with a copy of the
// session, and come back through the queue.
void Service::ReadScreens(Time now) {
  // A set, so a session open on several clients is read once.
  std::set<std::string> open;
  for (const auto& [client, r] : clients_) {
    if (r.watch && !r.open.empty()) open.insert(r.open);
  }
  auto reads = [actor = actor_](const Session& s) { return actor && actor->ReadsChoices(s); };
  screens_.Read(list_, open, now, reads,
                [this](const std::string& id, std::shared_ptr<ScreenRead> record, const Session& copy,
                       const agents::activity::Asked& asked) {
                  service_.Spawn([this, actor = actor_, id, record, copy, asked](std::stop_token) {
                    auto got = actor->ScreenChoices(asked.tool, asked.kind, asked.what, asked.several, copy);
                    Queue([this, id, record, got = std::move(got)]() mutable {
                      // The time is taken when the result is handled, so a slow reading doesn't
                      // use up the wait before the next one.
                      const Time at = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
                      if (screens_.Returned(list_, id, record, std::move(got), at)) Send(false);
                    });
                  });
                });
}

}  // namespace quillmere::agents::sessions
