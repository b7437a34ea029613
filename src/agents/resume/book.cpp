/*
 * Keeps a list of entries that go from scheduled to typed or cancelled, and writes it as JSON for
 * the file and for phones. Operations that take an entry's id look it up with Find, edit a copy
 * and pass it to Change, which raises the revision only if a field differs; Add and Prune raise it
 * themselves. Finish refuses an entry that is no longer scheduled, so the first end stands. Encode
 * and ReadBook work from one table of fields, so both use the same keys.
 */
#include "agents/resume/book.h"

#include <algorithm>
#include <cstdint>

#include <utf8proc.h>

#include "agents/limits/model.h"
#include "agents/limits/readings.h"
#include "core/base/json_members.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents::resume {

namespace {

// Counted in code points, not bytes: 500 two-byte letters take 1000 bytes.
constexpr size_t kMaxText = 500;

utf8proc_category_t Category(long r) { return utf8proc_category(static_cast<utf8proc_int32_t>(r)); }

// Tab is tested by itself because Unicode files it under controls, not space separators.
bool IsEdgeBlank(long r) { return r == '\t' || (r >= 0 && Category(r) == UTF8PROC_CATEGORY_ZS); }

// The width of the blank rune that ends s, or 0.
size_t TrailingBlank(std::string_view s) {
  size_t start = s.size();
  // Steps back over continuation bytes (10xxxxxx), at most four bytes as no UTF-8 sequence is
  // longer. For U+3000, stored as E3 80 80, it stops on E3 and the width is 3.
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto [r, n] = base::DecodeRune(s.substr(start));
  if (n != s.size() - start) return 0;  // the last byte is no whole rune
  return IsEdgeBlank(r) ? n : 0;
}

// The members of an entry in continues.json, in the order they are written.
// A field is text or a number; `optional` ones are left out while empty or 0.
struct Field {
  const char* key;
  // T sets text and N sets number, leaving the other null; the loops below choose by whether text
  // is null.
  std::string Entry::*text;
  int64_t Entry::*number;
  bool optional;
};

constexpr Field T(const char* key, std::string Entry::*m, bool optional) { return {key, m, nullptr, optional}; }
constexpr Field N(const char* key, int64_t Entry::*m, bool optional) { return {key, nullptr, m, optional}; }

// A member of Entry that is not listed here is neither written nor read, so it would be lost when
// the host starts again from the file.
constexpr Field kFields[] = {
    T("id", &Entry::id, false),
    T("edit", &Entry::edit, false),
    T("account", &Entry::account, false),
    T("tool", &Entry::tool, false),
    T("toolName", &Entry::tool_name, false),
    T("session", &Entry::session, true),
    T("dir", &Entry::dir, true),
    T("title", &Entry::title, true),
    T("text", &Entry::text, false),
    N("made", &Entry::made, false),
    N("due", &Entry::due, false),
    T("state", &Entry::state, false),
    T("wait", &Entry::wait, true),
    T("why", &Entry::why, true),
    N("done", &Entry::done, true),
    T("device", &Entry::device, true),
    N("firstDue", &Entry::first_due, false),
    N("asked", &Entry::asked, true),
    N("typed", &Entry::typed, true),
};

base::Json FileObject(const Entry& e) {
  base::Json j = base::Json::object();
  for (const Field& f : kFields) {
    if (f.text != nullptr) {
      // An empty title is left out, while an empty account is still written as "".
      if (!f.optional || !(e.*f.text).empty()) j[f.key] = e.*f.text;
    } else if (!f.optional || e.*f.number != 0) {
      j[f.key] = e.*f.number;
    }
  }
  return j;
}

Entry FromFile(const base::Json& j) {
  // Stored times: a number cut toward zero and held to 64 bits, else 0.
  Entry e;
  for (const Field& f : kFields) {
    if (f.text != nullptr) {
      e.*f.text = base::MemberText(j, f.key);
    } else {
      e.*f.number = base::MemberInt(j, f.key);
    }
  }
  // Stored text is made safe to type again, as a phone's would be.
  e.text = Text(e.text);
  // The twelve-hour limits count from first_due, so an entry stored without one counts from its
  // due time rather than from 0.
  if (e.first_due == 0) e.first_due = e.due;
  return e;
}

}  // namespace

