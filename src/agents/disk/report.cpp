/*
 * Holds the last listing and the measured sizes and turns them into the payload. A round goes
 * List, Take, Due, MeasureItems, with Got storing each result, and MakePayload can be called at
 * any point, since it leaves out what is not known yet. Worktrees are matched between listings and
 * to sessions by the shell's key, and to sizes by the store's key. Nothing here locks the State's
 * fields, so Take, Got and Clear must not run alongside their readers.
 */
#include "agents/disk/report.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace quillmere::agents::disk {

namespace {

constexpr int64_t kStaleMs = 14 * kDayMs;

std::string LastElement(const std::string& path) {
  // Trailing separators go first, so "/srv/repo/" gives "repo" and not an empty name.
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const size_t at = p.find_last_of("/\\");
  return at == std::string::npos ? p : p.substr(at + 1);
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Payload::Encode() const {
  base::Json j = base::Json::object();
  // Anything but an array is written as [], so the reader can count on a list.
  j["caches"] = caches.is_array() ? caches : base::Json::array();
  if (measured != 0) j["measured"] = measured;
  j["measuring"] = measuring;
  j["projects"] = projects.is_array() ? projects : base::Json::array();
  j["v"] = 1;
  return base::WriteJson(j, base::JsonStyle{.escape_html = false, .escape_slash = true});
}

State::State(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.git.empty()) cfg_.git = "git";
  if (!cfg_.env) cfg_.env = ProcessEnv();
  // The home is captured by value, so the function does not depend on where cfg_ lives.
  if (!cfg_.docker) cfg_.docker = [home = cfg_.home] { return DockerProgram(home); };
  // The shell comes before the store and the lister, as both take its windows flag.
  sh_ = Shell::Local(cfg_.home);
  store_ = Store::Open(cfg_.data_dir, sh_.windows);
  lister_ = std::make_unique<Lister>(cfg_.git, cfg_.claude_dir, cfg_.codex_dir, sh_.windows);
}

Listing State::List(const base::Context& ctx, const std::vector<Session>& live, int64_t now_ms) const {
  Listing l;
  l.projects = lister_->List(ctx, live, now_ms);
  l.caches = PresentCaches(sh_, cfg_.env);
  l.docker = cfg_.docker();
  return l;
}

void State::Take(Listing l) {
  // A listing that comes before its statuses takes over the old ones by path, so known changes
  // don't vanish until git answers again. A new worktree stays without them.
  if (!l.statuses) {
    // Holds pointers into the old projects, so the copying must finish before projects is replaced
    // below.
    std::map<std::string, const Worktree*> held;
    for (const Project& p : projects) {
      for (const Worktree& w : p.worktrees) held[sh_.Key(w.path)] = &w;
    }
    for (Project& p : l.projects) {
      for (Worktree& w : p.worktrees) {
        if (auto it = held.find(sh_.Key(w.path)); it != held.end()) {
          w.changes = it->second->changes;
          w.changed = it->second->changed;
        }
      }
    }
  }
  projects = std::move(l.projects);
  caches = std::move(l.caches);
  docker = std::move(l.docker);
  listed = true;
}

std::vector<Item> State::Due(int64_t now_ms, bool all) const {
  std::vector<std::string> folders;
  for (const Project& p : projects) {
    for (const Worktree& w : p.worktrees) {
      if (!w.missing) folders.push_back(w.path);
    }
  }
  for (const CacheDef& c : caches) folders.push_back(c.path);
  std::vector<Item> items;
  for (const std::string& f : folders) {
    if (!all && !store_.Due(f, now_ms)) continue;
    Item item{.path = f, .skip = {}, .docker = false};
    for (const std::string& other : folders) {
      // Looks at all folders, not only the due ones, so a nested folder's bytes are never counted
      // in the outer one. With /h/repo and /h/repo/.wt/x listed, the first skips the second. The
      // length test keeps a folder from skipping itself.
      if (other.size() > f.size() && Within(other, f, sh_.windows)) item.skip.push_back(other);
    }
    items.push_back(std::move(item));
  }
  if (!docker.empty() && (all || store_.DockerDue(now_ms))) items.push_back({.path = "", .skip = {}, .docker = true});
  return items;
}

void State::Got(const Item& item, const DockerSize& d, const Measured& m, int64_t now_ms) {
  if (item.docker) {
    // A Docker reading carries its own time in d.at; now_ms and m are not used for it.
    store_.docker = d;
    return;
  }
  store_.folders[store_.Key(item.path)] =
      Size{.at = now_ms, .bytes = m.bytes, .at_least = m.at_least, .newest = m.newest, .files = m.files};
}

Payload State::MakePayload(int64_t now_ms) const {
  Payload out;
  out.measured = store_.measured;
  out.measuring = measuring;
  // Each live session goes to the innermost listed worktree that holds its folder.
  std::map<std::string, std::vector<std::string>> placed;
  for (const Session& s : sessions) {
    const Worktree* best = nullptr;
    for (const Project& p : projects) {
      for (const Worktree& w : p.worktrees) {
        // The longest path that holds the folder wins: /h/repo/.wt/x/src lies in both /h/repo and
        // /h/repo/.wt/x and goes to the second. A session outside every worktree is left out.
        if (Within(s.dir, w.path, sh_.windows) && (!best || w.path.size() > best->path.size())) best = &w;
      }
    }
    if (best) placed[sh_.Key(best->path)].push_back(s.id);
  }
  for (const Project& p : projects) {
    base::Json wts = base::Json::array();
    for (const Worktree& w : p.worktrees) {
      std::vector<std::string> ids;
      if (auto it = placed.find(sh_.Key(w.path)); it != placed.end()) ids = it->second;
      std::sort(ids.begin(), ids.end());
      int64_t changed = w.missing ? 0 : w.changed;
      const Size* size = nullptr;
      // A missing worktree shows neither a change time nor a size, even when the store still has
      // one from before.
      if (!w.missing) {
        if (auto it = store_.folders.find(store_.Key(w.path)); it != store_.folders.end()) size = &it->second;
      }
      // The newer of what git shows and what the folder walk found, so a recent file keeps a
      // worktree from looking stale.
      if (size) changed = std::max(changed, size->newest);
      base::Json o = base::Json::object();
      if (size && size->at_least) o["atLeast"] = true;
      if (!w.branch.empty()) o["branch"] = w.branch;
      if (changed != 0) o["changed"] = changed;
      // Written when git has answered, false included; an absent key means not known.
      if (w.changes) o["changes"] = *w.changes;
      // The main worktree gets no command. A missing one can only be pruned, and both commands run
      // from the main one.
      if (!w.main) {
        o["clean"] = w.missing ? "git -C " + sh_.Quote(p.main) + " worktree prune"
                               : "git -C " + sh_.Quote(p.main) + " worktree remove " + sh_.Quote(w.path);
      }
      if (w.locked) o["locked"] = true;
      if (w.main) o["main"] = true;
      if (w.missing) o["missing"] = true;
      o["path"] = sh_.Show(w.path);
      if (!ids.empty()) o["sessions"] = ids;
      if (size) o["size"] = size->bytes;
      // Stale needs a known change time at least 14 days back and no session inside. A time of 0
      // means unknown, not very old.
      if (!w.main && !w.missing && ids.empty() && changed > 0 && now_ms - changed >= kStaleMs) o["stale"] = true;
      wts.push_back(std::move(o));
    }
    out.projects.push_back({{"name", LastElement(p.main)}, {"path", sh_.Show(p.main)}, {"worktrees", std::move(wts)}});
  }
  for (const CacheDef& c : caches) {
    base::Json o = base::Json::object();
    const auto it = store_.folders.find(store_.Key(c.path));
    if (it != store_.folders.end() && it->second.at_least) o["atLeast"] = true;
    o["clean"] = c.clean;
    o["id"] = c.id;
    o["path"] = sh_.Show(c.path);
    if (const std::string_view safer = SaferClean(c.id); !safer.empty()) o["safer"] = safer;
    // A cache not measured yet has no size key, while a measured empty one shows 0.
    if (it != store_.folders.end()) o["size"] = it->second.bytes;
    out.caches.push_back(std::move(o));
  }
  if (!docker.empty() && store_.docker && store_.docker->ok) {
    out.caches.push_back({{"clean", "docker system prune"},
                          {"id", "docker"},
                          {"reclaimable", store_.docker->reclaimable},
                          {"safer", SaferClean("docker")},
                          {"size", store_.docker->size}});
  }
  return out;
}

void State::Clear() {
  projects.clear();
  caches.clear();
  listed = false;
  measuring = false;
}

Cost MeasureItems(const std::vector<Item>& items, const std::string& docker_program, bool windows,
                  std::stop_token stop, const GotFn& got, base::Duration run_limit, base::Duration folder_limit) {
  LowPriority();
  const auto start = base::Clock::now();
  const auto deadline = start + run_limit;
  Cost cost;
  for (const Item& item : items) {
    // Checked before every item, so a spent budget or a stop ends the run between items, Docker's
    // included.
    if (stop.stop_requested() || base::Clock::now() >= deadline) {
      cost.stopped = true;
      break;
    }
    if (item.docker) {
      // The query ends with the run's stop.
      const base::Context ctx = base::Context::Background().Child();
      // If the stop came already, the callback runs at once and the query starts cancelled. It is
      // destroyed before ctx, which it refers to.
      std::stop_callback cancel(stop, [&ctx] { ctx.Cancel(); });
      const DockerDF df = QueryDocker(ctx, docker_program);
      got(item, DockerSize{.at = NowMs(), .ok = df.ok, .size = df.size, .reclaimable = df.reclaimable}, {});
      continue;
    }
    // Each folder gets its own time limit from now, while the run's deadline is shared by all.
    const Measured m = MeasureFolder(
        item.path, item.skip,
        {.folder_deadline = base::Clock::now() + folder_limit, .run_deadline = deadline, .stop = stop}, windows);
    // Added before the check, so the files of a dropped folder count as walked.
    cost.files += m.files;
    // A stopped walk has only part of the size, so it is not passed to got, and the run ends here.
    if (m.stopped) {
      cost.stopped = true;
      break;
    }
    got(item, {}, m);
    ++cost.folders;
  }
  cost.took = std::chrono::duration_cast<base::Duration>(base::Clock::now() - start);
  return cost;
}

}  // namespace quillmere::agents::disk
