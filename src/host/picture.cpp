// The picture: the one watcher, the encoder and the pump that moves its
// frames to the watcher, with retries and key frames.

#include "host/picture.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "host/link.h"

namespace quillmere::host {

// Runs the stream to one watcher at a time and keeps the set of deck links. Watch raises gen_ and
// queues Make on the screen's lane; Make starts an encoder and spawns Pump, which sends its frames
// until the encoder, the link or the generation ends. Work that outlives a call, such as a timer
// or a start on the lane, carries the generation it was made for and gives up once gen_ has moved
// on. mu_ guards the shared state and isn't recursive, so it is let go before Watch, Replace or a
// slow call into the screen.
Picture::Picture(ScreenAdapter& adapter, base::Loop& loop, const base::Lifetime& life, const Config& cfg,
                 base::TaskGroup& tasks, base::Clock::time_point epoch)
    : adapter_(adapter), strand_(loop.NewStrand()), life_(life), cfg_(cfg), tasks_(tasks), epoch_(epoch) {}

std::shared_ptr<Link> Picture::Watcher() {
  std::lock_guard lock(mu_);
  return watcher_;
}

// Compares addresses, so a null link matches while nobody watches.
bool Picture::Watching(const Link* link) {
  std::lock_guard lock(mu_);
  return watcher_.get() == link;
}

bool Picture::StreamingTo(const Link* link) {
  std::lock_guard lock(mu_);
  return watcher_.get() == link && enc_ != nullptr;
}

bool Picture::Streaming() {
  std::lock_guard lock(mu_);
  return watcher_ != nullptr && enc_ != nullptr;
}

// The generation alone isn't enough: Pump's end stops the encoder without raising gen_.
bool Picture::Current(int64_t gen) {
  std::lock_guard lock(mu_);
  return gen_ == gen && enc_ != nullptr;
}

bool Picture::IsDeck(const Link* link) {
  std::lock_guard lock(mu_);
  for (const auto& d : decks_) {
    if (d.get() == link) return true;
  }
  return false;
}

bool Picture::Controls(const Link* link) {
  std::lock_guard lock(mu_);
  if (watcher_.get() == link) return true;
  for (const auto& d : decks_) {
    if (d.get() == link) return true;
  }
  return false;
}

void Picture::AddDeck(const std::shared_ptr<Link>& link) {
  static constexpr size_t kMaxDecks = 4;
  std::vector<std::shared_ptr<Link>> replaced;
  bool refused = false;
  size_t now = 0;
  {
    std::lock_guard lock(mu_);
    // A watcher that turns into a deck gives up its stream here; raising gen_ makes its pump and
    // pending retries let go.
    if (watcher_ == link) {
      watcher_.reset();
      ++gen_;
      StopEncoderLocked();
    }
    for (auto it = decks_.begin(); it != decks_.end();) {
      // Older links of the same device go before the count below. With four decks, one of them
      // this device's, three remain and the new link fits.
      if (*it != link && (*it)->DeviceId() == link->DeviceId()) {
        replaced.push_back(*it);
        it = decks_.erase(it);
      } else {
        ++it;
      }
    }
    // A link that is a deck already isn't refused when the set is full, so asking twice does no
    // harm.
    if (!decks_.contains(link) && decks_.size() >= kMaxDecks) {
      refused = true;
    } else {
      decks_.insert(link);
    }
    now = decks_.size();
  }
  // Closed after mu_ is released, as the list holds the links alive once they have left the set.
  for (const auto& old : replaced) {
    base::Logf("host: %s's newer deck link replaces this one", old->Who());
    old->Close();
  }
  if (refused) {
    base::Logf("host: %s can't be a deck: %d already", link->Who(), kMaxDecks);
    link->StatusWith(std::nullopt, base::Json{{"bye", base::Sprintf("%s already has %d decks", cfg_.name, kMaxDecks)}});
    // The delay leaves time for the bye to go out before the link ends.
    link->EndAfter(std::chrono::milliseconds(250));
    return;
  }
  base::Logf("host: %s linked as a deck (%d now)", link->Who(), now);
  (void)adapter_.Session();  // its input finds the session open
  link->StatusWith(std::nullopt);
}

void Picture::DropDeck(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  decks_.erase(link);
}

bool Picture::InUse() {
  std::lock_guard lock(mu_);
  return watcher_ != nullptr || !decks_.empty();
}

// The caller holds mu_. Without an encoder it does nothing. Pump has its own shared_ptr, so the
// encoder it waits on outlives the reset here.
void Picture::StopEncoderLocked() {
  if (enc_) enc_->Stop();
  enc_.reset();
}

// Call without mu_. It also serves as the restart for the present watcher: the old encoder stops
// and a new generation begins.
void Picture::Watch(const std::shared_ptr<Link>& link) {
  std::shared_ptr<Link> previous;
  int64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    StopEncoderLocked();
    gen = ++gen_;
    previous = watcher_;
    watcher_ = link;
  }
  // Replace works on the links alone and needs no lock; it does nothing when the same link asks
  // again.
  Replace(previous, link);
  // With its video off the link is still the watcher, so its input counts, but no encoder is
  // started.
  if (link->video_off.load()) {
    (void)adapter_.Session();  // its input finds the session open
    base::Logf("host: %s uses this computer, its picture paused", link->Who());
    return;
  }
  // Whatever waits on the desktop waits on the screen's lane, never on the link's records.
  adapter_.OnLane([this, link, gen, fresh = previous != link] { Make(link, gen, fresh); });
  // A desktop that holds the start up is said to the watcher while the lane still waits for it.
  base::After(strand_, cfg_.waits.desktop_wait, life_, [this, link, gen] {
    {
      std::lock_guard lock(mu_);
      // made_ reaching gen means Make has returned, with a picture or a reason of its own, so
      // there is nothing left to report.
      if (gen_ != gen || watcher_ != link || made_ >= gen) return;
    }
    base::Logf("host: the picture for %s waits for the desktop, which isn't answering", link->Who());
    adapter_.PictureStuck(kNoDesktop);
  });
}

