/*
 * Turns a deck action into timed protocol records together with a note, a question or a refusal.
 * Tap picks the action's form for the computer's system, checks that it fits, asks for any
 * confirmation and only then has Send encode it; session actions leave before those checks through
 * Reply, which ends in Focus or Answer. Macros and turned controls reuse Send and merge its
 * records into one outcome. The planner's app and session lists are only read here, so the caller
 * has to keep them current between presses.
 */
#include "viewer/deckview/press.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quillmere::viewer::deckview {

using base::Json;
using std::chrono::milliseconds;

// Seven bytes, high byte first: a 16-bit code, the down byte and 32 bits of flags. Code 35 pressed
// with flags 0x120000 gives 0, 35, 1, 0, 0x12, 0, 0.
base::Bytes KeyPayload(int64_t code, bool down, int64_t flags) {
  const auto c = uint16_t(code);
  const auto f = uint32_t(flags);
  return {uint8_t(c >> 8), uint8_t(c), uint8_t(down ? 1 : 0), uint8_t(f >> 24), uint8_t(f >> 16), uint8_t(f >> 8), uint8_t(f)};
}

// The raw bits of dx and then dy, high byte first, and two zero bytes: ten bytes in all. The cast
// keeps the float's bit pattern, where a plain conversion would cut off the fraction.
base::Bytes ScrollPayload(float dx, float dy) {
  base::Bytes b;
  for (float v : {dx, dy}) {
    const uint32_t u = std::bit_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(u >> s));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

namespace {
base::Bytes Text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
// An empty key is left out of the request altogether, which is how a focus request goes without
// one.
base::Bytes AgentDo(const std::string& id, const std::string& op, const std::string& key) {
  Json j = Json::object();
  j["id"] = id;
  if (!key.empty()) j["key"] = key;
  j["op"] = op;
  return Text(base::WriteJson(j, base::kJsonPhone));
}
// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx, so "é"
// takes two bytes but counts once.
size_t Points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
// Press and release share one offset, so their order in the list is what puts the press first.
void Return(Outcome& o, base::Duration at) {
  o.Add(at, protocol::kKey, KeyPayload(36, true, 0));
  o.Add(at, protocol::kKey, KeyPayload(36, false, 0));
}
}  // namespace

Outcome Planner::Send(const deckkit::Action& a) const {
  Outcome o;
  if (a.kind == "cmd") {
    if (a.cmd.is_keys) {
      o.Add({}, protocol::kKey, KeyPayload(a.cmd.key, true, a.cmd.flags));
      o.Add({}, protocol::kKey, KeyPayload(a.cmd.key, false, a.cmd.flags));
    } else if (a.cmd.is_text) {
      // Text of up to 40 code points without a line break goes as kText, with Return strokes
      // behind it if enter is set. Anything else goes as one paste record whose first byte carries
      // the enter flag, so no strokes follow it.
      if (Points(a.cmd.text) > 40 || a.cmd.text.find('\n') != std::string::npos) {
        base::Bytes b{uint8_t(a.cmd.enter ? 1 : 0)};
        b.insert(b.end(), a.cmd.text.begin(), a.cmd.text.end());
        o.Add({}, protocol::kPasteText, std::move(b));
      } else {
        o.Add({}, protocol::kText, Text(a.cmd.text));
        if (a.cmd.enter) Return(o, {});
      }
    } else {
      o.Add({}, protocol::kAction, {uint8_t(a.cmd.action)});
    }
  } else if (a.kind == "app") {
    Resolved r = Resolve(a.app, terms.mac, apps);
    // Without an app list nothing can be sent yet; need_apps tells the caller to fetch it.
    if (r.ask) {
      o.need_apps = true;
      o.note = "Finding " + a.app.name + "…";
    } else if (!r.missing) {
      Json j = Json::object();
      j["bundleId"] = r.id;
      j["path"] = r.path;
      o.Add({}, protocol::kOpenApp, Text(base::WriteJson(j, base::kJsonPhone)));
      o.note = "Opening " + a.app.name;
    }
  } else if (a.kind == "agent") {
    const deckkit::Command* c = terms.kit->FindCommand(a.tool, a.id);
    if (c == nullptr) return o;
    if (c->text) {
      o.Add({}, protocol::kText, Text(*c->text));
      if (Presses(*c, a.enter)) Return(o, {});
    } else {
      for (size_t i = 0; i < c->keys.size(); ++i) {
        // Strokes start 90 ms apart, so a third one would go out at 180 ms.
        const auto at = milliseconds(90 * int64_t(i));
        o.Add(at, protocol::kKey, KeyPayload(c->keys[i].key, true, c->keys[i].flags));
        o.Add(at, protocol::kKey, KeyPayload(c->keys[i].key, false, c->keys[i].flags));
      }
    }
  } else if (a.kind == "session") {
    return Reply(a.op);
  }
  return o;
}

// Returns the first confirmation text found, or an empty string when none is needed. Macros are
// searched step by step through this same method, so a question inside a macro holds back the
// whole macro.
std::string Planner::Question(const deckkit::Action& action) const {
  const deckkit::Action& a = terms.ForOS(action);
  if (a.kind == "cmd" && !a.cmd.is_keys && !a.cmd.is_text) {
    const deckkit::KitAction* k = terms.kit->Action(a.cmd.action);
    return k ? k->confirm : "";
  }
  if (a.kind == "macro") {
    for (const deckkit::Step& s : a.steps) {
      if (std::string q = Question(*s.action); !q.empty()) return q;
    }
  }
  return "";
}

Outcome Planner::Tap(const deckkit::Key& key, const deckkit::Action& action, bool confirmed) const {
  const deckkit::Action& a = terms.ForOS(action);
  // Reply makes its own refusal when no session waits, so these actions need neither the fit check
  // nor a question.
  if (a.kind == "session") return Reply(a.op);
  if (Fit fit = terms.FitAction(apps, action); !fit.works) {
    Outcome o;
    o.note = fit.why.empty() ? "Not on this " + terms.Computer() : fit.why;
    o.warn = o.blocked = true;
    return o;
  }
  // The outcome with ask set holds no records; the caller comes back with confirmed true once the
  // user agrees.
  if (!confirmed) {
    if (std::string q = Question(action); !q.empty()) {
      Outcome o;
      o.ask = q;
      return o;
    }
  }
  if (a.kind == "macro") {
    Outcome o;
    base::Duration t{};
    for (const deckkit::Step& s : a.steps) {
      // A step that does not fit is skipped together with its delay, so later steps move forward.
      if (!terms.FitAction(apps, *s.action).works) continue;
      for (Out& out : Send(terms.ForOS(*s.action)).outs) o.Add(t + out.at, out.typ, std::move(out.payload));
      // The delay counts from this step to the next and is at least 90 ms. Delays of 0 and 200
      // start the steps at 0 and 90 ms and give a running time of 290 ms.
      t += milliseconds(std::max<int64_t>(s.delay_ms, 90));
    }
    o.running = t;
    o.note = terms.Detail(a);
    return o;
  }
  Outcome o = Send(a);
  if (o.note.empty()) o.note = terms.Detail(a);
  if (o.note.empty()) o.note = terms.Title(key);
  return o;
}

// A plain key stroke is split in two: down sends just the press, so the caller must also report
// the release or the key stays held on the computer. Other actions run whole on the press and do
// nothing on the release.
Outcome Planner::Hold(const deckkit::Key& key, bool down) const {
  const deckkit::Action& a = terms.ForOS(key.action);
  if (a.kind == "cmd" && a.cmd.is_keys) {
    Outcome o;
    o.Add({}, protocol::kKey, KeyPayload(a.cmd.key, down, a.cmd.flags));
    if (down) o.note = "Holding " + terms.Combo(a.cmd.key, a.cmd.flags);
    return o;
  }
  return down ? Tap(key, key.action, false) : Outcome{};
}

Outcome Planner::Steps(const std::optional<deckkit::Binding>& b, int d) const {
  Outcome o;
  if (!b || d == 0) return o;
  // A fast turn counts as at most 12 steps, which bounds the records and the scroll distance.
  const int n = std::min(d < 0 ? -d : d, 12);
  if (b->t == "steps") {
    // The binding must have the action for the side being turned to, since it is dereferenced
    // without a check.
    const deckkit::Action& action = d > 0 ? *b->more : *b->less;
    for (int i = 0; i < n; ++i) {
      for (Out& out : Send(terms.ForOS(action)).outs) o.Add(out.at, out.typ, std::move(out.payload));
    }
    o.note = terms.Detail(action);
  } else if (b->t == "scroll") {
    // The sign is reversed: one step up scrolls by -40, one step down by 40.
    const float v = 40.0f * float(n) * (d > 0 ? -1.0f : 1.0f);
    o.Add({}, protocol::kScroll, b->horizontal ? ScrollPayload(v, 0) : ScrollPayload(0, v));
  }
  return o;
}

Outcome Planner::Reply(const std::string& op) const {
  // A list that never came and a list with nobody waiting get different notes, yet both block the
  // press.
  const Session* s = sessions ? NeedingYou(*sessions) : nullptr;
  if (s == nullptr) {
    Outcome o;
    o.note = sessions ? "No AI session needs you" : host + " doesn't say what its AI sessions are doing";
    o.warn = o.blocked = true;
    return o;
  }
  const std::string name = SessionName(*sessions, *s);
  if (op == "show") return Focus(name, *s);
  return Answer(KeyFor(s->tool, op), ReplyName(op), name, *s);
}

Outcome Planner::Focus(const std::string& name, const Session& s) const {
  Outcome o;
  o.Add({}, protocol::kAgentRequest, AgentDo(s.id, "focus", ""));
  o.note = "Showing " + name;
  o.asked = s.id + "/focus";
  o.asked_text = name;
  return o;
}

Outcome Planner::Answer(const std::string& key, const std::string& label, const std::string& name, const Session& s) const {
  Outcome o;
  o.Add({}, protocol::kAgentRequest, AgentDo(s.id, "answer", key));
  // Labels may carry an explanation after " ·"; "2 · Yes, don't ask again" is shortened to "2".
  // The search includes the space, so none is left at the end.
  const auto cut = label.find(" ·");
  const std::string short_form = cut == std::string::npos ? label : label.substr(0, cut);
  o.note = "Sending " + short_form + " to " + name + "…";
  o.asked = s.id + "/answer";
  o.asked_text = short_form + " to " + name;
  return o;
}

}  // namespace quillmere::viewer::deckview
