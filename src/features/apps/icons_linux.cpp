// The icon finder's and drawer's runs of outside programs on Linux.

#include <chrono>
#include <optional>

#include "core/base/context.h"
#include "core/base/unicode.h"
#include "core/proc/run.h"
#include "features/apps/icons.h"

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

// The standard output of a run that ends well within the limit; nothing otherwise.
std::optional<std::string> RunOutput(const std::string& name, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, base::Duration limit) {
  proc::Command command;
  command.program = proc::FindOnPath(name, EnvValue(env, "PATH"));
  if (command.program.empty()) return std::nullopt;
  command.args = {name};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = env;
  proc::RunLimits limits;
  limits.time = limit;
  limits.most = size_t(64) << 20;  // a line of Base64 for each icon drawn
  auto ran = proc::RunCapture(base::Context::Background(), std::move(command), limits);
  if (!ran || ran->status != 0 || ran->cut) return std::nullopt;
  return std::move(ran->out);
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
