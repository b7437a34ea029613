/*
 * Keeps a disk report current for the clients that ask for it and sends it out when its bytes
 * change. Requests are posted to the service's strand, where the shared state is kept, while
 * listing and measuring run in spawned tasks that post their results back. The first client starts
 * the cycle of tick, listing, measuring and sending, and the last to leave ends it. A generation
 * number, raised at both moments, tells late results from current ones. A one-shot variant takes
 * the same steps without a strand.
 */
#include "agents/disk/service.h"

#include <filesystem>
#include <thread>

#include "core/base/log.h"

namespace quillmere::agents::disk {

namespace {

// Rounds to the nearest millisecond for display: 1.6 ms becomes 2 ms.
base::Duration RoundMs(base::Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }

}  // namespace

Service::Service(Config cfg, Times times) : st_(std::move(cfg)), times_(times) {}

// Timers and tasks capture this, so they are stopped before the members go.
Service::~Service() { service_.Stop(); }

void Service::Ask(const std::shared_ptr<Client>& client, bool want) {
  service_.Post([this, client, want] {
    const bool watching = links_.contains(client);
    if (want && !watching) {
      // An empty optional means nothing was sent yet, which lets Send skip the pace for this
      // client.
      links_.emplace(client, std::nullopt);
      if (links_.size() == 1) Start();
      Send();
    } else if (!want && watching) {
      Drop(client);
    }
  });
}

void Service::Sessions(std::vector<Session> list) {
  service_.Post([this, list = std::move(list)]() mutable {
    if (list == st_.sessions) return;
    st_.sessions = std::move(list);
    if (!links_.empty()) Send();
  });
}

void Service::Start() {
  // A listing begun under an earlier watch holds the old number, so its result is not taken.
  ++gen_;
  tick_.Arm(times_.tick, [this] { Tick(); });
  List();
}

void Service::Tick() {
  tick_.Arm(times_.tick, [this] { Tick(); });
  List();
}

void Service::Drop(const std::shared_ptr<Client>& client) {
  links_.erase(client);
  if (!links_.empty()) return;
  ++gen_;
  tick_.Cancel();
  flush_.Cancel();
  // The cancelled flush can't clear this itself, and while it is set Send arms no other.
  flushing_ = false;
  // The run holds its own token, so resetting the source alone would not end it.
  if (stop_) stop_->request_stop();
  stop_.reset();
  st_.Clear();
}

void Service::List() {
  if (listing_) return;
  listing_ = true;
  const uint64_t gen = gen_;
  // Copied here on the strand, as Sessions may replace the list while the task runs.
  std::vector<Session> sessions = st_.sessions;
  service_.Spawn([this, gen, sessions = std::move(sessions)](std::stop_token stop) {
    Listing listing = st_.List(service_.context(), sessions, NowMs());
    if (stop.stop_requested()) return;
    // A copy goes out early, because the task goes on filling in the statuses of its own listing.
    service_.Post([this, gen, quick = listing] {
      if (gen != gen_) return;
      st_.Take(quick);
      Send();
    });
    st_.Statuses(service_.context(), listing);
    if (stop.stop_requested()) return;
    service_.Post([this, gen, listing = std::move(listing)]() mutable {
      // Cleared ahead of the generation check; an outdated result would otherwise block later
      // listings.
      listing_ = false;
      if (gen != gen_) return;
      st_.Take(std::move(listing));
      Send();
      Measure();
    });
  });
}

void Service::Measure() {
  // An engaged stop_ also marks a run in progress, so a tick can't start a second one.
  if (stop_ || links_.empty()) return;
  std::vector<Item> items = st_.Due(NowMs(), false);
  if (items.empty()) return;
  stop_.emplace();
  st_.measuring = true;
  Send();
  const uint64_t gen = gen_;
  const std::stop_token run_stop = stop_->get_token();
  const std::string docker = st_.docker;
  const bool windows = st_.shell().windows;
  const Config& cfg = st_.config();
  const auto run_limit = cfg.run_limit, folder_limit = cfg.folder_limit;
  service_.Spawn([=, this, items = std::move(items)](std::stop_token service_stop) {
    // The run ends at the service's stop as at the last phone's.
    std::stop_source either;
    // If the token was stopped already, the callback fires right here and the run starts out
    // stopped.
    std::stop_callback on_run(run_stop, [&] { either.request_stop(); });
    std::stop_callback on_service(service_stop, [&] { either.request_stop(); });
    const Cost cost = MeasureItems(
        items, docker, windows, either.get_token(),
        [&](const Item& item, const DockerSize& d, const Measured& m) {
          const int64_t at = NowMs();
          service_.Post([this, gen, item, d, m, at] {
            // Sizes are recorded even when the watch has ended; only the sending depends on the
            // generation.
            st_.Got(item, d, m, at);
            if (gen == gen_) Send();
          });
        },
        run_limit, folder_limit);
    service_.Post([this, gen, cost] {
      if (gen == gen_) {
        stop_.reset();
        st_.measuring = false;
        // A run stopped before its first folder leaves the previous time standing.
        if (cost.folders > 0 || !cost.stopped) st_.store().measured = NowMs();
      }
      // Written off the strand, in the order of the runs.
      if (const std::filesystem::path path = st_.store().path; !path.empty()) {
        // The text is made on the strand, where the store may be read; the task gets only copies.
        service_.Work([path, text = st_.store().Saved(NowMs())](std::stop_token) {
          if (base::Status saved = Store::Write(path, text); !saved) {
            base::Logf("agent disk: keeping what was measured: %v", saved.error());
          }
        });
      }
      if (gen != gen_) return;
      base::Logf("agent disk: measured %d folders (%d files) in %s%s", cost.folders, cost.files,
                 base::FormatDuration(RoundMs(cost.took)), cost.stopped ? ", the rest at the next run" : "");
      Send();
    });
  });
}

void Service::Send() {
  if (!st_.listed) return;
  const std::string bytes = st_.MakePayload(NowMs()).Encode();
  const auto now = base::Clock::now();
  // Decided once for the whole pass, so when one client's send moves sent_at_, the others still
  // get the same change.
  const bool paced_out = !sent_at_ || now - *sent_at_ >= times_.pace;
  for (auto& [client, last] : links_) {
    if (!last) {
      (void)client->SendAgentDisk(bytes);
      last = bytes;
    } else if (*last == bytes) {
    } else if (paced_out) {
      (void)client->SendAgentDisk(bytes);
      last = bytes;
      sent_at_ = now;
    } else if (!flushing_) {
      flushing_ = true;
      // With a pace of 2 s and the last paced send 0.5 s ago, this waits 1.5 s. The payload is
      // built anew then, so changes in between are merged into one report.
      flush_.Arm(times_.pace - (now - *sent_at_), [this] {
        // Must come before Send, which may need to arm the timer again.
        flushing_ = false;
        Send();
      });
    }
  }
}

std::pair<Payload, OnceReport> Once(const std::vector<Session>& sessions, bool measure, Config cfg) {
  State st(std::move(cfg));
  st.sessions = sessions;
  OnceReport r;
  auto began = base::Clock::now();
  Listing listing = st.List(base::Context::Background(), sessions, NowMs());
  r.listing = RoundMs(base::Clock::now() - began);
  began = base::Clock::now();
  st.Statuses(base::Context::Background(), listing);
  r.statuses = RoundMs(base::Clock::now() - began);
  st.Take(std::move(listing));
  r.projects = int(st.projects.size());
  for (const Project& p : st.projects) r.worktrees += int(p.worktrees.size());
  r.caches = int(st.caches.size());
  // Counted before measuring, so it tells what was due on arrival.
  r.due = int(st.Due(NowMs(), false).size());
  if (measure) {
    const std::vector<Item> items = st.Due(NowMs(), true);
    const Config& c = st.config();
    // Its own task, so the background priority ends with it.
    std::jthread run([&] {
      r.cost = MeasureItems(
          items, st.docker, st.shell().windows, {},
          [&](const Item& item, const DockerSize& d, const Measured& m) { st.Got(item, d, m, NowMs()); },
          c.run_limit, c.folder_limit);
    });
    // The thread writes into st through Got; it has to end before st is read again.
    run.join();
    st.store().measured = NowMs();
    (void)st.store().Save(NowMs());
  }
  return {st.MakePayload(NowMs()), r};
}

}  // namespace quillmere::agents::disk
