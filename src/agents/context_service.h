#pragma once
// While at least one phone asks for it, watches the window in front and tells
// each such phone, in an AGENT_CONTEXT record, whether a terminal is in
// front, where it is, which agent runs in the tab being shown, in which
// folder, and which custom commands that agent offers. Each phone has its
// own latest-value outbox, so a slow link never holds up the others.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/tabs.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/service.h"
#include "core/fanout/fanout.h"
#include "features/apps/focus.h"

namespace quillmere::agents {

// A phone link's sender of AGENT_CONTEXT records.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status SendAgentContext(std::span<const uint8_t> payload) = 0;
};

// The AGENT_CONTEXT payload of a context against the focus's screen.
std::vector<uint8_t> Encode(const Context& context, const Rect& monitor);
// The one-line description for the log.
std::string Summary(const Context& context);
// The frame as fractions of the monitor, or nothing when most of it is off it.
std::optional<Rect> Normalized(const Rect& frame, const Rect& monitor);

struct ServiceTimes {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(2);
  std::chrono::steady_clock::duration blank_hold = std::chrono::seconds(1);
};

class ContextService {
 public:
  // Starts following the focus's changes until the service is destroyed.
  ContextService(std::shared_ptr<apps::FocusSource> focus, std::unique_ptr<Detection> detect, ServiceTimes times = {});
  ~ContextService();
  ContextService(const ContextService&) = delete;
  ContextService& operator=(const ContextService&) = delete;

  // Hands a phone in (on) or takes it away; a phone that asks again with on
  // gets the current record even when it is unchanged.
  void Want(std::shared_ptr<Client> client, bool on);
  void Gone(const std::shared_ptr<Client>& client) { Want(client, false); }

 private:
  struct Watcher {
    std::shared_ptr<Client> client;
    std::unique_ptr<fanout::Outbox> out;
    fanout::Payload sent;
  };
  using Clock = std::chrono::steady_clock;

  // Runs fn as the service's loop work.
  void Do(std::function<void()> fn);
  void Change(std::shared_ptr<Client> client, bool on);
  void ClientsChanged();
  void Tick();
  void Check();
  bool HoldBlank(Clock::time_point now);

  const std::shared_ptr<apps::FocusSource> focus_;
  const std::unique_ptr<Detection> detect_;
  const ServiceTimes times_;

  // Touched only by the loop work: reading the focus may block, so the loop
  // is the service's blocking work, one step at a time.
  std::map<Client*, Watcher> clients_;
  bool ticking_ = false;
  bool rechecking_ = false;
  std::string logged_;
  bool failing_ = false;
  std::optional<Clock::time_point> blank_since_;

  base::Service service_;
  base::Timer tick_{service_}, recheck_{service_};
};

}  // namespace quillmere::agents
