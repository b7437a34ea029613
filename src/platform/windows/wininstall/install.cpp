/*
 * Puts a build into the user's program folder and takes it out again, leaving the registry, shell
 * and process work to a Machine. Install stops old copies, swaps the new program in, then writes
 * the icon, shortcut, sign-in start, Path and finally the uninstall entry, returning at the first
 * failure. Uninstall goes through its steps whatever fails and joins the failures at the end. Both
 * change the Path through SetUserPath, which writes and broadcasts just when the text differs.
 */
#include "platform/windows/wininstall/install.h"

#include <system_error>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/format.h"
#include "net/update/files.h"
#include "platform/windows/wininstall/winpath.h"

namespace quillmere::wininstall {

namespace fs = std::filesystem;

// Lowercased first, so "AMD64" matches; a word such as "x86" gives the empty string, which callers
// must take as unknown.
std::string ArchitectureWord(std::string_view value) {
  const std::string v = base::ToLower(value);
  if (v == "amd64") return "amd64";
  if (v == "arm64") return "arm64";
  return "";
}

base::Result<std::string> CopyBeside(const std::string& source, const std::string& target) {
  auto data = base::ReadFile(winpath::OnDisk(source));
  if (!data) return base::Fail(data.error());
  const fs::path folder = winpath::OnDisk(winpath::Dir(target));
  // Starts out failed so the loop runs at least once.
  base::Status wrote = base::Fail("no new file could be made");
  fs::path made;
  // Each try draws a new name, 6 random bytes as 12 hex digits, so a clash with an existing file
  // is cured by trying again.
  for (int tries = 0; tries < 5 && !wrote; ++tries) {
    made = folder /
           base::PathFromText("." + winpath::Base(target) + ".new-" + base::HexEncode(base::SecureRandomBytes(6)));
    wrote = update::WriteNewFile(made, *data);
  }
  if (!wrote) return base::Fail(wrote.error());
  return base::PathText(made);
}

base::Status WriteIcon(const std::string& path, std::string_view icon) {
  const fs::path p = winpath::OnDisk(path);
  if (base::WriteFileAtomic(p, icon, 0644)) return {};
  // The shell may hold the old icon open: it can still be renamed away.
  const fs::path old = base::PathPlus(p, ".old");
  std::error_code ec;
  // Errors of the rename and the removal are passed over: the second write alone decides the
  // result.
  fs::rename(p, old, ec);
  fs::remove(old, ec);
  return base::WriteFileAtomic(p, icon, 0644);
}

base::Status SetUserPath(Machine& machine, const std::string& folder, bool add) {
  auto now = machine.ReadUserPath();
  if (!now) return base::Fail(now.error());
  // A user without a Path counts as having an empty, expandable one.
  const PathValue old = now->value_or(PathValue{"", true});
  PathValue fresh{add ? WithPath(old.text, folder) : WithoutPath(old.text, folder), old.expandable};
  // Adding a folder already there, or removing one that isn't, ends here without a write or a
  // broadcast.
  if (fresh.text == old.text) return {};
  if (auto s = machine.WriteUserPath(fresh); !s) return s;
  machine.SettingChanged("Environment");
  return {};
}

base::Status RemoveLater(Machine& machine, const std::string& folder) {
  const fs::path p = winpath::OnDisk(folder);
  std::error_code ec;
  fs::remove_all(p, ec);
  if (!fs::exists(p, ec) && !ec) return {};
  return machine.RemoveAfterExit(folder);
}

base::Status Install(Machine& machine, const Programs& programs, const Logf& log, const Plan& plan,
                     std::string_view shortcut_description) {
  std::error_code ec;
  fs::create_directories(winpath::OnDisk(plan.folder), ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", plan.folder));
  if (SameProgram(programs.app, plan.app)) {
    log("install: this build is installed already: the copy running stays as it is");
  } else {
    // Comes before the swap because Windows won't let a running program's file be overwritten.
    if (const int n = machine.StopRunning(plan.folder); n > 0) {
      log(base::Sprintf("install: stopped %d Quillmere running from %s", n, plan.folder));
    }
    std::string fresh = programs.app;
    std::string copy;
    // The user's own installer must stay where it is, so a copy is swapped in; otherwise
    // programs.app itself is used up.
    if (programs.own) {
      auto c = CopyBeside(programs.app, plan.app);
      if (!c) return base::Wrap("copying the app", c.error());
      fresh = copy = *c;
    }
    auto swapped = update::Swap(winpath::OnDisk(fresh), winpath::OnDisk(plan.app));
    // Done before the swap's result is looked at, so a failed swap leaves no copy behind.
    if (!copy.empty()) fs::remove(winpath::OnDisk(copy), ec);
    if (!swapped) return base::Wrap(kAppName, swapped.error());
  }
  update::CleanUp(winpath::OnDisk(plan.app));
  update::CleanUp(winpath::OnDisk(plan.cli));
  if (auto s = WriteIcon(plan.icon, machine.Icon()); !s) return base::Wrap("the icon", s.error());
  if (auto s = machine.Shortcut({plan.shortcut, plan.app, plan.folder, plan.icon, std::string(shortcut_description)});
      !s) {
    return base::Wrap("the Start menu", s.error());
  }
  if (auto s = machine.SetStartAtSignIn(plan.app, true); !s) return base::Wrap("starting at sign-in", s.error());
  if (auto s = SetUserPath(machine, plan.folder, true); !s) return base::Wrap("the PATH", s.error());
  // Last, so the entry is written only after all the steps above succeeded.
  if (auto s = machine.WriteUninstallEntry(plan.UninstallValues(programs.version)); !s) {
    return base::Wrap("Settings \u203a Apps", s.error());
  }
  return {};
}

base::Status Uninstall(Machine& machine, const Plan& plan, const Logf& log) {
  std::vector<base::Error> kept;
  auto keep = [&](base::Status s) {
    if (!s) kept.push_back(s.error());
  };
  if (const int n = machine.StopRunning(plan.folder); n > 0) {
    log(base::Sprintf("uninstall: stopped %d Quillmere running from %s", n, plan.folder));
  }
  keep(machine.SetStartAtSignIn(plan.app, false));
  keep(machine.DeleteUninstallEntry());
  std::error_code ec;
  // A shortcut already gone sets no error; the same holds for remove_all below.
  fs::remove(winpath::OnDisk(plan.shortcut), ec);
  if (ec) keep(base::Fail(base::Error::FromSystem(ec, "remove", plan.shortcut)));
  keep(SetUserPath(machine, plan.folder, false));
  fs::remove_all(winpath::OnDisk(plan.data), ec);
  if (ec) keep(base::Fail(base::Error::FromSystem(ec, "remove", plan.data)));
  keep(RemoveLater(machine, plan.folder));
  if (kept.empty()) return {};
  std::string text;
  // Two failures "a" and "b" become "a\nb"; the first is also the cause, and Joined carries the
  // whole list.
  for (const auto& e : kept) text += (text.empty() ? "" : "\n") + e.message();
  auto joined = std::make_shared<Joined>();
  joined->errors = kept;
  return base::Fail(base::Error::WithCause(text, kept.front()).WithDetail(joined));
}

}  // namespace quillmere::wininstall
