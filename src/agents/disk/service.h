#pragma once
// The disk report for watching phones: while at least one watches, the
// agents' projects and the present caches are listed at once and every
// minute, whatever is due is measured in the background, and each watching
// phone gets the AGENT_DISK payload whenever its bytes change, at most once
// every 2 s after its first.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agents/disk/report.h"
#include "core/base/error.h"
#include "core/base/service.h"

namespace quillmere::agents::disk {

// A watching phone's link.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status SendAgentDisk(std::string_view payload) = 0;
};

struct Times {
  base::Duration tick = std::chrono::seconds(60);  // between listings while phones watch
  base::Duration pace = std::chrono::seconds(2);   // between two changed reports to a phone
};

class Service {
 public:
  explicit Service(Config cfg, Times times = {});
  ~Service();

  // A phone starts (want) or stops getting reports. Every call only queues
  // work on the service's strand and never waits for a listing or a walk.
  void Ask(const std::shared_ptr<Client>& client, bool want);
  void Gone(const std::shared_ptr<Client>& client) { Ask(client, false); }
  // The live agent sessions changed.
  void Sessions(std::vector<Session> list);
  // Ends the listing and measuring tasks; later calls do nothing.
  void Stop() { service_.Stop(); }

 private:
  void Start();
  void Drop(const std::shared_ptr<Client>& client);
  void Tick();
  void List();
  void Measure();
  void Send();

  State st_;
  const Times times_;
  // Strand state.
  std::map<std::shared_ptr<Client>, std::optional<std::string>> links_;
  uint64_t gen_ = 0;
  bool listing_ = false;
  std::optional<std::stop_source> stop_;  // of the measuring run in progress
  std::optional<base::Clock::time_point> sent_at_;  // none before the first paced send
  bool flushing_ = false;

  base::Service service_;
  base::Timer tick_{service_}, flush_{service_};
};

// What the one-shot listing did.
struct OnceReport {
  base::Duration listing{};
  base::Duration statuses{};
  int projects = 0;
  int worktrees = 0;
  int caches = 0;
  int due = 0;
  Cost cost;  // all zero when not measuring
};

// One run of the report without a service, on the caller's task; with
// measure, every folder is measured and the store saved.
std::pair<Payload, OnceReport> Once(const std::vector<Session>& sessions, bool measure, Config cfg);

}  // namespace quillmere::agents::disk
