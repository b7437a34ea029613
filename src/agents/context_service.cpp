#include "agents/context_service.h"

#include <cmath>

#include "agents/activity/redact.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/utf8.h"

namespace quillmere::agents {

namespace {

constexpr size_t kTitleChars = 120;

double Thousandths(double v) { return std::round(v * 1000) / 1000; }

std::string LastElement(std::string folder) {
  std::replace(folder.begin(), folder.end(), '\\', '/');
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

}  // namespace

std::optional<Rect> Normalized(const Rect& f, const Rect& m) {
  if (m.w <= 0 || m.h <= 0) return std::nullopt;
  const double left = std::max(f.x, m.x), top = std::max(f.y, m.y);
  const double right = std::min(f.x + f.w, m.x + m.w), bottom = std::min(f.y + f.h, m.y + m.h);
  if (left > right || top > bottom) return std::nullopt;
  if (f.w * f.h * 0.5 > (right - left) * (bottom - top)) return std::nullopt;
  return Rect{Thousandths((left - m.x) / m.w), Thousandths((top - m.y) / m.h), Thousandths((right - left) / m.w),
              Thousandths((bottom - top) / m.h)};
}

std::vector<uint8_t> Encode(const Context& c, const Rect& monitor) {
  base::Json j = base::Json::object();
  if (c.front) j["app"] = {{"bundleId", c.front->app_id}, {"name", c.front->name}};
  base::Json custom = base::Json::array();
  for (const auto& cmd : c.custom) custom.push_back(ToJson(cmd));
  j["custom"] = std::move(custom);
  if (c.agent && !c.agent->directory.empty()) j["dir"] = LastElement(c.agent->directory);
  std::string title;
  if (c.terminal) {
    base::Json t = base::Json::object();
    t["focused"] = c.terminal->focused;
    if (c.terminal->focused && c.terminal->frame) {
      if (auto n = Normalized(*c.terminal->frame, monitor)) t["frame"] = {{"h", n->h}, {"w", n->w}, {"x", n->x}, {"y", n->y}};
    }
    j["terminal"] = std::move(t);
    // Titles carry what agents are working on, secrets included.
    title = std::string(base::TruncateRunes(agents::activity::Redact(SteadyTitle(c.terminal->title)), kTitleChars));
  } else {
    j["terminal"] = nullptr;
  }
  if (!title.empty()) j["title"] = title;
  if (c.agent) {
    j["tool"] = c.agent->tool->id;
    j["toolName"] = c.agent->tool->name;
  } else {
    j["tool"] = nullptr;
  }
  j["v"] = 1;
  base::JsonStyle style = base::kJsonPhone;
  style.escape_slash = true;
  const std::string text = base::WriteJson(j, style);
  return {text.begin(), text.end()};
}

std::string Summary(const Context& c) {
  if (!c.front) return "nothing in front";
  if (!c.terminal) return c.front->name + " (not a terminal)";
  std::string focus = "focus outside the terminal";
  if (c.terminal->focused) {
    focus = "terminal in focus";
    if (c.terminal->frame) {
      const Rect& f = *c.terminal->frame;
      focus += base::Sprintf(" at %.0f,%.0f %.0f\u00d7%.0f", f.x, f.y, f.w, f.h);
    }
  }
  const int n = static_cast<int>(c.custom.size());
  if (c.agent) {
    return base::Sprintf("%s: %s (pid %d, %s), %s, %d own commands", c.front->name, c.agent->tool->name,
                         c.agent->pid, TTYName(c.agent->tty), focus, n);
  }
  return base::Sprintf("%s: %s, no agent in front; %d own commands", c.front->name, focus, n);
}

ContextService::ContextService(std::shared_ptr<apps::FocusSource> focus, std::unique_ptr<Detection> detect,
                               ServiceTimes times)
    : focus_(std::move(focus)), detect_(std::move(detect)), times_(times) {
  // The focus's change signal can only be waited on: one task waits.
  service_.Spawn([this](std::stop_token) {
    while (focus_->Changes().Pop(service_.context())) {
      Do([this] {
        if (!clients_.empty()) Check();
      });
    }
  });
}

ContextService::~ContextService() {
  service_.Stop();
  for (auto& [_, w] : clients_) w.out->Close();
  clients_.clear();
}

void ContextService::Do(std::function<void()> fn) {
  service_.Work([fn = std::move(fn)](std::stop_token) { fn(); });
}

void ContextService::Want(std::shared_ptr<Client> client, bool on) {
  Do([this, client = std::move(client), on]() mutable { Change(std::move(client), on); });
}

void ContextService::Change(std::shared_ptr<Client> client, bool on) {
  auto it = clients_.find(client.get());
  if (on) {
    if (it != clients_.end()) {
      it->second.sent.reset();
    } else {
      Client* c = client.get();
      auto out = fanout::Outbox::New([c](std::span<const uint8_t> p) { return c->SendAgentContext(p); });
      clients_.emplace(c, Watcher{std::move(client), std::move(out), nullptr});
    }
  } else if (it != clients_.end()) {
    // The outbox joins its sender, which holds the client only through the watcher.
    it->second.out.reset();
    clients_.erase(it);
  }
  ClientsChanged();
}

void ContextService::ClientsChanged() {
  if (!clients_.empty()) {
    if (!std::exchange(ticking_, true)) tick_.ArmWork(times_.tick, [this](std::stop_token) { Tick(); });
    Check();
    return;
  }
  if (std::exchange(ticking_, false)) {
    tick_.CancelWork();
    detect_->Forget();
    logged_.clear();
  }
}

void ContextService::Tick() {
  if (!ticking_) return;
  tick_.ArmWork(times_.tick, [this](std::stop_token) { Tick(); });
  Check();
}

bool ContextService::HoldBlank(Clock::time_point now) {
  if (!blank_since_) blank_since_ = now;
  if (now - *blank_since_ >= times_.blank_hold) return false;
  for (const auto& [_, w] : clients_) {
    if (!w.sent) return false;
  }
  if (!std::exchange(rechecking_, true)) {
    recheck_.ArmWork(std::chrono::duration_cast<base::Duration>(*blank_since_ + times_.blank_hold - now),
                     [this](std::stop_token) {
                       rechecking_ = false;
                       if (!clients_.empty()) Check();
                     });
  }
  return true;
}

void ContextService::Check() {
  // A focus that can't be read is nothing in front.
  base::Result<apps::Focus> reading = focus_->Now();
  if (!reading) {
    if (!failing_) base::Logf("agents: the window in front: %v", reading.error().message());
    failing_ = true;
  } else {
    failing_ = false;
  }
  auto [front, monitor] = FrontOf(reading ? *reading : apps::Focus{});
  const auto now = Clock::now();
  if (front) {
    blank_since_.reset();
  } else if (HoldBlank(now)) {
    return;
  }
  const Context context = detect_->Update(front, now);
  auto payload = std::make_shared<const std::vector<uint8_t>>(Encode(context, monitor));
  for (auto& [_, w] : clients_) {
    if (w.sent && *w.sent == *payload) continue;
    w.out->Put(payload);
    w.sent = payload;
  }
  std::string summary = Summary(context);
  if (summary != logged_) {
    base::Logf("agents: %s", summary);
    logged_ = std::move(summary);
  }
}

}  // namespace quillmere::agents
