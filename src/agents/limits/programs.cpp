/*
 * Finds the claude and codex programs on disk and runs one of them once to get its raw usage
 * numbers as JSON text. The search goes from an explicit variable through PATH and the install
 * folders to copies bundled with editors, with the platform's parts supplied by the internal
 * functions. Both asks build a command and an environment, then hand Converse the lines to send
 * and a callback that judges each line of output. Converse runs that callback on a reader thread
 * and joins the thread before it returns, so the callers can read the text it stored without a
 * lock.
 */
#include "agents/limits/programs.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "agents/limits/readings.h"
#include "core/base/json.h"
#include "core/base/path_text.h"
#include "core/proc/pipe.h"
#include "core/proc/proc.h"

namespace quillmere::agents::limits {

namespace fs = std::filesystem;

namespace {

const char* ProgramName(const std::string& tool) { return tool == kClaude ? "claude" : "codex"; }
const char* ProgramVar(const std::string& tool) {
  return tool == kClaude ? "QUILLMERE_CLAUDE_BIN" : "QUILLMERE_CODEX_BIN";
}
const char* DirsVar(const std::string& tool) {
  return tool == kClaude ? "QUILLMERE_CLAUDE_DIRS" : "QUILLMERE_CODEX_DIRS";
}

// Splits at dots into numbers: "v18.20.4" gives 18, 20, 4. A piece that is empty, not all digits
// or too long counts as 0, so "1.x.3" gives 1, 0, 3 and an empty text gives a single 0.
std::vector<int64_t> VersionParts(std::string v) {
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    const std::string piece = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    int64_t n = 0;
    // At most 17 digits are accepted, which always fits in int64_t, so stoll below cannot throw.
    bool ok = !piece.empty() && piece.size() < 18;
    for (char c : piece) ok = ok && c >= '0' && c <= '9';
    if (ok) n = std::stoll(piece);
    out.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

// The first differing number decides. When one version is the start of the other, the longer one
// comes first: 1.2.0 before 1.2. Equal versions compare false both ways, as the sort requires.
void NewestFirst(std::vector<std::string>& paths, const std::function<std::string(const std::string&)>& version) {
  std::stable_sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
    const auto x = VersionParts(version(a)), y = VersionParts(version(b));
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
      if (x[i] != y[i]) return x[i] > y[i];
    }
    return x.size() > y.size();
  });
}

// Expects the program three levels below the extension's folder, as in
// folder/bin/platform/codex.exe. Without the known prefix the name is still cut at its first dash,
// and a name with no dash is returned whole.
std::string ExtensionVersion(const std::string& path) {
  const fs::path ext = base::PathFromText(path).parent_path().parent_path().parent_path();
  std::string name = base::PathText(ext.filename());
  if (name.starts_with("openai.chatgpt-")) name.erase(0, 15);
  return name.substr(0, name.find('-'));
}

// PATH entries come before the install folders, so the user's own order wins. The first occurrence
// of a folder keeps its place.
std::vector<std::string> ProgramDirs(const std::string& home, const Getenv& getenv) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& d) {
    // A relative PATH entry would search wherever this process happens to run.
    if (d.empty() || !base::PathFromText(d).is_absolute()) return;
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  for (const auto& d : SplitPathList(getenv("PATH"))) add(d);
  for (const auto& d : internal::InstallDirs(home, getenv)) add(d);
  return out;
}

// Extensions are tried in the order given, so that order decides when one folder holds several
// forms of the program.
std::string RunnableIn(const std::string& folder, const std::string& name, const Getenv& getenv) {
  for (const auto& ext : internal::ProgramExts(getenv)) {
    const std::string p = JoinPath(folder, name + ext);
    if (internal::Runnable(p)) return p;
  }
  return "";
}

std::string FindProgram(const std::string& tool, const std::string& home, const Getenv& getenv) {
  if (std::string v = getenv(ProgramVar(tool)); !v.empty()) return v;
  // The variable's content is not searched here; any non-empty value ends the search with nothing
  // found.
  if (!getenv(DirsVar(tool)).empty()) return "";
  for (const auto& d : ProgramDirs(home, getenv)) {
    if (std::string p = RunnableIn(d, ProgramName(tool), getenv); !p.empty()) return p;
  }
  // Bundled copies are the last resort, used only when no searched folder has the program. A file
  // that cannot be examined sets ec and is skipped instead of throwing.
  for (const auto& p : internal::OwnPrograms(tool, home)) {
    std::error_code ec;
    if (fs::is_regular_file(base::PathFromText(p), ec)) return p;
  }
  return "";
}