// The record can hold values that do not fit its state, so wait is shown only while scheduled, why
// only when cancelled and done only after the end. The members device, first_due, asked and typed
// are never sent.
base::Json Entry::Wire() const {
  base::Json j = base::Json::object();
  j["id"] = id;
  j["edit"] = edit;
  j["account"] = account;
  j["tool"] = tool;
  j["toolName"] = tool_name;
  j["text"] = text;
  j["made"] = made;
  j["due"] = due;
  j["state"] = state;
  if (!session.empty()) j["session"] = session;
  if (!dir.empty()) j["dir"] = dir;
  if (!title.empty()) j["title"] = title;
  if (!wait.empty() && Scheduled()) j["wait"] = wait;
  if (!why.empty() && state == kCancelled) j["why"] = why;
  if (done > 0 && !Scheduled()) j["done"] = done;
  return j;
}

std::string EntryID(std::string_view edit, std::string_view session) {
  std::string text(edit);
  // The bar marks where edit stops: "ab" with "c" and "a" with "bc" would otherwise hash the same
  // text.
  text += '|';
  text += session;
  return "c" + agents::limits::Hex16(text);
}

std::string Text(std::string_view text) {
  // Repaired first, so the loop below decodes valid text; a stray byte FF comes out as U+FFFD.
  const std::string valid = base::ValidUtf8(text);
  std::string out;
  std::string_view rest = valid;
  while (!rest.empty()) {
    auto [r, n] = base::DecodeRune(rest);
    const std::string_view rune = rest.substr(0, n);
    rest.remove_prefix(n);
    // Must come before the control test: tab, CR and LF are themselves below 0x20 and would
    // vanish, joining "go\non" into "goon".
    if (r == '\t' || base::IsLineBreak(r)) {
      out += ' ';
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || Category(r) == UTF8PROC_CATEGORY_CF) {
      continue;
    } else {
      out += rune;
    }
  }
  // Trimming waits until controls are gone, so a blank that stood behind one is now at the edge:
  // "\x01 go" becomes " go" and then "go".
  std::string_view kept = out;
  while (!kept.empty()) {
    auto [r, n] = base::DecodeRune(kept);
    if (!IsEdgeBlank(r)) break;
    kept.remove_prefix(n);
  }
  while (size_t n = TrailingBlank(kept)) kept.remove_suffix(n);
  if (kept.empty()) return "continue";
  return std::string(base::TruncateRunes(kept, kMaxText));
}

int64_t Due(std::string_view state, int64_t reset, int64_t now) {
  if (state == "held") {
    // One minute is added after the reset, but the result is at least 5 s away. A reset 30 s ago
    // gives now + 30 s; one 56 s ago would give now + 4 s, so now + 5 s is used.
    if (reset > 0) return std::max(reset + 60 * kSecond, now + 5 * kSecond);
    // Zero or a negative reset means the time is not known, so the entry is looked at again in 15
    // minutes.
    return now + 15 * 60 * kSecond;
  }
  return now + 5 * kSecond;
}

std::string EditID(std::string_view id) {
  const std::string valid = base::ValidUtf8(id);
  std::string_view rest = valid;
  size_t cut = 0;
  while (cut < rest.size()) {
    const size_t n = base::DecodeRune(rest.substr(cut)).second;
    // With 63 ASCII bytes and then a two-byte letter, 63 + 2 passes 64, so the result stops at 63
    // bytes.
    if (cut + n > kMaxEditBytes) break;
    cut += n;
  }
  return std::string(rest.substr(0, cut));
}

