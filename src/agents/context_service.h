#pragma once
// While at least one phone asks for it, watches the window in front and tells
// each such phone, in an AGENT_CONTEXT record, whether a terminal is in
// front, where it is, which agent runs in the tab being shown, in which
// folder, and which custom commands that agent offers. Each phone has its
// own latest-value outbox, so a slow link never holds up the others.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agents/focus.h"
#include "agents/tabs.h"
#include "base/context.h"
#include "base/error.h"
#include "fanout/fanout.h"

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
  // Starts the loop task; it runs until the service is destroyed.
  ContextService(std::shared_ptr<FocusSource> focus, std::unique_ptr<Detection> detect, ServiceTimes times = {});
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

  void Loop();
  void Change(std::shared_ptr<Client> client, bool on);
  void ClientsChanged();
  void Check();
  bool HoldBlank(Clock::time_point now);

  const std::shared_ptr<FocusSource> focus_;
  const std::unique_ptr<Detection> detect_;
  const ServiceTimes times_;
  fanout::Jobs jobs_;
  base::Context ctx_ = base::Context::Background().Child();

  // Touched only on the loop task.
  std::map<Client*, Watcher> clients_;
  std::optional<Clock::time_point> next_tick_;
  std::optional<Clock::time_point> recheck_at_;
  std::string logged_;
  bool failing_ = false;
  std::optional<Clock::time_point> blank_since_;

  std::thread loop_;
  std::thread focus_changes_;
};

}  // namespace quillmere::agents