// Builds the PATH the program will run with, its own folder first so that helpers installed beside
// it win. With /b/claude and search folders /a and /b on Linux, the result is "/b:/a". A bare
// program name has no parent folder and adds nothing.
std::string ProgramPath(const std::string& program, const std::string& home, const Getenv& getenv) {
  std::vector<std::string> dirs;
  const std::string own = base::PathText(base::PathFromText(program).parent_path());
  if (!own.empty()) dirs.push_back(own);
  for (const auto& d : ProgramDirs(home, getenv)) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) out += (i ? std::string(1, internal::kListSep) : "") + dirs[i];
  return out;
}

namespace {

const base::Error& ErrAnsweredError() {
  // Allocated once and never freed, so the reference stays valid even while the process shuts
  // down.
  static const base::Error& e = *new base::Error(base::Error::Sentinel("it answered with an error"));
  return e;
}
const base::Error& ErrNoAnswer() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("it ended without answering"));
  return e;
}

struct Outcome {
  bool done = false;
  base::Status status;
};

// One line of the program's output: whether the conversation is over, and how.
using Answer = std::function<std::optional<base::Status>(std::string_view line)>;

// Sends all lines, waits for the callback's verdict, the end of the output or the context, then
// ends the process group. Every return path closes the pipe ends it opened.
base::Status Converse(const base::Context& ctx, proc::Command cmd, const std::vector<std::string>& lines,
                      const Answer& answer) {
  auto in = proc::MakePipe();
  if (!in) return base::Fail(in.error());
  auto out = proc::MakePipe();
  if (!out) {
    proc::CloseHandle(in->read);
    proc::CloseHandle(in->write);
    return base::Fail(out.error());
  }
  cmd.in = in->read;
  cmd.out = out->write;
  auto group = proc::StartGroup(cmd);
  // These ends now belong to the child. If this process kept out->write open, the reader would
  // never see the end of the output.
  proc::CloseHandle(in->read);
  proc::CloseHandle(out->write);
  if (!group) {
    proc::CloseHandle(in->write);
    proc::CloseHandle(out->read);
    return base::Fail(group.error());
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Status> result;
  bool finished = false;
  // Reading runs beside the writing below; otherwise both sides could block on full pipes.
  std::thread reader([&] {
    std::vector<char> buf(65536);
    std::string line;
    bool skipping = false, answered = false;
    const auto feed = [&](std::string_view l) {
      // The first verdict stands. Later lines are still read but ignored, so the program does not
      // stall on a full pipe while finishing.
      if (answered || l.empty()) return;
      if (auto r = answer(l)) {
        answered = true;
        std::lock_guard lock(mu);
        result = *r;
        cv.notify_all();
      }
    };
    for (;;) {
      auto n = proc::ReadSome(out->read, buf.data(), buf.size());
      if (!n || *n == 0) break;
      std::string_view chunk(buf.data(), *n);
      while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
        chunk.remove_prefix(piece.size());
        if (!skipping) line.append(piece);
        // The limit counts the newline. With full 65536-byte reads, 16 of them reach exactly
        // 1048576 and pass; the 17th starts the skipping, which lasts to the next newline.
        if (line.size() > 1048576) {
          skipping = true;  // longer than the buffer: skipped whole
          line.clear();
        }
        if (nl != std::string_view::npos) {
          if (!skipping) feed(line);
          line.clear();
          skipping = false;
        }
      }
    }
    // The last line may lack a newline and still counts.
    if (!skipping) feed(line);
    std::lock_guard lock(mu);
    if (!answered && !result) result = base::Fail(ErrNoAnswer());
    finished = true;
    cv.notify_all();
  });
  for (const auto& l : lines) {
    // A failed write is not an error by itself: the program may have answered already, and if not,
    // the end of its output gives the no-answer error.
    if (!proc::WriteAll(in->write, l + "\n")) break;
  }
  base::Status status;
  {
    std::unique_lock lock(mu);
    if (ctx.Wait(cv, lock, [&] { return result.has_value(); })) {
      status = *result;
    } else {
      status = ctx.Err();
    }
  }
  // Input stays open until now because a program may quit on end of input before it has answered.
  proc::CloseHandle(in->write);
  // After an answer the program gets up to 2 s to close its output by itself. Once the context is
  // over there is no such wait.
  if (!ctx.Done()) {
    std::unique_lock lock(mu);
    ctx.WaitFor(cv, lock, std::chrono::seconds(2), [&] { return finished; });
  }
  // Killing comes before the join, since a leftover child holding the output open would keep the
  // reader blocked. The join comes before closing out->read and returning, because the reader uses
  // that handle and these locals.
  group->Kill();
  (void)group->Wait();
  reader.join();
  proc::CloseHandle(out->read);
  return status;
}

