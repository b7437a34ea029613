// The icon finder's and drawer's runs of outside programs on Linux.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "apps/icons.h"
#include "base/context.h"
#include "base/unicode.h"

namespace quillmere::apps {

namespace fs = std::filesystem;

namespace {

// Draws each file named after the size, one Base64 line a file, empty when it cannot.
constexpr const char* kDrawScript = R"js(
const {GdkPixbuf, GLib} = imports.gi;
const size = parseInt(ARGV[0]);
for (const path of ARGV.slice(1)) {
  let line = '';
  try {
    let p = GdkPixbuf.Pixbuf.new_from_file_at_scale(path, size, size, true);
    if (!p.get_has_alpha()) p = p.add_alpha(false, 0, 0, 0);
    let out = p;
    const w = p.get_width(), h = p.get_height();
    if (w !== size || h !== size) {
      out = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, true, 8, size, size);
      out.fill(0);
      p.copy_area(0, 0, w, h, out, Math.floor((size - w) / 2), Math.floor((size - h) / 2));
    }
    const [ok, buf] = out.save_to_bufferv('png', [], []);
    if (ok) line = GLib.base64_encode(buf);
  } catch (e) {
    line = '';
  }
  print(line);
}
)js";

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

// The program as the environment's PATH finds it.
std::string Lookup(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  const std::string path = EnvValue(env, "PATH");
  for (size_t at = 0; at <= path.size();) {
    size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    const fs::path dir = path.substr(at, colon - at);
    const fs::path file = (dir.empty() ? fs::path(".") : dir) / name;
    if (::access(file.c_str(), X_OK) == 0) return file.string();
    at = colon + 1;
  }
  return {};
}

// The standard output of a run that ends well within the limit; nothing otherwise.
std::optional<std::string> RunOutput(const std::string& name, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, base::Duration limit) {
  const std::string program = Lookup(name, env);
  if (program.empty()) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text{name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool timed_out = false;
  const auto until = base::Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::string DesktopTheme(const std::vector<std::string>& env) {
  auto out = RunOutput("gsettings", {"get", "org.gnome.desktop.interface", "icon-theme"}, env, std::chrono::seconds(3));
  if (!out) return "Adwaita";
  std::string_view theme = base::TrimSpace(*out);
  while (!theme.empty() && theme.front() == '\'') theme.remove_prefix(1);
  while (!theme.empty() && theme.back() == '\'') theme.remove_suffix(1);
  return theme.empty() ? "Adwaita" : std::string(theme);
}

}  // namespace

Icons NewIcons(const std::vector<std::string>& env) {
  Icons icons;
  icons.bases = IconBases(env);
  icons.themes = ThemeChain(DesktopTheme(env), icons.bases);
  return icons;
}

std::vector<base::Bytes> Rasterize(const std::vector<std::string>& env, const std::vector<std::string>& paths) {
  std::vector<base::Bytes> out(paths.size());
  if (paths.empty()) return out;
  std::vector<std::string> args{"-c", kDrawScript, std::to_string(kIconSize)};
  args.insert(args.end(), paths.begin(), paths.end());
  auto text = RunOutput("gjs", args, env, std::chrono::seconds(20));
  if (!text) return out;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  std::string_view rest = *text;
  for (size_t i = 0; i < paths.size() && !rest.empty(); ++i) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (auto png = base::Base64Decode(line)) out[i] = std::move(*png);
  }
  return out;
}

}  // namespace quillmere::apps
