#include "net/update/place.h"

#include <vector>

#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::update {

namespace {

struct Placing {
  std::string name;
  fs::path path;
  fs::path tmp;
};

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Programs ProgramsNow(const fs::path& running) {
  Programs out;
  if (auto id = IdentityOf(running)) out[running] = *id;
  for (const ProgramFile& f : kProgramFiles) {
    const fs::path p = running.parent_path() / base::PathFromText(f.name);
    if (auto id = IdentityOf(p)) out[p] = *id;
  }
  return out;
}

base::Status PutBackUpdate(const Programs& programs) {
  std::string failures;
  for (const auto& [path, id] : programs) {
    if (auto s = PutBack(path, id); !s) {
      if (!failures.empty()) failures += "\n";
      failures += base::PathText(path.filename()) + ": " + s.error().message();
    }
  }
  if (!failures.empty()) return base::Fail(failures);
  return {};
}

base::Status PlaceUpdate(const Client& client, const Manifest& manifest, const fs::path& running,
                         const std::function<base::Status(const fs::path&, int64_t)>& starts) {
  const fs::path folder = running.parent_path();
  const bool windowed = Exists(folder / "Quillmere.exe");
  std::vector<Placing> placed;
  auto cleanup = [&] {
    std::error_code ec;
    for (const Placing& p : placed) {
      if (!p.tmp.empty()) fs::remove(p.tmp, ec);
    }
  };
  auto place = [&](const std::string& key, const std::string& name, const fs::path& path) -> base::Status {
    if (!manifest.files.contains(key)) return base::Failf("build %d has no %s for %s", manifest.build, name, "amd64");
    auto tmp = client.Download(base::Context::Background(), manifest, key, path);
    if (!tmp) return base::Fail(base::Errorf("%s: %w", name, tmp.error()));
    placed.push_back({name, path, *tmp});
    return starts(*tmp, manifest.build);
  };
  base::Status st;
  for (const ProgramFile& f : kProgramFiles) {
    const fs::path path = folder / base::PathFromText(f.name);
    const bool gains = std::string_view(f.name) == "quillmere-host.exe" && windowed;
    if (!Exists(path) && !gains) continue;
    if (st = place(f.key, f.name, path); !st) break;
  }
  if (st && placed.empty()) {
    // A program under another name replaces itself.
    const std::string key = manifest.files.contains("amd64-cli") ? "amd64-cli" : "amd64";
    st = place(key, base::PathText(running.filename()), running);
  }
  if (st) {
    std::vector<std::function<base::Status()>> undo;
    for (Placing& p : placed) {
      auto swapped = Swap(p.tmp, p.path);
      if (!swapped) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (void)(*it)();
        st = base::Fail(base::Errorf("%s: %w", p.name, swapped.error()));
        break;
      }
      p.tmp.clear();
      undo.push_back(std::move(*swapped));
    }
  }
  cleanup();
  return st;
}

base::Status Install(const Client& client, const Key& key, int64_t build, const fs::path& running,
                     const std::function<base::Status(const Manifest&)>& newest) {
  auto checked = client.Check(base::Context::Background(), key, build);
  if (!checked) return base::Fail(checked.error());
  const Manifest& m = checked->manifest;
  if (!checked->file) {
    base::Logf("update: %s (build %d) is the newest", m.version, m.build);
    return newest ? newest(m) : base::Status();
  }
  base::Logf("update: getting %s (build %d)", m.version, m.build);
  if (auto s = PlaceUpdate(client, m, running); !s) return s;
  base::Logf("update: %s (build %d) is in place", m.version, m.build);
  return {};
}

base::Duration Backoff(int failures) {
  const int n = std::min(std::max(failures, 0), 4);
  return std::min<base::Duration>(std::chrono::minutes(30) * (1 << n), std::chrono::hours(6));
}

AutoUpdate::AutoUpdate(Config config, base::Clock::time_point now)
    : c_(std::move(config)), start_(IdentityOf(c_.running)), due_(now + c_.first) {}

void AutoUpdate::Tick(base::Clock::time_point now) {
  if (now >= due_ && Enabled(c_.dir) && c_.build > 0 && c_.attempt) {
    due_ = now + c_.period;
    if (auto s = c_.attempt(); s) {
      failures_ = 0;
    } else {
      const base::Duration wait = Backoff(failures_);
      base::Logf("update: %v (again in %s)", s.error(), base::FormatDuration(wait));
      due_ = now + wait;
      ++failures_;
    }
  }
  Examine();
}

void AutoUpdate::Examine() {
  if (!start_) return;
  const auto now_id = IdentityOf(c_.running);
  if (!now_id) {
    if (c_.put_back) {
      const base::Status s = c_.put_back();
      base::Logf("update: the new build is gone (an antivirus may have taken it): putting this one back (%v)",
                 s ? std::string("done") : s.error().message());
    }
    return;
  }
  if (*now_id == *start_ || (c_.in_use && c_.in_use())) return;
  base::Log("update: a new build is in place: starting again on it");
  if (c_.close_host) c_.close_host();
  base::Status s = c_.restart(c_.running);
  if (!s && c_.put_back) {
    base::Logf("update: the new build didn't start (%v): starting this one again", s.error());
    if (c_.put_back()) s = c_.restart(c_.running);
  }
  if (!s && c_.stop) c_.stop(s.error());
}

void AutoUpdate::Run(const base::Context& ctx) {
  while (ctx.SleepFor(c_.every)) Tick(base::Clock::now());
}

}  // namespace quillmere::update
