#include "cmd/quillmere-host/follow_ups.h"

#include "agents/resume/feature.h"
#include "awake/feature.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/features.h"
#include "cmd/quillmere-host/global_flags.h"

namespace quillmere::cmd {

void StartFollowUps(Services& s, const GlobalFlags& f) {
  s.resume = resume::StartService({.dir = f.dir,
                                   .name = f.name,
                                   .limits = s.limits,
                                   .sessions = s.sessions,
                                   .mail = &s.mail,
                                   .locked = [] { return platform::ScreenLocked(); },
                                   .idle = [] { return platform::UserIdle(); }});
  if (s.resume) s.host->AddFeature(std::make_shared<resume::Feature>(s.resume, s.limits));
  // The keeper counts the continues that are due; the away alerts, when they run, tell the phones it goes away.
  std::function<std::vector<awake::Waiting>()> continues;
  if (s.resume) {
    continues = [weak = std::weak_ptr(s.resume)] {
      std::vector<awake::Waiting> out;
      if (auto service = weak.lock()) {
        for (const resume::Entry& e : service->Scheduled()) out.push_back({e.made, e.due});
      }
      return out;
    };
  }
  std::shared_ptr<awake::Keeper> keeper = awake::StartKeeper({.dir = f.dir,
                                                              .system = awake::SystemPower(awake::kReason),
                                                              .sessions = s.sessions,
                                                              .continues = std::move(continues),
                                                              .leave = nullptr});
  s.awake = std::make_shared<awake::Feature>(keeper);
  s.host->AddFeature(s.awake);
}

}  // namespace quillmere::cmd
