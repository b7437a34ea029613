/*
 * Sends files, a text, a link or a plain notification to a paired phone when an assistant asks.
 * Both tools decode the raw JSON, check it, choose a phone through SendPhone and reply through the
 * Answer callback, so a bad request fails before the host is asked to send. Text and links become
 * notices, answered when DeliverNotice calls back; files go to the host's queue and are answered
 * at once. ToolSend needs the phone to be linked, while ToolNotify doesn't, since a notification
 * can be kept for later.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base/format.h"
#include "core/base/json_members.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "features/mcp/args.h"
#include "features/mcp/phones.h"
#include "features/mcp/tools.h"

namespace quillmere::mcp {

namespace {

using S = Shape;

constexpr uintmax_t kMaxFile = uintmax_t(4) << 30;  // 4 GiB, that size itself still sent

// An explicit null counts as absent, but an empty string or list counts as given:
// {"files":[],"text":"hi"} gives two things, not one.
bool Given(const base::Json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// An http or https address with a host, as a link the phone can open.
bool WebLink(std::string_view link) {
  if (link.size() > 8192) return false;
  // Read as unsigned so that the bytes of non-ASCII characters, 0x80 and up, aren't negative and
  // taken for control characters.
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const size_t colon = link.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::ToLower(link.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = link.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any user part goes before the port is cut; otherwise user:pw@host would be cut at its first
  // colon and give "user" as the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so it is cut after the bracket: [::1]:8080 gives [::1].
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty() && host.find(' ') == std::string_view::npos;
}

// Needs a live link whose deck_said and shows_notices are both set, and fails without calling
// DeliverNotice otherwise. The callback holds its own copies of the name and the wording, so it
// doesn't depend on this call's locals.
void SendNotice(ToolHost& host, const store::Device& phone, const std::string& what, const notices::Notice& n,
                Answer answer) {
  const std::string name = ShownName(phone);
  const auto links = host.LiveLinks();
  const bool shows = std::any_of(links.begin(), links.end(), [&](const LiveLink& l) {
    return l.device == phone.id && l.deck_said && l.shows_notices;
  });
  if (!shows) return answer(Fail(base::Sprintf("%s's Quillmere can't take %s yet: it needs updating", name, what)));
  host.DeliverNotice(phone.id, n, [name, what, answer = std::move(answer)](base::Result<NoticeDelivery> delivered) {
    if (!delivered) return answer(Fail("couldn't keep it for the phone: " + delivered.error().message()));
    // Any state but "shown" is worded as sent; the delivery field carries the exact state.
    const std::string text = delivered->state == "shown"
                                 ? base::Sprintf("%s shows %s as a notification now.", name, what)
                                 : base::Sprintf("Sent %s to %s as a notification.", what, name);
    answer(OK(text, {{"delivery", delivered->state},
                     {"ok", true},
                     {"phone", name},
                     {"sent", base::Json::array({what})},
                     {"skipped", base::Json::array()}}));
  });
}

// A relative path fails the whole call, while a missing file, a folder or an oversized file is
// skipped with its reason and the rest go on. The host is asked to queue files after all paths are
// checked, so a failure in the loop leaves nothing half sent.
Result SendFiles(ToolHost& host, const store::Device& phone, const std::vector<std::string>& paths) {
  const std::string name = ShownName(phone);
  if (paths.empty() || paths.size() > 20) return Fail("send 1 to 20 files at a time");
  std::vector<std::filesystem::path> accepted;
  std::vector<std::string> skipped;
  for (const auto& p : paths) {
    const std::filesystem::path path = base::PathFromText(p);
    if (!path.is_absolute()) {
      return Fail(base::Sprintf("“%s” isn't an absolute path: give the whole path, from /", p));
    }
    const std::string last = base::PathText(path.filename());
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
      skipped.push_back(last + " (not there)");
    } else if (std::filesystem::is_directory(status)) {
      skipped.push_back(last + " (a folder: send the files in it)");
    } else if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kMaxFile) {
      skipped.push_back(last + " (over 4 GB)");
    } else {
      accepted.push_back(path);
    }
  }
  if (accepted.empty()) return Fail("nothing to send: " + Joined(skipped));
  const auto peer = host.Files();
  if (!peer) return Fail("files can't be sent from this host right now");
  // host.SendFiles takes no device, so this comparison is what keeps the files from going to a
  // phone other than the chosen one.
  if (peer->device != phone.id) {
    return Fail(base::Sprintf(
        "files go to another device linked to this computer right now: try again once it's done (or once %s is the "
        "one using this computer)",
        name));
  }
  if (!peer->takes_files) return Fail(base::Sprintf("%s's Quillmere doesn't take files yet: it needs updating", name));
  const FilesQueued queued = host.SendFiles(accepted);
  // From here skipped holds both the reasons found above and the host's own.
  skipped.insert(skipped.end(), queued.not_sent.begin(), queued.not_sent.end());
  base::Json sent = base::Json::array();
  for (const auto& p : accepted) {
    const std::string last = base::PathText(p.filename());
    // The host's refusals are matched by name plus " (", so a refused "ab (…)" doesn't drop a file
    // called "a" from the sent list.
    const bool refused = std::any_of(queued.not_sent.begin(), queued.not_sent.end(),
                                     [&](const std::string& s) { return s.starts_with(last + " ("); });
    if (!refused) sent.push_back(last);
  }
  if (queued.queued == 0) return Fail("nothing could be sent: " + Joined(skipped));
  std::string text = base::Sprintf("Sending %d file(s) to %s: they land in Downloads/Quillmere.", queued.queued, name);
  if (!skipped.empty()) text += " Not sent: " + Joined(skipped) + ".";
  return OK(text, {{"ok", true}, {"phone", name}, {"sent", sent}, {"skipped", skipped}});
}

}  // namespace

// Checks run in a fixed order: the fields, that exactly one thing is given, the phone, its link,
// and last the content. A bad text for an unlinked phone is therefore answered with the link
// message.
void ToolSend(ToolHost& host, std::string_view raw, Answer answer) {
  auto a = Decode(raw, S::Record({{"phone", S::Text()},
                                  {"files", S::List(S::Text())},
                                  {"text", S::Text()},
                                  {"link", S::Text()}}));
  if (!a) return answer(Fail(a.error().message()));
  const int given = int(Given(*a, "files")) + int(Given(*a, "text")) + int(Given(*a, "link"));
  if (given != 1) return answer(Fail("give exactly one of files, text or link"));
  auto phone = SendPhone(host, base::MemberText(*a, "phone"));
  if (!phone) return answer(Fail(phone.error().message()));
  const auto links = host.LiveLinks();
  if (std::none_of(links.begin(), links.end(), [&](const LiveLink& l) { return l.device == phone->id; })) {
    return answer(Fail(base::Sprintf(
        "%s isn't linked to this computer right now: open Quillmere on it (or use notify_phone, which waits for it)",
        ShownName(*phone))));
  }
  const std::string from = host.Facts().name;
  // Given has ruled out null here, which get would throw on.
  if (Given(*a, "files")) return answer(SendFiles(host, *phone, (*a)["files"].get<std::vector<std::string>>()));
  if (Given(*a, "text")) {
    const std::string text = base::MemberText(*a, "text");
    // Counted in characters, not bytes: 100,000 four-byte emoji still pass.
    const size_t n = base::RuneCount(text);
    if (n < 1 || n > 100000) return answer(Fail("text is 1 to 100,000 characters"));
    // The notice's body is just a preview from FirstLine, limited to 1000 characters; the whole
    // text travels in copy.
    notices::Notice notice = notices::New(from, "Text from " + from, FirstLine(text, 1000));
    notice.copy = text;
    return SendNotice(host, *phone, "the text", notice, std::move(answer));
  }
  // Trimmed first, since a leading space would become part of the scheme and make WebLink refuse
  // it.
  const std::string link(base::TrimSpace(base::MemberText(*a, "link")));
  if (!WebLink(link)) return answer(Fail("a link must be an http or https address, at most 8 KB"));
  notices::Notice notice = notices::New(from, "Link from " + from, link);
  notice.url = link;
  SendNotice(host, *phone, "the link", notice, std::move(answer));
}

// Looks for no live link: the state DeliverNotice reports decides the wording. Title and body are
// checked before the phone is looked up.
void ToolNotify(ToolHost& host, std::string_view raw, Answer answer) {
  auto a = Decode(raw, S::Record({{"phone", S::Text()}, {"title", S::Text()}, {"body", S::Text()}}));
  if (!a) return answer(Fail(a.error().message()));
  const std::string title(base::TrimSpace(base::MemberText(*a, "title")));
  const std::string body = base::MemberText(*a, "body");
  const size_t title_n = base::RuneCount(title);
  if (title_n < 1 || title_n > 80) return answer(Fail("a notification's title is 1 to 80 characters"));
  // There is no lower limit, so a title alone is enough.
  if (base::RuneCount(body) > 1000) return answer(Fail("a notification's text is at most 1000 characters"));
  auto phone = SendPhone(host, base::MemberText(*a, "phone"));
  if (!phone) return answer(Fail(phone.error().message()));
  const std::string name = ShownName(*phone);
  const notices::Notice n = notices::New(host.Facts().name, title, body);
  host.DeliverNotice(phone->id, n, [name, answer = std::move(answer)](base::Result<NoticeDelivery> delivered) {
    if (!delivered) return answer(Fail("couldn't keep the notification: " + delivered.error().message()));
    std::string text;
    if (delivered->state == "shown") {
      text = name + " shows the notification now.";
    } else if (delivered->state == "sent") {
      text = "Sent the notification to " + name + ".";
    } else {
      // Reached for any state but shown and sent. The mailbox flag chooses between the phone
      // collecting the notification by itself and waiting for its next link.
      text = name + " isn't linked right now: the notification is kept for up to 7 days, and shows " +
             (delivered->mailbox ? "when the phone collects it, in about 15 minutes, or next links"
                                 : "the next time it links") +
             ".";
    }
    answer(OK(text, {{"delivery", delivered->state}, {"ok", true}, {"phone", name}}));
  });
}

}  // namespace quillmere::mcp
