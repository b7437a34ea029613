// The picture: the one watcher, the remote screen session, the encoder and
// the pump that moves its frames to the watcher, with retries and key frames.

#include <cmath>

#include "base/log.h"
#include "host/host.h"
#include "host/kinds.h"

namespace quillmere::host {

namespace {

const char* ReasonText(const std::string& reason) {
  if (reason == "locked") return "This PC is locked. Its picture comes back once someone signs in at it.";
  if (reason == "secure_desktop") {
    return "Windows is asking something on this PC (a UAC question or its sign-in screen). The picture comes back "
           "once it's answered there.";
  }
  if (reason == "no_desktop") return "This computer's desktop isn't answering. Quillmere keeps trying.";
  if (reason == "no_video") {
    return "This PC's Windows has no video features, so its screen can't be shown. On Windows N and KN editions, add "
           "Microsoft's free Media Feature Pack (Settings, Apps, Optional features), then restart the PC.";
  }
  return "This PC's screen can't be shown right now. Quillmere keeps trying.";
}

}  // namespace

std::shared_ptr<screen::Session> Host::Session() {
  std::lock_guard lock(rmu_);
  if (remote_ && remote_->Alive()) return remote_;
  if (remote_) {
    remote_->Close();
    remote_.reset();
  }
  if (remote_err_ && base::Clock::now() - *remote_err_ < std::chrono::seconds(3)) return nullptr;
  auto opened = scr_->Open();
  if (!opened) {
    remote_err_ = base::Clock::now();
    base::Logf("host: remote session: %v", opened.error());
    return nullptr;
  }
  remote_ = *opened;
  base::Logf("host: remote session on %s", remote_->String());
  if (screen::As<screen::Watched>(scr_) == nullptr) {
    std::lock_guard p(ptr_.mu);
    remote_->MoveTo(ptr_.x, ptr_.y);
  }
  return remote_;
}

bool Host::Watching(const Link* link) {
  std::lock_guard lock(mu_);
  return watcher_.get() == link;
}

bool Host::StreamingTo(const Link* link) {
  std::lock_guard lock(mu_);
  return watcher_.get() == link && enc_ != nullptr;
}

bool Host::Current(int64_t gen) {
  std::lock_guard lock(mu_);
  return gen_ == gen && enc_ != nullptr;
}

bool Host::Controls(const Link* link) {
  std::lock_guard lock(mu_);
  if (watcher_.get() == link) return true;
  for (const auto& d : decks_) {
    if (d.get() == link) return true;
  }
  return false;
}

void Host::StopEncoderLocked() {
  if (enc_) enc_->Stop();
  enc_.reset();
}

bool Host::Watch(const std::shared_ptr<Link>& link) {
  if (link->video_off_.load()) {
    std::shared_ptr<Link> previous;
    {
      std::lock_guard lock(mu_);
      StopEncoderLocked();
      ++gen_;
      previous = watcher_;
      watcher_ = link;
    }
    Replace(previous, link);
    base::Logf("host: %s uses this computer, its picture paused", link->Who());
    return true;
  }
  auto session = Session();
  std::unique_lock lock(mu_);
  if (!session) {
    NoPicture(lock, link, kNoDesktop);
    return false;
  }
  std::shared_ptr<Link> previous = watcher_;
  StopEncoderLocked();
  watcher_ = link;
  const int kbps = link->RelayLimited() ? 8000 : 15000;
  const video::Options options = PictureOptions(link->Asked(), kbps, cfg_.threads, link->RelayLimited());
  auto enc = session->Encode(options);
  if (!enc) {
    base::Logf("host: encoder: %v", enc.error());
    watcher_ = previous;
    NoPicture(lock, link, enc.error().Is(screen::ErrNoVideo()) ? kNoVideo : kEncoder);
    return false;
  }
  if (previous != link) blank_ = 0;
  const int64_t gen = ++gen_;
  enc_ = *enc;
  started_ = base::Clock::now();
  key_later_ = false;
  kbps_ = kbps;
  picture_ = {};
  lock.unlock();

  Replace(previous, link);
  link->ResetVideo();
  {
    std::lock_guard p(ptr_.mu);
    if (ptr_.x < 2 && ptr_.y < 2 && screen::As<screen::Watched>(scr_) == nullptr) {
      ptr_.x = ptr_.w / 2.0;
      ptr_.y = ptr_.h / 2.0;
      session->MoveTo(ptr_.x, ptr_.y);
    }
  }
  auto encoder = *enc;
  Spawn([this, link, encoder, gen] { Pump(link, encoder, gen); });
  Spawn([this, gen] { FirstFrame(gen); });
  base::Logf("host: streaming to %s (%d kbps)", link->Who(), kbps);
  return true;
}

void Host::NoPicture(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Link>& link,
                     const std::string& reason) {
  StopEncoderLocked();
  std::shared_ptr<Link> previous = watcher_;
  watcher_ = link;
  const int64_t gen = ++gen_;
  const int f = failures_++;
  const base::Duration delay = std::min(retry_ * (1 << std::min(f, 5)), retry_ * 30);
  lock.unlock();
  Replace(previous, link);
  base::Logf("host: no picture for %s (%s); trying again in %v", link->Who(), reason, delay);
  PictureStuck(reason);
  Spawn([this, link, gen, delay] {
    if (!life_.SleepFor(delay)) return;
    {
      std::lock_guard l(mu_);
      if (gen_ != gen || watcher_ != link || enc_ != nullptr) return;
    }
    Watch(link);
  });
}

void Host::Pump(std::shared_ptr<Link> link, std::shared_ptr<video::Encoder> enc, int64_t gen) {
  using namespace std::chrono;
  bool restart = false;
  const auto tick = seconds(5);
  auto next_tick = base::Clock::now() + tick;
  int frames = 0, keys = 0;
  int64_t bytes = 0;
  // The settler: one step of the pointer once the frames pause.
  std::optional<base::Clock::time_point> settle_at;
  bool armed = false;
  base::Clock::time_point stepped{};

  for (;;) {
    auto until = next_tick;
    if (settle_at && *settle_at < until) until = *settle_at;
    const auto left = until - base::Clock::now();
    auto next = enc->Wait(link->life_, left > base::Clock::duration::zero() ? duration_cast<base::Duration>(left)
                                                                          : base::Duration(0));
    using K = video::Encoder::Next;
    if (next.kind == K::kDone) break;
    if (next.kind == K::kNeedKey) {
      restart = true;
      break;
    }
    if (next.kind == K::kClosed) {
      if (Current(gen)) {
        restart = true;
        base::Log("host: the encoder stopped; starting it again");
      }
      break;
    }
    const auto now = base::Clock::now();
    if (next.kind == K::kTimeout) {
      if (settle_at && now >= *settle_at) {
        settle_at.reset();
        if (armed) {
          armed = false;
          stepped = now;
          Spawn([this] { StepAside(); });
        }
      }
      if (now >= next_tick) {
        if (frames > 0) {
          base::Logf("host: %d frames (%d key) in 5 s, %.1f Mbps, to %s", frames, keys,
                     static_cast<double>(bytes) * 8 / 5'000'000, link->Who());
        }
        frames = keys = 0;
        bytes = 0;
        next_tick = now + tick;
      }
      continue;
    }
    // A frame.
    if (!Current(gen)) break;
    int w, h;
    {
      std::lock_guard p(ptr_.mu);
      w = ptr_.w;
      h = ptr_.h;
    }
    enc->Sending(true);
    base::Status sent = link->SendFrame(w, h, next.frame);
    enc->Sending(false);
    if (!sent) {
      base::Logf("host: sending to %s: %v", link->Who(), sent.error());
      break;
    }
    ++frames;
    keys += next.frame.Key ? 1 : 0;
    const auto size = static_cast<int64_t>(next.frame.Data.size() + next.frame.Params.size());
    bytes += size;
    meter_.Add(size);
    {
      std::lock_guard lock(mu_);
      failures_ = 0;
      sent_gen_ = gen;
      blank_ = 0;
      picture_ = {next.frame.W, next.frame.H, next.frame.HEVC};
    }
    PictureStuck("");
    if (base::Clock::now() - stepped > milliseconds(300)) armed = true;
    settle_at = base::Clock::now() + milliseconds(150);
  }

  std::unique_lock lock(mu_);
  if (gen_ != gen) return;
  StopEncoderLocked();
  if (restart) {
    ++failures_;
    if (sent_gen_ != gen) ++blank_;
    const int blank = blank_;
    const base::Duration delay = retry_ * std::min(failures_, 5);
    lock.unlock();
    if (blank >= 2) PictureStuck(kUnavailable);
    Spawn([this, link, delay] {
      if (!life_.SleepFor(delay)) return;
      if (Watching(link.get())) Watch(link);
    });
    return;
  }
  if (watcher_ == link) watcher_.reset();
  blank_ = 0;
  lock.unlock();
  PictureStuck("");
  base::Logf("host: stopped streaming to %s", link->Who());
}

void Host::FirstFrame(int64_t gen) {
  for (int i = 0; i < 10; ++i) {
    if (!life_.SleepFor(std::chrono::milliseconds(150))) return;
    {
      std::lock_guard lock(mu_);
      if (sent_gen_ == gen || gen_ != gen) return;
    }
    auto session = Session();
    if (session) {
      if (auto* r = screen::As<screen::Refresher>(session)) {
        r->Refresh();
      } else {
        StepAside();
      }
    }
    if (!life_.SleepFor(std::chrono::milliseconds(100))) return;
  }
}

void Host::Keyframe(const std::shared_ptr<Link>& link) {
  std::unique_lock lock(mu_);
  if (watcher_ != link || link->video_off_.load()) return;
  if (enc_ && enc_->ForceKey()) return;
  const auto age = base::Clock::now() - started_;
  if (age >= std::chrono::seconds(1)) {
    lock.unlock();
    Watch(link);
    return;
  }
  if (key_later_) return;
  key_later_ = true;
  const int64_t gen = gen_;
  const auto wait = std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1) - age);
  Spawn([this, link, gen, wait] {
    if (!life_.SleepFor(wait)) return;
    {
      std::lock_guard l(mu_);
      if (gen_ != gen || !key_later_ || watcher_ != link) return;
    }
    Watch(link);
  });
}