// Unlike Current it asks for no encoder, because Make calls it before one exists.
bool Picture::Wanted(const Link& link, int64_t gen) {
  std::lock_guard lock(mu_);
  return gen_ == gen && watcher_.get() == &link;
}

void Picture::Make(const std::shared_ptr<Link>& link, int64_t gen, bool fresh) {
  // However it ends, the start of this generation is over.
  struct Made {
    Picture& p;
    int64_t gen;
    ~Made() {
      std::lock_guard lock(p.mu_);
      // The maximum keeps made_ from going back, whichever start ends last.
      p.made_ = std::max(p.made_, gen);
    }
  } made{*this, gen};
  if (!Wanted(*link, gen)) return;  // a newer ask came meanwhile
  adapter_.ShowAsked(*link);
  if (!Wanted(*link, gen)) return;  // the picture moved on, or stopped, while the display was shown
  auto session = adapter_.OpenSession();
  // This lock is declared after made and so is released first on return. ~Made locks mu_ itself
  // and would deadlock in the other order.
  std::unique_lock lock(mu_);
  if (gen_ != gen || watcher_ != link) return;
  if (!session) {
    NoPicture(lock, link, kNoDesktop);
    return;
  }
  const int kbps = link->RelayLimited() ? 8000 : 15000;
  const video::Options options = PictureOptions(link->Asked(), kbps, cfg_.threads, link->RelayLimited());
  // Starting an encoder can take long, and holding mu_ would block the other methods. The
  // generation and watcher must therefore be checked again afterwards.
  lock.unlock();
  auto enc = session->Encode(options);
  lock.lock();
  if (gen_ != gen || watcher_ != link) {
    lock.unlock();
    if (enc) (*enc)->Stop();  // the picture moved on while it started
    return;
  }
  if (!enc) {
    base::Logf("host: encoder: %v", enc.error());
    NoPicture(lock, link,
              enc.error().Is(screen::ErrNoVideo())     ? kNoVideo
              : enc.error().Is(screen::ErrNoDesktop()) ? kNoDesktop
                                                       : kEncoder);
    return;
  }
  // A restart for the same link keeps the count, so that starts without a frame add up across
  // restarts.
  if (fresh) blank_ = 0;
  enc_ = *enc;
  last_options_ = options;
  started_ = base::Clock::now();
  key_later_ = false;
  kbps_ = kbps;
  sent_w_ = sent_h_ = 0;
  sent_hevc_ = false;
  lock.unlock();

  link->ResetVideo();
  // A screen that does not report its pointer starts it in the middle rather than in the corner.
  PointerModel& ptr = adapter_.pointer();
  // Near the corner means below 2 on both axes. On a 1920 by 1080 screen the pointer then goes to
  // 960, 540.
  if (const auto at = ptr.At(); at.x < 2 && at.y < 2 && !adapter_.Watched()) {
    const auto size = ptr.Size();
    adapter_.PointTo(*session, size.x / 2, size.y / 2);
  }
  ptr.Wake();
  adapter_.SendDisplays(*link);
  auto encoder = *enc;
  // Spawned after ResetVideo and SendDisplays, so no frame of this stream goes out before them.
  tasks_.Spawn([this, link, encoder, gen] { Pump(link, encoder, gen); });
  FirstFrame(gen, 0);
  base::Logf("host: streaming to %s (%d kbps)", link->Who(), kbps);
}

