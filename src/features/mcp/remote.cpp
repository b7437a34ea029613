/*
 * Lets apps on the web reach this computer's tools through a relay, once the user has allowed each
 * one. Messages from the relay enter at Received, which passes tool requests to Serve, connection
 * questions to Prompt and answers about the address to Registration; replies leave through Send.
 * The user's side enters at Command, which changes the state and describes it with Status. Both
 * sides share the state under mu_, which is let go before anything is sent. The switch, the
 * address and the allowed apps are kept on disk; the waiting question and the last calls live in
 * memory only.
 */
#include "features/mcp/remote.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include <re2/re2.h>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/base/time_units.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/private/private.h"

namespace quillmere::mcp {

namespace {

// Caps the list both when it is loaded and when an app is added.
constexpr size_t kAllowedKept = 10;
constexpr size_t kCallsKept = 20;
constexpr size_t kCallsShown = 8;
// Bounds the exchange in which the relay refuses an address, a new one is announced and that is
// refused too.
constexpr int kRenamesInARow = 3;

// 16 bytes give 32 lower-case hex digits, the form Open accepts. If one changes without the other,
// a saved address is dropped at the next start.
std::string NewConnector() { return base::HexEncode(base::SecureRandomBytes(16)); }

// A name or code from the relay, made safe to show: no control characters, at most 80 characters.
std::string Clean(std::string_view text, std::string_view fallback) {
  std::string out;
  for (char c : base::TrimSpace(text)) {
    // Compared as unsigned, so the bytes of UTF-8 characters, 128 and up, are kept rather than
    // taken for negative numbers.
    if (static_cast<unsigned char>(c) >= 32 && c != 127) out += c;
  }
  // Trimmed a second time because dropping a control character can bare a space behind it: "\x01
  // app" has become " app" here.
  out = std::string(base::TrimSpace(out));
  if (out.empty()) return std::string(fallback);
  return std::string(base::TruncateRunes(out, 80));
}

// Makes codes comparable however they were typed: "ab-12 cd" and "AB12CD" both give AB12CD.
std::string Normal(std::string_view code) {
  std::string out;
  for (char c : base::TrimSpace(code)) {
    if (c == '-' || c == ' ') continue;
    out += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Both cut fixed columns out of the RFC 3339 text: from 2024-05-06T07:08:09Z come 2024-05-06 and
// 07:08.
std::string LocalDate(base::Time t) { return base::FormatRFC3339(t).substr(0, 10); }
std::string LocalClock(base::Time t) { return base::FormatRFC3339(t).substr(11, 5); }

}  // namespace

std::filesystem::path RemotePath(const std::filesystem::path& dir) { return dir / "mcp-remote.json"; }

namespace {

// Why the stored state can't be taken as it is, or nothing when it can.
std::optional<std::string> Damage(const base::Json& file) {
  // A missing key is no damage, only one with the wrong type; the entries inside "allowed" are
  // judged later, one by one, in Open.
  if (!file.is_object()) return "not a JSON object";
  const auto typed = [&](const char* key, auto is) -> std::optional<std::string> {
    const base::Json* m = base::Member(file, key);
    if (m != nullptr && !is(*m)) return base::Sprintf("\"%s\" is of the wrong type", key);
    return std::nullopt;
  };
  if (auto d = typed("on", [](const base::Json& v) { return v.is_boolean(); })) return d;
  if (auto d = typed("connector", [](const base::Json& v) { return v.is_string(); })) return d;
  if (auto d = typed("allowed", [](const base::Json& v) { return v.is_array(); })) return d;
  return std::nullopt;
}

}  // namespace

base::Result<std::unique_ptr<Remote>> Remote::Open(const std::filesystem::path& dir) {
  std::unique_ptr<Remote> r(new Remote(RemotePath(dir)));
  base::RemoveLeftovers(r->path_);
  std::error_code ec;
  // Without a file the defaults stand, and nothing is written until a change is saved.
  if (!std::filesystem::exists(r->path_, ec)) return r;
  auto text = base::ReadFile(r->path_);
  // A file that can't be read at all is left in place and fails the opening; only one whose
  // content is bad is set aside.
  if (!text) return base::Fail(base::Error::Wrap(base::PathText(r->path_), text.error()));
  auto file = base::ParseJson(*text);
  std::optional<std::string> damage;
  if (!file) {
    damage = file.error().message();
  } else {
    damage = Damage(*file);
  }
  if (damage) {
    // A damaged file would keep remote assistants off for good, and the
    // commands that turn them on would find no state to change: it is kept
    // aside for the user and the state starts afresh.
    auto aside = base::SetAside(r->path_);
    if (!aside) return base::Fail(base::Error::Wrap(base::PathText(r->path_), aside.error()));
    base::Logf("mcp remote: %s can't be read (%s); kept as %s, use from ChatGPT starts off", base::PathText(r->path_), *damage,
               base::PathText(*aside));
    std::lock_guard lock(r->mu_);
    if (base::Status s = r->SaveLocked(); !s) return base::Fail(s.error());
    return r;
  }
  static const RE2 kConnector("^[0-9a-f]{32}$");
  r->on_ = base::MemberFlag(*file, "on");
  // An address of another form is left out without an error: URL stays empty until SetOn(true)
  // makes a new one.
  if (const std::string c = base::MemberText(*file, "connector"); RE2::FullMatch(c, kConnector)) r->connector_ = c;
  for (const auto& item : base::MemberList(*file, "allowed")) {
    // One bad entry is skipped and the rest still load; an unreadable time leaves the entry with
    // the default one.
    if (!item.is_object()) continue;
    Allowed allowed{base::MemberText(item, "client"), base::MemberText(item, "from"), {}};
    if (auto at = base::ParseRFC3339(base::MemberText(item, "at"))) allowed.at = *at;
    r->allowed_.push_back(std::move(allowed));
    // Entries are saved newest first, so stopping here drops the oldest.
    if (r->allowed_.size() == kAllowedKept) break;
  }
  return r;
}

// The callbacks given to serve hold this object's bare pointer, so it must outlive the last of
// them.
Remote::~Remote() { Wait(); }

void Remote::Wait() {
  std::unique_lock lock(mu_);
  served_.wait(lock, [this] { return serving_ == 0; });
}

// The caller holds mu_. The folder is dealt with first, and when that fails the file isn't
// written.
base::Status Remote::SaveLocked() {
  base::Json allowed = base::Json::array();
  for (const auto& a : allowed_) allowed.push_back({{"client", a.client}, {"from", a.from}, {"at", base::FormatRFC3339(a.at)}});
  const base::Json file = {{"on", on_}, {"connector", connector_}, {"allowed", allowed}};
  if (base::Status s = private_::Folder(path_.parent_path()); !s) return s;
  return base::WriteJsonFile(path_, file, {.escape_html = false, .indent = "  ", .final_newline = true});
}

// Called without mu_ held, so a slow send doesn't block the other methods. A failed message is
// logged and not kept for another try.
void Remote::Send(const base::Json& message) {
  if (!send) return;
  if (base::Status s = send(message); !s) base::Logf("mcp remote: the relay isn't reachable right now (%v)", s.error());
}

bool Remote::On() {
  std::lock_guard lock(mu_);
  return on_;
}

// Gives the web form of the relay's address: wss turns into https and ws into http, with 6 and 5
// being the lengths of the prefixes cut off. One trailing slash is dropped so that the path
// doesn't start with two.
std::string Remote::URL() {
  std::lock_guard lock(mu_);
  if (relay.empty() || connector_.empty()) return "";
  std::string base = relay;
  if (base.ends_with('/')) base.pop_back();
  if (base.starts_with("wss://")) base = "https://" + base.substr(6);
  if (base.starts_with("ws://")) base = "http://" + base.substr(5);
  return base + "/mcp/" + connector_;
}

// Tells the relay the address and whether it is on; being off is announced as well. The message is
// built under the lock, so its id and switch belong together.
void Remote::Announce() {
  base::Json message;
  {
    std::lock_guard lock(mu_);
    if (connector_.empty()) return;
    message = {{"mcpConnector", {{"id", connector_}, {"name", name}, {"on", on_}}}};
  }
  Send(message);
}

base::Status Remote::SetOn(bool on) {
  base::Status saved;
  {
    std::lock_guard lock(mu_);
    // Takes effect in memory and is announced even when saving fails; the caller gets the save
    // error. Turning off keeps the address and the allowed apps, so turning on again brings back
    // the same address.
    on_ = on;
    if (on && connector_.empty()) connector_ = NewConnector();
    if (!on) pending_.reset();
    // Unknown again until the relay answers the announcement below.
    registered_.reset();
    saved = SaveLocked();
  }
  base::Logf("mcp remote: %s", on ? "on" : "off");
  Announce();
  return saved;
}

base::Status Remote::Revoke() {
  base::Status saved;
  {
    std::lock_guard lock(mu_);
    // The switch stays as it is: only the address is replaced, and what was tied to the old one is
    // forgotten.
    connector_ = NewConnector();
    allowed_.clear();
    pending_.reset();
    calls_.clear();
    registered_.reset();
    saved = SaveLocked();
  }
  base::Log("mcp remote: revoked; new address");
  Announce();
  return saved;
}

// An unverified app is shown with the place it returns to, not with the origin it claims.
std::string Remote::Describe(const Consent& c) const {
  return c.verified ? base::Sprintf("%s (%s)", c.client, c.from) : base::Sprintf("%s (returns to %s)", c.client, c.redirect);
}

base::Status Remote::Answer(const std::string& code, bool allow) {
  Consent c;
  base::Status saved;
  {
    std::lock_guard lock(mu_);
    // A question counts as passed at the very moment it expires, and is cleared here.
    if (!pending_ || pending_->expires <= now()) {
      pending_.reset();
      return base::Fail("nothing is asking to connect right now (a request waits 10 minutes)");
    }
    // A wrong code leaves the question waiting, so the user can try again until it expires.
    if (Normal(code) != Normal(pending_->code)) {
      return base::Fail("that isn't the code of the app asking to connect: use the one your browser shows");
    }
    c = *pending_;
    pending_.reset();
    if (allow) {
      // For an unverified app the redirect is stored as its origin, the same text Describe showed
      // the user. The newest entry goes first, so the eleventh pushes out the oldest. A denial
      // changes nothing on disk and isn't saved.
      allowed_.push_front({c.client, c.verified ? c.from : c.redirect, now()});
      if (allowed_.size() > kAllowedKept) allowed_.resize(kAllowedKept);
      saved = SaveLocked();
    }
  }
  Send({{"mcpConsentReply", {{"allow", allow}, {"id", c.id}}}});
  base::Logf("mcp remote: %s %s", allow ? "allowed" : "denied", c.client);
  return saved;
}

// True means the message was one of the three kinds handled here, even if its content was no
// object and was ignored; false leaves it to the caller.
bool Remote::Received(std::string_view text) {
  auto message = base::ParseJson(text);
  if (!message || !message->is_object()) return false;
  if (const auto m = message->find("mcp"); m != message->end()) {
    if (m->is_object()) {
      std::map<std::string, std::string> headers;
      if (const auto h = m->find("headers"); h != m->end() && h->is_object()) {
        for (const auto& [k, v] : h->items()) {
          // Names are lowered so that serve can look them up without regard to case; values that
          // aren't strings are left out.
          if (v.is_string()) headers[base::ToLower(k)] = v.get<std::string>();
        }
      }
      Serve(base::MemberText(*m, "id"), base::MemberText(*m, "client"), base::MemberText(*m, "body"), headers);
    }
    return true;
  }
  if (const auto c = message->find("mcpConsent"); c != message->end()) {
    if (c->is_object()) Prompt(*c);
    return true;
  }
  if (const auto r = message->find("mcpConnector"); r != message->end()) {
    if (r->is_object())
      Registration(base::MemberText(*r, "id"), base::MemberFlag(*r, "ok"), base::MemberText(*r, "error"));
    return true;
  }
  return false;
}

void Remote::Serve(const std::string& id, const std::string& client_raw, const std::string& body,
                   const std::map<std::string, std::string>& headers) {
  const std::string client = Clean(client_raw, "An app");
  // The request still gets a reply while turned off, so the app isn't left waiting. The id in it
  // is null, as the body hasn't been parsed.
  if (!On() || !serve) {
    return Reply(
        id, client, body, 503,
        R"({"error":{"code":-32001,"message":"Use from ChatGPT is turned off on this computer."},"id":null,"jsonrpc":"2.0"})");
  }
  {
    // Counted before serve is called, since the callback may run before serve returns. The lock is
    // let go first because the callback takes it too.
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Answered when the request's tools answer: no thread waits meanwhile.
  serve(client, body, headers, [this, id, client, body](int status, std::string answer) {
    // Replied before the count goes down, so Wait returns only after the reply is done. The notice
    // is given under mu_, which keeps a waiting destructor from going on before notify_all has
    // finished. The callback must run once for each request, or Wait's count is wrong.
    Reply(id, client, body, status, answer);
    std::lock_guard lock(mu_);
    --serving_;
    served_.notify_all();
  });
}

// The body and the answer are parsed only for the call list and the log: when either isn't JSON,
// the answer still goes out with its status. An empty answer is sent as null.
void Remote::Reply(const std::string& id, const std::string& client, const std::string& body, int status,
                   const std::string& answer) {
  std::string method, tool;
  if (auto request = base::ParseJson(body); request && request->is_object()) {
    method = base::MemberText(*request, "method");
    if (const auto p = request->find("params"); p != request->end() && p->is_object())
      tool = base::MemberText(*p, "name");
  }
  bool tool_error = false;
  if (auto response = base::ParseJson(answer); response && response->is_object()) {
    // A tool that fails answers with status 200 and isError set, so the status alone doesn't show
    // whether the call worked.
    if (const auto r = response->find("result"); r != response->end() && r->is_object()) {
      tool_error = base::MemberFlag(*r, "isError");
    }
  }
  // Other methods, such as ping, are logged but don't use up places in the list. A call turned
  // away with 503 is listed as failed.
  if (method == "tools/call") {
    std::lock_guard lock(mu_);
    calls_.push_front({now(), client, tool, status == 200 && !tool_error});
    if (calls_.size() > kCallsKept) calls_.resize(kCallsKept);
  }
  // The answer goes before the log line, which a busy disk may hold up.
  Send({{"mcpReply", {{"body", answer.empty() ? base::Json() : base::Json(answer)}, {"id", id}, {"status", status}}}});
  base::Logf("mcp remote: %s %s%s → %d%s", client, method.empty() ? "?" : method,
             method == "tools/call" ? " " + tool : "", status, tool_error ? " (tool error)" : "");
}

void Remote::Prompt(const base::Json& m) {
  Consent c{base::MemberText(m, "id"),
            Clean(base::MemberText(m, "client"), "An app"),
            Clean(base::MemberText(m, "from"), "?"),
            Clean(base::MemberText(m, "redirect"), "?"),
            Clean(base::MemberText(m, "code"), "?"),
            base::MemberFlag(m, "verified"),
            {}};
  // A time the host can't hold is no expiry: the consent counts as passed.
  if (const auto ms = base::FindNumber(m, "expires")) {
    // A missing time ends the same way: the default Time lies in the past, and the request is
    // denied below.
    c.expires = base::CheckedUnixTime<std::chrono::milliseconds>(*ms).value_or(base::Time{});
  }
  bool live = false, again = false;
  {
    std::lock_guard lock(mu_);
    live = on_ && c.expires > now();
    if (live) {
      // The same question sent again is neither stored nor logged twice. One with another id takes
      // the place of the waiting one, as only one is held.
      again = pending_ && pending_->id == c.id;
      if (!again) pending_ = c;
    }
  }
  if (live) {
    if (!again) {
      base::Logf(
          "mcp remote: %s asks to connect, code %s. If your browser shows the same code: quillmere-host mcp remote "
          "approve %s (or deny %s)",
          Describe(c), c.code, c.code, c.code);
    }
    return;
  }
  // Turned off or already expired: denied at once, without asking the user.
  Send({{"mcpConsentReply", {{"allow", false}, {"id", c.id}}}});
}

void Remote::Registration(const std::string& id, bool ok, const std::string& error) {
  bool renamed = false;
  {
    std::lock_guard lock(mu_);
    // An answer about an address that has since been replaced says nothing about the current one.
    if (id != connector_) return;
    registered_ = ok;
    if (ok) {
      // An accepted address gives the next refusals a full count again. Without one, the first
      // three refusals each bring a new address and the fourth leaves the connector refused, which
      // Status then tells the user.
      renamed_ = 0;
    } else if ((error == "taken" || error == "revoked") && renamed_ < kRenamesInARow) {
      ++renamed_;
      connector_ = NewConnector();
      (void)SaveLocked();
      renamed = true;
    }
  }
  if (!ok) base::Logf("mcp remote: the relay refused the connector (%s)", error);
  // Only after the block above, as Announce takes mu_ itself.
  if (renamed) Announce();
}

std::string Remote::Status() {
  // URL takes mu_ itself, so it has to be asked before the lock here.
  const std::string url = URL();
  std::lock_guard lock(mu_);
  if (!on_) {
    return "Use from ChatGPT: off\n  ChatGPT, Claude and other apps on the web could set up your phone's deck and "
           "send to your phone through\n  Quillmere's relay, once you allow each one. Turn it on with: "
           "quillmere-host mcp remote on\n";
  }
  std::string out = "Use from ChatGPT: on\n";
  if (!url.empty()) {
    out += base::Sprintf(
        "Address: %s\n  Paste it as a new connector in ChatGPT (Settings › Apps & Connectors, developer mode) or "
        "Claude\n  (Settings › Connectors › Add custom connector), then approve it here.\n",
        url);
  } else {
    out += "  Anywhere access is off (the host runs with -relay \"\"): apps on the web can't reach this computer.\n";
  }
  // No value means the relay hasn't answered yet, which isn't shown as a refusal.
  if (registered_ && !*registered_) {
    out += "  The relay refused this address: quillmere-host mcp remote revoke makes a new one.\n";
  }
  if (pending_ && pending_->expires > now()) {
    out += base::Sprintf(
        "Asking to connect: %s, code %s\n  If your browser shows the same code: quillmere-host mcp remote approve %s "
        "(or deny %s)\n",
        Describe(*pending_), pending_->code, pending_->code, pending_->code);
  }
  if (!allowed_.empty()) {
    out += "Allowed:\n";
    for (const auto& a : allowed_) out += base::Sprintf("  %s (%s), %s\n", a.client, a.from, LocalDate(a.at));
  }
  if (!calls_.empty()) {
    out += "Last calls:\n";
    // The newest call is at the front, so these are the latest 8 of up to 20 kept.
    for (size_t i = 0; i < calls_.size() && i < kCallsShown; ++i) {
      const Call& c = calls_[i];
      out += base::Sprintf("  %s  %s  %s  %s\n", LocalClock(c.at), c.client, c.tool, c.ok ? "ok" : "failed");
    }
  }
  return out + "Not offered from the internet: deleting deck pages or keys, sending files.\n";
}

// Returns the text to show and the outcome. For "on", "off" and "revoke" both can matter: the
// change holds in memory and is described even when saving it failed.
std::pair<std::string, base::Status> Remote::Command(const std::string& command, const std::string& code) {
  if ((command == "approve" || command == "deny") && base::TrimSpace(code).empty()) {
    return {"", base::Failf("say the code too: quillmere-host mcp remote %s <code>", command)};
  }
  if (command == "on") {
    // Done before Status is called, so the text shows the state after the change.
    base::Status s = SetOn(true);
    return {Status(), s};
  }
  if (command == "off") {
    return {"Use from ChatGPT: off. Apps you connected can't reach this computer until you turn it on again.\n",
            SetOn(false)};
  }
  if (command == "status" || command.empty()) return {Status(), base::Ok()};
  if (command == "revoke") {
    base::Status s = Revoke();
    return {"The old address stopped working, and the apps allowed were forgotten.\n" + Status(), s};
  }
  if (command == "approve" || command == "deny") {
    const bool allow = command == "approve";
    base::Status s = Answer(code, allow);
    // Covers a wrong or late code, but also an approval that couldn't be saved, for which the
    // relay has already been told yes.
    if (!s) return {"", s};
    return {allow ? "Allowed. The app finishes connecting by itself.\n" : "Denied.\n", base::Ok()};
  }
  return {"", base::Failf("unknown command %q: on, off, status, revoke, approve <code> or deny <code>", command)};
}

}  // namespace quillmere::mcp
