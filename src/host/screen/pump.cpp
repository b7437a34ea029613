#include "host/screen/pump.h"

#include <algorithm>

#include "core/base/format.h"
#include "core/base/log.h"

namespace quillmere::host::screen {

namespace {

using base::Clock;
using Nanos = std::chrono::nanoseconds;

// How soon the pump looks again while the host is still sending.
constexpr auto kBusyLook = std::chrono::milliseconds(1);

// What the stream made since the last report.
struct Tally {
  Clock::time_point since{};
  int frames = 0;
  int64_t bytes = 0;
  Nanos capture{0}, convert{0}, wait{0}, encode{0};
  std::vector<Nanos> encodes;

  void Add(Clock::time_point now, const video::Times& t, size_t size) {
    if (frames == 0) since = now;
    ++frames;
    bytes += int64_t(size);
    capture += t.capture;
    convert += t.convert;
    wait += t.wait;
    encode += t.encode;
    encodes.push_back(t.encode);
  }

  // A line once period has passed since the first frame counted; then counts afresh.
  std::string Every(Clock::time_point now, base::Duration period) {
    if (frames == 0 || now - since < period) return "";
    const double secs = std::max(1e-9, std::chrono::duration<double>(now - since).count());
    auto ms = [](Nanos d) { return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0; };
    std::sort(encodes.begin(), encodes.end());
    const Nanos p95 = encodes[encodes.size() * 95 / 100];
    std::string line = base::Sprintf(
        "%d frames in %.0f s (%.1f Mbps): capture %.1f ms, convert %.1f, wait %.1f, encode %.1f (p95 %.1f)", frames,
        secs, double(bytes) * 8 / secs / 1e6, ms(capture) / frames, ms(convert) / frames, ms(wait) / frames,
        ms(encode) / frames, ms(p95));
    *this = Tally{};
    return line;
  }
};

}  // namespace

bool Doze::Until(const base::Context& stop, Clock::time_point until) {
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  if (until > now && !woken_) {
    stop.WaitFor(cv_, lock, until == Clock::time_point::max() ? base::Duration::max() : until - now,
                 [&] { return woken_; });
  }
  woken_ = false;
  return !stop.Done();
}

void Doze::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

struct Pump::State {
  PumpSettings settings;
  base::Context stop = base::Context::Background().Child();
  std::atomic<bool> key{false};
  std::atomic<bool> again{false};
  std::atomic<int> kbps{0};

  std::mutex mu;
  std::shared_ptr<PictureSource> source;  // until the thread ends
  std::optional<base::Status> begun;
  base::Event began;
  base::Event ended;