std::vector<std::string> BaseEnv(const AskEnv& env) {
  std::vector<std::string> out{"HOME=" + env.home, "PATH=" + env.path, "USER=" + env.user};
  out.insert(out.end(), env.extra.begin(), env.extra.end());
  return out;
}

}  // namespace

base::Result<std::string> AskClaude(const base::Context& ctx, const std::string& folder, const std::string& scratch,
                                    const std::string& program, const AskEnv& env) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = {program, "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
              "--no-session-persistence", "--strict-mcp-config", "--setting-sources", "", "--tools", ""};
  cmd.dir = scratch;
  auto e = BaseEnv(env);
  e.push_back("TERM=dumb");
  // The variable is set only for a folder other than the default one under HOME.
  if (folder != JoinPath(env.home, ".claude")) e.push_back("CLAUDE_CONFIG_DIR=" + folder);
  cmd.env = std::move(e);
  std::string limits;
  auto st = Converse(ctx, cmd,
                     {R"({"type":"control_request","request_id":"qm1","request":{"subtype":"get_usage","skip_behaviors":true}})"},
                     [&](std::string_view line) -> std::optional<base::Status> {
                       // A cheap text search spares parsing unrelated lines; the parsed type is
                       // still checked below.
                       if (line.find("control_response") == std::string_view::npos) return std::nullopt;
                       auto v = ReadObject(line);
                       if (!v || AsString(base::Member(*v, "type")) != "control_response") return std::nullopt;
                       const base::Json* resp = base::Member(*v, "response");
                       if (resp == nullptr || AsString(base::Member(*resp, "request_id")) != "qm1") return std::nullopt;
                       if (AsString(base::Member(*resp, "subtype")) != "success")
                         return base::Status(base::Fail(ErrAnsweredError()));
                       const base::Json* inner = base::Member(*resp, "response");
                       const base::Json* rl = inner != nullptr ? base::Member(*inner, "rate_limits") : nullptr;
                       // A success without usable numbers also ends the conversation, leaving
                       // limits empty.
                       if (inner != nullptr && AsTrue(base::Member(*inner, "rate_limits_available")) && rl != nullptr &&
                           !rl->is_null()) {
                         limits = base::WriteJson(*rl);
                       }
                       return base::Ok();
                     });
  if (!st) return base::Fail(st.error());
  return limits;
}

base::Result<std::string> AskCodex(const base::Context& ctx, const std::string& folder, const std::string& version,
                                   const std::string& program, const AskEnv& env) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = {program, "app-server"};
  auto e = BaseEnv(env);
  e.push_back("CODEX_HOME=" + folder);
  cmd.env = std::move(e);
  std::string limits;
  const std::string init = R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"quillmere","title":"Quillmere","version":)" +
                           base::JsonString(version) + "}}}";
  // All three messages go out without waiting for the reply to id 1; the callback skips that reply
  // because it accepts only the integer 2.
  auto st = Converse(ctx, cmd,
                     {init, R"({"jsonrpc":"2.0","method":"initialized"})",
                      R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read"})"},
                     [&](std::string_view line) -> std::optional<base::Status> {
                       auto v = ReadObject(line);
                       if (!v) return std::nullopt;
                       const base::Json* id = base::Member(*v, "id");
                       if (id == nullptr || !id->is_number_integer() || id->get<int64_t>() != 2) return std::nullopt;
                       const base::Json* rl = Path(*v, {"result", "rateLimits"});
                       // An error reply has no result, so it lands here. Unlike claude's, a codex
                       // answer without numbers is a failure, not an empty text.
                       if (rl == nullptr || rl->is_null()) return base::Status(base::Fail(ErrAnsweredError()));
                       limits = base::WriteJson(*rl);
                       return base::Ok();
                     });
  if (!st) return base::Fail(st.error());
  return limits;
}

}  // namespace quillmere::agents::limits
