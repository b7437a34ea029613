/*
 * Connects two follow-up services to the running host: it builds each from what Services already
 * holds, stores the result there and adds a feature to the host. The two are linked through
 * callbacks that hold weak pointers, so the keeper can ask about scheduled continues and announce
 * a departure without keeping those services alive. StartAwake looks at s.resume and s.away when
 * it is called, so both must be set by then to be included.
 */
#include "cmd/quillmere-host/follow_ups.h"

#include "agents/awake/feature.h"
#include "agents/away/service.h"
#include "agents/resume/feature.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/features.h"
#include "cmd/quillmere-host/global_flags.h"

namespace quillmere::cmd {

namespace {

// The away alerts, where they run, tell the phones that the computer goes away.
std::function<void(const std::string&, std::chrono::milliseconds)> Leave(
    const std::shared_ptr<agents::away::Service>& away) {
  // Without the away service the keeper gets an empty function, not one that does nothing, so it
  // must test it before calling.
  if (!away) return nullptr;
  return [weak = std::weak_ptr(away)](const std::string& why, std::chrono::milliseconds wait) {
    if (auto service = weak.lock()) service->Leaving(why, wait);
  };
}

}  // namespace

void StartResume(Services& s, const GlobalFlags& f) {
  // The service receives the address of s.mail, so s must stay in place for as long as the service
  // uses it. The lock and idle state are passed as functions, to be read at the time of asking.
  s.resume = agents::resume::StartService({.dir = f.dir,
                                   .name = f.name,
                                   .limits = s.limits,
                                   .sessions = s.sessions,
                                   .mail = &s.mail,
                                   .locked = [] { return platform::ScreenLocked(); },
                                   .idle = [] { return platform::UserIdle(); },
                                   .worker = s.host->config().worker});
  if (s.resume) s.host->AddFeature(std::make_shared<agents::resume::Feature>(s.resume, s.limits));
}

void StartAwake(Services& s, const GlobalFlags& f) {
  // The keeper counts the continues that are due.
  std::function<std::vector<agents::awake::Waiting>()> continues;
  // Without a continue service, continues stays an empty function. With one that has since gone,
  // it returns an empty list.
  if (s.resume) {
    continues = [weak = std::weak_ptr(s.resume)] {
      std::vector<agents::awake::Waiting> out;
      if (auto service = weak.lock()) {
        for (const agents::resume::Entry& e : service->Scheduled()) out.push_back({e.made, e.due});
      }
      return out;
    };
  }
  std::shared_ptr<agents::awake::Keeper> keeper = agents::awake::StartKeeper({.dir = f.dir,
                                                              .system = agents::awake::SystemPower(agents::awake::kReason),
                                                              .sessions = s.sessions,
                                                              .continues = std::move(continues),
                                                              .leave = Leave(s.away)});
  s.awake = std::make_shared<agents::awake::Feature>(keeper);
  s.host->AddFeature(s.awake);
}

}  // namespace quillmere::cmd