std::string Book::Encode() const {
  base::Json list = base::Json::array();
  for (const auto& e : entries) list.push_back(FileObject(e));
  base::Json file = base::Json::object();
  file["entries"] = std::move(list);
  file["v"] = 1;
  return base::WriteJson(file, base::kJsonStandard);
}

// The pointer leads into the entries vector, so it must not be used after an entry has been added
// or erased.
Entry* Book::Find(std::string_view id) {
  for (auto& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

void Book::Change(Entry& entry, const Entry& changed) {
  // This is why callers edit a copy: had they edited in place, the old values would be gone and no
  // difference could be seen.
  if (entry == changed) return;
  entry = changed;
  ++rev_;
}

void Book::Add(Entry entry) {
  if (entry.first_due == 0) entry.first_due = entry.due;
  // A session has at most one scheduled entry after this, the newest. Ended entries of the session
  // stay, and entries without a session never replace each other.
  if (!entry.session.empty()) {
    std::erase_if(entries, [&](const Entry& e) { return e.Scheduled() && e.session == entry.session; });
  }
  entries.push_back(std::move(entry));
  while (entries.size() > kMaxEntries) {
    // The ended entry nearest the front goes first; only when all are scheduled does the front one
    // go. An ended entry added to fifty scheduled ones is therefore dropped itself.
    auto it = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.Scheduled(); });
    entries.erase(it != entries.end() ? it : entries.begin());
  }
  ++rev_;
}

bool Book::Finish(std::string_view id, std::string_view state, std::string_view why, int64_t now) {
  Entry* e = Find(id);
  if (e == nullptr || !e->Scheduled()) return false;
  Entry c = *e;
  c.state = state;
  c.done = now;
  c.wait.clear();
  c.why.clear();
  c.asked = 0;
  // A why given with any other state is ignored, and an older one has just been cleared. The time
  // in typed is kept.
  if (state == kCancelled) c.why = why;
  Change(*e, c);
  return true;
}

bool Book::StillHeld(std::string_view id, int64_t reset, int64_t now) {
  Entry* e = Find(id);
  if (e == nullptr || !e->Scheduled()) return false;
  // Counted from first_due, which pushing due back does not move, so repeated holds cannot keep an
  // entry alive for ever. At exactly twelve hours it ends.
  if (now - e->first_due >= kTwelveHours) {
    Finish(id, kCancelled, "limit", now);
    return false;
  }
  Entry c = *e;
  c.due = Due("held", reset, now);
  c.wait = "limit";
  c.asked = 0;
  Change(*e, c);
  return true;
}

// Common path of Locked, Idle and Draft. Unlike StillHeld it leaves asked as it was.
bool Book::WaitFor(std::string_view id, std::string_view wait, int64_t delay, int64_t now) {
  Entry* e = Find(id);
  if (e == nullptr || !e->Scheduled()) return false;
  if (now - e->first_due >= kTwelveHours) {
    // An entry that was waiting for idle also ends with why "locked"; only "draft" keeps its own
    // word.
    Finish(id, kCancelled, wait == "draft" ? "draft" : "locked", now);
    return false;
  }
  Entry c = *e;
  c.due = now + delay;
  c.wait = wait;
  Change(*e, c);
  return true;
}

void Book::Asked(std::string_view id, int64_t now) {
  Entry* e = Find(id);
  if (e == nullptr || !e->Scheduled()) return;
  Entry c = *e;
  c.asked = now;
  Change(*e, c);
}

void Book::TypedAt(std::string_view id, int64_t now) {
  Entry* e = Find(id);
  // There is no test of the state here: an ended entry also gets the new times, but stays ended. A
  // scheduled one stays scheduled, waiting on "check", until Finish ends it.
  if (e == nullptr) return;
  Entry c = *e;
  c.wait = "check";
  c.typed = now;
  c.due = now + 10 * kSecond;
  Change(*e, c);
}

