#include "agents/guard/install.h"

#include <filesystem>
#include <system_error>

#include "agents/guard/hook.h"
#include "agents/guard/jsonedit.h"
#include "agents/guard/text.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"

namespace quillmere::agents::guard {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMissing =
    "Quillmere\u2019s safety guard is on but Quillmere can\u2019t be found: reinstall it or turn the guard off.";

bool BareWord(std::string_view s) {
  if (s.empty() || !IsAsciiLetter(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (IsAsciiAlnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("/:._-~+").find(c) == std::string_view::npos) return false;
  }
  return true;
}

base::Result<std::string> WindowsLine(const std::string& program, std::string_view agent, const ShortPathFn& short_path) {
  if (program.find_first_of("$`%\"") != std::string::npos)
    return base::Fail(base::Sprintf("Quillmere's folder %s holds a character a hook line can't carry safely", program));
  std::string p = Replace(program, '\\', '/');
  if (agent == "codex") return "\"" + p + "\" agent-hook --guard codex";
  if (!BareWord(p) && short_path) {
    std::string s = Replace(short_path(program), '\\', '/');
    if (BareWord(s)) p = s;
  }
  if (!BareWord(p)) p = "\"" + p + "\"";
  return p + " agent-hook --guard " + std::string(agent);
}

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string CantRead(const std::string& path, const base::Error& e) {
  return base::Sprintf("can't read %s: %v", path, e);
}

bool ReadOnly(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(base::PathFromText(path), ec);
  if (ec || !fs::exists(st)) return false;
  return (st.permissions() & fs::perms::owner_write) == fs::perms::none;
}

tl::unexpected<base::Error> ErrReadOnly(const std::string& path) {
  return base::Fail(base::Sprintf("%s is read-only, so Quillmere left it alone", path));
}

// Replaces the file's content through an owner-only temporary file, then
// gives it back its old permission bits.
base::Status WriteKeeping(const std::string& path, std::string_view data) {
  std::error_code ec;
  fs::perms bits = fs::perms::owner_read | fs::perms::owner_write;
  auto st = fs::status(base::PathFromText(path), ec);
  if (!ec && fs::exists(st)) bits = st.permissions() & fs::perms::mask;
  if (base::Status s = base::WriteFileAtomic(base::PathFromText(path), data, 0600); !s) return s;
  fs::permissions(base::PathFromText(path), bits, ec);
  return base::Ok();
}

struct Read {
  bool missing = false;
  std::string text;
};

base::Result<Read> ReadTarget(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(base::PathFromText(path), ec);
  if (st.type() == fs::file_type::not_found) return Read{true, ""};
  auto text = base::ReadFile(base::PathFromText(path));
  if (!text) return base::Fail(CantRead(path, text.error()));
  return Read{false, std::move(*text)};
}

}  // namespace

base::Result<std::string> CommandFor(std::string_view system, const std::string& program, std::string_view agent,
                                     const ShortPathFn& short_path) {
  if (system == "windows") {
    auto line = WindowsLine(program, agent, short_path);
    if (!line) return line;
    return *line + std::string(kMarker);
  }
  const std::string q = Quoted(program);
  std::string fallback;
  if (agent == "codex") {
    fallback = "echo '" + std::string(kMissing) + "' >&2";
  } else {
    fallback = "printf '%s\\n' '" + Say("ask", kMissing) + "'";
  }
  return "test -x " + q + " && exec " + q + " agent-hook --guard " + std::string(agent) + "; " + fallback +
         "; exit 0" + std::string(kMarker);
}

base::Result<std::string> Command(const std::string& program, std::string_view agent, const ShortPathFn& short_path) {
  return CommandFor(base::kWindows ? "windows" : "linux", program, agent, short_path);
}

std::string Status(const Places& places, const std::string& agent, const std::string& want) {
  std::error_code ec;
  const std::string folder = places.Folder(agent);
  if (folder.empty() || !fs::is_directory(base::PathFromText(folder), ec)) return "none";
  auto text = base::ReadFile(base::PathFromText(places.Target(agent)));
  if (!text) return "off";
  auto value = base::ParseJson(*text);
  if (!value) return "off";
  auto ours = OurCommands(*value);
  if (ours.empty()) return "off";
  if (!want.empty())
    for (const std::string& c : ours)
      if (c != want) return "repair";
  return "on";
}

base::Result<std::string> Install(const Places& places, const std::string& agent, const std::string& command) {
  const HookedAgent* hooked = FindHooked(agent);
  if (!hooked) return base::Fail(base::Sprintf("Quillmere can't hold %s's steps", agent));
  const std::string status = Status(places, agent, command);
  if (status == "on") return std::string();
  if (status == "none") return base::Fail(base::Sprintf("%s isn't on this computer", hooked->name));
  if (status == "repair") {
    auto r = Repair(places, agent, command);
    if (!r) return base::Fail(r.error());
    return std::string();
  }
  const std::string path = places.Target(agent);
  auto read = ReadTarget(path);
  if (!read) return base::Fail(read.error());
  if (ReadOnly(path)) return ErrReadOnly(path);
  auto edited = WithGroup(read->text, hooked->matcher, {HookEntry{"command", command, kHookTimeout}});
  if (!edited) return base::Fail(base::Error::WithCause(base::Sprintf("%s %v", path, edited.error()), edited.error()));
  std::string created = edited->created;
  std::string text = edited->text;
  if (read->missing || read->text.find_first_not_of(" \t\r\n") == std::string::npos) {
    created = read->missing ? "file" : "empty";
    text += "\n";
  }
  if (base::Status s = WriteKeeping(path, text); !s) return base::Fail(s.error());
  return created;
}

base::Result<bool> Remove(const Places& places, const std::string& agent, const std::string& created) {
  const std::string path = places.Target(agent);
  auto read = ReadTarget(path);
  if (!read) return base::Fail(read.error());
  // A blank file holds no entry of ours (Remove with "empty" leaves one).
  if (read->missing || read->text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  auto edited = WithoutOurs(read->text, created);
  if (!edited) return base::Fail(base::Error::WithCause(base::Sprintf("%s %v", path, edited.error()), edited.error()));
  if (!edited->changed) return false;
  if (ReadOnly(path)) return ErrReadOnly(path);
  std::string text = edited->text;
  if (auto v = base::ParseJson(text); v && v->is_object() && v->empty()) {
    if (created == "file") {
      std::error_code ec;
      fs::remove(base::PathFromText(path), ec);
      if (ec) return base::Fail(base::Error::FromSystem(ec, "remove", path));
      return true;
    }
    if (created == "empty") text.clear();
  }
  if (base::Status s = WriteKeeping(path, text); !s) return base::Fail(s.error());
  return true;
}

base::Result<bool> Repair(const Places& places, const std::string& agent, const std::string& command) {
  const std::string path = places.Target(agent);
  auto text = base::ReadFile(base::PathFromText(path));
  if (!text) return base::Fail(CantRead(path, text.error()));
  auto edited = WithCommand(*text, command);
  if (!edited) return base::Fail(edited.error());
  if (!edited->changed) return false;
  if (ReadOnly(path)) return ErrReadOnly(path);
  if (base::Status s = WriteKeeping(path, edited->text); !s) return base::Fail(s.error());
  return true;
}

}  // namespace quillmere::agents::guard