  Clock::time_point Now() const { return settings.now ? settings.now() : Clock::now(); }
  void Wake() {
    std::shared_ptr<PictureSource> s;
    {
      std::lock_guard lock(mu);
      s = source;
    }
    if (s) s->Wake();
  }
};

Pump::Pump(std::shared_ptr<PictureSource> source, PumpSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->settings.fps = std::max(1, state_->settings.fps);
  state_->kbps = state_->settings.kbps;
  state_->source = std::move(source);
  video::Controls controls;
  controls.halt = [s = state_] {
    s->stop.Cancel();
    s->Wake();
  };
  controls.key = [s = state_] {
    s->key = true;
    s->Wake();
  };
  controls.rate = [s = state_](int kbps) {
    if (kbps <= 0) return;
    s->kbps = kbps;
    s->Wake();
  };
  encoder_ = std::make_shared<video::Encoder>(std::move(controls), state_->settings.frames_room);
}

Pump::~Pump() { Stop(); }

void Pump::Start() {
  if (thread_.joinable() || state_->ended.IsSet()) return;
  thread_ = std::thread([state = state_, encoder = encoder_] {
    std::shared_ptr<PictureSource> source;
    {
      std::lock_guard lock(state->mu);
      source = state->source;
    }
    base::Status begun = source->Begin(state->stop);
    {
      std::lock_guard lock(state->mu);
      state->begun = begun;
    }
    state->began.Set();
    if (begun) Run(state, *source, *encoder);
    source->End();
    {
      std::lock_guard lock(state->mu);
      state->source.reset();
    }
    encoder->Frames().Close();
    state->ended.Set();
  });
}

std::optional<base::Status> Pump::Started(base::Duration within) {
  if (!state_->began.WaitFor(base::Context::Background(), within)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->begun;
}

void Pump::Refresh() {
  state_->again = true;
  state_->Wake();
}

bool Pump::Stop(base::Duration limit) {
  state_->stop.Cancel();
  state_->Wake();
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The stream let go of the last hold on what owns this pump: it is ending already.
    thread_.detach();
    return true;
  }
  if (!state_->ended.WaitFor(base::Context::Background(), limit)) {
    thread_.detach();  // it holds what it uses
    return false;
  }
  thread_.join();
  return true;
}

void Pump::Run(const std::shared_ptr<State>& state, PictureSource& src, video::Encoder& enc) {
  const PumpSettings& set = state->settings;
  const base::Context& stop = state->stop;
  const Clock::time_point began = state->Now();
  // The slots: a new rate starts them again.
  Clock::duration interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / set.fps;
  Clock::time_point start = began;
  int64_t last = -1;        // the slot of the last picture made
  bool pending = true;      // the screen as it is now is the stream's first picture,
  bool need_key = true;     // and a key frame
  bool repeat = false;      // the pending picture is a still one made again
  size_t refines = 0;       // still pictures made again since the last new one
  Clock::time_point last_done{};
  int kbps = set.kbps;
  Tally tally;
  auto afresh = [&](int fps) {
    need_key = true;
    pending = true;
    if (fps <= 0) return;
    const auto slot = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps;
    if (slot != interval) {
      interval = slot;
      start = state->Now();
      last = -1;
    }
  };
  while (!stop.Done()) {
    const Clock::time_point now = state->Now();
    const Clock::time_point next = start + (last + 1) * interval;
    Clock::time_point until = Clock::time_point::max();
    Clock::time_point look = next;  // a source that draws its pictures draws the next one then
    if (pending && enc.Busy()) {
      until = look = now + kBusyLook;
    } else if (pending) {
      until = next;
    } else if (last_done != Clock::time_point{} && refines < set.refine.size()) {
      until = last_done + set.refine[refines];
    }
    const Seen seen = src.Wait(look, until);
    if (seen.end || stop.Done()) break;
    if (seen.afresh) afresh(seen.fps);
    if (seen.fresh) {
      pending = true;
      repeat = false;
      refines = 0;
    }
    if (!seen.ready) continue;

    if (const int want = state->kbps.load(); want != kbps) {
      src.SetBitrate(want);
      kbps = want;
    }
    if (state->key.exchange(false)) {
      need_key = true;
      pending = true;
      repeat = false;
    }
    if (state->again.exchange(false)) pending = true;
    const Clock::time_point t = state->Now();
    if (!pending && last_done != Clock::time_point{} && refines < set.refine.size() &&
        t - last_done >= set.refine[refines]) {
      pending = true;
      repeat = true;
    }
    if (!pending || enc.Busy() || t < next) continue;

    // A picture late by a slot or two takes the next slot; one further behind takes the slot of now.
    const int64_t slot = (t - start) / interval;
    last = slot > last + 2 ? slot : last + 1;
    Made made = src.Make({.pts = last, .key = need_key, .repeat = repeat});
    if (stop.Done()) break;  // a stop while making: the picture is not sent
    if (made.retry) continue;
    pending = false;
    if (repeat) ++refines;
    repeat = false;
    const Clock::time_point done = state->Now();
    last_done = done;
    // A picture from before this stream (one recorded while none ran) is of now.
    const bool got = made.got != Clock::time_point{} && made.got >= began;
    const Nanos wait = got ? std::max(Nanos(0), Nanos(t - made.got)) : Nanos(0);
    bool sent = true;
    for (video::Frame& frame : made.frames) {
      if (frame.key) need_key = false;
      frame.at = made.at != Clock::time_point{} ? made.at : got ? made.got : t;
      frame.times.wait = wait;
      tally.Add(done, frame.times, frame.data.size());
      if (!enc.Frames().Send(std::move(frame), stop)) {
        sent = false;
        break;
      }
    }
    if (!sent || made.end) break;
    if (made.afresh) afresh(made.fps);
    if (std::string line = tally.Every(state->Now(), set.report); !line.empty()) {
      base::Logf("%s: %s", set.name, line);
    }
  }
}

}  // namespace quillmere::host::screen
