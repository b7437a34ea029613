#include "platform/windows/winui/lines.h"

#include "core/base/clock.h"
#include "core/base/utf8.h"
#include "net/setupcode/code.h"

namespace quillmere::winui {

using winwords::Say;

std::tm LocalTm(base::Time t) {
  const int64_t unix = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const int64_t local = unix + base::UtcOffsetSeconds(unix);
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(local)));
  const std::chrono::year_month_day ymd(days);
  const int64_t secs = local - days.time_since_epoch().count() * 86400;
  std::tm tm{};
  tm.tm_year = int(ymd.year()) - 1900;
  tm.tm_mon = int(unsigned(ymd.month())) - 1;
  tm.tm_mday = int(unsigned(ymd.day()));
  tm.tm_wday = int(std::chrono::weekday(days).c_encoding());
  tm.tm_hour = int(secs / 3600);
  tm.tm_min = int(secs / 60 % 60);
  tm.tm_sec = int(secs % 60);
  return tm;
}

std::string Clock(base::Time t) {
  const std::tm tm = LocalTm(t);
  return base::Sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
}

std::string StatusLine(const Words& w, const std::string& name, const State& s) {
  if (s.paused) return Say(w.paused, name);
  if (!s.linked.empty()) return Say(w.linked_to, name, w.List(s.linked));
  if (!s.setup_code.empty()) return Say(w.waiting, name);
  if (!s.phones.empty()) return Say(w.ready, name);
  return Say(w.ready_first, name);
}

std::string StatusText(const Words& w, const std::string& name, const State& s) {
  std::string out = StatusLine(w, name, s);
  if (!s.note.empty()) out += "\r\n" + s.note;
  return out;
}

std::string Tip(const Words& w, const std::string& name, const State& s) {
  std::string tip = Say(w.tip, StatusLine(w, name, s));
  if (base::RuneCount(tip) >= 128) tip = std::string(base::TruncateRunes(tip, 126)) + "\u2026";
  return tip;
}

std::string PairingHint(const Words& w, const State& s, base::Time now) {
  if (!s.setup_code.empty()) return Say(w.setup_hint, Clock(s.setup_until));
  if (!s.pairing_open) return std::string(w.pairing_closed);
  const std::string when = s.until - now > std::chrono::hours(12) ? w.DayTime(LocalTm(s.until)) : Clock(s.until);
  return Say(w.pairing_open, when);
}

std::string Ago(const Words& w, base::Duration d) {
  using namespace std::chrono;
  if (d < minutes(2)) return std::string(w.ago_moment);
  if (d < hours(1)) return Say(w.ago_minutes, duration_cast<minutes>(d).count());
  if (d < hours(2)) return std::string(w.ago_hour);
  if (d < hours(24)) return Say(w.ago_hours, duration_cast<hours>(d).count());
  if (d < hours(48)) return std::string(w.ago_yesterday);
  return Say(w.ago_days, duration_cast<hours>(d).count() / 24);
}

std::string PhoneLine(const Words& w, const Phone& p, const std::vector<std::string>& linked, base::Time now) {
  const bool on = std::find(linked.begin(), linked.end(), p.name) != linked.end();
  return p.name + "  \u00b7  " + (on ? std::string(w.linked_now) : Ago(w, now - p.last_seen));
}

std::string ContinueLine(const Words& w, base::Time now, const Continue& c) {
  const std::tm due = LocalTm(c.due), today = LocalTm(now);
  const bool same_day = due.tm_year == today.tm_year && due.tm_mon == today.tm_mon && due.tm_mday == today.tm_mday;
  return Say(w.continue_line, c.what, c.text, same_day ? Clock(c.due) : w.DayTime(due));
}

std::string ContinuesHead(const Words& w, const State& s) {
  if (s.awake_for_continue && !s.continues.empty()) return Say(w.awake_for_continue, Clock(s.continues.front().due));
  return std::string(w.continues_heading);
}

Typed TypedCode(const Words& w, const std::string& text, size_t paired) {
  auto code = setupcode::Parse(text);
  if (!code) return {"", "", std::string(code.error().Is(setupcode::ErrTypo()) ? w.typo : w.not_a_code)};
  std::string question = Say(w.link_question, setupcode::Shown(code->text));
  if (paired > 0) question = std::string(w.already_paired) + question;
  return {code->text, question, ""};
}

}  // namespace quillmere::winui
