/*
 * Builds the JSON object of each kind of note and hands it to mailbox::Frame, which returns the
 * finished text or an error. The functions keep no state of their own: ids are hashes of their
 * inputs, so an alert built again for the same episode carries the same id, and a later settled
 * note can name it. AlertNote and NudgeNote answer a failed frame by dropping members and framing
 * again, while the other builders pass the error straight to the caller.
 */
#include "agents/away/notes.h"

#include "core/base/bytes.h"
#include "core/base/utf8.h"
#include "core/crypto/hash.h"
#include "net/mailbox/mailbox.h"

namespace quillmere::agents::away {
namespace {

using agents::sessions::Session;
using base::Json;

constexpr size_t kRecapText = 160;

int64_t Ms(base::Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// Keeps the first 16 hex digits, 64 bits of the hash, so an id has the same length however long
// the text is.
std::string Digest16(const std::string& text) {
  return base::HexEncode(crypto::Sha256({base::AsBytes(text)})).substr(0, 16);
}

std::string ToolId(const Session& s) { return s.found.tool ? s.found.tool->id : std::string(); }
std::string ToolName(const Session& s) { return s.found.tool ? s.found.tool->name : std::string(); }

bool HasQuestion(const Session& s) { return s.guard && !s.guard->is_null(); }

// A command that is not a string counts as present; a missing or empty one does not, since
// dropping it would hardly shorten the note.
bool HasCommand(const Json& question) {
  if (!question.is_object()) return false;
  auto it = question.find("command");
  return it != question.end() && !(it->is_string() && it->get<std::string>().empty());
}

int64_t Count(const Json& recap, const char* key) {
  auto it = recap.find(key);
  return it != recap.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

// The state and its start are part of the hash, so a session that waits a second time gets a new
// id even though its session ID is the same.
std::string AlertID(const Session& session) {
  return "a" + Digest16(session.ID() + "|" + session.state + "|" + std::to_string(Ms(session.since)));
}

std::string AwayID(const std::string& why, int64_t at_ms) { return "c" + Digest16(why + "|" + std::to_string(at_ms)); }

std::optional<Json> ShortRecap(const std::optional<Json>& recap) {
  if (!recap || !recap->is_object()) return std::nullopt;
  Json out = Json::object();
  if (auto it = recap->find("added"); it != recap->end() && it->is_number_integer()) out["added"] = *it;
  if (auto it = recap->find("removed"); it != recap->end() && it->is_number_integer()) out["removed"] = *it;
  // Adds the files that are only counted to those that are listed: moreFiles 4 beside two listed
  // files gives 6. A missing or non-integer moreFiles counts as 0.
  int64_t files = Count(*recap, "moreFiles");
  if (auto it = recap->find("files"); it != recap->end() && it->is_array()) files += static_cast<int64_t>(it->size());
  out["files"] = files;
  int64_t passed = 0, failed = 0;
  if (auto it = recap->find("tests"); it != recap->end() && it->is_array()) {
    for (const Json& t : *it) {
      // Only an object whose ok is the boolean true passes. An entry that is no object gets
      // t.end() here and so falls through to failed, like one without ok.
      auto ok = t.is_object() ? t.find("ok") : t.end();
      if (ok != t.end() && ok->is_boolean() && ok->get<bool>()) {
        ++passed;
      } else {
        ++failed;
      }
    }
  }
  out["passed"] = passed;
  out["failed"] = failed;
  if (auto it = recap->find("text"); it != recap->end() && it->is_string() && !it->get<std::string>().empty()) {
    // The limit counts code points, not bytes: 170 two-byte letters are cut to 160, which take 320
    // bytes.
    out["text"] = std::string(base::TruncateRunes(it->get<std::string>(), kRecapText));
  }
  return out;
}

base::Result<std::string> AlertNote(int64_t now_ms, const std::string& from, const Session& session) {
  Json alert = Json::object();
  alert["dir"] = session.Folder();
  alert["from"] = from;
  alert["id"] = AlertID(session);
  alert["left"] = now_ms;
  alert["session"] = session.ID();
  alert["since"] = Ms(session.since);
  alert["state"] = session.state;
  if (!session.title.empty()) alert["title"] = session.title;
  alert["tool"] = ToolId(session);
  alert["toolName"] = ToolName(session);
  if (!session.waiting_for.empty()) alert["waitingFor"] = session.waiting_for;
  // The guard goes only with a waiting session and the recap only with a done one, so an alert
  // carries at most one of them.
  const bool question = session.state == "waiting" && HasQuestion(session);
  if (question) alert["guard"] = *session.guard;
  std::optional<Json> recap = session.state == "done" ? ShortRecap(session.recap) : std::nullopt;
  if (recap) alert["recap"] = *recap;
  // Captures the alert by reference, so each call frames what the erasures so far have left.
  auto frame = [&] { return mailbox::Frame("agentAlert", Json{{"alert", alert}}); };

  auto note = frame();
  if (note) return note;
  const bool titled = alert.contains("title");
  // None of the members that may be shed is there, so the first error is final, as with a
  // waiting_for of 5000 bytes.
  if (!question && !recap && !titled) return note;
  // A long command goes first: the question itself still tells the phone to look.
  if (question && HasCommand(alert["guard"])) {
    alert["guard"].erase("command");
    if (note = frame(); note) return note;
  }
  // Erasing an absent member does nothing, so both names are erased without asking which one is
  // there.
  if (question || recap) {
    alert.erase("guard");
    alert.erase("recap");
    note = frame();
    if (note || !titled) return note;
  }
  // The title goes last. If the alert is still too long without it, the caller gets that error.
  alert.erase("title");
  return frame();
}

base::Result<std::string> NudgeNote(int64_t now_ms, const std::string& from, const Session& session) {
  const agents::sessions::Alert a = session.alert.value_or(agents::sessions::Alert{});
  Json nudge = Json::object();
  if (a.count > 0) nudge["count"] = a.count;
  nudge["dir"] = session.Folder();
  nudge["from"] = from;
  nudge["id"] = a.id;
  nudge["kind"] = a.kind;
  nudge["left"] = now_ms;
  if (a.minutes > 0) nudge["minutes"] = a.minutes;
  nudge["session"] = session.ID();
  nudge["since"] = a.since;
  if (!session.title.empty()) nudge["title"] = session.title;
  nudge["tool"] = ToolId(session);
  nudge["toolName"] = ToolName(session);
  if (a.usual > 0) nudge["usual"] = a.usual;
  if (!a.what.empty()) nudge["what"] = a.what;
  auto note = mailbox::Frame("agentNudge", Json{{"nudge", nudge}});
  // The title is the one member a nudge sheds; an error with no title present is returned as it
  // is.
  if (note || !nudge.contains("title")) return note;
  nudge.erase("title");
  return mailbox::Frame("agentNudge", Json{{"nudge", nudge}});
}

// Nothing is shed here: a decision that does not fit gives an error. The folder flag of the notice
// is not sent.
base::Result<std::string> GuardedNote(const std::string& from, const agents::guard::Notice& d) {
  Json g = Json::object();
  g["at"] = d.at;
  g["decision"] = d.decision;
  g["dir"] = d.dir;
  g["from"] = from;
  g["id"] = d.id;
  if (d.more > 0) g["more"] = d.more;
  g["project"] = d.project;
  g["risk"] = d.risk;
  g["tool"] = d.tool;
  g["toolName"] = d.tool_name;
  if (!d.what.empty()) g["what"] = d.what;
  return mailbox::Frame("agentGuarded", Json{{"guarded", std::move(g)}});
}

base::Result<std::string> NoticeNote(const notices::Notice& notice) {
  return mailbox::Frame("notice", Json{{"notice", notice.ToJson()}});
}

base::Result<std::string> AwayNote(const std::string& why, int64_t at_ms, const std::string& from) {
  // The id depends on the reason and time alone, so the notes to several phones about one
  // departure share it.
  return mailbox::Frame("computerAway", Json{{"away", Json{{"at", at_ms}, {"from", from}, {"id", AwayID(why, at_ms)}, {"why", why}}}});
}

base::Result<std::string> SettledNote(const std::string& session, const std::string& alert) {
  return mailbox::Frame("agentSettled", Json{{"id", alert}, {"session", session}});
}

}  // namespace quillmere::agents::away
