#pragma once
// The disk report's core: the state the disk service owns (the last listing
// and the measured sizes), the choice of folders due for measuring, the
// measuring run with its time budget, and the AGENT_DISK payload.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "agents/disk/caches.h"
#include "agents/disk/paths.h"
#include "agents/disk/projects.h"
#include "agents/disk/store.h"
#include "agents/disk/walk.h"
#include "core/base/json.h"

namespace quillmere::agents::disk {

struct Config {
  std::string home;
  std::string claude_dir, codex_dir;  // empty turns that source off
  std::filesystem::path data_dir;     // empty: nothing is read or saved
  Env env;                            // absent: the process environment
  std::string git;                    // empty: "git"
  std::function<std::string()> docker;  // absent: the Docker program of the home; "" means no Docker
  // The measuring run's budget and each folder's.
  base::Duration run_limit = std::chrono::minutes(4);
  base::Duration folder_limit = std::chrono::seconds(20);
};

struct Item {
  std::string path;
  std::vector<std::string> skip;  // listed folders inside path, measured on their own
  bool docker = false;
};

struct Cost {
  base::Duration took{};
  int folders = 0;    // kept
  int64_t files = 0;  // walked, those of a dropped folder too
  bool stopped = false;
};

struct Listing {
  std::vector<Project> projects;
  std::vector<CacheDef> caches;
  std::string docker;
  bool statuses = false;
};

// The AGENT_DISK record's object, in its keys' order.
struct Payload {
  base::Json caches = base::Json::array();
  int64_t measured = 0;
  bool measuring = false;
  base::Json projects = base::Json::array();

  // The record's bytes: no HTML escaping, every "/" as "\/", no final line break.
  std::string Encode() const;
};

class State {
 public:
  explicit State(Config cfg);

  // On a task of its own: reads the disk and runs git, touches no field.
  Listing List(const base::Context& ctx, const std::vector<Session>& sessions, int64_t now_ms) const;
  void Statuses(const base::Context& ctx, Listing& listing) const {
    lister_->Statuses(ctx, listing.projects);
    listing.statuses = true;
  }
  void Take(Listing listing);
  std::vector<Item> Due(int64_t now_ms, bool all) const;
  void Got(const Item& item, const DockerSize& docker, const Measured& m, int64_t now_ms);
  Payload MakePayload(int64_t now_ms) const;
  // Forgets the listing (no phone watches); the sizes, sessions and Docker stay.
  void Clear();

  const Config& config() const { return cfg_; }
  const Shell& shell() const { return sh_; }
  Store& store() { return store_; }
  Lister& lister() { return *lister_; }

  std::vector<Session> sessions;
  std::vector<Project> projects;
  std::vector<CacheDef> caches;
  std::string docker;
  bool listed = false;
  bool measuring = false;

 private:
  Config cfg_;
  Shell sh_;
  std::unique_ptr<Lister> lister_;
  Store store_;
};

// One measuring pass in the calling task, which it lowers to background
// priority; got gets each kept result on this task.
using GotFn = std::function<void(const Item&, const DockerSize&, const Measured&)>;
Cost MeasureItems(const std::vector<Item>& items, const std::string& docker_program, bool windows,
                  std::stop_token stop, const GotFn& got, base::Duration run_limit = std::chrono::minutes(4),
                  base::Duration folder_limit = std::chrono::seconds(20));

int64_t NowMs();

}  // namespace quillmere::agents::disk
