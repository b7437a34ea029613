#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agents/sessions/session.h"

namespace quillmere::agents::sessions {

using namespace std::chrono_literals;

std::string Found::ID() const {
  return std::to_string(pid) + "-" + std::to_string(static_cast<int64_t>(start));
}

std::string Session::Folder() const {
  if (found.dir.empty()) return "";
  std::string d = found.dir;
  while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  const size_t slash = d.find_last_of("/\\");
  return slash == std::string::npos ? d : d.substr(slash + 1);
}

namespace {
bool Active(const State& s) { return s == "working" || s == "waiting" || s == "done"; }
}  // namespace

Tracker::Guess Tracker::Map(const Report& r) const {
  if (r.kind == "done") return {"done", "", r.via};
  if (r.kind == "idle") return {Active(state) ? "done" : "idle", "", r.via};
  if (r.kind == "ended") return {"idle", "", r.via};
  if (r.kind == "error") return {"error", "", r.via};
  if (r.kind == "waiting") return {"waiting", r.waiting_for, r.via};
  return {"working", "", r.via};
}

Tracker::Guess Tracker::Activity(const Observation& obs) {
  busy_.push_back(obs.cpu >= 8);
  if (busy_.size() > 3) busy_.erase(busy_.begin());
  const auto busy = std::count(busy_.begin(), busy_.end(), true);
  if (busy >= 2 || obs.command_cpu >= 5 || (obs.command_age >= Duration(0) && obs.command_age < 30s)) {
    quiet_ = 0;
    if (!guessing_) {
      guessing_ = true;
      work_checks_ = 0;
    }
    ++work_checks_;
    return {"working", "", "activity"};
  }
  if (obs.cpu >= 8) {
    quiet_ = 0;
  } else {
    ++quiet_;
  }
  if (guessing_) {
    if (quiet_ < 3) return {"working", "", "activity"};
    guessing_ = false;
    return {work_checks_ >= 2 ? "done" : "idle", "", "activity"};
  }
  return {state == "done" ? "done" : "idle", "", "activity"};
}

Tracker::Guess Tracker::GuessOf(const Observation& obs) {
  if (obs.mark >= 2 && obs.mark <= 4) title_marks_ = true;
  Guess a = Activity(obs);
  int mark = obs.mark;
  if (mark == 1 && title_marks_) mark = 4;
  switch (mark) {
    case 2: return {"working", "", "title"};
    case 3: return {"waiting", "permission", "title"};
    case 4: return {Active(state) ? "done" : "idle", "", "title"};
    default: return a;
  }
}

Tracker::Guess Tracker::Hook(const Report& report, const Guess& g, bool fresh) {
  if (report.kind == "done" || report.kind == "idle") {
    if (fresh) {
      ResetGuess();
    } else if (g.state == "working" || (g.state == "done" && via == "activity")) {
      return g;
    }
  }
  return Map(report);
}

void Tracker::ResetGuess() {
  busy_.clear();
  quiet_ = 0;
  work_checks_ = 0;
  guessing_ = false;
  last_guess_ = {"idle", "", "activity"};
}

bool Tracker::Exact(const Guess& g) const {
  return g.state == state && (g.state != "waiting" || g.why == waiting_for);
}

void Tracker::Set(const Guess& g, Time at) {
  via = g.via;
  if (!Exact(g)) {
    state = g.state;
    since = at;
    waiting_for = g.state == "waiting" ? g.why : "";
  }
  command.clear();
}

void Tracker::Update(const Observation& obs) {
  if (obs.report && !obs.report->title.empty()) title = obs.report->title;
  const bool fresh = obs.report && (!last_report_ || !(*last_report_ == *obs.report));
  last_report_ = obs.report;
  Guess g = last_guess_;
  if (obs.scan) {
    g = GuessOf(obs);
    last_guess_ = g;
  }
  Guess e = g;
  Time at = obs.now;
  if (obs.report && obs.report->via == "status") {
    e = Map(*obs.report);
    at = obs.report->at;
  } else if (obs.report && obs.report->via == "hook") {
    e = Hook(*obs.report, g, fresh);
    if (e.via == "hook") at = obs.report->at;
  }
  if (e.state == "done" && state == "done" &&
      (obs.last_input > since + 500ms || obs.now - since >= std::chrono::minutes(30))) {
    e = {"idle", "", e.via};
    at = obs.now;
  } else if (e.state == "done" && state == "idle" && !fresh) {
    e = {"idle", "", e.via};
  }
  if (at == Time{} || at > obs.now) at = obs.now;
  Set(e, at);
  if (state == "working") command = obs.command;
}

bool Tracker::Ended(Time now) {
  if (state != "working" && state != "waiting") return false;
  Set({"error", "", via}, now);
  return true;
}

}  // namespace quillmere::agents::sessions