void Book::Watch(std::string_view id, int64_t now) {
  Entry* e = Find(id);
  if (e == nullptr || !e->Scheduled()) return;
  // Needs an earlier TypedAt: typed starts at 0, which on a real clock is far more than 90 s ago
  // and would cancel at once.
  if (now - e->typed >= 90 * kSecond) {
    Finish(id, kCancelled, "nostart", now);
    return;
  }
  Entry c = *e;
  c.due = now + 10 * kSecond;
  Change(*e, c);
}

bool Book::Replan(std::string_view id, int64_t due, int64_t now) {
  Entry* e = Find(id);
  if (e == nullptr || !e->Scheduled()) return false;
  // Entries waiting on "locked", "idle", "draft" or "check" already have a short retry of their
  // own, which a new plan must not move.
  if (!e->wait.empty() && e->wait != "limit") return false;
  // Only a clear gain counts. With due at T+600 s, a call at T may move it to T+570 s but not
  // T+571 s, and from T+540 s on nothing moves it.
  if (!(now < e->due - 60 * kSecond) || due > e->due - 30 * kSecond) return false;
  Entry c = *e;
  c.due = due;
  Change(*e, c);
  return true;
}

void Book::Prune(int64_t now) {
  const size_t removed = std::erase_if(entries, [&](const Entry& e) {
    // An end exactly twelve hours old is kept, matching the limit in Wire.
    return !e.Scheduled() && now - e.Ended() > kTwelveHours;
  });
  if (removed > 0) ++rev_;
}

void Book::Cancel(const Cancels& request, int64_t now) {
  for (const auto& word : request.words) {
    for (auto& e : entries) {
      if (!e.Scheduled()) continue;
      // The time of the request matters only for "all"; an id cancels its entry whenever it was
      // made. Finish edits in place without adding or erasing, so the loop over entries stays
      // valid.
      const bool named = word == "all" ? e.made <= request.asked : word == e.id;
      if (named) Finish(e.id, kCancelled, "you", now);
    }
  }
}

// Ended entries count too, for as long as the book still holds them.
bool Book::Took(std::string_view edit) const {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.edit == edit; });
}

// Hands out copies, so a caller can go through them while changing the book.
std::vector<Entry> Book::Scheduled() const {
  std::vector<Entry> out;
  for (const auto& e : entries) {
    if (e.Scheduled()) out.push_back(e);
  }
  return out;
}

std::vector<base::Json> Book::Wire(int64_t now) const {
  std::vector<const Entry*> waiting, ended;
  for (const auto& e : entries) {
    if (e.Scheduled()) {
      waiting.push_back(&e);
    } else if (now - e.Ended() <= kTwelveHours) {
      ended.push_back(&e);
    }
  }
  std::sort(waiting.begin(), waiting.end(), [](const Entry* a, const Entry* b) {
    // The id settles equal times, since std::sort may otherwise leave ties in either order.
    return a->due != b->due ? a->due < b->due : a->id < b->id;
  });
  std::sort(ended.begin(), ended.end(), [](const Entry* a, const Entry* b) {
    return a->done != b->done ? a->done > b->done : a->id < b->id;
  });
  std::vector<base::Json> out;
  for (const Entry* e : waiting) out.push_back(e->Wire());
  for (const Entry* e : ended) out.push_back(e->Wire());
  return out;
}

Book ReadBook(std::string_view data) {
  Book book;
  auto parsed = base::ParseJson(data);
  if (!parsed || !parsed->is_object()) return book;
  const auto it = parsed->find("entries");
  if (it == parsed->end() || !it->is_array()) return book;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    Entry e = FromFile(item);
    // A bad item is dropped alone; the rest keep their order.
    if (e.id.empty() || e.edit.empty() || e.account.empty()) continue;
    if (e.state != kScheduled && e.state != kTyped && e.state != kCancelled) continue;
    // Bypasses Add, so the revision stays 0 and no entry replaces another.
    book.entries.push_back(std::move(e));
  }
  return book;
}

}  // namespace quillmere::agents::resume