void Picture::Ready(bool relay_limited) {
  auto* readier = screen::As<screen::Readier>(&adapter_.screen());
  if (readier == nullptr) return;
  video::Options likely;
  {
    std::lock_guard lock(mu_);
    // A running stream has its encoder already, so there is nothing to ready.
    if (enc_ != nullptr) return;
    likely = last_options_.value_or(PictureOptions({}, relay_limited ? 8000 : 15000, cfg_.threads, relay_limited));
  }
  readier->Ready(likely);
}

void Picture::RaiseCeiling(const Link* link) {
  std::lock_guard lock(mu_);
  if (watcher_.get() != link || !enc_ || kbps_ >= 15000) return;
  // kbps_ changes when the encoder accepts the rate; otherwise the statistics go on showing the
  // old one.
  if (enc_->SetBitrate(15000)) {
    kbps_ = 15000;
    base::Logf("host: the picture to %s may take up to %d kbps now", link->Who(), 15000);
  } else {
    base::Logf("host: the picture to %s keeps its rate until it is made again", link->Who());
  }
}

// Takes mu_ locked and returns with it released, so the caller must not touch guarded state
// afterwards.
void Picture::NoPicture(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Link>& link,
                        const std::string& reason) {
  StopEncoderLocked();
  // The new generation belongs to the retry alone: a Watch, Pause or Stop in the meantime raises
  // gen_ again and the timer does nothing.
  const int64_t gen = ++gen_;
  const int f = failures_++;
  const base::Duration retry = cfg_.waits.picture_retry;
  // f is the count before this failure. The waits are 1, 2, 4, 8 and 16 times the retry time, then
  // 32 cut to 30. Capping the shift at 5 also keeps it from overflowing.
  const base::Duration delay = std::min(retry * (1 << std::min(f, 5)), retry * 30);
  lock.unlock();
  base::Logf("host: no picture for %s (%s); trying again in %v", link->Who(), reason, delay);
  adapter_.PictureStuck(reason);
  base::After(strand_, delay, life_, [this, link, gen] {
    {
      std::lock_guard l(mu_);
      if (gen_ != gen || watcher_ != link || enc_ != nullptr) return;
    }
    Watch(link);
  });
}