void Host::Pause(const Link* link) {
  std::lock_guard lock(mu_);
  if (watcher_.get() != link || !enc_) return;
  ++gen_;
  StopEncoderLocked();
  base::Logf("host: picture paused for %s (its input still counts)", watcher_->Who());
}

void Host::Unwatch(const Link* link) {
  std::shared_ptr<Link> was;
  {
    std::lock_guard lock(mu_);
    if (watcher_.get() != link) return;
    was = std::move(watcher_);
    ++gen_;
    StopEncoderLocked();
    blank_ = 0;
  }
  PictureStuck("");
  base::Logf("host: stopped streaming to %s", was->Who());
}

void Host::Replace(const std::shared_ptr<Link>& previous, const std::shared_ptr<Link>& next) {
  if (previous && previous != next) previous->ReplacedBy(next);
}

void Link::ReplacedBy(const std::shared_ptr<Link>& next) {
  ReleaseAll();
  const std::string name = next->Name();
  const bool differ = DeviceId() != next->DeviceId();
  if (differ) base::Logf("host: %s took over from %s", next->Who(), Who());
  auto self = shared_from_this();
  h_.Spawn([self, differ, name] {
    if (differ) {
      self->StatusWith(std::nullopt, base::Json{{"bye", "Now in use from " + (name.empty() ? "another device" : name)}});
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    self->CloseFramer();
  });
}

std::string Host::InUseBesides(const std::string& device_id) {
  std::shared_ptr<Link> w;
  {
    std::lock_guard lock(mu_);
    w = watcher_;
  }
  if (!w || w->DeviceId() == device_id) return "";
  if (std::string name = w->Name(); !name.empty()) return name;
  if (w->device_ && !w->device_->name.empty()) return w->device_->name;
  return "another device";
}

void Host::StepAside() {
  auto session = Session();
  if (!session || screen::As<screen::Refresher>(session) != nullptr) return;
  double x;
  int w;
  {
    std::lock_guard p(ptr_.mu);
    x = ptr_.x;
    w = ptr_.w;
  }
  const double dx = x >= w - 1 ? -1 : 1;
  session->MoveBy(dx, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  session->MoveBy(-dx, 0);
}

void Host::PictureWaits(const std::string& reason) {
  {
    std::lock_guard lock(real_mu_);
    if (wait_ == reason) return;
    wait_ = reason;
  }
  TellWaits();
}

void Host::PictureStuck(const std::string& reason) {
  {
    std::lock_guard lock(real_mu_);
    if (stuck_ == reason) return;
    stuck_ = reason;
  }
  if (!reason.empty()) base::Logf("host: the phone is told the picture can't be shown (%s)", reason);
  TellWaits();
}

void Host::TellWaits() {
  Spawn([this] {
    std::shared_ptr<Link> w;
    {
      std::lock_guard lock(mu_);
      w = watcher_;
    }
    if (!w) return;
    std::lock_guard tell(telling_);
    w->StatusWith(std::nullopt);
  });
}

StatusFacts Host::Facts(const Link* link) {
  StatusFacts f;
  {
    std::lock_guard p(ptr_.mu);
    double scale = 1;
    if (auto* s = screen::As<screen::Scaled>(scr_)) scale = s->Scale() > 0 ? s->Scale() : 1;
    f.points_w = static_cast<int>(ptr_.w / scale);
    f.points_h = static_cast<int>(ptr_.h / scale);
  }
  if (auto* l = screen::As<screen::Locker>(scr_); l != nullptr && l->Lockable()) f.locked = l->Locked();
  bool watcher;
  {
    std::lock_guard lock(mu_);
    watcher = watcher_.get() == link;
  }
  if (!watcher) return f;
  std::lock_guard lock(real_mu_);
  std::string reason = wait_.empty() ? stuck_ : wait_;
  if (reason.empty()) return f;
  f.wait_text = ReasonText(reason);
  f.wait_why = reason == kNoDesktop ? "desktop" : reason;
  return f;
}

}  // namespace quillmere::host
