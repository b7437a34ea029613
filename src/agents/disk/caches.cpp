#include "agents/disk/caches.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/base/ascii.h"
#include "core/base/context.h"
#include "core/base/home.h"
#include "core/base/json.h"
#include "core/base/path_text.h"
#include "core/proc/run.h"

namespace quillmere::agents::disk {

namespace {

namespace fs = std::filesystem;

// The value of name when it is an absolute path, else "".
std::string AbsVar(const Shell& sh, const Env& env, const std::string& name) {
  if (!env) return "";
  const auto v = env(name);
  return v && sh.Abs(*v) ? *v : "";
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(base::PathFromText(path), ec);
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(base::PathFromText(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

Env ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    std::string v = base::EnvText(name.c_str());
    if (v.empty()) return std::nullopt;
    return v;
  };
}

std::vector<CacheDef> CacheTable(const Shell& sh, const Env& env) {
  const std::string& home = sh.home;
  auto or_else = [&](const std::string& var, const std::vector<std::string>& parts) {
    std::string v = AbsVar(sh, env, var);
    return v.empty() ? sh.Join(parts) : v;
  };
  const std::string local = or_else("LOCALAPPDATA", {home, "AppData", "Local"});
  const std::string cache = or_else("XDG_CACHE_HOME", {home, ".cache"});
  const std::string gradle = or_else("GRADLE_USER_HOME", {home, ".gradle"});
  const std::string cargo = or_else("CARGO_HOME", {home, ".cargo"});
  std::string gopath;
  if (env) {
    if (const auto v = env("GOPATH")) {
      const std::string first = v->substr(0, v->find(sh.windows ? ';' : ':'));
      if (sh.Abs(first)) gopath = first;
    }
  }
  if (gopath.empty()) gopath = sh.Join({home, "go"});
  std::string npm = AbsVar(sh, env, "npm_config_cache");
  npm = npm.empty() ? (sh.windows ? sh.Join({local, "npm-cache", "_cacache"}) : sh.Join({home, ".npm", "_cacache"}))
                    : sh.Join({npm, "_cacache"});
  const std::string cargo_registry = sh.Join({cargo, "registry"});

  std::vector<CacheDef> rows;
  if (sh.windows) {
    rows.push_back({"uv", or_else("UV_CACHE_DIR", {local, "uv", "cache"}), "uv cache clean"});
    rows.push_back({"pip", or_else("PIP_CACHE_DIR", {local, "pip", "Cache"}), "pip cache purge"});
    rows.push_back({"npm", npm, "npm cache clean --force"});
    rows.push_back({"pnpm", sh.Join({local, "pnpm", "store"}), "pnpm store prune"});
    rows.push_back({"yarn", sh.Join({local, "Yarn", "Cache"}), "yarn cache clean"});
  } else {
    rows.push_back({"uv", or_else("UV_CACHE_DIR", {cache, "uv"}), "uv cache clean"});
    rows.push_back({"pip", or_else("PIP_CACHE_DIR", {cache, "pip"}), "pip cache purge"});
    rows.push_back({"npm", npm, "npm cache clean --force"});
    rows.push_back({"pnpm", sh.Join({home, ".local", "share", "pnpm", "store"}), "pnpm store prune"});
    rows.push_back({"yarn", sh.Join({cache, "yarn"}), "yarn cache clean"});
  }
  const std::string gradle_caches = sh.Join({gradle, "caches"});
  rows.push_back({"gradle", gradle_caches, sh.RemoveAll({gradle_caches})});
  const std::string maven = sh.Join({home, ".m2", "repository"});
  rows.push_back({"maven", maven, sh.RemoveAll({maven})});
  rows.push_back({"cargo", cargo_registry,
                  sh.RemoveAll({sh.Join({cargo_registry, "cache"}), sh.Join({cargo_registry, "src"})})});
  rows.push_back({"go-build", or_else("GOCACHE", {sh.windows ? local : cache, "go-build"}), "go clean -cache"});
  rows.push_back({"go-mod", or_else("GOMODCACHE", {gopath, "pkg", "mod"}), "go clean -modcache"});
  if (!sh.windows) rows.push_back({"homebrew", sh.Join({cache, "Homebrew"}), "brew cleanup --prune=all"});
  return rows;
}

std::vector<CacheDef> PresentCaches(const Shell& sh, const Env& env) {
  std::vector<CacheDef> out;
  for (CacheDef& row : CacheTable(sh, env)) {
    if (IsDir(row.path)) out.push_back(std::move(row));
  }
  return out;
}

std::string_view SaferClean(std::string_view id) {
  if (id == "uv") return "uv cache prune";
  if (id == "npm") return "npm cache verify";
  if (id == "homebrew") return "brew cleanup";
  if (id == "docker") return "docker builder prune";
  return "";
}

std::string DockerProgram(const std::string& home) {
  if (std::string found = proc::FindProgram("docker"); !found.empty()) return found;
  std::vector<std::string> places = {"/usr/local/bin/docker", "/opt/homebrew/bin/docker",
                                     "/opt/docker-desktop/bin/docker"};
  if (!home.empty()) places.push_back(base::PathText(base::PathFromText(home) / ".docker" / "bin" / "docker"));
  places.emplace_back("/Applications/Docker.app/Contents/Resources/bin/docker");
  if (const std::string pf = base::EnvText("ProgramFiles"); !pf.empty()) {
    places.push_back(base::PathText(base::PathFromText(pf) / "Docker" / "Docker" / "resources" / "bin" / "docker.exe"));
  }
  for (const std::string& p : places) {
    if (IsFile(p)) return p;
  }
  return "";
}

DockerDF QueryDocker(const base::Context& ctx, const std::string& program) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = {program, "system", "df", "--format", "{{json .}}"};
  proc::RunLimits limits;
  limits.time = std::chrono::seconds(10);
  auto ran = proc::RunCapture(ctx, cmd, limits);
  if (!ran || ran->status != 0) return {};
  return ParseDockerDF(ran->out);
}

DockerDF ParseDockerDF(std::string_view out) {
  DockerDF df;
  while (!out.empty()) {
    const size_t end = out.find('\n');
    const std::string line(base::TrimAscii(out.substr(0, end)));
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (line.empty()) continue;
    auto j = base::ParseJson(line);
    if (!j || !j->is_object()) continue;
    std::optional<std::string> size, reclaimable;
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (!it->is_string()) continue;
      const std::string key = Lower(it.key());
      if (key == "size" && !size) size = it->get<std::string>();
      if (key == "reclaimable" && !reclaimable) reclaimable = it->get<std::string>();
    }
    const auto bytes = size ? DockerBytes(*size) : std::nullopt;
    if (!bytes) continue;
    df.ok = true;
    df.size += *bytes;
    if (const auto r = reclaimable ? DockerBytes(*reclaimable) : std::nullopt) df.reclaimable += *r;
  }
  return df;
}

std::optional<int64_t> DockerBytes(std::string_view text) {
  std::string t(base::TrimAscii(text));
  t = t.substr(0, t.find(' '));
  size_t n = 0;
  while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
  if (n == 0 || n == t.size()) return std::nullopt;
  char* end = nullptr;
  const std::string number = t.substr(0, n);
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !std::isfinite(value)) return std::nullopt;
  const std::string unit = t.substr(n);
  double scale = 0;
  if (unit == "B") scale = 1;
  else if (unit == "kB" || unit == "KB") scale = 1e3;
  else if (unit == "MB") scale = 1e6;
  else if (unit == "GB") scale = 1e9;
  else if (unit == "TB") scale = 1e12;
  else if (unit == "PB") scale = 1e15;
  else return std::nullopt;
  const double bytes = std::round(value * scale);
  if (bytes >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

}  // namespace quillmere::agents::disk
