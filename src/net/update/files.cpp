/*
 * Swaps a program file for its new build by renaming within its folder, and can undo that. Replace
 * sets the old file aside and hands back its path; PutBackKept takes that path to reverse the
 * move, and Swap binds the two together. When the path is no longer known, PutBack finds the old
 * file by its identity, which a rename keeps. The set-aside names all begin with the program's
 * name and ".old", which is how PutBack and CleanUp find them, so CleanUp must wait until no undo
 * is needed.
 */
#include "net/update/files.h"

#include <chrono>

#include "core/base/ascii.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/proc/proc.h"
#include "core/proc/run.h"

namespace quillmere::update {

namespace {

// Wall-clock time as a name suffix, which keeps files set aside at different moments from taking
// each other's place.
std::string Nanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

base::Status Move(const fs::path& from, const fs::path& to) { return base::ReplaceFile(from, to); }

// Looks at the name itself without following a link, so a dangling link counts as there. A path
// that can't be examined counts as absent.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The files in program's folder whose names begin with prefix.
std::vector<fs::path> Beside(const fs::path& program, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A bare "Quillmere.exe" has an empty parent path, which can't be listed; it stands for the
  // current folder.
  fs::path folder = program.parent_path();
  if (folder.empty()) folder = ".";
  // An error while listing ends the loop, and what was found until then is returned. The order is
  // whatever the system gives.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (base::PathText(it->path().filename()).starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

bool Enabled(const fs::path& dir) {
  auto text = base::ReadFile(dir / "autoupdate");
  // A switch file that is missing or can't be read means on; just "off", in lower case with white
  // space around it ignored, turns updates off.
  if (!text) return true;
  return base::TrimAscii(*text) != "off";
}

// Written whole straight to its place: a few bytes, which a reader meeting
// them half written still takes for "on".
base::Status SetEnabled(const fs::path& dir, bool on) {
  return base::WriteFileInPlace(dir / "autoupdate", on ? "on\n" : "off\n", 0600);
}

base::Result<fs::path> Replace(const fs::path& fresh, const fs::path& program) {
  if (!Exists(program)) {
    // The empty path returned here tells PutBackKept that there is no build to go back to.
    if (auto s = Move(fresh, program); !s) return base::Fail(s.error());
    return fs::path();
  }
  fs::path kept = base::PathPlus(program, ".old");
  // ".old" may be impossible to replace, for example when it is a folder with something in it, so
  // a second try uses a name of its own.
  if (!Move(program, kept)) {
    kept = base::PathPlus(program, ".old-" + Nanos());
    if (auto s = Move(program, kept); !s) return base::Fail(s.error());
  }
  // The program's name is vacant at this point, so a failed move brings the old build back before
  // the move's error is returned.
  if (auto s = Move(fresh, program); !s) {
    (void)Move(kept, program);
    return base::Fail(s.error());
  }
  return kept;
}

base::Status PutBackKept(const fs::path& program, const fs::path& kept) {
  // Both checks on kept come before the program is touched, so a missing old build leaves the
  // current one where it is.
  if (kept.empty()) return base::Fail("there was no build before");
  std::error_code ec;
  (void)fs::status(kept, ec);
  if (ec) {
    return base::Fail(
        base::Error::Wrap("the build before is gone", base::Error::FromSystem(ec, "stat", base::PathText(kept))));
  }
  if (Exists(program)) {
    // The build being replaced is kept as ".old-<ns>" and not overwritten; CleanUp's ".old" prefix
    // covers it later.
    if (auto s = Move(program, base::PathPlus(program, ".old-" + Nanos())); !s) return s;
  }
  return Move(kept, program);
}

base::Result<std::function<base::Status()>> Swap(const fs::path& fresh, const fs::path& program) {
  auto kept = Replace(fresh, program);
  if (!kept) return base::Fail(kept.error());
  // Captured by value, so the undo function stays usable after the arguments are gone.
  return std::function<base::Status()>([program, k = *kept] { return PutBackKept(program, k); });
}

base::Status PutBack(const fs::path& program, const Identity& at_start) {
  // A missing program gives an empty identity, which equals no Identity, so a vanished file goes
  // on to the search.
  if (IdentityOf(program) == at_start) return {};
  for (const fs::path& old : Beside(program, base::PathText(program.filename()) + ".old")) {
    if (IdentityOf(old) == at_start) return PutBackKept(program, old);
  }
  return base::Fail("the build that runs now isn't beside it any more");
}

base::Status Starts(const fs::path& program, int64_t build) {
  proc::Command cmd;
  cmd.program = base::PathText(program);
  cmd.args = {base::PathText(program), "version"};
  proc::RunLimits limits;
  limits.time = std::chrono::seconds(30);
  limits.most = 64 << 10;
  auto ran = proc::RunCapture(base::Context::Background(), cmd, limits);
  if (!ran) return base::Fail(base::Errorf("the new build doesn't start here: %w", ran.error()));
  if (ran->status != 0) {
    return base::Fail(base::Errorf("the new build doesn't start here: %w",
                                   base::Error(base::Sprintf("exit status %d", ran->status))));
  }
  // The closing bracket is part of the match: "(build 14)" is not found in "(build 146)".
  const std::string want = base::Sprintf("(build %d)", build);
  if (ran->out.find(want) == std::string::npos) {
    return base::Failf("the new build says %q, not %s", base::TrimAscii(ran->out), want);
  }
  return {};
}

void CleanUp(const fs::path& program) {
  const std::string name = base::PathText(program.filename());
  std::error_code ec;
  for (const fs::path& p : Beside(program, name + ".old")) fs::remove(p, ec);
  for (const fs::path& p : Beside(program, "." + name + ".new-")) fs::remove(p, ec);
}

base::Status NewFile::Finish() {
  if (handle_ == kNone) return base::Fail(base::Errorf("%s: already closed", base::PathText(path_)));
  // Close has given up the handle even when it fails, so the destructor won't remove the file and
  // it is done here.
  if (base::Status s = Close(true); !s) {
    std::error_code ignored;
    fs::remove(path_, ignored);
    return s;
  }
  return {};
}

base::Status WriteNewFile(const fs::path& path, std::string_view data) {
  auto file = NewFile::Make(path);
  if (!file) return base::Fail(file.error());
  // Returning early leaves the file unfinished, and its destructor removes what was written.
  if (base::Status s = file->Write(data); !s) return s;
  return file->Finish();
}

// The system's name for it may go through links (Windows gives the path it
// was started by); a name that no longer resolves is kept as it is.
base::Result<fs::path> RunningProgram() {
  auto program = proc::RunningProgram();
  if (!program) return program;
  std::error_code ec;
  const fs::path resolved = fs::canonical(*program, ec);
  return ec ? *program : resolved;
}

}  // namespace quillmere::update