// Runs as its own task, one per stream. It leaves the loop with restart set when the encoder needs
// replacing, and without it when the watcher is to be let go.
void Picture::Pump(std::shared_ptr<Link> link, std::shared_ptr<video::Encoder> enc, int64_t gen) {
  using namespace std::chrono;
  bool restart = false;
  const auto tick = seconds(5);
  auto next_tick = base::Clock::now() + tick;
  int frames = 0, keys = 0;
  int64_t bytes = 0;
  Settler settler;

  for (;;) {
    auto until = next_tick;
    // Waits until the nearer of the log tick and the settler's time, so a still screen wakes the
    // loop for both.
    if (auto due = settler.Due(); due && *due < until) until = *due;
    const auto left = until - base::Clock::now();
    auto next = enc->Wait(link->life(), left > base::Clock::duration::zero() ? duration_cast<base::Duration>(left)
                                                                           : base::Duration(0));
    using K = video::Encoder::Next;
    if (next.kind == K::kDone) break;
    if (next.kind == K::kNeedKey) {
      restart = true;
      break;
    }
    if (next.kind == K::kClosed) {
      // An encoder that was stopped on purpose also ends up closed; it is restarted only if this
      // generation is still the current one.
      if (Current(gen)) {
        restart = true;
        base::Log("host: the encoder stopped; starting it again");
      }
      break;
    }
    const auto now = base::Clock::now();
    if (next.kind == K::kTimeout) {
      if (auto due = settler.Due(); due && now >= *due && settler.Fire(now)) StepAside();
      if (now >= next_tick) {
        if (frames > 0) {
          // Bits over five seconds in millions: 9,375,000 bytes give 15.0 Mbps.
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
    const PointerModel::Point screen = adapter_.pointer().Size();
    enc->Sending(true);
    base::Status sent = link->SendFrame(static_cast<int>(screen.x), static_cast<int>(screen.y), next.frame, epoch_,
                                        adapter_.Watched(), cfg_.waits.stall);
    // Comes before the error check, so that a failed send clears the mark too.
    enc->Sending(false);
    if (!sent) {
      base::Logf("host: sending to %s: %v", link->Who(), sent.error());
      break;
    }
    link->perf().Frame(next.frame.times);
    ++frames;
    keys += next.frame.key ? 1 : 0;
    const auto size = static_cast<int64_t>(next.frame.data.size() + next.frame.params.size());
    bytes += size;
    {
      std::lock_guard lock(mu_);
      meter_.Add(base::Clock::now(), size);
      // One frame sent ends the run of failures, and the next retry starts from the short wait
      // again.
      failures_ = 0;
      // Tells FirstFrame that this generation has its first frame, which ends the nudging.
      sent_gen_ = gen;
      blank_ = 0;
      sent_w_ = next.frame.w;
      sent_h_ = next.frame.h;
      sent_hevc_ = next.frame.hevc;
    }
    adapter_.PictureStuck("");
    settler.Frame(base::Clock::now());
  }

  std::unique_lock lock(mu_);
  // A newer generation owns the watcher and encoder now; going on would stop its stream.
  if (gen_ != gen) return;
  StopEncoderLocked();
  if (restart) {
    ++failures_;
    // Counts streams that ended without sending a frame. The second in a row is reported as
    // unavailable, while the retries go on.
    if (sent_gen_ != gen) ++blank_;
    const int blank = blank_;
    // Grows by one retry time per failure up to five: the third failure in a row waits three times
    // as long as the first.
    const base::Duration delay = cfg_.waits.picture_retry * std::min(failures_, 5);
    lock.unlock();
    if (blank >= 2) adapter_.PictureStuck(kUnavailable);
    base::After(strand_, delay, life_, [this, link] {
      if (Watching(link.get())) Watch(link);
    });
    return;
  }
  // Reached when the link is done or a send failed. Another link may have no claim here, hence the
  // comparison.
  if (watcher_ == link) watcher_.reset();
  blank_ = 0;
  lock.unlock();
  adapter_.PictureStuck("");
  base::Logf("host: stopped streaming to %s", link->Who());
}

// Each try waits 150 ms, nudges and waits 100 ms more, so ten tries last about two and a half
// seconds. A frame sent or a newer generation ends them early.
void Picture::FirstFrame(int64_t gen, int tries) {
  // Until the first frame goes out, the screen is nudged to make one.
  if (tries >= 10) return;
  base::After(strand_, std::chrono::milliseconds(150), life_, [this, gen, tries] {
    {
      std::lock_guard lock(mu_);
      if (sent_gen_ == gen || gen_ != gen) return;
    }
    if (auto session = adapter_.Session()) {
      if (auto* r = screen::As<screen::Refresher>(session)) {
        r->Refresh();
      } else {
        StepAside();
      }
    }
    base::After(strand_, std::chrono::milliseconds(100), life_, [this, gen, tries] { FirstFrame(gen, tries + 1); });
  });
}

// Asks the encoder for a key frame first. If it can't give one, the stream is made again, since a
// new stream begins afresh, but not sooner than key_remake after the last start.
void Picture::Keyframe(const std::shared_ptr<Link>& link) {
  std::unique_lock lock(mu_);
  if (watcher_ != link || link->video_off.load()) return;
  if (enc_ && enc_->ForceKey()) return;
  const auto age = base::Clock::now() - started_;
  const base::Duration remake = cfg_.waits.key_remake;
  if (age >= remake) {
    lock.unlock();
    Watch(link);
    return;
  }
  // Further requests share the timer that is already set; Make clears the flag when the next
  // stream starts.
  if (key_later_) return;
  key_later_ = true;
  const int64_t gen = gen_;
  const auto wait = std::chrono::duration_cast<base::Duration>(remake - age);
  base::After(strand_, wait, life_, [this, link, gen] {
    {
      std::lock_guard l(mu_);
      if (gen_ != gen || !key_later_ || watcher_ != link) return;
    }
    Watch(link);
  });
}

void Picture::Pause(const Link* link) {
  std::lock_guard lock(mu_);
  if (watcher_.get() != link || !enc_) return;
  // Makes the pump and any pending key frame timer give up, while watcher_ stays and keeps
  // control.
  ++gen_;
  StopEncoderLocked();
  base::Logf("host: picture paused for %s (its input still counts)", watcher_->Who());
}

void Picture::Unwatch(const Link* link) {
  std::shared_ptr<Link> was;
  {
    std::lock_guard lock(mu_);
    if (watcher_.get() != link) return;
    // Moving the pointer out empties watcher_ and keeps the link alive for the log line after the
    // lock.
    was = std::move(watcher_);
    ++gen_;
    StopEncoderLocked();
    blank_ = 0;
  }
  adapter_.PictureStuck("");
  base::Logf("host: stopped streaming to %s", was->Who());
}

void Picture::Remove(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  decks_.erase(link);
  // A watcher with a stream lets go when its pump ends; one that waits for a
  // picture or paused it has no pump, and lets go here (its retry with it).
  if (watcher_ == link && enc_ == nullptr) {
    watcher_.reset();
    ++gen_;
  }
}

void Picture::Stop() {
  std::lock_guard lock(mu_);
  // Timers and starts still queued find a newer generation and do nothing.
  ++gen_;
  watcher_.reset();
  decks_.clear();
  StopEncoderLocked();
}

void Picture::Replace(const std::shared_ptr<Link>& previous, const std::shared_ptr<Link>& next) {
  if (!previous || previous == next) return;
  // Comes before either way of ending the link, so that nothing it holds down stays down for the
  // next watcher.
  previous->input().ReleaseAll();
  const std::string name = next->Name();
  if (previous->DeviceId() == next->DeviceId()) {
    previous->Close();  // the same device again: no word needed
    return;
  }
  base::Logf("host: %s took over from %s", next->Who(), previous->Who());
  previous->StatusWith(std::nullopt,
                       base::Json{{"bye", "Now in use from " + (name.empty() ? "another device" : name)}});
  // Ends later rather than at once, so that the bye can reach the device.
  previous->EndAfter(cfg_.waits.bye);
}

std::string Picture::InUseBesides(const std::string& device_id) {
  // Works on its own shared_ptr, so the link stays valid even if it stops watching meanwhile.
  const std::shared_ptr<Link> w = Watcher();
  if (!w || w->DeviceId() == device_id) return "";
  if (std::string name = w->Name(); !name.empty()) return name;
  if (std::string name = w->DeviceName(); !name.empty()) return name;
  return "another device";
}

// Copies the links under mu_ and asks their inputs without it, so no input is called with the lock
// held.
bool Picture::ButtonHeld() {
  std::vector<std::shared_ptr<Link>> controlling;
  {
    std::lock_guard lock(mu_);
    if (watcher_) controlling.push_back(watcher_);
    controlling.insert(controlling.end(), decks_.begin(), decks_.end());
  }
  for (const auto& l : controlling) {
    if (l->input().HoldsButton()) return true;
  }
  return false;
}

void Picture::StepAside() {
  auto session = adapter_.Session();
  // A screen that can refresh itself needs no pointer movement to make a frame.
  if (!session || screen::As<screen::Refresher>(session) != nullptr) return;
  // A nudge while a button is down would drag.
  if (ButtonHeld()) return;
  const PointerModel::Point at = adapter_.pointer().At();
  const PointerModel::Point size = adapter_.pointer().Size();
  // Steps left at the right edge, where a step right would go nowhere: at x 1919 of 1920 dx is -1,
  // elsewhere 1.
  const double dx = at.x >= size.x - 1 ? -1 : 1;
  session->MoveBy(dx, 0);
  // The step back follows 50 ms later and holds the session, which stays alive until then.
  base::After(strand_, std::chrono::milliseconds(50), life_, [session, dx] { session->MoveBy(-dx, 0); });
}

void Picture::Meter::Add(base::Clock::time_point now, int64_t bytes) {
  while (!sent.empty() && now - sent.front().first > std::chrono::seconds(1)) sent.pop_front();
  // Appending in time order keeps the oldest entry in front, which the trimming relies on. The
  // caller holds mu_.
  sent.emplace_back(now, bytes);
}

// Trims again, because a still screen adds nothing and old frames would go on counting. 60 frames
// of 31,250 bytes give 60 and 15.0 megabits.
std::pair<int, double> Picture::Meter::Rate(base::Clock::time_point now) {
  while (!sent.empty() && now - sent.front().first > std::chrono::seconds(1)) sent.pop_front();
  int64_t bytes = 0;
  for (const auto& s : sent) bytes += s.second;
  return {static_cast<int>(sent.size()), static_cast<double>(bytes) * 8 / 1'000'000};
}

Picture::Figures Picture::FiguresFor(const Link* link) {
  std::lock_guard lock(mu_);
  Figures f;
  f.on = watcher_.get() == link && enc_ != nullptr;
  f.kbps = kbps_;
  f.w = sent_w_;
  f.h = sent_h_;
  f.hevc = sent_hevc_;
  // The rate is read for the link being streamed to; for others fps and megabits stay 0, while the
  // fields above still tell of the last stream.
  if (f.on) std::tie(f.fps, f.megabits) = meter_.Rate(base::Clock::now());
  return f;
}

}  // namespace quillmere::host
